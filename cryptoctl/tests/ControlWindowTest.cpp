// The control's windows: the wait window (size, place, one window at a time, its text, dragging,
// the blocks' turns), the banner painted into an image, and, under a display server, screenshots
// of the wait window and of the access-code dialog.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "AccessCodeDlg.h"
#include "Banner.h"
#include "RunWaitWnd.h"
#include "VORT_CryptoCtrl.h"
#include "cryptoctlCtrl.h"
#include "testsupport/BridgeTestSupport.h"
#include "testsupport/ComTestSupport.h"
#include "testsupport/PageTestSupport.h"

// The leak checker's list for the whole test program (the page tests share it).
VORT_PAGE_TEST_LSAN_SUPPRESSIONS(VORT_LSAN_QT_PLATFORMS)

namespace {

// Finds the wait windows by object name among the visible top-level widgets. A window that is
// closed but not yet destroyed is hidden and does not count.
std::vector<QWidget*> WaitWindows() {
    std::vector<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("CRunWaitWnd") && w->isVisible()) out.push_back(w);
    return out;
}

class ControlWindowTest : public vort::comtest::ComTest {
protected:
    // Qt needs its application object before the first widget is made, so it is ensured once
    // before the tests of the suite.
    static void SetUpTestSuite() { vort::comtest::EnsureQApplication(); }
    void SetUp() override {
        ComTest::SetUp();
        ASSERT_EQ(CcryptoctlCtrl::Create(nullptr, IID_IDispatch, reinterpret_cast<void**>(&dispatch_)), S_OK);
        // The same object under its class type, for the methods called directly. It holds no
        // reference of its own and is not valid after dispatch_ is released.
        control_ = static_cast<CcryptoctlCtrl*>(dispatch_);
    }
    void TearDown() override {
        // GoogleTest runs TearDown also when SetUp failed or skipped the test, and then the
        // pointer is still null.
        if (dispatch_ != nullptr) dispatch_->Release();
        // Handles events still queued after the release before the base class tears down.
        QApplication::processEvents();
        ComTest::TearDown();
    }
    IDispatch* dispatch_ = nullptr;
    CcryptoctlCtrl* control_ = nullptr;
};

TEST_F(ControlWindowTest, StatusWindowShowsOnceCentredAndCloses) {
    control_->CanShowStatus(1);
    control_->CanShowStatus(1);
    QApplication::processEvents();
    ASSERT_EQ(WaitWindows().size(), 1u) << "one window however often it is asked for";
    QWidget* w = WaitWindows()[0];
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
    // The expected width is measured with this font, so family, pixel size and weight must match
    // what the window draws with.
    QFont font(QStringLiteral("Verdana"));
    font.setPixelSize(13);
    font.setBold(true);
    const int tw = QFontMetrics(font).horizontalAdvance(QString::fromUtf8("数据正在处理中..."));
    const QRect desktop = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(w->width(), tw + 100);
    EXPECT_EQ(w->height(), 60);
    // Centred across, but a quarter of the free height from the top. On an 800 x 600 screen with a
    // text 130 wide, the window is 230 x 60 and sits at x = 285, y = 135.
    EXPECT_EQ(w->x(), (desktop.width() - (tw + 100)) / 2);
    EXPECT_EQ(w->y(), (desktop.height() - 60) / 4);
    EXPECT_EQ(control_->StatusWindow()->GetState().blockY, 40);
    EXPECT_EQ(control_->StatusWindow()->GetState().bandTop, 30);
    control_->CanShowStatus(0);
    QApplication::processEvents();
    EXPECT_EQ(WaitWindows().size(), 0u);
    // Closing drops the window object, so a pointer from StatusWindow or WaitWindows must not be
    // used after CanShowStatus(0).
    EXPECT_EQ(control_->StatusWindow(), nullptr);
}

TEST_F(ControlWindowTest, StatusTextAppliesToTheNextWindowOnly) {
    control_->CanShowStatus(1);
    const int first = WaitWindows().at(0)->width();
    vort::comtest::Bstr text(u"稍等");
    control_->SetShowStatusInfo(text.get());
    // Asking again while the window is open does not rebuild it; the new text needs a close and a
    // fresh window.
    control_->CanShowStatus(1);
    EXPECT_EQ(WaitWindows().at(0)->width(), first) << "a window already shown keeps its text";
    control_->CanShowStatus(0);
    control_->CanShowStatus(1);
    EXPECT_LT(WaitWindows().at(0)->width(), first) << "the shorter text makes a narrower window";
    control_->CanShowStatus(0);
}

TEST_F(ControlWindowTest, DraggedWindowStaysWhereItWasPut) {
    control_->CanShowStatus(1);
    QWidget* w = WaitWindows().at(0);
    const QPoint start = w->pos();
    // The press at (5, 5) and the move to (25, 35) make a shift of 20 to the right and 30 down,
    // which the position check expects.
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    QMouseEvent move(QEvent::MouseMove, QPointF(25, 35), QPointF(w->mapToGlobal(QPoint(25, 35))), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
    // The event is built by hand so that it carries the left button as held, which makes the move
    // a drag.
    QApplication::sendEvent(w, &move);
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, QPoint(25, 35));
    EXPECT_EQ(w->pos(), start + QPoint(20, 30));
    // The wait window is repainted while work goes on, and a paint that centred it again would
    // undo the user's drag.
    control_->StatusWindow()->Refresh();
    control_->StatusWindow()->UpdateWindow();
    EXPECT_EQ(w->pos(), start + QPoint(20, 30)) << "later paints leave it where it was put";
    EXPECT_TRUE(control_->StatusWindow()->GetState().moved);
    control_->CanShowStatus(0);
}

TEST(RunWaitWndTest, BlocksTurnWithinFortyPixelsOfTheRightLimit) {
    vort::comtest::EnsureQApplication();
    CRunWaitWnd wnd;
    wnd.SetText("");
    ASSERT_NE(wnd.CreateWnd(100, 60), 0);
    wnd.UpdateWindow();
    ASSERT_EQ(wnd.GetState().rightLimit, 100) << "an empty text keeps the window 100 wide";
    std::vector<int> xs;
    // A full cycle of the block takes 11 steps, so 16 steps show both turns and the start of the
    // next cycle.
    for (int i = 0; i < 16; ++i) {
        wnd.Refresh();
        xs.push_back(wnd.GetState().blockX);
    }
    // The block climbs by 10 up to 70, the first value past 100 - 40 = 60. The turn there takes it
    // back by 20, to 50; then it falls by 10 to 10 and climbs again.
    EXPECT_EQ(xs, (std::vector<int>{20, 30, 40, 50, 60, 70, 50, 40, 30, 20, 10, 20, 30, 40, 50, 60}));
    for (int x : xs) {
        EXPECT_GE(x, 10);
        EXPECT_LE(x, 70);
    }
    wnd.Close();
}

TEST(BannerTest, PaintedIntoAnImage) {
    vort::comtest::EnsureQApplication();
    QImage image(600, 40, QImage::Format_RGB32);
    // Filled white first, so the background colour found below must come from the painting.
    image.fill(Qt::white);
    {
        // The inner scope ends the painter before the image's pixels are read.
        QPainter p(&image);
        cryptoctl::ui::PaintBanner(p, image.rect(), QStringLiteral("3.1.1.6"));
    }
    EXPECT_EQ(cryptoctl::ui::BannerText(QStringLiteral("3.1.1.6")),
              QString::fromUtf8("欢迎使用Kestra省数字证书认证中心加解密开发包 v3.1.1.6"));
    EXPECT_EQ(image.pixelColor(3, 3), QColor(127, 127, 0)) << "background";
    // Blue text, centred: the blue pixels' box is centred in the image.
    int left = image.width(), right = -1, top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The limits let in the softened edges of the letters, while the background (127, 127,
            // 0) fails on its blue part.
            if (c.blue() > 150 && c.red() < 100 && c.green() < 100) {
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
        }
    // right is still -1 when no pixel matched, and the centre computed below would mean nothing.
    ASSERT_GE(right, 0) << "text in blue";
    // The tolerance allows for uneven space around the glyphs: the middle of a 600 pixel wide
    // image may lie between 296 and 304.
    EXPECT_NEAR((left + right) / 2.0, image.width() / 2.0, 4.0);
    EXPECT_NEAR((top + bottom) / 2.0, image.height() / 2.0, 4.0);
}

// Under a display server (QT_QPA_PLATFORM=xcb, run by CTest through xvfb-run).
class CryptoCtlScreen : public ControlWindowTest {
protected:
    void SetUp() override {
        // The skip comes before the base SetUp, so no control is created, and TearDown meets a
        // null dispatch_.
        if (qgetenv("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs a display server";
        ControlWindowTest::SetUp();
    }
    // An image counts as painted as soon as one pixel differs from the top left one; a null image
    // counts as blank.
    static bool NotBlank(const QImage& image) {
        if (image.isNull()) return false;
        const QRgb first = image.pixel(0, 0);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) != first) return true;
        return false;
    }
    static QImage Grab(QWidget* w) {
        return QGuiApplication::primaryScreen()->grabWindow(w->winId()).toImage();
    }
    static std::filesystem::path Shot(const char* name) {
        std::filesystem::path dir = std::filesystem::path(VORT_BINARY_DIR) / "screenshots";
        std::filesystem::create_directories(dir);
        return dir / name;
    }
};

TEST_F(CryptoCtlScreen, WaitWindow) {
    control_->CanShowStatus(1);
    QWidget* w = WaitWindows().at(0);
    // Twenty rounds of at least 50 ms give the display server about a second to map and paint the
    // window, since the grab reads the screen.
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QTest::qWait(50);
    }
    const QImage image = Grab(w);
    image.save(QString::fromStdString(Shot("cryptoctl-waitwindow.png").string()));
    EXPECT_TRUE(NotBlank(image));
    control_->CanShowStatus(0);
}

TEST_F(CryptoCtlScreen, AccessCodeDialog) {
    QImage image;
    // The dialog is grabbed once it has been painted, then closed with Esc; the refusal's message
    // box that follows is closed the same way.
    QTimer closer;
    int ticks = 0;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        ++ticks;
        QWidget* modal = QApplication::activeModalWidget();
        // Ticks come every 200 ms, so nothing is grabbed or closed before the fourth, 800 ms after
        // the start. From then on each tick closes whichever modal window is active.
        if (modal == nullptr || ticks < 4) return;
        // The name check and the null check keep the first picture of the dialog; the message box
        // that follows is closed without being grabbed.
        if (modal->objectName() == QLatin1String(kAccessCodeKind) && image.isNull()) image = Grab(modal);
        QTest::keyClick(modal, Qt::Key_Escape);
    });
    closer.start(200);
    // The call returns only after both windows are closed. The timer fires inside their event
    // loops, so it has to be running before the call.
    control_->SetValidCertTime(0);  // the dialog, then the refusal's box: no script answers them
    closer.stop();
    image.save(QString::fromStdString(Shot("cryptoctl-accesscode.png").string()));
    EXPECT_TRUE(NotBlank(image));
    EXPECT_EQ(control_->GetErrorCode(), -1);
}

}  // namespace
