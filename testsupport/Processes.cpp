// Children of the test program (see Processes.h). A pipe is the start gate: every child blocks
// reading it and all read end-of-file together when the parent closes the write end.
#include "testsupport/Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vort::test {

// Returns one code per child in index order: the low 8 bits of what fn returned, so 256 reads as 0
// and -1 as 255. The entry is -1 when the child could not be forked or ended by a signal.
std::vector<int> RunInChildren(int n, const std::function<int(int index)>& fn) {
    int gate[2];
    if (::pipe(gate) != 0) return std::vector<int>(n, -1);
    std::fflush(nullptr);  // no buffered output written twice
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            // The parent never writes, so the read returns only at end-of-file, once no process
            // holds the write end. That is why each child closes its own copy first.
            while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::close(gate[0]);
            int rc = fn(i);
            // _exit() skips the stdio flush, so output fn left in buffers would be lost without
            // this.
            std::fflush(nullptr);
            ::_exit(rc & 0xff);
        }
        // A failed fork is kept as -1 so that positions still match the indexes.
        pids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    std::vector<int> codes;
    for (pid_t pid : pids) {
        int status = 0;
        // Must not reach waitpid(), where -1 means any child and would reap the wrong one.
        if (pid < 0) {
            codes.push_back(-1);
            continue;
        }
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return codes;
}

// Starts argv[0], used as a path without a PATH search, in the given folder, or the current one
// when that is empty. Returns the child's pid, or -1 when the fork fails. A later failure shows
// only as an exit code: 126 for the folder, 127 for the program.
pid_t StartProgram(const std::vector<std::string>& argv, const std::string& folder,
                   const std::map<std::string, std::string>& env) {
    // Everything the child needs is made before the fork: the test program has threads.
    std::vector<std::string> args = argv, vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string v = *e;
        // Variables named in env are left out here so the new value is not a duplicate. One with
        // an empty value is not added back below, which removes it from the child's environment.
        if (env.count(v.substr(0, v.find('='))) == 0) vars.push_back(v);
    }
    for (const auto& [name, value] : env)
        if (!value.empty()) vars.push_back(name + "=" + value);
    std::vector<char*> rawArgs, rawVars;
    // The pointers lead into args and vars, so neither may change from here on.
    for (std::string& a : args) rawArgs.push_back(a.data());
    rawArgs.push_back(nullptr);
    for (std::string& v : vars) rawVars.push_back(v.data());
    rawVars.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
    ::execve(rawArgs[0], rawArgs.data(), rawVars.data());
    ::_exit(127);
}

// Returns the exit code, -1 when the program ended by a signal or cannot be waited for, or -2 when
// it was killed at the timeout. The child is polled about every 10 ms; a timeout of 0 still checks
// once.
int WaitProgram(pid_t pid, int timeoutMs) {
    if (pid <= 0) return -1;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative: from 1.9 s to 3.1 s gives 2000 - 800 = 1200 ms.
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= timeoutMs) {
            ::kill(pid, SIGKILL);
            // Collects the killed child so it does not remain as a zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -2;
        }
        ::usleep(10000);
    }
}

// Appends to text until end-of-file and leaves fd open for the caller. A read may return only part
// of the content, hence the loop; after a failure text can hold a partial result.
bool ReadProcFile(int fd, std::string& text) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        text.append(buffer, static_cast<size_t>(n));
    }
}

// Finds direct children by comparing each process's parent pid with our own. Children that have
// ended but were not waited for are still listed, with state Z.
std::vector<ChildProcess> ChildProcesses() {
    std::vector<ChildProcess> children;
    const pid_t self = ::getpid();
    const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
    if (d == nullptr) return children;
    while (dirent* e = ::readdir(d.get())) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Process folders have purely numeric names; this skips entries such as "self" and
        // "meminfo".
        if (end == e->d_name || *end != 0 || pid <= 0) continue;
        // A process that ends meanwhile is no child any more.
        const int fd = ::open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string stat;
        const bool read = ReadProcFile(fd, stat);
        ::close(fd);
        if (!read) continue;
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const size_t open = stat.find('('), close = stat.rfind(')');
        // The last parenthesis ends the name. In "12 (a) S 7" it is at 5, so the state is at 7 and
        // the parent pid starts at 9; the length check keeps both offsets inside the text.
        if (open == std::string::npos || close == std::string::npos || close < open || close + 4 > stat.size()) continue;
        const long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        if (parent == self)
            children.push_back({static_cast<pid_t>(pid), stat[close + 2], stat.substr(open + 1, close - open - 1)});
    }
    return children;
}

}  // namespace vort::test
