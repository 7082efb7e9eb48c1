// The CSP enrollment facade end to end on the software CSP: requests checked with OpenSSL and
// issued by the test CA, the test KMC's key pairs sealed to the temporary key, installation into
// "MY" with key-provider links whose containers hold the certified keys, double and RA
// installations, and the current container kept per facade.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>

#include "EnrollCtrlTestSupport.h"
#include "enrolhost/PKCS10.h"
#include "enrolhost/QOREnrollCtrl.h"
#include "vort/ui/UiService.h"

using namespace enrolhost;
using namespace enrolhost::test;

namespace {

// One facade carries the whole sequence, because InstallSignCert gets no container argument: it
// relies on the current container that CreatePKCS10 left behind. The encryption half then runs the
// other way round. The key pair is made outside the CSP and arrives sealed to the temporary key,
// so GetTempPublickey has to come before Seal and InstallEncCert.
TEST_F(EnrollCtrlTest, FullEnrollmentSignThenEncryptionCertificate) {
    QORIPC::CQOREnrollCtrl f;
    ASSERT_EQ(f.SetCSPInfo(1024, kEnhanced), 0u);
    std::u16string csp;
    ASSERT_EQ(f.GetCSPName(csp), 0u);
    EXPECT_EQ(csp, kEnhanced);
    EXPECT_EQ(f.m_nKeyLength, 1024);

    std::u16string request;
    ASSERT_EQ(f.CreatePKCS10(kEnhanced, kSubject, 1024, AT_SIGNATURE, request, 0), 0u);
    const std::u16string signContainer = f.CurrentContainerName();
    // 36 characters are 32 hex digits and 4 hyphens (8-4-4-4-12), so the name carries no braces.
    EXPECT_EQ(signContainer.size(), 36u) << "a new GUID name";
    // The non-empty start value shows that GetContainerName really writes an empty string and does
    // not just leave its out parameter alone.
    std::u16string own = u"unchanged";
    ASSERT_EQ(f.GetContainerName(own), 0u);
    EXPECT_EQ(own, u"") << "the facade's own name is not the request's container";
    Bytes reqDer = VerifiedRequest(request);
    {
        // d2i_X509_REQ moves the pointer it is given past the parsed bytes, so it gets a separate
        // variable and not the buffer's own pointer.
        const unsigned char* p = reqDer.data();
        X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(reqDer.size()));
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_sha1WithRSAEncryption);
        X509_REQ_free(req);
    }
    Bytes signCert = Issue(request, "digitalSignature");
    {
        // The consent lives for this call only. The encryption installation further down runs
        // without it, although its message carries the same root again.
        vort::test::RootStoreConsent yes;
        ASSERT_EQ(f.InstallSignCert(kEnhanced, P7B(signCert), AT_SIGNATURE, 1), 0u);
        EXPECT_EQ(yes.asked(), 1u) << "the user accepted the root";
    }
    // ExpectBound returns the container that the "MY" entry links to. Comparing it with the name
    // noted after the request shows that the certificate went to the key that signed the request,
    // not to a newly made one.
    EXPECT_EQ(ExpectBound(signCert, kEnhanced, AT_SIGNATURE, "signing certificate"), signContainer);
    EXPECT_EQ(StoreCount("ROOT"), 1u);
    EXPECT_EQ(StoreCount("CA"), 1u);
    EXPECT_EQ(f.m_strCertSN, SerialOf(signCert));
    // P7B packs three certificates in the order intermediate, end entity, root. The facade keeps
    // two of them and puts the root at index 0, so the order of the message is not the order of
    // m_ChainCerts.
    ASSERT_EQ(f.m_ChainCerts.size(), 2u);
    EXPECT_EQ(Encoded(f.m_ChainCerts[0]), pki.root.der);

    std::u16string temp;
    ASSERT_EQ(f.GetTempPublickey(temp), 0u);
    // TempKey opens the temporary container through the CSP, independently of the facade's text.
    // The two must agree byte for byte as a DER RSAPublicKey, or the KMC would seal to a key that
    // the container cannot open.
    auto tempKey = TempKey();
    ASSERT_NE(tempKey, nullptr);
    EXPECT_EQ(TestKmc::FromBase64(temp), RsaPublicKeyDer(tempKey.get()));
    auto encKey = TestKmc::NewKey(1024);
    // The envelope has two layers: the PKCS#8 private key is encrypted under a 3DES session key,
    // and the session key is encrypted to the temporary public key. InstallEncCert therefore needs
    // both parts and the session key's type.
    auto e = TestKmc::Seal(TestKmc::FromBase64(temp), "3DES", TestKmc::Pkcs8(encKey.get()));
    Bytes encCert = IssueFor(encKey.get(), "keyEncipherment");
    ASSERT_EQ(f.InstallEncCert(kEnhanced, 1024, e.encryptedSessionKey, e.sessionKeyType, e.encryptedPrivateKey,
                               P7B(encCert), AT_KEYEXCHANGE, 2, 0),
              0u);
    const std::u16string encContainer = ExpectBound(encCert, kEnhanced, AT_KEYEXCHANGE, "encryption certificate");
    EXPECT_NE(encContainer, signContainer) << "a new container";
    EXPECT_EQ(f.CurrentContainerName(), encContainer);
    // ExpectBound compares public keys only. Decrypting with the container's exchange key shows
    // that the private half was imported as well.
    ExpectOpens(kEnhanced, encContainer, encKey.get(), "encryption key");
    EXPECT_FALSE(ContainerExists(kEnhanced, kTemp)) << "the temporary container is gone";
    // Checked a second time because the encryption installation has since changed the current
    // container and removed the temporary one; neither may disturb the earlier link.
    ExpectBound(signCert, kEnhanced, AT_SIGNATURE, "the signing key stays");
    EXPECT_EQ(f.GetErrorCode(), 0u);
}

// Signing key made here or sent by the KMC, both key pairs in one container or one each.
struct DoubleCase {
    bool signFromKmc;
    // Despite its name this is a number and not a flag: 1 puts both key pairs into one container,
    // 2 gives each its own. It goes unchanged into InstallDoubleCert, and since 2 would also count
    // as true, the test compares it with 1.
    uint16_t oneContainer;
    const char* why;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DoubleCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const DoubleCase& c, std::ostream* os) { *os << c.why; }

// WithParamInterface adds GetParam to the existing fixture. TestWithParam would bring in a second
// ::testing::Test base.
class EnrollCtrlDouble : public EnrollCtrlTest, public ::testing::WithParamInterface<DoubleCase> {};

// The two routes differ in whose key the request carries, and so in how the signing certificate is
// issued and where the temporary public key comes from. From the encryption envelope on they share
// one path. For example, {true, 2} asks for a request with key count 2, seals both key pairs to
// the temporary key and expects two different containers, neither of them the temporary one.
TEST_P(EnrollCtrlDouble, BothCertificatesBoundAndTheContainerNameEmptied) {
    const DoubleCase c = GetParam();
    QORIPC::CQOREnrollCtrl f;
    std::u16string request;
    ASSERT_EQ(f.CreateDoulbePKCS10(kEnhanced, kSubject, 1024, c.signFromKmc ? 2 : 1, request), 0u);
    std::u16string csp;
    ASSERT_EQ(f.GetCSPName(csp), 0u);
    EXPECT_EQ(csp, kEnhanced);
    Bytes reqDer = VerifiedRequest(request);
    auto signKey = TestKmc::NewKey(1024);
    auto encKey = TestKmc::NewKey(1024);
    Bytes tempPublic;
    Bytes signCert;
    // Filled on the KMC route only. On the local route it stays default-constructed, and its
    // fields are passed on as they are, because the signing key is already in its container and
    // there is nothing to import.
    vort::test::KmcEnvelope signEnvelope;
    if (c.signFromKmc) {
        // The request is signed by the temporary key, to which the KMC seals both key pairs.
        EXPECT_EQ(f.m_strContainerName, kTemp);
        auto temp = TempKey();
        ASSERT_NE(temp, nullptr);
        // The key owners returned here are temporaries that last until the end of the full
        // expression, so the raw pointers stay valid during the comparison.
        EXPECT_EQ(EVP_PKEY_eq(RequestPublicKey(reqDer).get(), temp.get()), 1);
        tempPublic = RsaPublicKeyDer(temp.get());
        signEnvelope = TestKmc::Seal(tempPublic, "3DES", TestKmc::Pkcs8(signKey.get()));
        // Issued for signKey and not from the request: the request carries the temporary key, and
        // a certificate for that one would not match the signing key that gets installed.
        signCert = IssueFor(signKey.get(), "digitalSignature");
    } else {
        EXPECT_EQ(f.m_strContainerName.size(), 36u);
        EXPECT_EQ(f.CurrentContainerName(), f.m_strContainerName);
        signCert = vort::test::IssueForRequest(reqDer, "digitalSignature", "enrolled").der;
        std::u16string temp;
        // A local request is signed by a key in its own container, so the temporary public key has
        // to be fetched separately before the KMC can seal the encryption key.
        ASSERT_EQ(f.GetTempPublickey(temp), 0u);
        tempPublic = TestKmc::FromBase64(temp);
    }
    auto encEnvelope = TestKmc::Seal(tempPublic, "3DES", TestKmc::Pkcs8(encKey.get()));
    Bytes encCert = IssueFor(encKey.get(), "keyEncipherment");
    vort::test::RootStoreConsent yes;
    ASSERT_EQ(f.InstallDoubleCert(kEnhanced, 1024, u"3DES", signEnvelope.encryptedSessionKey,
                                  signEnvelope.encryptedPrivateKey, P7B(signCert), encEnvelope.encryptedSessionKey,
                                  encEnvelope.encryptedPrivateKey, P7B(encCert), c.oneContainer),
              0u)
        << c.why;
    const std::u16string signContainer = ExpectBound(signCert, kEnhanced, AT_SIGNATURE, c.why);
    const std::u16string encContainer = ExpectBound(encCert, kEnhanced, AT_KEYEXCHANGE, c.why);
    // A CryptoAPI container has one slot for a signature pair and one for an exchange pair, so a
    // single container can hold both keys. With oneContainer 1 the names must be equal, with 2
    // they must differ.
    EXPECT_EQ(signContainer == encContainer, c.oneContainer == 1) << c.why;
    EXPECT_NE(signContainer, kTemp) << c.why;
    // m_strContainerName still holds the request's container after the installation, while
    // CurrentContainerName, checked below, is empty. The two are separate values and must not be
    // used for one another.
    if (!c.signFromKmc) EXPECT_EQ(signContainer, f.m_strContainerName) << c.why;
    ExpectOpens(kEnhanced, encContainer, encKey.get(), c.why);
    EXPECT_FALSE(ContainerExists(kEnhanced, kTemp)) << c.why;
    EXPECT_EQ(f.CurrentContainerName(), u"") << c.why;
    EXPECT_EQ(StoreCount("ROOT"), c.signFromKmc ? 0u : 1u) << "only the locally made signing key's path adds the root";
}

INSTANTIATE_TEST_SUITE_P(Ctrl, EnrollCtrlDouble,
                         ::testing::Values(DoubleCase{false, 1, "local signing key, one container"},
                                           DoubleCase{false, 2, "local signing key, two containers"},
                                           DoubleCase{true, 1, "both from the KMC, one container"},
                                           DoubleCase{true, 2, "both from the KMC, two containers"}),
                         [](const auto& info) {
                             // GoogleTest wants unique names of letters, digits and underscores,
                             // which rules out the why texts with their spaces and commas. {false,
                             // 1} becomes Local1 and {true, 2} becomes Kmc2.
                             return std::string(info.param.signFromKmc ? "Kmc" : "Local") +
                                    std::to_string(info.param.oneContainer);
                         });

// Each failing InstallDoubleCert must also drop the current container, so that a later call cannot
// carry on with a stale name. The cases fail at different points: no name, an unknown name, and a
// good container with an empty message.
TEST_F(EnrollCtrlTest, DoubleInstallationFailuresLeaveNoContainerName) {
    QORIPC::CQOREnrollCtrl f;
    struct Case {
        std::u16string container;  // the facade's current container before the call
        std::u16string p7b1;
        uint32_t status;
        const char* why;
    };
    std::u16string request;
    ASSERT_EQ(f.CreateDoulbePKCS10(kEnhanced, kSubject, 1024, 1, request), 0u);
    // A copy, because every installation below empties the current name, and this container is
    // needed again for the last case and for the second-step failure.
    const std::u16string made = f.CurrentContainerName();
    const Case cases[] = {
        {u"", P7B(pki.sign.der), static_cast<uint32_t>(NTE_BAD_KEYSET), "no container: never the CSP's default one"},
        {u"not-made-here", P7B(pki.sign.der), static_cast<uint32_t>(NTE_BAD_KEYSET), "a container that does not exist"},
        {made, TestKmc::P7B({}), QORIPC::CERTOPER_E_NO_CHAIN, "an empty certificate message"},
    };
    for (const Case& c : cases) {
        // Has to be set anew in each round, since the previous call left the name empty. Otherwise
        // the third case would stop at the missing container and never get to the empty message.
        f.SetContainerName(c.container);
        EXPECT_EQ(f.InstallDoubleCert(kEnhanced, 1024, u"3DES", u"", u"", c.p7b1, u"", u"", u"", 1), c.status) << c.why;
        EXPECT_EQ(f.GetErrorCode(), c.status) << c.why;
        EXPECT_EQ(f.CurrentContainerName(), u"") << c.why;
    }
    // A failing second step empties it too: the encryption key needs the temporary container.
    Bytes signCert = Issue(request, "digitalSignature");
    f.SetContainerName(made);
    vort::test::RootStoreConsent yes;
    EXPECT_EQ(f.InstallDoubleCert(kEnhanced, 1024, u"3DES", u"", u"", P7B(signCert), u"AAAA", u"AAAA", u"", 1),
              static_cast<uint32_t>(NTE_BAD_KEYSET));
    // The first step is not rolled back: the signing certificate stays in "MY" although the call
    // returned an error. A failure status therefore does not mean that nothing was installed.
    EXPECT_TRUE(BindingOf(signCert).found);
    EXPECT_EQ(f.CurrentContainerName(), u"");
    EXPECT_FALSE(ContainerExists(kEnhanced, u"")) << "the default container was never made";
}

// The RA route names its container explicitly and takes the encryption key as plain Base64 PKCS#8
// with no envelope, so it has no need of the temporary key.
TEST_F(EnrollCtrlTest, RaInstallationUsesTheNamedContainerAndLeavesTheTemporaryOne) {
    QORIPC::CQOREnrollCtrl f;
    QORIPC::CPKCS10 p10;
    std::u16string request;
    // The request is made through CPKCS10 and not through the facade, so the facade knows nothing
    // of "ra-container" until it is named in the call. The key pair is an exchange pair, which is
    // why the signing certificate is later expected under AT_KEYEXCHANGE.
    ASSERT_EQ(p10.CreateP10Req(kEnhanced, kSubject, u"ra-container", AT_KEYEXCHANGE, 1024, u"", 1, request), 0u);
    Bytes signCert = Issue(request, "digitalSignature");
    auto encKey = TestKmc::NewKey(1024);
    Bytes encCert = IssueFor(encKey.get(), "keyEncipherment");
    std::u16string temp;
    // Made beforehand so that the end of the test can tell a container left alone from one that
    // never existed.
    ASSERT_EQ(QORIPC::CCertOper().GetTempPublickey(kEnhanced, kTemp, AT_KEYEXCHANGE, temp), 0u);

    vort::test::RootStoreConsent yes;
    ASSERT_EQ(f.InstallDoubleCertRA(kEnhanced, u"ra-container", 1024, P7B(signCert),
                                    TestKmc::Base64(TestKmc::Pkcs8(encKey.get())), P7B(encCert), 2),
              0u);
    EXPECT_EQ(ExpectBound(signCert, kEnhanced, AT_KEYEXCHANGE, "RA signing certificate"), u"ra-container");
    const std::u16string encContainer = ExpectBound(encCert, kEnhanced, AT_KEYEXCHANGE, "RA encryption certificate");
    EXPECT_NE(encContainer, u"ra-container");
    // This differs from InstallDoubleCert, which empties the current name on success too.
    EXPECT_EQ(f.CurrentContainerName(), encContainer) << "the name stays as the installation left it";
    ExpectOpens(kEnhanced, encContainer, encKey.get(), "RA encryption key");
    auto still = TempKey();
    ASSERT_NE(still, nullptr) << "SCB2 never touches the temporary container";
    // Compares the key and not just the container's existence, so a container deleted and made
    // again under the same name would be noticed.
    EXPECT_EQ(RsaPublicKeyDer(still.get()), TestKmc::FromBase64(temp));
}

TEST_F(EnrollCtrlTest, VendorCspSigningCertificateGoesOntoTheKey) {
    UseVendorToken();
    QORIPC::CQOREnrollCtrl f;
    ASSERT_EQ(f.SetCSPInfo(1024, kVendor), 0u);
    std::u16string request;
    ASSERT_EQ(f.CreatePKCS10(kVendor, kSubject, 1024, AT_SIGNATURE, request, 0), 0u);
    Bytes signCert = Issue(request, "digitalSignature");
    // Counted beforehand, so the check is for no change and does not depend on what the store
    // already holds.
    const size_t before = StoreCount("MY");
    // No answers are scripted, and Shown must stay empty: on this provider the installation has
    // nothing to ask the user.
    vort::ui::ScriptedUiScope ui;
    ASSERT_EQ(f.InstallSignCert(kVendor, P7B(signCert), AT_SIGNATURE, 1), 0u);
    EXPECT_EQ(StoreCount("MY"), before) << "the certificate goes onto the key";
    EXPECT_EQ(StoreCount("ROOT"), 0u) << "issuers go to the stores only for the enhanced provider";
    EXPECT_TRUE(ui.Shown().empty());
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(f.CurrentContainerName().c_str()),
                                     reinterpret_cast<LPCWSTR>(kVendor.c_str()), PROV_RSA_FULL, 0));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(h, AT_SIGNATURE, &key));
    DWORD n = 0;
    // The first call, with a null buffer, only reports the size; the second fills the buffer.
    // Reading through CryptoAPI checks the key itself and not the facade's view of it.
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &n, 0));
    Bytes kept(n);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, kept.data(), &n, 0));
    EXPECT_EQ(kept, signCert);
    CryptDestroyKey(key);
    CryptReleaseContext(h, 0);
}

TEST_F(EnrollCtrlTest, TwoFacadesNeverReachEachOthersContainers) {
    QORIPC::CQOREnrollCtrl a, b;
    std::u16string request;
    ASSERT_EQ(a.CreatePKCS10(kEnhanced, kSubject, 1024, AT_SIGNATURE, request, 0), 0u);
    const std::u16string aContainer = a.CurrentContainerName();
    // The public key is kept as well as the name, because a key pair regenerated in the same
    // container would pass a check by name.
    auto aKey = ContainerPublicKey(kEnhanced, aContainer, AT_SIGNATURE);
    ASSERT_NE(aKey, nullptr);
    Bytes aCert = Issue(request, "digitalSignature");

    // b has no container: its installation and deletion refuse rather than reach a's or the
    // CSP's default container (there is one, with a key pair).
    HCRYPTPROV def = 0;
    // A null container name together with CRYPT_NEWKEYSET makes the provider's default container.
    // It gets a key pair so that a wrong fallback to it would find something to use, instead of
    // failing for lack of a key.
    ASSERT_TRUE(CryptAcquireContextW(&def, nullptr, reinterpret_cast<LPCWSTR>(kEnhanced.c_str()), PROV_RSA_FULL,
                                     CRYPT_NEWKEYSET));
    HCRYPTKEY defKey = 0;
    ASSERT_TRUE(CryptGenKey(def, AT_SIGNATURE, 0, &defKey));
    CryptDestroyKey(defKey);
    CryptReleaseContext(def, 0);
    EXPECT_EQ(b.InstallSignCert(kEnhanced, P7B(aCert), AT_SIGNATURE, 0), static_cast<uint32_t>(NTE_BAD_KEYSET));
    EXPECT_FALSE(BindingOf(aCert).found);
    // An empty name stands for the facade's current container. b has none, so the call must fail
    // and not pass the empty name on to the CSP, where it would mean the default container.
    EXPECT_EQ(b.DeleteKeyContainerName(kEnhanced, u""), static_cast<uint32_t>(NTE_BAD_KEYSET));
    EXPECT_TRUE(ContainerExists(kEnhanced, aContainer));
    EXPECT_TRUE(ContainerExists(kEnhanced, u"")) << "the default container stays";

    // b's request makes its own container; a's key pair stays.
    ASSERT_EQ(b.CreatePKCS10(kEnhanced, kSubject, 1024, AT_SIGNATURE, request, 0), 0u);
    EXPECT_NE(b.CurrentContainerName(), aContainer);
    EXPECT_EQ(a.CurrentContainerName(), aContainer);
    auto after = ContainerPublicKey(kEnhanced, aContainer, AT_SIGNATURE);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(after.get(), aKey.get()), 1);

    // A name set on one is not seen by the other.
    ASSERT_EQ(b.SetContainerName(u"named-on-b"), 0u);
    EXPECT_EQ(a.CurrentContainerName(), aContainer);

    // a installs into its own container after all of that.
    ASSERT_EQ(a.InstallSignCert(kEnhanced, P7B(aCert), AT_SIGNATURE, 0), 0u);
    EXPECT_EQ(ExpectBound(aCert, kEnhanced, AT_SIGNATURE, "a's certificate"), aContainer);
    // The CSP name is shared by both.
    ASSERT_EQ(a.SetCSPInfo(2048, kBase), 0u);
    std::u16string csp;
    ASSERT_EQ(b.GetCSPName(csp), 0u);
    EXPECT_EQ(csp, kBase);
    // b has made a 1024-bit request by now, yet its field is still 0: the length passed to
    // CreatePKCS10 is not stored there.
    EXPECT_EQ(b.m_nKeyLength, 0) << "the key length is the facade's own";
}

TEST_F(EnrollCtrlTest, SettingsAndTheLastErrorCode) {
    QORIPC::CQOREnrollCtrl f;
    std::u16string text = u"unchanged";
    ASSERT_EQ(f.GetVersion(text), 0u);
    EXPECT_EQ(text, u"2.0.1.1");
    ASSERT_EQ(f.SetRootCertDN(u"CN=Root,O=Vort"), 0u);
    EXPECT_EQ(f.m_strRootCertDN, u"CN=Root,O=Vort");
    EXPECT_EQ(f.m_bExportable, 1u);
    // The exportable flag reaches the key pairs the requests make and leaves the error code alone.
    std::u16string request;
    // Fails on purpose, to leave a non-zero code that the setter below could wrongly overwrite.
    f.CreatePKCS10(u"No Such Provider", kSubject, 1024, AT_SIGNATURE, request, 0);
    const uint32_t failed = f.GetErrorCode();
    ASSERT_NE(failed, 0u);
    f.SetPrivateKeyExportable(0);
    EXPECT_EQ(f.GetErrorCode(), failed);
    // With a name set beforehand, the request makes its key pair in that container and not under a
    // new GUID. The flag counts at the moment the key is made, so it is set before each request,
    // and changing it back to 1 does not affect the first key.
    f.SetContainerName(u"not-exportable");
    ASSERT_EQ(f.CreatePKCS10(kEnhanced, kSubject, 1024, AT_SIGNATURE, request, 0), 0u);
    f.SetPrivateKeyExportable(1);
    f.SetContainerName(u"exportable");
    ASSERT_EQ(f.CreatePKCS10(kEnhanced, kSubject, 1024, AT_SIGNATURE, request, 0), 0u);
    // Deduction turns the literals into const char16_t pointers, so both pairs have one type and
    // the list can be deduced. That is also why container is cast directly, without c_str().
    for (auto [container, exportable] : {std::pair{u"not-exportable", false}, std::pair{u"exportable", true}}) {
        HCRYPTPROV h = 0;
        ASSERT_TRUE(CryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(container), reinterpret_cast<LPCWSTR>(kEnhanced.c_str()),
                                         PROV_RSA_FULL, 0));
        HCRYPTKEY k = 0;
        ASSERT_TRUE(CryptGetUserKey(h, AT_SIGNATURE, &k));
        DWORD n = 0;
        // A null buffer asks only for the size, but the CSP already refuses that for a key that is
        // not exportable, so no private key has to be written out.
        EXPECT_EQ(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, nullptr, &n) != FALSE, exportable);
        CryptDestroyKey(k);
        CryptReleaseContext(h, 0);
    }

    ASSERT_EQ(f.SetContainerName(u"page-container"), 0u);
    EXPECT_EQ(f.CurrentContainerName(), u"page-container");
    ASSERT_EQ(f.SetContainerName(u""), 0u);
    EXPECT_EQ(f.CurrentContainerName(), u"");

    // A temporary request goes into the temporary container and names nothing.
    request = u"unchanged";
    ASSERT_EQ(f.CreatePKCS10(kEnhanced, u"cn=tempSubject", 1024, AT_KEYEXCHANGE, request, 1), 0u);
    EXPECT_EQ(f.CurrentContainerName(), u"");
    EXPECT_EQ(EVP_PKEY_eq(RequestPublicKey(VerifiedRequest(request)).get(), TempKey().get()), 1);

    // A failure: its code is the last error, out stays as it was; a success clears it again.
    request = u"unchanged";
    const uint32_t noProvider = f.CreatePKCS10(u"No Such Provider", kSubject, 1024, AT_SIGNATURE, request, 0);
    EXPECT_NE(noProvider, 0u);
    EXPECT_EQ(f.GetErrorCode(), noProvider);
    EXPECT_EQ(request, u"unchanged");
    // Even a successful getter resets the error code, so a caller has to read GetErrorCode right
    // after the failing call. GetErrorCode itself leaves the value alone.
    ASSERT_EQ(f.GetContainerName(text), 0u);
    EXPECT_EQ(f.GetErrorCode(), 0u);

    // Any other key count names nothing and needs a container of the facade.
    request = u"unchanged";
    f.SetContainerName(u"");
    EXPECT_EQ(f.CreateDoulbePKCS10(kEnhanced, kSubject, 1024, 3, request), static_cast<uint32_t>(NTE_BAD_KEYSET));
    EXPECT_EQ(request, u"unchanged");
}

TEST_F(EnrollCtrlTest, RequestsFromInstalledCertificatesAndRemoval) {
    PCCERT_CONTEXT my = vort::test::InstallInMy(pki.sign, "installed", AT_SIGNATURE,
                                                "Microsoft Enhanced Cryptographic Provider v1.0");
    ASSERT_NE(my, nullptr);
    // This releases only the caller's reference; the certificate stays in the store, where the
    // calls below look it up.
    CertFreeCertificateContext(my);
    QORIPC::CQOREnrollCtrl f;
    // The provider and container set here are both deliberately wrong for the certificate.
    // FindPKCS10 has to replace them with the ones from the certificate's own link, as the checks
    // below show.
    f.SetCSPInfo(1024, kBase);
    f.SetContainerName(u"something-else");
    std::u16string request;
    ASSERT_EQ(f.FindPKCS10(u"CN=again", SerialOf(pki.sign.der), request), 0u);
    EXPECT_EQ(f.CurrentContainerName(), u"installed");
    std::u16string csp;
    f.GetCSPName(csp);
    EXPECT_EQ(csp, kEnhanced);
    EXPECT_EQ(EVP_PKEY_eq(RequestPublicKey(VerifiedRequest(request)).get(), pki.sign.key.get()), 1);

    // Cleared so that "installed" can only come back through CreateP10FromCert and not be left
    // over from the previous call.
    f.SetContainerName(u"");
    ASSERT_EQ(f.CreateP10FromCert(TestKmc::Base64(pki.sign.der), u"CN=renew", request), 0u);
    EXPECT_EQ(EVP_PKEY_eq(RequestPublicKey(VerifiedRequest(request)).get(), pki.sign.key.get()), 1);
    EXPECT_EQ(f.CurrentContainerName(), u"installed");

    // Unlike the two calls before, this makes a new signature pair in the certificate's own
    // container. The certificate in "MY" still links there, but from here on its public key no
    // longer matches the key held.
    ASSERT_EQ(f.CreateP10FromSignCert(TestKmc::Base64(pki.sign.der), u"CN=new key", 1024, AT_SIGNATURE, request), 0u);
    auto fresh = RequestPublicKey(VerifiedRequest(request));
    EXPECT_EQ(EVP_PKEY_eq(fresh.get(), pki.sign.key.get()), 0) << "a new key pair";
    EXPECT_EQ(EVP_PKEY_eq(fresh.get(), ContainerPublicKey(kEnhanced, u"installed", AT_SIGNATURE).get()), 1);

    ASSERT_EQ(f.DeleteCertificate(SerialOf(pki.sign.der), 0), 0u);
    EXPECT_FALSE(InMy(pki.sign));
    EXPECT_EQ(f.DeleteKeyContainerName(kEnhanced, u"no-such-container"), static_cast<uint32_t>(NTE_BAD_KEYSET));
    // The certificate's container was found, not made here: deleting it asks the user.
    vort::ui::ScriptedUiScope ui;
    // The answer has to be queued before the deletion, which shows its question during the call.
    ui.AnswerButton(IDYES);
    // The failed deletion above left the current name in place, and DeleteCertificate left the
    // container itself, so the empty name still resolves to "installed".
    ASSERT_EQ(f.DeleteKeyContainerName(kEnhanced, u""), 0u) << "the facade's current container";
    EXPECT_EQ(ui.Shown().size(), 1u);
    EXPECT_FALSE(ContainerExists(kEnhanced, u"installed"));
}

}  // namespace
