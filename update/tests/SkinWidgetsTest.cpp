/*
 * Checks how the downloader's skinned button cuts and recolours its picture strip, and how its
 * window reacts to status calls and to the close button. Pictures are compared by single pixels of
 * one-colour frames, so an expected value tells which frame and which treatment was used. Each
 * test gets the shared QApplication before it creates a widget, because Qt widgets cannot exist
 * without one.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "testsupport/MachineRoot.h"
#include "update/common/UpdaterVort.h"
#include "update/tests/QtApp.h"
#include "update/updfetch/Down2Dialog.h"
#include "update/updfetch/DownloadMgr.h"
#include "update/updfetch/SkinWidgets.h"

// Qt's platform plug-ins keep their screens for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libqoffscreen.so\nleak:libQt5Gui.so\nleak:libQt5Core.so\nleak:libfontconfig.so\n";
}

namespace {

QApplication& App() { return vort::test::TestApp(); }

// A strip of `frames` frames, each filled with its own colour.
QImage Strip(int width, int frames, const QColor* colours) {
    QImage img(width, 10, QImage::Format_ARGB32);
    int fw = width / frames;
    // Columns past the last whole frame take the last colour: with 100 columns and 6 frames fw is
    // 16, and columns 96 to 99 would otherwise index a seventh colour.
    for (int x = 0; x < width; ++x)
        for (int y = 0; y < 10; ++y) img.setPixelColor(x, y, colours[std::min(x / fw, frames - 1)]);
    return img;
}

TEST(SkinWidgets, FrameWidthDropsTheRemainder) {
    App();
    CGdipButton b;
    const QColor c[6] = {Qt::red, Qt::green, Qt::blue, Qt::white, Qt::black, Qt::gray};
    b.SetImage(Strip(100, 6, c));
    b.SetFrameCount(6);
    EXPECT_EQ(b.FrameWidth(), 16);
}

TEST(SkinWidgets, StateImagesApplyTheColourTreatments) {
    App();
    CGdipButton b;
    b.resize(10, 10);
    // Frame 1 gives the hover picture: 100 * 1.05 + 12.75 = 117.75, so 118; likewise 65.25 gives
    // 65 and 222.75 gives 223. The disabled picture does not use frame 3 but greys frame 0: 63 +
    // 59 + 4.4 = 126.4, so 126.
    const QColor c[4] = {QColor(210, 100, 40), QColor(100, 50, 200), QColor(1, 2, 3), QColor(4, 5, 6)};
    b.SetImage(Strip(40, 4, c));
    b.SetFrameCount(4);
    // Hover: each of R, G, B times 1.05 plus 0.05 (of 255); alpha unchanged.
    EXPECT_EQ(b.StateImage(1).pixelColor(5, 5), QColor(118, 65, 223));
    EXPECT_EQ(b.StateImage(0).pixelColor(5, 5), QColor(210, 100, 40));
    EXPECT_EQ(b.StateImage(2).pixelColor(5, 5), QColor(1, 2, 3));
    // Disabled: grey 0.3 R + 0.59 G + 0.11 B of the normal image.
    EXPECT_EQ(b.StateImage(3).pixelColor(5, 5), QColor(126, 126, 126));
    QImage half(1, 1, QImage::Format_ARGB32);
    half.setPixelColor(0, 0, QColor(100, 50, 200, 128));
    EXPECT_EQ(HoverImage(half).pixelColor(0, 0), QColor(118, 65, 223, 128));
    EXPECT_EQ(HoverImage(QImage(Strip(1, 1, &c[0]))).pixelColor(0, 0), QColor(233, 118, 55));
}

TEST(SkinWidgets, ASetFrameNeverShowsHoverOrPressed) {
    App();
    CGdipButton b;
    b.resize(20, 10);
    const QColor c[2] = {QColor(10, 20, 30), QColor(40, 50, 60)};
    b.SetImage(Strip(20, 2, c));
    b.SetFrameCount(2);
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(&b, &enter);
    EXPECT_EQ(b.CurrentPicture().pixelColor(1, 1), b.StateImage(1).pixelColor(1, 1));
    // From here the chosen frame wins over hover and pressed. It is 20 / 2 = 10 wide and covers
    // columns 5 to 14, so column 10 is painted and column 1 stays transparent.
    b.SetCurrentFrame(1);
    b.setDown(true);
    // The 10-pixel frame is centred in the 20-pixel button.
    EXPECT_EQ(b.CurrentPicture().pixelColor(10, 5), QColor(40, 50, 60));
    EXPECT_EQ(b.CurrentPicture().pixelColor(1, 5).alpha(), 0);
}

TEST(SkinWidgets, WindowShowsTheStatusTexts) {
    vort::test::ScopedMachineRoot root;
    App();
    CDown2Dialog d;
    d.show();
    EXPECT_EQ(d.StatusText(), QString::fromUtf8("准备中...."));
    d.OnDownloadInfo(vort::updfetch::kInfoStatus, "正在下载 a.dll ");
    EXPECT_EQ(d.StatusText(), QString::fromUtf8("正在下载 a.dll "));
    // A kInfoDrop message leaves the previous text standing.
    d.OnDownloadInfo(vort::updfetch::kInfoDrop, "下载完毕 a.dll ");
    EXPECT_EQ(d.StatusText(), QString::fromUtf8("正在下载 a.dll "));
    d.OnDownloadInfo(vort::updfetch::kInfoClose, "");
    EXPECT_FALSE(d.isVisible());
}

TEST(SkinWidgets, CloseButtonBroadcastsFailAndEndsAtOnce) {
    vort::test::ScopedMachineRoot root;
    App();
    // Listening starts before the fork, so the child's broadcast cannot come too early.
    vort::BroadcastListener ear;
    ASSERT_TRUE(ear.ok());
    CDown2Dialog d;
    auto* close = d.findChild<CGdipButton*>("close");
    ASSERT_NE(close, nullptr);
    // The click ends its process, so it happens in a child; exit code 0 then proves the button's
    // own exit, as 99 would mean that click() returned.
    pid_t pid = fork();
    if (pid == 0) {
        close->click();
        _exit(99);  // not reached: the button ends the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    vort::BroadcastMessage m;
    ASSERT_TRUE(ear.Receive(m, 2000));
    EXPECT_EQ(m.message, vort::update::UpdaterMessage());
    EXPECT_EQ(m.wParam, static_cast<WPARAM>(WM_UPDATER_VORT_FAIL));
}

}  // namespace
