// CreateFileA over the machine root, and device paths without a device opener.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testsupport/MachineRoot.h"
#include "vort/MachineRoot.h"

namespace {

class FileHandleTest : public vort::test::MachineRootTest {};

// The cases build on one another: the second makes f.txt and the later ones find it, so their
// order matters.
TEST_F(FileHandleTest, FilesOpenThroughThePathMapAndAnswerNoDeviceRequests) {
    // CreateFileA makes files but no directories, so the drive's folder must be there first.
    std::filesystem::create_directories(root() / "drive_c");
    struct Case {
        // "exists" is the state before the call, and "error" is the expected last error even when
        // the open succeeds.
        DWORD disposition;
        bool exists;
        bool opens;
        DWORD error;
        const char* why;
    } cases[] = {
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "missing"},
        {CREATE_NEW, false, true, 0, "made"},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "already there"},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "opened, says so"},
        {OPEN_EXISTING, true, true, 0, "opened"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(std::filesystem::exists(vort::MapPath("C:\\f.txt")), c.exists) << c.why;
        HANDLE h = CreateFileA("C:\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition, 0, nullptr);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.why;
        // Success sets the last error too: 0 normally, but ERROR_ALREADY_EXISTS when OPEN_ALWAYS
        // finds the file. Read it before another call can change it.
        EXPECT_EQ(GetLastError(), c.error) << c.why;
        if (h == INVALID_HANDLE_VALUE) continue;
        DWORD got = 0;
        // An ordinary file has no device behind it, so the request fails with an error distinct
        // from that of a bad handle, which is checked at the end.
        EXPECT_FALSE(DeviceIoControl(h, 0x74080, nullptr, 0, nullptr, 0, &got, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
        EXPECT_TRUE(CloseHandle(h));
    }
    // The file must be visible while the handle is open and disappear when it is closed.
    HANDLE h = CreateFileA("C:\\gone.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(std::filesystem::exists(vort::MapPath("C:\\gone.tmp")));
    CloseHandle(h);
    EXPECT_FALSE(std::filesystem::exists(vort::MapPath("C:\\gone.tmp")));
    // No device opener in this program: a device path is not found, and no file is made for it.
    EXPECT_EQ(CreateFileA("\\\\.\\PhysicalDrive0", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(DeviceIoControl(INVALID_HANDLE_VALUE, 1, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
