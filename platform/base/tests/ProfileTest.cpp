/*
 * Checks the Win32 private-profile calls on INI files under the test's machine root. SetUp writes
 * kIni to drive C: of that root, and Get wraps the string read so that the returned count is
 * checked along with the text. Writing tests change the file through the API, then compare its raw
 * bytes or read keys back. The last test lets two child processes write one file together and
 * looks for lost or revived keys.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "testsupport/Processes.h"
#include "vort/MachineRoot.h"

namespace {

// The odd blanks, quotes, comment and empty line are test data: the write test compares the whole
// file, so a change here must be made in its expected text too.
const char kIni[] =
    "[Driver]\r\n"
    "Name = SoftKey \r\n"
    "Path=C:\\Windows\\System32\\skf.dll\r\n"
    "Quoted=\"  spaced  \"\r\n"
    "Count=42\r\n"
    "Hex=0x1F\r\n"
    "Negative=-5\r\n"
    "Empty=\r\n"
    "; a comment\r\n"
    "\r\n"
    "[url]\r\n"
    "Server=http://127.0.0.1:8080/\r\n"
    "[\xd6\xd0\xce\xc4]\r\n"
    "\xc3\xfb=\xd6\xb5\r\n";

class ProfileTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override { vort::test::WriteFileBytes(root() / "drive_c" / "cfg" / "Driver.ini", kIni); }
    // Differs in case from the Driver.ini that SetUp writes, so reads through it also need the
    // file found without regard to case.
    static constexpr const char* kFile = "C:\\cfg\\driver.INI";

    // The buffer starts full of 'X', so a result without a zero right after its n characters makes
    // strlen differ from n. With size 4, SoftKey gives "Sof", a zero and n = 3.
    std::string Get(const char* section, const char* key, const char* def, DWORD size = 256) {
        std::string buf(size, 'X');
        DWORD n = GetPrivateProfileStringA(section, key, def, buf.data(), size, kFile);
        EXPECT_EQ(n, std::strlen(buf.c_str()));
        return buf.substr(0, n);
    }
};

TEST_F(ProfileTest, ReadsValuesWithWindowsRules) {
    struct {
        const char* section;
        const char* key;
        const char* def;
        DWORD size;
        std::string expected;
    } cases[] = {
        {"Driver", "Name", "d", 256, "SoftKey"},                  // blanks around removed
        {"DRIVER", "path", "d", 256, "C:\\Windows\\System32\\skf.dll"},  // names without case
        {"Driver", "Quoted", "d", 256, "  spaced  "},             // one pair of quotes removed
        {"Driver", "Empty", "d", 256, ""},                        // present but empty: not the default
        {"Driver", "Missing", "fallback  ", 256, "fallback"},     // default without trailing blanks
        {"Driver", "Missing", nullptr, 256, ""},
        {"Nope", "Name", "dflt", 256, "dflt"},
        {"Driver", "Name", "d", 4, "Sof"},                        // cut to size-1
        {"Driver", "Missing", "default", 4, "def"},
        {"url", "SERVER", "", 256, "http://127.0.0.1:8080/"},
        {"\xd6\xd0\xce\xc4", "\xc3\xfb", "", 256, "\xd6\xb5"},    // GBK names
    };
    for (const auto& c : cases) EXPECT_EQ(Get(c.section, c.key, c.def, c.size), c.expected) << c.section << "/" << c.key;
}

TEST_F(ProfileTest, ListsSectionsAndKeys) {
    char buf[256];
    DWORD n = GetPrivateProfileStringA(nullptr, nullptr, nullptr, buf, sizeof buf, kFile);
    // The count leaves out the list's closing zero: the names with their own zeros take 7 + 4 + 5
    // = 16 bytes, and n + 1 = 17 takes in the last one.
    EXPECT_EQ(std::string(buf, n + 1), std::string("Driver\0url\0\xd6\xd0\xce\xc4\0\0", 17));
    n = GetPrivateProfileStringA("url", nullptr, nullptr, buf, sizeof buf, kFile);
    EXPECT_EQ(std::string(buf, n + 1), std::string("Server\0\0", 8));
    // Eight bytes hold "Name", its zero, the "P" of "Path" and two zeros, so a cut list returns
    // size - 2, not size - 1.
    n = GetPrivateProfileStringA("Driver", nullptr, nullptr, buf, 8, kFile);  // cut: ends with two zeros
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(std::string(buf, 8), std::string("Name\0P\0\0", 8));
}

TEST_F(ProfileTest, ReadsIntegers) {
    EXPECT_EQ(GetPrivateProfileIntA("Driver", "Count", 7, kFile), 42u);
    EXPECT_EQ(GetPrivateProfileIntA("Driver", "Hex", 7, kFile), 31u);
    // A negative number and text without digits both read as 0, while an empty value counts as
    // missing and gives the default.
    EXPECT_EQ(GetPrivateProfileIntA("Driver", "Negative", 7, kFile), 0u);
    EXPECT_EQ(GetPrivateProfileIntA("Driver", "Name", 7, kFile), 0u);
    EXPECT_EQ(GetPrivateProfileIntA("Driver", "Empty", 7, kFile), 7u);
    EXPECT_EQ(GetPrivateProfileIntA("Driver", "Missing", 7, kFile), 7u);
}

TEST_F(ProfileTest, WritesKeepOtherLinesAndCrLf) {
    ASSERT_TRUE(WritePrivateProfileStringA("driver", "count", "43", kFile));
    // The new key goes after the section's last line that is not blank, here the comment, so the
    // gap before [url] stays.
    ASSERT_TRUE(WritePrivateProfileStringA("Driver", "NewKey", "v", kFile));
    // A null value removes the key's line but leaves the header; a null key, as in the last write,
    // removes the section.
    ASSERT_TRUE(WritePrivateProfileStringA("url", "Server", nullptr, kFile));
    ASSERT_TRUE(WritePrivateProfileStringA("New", "k", "1", kFile));
    ASSERT_TRUE(WritePrivateProfileStringA("\xd6\xd0\xce\xc4", nullptr, nullptr, kFile));
    std::string text = vort::test::ReadFileBytes(root() / "drive_c" / "cfg" / "Driver.ini");
    EXPECT_EQ(text,
              "[Driver]\r\n"
              "Name = SoftKey \r\n"
              "Path=C:\\Windows\\System32\\skf.dll\r\n"
              "Quoted=\"  spaced  \"\r\n"
              "Count=43\r\n"
              "Hex=0x1F\r\n"
              "Negative=-5\r\n"
              "Empty=\r\n"
              "; a comment\r\n"
              "NewKey=v\r\n"
              "\r\n"
              "[url]\r\n"
              "[New]\r\n"
              "k=1\r\n");
}

TEST_F(ProfileTest, MissingFilesAndBareNames) {
    char buf[16];
    SetLastError(0);
    EXPECT_EQ(GetPrivateProfileStringA("a", "b", "dflt", buf, sizeof buf, "C:\\none.ini"), 4u);
    EXPECT_STREQ(buf, "dflt");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(WritePrivateProfileStringA("a", "b", "c", "C:\\no\\folder\\x.ini"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    ASSERT_TRUE(WritePrivateProfileStringA("Update", "Url", "http://x/", "Url.ini"));
    EXPECT_EQ(vort::test::ReadFileBytes(vort::WindowsDirectory() + "/Url.ini"), "[Update]\r\nUrl=http://x/\r\n");
    EXPECT_EQ(GetPrivateProfileStringA("update", "URL", "", buf, sizeof buf, "url.ini"), 9u);
}

// Two programs writing keys of one file at once keep each other's keys; a key one removes stays
// removed when the other writes afterwards. Reads see the file as it is at the call.
TEST_F(ProfileTest, TwoProgramsWritingOneFileKeepEachOthersKeys) {
    const char* file = "Shared.ini";
    ASSERT_TRUE(WritePrivateProfileStringA("Old", "Gone", "1", file));
    // Each child's result comes back in codes: 3 for a failed write, 4 for a failed removal.
    std::vector<int> codes = vort::test::RunInChildren(2, [&](int i) {
        for (int k = 0; k < 100; ++k) {
            std::string key = "K" + std::to_string(i) + "_" + std::to_string(k);
            if (!WritePrivateProfileStringA(i ? "B" : "A", key.c_str(), std::to_string(k).c_str(), file)) return 3;
        }
        // Done while the other child may still be writing: a writer that saved an older copy of
        // the file would bring the key back.
        if (i == 0 && !WritePrivateProfileStringA("Old", "Gone", nullptr, file)) return 4;
        return 0;
    });
    ASSERT_EQ(std::vector<int>(2, 0), codes);
    // This process wrote the file before the children did, so saving a copy kept from then would
    // wipe out their 200 keys.
    ASSERT_TRUE(WritePrivateProfileStringA("C", "After", "x", file));
    for (int i = 0; i < 2; ++i) {
        for (int k = 0; k < 100; ++k) {
            std::string key = "K" + std::to_string(i) + "_" + std::to_string(k);
            // The default -1 is 0xFFFFFFFF as a UINT, which no k from 0 to 99 equals, so a lost
            // key cannot pass.
            EXPECT_EQ(static_cast<UINT>(k), GetPrivateProfileIntA(i ? "B" : "A", key.c_str(), -1, file)) << key;
        }
    }
    char buf[16];
    EXPECT_EQ(3u, GetPrivateProfileStringA("Old", "Gone", "def", buf, sizeof buf, file));
    EXPECT_STREQ("def", buf);
}

}  // namespace
