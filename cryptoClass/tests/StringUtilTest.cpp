// Text helpers: replace-all (including replacements that hold the search text), upper-casing,
// and the C-string helpers with their size-aware forms.
#include "cryptoClass/StringUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct ReplaceCase {
    std::string text, search, replacement, expected;
};

void PrintTo(const ReplaceCase& c, std::ostream* os)
{
    *os << '"' << c.text << "\" '" << c.search << "' -> '" << c.replacement << "'";
}

class StrReplaceAllTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(StrReplaceAllTest, GivesExpectedText)
{
    const ReplaceCase& c = GetParam();
    EXPECT_EQ(StrReplaceAll(c.text, c.search, c.replacement), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrReplaceAllTest,
    ::testing::Values(
        // Distinguished names rewritten before comparing.
        ReplaceCase{"CN=a, S=b, L=c", ", ", ",", "CN=a,S=b,L=c"},
        ReplaceCase{"CN=a, S=b, L=c", "S=", "ST=", "CN=a, ST=b, L=c"},
        // Empty text or search text: empty result, not the text.
        ReplaceCase{"abc", "", "x", ""},
        ReplaceCase{"", "a", "x", ""},
        // Every pass searches from the start: runs of blanks collapse to one.
        ReplaceCase{"a     b  c", "  ", " ", "a b c"},
        ReplaceCase{"aaaa", "aa", "a", "a"},
        // Path separators for the directory maker.
        ReplaceCase{"C:/a/b/", "/", "\\", "C:\\a\\b\\"},
        // Replacement shorter than the search text, deleting.
        ReplaceCase{"x--y--z", "--", "", "xyz"},
        // A replacement that holds the search text ends, each occurrence replaced once.
        ReplaceCase{"a.b.c", ".", "..", "a..b..c"},
        ReplaceCase{"aXa", "a", "aa", "aaXaa"},
        ReplaceCase{"/x/", "/", "\\/", "\\/x\\/"},
        ReplaceCase{"abab", "ab", "xaby", "xabyxaby"},
        ReplaceCase{"none here", "zz", "zzz", "none here"},
        // A replacement that makes a new occurrence with its neighbours ends too: each occurrence
        // of the original text is replaced once.
        ReplaceCase{"abb", "ab", "bbaa", "bbaab"},
        ReplaceCase{"aab", "ab", "bbaa", "abbaa"},
        ReplaceCase{"aab", "ab", "ba", "aba"},
        ReplaceCase{"aa", "aa", "aa", "aa"}));

TEST(StrToUpperTest, UpperCasesLettersOnly)
{
    EXPECT_EQ(StrToUpper("cn=zhang san, o=test-01."), "CN=ZHANG SAN, O=TEST-01.");
    EXPECT_EQ(StrToUpper(""), "");
    // Bytes outside ASCII letters stay in the default locale.
    EXPECT_EQ(StrToUpper("\xD6\xD0\xCE\xC4 1.2"), "\xD6\xD0\xCE\xC4 1.2");
}

std::vector<std::string> SplitAll(const char* text, char sep, int capacity, int* rc)
{
    std::vector<char*> pieces(capacity > 0 ? capacity : 1, nullptr);
    int count = capacity;
    *rc = CStringUtil::Split(text, sep, pieces.data(), &count);
    std::vector<std::string> out;
    if (*rc == 0) {
        for (int i = 0; i < count; ++i) {
            out.emplace_back(pieces[i]);
            std::free(pieces[i]);
        }
    }
    return out;
}

TEST(CStringUtilTest, SplitKeepsEmptyPiecesAndStopsAtCapacity)
{
    int rc = -2;
    EXPECT_EQ(SplitAll("a,,b,", ',', 10, &rc), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(SplitAll("a,,b,", ',', 2, &rc), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(SplitAll(",x", ',', 10, &rc), (std::vector<std::string>{"", "x"}));
    EXPECT_EQ(SplitAll("whole", ',', 10, &rc), (std::vector<std::string>{"whole"}));
    EXPECT_TRUE(SplitAll("a,b", ',', 0, &rc).empty());
    EXPECT_EQ(rc, 0);

    char* pieces[2];
    int count = 2;
    EXPECT_EQ(CStringUtil::Split(nullptr, ',', pieces, &count), -1);
    EXPECT_EQ(CStringUtil::Split("", ',', pieces, &count), -1);
    EXPECT_EQ(CStringUtil::Split("a", ',', nullptr, &count), -1);
    EXPECT_EQ(CStringUtil::Split("a", ',', pieces, nullptr), -1);
}

TEST(CStringUtilTest, BeginWithIgnoresCaseOverTheCommonLength)
{
    EXPECT_EQ(CStringUtil::BeginWith("HTTP://host/x", "http://"), 1);
    EXPECT_EQ(CStringUtil::BeginWith("http", "http://"), 1);
    EXPECT_EQ(CStringUtil::BeginWith("ftp://host", "http://"), 0);
    EXPECT_EQ(CStringUtil::BeginWith("", "http://"), -1);
    EXPECT_EQ(CStringUtil::BeginWith(nullptr, "http://"), -1);
    EXPECT_EQ(CStringUtil::BeginWith("http", ""), -1);
}

TEST(CStringUtilTest, ParseUrlSplitsHostAndPath)
{
    char host[128], path[128];
    ASSERT_EQ(CStringUtil::ParseUrl("http://tsa.example.cn:8080/tsa/query?x=1&y=2", host, path), 0);
    EXPECT_STREQ(host, "tsa.example.cn:8080");
    EXPECT_STREQ(path, "tsa/query?x=1&y=2");

    // Upper-case scheme is removed as well; another scheme stays in the host.
    ASSERT_EQ(CStringUtil::ParseUrl("HTTP://h/p", host, path), 0);
    EXPECT_STREQ(host, "h");
    EXPECT_STREQ(path, "p");
    ASSERT_EQ(CStringUtil::ParseUrl("https://h/p", host, path), 0);
    EXPECT_STREQ(host, "https:");
    EXPECT_STREQ(path, "/h/p");

    // No slash after the host: the whole rest is the host, the path is empty.
    ASSERT_EQ(CStringUtil::ParseUrl("http://hostonly:80", host, path), 0);
    EXPECT_STREQ(host, "hostonly:80");
    EXPECT_STREQ(path, "");

    EXPECT_EQ(CStringUtil::ParseUrl("", host, path), -1);
    EXPECT_EQ(CStringUtil::ParseUrl(nullptr, host, path), -1);
    EXPECT_EQ(CStringUtil::ParseUrl("http://h/p", nullptr, path), -1);
    EXPECT_EQ(CStringUtil::ParseUrl("http://h/p", host, nullptr), -1);
}

TEST(CStringUtilTest, ParseUrlWithSizesCutsAtSizeMinusOne)
{
    // Guard bytes behind each buffer show that nothing is written past its size.
    char host[8 + 4], path[6 + 4];
    std::memset(host, '#', sizeof host);
    std::memset(path, '#', sizeof path);
    ASSERT_EQ(CStringUtil::ParseUrl("http://a-long-host-name/and/a/long/path", host, 8, path, 6), 0);
    EXPECT_STREQ(host, "a-long-");
    EXPECT_STREQ(path, "and/a");
    EXPECT_EQ(std::string(host + 8, 4), "####");
    EXPECT_EQ(std::string(path + 6, 4), "####");
    EXPECT_EQ(CStringUtil::ParseUrl("http://h/p", host, 0, path, 6), -1);
}

TEST(CStringUtilTest, GetFileNameTakesTheLastPartUpToTheQuery)
{
    char name[65];
    char path1[] = "http://update.example.cn/dl/setup.exe?v=3&x=y";
    EXPECT_EQ(CStringUtil::GetFileName(path1, name), name);
    EXPECT_STREQ(name, "setup.exe");

    std::string longName(80, 'n');
    std::string path2 = "/files/" + longName;
    ASSERT_NE(CStringUtil::GetFileName(path2.data(), name), nullptr);
    EXPECT_EQ(std::string(name), std::string(64, 'n'));

    // A backslash is no separator; without "/" the whole text is the name.
    char path3[] = "dir\\file.txt";
    ASSERT_NE(CStringUtil::GetFileName(path3, name), nullptr);
    EXPECT_STREQ(name, "dir\\file.txt");

    char empty[] = "";
    EXPECT_EQ(CStringUtil::GetFileName(empty, name), nullptr);
    EXPECT_EQ(CStringUtil::GetFileName(nullptr, name), nullptr);
    EXPECT_EQ(CStringUtil::GetFileName(path1, nullptr), nullptr);

    char small[5 + 3];
    std::memset(small, '#', sizeof small);
    ASSERT_EQ(CStringUtil::GetFileName(path1, small, 5), small);
    EXPECT_STREQ(small, "setu");
    EXPECT_EQ(std::string(small + 5, 3), "###");
}

}  // namespace
