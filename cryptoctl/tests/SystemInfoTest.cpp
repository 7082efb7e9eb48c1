// Machine facts of the control's utility set, with the platform's seams under
// HKLM\SOFTWARE\Vort\Test standing in for the machine: file names and folders, memory by kind and
// unit, disk space and shares (a volume of no size fails with -6001 and zeros), drives of the
// path map, the Windows version table, the processor's name and load; and the string stream.
#include <gtest/gtest.h>

#include <windows.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "stdStringStream.h"
#include "stdSystemInfo.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RegistryOpens.h"
#include "vort/MachineRoot.h"

namespace {

// Writes one value under the test key, creating the key if needed, so a second call with the same
// name replaces the value and a test can change the machine between two readings. A failed ASSERT
// returns from this helper only; the calling test carries on.
void SetSeam(const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

void SetSeamText(const char* name, const std::string& text) {
    // The size counts the terminating zero, as REG_SZ data should.
    SetSeam(name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

class SystemInfoTest : public vort::test::MachineRootTest {};

// The name comes back with its leading backslash, and a path without a separator gives an empty
// text that still counts as success. An empty path gives the same empty text, so only the error
// code tells the two apart.
TEST_F(SystemInfoTest, FileNames) {
    struct Case {
        const char* path;
        const char* name;
        const char* why;
    } cases[] = {
        {"C:/dir/file.txt", "\\file.txt", "slashes become backslashes"},
        {"C:\\dir\\sub\\a.b", "\\a.b", "the last component"},
        {"file.txt", "", "no separator"},
        {"C:\\dir\\", "\\", "a trailing separator leaves it alone"},
    };
    stdSystemInfo info;
    for (const Case& c : cases) EXPECT_EQ(info.GetFileName(c.path), c.name) << c.why;
    EXPECT_EQ(info.GetErrorCode(), 0);
    EXPECT_EQ(info.GetFileName(""), "");
    EXPECT_EQ(info.GetErrorCode(), -6002);
    EXPECT_EQ(info.GetErrorMsg(), "输入参数为空");
}

TEST_F(SystemInfoTest, Folders) {
    stdSystemInfo info;
    char self[4096] = {};
    // readlink writes no terminator, so the text is built from the returned count.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // parent_path() drops the last separator, so the folder is expected without a trailing one.
    EXPECT_EQ(info.GetAppDir(), std::filesystem::path(std::string(self, static_cast<size_t>(n))).parent_path().string());
    char system[MAX_PATH] = {};
    ASSERT_GT(GetSystemDirectoryA(system, MAX_PATH), 0u);
    EXPECT_EQ(info.GetSystemDir(), system);
    // The system folder is the one "C:\Windows\system32" names.
    EXPECT_EQ(std::filesystem::path(vort::MapPath("C:\\Windows\\system32")), std::filesystem::path(system));
    char temp[MAX_PATH] = {};
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    EXPECT_EQ(info.GetTempDir(), temp);
    char host[256] = {};
    // One byte is held back so that the zeroed buffer stays terminated even for a name that fills
    // it.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(info.GetComputerName(), std::string(host).substr(0, 15)) << "at most 15 characters";
    EXPECT_EQ(info.IsWindowsNT(), 1);
}

// 3 GB is 3 * 2^30 = 3221225472 bytes, which still fits in 32 bits and so is reported exactly;
// dividing by 1024 once, twice and three times gives the KB, MB and GB rows. Total virtual memory
// does not fit and is pinned to 2^32 - 1 = 4294967295.
TEST_F(SystemInfoTest, MemoryByKindAndUnit) {
    const uint64_t total = 3ull << 30;  // 3 GB
    SetSeam("PhysicalMemory", REG_QWORD, &total, sizeof total);
    stdSystemInfo info;
    struct Case {
        int kind, unit;
        double value;
        const char* why;
    } cases[] = {
        {0, 0, 3221225472.0, "total physical, bytes"},
        {0, 1, 3145728.0, "KB"},
        {0, 2, 3072.0, "MB"},
        {0, 3, 3.0, "GB"},
        {0, 9, 3221225472.0, "another unit gives bytes"},
        {2, 0, 4294967295.0, "total virtual beyond 32 bits: the overflow value"},
        {6, 0, 0.0, "another kind"},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(info.GetMemoryInfo(c.kind, c.unit), c.value) << c.why;
    // The load is the machine's, which changes while other programs run: the control's reading
    // lies between the loads read just before and just after it.
    auto load = [] {
        MEMORYSTATUSEX ex{};
        // GlobalMemoryStatusEx fails unless dwLength is set before the call.
        ex.dwLength = sizeof ex;
        EXPECT_TRUE(GlobalMemoryStatusEx(&ex));
        return static_cast<double>(ex.dwMemoryLoad);
    };
    struct Load {
        int kind, unit;
        bool rest;  // 100 minus the load
        const char* why;
    } loads[] = {{4, 3, false, "load ignores the unit"}, {5, 2, true, "100 minus the load"}};
    for (const Load& l : loads) {
        const double before = load();
        const double value = info.GetMemoryInfo(l.kind, l.unit);
        const double after = load();
        // Turns the free share back into a load so that both kinds are held to the same bounds: a
        // value of 60 for kind 5 stands for a load of 40.
        const double seen = l.rest ? 100.0 - value : value;
        EXPECT_GE(seen, std::min(before, after)) << l.why;
        EXPECT_LE(seen, std::max(before, after)) << l.why;
    }
    EXPECT_LE(info.GetMemoryInfo(1, 3), 3.0) << "available within the total";
}

TEST_F(SystemInfoTest, DiskSpaceAndUsage) {
    // The seam holds the total and then the free bytes: 100 * 2^30 and 25 * 2^30, hence 75 percent
    // used and 25 percent left below.
    SetSeamText("DiskSpace", "107374182400 26843545600");  // 100 GB with 25 GB free
    stdSystemInfo info;
    // The outputs start at 1 rather than 0, so that the zeros expected after a failure must have
    // been written by the call.
    uint64_t mine = 1, total = 1, free = 1;
    EXPECT_EQ(info.GetDiskSpace("C:\\", &mine, &total, &free), 0);
    EXPECT_EQ(total, 107374182400ull);
    EXPECT_EQ(free, 26843545600ull);
    EXPECT_EQ(mine, 26843545600ull);
    int32_t used = -1, left = -1;
    EXPECT_EQ(info.GetDiskUsage("C:\\", &mine, &total, &used, &left), 0);
    EXPECT_EQ(used, 75);
    EXPECT_EQ(left, 25);

    // A total of 0 would be the divisor of both percentages, so this case has to be caught before
    // they are worked out.
    SetSeamText("DiskSpace", "0 0");
    mine = total = 1, used = left = 1;
    EXPECT_EQ(info.GetDiskUsage("C:\\", &mine, &total, &used, &left), -6001) << "a volume of no size";
    EXPECT_EQ(mine, 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(left, 0);

    mine = total = 1, used = left = 1;
    // Q: is not mapped, and the system's own error code is passed on instead of one of the
    // control's negative codes.
    EXPECT_EQ(info.GetDiskUsage("Q:\\missing", &mine, &total, &used, &left), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(info.GetDiskSpace("Q:\\missing"), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(info.GetErrorMsg(), "获得系统磁盘剩余大小失败");
    // Both functions refuse an empty path with -6002 but with different messages, so the text
    // shows which one was called last.
    EXPECT_EQ(info.GetDiskUsage("", &mine, &total, &used, &left), -6002);
    EXPECT_EQ(info.GetErrorMsg(), "要获得的磁盘为空");
    EXPECT_EQ(info.GetDiskSpace(""), -6002);
    EXPECT_EQ(info.GetErrorMsg(), "输入参数为空");
}

TEST_F(SystemInfoTest, DrivesOfThePathMap) {
    // A folder named drive_e under the machine root is enough to make E: exist; C: is there
    // without it.
    std::filesystem::create_directories(root() / "drive_e");
    stdSystemInfo info;
    int32_t n[7] = {};
    info.CountDrives(&n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6]);
    EXPECT_EQ(n[0], 2);
    EXPECT_EQ(n[1], 2) << "mapped drives are fixed drives";
    EXPECT_EQ(n[2] + n[3] + n[4] + n[5], 0);
    // 26 letters less the two mapped ones leave 24. The first count leaves the unknown letters
    // out, as it is 2 and not 26.
    EXPECT_EQ(n[6], 24);
    std::string all, fixed, cd, rem, net, ram, unknown;
    info.ListDrives(&all, &fixed, &cd, &rem, &net, &ram, &unknown);
    EXPECT_EQ(all, "C:E:");
    EXPECT_EQ(fixed, "C:E:");
    EXPECT_EQ(cd, "");
    // The unknown letters are listed in alphabetical order, and C is skipped because it is mapped.
    EXPECT_EQ(unknown.substr(0, 6), "A:B:D:");
}

// Form 1 gives the name, 2 the major and minor numbers, 3 the service pack text, and 0 joins the
// parts and adds the build number, with no blank between name and numbers.
TEST_F(SystemInfoTest, WindowsVersionTable) {
    struct Case {
        const char* version;
        int form;
        const char* text;
        const char* why;
    } cases[] = {
        {"5.1.2600", 1, "Windows XP", "XP"},
        {"5.0.2195", 1, "Windows 2000", "2000"},
        {"5.2.3790", 1, "Windows Server 2003", "2003"},
        {"5.7.1", 1, "This windows version is not distinguish", "another 5.x"},
        {"4.0.1381", 1, "Windows NT 4.0", "NT 4"},
        {"6.1.7601", 1, "", "6 and later have no name"},
        {"5.1.2600", 2, "5.1", "the numbers"},
        {"5.1.2600", 3, "", "no service pack text"},
        {"5.1.2600", 0, "Windows XP5.1  内部版本号: 2600", "everything"},
    };
    stdSystemInfo info;
    for (const Case& c : cases) {
        // The same object serves the whole table, so the version has to be read anew on each call
        // and not kept from the first.
        SetSeamText("Version", c.version);
        EXPECT_EQ(info.GetWindowsVersion(c.form), c.text) << c.why;
        // A version without a name is still a success: the text is empty and the code stays 0.
        EXPECT_EQ(info.GetErrorCode(), 0) << c.why;
    }
}

// Blanks go in groups of three and the remainder stays: 4 leave 1, 6 leave 0, and 2 are too few to
// be touched. A run inside the name can therefore vanish entirely and join two words.
TEST_F(SystemInfoTest, ProcessorNameLosesBlanksThreeAtATime) {
    struct Case {
        const char* seam;
        const char* name;
        const char* why;
    } cases[] = {
        {"    Example CPU", " Example CPU", "four leading blanks leave one"},
        {"Example      CPU  @ 2GHz", "ExampleCPU  @ 2GHz", "six inside leave none; two stay"},
        {"Plain", "Plain", "nothing to remove"},
    };
    stdSystemInfo info;
    for (const Case& c : cases) {
        SetSeamText("ProcessorName", c.seam);
        // Discards what was recorded before the call under test, such as the opens made by writing
        // the seam.
        vort::test::TakeRegistryOpens();
        EXPECT_EQ(info.GetProcessorName(), c.name) << c.why;
        // Opened for reading only: a user who may not write HKLM reads the name all the same.
        const std::vector<REGSAM> access =
            vort::test::AccessOf(vort::test::TakeRegistryOpens(), "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0");
        ASSERT_EQ(access.size(), 1u) << c.why;
        EXPECT_FALSE(vort::test::AsksToChange(access[0])) << c.why << ": access " << std::hex << access[0];
    }
}

TEST_F(SystemInfoTest, ProcessorLoadOverTheIntervalSinceTheLastCall) {
    // The three numbers are running totals of idle, kernel and user time, with idle counted inside
    // kernel time as GetSystemTimes does. Busy time is thus the growth of kernel plus user less
    // the growth of idle.
    SetSeamText("ProcessorTimes", "1000000000 3000000000 1000000000");
    stdSystemInfo info;
    // There is no earlier reading to measure from, so 40 is a fixed answer; these totals taken
    // from zero would give 75.
    EXPECT_EQ(info.GetCpuUsage(), 40) << "the first call";
    // 10^9 more of all time, of which 3 * 10^8 idle: 70 percent busy.
    SetSeamText("ProcessorTimes", "1300000000 3500000000 1500000000");
    EXPECT_EQ(info.GetCpuUsage(), 70);
    // An interval of zero length would mean a division by zero, so the previous result is
    // repeated.
    EXPECT_EQ(info.GetCpuUsage(), 70) << "no time passed: the last load";
    // Idle and kernel both grow by 10^9 and user time by nothing, so the whole interval was idle.
    SetSeamText("ProcessorTimes", "2300000000 4500000000 1500000000");
    EXPECT_EQ(info.GetCpuUsage(), 0) << "all idle";
}

TEST_F(SystemInfoTest, SystemLanguageWithoutUserExeIsEmpty) {
    stdSystemInfo info;
    EXPECT_EQ(info.GetSystemLanguage(), "");
    char name[64] = {};
    // The table of language names is checked on its own, since the empty answer above says nothing
    // about it.
    EXPECT_GT(VerLanguageNameA(0x0804, name, sizeof name), 0u);
    EXPECT_STREQ(name, "中文(简体，中国)");
    EXPECT_EQ(VerLanguageNameA(0x0001, name, sizeof name), 0u);
}

TEST(StringStreamTest, RaisesOnEveryStreamState) {
    stdStringStream s;
    EXPECT_EQ(s.m_nValue, 0);
    EXPECT_TRUE(s.m_strText.empty());
    EXPECT_EQ(s.m_Stream.exceptions(), std::ios::badbit | std::ios::eofbit | std::ios::failbit);
    // The blank after 12 matters: without it, reading the number would touch the end of the text
    // and set eofbit, which this exception mask turns into a throw although the number was read.
    s.m_Stream << "12 ";
    int v = 0;
    s.m_Stream >> v;
    EXPECT_EQ(v, 12);
    EXPECT_THROW(s.m_Stream >> v, std::ios::failure) << "reading past the end";
}

}  // namespace
