// The dialog in this process: pages by status code, the error page with its page function, the
// script object as the pages see it, and the payment address handed to the shell's "open".
#include <gtest/gtest.h>

#include <objbase.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>

#include "AnnualcheckTestUtil.h"
#include "annualcheck/HomeDlg.h"
#include "annualcheck/HomeObj.h"
#include "testsupport/FileProbe.h"
#include "testsupport/LocalHttpServer.h"
#include "vort/device/PresentDevices.h"
#include "vort/ui/UiService.h"

using namespace annualcheck_test;

namespace {

// A dialog made in a test body is destroyed before TearDown runs, so the server and the
// installation outlive each HomeDlg that uses them.
class DialogTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Start());
        // The server has to be running first, because the installation is given its base address.
        // The macro is needed since a fatal assertion inside Enter returns only from Enter;
        // without it SetUp would go on with a half-made installation.
        ASSERT_NO_FATAL_FAILURE(install_.Enter(root(), server_.Base()));
        // The list is in place before a test makes its HomeDlg. With this device listed the tests
        // expect p1-2.html as the first page.
        vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(), "USB\\VID_1677&PID_0001\n");
        CoInitialize(nullptr);
    }
    void TearDown() override {
        server_.Stop();
        install_.Leave();
        CoUninitialize();
    }
    // Gives the file name without its folder, so annualcheck/p1-2.html and res/p1-2.html look the
    // same here. Tests that care about the folder check toLocalFile() as well.
    static QString Page(HomeDlg& d) { return d.view()->url().fileName(); }
    // Waits for the address and also for an h1, since the address alone does not show that the
    // document has been parsed. It returns at once if a page of that name is already shown.
    static bool Loaded(HomeDlg& d, const QString& file) {
        return WaitUntil([&] { return Page(d) == file && !d.view()->page()->mainFrame()->findFirstElement("h1").isNull(); });
    }

    vort::test::RemoteOpServer server_;
    Installation install_;
};

TEST_F(DialogTest, PagesFollowTheStatusCodes) {
    HomeDlg d;
    // Size, minimum and maximum are all equal, so the user cannot resize the dialog.
    EXPECT_EQ(QSize(798, 510), d.size());
    EXPECT_EQ(QSize(798, 510), d.minimumSize());
    EXPECT_EQ(QSize(798, 510), d.maximumSize());
    EXPECT_EQ(QString::fromUtf8("VORT在线年检-V0.100.2"), d.windowTitle());
    EXPECT_EQ(QRect(0, 0, 1024, 768), d.view()->geometry());
    ASSERT_TRUE(Loaded(d, "p1-2.html"));
    EXPECT_TRUE(d.view()->url().toLocalFile().endsWith("/install/annualcheck/p1-2.html")) << d.view()->url().toString().toStdString();
    HomeObj* obj = d.view()->homeObj();
    // Codes 3, 14 and 21 share one page when they arrive through the signal. The last row, 0,
    // leads back to the page the dialog started on.
    const struct {
        long code;
        QString page;
    } cases[] = {{3, "signId3.html"}, {14, "signId3.html"}, {21, "signId3.html"}, {30, "signIdDriverError.html"},
                 {13, "signId13.html"}, {20, "signId20.html"}, {0, "p1-2.html"}};
    for (const auto& c : cases) {
        emit obj->TestSignal(c.code);
        EXPECT_TRUE(Loaded(d, c.page)) << c.code << " shows " << Page(d).toStdString();
    }
    // The page reaches the script object as obj_web_view.
    EXPECT_EQ(QVariant("0"), d.view()->page()->mainFrame()->evaluateJavaScript("obj_web_view.GetPrice()"));

    // 21 from the server: the box with its message, and the page shown before stays; it is neither
    // reloaded nor replaced by the "signId21.html" the error path loads.
    emit obj->TestSignal(13);
    ASSERT_TRUE(Loaded(d, "signId13.html"));
    server_.Script("queryStatus", R"({"inspectSign":{"signId":"21","signMsg":"证书正在年检中"}})");
    // The spy is made only after signId13.html is shown, so that page's own load is not counted
    // and the expected number of further loads is 0.
    QSignalSpy loads(d.view(), &QWebView::loadStarted);
    // The scope must exist before QueryStatus runs, because it answers the message box and records
    // its text for the checks below.
    vort::ui::ScriptedUiScope ui;
    d.view()->page()->mainFrame()->evaluateJavaScript("obj_web_view.QueryStatus()");
    // Fatal on purpose: the next line reads element 0, which exists only if a box was shown.
    ASSERT_EQ(1u, ui.Shown().size());
    EXPECT_EQ("证书正在年检中", ui.Shown()[0].text);
    // Runs the event loop for a while, so that a load started late would still reach the spy.
    // Without the wait a count of 0 would prove little.
    QTest::qWait(300);
    EXPECT_EQ(0, loads.count()) << "no page load after 21";
    EXPECT_EQ(QString("signId13.html"), Page(d));
    EXPECT_FALSE(d.view()->page()->mainFrame()->findFirstElement("h1").isNull()) << "the page is still there";
}

TEST_F(DialogTest, ErrorPathShowsTheErrorThenPageSeven) {
    // The code 5 has no page of its own in this test: the reply leads to signId7.html, and the
    // page joins errorMsg and errorCode into "证书已冻结 [E5]".
    server_.Script("queryStatus", R"({"inspectSign":{"signId":"5"},"Msg":{"errorCode":"E5","errorMsg":"证书已冻结"}})");
    HomeDlg d;
    ASSERT_TRUE(Loaded(d, "p1-2.html"));
    d.view()->page()->mainFrame()->evaluateJavaScript("obj_web_view.QueryStatus()");
    ASSERT_TRUE(Loaded(d, "signId7.html"));
    // The page function shows the server's message through the getters.
    const QString text = d.view()->page()->mainFrame()->findFirstElement("#err").toPlainText();
    EXPECT_EQ(QString::fromUtf8("证书已冻结 [E5]"), text);
    EXPECT_EQ(QVariant(QString::fromUtf8("证书已冻结")), d.view()->page()->mainFrame()->evaluateJavaScript("obj_web_view.GetErrMsg()"));
}

TEST_F(DialogTest, PaymentOpensOnlyWebAddresses) {
    HomeDlg d;
    HomeObj* obj = d.view()->homeObj();
    // The status column is sent as signMsg, which Payment then takes as the address. The opened
    // column is how many entries the shell call must leave in the recorder, 0 or 1.
    const struct {
        std::string status;
        size_t opened;
    } cases[] = {{"https://pay.example/order?id=1&x=2", 1}, {"http://pay.example/", 1}, {"", 0}, {"file:///etc/passwd", 0},
                 {"请在柜台缴费", 0}};
    for (const auto& c : cases) {
        // The status is pasted into the JSON unescaped, so a table value must not contain quotes
        // or backslashes.
        server_.Script("queryStatus", R"({"inspectSign":{"signId":"3","signMsg":")" + c.status + R"("}})");
        obj->QueryStatus();
        // Made after QueryStatus and anew in each round, so it records only what Payment shows and
        // the counts of earlier rows do not add up.
        vort::ui::ScriptedUiScope ui;
        obj->Payment();
        ASSERT_EQ(c.opened, ui.Shown().size()) << c.status;
        if (c.opened != 0) {
            EXPECT_EQ(c.status, ui.Shown()[0].text);
        }
    }
}

// An upgrade reply whose address is no web address offers no link: the upgrade page is not shown.
TEST_F(DialogTest, UpgradeAddressesOtherThanWebAddressesShowNoLink) {
    const struct {
        const char* url;
        bool page13;
    } cases[] = {{"javascript:document.title='ran'", false}, {"file:///etc/passwd", false},
                 {"data:text/html,<script>document.title='ran'</script>", false}, {"http://127.0.0.1/new", true}};
    for (const auto& c : cases) {
        // The reply is set before the dialog is made, because the version is asked for during
        // start-up and no later step of this test triggers it.
        server_.Script("queryAnnualVersion", std::string(R"j({"clientver":"1001","url":")j") + c.url + "\"}");
        HomeDlg d;
        if (!c.page13) {
            ASSERT_TRUE(Loaded(d, "p1-2.html")) << c.url;
            // The start page appears in either case, so the test waits on to catch a late change
            // to the upgrade page.
            QTest::qWait(300);
            EXPECT_EQ(QString("p1-2.html"), Page(d)) << c.url;
            EXPECT_EQ(QString(""), d.view()->homeObj()->GetUrlAddr()) << c.url;
            continue;
        }
        ASSERT_TRUE(Loaded(d, "signId13.html")) << c.url;
        EXPECT_EQ(QString(c.url), d.view()->page()->mainFrame()->findFirstElement("#url").attribute("href"));
    }
}

// The upgrade page itself links only web addresses, whatever its object hands it: a script address
// becomes neither link nor text, and a click on the link runs nothing.
TEST_F(DialogTest, TheUpgradePageLinksOnlyWebAddresses) {
    // An empty href stands for a refused address. QString treats null and empty as equal, so a
    // link without the attribute and one with an empty value both pass.
    const struct {
        QString given;
        QString href;
    } cases[] = {{"javascript:document.title='ran'", ""},
                 {"JAVASCRIPT:document.title='ran'", ""},
                 {" javascript:document.title='ran'", ""},
                 {"data:text/html,x", ""},
                 {"file:///etc/passwd", ""},
                 {"https://example.invalid/new", "https://example.invalid/new"}};
    const QUrl file = QUrl::fromLocalFile(QString::fromStdString((install_.path() / "annualcheck" / "signId13.html").string()));
    for (const auto& c : cases) {
        // A stand-in object that hands the page the address as it stands.
        QWebPage page;
        // A Qt 5 JSON document holds only an array or an object at its top, so the address is
        // wrapped in a one-element array and taken out again with [0]. This also escapes quotes in
        // the address for the script.
        const QString literal = QString::fromUtf8(QJsonDocument(QJsonArray{c.given}).toJson(QJsonDocument::Compact));
        // The signal comes when the window object is cleared for a new document, before the page's
        // scripts run. An object set before load() would be gone by then, so the connection has to
        // precede the load.
        QObject::connect(page.mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, [&] {
            page.mainFrame()->evaluateJavaScript("window.obj_web_view = {GetUrlAddr: function () { return " + literal +
                                                 "[0]; }};");
        });
        bool done = false;
        QObject::connect(&page, &QWebPage::loadFinished, [&](bool) { done = true; });
        page.mainFrame()->load(file);
        ASSERT_TRUE(WaitUntil([&] { return done; })) << c.given.toStdString();
        QWebElement link = page.mainFrame()->findFirstElement("#url");
        EXPECT_EQ(c.href, link.attribute("href")) << c.given.toStdString();
        if (!c.href.isEmpty()) {
            EXPECT_EQ(c.href, link.toPlainText());
            // The accepted address is not clicked, so the test does not go out to it.
            continue;
        }
        EXPECT_EQ(QString(), link.toPlainText()) << c.given.toStdString();
        // A script address that ran would set the title to "ran", which is the trace looked for
        // after the short wait.
        link.evaluateJavaScript("this.click()");
        QTest::qWait(100);
        EXPECT_NE(QString("ran"), page.mainFrame()->title()) << c.given.toStdString();
    }
}

// obj_web_view is given to the tool's own pages only: neither a web page nor a file elsewhere
// shown in the view gets it. The view's setting: a local page reads no other file.
TEST_F(DialogTest, OnlyTheToolsOwnPagesGetTheObjectAndNoPageReadsOtherFiles) {
    vort::test::LocalHttpServer web;
    web.server().Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html><body><h1>web</h1><script>var seen = typeof obj_web_view;</script></body></html>",
                        "text/html");
    });
    ASSERT_TRUE(web.Start());
    vort::test::WriteFileBytes(root() / "elsewhere" / "page.html",
                               "<html><body><h1>file</h1><script>var seen = typeof obj_web_view;</script></body></html>");
    HomeDlg d;
    ASSERT_TRUE(Loaded(d, "p1-2.html"));
    QWebFrame* frame = d.view()->page()->mainFrame();
    EXPECT_EQ(QVariant("object"), frame->evaluateJavaScript("typeof obj_web_view")) << "the tool's own page";
    EXPECT_TRUE(d.view()->OwnPageShown());

    for (const QUrl& url : {QUrl(QString::fromStdString(web.Url("/page.html"))),
                            QUrl::fromLocalFile(QString::fromStdString((root() / "elsewhere" / "page.html").string()))}) {
        d.view()->load(url);
        // Compares the whole address, because both pages are called page.html: Loaded would accept
        // the first page as the second.
        ASSERT_TRUE(WaitUntil([&] { return frame->url() == url && !frame->findFirstElement("h1").isNull(); }))
            << url.toString().toStdString();
        // The variable seen holds what the page's own script found while loading; the next check
        // asks again afterwards. Both must be undefined, so the object is neither present early
        // nor added late.
        EXPECT_EQ(QVariant("undefined"), frame->evaluateJavaScript("seen")) << url.toString().toStdString();
        EXPECT_EQ(QVariant("undefined"), frame->evaluateJavaScript("typeof obj_web_view")) << url.toString().toStdString();
        EXPECT_FALSE(d.view()->OwnPageShown());
    }
    web.Stop();

    // After two foreign pages the object must come back, which shows that it is granted for each
    // page shown and not lost for the rest of the view's life.
    d.LoadPage("annualcheck\\signId3.html");
    ASSERT_TRUE(Loaded(d, "signId3.html"));
    EXPECT_EQ(QVariant("object"), frame->evaluateJavaScript("typeof obj_web_view")) << "its own page again";

    vort::test::FileProbe probe(root() / "probe");
    ASSERT_TRUE(probe.started());
    d.view()->load(probe.Page());
    // The leak check means something only after the probe page has reported, so the wait comes
    // first and is fatal.
    ASSERT_TRUE(probe.WaitReport());
    EXPECT_FALSE(probe.Leaked()) << ::testing::PrintToString(probe.Reports());
    EXPECT_FALSE(d.view()->settings()->testAttribute(QWebSettings::PluginsEnabled));
}

TEST_F(DialogTest, DeviceEventsLoadTheResPages) {
    HomeDlg d;
    ASSERT_TRUE(Loaded(d, "p1-2.html"));
    // Both events load from the res folder, not from annualcheck where the dialog started. The
    // folder is checked too, because p1-2.html exists under both.
    d.onDeviceChange(0x8004);
    EXPECT_TRUE(Loaded(d, "p1.html"));
    EXPECT_TRUE(d.view()->url().toLocalFile().endsWith("/res/p1.html"));
    // The page's script from the other page folder loads under the view's setting.
    EXPECT_EQ(QVariant("function"), d.view()->page()->mainFrame()->evaluateJavaScript("typeof call"));
    d.onDeviceChange(0x8000);
    EXPECT_TRUE(Loaded(d, "p1-2.html"));
    EXPECT_TRUE(d.view()->url().toLocalFile().endsWith("/res/p1-2.html"));
    d.onDeviceChange(0x8003);  // another event of the message: nothing
    QTest::qWait(100);
    EXPECT_TRUE(d.view()->url().toLocalFile().endsWith("/res/p1-2.html"));
}

}  // namespace
