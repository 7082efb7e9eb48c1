// The main window under the offscreen platform: its form and pages, the toolbar page's calls,
// the caption strip, device arrival and removal injected through the simulated device list, the
// updater's broadcast from another process, the start sequence, closing, missing files, links;
// and under Xvfb a screenshot of the window.
#include "keyclient/VORTPLF.h"

#include <dbt.h>

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>
#include <QWindow>

#include <cstdlib>
#include <set>

#include "keyclient/EnvIns.h"
#include "keyclient/Pages.h"
#include "keyclient/tests/KeyclientTestUtil.h"
#include "testsupport/Processes.h"
#include "testsupport/TestPki.h"
#include "update/common/UpdaterVort.h"
#include "vort/ui/UiService.h"

// Qt's platform plug-ins, QtWebKit and fontconfig keep their screens and caches for the life of
// the process, which the leak checker reports at exit; they are theirs, not the client's.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this function up by its C name and reads one pattern from each line; a
    // leak whose call stack passes through a matching library is not reported. In a build without
    // the sanitizer nothing calls it.
    return "leak:libqoffscreen.so\nleak:libqxcb.so\nleak:libQt5XcbQpa.so\nleak:libQt5Gui.so\nleak:libQt5Core.so\n"
           "leak:libQt5WebKit.so\nleak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace {

namespace fs = std::filesystem;
using keyclient_test::WaitUntil;
using keyclient_test::WindowTest;

// Adds page helpers to WindowTest. The tests build a window from recording parts, act on it
// through its slots, the simulated device list or the message handlers, and compare calls_, the
// visible page and the token client's log-outs.
class MainWindowTest : public WindowTest {
protected:
    // The one visible page, by name.
    static std::string Visible(const VORTPLF& w) {
        std::vector<std::string> shown;
        const std::pair<QWidget*, const char*> pages[] = {
            {w.homePage(), "home"}, {w.envPage(), "env"},   {w.faqPage(), "faq"},
            {w.productPage(), "product"}, {w.toolPage(), "tool"}, {w.appPage(), "app"}};
        for (const auto& [page, name] : pages)
            if (!page->isHidden()) shown.push_back(name);
        // Anything but exactly one visible page gives a text such as "(2 pages visible)", which
        // equals no page name and explains the failed comparison by itself.
        return shown.size() == 1 ? shown[0] : "(" + std::to_string(shown.size()) + " pages visible)";
    }
    static std::string Url(InfoWidget* page) {
        // The requested address is known as soon as loading is asked for, so no test has to wait
        // for the page. Only the last part of the path is kept, such as "FAQ.html".
        return page->webView()->page()->mainFrame()->requestedUrl().fileName().toStdString();
    }
};

TEST_F(MainWindowTest, FormPagesAndNames) {
    VORTPLF w(RecordingParts());
    keyclient::ShowMainWindow(w);
    EXPECT_EQ(QSize(920, 580), w.size());
    EXPECT_EQ(QSize(798, 510), w.minimumSize());
    EXPECT_EQ(QSize(920, 580), w.maximumSize());
    EXPECT_EQ(Qt::FramelessWindowHint, w.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ("VORTPLFClass", w.objectName().toStdString());
    EXPECT_EQ("VORT认证中心", w.windowTitle().toStdString());
    EXPECT_EQ(Qt::ApplicationModal, w.windowModality());
    // The pages fill rows 40 to 449: below the 40-pixel caption strip of HitTestCaptionStrip and
    // above the footer, which begins at 450. The casts give the differing page classes one type
    // for the list.
    for (QWidget* page : {static_cast<QWidget*>(w.homePage()), static_cast<QWidget*>(w.envPage()),
                          static_cast<QWidget*>(w.faqPage()), static_cast<QWidget*>(w.productPage()),
                          static_cast<QWidget*>(w.toolPage()), static_cast<QWidget*>(w.appPage())})
        EXPECT_EQ(QRect(0, 40, 920, 410), page->geometry()) << page->objectName().toStdString();
    EXPECT_EQ("home", Visible(w));
    EXPECT_EQ(1, w.toolPage()->kind());
    EXPECT_EQ(2, w.appPage()->kind());
    EXPECT_EQ("FAQ_offline.html", Url(w.faqPage()));
    EXPECT_EQ("ProductDesctiption.html", Url(w.productPage()));
    EXPECT_EQ("VORT认证中心  程序版本1.0.0.2", w.versionLabel()->text().toStdString());
    EXPECT_TRUE(w.logonButton()->isHidden());
    // This first text has two blanks before the last word; the text set after a log-out has one.
    // RemovalWhileLoggedOutDoesNothing uses the difference.
    EXPECT_EQ("当前登录状态[未登录]  点击登录", w.logonButton()->text().toStdString());
    EXPECT_EQ(0, w.refreshTimerId());
    EXPECT_FALSE(w.onlinePages());
    const QMap<QString, int> names = {{"home", 0},       {"envchk", 1},    {"problem", 2},   {"info", 3},
                                      {"toolcenter", 4}, {"appcenter", 5}, {"downcenter", 6}};
    EXPECT_EQ(names, w.pageNames());
    EXPECT_EQ(QUrl::fromLocalFile(QString::fromStdString((app_ / "Res/ClientInfoWeb/Footer.html").string())), w.footerView()->page()->mainFrame()->requestedUrl());
    EXPECT_EQ(QUrl::fromLocalFile(QString::fromStdString((app_ / "Res/ClientInfoWeb/propaganda.html").string())),
              w.homePage()->webView()->page()->mainFrame()->requestedUrl());
    EXPECT_FALSE(QIcon(":/VORTPLF/Res/home/keyclient.ico").isNull());
    // Qt reports a missing resource as a null picture and not as an error, so a name left out of
    // the resource file would go unnoticed without this check of all 21.
    for (const char* id : {"home", "envchk", "problem", "info", "toolcenter", "appcenter", "downcenter"})
        for (int s = 1; s <= 3; ++s)
            EXPECT_FALSE(QPixmap(QString(":/VORTPLF/Res/home/%1-%2.png").arg(id).arg(s)).isNull()) << id << s;
}

// The toolbar page's calls through "toolbarObject".
TEST_F(MainWindowTest, FooterPageCallsTheToolbarObject) {
    // The page is replaced before the window is built, so its script runs during the first load
    // and needs toolbarObject to be there by then.
    vort::test::WriteFileBytes(app_ / "Res/ClientInfoWeb/Footer.html",
                               "<html><body><script>toolbarObject.on_toolbtn_clicked(\"envchk\");</script></body></html>");
    VORTPLF w(RecordingParts());
    ASSERT_TRUE(WaitUntil([&] { return Visible(w) == "env"; })) << Visible(w);
}

TEST_F(MainWindowTest, ToolbarIdentifiers) {
    vort::ui::ScriptedUiScope ui;
    VORTPLF w(RecordingParts());
    // The second "envchk" row is there for the row after it: it leaves the home page, so the
    // unknown identifier's return to "home" can be seen.
    const struct {
        const char* id;
        const char* page;
        const char* file;  // what the FAQ or product view then shows; null: not checked
    } rows[] = {
        {"envchk", "env", nullptr},          {"problem", "faq", "FAQ.html"},
        {"info", "product", "ProductDesctiption.html"}, {"toolcenter", "tool", nullptr},
        {"downcenter", "faq", "Download.html"}, {"home", "home", nullptr},
        {"envchk", "env", nullptr},          {"no-such-page", "home", nullptr},
    };
    for (const auto& r : rows) {
        w.on_toolbtn_clicked(r.id);
        EXPECT_EQ(r.page, Visible(w)) << r.id;
        if (r.file) {
            EXPECT_EQ(r.file, Url(std::string(r.page) == "faq" ? w.faqPage() : w.productPage())) << r.id;
        }
    }
    EXPECT_EQ(0, w.pageNames().value("no-such-page", -1)) << "an unknown identifier is entered with 0";
    // The seven known names and the one just entered.
    EXPECT_EQ(8, w.pageNames().size());
    EXPECT_TRUE(ui.Shown().empty());
    // "appcenter": the under-construction box; the page stays.
    w.on_toolbtn_clicked("envchk");
    // The environment page was opened first, so "the page stays" is told apart from a fall back to
    // the home page.
    w.on_toolbtn_clicked("appcenter");
    EXPECT_EQ("env", Visible(w));
    const auto shown = ui.Shown();
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ(vort::ui::kMessageBox, shown[0].kind);
    EXPECT_EQ("此版块正在建设中", shown[0].caption);
    EXPECT_EQ("正在建设中,请持续关注!", shown[0].text);
    EXPECT_EQ(static_cast<uint32_t>(MB_OK | MB_ICONINFORMATION), shown[0].flags);
}

TEST_F(MainWindowTest, HitTestCaptionStrip) {
    VORTPLF w(RecordingParts());
    const struct {
        int x, y;
        bool caption;
        const char* why;
    } rows[] = {
        {859, 39, true, "last point of the strip"}, {0, 0, true, "top left"},
        {860, 10, false, "window buttons"},         {100, 40, false, "page area"},
        {900, 45, false, "right of the buttons, below"},
    };
    for (const auto& r : rows) {
        // hitTest writes the result only for a point in the strip, so -1 must survive otherwise. 2
        // is the Windows code HTCAPTION, which lets the user drag the frameless window there.
        long result = -1;
        EXPECT_EQ(r.caption, w.hitTest(r.x, r.y, &result)) << r.why;
        EXPECT_EQ(r.caption ? 2 : -1, result) << r.why;
    }
}

// An arrival or another change runs the automatic check and shows the environment page when it
// does not report 1.
TEST_F(MainWindowTest, ArrivalRunsTheAutomaticCheck) {
    VORTPLF w(RecordingParts());
    // Building the window already ran the start-up checks; their calls are dropped so that the
    // counts below start at zero.
    calls_.clear();
    // The recording part reads this member at each call, so the answer can change while the window
    // lives.
    autoCheckAnswer_ = 1;
    WriteDevices("USB\\VID_1677&PID_0001\nUSB\\VID_5448&PID_0004&REV_0100 USB\\VID_5448&PID_0004\n");
    ASSERT_TRUE(WaitUntil([&] { return calls_.size() == 1; }));
    EXPECT_EQ("autoCheck", calls_[0]);
    EXPECT_EQ("home", Visible(w)) << "the check reported 1";
    autoCheckAnswer_ = 0;
    // The same device with revision 0200 in place of 0100: a changed entry, neither a new nor a
    // missing one.
    WriteDevices("USB\\VID_1677&PID_0001\nUSB\\VID_5448&PID_0004&REV_0200 USB\\VID_5448&PID_0004\n");
    ASSERT_TRUE(WaitUntil([&] { return calls_.size() == 2; })) << "a change runs it too";
    EXPECT_EQ("env", Visible(w));
    // A direct arrival message acts the same.
    w.on_toolbtn_clicked("home");
    w.onDeviceChange(DBT_DEVICEARRIVAL);
    EXPECT_EQ("env", Visible(w));
    w.onDeviceChange(0x8003);
    // Two checks came from the device list and one from the direct message; the last code added
    // none.
    EXPECT_EQ(3u, calls_.size()) << "another code does nothing";
}

TEST_F(MainWindowTest, RemovalWhileLoggedOnLogsOut) {
    VORTPLF w(RecordingParts());
    // Puts the window in the logged-on state without a gateway: it sets the token, its
    // process-wide copy and the refresh timer.
    w.startTokenRefresh("token-1");
    w.showApplicationPage();
    ASSERT_EQ("app", Visible(w));
    ASSERT_NE(0, w.refreshTimerId());
    ASSERT_EQ("token-1", keyclient::LogonTokenCopy());
    calls_.clear();
    WriteDevices("");
    ASSERT_TRUE(WaitUntil([&] { return !token_->logouts.empty(); }));
    // Leaves time for a second log-out, which the comparison of the whole list would then show.
    QTest::qWait(200);
    EXPECT_EQ(std::vector<std::string>{"token-1"}, token_->logouts) << "exactly one log-out";
    EXPECT_EQ(0, w.refreshTimerId());
    EXPECT_EQ("", w.logonToken());
    EXPECT_EQ("", keyclient::LogonTokenCopy());
    EXPECT_EQ("当前登录状态[未登录] 点击登录", w.logonButton()->text().toStdString());
    EXPECT_EQ("home", Visible(w)) << "the application page gave way";
    EXPECT_TRUE(calls_.empty()) << "a removal runs no check";
}

TEST_F(MainWindowTest, RemovalWhileLoggedOutDoesNothing) {
    VORTPLF w(RecordingParts());
    w.on_toolbtn_clicked("toolcenter");
    calls_.clear();
    WriteDevices("");
    // Gives the window time to notice the changed list; the next line then delivers the removal
    // message directly as well.
    QTest::qWait(500);
    w.onDeviceChange(DBT_DEVICEREMOVECOMPLETE);
    EXPECT_TRUE(token_->logouts.empty());
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ("tool", Visible(w));
    // Still the first text with its two blanks, so the log-out path did not rewrite the button.
    EXPECT_EQ("当前登录状态[未登录]  点击登录", w.logonButton()->text().toStdString());
}

// The updater's broadcast, sent by another process, reaches the environment page.
TEST_F(MainWindowTest, UpdaterBroadcastFromAnotherProcess) {
    VORTPLF w(RecordingParts());
    // With a token in place the test can also show that a broadcast does not log the user out.
    w.startTokenRefresh("kept");
    w.on_toolbtn_clicked("info");
    calls_.clear();
    // The second code shows that the window passes on other codes too and does not filter for the
    // prompt. The first arrives as "OnUpdaterMsg 31027 1".
    for (WPARAM code : {WPARAM{WM_UPDATER_VORT_PROMPT_OVERWRITE}, WPARAM{40000}}) {
        const std::vector<int> codes = vort::test::RunInChildren(1, [code](int) {
            vort::update::BroadcastUpdater(code);
            return 0;
        });
        ASSERT_EQ(std::vector<int>{0}, codes);
        const std::string expected = "OnUpdaterMsg " + std::to_string(code) + " 1";
        ASSERT_TRUE(WaitUntil([&] { return !calls_.empty(); })) << code;
        EXPECT_EQ(std::vector<std::string>{expected}, calls_);
        calls_.clear();
        EXPECT_EQ("product", Visible(w));
        EXPECT_EQ("kept", w.logonToken());
    }
    // Another registered message is not the updater's.
    EXPECT_FALSE(w.onBroadcast(RegisterWindowMessageA("SOMETHING_ELSE"), 31027, 1));
    EXPECT_TRUE(calls_.empty());
    // The sender is another program, so the number itself is the agreement between the two and
    // must not drift.
    EXPECT_EQ(31027u, static_cast<unsigned>(WM_UPDATER_VORT_PROMPT_OVERWRITE));
}

TEST_F(MainWindowTest, StartSequence) {
    // A certificate to remind of, so the reminder's place in the order shows.
    vort::test::CertSpec s;
    s.label = "kc-start";
    s.subject = {{"CN", "启动"}};
    s.keyUsage = "critical,digitalSignature";
    // Five days of validity left is near enough to the end to be reminded of.
    s.notAfterDays = 5;
    const auto& ca = vort::test::AuthorityCa::Get();
    CertFreeCertificateContext(vort::test::AddToMyWithoutKey(ca.Issue(s, ca.root)));
    // A negative answer of checkStartFiles starts the update and leaves out the automatic check.
    // Otherwise the check runs, and any answer but 1 opens the environment page, as the row with 2
    // shows.
    const struct {
        const char* why;
        int startFiles, autoCheck;
        std::vector<std::string> calls;
        const char* page;
    } rows[] = {
        {"client files to update", -1, 0, {"usageReport", "checkStartFiles", "startFileUpdate", "balloon"}, "home"},
        {"check failed", 0, 0, {"usageReport", "checkStartFiles", "autoCheck", "balloon"}, "env"},
        {"all well", 0, 1, {"usageReport", "checkStartFiles", "autoCheck", "balloon"}, "home"},
        {"a check answering 2", 1, 2, {"usageReport", "checkStartFiles", "autoCheck", "balloon"}, "env"},
    };
    for (const auto& r : rows) {
        calls_.clear();
        keyclient::ClientParts parts = RecordingParts(r.startFiles, r.autoCheck);
        parts.trayAvailable = true;
        VORTPLF w(parts);
        // Compared directly after construction, so the whole sequence runs inside the constructor
        // and does not wait for the event loop.
        EXPECT_EQ(r.calls, calls_) << r.why;
        EXPECT_EQ(r.page, Visible(w)) << r.why;
    }
}

// The start-up checks run before the environment page has loaded: once it has, it shows what
// they found. Here the client files cannot be checked and their update cannot start, as no
// update server is configured; the page says so, reason included.
TEST_F(MainWindowTest, StartUpChecksReachTheEnvironmentPageOnceLoaded) {
    // Not RecordingParts: the environment calls keep their defaults so that the real checks run.
    // Just the usage report and the balloon are replaced.
    keyclient::ClientParts parts;
    parts.programFolder = app_.string();
    parts.tokenClient = token_;
    parts.startUsageReport = [](VORTPLF*) {};
    parts.showBalloon = [](const QString&, const QString&) {};
    vort::test::WriteFileBytes(app_ / "a.dll", "damaged");
    VORTPLF w(parts);
    EnvIns* env = w.envPage();
    // The texts were set before the page existed, so they have to be held back until loading ends;
    // the comparison below fails if they were lost.
    ASSERT_TRUE(WaitUntil([&] { return env->pageLoaded(); }));
    QWebFrame* frame = env->webView()->page()->mainFrame();
    const auto text = [&](const char* id) {
        return frame->findFirstElement(QString("#") + id).toPlainText().toStdString();
    };
    EXPECT_EQ(text("des1"), "基本文件修复失败! 未配置升级服务器");
    EXPECT_TRUE(frame->findFirstElement("#icon1").attribute("src").endsWith("File-waring.png"))
        << frame->findFirstElement("#icon1").attribute("src").toStdString();
    // Statements made from now on reach the page at once.
    env->showText(2, std::string("网络正常!"));
    // Read without waiting, because a loaded page must show a new text by the time showText
    // returns.
    EXPECT_EQ(text("des2"), "网络正常!");
}

TEST_F(MainWindowTest, CloseLogsOutOnceAndEndsTheLoop) {
    keyclient::ClientParts parts = RecordingParts();
    parts.trayAvailable = true;
    auto w = std::make_unique<VORTPLF>(parts);
    keyclient::ShowMainWindow(*w);
    w->startTokenRefresh("token-2");
    ASSERT_NE(nullptr, w->trayIcon());
    // Fires once the event loop below is running, so the closing has a loop to end.
    QTimer::singleShot(0, w.get(), [&] { w->on_closePBtn_clicked(); });
    // If closing does not end the loop, this does so after ten seconds, and the code 99 fails the
    // test instead of leaving it hanging.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(0, keyclient_test::App().exec());
    EXPECT_EQ(nullptr, w->trayIcon());
    EXPECT_EQ(std::vector<std::string>{"token-2"}, token_->logouts);
    EXPECT_EQ(0, w->refreshTimerId());
    w.reset();
    EXPECT_EQ(1u, token_->logouts.size()) << "the window was closed: no second log-out";
}

TEST_F(MainWindowTest, DestroyedWithARunningTimerLogsOutOnce) {
    {
        VORTPLF w(RecordingParts());
        w.startTokenRefresh("token-3");
    }
    // The window was never closed, so the log-out comes from its destructor.
    EXPECT_EQ(std::vector<std::string>{"token-3"}, token_->logouts);
    // Logged out: nothing to send.
    { VORTPLF w(RecordingParts()); }
    EXPECT_EQ(1u, token_->logouts.size());
}

// Without its pages and background picture the window starts, paints and closes.
TEST_F(MainWindowTest, MissingPagesAndPictureAreHarmless) {
    fs::remove_all(app_ / "Res");
    VORTPLF w(RecordingParts());
    keyclient::ShowMainWindow(w);
    QTest::qWait(200);
    // grab makes Qt paint the whole window into a picture, so the paint code runs even where
    // nothing reaches a screen.
    const QImage image = w.grab().toImage();
    EXPECT_EQ(QSize(920, 580), image.size());
    EXPECT_EQ("home", Visible(w));
    w.on_toolbtn_clicked("problem");
    EXPECT_EQ("faq", Visible(w));
}

// Links other than the local files' go to the user's browser, web addresses only.
TEST_F(MainWindowTest, ExternalLinksOpenThroughTheUiService) {
    VORTPLF w(RecordingParts());
    EXPECT_EQ(QWebPage::DelegateExternalLinks, w.homePage()->webView()->page()->linkDelegationPolicy());
    EXPECT_EQ(QWebPage::DelegateExternalLinks, w.footerView()->page()->linkDelegationPolicy());
    EXPECT_EQ(Qt::NoContextMenu, w.faqPage()->webView()->contextMenuPolicy());
    EXPECT_EQ(Qt::ScrollBarAlwaysOff, w.homePage()->webView()->page()->mainFrame()->scrollBarPolicy(Qt::Vertical));
    vort::ui::ScriptedUiScope ui;
    // One answer is enough, as just the https address may lead to a dialog; the file and ftp
    // addresses must be dropped without one.
    ui.AnswerButton(IDOK);
    w.homePage()->onUrlClicked(QUrl("https://ca.example/help?a=1"));
    w.faqPage()->onUrlClicked(QUrl("file:///etc/passwd"));
    w.faqPage()->onUrlClicked(QUrl("ftp://ca.example/x"));
    const auto shown = ui.Shown();
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ(vort::ui::kOpenDocument, shown[0].kind);
    EXPECT_EQ("https://ca.example/help?a=1", shown[0].text);
}

// Under Xvfb: the window as the X server shows it, footer and home page painted.
class KeyclientXvfb : public WindowTest {};

TEST_F(KeyclientXvfb, ScreenshotOfTheWindowIsNotBlank) {
    // Both variables are required, since the picture is taken from an X server's screen and the
    // offscreen platform has none.
    if (std::getenv("VORT_TEST_XVFB") == nullptr || std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "runs in the CTest entry under xvfb-run";
    VORTPLF w(RecordingParts());
    keyclient::ShowMainWindow(w);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // Finding an element that belongs to the page proves the document was parsed; an empty or
    // failed load has no match.
    auto loaded = [](QWebView* view, const char* selector) {
        return !view->page()->mainFrame()->documentElement().findFirst(selector).isNull();
    };
    ASSERT_TRUE(WaitUntil([&] { return loaded(w.footerView(), "#bar") && loaded(w.homePage()->webView(), ".banner"); }));
    // The elements exist before they are drawn, so painting gets another second.
    QTest::qWait(1000);
    // Reads the pixels back from the X server, unlike grab, which would have Qt paint the window
    // anew and so prove nothing about the screen.
    const QPixmap shot = w.windowHandle()->screen()->grabWindow(w.winId());
    const QImage image = shot.toImage();
    ASSERT_EQ(QSize(920, 580), image.size());
    const std::string png = (root() / "keyclient.png").string();
    ASSERT_TRUE(image.save(QString::fromStdString(png)));
    // The picture lies in the test's own folder; this copies it to a place of the caller's choice.
    if (const char* keep = std::getenv("VORT_KEYCLIENT_SCREENSHOT"))
        fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
    // Counts the distinct colours at every second pixel in both directions: 460 by 290 samples for
    // the whole window. A blank area gives 1, far below the limits used here.
    auto colours = [&](QRect area) {
        std::set<QRgb> seen;
        for (int y = area.top(); y <= area.bottom(); y += 2)
            for (int x = area.left(); x <= area.right(); x += 2) seen.insert(image.pixel(x, y));
        return seen.size();
    };
    EXPECT_GT(colours(image.rect()), 20u) << "the picture is blank";
    EXPECT_GT(colours(QRect(0, 40, 920, 410)), 10u) << "the home page is not painted";
    // The footer takes rows 450 to 540, directly below the page area.
    EXPECT_GT(colours(QRect(0, 450, 920, 91)), 10u) << "the footer is not painted";
}

}  // namespace
