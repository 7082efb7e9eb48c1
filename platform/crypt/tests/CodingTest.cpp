// Base64 strings and object coding (PKCS_UTC_TIME).
#include "CryptTestUtil.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>

using namespace crypttest;

namespace {

// The first call passes no buffer and gets the size to allocate, counting the terminating zero;
// the second writes the text and returns its length without it. The string starts filled with
// 0x7f, so the zero found at s[m] can only have been written by the call.
std::string Encode(const Bytes& data, DWORD flags) {
    DWORD n = 0;
    EXPECT_TRUE(CryptBinaryToStringA(data.data(), static_cast<DWORD>(data.size()), flags, nullptr, &n));
    std::string s(n, '\x7f');
    DWORD m = n;
    EXPECT_TRUE(CryptBinaryToStringA(data.data(), static_cast<DWORD>(data.size()), flags, s.data(), &m));
    EXPECT_EQ(n - 1, m);  // the size counts the zero, the length written does not
    EXPECT_EQ('\0', s[m]);
    s.resize(m);
    return s;
}

// Sizes the output with one call and fills it with a second. A false return leaves the last error
// of the failing call for the tests to read. skip and used go to the second call alone, so they
// keep their old values when sizing already fails.
bool Decode(const std::string& text, DWORD flags, Bytes& out, DWORD* skip = nullptr, DWORD* used = nullptr) {
    DWORD n = 0;
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), flags, nullptr, &n, nullptr, nullptr))
        return false;
    out.assign(n, 0);
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), flags, out.data(), &n, skip, used))
        return false;
    out.resize(n);
    return true;
}

// Gives the reference text on one line with no breaks. Every started group of 3 bytes takes 4
// characters, so 49 bytes give 4 * 17 = 68; the extra byte is for the zero that EVP_EncodeBlock
// writes but does not count in its result.
std::string OpenSslBase64(const Bytes& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Bytes run 3, 10, 17 and so on modulo 256. As 7 is odd, no value repeats within 256 bytes, so
// lost or swapped bytes show up in a comparison.
Bytes Counting(size_t n) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

TEST(Base64Test, LinesOfSixtyFourWithCrLfAfterEachLine) {
    // A full line of 64 characters holds 48 bytes, so 47, 48 and 49 lie around the first break and
    // 96 and 97 around the second. Sizes 1, 2 and 3 need two, one and no padding characters.
    for (size_t n : {0, 1, 2, 3, 47, 48, 49, 96, 97, 1000}) {
        Bytes data = Counting(n);
        std::string text = Encode(data, CRYPT_STRING_BASE64);
        std::string plain = OpenSslBase64(data);
        std::string expected;
        // The last line gets its CRLF even when it is short. For zero bytes the loop does not run,
        // and the expected text is empty, without a line end.
        for (size_t i = 0; i < plain.size(); i += 64) expected += plain.substr(i, 64) + "\r\n";
        EXPECT_EQ(expected, text) << n;
        Bytes back;
        ASSERT_TRUE(Decode(text, CRYPT_STRING_BASE64, back)) << n;
        EXPECT_EQ(data, back);
    }
    EXPECT_EQ(66u, Encode(Counting(48), CRYPT_STRING_BASE64).size());
    // 49 bytes make 68 characters: a full line of 64, then a line of 4, each with its CRLF.
    EXPECT_EQ(64u + 2 + 4 + 2, Encode(Counting(49), CRYPT_STRING_BASE64).size());
    EXPECT_EQ(OpenSslBase64(Counting(100)), Encode(Counting(100), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF));
}

TEST(Base64Test, CertificateHeaderForm) {
    Bytes data = Counting(49);
    std::string text = Encode(data, CRYPT_STRING_BASE64HEADER);
    std::string body = Encode(data, CRYPT_STRING_BASE64);
    EXPECT_EQ("-----BEGIN CERTIFICATE-----\r\n" + body + "-----END CERTIFICATE-----\r\n", text);

    Bytes back;
    // Starting at 99 shows that the call really stores both values.
    DWORD skip = 99, used = 99;
    std::string withLead = "leading text\n" + text;
    ASSERT_TRUE(Decode(withLead, CRYPT_STRING_BASE64HEADER, back, &skip, &used));
    EXPECT_EQ(data, back);
    // "leading text" and its newline are 13 characters, so skip is the offset of the BEGIN line.
    EXPECT_EQ(13u, skip);
    EXPECT_EQ(static_cast<DWORD>(CRYPT_STRING_BASE64HEADER), used);
    ASSERT_TRUE(Decode(withLead, CRYPT_STRING_BASE64_ANY, back, &skip, &used));
    EXPECT_EQ(data, back);
    // With no header lines to find, the ANY form settles on plain Base64 and reports that in used.
    ASSERT_TRUE(Decode(body, CRYPT_STRING_BASE64_ANY, back, &skip, &used));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_STRING_BASE64), used);
    // LF line ends decode as well.
    std::string lf = text;
    // Erasing one character at p drops the CR and keeps the LF. Each pass removes one pair, so the
    // loop ends when none is left.
    for (size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.erase(p, 1);
    ASSERT_TRUE(Decode(lf, CRYPT_STRING_BASE64HEADER, back));
    EXPECT_EQ(data, back);
    EXPECT_FALSE(Decode(body, CRYPT_STRING_BASE64HEADER, back));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
}

TEST(Base64Test, SizesAndRefusals) {
    Bytes data = Counting(10);
    DWORD n = 5;
    char small[5];
    EXPECT_FALSE(CryptBinaryToStringA(data.data(), 10, CRYPT_STRING_BASE64, small, &n));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    // 10 bytes give 16 characters, plus CRLF and the terminating zero: the refused call still
    // reports the whole size needed.
    EXPECT_EQ(16u + 2 + 1, n);

    Bytes out(3);
    n = 3;
    // A length of 0 means that the text ends at its zero. The 8 characters with one padding sign
    // hold 5 bytes, too many for the 3 offered.
    EXPECT_FALSE(CryptStringToBinaryA("AAECAwQ=", 0, CRYPT_STRING_BASE64, out.data(), &n, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(5u, n);

    // In turn: a lone character, data after padding, data after a finished final group, three
    // padding signs, characters outside the alphabet, and a control character after a valid group.
    for (const char* bad : {"A", "AB=C", "AB==AB", "A===", "@@@@", "QUJD\x01"}) {
        Bytes b;
        EXPECT_FALSE(Decode(bad, CRYPT_STRING_BASE64, b)) << bad;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError()) << bad;
    }
    Bytes b;
    // White space is skipped even inside a group of four: what remains is QUJD and RA==, which is
    // "ABC" and "D".
    ASSERT_TRUE(Decode(" QU\r\nJD\tRA== ", CRYPT_STRING_BASE64, b));
    EXPECT_EQ((Bytes{'A', 'B', 'C', 'D'}), b);
}

// Truncations and changes of valid texts decode or fail, never more.
TEST(Base64Test, DecoderSurvivesTruncationsAndMutations) {
    std::string text = Encode(Counting(200), CRYPT_STRING_BASE64HEADER);
    uint32_t seed = 99;
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        Bytes b;
        Decode(text.substr(0, cut), CRYPT_STRING_BASE64HEADER, b);
        Decode(text.substr(0, cut), CRYPT_STRING_ANY, b);
    }
    for (int i = 0; i < 500; ++i) {
        std::string t = text;
        // The fixed seed and the wrapping 32-bit arithmetic give the same changes on every run.
        // Each round starts from a new copy of the text, so one position at most differs.
        seed = seed * 1103515245 + 12345;
        t[(seed >> 8) % t.size()] = static_cast<char>(seed >> 24);
        Bytes b;
        Decode(t, CRYPT_STRING_BASE64HEADER, b);
        Decode(t, CRYPT_STRING_BASE64, b);
    }
}

// ---- PKCS_UTC_TIME ----------------------------------------------------------------------------

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// FILETIME counts units of 100 ns from 1601, which is 11644473600 seconds before 1970. secs must
// not be below -11644473600, which gives a FILETIME of zero; anything lower would wrap to a huge
// unsigned value.
FILETIME FromUnix(int64_t secs) {
    uint64_t t = static_cast<uint64_t>(secs + 11644473600LL) * 10000000ULL;
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

int64_t ToUnix(const FILETIME& ft) {
    uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<int64_t>(t / 10000000ULL) - 11644473600LL;
}

// Wraps the text in tag 0x17 (UTCTime) and a one-byte length, without looking at the text, so
// malformed times can be wrapped too. The one-byte length form holds only below 128 characters.
Bytes UtcDer(const char* text) {
    Bytes der = {0x17, static_cast<uint8_t>(strlen(text))};
    der.insert(der.end(), text, text + strlen(text));
    return der;
}

struct UtcCase {
    int64_t secs;
    const char* text;
};

// The year has two digits: 50 to 99 mean 19xx and 00 to 49 mean 20xx. The table holds both ends of
// that range and the two seconds on either side of the change from 99 to 00.
const UtcCase kUtcCases[] = {
    {-631152000, "500101000000Z"},  // 1950-01-01 00:00:00, the first instant
    {2524607999, "491231235959Z"},  // 2049-12-31 23:59:59, the last
    {0, "700101000000Z"},
    {946684799, "991231235959Z"},
    {946684800, "000101000000Z"},
    {951782400, "000229000000Z"},   // 2000-02-29
    {1781870645, "260619120405Z"},
};

TEST(UtcTimeTest, EncodeAndDecodeTable) {
    for (const UtcCase& c : kUtcCases) {
        FILETIME ft = FromUnix(c.secs);
        DWORD n = 0;
        ASSERT_TRUE(CryptEncodeObject(kEnc, PKCS_UTC_TIME, &ft, nullptr, &n)) << c.text;
        Bytes der(n);
        ASSERT_TRUE(CryptEncodeObject(kEnc, PKCS_UTC_TIME, &ft, der.data(), &n));
        EXPECT_EQ(UtcDer(c.text), der) << c.text;
        // OpenSSL reads the same instant.
        const unsigned char* p = der.data();
        // d2i moves the pointer it is given past what it read, hence the separate p.
        ASN1_UTCTIME* t = d2i_ASN1_UTCTIME(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(nullptr, t);
        struct tm tm;
        ASSERT_EQ(1, ASN1_TIME_to_tm(t, &tm));
        // timegm takes the fields as UTC; mktime would make the result depend on the machine's
        // time zone.
        EXPECT_EQ(c.secs, static_cast<int64_t>(timegm(&tm))) << c.text;
        ASN1_UTCTIME_free(t);

        FILETIME back{};
        n = sizeof back;
        ASSERT_TRUE(CryptDecodeObject(kEnc, PKCS_UTC_TIME, der.data(), static_cast<DWORD>(der.size()), 0, &back, &n));
        EXPECT_EQ(sizeof(FILETIME), n);
        EXPECT_EQ(c.secs, ToUnix(back)) << c.text;
    }
    // The signing-time OID names the same coder.
    FILETIME ft = FromUnix(0);
    DWORD n = 0;
    EXPECT_TRUE(CryptEncodeObject(kEnc, szOID_RSA_signingTime, &ft, nullptr, &n));
    EXPECT_EQ(15u, n);
}

TEST(UtcTimeTest, RefusesTimesOutsideTheCentury) {
    // One second before 1950, the first second of 2050, the zero FILETIME (1601) and the start of
    // 2100, whose digits 00 would read back as 2000.
    for (int64_t secs : {-631152001LL, 2524608000LL, -11644473600LL, 4102444800LL}) {
        FILETIME ft = FromUnix(secs);
        DWORD n = 0;
        EXPECT_FALSE(CryptEncodeObject(kEnc, PKCS_UTC_TIME, &ft, nullptr, &n)) << secs;
        EXPECT_EQ(Hr(CRYPT_E_BAD_ENCODE), GetLastError());
    }
}

TEST(UtcTimeTest, DecodesOffsetsAndShortFormsAndRefusesBadOnes) {
    // An offset is subtracted from the written time: 08:00 at +0800 is midnight UTC, and 16:00 on
    // 31 December at -0800 is the midnight that follows. Seconds left out count as 0, so the last
    // entry is 59 seconds before the end of the range.
    struct {
        const char* text;
        int64_t secs;
    } good[] = {
        {"7001010000Z", 0},
        {"700101080000+0800", 0},
        {"691231160000-0800", 0},
        {"4912312359Z", 2524607940},
    };
    for (const auto& c : good) {
        Bytes der = UtcDer(c.text);
        FILETIME ft;
        DWORD n = sizeof ft;
        ASSERT_TRUE(CryptDecodeObject(kEnc, PKCS_UTC_TIME, der.data(), static_cast<DWORD>(der.size()), 0, &ft, &n))
            << c.text;
        EXPECT_EQ(c.secs, ToUnix(ft)) << c.text;
    }
    // Tag and length are right for each of these, so the refusal comes from the text: no zone,
    // month 13, day 32, 29 February 2001, hour 24, minute 60, a digit too many or too few, a
    // letter, an offset of 24 hours, a trailing space, and nothing.
    for (const char* bad : {"700101000000", "701301000000Z", "700132000000Z", "010229000000Z", "700101240000Z",
                            "700101006000Z", "7001010000000Z", "70010100000Z", "70010100000aZ", "700101000000+2400",
                            "700101000000Z ", ""}) {
        Bytes der = UtcDer(bad);
        FILETIME ft;
        DWORD n = sizeof ft;
        EXPECT_FALSE(CryptDecodeObject(kEnc, PKCS_UTC_TIME, der.data(), static_cast<DWORD>(der.size()), 0, &ft, &n))
            << bad;
        EXPECT_EQ(Hr(CRYPT_E_ASN1_CORRUPT), GetLastError()) << bad;
    }
    Bytes der = UtcDer("700101000000Z");
    // 0x18 is the tag of GeneralizedTime; length and text stay valid, so only the tag can be at
    // fault.
    der[0] = 0x18;
    FILETIME ft;
    DWORD n = sizeof ft;
    EXPECT_FALSE(CryptDecodeObject(kEnc, PKCS_UTC_TIME, der.data(), static_cast<DWORD>(der.size()), 0, &ft, &n));
    EXPECT_EQ(Hr(CRYPT_E_ASN1_BADTAG), GetLastError());
    der[0] = 0x17;
    // The length byte promises 13 characters but only 8 follow within the 10 bytes passed. The
    // right tag has to be back first, or the tag error would come instead.
    EXPECT_FALSE(CryptDecodeObject(kEnc, PKCS_UTC_TIME, der.data(), 10, 0, &ft, &n));
    EXPECT_EQ(Hr(CRYPT_E_ASN1_EOD), GetLastError());
    n = 4;
    EXPECT_FALSE(CryptDecodeObject(kEnc, PKCS_UTC_TIME, der.data(), static_cast<DWORD>(der.size()), 0, &ft, &n));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(8u, n);
}

TEST(UtcTimeTest, UnknownStructureTypesFailCleanly) {
    FILETIME ft = FromUnix(0);
    DWORD n = 0;
    EXPECT_FALSE(CryptEncodeObject(kEnc, reinterpret_cast<LPCSTR>(9999), &ft, nullptr, &n));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_FALSE(CryptEncodeObject(kEnc, "1.2.3.4.5", &ft, nullptr, &n));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // The same structure type is known under kEnc, so the lookup depends on the encoding type too.
    EXPECT_FALSE(CryptEncodeObject(PKCS_7_ASN_ENCODING, PKCS_UTC_TIME, &ft, nullptr, &n));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    Bytes der = UtcDer("700101000000Z");
    n = sizeof ft;
    EXPECT_FALSE(CryptDecodeObject(kEnc, reinterpret_cast<LPCSTR>(9999), der.data(), 15, 0, &ft, &n));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST(UtcTimeTest, DecoderSurvivesTruncationsAndMutations) {
    Bytes good = UtcDer("491231235959Z");
    // The full length is left out because it decodes; every shorter cut must fail, down to zero
    // bytes.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        FILETIME ft;
        DWORD n = sizeof ft;
        EXPECT_FALSE(CryptDecodeObject(kEnc, PKCS_UTC_TIME, good.data(), static_cast<DWORD>(cut), 0, &ft, &n));
    }
    uint32_t seed = 7;
    for (int i = 0; i < 2000; ++i) {
        Bytes bad = good;
        seed = seed * 1103515245 + 12345;
        // The change can hit tag, length or text. The result is not checked, as some changes, such
        // as one digit for another, leave a valid time.
        bad[(seed >> 8) % bad.size()] = static_cast<BYTE>(seed >> 24);
        FILETIME ft;
        DWORD n = sizeof ft;
        CryptDecodeObject(kEnc, PKCS_UTC_TIME, bad.data(), static_cast<DWORD>(bad.size()), 0, &ft, &n);
    }
}

}  // namespace
