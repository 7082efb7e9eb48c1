// MR_Enroll on pages of the page bridge: a web page's deletion of a "MY" certificate, its new key
// pair for a certificate's container and its decryption with a container's exchange key ask the
// user first; No fails with ERROR_CANCELLED (empty text for the text results) and changes nothing,
// and the suite's own pages are not asked.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

#include "EnrollTestSupport.h"
#include "testsupport/ComTestSupport.h"
#include "testsupport/PageTestSupport.h"

VORT_PAGE_TEST_LSAN_SUPPRESSIONS(VORT_LSAN_QT_PLATFORMS VORT_LSAN_QT_CORE)

namespace {

using namespace enrolhost::test;

const char kEnhancedA[] = "Microsoft Enhanced Cryptographic Provider v1.0";

class EnrollPageTest : public vort::comtest::PageTest<vort::comtest::ComTest> {
protected:
    void SetUp() override {
        PageTest::SetUp();
        RegisterControl(false, VORT_ENROLHOST);
        ServePage("<html><body><script>var ready = true;</script></body></html>");
    }
    // A "MY" certificate of round n with its key in the container "page-<n>" under keySpec.
    vort::test::PkiEntity Installed(int n, DWORD keySpec) {
        vort::test::CertSpec spec;
        spec.label = "page-" + std::to_string(n);
        spec.subject = {{"CN", spec.label}};
        spec.serial = {0x15, 0x22, 0x33, static_cast<uint8_t>(n)};
        vort::test::PkiEntity e = vort::test::AuthorityCa::Get().Issue(spec, vort::test::AuthorityCa::Get().root);
        PCCERT_CONTEXT c = vort::test::InstallInMy(e, spec.label.c_str(), keySpec, kEnhancedA);
        EXPECT_NE(c, nullptr);
        if (c != nullptr) CertFreeCertificateContext(c);
        return e;
    }
    static std::string Ascii(const std::u16string& text) { return std::string(text.begin(), text.end()); }
    static std::u16string Container(int n) {
        const std::string name = "page-" + std::to_string(n);
        return std::u16string(name.begin(), name.end());
    }
};

const std::string kCreate = "var o = new ActiveXObject('enrolhost.MR_Enroll'); ";

TEST_F(EnrollPageTest, DestructiveStepsAskAWebPageFirst) {
    using Caller = vort::comtest::PageTest<vort::comtest::ComTest>::Caller;
    const Bytes secret = {'s', 'e', 's', 's', 'i', 'o', 'n', 0x01};
    struct Case {
        const char* name;
        DWORD keySpec;
        // The call for the installed certificate of round n, and whether it did its work (read back).
        std::function<std::string(int, const vort::test::PkiEntity&)> script;
        std::function<bool(const QString&, int, const vort::test::PkiEntity&)> done;
        const char* refused;  // the result after No
        const char* action;   // a piece of the question's action
    };
    const std::vector<Case> cases = {
        {"MRDeleteCertificate", AT_SIGNATURE,
         [](int, const vort::test::PkiEntity& e) { return "o.MRDeleteCertificate('" + Ascii(SerialOf(e.der)) + "', 0)"; },
         [](const QString& r, int, const vort::test::PkiEntity& e) { return r == "0" && !InMy(e); }, "1223", "删除"},
        {"MRDelKMCCertSt", AT_SIGNATURE,
         [](int, const vort::test::PkiEntity& e) { return "o.MRDelKMCCertSt('x', '" + Ascii(SerialOf(e.der)) + "')"; },
         [](const QString& r, int, const vort::test::PkiEntity& e) { return r == "0" && !InMy(e); }, "1223", "删除"},
        {"MRCreateP10FromSignCert", AT_SIGNATURE,
         [](int, const vort::test::PkiEntity& e) {
             return "o.MRSetCSPInfo(1024, '" + std::string(kEnhancedA) + "'); o.MRCreateP10FromSignCert('" +
                    Ascii(TestKmc::Base64(e.der)) + "', '', 'CN=new key', 1024, 2)";
         },
         [](const QString& r, int n, const vort::test::PkiEntity& e) {
             auto now = ContainerPublicKey(kEnhanced, Container(n), AT_SIGNATURE);
             return !r.isEmpty() && now != nullptr && EVP_PKEY_eq(now.get(), e.key.get()) != 1;
         },
         "", "密钥对"},
        {"MRDecryptKey", AT_KEYEXCHANGE,
         [secret](int n, const vort::test::PkiEntity& e) {
             Bytes block = TestKmc::RsaEncrypt(e.key.get(), secret);
             return "o.MRDecryptKey('" + std::string(kEnhancedA) + "', '" + Ascii(Container(n)) + "', '" +
                    Ascii(TestKmc::Base64(block)) + "')";
         },
         [secret](const QString& r, int, const vort::test::PkiEntity&) {
             return TestKmc::FromBase64(r.toStdU16String()) == secret;
         },
         "", "解密"},
    };
    int round = 0;
    for (const Case& c : cases) {
        for (Caller caller : {Caller::ListedNo, Caller::ListedYes, Caller::SuitePage}) {
            SCOPED_TRACE(std::string(c.name) + ", " + CallerName(caller));
            ++round;
            const vort::test::PkiEntity e = Installed(round, c.keySpec);
            const ConsentRun run = RunAs(caller, kCreate + c.script(round, e));
            ExpectQuestions(run, caller, 1, "证书申请控件", c.action);
            if (caller == Caller::ListedNo) {
                EXPECT_EQ(run.result.toStdString(), c.refused);
                EXPECT_TRUE(InMy(e)) << "the certificate stays";
                auto key = ContainerPublicKey(kEnhanced, Container(round), c.keySpec);
                ASSERT_NE(key, nullptr);
                EXPECT_EQ(EVP_PKEY_eq(key.get(), e.key.get()), 1) << "the container's key stays";
            } else {
                EXPECT_TRUE(c.done(run.result, round, e)) << run.result.toStdString();
            }
        }
    }
}

}  // namespace
