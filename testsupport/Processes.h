// Real processes for tests of state shared between programs: N children forked from the test
// program, all released at one moment, each running one function and reporting an exit code;
// programs run as children in a folder of their own, waited for with a limit; and the children
// of the test program as /proc shows them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vort::test {

// Forks n children; each waits until all are started, runs fn(index) and ends with its result
// as the exit code (0..255; -1 in the list when a child died by a signal). A child never
// returns into the test framework: it ends with _exit. Returns the codes in index order.
std::vector<int> RunInChildren(int n, const std::function<int(int index)>& fn);

// Starts a program (argv[0] is its path; no shell) in folder, with the test's environment and
// the given variables set on top (an empty value removes a variable). Returns its process id,
// or -1 when it could not be started.
pid_t StartProgram(const std::vector<std::string>& argv, const std::string& folder,
                   const std::map<std::string, std::string>& env = {});

// Waits up to timeoutMs for a started program: its exit code, -1 when a signal ended it, or -2
// when it was still running at the limit (it is then killed and reaped, so no test hangs).
int WaitProgram(pid_t pid, int timeoutMs);

// A child of this process: its id, its state letter in /proc ('Z': ended, not yet reaped) and
// its name (the program's file name, at most 15 characters).
struct ChildProcess {
    pid_t pid;
    char state;
    std::string name;
};
std::vector<ChildProcess> ChildProcesses();

// The rest of an open /proc file; false when it cannot be read, as when its process was reaped
// after the file was opened (ESRCH): any process on the machine may end while /proc is walked.
bool ReadProcFile(int fd, std::string& text);

}  // namespace vort::test
