// certbrowser's utilities and settings: the INI reader, the registry class and its -6002 texts,
// the file functions, the converter, the command line, the settings file (also broken ones),
// the registry flag and the address rules. Compiled for the system code page.
#include "keycd/certbrowser/BrowserConfig.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "vort/win/Time.h"
#include "winerror.h"

namespace {

namespace fs = std::filesystem;
using namespace certbrowser;

// Exercises certbrowser's helper classes, mostly through tables whose last text names the failing
// row. Results arrive as CharBuffer, which S() copies by its length into a std::string, an empty
// buffer giving an empty string. Helpers that refuse an argument return -6002 and keep a text in
// Error(), which has to be read before the next call on the same object. The later tests cover the
// steps of a start: arguments are split, mode and address taken from them, the settings file
// merged in, and the address and window size worked out.
std::string S(const CharBuffer& b) { return b.empty() ? std::string() : std::string(b.data(), b.length()); }

class UtilityTest : public vort::test::MachineRootTest {
protected:
    // Ends in a slash, the form that ProgramFolder(true) also gives.
    std::string Folder() { return (root() / "app").string() + "/"; }
    // ReadSettings() is given only the folder, so the file must have exactly this name to be
    // found.
    void WriteIni(const std::string& bytes) { vort::test::WriteFileBytes(root() / "app" / "certbrowser.ini", bytes); }
};

TEST_F(UtilityTest, IniReaderOfAMissingFile) {
    IniReader ini;
    EXPECT_EQ(ini.Open((root() / "none.ini").c_str()), -6002);
    EXPECT_EQ(S(ini.ReadString("VortWebConfig", "AppName")), "");
    // Without an open file the result is 0 and the caller's default of 7 is not used. In an open
    // file a missing key does give the default, as the last check of this test shows.
    EXPECT_EQ(ini.ReadInt("VortWebConfig", "WndWidth", 7), 0);
    EXPECT_EQ(ini.Open(""), -6002);
    EXPECT_EQ(ini.Open(nullptr), -6002);
    WriteIni("[S]\r\nk=v\r\nn=12\r\n");
    // The same reader can be opened again after failed attempts.
    ASSERT_EQ(ini.Open((root() / "app/certbrowser.ini").c_str()), 0);
    EXPECT_EQ(S(ini.ReadString("S", "k")), "v");
    EXPECT_EQ(S(ini.ReadString("S", "")), "");
    EXPECT_EQ(ini.ReadInt("S", "n", 0), 12);
    EXPECT_EQ(ini.ReadInt("S", "missing", 5), 5);
}

TEST_F(UtilityTest, RegistryClassTexts) {
    RegistryTool reg;
    // The arguments are checked in the order subkey, name, value: the row with three null pointers
    // reports the subkey. Null and empty count as the same.
    struct {
        const char* subkey;
        const char* name;
        const char* value;
        const char* text;
    } writes[] = {
        {"", "n", "v", "输入子键为空"},
        {"SOFTWARE\\X", "", "v", "输入键名为空"},
        {"SOFTWARE\\X", "n", "", "输入键值为空"},
        {nullptr, nullptr, nullptr, "输入子键为空"},
    };
    for (const auto& c : writes) {
        EXPECT_EQ(reg.WriteString(HKEY_LOCAL_MACHINE, c.subkey, c.name, c.value), -6002) << c.text;
        EXPECT_EQ(S(reg.Error().Message()), c.text);
    }
    CharBuffer out;
    EXPECT_EQ(reg.ReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", "", out), -6002);
    EXPECT_EQ(S(reg.Error().Message()), "输入键名为空");
    EXPECT_EQ(reg.DeleteKey(HKEY_LOCAL_MACHINE, ""), -6002);
    EXPECT_EQ(S(reg.Error().Message()), "输入子键为空");
    // An error of the registry itself is passed on with its own code instead of -6002, and the
    // message is the system's text for that code.
    EXPECT_EQ(reg.ReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", "n", out), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(S(reg.Error().Message()), "找不到所指定的文件。");
    ASSERT_EQ(reg.WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\X\\", "n", "中文"), 0);
    EXPECT_EQ(reg.ReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\X\\", "n", out), 0);
    EXPECT_EQ(S(out), "中文");
    EXPECT_EQ(reg.DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\X\\"), 0);
    // Written and deleted with a backslash at the end, looked up without it: both spellings mean
    // the same key.
    EXPECT_EQ(reg.ReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", "n", out), ERROR_FILE_NOT_FOUND);
}

TEST_F(UtilityTest, FileFunctions) {
    FileTool files;
    // Both kinds of slash separate folders. A bare program name has no folder, so the result is
    // empty even when a slash at the end is asked for.
    struct {
        const char* program;
        const char* with;
        const char* without;
    } folders[] = {
        {"C:\\app\\certbrowser.exe", "C:\\app\\", "C:\\app"},
        {"/opt/vort/bin/certbrowser", "/opt/vort/bin/", "/opt/vort/bin"},
        {"certbrowser", "", ""},
    };
    for (const auto& c : folders) {
        EXPECT_EQ(S(files.FolderOf(c.program, true)), c.with) << c.program;
        EXPECT_EQ(S(files.FolderOf(c.program, false)), c.without) << c.program;
    }
    char self[4096] = {};
    // readlink() writes no terminating zero. The zeroed array and the one byte held back supply
    // it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string folder = fs::path(self).parent_path().string();
    EXPECT_EQ(S(files.ProgramFolder(false)), folder);
    EXPECT_EQ(S(files.ProgramFolder(true)), folder + "/");
    EXPECT_EQ(S(files.InProgramFolder("help.html")), folder + "/help.html");
    // An empty name gives an empty result, not the folder itself.
    EXPECT_EQ(S(files.InProgramFolder("")), "");

    EXPECT_EQ(S(files.DriveOf("C:\\x")), "C:");
    EXPECT_EQ(S(files.DriveOf("x")), "");
    // A colon in second place is not enough; the character before it must be a letter.
    EXPECT_EQ(S(files.DriveOf("1:\\x")), "");
    EXPECT_EQ(S(files.DriveOf("")), "");
    // Belongs to the DriveOf("") just above, so no other call on files may come between.
    EXPECT_EQ(files.Error().Code(), -6002);
    EXPECT_EQ(S(files.Error().Message()), "输入文件参数为空");
    // A folder counts as existing too, not only a file.
    EXPECT_TRUE(FileTool::Exists(root().c_str()));
    EXPECT_FALSE(FileTool::Exists((root() / "none").c_str()));
}

TEST_F(UtilityTest, UnicodeToAnsi) {
    CharTransformCode convert;
    CharBuffer out;
    EXPECT_EQ(convert.UnicodeToAnsi(u"中文", out), 0);
    // The expected bytes are spelled out, two for each character, so the check does not depend on
    // how this source's own literals are encoded.
    EXPECT_EQ(S(out), "\xD6\xD0\xCE\xC4");
    EXPECT_EQ(convert.UnicodeToAnsi(WCharBuffer(u"abc"), out), 0);
    EXPECT_EQ(S(out), "abc");
    EXPECT_EQ(convert.UnicodeToAnsi(u"", out), -6002);
    EXPECT_EQ(S(convert.Error().Message()), "输入参数为空");
    // The cast selects the overload that takes a pointer.
    EXPECT_EQ(convert.UnicodeToAnsi(static_cast<const WCHAR*>(nullptr), out), -6002);
    // out held "abc" from the earlier conversion; a refused one must not leave old text behind.
    EXPECT_TRUE(out.empty());
}

TEST_F(UtilityTest, CommandLineSplitter) {
    // The process gets UTF-8: "帮助.html" as its bytes.
    const char* argv[] = {"certbrowser", "-CheckReg", "\xE5\xB8\xAE\xE5\x8A\xA9.html"};
    CommandLine cl;
    EXPECT_EQ(cl.Split(3, argv), 3);
    EXPECT_EQ(S(cl.Argument(1)), "-CheckReg");
    EXPECT_EQ(S(cl.Argument(2)), "帮助.html");  // turned into the system code page
    // Index 0 gives nothing although Split() counted the program name in its 3. An index past the
    // end is empty as well, not an error.
    EXPECT_EQ(S(cl.Argument(0)), "");
    EXPECT_EQ(S(cl.Argument(3)), "");
    // The second argument turns letter case off. The result is the position in argv, with -1 for
    // not found.
    EXPECT_EQ(cl.IndexOf("-checkreg", true), 1);
    EXPECT_EQ(cl.IndexOf("-checkreg", false), -1);
    EXPECT_EQ(cl.IndexOf("-unReg", true), -1);
}

TEST_F(UtilityTest, StartModesFromTheCommandLine) {
    // The check mode wins over the forget mode in either order. With three arguments nothing is
    // evaluated, not even a -checkReg among them.
    struct {
        std::vector<const char*> args;
        int mode;
        const char* address;
        const char* why;
    } cases[] = {
        {{}, kStartNormal, "", "no argument"},
        {{"-checkReg"}, kStartCheckReg, "", "autorun"},
        {{"-CHECKREG"}, kStartCheckReg, "", "capitals"},
        {{"-unreg"}, kStartUnReg, "", "forget"},
        {{"-unReg", "-checkReg"}, kStartCheckReg, "", "both: check"},
        {{"-checkReg", "-unReg"}, kStartCheckReg, "", "both, other order"},
        {{"a.html", "b.html"}, kStartNormal, "b.html", "the last address wins"},
        {{"-checkReg", "a.html", "b.html"}, kStartNormal, "", "three arguments are ignored"},
    };
    for (const auto& c : cases) {
        // The program name takes the first place, so a row with two arguments is split with a
        // count of 3.
        std::vector<const char*> argv{"certbrowser"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandLine cl;
        cl.Split(static_cast<int>(argv.size()), argv.data());
        BrowserConfig config;
        config.ReadCommandLine(cl);
        EXPECT_EQ(config.startMode, c.mode) << c.why;
        EXPECT_EQ(S(config.commandAddress), c.address) << c.why;
    }
}

TEST_F(UtilityTest, SettingsFileAndItsFaults) {
    // The width is passed on as read, but WindowHeight() returns 31 more than the file says: 500
    // becomes 531. A value that is no number or not above 0 leaves the default.
    struct {
        const char* ini;  // nullptr: no file
        const char* address;
        const char* name;
        int width, height;
        const char* page;
        const char* why;
    } cases[] = {
        {nullptr, "", "VivevuVA-浏览器", 800, 631, "", "defaults"},
        {nullptr, "x.html", "VivevuVA-浏览器", 800, 631, "x.html", "no file: the address is still shown"},
        {"[VortWebConfig]\r\nAppName=助手\r\nAppVersion=2.1\r\nWndWidth=1000\r\nWndHeight=500\r\nVortWebPage=help.html\r\n",
         "", "助手", 1000, 531, "help.html", "all keys"},
        {"[VortWebConfig]\r\nVortWebPage=help.html\r\n", "other.html", "VivevuVA-浏览器", 800, 631, "other.html",
         "the command line replaces the page"},
        {"[VortWebConfig]\r\nWndWidth=0\r\nWndHeight=-5\r\n", "", "VivevuVA-浏览器", 800, 631, "", "not above 0"},
        {"[VortWebConfig]\r\nWndWidth=wide\r\nWndHeight=\r\n", "", "VivevuVA-浏览器", 800, 631, "", "not numbers"},
        {"[VortWebConfig]\r\nWndWidth=900\r\nAppNa", "", "VivevuVA-浏览器", 900, 631, "", "cut in the middle of a line"},
        {"[VortWebConfig]\r\nAppName=", "", "VivevuVA-浏览器", 800, 631, "", "cut after the equals sign"},
        {"[VortWebConfig", "", "VivevuVA-浏览器", 800, 631, "", "cut in the section name"},
        {"\xFF\xFE\x00garbage\r\n=\r\n[", "", "VivevuVA-浏览器", 800, 631, "", "binary bytes"},
    };
    for (const auto& c : cases) {
        // Clears the file of the row before; otherwise a row without a file would read old
        // settings.
        fs::remove_all(root() / "app");
        fs::create_directories(root() / "app");
        if (c.ini != nullptr) WriteIni(c.ini);
        BrowserConfig config;
        // Must be set before ReadSettings(), which puts this address in place of the page from the
        // file, and does so even when there is no file.
        config.commandAddress = c.address;
        // The result tells only whether the file was there: broken contents still count as read,
        // with defaults for what is missing.
        EXPECT_EQ(config.ReadSettings(Folder().c_str()), c.ini != nullptr) << c.why;
        EXPECT_EQ(S(config.appName), c.name) << c.why;
        EXPECT_EQ(config.WindowWidth(), c.width) << c.why;
        EXPECT_EQ(config.WindowHeight(), c.height) << c.why;
        EXPECT_EQ(S(config.page), c.page) << c.why;
    }
    BrowserConfig config;
    // Name and version joined by " v", both defaults here because this object has read no settings
    // yet.
    EXPECT_EQ(S(config.Title()), "VivevuVA-浏览器 v1.0.0.0");
    // A value longer than the room for 1024 bytes is cut, not overrun.
    WriteIni("[VortWebConfig]\r\nAppName=" + std::string(5000, 'n') + "\r\n");
    config.ReadSettings(Folder().c_str());
    // 1023 characters and the terminating zero fill the 1024 bytes.
    EXPECT_EQ(config.appName.length(), 1023);
}

TEST_F(UtilityTest, RegistryFlag) {
    EXPECT_EQ(S(ReadRegFlag()), "");
    DeleteRegFlag();  // nothing there: nothing happens
    ASSERT_TRUE(WriteRegFlag("3.2.1.0"));
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char date[16];
    // Month and day are padded with zeros, so March is 03.
    std::snprintf(date, sizeof date, "%04d.%02d.%02d", now.wYear, now.wMonth, now.wDay);
    RegistryTool reg;
    CharBuffer v;
    // The flag is always the text "1"; the version passed in is stored beside it as RegVersion.
    EXPECT_EQ(S(ReadRegFlag()), "1");
    EXPECT_EQ(reg.ReadString(HKEY_LOCAL_MACHINE, kRegKey, "RegVersion", v), 0);
    EXPECT_EQ(S(v), "3.2.1.0");
    EXPECT_EQ(reg.ReadString(HKEY_LOCAL_MACHINE, kRegKey, "RegDate", v), 0);
    EXPECT_EQ(S(v), date);
    DeleteRegFlag();
    HKEY key = nullptr;
    // The key as a whole must be gone, not just its values.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\VortUsbKeyDrvWnd", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(UtilityTest, AddressRules) {
    struct {
        const char* text;
        Address::Kind kind;
        const char* result;
        const char* why;
    } cases[] = {
        {"http://a.example/x", Address::kUrl, "http://a.example/x", "http"},
        {"https://a.example/", Address::kUrl, "https://a.example/", "https"},
        {"file:///tmp/x.html", Address::kUrl, "file:///tmp/x.html", "file URL"},
        {"www.example.cn", Address::kUrl, "www.example.cn", "www."},
        {"C:\\help\\a.html", Address::kDrivePath, "C:\\help\\a.html", "drive"},
        {"d:/a.html", Address::kDrivePath, "d:/a.html", "drive, small letter"},
        {"help.html", Address::kProgramFile, "/app/help.html", "in the program folder"},
        {"", Address::kUrl, "http://localhost", "nothing left"},
    };
    for (const auto& c : cases) {
        Address a = ResolveAddress(c.text, "/app/");
        EXPECT_EQ(a.kind, c.kind) << c.why;
        EXPECT_EQ(S(a.text), c.result) << c.why;
    }
    std::string huge(4000, 'a');
    // Nothing is cut here, unlike a value from the settings file.
    EXPECT_EQ(S(ResolveAddress(huge.c_str(), "/app/").text), "/app/" + huge);
}

TEST(WindowSize, KeptOnTheDesktop) {
    // Each side is handled on its own and changed only when it is larger than the desktop: 631 on
    // 600 becomes 600 - 26 = 574, while a width of 800 on a desktop of 800 stays.
    struct {
        int w, h, deskW, deskH, outW, outH;
        const char* why;
    } cases[] = {
        {800, 631, 1280, 1024, 800, 631, "fits"},
        {800, 631, 800, 600, 800, 574, "a short desktop: its height - 26"},
        {1400, 631, 1280, 1024, 1278, 631, "a narrow desktop: its width - 2"},
    };
    for (const auto& c : cases) {
        // Start values that match no expected size, so the results must come from the call.
        int w = 0, h = 0;
        FitToDesktop(c.w, c.h, c.deskW, c.deskH, w, h);
        EXPECT_EQ(w, c.outW) << c.why;
        EXPECT_EQ(h, c.outH) << c.why;
    }
}

}  // namespace
