// Installation of issued certificates (the test CA's P7Bs with their chain in any order), the
// issuers in "Root" and "CA" with the user's consent, renewal and removal, and PFX export checked
// with `openssl pkcs12`.
#include <gtest/gtest.h>

#include <openssl/pkcs12.h>

#include <algorithm>

#include "EnrollTestSupport.h"
#include "enrolhost/CertInstallers.h"
#include "enrolhost/PKCS10.h"
#include "enrolhost/PKCS12.h"
#include "vort/Clock.h"
#include "vort/ui/UiService.h"

using namespace enrolhost;
using namespace enrolhost::test;

namespace {

// Each test gets its key pair in one of two ways. Enroll has the CSP create it in a container and
// certifies the request. KmcKeyInto takes a pair made by OpenSSL and leaves it as a blob in the
// object, which InstallCert later puts into a container.
class InstallTest : public EnrollFixture {
protected:
    // A request in the container, issued by the test CA: the certificate's DER.
    Bytes Enroll(const std::u16string& csp, const std::u16string& container, DWORD spec, const char* usage) {
        // The private half stays in the named container, so a caller must later open the same CSP
        // and container and install with the same key spec.
        QORIPC::CPKCS10 p10;
        std::u16string request;
        // EXPECT and not ASSERT: gtest's fatal assertions return without a value, which doesn't
        // compile in a function that returns Bytes.
        EXPECT_EQ(p10.CreateP10Req(csp, u"CN=enrolled,O=Vort,C=CN", container, static_cast<uint16_t>(spec), 1024, u"", 1,
                                   request),
                  0u);
        return vort::test::IssueForRequest(TestKmc::FromBase64(request), usage, "enrolled").der;
    }
    std::u16string P7B(const Bytes& endEntity) {
        // The end entity sits between its issuers, so code that simply took the first or the last
        // certificate would fail.
        return TestKmc::P7B({pki.intermediate.der, endEntity, pki.root.der});
    }
    static size_t StoreCount(const char* name) {
        HCERTSTORE s = CertOpenSystemStoreA(0, name);
        size_t n = 0;
        // Each call frees the context passed in as the previous one, so the loop needs no free of
        // its own. Leaving it early would leak the current context.
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr); c; c = CertEnumCertificatesInStore(s, c)) ++n;
        CertCloseStore(s, 0);
        return n;
    }
    // A KMC key pair through the temporary container into the object's PRIVATEKEYBLOB; the key.
    std::shared_ptr<EVP_PKEY> KmcKeyInto(QORIPC::CCertOper& op) {
        std::u16string temp;
        // The order matters: the public key from this call seals the envelope, so the private key
        // that opens it exists only in this temporary container.
        EXPECT_EQ(op.GetTempPublickey(kEnhanced, u"QOREnrollContainer3", AT_KEYEXCHANGE, temp), 0u);
        auto key = TestKmc::NewKey(1024);
        auto e = TestKmc::Seal(TestKmc::FromBase64(temp), "3DES", TestKmc::Pkcs8(key.get()));
        // The container must be open before GetDecryptPrivateKey, because the session key was
        // encrypted to the key pair in it.
        EXPECT_EQ(op.OpenAcquireContext(kEnhanced, u"QOREnrollContainer3"), 0u);
        EXPECT_EQ(op.GetDecryptPrivateKey(e.encryptedSessionKey, e.sessionKeyType, e.encryptedPrivateKey, 1), 0u);
        // 1024 has to match the size given to NewKey above. The zero third argument goes with a
        // PKCS#8 key, which is what Seal was given.
        EXPECT_EQ(op.ChangePrivateKey(1024, AT_KEYEXCHANGE, 0, 0), 0u);
        return key;
    }
};

TEST_F(InstallTest, P7bChainInAnyOrderGivesEndEntityAndIssuersTopFirst) {
    std::vector<Bytes> certs = {pki.root.der, pki.intermediate.der, pki.sign.der};
    // next_permutation only steps to lexicographically later orders and stops after the last one.
    // Starting sorted therefore gives all 3! = 6 orders; starting anywhere else would skip some.
    std::sort(certs.begin(), certs.end());
    do {
        QORIPC::CCertOper op;
        ASSERT_EQ(op.GetCertFromP7B(TestKmc::P7B(certs)), 0u);
        EXPECT_EQ(Encoded(op.m_CertObj), pki.sign.der);
        // Three certificates go in and two come out here: the end entity is held in m_CertObj and
        // isn't repeated in the chain.
        ASSERT_EQ(op.m_ChainCerts.size(), 2u);
        EXPECT_EQ(Encoded(op.m_ChainCerts[0]), pki.root.der);
        EXPECT_EQ(Encoded(op.m_ChainCerts[1]), pki.intermediate.der);
        EXPECT_EQ(op.m_strCertSN, SerialOf(pki.sign.der));
    } while (std::next_permutation(certs.begin(), certs.end()));

    // A null endEntity means that m_CertObj isn't checked, and chain is compared only when status
    // is 0, so the zeros in the failing rows are never used.
    struct Case {
        std::u16string text;
        uint32_t status;
        const Bytes* endEntity;
        size_t chain;
        const char* why;
    };
    const Case cases[] = {
        {TestKmc::P7B({pki.root.der}), 0, &pki.root.der, 0, "one self-signed certificate"},
        {TestKmc::P7B({pki.sign.der, pki.enc.der}), QORIPC::CERTOPER_E_NO_CHAIN, nullptr, 0, "unrelated certificates"},
        {TestKmc::P7B({}), QORIPC::CERTOPER_E_NO_CHAIN, nullptr, 0, "no certificate"},
        {TestKmc::Base64(pki.enc.der), 0, &pki.enc.der, 1, "a bare certificate leaves the chain as it was"},
    };
    for (const Case& c : cases) {
        QORIPC::CCertOper op;
        // One certificate is put into the chain beforehand so that the rows can be told apart: a
        // P7B with just the root must bring the size from 1 to 0, while a bare certificate must
        // leave it at 1.
        op.m_ChainCerts.emplace_back(pki.intermediate.der.data(), static_cast<uint32_t>(pki.intermediate.der.size()), nullptr);
        EXPECT_EQ(op.GetCertFromP7B(c.text), c.status) << c.why;
        if (c.endEntity) EXPECT_EQ(Encoded(op.m_CertObj), *c.endEntity) << c.why;
        if (!c.status) EXPECT_EQ(op.m_ChainCerts.size(), c.chain) << c.why;
    }
}

TEST_F(InstallTest, SoftwareCspNamesInstallIntoMyWithTheKeyProvider) {
    struct Case {
        std::u16string csp;
        const char* why;
    };
    const Case cases[] = {
        {kEnhanced, "the enhanced provider"},
        {kBase, "any name that begins with Microsoft"},
        {u"", "no name: the default provider"},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Gives sign-0, sign-1 and sign-2, so no case can succeed with a key left by an earlier
        // one. The single digit works for up to ten cases.
        std::u16string container = u"sign-" + std::u16string(1, static_cast<char16_t>(u'0' + i++));
        Bytes issued = Enroll(c.csp, container, AT_SIGNATURE, "digitalSignature");
        QORIPC::CSignCertOper op;
        ASSERT_EQ(op.GetCertFromP7B(P7B(issued)), 0u) << c.why;
        ASSERT_EQ(op.OpenAcquireContext(c.csp, container), 0u) << c.why;
        ASSERT_EQ(op.InstallCert(c.csp, container, AT_SIGNATURE), 0u) << c.why;
        PCCERT_CONTEXT my = FindInMy(SerialOf(issued));
        ASSERT_NE(my, nullptr) << c.why;
        HCRYPTPROV prov = 0;
        DWORD spec = 0;
        BOOL mustFree = FALSE;
        // CryptoAPI finds the key through the provider information attached to the certificate, so
        // success shows that InstallCert stored that link as well as the certificate.
        EXPECT_TRUE(CryptAcquireCertificatePrivateKey(my, 0, nullptr, &prov, &spec, &mustFree)) << c.why;
        EXPECT_EQ(spec, static_cast<DWORD>(AT_SIGNATURE)) << c.why;
        // mustFree tells whether the handle belongs to the caller. A handle for which it is FALSE
        // must not be released here.
        if (prov && mustFree) CryptReleaseContext(prov, 0);
        // Built while the context is still held. The container name is read only after the context
        // has been freed, so the object must not depend on this reference.
        CCertificate cert(my);
        CertFreeCertificateContext(my);
        EXPECT_EQ(cert.GetKeyContainerName(), container) << c.why;
    }
}

TEST_F(InstallTest, VendorCspWritesTheCertificateOntoTheKey) {
    UseVendorToken();
    Bytes issued = Enroll(kVendor, u"token-sign", AT_SIGNATURE, "digitalSignature");
    QORIPC::CSignCertOper op;
    ASSERT_EQ(op.GetCertFromP7B(P7B(issued)), 0u);
    ASSERT_EQ(op.OpenAcquireContext(kVendor, u"token-sign"), 0u);
    // Taken after the container is opened and right before the installation, so a difference can
    // come only from InstallCert.
    const size_t before = StoreCount("MY");
    ASSERT_EQ(op.InstallCert(kVendor, u"token-sign", AT_SIGNATURE), 0u);
    EXPECT_EQ(StoreCount("MY"), before) << "nothing goes into the store";
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(op.m_hCryptProv, AT_SIGNATURE, &key));
    DWORD n = 0;
    // The call with a null buffer only returns the length in n, which sizes the buffer for the
    // second call.
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &n, 0));
    Bytes kept(n);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, kept.data(), &n, 0));
    // Compares the whole DER, so a truncated certificate or extra bytes on the key would show.
    EXPECT_EQ(kept, issued);
    CryptDestroyKey(key);
    // Without a key of that spec the installer fails with the CSP's code.
    QORIPC::CSignCertOper none;
    ASSERT_EQ(none.GetCertFromP7B(P7B(issued)), 0u);
    ASSERT_EQ(none.OpenAcquireContext(kVendor, u"token-sign"), 0u);
    // Same certificate and container as above; only the spec differs. Enroll made just a signature
    // key there, so looking up an exchange key finds none.
    EXPECT_EQ(none.InstallCert(kVendor, u"token-sign", AT_KEYEXCHANGE), static_cast<uint32_t>(NTE_NO_KEY));
}

TEST_F(InstallTest, IssuersGoToRootAndCaOnlyForTheEnhancedProviderWithConsent) {
    QORIPC::CCertOper op;
    // This one object serves all the blocks below, and the stores keep their contents from block
    // to block, so the counts depend on the order of the blocks.
    ASSERT_EQ(op.GetCertFromP7B(P7B(pki.sign.der)), 0u);
    {
        vort::ui::ScriptedUiScope ui;
        EXPECT_EQ(op.InstallRootCert(kBase), 0u) << "another provider adds nothing";
        // The literal differs from the real provider name only by a space at the end, which rules
        // out a prefix or trimmed comparison.
        EXPECT_EQ(op.InstallRootCert(u"Microsoft Enhanced Cryptographic Provider v1.0 "), 0u) << "the name exactly";
        EXPECT_TRUE(ui.Shown().empty());
        // Both counts are unsigned, so a sum of 0 means that both stores are empty.
        EXPECT_EQ(StoreCount("ROOT") + StoreCount("CA"), 0u);
    }
    {
        vort::ui::ScriptedUiScope ui;
        ui.AnswerButton(IDNO);
        // The refusal doesn't end the call: the intermediate is still added, and the refusal's
        // code is what the caller gets.
        EXPECT_EQ(op.InstallRootCert(kEnhanced), static_cast<uint32_t>(ERROR_CANCELLED)) << "the user said no";
        EXPECT_EQ(StoreCount("ROOT"), 0u);
        EXPECT_EQ(StoreCount("CA"), 1u) << "the intermediate goes on without asking";
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].Field("store"), "ROOT");
    }
    {
        vort::ui::ScriptedUiScope ui;  // headless, nobody answers
        EXPECT_EQ(op.InstallRootCert(kEnhanced), static_cast<uint32_t>(ERROR_CANCELLED));
    }
    {
        vort::test::RootStoreConsent yes;
        EXPECT_EQ(op.InstallRootCert(kEnhanced), 0u);
        EXPECT_EQ(yes.asked(), 1u);
        EXPECT_EQ(StoreCount("ROOT"), 1u);
        // Already there: success, and nobody is asked again.
        EXPECT_EQ(op.InstallRootCert(kEnhanced), 0u);
        // Still 1 after two calls, so the second one found the root in the store before it came to
        // the question.
        EXPECT_EQ(yes.asked(), 1u);
    }
    EXPECT_EQ(StoreCount("ROOT"), 1u);
    // InstallRootCert ran four times with the enhanced provider, yet there is one copy of the
    // intermediate: adding it again makes no duplicate.
    EXPECT_EQ(StoreCount("CA"), 1u);
}

TEST_F(InstallTest, EncryptionKeyFollowsTheExportableFlagExceptOnTheVendorKey) {
    UseVendorToken();
    struct Case {
        std::u16string csp;
        BOOL exportable;
        bool canExport;
        const char* why;
    };
    // The last row asks for an exportable key and still expects none, so the result must depend on
    // the provider as well as on the flag.
    const Case cases[] = {
        {kEnhanced, 1, true, "software CSP, exportable"},
        {kEnhanced, 0, false, "software CSP, not exportable"},
        {kVendor, 1, false, "a vendor's key never exports"},
    };
    int i = 0;
    for (const Case& c : cases) {
        QORIPC::CEncCertOper op;
        auto key = KmcKeyInto(op);
        // A P7B holding only the end entity is accepted although its issuer is absent. Compare the
        // two unrelated certificates in the chain test, which give CERTOPER_E_NO_CHAIN.
        ASSERT_EQ(op.GetCertFromP7B(TestKmc::P7B({IssueFor(key.get(), "keyEncipherment")})), 0u) << c.why;
        std::u16string container = u"enc-" + std::u16string(1, static_cast<char16_t>(u'0' + i++));
        ASSERT_EQ(op.CreateAcquireContext(c.csp, container, 0), 0u) << c.why;
        // Must be set before InstallCert: CryptoAPI fixes whether a key can be exported when the
        // key is imported, and a later change of the flag would not affect it.
        op.m_bExportable = c.exportable;
        ASSERT_EQ(op.InstallCert(c.csp, container, AT_KEYEXCHANGE), 0u) << c.why;
        DWORD n = 0;
        // With a null buffer this only asks for the blob's size, so no private key is written out.
        // The comparison with FALSE turns the BOOL into a bool that can be compared with
        // canExport.
        EXPECT_EQ(CryptExportKey(op.m_hCryptKey, 0, PRIVATEKEYBLOB, 0, nullptr, &n) != FALSE, c.canExport) << c.why;
        auto held = ContainerPublicKey(c.csp, container, AT_KEYEXCHANGE);
        ASSERT_NE(held, nullptr) << c.why;
        // Comparing public halves works for the non-exportable keys too, and proves that the
        // container holds the KMC's pair and not one the CSP generated.
        EXPECT_EQ(EVP_PKEY_eq(held.get(), key.get()), 1) << c.why;
    }
}

TEST_F(InstallTest, UpdateAddsTheRenewedCertificateBesideTheOldOne) {
    PCCERT_CONTEXT old = vort::test::InstallInMy(pki.enc, "update-enc", AT_KEYEXCHANGE,
                                                 "Microsoft Enhanced Cryptographic Provider v1.0");
    ASSERT_NE(old, nullptr);
    CertFreeCertificateContext(old);
    // Issued for the same key pair as the old certificate, so it fits the key already in the
    // container.
    Bytes renewed = IssueFor(pki.enc.key.get(), "keyEncipherment");
    QORIPC::CCertOper op;
    EXPECT_EQ(op.UpdateCert(kEnhanced, u"00", TestKmc::Base64(renewed), AT_KEYEXCHANGE, 0),
              static_cast<uint32_t>(NTE_BAD_KEYSET))
        << "an unknown serial: the lookup's code (no container found)";
    // The serial is one that is installed, so this failure comes from the certificate text and not
    // from the lookup.
    EXPECT_EQ(op.UpdateCert(kEnhanced, SerialOf(pki.enc.der), u"bm90IGEgY2VydA==", AT_KEYEXCHANGE, 0),
              QORIPC::CERTOPER_E_NO_CERT);
    ASSERT_EQ(op.UpdateCert(kEnhanced, SerialOf(pki.enc.der), TestKmc::Base64(renewed), AT_KEYEXCHANGE, 0), 0u);
    PCCERT_CONTEXT before = FindInMy(SerialOf(pki.enc.der));
    PCCERT_CONTEXT after = FindInMy(SerialOf(renewed));
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    CCertificate renewedCert(after);
    CertFreeCertificateContext(after);
    // UpdateCert was never given a container name. It can only have come from the old certificate,
    // which was found by its serial.
    EXPECT_EQ(Narrow(renewedCert.GetKeyContainerName()), "update-enc");
    EXPECT_EQ(renewedCert.GetKeySpec(), static_cast<uint32_t>(AT_KEYEXCHANGE));
    CertFreeCertificateContext(before);
}

TEST_F(InstallTest, DeleteCertificateRemovesVendorContainersOnly) {
    UseVendorToken();
    PCCERT_CONTEXT vendor =
        vort::test::InstallInMy(pki.enc, "del-token", AT_KEYEXCHANGE, kVendorA, PROV_RSA_FULL, kVendorPin);
    PCCERT_CONTEXT soft = vort::test::InstallInMy(pki.sign, "del-soft", AT_SIGNATURE,
                                                  "Microsoft Enhanced Cryptographic Provider v1.0");
    ASSERT_TRUE(vendor && soft);
    // This gives up only the test's own reference; the certificate stays in the store until
    // DeleteCertificate removes it.
    CertFreeCertificateContext(vendor);
    CertFreeCertificateContext(soft);
    QORIPC::CCertOper op;
    EXPECT_EQ(op.DeleteCertificate(SerialOf(pki.enc.der), 1), 0u);
    EXPECT_FALSE(InMy(pki.enc));
    EXPECT_FALSE(ContainerExists(kVendor, u"del-token"));
    // A lower-case serial finds it too; the Microsoft container stays.
    std::u16string lower = SerialOf(pki.sign.der);
    // Moves only A to F, for example 'B' - 'A' + 'a' = 'b', and leaves the digits as they are.
    for (char16_t& ch : lower)
        if (ch >= u'A' && ch <= u'F') ch = static_cast<char16_t>(ch - u'A' + u'a');
    EXPECT_EQ(op.DeleteCertificate(lower, 1), 0u);
    EXPECT_FALSE(InMy(pki.sign));
    EXPECT_TRUE(ContainerExists(kEnhanced, u"del-soft"));

    // A serial that nothing has: five rounds, a wait of 800 ms after each, and no failure.
    vort::ScopedShortSleep sleeps;
    EXPECT_EQ(op.DeleteCertificate(u"0123ABCD", 1), 0u);
    // 5 rounds of 800 ms make 4000 ms of requested waiting, so the sum also shows that the last
    // round waits.
    EXPECT_EQ(sleeps.RequestedMs(), 5u * 800u);
}

TEST_F(InstallTest, DeleteUsbCertKeepsOneAndRemovesTheOthersWithTheirContainers) {
    UseVendorToken();
    struct Put {
        const vort::test::PkiEntity* e;
        const char* container;
        const char* csp;
        DWORD spec;
    };
    // Two certificates share old-a under different key specs, old-b has one, and the last row
    // belongs to another provider. Together they cover a shared container, a plain one and one
    // that must be skipped.
    const Put puts[] = {
        {&pki.sign, "keep", kVendorA, AT_SIGNATURE},
        {&pki.enc, "old-a", kVendorA, AT_KEYEXCHANGE},
        {&pki.expired, "old-a", kVendorA, AT_SIGNATURE},
        {&pki.bmpName, "old-b", kVendorA, AT_SIGNATURE},
        {&pki.noKeyUsage, "soft", "Microsoft Enhanced Cryptographic Provider v1.0", AT_SIGNATURE},
    };
    for (const Put& p : puts) {
        // Only the vendor's provider is given a PIN. The std::string makes this a comparison of
        // the text and not of two pointers.
        PCCERT_CONTEXT c = vort::test::InstallInMy(*p.e, p.container, p.spec, p.csp, PROV_RSA_FULL,
                                                   std::string(p.csp) == kVendorA ? kVendorPin : nullptr);
        ASSERT_NE(c, nullptr) << p.container;
        CertFreeCertificateContext(c);
    }
    QORIPC::CCertOper op;
    // Each container once: a second deletion of one would fail with NTE_BAD_KEYSET.
    EXPECT_EQ(op.DeleteUSBCert(kVendor, SerialOf(pki.sign.der)), 0u);
    EXPECT_TRUE(InMy(pki.sign));
    EXPECT_FALSE(InMy(pki.enc));
    EXPECT_FALSE(InMy(pki.bmpName));
    EXPECT_TRUE(InMy(pki.expired)) << "only the first certificate of a container is recorded";
    EXPECT_TRUE(InMy(pki.noKeyUsage)) << "other CSPs are left alone";
    EXPECT_TRUE(ContainerExists(kVendor, u"keep"));
    EXPECT_FALSE(ContainerExists(kVendor, u"old-a"));
    EXPECT_FALSE(ContainerExists(kVendor, u"old-b"));
    EXPECT_TRUE(ContainerExists(kEnhanced, u"soft"));

    // The leftover certificate names a container that is gone: its deletion fails, and the call
    // reports that code after going on with the rest.
    EXPECT_EQ(op.DeleteUSBCert(kVendor, SerialOf(pki.sign.der)), static_cast<uint32_t>(NTE_BAD_KEYSET));
    // The certificate is gone even though its deletion reported an error, so a failing status here
    // doesn't mean that nothing was removed.
    EXPECT_FALSE(InMy(pki.expired));
}

TEST_F(InstallTest, PfxOpensWithOpenSslAndTheCertificateLeavesMy) {
    QORIPC::CEncCertOper op;
    auto key = KmcKeyInto(op);
    Bytes issued = IssueFor(key.get(), "keyEncipherment");
    ASSERT_EQ(op.GetCertFromP7B(TestKmc::P7B({pki.root.der, issued, pki.intermediate.der})), 0u);
    std::u16string container;
    ASSERT_EQ(op.CreateAcquireContext(kEnhanced, container, 1), 0u);
    // m_bExportable isn't set in this test, so the export below relies on its initial value
    // allowing it. The next test sets it to 0.
    ASSERT_EQ(op.InstallCert(kEnhanced, container, AT_KEYEXCHANGE), 0u);

    QORIPC::CPKCS12 p12;
    std::u16string pfx;
    // CreatePFX is given a serial and not a certificate, so the certificate has to be installed by
    // now. The issuers come from the chain that GetCertFromP7B filled.
    ASSERT_EQ(p12.CreatePFX(op.m_ChainCerts, op.m_strCertSN, u"pfx-pass", AT_KEYEXCHANGE, pfx), 0u);
    PCCERT_CONTEXT left = FindInMy(op.m_strCertSN);
    EXPECT_EQ(left, nullptr) << "the certificate left the personal store";
    // Reached with a context only when the check above has failed; it is then freed so that the
    // failure doesn't also leak.
    if (left) CertFreeCertificateContext(left);
    Bytes image = TestKmc::FromBase64(pfx);
    std::string path = WriteFile("enc.pfx", image);
    std::string text;
    // With -nodes the key is printed unencrypted, which is why the header looked for below lacks
    // the word ENCRYPTED.
    ASSERT_EQ(vort::test::RunProgram({"openssl", "pkcs12", "-in", path, "-passin", "pass:pfx-pass", "-nodes"}, &text), 0);
    EXPECT_NE(text.find("BEGIN PRIVATE KEY"), std::string::npos);
    size_t certs = 0;
    // Searching again from at + 1 moves past the match just counted; from at itself the loop would
    // never end.
    for (size_t at = text.find("BEGIN CERTIFICATE"); at != std::string::npos; at = text.find("BEGIN CERTIFICATE", at + 1))
        ++certs;
    // The end entity, the intermediate and the root.
    EXPECT_EQ(certs, 3u);
    // The key in it is the key pair of the certificate.
    const unsigned char* p = image.data();
    // d2i_PKCS12 moves the pointer it is given past the bytes it has read, so it gets the copy p.
    PKCS12* parsed = d2i_PKCS12(nullptr, &p, static_cast<long>(image.size()));
    ASSERT_NE(parsed, nullptr);
    EVP_PKEY* pkey = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    ASSERT_EQ(PKCS12_parse(parsed, "pfx-pass", &pkey, &cert, &ca), 1);
    EXPECT_EQ(EVP_PKEY_eq(pkey, key.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert), key.get()), 1);
    // PKCS12_parse returns the certificate that matches the key separately, so 2 of the 3 remain
    // here.
    EXPECT_EQ(sk_X509_num(ca), 2);
    EVP_PKEY_free(pkey);
    X509_free(cert);
    // Frees the certificates together with the stack. The key from X509_get0_pubkey above is only
    // borrowed from cert and must not be freed.
    sk_X509_pop_free(ca, X509_free);
    PKCS12_free(parsed);
}

TEST_F(InstallTest, PfxOfAKeyThatCannotBeExportedFailsAndTheCertificateStays) {
    QORIPC::CEncCertOper op;
    auto key = KmcKeyInto(op);
    ASSERT_EQ(op.GetCertFromP7B(TestKmc::P7B({IssueFor(key.get(), "keyEncipherment")})), 0u);
    std::u16string container;
    ASSERT_EQ(op.CreateAcquireContext(kEnhanced, container, 1), 0u);
    // Has to stand between opening the container and InstallCert, which imports the key with this
    // setting.
    op.m_bExportable = 0;
    ASSERT_EQ(op.InstallCert(kEnhanced, container, AT_KEYEXCHANGE), 0u);
    QORIPC::CPKCS12 p12;
    // Filled beforehand so that the check below can tell an untouched output from one that was
    // cleared.
    std::u16string pfx = u"unchanged";
    EXPECT_EQ(p12.CreatePFX(op.m_ChainCerts, op.m_strCertSN, u"pfx-pass", AT_KEYEXCHANGE, pfx),
              static_cast<uint32_t>(NTE_BAD_KEY_STATE));
    EXPECT_EQ(pfx, u"unchanged");
    PCCERT_CONTEXT still = FindInMy(op.m_strCertSN);
    // The certificate may leave the store only once the PFX exists; removing it earlier would cost
    // the user the certificate on a failed export.
    EXPECT_NE(still, nullptr);
    if (still) CertFreeCertificateContext(still);
    // An unknown serial fails before anything is exported.
    EXPECT_EQ(p12.CreatePFX(op.m_ChainCerts, u"00", u"pfx-pass", AT_KEYEXCHANGE, pfx), 0x80092004u);
}

}  // namespace
