// The text converters CQV_CodeChange and CLdapCodeChange: GBK and UTF-8 both ways in every UTF-8
// form, inputs that end inside a character (given in buffers of their exact size, so the
// sanitizers see any read past them), percent-unescaping, Base64 beside OpenSSL's and PEM.
// Texts are written as bytes: the test does not depend on how its source is compiled.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "QV_CodeChange.h"

namespace {

// The text in a heap block of exactly its size (no terminator after it).
std::unique_ptr<char[]> Exact(const std::string& s) {
    // An empty text still gets a block of one byte, so the pointer handed to a converter is never
    // a zero-length allocation.
    std::unique_ptr<char[]> p(new char[s.empty() ? 1 : s.size()]);
    std::copy(s.begin(), s.end(), p.get());
    return p;
}

std::string OpenSslBase64(const std::string& bytes) {
    // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a terminating
    // zero, hence the extra 1. For 49 bytes this is 4 * 17 + 1 = 69, cut to the returned 68 below.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// One text in both encodings. The test converts it in each direction, so both fields must name the
// same characters and have an exact counterpart in the other encoding.
struct Pair {
    std::string gbk, utf8;
    const char* why;
};

const Pair kPairs[] = {
    {"\xD6\xD0", "\xE4\xB8\xAD", "U+4E2D"},
    {"abc 123", "abc 123", "ASCII unchanged"},
    {"\xA8\xA6", "\xC3\xA9", "e acute: two UTF-8 bytes, not three"},
    {"\xA6\xC1", "\xCE\xB1", "Greek alpha: two UTF-8 bytes"},
    {"a\xD6\xD0z\xB9\xFA", "a\xE4\xB8\xADz\xE5\x9B\xBD", "mixed"},
};

TEST(CodeChange, GbkAndUtf8BothWays) {
    for (const Pair& p : kPairs) {
        // The returned pointers are not freed here: they belong to the converter. Each result is
        // checked or copied before the same object converts again, and new code should keep to
        // that order.
        CQV_CodeChange c;
        std::uint32_t n = 0;
        auto in = Exact(p.gbk);
        const char* u = c.AnsiToUtf8(in.get(), static_cast<std::uint32_t>(p.gbk.size()), &n);
        ASSERT_NE(u, nullptr) << p.why;
        EXPECT_EQ(std::string(u, n), p.utf8) << p.why;
        // The length leaves out the terminating zero, but the converter still writes one right
        // after the text.
        EXPECT_EQ(u[n], 0) << p.why;
        auto back = Exact(p.utf8);
        const char* g = c.Utf8ToAnsi(back.get(), static_cast<std::uint32_t>(p.utf8.size()), &n);
        ASSERT_NE(g, nullptr) << p.why;
        EXPECT_EQ(std::string(g, n), p.gbk) << p.why;
        EXPECT_EQ(c.GetErrorCode(), 0);

        CLdapCodeChange l;
        const char* lu = l.AnsiToUtf8(in.get(), static_cast<std::uint32_t>(p.gbk.size()));
        ASSERT_NE(lu, nullptr);
        // These calls report no length, so the result is read up to its terminating zero.
        EXPECT_EQ(std::string(lu), p.utf8) << p.why;
        const char* lg = l.Utf8ToAnsi(back.get(), static_cast<std::uint32_t>(p.utf8.size()));
        ASSERT_NE(lg, nullptr);
        EXPECT_EQ(std::string(lg), p.gbk) << p.why;
    }
}

TEST(CodeChange, FourByteUtf8IsReadWhole) {
    CQV_CodeChange c;
    const std::string text = "a\xF0\x9F\x98\x80\xE4\xB8\xAD";  // U+1F600 (not in GBK), U+4E2D
    auto in = Exact(text);
    std::uint32_t n = 0;
    const char* g = c.Utf8ToAnsi(in.get(), static_cast<std::uint32_t>(text.size()), &n);
    ASSERT_NE(g, nullptr);
    // The four bytes of U+1F600 become a single question mark and the three of U+4E2D become D6
    // D0, so 8 input bytes give 4. A reader that stepped wrongly over the first character would
    // spoil the second.
    EXPECT_EQ(std::string(g, n), "a?\xD6\xD0") << "one replacement for the whole character, the next one intact";
}

TEST(CodeChange, BrokenInputFailsWithinItsBounds) {
    struct Case {
        std::string text;
        bool utf8;
        const char* why;
    } cases[] = {
        {"\xE4\xB8", true, "a three-byte character cut after two"},
        {"ab\xF0\x9F\x98", true, "a four-byte character cut after three"},
        {"\xC3", true, "a lone lead byte at the end"},
        {"\x80z", true, "a continuation byte first"},
        {"\xED\xA0\x80", true, "a surrogate"},
        {"\xC0\xAF", true, "an overlong form"},
        {"z\xD6", false, "a GBK lead byte at the end"},
        {"\xFF\xFF", false, "no GBK character"},
    };
    for (const Case& c : cases) {
        // The block ends with the last byte of the broken character, so a converter that trusts
        // the lead byte and reads on leaves the allocation.
        auto in = Exact(c.text);
        const auto n = static_cast<std::uint32_t>(c.text.size());
        CQV_CodeChange q;
        std::uint32_t out = 5;
        EXPECT_EQ(c.utf8 ? q.Utf8ToAnsi(in.get(), n, &out) : q.AnsiToUtf8(in.get(), n, &out), nullptr) << c.why;
        // Malformed text is reported with the Windows code for an impossible conversion, whereas a
        // missing input, tested after the loop, gives the library's own -6002.
        EXPECT_EQ(q.GetErrorCode(), static_cast<std::int32_t>(ERROR_NO_UNICODE_TRANSLATION)) << c.why;
        EXPECT_NE(q.GetErrorMsg(), nullptr) << c.why;
        CLdapCodeChange l;
        EXPECT_EQ(c.utf8 ? l.Utf8ToAnsi(in.get(), n) : l.AnsiToUtf8(in.get(), n), nullptr) << c.why;
    }
    CQV_CodeChange q;
    // A null pointer with a length and a valid pointer with length 0 count as the same error.
    EXPECT_EQ(q.AnsiToUtf8(nullptr, 3), nullptr);
    EXPECT_EQ(q.GetErrorCode(), -6002);
    EXPECT_EQ(q.Utf8ToAnsi("x", 0), nullptr);
    EXPECT_EQ(q.GetErrorCode(), -6002);
}

TEST(CodeChange, Utf16Forms) {
    CQV_CodeChange c;
    std::uint32_t n = 0;
    // The literal is split because a hex escape takes every hex digit that follows: joined, \xD0a
    // would be read as one escape.
    auto in = Exact("\xD6\xD0" "a");
    const WCHAR* w = c.AnsiToUnicode(in.get(), 3, &n);
    ASSERT_NE(w, nullptr);
    // The length is in bytes without the terminator: two characters of two bytes each make 4.
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(w[0], 0x4E2D);
    EXPECT_EQ(w[1], u'a');
    EXPECT_EQ(w[2], 0);
    // The low byte of U+4E00 is zero, so in little-endian memory the text starts with a zero byte.
    // A test for emptiness that looks at one byte instead of a whole WCHAR would reject it.
    const WCHAR yi[] = {0x4E00, 0};
    const char* g = c.UnicodeToAnsi(yi, &n);
    ASSERT_NE(g, nullptr) << "a first character U+4E00 is no empty text";
    EXPECT_EQ(std::string(g, n), "\xD2\xBB");
    const WCHAR empty[] = {0};
    EXPECT_EQ(c.UnicodeToAnsi(empty, &n), nullptr);
    EXPECT_EQ(c.GetErrorCode(), -6002);
    CLdapCodeChange l;
    const char* lg = l.UnicodeToAnsi(yi, &n);
    ASSERT_NE(lg, nullptr);
    // The two classes count differently: for the same two GBK bytes CQV_CodeChange reports 2 and
    // CLdapCodeChange reports 3.
    EXPECT_EQ(n, 3u) << "with the terminating zero";
    // With 1 the two-byte character counts once, so the result is 3; with 0 the bytes are counted,
    // which gives 4.
    EXPECT_EQ(c.GetStrLength("\xD6\xD0" "ab", 1), 3);
    EXPECT_EQ(c.GetStrLength("\xD6\xD0" "ab", 0), 4);
    EXPECT_EQ(c.GetStrLength("", 1), -6002);
    EXPECT_EQ(c.GetWStrLength(yi), 1);
}

TEST(CodeChange, UrlDecode) {
    struct Case {
        const char* text;
        std::string decoded;
        const char* why;
    } cases[] = {
        {"%2F+%e4", std::string("/ \xE4"), "slash, blank, a byte in lower-case hex"},
        {"100%", "100%", "a trailing percent sign stays"},
        {"%4", "%4", "one digit only"},
        {"%zz%41", "%zzA", "no digits, then a byte"},
        {"a+b", "a b", "plus"},
        {"", "", "empty"},
    };
    for (const Case& c : cases) {
        // UrlDecode takes no length, so the terminator is added by hand and is the last byte of
        // the block. For "100%" and "%4" a decoder that fetched two digits unchecked would read
        // past it.
        auto in = Exact(std::string(c.text) + '\0');
        EXPECT_EQ(CQV_CodeChange::UrlDecode(in.get()), c.decoded) << c.why;
        EXPECT_EQ(CLdapCodeChange::UrlDecode(in.get()), c.decoded) << c.why;
    }
}

TEST(CodeChange, Base64BesideOpenSsl) {
    std::string bytes;
    // Multiplying by 37 wraps at 256 and spreads the values: i = 6 gives 222, i = 7 gives 259,
    // stored as 3. Bytes above 0x7F are therefore covered too.
    for (int i = 0; i < 49; ++i) bytes.push_back(static_cast<char>(i * 37));
    CQV_CodeChange c;
    std::uint32_t n = 0;
    // 48 bytes make exactly 64 characters, one full line, and no line break may follow a line that
    // ends the text.
    const char* t48 = c.EncodeBase64(reinterpret_cast<const unsigned char*>(bytes.data()), 48, &n, 1);
    ASSERT_NE(t48, nullptr);
    EXPECT_EQ(std::string(t48, n), OpenSslBase64(bytes.substr(0, 48))) << "64 characters, no line break";
    const char* t49 = c.EncodeBase64(reinterpret_cast<const unsigned char*>(bytes.data()), 49, &n, 1);
    ASSERT_NE(t49, nullptr);
    const std::string ref = OpenSslBase64(bytes);
    // 49 bytes make 68 characters. The break comes after the first 64 and adds two, hence the 70
    // below.
    EXPECT_EQ(std::string(t49, n), ref.substr(0, 64) + "\r\n" + ref.substr(64));
    EXPECT_EQ(n, 70u);
    const std::string lined = std::string(t49, n);
    const unsigned char* d = c.DecodeBase64(lined.data(), static_cast<std::uint32_t>(lined.size()), &n);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), n), bytes);
    auto cut = Exact("QUJD\r\nRA");  // "ABCD" with its padding missing
    // The decoder has to skip the line break and finish a short last group: QUJD gives ABC and RA
    // gives D.
    d = c.DecodeBase64(cut.get(), 8, &n);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), n), "ABCD");
    c.SetLineLength(0);
    EXPECT_EQ(c.Base64Size(48), 64u) << "a line length of 0 counts no breaks";
    // With the line length at 0 the 49 bytes encode to 68 characters without a break, in step with
    // what Base64Size counts.
    EXPECT_NE(c.EncodeBase64(reinterpret_cast<const unsigned char*>(bytes.data()), 49, &n, 1), nullptr);
    EXPECT_EQ(n, 68u);
    EXPECT_EQ(c.EncodeBase64(nullptr, 3, &n, 1), nullptr);
    EXPECT_EQ(c.GetErrorCode(), -6002);
    // An empty message makes SetError itself fail: the code 7 is not stored, and -6002 is both
    // returned and recorded.
    EXPECT_EQ(c.SetError("", 7), -6002);
    EXPECT_EQ(c.GetErrorCode(), -6002);
}

TEST(CodeChange, PemMarkers) {
    CQV_CodeChange c;
    const std::string body = "TUlJQg==";
    std::uint32_t n = 0;
    const char* pem = c.Base64ToPem(body.data(), static_cast<std::uint32_t>(body.size()), &n);
    ASSERT_NE(pem, nullptr);
    // The BEGIN and END CERTIFICATE markers take 27 and 25 characters, which leaves 6 of the 58
    // for what stands around them.
    EXPECT_EQ(n, body.size() + 58);
    // Text ahead of the BEGIN marker must not disturb the search, and PemToBase64 must leave it
    // out of the body.
    const std::string wrapped = "junk" + std::string(pem, n);
    int kind = 0;
    EXPECT_EQ(c.CheckPemMarkers(wrapped.data(), static_cast<std::uint32_t>(wrapped.size()), &kind), 1);
    EXPECT_EQ(kind, 3);
    const char* back = c.PemToBase64(wrapped.data(), static_cast<std::uint32_t>(wrapped.size()), &n);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back, n), body);
    const std::string endOnly = "abc\r\n-----END CERTIFICATE-----";
    EXPECT_EQ(c.CheckPemMarkers(endOnly.data(), static_cast<std::uint32_t>(endOnly.size()), &kind), 0);
    // The kind is filled in even when the check fails: 2 with the END marker alone, 3 above with
    // both.
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(c.PemToBase64(endOnly.data(), static_cast<std::uint32_t>(endOnly.size()), &n), nullptr);
    // On failure the length becomes 0xFFFFFFFF rather than 0, so a caller has to test the pointer
    // before using the length.
    EXPECT_EQ(n, 0xFFFFFFFFu);
    EXPECT_EQ(c.GetErrorCode(), -6001);
    const unsigned char bytes[] = {'M', 'I', 'I', 'B'};
    const char* cert = c.EncodeBase64Cert(bytes, 4, &n, 1, 1);
    ASSERT_NE(cert, nullptr);
    const std::string certText(cert, n);
    const unsigned char* decoded = c.DecodeBase64Cert(certText.data(), static_cast<std::uint32_t>(certText.size()), &n, 1);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded), n), "MIIB");
}

}  // namespace
