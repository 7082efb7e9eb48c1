// The certificate object past its own fields: key usage text, private-key export against OpenSSL's
// key parts, the key-match check, CRL distribution points from openssl-made extensions and the
// revocation test against CRLs signed with OpenSSL.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>

#include "enrolhost/Certificate.h"
#include "CertTestSupport.h"

using namespace enrolhost;
using enrolhost::test::Narrow;
using enrolhost::test::Wide;
using vort::test::PkiEntity;
using vort::test::RunProgram;
using vort::test::TestPki;

namespace {


// Checks what the certificate object derives from extensions, key containers and CRL files. Load
// builds an object from DER alone, so it has no key link; InstallInMy and LinkToContainer supply
// contexts whose key-provider property leads to a private key. Expected values come from OpenSSL:
// LittleEndian reads key numbers, the openssl program makes certificates with chosen distribution
// points, and MakeCrl signs a revocation list with the root's key. Files go to the fixture's work
// folder, and the export tests create their key containers before they build the object under
// test.
CCertificate Load(const PkiEntity& e) { return CCertificate(e.der.data(), static_cast<uint32_t>(e.der.size()), nullptr); }

class CertificateKeyCrlTest : public enrolhost::test::CertFixture {};

TEST_F(CertificateKeyCrlTest, KeyUsageText) {
    CCertificate sign = Load(pki.sign);
    // The hex value is the sum of the usage bits: 0x80 for digital signature and 0x40 for
    // non-repudiation give c0. Below, 0x20 and 0x10 give 30.
    EXPECT_EQ(Narrow(sign.GetExtensionText()), "Digital Signature, Non-Repudiation (c0)");
    CCertificate enc = Load(pki.enc);
    EXPECT_EQ(Narrow(enc.GetExtensionText()), "Key Encipherment, Data Encipherment (30)");
    CCertificate none = Load(pki.noKeyUsage);
    const char16_t* text = none.GetExtensionText();
    // Narrow turns a null pointer into an empty string too, so the pointer is checked first: a
    // certificate without the extension must give an empty text, not null.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(Narrow(text), "");
}

// The key parts least significant byte first, as the blob holds them.
std::vector<BYTE> LittleEndian(EVP_PKEY* key, const char* name, int length) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    std::vector<BYTE> out(static_cast<size_t>(length));
    // Pads with zero bytes at the most significant end, so a number that happens to be short still
    // fills its fixed-width field. A number too large for length gives -1 and fails the check.
    EXPECT_EQ(BN_bn2lebinpad(bn, out.data(), length), length) << name;
    BN_free(bn);
    return out;
}

TEST_F(CertificateKeyCrlTest, ExportPrivateKeyAgreesWithOpenSsl) {
    PCCERT_CONTEXT my = vort::test::InstallInMy(pki.enc, "enrol-export", AT_KEYEXCHANGE);
    ASSERT_NE(my, nullptr);
    CCertificate cert(my);
    // The test gives up its own reference here, so the export below works only if the object holds
    // one of its own.
    CertFreeCertificateContext(my);
    RSAPrivateKeyParts parts{};
    ASSERT_EQ(cert.ExportPrivateKey(&parts), 0u);
    EVP_PKEY* k = pki.enc.key.get();
    struct Part {
        // A reference into parts, so the table sees what the export wrote, and parts must outlive
        // the table.
        const RSAPrivateKeyPart& got;
        const char* name;
        int length;
    } table[] = {
        {parts.modulus, OSSL_PKEY_PARAM_RSA_N, 128},          {parts.prime1, OSSL_PKEY_PARAM_RSA_FACTOR1, 64},
        {parts.prime2, OSSL_PKEY_PARAM_RSA_FACTOR2, 64},      {parts.exponent1, OSSL_PKEY_PARAM_RSA_EXPONENT1, 64},
        {parts.exponent2, OSSL_PKEY_PARAM_RSA_EXPONENT2, 64}, {parts.coefficient, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 64},
        {parts.privateExponent, OSSL_PKEY_PARAM_RSA_D, 128},
    };
    for (const Part& p : table) {
        // Stops the test on a wrong length, because the next line uses that length to read from
        // the data pointer.
        ASSERT_EQ(p.got.length, static_cast<uint32_t>(p.length)) << p.name;
        EXPECT_EQ(std::vector<BYTE>(p.got.data, p.got.data + p.got.length), LittleEndian(k, p.name, p.length)) << p.name;
    }
    // The parts point into one block: the first prime starts right behind the 128 modulus bytes.
    EXPECT_EQ(parts.prime1.data, parts.modulus.data + 128);
    EXPECT_EQ(cert.ExportPrivateKey(nullptr), CERTOBJ_E_ARGUMENT);
    CCertificate der = Load(pki.enc);
    EXPECT_EQ(der.ExportPrivateKey(&parts), CERTOBJ_E_NO_KEY) << "no key-provider property";
}

// Puts key's blob into a new container (exportable or not) and links a context of cert to it.
PCCERT_CONTEXT LinkToContainer(const PkiEntity& cert, const PkiEntity& key, const char* container, DWORD flags) {
    HCRYPTPROV prov = 0;
    // CRYPT_NEWKEYSET fails when the container already exists, so each call needs a container name
    // of its own.
    if (!CryptAcquireContextA(&prov, container, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)) return nullptr;
    std::vector<uint8_t> blob = vort::test::PrivateKeyBlob(key.key.get(), CALG_RSA_KEYX);
    HCRYPTKEY k = 0;
    bool ok = CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, flags, &k);
    // This closes just the handle; the imported key stays in the named container, where the
    // property set below finds it.
    if (ok) CryptDestroyKey(k);
    CryptReleaseContext(prov, 0);
    if (!ok) return nullptr;
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, cert.der.data(),
                                                      static_cast<DWORD>(cert.der.size()));
    // The property structure holds a bare pointer into this string, so the string has to live
    // until the property has been set.
    std::u16string wide = Wide(container);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = reinterpret_cast<LPWSTR>(wide.data());
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_KEYEXCHANGE;
    CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
    // The caller owns the context and has to free it.
    return ctx;
}

TEST_F(CertificateKeyCrlTest, ExportRefusals) {
    // Flags of 0 import the key without CRYPT_EXPORTABLE. The key is found but cannot be read out,
    // so the result is the export code and not the missing-key code.
    PCCERT_CONTEXT fixed = LinkToContainer(pki.expired, pki.expired, "enrol-fixed", 0);
    ASSERT_NE(fixed, nullptr);
    CCertificate notExportable(fixed);
    CertFreeCertificateContext(fixed);
    RSAPrivateKeyParts parts{};
    EXPECT_EQ(notExportable.ExportPrivateKey(&parts), CERTOBJ_E_EXPORT);

    // A certificate linked to a container that holds another key (here a 2048-bit one) is refused
    // by the key check.
    PCCERT_CONTEXT other = LinkToContainer(pki.notYetValid, pki.sign, "enrol-other", CRYPT_EXPORTABLE);
    ASSERT_NE(other, nullptr);
    HCRYPTPROV prov = 0;
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(other, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &prov, nullptr, nullptr));
    // The last error is read right after the failed call, before another platform call can replace
    // it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
    CCertificate mismatched(other);
    CertFreeCertificateContext(other);
    // A key that does not belong to the certificate is reported as no key at all, not as an export
    // failure.
    EXPECT_EQ(mismatched.ExportPrivateKey(&parts), CERTOBJ_E_NO_KEY);
}

TEST_F(CertificateKeyCrlTest, CrlDistributionPoints) {
    auto conf = Dir() / "crldp.cnf";
    // Each extension section covers one case: two URL points, one directory name, and one point
    // holding both kinds. The sections p1 to p4 describe the single points.
    vort::test::WriteFileBytes(conf,
                               "[req]\ndistinguished_name=dn\n[dn]\n"
                               "[two]\ncrlDistributionPoints=p1,p2\n"
                               "[dir]\ncrlDistributionPoints=p3\n"
                               "[mixed]\ncrlDistributionPoints=p4\n"
                               "[p1]\nfullname=URI:http://a.example/1.crl\n"
                               "[p2]\nfullname=URI:http://b.example/2.crl\n"
                               "[p3]\nfullname=dirName:dn3\n"
                               "[p4]\nfullname=dirName:dn3,URI:http://c.example/3.crl\n"
                               "[dn3]\nC=CN\nO=Vort\nCN=CRL1\n");
    // The section name selects the extension and also names the files and the subject, so the
    // three certificates do not overwrite each other.
    auto make = [&](const std::string& section) {
        auto der = (Dir() / (section + ".der")).string();
        EXPECT_EQ(RunProgram({"openssl", "req", "-x509", "-nodes", "-newkey", "rsa:1024", "-keyout",
                              (Dir() / (section + ".key")).string(), "-out", der, "-outform", "DER", "-subj",
                              "/CN=" + section, "-config", conf.string(), "-extensions", section}),
                  0);
        CCertificate c;
        EXPECT_EQ(c.LoadFromFile(Wide(der).c_str(), nullptr), 0u);
        return c;
    };
    CCertificate two = make("two");
    EXPECT_EQ(Narrow(two.GetCRLDistPointURL()), "http://b.example/2.crl") << "the last point wins";
    EXPECT_EQ(Narrow(two.GetCRLDistPointName()), "");
    CCertificate dir = make("dir");
    EXPECT_EQ(Narrow(dir.GetCRLDistPointURL()), "");
    // The name reads in the reverse of the order in section dn3: the common name comes first and
    // the country last.
    EXPECT_EQ(Narrow(dir.GetCRLDistPointName()), "CN=CRL1, O=Vort, C=CN");
    CCertificate mixed = make("mixed");
    EXPECT_EQ(Narrow(mixed.GetCRLDistPointURL()), "") << "only the first name of a point counts";
    EXPECT_EQ(Narrow(mixed.GetCRLDistPointName()), "CN=CRL1, O=Vort, C=CN");

    CCertificate none = Load(pki.sign);
    // Two kinds of nothing: a loaded certificate without the extension gives null, while an object
    // that holds no certificate gives an empty string. Callers have to handle both.
    EXPECT_EQ(none.GetCRLDistPointURL(), nullptr);
    EXPECT_EQ(none.GetCRLDistPointName(), nullptr);
    CCertificate empty;
    ASSERT_NE(empty.GetCRLDistPointURL(), nullptr);
    EXPECT_EQ(Narrow(empty.GetCRLDistPointURL()), "");
}

// A DER CRL of root listing the serial of e, revoked at the given UTC time, signed with root's key.
std::string MakeCrl(const TestPki& pki, const PkiEntity& e, time_t revokedAt) {
    const unsigned char* p = pki.root.der.data();
    X509* issuer = d2i_X509(nullptr, &p, static_cast<long>(pki.root.der.size()));
    // d2i_X509 moves p past the bytes it read, so p has to be set again for the second
    // certificate.
    p = e.der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(e.der.size()));
    X509_CRL* crl = X509_CRL_new();
    // The version field counts from zero, so 1 stands for a version 2 CRL.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer));
    ASN1_TIME* now = ASN1_TIME_set(nullptr, time(nullptr));
    X509_CRL_set1_lastUpdate(crl, now);
    X509_REVOKED* r = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(r, X509_get_serialNumber(cert));
    ASN1_TIME* when = ASN1_TIME_set(nullptr, revokedAt);
    X509_REVOKED_set_revocationDate(r, when);
    // The list takes ownership of r here, which is why r is missing from the frees below. The
    // times and the serial number were copied in, so their sources are still freed.
    X509_CRL_add0_revoked(crl, r);
    // Signing comes last because the signature covers the entries and dates set above.
    X509_CRL_sign(crl, pki.root.key.get(), EVP_sha256());
    // A null pointer makes i2d_X509_CRL allocate the buffer itself, hence the OPENSSL_free after
    // the copy.
    unsigned char* out = nullptr;
    int n = i2d_X509_CRL(crl, &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    ASN1_TIME_free(now);
    ASN1_TIME_free(when);
    X509_CRL_free(crl);
    X509_free(cert);
    X509_free(issuer);
    return der;
}

TEST_F(CertificateKeyCrlTest, LoadCrlFile) {
    // 2024-03-05 01:07:02 UTC is 09:07:02 in Asia/Shanghai.
    std::string der = MakeCrl(pki, pki.intermediate, 1709600822);
    vort::test::WriteFileBytes(Dir() / "root.crl", der);
    std::string pem = "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n";
    vort::test::WriteFileBytes(Dir() / "root.pem", pem);

    CCertificate listed = Load(pki.intermediate);
    // 7 is neither of the two results, 1 for listed and 0 for not listed, so a missing write
    // shows.
    uint32_t flag = 7;
    SYSTEMTIME when{};
    ASSERT_EQ(listed.LoadCRLFile(Wide((Dir() / "root.crl").string()).c_str(), &flag, &when), 0u);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(when.wYear, 2024);
    EXPECT_EQ(when.wMonth, 3);
    EXPECT_EQ(when.wDay, 5);
    EXPECT_EQ(when.wHour, 9);
    EXPECT_EQ(when.wMinute, 7);
    EXPECT_EQ(when.wSecond, 2);

    CCertificate other = Load(pki.sign);
    SYSTEMTIME untouched{};
    // A marker year: for a certificate that is not on the list the call succeeds, sets the flag to
    // 0 and leaves the time alone.
    untouched.wYear = 1999;
    ASSERT_EQ(other.LoadCRLFile(Wide((Dir() / "root.crl").string()).c_str(), &flag, &untouched), 0u);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(untouched.wYear, 1999);

    // Set back to the marker, since the successful call above wrote 0. The check after the two
    // failing loads covers both of them.
    flag = 7;
    EXPECT_EQ(listed.LoadCRLFile(Wide((Dir() / "root.pem").string()).c_str(), &flag, nullptr), CERTOBJ_E_NO_CERT);
    EXPECT_EQ(listed.LoadCRLFile(Wide((Dir() / "missing.crl").string()).c_str(), &flag, nullptr),
              CERTOBJ_E_FILE_NOT_FOUND);
    EXPECT_EQ(flag, 7u) << "the flag stays untouched on failure";
    EXPECT_EQ(listed.LoadCRLFile(nullptr, &flag, nullptr), CERTOBJ_E_ARGUMENT);
    EXPECT_EQ(listed.LoadCRLFile(u"x", nullptr, nullptr), CERTOBJ_E_ARGUMENT);
}

}  // namespace
