/*
 * Exercises registered window messages and posting to HWND_BROADCAST, with vort::BroadcastListener
 * objects as the receivers. A post reaches listeners that already exist, so the tests create a
 * listener first and post afterwards. Listeners are found through BroadcastFolder(), which depends
 * on the current machine root. One test forks real processes and reports their results through
 * exit codes, while the others send and receive in one process.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"

namespace {

class BroadcastTest : public vort::test::MachineRootTest {};

TEST_F(BroadcastTest, RegisteredNumbersAreSharedAndIgnoreCase) {
    UINT a = RegisterWindowMessageA("UPDATER_VORT");
    // Registered messages take numbers from 0xC000 to 0xFFFF, clear of the system's and a
    // program's own fixed numbers.
    EXPECT_GE(a, 0xC000u);
    EXPECT_LE(a, 0xFFFFu);
    EXPECT_EQ(RegisterWindowMessageA("updater_vort"), a);
    EXPECT_NE(RegisterWindowMessageA("UPDATER_VORT2"), a);
    SetLastError(0);
    EXPECT_EQ(RegisterWindowMessageA(""), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Posting to one window handle, unlike posting to HWND_BROADCAST, fails here and sets the last
    // error.
    EXPECT_FALSE(PostMessageA(reinterpret_cast<HWND>(0x1234), a, 1, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

// Two listener processes: each hears every code once and in the order posted.
TEST_F(BroadcastTest, EveryListenerProcessGetsEveryCodeInOrder) {
    const UINT msg = RegisterWindowMessageA("UPDATER_VORT");
    // The codes are not in ascending order, so delivery sorted by value would fail the check as
    // well.
    const std::vector<WPARAM> codes = {31030, 31027, 31025, 31026};
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; ++k) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit only, so it never runs the parent's remaining test code
        // or its cleanup. Exit codes: 9 ready byte not written, 2 no message received, 3 wrong
        // message or order, 4 a fifth message, 0 success.
        if (pid == 0) {
            vort::BroadcastListener ear;
            char c = ear.ok() ? 1 : 0;
            if (write(ready[1], &c, 1) != 1) _exit(9);
            for (WPARAM want : codes) {
                vort::BroadcastMessage m;
                if (!ear.Receive(m, 10000)) _exit(2);
                if (m.message != msg || m.wParam != want || m.lParam != 1) _exit(3);
            }
            vort::BroadcastMessage extra;
            _exit(ear.Receive(extra, 200) ? 4 : 0);
        }
        kids.push_back(pid);
    }
    // Wait for one byte from each child before posting, because a message sent before a listener
    // exists is not kept for it. The bytes may arrive in either order.
    for (int k = 0; k < 2; ++k) {
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        ASSERT_EQ(c, 1);
    }
    for (WPARAM code : codes) EXPECT_TRUE(PostMessageA(HWND_BROADCAST, msg, code, 1));
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    close(ready[0]);
    close(ready[1]);
}

TEST_F(BroadcastTest, SenderWithoutListenerSucceedsAndStaleSocketsGo) {
    EXPECT_TRUE(PostMessageA(HWND_BROADCAST, 0xC001, 31026, 1));
    // A socket file whose owner is gone (bound, then closed without removing it).
    std::string stale = vort::BroadcastFolder() + "/99999-0.sock";
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, so that the terminating zero copied below also fits in sun_path.
    ASSERT_LT(stale.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, stale.c_str(), stale.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    ASSERT_TRUE(std::filesystem::exists(stale));
    vort::BroadcastListener ear;
    ASSERT_TRUE(ear.ok());
    // The stale file is checked only after both the listener's creation and this post, so either
    // step may remove it. The dead socket must not stop delivery to the live listener.
    EXPECT_TRUE(PostMessageA(HWND_BROADCAST, 0xC001, 31025, 1));
    EXPECT_FALSE(std::filesystem::exists(stale));
    vort::BroadcastMessage m;
    // The first message received is 31025, which shows that 31026, posted before the listener
    // existed, was not stored.
    ASSERT_TRUE(ear.Receive(m, 1000));
    EXPECT_EQ(m.wParam, 31025u);
}

TEST_F(BroadcastTest, TwoMachineRootsDoNotHearEachOther) {
    vort::BroadcastListener here;
    ASSERT_TRUE(here.ok());
    std::string mine = vort::BroadcastFolder();
    {
        // The second root must be in place before the listener is created, since the folder is
        // looked up under the current root.
        vort::test::ScopedMachineRoot other;
        EXPECT_NE(vort::BroadcastFolder(), mine);
        vort::BroadcastListener there;
        EXPECT_TRUE(PostMessageA(HWND_BROADCAST, 0xC002, 7, 1));
        vort::BroadcastMessage m;
        ASSERT_TRUE(there.Receive(m, 1000));
        EXPECT_EQ(m.wParam, 7u);
    }
    vort::BroadcastMessage m;
    // The 7 posted under the other root must not turn up here, although this listener existed all
    // the time.
    EXPECT_FALSE(here.Receive(m, 100));
}

}  // namespace
