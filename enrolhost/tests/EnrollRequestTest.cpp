// PKCS#10 requests made in a CSP (checked with `openssl req -verify` and OpenSSL's reader), the
// requests for keys of installed certificates, and the temporary key for the key management
// centre (read with `openssl rsa -RSAPublicKey_in`).
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "EnrollTestSupport.h"
#include "enrolhost/PKCS10.h"

using namespace enrolhost;
using namespace enrolhost::test;

namespace {

// Makes requests and temporary keys with CPKCS10 and CCertOper in CSP containers and judges them
// with OpenSSL instead of the code under test. A typical case takes the Base64 text, passes it
// through VerifiedRequest for the signature check, parses the DER with ReqPtr or RequestPublicKey,
// and compares its key with the one ContainerPublicKey reads from the container. Several tests
// reuse a container or certificate that an earlier step in the same test set up, so the order of
// their steps matters.
class RequestTest : public EnrollFixture {};

// Owns one parsed request. p is null when the DER does not parse, which the destructor accepts, so
// tests check p before using it. Keep each one a local: a copy would share p and free it again.
struct ReqPtr {
    X509_REQ* p;
    explicit ReqPtr(const Bytes& der) {
        // d2i_X509_REQ moves the pointer it is given past the bytes it read, so it gets a copy.
        const unsigned char* q = der.data();
        p = d2i_X509_REQ(nullptr, &q, static_cast<long>(der.size()));
    }
    ~ReqPtr() { X509_REQ_free(p); }
};

std::string ObjText(const ASN1_OBJECT* o) {
    char text[80] = {};
    // The final 1 forces dotted numbers even for identifiers OpenSSL has a name for, so results
    // can be compared with OID text.
    OBJ_obj2txt(text, sizeof text, o, 1);
    return text;
}

// The parameter is the key length in bits, used both in the call and in the expected size.
class RequestBits : public RequestTest, public ::testing::WithParamInterface<int> {};

TEST_P(RequestBits, NewKeyPairGivesVerifiedSha1RsaRequestWithReversedSubject) {
    QORIPC::CPKCS10 p10;
    std::u16string out;
    ASSERT_EQ(p10.CreateP10Req(kEnhanced, u"CN=张三,O=测试单位,C=CN", u"req-container", AT_KEYEXCHANGE,
                               static_cast<uint16_t>(GetParam()), u"", 1, out),
              0u);
    Bytes der = VerifiedRequest(out);
    ReqPtr req(der);
    ASSERT_NE(req.p, nullptr);
    // PKCS#10 encodes its version 1 as the number 0.
    EXPECT_EQ(X509_REQ_get_version(req.p), 0);
    // The empty template name must leave out the attribute altogether, not add an empty one.
    EXPECT_EQ(X509_REQ_get_attr_count(req.p), 0);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.p), NID_sha1WithRSAEncryption);
    EVP_PKEY* key = X509_REQ_get0_pubkey(req.p);
    EXPECT_EQ(EVP_PKEY_get_bits(key), GetParam());
    // The relative names go in the reverse of their text order: C, O, CN.
    const X509_NAME* name = X509_REQ_get_subject_name(req.p);
    ASSERT_EQ(X509_NAME_entry_count(name), 3);
    const int nids[] = {NID_countryName, NID_organizationName, NID_commonName};
    // The country is a PrintableString; the two Chinese values need BMPString, which stores two
    // bytes per character.
    const int types[] = {V_ASN1_PRINTABLESTRING, V_ASN1_BMPSTRING, V_ASN1_BMPSTRING};
    for (int i = 0; i < 3; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), nids[i]) << i;
        EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(e)), types[i]) << i;
    }
    // The request's key is the container's.
    auto held = ContainerPublicKey(kEnhanced, u"req-container", AT_KEYEXCHANGE);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(held.get(), key), 1);
}

INSTANTIATE_TEST_SUITE_P(Enhanced, RequestBits, ::testing::Values(1024, 2048));

TEST_F(RequestTest, TemplateNameAddsOneExtensionRequest) {
    QORIPC::CPKCS10 p10;
    std::u16string out;
    ASSERT_EQ(p10.CreateP10Req(kEnhanced, u"CN=tmpl", u"req-template", AT_SIGNATURE, 1024, u"User", 1, out), 0u);
    ReqPtr req(VerifiedRequest(out));
    ASSERT_NE(req.p, nullptr);
    // These counts are asserted because the lines below index entry 0.
    ASSERT_EQ(X509_REQ_get_attr_count(req.p), 1);
    EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(X509_REQ_get_attr(req.p, 0))), NID_ext_req);
    // The returned stack is a new one that the test owns, hence the pop_free at the end.
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.p);
    ASSERT_EQ(sk_X509_EXTENSION_num(exts), 1);
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, 0);
    EXPECT_EQ(ObjText(X509_EXTENSION_get_object(ext)), "1.3.6.1.4.1.311.20.2");
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
    // Its value is the template name as a BMPString.
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    // 0x1E is the BMPString tag and 0x08 the length: four letters of two bytes each, high byte
    // first, so 'U' becomes 00 55.
    const Bytes expected = {0x1E, 0x08, 0, 'U', 0, 's', 0, 'e', 0, 'r'};
    EXPECT_EQ(Bytes(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value)), expected);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
}

TEST_F(RequestTest, KeyLengthsFlagsAndSignatureChoice) {
    // 1536 is not a length the request names: the CSP's default (1024) is made.
    QORIPC::CPKCS10 odd;
    std::u16string out;
    ASSERT_EQ(odd.CreateP10Req(kEnhanced, u"CN=odd", u"req-odd", AT_KEYEXCHANGE, 1536, u"", 1, out), 0u);
    ReqPtr req(VerifiedRequest(out));
    EXPECT_EQ(EVP_PKEY_get_bits(X509_REQ_get0_pubkey(req.p)), 1024);
    DWORD n = 0;
    // With a null buffer the call just asks for the size, yet it still fails for a key that may
    // not leave the CSP, so no private key has to be copied out.
    EXPECT_TRUE(CryptExportKey(odd.m_hCryptKey, 0, PRIVATEKEYBLOB, 0, nullptr, &n)) << "exportable by default";

    QORIPC::CPKCS10 locked;
    // The flag has to be set before CreateP10Req, since that call generates the key and fixes
    // whether it can be exported.
    locked.m_bExportable = 0;
    ASSERT_EQ(locked.CreateP10Req(kEnhanced, u"CN=locked", u"req-locked", AT_KEYEXCHANGE, 1024, u"", 1, out), 0u);
    EXPECT_FALSE(CryptExportKey(locked.m_hCryptKey, 0, PRIVATEKEYBLOB, 0, nullptr, &n));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY_STATE));

    // Signature choice 0 names the SHA-1 digest identifier as the algorithm.
    QORIPC::CPKCS10 sha1;
    ASSERT_EQ(sha1.CreateP10Req(kEnhanced, u"CN=sha1", u"req-sha1", AT_SIGNATURE, 1024, u"", 0, out), 0u);
    // Parsed directly and not through VerifiedRequest: a bare digest identifier names no signature
    // algorithm that openssl could verify with.
    ReqPtr plain(TestKmc::FromBase64(out));
    ASSERT_NE(plain.p, nullptr);
    const X509_ALGOR* alg = nullptr;
    // alg, and the oid taken from it, point into the request and last only as long as plain.
    X509_REQ_get0_signature(plain.p, nullptr, &alg);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    EXPECT_EQ(ObjText(oid), "1.3.14.3.2.26");

    // A second request in a container of the same name replaces its key pair.
    auto first = ContainerPublicKey(kEnhanced, u"req-odd", AT_KEYEXCHANGE);
    QORIPC::CPKCS10 again;
    ASSERT_EQ(again.CreateP10Req(kEnhanced, u"CN=odd", u"req-odd", AT_KEYEXCHANGE, 1024, u"", 1, out), 0u);
    auto second = ContainerPublicKey(kEnhanced, u"req-odd", AT_KEYEXCHANGE);
    // Both keys must have been read, or the inequality below would say nothing about replacement.
    ASSERT_TRUE(first && second);
    EXPECT_NE(EVP_PKEY_eq(first.get(), second.get()), 1);
}

// Mode 0 and the search by serial expect the installed key pair, so mode 1, which replaces it, has
// to run last.
TEST_F(RequestTest, RequestsForTheKeysOfInstalledCertificates) {
    PCCERT_CONTEXT my = vort::test::InstallInMy(pki.enc, "installed-enc", AT_KEYEXCHANGE);
    ASSERT_NE(my, nullptr);
    CertFreeCertificateContext(my);
    const std::u16string certText = TestKmc::Base64(pki.enc.der);
    auto certKey = CertificatePublicKey(pki.enc.der);

    // Mode 0: the certificate's own key pair signs.
    QORIPC::CPKCS10 keep;
    std::u16string csp, container, out;
    // AT_SIGNATURE does not pick the key here: the pair was installed under AT_KEYEXCHANGE, and
    // the request must still carry the certificate's key.
    ASSERT_EQ(keep.CreateP10Req(certText, u"CN=renew", 1024, AT_SIGNATURE, 0, csp, container, out), 0u);
    EXPECT_EQ(Narrow(container.c_str()), "installed-enc");
    EXPECT_EQ(EVP_PKEY_eq(RequestPublicKey(VerifiedRequest(out)).get(), certKey.get()), 1);

    // By serial, the same key pair.
    QORIPC::CPKCS10 bySerial;
    std::u16string csp2, container2;
    ASSERT_EQ(bySerial.FindPKCS10(u"CN=renew", SerialOf(pki.enc.der), csp2, container2, out), 0u);
    EXPECT_EQ(EVP_PKEY_eq(RequestPublicKey(VerifiedRequest(out)).get(), certKey.get()), 1);

    // Mode 1: a new key pair in the same container takes the old one's place.
    QORIPC::CPKCS10 renew;
    std::u16string csp3, container3;
    ASSERT_EQ(renew.CreateP10Req(certText, u"CN=renew", 2048, AT_KEYEXCHANGE, 1, csp3, container3, out), 0u);
    EXPECT_EQ(Narrow(container3.c_str()), "installed-enc");
    auto fresh = RequestPublicKey(VerifiedRequest(out));
    EXPECT_NE(EVP_PKEY_eq(fresh.get(), certKey.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(fresh.get()), 2048);
    // The returned provider and container names must be enough to reopen the container and find
    // the request's new key there.
    EXPECT_EQ(EVP_PKEY_eq(ContainerPublicKey(csp3, container3, AT_KEYEXCHANGE).get(), fresh.get()), 1);
}

TEST_F(RequestTest, MissingKeysAreReported) {
    struct Case {
        const char* why;
        std::u16string serial;
    };
    // Puts the signing certificate in "MY" with no link to a container, so the second case gets
    // past the serial lookup and fails at the key.
    PCCERT_CONTEXT bare = vort::test::AddToMyWithoutKey(pki.sign);
    ASSERT_NE(bare, nullptr);
    CertFreeCertificateContext(bare);
    const Case cases[] = {
        {"no certificate has the serial", u"0123456789"},
        {"the certificate has no key-provider property", SerialOf(pki.sign.der)},
    };
    for (const Case& c : cases) {
        QORIPC::CPKCS10 p10;
        // The preset text shows whether a failing call wrote to its output.
        std::u16string csp, container, out = u"unchanged";
        EXPECT_NE(p10.FindPKCS10(u"CN=x", c.serial, csp, container, out), 0u) << c.why;
        EXPECT_EQ(out, u"unchanged") << c.why;
        QORIPC::CPKCS10 fromCert;
        std::u16string csp2, container2;
        // The same certificate given as text must fail too, since it has no container whose key
        // could sign.
        EXPECT_NE(fromCert.CreateP10Req(TestKmc::Base64(pki.sign.der), u"CN=x", 1024, AT_SIGNATURE, 0, csp2, container2, out),
                  0u);
    }
}

TEST_F(RequestTest, TemporaryPublicKeyIsAnRsaPublicKeyReplacedByTheNextCall) {
    QORIPC::CCertOper op;
    std::u16string first, second;
    ASSERT_EQ(op.GetTempPublickey(kEnhanced, u"QOREnrollContainer3", AT_KEYEXCHANGE, first), 0u);
    // The text decodes to a bare RSAPublicKey without an algorithm identifier, so openssl needs
    // -RSAPublicKey_in to read it.
    std::string path = WriteFile("temp.der", TestKmc::FromBase64(first));
    std::string text;
    ASSERT_EQ(vort::test::RunProgram({"openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", path, "-noout",
                                      "-text"},
                                     &text),
              0);
    EXPECT_NE(text.find("Public-Key: (1024 bit)"), std::string::npos) << text;

    ASSERT_EQ(op.GetTempPublickey(kEnhanced, u"QOREnrollContainer3", AT_KEYEXCHANGE, second), 0u);
    EXPECT_NE(first, second);
    auto held = ContainerPublicKey(kEnhanced, u"QOREnrollContainer3", AT_KEYEXCHANGE);
    Bytes der = TestKmc::FromBase64(second);
    const unsigned char* p = der.data();
    std::shared_ptr<EVP_PKEY> now(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
    EXPECT_EQ(EVP_PKEY_eq(held.get(), now.get()), 1) << "only the second key pair remains";
}

TEST_F(RequestTest, ContainersAreCreatedUnderFreshNamesOrReplaced) {
    QORIPC::CCertOper op;
    std::u16string name;
    // An empty name asks for a generated one: 32 hex digits and 4 hyphens make the 36 characters,
    // with no braces.
    ASSERT_EQ(op.CreateAcquireContext(kEnhanced, name, 0), 0u);
    EXPECT_EQ(name.size(), 36u) << "a GUID name is written back";
    HCRYPTKEY k = 0;
    // Gives the container a key pair, so that its absence after the second creation proves the
    // container was replaced.
    ASSERT_TRUE(CryptGenKey(op.m_hCryptProv, AT_KEYEXCHANGE, 0, &k));
    // Closes the handle; the key pair itself stays in the container.
    CryptDestroyKey(k);
    // The same name again: the container comes back empty.
    QORIPC::CCertOper again;
    std::u16string same = name;
    ASSERT_EQ(again.CreateAcquireContext(kEnhanced, same, 0), 0u);
    EXPECT_EQ(same, name);
    EXPECT_FALSE(CryptGetUserKey(again.m_hCryptProv, AT_KEYEXCHANGE, &k));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY));
    // Deletion works once; after that both deleting and opening report the missing container.
    EXPECT_EQ(again.DeleteAcquireContext(kEnhanced, name), 0u);
    EXPECT_EQ(again.DeleteAcquireContext(kEnhanced, name), static_cast<uint32_t>(NTE_BAD_KEYSET));
    EXPECT_EQ(again.OpenAcquireContext(kEnhanced, name), static_cast<uint32_t>(NTE_BAD_KEYSET));
    // Both outputs start non-empty to show that the calls succeed and clear them when no
    // certificate was installed through this object.
    std::vector<CCertificate> chain{CCertificate()};
    std::u16string serial = u"x";
    EXPECT_EQ(again.GetChainCerts(chain), 0u);
    EXPECT_EQ(again.GetInstalledCertSN(serial), 0u);
    EXPECT_TRUE(chain.empty());
    EXPECT_TRUE(serial.empty());
}

}  // namespace
