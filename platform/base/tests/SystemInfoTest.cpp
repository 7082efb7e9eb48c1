// Machine facts: what Linux says, and each fact's seam under HKLM\SOFTWARE\Vort\Test.
#include <windows.h>
#include <winsock2.h>

#include <grp.h>

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>

namespace {

// SetText and SetNumber both go through SetSeam, which stores one value under the Test key. A test
// that sets no seam compares the Win32 answer with the Linux one; a test that sets seams expects
// the stored value back instead.
class SystemInfoTest : public vort::test::MachineRootTest {
protected:
    static void SetSeam(const char* name, DWORD type, const void* data, DWORD size) {
        HKEY h = nullptr;
        // ASSERT_EQ leaves only this helper, not the test that called it, so a failed create shows
        // up as a failure here and the test body still runs on.
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Test", 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(h, name, 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(h);
    }
    // The size counts the closing zero, as REG_SZ data should: "Test CPU @ 1.00GHz" has 18
    // characters and is stored as 19 bytes.
    static void SetText(const char* name, const std::string& v) { SetSeam(name, REG_SZ, v.c_str(), static_cast<DWORD>(v.size() + 1)); }
    static void SetNumber(const char* name, DWORD v) { SetSeam(name, REG_DWORD, &v, sizeof v); }
};

// Looks a function up by name among the loaded modules and gives null when the module or the name
// is missing, so callers assert on the result first. The cast is unchecked: T must match the
// function's real signature.
template <typename T>
T Exported(const char* module, const char* name) {
    HMODULE h = GetModuleHandleA(module);
    return h != nullptr ? reinterpret_cast<T>(GetProcAddress(h, name)) : nullptr;
}

// Takes the first line that begins with "model name" and returns what follows the colon without
// leading blanks, so "model name : X" gives "X". With no such line the result is empty.
std::string CpuInfoModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) {
            std::string v = line.substr(line.find(':') + 1);
            return v.substr(v.find_first_not_of(" \t"));
        }
    return "";
}

TEST_F(SystemInfoTest, FactsFromTheMachine) {
    auto native = Exported<void (*)(SYSTEM_INFO*)>("kernel32", "GetNativeSystemInfo");
    ASSERT_NE(native, nullptr);
    SYSTEM_INFO si{};
    native(&si);
#if defined(__x86_64__)
    EXPECT_EQ(si.wProcessorArchitecture, 9);
#endif
    // Counts the processors that are online, not those configured, so both sides must use the same
    // notion.
    EXPECT_EQ(si.dwNumberOfProcessors, static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN)));

    auto version = Exported<BOOL (*)(OSVERSIONINFOA*)>("kernel32", "GetVersionExA");
    ASSERT_NE(version, nullptr);
    OSVERSIONINFOA v{};
    // The caller states the structure's size before the call; the size of 8 set further down shows
    // that too small a value is refused.
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_TRUE(version(&v));
    utsname u{};
    uname(&u);
    // Keeps the release text up to its second dot: in "6.8.0-45-generic" the dots are at 1 and 3,
    // so the first three characters, "6.8", are compared.
    EXPECT_EQ(std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion),
              std::string(u.release).substr(0, std::string(u.release).find('.', std::string(u.release).find('.') + 1)));
    EXPECT_EQ(v.dwPlatformId, 2u);
    v.dwOSVersionInfoSize = 8;
    EXPECT_FALSE(GetVersionExA(&v));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    ASSERT_TRUE(GlobalMemoryStatusEx(&m));
    struct sysinfo s {};
    sysinfo(&s);
    // totalram counts units of mem_unit bytes. The cast comes before the multiplication so that
    // the product is formed in 64 bits.
    EXPECT_EQ(m.ullTotalPhys, static_cast<ULONGLONG>(s.totalram) * s.mem_unit);

    EXPECT_EQ(vort::ProcessorNameString(), CpuInfoModel());
    auto admin = Exported<BOOL (*)()>("shell32", "IsUserAnAdmin");
    ASSERT_NE(admin, nullptr);
    // Only root has a known answer here; for another user it depends on group membership, so
    // nothing is checked.
    if (geteuid() == 0) EXPECT_TRUE(admin());
}

TEST_F(SystemInfoTest, EachFactHasItsSeam) {
    SetText("ProcessorName", "Test CPU @ 1.00GHz");
    SetNumber("NativeArchitecture", 0);
    SetText("Version", "5.1.2600");
    SetNumber("Admin", 1);
    // 3 GiB, 3221225472 bytes. The ull suffix matters, since 3 << 30 does not fit a signed 32-bit
    // int.
    const ULONGLONG memory = 3ull << 30;
    SetSeam("PhysicalMemory", REG_QWORD, &memory, sizeof memory);

    EXPECT_EQ(vort::ProcessorNameString(), "Test CPU @ 1.00GHz");
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, KEY_READ, &h),
              ERROR_SUCCESS);
    char name[64] = {};
    DWORD type = 0, size = sizeof name;
    EXPECT_EQ(RegQueryValueExA(h, "ProcessorNameString", nullptr, &type, reinterpret_cast<BYTE*>(name), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_STREQ(name, "Test CPU @ 1.00GHz");
    EXPECT_EQ(RegSetValueExA(h, "Other", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), ERROR_ACCESS_DENIED)
        << "the hardware key is the machine's";
    RegCloseKey(h);

    SYSTEM_INFO si{};
    GetNativeSystemInfo(&si);
    EXPECT_EQ(si.wProcessorArchitecture, 0);
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_TRUE(GetVersionExA(&v));
    EXPECT_EQ(v.dwMajorVersion, 5u);
    EXPECT_EQ(v.dwMinorVersion, 1u);
    EXPECT_EQ(v.dwBuildNumber, 2600u);
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    ASSERT_TRUE(GlobalMemoryStatusEx(&m));
    EXPECT_EQ(m.ullTotalPhys, memory);
    EXPECT_TRUE(IsUserAnAdmin());
    // The seam is changed between two calls to show that the answer is read anew, and that 0
    // denies the right even when root runs the test.
    SetNumber("Admin", 0);
    EXPECT_FALSE(IsUserAnAdmin());
}

TEST_F(SystemInfoTest, AdministratorsByGroupSetting) {
    if (geteuid() == 0) GTEST_SKIP() << "root is always an administrator";
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\System", 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    const std::string none = "no-such-group-vort";
    RegSetValueExA(h, "AdminGroup", 0, REG_SZ, reinterpret_cast<const BYTE*>(none.c_str()), static_cast<DWORD>(none.size() + 1));
    EXPECT_FALSE(IsUserAnAdmin());
    group* g = getgrgid(getegid());
    ASSERT_NE(g, nullptr);
    // getgrgid returns a pointer to storage that later group lookups may overwrite, so the name is
    // copied before it is used.
    const std::string mine = g->gr_name;
    RegSetValueExA(h, "AdminGroup", 0, REG_SZ, reinterpret_cast<const BYTE*>(mine.c_str()), static_cast<DWORD>(mine.size() + 1));
    RegCloseKey(h);
    EXPECT_TRUE(IsUserAnAdmin()) << "a member of the named group";
}

TEST(Winsock, StartupAlwaysSucceeds) {
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), nullptr), 0);
    EXPECT_EQ(WSACleanup(), 0);
}

}  // namespace
