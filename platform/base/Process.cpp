// Processes started with argument vectors, their handles, the readiness wait, the counterpart of
// taskkill, and whole-file copies through a temporary name.
//
// The child is made with fork and exec; between the two it only changes folder and execs, so a
// program with threads may start children safely. A close-on-exec pipe tells the parent whether
// the exec worked. A child whose handle is closed while it runs is reaped when it ends, by its
// own pid: the exit status of children started otherwise (QProcess's, a test's) stays theirs.
#include <windows.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "PathInternal.h"
#include "vort/MachineRoot.h"

using vort::pathimpl::ErrorFromErrno;

namespace {

// How long WaitForInputIdle lets a child start up when the registry holds no usable
// ReadySettleMilliseconds value.
constexpr DWORD kDefaultSettleMs = 1500;
constexpr uint32_t kProcessMagic = 0x50524f43;  // "PROC"

// What a process HANDLE points to. CreateProcessA allocates it and hands it to the caller,
// CloseHandle frees it. The lock covers ended and exitCode, while pid is set once, before the
// handle is given out.
struct ProcessObject {
    uint32_t magic = kProcessMagic;
    pid_t pid = -1;
    std::mutex lock;
    // Set once the child has been reaped, and never cleared. From then on the pid may belong to
    // another process, so it must be neither waited for nor signalled.
    bool ended = false;
    // Meaningful only once ended is set: the child's exit status, or 128 plus the signal number
    // when a signal ended it. A child stopped by TerminateProcess (SIGKILL, 9) thus reads 137.
    DWORD exitCode = STILL_ACTIVE;
};

// Gives null for a null handle, for INVALID_HANDLE_VALUE and for an object whose magic differs.
// The first two are tested before the magic is read, because neither points to memory.
ProcessObject* AsProcess(HANDLE h) {
    auto* p = static_cast<ProcessObject*>(h);
    if (p == nullptr || h == INVALID_HANDLE_VALUE || p->magic != kProcessMagic) return nullptr;
    return p;
}

// Reaps the child when it has ended; with block, waits for it.
bool Reap(ProcessObject& p, bool block) {
    std::lock_guard<std::mutex> hold(p.lock);
    // The first caller to see the end stores the result and later callers reuse it. A second
    // waitpid would fail for a reaped child and overwrite the real exit code with 0.
    if (p.ended) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(p.pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG, 0 means that the child exists and has not ended yet.
    if (r == 0) return false;
    p.ended = true;
    if (r < 0) p.exitCode = 0;  // reaped elsewhere: its status is lost
    else if (WIFEXITED(status)) p.exitCode = static_cast<DWORD>(WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) p.exitCode = 128u + static_cast<DWORD>(WTERMSIG(status));
    return true;
}

// The waiter of one child whose handle was closed: blocks until that child ends and reaps it.
void* ReapOnEnd(void* arg) {
    // The pid travels inside the pointer value itself, so there is no memory to share with the
    // closed handle or to free here.
    const auto pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// Hands a running child to a detached thread of its own with a small stack; signals stay with
// the program's own threads. (Where no thread can be made, the child is left as before.)
void ReapWhenEnded(pid_t pid) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return;
    if (::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
        ::pthread_attr_setstacksize(&attr, 256 * 1024) == 0) {
        // A new thread inherits the signal mask of its creator, so all signals are blocked before
        // pthread_create and the caller's mask is put back right after. Blocking them inside the
        // thread would leave a gap in which a handler could run there.
        sigset_t all, before;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &before);
        pthread_t waiter;
        ::pthread_create(&waiter, &attr, ReapOnEnd, reinterpret_cast<void*>(static_cast<intptr_t>(pid)));
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    ::pthread_attr_destroy(&attr);
}

// Milliseconds on the monotonic clock, so that deadlines hold when the system time is changed. The
// value is only good for differences.
uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Checks only that the path is a regular file (links are followed), not its execute bits. A file
// without them is still found, and execv then fails with EACCES, which CreateProcessA turns into
// ERROR_ACCESS_DENIED.
bool IsExecutableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder of the running program, taken from the /proc link and not from argv[0] or the current
// folder. It is empty when the link cannot be read, and FindProgram then skips that entry.
std::string ProgramFolder() {
    char buf[PATH_MAX];
    // readlink writes no ending zero, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string p(buf, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// Only a dot in the last path part counts: "a.b/tool" has no extension, "a.b/tool.x" has one.
bool HasExtension(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot != std::string::npos && name.find_first_of("/\\", dot) == std::string::npos;
}

// The file that a program name stands for, as a plain path; empty when there is none.
std::string FindProgram(const std::string& name, const std::string& workDir) {
    // The name as given is tried before the one with ".exe", within each folder. For "tool" the
    // candidates are "tool" and "tool.exe"; for "tool.exe" there is just the one.
    std::vector<std::string> candidates = {name};
    if (!HasExtension(name)) candidates.push_back(name + ".exe");
    // A name with a separator or a drive letter is looked up only where it points, and a relative
    // one starts at workDir. The folder search below is for bare names.
    if (name.find_first_of("/\\") != std::string::npos || (name.size() >= 2 && name[1] == ':')) {
        for (const std::string& c : candidates) {
            std::string mapped = vort::MapPath(c);
            if (mapped.empty()) continue;
            if (mapped[0] != '/' && !workDir.empty()) mapped = workDir + "/" + mapped;
            if (IsExecutableFile(mapped)) return mapped;
        }
        return std::string();
    }
    // The order decides which of several programs with the same name wins: the folder of the
    // running program, the working folder, the system and Windows directories, then the PATH
    // entries from left to right.
    std::vector<std::string> folders = {ProgramFolder(), workDir.empty() ? std::string(".") : workDir,
                                        vort::SystemDirectory(), vort::WindowsDirectory()};
    if (const char* path = std::getenv("PATH")) {
        std::string all = path;
        size_t from = 0;
        for (;;) {
            size_t colon = all.find(':', from);
            folders.push_back(all.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
            if (colon == std::string::npos) break;
            from = colon + 1;
        }
    }
    for (const std::string& folder : folders) {
        // An empty entry, such as the middle one in "/bin::/usr/bin", is skipped; joined with "/"
        // it would mean the root folder.
        if (folder.empty()) continue;
        for (const std::string& c : candidates) {
            // The folder is searched without regard to case, and the path is built from the
            // spelling found on disk, since the file system itself may tell cases apart.
            std::string found = vort::pathimpl::FindNoCase(folder, c);
            if (!found.empty() && IsExecutableFile(folder + "/" + found)) return folder + "/" + found;
        }
    }
    return std::string();
}

// The value is read at each call, so a change in the registry takes effect without a restart. A
// missing key, another type or another size leaves the default in place.
DWORD SettleMilliseconds() {
    HKEY key = nullptr;
    DWORD value = kDefaultSettleMs;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Processes", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD type = 0, v = 0, size = sizeof v;
        if (RegQueryValueExA(key, "ReadySettleMilliseconds", nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof v)
            value = v;
        RegCloseKey(key);
    }
    return value;
}

// The fault that the test seam asks for, when this copy is to fail.
DWORD InjectedCopyFault(const std::string& target) {
    const char* spec = std::getenv("VORT_TEST_COPYFILE_FAULT");
    if (spec == nullptr || *spec == 0) return 0;
    // Counts the matching copies of the whole program run, across threads. It is not reset when
    // the variable changes.
    static std::atomic<long> used{0};
    std::string s = spec;
    // The form is error:count, or error:count:name. With "32:2:app.exe" the first two copies to a
    // file named app.exe fail with error 32 and the third goes through; copies to other names are
    // not counted.
    size_t c1 = s.find(':');
    if (c1 == std::string::npos) return 0;
    size_t c2 = s.find(':', c1 + 1);
    DWORD error = static_cast<DWORD>(std::strtoul(s.substr(0, c1).c_str(), nullptr, 10));
    long count = std::strtol(s.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1).c_str(), nullptr, 10);
    if (c2 != std::string::npos) {
        std::string want = s.substr(c2 + 1);
        size_t slash = target.find_last_of("/\\");
        std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
        // Compared before the counter moves, so that copies to other targets do not use up the
        // count.
        if (strcasecmp(want.c_str(), name.c_str()) != 0) return 0;
    }
    if (used.fetch_add(1) >= count) return 0;
    return error;
}

// write may take fewer bytes than offered, so the loop goes on from where it stopped. On false,
// errno is still that of the failed write, and CopyFileA reads it to tell a full disk from other
// errors.
bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

namespace vort {

// Splits at blanks outside quotes. The line "C:\My Dir\a.exe" /s "x\"y" gives C:\My Dir\a.exe, /s
// and x"y. A quote that is never closed runs to the end of the line.
std::vector<std::string> SplitCommandLine(const std::string& line) {
    std::vector<std::string> args;
    std::string cur;
    bool inArg = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // A backslash is special only directly before a quote, where the pair stands for a plain
        // quote. Elsewhere it is kept, so Windows paths need no doubling.
        if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
            cur += '"';
            inArg = true;
            ++i;
        } else if (c == '"') {
            // Inside quotes, a doubled quote gives one quote character and the quoted part goes
            // on.
            if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                cur += '"';
                ++i;
            } else {
                quoted = !quoted;
            }
            // Set even when no character was added, so that "" yields an empty argument instead of
            // none.
            inArg = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inArg) args.push_back(cur);
            cur.clear();
            inArg = false;
        } else {
            cur += c;
            inArg = true;
        }
    }
    if (inArg) args.push_back(cur);
    return args;
}

// Builds a line that SplitCommandLine takes apart into the same arguments. Each one is quoted, so
// blanks and empty arguments survive.
std::string JoinCommandLine(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) {
        if (!line.empty()) line += ' ';
        const size_t end = arg.find_last_not_of('\\') + 1;  // 0 when the argument is all backslashes
        line += '"';
        for (size_t i = 0; i < end; ++i) {
            if (arg[i] == '"') line += '\\';
            line += arg[i];
        }
        line += '"';
        line.append(arg, end, std::string::npos);
    }
    return line;
}

std::string FindProgramFile(const std::string& program, const std::string& workingFolder) {
    const std::string workDir = workingFolder.empty() ? std::string() : vort::MapPath(workingFolder);
    return program.empty() ? std::string() : FindProgram(program, workDir);
}

// Sends SIGTERM to the user's processes whose program file has the given name, waits up to three
// seconds for them to end, then sends SIGKILL to the rest. The result counts the processes that
// took the SIGTERM; the calling process is left out.
int TerminateProcessesByName(const std::string& exeName) {
    const uid_t me = ::getuid();
    const pid_t self = ::getpid();
    std::vector<pid_t> hit;
    // Test seam: only programs below one folder, so that tests running side by side never end
    // each other's processes.
    std::string scope;
    if (const char* s = std::getenv("VORT_TEST_TASKKILL_SCOPE"); s != nullptr && *s != 0) {
        char real[PATH_MAX];
        // The ending slash keeps a scope of /tmp/a from matching programs in /tmp/ab. The path is
        // resolved because the exe links read below hold resolved paths.
        scope = std::string(::realpath(s, real) != nullptr ? real : s) + "/";
    }
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            // Only entries that are wholly a number are processes; /proc also holds names such as
            // "self" and "meminfo".
            if (end == e->d_name || *end != 0 || pid <= 0 || pid == self) continue;
            std::string dir = std::string("/proc/") + e->d_name;
            struct stat st;
            if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
            char buf[PATH_MAX];
            ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
            if (n <= 0) continue;
            std::string exe(buf, static_cast<size_t>(n));
            // Linux adds this suffix to the link once the program file has been removed or
            // replaced, as a rename over it does. Without cutting it, a program that was updated
            // while running would no longer match.
            const std::string deleted = " (deleted)";
            if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
                exe.resize(exe.size() - deleted.size());
            if (!scope.empty() && exe.rfind(scope, 0) != 0) continue;
            std::string base = exe.substr(exe.rfind('/') + 1);
            if (strcasecmp(base.c_str(), exeName.c_str()) == 0 && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0)
                hit.push_back(static_cast<pid_t>(pid));
        }
        ::closedir(d);
    }
    // A process counts as gone once it no longer runs (a zombie waits only for its parent).
    auto running = [](pid_t pid) {
        std::string stat;
        if (!vort::pathimpl::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
        // The state letter follows the program name, which stands in parentheses and may hold ")"
        // itself. So the last ")" is sought: in "42 (a) b) S 1" the letter two places after it is
        // S.
        size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
    };
    const uint64_t deadline = NowMs() + 3000;
    for (;;) {
        bool any = false;
        for (pid_t pid : hit) any = any || running(pid);
        if (!any) break;
        if (NowMs() >= deadline) {
            for (pid_t pid : hit)
                if (running(pid)) ::kill(pid, SIGKILL);
            break;
        }
        ::usleep(20000);
    }
    return static_cast<int>(hit.size());
}

}  // namespace vort

BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                    DWORD, LPVOID lpEnvironment, LPCSTR lpCurrentDirectory, LPSTARTUPINFOA,
                    LPPROCESS_INFORMATION lpProcessInformation) {
    // An environment block is refused rather than ignored; the child gets the environment of this
    // process.
    if (lpProcessInformation == nullptr || lpEnvironment != nullptr ||
        (lpApplicationName == nullptr && lpCommandLine == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> args = vort::SplitCommandLine(lpCommandLine ? lpCommandLine : "");
    // The application name picks the file, while the arguments still come from the command line,
    // the first one included. With no command line, the program name becomes the only argument.
    std::string program = lpApplicationName ? std::string(lpApplicationName) : (args.empty() ? "" : args[0]);
    if (args.empty()) args.push_back(program);
    if (program.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string workDir;
    if (lpCurrentDirectory != nullptr && *lpCurrentDirectory != 0) {
        workDir = vort::MapPath(lpCurrentDirectory);
        struct stat st;
        if (::stat(workDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
    }
    std::string file = FindProgram(program, workDir);
    if (file.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // The child changes folder before the exec, which would give a relative path another meaning.
    // It is therefore made absolute against the parent's folder here.
    if (file[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) != nullptr) file = std::string(cwd) + "/" + file;
    }
    // Everything the child needs is ready before the fork.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int gate[2];
    // The close-on-exec flag carries the success signal: a working exec closes the child's write
    // end and the parent reads end of file. Set together with the creation, it also keeps a child
    // started by another thread at that moment from holding the pipe open after its exec.
    if (::pipe2(gate, O_CLOEXEC) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(gate[0]);
        ::close(gate[1]);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (pid == 0) {
        ::close(gate[0]);
        int err = 0;
        // A folder that cannot be entered is reported through the pipe like a failed exec.
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) err = errno;
        if (err == 0) {
            ::execv(file.c_str(), argv.data());
            err = errno;
        }
        ssize_t ignored = ::write(gate[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    ::close(gate[1]);
    int childErr = 0;
    ssize_t n;
    do {
        n = ::read(gate[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(gate[0]);
    // A whole int arrived, so the child never became the program. It is reaped here, as no handle
    // will exist through which it could be.
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        SetLastError(childErr == ENOEXEC ? ERROR_BAD_EXE_FORMAT
                     : childErr == EACCES ? ERROR_ACCESS_DENIED
                                          : ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // The caller owns this object from here on and gives it back with CloseHandle. There is no
    // thread handle to go with it.
    auto* p = new ProcessObject;
    p->pid = pid;
    lpProcessInformation->hProcess = p;
    lpProcessInformation->hThread = nullptr;
    lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
    lpProcessInformation->dwThreadId = 0;
    return TRUE;
}

// A finite wait polls with sleeps of at most 10 ms: with 25 ms left it sleeps 10, 10 and about 5.
// The child is checked before the deadline, so a timeout of 0 still makes one check and an end
// during the last sleep is seen.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    ProcessObject* p = AsProcess(hHandle);
    if (p == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (dwMilliseconds == INFINITE) {
        Reap(*p, true);
        return WAIT_OBJECT_0;
    }
    const uint64_t deadline = NowMs() + dwMilliseconds;
    for (;;) {
        if (Reap(*p, false)) return WAIT_OBJECT_0;
        uint64_t now = NowMs();
        if (now >= deadline) return WAIT_TIMEOUT;
        ::usleep(static_cast<useconds_t>(std::min<uint64_t>(deadline - now, 10) * 1000));
    }
}

// Readiness is judged by time alone. With a settle time of 1500, a limit of 5000 returns 0 after
// 1500 ms, or sooner if the child ends; a limit of 500 gives WAIT_TIMEOUT if the child still runs
// by then.
DWORD WaitForInputIdle(HANDLE hProcess, DWORD dwMilliseconds) {
    ProcessObject* p = AsProcess(hProcess);
    if (p == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    const DWORD settle = SettleMilliseconds();
    if (dwMilliseconds != INFINITE && dwMilliseconds < settle) {
        return WaitForSingleObject(hProcess, dwMilliseconds) == WAIT_OBJECT_0 ? 0 : WAIT_TIMEOUT;
    }
    WaitForSingleObject(hProcess, settle);
    return 0;
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    ProcessObject* p = AsProcess(hProcess);
    if (p == nullptr || lpExitCode == nullptr) {
        SetLastError(p == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Reap takes the lock itself and the mutex is not recursive, so it must return before the lock
    // is taken here.
    Reap(*p, false);
    std::lock_guard<std::mutex> hold(p->lock);
    *lpExitCode = p->ended ? p->exitCode : STILL_ACTIVE;
    return TRUE;
}

BOOL TerminateProcess(HANDLE hProcess, UINT) {
    ProcessObject* p = AsProcess(hProcess);
    if (p == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Holding the lock keeps Reap from collecting the child between the test and the kill, after
    // which its pid could name another process.
    std::lock_guard<std::mutex> hold(p->lock);
    if (!p->ended) ::kill(p->pid, SIGKILL);
    return TRUE;
}

DWORD GetProcessId(HANDLE Process) {
    ProcessObject* p = AsProcess(Process);
    if (p == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(p->pid);
}

// Each kind of handle has its own closer, and the first that knows the handle ends the search.
// Process handles come last because AsProcess reads the object's memory to recognise it.
BOOL CloseHandle(HANDLE hObject) {
    if (vort::detail::CloseFileMappingHandle(hObject)) return TRUE;
    if (vort::detail::CloseFileHandle(hObject)) return TRUE;
    if (vort::detail::CloseTokenHandle(hObject)) return TRUE;
    ProcessObject* p = AsProcess(hObject);
    if (p == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A child that has ended is reaped now; one still running runs on and is reaped when it ends.
    if (!Reap(*p, false)) ReapWhenEnded(p->pid);
    p->magic = 0;
    delete p;
    return TRUE;
}

// Writes the copy to a temporary file next to the target and renames it at the end, so the target
// name shows either the old file or the whole new one. A failure before the rename leaves the old
// target as it was.
BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
    if (lpExistingFileName == nullptr || lpNewFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string src = vort::MapPath(lpExistingFileName), dst = vort::MapPath(lpNewFileName);
    if (DWORD fault = InjectedCopyFault(dst)) {
        SetLastError(fault);
        return FALSE;
    }
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        SetLastError(ErrorFromErrno(errno, src));
        return FALSE;
    }
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    struct stat existing;
    const bool targetExists = ::stat(dst.c_str(), &existing) == 0;
    if (bFailIfExists && targetExists) {
        ::close(in);
        SetLastError(ERROR_FILE_EXISTS);
        return FALSE;
    }
    // The temporary file must be in the target's folder, since rename does not work across file
    // systems.
    std::string temp = dst + ".~cpXXXXXX";
    int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        // Worked out before close, which may change errno.
        DWORD e = ErrorFromErrno(errno, dst);
        ::close(in);
        SetLastError(e);
        return FALSE;
    }
    DWORD error = 0;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            error = ERROR_READ_FAULT;
            break;
        }
        if (r == 0) break;
        if (!WriteAll(out, buf, static_cast<size_t>(r))) {
            error = errno == ENOSPC ? ERROR_DISK_FULL : ErrorFromErrno(errno, dst);
            break;
        }
    }
    ::close(in);
    // A program replaced by its new version stays runnable: an existing target keeps its mode.
    const mode_t mode = (targetExists ? existing.st_mode : st.st_mode) & 07777;
    // mkostemp creates the file readable and writable by the owner only, so the mode has to be
    // set. Replacing a 0755 target with a 0644 source leaves 0755.
    if (error == 0 && ::fchmod(out, mode) != 0) error = ErrorFromErrno(errno, dst);
    // The data is flushed before the rename, so that a crash cannot leave the target name on a
    // file whose contents were not yet stored.
    if (error == 0 && ::fsync(out) != 0) error = errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
    // close runs even after an error, to release the descriptor, and may itself report a late
    // write error. An earlier error is kept.
    if (::close(out) != 0 && error == 0) error = errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
    if (error == 0 && ::rename(temp.c_str(), dst.c_str()) != 0) error = ErrorFromErrno(errno, dst);
    if (error != 0) {
        ::unlink(temp.c_str());
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
