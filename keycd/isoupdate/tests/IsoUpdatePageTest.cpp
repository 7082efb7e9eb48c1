// VuruR on pages of the page bridge: a listed origin scripts it, an unlisted one cannot create it.
#include <QApplication>
#include <QWebFrame>
#include <QWebPage>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testsupport/BridgeTestSupport.h"
#include "testsupport/ComTestSupport.h"
#include "testsupport/LocalHttpServer.h"

// QtWebKit, fontconfig and the Qt platforms keep caches for the life of the process, which the
// leak checker reports at exit; they are theirs, not the control's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt5WebKit.so\nleak:libfontconfig.so\nleak:libqoffscreen.so\nleak:libqxcb.so\nleak:libQt5XcbQpa.so\n"
           "leak:libdbus-1.so\nleak:libQt5Core.so\n";
}

namespace {

class VuruRPageTest : public vort::comtest::ComTest {
protected:
    static void SetUpTestSuite() { vort::comtest::EnsureQApplication(); }
    void SetUp() override {
        ComTest::SetUp();
        RegisterControl(false, VORT_ISOUPDATE);
        for (auto* server : {&listed_, &unlisted_}) {
            server->server().Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("<html><body><script>var ready = true;</script></body></html>", "text/html; charset=utf-8");
            });
            ASSERT_TRUE(server->Start());
        }
        vort::comtest::AllowOrigins({"http://127.0.0.1:" + std::to_string(listed_.port())});
    }
    void TearDown() override {
        page_.reset();
        QApplication::processEvents();
        listed_.Stop();
        unlisted_.Stop();
        ComTest::TearDown();
    }
    QString Eval(const char* script) { return frame_->evaluateJavaScript(QString::fromUtf8(script)).toString(); }

    vort::test::LocalHttpServer listed_, unlisted_;
    std::unique_ptr<QWebPage> page_;
    QWebFrame* frame_ = nullptr;
};

TEST_F(VuruRPageTest, AListedPageScriptsTheControl) {
    frame_ = vort::comtest::LoadPage(page_, QUrl(QString::fromStdString(listed_.Url("/page.html"))), "");
    EXPECT_EQ(Eval("var o = new ActiveXObject('PRYMVuruR.VuruR'); [o.HD_CheckCSP(), o.HD_CheckUSBKey(), "
                   "o.QJ_GetDevSN(3).length, o.UpdateUSBKeyISO(), o.CreateVuruR('')].join('|')"),
              QStringLiteral("0|0|0|-2|-4"));
}

TEST_F(VuruRPageTest, AnUnlistedOriginCannotCreateIt) {
    frame_ = vort::comtest::LoadPage(page_, QUrl(QString::fromStdString(unlisted_.Url("/page.html"))), "");
    EXPECT_EQ(Eval("try { new ActiveXObject('PRYMVuruR.VuruR.1'); 'created' } catch (e) { String(e.number) }").toStdString(),
              std::to_string(static_cast<int>(0x800A01ADu)));
}

}  // namespace
