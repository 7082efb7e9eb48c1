// scripts/setup as a fresh machine runs it: a line per step and the package manager's output in
// the log it names; a failed step prints the log's last lines; nothing to install prints nothing.
// The package tools are stand-ins on the PATH that print as much as the real ones and record
// their calls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "InstalledPrograms.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace fs = std::filesystem;
using namespace installtest;
using vort::test::ReadFileBytes;
using vort::test::WriteFileBytes;

class SetupScriptTest : public vort::test::MachineRootTest {
protected:
    // A copy of the script beside its own package list, and stand-ins: dpkg-query answers every
    // package of `installed` as installed; apt-get prints 200 lines per call and fails its
    // install with `failure` (0: succeeds).
    void Prepare(const std::string& packages, const std::string& installed, int failure) {
        fs::create_directories(root() / "scripts");
        fs::create_directories(root() / "bin");
        fs::copy_file(fs::path(VORT_SOURCE_DIR) / "scripts/setup", root() / "scripts/setup");
        WriteFileBytes(root() / "scripts/packages.txt", "# the packages\n" + packages);
        Tool("dpkg-query", "p=${@: -1}\ncase \" " + installed +
                               " \" in *\" $p \"*) printf 'install ok installed' ;; *) exit 1 ;; esac\n");
        Tool("apt-get", "echo \"$*\" >>\"" + (root() / "calls").string() +
                            "\"\nfor i in $(seq 200); do echo \"Get:$i http://deb.example/ package list line\"; done\n"
                            "[ \"$1\" != install ] || { echo 'E: Unable to fetch some archives'; exit " +
                            std::to_string(failure) + "; }\n");
        Tool("sudo", "exec \"$@\"\n");
    }
    void Tool(const std::string& name, const std::string& body) {
        const fs::path p = root() / "bin" / name;
        WriteFileBytes(p, "#!/bin/bash\n" + body);
        chmod(p.c_str(), 0755);
    }
    Ran RunSetup() {
        return RunCaptured({(root() / "scripts/setup").string()}, root(),
                           {{"PATH", (root() / "bin").string() + ":/usr/bin:/bin"}, {"TMPDIR", root().string()}});
    }
    // The log the script names in its first line.
    fs::path LogOf(const std::string& out) {
        std::smatch m;
        static const std::regex named("output goes to (\\S+\\.log)");
        return std::regex_search(out, m, named) ? fs::path(m[1].str()) : fs::path();
    }
};

TEST_F(SetupScriptTest, ALinePerStepAndThePackageManagersOutputInTheLog) {
    Prepare("alpha\nbeta\n\ngamma\n", "beta", 0);
    Ran r = RunSetup();
    ASSERT_EQ(r.code, 0) << r.out;
    const fs::path log = LogOf(r.out);
    ASSERT_FALSE(log.empty()) << r.out;
    EXPECT_EQ(r.out, "setup: the package manager's output goes to " + log.string() +
                         "\nsetup: updating the package lists…\nsetup: installing 2 packages…\nsetup: done\n");
    const std::string text = ReadFileBytes(log);
    EXPECT_NE(text.find("Get:200 http://deb.example/"), std::string::npos);
    EXPECT_EQ(log.parent_path(), root()) << "the log is a temporary file";
    const std::string calls = ReadFileBytes(root() / "calls");
    EXPECT_NE(calls.find("update\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("install -y --no-install-recommends alpha gamma\n"), std::string::npos) << calls;
}

TEST_F(SetupScriptTest, AFailedStepPrintsTheLogsLastLinesAndItsStatus) {
    Prepare("alpha\n", "", 100);
    Ran r = RunSetup();
    EXPECT_EQ(r.code, 100) << r.out;
    const fs::path log = LogOf(r.out);
    ASSERT_FALSE(log.empty()) << r.out;
    EXPECT_NE(r.out.find("setup: installing 1 package…\nsetup: installing 1 package failed with status 100; the last lines of " +
                         log.string() + ":\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("E: Unable to fetch some archives\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Get:1 "), std::string::npos) << "only the tail";
    EXPECT_EQ(r.out.find("setup: done"), std::string::npos);
}

TEST_F(SetupScriptTest, NothingMissingPrintsNothingAndCallsNoPackageManager) {
    Prepare("alpha\nbeta\n", "alpha beta", 0);
    Ran r = RunSetup();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(root() / "calls"));
}

}  // namespace
