// CertVerifyCRLRevocation: a certificate's serial number looked up in CRLs that OpenSSL made,
// over several CRLs, with serial numbers of different lengths and a leading zero byte.
#include "CryptTestUtil.h"

#include <openssl/x509.h>

#include <ostream>

using namespace crypttest;

namespace {

// Returns the DER of a CRL signed with key, which stays the caller's. Dates are set back from the
// current time: issued ten minutes ago, entries revoked five minutes ago.
Bytes MakeCrl(EVP_PKEY* key, const std::vector<long>& revoked) {
    X509_CRL* crl = X509_CRL_new();
    // The version field counts from zero, so 1 means a v2 CRL.
    X509_CRL_set_version(crl, 1);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Crl Root"), -1, -1, 0);
    X509_CRL_set_issuer_name(crl, name);
    X509_NAME_free(name);
    ASN1_TIME* t = X509_gmtime_adj(nullptr, -600);
    X509_CRL_set1_lastUpdate(crl, t);
    ASN1_TIME_free(t);
    for (long serial : revoked) {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* sn = ASN1_INTEGER_new();
        ASN1_INTEGER_set(sn, serial);
        X509_REVOKED_set_serialNumber(r, sn);
        ASN1_INTEGER_free(sn);
        t = X509_gmtime_adj(nullptr, -300);
        X509_REVOKED_set_revocationDate(r, t);
        ASN1_TIME_free(t);
        // add0 hands r over to the CRL, so it is not freed here, unlike the serial number and
        // date, which were copied into it.
        X509_CRL_add0_revoked(crl, r);
    }
    // Sorting reorders the entries that the signature covers, so it has to come before signing.
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, key, EVP_sha256());
    // A null pointer makes i2d allocate the buffer, which is freed once its bytes are copied.
    unsigned char* der = nullptr;
    const int n = i2d_X509_CRL(crl, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    X509_CRL_free(crl);
    return out;
}

// expected is the result of the call: TRUE when the serial number is in none of the CRLs, FALSE
// when it is revoked.
struct RevocationCase {
    const char* why;
    long serial;
    BOOL expected;
};

std::ostream& operator<<(std::ostream& o, const RevocationCase& c) { return o << c.why; }

class CrlRevocationTest : public ::testing::TestWithParam<RevocationCase> {};

TEST_P(CrlRevocationTest, SerialLookedUpInEveryCrl) {
    const RevocationCase& c = GetParam();
    Pkey key = GenerateRsa(2048);
    const Bytes first = MakeCrl(key.get(), {5, 0x80});
    const Bytes second = MakeCrl(key.get(), {0x0A0B0C});
    PCCRL_CONTEXT a = CertCreateCRLContext(X509_ASN_ENCODING, first.data(), static_cast<DWORD>(first.size()));
    PCCRL_CONTEXT b = CertCreateCRLContext(X509_ASN_ENCODING, second.data(), static_cast<DWORD>(second.size()));
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    // The serial number as CryptoAPI keeps it: least significant byte first, no sign byte.
    Bytes sn;
    // 0x0A0B0C becomes 0C 0B 0A, and 0x80 the single byte 80, while the DER in the CRL holds 00 80
    // to keep the number positive.
    for (unsigned long v = static_cast<unsigned long>(c.serial); v != 0; v >>= 8) sn.push_back(static_cast<BYTE>(v));
    CERT_INFO info{};
    info.SerialNumber.cbData = static_cast<DWORD>(sn.size());
    info.SerialNumber.pbData = sn.data();
    // These pointers belong to the two contexts, which must therefore stay open until the call is
    // done.
    PCRL_INFO crls[] = {a->pCrlInfo, b->pCrlInfo};
    // Clears what earlier calls left, since the cases that pass expect the last error to be 0
    // afterwards.
    SetLastError(0);
    EXPECT_EQ(c.expected, CertVerifyCRLRevocation(X509_ASN_ENCODING, &info, 2, crls)) << c.why;
    EXPECT_EQ(c.expected ? 0u : static_cast<DWORD>(CRYPT_E_REVOKED), GetLastError()) << c.why;
    CertFreeCRLContext(a);
    CertFreeCRLContext(b);
}

// In stored order 0x0B0C is 0C 0B, the first two bytes of the listed 0C 0B 0A, so a comparison
// over the shorter length alone would wrongly find it revoked.
INSTANTIATE_TEST_SUITE_P(Serials, CrlRevocationTest,
                         ::testing::Values(RevocationCase{"listed in the first CRL", 5, FALSE},
                                           RevocationCase{"a sign byte in the CRL's DER", 0x80, FALSE},
                                           RevocationCase{"listed in the second CRL", 0x0A0B0C, FALSE},
                                           RevocationCase{"listed nowhere", 6, TRUE},
                                           RevocationCase{"a prefix of a listed serial", 0x0B0C, TRUE}));

// With no CRLs nothing can list the serial number, so the check passes even with a null array. A
// missing certificate or a null entry in the array makes it fail instead.
TEST(CrlRevocation, MissingArgumentsAndNoCrls) {
    CERT_INFO info{};
    BYTE one = 1;
    info.SerialNumber = {1, &one};
    EXPECT_TRUE(CertVerifyCRLRevocation(X509_ASN_ENCODING, &info, 0, nullptr));
    SetLastError(0);
    EXPECT_FALSE(CertVerifyCRLRevocation(X509_ASN_ENCODING, nullptr, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetLastError());
    PCRL_INFO none[] = {nullptr};
    EXPECT_FALSE(CertVerifyCRLRevocation(X509_ASN_ENCODING, &info, 1, none));
}

}  // namespace
