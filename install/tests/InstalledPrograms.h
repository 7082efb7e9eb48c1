// The installed programs as the installation's tests start them: run to their end with their
// output, or started in their folder and watched for a few seconds.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "testsupport/Processes.h"

namespace installtest {

namespace fs = std::filesystem;
using vort::test::ReadFileBytes;

// A program's exit code with its output (stdout and stderr), run with a limit.
struct Ran {
    int code = -1;
    std::string out;
};

inline Ran RunCaptured(const std::vector<std::string>& argv, const fs::path& folder, std::map<std::string, std::string> env = {},
                int timeoutMs = 120000) {
    static int n = 0;
    const fs::path out = fs::temp_directory_path() / ("vort-install-test-" + std::to_string(getpid()) + "-" + std::to_string(++n));
    std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$VORT_TEST_OUT\" 2>&1"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    env["VORT_TEST_OUT"] = out.string();
    Ran r;
    r.code = vort::test::WaitProgram(vort::test::StartProgram(shell, folder.string(), env), timeoutMs);
    if (fs::exists(out)) {
        r.out = ReadFileBytes(out);
        fs::remove(out);
    }
    return r;
}

inline bool IsElf(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    char magic[4] = {};
    return f.read(magic, 4) && std::string(magic, 4) == "\x7f" "ELF";
}

inline std::vector<fs::path> ElfFiles(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && IsElf(e.path())) out.push_back(e.path());
    return out;
}

// The environment of the installed programs: the display the tests use, no library path of
// the build's, and leak reports left to the programs' own tests.
inline std::map<std::string, std::string> ProgramEnv() {
    return {{"QT_QPA_PLATFORM", "offscreen"}, {"LD_LIBRARY_PATH", ""}, {"ASAN_OPTIONS", "detect_leaks=0"}};
}

// Starts a program in its folder: it must map none of the build's files and either run on
// (for a few seconds, or until ready() holds, then it is ended) or end with expectedIfEnded.
inline void ExpectStarts(const fs::path& program, const std::vector<std::string>& args, std::map<std::string, std::string> env,
                         int expectedIfEnded, const std::function<bool()>& ready = nullptr) {
    SCOPED_TRACE(program.string());
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const auto& [k, v] : ProgramEnv()) env.emplace(k, v);
    const pid_t pid = vort::test::StartProgram(argv, program.parent_path().string(), env);
    ASSERT_GT(pid, 0);
    std::string maps;
    int status = 0;
    bool ended = false;
    for (int waited = 0; ready ? !ready() && waited < 60000 : waited < 4000; waited += 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string m = ReadFileBytes("/proc/" + std::to_string(pid) + "/maps");
        if (!m.empty()) maps = m;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expectedIfEnded)
            << "ended with status " << status << " (127: a library was not found)";
    }
    // A program that answered at once may have ended before its mappings could be read.
    if (!ended || !maps.empty()) {
        EXPECT_NE(maps.find(program.filename().string()), std::string::npos) << "the program was mapped";
        EXPECT_EQ(maps.find(VORT_BINARY_DIR), std::string::npos) << "a file of the build was loaded";
    }
}

}  // namespace installtest
