/*
 * Checks conversion between the ANSI code page, UTF-8 and UTF-16, and the bounded text formatting
 * of wvsprintfA. The same sample texts are held in each encoding, so a conversion is compared with
 * known bytes and not just with its own inverse. ToWide and ToBytes wrap the usual two calls, one
 * to ask for the size and one to convert. Error cases call the API directly, because they need the
 * exact return value and last error.
 */
#include <windows.h>
#include <winuser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <string>

namespace {

// "中文€" and U+1F600, known encodings.
const std::string kGbk = "\xd6\xd0\xce\xc4\x80";
// The same three characters take 5 bytes in GBK (2, 2 and 1 for the euro sign), 9 in UTF-8 and 3
// UTF-16 units.
const std::string kUtf8 = "\xe4\xb8\xad\xe6\x96\x87\xe2\x82\xac";
const std::u16string kUtf16 = u"\u4e2d\u6587\u20ac";
// One character above U+FFFF: four bytes in UTF-8, a surrogate pair in UTF-16.
const std::string kEmojiUtf8 = "\xf0\x9f\x98\x80";
const std::u16string kEmojiUtf16 = u"\xd83d\xde00";

// Passes an explicit length, so no terminator is counted. Empty input and a failed conversion both
// give an empty string.
std::u16string ToWide(UINT cp, const std::string& s, DWORD flags = 0) {
    int n = MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::u16string w(static_cast<size_t>(n), u'\0');
    // With n at 0 the second call would be another size query, not a conversion.
    if (n > 0) {
        EXPECT_EQ(MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), w.data(), n), n);
    }
    return w;
}

// usedDefault goes to both calls, so it ends with the answer of the last one. It must stay null
// for UTF-8, which rejects it.
std::string ToBytes(UINT cp, const std::u16string& w, BOOL* usedDefault = nullptr) {
    int n = WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, usedDefault);
    std::string s(static_cast<size_t>(n), '\0');
    if (n > 0) {
        EXPECT_EQ(WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, usedDefault), n);
    }
    return s;
}

}  // namespace

TEST(CodePage, AnsiIsGbk) {
    EXPECT_EQ(GetACP(), 936u);
    EXPECT_EQ(ToWide(CP_ACP, kGbk), kUtf16);
    EXPECT_EQ(ToWide(936, kGbk), kUtf16);
    EXPECT_EQ(ToBytes(CP_ACP, kUtf16), kGbk);
    // ASCII runs before, between and after the double-byte characters.
    EXPECT_EQ(ToWide(CP_ACP, "a/b " + kGbk + "c" + kGbk), u"a/b " + kUtf16 + u"c" + kUtf16);
    EXPECT_EQ(ToBytes(CP_ACP, u"a/b " + kUtf16 + u"c" + kUtf16), "a/b " + kGbk + "c" + kGbk);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, "ab\xd6", 3, nullptr, 0), 0);  // lead byte at the end
}

TEST(CodePage, Utf8RoundTripsWithSurrogatePairs) {
    EXPECT_EQ(ToWide(CP_UTF8, kUtf8 + kEmojiUtf8), kUtf16 + kEmojiUtf16);
    EXPECT_EQ(ToBytes(CP_UTF8, kUtf16 + kEmojiUtf16), kUtf8 + kEmojiUtf8);
    // GBK text through UTF-16 to UTF-8 and back.
    EXPECT_EQ(ToBytes(CP_ACP, ToWide(CP_UTF8, ToBytes(CP_UTF8, ToWide(CP_ACP, kGbk)))), kGbk);
}

TEST(CodePage, TerminatorCountsWithMinusOne) {
    char16_t w[8];
    // A length of -1 means the text ends at its zero, and that zero is converted and counted: one
    // character plus zero is 2 units here, and 3 bytes plus zero is 4 below.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xd6\xd0", -1, w, 8), 2);
    EXPECT_EQ(w[0], u'\u4e2d');
    EXPECT_EQ(w[1], 0);
    char b[8];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u4e2d", -1, b, 8, nullptr, nullptr), 4);
    EXPECT_STREQ(b, "\xe4\xb8\xad");
}

TEST(CodePage, ErrorsAndReplacements) {
    char16_t w[2];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xd6\xd0", 2, w, 0 + 0), 1);  // size query
    // Three units do not fit in two: the call returns 0 and not a partial count.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, w, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xff", 2, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // Without MB_ERR_INVALID_CHARS the bad byte becomes U+FFFD and the call succeeds.
    EXPECT_EQ(ToWide(CP_UTF8, "a\xff"), u"a\xfffd");
    std::u16string overlong = ToWide(CP_UTF8, "\xc0\x80");  // an overlong NUL is never a NUL
    EXPECT_EQ(overlong.find(u'\0'), std::u16string::npos);
    EXPECT_NE(overlong.find(u'\xfffd'), std::u16string::npos);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, "\xd6", 1, nullptr, 0), 0);  // lead byte alone
    EXPECT_EQ(MultiByteToWideChar(12345, 0, "a", 1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    BOOL used = FALSE;
    // The surrogate pair is one character, so it gives one question mark and not two.
    EXPECT_EQ(ToBytes(CP_ACP, u"a" + kEmojiUtf16 + u"b", &used), "a?b");  // GBK lacks the emoji
    EXPECT_TRUE(used);
    // Starts as TRUE so that the FALSE below proves the call wrote it.
    used = TRUE;
    ToBytes(CP_ACP, kUtf16, &used);
    EXPECT_FALSE(used);
    BOOL dummy;
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 0, nullptr, &dummy), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Half a surrogate pair is an error with the flag; without it, as in the last check, it
    // becomes the three bytes of U+FFFD.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, u"\xd800", 1, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(ToBytes(CP_UTF8, u"\xd800x"), "\xef\xbf\xbdx");
}

namespace {

// Turns variable arguments into the va_list that wvsprintfA takes.
int Format(char* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = wvsprintfA(out, format, args);
    va_end(args);
    return n;
}

}  // namespace

// The output buffer holds at most 1024 bytes: the count is what was stored, without the zero.
TEST(CodePage, FormatIntoTheCallersBufferOfAtMost1024Bytes) {
    // Larger than the 1024-byte bound, with a filler letter, so that a write past the bound shows
    // as a changed byte.
    std::string out(2048, 'z');
    // The text has 11 characters, so the zero is at index 11 and index 12 must still hold the
    // filler.
    EXPECT_EQ(Format(out.data(), "%s=%d %u %x %c", "n", -5, 7u, 255u, 'q'), 11);
    EXPECT_STREQ(out.c_str(), "n=-5 7 ff q");
    EXPECT_EQ(out[12], 'z') << "nothing past the zero";

    struct Case {
        size_t length;
        int stored;
        const char* why;
    } cases[] = {{1023, 1023, "the longest text that fits"},
                 {1024, 1023, "one byte over: cut, the zero kept"},
                 {5000, 1023, "far over"},
                 {0, 0, "empty"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Refill each time, or bytes left by the previous case could hide or fake a result.
        std::fill(out.begin(), out.end(), 'z');
        const std::string text(c.length, 'a');
        EXPECT_EQ(Format(out.data(), "%s", text.c_str()), c.stored);
        EXPECT_EQ(std::string(out.c_str()), std::string(static_cast<size_t>(c.stored), 'a'));
        EXPECT_EQ(out[1024], 'z') << "the byte after the buffer's bound is not touched";
    }
    EXPECT_EQ(Format(out.data(), nullptr), 0);
    EXPECT_STREQ(out.c_str(), "");
    EXPECT_EQ(Format(nullptr, "%d", 1), 0);
}
