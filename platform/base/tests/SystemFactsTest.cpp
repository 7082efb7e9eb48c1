// The computer name, the drives of the path map, volume space (statvfs and its seam), the
// 32-bit memory status and the processors' times (/proc/stat and its seam).
#include <gtest/gtest.h>

#include <windows.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testsupport/MachineRoot.h"
#include "vort/MachineRoot.h"

namespace {

// Stores a text that the system calls below use in place of the machine's real figures. It stays
// in force for the rest of the test, so the real figures are checked first.
void SetSeamText(const char* name, const std::string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Joins the two halves into one number so that times can be compared: high 1 and low 5 give
// 4294967301.
uint64_t Value(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

class SystemFactsTest : public vort::test::MachineRootTest {};

TEST_F(SystemFactsTest, ComputerNameIsTheHostNameCut) {
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // The Windows limit is 15 characters, so a host name of 20 is expected as its first 15.
    const std::string expected = std::string(host).substr(0, MAX_COMPUTERNAME_LENGTH);
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &size));
    EXPECT_EQ(name, expected);
    EXPECT_EQ(size, expected.size());
    char small[2] = {};
    size = sizeof small;
    // A name of one character would fit into two bytes with its zero, so the short buffer is tried
    // only from two characters up. On failure the size counts the terminator; on success it does
    // not.
    if (expected.size() >= 2) {
        EXPECT_FALSE(GetComputerNameA(small, &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
        EXPECT_EQ(size, expected.size() + 1);
    }
}

TEST_F(SystemFactsTest, DrivesOfThePathMap) {
    // Drive D exists only through this folder. E has none, which gives the opposite case below.
    std::filesystem::create_directories(root() / "drive_d");
    struct Case {
        const char* root;
        UINT type;
        const char* why;
    } cases[] = {
        {"C:\\", DRIVE_FIXED, "drive C always exists"},
        {"c:", DRIVE_FIXED, "letter case"},
        {"D:/", DRIVE_FIXED, "a drive whose folder exists"},
        {"E:\\", DRIVE_NO_ROOT_DIR, "no folder"},
        {"C:\\Windows", DRIVE_NO_ROOT_DIR, "not a drive's root"},
        {"\\\\host\\share", DRIVE_NO_ROOT_DIR, "UNC"},
        {nullptr, DRIVE_FIXED, "the current drive"},
    };
    for (const Case& c : cases) EXPECT_EQ(GetDriveTypeA(c.root), c.type) << c.why;
    // Bit 0 is drive A, so C is bit 2 and D is bit 3: 4 + 8 = 12.
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3));
}

TEST_F(SystemFactsTest, DiskSpaceOfThePathsVolume) {
    ULARGE_INTEGER mine{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\", &mine, &total, &free));
    struct statvfs vs {};
    ASSERT_EQ(statvfs(vort::MapPath("C:\\").c_str(), &vs), 0);
    // The total is compared exactly because it holds still, while free space can change between
    // the two calls.
    EXPECT_EQ(total.QuadPart, static_cast<uint64_t>(vs.f_blocks) * vs.f_frsize);
    EXPECT_LE(mine.QuadPart, free.QuadPart);
    EXPECT_FALSE(GetDiskFreeSpaceExA("C:\\no\\such\\folder", &mine, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // The numbers are the total, the free space and the part open to the caller, in that order.
    // All three differ, so a mix-up would show.
    SetSeamText("DiskSpace", "1000 400 300");
    ASSERT_TRUE(GetDiskFreeSpaceExA(nullptr, &mine, &total, &free));
    EXPECT_EQ(total.QuadPart, 1000u);
    EXPECT_EQ(free.QuadPart, 400u);
    EXPECT_EQ(mine.QuadPart, 300u);
}

TEST_F(SystemFactsTest, MemoryStatusInItsThirtyTwoBitForm) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // 64 GiB is 2 to the 36th bytes, too much for a 32-bit field, so the expected answer is the
    // largest value and not the low 32 bits, which would be 0.
    const uint64_t big = 64ull << 30;
    ASSERT_EQ(RegSetValueExA(key, "PhysicalMemory", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&big), sizeof big), ERROR_SUCCESS);
    RegCloseKey(key);
    MEMORYSTATUS m{};
    GlobalMemoryStatus(&m);
    EXPECT_EQ(m.dwLength, sizeof m);
    EXPECT_EQ(m.dwTotalPhys, 0xFFFFFFFFu) << "beyond 32 bits: the overflow value";
    EXPECT_LE(m.dwMemoryLoad, 100u);
}

TEST_F(SystemFactsTest, ProcessorTimes) {
    FILETIME idle{}, kernel{}, user{};
    ASSERT_TRUE(GetSystemTimes(&idle, &kernel, &user));
    EXPECT_GE(Value(kernel), Value(idle)) << "the kernel time includes the idle time";
    // Idle, kernel and user time in that order. The kernel pointer is null in the next call, which
    // must still fill the other two.
    SetSeamText("ProcessorTimes", "5 12 7");
    ASSERT_TRUE(GetSystemTimes(&idle, nullptr, &user));
    EXPECT_EQ(Value(idle), 5u);
    EXPECT_EQ(Value(user), 7u);
    // A text that cannot be read must make the call fail, not send it back to the real times.
    SetSeamText("ProcessorTimes", "garbage");
    EXPECT_FALSE(GetSystemTimes(&idle, &kernel, &user));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
}

}  // namespace
