// Entry of every module's test program: the time zone is pinned and the process-wide machine
// root is a throw-away folder, so that no test ever reads or writes a real user's state.
#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>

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
    return rc;
}
