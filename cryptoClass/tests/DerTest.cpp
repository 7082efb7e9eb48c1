// DER encoder and decoder: length forms, OBJECT IDENTIFIER and INTEGER against OpenSSL's own
// encodings, structure building, position walking, and a fuzz-style pass over truncations and
// mutations that must never read outside the input (each input lives in an exactly-sized heap
// buffer, so the address sanitizer sees any overrun).
#include "cryptoClass/QV_ASN1.h"
#include "cryptoClass/QV_ErrorCode.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The bytes are copied out, so a test can hold one result while it goes on to change or reuse the
// same encoder.
Bytes Output(const CQV_ASN1& a) { return Bytes(a.m_pbData, a.m_pbData + a.m_dwDataLen); }

// DER of an OpenSSL object through its i2d function.
template <typename T, typename F>
Bytes I2d(T* obj, F i2d)
{
    // A null pointer makes the i2d function allocate the buffer itself and hand it back here. That
    // buffer belongs to the caller and has to go back through OPENSSL_free.
    unsigned char* out = nullptr;
    const int n = i2d(obj, &out);
    EXPECT_GT(n, 0);
    // EXPECT_GT does not stop the function, so a failed encoding (zero or negative n) must still
    // give a valid range. It becomes an empty vector.
    Bytes b(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return b;
}

// The second argument 1 makes OBJ_txt2obj accept dotted numbers only, not object names. A text it
// refuses fails the expectation and yields an empty vector, and ASN1_OBJECT_free accepts the null
// pointer.
Bytes OpenSslOid(const char* text)
{
    ASN1_OBJECT* obj = OBJ_txt2obj(text, 1);
    EXPECT_NE(obj, nullptr) << text;
    Bytes b = obj ? I2d(obj, i2d_ASN1_OBJECT) : Bytes();
    ASN1_OBJECT_free(obj);
    return b;
}

Bytes OpenSslInteger(long value)
{
    ASN1_INTEGER* i = ASN1_INTEGER_new();
    ASN1_INTEGER_set(i, value);
    Bytes b = I2d(i, i2d_ASN1_INTEGER);
    ASN1_INTEGER_free(i);
    return b;
}

Bytes OpenSslOctetString(const Bytes& content)
{
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, content.data(), static_cast<int>(content.size()));
    Bytes b = I2d(s, i2d_ASN1_OCTET_STRING);
    ASN1_OCTET_STRING_free(s);
    return b;
}

// ---- Lengths --------------------------------------------------------------------------------

struct LengthCase {
    std::uint32_t contentLength;
    // Expected tag and length octets of a SEQUENCE with that much content. The OCTET STRING checks
    // use its size too, because both tags take one octet and the length octets are the same.
    Bytes sequenceHeader;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to describe the
// parameter, in place of a dump of the struct's raw bytes.
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.contentLength << " content bytes"; }

class DerLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(DerLengthTest, HeaderMatchesOpenSslAndReadsBack)
{
    const LengthCase& c = GetParam();
    Bytes content(c.contentLength);
    // The pattern runs 1, 8, 15 and so on, and repeats only after 256 bytes because 7 and 256
    // share no factor. Content shifted by a few bytes therefore compares unequal.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<unsigned char>(i * 7 + 1);

    CQV_ASN1 enc;
    ASSERT_EQ(enc.Sequence(content.data(), c.contentLength), 1);
    Bytes seq = Output(enc);
    ASSERT_EQ(seq.size(), c.sequenceHeader.size() + c.contentLength);
    EXPECT_EQ(Bytes(seq.begin(), seq.begin() + c.sequenceHeader.size()), c.sequenceHeader);

    // The encoder is reused on purpose: OctetString replaces the SEQUENCE built above instead of
    // adding to it, otherwise the comparison with OpenSSL's single element would fail.
    ASSERT_EQ(enc.OctetString(content.data(), c.contentLength), 1);
    Bytes octets = Output(enc);
    EXPECT_EQ(octets, OpenSslOctetString(content));

    CQV_ASN1Decode dec;
    const std::uint32_t n = static_cast<std::uint32_t>(octets.size());
    // getLength counts the header as well as the content. For 128 content bytes the header is 3
    // octets, so getLength gives 131, getContentLength 128 and getHeadLength 3.
    EXPECT_EQ(dec.getLength(octets.data(), n), n);
    EXPECT_EQ(dec.getContentLength(octets.data(), n), c.contentLength);
    EXPECT_EQ(dec.getHeadLength(octets.data(), n), c.sequenceHeader.size());
    // These two calls pass no input size, so the element handed in has to be complete.
    EXPECT_EQ(enc.getLength(octets.data()), n);
    EXPECT_EQ(enc.getHeadLength(octets.data()), c.sequenceHeader.size());
    EXPECT_EQ(enc.Check(octets.data(), n), 1);
    EXPECT_EQ(dec.Check(octets.data(), n), 1);
    ASSERT_EQ(dec.Decode(octets.data(), n), 1);
    EXPECT_EQ(dec.m_dwTag, 0x04u);
    EXPECT_EQ(Bytes(dec.m_pbContent, dec.m_pbContent + dec.m_dwContentLen), content);
}

// The sizes sit on both sides of each change of length form: 127 is the last to fit one octet, 128
// needs 81 80, 256 needs 82 01 00 and 65536 needs 83 01 00 00.
INSTANTIATE_TEST_SUITE_P(
    Lengths, DerLengthTest,
    ::testing::Values(LengthCase{1, {0x30, 0x01}}, LengthCase{127, {0x30, 0x7F}},
                      LengthCase{128, {0x30, 0x81, 0x80}}, LengthCase{255, {0x30, 0x81, 0xFF}},
                      LengthCase{256, {0x30, 0x82, 0x01, 0x00}},
                      LengthCase{65535, {0x30, 0x82, 0xFF, 0xFF}},
                      LengthCase{65536, {0x30, 0x83, 0x01, 0x00, 0x00}}));

// ---- OBJECT IDENTIFIER ----------------------------------------------------------------------

class DerOidTest : public ::testing::TestWithParam<const char*> {};

TEST_P(DerOidTest, EncodingEqualsOpenSslAndDecodesBack)
{
    // A std::string copy gives ObjectID a writable character buffer, which the const char*
    // parameter could not.
    std::string text = GetParam();
    CQV_ASN1 enc;
    ASSERT_EQ(enc.ObjectID(text.data()), 1);
    Bytes ours = Output(enc);
    EXPECT_EQ(ours, OpenSslOid(text.c_str()));

    // OpenSSL reads ours back to the same text.
    const unsigned char* p = ours.data();
    // d2i moves the pointer it is given past the element it read, which is why p is a separate
    // variable and not the vector's own pointer.
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(ours.size()));
    ASSERT_NE(obj, nullptr);
    char buf[128];
    // The final argument 1 forces the dotted form. With 0, OpenSSL would print a name for the
    // identifiers it knows and the comparison with the input text would fail.
    OBJ_obj2txt(buf, sizeof buf, obj, 1);
    ASN1_OBJECT_free(obj);
    EXPECT_EQ(std::string(buf), text);

    CQV_ASN1Decode dec;
    // The decoder reports failure as an empty string plus an error code, so both the text and the
    // zero code are checked.
    EXPECT_EQ(dec.ObjectID(ours.data(), static_cast<std::uint32_t>(ours.size())), text);
    EXPECT_EQ(dec.GetErrorCode(), 0u);
}

// The list covers the limits of the arc encoding. 4294967295 is the largest 32-bit arc and takes
// five octets (8F FF FF FF 7F). 2.39 gives a first octet of 2 * 40 + 39 = 119, and 0.9 gives 9.
INSTANTIATE_TEST_SUITE_P(Oids, DerOidTest,
                         ::testing::Values("1.2.840.113549.2.5", "2.5.4.3", "1.3.14.3.2.26",
                                           "1.2.840.113549.1.1.11", "1.2.156.10197.1.501",
                                           "1.2.840.113549.1.9.16.1.4", "0.9.2342.19200300.100.1.1",
                                           "1.2.4294967295", "2.39.1"));

TEST(DerOid, KnownBytesAndTextForms)
{
    CQV_ASN1 enc;
    char md5[] = "1.2.840.113549.2.5";
    ASSERT_EQ(enc.ObjectID(md5), 1);
    // The first two arcs share one octet, 1 * 40 + 2 = 42 = 0x2A. Later arcs are split into groups
    // of seven bits with the top bit set on all but the last: 840 = 6 * 128 + 72 becomes 86 48,
    // and 113549 becomes 86 F7 0D.
    EXPECT_EQ(Output(enc), (Bytes{0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}));

    char doubled[] = "1.2..3", plain[] = "1.2.3", trailing[] = "1.2.3.";
    ASSERT_EQ(enc.ObjectID(plain), 1);
    Bytes expected = Output(enc);
    // Empty arcs are skipped, so a doubled or a trailing point encodes to the same bytes as 1.2.3.
    ASSERT_EQ(enc.ObjectID(doubled), 1);
    EXPECT_EQ(Output(enc), expected);
    ASSERT_EQ(enc.ObjectID(trailing), 1);
    EXPECT_EQ(Output(enc), expected);

    char letter[] = "1.2.a";
    // A bad character is reported by the return value alone: the error code stays 0. A caller of
    // ObjectID therefore has to test the result, while a null text also sets QVERR_PARAM.
    EXPECT_EQ(enc.ObjectID(letter), 0);
    EXPECT_EQ(enc.GetErrorCode(), 0u);
    EXPECT_EQ(enc.ObjectID(nullptr), 0);
    EXPECT_EQ(enc.GetErrorCode(), QVERR_PARAM);
    char noPoint[] = "1", badFirst[] = "7.1";
    EXPECT_EQ(enc.ObjectID(noPoint), 0);
    EXPECT_EQ(enc.ObjectID(badFirst), 0);
}

TEST(DerOid, DecoderRefusesUnreadableForms)
{
    CQV_ASN1Decode dec;
    const Bytes cases[] = {
        {0x06, 0x02, 0x78, 0x01},  // first octet 120: a first arc of 3
        {0x06, 0x02, 0x2A, 0x86},  // the last octet announces another
        {0x04, 0x01, 0x2A},        // not an OBJECT IDENTIFIER
        {0x06, 0x00},              // no content
    };
    // Each case is taken by value because the array is const and ObjectID is handed a writable
    // pointer.
    for (Bytes c : cases) {
        EXPECT_EQ(dec.ObjectID(c.data(), static_cast<std::uint32_t>(c.size())), "");
        EXPECT_EQ(dec.GetErrorCode(), QVERR_DATA_INVALID);
    }
}

// ---- INTEGER --------------------------------------------------------------------------------

class DerIntegerTest : public ::testing::TestWithParam<int> {};

TEST_P(DerIntegerTest, EncodingEqualsOpenSsl)
{
    const int value = GetParam();
    CQV_ASN1 enc;
    ASSERT_EQ(enc.Integer(value), 1);
    Bytes ours = Output(enc);
    EXPECT_EQ(ours, OpenSslInteger(value));

    // OpenSSL reads ours back; non-negative values read back through Version as well.
    const unsigned char* p = ours.data();
    ASN1_INTEGER* i = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(ours.size()));
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(i), value);
    ASN1_INTEGER_free(i);
    if (value >= 0) {
        CQV_ASN1Decode dec;
        // The start value 0xDEAD (57005) is not among the tested integers, so an output that
        // Version left untouched cannot pass for a result.
        std::uint32_t read = 0xDEAD;
        ASSERT_EQ(dec.Version(ours.data(), static_cast<std::uint32_t>(ours.size()), &read), 1);
        EXPECT_EQ(read, static_cast<std::uint32_t>(value));
    }
}

// The values surround the points where two's complement needs one more octet: 127 is 7F but 128 is
// 00 80, and -128 is 80 but -129 is FF 7F. INT_MIN and INT_MAX both use four content octets.
INSTANTIATE_TEST_SUITE_P(Integers, DerIntegerTest,
                         ::testing::Values(0, 1, 2, 127, 128, 255, 256, 32767, 32768, 65536,
                                           0x7FFFFF, 0x800000, INT_MAX, -1, -127, -128, -129,
                                           -256, -32768, -32769, INT_MIN));

TEST(DerInteger, KnownBytesAndMagnitudes)
{
    CQV_ASN1 enc;
    ASSERT_EQ(enc.Integer(1), 1);
    EXPECT_EQ(Output(enc), (Bytes{0x02, 0x01, 0x01}));
    ASSERT_EQ(enc.Integer(128), 1);
    EXPECT_EQ(Output(enc), (Bytes{0x02, 0x02, 0x00, 0x80}));
    // Version writes an ordinary INTEGER, here 256 as the two content octets 01 00.
    ASSERT_EQ(enc.Version(256), 1);
    EXPECT_EQ(Output(enc), (Bytes{0x02, 0x02, 0x01, 0x00}));

    // A magnitude with its top bit set gets the 0x00 that OpenSSL's encoding of it has too.
    Bytes magnitude = {0xC3, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    ASSERT_EQ(enc.MultiByteInt(magnitude.data(), static_cast<std::uint32_t>(magnitude.size())), 1);
    // BN_bin2bn reads the bytes as a big-endian magnitude. The nine bytes begin with C3, so the
    // signed encoding has ten content octets. BN_to_ASN1_INTEGER makes a new object, hence the two
    // separate frees.
    BIGNUM* bn = BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr);
    ASN1_INTEGER* ai = BN_to_ASN1_INTEGER(bn, nullptr);
    EXPECT_EQ(Output(enc), I2d(ai, i2d_ASN1_INTEGER));
    ASN1_INTEGER_free(ai);
    BN_free(bn);
    // The 0x00 is always written, as given.
    unsigned char small[] = {0x05};
    ASSERT_EQ(enc.MultiByteInt(small, 1), 1);
    EXPECT_EQ(Output(enc), (Bytes{0x02, 0x02, 0x00, 0x05}));
    // For the same byte BigInteger adds no leading 0x00, which is the difference from MultiByteInt
    // just above.
    ASSERT_EQ(enc.BigInteger(small, 1), 1);
    EXPECT_EQ(Output(enc), (Bytes{0x02, 0x01, 0x05}));

    // Version reads one to four content octets only.
    CQV_ASN1Decode dec;
    // The element is complete and well formed, so it is the count of five content octets that
    // causes the refusal, not a truncation. The next input has a readable length and value but the
    // wrong tag.
    unsigned char five[] = {0x02, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05};
    std::uint32_t v = 0;
    EXPECT_EQ(dec.Version(five, sizeof five, &v), 0);
    EXPECT_EQ(dec.GetErrorCode(), QVERR_DATA_INVALID);
    unsigned char octets[] = {0x04, 0x01, 0x01};
    EXPECT_EQ(dec.Version(octets, sizeof octets, &v), 0);
    EXPECT_EQ(dec.GetErrorCode(), QVERR_DATA_INVALID);
}

// ---- Building structures --------------------------------------------------------------------

TEST(DerBuild, DigestStructureEqualsOpenSslDigestInfoWithoutParameters)
{
    Bytes digest(20);
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<unsigned char>(0xA0 + i);
    CQV_ASN1 enc;
    char sha1[] = "1.3.14.3.2.26";
    // The structure grows from the inside out. The OID takes 7 bytes, and Enclose wraps everything
    // built so far, giving 9. Append puts the 22-byte OCTET STRING behind it, and the second
    // Enclose covers both parts with 30 1F, 33 bytes in all. Swapping Append and the first Enclose
    // would pull the digest into the inner SEQUENCE.
    ASSERT_EQ(enc.ObjectID(sha1), 1);
    ASSERT_EQ(enc.Enclose(0x30), 1);
    ASSERT_EQ(enc.Append(0x04, digest.data(), static_cast<std::uint32_t>(digest.size())), 1);
    ASSERT_EQ(enc.Enclose(0x30), 1);

    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* dig = nullptr;
    // alg and dig point into sig and are not freed on their own; X509_SIG_free releases them,
    // together with the object that X509_ALGOR_set0 takes over.
    X509_SIG_getm(sig, &alg, &dig);
    // V_ASN1_UNDEF leaves the parameters out altogether. V_ASN1_NULL would add 05 00, which the
    // encoder's structure does not contain.
    X509_ALGOR_set0(alg, OBJ_txt2obj("1.3.14.3.2.26", 1), V_ASN1_UNDEF, nullptr);
    ASN1_OCTET_STRING_set(dig, digest.data(), static_cast<int>(digest.size()));
    EXPECT_EQ(Output(enc), I2d(sig, i2d_X509_SIG));
    X509_SIG_free(sig);
}

TEST(DerBuild, AppendInsertEncloseNull)
{
    CQV_ASN1 enc;
    unsigned char one[] = {0x01}, aa[] = {0xAA};
    ASSERT_EQ(enc.Append(0x04, aa, 1), 1);
    EXPECT_EQ(Output(enc), (Bytes{0x04, 0x01, 0xAA}));
    // Insert places the new element in front of what is already built, whereas Append places it
    // behind.
    ASSERT_EQ(enc.Insert(0x02, one, 1), 1);
    EXPECT_EQ(Output(enc), (Bytes{0x02, 0x01, 0x01, 0x04, 0x01, 0xAA}));
    unsigned char raw[] = {0x05, 0x00};
    // Tag 0 means that the bytes are already encoded: they are added as they stand, with no tag or
    // length written.
    ASSERT_EQ(enc.Append(0, raw, 2), 1);
    EXPECT_EQ(Output(enc), (Bytes{0x02, 0x01, 0x01, 0x04, 0x01, 0xAA, 0x05, 0x00}));

    // Failures keep what was built.
    Bytes before = Output(enc);
    EXPECT_EQ(enc.Append(0x04, nullptr, 0), 0);
    EXPECT_EQ(enc.GetErrorCode(), QVERR_PARAM);
    EXPECT_EQ(Output(enc), before);
    EXPECT_EQ(enc.Insert(0, aa, 0), 0);
    EXPECT_EQ(Output(enc), before);
    // The refused calls must not leave a temporary buffer behind in the object either.
    EXPECT_EQ(enc.m_pbTemp, nullptr);

    // Context and Null start afresh and drop the elements collected so far. The context number is
    // added to 0xA0, so 1 gives the tag A1.
    ASSERT_EQ(enc.Context(1, one, 1), 1);
    EXPECT_EQ(Output(enc), (Bytes{0xA1, 0x01, 0x01}));
    ASSERT_EQ(enc.Null(), 1);
    EXPECT_EQ(Output(enc), (Bytes{0x05, 0x00}));

    CQV_ASN1 empty;
    // With nothing built there is nothing to wrap, so Enclose fails instead of writing an empty 30
    // 00, and the object stays empty.
    EXPECT_EQ(empty.Enclose(0x30), 0);
    EXPECT_EQ(empty.GetErrorCode(), QVERR_PARAM);
    EXPECT_EQ(empty.m_dwDataLen, 0u);
    EXPECT_EQ(empty.Encode(0x04, aa, 0), 0);
    EXPECT_EQ(empty.GetErrorCode(), QVERR_PARAM);
}

TEST(DerBuild, CopiesOwnTheirBuffers)
{
    CQV_ASN1 a;
    unsigned char data[] = {1, 2, 3};
    ASSERT_EQ(a.OctetString(data, 3), 1);
    // SetTemp returns 0 on success, unlike the encoding members, which return 1.
    ASSERT_EQ(a.SetTemp(data, 3), 0u);
    CQV_ASN1 b(a);
    ASSERT_NE(b.m_pbData, a.m_pbData);
    ASSERT_NE(b.m_pbTemp, a.m_pbTemp);
    EXPECT_EQ(Output(b), Output(a));
    // Releasing the source shows that the copy is deep: with a shared pointer, b would now read
    // freed memory. The same is done below for assignment and for the decoder's content.
    a.FreeASN1Data();
    EXPECT_EQ(Output(b), (Bytes{0x04, 0x03, 1, 2, 3}));
    CQV_ASN1 c;
    c = b;
    b.FreeASN1Data();
    EXPECT_EQ(Output(c), (Bytes{0x04, 0x03, 1, 2, 3}));

    CQV_ASN1Decode d;
    ASSERT_EQ(d.Decode(c.m_pbData, c.m_dwDataLen), 1);
    CQV_ASN1Decode e(d);
    ASSERT_NE(e.m_pbContent, d.m_pbContent);
    d.FreeASN1Data();
    EXPECT_EQ(Bytes(e.m_pbContent, e.m_pbContent + e.m_dwContentLen), (Bytes{1, 2, 3}));
    EXPECT_EQ(e.m_dwTag, 0x04u);
}

// ---- Platform object coding ---------------------------------------------------------------

FILETIME FileTimeOf(std::int64_t unixSeconds)
{
    // A FILETIME counts units of 100 ns from 1601, and 11644473600 is the number of seconds from
    // there to 1970. Unix time 0 becomes 116444736000000000 ticks, split into the high half
    // 019DB1DE and the low half D53E8000.
    const std::uint64_t ticks = std::uint64_t(unixSeconds + 11644473600LL) * 10000000ULL;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

TEST(DerPlatform, UtcTimeEqualsOpenSslAndDecodesBack)
{
    // UTCTime has a two-digit year, where 50 to 99 mean 19xx and 00 to 49 mean 20xx. The last
    // value is the final second it can express.
    for (std::int64_t t : {0LL, 1709644029LL, 2524607999LL /* 2049-12-31 23:59:59 */}) {
        SCOPED_TRACE(t);
        FILETIME ft = FileTimeOf(t);
        CQV_ASN1 enc;
        std::uint32_t n = 0;
        const unsigned char* der = enc.UTCTimeEncode(&ft, &n);
        ASSERT_NE(der, nullptr) << enc.GetErrorCode();
        ASN1_UTCTIME* u = ASN1_UTCTIME_set(nullptr, static_cast<time_t>(t));
        EXPECT_EQ(Bytes(der, der + n), I2d(u, i2d_ASN1_UTCTIME));
        ASN1_UTCTIME_free(u);

        CQV_ASN1Decode dec;
        std::uint32_t m = 0;
        // The input is taken from the encoder's own members, which shows that UTCTimeEncode also
        // keeps its result in the object.
        const unsigned char* back = dec.CryptDecodeObjectData(enc.m_pbData, enc.m_dwDataLen, &m,
                                                              PKCS_UTC_TIME, 0,
                                                              X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
        ASSERT_NE(back, nullptr) << dec.GetErrorCode();
        ASSERT_EQ(m, sizeof(FILETIME));
        FILETIME got;
        // The decoded structure arrives as a byte pointer, so it is copied into a real FILETIME
        // instead of being read through a cast.
        std::memcpy(&got, back, sizeof got);
        EXPECT_EQ(got.dwLowDateTime, ft.dwLowDateTime);
        EXPECT_EQ(got.dwHighDateTime, ft.dwHighDateTime);
    }
}

TEST(DerPlatform, FailuresKeepThePlatformCode)
{
    CQV_ASN1 enc;
    std::uint32_t n = 0;
    EXPECT_EQ(enc.UTCTimeEncode(nullptr, &n), nullptr);
    EXPECT_EQ(enc.GetErrorCode(), QVERR_PARAM);
    // 2050 has no UTCTime: the platform refuses and its code is kept.
    FILETIME late = FileTimeOf(2524608000LL);
    // Clearing the thread's last error first ensures that a nonzero code afterwards comes from
    // this call and not from an earlier one.
    SetLastError(0);
    EXPECT_EQ(enc.UTCTimeEncode(&late, &n), nullptr);
    EXPECT_NE(enc.GetErrorCode(), 0u);
    EXPECT_EQ(enc.GetErrorCode(), GetLastError());

    CQV_ASN1Decode dec;
    // Tag and length are correct for three content bytes, so the refusal concerns the text, which
    // is no time.
    unsigned char junk[] = {0x17, 0x03, 'x', 'y', 'z'};
    EXPECT_EQ(dec.CryptDecodeObjectData(junk, sizeof junk, &n, PKCS_UTC_TIME, 0,
                                        X509_ASN_ENCODING | PKCS_7_ASN_ENCODING),
              nullptr);
    EXPECT_NE(dec.GetErrorCode(), 0u);
    EXPECT_EQ(dec.CryptDecodeObjectData(nullptr, 5, &n, PKCS_UTC_TIME, 0, X509_ASN_ENCODING),
              nullptr);
    EXPECT_EQ(dec.GetErrorCode(), QVERR_PARAM);
}

// ---- Checking and walking -------------------------------------------------------------------

TEST(DerRead, CheckAndPositions)
{
    CQV_ASN1 enc;
    // The indefinite form is legal in BER but not in DER, so Check refuses it even though the end
    // marker is present.
    unsigned char indefinite[] = {0x30, 0x80, 0x00, 0x00};
    EXPECT_EQ(enc.Check(indefinite, 4), 0);
    unsigned char octets[] = {0x04, 0x02, 0xAA, 0xBB, 0x00};
    EXPECT_EQ(enc.Check(octets, 4), 1);
    // Check wants the element to fill the input exactly. Header and content make 4 bytes, so a
    // size of 5 leaves one byte over and fails.
    EXPECT_EQ(enc.Check(octets, 5), 0);
    EXPECT_EQ(enc.Check(nullptr, 4), 0);
    EXPECT_EQ(enc.GetErrorCode(), QVERR_PARAM);
    // On failure the error code itself comes back as the length, so a caller has to consult
    // GetErrorCode before using the number.
    EXPECT_EQ(enc.getLength(nullptr), QVERR_PARAM);

    CQV_ASN1Decode dec;
    EXPECT_EQ(dec.getType(octets), 0x04);
    EXPECT_EQ(dec.getType(nullptr), 0);
    EXPECT_EQ(dec.Check(octets, 4), 1);
    EXPECT_EQ(dec.Check(octets, 5), 0);

    // SEQUENCE { OCTET STRING 03 .., [0] { INTEGER 5 } }
    unsigned char seq[] = {0x30, 0x0A, 0x04, 0x03, 0x01, 0x02, 0x03, 0xA0, 0x03, 0x02, 0x01, 0x05};
    const std::uint32_t n = sizeof seq;
    std::uint32_t tag = 0;
    // Both position functions return a distance from the given offset, not an absolute position.
    // getSubPosition steps into a SEQUENCE or [0] by returning its header size, 2 at offsets 0 and
    // 7, but passes over the OCTET STRING at offset 2 whole, 5 bytes.
    EXPECT_EQ(dec.getSubPosition(seq, n, 0, &tag), 2u);
    EXPECT_EQ(tag, 0x30u);
    EXPECT_EQ(dec.getSubPosition(seq, n, 2, &tag), 5u);
    EXPECT_EQ(tag, 0x04u);
    EXPECT_EQ(dec.getSubPosition(seq, n, 7, &tag), 2u);
    EXPECT_EQ(tag, 0xA0u);
    // getNextPosition passes over the whole element even when it is a container: 2 + 3 = 5 for the
    // [0], and all 12 bytes for the outer SEQUENCE.
    EXPECT_EQ(dec.getNextPosition(seq, n, 7, &tag), 5u);
    EXPECT_EQ(dec.getNextPosition(seq, n, 0, &tag), n);
    EXPECT_EQ(dec.GetErrorCode(), 0u);
    std::uint32_t v = 0;
    ASSERT_EQ(dec.Version(seq + 9, n - 9, &v), 1);
    EXPECT_EQ(v, 5u);
    ASSERT_EQ(dec.Sequence(seq, n), 1);
    EXPECT_EQ(dec.m_dwContentLen, 10u);
    EXPECT_EQ(dec.BitString(seq, n), 0);
    EXPECT_EQ(dec.GetErrorCode(), QVERR_DATA_INVALID);

    // Positions at or past the end, and elements running past it, give -6001 as the position.
    EXPECT_EQ(dec.getNextPosition(seq, n, n, &tag), QVERR_DATA_INVALID);
    EXPECT_EQ(dec.getSubPosition(seq, n - 1, 0, &tag), QVERR_DATA_INVALID);
    EXPECT_EQ(dec.GetErrorCode(), QVERR_DATA_INVALID);
    EXPECT_EQ(dec.getNextPosition(nullptr, n, 0, &tag), QVERR_PARAM);
}

TEST(DerRead, LengthFieldsBeyondTheInputAreRefused)
{
    CQV_ASN1Decode dec;
    const Bytes cases[] = {
        {0x04, 0x05, 0x01, 0x02},              // content runs past the end
        {0x04, 0x82, 0x01},                    // length octets run past the end
        {0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},  // five length octets
        {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},        // 4 GiB announced
        {0x30, 0x80, 0x05, 0x00, 0x00, 0x00},  // indefinite length
        {0x04},                                // tag alone
    };
    // The 4 GiB case guards the arithmetic: its 6 header octets plus 0xFFFFFFFF would wrap to 5 in
    // 32 bits and seem to fit the 7-byte input.
    for (const Bytes& c : cases) {
        auto buf = std::make_unique<unsigned char[]>(c.size());
        std::memcpy(buf.get(), c.data(), c.size());
        const std::uint32_t n = static_cast<std::uint32_t>(c.size());
        EXPECT_EQ(dec.Decode(buf.get(), n), 0);
        EXPECT_EQ(dec.GetErrorCode(), QVERR_DATA_INVALID);
        // The decoder is reused for every case, and after each refusal it must hold no content
        // pointer.
        EXPECT_EQ(dec.m_pbContent, nullptr);
        EXPECT_EQ(dec.getLength(buf.get(), n), QVERR_DATA_INVALID);
        EXPECT_EQ(dec.Check(buf.get(), n), 0);
        std::uint32_t tag = 0;
        EXPECT_EQ(dec.getNextPosition(buf.get(), n, 0, &tag), QVERR_DATA_INVALID);
    }
}

// ---- Fuzz-style pass ------------------------------------------------------------------------

// Runs every reading member over one input and checks that what they report stays inside it.
void ReadEverything(const unsigned char* data, std::uint32_t n)
{
    unsigned char* p = const_cast<unsigned char*>(data);
    CQV_ASN1Decode dec;
    if (dec.Decode(p, n)) {
        // The sum is formed in 64 bits so that a huge reported length cannot wrap and pass. The 2
        // is the smallest possible header, one tag and one length octet.
        ASSERT_LE(std::uint64_t(dec.m_dwContentLen) + 2, n);
        ASSERT_NE(dec.m_pbContent, nullptr);
    } else {
        ASSERT_NE(dec.GetErrorCode(), 0u);
    }
    const std::uint32_t total = dec.getLength(p, n);
    // The length is meaningful only with a zero error code, since a failed call returns the code
    // in its place.
    if (dec.GetErrorCode() == 0) {
        ASSERT_LE(total, n);
    }
    // The results of the calls from here to the walk are ignored, because a refusal is as good as
    // an answer for arbitrary bytes. They are made for the memory they touch.
    dec.getContentLength(p, n);
    dec.getHeadLength(p, n);
    dec.Check(p, n);
    std::uint32_t v = 0;
    dec.Version(p, n, &v);
    dec.BitString(p, n);
    dec.Sequence(p, n);
    dec.ObjectID(p, n);
    CQV_ASN1 enc;
    enc.Check(p, n);
    enc.getLength(p, n);

    // Walk the whole input, stepping into every SEQUENCE and [0]; each step is at least two
    // bytes, so the walk ends.
    std::uint32_t offset = 0;
    while (offset < n) {
        std::uint32_t tag = 0;
        const std::uint32_t step = dec.getSubPosition(p, n, offset, &tag);
        if (dec.GetErrorCode() != 0)
            break;
        ASSERT_GE(step, 2u);
        ASSERT_LE(std::uint64_t(offset) + step, n);
        // Whatever getSubPosition accepted at this offset, getNextPosition must accept too, and
        // the full element must also end inside the input.
        const std::uint32_t next = dec.getNextPosition(p, n, offset, &tag);
        ASSERT_EQ(dec.GetErrorCode(), 0u);
        ASSERT_LE(std::uint64_t(offset) + next, n);
        if (tag == QV_ASN1_OID)
            dec.ObjectID(p + offset, n - offset);
        if (tag == QV_ASN1_INTEGER)
            dec.Version(p + offset, n - offset, &v);
        // Advancing by step and not by next is what leads the walk into the children of a
        // container.
        offset += step;
    }
}

// Copies an input into a heap buffer of exactly its size (none for an empty one).
void ReadInExactBuffer(const Bytes& input)
{
    if (input.empty()) {
        CQV_ASN1Decode dec;
        // An empty input counts as a parameter error, not as invalid data, so it is checked here
        // and never reaches ReadEverything.
        EXPECT_EQ(dec.Decode(nullptr, 0), 0);
        EXPECT_EQ(dec.GetErrorCode(), QVERR_PARAM);
        return;
    }
    auto buf = std::make_unique<unsigned char[]>(input.size());
    std::memcpy(buf.get(), input.data(), input.size());
    ReadEverything(buf.get(), static_cast<std::uint32_t>(input.size()));
}

std::vector<Bytes> SampleInputs()
{
    std::vector<Bytes> inputs;
    // A digest structure.
    {
        CQV_ASN1 enc;
        char oid[] = "2.16.840.1.101.3.4.2.1";
        unsigned char digest[32] = {0x11, 0x22};
        enc.ObjectID(oid);
        enc.Append(0x05, nullptr, 0);  // refused; keeps the OID
        // The two bytes are a finished NULL element, added raw under tag 0. The length is given
        // explicitly because the literal contains a zero byte. With the 11-byte OID the inner
        // SEQUENCE comes to 15 bytes and the whole sample to 51.
        enc.Append(0, const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("\x05\x00")), 2);
        enc.Enclose(0x30);
        enc.Append(0x04, digest, sizeof digest);
        enc.Enclose(0x30);
        inputs.push_back(Output(enc));
    }
    // A status-like reply: SEQUENCE { SEQUENCE { INTEGER 0 }, [0] { OCTET STRING of 300 bytes },
    // BIT STRING }, long-form lengths inside.
    {
        CQV_ASN1 enc;
        Bytes big(300, 0x5A);
        unsigned char bits[] = {0x00, 0xF0};
        enc.Integer(0);
        enc.Enclose(0x30);
        CQV_ASN1 inner;
        inner.OctetString(big.data(), static_cast<std::uint32_t>(big.size()));
        inner.Enclose(0xA0);
        // inner is already encoded, so it goes in under tag 0. Its 300 bytes need the long form
        // twice, 04 82 01 2C and then A0 82 01 30, which makes 308 bytes.
        enc.Append(0, inner.m_pbData, inner.m_dwDataLen);
        enc.Append(0x03, bits, sizeof bits);
        enc.Enclose(0x30);
        inputs.push_back(Output(enc));
    }
    // A certificate made by OpenSSL: nested SEQUENCEs, [0], BIT STRING, long-form lengths.
    {
        // Key, validity times and signature are new on each run, so a failure on this sample may
        // not recur with the same bytes.
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* x = X509_new();
        // The value 2 stands for version 3. It is written out inside an explicit [0], whereas the
        // default version 1 would be omitted and the sample would lose that element.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 0x2A);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 60);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("der fuzz"), -1, -1, 0);
        X509_set_issuer_name(x, X509_get_subject_name(x));
        X509_set_pubkey(x, key);
        // Signing comes last because the signature covers all the fields set above.
        X509_sign(x, key, EVP_sha256());
        inputs.push_back(I2d(x, i2d_X509));
        X509_free(x);
        EVP_PKEY_free(key);
    }
    inputs.push_back(OpenSslOid("1.2.840.113549.1.9.16.1.4"));
    inputs.push_back(OpenSslInteger(-129));
    return inputs;
}

TEST(DerFuzz, EveryTruncationIsRefusedWithinTheBuffer)
{
    for (const Bytes& input : SampleInputs()) {
        ReadInExactBuffer(input);
        for (std::size_t len = 0; len < input.size(); ++len) {
            SCOPED_TRACE(len);
            Bytes cut(input.begin(), input.begin() + len);
            ReadInExactBuffer(cut);
            // Length 0 gives QVERR_PARAM, which ReadInExactBuffer has already checked; the
            // expectations below apply to cuts of at least one byte.
            if (len == 0)
                continue;
            // The outer element no longer fits: it is refused.
            auto buf = std::make_unique<unsigned char[]>(len);
            std::memcpy(buf.get(), cut.data(), len);
            CQV_ASN1Decode dec;
            EXPECT_EQ(dec.Decode(buf.get(), static_cast<std::uint32_t>(len)), 0);
            EXPECT_EQ(dec.GetErrorCode(), QVERR_DATA_INVALID);
            EXPECT_EQ(dec.Check(buf.get(), static_cast<std::uint32_t>(len)), 0);
        }
    }
}

TEST(DerFuzz, SingleByteMutationsStayWithinTheBuffer)
{
    // The values are chosen to turn a byte into another tag, a short length or one of the length
    // forms 80 to 85, including the refused ones.
    const unsigned char values[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x06, 0x30, 0x7F, 0x80,
                                    0x81, 0x82, 0x83, 0x84, 0x85, 0xA0, 0xFE, 0xFF};
    for (const Bytes& input : SampleInputs()) {
        for (std::size_t i = 0; i < input.size(); ++i) {
            for (unsigned char v : values) {
                Bytes mutated = input;
                mutated[i] = v;
                ReadInExactBuffer(mutated);
                // XOR reaches values outside the list: 0x80 flips the top bit and 0xFF inverts the
                // byte. Both passes together give 34 inputs per position. None is expected to be
                // refused as such, since a change inside content can leave the structure valid;
                // the assertions are those in ReadEverything.
                mutated[i] = static_cast<unsigned char>(input[i] ^ v);
                ReadInExactBuffer(mutated);
            }
        }
    }
}

}  // namespace
