// WTLS certificates: the to-be-signed byte layout, UTC dates, the RSA key fields, the whole
// certificate, and bounded reading of damaged input.
#include "X509Support.h"
#include "sealcodec/C_QOR_WTLSCert.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <ctime>

using namespace x509test;
using sealtest::Str;

namespace {

// One RSA key in three forms, so that a test can compare what the classes write with the DER key,
// with the bare modulus, or through OpenSSL.
struct KeyFixture {
    Pkey key;
    Bytes rsaPublicKey;  // DER RSAPublicKey
    Bytes modulus;       // magnitude
};

KeyFixture RsaOf(int bits)
{
    KeyFixture f;
    f.key.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
    f.rsaPublicKey = RsaPublicKeyBytes(f.key.get());
    BIGNUM* n = nullptr;
    // OpenSSL allocates the number because n starts as null, hence the BN_free below. BN_num_bytes
    // counts no leading zero, so a 1024-bit modulus fills exactly 128 bytes.
    EVP_PKEY_get_bn_param(f.key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    f.modulus.resize(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, f.modulus.data());
    BN_free(n);
    return f;
}

const KeyFixture& Rsa1024()
{
    // The key is made on the first call and shared afterwards. Tests rely on that: they take the
    // modulus, the DER form and the signing key from separate calls and expect them to match.
    static KeyFixture f = RsaOf(1024);
    return f;
}

// The two leading zeros fill the type and zone fields, which the round trip test expects back as
// 0.
datetime_struct Date(int y, int mo, int d, int h, int mi, int s) { return datetime_struct{0, 0, y, mo, d, h, mi, s}; }

// Seconds since the epoch computed by the C library in UTC.
uint32_t UtcSeconds(const datetime_struct& t)
{
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so June 2016 becomes 116 and 5.
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // timegm reads the fields as UTC, where mktime would apply the local zone and hide the very
    // shift these tests look for.
    return static_cast<uint32_t>(timegm(&tm));
}

uint32_t U32At(const Bytes& b, size_t at)
{
    // Reads four bytes, highest first; the caller must make sure that they exist. Widening each
    // byte to uint32_t before shifting keeps a top byte of 0x80 or more out of the sign bit of an
    // int.
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// An info object with issuer CA, subject User, the validity and the 1024-bit key.
void Fill(C_QOR_WTLSCertInfo& info, const validity_struct& v, const Bytes& key)
{
    // These arrays end with this function while callers encode afterwards, so the setters have to
    // keep copies of their own. A failed ASSERT leaves just this helper, and the calling test goes
    // on.
    Bytes ca = Str("CA"), user = Str("User"), k = key;
    buffer_struct b1 = View(ca), b2 = View(user), kb = View(k);
    key_struct pub{};
    pub.keyType = 1;
    pub.keyValue = &kb;
    validity_struct copy = v;
    ASSERT_EQ(info.SetIssuer(&b1), 0);
    ASSERT_EQ(info.SetSubject(&b2), 0);
    ASSERT_EQ(info.SetValidity(&copy), 0);
    ASSERT_EQ(info.SetPublicKey(&pub), 0);
}

// Both dates fit the four-byte seconds field, so tests that use them unchanged cannot fail because
// of the dates.
const validity_struct kValidity{Date(2016, 6, 15, 10, 20, 30), Date(2026, 1, 1, 23, 59, 59)};

}  // namespace

TEST(WtlsCertInfo, StartValuesAndFixedFields)
{
    C_QOR_WTLSCertInfo info;
    EXPECT_EQ(info.GetVersion(), 1);
    EXPECT_EQ(info.GetSignAlgo(), 6);
    EXPECT_EQ(info.GetIssuerType(), 1);
    EXPECT_EQ(info.GetSubjectType(), 1);
    EXPECT_EQ(info.GetIssuerCharSet(), 4);
    EXPECT_EQ(info.GetSubjectCharSet(), 4);
    EXPECT_EQ(info.GetIssuer(), nullptr);
    EXPECT_EQ(info.GetValidity(), nullptr);
    EXPECT_EQ(info.GetPublicKey(), nullptr);

    // These four setters answer 0 yet change nothing, as the getters below show. A caller cannot
    // tell from the return value that the field is fixed.
    EXPECT_EQ(info.SetVersion(3), 0);
    EXPECT_EQ(info.SetSignAlgo(5), 0);
    EXPECT_EQ(info.SetIssuerType(2), 0);
    EXPECT_EQ(info.SetIssuerCharSet(5), 0);
    EXPECT_EQ(info.GetVersion(), 1);
    EXPECT_EQ(info.GetSignAlgo(), 6);
    EXPECT_EQ(info.GetIssuerType(), 1);
    EXPECT_EQ(info.GetIssuerCharSet(), 4);
    // The subject's character set does take a new value, unlike the issuer's.
    EXPECT_EQ(info.SetSubjectCharSet(99), 0);
    EXPECT_EQ(info.GetSubjectCharSet(), 99);

    key_struct dsa{};
    dsa.keyType = 4;
    // An unsupported key type and a missing key are told apart: -2 for the first, -5 for the
    // second.
    EXPECT_EQ(info.SetPublicKey(&dsa), -2);
    EXPECT_EQ(info.SetPublicKey(nullptr), -5);
    EXPECT_EQ(info.Encode(nullptr), -1) << "no validity";
}

TEST(WtlsCertInfo, ByteLayoutWithUtcDates)
{
    C_QOR_WTLSCertInfo info;
    Fill(info, kValidity, Rsa1024().rsaPublicKey);
    Bytes tbs = Encoded(info);
    ASSERT_FALSE(tbs.empty());
    // 01 is the version and 02 the signature algorithm, which the class itself reports as 6. The
    // issuer follows: type 01, character set 0004, length 02 and the letters "CA".
    EXPECT_EQ(Hex(Bytes(tbs.begin(), tbs.begin() + 8)), "0102010004024341");
    // Dates are seconds since 1970 UTC, whatever the machine's zone (the tests run in UTC+8).
    ASSERT_STREQ(getenv("TZ"), "Asia/Shanghai");
    EXPECT_EQ(U32At(tbs, 8), UtcSeconds(kValidity.notBefore));
    // The literal pins the value independently of UtcSeconds. Read as UTC+8 local time, the date
    // would come out 28800 seconds lower, at 1465957230.
    EXPECT_EQ(U32At(tbs, 8), 1465986030u);
    EXPECT_EQ(U32At(tbs, 12), UtcSeconds(kValidity.notAfter));
    // subject: 01 00 04 04 "User"; key type 2, parameter 0
    EXPECT_EQ(Hex(Bytes(tbs.begin() + 16, tbs.begin() + 24)), "0100040455736572");
    EXPECT_EQ(Hex(Bytes(tbs.begin() + 24, tbs.begin() + 26)), "0200");
    // A two-byte length of 3 and the public exponent 01 00 01, which is 65537.
    EXPECT_EQ(Hex(Bytes(tbs.begin() + 26, tbs.begin() + 31)), "0003010001");
    Bytes modulusField(tbs.begin() + 31, tbs.end());
    // Five bytes of exponent field end at offset 31, and the rest is the modulus: two length
    // bytes, one 00 and 128 bytes of number. The check also guards the iterator arithmetic below.
    ASSERT_EQ(modulusField.size(), 3u + 128u);
    // The length 0x0081 is 129 because it counts the leading 00. The fixture's modulus lacks that
    // byte, so the comparison starts three bytes in.
    EXPECT_EQ(Hex(Bytes(modulusField.begin(), modulusField.begin() + 3)), "008100");
    EXPECT_EQ(Bytes(modulusField.begin() + 3, modulusField.end()), Rsa1024().modulus);
}

TEST(WtlsCertInfo, RoundTripKeepsNamesUtcDatesAndKey)
{
    C_QOR_WTLSCertInfo info;
    // The first date is one second before a new year, so a zone shift would change the year as
    // well. The second is 2^31 seconds after 1970, one more than a signed 32-bit count can hold.
    validity_struct v{Date(1999, 12, 31, 23, 59, 59), Date(2038, 1, 19, 3, 14, 8)};
    Fill(info, v, Rsa1024().rsaPublicKey);
    Bytes tbs = Encoded(info);
    ASSERT_FALSE(tbs.empty());

    C_QOR_WTLSCertInfo back;
    ASSERT_EQ(DecodeBytes(back, tbs), 0);
    EXPECT_EQ(Of(back.GetIssuer()), Str("CA"));
    EXPECT_EQ(Of(back.GetSubject()), Str("User"));
    EXPECT_EQ(back.GetIssuerCharSet(), 4);
    ASSERT_NE(back.GetValidity(), nullptr);
    for (const auto& [got, want] : {std::pair{back.GetValidity()->notBefore, v.notBefore},
                                    std::pair{back.GetValidity()->notAfter, v.notAfter}}) {
        EXPECT_EQ(got.year, want.year);
        EXPECT_EQ(got.month, want.month);
        EXPECT_EQ(got.day, want.day);
        EXPECT_EQ(got.hour, want.hour) << "the hour must not move with the local zone";
        EXPECT_EQ(got.minute, want.minute);
        EXPECT_EQ(got.second, want.second);
        EXPECT_EQ(got.type, 0);
        EXPECT_EQ(got.zone, 0);
    }
    ASSERT_NE(back.GetPublicKey(), nullptr);
    EXPECT_EQ(back.GetPublicKey()->keyType, 1);
    EXPECT_EQ(Of(back.GetPublicKey()->keyValue), Rsa1024().rsaPublicKey);
    // OpenSSL reads the rebuilt RSAPublicKey.
    const unsigned char* p = back.GetPublicKey()->keyValue->data;
    // d2i_PublicKey moves the pointer it is given past the bytes it read. It gets the separate p
    // so that the data pointer inside the key record stays where it was.
    EVP_PKEY* k = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, back.GetPublicKey()->keyValue->len);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(k, Rsa1024().key.get()), 1);
    EVP_PKEY_free(k);
    // Encoding again gives the same bytes; copies are independent.
    EXPECT_EQ(Encoded(back), tbs);
    // Runs the copy constructor and then assignment, so the last comparison covers both ways of
    // copying.
    C_QOR_WTLSCertInfo copy(back);
    C_QOR_WTLSCertInfo assigned;
    assigned = copy;
    EXPECT_EQ(Encoded(assigned), tbs);
}

TEST(WtlsCertInfo, RefusedInputs)
{
    struct Case {
        const char* what;
        validity_struct validity;
        int bits;
        long expected;
    };
    // Each row breaks one thing and leaves the rest valid. 1969-12-31 23:59:59 would be second -1,
    // and four unsigned bytes run out in February 2106, before the 2107 date.
    const Case cases[] = {
        {"2048-bit modulus", kValidity, 2048, -1},
        {"date before 1970", {Date(1969, 12, 31, 23, 59, 59), kValidity.notAfter}, 1024, -1},
        {"date after 2106", {kValidity.notBefore, Date(2107, 1, 1, 0, 0, 0)}, 1024, -1},
        {"month 13", {Date(2016, 13, 1, 0, 0, 0), kValidity.notAfter}, 1024, -1},
        {"second 60", {Date(2016, 1, 1, 0, 0, 60), kValidity.notAfter}, 1024, -1},
    };
    static KeyFixture rsa2048 = RsaOf(2048);
    for (const auto& c : cases) {
        C_QOR_WTLSCertInfo info;
        // Fill asserts that the setters accept these values, so the refusal has to come from
        // Encode.
        Fill(info, c.validity, c.bits == 2048 ? rsa2048.rsaPublicKey : Rsa1024().rsaPublicKey);
        EXPECT_EQ(info.Encode(nullptr), c.expected) << c.what;
    }
    C_QOR_WTLSCertInfo noKey;
    validity_struct v = kValidity;
    noKey.SetValidity(&v);
    EXPECT_EQ(noKey.Encode(nullptr), -1);
    // A name longer than its one length byte.
    C_QOR_WTLSCertInfo longName;
    Fill(longName, kValidity, Rsa1024().rsaPublicKey);
    // The length byte reaches 255, so 256 letters are the shortest name that cannot be written.
    // SetIssuer replaces the "CA" that Fill put in.
    Bytes name(256, 'A');
    buffer_struct b = View(name);
    longName.SetIssuer(&b);
    EXPECT_EQ(longName.Encode(nullptr), -1);
}

TEST(WtlsCert, WholeCertificateAndSplit)
{
    C_QOR_WTLSCertInfo info;
    Fill(info, kValidity, Rsa1024().rsaPublicKey);
    Bytes tbs = Encoded(info);
    Bytes sig = Sign(Rsa1024().key.get(), tbs);
    // An RSA signature is as long as the modulus, 128 bytes for 1024 bits. The length 00 80
    // expected further down depends on it.
    ASSERT_EQ(sig.size(), 128u);

    C_QOR_WTLSCert cert;
    EXPECT_EQ(cert.GetSignAlgo(), 6);
    // Encode needs both parts: it answers -5 with neither of them set and again with the
    // to-be-signed part alone.
    EXPECT_EQ(cert.Encode(nullptr), -5);
    buffer_struct t = View(tbs), s = View(sig);
    cert.SetWTLSCertInfo(&t);
    EXPECT_EQ(cert.Encode(nullptr), -5) << "no signature";
    cert.SetWTLSSigned(&s);
    Bytes whole = Encoded(cert);
    // The certificate is the to-be-signed bytes, a two-byte signature length and the signature,
    // with no outer header. Decoding has to walk through the to-be-signed fields to find where the
    // signature starts.
    EXPECT_EQ(whole, sealtest::Cat({tbs, Bytes{0x00, 0x80}, sig}));

    C_QOR_WTLSCert back;
    ASSERT_EQ(DecodeBytes(back, whole), 0);
    EXPECT_EQ(Of(back.GetWTLSCertInfo()), tbs);
    EXPECT_EQ(Of(back.GetWTLSSigned()), sig);
    // The held to-be-signed bytes verify with OpenSSL against the signature.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit_ex(md, nullptr, "SHA1", nullptr, nullptr, Rsa1024().key.get(), nullptr), 1);
    Bytes heldTbs = Of(back.GetWTLSCertInfo()), heldSig = Of(back.GetWTLSSigned());
    EXPECT_EQ(EVP_DigestVerify(md, heldSig.data(), heldSig.size(), heldTbs.data(), heldTbs.size()), 1);
    EVP_MD_CTX_free(md);
}

TEST(WtlsCert, WrongVersionAndShortInputFailWithoutOutput)
{
    C_QOR_WTLSCertInfo info;
    Fill(info, kValidity, Rsa1024().rsaPublicKey);
    Bytes tbs = Encoded(info);
    // A two-byte signature is enough here, because the decoder splits the parts by length and does
    // not verify them.
    Bytes whole = sealtest::Cat({tbs, Bytes{0x00, 0x02, 0xAA, 0xBB}});
    Bytes v2 = whole;
    // The version is the first byte of the to-be-signed part and so of the whole certificate; both
    // decoders must refuse 2.
    v2[0] = 2;

    // Capturing starts before the failing calls and must be ended by GetCapturedStdout below,
    // which also returns the text to compare.
    testing::internal::CaptureStdout();
    C_QOR_WTLSCertInfo i2;
    C_QOR_WTLSCert c2;
    EXPECT_EQ(DecodeBytes(i2, v2), -1);
    EXPECT_EQ(DecodeBytes(c2, v2), -1);
    EXPECT_EQ(i2.Decode(0, whole.data()), -5);
    EXPECT_EQ(c2.Decode(5, nullptr), -5);
    EXPECT_EQ(DecodeBytes(c2, tbs), -1) << "no signature length";
    // The length field still says 2 while one byte is left, so the decoder must compare it with
    // the remaining input before taking the signature.
    EXPECT_EQ(DecodeBytes(c2, Bytes(whole.begin(), whole.end() - 1)), -1) << "signature cut short";
    C_QOR_WTLSCertInfo empty;
    EXPECT_EQ(empty.Encode(nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the library writes nothing to standard output";
}

TEST(WtlsCert, DecodersStayInsideDamagedInput)
{
    C_QOR_WTLSCertInfo info;
    Fill(info, kValidity, Rsa1024().rsaPublicKey);
    Bytes tbs = Encoded(info);
    Bytes whole = sealtest::Cat({tbs, Bytes{0x00, 0x04, 1, 2, 3, 4}});
    // Both decoders get the same damaged bytes, the inner one with the signature still attached.
    // An empty input is passed as a null pointer with length 0, which falls under the -5 answer.
    Fuzz(whole, [](const Bytes& b) {
        C_QOR_WTLSCert c;
        C_QOR_WTLSCertInfo i;
        Bytes copy = b;
        long rc = c.Decode(static_cast<long>(copy.size()), copy.empty() ? nullptr : copy.data());
        EXPECT_TRUE(rc == 0 || rc == -1 || rc == -5);
        rc = i.Decode(static_cast<long>(copy.size()), copy.empty() ? nullptr : copy.data());
        EXPECT_TRUE(rc == 0 || rc == -1 || rc == -5);
        // Damaged bytes may still decode. Encoding such an object must then cope with whatever
        // values it took in, so the result is not compared.
        if (rc == 0) Encoded(i);
    });
}
