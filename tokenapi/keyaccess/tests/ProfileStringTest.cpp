#include "tokenapi/keyaccess/ProfileString.h"

#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

// The module list as the key library reads it, written the way people edit such files by hand.
const char kIni[] =
    "; PKCS#11 module list\n"
    "Top = before any section\n"
    "[devicecount]\n"
    "  DeviceCount=2\n"
    "# comment = not a key\n"
    "[Device1]\n"
    "dllname   =   vendor_p11.dll   \n"
    "Quoted=\"with blanks inside \"\n"
    "Half=\"open\n"
    "Tabbed\t=x\n"
    "Colon: by colon\n"
    "Both: a=b\n"
    "  ;DLLName=commented\n"
    "Empty=\n"
    "[ Device2 ]\n"
    "DLLName=second.dll\n"
    "[Device2]\n"
    "DLLName=third.dll\n"
    "CrLf=windows\r\n"
    "Last=no line feed";

struct Case {
    const char* section;
    const char* key;
    const char* expect;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << '[' << (c.section ? c.section : "(null)") << "] " << c.key;
}

class ProfileFile : public vort::test::MachineRootTest {};

class ProfileGetStringCases : public vort::test::MachineRootTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ProfileGetStringCases, ReadsValue) {
    auto path = root() / "P11_SKF.ini";
    vort::test::WriteFileBytes(path, kIni);
    char buffer[64] = "junk";
    int n = ProfileGetString(GetParam().section, GetParam().key, "DEF", buffer, sizeof buffer, path.c_str());
    EXPECT_STREQ(GetParam().expect, buffer);
    EXPECT_EQ(static_cast<int>(std::string(GetParam().expect).size()), n);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProfileGetStringCases,
    ::testing::Values(
        Case{"DeviceCount", "DeviceCount", "2"},            // section written in lower case
        Case{"DEVICECOUNT", "devicecount", "2"},
        Case{"Device1", "DLLName", "vendor_p11.dll"},       // blanks around "=" and at the end
        Case{"Device1", "Quoted", "with blanks inside "},   // quotes removed, inner blanks kept
        Case{"Device1", "Half", "\"open"},                  // one quote is kept
        Case{"Device1", "Tabbed\t", "x"},                   // a tab is not a blank
        Case{"Device1", "Tabbed", "DEF"},
        Case{"Device1", "Colon", "by colon"},               // ":" separates when there is no "="
        Case{"Device1", "Both: a", "b"},                    // "=" wins over ":"
        Case{"Device1", "Empty", ""},
        Case{"DeviceCount", "# comment", "DEF"},            // comments are skipped
        Case{"DeviceCount", "DLLName", "DEF"},              // the next section ends the search
        Case{"Device2", "DLLName", "third.dll"},            // "[ Device2 ]" is another name
        Case{"Device2", "CrLf", "windows"},
        Case{"Device2", "Last", "no line feed"},            // last line without a line feed
        Case{"", "Top", "before any section"},              // keys before the first section
        Case{nullptr, "Top", "before any section"},
        Case{"", "DeviceCount", "DEF"},
        Case{"Missing", "DLLName", "DEF"},
        Case{"Device1", "Missing", "DEF"}));

TEST_F(ProfileFile, DefaultCutToSize) {
    char buffer[8];
    std::string missing = (root() / "absent.ini").string();
    EXPECT_EQ(7, ProfileGetString("S", "K", "0123456789", buffer, sizeof buffer, missing.c_str()));
    EXPECT_STREQ("0123456", buffer);
    EXPECT_EQ(0, ProfileGetString("S", "K", "0123456789", buffer, 1, missing.c_str()));
    EXPECT_STREQ("", buffer);
    EXPECT_EQ(0, ProfileGetString("S", "K", nullptr, buffer, sizeof buffer, missing.c_str()));
    EXPECT_STREQ("", buffer);

    auto path = root() / "cut.ini";
    vort::test::WriteFileBytes(path, "[S]\nK=abcdefghij\n");
    EXPECT_EQ(3, ProfileGetString("S", "K", "", buffer, 4, path.c_str()));
    EXPECT_STREQ("abc", buffer);
}

TEST_F(ProfileFile, RefusesMissingArguments) {
    char buffer[8] = "keep";
    EXPECT_EQ(0, ProfileGetString("S", nullptr, "d", buffer, sizeof buffer, "x.ini"));
    EXPECT_EQ(0, ProfileGetString("S", "K", "d", buffer, 0, "x.ini"));
    EXPECT_EQ(0, ProfileGetString("S", "K", "d", buffer, -1, "x.ini"));
    EXPECT_STREQ("keep", buffer);
    EXPECT_EQ(0, ProfileGetString("S", "K", "d", nullptr, 8, "x.ini"));
}

// Callers name the file as Windows code does: the system directory and a backslash.
TEST_F(ProfileFile, TakesWindowsPath) {
    vort::test::WriteFileBytes(root() / "drive_c" / "cfg" / "P11_SKF.ini", "[DeviceCount]\nDeviceCount=3\n");
    char buffer[8];
    EXPECT_EQ(1, ProfileGetString("DeviceCount", "DeviceCount", "", buffer, sizeof buffer, "C:\\cfg\\P11_SKF.ini"));
    EXPECT_STREQ("3", buffer);
}

}  // namespace

namespace {

// Profiles are outside input: long lines, NULs and stray brackets never break the reader.
TEST_F(ProfileFile, MutatedFilesStayInBuffer) {
    std::mt19937 rng(112);
    const std::string base = std::string(kIni) + "\n[Long]\nKey=" + std::string(1500, 'v') + "\n";
    const char pieces[] = "[]=:;#\" \t\r\n\0xK";
    auto path = root() / "fuzz.ini";
    for (int round = 0; round < 300; ++round) {
        std::string text = base;
        for (int k = 1 + rng() % 8; k > 0; --k)
            text[rng() % text.size()] = pieces[rng() % (sizeof pieces - 1)];
        text.resize(rng() % (text.size() + 1));
        vort::test::WriteFileBytes(path, text);
        for (const char* section : {"Device1", "Long", "", "DeviceCount"}) {
            char buffer[16];
            int n = ProfileGetString(section, "DLLName", "d", buffer, sizeof buffer, path.c_str());
            ASSERT_GE(n, 0);
            ASSERT_LT(n, 16);
            ASSERT_EQ(static_cast<size_t>(n), std::strlen(buffer));
        }
    }
    vort::test::WriteFileBytes(path, base);
    char buffer[2048];
    // A line is read 511 characters at a time; the value is cut where the read ends.
    EXPECT_EQ(507, ProfileGetString("Long", "Key", "", buffer, sizeof buffer, path.c_str()));
}

}  // namespace
