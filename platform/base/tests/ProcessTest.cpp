// Processes started with argument vectors, their waits and exit codes, children reaped after
// their handles are closed, the readiness wait, the taskkill counterpart, whole-file copies with
// their error codes and fault seam, and the thin thread types.
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "testsupport/Processes.h"
#include "vort/Sync.h"

namespace {

namespace fs = std::filesystem;
using vort::test::ReadFileBytes;
using vort::test::WriteFileBytes;

class ProcessTest : public vort::test::MachineRootTest {
protected:
    // Starts a command line; the handle, or null with the last error.
    HANDLE Start(const std::string& line, const char* folder = nullptr, const char* application = nullptr) {
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back(0);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(application, line.empty() ? nullptr : buf.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            folder, &si, &pi))
            return nullptr;
        EXPECT_EQ(pi.dwProcessId, GetProcessId(pi.hProcess));
        return pi.hProcess;
    }
    DWORD ExitCode(HANDLE h) {
        DWORD code = 12345;
        EXPECT_TRUE(GetExitCodeProcess(h, &code));
        return code;
    }
    // A shell script under a Windows-style name, so that the lookup rules can be seen.
    void Script(const fs::path& p, const std::string& body) {
        WriteFileBytes(p, "#!/bin/sh\n" + body + "\n");
        fs::permissions(p, fs::perms::owner_all);
    }
};

TEST(CommandLine, SplitsAsWindowsProgramsDo) {
    struct {
        const char* line;
        std::vector<std::string> args;
        const char* why;
    } cases[] = {
        {"regsvr32 /s /u \"Driver/a b.dll\"", {"regsvr32", "/s", "/u", "Driver/a b.dll"}, "quoted blank"},
        {"taskkill /F /im \"keyclient.exe\"", {"taskkill", "/F", "/im", "keyclient.exe"}, "quotes dropped"},
        {"  a\t\tb  ", {"a", "b"}, "runs of blanks and tabs"},
        {"C:\\dir\\x.exe -w\"a\"b", {"C:\\dir\\x.exe", "-wab"}, "backslashes stay, quotes inside an argument"},
        {"x \"\"", {"x", ""}, "an empty quoted argument"},
        {"x \"say \"\"hi\"\"\"", {"x", "say \"hi\""}, "doubled quotation marks"},
        {"x a\\\"b", {"x", "a\"b"}, "escaped quotation mark"},
        {"", {}, "nothing"},
    };
    for (const auto& c : cases) EXPECT_EQ(vort::SplitCommandLine(c.line), c.args) << c.why;
}

TEST(CommandLine, JoinedArgumentsSplitBackUnchanged) {
    struct {
        std::vector<std::string> args;
        const char* line;
        const char* why;
    } cases[] = {
        {{"updfetch.exe", "-nvort"}, "\"updfetch.exe\" \"-nvort\"", "plain arguments quoted"},
        {{"a b", "\t"}, "\"a b\" \"\t\"", "blank and tab inside"},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\"", "quotation marks inside"},
        {{"C:\\dir\\", "x"}, "\"C:\\dir\"\\ \"x\"", "a trailing backslash stays outside the marks"},
        {{"a\\\"b"}, "\"a\\\\\"b\"", "a backslash before a quotation mark"},
        {{"\"\\"}, "\"\\\"\"\\", "a quotation mark then a backslash"},
        {{"", "\\\\"}, "\"\" \"\"\\\\", "empty and backslashes only"},
        {{"/S", "/v\"/qn REBOOT=0\""}, "\"/S\" \"/v\\\"/qn REBOOT=0\\\"\"", "an uninstaller's options"},
        {{}, "", "nothing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vort::JoinCommandLine(c.args), c.line) << c.why;
        EXPECT_EQ(vort::SplitCommandLine(vort::JoinCommandLine(c.args)), c.args) << c.why;
    }
}

TEST_F(ProcessTest, StartsByArgumentVectorInTheWorkingFolderAndReportsTheExitCode) {
    fs::create_directories(root() / "work");
    // The arguments arrive as split; nothing is interpreted by a shell.
    Script(root() / "work/echo.exe", "pwd > out.txt; for a in \"$@\"; do echo \"[$a]\" >> out.txt; done; exit 7");
    HANDLE h = Start("echo.exe \"a b\" $HOME ;ls", (root() / "work").c_str());
    ASSERT_NE(h, nullptr) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCode(h), 7u);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(ReadFileBytes(root() / "work/out.txt"), fs::canonical(root() / "work").string() + "\n[a b]\n[$HOME]\n[;ls]\n");

    // By its own path, without a command line; a bare name gets ".exe".
    fs::current_path(root());
    h = Start("", nullptr, "work/echo.exe");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCode(h), 7u);
    CloseHandle(h);
    h = Start("echo a", (root() / "work").c_str());
    ASSERT_NE(h, nullptr);
    CloseHandle(h);

    // A program in the system directory is found by its bare name.
    Script(root() / "windows/system32/sysprog.exe", "exit 3");
    h = Start("sysprog");
    ASSERT_NE(h, nullptr);
    WaitForSingleObject(h, INFINITE);
    EXPECT_EQ(ExitCode(h), 3u);
    CloseHandle(h);
}

// A child whose handle is closed while it runs is reaped when it ends, by its own pid: a child
// that the test forked itself still waits, a zombie, for the test to take its exit status.
TEST_F(ProcessTest, ChildrenOfClosedHandlesAreReapedWhenTheyEnd) {
    const pid_t own = ::fork();
    ASSERT_GE(own, 0);
    if (own == 0) ::_exit(7);
    std::vector<pid_t> started;
    for (const char* line : {"/bin/sleep 0.3", "/bin/sleep 0.5", "/bin/true"}) {
        HANDLE h = Start(line);
        ASSERT_NE(h, nullptr) << line;
        started.push_back(static_cast<pid_t>(GetProcessId(h)));
        EXPECT_TRUE(CloseHandle(h));
    }
    // The state of a child of the test ('Z': ended, not reaped); 0 once it is no child of the test.
    auto stateOf = [](pid_t pid) {
        for (const auto& c : vort::test::ChildProcesses())
            if (c.pid == pid) return c.state;
        return '\0';
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto waitFor = [&](const std::function<bool()>& done) {
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    };
    // Ended and reaped: no longer a child of the test in any state.
    for (pid_t pid : started)
        EXPECT_TRUE(waitFor([&] { return stateOf(pid) == 0; })) << pid << " is still a child, state " << stateOf(pid);
    ASSERT_TRUE(waitFor([&] { return stateOf(own) == 'Z'; })) << "the test's own child was taken";
    int status = 0;
    ASSERT_EQ(::waitpid(own, &status, 0), own);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    for (const auto& c : vort::test::ChildProcesses()) EXPECT_NE(c.state, 'Z') << c.pid << " " << c.name;

    // An open handle still tells the exit code of a child that has ended, after a wait or without.
    HANDLE kept = Start("/bin/false");
    ASSERT_NE(kept, nullptr);
    const pid_t keptPid = static_cast<pid_t>(GetProcessId(kept));
    EXPECT_TRUE(waitFor([&] { return stateOf(keptPid) == 'Z'; })) << "an open handle's child waits for it";
    EXPECT_EQ(ExitCode(kept), 1u);
    EXPECT_EQ(WaitForSingleObject(kept, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(kept));
    EXPECT_EQ(stateOf(keptPid), 0);
}

// Walking /proc meets processes that end on the way: the stat file of a process reaped after it
// was opened reads as an error (ESRCH), which is a process gone, not a failure of the walk.
TEST(ChildProcessesTest, AProcessReapedWhileItsFileIsOpenReadsAsGone) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    const std::string path = "/proc/" + std::to_string(child) + "/stat";
    int fd = -1;
    // Open while it is a zombie: the file is there until the child is reaped.
    for (int i = 0; i < 500 && fd < 0; ++i) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(fd, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::string text;
    EXPECT_FALSE(vort::test::ReadProcFile(fd, text));
    ::close(fd);
    // A live one reads whole, and the walk finds no trace of the reaped child.
    const int self = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(self, 0);
    text.clear();
    EXPECT_TRUE(vort::test::ReadProcFile(self, text));
    ::close(self);
    EXPECT_EQ(text.rfind(std::to_string(::getpid()) + " (", 0), 0u) << text;
    for (const auto& c : vort::test::ChildProcesses()) EXPECT_NE(c.pid, child);
}

TEST_F(ProcessTest, FailuresToStart) {
    struct {
        std::string line;
        const char* folder;
        DWORD error;
        const char* why;
    } cases[] = {
        {"no-such-program.exe", nullptr, ERROR_FILE_NOT_FOUND, "not found anywhere"},
        {"sub/none.exe", nullptr, ERROR_FILE_NOT_FOUND, "not in the folder named"},
        {"/bin/true", "/no/such/folder", ERROR_DIRECTORY, "working folder missing"},
        {"plain.exe", nullptr, ERROR_BAD_EXE_FORMAT, "not a program"},
    };
    WriteFileBytes(root() / "plain.exe", "just text");
    fs::permissions(root() / "plain.exe", fs::perms::owner_all);
    fs::current_path(root());
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(Start(c.line, c.folder), nullptr) << c.why;
        EXPECT_EQ(GetLastError(), c.error) << c.why;
    }
    DWORD code;
    EXPECT_FALSE(GetExitCodeProcess(nullptr, &code));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
}

TEST_F(ProcessTest, WaitsWithALimitAndTheReadinessSettle) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Processes", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    DWORD settle = 200;
    ASSERT_EQ(RegSetValueExA(key, "ReadySettleMilliseconds", 0, REG_DWORD, reinterpret_cast<BYTE*>(&settle), sizeof settle),
              ERROR_SUCCESS);
    RegCloseKey(key);

    HANDLE running = Start("/bin/sleep 30");
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(WaitForSingleObject(running, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForInputIdle(running, INFINITE), 0u);  // ready: still running after the settle
    EXPECT_EQ(ExitCode(running), STILL_ACTIVE);
    EXPECT_EQ(WaitForInputIdle(running, 10), static_cast<DWORD>(WAIT_TIMEOUT));  // the limit comes first
    EXPECT_TRUE(TerminateProcess(running, 1));
    EXPECT_EQ(WaitForSingleObject(running, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCode(running), 128u + 9u);
    CloseHandle(running);

    HANDLE quick = Start("/bin/false");
    ASSERT_NE(quick, nullptr);
    EXPECT_EQ(WaitForInputIdle(quick, INFINITE), 0u);  // ended before the settle
    EXPECT_EQ(ExitCode(quick), 1u);
    CloseHandle(quick);
}

TEST_F(ProcessTest, TerminatesTheUsersProcessesOfOneName) {
    fs::copy_file("/bin/sleep", root() / "Sleeper.EXE");
    HANDLE a = Start((root() / "Sleeper.EXE").string() + " 30");
    HANDLE b = Start((root() / "Sleeper.EXE").string() + " 30");
    HANDLE other = Start("/bin/sleep 30");
    fs::create_directories(root() / "elsewhere");
    fs::copy_file("/bin/sleep", root() / "elsewhere/sleeper.exe");
    HANDLE outside = Start((root() / "elsewhere/sleeper.exe").string() + " 30");
    ASSERT_TRUE(a && b && other && outside);
    // The seam keeps the test's processes to its own folder (the copy below "elsewhere" is left).
    fs::create_directories(root() / "scope");
    fs::rename(root() / "Sleeper.EXE", root() / "scope/Sleeper.EXE");  // a running program may move
    setenv("VORT_TEST_TASKKILL_SCOPE", (root() / "scope").c_str(), 1);
    EXPECT_EQ(vort::TerminateProcessesByName("sleeper.exe"), 2);  // case ignored
    unsetenv("VORT_TEST_TASKKILL_SCOPE");
    EXPECT_EQ(ExitCode(outside), STILL_ACTIVE);
    TerminateProcess(outside, 1);
    WaitForSingleObject(outside, INFINITE);
    CloseHandle(outside);
    EXPECT_EQ(WaitForSingleObject(a, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCode(a), 128u + 15u);
    EXPECT_EQ(ExitCode(other), STILL_ACTIVE);
    TerminateProcess(other, 1);
    WaitForSingleObject(other, INFINITE);
    for (HANDLE h : {a, b, other}) CloseHandle(h);
    EXPECT_EQ(vort::TerminateProcessesByName("sleeper.exe"), 0);
}

TEST_F(ProcessTest, CopyFileReplacesTheTargetWholeAndTellsErrorsApart) {
    fs::current_path(root());
    WriteFileBytes(root() / "src.bin", std::string(100000, 'x'));
    fs::permissions(root() / "src.bin", fs::perms::owner_all);
    WriteFileBytes(root() / "dst.bin", "old");
    EXPECT_TRUE(CopyFileA("src.bin", "dst.bin", FALSE));
    EXPECT_EQ(ReadFileBytes(root() / "dst.bin"), std::string(100000, 'x'));
    // An existing target keeps its mode, a new one gets the source's.
    EXPECT_EQ(fs::status(root() / "dst.bin").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(CopyFileA("src.bin", "new.bin", FALSE));
    EXPECT_EQ(fs::status(root() / "new.bin").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    struct {
        const char* src;
        const char* dst;
        BOOL failIfExists;
        DWORD error;
        const char* why;
    } cases[] = {
        {"none.bin", "x.bin", FALSE, ERROR_FILE_NOT_FOUND, "no source"},
        {"src.bin", "no/folder/x.bin", FALSE, ERROR_PATH_NOT_FOUND, "no target folder"},
        {"src.bin", "dst.bin", TRUE, ERROR_FILE_EXISTS, "target exists"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(CopyFileA(c.src, c.dst, c.failIfExists)) << c.why;
        EXPECT_EQ(GetLastError(), c.error) << c.why;
    }
    // The seam: faults for one target name, a given number of times; nothing is written meanwhile.
    setenv("VORT_TEST_COPYFILE_FAULT", "32:2:DST.bin", 1);
    WriteFileBytes(root() / "src.bin", "new");
    EXPECT_TRUE(CopyFileA("src.bin", "other.bin", FALSE));
    for (DWORD e : {DWORD(ERROR_SHARING_VIOLATION), DWORD(ERROR_SHARING_VIOLATION)}) {
        EXPECT_FALSE(CopyFileA("src.bin", "dst.bin", FALSE));
        EXPECT_EQ(GetLastError(), e);
    }
    EXPECT_EQ(ReadFileBytes(root() / "dst.bin"), std::string(100000, 'x'));
    EXPECT_TRUE(CopyFileA("src.bin", "dst.bin", FALSE));
    EXPECT_EQ(ReadFileBytes(root() / "dst.bin"), "new");
    unsetenv("VORT_TEST_COPYFILE_FAULT");
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(root()))
        EXPECT_EQ(e.path().filename().string().find(".~cp"), std::string::npos) << e.path();
}

TEST(Sync, EventsAndThreads) {
    vort::Event manual(true, false), automatic(false, false);
    EXPECT_FALSE(manual.Wait(0));
    vort::Thread t;
    std::atomic<int> step{0};
    ASSERT_TRUE(t.Start([&] {
        step = 1;
        manual.Set();
        automatic.Set();
    }));
    EXPECT_TRUE(manual.Wait(10000));
    EXPECT_TRUE(manual.Wait(0));  // stays set
    EXPECT_TRUE(automatic.Wait(10000));
    EXPECT_FALSE(automatic.Wait(0));  // let one waiter through, then clear
    t.Join();
    EXPECT_FALSE(t.Running());
    EXPECT_EQ(step.load(), 1);
    manual.Reset();
    EXPECT_FALSE(manual.IsSet());

    vort::CriticalSection cs;
    int shared = 0;
    std::vector<std::unique_ptr<vort::Thread>> threads;
    for (int i = 0; i < 4; ++i) {
        threads.push_back(std::make_unique<vort::Thread>());
        threads.back()->Start([&] {
            for (int k = 0; k < 1000; ++k) {
                std::lock_guard<vort::CriticalSection> hold(cs);
                ++shared;
            }
        });
    }
    threads.clear();  // joined by their destructors
    EXPECT_EQ(shared, 4000);
}

}  // namespace
