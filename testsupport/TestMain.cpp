// Entry of every module's test program: the time zone is pinned and the process-wide machine
// root is a throw-away folder, so that no test ever reads or writes a real user's state.
#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <ctime>
#include <memory>

int main(int argc, char** argv) {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    ::testing::InitGoogleTest(&argc, argv);
    auto root = std::make_unique<vort::test::ScopedMachineRoot>();
    int rc = RUN_ALL_TESTS();
    root.reset();
#ifdef __SANITIZE_ADDRESS__
    // The leak check runs here, not at exit: the static destructors that run at exit end the
    // threads Qt keeps (its thread pool's, its bus connection's), and a thread still unwinding
    // when the check looks leaves its thread data unreachable, reported as a leak it is not.
    // Everything the tests left unfreed is as visible here as at exit.
    __lsan_do_leak_check();
#endif
    return rc;
}
