/*
 * Exercises the debug log against a private machine root in which the folder drive_d plays the D:
 * drive. Each test creates or withholds that folder, writes through the printf-style entry and the
 * prefix-plus-text entry, and inspects what reached the file. Together they fix the line format,
 * the silent loss of lines when the file cannot be opened, and the masking of registered secrets.
 */
#include "tokenapi/keyaccess/DebugLog.h"

#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

namespace {

class DebugLogTest : public vort::test::MachineRootTest {
protected:
    // The D: drive of this machine.
    std::filesystem::path Drive() const { return root() / "drive_d"; }
    std::filesystem::path LogFile() const { return Drive() / "tokenapidebug.log"; }
    std::string Log() const { return vort::test::ReadFileBytes(LogFile()); }
};

TEST_F(DebugLogTest, LineFormat) {
    // The log writer does not create the drive folder itself, so without this step the lines would
    // be dropped.
    std::filesystem::create_directories(Drive());
    EXPECT_EQ(LogFile().string(), CKeyDebugLog::LogFilePath());
    CKeyDebugLog::WriteLog1("Init", 312, "bIsManager=%d", 1);
    CKeyDebugLog::WriteLog("SM2_SignData", 77, "cert = ", "MIIB");
    // With an empty prefix the text is dropped too: the expected line ends right after ">>".
    CKeyDebugLog::WriteLog("Exit", 9, "", "ignored");
    // The argument holds percent signs to show that formatted text is not run through the
    // formatter a second time.
    CKeyDebugLog::WriteLog1("Percent", 1, "%s", "100% %d");

    const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
    std::regex expect(time + "       Init on line 312\t\t\t\t>>bIsManager=1\n" +
                      time + "       SM2_SignData on line 77\t\t\t\t>>cert = MIIB\n" +
                      time + "       Exit on line 9\t\t\t\t>>\n" +
                      time + "       Percent on line 1\t\t\t\t>>100% %d\n");
    // regex_match has to cover the whole file, so an extra, missing or reordered line fails as
    // well.
    EXPECT_TRUE(std::regex_match(Log(), expect)) << Log();
    EXPECT_TRUE(std::regex_match(CKeyDebugLog::GetFormatTime(), std::regex(time)));
}

// Without a writable D: drive the lines are dropped and nothing else happens.
TEST_F(DebugLogTest, UnwritablePathDropsLines) {
    CKeyDebugLog::WriteLog1("Init", 1, "bIsManager=%d", 0);  // no drive at all
    EXPECT_FALSE(std::filesystem::exists(Drive()));
    // Now the drive exists but opening the file fails, a different path from the missing drive
    // above.
    std::filesystem::create_directories(LogFile());          // the file name is taken by a folder
    CKeyDebugLog::WriteLog1("Init", 2, "bIsManager=%d", 0);
    CKeyDebugLog::WriteLog("Init", 3, "x", "y");
    EXPECT_TRUE(std::filesystem::is_directory(LogFile()));
    EXPECT_TRUE(std::filesystem::is_empty(LogFile()));
}

// Whatever an entry is handed, a PIN or key registered as secret never reaches the file.
TEST_F(DebugLogTest, NoPinInLog) {
    std::filesystem::create_directories(Drive());
    {
        CDebugLogSecret pin("135790");
        // An unterminated key with control bytes, registered by length: masking has to work on raw
        // bytes, not just on printable text.
        const unsigned char key[4] = {'K', 0x01, 'y', 0x02};
        CDebugLogSecret sessionKey(key, sizeof key);
        CKeyDebugLog::WriteLog1("Init", 10, "bIsManager=%d", 1);
        CKeyDebugLog::WriteLog1("VerifyPIN", 11, "pin=%s again %s", "135790", "135790");
        CKeyDebugLog::WriteLog("SetPin", 12, "PIN:", "135790");
        CKeyDebugLog::WriteLog1("Import", 13, "key=%s", "K\x01y\x02");
    }
    std::string log = Log();
    EXPECT_EQ(std::string::npos, log.find("135790")) << log;
    EXPECT_EQ(std::string::npos, log.find("K\x01y\x02")) << log;
    EXPECT_NE(std::string::npos, log.find(">>bIsManager=1\n"));
    // Both occurrences in one line are masked, not just the first.
    EXPECT_NE(std::string::npos, log.find(">>pin=****** again ******\n"));
    EXPECT_NE(std::string::npos, log.find(">>PIN:******\n"));
    // The four-byte key gets the same six stars as the six-digit PIN, so the mask does not reveal
    // the length.
    EXPECT_NE(std::string::npos, log.find(">>key=******\n"));
}

}  // namespace
