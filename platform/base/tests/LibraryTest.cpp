/*
 * Loads a small test library through LoadLibraryA by bare name, host path and drive path, then
 * calls its functions, reads back its path and frees it. Install puts a copy into the system
 * directory of the machine root, where bare names are looked up. The failure test checks that a
 * missing library, a file that is no library and a foreign handle each give their own error.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testsupport/MachineRoot.h"
#include "vort/MachineRoot.h"

namespace {

class LibraryTest : public vort::test::MachineRootTest {
protected:
    // Installs the test library in the system directory under the given name.
    void Install(const std::string& name) {
        std::filesystem::copy_file(VORT_BASE_TESTLIB, vort::SystemDirectory() + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
};

TEST_F(LibraryTest, BareNameIsFoundInTheSystemDirectoryIgnoringCase) {
    Install("VortTestLib.dll");
    // The third name has no extension, so ".dll" has to be added before the match without case can
    // find VortTestLib.dll.
    for (const char* name : {"VortTestLib.dll", "vorttestlib.DLL", "VORTTESTLIB"}) {
        HMODULE h = LoadLibraryA(name);
        ASSERT_NE(h, nullptr) << name;
        auto add = reinterpret_cast<int (*)(int, int)>(GetProcAddress(h, "VortTestAdd"));
        ASSERT_NE(add, nullptr);
        EXPECT_EQ(add(2, 3), 5);
        char path[MAX_PATH];
        DWORD n = GetModuleFileNameA(h, path, sizeof path);
        // The reported path must carry the spelling on disk, whichever of the three names was
        // loaded; n excludes the terminator.
        EXPECT_EQ(std::string(path, n), std::filesystem::canonical(vort::SystemDirectory() + "/VortTestLib.dll").string());
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(h, "NoSuchFunction"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
        EXPECT_EQ(GetProcAddress(h, reinterpret_cast<LPCSTR>(1)), nullptr);  // ordinals are not offered
        EXPECT_TRUE(FreeLibrary(h));
    }
}

TEST_F(LibraryTest, FullAndWindowsPaths) {
    HMODULE h = LoadLibraryA(VORT_BASE_TESTLIB);
    ASSERT_NE(h, nullptr);
    auto name = reinterpret_cast<const char* (*)()>(GetProcAddress(h, "VortTestName"));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name(), "VortTestLib");
    EXPECT_TRUE(FreeLibrary(h));

    // The load below combines three rules: C: maps to drive_c, "PROGRAM FILES" and "vendor" match
    // the existing folders, and DRV gets its extension to become drv.dll.
    std::filesystem::create_directories(root() / "drive_c" / "Program Files" / "Vendor");
    std::filesystem::copy_file(VORT_BASE_TESTLIB, root() / "drive_c" / "Program Files" / "Vendor" / "drv.dll");
    h = LoadLibraryA("C:\\PROGRAM FILES\\vendor\\DRV");
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(FreeLibrary(h));
}

TEST_F(LibraryTest, FailuresSetWindowsErrors) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("NoSuchLibrary.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryA("C:\\missing\\x.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    // This file is found by name but cannot be loaded, so the error differs from that of a missing
    // one.
    vort::test::WriteFileBytes(vort::SystemDirectory() + "/Broken.dll", "not a library");
    EXPECT_EQ(LoadLibraryA("broken.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));

    // The address of a local is non-null but never came from LoadLibraryA, so a mere null check
    // would not reject it.
    int local = 0;
    EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(&local)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(&local), "x"), nullptr);
}

}  // namespace
