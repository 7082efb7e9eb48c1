// Machine facts for the control's utility set. The processor load is sampled from the processors'
// idle and busy times (GetSystemTimes): the load over the interval since the previous call, the
// first call giving the initial 40.
#include "stdSystemInfo.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#ifndef VER_PLATFORM_WIN32s
#define VER_PLATFORM_WIN32s 0
#endif
#ifndef VER_PLATFORM_WIN32_WINDOWS
#define VER_PLATFORM_WIN32_WINDOWS 1
#endif

namespace {

// Both codes are negative, which keeps them apart from the small positive Windows error codes that
// the disk queries return through the same value.
constexpr std::int32_t kErrParam = -6002;
constexpr std::int32_t kErrSystem = -6001;

// Joins the two halves into one count of 100 ns units: high 1 and low 0 give 4294967296. The cast
// has to come before the shift, as a 32-bit value cannot be shifted by 32.
std::uint64_t FileTimeValue(const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Turns the result of a Windows path call into a string. These calls return 0 on failure and the
// size they need when the buffer is too small, so a length of size or more means the buffer holds
// no usable path.
std::string Cut(const char* buffer, UINT length, UINT size) {
    return length == 0 || length >= size ? std::string() : std::string(buffer, length);
}

}  // namespace

void stdSystemInfo::SetError(std::int32_t code, const char* text) {
    m_nErrorCode = code;
    m_strErrorMsg = text;
}

// Slashes become backslashes first, so one search finds the last separator of either kind. The
// result starts with that separator: \"C:/a/b.txt\" gives \"\\b.txt\". A path without one gives an
// empty string and sets no error.
std::string stdSystemInfo::GetFileName(const std::string& path) {
    if (path.empty()) {
        SetError(kErrParam, "输入参数为空");
        return std::string();
    }
    std::string p = path;
    for (char& c : p)
        if (c == '/') c = '\\';
    const size_t pos = p.rfind('\\');
    return pos == std::string::npos ? std::string() : p.substr(pos);
}

// Gives the folder of the process's executable, which for a control is the host program and not
// its own module. There is no trailing separator: \"C:\\a\\b.exe\" gives \"C:\\a\".
std::string stdSystemInfo::GetAppDir() {
    char buffer[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // A return equal to the buffer size means the path was cut short, so it is refused rather than
    // used in part.
    if (n == 0 || n >= MAX_PATH) return std::string();
    std::string path(buffer, n);
    const size_t pos = path.find_last_of("\\/");
    return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

std::string stdSystemInfo::GetSystemDir() {
    char buffer[MAX_PATH + 1] = {};
    return Cut(buffer, GetSystemDirectoryA(buffer, MAX_PATH), MAX_PATH);
}

// Windows ends this path with a backslash, unlike the folder from GetAppDir, so callers that
// append a name must treat the two differently.
std::string stdSystemInfo::GetTempDir() {
    char buffer[MAX_PATH + 1] = {};
    return Cut(buffer, GetTempPathA(MAX_PATH, buffer), MAX_PATH);
}

std::string stdSystemInfo::GetComputerName() {
    char buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // Goes in as the buffer size with the terminator and comes back as the length without it,
    // which is why it can size the string below.
    DWORD size = sizeof buffer;
    if (!GetComputerNameA(buffer, &size)) {
        SetError(kErrSystem, "获得计算机名称失败");
        return std::string();
    }
    return std::string(buffer, size);
}

// Kinds 0 to 3 are amounts in bytes, scaled by unit: 1 for KB, 2 for MB, 3 for GB, anything else
// unscaled. Kinds 4 and 5 are the used and free share in percent and return before the scaling. An
// unknown kind gives 0.
double stdSystemInfo::GetMemoryInfo(std::int32_t kind, std::int32_t unit) {
    MEMORYSTATUS m{};
    m.dwLength = sizeof m;
    GlobalMemoryStatus(&m);
    double value = 0;
    switch (kind) {
        case 0: value = static_cast<double>(static_cast<DWORD>(m.dwTotalPhys)); break;
        case 1: value = static_cast<double>(static_cast<DWORD>(m.dwAvailPhys)); break;
        case 2: value = static_cast<double>(static_cast<DWORD>(m.dwTotalVirtual)); break;
        case 3: value = static_cast<double>(static_cast<DWORD>(m.dwAvailVirtual)); break;
        case 4: return m.dwMemoryLoad;
        case 5: return 100.0 - m.dwMemoryLoad;
        default: return 0;
    }
    switch (unit) {
        case 1: return value / 1024.0;
        case 2: return value / 1048576.0;
        case 3: return value / 1073741824.0;
        default: return value;
    }
}

// Each output may be null. On failure none of them is written, so callers must look at the return
// value first.
std::int32_t stdSystemInfo::GetDiskSpace(const std::string& path, std::uint64_t* freeToCaller,
                                         std::uint64_t* total, std::uint64_t* totalFree) {
    ClearError();
    if (path.empty()) {
        SetError(kErrParam, "输入参数为空");
        return kErrParam;
    }
    ULARGE_INTEGER mine{}, all{}, free{};
    if (!GetDiskFreeSpaceExA(path.c_str(), &mine, &all, &free)) {
        // The code is read before SetError runs, since later calls may overwrite the thread's last
        // error.
        const std::int32_t code = static_cast<std::int32_t>(GetLastError());
        SetError(code, "获得系统磁盘剩余大小失败");
        return code;
    }
    if (freeToCaller != nullptr) *freeToCaller = mine.QuadPart;
    if (total != nullptr) *total = all.QuadPart;
    if (totalFree != nullptr) *totalFree = free.QuadPart;
    return 0;
}

// Asks Windows for the type of each letter from A to Z. Letters without a drive fall under the
// default case and count as unknown, so all and unknown always add up to 26. Null outputs are
// skipped.
void stdSystemInfo::CountDrives(std::int32_t* all, std::int32_t* fixed, std::int32_t* cdrom,
                                std::int32_t* removable, std::int32_t* remote, std::int32_t* ramdisk,
                                std::int32_t* unknown) {
    std::int32_t n[7] = {};
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const char drive[3] = {letter, ':', 0};
        switch (GetDriveTypeA(drive)) {
            case DRIVE_FIXED: ++n[0], ++n[1]; break;
            case DRIVE_CDROM: ++n[0], ++n[2]; break;
            case DRIVE_REMOVABLE: ++n[0], ++n[3]; break;
            case DRIVE_REMOTE: ++n[0], ++n[4]; break;
            case DRIVE_RAMDISK: ++n[0], ++n[5]; break;
            default: ++n[6]; break;
        }
    }
    // The order must match the indexes used in the switch: 0 for all, 1 to 5 for the known types,
    // 6 for unknown.
    std::int32_t* outs[7] = {all, fixed, cdrom, removable, remote, ramdisk, unknown};
    for (int i = 0; i < 7; ++i)
        if (outs[i] != nullptr) *outs[i] = n[i];
}

// Works like CountDrives but joins the names without a separator: fixed drives C and D give
// \"C:D:\". Each entry is two characters long, so the caller can split the text by position.
void stdSystemInfo::ListDrives(std::string* all, std::string* fixed, std::string* cdrom, std::string* removable,
                               std::string* remote, std::string* ramdisk, std::string* unknown) {
    std::string n[7];
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const char drive[3] = {letter, ':', 0};
        int kind = 6;
        switch (GetDriveTypeA(drive)) {
            case DRIVE_FIXED: kind = 1; break;
            case DRIVE_CDROM: kind = 2; break;
            case DRIVE_REMOVABLE: kind = 3; break;
            case DRIVE_REMOTE: kind = 4; break;
            case DRIVE_RAMDISK: kind = 5; break;
            default: break;
        }
        // Slot 0 collects the known types only; a letter of unknown type goes into slot 6 alone.
        if (kind != 6) n[0] += drive;
        n[kind] += drive;
    }
    std::string* outs[7] = {all, fixed, cdrom, removable, remote, ramdisk, unknown};
    for (int i = 0; i < 7; ++i)
        if (outs[i] != nullptr) *outs[i] = n[i];
}

// The shares are worked out from the space open to the caller, which a quota can make smaller than
// the free space of the volume. The two percentages always add up to 100.
std::int32_t stdSystemInfo::GetDiskUsage(const std::string& path, std::uint64_t* freeToCaller, std::uint64_t* total,
                                         std::int32_t* usedPercent, std::int32_t* freePercent) {
    ClearError();
    if (path.empty()) {
        SetError(kErrParam, "要获得的磁盘为空");
        return kErrParam;
    }
    // Once the path has been accepted, a failure zeroes each output given and hands the code back.
    // The check for an empty path returns earlier and leaves the outputs alone.
    auto fail = [&](std::int32_t code) {
        if (freeToCaller != nullptr) *freeToCaller = 0;
        if (total != nullptr) *total = 0;
        if (usedPercent != nullptr) *usedPercent = 0;
        if (freePercent != nullptr) *freePercent = 0;
        return code;
    };
    ULARGE_INTEGER mine{}, all{}, free{};
    if (!GetDiskFreeSpaceExA(path.c_str(), &mine, &all, &free)) return fail(static_cast<std::int32_t>(GetLastError()));
    // Counting in KB keeps the multiplication by 100 below within 64 bits for any size the call
    // can report.
    const std::uint64_t totalKb = all.QuadPart >> 10, freeKb = mine.QuadPart >> 10;
    // A volume that reports no size has no share to give.
    if (totalKb == 0) return fail(kErrSystem);
    // The division rounds down: with 1000 KB in total and 333 free, used is 66700 / 1000 = 66 and
    // free becomes 34. Limiting the free part to the total keeps the unsigned subtraction from
    // wrapping.
    const std::int32_t used = static_cast<std::int32_t>((totalKb - std::min(freeKb, totalKb)) * 100 / totalKb);
    if (freeToCaller != nullptr) *freeToCaller = mine.QuadPart;
    if (total != nullptr) *total = all.QuadPart;
    if (usedPercent != nullptr) *usedPercent = used;
    if (freePercent != nullptr) *freePercent = 100 - used;
    return 0;
}

// Form 1 gives the name, 2 the version as \"major.minor\", 3 the service pack text, and any other
// value one line with all of them and the build number. A failed query or an unknown platform
// gives an empty string and sets the error.
std::string stdSystemInfo::GetWindowsVersion(std::int32_t form) {
    ClearError();
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExA(&info)) {
        SetError(kErrSystem, "获得Window版本信息失败");
        return std::string();
    }
    std::string name;
    const DWORD major = info.dwMajorVersion, minor = info.dwMinorVersion;
    switch (info.dwPlatformId) {
        case VER_PLATFORM_WIN32s: name = "Windows3.1(TM)"; break;
        case VER_PLATFORM_WIN32_WINDOWS:
            name = minor == 0 ? "Windows95" : minor == 10 ? "Windows98" : minor == 90 ? "Windows Me" : "不识别的系统平台";
            break;
        case VER_PLATFORM_WIN32_NT:
            if (major == 3) name = "Windows NT 3.51";
            else if (major == 4) name = "Windows NT 4.0";
            else if (major == 5)
                name = minor == 0 ? "Windows 2000"
                     : minor == 1 ? "Windows XP"
                     : minor == 2 ? "Windows Server 2003"
                                  : "This windows version is not distinguish";
            break;
        default:
            SetError(kErrSystem, "获得Window平台信息失败");
            return std::string();
    }
    const std::string csd(info.szCSDVersion, strnlen(info.szCSDVersion, sizeof info.szCSDVersion));
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%lu.%lu", static_cast<unsigned long>(major), static_cast<unsigned long>(minor));
    switch (form) {
        case 1: return name;
        case 2: return numbers;
        case 3: return csd;
        // Name and version are joined without a space, so Windows XP starts as \"Windows XP5.1\".
        default: return name + numbers + " " + csd + " 内部版本号: " + std::to_string(info.dwBuildNumber);
    }
}

// Reads the language of Windows from the version resource of its own user.exe and returns its
// name. Any step that fails gives an empty string and sets no error.
std::string stdSystemInfo::GetSystemLanguage() {
    char folder[MAX_PATH + 1] = {};
    const UINT n = GetWindowsDirectoryA(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::string();
    // NT systems keep the file in system32, the older line in system.
    const std::string file = std::string(folder, n) + (IsWindowsNT() ? "\\system32\\user.exe" : "\\system\\user.exe");
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
    if (size == 0) return std::string();
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoA(file.c_str(), handle, size, block.data())) return std::string();
    void* value = nullptr;
    UINT length = 0;
    // The value is a list of language and code page pairs of two bytes each, so under 4 bytes
    // there is not even one pair.
    if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length) || value == nullptr || length < 4)
        return std::string();
    WORD language = 0;
    // The pointer leads into block, and copying the bytes avoids assuming that they are aligned
    // for a WORD. Only the first pair's language is used.
    std::memcpy(&language, value, sizeof language);
    char text[513] = {};
    const DWORD written = VerLanguageNameA(language, text, 512);
    return std::string(text, written);
}

// Reads the name of processor 0 from the registry. Failures come back as the texts \"Open error!\"
// and \"Query error!\", so a caller has to compare against them to tell a name from an error.
std::string stdSystemInfo::GetProcessorName() {
    HKEY key = nullptr;
    // Reading is all this needs; full access would fail for a user who may not write HKLM.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return "Open error!";
    char buffer[1025] = {};
    DWORD type = 0, size = 1024;
    const LONG rc = RegQueryValueExA(key, "ProcessorNameString", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return "Query error!";
    // The stored size may include the terminator, so the length is taken up to the first zero byte
    // within it.
    std::string name(buffer, strnlen(buffer, size));
    // Takes out runs of three spaces until none is left, so padding of seven spaces shrinks to one
    // and padding of six disappears.
    for (size_t pos; (pos = name.find("   ")) != std::string::npos;) name.erase(pos, 3);
    return name;
}

// Compares the current times with those of the previous call, so the result covers the span
// between the two calls. The early returns 2, 3 and 4 come before the sample is stored, and the
// next call measures from the last one kept.
std::int32_t stdSystemInfo::GetCpuUsage() {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    if (system.dwNumberOfProcessors == 0) return 2;
    FILETIME idle{}, kernel{}, user{};
    if (!GetSystemTimes(&idle, &kernel, &user)) return 4;
    const double count = system.dwNumberOfProcessors;
    // The busy and idle time of all processors, as the time that passed on one of them.
    const std::uint64_t systemTime =
        static_cast<std::uint64_t>(static_cast<double>(FileTimeValue(kernel) + FileTimeValue(user)) / count);
    const std::uint64_t idleTime = FileTimeValue(idle);
    if (systemTime == 0) return 3;
    // Needs an earlier sample and times that moved forward. Otherwise dSystem could be zero in the
    // division or the unsigned subtractions could wrap; the last load is then returned again.
    if (m_liOldIdleTime != 0 && systemTime > m_liOldSystemTime && idleTime >= m_liOldIdleTime) {
        const double dIdle = static_cast<double>(idleTime - m_liOldIdleTime);
        const double dSystem = static_cast<double>(systemTime - m_liOldSystemTime);
        // Kernel time includes idle time, so dSystem is the time passed on one processor, while
        // dIdle sums over all of them and is divided by count. Four processors over one second
        // with three idle: 100 - 3 * 100 / 4 + 0.5 = 25.5, cut to 25. The 0.5 makes the cut round
        // to the nearest number.
        const double load = 100.0 - dIdle / dSystem * 100.0 / count + 0.5;
        m_nCpuUsage = static_cast<std::int32_t>(load < 0 ? 0 : load > 100 ? 100 : load);
        m_nSampleInterval = static_cast<std::int32_t>(dSystem);
    }
    // Stored even when no load was worked out, so the first call sets the starting point for the
    // second.
    m_liOldIdleTime = idleTime;
    m_liOldSystemTime = systemTime;
    return m_nCpuUsage;
}

// A failed version query counts as not NT, which sends GetSystemLanguage to the older folder.
std::int32_t stdSystemInfo::IsWindowsNT() {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    return GetVersionExA(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT ? 1 : 0;
}
