// A page scripts keyctl's Cert through the page bridge: from a listed loopback origin it creates
// the object and reads a Chinese common name; from an unlisted one it cannot create it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Base64Text.h"
#include "BridgeTestSupport.h"
#include "KeyCtlTestSupport.h"
#include "testsupport/LocalHttpServer.h"
#include "testsupport/TestPki.h"

// QtWebKit and fontconfig keep caches for the life of the process, which the leak checker
// reports at exit; they are theirs, not the bridge's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt5WebKit.so\nleak:libfontconfig.so\nleak:libqoffscreen.so\n";
}

namespace {

class CertBridgeTest : public keyctl_test::KeyCtlTest {
protected:
    static void SetUpTestSuite() { vort::comtest::EnsureQApplication(); }
    void SetUp() override {
        KeyCtlTest::SetUp();
        RegisterKeyCtl();
        for (auto* server : {&listed_, &unlisted_}) {
            server->server().Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("<html><body>keys</body></html>", "text/html; charset=utf-8");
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
        KeyCtlTest::TearDown();
    }
    QWebFrame* Load(const std::string& url) {
        return vort::comtest::LoadPage(page_, QUrl(QString::fromStdString(url)), (root() / "pages").string());
    }

    vort::test::LocalHttpServer listed_, unlisted_;
    std::unique_ptr<QWebPage> page_;
};

TEST_F(CertBridgeTest, ListedOriginReadsTheCommonNameAndAnUnlistedOneCannotCreate) {
    const vort::test::PkiEntity& sign = vort::test::TestPki::Get().sign;
    std::string base64;
    keyctl::EncodeBase64Text(sign.der.data(), static_cast<long>(sign.der.size()), base64);
    const std::string script = "var c = new ActiveXObject('keyctl.Cert.1'); var s = c.SetCert('" + base64 +
                               "'); s + '|' + c.CertCN + '|' + c.CertType + '|' + c.SetCert(null)";
    QWebFrame* frame = Load(listed_.Url("/page.html"));
    EXPECT_EQ(frame->evaluateJavaScript(QString::fromStdString(script)).toString().toStdString(), "0|张三|1|268435456");

    frame = Load(unlisted_.Url("/page.html"));
    EXPECT_EQ(frame->evaluateJavaScript(
                       "try { new ActiveXObject('keyctl.Cert.1'); 'created' } catch (e) { e.message }")
                  .toString()
                  .toStdString(),
              "Automation server can't create object");
}

}  // namespace
