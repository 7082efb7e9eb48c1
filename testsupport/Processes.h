// Real processes for tests of state shared between programs: N children forked from the test
// program, all released at one moment, each running one function and reporting an exit code.
#pragma once

#include <functional>
#include <vector>

namespace vort::test {

// Forks n children; each waits until all are started, runs fn(index) and ends with its result
// as the exit code (0..255; -1 in the list when a child died by a signal). A child never
// returns into the test framework: it ends with _exit. Returns the codes in index order.
std::vector<int> RunInChildren(int n, const std::function<int(int index)>& fn);

}  // namespace vort::test
