// The dialog in this process: pages by status code, the error page with its page function, the
// script object as the pages see it, and the payment address handed to the shell's "open".
#include <gtest/gtest.h>

#include <objbase.h>

#include <QSignalSpy>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>

#include "AnnualcheckTestUtil.h"
#include "annualcheck/HomeDlg.h"
#include "annualcheck/HomeObj.h"
#include "vort/device/PresentDevices.h"
#include "vort/ui/UiService.h"

using namespace annualcheck_test;

namespace {

class DialogTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Start());
        ASSERT_NO_FATAL_FAILURE(install_.Enter(root(), server_.Base()));
        vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(), "USB\\VID_1677&PID_0001\n");
        CoInitialize(nullptr);
    }
    void TearDown() override {
        server_.Stop();
        install_.Leave();
        CoUninitialize();
    }
    static QString Page(HomeDlg& d) { return d.view()->url().fileName(); }
    static bool Loaded(HomeDlg& d, const QString& file) {
        return WaitUntil([&] { return Page(d) == file && !d.view()->page()->mainFrame()->findFirstElement("h1").isNull(); });
    }

    vort::test::RemoteOpServer server_;
    Installation install_;
};

TEST_F(DialogTest, PagesFollowTheStatusCodes) {
    HomeDlg d;
    EXPECT_EQ(QSize(798, 510), d.size());
    EXPECT_EQ(QSize(798, 510), d.minimumSize());
    EXPECT_EQ(QSize(798, 510), d.maximumSize());
    EXPECT_EQ(QString::fromUtf8("VORT在线年检-V0.100.2"), d.windowTitle());
    EXPECT_EQ(QRect(0, 0, 1024, 768), d.view()->geometry());
    ASSERT_TRUE(Loaded(d, "p1-2.html"));
    EXPECT_TRUE(d.view()->url().toLocalFile().endsWith("/install/annualcheck/p1-2.html")) << d.view()->url().toString().toStdString();
    HomeObj* obj = d.view()->homeObj();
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
    QSignalSpy loads(d.view(), &QWebView::loadStarted);
    vort::ui::ScriptedUiScope ui;
    d.view()->page()->mainFrame()->evaluateJavaScript("obj_web_view.QueryStatus()");
    ASSERT_EQ(1u, ui.Shown().size());
    EXPECT_EQ("证书正在年检中", ui.Shown()[0].text);
    QTest::qWait(300);
    EXPECT_EQ(0, loads.count()) << "no page load after 21";
    EXPECT_EQ(QString("signId13.html"), Page(d));
    EXPECT_FALSE(d.view()->page()->mainFrame()->findFirstElement("h1").isNull()) << "the page is still there";
}

TEST_F(DialogTest, ErrorPathShowsTheErrorThenPageSeven) {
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
    const struct {
        std::string status;
        size_t opened;
    } cases[] = {{"https://pay.example/order?id=1&x=2", 1}, {"http://pay.example/", 1}, {"", 0}, {"file:///etc/passwd", 0},
                 {"请在柜台缴费", 0}};
    for (const auto& c : cases) {
        server_.Script("queryStatus", R"({"inspectSign":{"signId":"3","signMsg":")" + c.status + R"("}})");
        obj->QueryStatus();
        vort::ui::ScriptedUiScope ui;
        obj->Payment();
        ASSERT_EQ(c.opened, ui.Shown().size()) << c.status;
        if (c.opened != 0) {
            EXPECT_EQ(c.status, ui.Shown()[0].text);
        }
    }
}

TEST_F(DialogTest, DeviceEventsLoadTheResPages) {
    HomeDlg d;
    ASSERT_TRUE(Loaded(d, "p1-2.html"));
    d.onDeviceChange(0x8004);
    EXPECT_TRUE(Loaded(d, "p1.html"));
    EXPECT_TRUE(d.view()->url().toLocalFile().endsWith("/res/p1.html"));
    d.onDeviceChange(0x8000);
    EXPECT_TRUE(Loaded(d, "p1-2.html"));
    EXPECT_TRUE(d.view()->url().toLocalFile().endsWith("/res/p1-2.html"));
    d.onDeviceChange(0x8003);  // another event of the message: nothing
    QTest::qWait(100);
    EXPECT_TRUE(d.view()->url().toLocalFile().endsWith("/res/p1-2.html"));
}

}  // namespace
