// What the annual inspection tool's tests share: the Qt application (offscreen unless a platform
// is given), an installation folder entered for one test ("annualcheck\" and "res\" pages, the
// settings with the loopback server's base, "Data\Driver.ini"), and waiting on the event loop.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <filesystem>
#include <functional>
#include <string>

#include "annualcheck/AnnualShell.h"
#include "annualcheck/KeyControls.h"
#include "testsupport/MachineRoot.h"

namespace annualcheck_test {

namespace fs = std::filesystem;

inline QApplication& App() {
    static int argc = 1;
    static char name[] = "annualcheck_tests";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs) QTest::qWait(20);
    return done();
}

inline constexpr char kKeyProperty[] = "vid_1677&pid_0001";

// "<root>/install": the tool's pages, its settings naming the server base and a key-driver table
// with the vendor token's CSP for the simulated key; entered as the current folder.
class Installation {
public:
    void Enter(const fs::path& root, const std::string& serverBase) {
        App();
        char cwd[4096];
        oldCwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
        path_ = root / "install";
        fs::create_directories(path_ / "Data");
        fs::copy(VORT_ANNUALCHECK_PAGES, path_, fs::copy_options::recursive);
        vort::test::WriteFileBytes(path_ / "annualcheck" / "annualcheck.ini", "[LOGIN]\r\nVORT_REMOTEOP=" + serverBase + "\r\n");
        WriteDriverTable("[DRIVERCOUNT]\r\nDRIVERCOUNT=1\r\n[DRIVER1]\r\nID=1\r\nNAME=ZGHD\r\nPROVIDER=" +
                         std::string(annualcheck::kDefaultCsp) + "\r\nPROPERTY=" + kKeyProperty + "\r\n");
        ASSERT_EQ(0, chdir(path_.c_str()));
        annualcheck::ResetKeyDriverTable();
        annualcheck::CurrentCspName().clear();
    }
    void Leave() { (void)chdir(oldCwd_.c_str()); }
    void WriteDriverTable(const std::string& ini) const { vort::test::WriteFileBytes(path_ / "Data" / "Driver.ini", ini); }
    const fs::path& path() const { return path_; }
    std::string Log() const {
        std::error_code ec;
        return fs::exists(path_ / "annualcheck" / "annualcheck.log", ec)
                   ? vort::test::ReadFileBytes(path_ / "annualcheck" / "annualcheck.log")
                   : std::string();
    }

private:
    fs::path path_;
    std::string oldCwd_;
};

}  // namespace annualcheck_test
