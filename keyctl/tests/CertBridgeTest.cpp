// A page scripts keyctl's Cert through the page bridge: from a listed loopback origin it creates
// the object and reads a Chinese common name; from an unlisted one it cannot create it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Base64Text.h"
#include "KeyCtlTestSupport.h"
#include "testsupport/PageTestSupport.h"
#include "testsupport/TestPki.h"
#include "SkfTestKit.h"

// Drives keyctl's objects from JavaScript in a served page and checks the strings the scripts
// return. The fixture registers the control and serves one plain page, which Load opens from a
// listed or an unlisted server. Each script joins its results with '|', so that a single
// comparison or prefix test covers several calls.
VORT_PAGE_TEST_LSAN_SUPPRESSIONS("")

namespace {

class CertBridgeTest : public vort::comtest::PageTest<keyctl_test::KeyCtlTest> {
protected:
    void SetUp() override {
        PageTest::SetUp();
        RegisterKeyCtl();
        ServePage("<html><body>keys</body></html>");
    }
    QWebFrame* Load(vort::test::LocalHttpServer& server) { return PageTest::Load(server, (root() / "pages").string()); }
};

TEST_F(CertBridgeTest, ListedOriginReadsTheCommonNameAndAnUnlistedOneCannotCreate) {
    const vort::test::PkiEntity& sign = vort::test::TestPki::Get().sign;
    std::string base64;
    keyctl::EncodeBase64Text(sign.der.data(), static_cast<long>(sign.der.size()), base64);
    // The expected parts are SetCert's 0, the common name, the certificate type 1, and 268435456
    // (0x10000000), which SetCert returns for null.
    const std::string script = "var c = new ActiveXObject('keyctl.Cert.1'); var s = c.SetCert('" + base64 +
                               "'); s + '|' + c.CertCN + '|' + c.CertType + '|' + c.SetCert(null)";
    QWebFrame* frame = Load(listed_);
    EXPECT_EQ(frame->evaluateJavaScript(QString::fromStdString(script)).toString().toStdString(), "0|张三|1|268435456");

    frame = Load(unlisted_);
    // The script catches the exception and returns its message, so a refusal can be compared as
    // text and a successful creation would show up as 'created'.
    EXPECT_EQ(frame->evaluateJavaScript(
                       "try { new ActiveXObject('keyctl.Cert.1'); 'created' } catch (e) { e.message }")
                  .toString()
                  .toStdString(),
              "Automation server can't create object");
}

// The page signs on the software token through KeyStore: Init, SetWorkPin, SignData and
// GetSignData, and OpenSSL verifies the signature (SM2, default user ID) over the page's text.
TEST_F(CertBridgeTest, ListedOriginSignsOnTheSoftwareToken) {
    namespace sk = skfsoft::testkit;
    sk::TestCa ca = sk::MakeCa(root() / "ca");
    sk::Holder h = sk::Provision(root() / "skfsoft", ca, "key1", "SN1", "APP", "C1", "12345678", 1, 3);
    ASSERT_FALSE(h.signDer.empty());
    char systemDir[MAX_PATH] = {};
    GetSystemDirectoryA(systemDir, sizeof systemDir);
    // The driver is installed in the system directory before the page loads, so it is in place
    // when the script calls Init.
    ASSERT_EQ(0, sk::Prov({"install", sk::DriverPath("skfsoft"), systemDir, "SKF_APP_VORT.dll"}));
    std::string cert;
    keyctl::EncodeBase64Text(h.signDer.data(), static_cast<long>(h.signDer.size()), cert);
    // Array elements are evaluated from left to right, so Init, SetWorkPin and SignData run in
    // that order. GetSignData comes after them and supplies the Base64 text at the end.
    const std::string script =
        "var k = new ActiveXObject('keyctl.KeyStore.1');"
        "var r = [k.Init('ZGHD Cryptographic Service Provider v1.0 For VORT', '" + cert + "'),"
        " k.SetWorkPin('12345678'), k.SignData('page text')];"
        "r.join('|') + '|' + k.GetSignData()";
    QWebFrame* frame = Load(listed_);
    const std::string result = frame->evaluateJavaScript(QString::fromStdString(script)).toString().toStdString();
    // rfind with position 0 can match only at the start, which makes this a prefix test: all three
    // calls must have returned 0.
    ASSERT_EQ(result.rfind("0|0|0|", 0), 0u) << result;
    std::vector<uint8_t> rs(128);
    // n goes in as the buffer's capacity and comes back as the decoded length. substr(6) skips the
    // six characters of "0|0|0|".
    long n = static_cast<long>(rs.size());
    ASSERT_TRUE(keyctl::DecodeBase64TableText(result.substr(6), rs.data(), &n));
    rs.resize(static_cast<size_t>(n));
    // An SM2 signature as plain r and s takes 32 bytes for each, 64 in all, whereas a DER encoding
    // would be longer.
    ASSERT_EQ(rs.size(), 64u);
    sk::X509Ptr x = sk::ReadPem(h.signPem);
    // The bytes are those of 'page text' with no terminator, since one extra byte would change the
    // digest and fail the check.
    EXPECT_TRUE(sk::OpenSslVerify(X509_get0_pubkey(x.get()), std::vector<uint8_t>{'p', 'a', 'g', 'e', ' ', 't', 'e', 'x', 't'}, rs));
}

}  // namespace
