// The custom-button box: its scripted answers (any button, the countdown's end, the extra
// button's callback), the thread each request names, the Qt form on the off-screen platform
// (captions, countdown text, the extra button, a box asked from a worker thread shown on the GUI
// thread), and under a real X server a screenshot of the box while it counts down.
#include <windows.h>

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "platform/ui/UiInternal.h"
#include "testsupport/MachineRoot.h"
#include "vort/ui/UiService.h"

using vort::ui::DialogAnswer;
using vort::ui::DialogRequest;
using vort::ui::ScriptedUiScope;
using vort::ui::UiService;

namespace {

// Each request here comes from Box and is answered in one of two ways. The scripted tests open a
// ScriptedUiScope, queue an answer, call UiService and read back what the scope recorded. The form
// tests run ShowCustomButtonBox through RunQt, which blocks until the box is answered, so the code
// that plays the user has to be queued on a timer beforehand. Captions answer 23, 24, 25 and 26 in
// their order, and an answer given by the countdown has kCountdownEnded or-ed into it.
constexpr int kCountdownEnded = static_cast<int>(vort::ui::kCountdownEnded);

// Captions go in as one string split by line feeds. A timeout of 0 or an empty extra leaves its
// field out altogether, so the request then has no countdown or no extra button.
DialogRequest Box(const std::string& buttons, uint32_t flags = 0, int timeout = 0, const std::string& extra = "") {
    DialogRequest r;
    r.kind = vort::ui::kCustomButtonBox;
    r.caption = "警告";
    r.text = "C:\\data\\out.txt\n\n文件已经存在.\n替换现有的文件吗?\n";
    r.flags = flags;
    r.fields["buttons"] = buttons;
    if (timeout > 0) r.fields["timeout"] = std::to_string(timeout);
    if (!extra.empty()) r.fields["extra"] = extra;
    return r;
}

TEST(CustomButtonBox, ScriptedAnswersAnyButtonAndRecordsTheAskingThread) {
    const struct {
        int button;
        const char* why;
    } cases[] = {
        {23, "first caption"},
        {24, "second caption"},
        {25, "third caption"},
        {26, "fourth caption"},
    };
    for (const auto& c : cases) {
        // A fresh scope for each row keeps the record to that row's one request, which the size
        // check below relies on.
        ScriptedUiScope ui;
        ui.AnswerButton(c.button);
        EXPECT_EQ(UiService::Instance().Show(Box("一\n二\n三\n四")).button, c.button) << c.why;
        ASSERT_EQ(ui.Shown().size(), 1u) << c.why;
        EXPECT_EQ(ui.Shown()[0].kind, "CustomButtonBox") << c.why;
        EXPECT_EQ(ui.Shown()[0].Field("buttons"), "一\n二\n三\n四") << c.why;
        EXPECT_EQ(ui.Shown()[0].thread, std::this_thread::get_id()) << c.why;
    }
}

// The scripted countdown and CountdownAnswer must agree on every row. For "a\n\nb\r\n" the empty
// piece and the CR drop out, leaving a and b, so MB_DEFBUTTON2 means b and gives 24 with the bit
// set; MB_DEFBUTTON3 over two captions finds no third and gives 23.
TEST(CustomButtonBox, TheCountdownAnswersItsDefaultButtonWithTheHighBit) {
    const struct {
        std::string buttons;
        uint32_t flags;
        int answer;
        const char* why;
    } cases[] = {
        {"覆写\n不覆写", MB_DEFBUTTON1, 23, "the first button is the default"},
        {"覆写\n不覆写", MB_DEFBUTTON2, 24, "MB_DEFBUTTON2 chooses the second"},
        {"a\nb\nc\nd", MB_DEFBUTTON4 | MB_ICONWARNING, 26, "the fourth, with an icon bit beside"},
        {"a\nb", MB_DEFBUTTON3, 23, "a default past the last button falls back to the first"},
        {"a\n\nb\r\n", MB_DEFBUTTON2, 24, "empty captions and CR are not buttons"},
        {"", 0, IDOK, "no captions: the one OK button"},
    };
    for (const auto& c : cases) {
        ScriptedUiScope ui;
        ui.AnswerCountdown();
        const DialogAnswer a = UiService::Instance().Show(Box(c.buttons, c.flags, 8));
        EXPECT_EQ(a.button, c.answer | kCountdownEnded) << c.why;
        EXPECT_EQ(vort::ui::CountdownAnswer(Box(c.buttons, c.flags, 8)), c.answer | kCountdownEnded) << c.why;
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].Field("timeout"), "8") << c.why;
    }
}

TEST(CustomButtonBox, TheExtraButtonHandsItsClickToTheCallback) {
    ScriptedUiScope ui;
    int clicks = 0;
    // The script receives the request with its callback and plays two clicks on the extra button.
    // Only the returned 23 ends the question, so a click on the extra button is no answer in
    // itself.
    ui.Answer([](const DialogRequest& r) {
        EXPECT_EQ(r.Field("extra"), "签名证书");
        r.extraCallback();
        r.extraCallback();
        return DialogAnswer::Button(23);
    });
    DialogRequest r = Box("确定", MB_ICONHAND, 5, "签名证书");
    r.extraCallback = [&clicks] { ++clicks; };
    EXPECT_EQ(UiService::Instance().Show(r).button, 23);
    EXPECT_EQ(clicks, 2);
}

// No scope is open here, so nothing is scripted. The answer has to be IDCANCEL, not the 23 with
// the countdown bit that these flags and 10 seconds would otherwise lead to.
TEST(CustomButtonBox, HeadlessWithoutScriptIsCancelledAtOnce) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EXPECT_EQ(UiService::Instance().Show(Box("覆写\n不覆写", 0, 10)).button, IDCANCEL);
}

// The Qt form itself on the off-screen platform.
class CustomButtonQt : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // This runs before the first SetUp because QApplication picks its platform when it is
        // constructed. A platform already chosen in the environment is kept.
        if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    void SetUp() override { app_ = std::make_unique<QApplication>(argc_, argv_); }
    // Qt allows one application object at a time, so each test destroys its own before the next
    // test, or the screenshot test, makes another.
    void TearDown() override { app_.reset(); }

    // Gives null while no box is visible; the polling in the worker test counts on that to try
    // again later.
    static QDialog* Window() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == vort::ui::kCustomButtonBox && w->isVisible()) return qobject_cast<QDialog*>(w);
        return nullptr;
    }
    // The caption must match exactly. A running countdown adds " = n" to the default button's
    // text, so tests with a countdown look up one of the other buttons.
    static QPushButton* Button(QDialog* w, const QString& text) {
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }
    static QStringList Captions(QDialog* w) {
        QStringList texts;
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->objectName() != "extra") texts << b->text();
        return texts;
    }
    // Shows the request through the Qt form while the user acts on its window.
    static DialogAnswer Show(const DialogRequest& r, std::function<void(QDialog*)> user) {
        // The zero timer fires only once the event loop inside RunQt is running, by which time the
        // box should be up. The function is captured by copy, so it does not depend on the
        // caller's argument.
        QTimer::singleShot(0, [user] {
            QDialog* w = Window();
            ASSERT_NE(w, nullptr) << "the box is not shown";
            user(w);
        });
        return vort::ui::detail::RunQt(vort::ui::detail::ShowCustomButtonBox, r);
    }

    // QApplication keeps referring to argc and argv for as long as it lives, so they are members,
    // declared before app_ and therefore destroyed after it.
    int argc_ = 1;
    char name_[9] = "ui_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

TEST_F(CustomButtonQt, ShowsAtMostFourCaptionsAndAnswersTheClickedOne) {
    QStringList captions;
    QString title, text;
    const DialogAnswer a = Show(Box("一\n二\n三\n四\n五\n六", MB_ICONWARNING), [&](QDialog* w) {
        captions = Captions(w);
        title = w->windowTitle();
        text = w->findChild<QLabel*>("text")->text();
        QTest::mouseClick(Button(w, QString::fromUtf8("三")), Qt::LeftButton);
    });
    EXPECT_EQ(captions, QStringList({"一", "二", "三", "四"})) << "the fifth and sixth are not shown";
    EXPECT_EQ(title.toStdString(), "警告");
    // Box("") is used just for its fixed text: the label must show it unchanged, line breaks
    // included.
    EXPECT_EQ(text.toStdString(), Box("").text);
    EXPECT_EQ(a.button, 25);
}

TEST_F(CustomButtonQt, EscAndTheCloseControlDoNotEndIt) {
    bool stillShown = false;
    const DialogAnswer a = Show(Box("覆写\n不覆写"), [&](QDialog* w) {
        QTest::keyClick(w, Qt::Key_Escape);
        w->close();
        // Lets events posted by the key press and the close request take effect before visibility
        // is read.
        QApplication::processEvents();
        stillShown = w->isVisible();
        QTest::mouseClick(Button(w, QString::fromUtf8("不覆写")), Qt::LeftButton);
    });
    EXPECT_TRUE(stillShown);
    // 24 is the clicked second caption, so neither the Esc nor the close attempt left an answer
    // behind.
    EXPECT_EQ(a.button, 24);
}

TEST_F(CustomButtonQt, TheExtraButtonRunsItsCallbackAndTheBoxStays) {
    int clicks = 0;
    bool stillShown = false;
    // With a timeout of 0 no countdown text is added, so the default button can be found by its
    // plain caption.
    DialogRequest r = Box("确定", MB_ICONHAND, 0, "查看证书");
    r.extraCallback = [&clicks] { ++clicks; };
    const DialogAnswer a = Show(r, [&](QDialog* w) {
        QTest::mouseClick(Button(w, QString::fromUtf8("查看证书")), Qt::LeftButton);
        stillShown = w->isVisible();
        QTest::mouseClick(Button(w, QString::fromUtf8("确定")), Qt::LeftButton);
    });
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(stillShown);
    EXPECT_EQ(a.button, 23);
}

// A box asked from a worker thread is recorded with that thread, shown by the Qt form on the GUI
// thread (the blocking queued call), and its answer reaches the worker: once clicked, once by its
// countdown, shortened to 20 ms a second.
TEST_F(CustomButtonQt, ABoxAskedFromAWorkerIsShownOnTheGuiThread) {
    ScriptedUiScope ui;
    // The 5 second countdown then runs out in about 100 ms.
    ui.ShortenCountdowns(20);
    for (bool click : {true, false}) {
        ui.AnswerWithQt();
        std::atomic<bool> done{false};
        // answer and worker need no atomics: the worker writes them before it ends, and they are
        // read only after join.
        int answer = 0;
        std::thread::id worker;
        std::thread t([&] {
            worker = std::this_thread::get_id();
            answer = UiService::Instance().Show(Box("覆写\n不覆写\n取消", MB_DEFBUTTON2, 5)).button;
            done = true;
        });
        QString countdownText;
        bool onGuiThread = false;
        QTimer poll;
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QDialog* w = Window();
            // Once a countdown text has been caught the poll does nothing more, so the button is
            // clicked at most once in a pass.
            if (w == nullptr || !countdownText.isEmpty()) return;
            onGuiThread = w->thread() == QApplication::instance()->thread() && QThread::currentThread() == w->thread();
            // value(1) is the second caption, the default under MB_DEFBUTTON2; it yields an empty
            // string instead of failing if there is none.
            countdownText = Captions(w).value(1);
            if (click) QTest::mouseClick(Button(w, QString::fromUtf8("取消")), Qt::LeftButton);
        });
        poll.start();
        // The GUI thread has to keep handling events while the worker waits for its answer.
        // Joining straight away would deadlock, since the box can only be shown by this thread.
        QEventLoop loop;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (done) loop.quit();
        });
        check.start(5);
        // Limits the wait to 20 seconds. With loop as its receiver, the timer is dropped when the
        // pass ends and cannot disturb the next one.
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
        t.join();
        EXPECT_TRUE(onGuiThread);
        EXPECT_TRUE(countdownText.startsWith(QString::fromUtf8("不覆写 = "))) << countdownText.toStdString();
        // The | binds tighter than ?:, so a click expects plain 25 and the countdown expects 24
        // with the bit.
        EXPECT_EQ(answer, click ? 25 : 24 | kCountdownEnded);
        const auto shown = ui.Shown();
        ASSERT_FALSE(shown.empty());
        // One scope spans both passes, so the newest record is the last one.
        EXPECT_EQ(shown.back().thread, worker);
        EXPECT_NE(shown.back().thread, std::this_thread::get_id());
    }
}

// Under a real X server (the CTest entry runs this program inside xvfb-run with the xcb
// platform): the box with three buttons while it counts down, as the screen shows its window.
class CustomButtonBoxXvfb : public vort::test::MachineRootTest {};

TEST_F(CustomButtonBoxXvfb, ScreenshotWhileCountingDownIsNotBlank) {
    if (std::getenv("VORT_TEST_XVFB") == nullptr || std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "runs in the CTest entry under xvfb-run";
    // Overwrites the variable, since earlier tests in the same process may have set it to
    // offscreen.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QT_XCB_GL_INTEGRATION", "none", 1);  // widgets only: no GL context is made
    int argc = 1;
    char name[9] = "ui_tests";
    char* argv[2] = {name, nullptr};
    QApplication app(argc, argv);
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    const std::string png = (root() / "custombuttonbox.png").string();
    QString countdown;
    bool grabbed = false;
    QTimer::singleShot(1500, [&] {
        QWidget* w = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->objectName() == vort::ui::kCustomButtonBox && top->isVisible()) w = top;
        ASSERT_NE(w, nullptr);
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->text().startsWith(QString::fromUtf8("覆写"))) countdown = b->text();
        // Grabs the window from the screen, so the picture is what the X server shows, not a fresh
        // rendering of the widget.
        QImage image = QGuiApplication::primaryScreen()->grabWindow(w->winId()).toImage();
        grabbed = image.save(QString::fromStdString(png));
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->text() == QString::fromUtf8("不覆写")) b->click();
    });
    DialogRequest r = Box("覆写\n不覆写\n取消", MB_ICONWARNING, 30, "查看证书");
    const DialogAnswer a = vort::ui::detail::RunQt(vort::ui::detail::ShowCustomButtonBox, r);
    EXPECT_EQ(a.button, 24);
    ASSERT_TRUE(grabbed);
    // The grab comes 1.5 seconds into a 30 second countdown. The prefix accepts 29 down to 20,
    // which leaves room for a slow machine, but not an untouched 30.
    EXPECT_TRUE(countdown.startsWith(QString::fromUtf8("覆写 = 2"))) << countdown.toStdString();
    QImage image(QString::fromStdString(png));
    ASSERT_FALSE(image.isNull());
    EXPECT_GT(image.width(), 300);
    std::set<QRgb> colours;
    // Every second pixel of every second row is enough to count colours; a blank window would have
    // very few.
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 20u) << "the picture is blank";
    if (const char* keep = std::getenv("VORT_UI_SCREENSHOT"))
        std::filesystem::copy_file(png, keep, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
