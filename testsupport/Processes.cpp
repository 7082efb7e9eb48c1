// Children of the test program (see Processes.h). A pipe is the start gate: every child blocks
// reading it and all read end-of-file together when the parent closes the write end.
#include "testsupport/Processes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vort::test {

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
            while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::close(gate[0]);
            int rc = fn(i);
            std::fflush(nullptr);
            ::_exit(rc & 0xff);
        }
        pids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    std::vector<int> codes;
    for (pid_t pid : pids) {
        int status = 0;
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

}  // namespace vort::test
