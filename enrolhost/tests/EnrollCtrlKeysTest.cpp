// The CSP facade's KMC key pairs (SetKMCCert through the two double forms), PFX export checked
// with `openssl pkcs12` (the certificate and its container are gone afterwards, a failed container
// deletion is reported with the PFX already given out), and RSA decryption with a container's
// exchange key in either byte order.
#include <gtest/gtest.h>

#include <openssl/pkcs12.h>

#include "EnrollCtrlTestSupport.h"
#include "enrolhost/PKCS10.h"
#include "vort/ui/UiService.h"

using namespace enrolhost;
using namespace enrolhost::test;

namespace {

const std::u16string kPassword = u"pfx-Pass\u4e2d1";

class EnrollCtrlKeysTest : public EnrollCtrlTest {
protected:
    // The PFX text opened by `openssl pkcs12` with the password (UTF-8): the certificate and key
    // it holds; the private key must belong to the certificate.
    void ExpectPfxOpens(const std::u16string& pfx, const Bytes& cert, const char* why) {
        const Bytes der = TestKmc::FromBase64(pfx);
        ASSERT_FALSE(der.empty()) << why;
        const std::string path = WriteFile("export.pfx", der);
        const std::string pem = (Dir() / "export.pem").string();
        EXPECT_EQ(0, vort::test::RunProgram({"openssl", "pkcs12", "-in", path, "-passin", "pass:pfx-Pass\xe4\xb8\xad" "1",
                                             "-nodes", "-out", pem}))
            << why << ": openssl pkcs12 refused the PFX";
        // The same file through OpenSSL's API, to compare what it holds.
        const unsigned char* p = der.data();
        PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(p12, nullptr) << why;
        EVP_PKEY* key = nullptr;
        X509* x = nullptr;
        STACK_OF(X509)* ca = nullptr;
        ASSERT_EQ(PKCS12_parse(p12, "pfx-Pass\xe4\xb8\xad" "1", &key, &x, &ca), 1) << why;
        ASSERT_NE(x, nullptr) << why;
        ASSERT_NE(key, nullptr) << why;
        unsigned char* enc = nullptr;
        int n = i2d_X509(x, &enc);
        EXPECT_EQ(Bytes(enc, enc + n), cert) << why;
        OPENSSL_free(enc);
        EXPECT_EQ(X509_check_private_key(x, key), 1) << why;
        EXPECT_EQ(ca ? sk_X509_num(ca) : 0, 2) << why << ": the chain goes with it";
        sk_X509_pop_free(ca, X509_free);
        X509_free(x);
        EVP_PKEY_free(key);
        PKCS12_free(p12);
    }
    // A signing key pair in a new container of the facade, and its certificate from the test CA.
    Bytes SigningEnrollment(QORIPC::CQOREnrollCtrl& f) {
        std::u16string request;
        EXPECT_EQ(f.CreatePKCS10(kEnhanced, kSubject, 1024, AT_SIGNATURE, request, 0), 0u);
        return Issue(request, "digitalSignature");
    }
};

TEST_F(EnrollCtrlKeysTest, SignPfxHoldsTheCertificateWhichThenLeavesWithItsContainer) {
    QORIPC::CQOREnrollCtrl f;
    Bytes cert = SigningEnrollment(f);
    const std::u16string container = f.CurrentContainerName();
    std::u16string pfx = u"unchanged";
    ASSERT_EQ(f.CreateSignPfx(P7B(cert), kPassword, AT_SIGNATURE, pfx), 0u);
    ExpectPfxOpens(pfx, cert, "signing PFX");
    EXPECT_FALSE(BindingOf(cert).found) << "the certificate left MY";
    EXPECT_FALSE(ContainerExists(kEnhanced, container)) << "the container is gone";
    EXPECT_EQ(StoreCount("ROOT"), 0u) << "the export installs no root";
    EXPECT_EQ(f.GetErrorCode(), 0u);

    // Without a container of the facade nothing is installed or exported.
    f.SetContainerName(u"");
    pfx = u"unchanged";
    EXPECT_EQ(f.CreateSignPfx(P7B(cert), kPassword, AT_SIGNATURE, pfx), static_cast<uint32_t>(NTE_BAD_KEYSET));
    EXPECT_EQ(pfx, u"unchanged");
}

// A page can name any container (MRSetContainerName, or a certificate through MRFindPKCS10): one
// this facade did not make is exported, installed into or deleted only after the user agrees, in
// one question naming the container and the action. Refused: ERROR_CANCELLED and nothing changes;
// agreed: as for the facade's own container.
TEST_F(EnrollCtrlKeysTest, AContainerTheFacadeDidNotMakeIsUsedOnlyWhenTheUserAgrees) {
    QORIPC::CQOREnrollCtrl owner;
    const Bytes cert = SigningEnrollment(owner);
    const std::u16string container = owner.CurrentContainerName();
    const std::string name(container.begin(), container.end());  // ASCII
    auto question = [&](const char* action) {
        return vort::ui::FromAnsi("网页要求通过证书申请控件对密钥容器“" + name +
                                  "”（Microsoft Enhanced Cryptographic Provider v1.0）" + action +
                                  "（该容器不是本控件创建的）。是否允许？");
    };
    const uint32_t cancelled = static_cast<uint32_t>(ERROR_CANCELLED);

    QORIPC::CQOREnrollCtrl page;
    ASSERT_EQ(page.SetContainerName(container), 0u);
    {
        vort::ui::ScriptedUiScope ui;
        ui.AnswerButton(IDNO);
        ui.AnswerButton(IDNO);
        ui.AnswerButton(IDNO);
        std::u16string pfx = u"unchanged";
        EXPECT_EQ(page.CreateSignPfx(P7B(cert), kPassword, AT_SIGNATURE, pfx), cancelled);
        EXPECT_EQ(pfx, u"unchanged");
        EXPECT_EQ(page.GetErrorCode(), cancelled);
        EXPECT_EQ(page.DeleteKeyContainerName(kEnhanced, u""), cancelled) << "the current container";
        EXPECT_EQ(page.InstallSignCert(kEnhanced, P7B(cert), AT_SIGNATURE, 0), cancelled);
        const auto shown = ui.Shown();
        ASSERT_EQ(shown.size(), 3u);
        EXPECT_EQ(shown[0].kind, vort::ui::kMessageBox);
        EXPECT_EQ(shown[0].caption, vort::ui::FromAnsi("安全警告"));
        EXPECT_EQ(shown[0].text, question("导出私钥并删除该容器"));
        EXPECT_EQ(shown[1].text, question("删除或替换该容器"));
        EXPECT_EQ(shown[2].text, question("安装证书"));
    }
    {
        vort::ui::ScriptedUiScope ui;  // no answer: a headless run refuses
        EXPECT_EQ(page.DeleteKeyContainerName(kEnhanced, container), cancelled) << "named";
        EXPECT_EQ(ui.Shown().size(), 1u);
    }
    EXPECT_TRUE(ContainerExists(kEnhanced, container));
    EXPECT_FALSE(BindingOf(cert).found) << "nothing was installed";
    EXPECT_NE(ContainerPublicKey(kEnhanced, container, AT_SIGNATURE), nullptr) << "the key pair stays";

    // Agreed: the export runs as for the facade's own container, after one question.
    {
        vort::ui::ScriptedUiScope ui;
        ui.AnswerButton(IDYES);
        std::u16string pfx;
        ASSERT_EQ(page.CreateSignPfx(P7B(cert), kPassword, AT_SIGNATURE, pfx), 0u);
        ExpectPfxOpens(pfx, cert, "agreed export");
        EXPECT_EQ(ui.Shown().size(), 1u) << "install, export and deletion under one question";
        EXPECT_FALSE(ContainerExists(kEnhanced, container));
    }

    // Agreed deletion of another facade's container.
    QORIPC::CQOREnrollCtrl other;
    SigningEnrollment(other);
    const std::u16string otherContainer = other.CurrentContainerName();
    {
        vort::ui::ScriptedUiScope ui;
        ui.AnswerButton(IDYES);
        EXPECT_EQ(page.DeleteKeyContainerName(kEnhanced, otherContainer), 0u);
        EXPECT_EQ(ui.Shown().size(), 1u);
    }
    EXPECT_FALSE(ContainerExists(kEnhanced, otherContainer));

    // The facade's own containers are never asked about.
    QORIPC::CQOREnrollCtrl own;
    const Bytes ownCert = SigningEnrollment(own);
    vort::ui::ScriptedUiScope ui;
    ASSERT_EQ(own.InstallSignCert(kEnhanced, P7B(ownCert), AT_SIGNATURE, 0), 0u);
    ASSERT_EQ(own.DeleteKeyContainerName(kEnhanced, u""), 0u);
    EXPECT_TRUE(ui.Shown().empty());
}

TEST_F(EnrollCtrlKeysTest, EncPfxFromTheKmcKeyPair) {
    QORIPC::CQOREnrollCtrl f;
    f.SetCSPInfo(1024, kEnhanced);
    std::u16string temp;
    ASSERT_EQ(f.GetTempPublickey(temp), 0u);
    auto encKey = TestKmc::NewKey(1024);
    auto e = TestKmc::Seal(TestKmc::FromBase64(temp), "3DES", TestKmc::Pkcs8(encKey.get()));
    Bytes cert = IssueFor(encKey.get(), "keyEncipherment");
    std::u16string pfx;
    ASSERT_EQ(f.CreateEncPfx(1024, e.encryptedSessionKey, e.sessionKeyType, e.encryptedPrivateKey, P7B(cert), kPassword,
                             AT_KEYEXCHANGE, pfx),
              0u);
    ExpectPfxOpens(pfx, cert, "encryption PFX");
    const std::u16string made = f.CurrentContainerName();
    EXPECT_EQ(made.size(), 36u) << "a new container of the software CSP";
    EXPECT_FALSE(ContainerExists(kEnhanced, made));
    EXPECT_FALSE(ContainerExists(kEnhanced, kTemp));
    EXPECT_FALSE(BindingOf(cert).found);

    // A failed installation gives its code and no PFX.
    pfx = u"unchanged";
    EXPECT_EQ(f.CreateEncPfx(1024, e.encryptedSessionKey, e.sessionKeyType, e.encryptedPrivateKey, P7B(cert), kPassword,
                             AT_KEYEXCHANGE, pfx),
              static_cast<uint32_t>(NTE_BAD_KEYSET))
        << "the temporary container is gone";
    EXPECT_EQ(pfx, u"unchanged");
}

TEST_F(EnrollCtrlKeysTest, AFailedContainerDeletionIsReportedWithThePfxGivenOut) {
    QORIPC::CQOREnrollCtrl f;
    Bytes cert = SigningEnrollment(f);
    const std::u16string container = f.CurrentContainerName();
    std::u16string pfx;
    {
        Undeletable pinned(SoftwareContainerFile(container));
        if (!pinned.set()) GTEST_SKIP() << "the file system does not let this process pin a file";
        ASSERT_EQ(f.CreateSignPfx(P7B(cert), kPassword, AT_SIGNATURE, pfx), static_cast<uint32_t>(NTE_BAD_KEYSET));
    }
    EXPECT_EQ(f.GetErrorCode(), static_cast<uint32_t>(NTE_BAD_KEYSET));
    ExpectPfxOpens(pfx, cert, "PFX of a container that stayed");
    EXPECT_TRUE(ContainerExists(kEnhanced, container));
    EXPECT_FALSE(BindingOf(cert).found);
}

TEST_F(EnrollCtrlKeysTest, DoubleCertificatesFromKmcKeyPairs) {
    auto body = [](EVP_PKEY* key, ALG_ID alg) {
        Bytes blob = vort::test::PrivateKeyBlob(key, alg);
        return TestKmc::Base64(Bytes(blob.begin() + 20, blob.end()));
    };
    auto signKey = TestKmc::NewKey(1024);
    auto encKey = TestKmc::NewKey(1024);
    Bytes signCert = IssueFor(signKey.get(), "digitalSignature");
    Bytes encCert = IssueFor(encKey.get(), "keyEncipherment");

    // Both key pairs given as they are.
    {
        QORIPC::CQOREnrollCtrl f;
        f.SetCSPInfo(1024, kEnhanced);
        ASSERT_EQ(f.SetDoubleCert(body(signKey.get(), CALG_RSA_SIGN), P7B(signCert), body(encKey.get(), CALG_RSA_KEYX),
                                  P7B(encCert)),
                  0u);
        const std::u16string signContainer = ExpectBound(signCert, kEnhanced, AT_SIGNATURE, "signing key pair");
        const std::u16string encContainer = ExpectBound(encCert, kEnhanced, AT_KEYEXCHANGE, "encryption key pair");
        EXPECT_NE(signContainer, encContainer) << "each key pair gets a new container";
        EXPECT_EQ(f.CurrentContainerName(), encContainer);
        ExpectOpens(kEnhanced, encContainer, encKey.get(), "encryption key pair");
        EXPECT_EQ(f.m_strCertSN, SerialOf(encCert));
        EXPECT_EQ(f.DeleteCertificate(SerialOf(signCert), 1), 0u);
        EXPECT_EQ(f.DeleteCertificate(SerialOf(encCert), 1), 0u);
    }
    // The encryption key pair under RC4 keyed by a password that is sealed to the temporary key.
    {
        QORIPC::CQOREnrollCtrl f;
        f.SetCSPInfo(1024, kEnhanced);
        std::u16string temp;
        ASSERT_EQ(f.GetTempPublickey(temp), 0u);
        Bytes encBlob = vort::test::PrivateKeyBlob(encKey.get(), CALG_RSA_KEYX);
        auto e = TestKmc::SealWithPassword(TestKmc::FromBase64(temp), "kmc-secret", Bytes(encBlob.begin() + 20, encBlob.end()),
                                           false);
        ASSERT_EQ(f.SetDoubleCert2(body(signKey.get(), CALG_RSA_SIGN), P7B(signCert), e.encryptedPassword,
                                   e.encryptedPrivateKey, P7B(encCert)),
                  0u);
        ExpectBound(signCert, kEnhanced, AT_SIGNATURE, "signing key pair (second form)");
        const std::u16string encContainer = ExpectBound(encCert, kEnhanced, AT_KEYEXCHANGE, "encryption key pair (second form)");
        ExpectOpens(kEnhanced, encContainer, encKey.get(), "encryption key pair (second form)");
        EXPECT_FALSE(ContainerExists(kEnhanced, kTemp)) << "the temporary container is gone";

        // Its second step needs the temporary container, which is gone now: the signing step ran.
        EXPECT_EQ(f.SetDoubleCert2(body(signKey.get(), CALG_RSA_SIGN), P7B(signCert), e.encryptedPassword,
                                   e.encryptedPrivateKey, P7B(encCert)),
                  static_cast<uint32_t>(NTE_BAD_KEYSET));
        EXPECT_EQ(f.GetErrorCode(), static_cast<uint32_t>(NTE_BAD_KEYSET));
    }
    // A key longer than the blob of the key length is refused before any container is made.
    QORIPC::CQOREnrollCtrl f;
    f.SetCSPInfo(512, kEnhanced);
    EXPECT_EQ(f.SetKMCCert(u"", body(signKey.get(), CALG_RSA_SIGN), P7B(signCert), 2, 0),
              static_cast<uint32_t>(NTE_BAD_LEN));
    EXPECT_EQ(f.CurrentContainerName(), u"");
}

TEST_F(EnrollCtrlKeysTest, DecryptKeyInEitherByteOrder) {
    QORIPC::CQOREnrollCtrl f;
    std::u16string temp;
    f.SetCSPInfo(1024, kEnhanced);
    ASSERT_EQ(f.GetTempPublickey(temp), 0u);
    auto key = ContainerPublicKey(kEnhanced, kTemp, AT_KEYEXCHANGE);
    ASSERT_NE(key, nullptr);
    const Bytes secret = {0x00, 's', 'e', 's', 's', 'i', 'o', 'n', 0xff, 0x10};
    Bytes bigEndian = TestKmc::RsaEncrypt(key.get(), secret);
    Bytes littleEndian(bigEndian.rbegin(), bigEndian.rend());
    ClearLogMessages();
    for (const Bytes& block : {littleEndian, bigEndian}) {
        std::u16string out = u"unchanged";
        ASSERT_EQ(f.DecryptKey(kEnhanced, kTemp, TestKmc::Base64(block), out), 0u);
        EXPECT_EQ(TestKmc::FromBase64(out), secret);
        EXPECT_EQ(f.m_strContainerName, kTemp);
    }
    EXPECT_EQ(GetLogMessages(), u"") << "the first, failed attempt is not logged";

    struct Case {
        std::u16string csp, container, data;
        uint32_t status;
        const char* why;
    } cases[] = {
        {kEnhanced, u"no-such-container", TestKmc::Base64(bigEndian), static_cast<uint32_t>(NTE_BAD_KEYSET),
         "no container"},
        {u"No Such Provider", kTemp, TestKmc::Base64(bigEndian), static_cast<uint32_t>(NTE_KEYSET_NOT_DEF), "no provider"},
        {kEnhanced, kTemp, TestKmc::Base64(Bytes(128, 0x5a)), static_cast<uint32_t>(NTE_BAD_DATA), "not for this key"},
    };
    for (const Case& c : cases) {
        std::u16string out = u"unchanged";
        ClearLogMessages();
        EXPECT_EQ(f.DecryptKey(c.csp, c.container, c.data, out), c.status) << c.why;
        EXPECT_EQ(out, u"unchanged") << c.why;
        EXPECT_EQ(f.GetErrorCode(), c.status) << c.why;
        std::u16string csp;
        f.GetCSPName(csp);
        EXPECT_EQ(csp, c.csp) << c.why;
        EXPECT_NE(GetLogMessages(), u"") << c.why;
    }
    // A container without an exchange key.
    QORIPC::CPKCS10 p10;
    std::u16string request;
    ASSERT_EQ(p10.CreateP10Req(kEnhanced, kSubject, u"sign-only", AT_SIGNATURE, 1024, u"", 1, request), 0u);
    std::u16string out = u"unchanged";
    EXPECT_EQ(f.DecryptKey(kEnhanced, u"sign-only", TestKmc::Base64(bigEndian), out), static_cast<uint32_t>(NTE_NO_KEY));
    EXPECT_EQ(out, u"unchanged");
    const std::string log = AnsiText(GetLogMessages());
    EXPECT_NE(log.find("CryptGetUserKey(AT_KEYEXCHANGE)"), std::string::npos) << log;
}

}  // namespace
