// Machine facts: architecture, version numbers, physical memory, the processor's name and the
// administrator test, each read from Linux unless its seam under HKLM\SOFTWARE\Vort\Test is set.
#include <windows.h>

#include "vort/win/SystemInfo.h"

#include <grp.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "SystemInfoInternal.h"

namespace {

using vort::sysinfo::SeamNumber;
using vort::sysinfo::SeamText;

// Answers Win32 questions about the machine and the user from Linux calls and the registry. The
// seam helpers read test overrides from one registry key, and the public functions ask them before
// they use, or adjust, the real figure. A seam that is missing or has the wrong type counts as not
// set, so the Linux value applies. The administrator test goes from its seam to the effective user
// and then to membership of a configurable group.
WORD MachineArchitecture() {
#if defined(__x86_64__)
    return PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__aarch64__)
    return PROCESSOR_ARCHITECTURE_ARM64;
#elif defined(__i386__)
    return PROCESSOR_ARCHITECTURE_INTEL;
#elif defined(__arm__)
    return PROCESSOR_ARCHITECTURE_ARM;
#else
    return PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
}

// Up to three numbers of a dotted text ("6.18.44-fc" gives 6, 18, 44); missing ones are 0.
void ParseVersion(const std::string& text, DWORD out[3]) {
    out[0] = out[1] = out[2] = 0;
    const char* p = text.c_str();
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        unsigned long v = std::strtoul(p, &end, 10);
        // No digits here, so this number and the rest stay 0: "5.x" gives 5, 0, 0.
        if (end == p) break;
        out[i] = static_cast<DWORD>(v);
        if (*end != '.') break;
        p = end + 1;
    }
}

// The group that makes its members administrators: HKLM\SOFTWARE\Vort\System "AdminGroup".
std::string AdminGroup() {
    HKEY key = nullptr;
    // Stays in force when the key or value is missing or the value is not text. A value that is
    // set but empty replaces it, and InGroup then finds no member.
    std::string group = "sudo";
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\System", 0, KEY_READ, &key) != ERROR_SUCCESS) return group;
    char buf[256] = {};
    // One byte less than the buffer, so a value stored without a terminator still ends in a zero.
    DWORD type = 0, size = sizeof buf - 1;
    if (RegQueryValueExA(key, "AdminGroup", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ))
        group = std::string(buf, strnlen(buf, size));
    RegCloseKey(key);
    return group;
}

bool InGroup(const std::string& name) {
    if (name.empty()) return false;
    // Holds the strings that the group entry points to. An entry too big for it makes getgrnam_r
    // fail, which counts as not being a member.
    std::vector<char> buf(16384);
    group g{};
    group* found = nullptr;
    if (getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    // Tested separately because getgroups need not list the effective group.
    if (getegid() == found->gr_gid) return true;
    // A size of 0 only asks for the number of groups; the second call fills the list. If that one
    // fails, n is -1 and the loop does not run.
    int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    n = getgroups(n, groups.data());
    for (int i = 0; i < n; ++i)
        if (groups[static_cast<size_t>(i)] == found->gr_gid) return true;
    return false;
}

}  // namespace

namespace vort::sysinfo {

constexpr const char* kSeamKey = "SOFTWARE\\Vort\\Test";

// A seam's raw value (type and bytes), or nothing when it is not set.
std::optional<std::pair<DWORD, std::string>> Seam(const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSeamKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD type = 0, size = 0;
    std::optional<std::pair<DWORD, std::string>> out;
    // The first query learns the size and the second reads the data; the string is then cut to the
    // size really delivered.
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::string data(size, '\0');
        if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) == ERROR_SUCCESS) {
            data.resize(size);
            out = std::make_pair(type, data);
        }
    }
    RegCloseKey(key);
    return out;
}

std::optional<uint64_t> SeamNumber(const char* name) {
    auto v = Seam(name);
    if (!v) return std::nullopt;
    // Type and length must both fit, so a number stored as the text "1" is not accepted.
    if (v->first == REG_DWORD && v->second.size() == 4) {
        DWORD d;
        // Copied rather than cast, since the string's bytes need not be aligned for a DWORD.
        std::memcpy(&d, v->second.data(), 4);
        return d;
    }
    if (v->first == REG_QWORD && v->second.size() == 8) {
        uint64_t q;
        std::memcpy(&q, v->second.data(), 8);
        return q;
    }
    return std::nullopt;
}

std::optional<std::string> SeamText(const char* name) {
    auto v = Seam(name);
    if (!v || (v->first != REG_SZ && v->first != REG_EXPAND_SZ)) return std::nullopt;
    // Registry texts usually carry their terminator, which would otherwise remain as part of the
    // string. An empty text still counts as a seam that is set.
    std::string s = v->second;
    while (!s.empty() && s.back() == 0) s.pop_back();
    return s;
}

std::string CpuModelName() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // The first such line that has a colon decides; processors after it are not looked at.
        // Without one the result is empty.
        if (line.compare(0, 10, "model name") != 0) continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = line.substr(colon + 1);
        // Trims the blanks around the value: "model name : Foo" gives "Foo". A value of blanks
        // alone gives an empty string.
        size_t b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t\r");
        return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
    }
    return std::string();
}

}  // namespace vort::sysinfo

void GetNativeSystemInfo(LPSYSTEM_INFO info) {
    if (info == nullptr) return;
    std::memset(info, 0, sizeof *info);
    auto arch = SeamNumber("NativeArchitecture");
    // The seam number is cut to 16 bits and not checked against the known architectures.
    info->wProcessorArchitecture = arch ? static_cast<WORD>(*arch) : MachineArchitecture();
    long page = sysconf(_SC_PAGESIZE);
    info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
    // The address limits are fixed values and are not read from Linux.
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(0x7FFFFFFEFFFFull));
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    info->dwNumberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
    // One bit per processor: 4 give 0xF. From 64 on, in a 64-bit build, the shift would be as wide
    // as the type, which C++ leaves undefined, so all bits are set instead.
    info->dwActiveProcessorMask = info->dwNumberOfProcessors >= sizeof(DWORD_PTR) * 8
                                      ? ~static_cast<DWORD_PTR>(0)
                                      : (static_cast<DWORD_PTR>(1) << info->dwNumberOfProcessors) - 1;
    info->dwAllocationGranularity = 65536;
}

void GetSystemInfo(LPSYSTEM_INFO info) { GetNativeSystemInfo(info); }

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
    // The caller must fill in the size beforehand. A larger structure passes too, but only the
    // fields of the basic one are written.
    if (info == nullptr || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Stays empty if uname fails, and the version is then 0.0.0.
    std::string text;
    if (auto seam = SeamText("Version")) {
        text = *seam;
    } else {
        utsname u{};
        if (uname(&u) == 0) text = u.release;
    }
    DWORD v[3];
    ParseVersion(text, v);
    info->dwMajorVersion = v[0];
    info->dwMinorVersion = v[1];
    info->dwBuildNumber = v[2];
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    return TRUE;
}

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX m) {
    // The length must match exactly, so the caller has to set it before the call.
    if (m == nullptr || m->dwLength != sizeof(MEMORYSTATUSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct sysinfo si {};
    if (sysinfo(&si) != 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    // sysinfo counts memory in units of mem_unit bytes; 0 is taken as 1.
    const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
    uint64_t total = static_cast<uint64_t>(si.totalram) * unit;
    uint64_t avail = static_cast<uint64_t>(si.freeram + si.bufferram) * unit;
    if (auto seam = SeamNumber("PhysicalMemory")) {
        total = *seam;
        // Keeps the available amount within the replaced total; otherwise the load below would go
        // negative and wrap.
        avail = std::min(avail, total);
    }
    m->ullTotalPhys = total;
    m->ullAvailPhys = avail;
    // Percentage in use: 2 GiB available of 8 GiB gives 100 - 25 = 75. The test for 0 avoids a
    // division by zero.
    m->dwMemoryLoad = total ? static_cast<DWORD>(100 - (avail * 100) / total) : 0;
    // The page file figures are physical memory plus swap, so they are not below the physical
    // ones.
    m->ullTotalPageFile = total + static_cast<uint64_t>(si.totalswap) * unit;
    m->ullAvailPageFile = avail + static_cast<uint64_t>(si.freeswap) * unit;
    m->ullTotalVirtual = 0x7FFFFFFE0000ull;
    m->ullAvailVirtual = m->ullTotalVirtual;
    m->ullAvailExtendedVirtual = 0;
    return TRUE;
}

BOOL IsUserAnAdmin() {
    // The seam outranks everything else: 0 makes even root an ordinary user.
    if (auto seam = SeamNumber("Admin")) return *seam != 0 ? TRUE : FALSE;
    if (geteuid() == 0) return TRUE;
    return InGroup(AdminGroup()) ? TRUE : FALSE;
}

namespace vort {

std::string ProcessorNameString() {
    HKEY key = nullptr;
    // Reads the name from the registry, not from /proc/cpuinfo; if the key or value is missing the
    // result is empty.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return std::string();
    char buf[512] = {};
    DWORD type = 0, size = sizeof buf - 1;
    std::string out;
    if (RegQueryValueExA(key, "ProcessorNameString", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS)
        out.assign(buf, strnlen(buf, size));
    RegCloseKey(key);
    return out;
}

}  // namespace vort
