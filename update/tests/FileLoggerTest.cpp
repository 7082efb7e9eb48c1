/*
 * Checks the Keyclient, Starter and Updcopy variants of the logger against real files: the line
 * format, where a line goes, when it is dropped, and that threads do not mix their lines. The
 * fixture keeps the working folder and the program folder apart, so a file written to the wrong
 * one shows up.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "update/common/FileLogger.h"

namespace {

namespace fs = std::filesystem;
using vort::update::FileLogger;

class FileLoggerTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        work_ = root() / "inst";
        prog_ = root() / "bin";
        fs::create_directories(work_);
        fs::create_directories(prog_);
        fs::current_path(work_);
    }
    // The working folder belongs to the whole process, so the next test must get the old one back.
    void TearDown() override { fs::current_path(old_); }
    fs::path old_, work_, prog_;
};

TEST_F(FileLoggerTest, DailyLineFormat) {
    FileLogger log(FileLogger::Variant::Keyclient, "EnvIns", "", prog_.string());
    // Shows that a message of 1024 characters is not cut, while the LF inside the first message
    // shows that line ends are not escaped.
    const std::string big(1024, 'x');
    EXPECT_TRUE(log.LogInfo("n=%d %s", 5, "two\nlines"));
    EXPECT_TRUE(log.LogVerbose("%s", big.c_str()));
    const std::string text = vort::test::ReadFileBytes(log.DailyFileName());
    EXPECT_EQ(fs::path(log.DailyFileName()).parent_path(), prog_ / "Log");
    std::regex line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\t\t\tEnvIns\t\t\tINFO\t\t\tn=5 two\nlines\r\n)"
                    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t\t\tEnvIns\t\t\tVERBOSE\t\t\tx{1024}\r\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text.substr(0, 120);
    char date[16];
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(date, sizeof date, "%Y-%m-%d", &local);
    EXPECT_EQ(fs::path(log.DailyFileName()).filename(), std::string(date) + ".log");
}

TEST_F(FileLoggerTest, StarterWritesOnlyIntoAnExistingFile) {
    FileLogger log(FileLogger::Variant::Starter, "NULL", "Log\\starter.log", prog_.string());
    EXPECT_TRUE(fs::is_directory(work_ / "Log"));
    EXPECT_FALSE(log.LogVerbose("dropped"));
    EXPECT_FALSE(fs::exists(work_ / "Log/starter.log"));
    // The same logger object takes the next line, so the file's existence is judged at the call
    // and not once at construction.
    vort::test::WriteFileBytes(work_ / "Log/starter.log", "");
    EXPECT_TRUE(log.LogVerbose("kept"));
    EXPECT_NE(vort::test::ReadFileBytes(work_ / "Log/starter.log").find("\t\t\tNULL\t\t\tVERBOSE\t\t\tkept\r\n"),
              std::string::npos);
}

TEST_F(FileLoggerTest, UpdcopyFollowsTheClientsSwitch) {
    struct {
        const char* ini;
        bool on;
        const char* why;
    } cases[] = {
        {nullptr, false, "no INI file"},
        {"[LOG]\r\nOTHER=1\r\n", false, "WRITE missing"},
        {"[LOG]\r\nWRITE=0\r\n", false, "WRITE 0"},
        {"[LOG]\r\nWRITE=1\r\n", true, "WRITE 1"},
    };
    for (const auto& c : cases) {
        // Leftovers of an earlier case could decide this one: its INI file would be read, and its
        // daily file would satisfy the existence check.
        fs::remove_all(work_ / "Data");
        fs::remove_all(prog_ / "Log");
        if (c.ini) vort::test::WriteFileBytes(work_ / "Data/keyclient.ini", c.ini);
        FileLogger log(FileLogger::Variant::Updcopy, "update.exe", "", prog_.string());
        EXPECT_EQ(log.LogVerbose("x"), c.on) << c.why;
        EXPECT_EQ(fs::exists(log.DailyFileName()), c.on) << c.why;
    }
}

TEST_F(FileLoggerTest, ConcurrentLinesStayWhole) {
    FileLogger log(FileLogger::Variant::Keyclient, "NULL", "", prog_.string());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 1000; ++i) log.LogVerbose("thread %d line %d", t, i);
        });
    for (auto& th : threads) th.join();
    std::istringstream in(vort::test::ReadFileBytes(log.DailyFileName()));
    // getline removes only the LF, so the CR stays in the pattern. A line torn or mixed by another
    // thread fails the match.
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t\t\tNULL\t\t\tVERBOSE\t\t\tthread (\d) line (\d+)\r)");
    std::set<std::string> seen;
    std::string l;
    int count = 0;
    while (std::getline(in, l)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        seen.insert(m[1].str() + ":" + m[2].str());
        ++count;
    }
    // 8 threads of 1000 lines give 8000: the count finds lost or extra lines, the set finds a
    // repeated line that hides a lost one.
    EXPECT_EQ(count, 8000);
    EXPECT_EQ(seen.size(), 8000u);
}

}  // namespace
