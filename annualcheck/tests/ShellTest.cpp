// The tool's shell: the key-driver table against the simulated device list, the log line form,
// the key control's log file, the caption strip and the version comparison.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QRegularExpression>

#include "AnnualcheckTestUtil.h"
#include "annualcheck/HomeDlg.h"
#include "vort/device/PresentDevices.h"

using namespace annualcheck_test;

namespace {

// Runs the shell helpers inside the fixture's machine root, which SetUp fills with an Installation
// and TearDown leaves again. Data reaches the driver lookup by two files: Table builds the driver
// ini and Devices writes the simulated device list. ResetKeyDriverTable comes after each new ini
// and before FindKeyDriver, so that the lookup works from the new text. The log tests read back
// through install_ what WriteLogLine put on disk. The caption and version tests call their
// functions directly and need no fixture.
class ShellTest : public vort::test::MachineRootTest {
protected:
    // Enter makes its own assertions, which would only return from Enter; the wrapper stops SetUp
    // as well.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(install_.Enter(root(), "http://127.0.0.1:1")); }
    void TearDown() override { install_.Leave(); }
    static void Devices(const std::string& list) { vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(), list); }
    Installation install_;
};

// Sections are numbered from 1: the single record {"A", "vid_1677"} gives DRIVERCOUNT=1 and a
// DRIVER1 section with ID=1. A negative count stands for the number of records.
std::string Table(const std::vector<std::pair<std::string, std::string>>& records, int count = -1) {
    std::string ini = "[DRIVERCOUNT]\r\nDRIVERCOUNT=" + std::to_string(count < 0 ? records.size() : count) + "\r\n";
    for (size_t i = 0; i < records.size(); ++i)
        ini += "[DRIVER" + std::to_string(i + 1) + "]\r\nID=" + std::to_string(i + 1) + "\r\nPROVIDER=" + records[i].first +
               "\r\nPROPERTY=" + records[i].second + "\r\n";
    return ini;
}

TEST_F(ShellTest, DriverTableMatchesTheFirstHardwareIdLowerCased) {
    // Result 1 means only that the device list could be read, so provider has to tell a match from
    // none. In the last-match case the first device fits A, B and C, but the second fits only B; B
    // therefore wins, where a search with the records outermost would end on C.
    const struct {
        const char* why;
        std::string devices;
        std::string table;
        int result;
        std::string provider;
    } cases[] = {
        {"a key present", "USB\\VID_1677&PID_0001&REV_0100 USB\\VID_1677&PID_0001\n", Table({{"A", "vid_1677&pid_0001"}}), 1, "A"},
        {"no key: readable list, empty record", "USB\\VID_0001&PID_0002\n", Table({{"A", "vid_1677&pid_0001"}}), 1, ""},
        {"an upper-case PROPERTY never matches", "USB\\VID_1677&PID_0001\n", Table({{"A", "VID_1677&PID_0001"}}), 1, ""},
        {"an empty PROPERTY matches nothing", "USB\\VID_0001&PID_0002\n", Table({{"A", ""}}), 1, ""},
        {"only the first ID of a device is compared", "USB\\VID_0001&PID_0002 USB\\VID_1677&PID_0001\n",
         Table({{"A", "vid_1677&pid_0001"}}), 1, ""},
        {"the last match over devices and records wins", "USB\\VID_1677&PID_0001\nUSB\\VID_2222&PID_0001\n",
         Table({{"A", "vid_1677"}, {"B", "pid_0001"}, {"C", "vid_1677&pid_0001"}}), 1, "B"},
        {"the device list cannot be had", "!unavailable\n", Table({{"A", "vid_1677&pid_0001"}}), 164, ""},
    };
    for (const auto& c : cases) {
        Devices(c.devices);
        install_.WriteDriverTable(c.table);
        annualcheck::ResetKeyDriverTable();
        // A fresh entry for each case keeps a provider found earlier from passing as this case's
        // result.
        KeyDriverEntry r{};
        EXPECT_EQ(c.result, annualcheck::FindKeyDriver(&r)) << c.why;
        EXPECT_EQ(c.provider, r.provider) << c.why;
    }
}

TEST_F(ShellTest, DriverTableReadsSixteenRecordsAtMost) {
    std::vector<std::pair<std::string, std::string>> records;
    // Record 16 gets pid_1016 and record 17 gets pid_1017, so the two device lists below fall on
    // either side of the limit although DRIVERCOUNT says 20.
    for (int i = 1; i <= 20; ++i) records.push_back({"P" + std::to_string(i), "pid_" + std::to_string(1000 + i)});
    install_.WriteDriverTable(Table(records));
    annualcheck::ResetKeyDriverTable();
    KeyDriverEntry r{};
    Devices("USB\\VID_1677&PID_1016\n");
    ASSERT_EQ(1, annualcheck::FindKeyDriver(&r));
    EXPECT_STREQ("P16", r.provider);
    Devices("USB\\VID_1677&PID_1017\n");
    // Cleared because P16 left from the first lookup would hide whether the second one found
    // anything.
    r = KeyDriverEntry{};
    ASSERT_EQ(1, annualcheck::FindKeyDriver(&r));
    EXPECT_STREQ("", r.provider) << "DRIVER17 is never read";
}

TEST_F(ShellTest, LogLinesAndTheControlLogFile) {
    annualcheck::WriteLogLine("first");
    annualcheck::WriteLogLine("second");
    const QString log = QString::fromStdString(install_.Log());
    // An entry both starts and ends with CRLF, which leaves an empty line between two entries. The
    // anchors also require that nothing else has been logged.
    const QRegularExpression line("^\\r\\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d>>>>first\\r\\n"
                                  "\\r\\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d>>>>second\\r\\n$");
    EXPECT_TRUE(line.match(log).hasMatch()) << log.toStdString();
    // The user's alone, whatever the process's umask; a log made earlier with a looser mode
    // becomes so at the next line.
    const fs::path file = install_.path() / "annualcheck" / "annualcheck.log";
    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // The umask plays no part for a file that exists, so 0600 after the next line can only come
    // from a mode set explicitly.
    ASSERT_EQ(0, chmod(file.c_str(), 0644));
    const mode_t old = umask(0);
    annualcheck::WriteLogLine("third");
    umask(old);
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_NE(std::string::npos, install_.Log().find(">>>>third\r\n"));
    fs::remove(file);
    // With umask 0 no bits are masked from the creation mode, so a looser mode would show here.
    umask(0);
    annualcheck::WriteLogLine("fresh");
    umask(old);
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777) << "made under umask 0";

    fs::create_directories(root() / "drive_d");
    // The first call creates the file and the second finds it; each leaves a different log line,
    // checked below.
    annualcheck::EnsureControlLogFile();
    EXPECT_TRUE(fs::exists(root() / "drive_d" / "zuxenroll.log"));
    annualcheck::EnsureControlLogFile();
    const std::string after = install_.Log();
    EXPECT_NE(std::string::npos, after.find(">>>>create file D:\\zuxenroll.log success\r\n"));
    EXPECT_NE(std::string::npos, after.find(">>>>D:\\zuxenroll.log  exists\r\n"));

    // Without the log folder nothing is written and nothing fails.
    fs::remove_all(install_.path() / "annualcheck");
    annualcheck::WriteLogLine("lost");
    EXPECT_FALSE(fs::exists(install_.path() / "annualcheck" / "annualcheck.log"));
}

// The range is half open: x runs from 0 to 679 and y from 0 to 39, so 680 and 40 are the first
// values outside.
TEST(AnnualcheckShell, CaptionStripIs680By40) {
    EXPECT_TRUE(HomeDlg::InCaptionStrip({0, 0}));
    EXPECT_TRUE(HomeDlg::InCaptionStrip({679, 39}));
    EXPECT_FALSE(HomeDlg::InCaptionStrip({680, 10})) << "x 680 is outside";
    EXPECT_FALSE(HomeDlg::InCaptionStrip({10, 40}));
}

TEST(AnnualcheckShell, VersionsCompareAsDottedNumbers) {
    const struct {
        const char* version;
        bool passes;
    } cases[] = {{"1.0.7.0", true}, {"2.0", true}, {"1.0.10.0", true}, {"1.0.6.9", false}, {"1.0.7", true}, {"0.9", false}};
    for (const auto& c : cases)
        EXPECT_EQ(c.passes, annualcheck::CompareDottedVersions(c.version, "1.0.7.0") >= 0) << c.version;
}

}  // namespace
