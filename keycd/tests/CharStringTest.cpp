// The string classes from a program that links their library: storage, comparing, versions,
// scrambling, views, base conversions, cutting and formatting. Compiled for the system code
// page, so the Chinese words below are GBK bytes as the classes make them.
#include "keycd/charstring/CharString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vort/win/Error.h"
#include "winerror.h"

namespace {

// Copies by length, so zero bytes inside the text are kept. An empty buffer is handled apart
// because its data() can be null, and std::string must not be built from a null pointer.
std::string S(const CharBuffer& b) { return b.empty() ? std::string() : std::string(b.data(), b.length()); }

TEST(CharBuffer, SetBufferAndReserveGiveZeroBytes) {
    CharBuffer b("hello world");
    ASSERT_NE(b.SetBuffer(5), nullptr);
    EXPECT_EQ(b.length(), 5);
    EXPECT_EQ(std::string(b.data(), 6), std::string(6, '\0'));  // five zeros and the terminator
    b.SetBuffer("text");
    // Unlike std::string's reserve, this one changes the length and drops the old text: "text"
    // becomes five zero bytes.
    ASSERT_NE(b.reserve(5), nullptr);
    EXPECT_EQ(b.length(), 5);
    EXPECT_EQ(std::string(b.data(), 5), std::string(5, '\0'));
    // The literal 0 is a length here, not a null text. It leaves the buffer with no storage at
    // all, so data() is null rather than "".
    b.SetBuffer(0);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(CharBuffer::Create(0), nullptr);
    EXPECT_EQ(CharBuffer::GetCharLength(nullptr), 0);
    // Lengths count bytes, not characters: two GBK characters of two bytes each make 4.
    EXPECT_EQ(CharBuffer::GetCharLength("中文"), 4);  // two GBK characters
    EXPECT_STREQ(b.GetCAddEnter(), "\r\n");
    // The default limit of the formatting members; the last lines of FormattingRefusesALongerText
    // test its edge.
    EXPECT_EQ(b.GetFormatLength(), 4096);
}

TEST(CharBuffer, ConstructionAndJoining) {
    // Start and count: three characters from index 2 of "abcdef" are "cde".
    EXPECT_EQ(S(CharBuffer("abcdef", 2, 3)), "cde");
    EXPECT_EQ(S(CharBuffer(3, 'x')), "xxx");
    EXPECT_EQ(S(CharBuffer(CharBuffer("ab"), CharBuffer("cd"))), "abcd");
    CharBuffer b("mid");
    // Step by step: "<mid", then "<mid>", then two dashes at index 1 give "<--mid>". Each call
    // returns the buffer itself, so the calls chain.
    b.insert("<").append(">").insert(1, 2, '-');
    EXPECT_EQ(S(b), "<--mid>");
    b += 42L;
    EXPECT_EQ(S(b), "<--mid>42");
    // Source and target are the same object, so the piece must be taken before the old text is
    // given up. Three characters from index 3 of "<--mid>42" are "mid".
    b.assign(b, 3, 3);  // from itself
    EXPECT_EQ(S(b), "mid");
    // The second text goes in front of the match, which itself stays: "mid" becomes "m[id".
    b.insertall("i", "[");
    EXPECT_EQ(S(b), "m[id");
    // An index outside the text, on either side, gives a zero character instead of reading past
    // the storage.
    EXPECT_EQ(b.at(-1), 0);
    EXPECT_EQ(b.at(99), 0);
    EXPECT_EQ(S(b.revert()), "di[m");
}

TEST(CharBuffer, CompareAndVersions) {
    CharBuffer empty;
    // An empty side gives -1 whichever side it is on, so -1 alone does not mean that the left text
    // sorts first.
    EXPECT_EQ(empty.compare("abc"), -1);
    EXPECT_EQ(CharBuffer("abc").compare(""), -1);
    EXPECT_EQ(CharBuffer("abc").compare("ABC", true), 0);
    EXPECT_NE(CharBuffer("abc").compare("ABC", false), 0);
    // The parts between the dots are compared as text, not as numbers: "10" comes before "9"
    // because '1' is less than '9', so 1.0.10 counts as older than 1.0.9. Only the first four
    // parts take part.
    struct {
        const char* a;
        const char* b;
        int sign;
        const char* why;
    } cases[] = {
        {"1.0.10", "1.0.9", -1, "parts compare as text"},
        {"1.0.9", "1.0.10", 1, "and the other way"},
        {"1.2.3.4", "1.2.3.4", 0, "equal"},
        {"1.2.3.4.9", "1.2.3.4.1", 0, "a fifth part is not compared"},
        {"1.0.a", "1.0.A", 0, "upper-cased first"},
        {"", "1.0", -1, "an empty side"},
        {"2.0", "10.0", 1, "\"2\" after \"10\""},
    };
    for (const auto& c : cases) {
        int r = CharBuffer::compareVersion(c.a, c.b);
        // Only the sign of the result is fixed, so it is reduced to -1, 0 or 1 before comparing.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.why;
    }
}

TEST(CharBuffer, ReplaceFindTrimAndCut) {
    // Replaced text is not searched again: "aaaa" holds two separate "aa", each becoming "a",
    // which gives "aa". Searching the result again would shrink it to "a". An empty replacement
    // deletes the match.
    struct {
        const char* text;
        const char* from;
        const char* to;
        const char* all;
        const char* first;
    } replaces[] = {
        {"a.b.c", ".", "::", "a::b::c", "a::b.c"},
        {"aaaa", "aa", "a", "aa", "aaa"},
        {"none", "x", "y", "none", "none"},
        {"中文中", "中", "", "文", "文中"},
    };
    for (const auto& c : replaces) {
        // Both calls change the buffer they are called on, so each gets its own copy of the text.
        CharBuffer all(c.text), first(c.text);
        EXPECT_EQ(S(all.replaceall(c.from, c.to)), c.all) << c.text;
        EXPECT_EQ(S(first.replacefirst(c.from, c.to)), c.first) << c.text;
    }
    // With last 0 the split is at the first mark, with 1 at the last one. The mark belongs to
    // neither half, and without a mark both halves stay empty.
    struct {
        const char* text;
        const char* mark;
        int last;
        bool found;
        const char* left;
        const char* right;
    } splits[] = {
        {"key=value=more", "=", 0, true, "key", "value=more"},
        {"key=value=more", "=", 1, true, "key=value", "more"},
        {"C:\\app\\x.exe", "\\", 1, true, "C:\\app", "x.exe"},
        {"nomark", "=", 0, false, "", ""},
    };
    for (const auto& c : splits) {
        CharBuffer l, r;
        EXPECT_EQ(CharBuffer(c.text).findstr_left_right(c.mark, c.last, l, r), c.found) << c.text;
        EXPECT_EQ(S(l), c.left) << c.text;
        EXPECT_EQ(S(r), c.right) << c.text;
    }
    // Only the two ends are trimmed: the space inside "a b" stays. A text made of nothing but the
    // trimmed character becomes empty.
    struct {
        const char* text;
        char c;
        const char* trimmed;
    } trims[] = {{"  a b  ", ' ', "a b"}, {"xxaxx", 'x', "a"}, {"    ", ' ', ""}, {"a", ' ', "a"}};
    for (const auto& c : trims) EXPECT_EQ(S(CharBuffer(c.text).trim(c.c)), c.trimmed) << c.text;
    // A length of -1 takes the rest, and one that runs past the end is cut to what is there. A
    // start at the end (7 of 7) or before the beginning gives an empty text, not an error.
    struct {
        int pos, len;
        const char* out;
    } subs[] = {{0, 3, "abc"}, {3, -1, "defg"}, {5, 100, "fg"}, {7, 1, ""}, {-1, 2, ""}};
    for (const auto& c : subs) {
        CharBuffer b("abcdefg");
        b.substr(c.pos, c.len);
        EXPECT_EQ(S(b), c.out) << c.pos << "," << c.len;
    }
    CharBuffer between("<a>x</a>");
    EXPECT_STREQ(between.substr("<a>", "</a>"), "x");
    // The search starts at index 3, but the result still counts from the start of the text: 5, not
    // 2.
    EXPECT_EQ(CharBuffer("abcabc").find("c", 3), 5);
    EXPECT_EQ(CharBuffer("abcabc").rfind('a'), 3);
    EXPECT_EQ(CharBuffer("abc").find("B", 0, true), 1);
    EXPECT_EQ(CharBuffer("abc").find("z"), -1);
    EXPECT_TRUE(CharBuffer("0123").IsDigit());
    EXPECT_FALSE(CharBuffer("12a").IsDigit());
    EXPECT_TRUE(CharBuffer("-1.5").IsNumeric());
    EXPECT_FALSE(CharBuffer("1.2.3").IsNumeric());
}

TEST(CharString, ScramblingIsKeylessAndReversible) {
    CharString s;
    // The shift grows with the position: 'a' + 5 is 'f', 'b' + 6 is 'h' and 'c' + 7 is 'j'.
    EXPECT_STREQ(s.strEnc("abc"), "fhj");
    EXPECT_STREQ(s.strDec("fhj"), "abc");
    std::string text = "\xD6\xD0\xCE\xC4 mixed";
    CharString round;
    round.strEnc(text.c_str());
    // Copied out first, because strDec stores its result in the same object that holds the
    // scrambled text. The text is passed on as a C string, so the round trip also needs scrambled
    // bytes without a zero among them.
    std::string scrambled = S(round);
    round.strDec(scrambled.c_str());
    EXPECT_EQ(S(round), text);
}

TEST(CharString, HexAndErrorViews) {
    const unsigned char bytes[] = {0x01, 0xAB};
    CharString s;
    EXPECT_STREQ(s.ToHexString(bytes, 2, false, ',', nullptr), "01, AB, 2字节");
    // The flag adds "0x" to each byte and brackets around the list; the name goes in front. The
    // count at the end is of bytes, not of digits.
    EXPECT_STREQ(s.ToHexString(bytes, 2, true, ';', "key"), "key: [0x01; 0xAB], 2字节");
    EXPECT_STREQ(s.ToHexString(bytes, 1, false, ',', nullptr), "01, 1字节");
    EXPECT_EQ(s.ToHexString(nullptr, 2, false, ',', nullptr), nullptr);
    EXPECT_STREQ(s.ToErrorString(-6002, "输入参数为空"), "错误代码=[-6002]，错误信息=[输入参数为空]");
    EXPECT_STREQ(s.ToErrorString(5), "错误代码=[5]");
    EXPECT_STREQ(s.ToErrorString(-6013, 87, "x"), "错误代码=[-6013,87]，错误信息=[x]");
    EXPECT_STREQ(s.BoolToString(true), "TRUE");
    // The third field of SYSTEMTIME is the day of the week, so 4 is Thursday and 29 is the day of
    // the month.
    SYSTEMTIME t{2024, 2, 4, 29, 7, 5, 9, 0};
    EXPECT_STREQ(s.TimeToString(t), "2024-02-29 07:05:09");
    CharString g("\x01\xAB");
    // Each format works on a fresh copy, so the second starts again from the two raw bytes and not
    // from the first one's output.
    EXPECT_STREQ(CharString(g).GetFormat(0), "0x01 0xAB ");
    EXPECT_STREQ(CharString(g).GetFormat(2), "01AB");
    // The numbers are joined without separators, and the closing 0L adds nothing to the text.
    EXPECT_STREQ(s.ToLongString(1L, 22L, 333L, 0L), "122333");
    EXPECT_STREQ(s.ToMoreString("a", "b", "c", static_cast<const char*>(nullptr)), "abc");
    CharString lines("x");
    EXPECT_STREQ(lines.AppendBuffer2('.', 2), "x.\r\n\r\n");
}

TEST(CharString, BaseConversions) {
    struct {
        // A pointer to member lets one loop run all six conversions. Sixteen F digits are the
        // largest 64-bit value; a seventeenth digit is refused rather than wrapped round. A bad
        // character refuses the whole text, so "12x" does not count as 12.
        char* (CharString::*convert)(const char*);
        const char* in;
        const char* out;  // nullptr: refused
        const char* why;
    } cases[] = {
        {&CharString::HexToAlgorism, "FF", "255", "hex"},
        {&CharString::HexToAlgorism, "0x1a", "26", "hex with prefix, lower case"},
        {&CharString::HexToAlgorism, "FFFFFFFFFFFFFFFF", "18446744073709551615", "64 bits"},
        {&CharString::HexToAlgorism, "1FFFFFFFFFFFFFFFF", nullptr, "past 64 bits"},
        {&CharString::HexToAlgorism, "G1", nullptr, "not a hex digit"},
        {&CharString::EightToAlgorism, "777", "511", "octal"},
        {&CharString::EightToAlgorism, "8", nullptr, "not an octal digit"},
        {&CharString::BinaryToAlgorism, "1011", "11", "binary"},
        {&CharString::BinaryToAlgorism, "", nullptr, "empty"},
        {&CharString::AlgorismToHex, "255", "FF", "to hex"},
        {&CharString::AlgorismToHex, "0", "0", "zero"},
        {&CharString::AlgorismToEight, "8", "10", "to octal"},
        {&CharString::AlgorismToBinary, "5", "101", "to binary"},
        {&CharString::AlgorismToBinary, "-5", nullptr, "no sign"},
        {&CharString::AlgorismToHex, "12x", nullptr, "partial number"},
    };
    for (const auto& c : cases) {
        // Starts with a text of its own, so the check for empty proves that a refused conversion
        // clears the old contents.
        CharString s("old");
        char* r = (s.*c.convert)(c.in);
        if (c.out == nullptr) {
            EXPECT_EQ(r, nullptr) << c.why;
            EXPECT_TRUE(s.empty()) << c.why;
        } else {
            EXPECT_STREQ(r, c.out) << c.why;
        }
    }
    // HexToChar turns a value into its digit and HexToChar2 a digit into its value, with -1 for a
    // character that is no hex digit.
    EXPECT_EQ(CharString::HexToChar(11), 'B');
    EXPECT_EQ(CharString::HexToChar2('b'), 11);
    EXPECT_EQ(CharString::HexToChar2('z'), -1);
    EXPECT_DOUBLE_EQ(CharString::ToDouble(2.345, 2), 2.35);
    CharString d;
    EXPECT_STREQ(d.DoubleToString(1.5, 3), "1.500");
    const unsigned char in[] = {1, 2, 3};
    unsigned char out[3];
    // The bytes are written in reverse order to a separate array, so the last input byte, 3, comes
    // first.
    CharString::bigendian(in, 3, out);
    EXPECT_EQ(out[0], 3);
    EXPECT_STREQ(d.BinaryToText(in, 3), "010203");
}

// The formatting members measure first: a text that does not fit the format length is refused
// with -6002 and nothing is written past the scratch size (the sanitizers watch).
TEST(CharString, FormattingRefusesALongerText) {
    CharString s;
    // The limit includes the terminator, so 8 leaves room for seven characters.
    s.SetFormatLength(8);
    EXPECT_EQ(s.ToFormatString("%s-%d", "ab", 12), 0);
    EXPECT_STREQ(s.data(), "ab-12");
    EXPECT_EQ(s.ToFormatString("%s", "1234567"), 0);  // seven bytes and the terminator fit
    EXPECT_EQ(s.ToFormatString("%s", "12345678"), CharBuffer::kEmptyInput);
    // A refusal also drops the text of the successful call before it, so no old result can be
    // taken for the new one.
    EXPECT_TRUE(s.empty());
    std::string big(100000, 'x');
    // This overload takes the limit for the one call, 16 here, in place of the object's own.
    EXPECT_EQ(s.ToFormatString(16, "%s", big.c_str()), CharBuffer::kEmptyInput);
    // An empty result is a success; the next line shows that an empty format is refused.
    EXPECT_EQ(s.ToFormatString(16, "%s", ""), 0);
    EXPECT_EQ(s.ToFormatString(""), CharBuffer::kEmptyInput);
    CharString defaults;
    EXPECT_EQ(defaults.ToFormatString("%s", std::string(4095, 'y').c_str()), 0);
    EXPECT_EQ(defaults.length(), 4095);
    EXPECT_EQ(defaults.ToFormatString("%s", std::string(4096, 'y').c_str()), CharBuffer::kEmptyInput);
}

TEST(CharBuffer, SystemErrorMessages) {
    CharBuffer b;
    ASSERT_NE(b.GetSystemErrorMessage(ERROR_FILE_NOT_FOUND), nullptr);
    EXPECT_EQ(S(b), "找不到所指定的文件。");
    // kLastError makes the call use the thread's last error, so it must be set just before, with
    // nothing between that could change it.
    SetLastError(ERROR_ACCESS_DENIED);
    ASSERT_NE(b.GetSystemErrorMessage(CharBuffer::kLastError), nullptr);
    EXPECT_EQ(S(b), "拒绝访问。");
}

}  // namespace
