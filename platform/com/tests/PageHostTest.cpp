// The page host: its window (title from the page, the status line for refusals) in this process,
// and the program vortpage run on a display server, its window saved and looked at.
#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QSet>
#include <QTimer>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>
#include <QWebView>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testsupport/BridgeTestSupport.h"
#include "testsupport/FileProbe.h"
#include "TestControlSupport.h"
#include "testsupport/LocalHttpServer.h"
#include "testsupport/Processes.h"
#include "vort/com/PageSettings.h"
#include "vort/com/PageWindow.h"

namespace {

using vort::com::PageWindow;

// A page with a Chinese title and text, one control it may create and one it may not.
constexpr const char* kPage =
    "<html><head><meta charset=\"utf-8\"><title>签名页</title></head>"
    "<body style=\"background:#fff\"><h1 style=\"color:#036\">证书签名 Vort</h1><p id=\"r\">…</p><script>"
    "var w = new ActiveXObject('VortTest.Widget');"
    "document.getElementById('r').textContent = '2 + 3 = ' + w.Add(2, 3);"
    "try { new ActiveXObject('VortTest.Plain'); } catch (e) { document.title += ' ' + e.number; }"
    "</script><div style=\"width:300px;height:120px;background:#c33\"></div></body></html>";

class PageHostTest : public vort::comtest::TestControlTest {
protected:
    void SetUp() override {
        TestControlTest::SetUp();
        RegisterControl();
        server_.server().Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kPage, "text/html; charset=utf-8");
        });
        ASSERT_TRUE(server_.Start());
        vort::comtest::AllowOrigins({"http://127.0.0.1:" + std::to_string(server_.port())});
    }
    void TearDown() override {
        server_.Stop();
        TestControlTest::TearDown();
    }

    // Not blank: several colours, and a good part of the picture not in the most common one.
    static void ExpectNotBlank(const QImage& image) {
        ASSERT_FALSE(image.isNull());
        QHash<QRgb, int> counts;
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2) ++counts[image.pixel(x, y)];
        int most = 0, all = 0;
        for (int n : counts) most = std::max(most, n), all += n;
        EXPECT_GE(counts.size(), 8) << "colours";
        EXPECT_GT(all - most, all / 50) << "pixels off the background";
    }

    vort::test::LocalHttpServer server_;
};

TEST_F(PageHostTest, TheWindowShowsThePageTitleAndRefusalsOnItsStatusLine) {
    vort::comtest::EnsureQApplication();
    PageWindow window({});
    QEventLoop loop;
    QObject::connect(window.view(), &QWebView::loadFinished, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    window.show();
    const std::string url = server_.Url("/page.html");
    window.Open(QUrl(QString::fromStdString(url)));
    loop.exec();
    EXPECT_EQ(window.windowTitle().toStdString(), "签名页 -2146827859");
    EXPECT_EQ(window.StatusText().toStdString(),
              "已拒绝页面 " + url + " 创建控件 VortTest.Plain：该控件未标记为可安全用于脚本");
    ExpectNotBlank(window.grab().toImage());
}

// The suite's web view setting: a local page's request of another local file fails. The probe
// is seen to work first on a page of QtWebKit's defaults, where the file reaches the server.
TEST_F(PageHostTest, LocalPagesReadNoOtherFile) {
    vort::comtest::EnsureQApplication();
    {
        vort::test::FileProbe probe(root() / "defaults");
        ASSERT_TRUE(probe.started());
        QWebPage plain;
        plain.mainFrame()->load(probe.Page());
        ASSERT_TRUE(probe.WaitReport());
        EXPECT_TRUE(probe.Leaked()) << "the probe reads another file under QtWebKit's defaults";
    }
    {
        vort::test::FileProbe probe(root() / "set");
        QWebPage set;
        vort::com::ApplyPageSettings(&set);
        set.mainFrame()->load(probe.Page());
        ASSERT_TRUE(probe.WaitReport());
        EXPECT_FALSE(probe.Leaked()) << ::testing::PrintToString(probe.Reports());
        EXPECT_FALSE(set.settings()->testAttribute(QWebSettings::PluginsEnabled));
        EXPECT_FALSE(set.settings()->testAttribute(QWebSettings::LocalStorageEnabled));
        EXPECT_FALSE(set.settings()->testAttribute(QWebSettings::LocalContentCanAccessRemoteUrls));
    }
    {
        // vortpage's window.
        vort::test::FileProbe probe(root() / "vortpage");
        PageWindow window({QString::fromStdString((root() / "vortpage" / "page").string())});
        window.Open(probe.Page());
        ASSERT_TRUE(probe.WaitReport());
        EXPECT_FALSE(probe.Leaked()) << ::testing::PrintToString(probe.Reports());
    }
}

// On a display server only: the CTest entry vortpage_xvfb runs it under xvfb-run with the xcb
// platform.
class PageHostScreen : public PageHostTest {};

TEST_F(PageHostScreen, VortpageShowsAListedPageOnTheDisplay) {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform == nullptr || std::string(platform) != "xcb" || std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs a display server and QT_QPA_PLATFORM=xcb";
    const std::filesystem::path png = root() / "vortpage.png";
    pid_t pid = vort::test::StartProgram({VORT_VORTPAGE, "--screenshot", png.string(), server_.Url("/page.html")},
                                         root().string(), {{"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(vort::test::WaitProgram(pid, 90000), 0);
    QImage image(QString::fromStdString(png.string()));
    ASSERT_FALSE(image.isNull()) << png;
    EXPECT_GE(image.width(), 600);
    EXPECT_GE(image.height(), 400);
    ExpectNotBlank(image);
    // The red block of the page is on the screen.
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) red += image.pixel(x, y) == qRgb(0xcc, 0x33, 0x33);
    EXPECT_GT(red, 300 * 120 / 2);
    if (const char* keep = std::getenv("VORT_KEEP_SCREENSHOT"); keep != nullptr && *keep != 0)
        std::filesystem::copy_file(png, keep, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
