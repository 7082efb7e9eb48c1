// The library's DER reader (minimal definite lengths only) and its BER-to-DER step for messages
// that peers write while streaming (indefinite lengths, OCTET STRINGs in pieces).
#include "platform/crypt/CertDer.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace certder = vort::crypt::certder;
using certder::Bytes;
using certder::View;

namespace {

// The view points into b and owns nothing, so b must stay alive and unchanged while the view is in
// use.
View Of(const Bytes& b) { return View{b.data(), b.size()}; }

// One encoding and whether the reader takes it; why is printed when the expectation fails.
struct ReadCase {
    Bytes der;
    bool ok;
    const char* why;
};

TEST(CertDerReader, TakesMinimalDefiniteLengthsOnly) {
    // 128 is the first length that no longer fits the short form, and 256 the first that needs two
    // length bytes. Both are therefore minimal in the long form and must be accepted.
    Bytes long128 = {0x04, 0x81, 0x80};
    long128.resize(3 + 128, 0x11);
    Bytes long256 = {0x04, 0x82, 0x01, 0x00};
    long256.resize(4 + 256, 0x22);
    const ReadCase cases[] = {
        {{0x04, 0x05, 1, 2, 3, 4, 5}, true, "short form"},
        {{0x04, 0x81, 0x05, 1, 2, 3, 4, 5}, false, "81 05: a short length in the long form"},
        {{0x04, 0x82, 0x00, 0x05, 1, 2, 3, 4, 5}, false, "82 00 05: leading zero byte"},
        {long128, true, "81 80: the shortest long form"},
        {long256, true, "82 01 00"},
        {{0x30, 0x80, 0x00, 0x00}, false, "indefinite length"},
        {{0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, false, "five length bytes"},
        {{0x04, 0x06, 1, 2, 3, 4, 5}, false, "length past the end"},
        {{0x1F, 0x81, 0x01, 0x00}, false, "multi-byte tag"},
        {{0x04}, false, "tag alone"},
    };
    for (const ReadCase& c : cases) {
        certder::Tlv t;
        EXPECT_EQ(c.ok, certder::ReadSingle(Of(c.der), t)) << c.why;
        // whole spans header and content: 04 05 with five bytes after it gives 7, the size of the
        // input.
        if (c.ok) EXPECT_EQ(c.der.size(), t.whole.n) << c.why;
    }
}

// An input and the DER it must turn into. No accepted case has an empty result, so an empty der
// can stand for refusal.
struct BerCase {
    Bytes ber;
    Bytes der;  // empty: refused
    const char* why;
};

TEST(CertDerBer, IndefiniteLengthsAndPiecesBecomeDer) {
    // In the nested case the inner 24 80 yields x and the outer one adds y. Both collapse into 04
    // 02 x y, and the explicit tag around them gets the definite length 4.
    const BerCase cases[] = {
        {{0x30, 0x03, 0x02, 0x01, 0x05}, {0x30, 0x03, 0x02, 0x01, 0x05}, "DER stays as it is"},
        {{0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}, {0x30, 0x03, 0x02, 0x01, 0x05}, "indefinite SEQUENCE"},
        {{0x24, 0x80, 0x04, 0x02, 'a', 'b', 0x04, 0x01, 'c', 0x00, 0x00},
         {0x04, 0x03, 'a', 'b', 'c'},
         "OCTET STRING in pieces, indefinite"},
        {{0x24, 0x07, 0x04, 0x02, 'a', 'b', 0x04, 0x01, 'c'}, {0x04, 0x03, 'a', 'b', 'c'}, "pieces, definite"},
        {{0xA0, 0x80, 0x24, 0x80, 0x24, 0x80, 0x04, 0x01, 'x', 0x00, 0x00, 0x04, 0x01, 'y', 0x00, 0x00, 0x00, 0x00},
         {0xA0, 0x04, 0x04, 0x02, 'x', 'y'},
         "pieces of pieces inside an explicit tag"},
        {{0x24, 0x80, 0x00, 0x00}, {0x04, 0x00}, "no pieces: empty string"},
        {{0x30, 0x05, 0x30, 0x80, 0x05, 0x00, 0x00}, {}, "indefinite child runs past its definite parent"},
        {{0x30, 0x80, 0x02, 0x01, 0x05}, {}, "no end-of-contents"},
        {{0x30, 0x80, 0x02, 0x01, 0x05, 0x00}, {}, "half an end-of-contents"},
        {{0x04, 0x80, 0x00, 0x00}, {}, "primitive element with an indefinite length"},
        {{0x24, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}, {}, "a piece that is not an OCTET STRING"},
        {{0x30, 0x80, 0x00, 0x00, 0x00}, {}, "bytes after the element"},
        {{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, {}, "huge definite length"},
    };
    for (const BerCase& c : cases) {
        // Starts with a stray byte, so a refused case matches its empty der only if BerToDer
        // clears the output, and an accepted one only if it does not append.
        Bytes out = {0xEE};
        EXPECT_EQ(!c.der.empty(), certder::BerToDer(Of(c.ber), out)) << c.why;
        EXPECT_EQ(c.der, out) << c.why;
    }
}

TEST(CertDerBer, LongContentGetsALongDefiniteLength) {
    // 300 bytes in three pieces of 100: the joined string's header is 82 01 2C.
    Bytes ber = {0x24, 0x80};
    for (int i = 0; i < 3; ++i) {
        // Each piece has a short-form header of its own, 04 64, which must not turn up in the
        // joined string.
        ber.insert(ber.end(), {0x04, 100});
        ber.insert(ber.end(), 100, static_cast<uint8_t>('a' + i));
    }
    ber.insert(ber.end(), {0x00, 0x00});
    Bytes der;
    ASSERT_TRUE(certder::BerToDer(Of(ber), der));
    // 300 bytes of content and a header of four. 01 2C is 300, so two length bytes after 82 are
    // the shortest form.
    ASSERT_EQ(304u, der.size());
    EXPECT_EQ((Bytes{0x04, 0x82, 0x01, 0x2C}), Bytes(der.begin(), der.begin() + 4));
    EXPECT_EQ('c', der.back());
}

TEST(CertDerBer, EndlessNestingAndEveryCutAreRefused) {
    Bytes deep;
    // 100000 SEQUENCEs are opened and none is closed. A reader that recursed without a depth limit
    // could exhaust the stack here.
    for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), {0x30, 0x80});
    Bytes out;
    EXPECT_FALSE(certder::BerToDer(Of(deep), out));
    // Now each SEQUENCE has its end mark and the input is balanced, yet it is still refused: the
    // depth itself is the reason.
    for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), {0x00, 0x00});
    EXPECT_FALSE(certder::BerToDer(Of(deep), out));

    // Three indefinite lengths inside one another, then an INTEGER. The uncut input is converted
    // first, so the refusals that follow are due to the cuts.
    const Bytes good = {0x30, 0x80, 0xA0, 0x80, 0x24, 0x80, 0x04, 0x02, 'a', 'b', 0x00, 0x00,
                        0x00, 0x00, 0x02, 0x01, 0x07, 0x00, 0x00};
    ASSERT_TRUE(certder::BerToDer(Of(good), out));
    // Starts with the empty input and ends one byte short, where half of the last end mark is
    // missing.
    for (size_t n = 0; n < good.size(); ++n) {
        Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
        EXPECT_FALSE(certder::BerToDer(Of(cut), out)) << n;
    }
}

}  // namespace

// Every cut of a certificate is refused with the reader's exact code, so that a reader going past
// a cut fails in a plain build too, not only under the sanitizers.
TEST(CertDerReader, EveryCutOfACertificateGivesItsCode)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The version field counts from 0, so 2 means v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("cuts"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, key);
    // Signing comes last, because the signature covers the names, times and key set above.
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    const Bytes cert(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);

    // The whole certificate has to be accepted first; otherwise the refusals in the loop would say
    // nothing about the cuts.
    PCCERT_CONTEXT whole = CertCreateCertificateContext(X509_ASN_ENCODING, cert.data(), static_cast<DWORD>(cert.size()));
    ASSERT_NE(nullptr, whole);
    CertFreeCertificateContext(whole);
    for (size_t len = 1; len < cert.size(); ++len) {
        // The allocation is exactly as long as the cut, so a read past the cut also leaves the
        // allocation, where a sanitizer reports it.
        std::unique_ptr<uint8_t[]> cut(new uint8_t[len]);
        std::memcpy(cut.get(), cert.data(), len);
        SetLastError(0);
        EXPECT_EQ(nullptr, CertCreateCertificateContext(X509_ASN_ENCODING, cut.get(), static_cast<DWORD>(len))) << len;
        // One code for each cut from the first byte on, whether it falls in the outer header or
        // deep inside. The name decoder in contrast answers short input with other codes.
        EXPECT_EQ(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG), GetLastError()) << len;
    }
}
