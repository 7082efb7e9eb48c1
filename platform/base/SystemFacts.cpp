// The computer name, the drives of the path map, volume space, the 32-bit memory status, processor
// times and language names (see vort/win/SystemFacts.h), each read from Linux unless its seam under
// HKLM\SOFTWARE\Vort\Test is set.
#include <windows.h>

#include "vort/MachineRoot.h"
#include "vort/win/SystemFacts.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "SystemInfoInternal.h"

namespace {

using vort::sysinfo::SeamText;

// The drive letter of "X:", "X:\" or "X:/" (upper case), or 0.
char DriveLetter(const char* root) {
    // A null root stands for drive C.
    if (root == nullptr) return 'C';
    if (!std::isalpha(static_cast<unsigned char>(root[0])) || root[1] != ':') return 0;
    // After the colon only the end or a single slash may follow: "D:\" gives D, while "D:\x" gives
    // 0. The tests run left to right, so nothing past the terminator is read.
    if (root[2] != 0 && !((root[2] == '\\' || root[2] == '/') && root[3] == 0)) return 0;
    return static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
}

bool DriveExists(char letter) {
    // Drive C counts as present without a look at the disk; another letter needs its folder, such
    // as drive_d for D, under the machine root.
    if (letter == 'C') return true;
    const std::string folder = vort::MachineRoot() + "/drive_" + static_cast<char>(std::tolower(letter));
    struct stat st {};
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void PutLarge(PULARGE_INTEGER out, uint64_t value) {
    if (out != nullptr) out->QuadPart = value;
}

void PutFileTime(LPFILETIME out, uint64_t value) {
    if (out == nullptr) return;
    // The cast keeps the low 32 bits: 0x100000002 is stored as low 2 and high 1.
    out->dwLowDateTime = static_cast<DWORD>(value);
    out->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// Limits a size to what 32 bits can hold: 6 GiB becomes 4294967295, where plain truncation would
// show 2 GiB.
SIZE_T Clamp32(uint64_t v) { return static_cast<SIZE_T>(std::min<uint64_t>(v, 0xFFFFFFFFull)); }

}  // namespace

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Zeroed, and one byte is held back from gethostname, so the name ends with a zero even if it
    // was cut.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    std::string name(host, strnlen(host, MAX_COMPUTERNAME_LENGTH));
    // On failure the size tells the room needed with the terminator, on success the length without
    // it: "devbox" asks for 7 and then reports 6.
    if (buffer == nullptr || *size < name.size() + 1) {
        *size = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size());
    return TRUE;
}

UINT GetDriveTypeA(LPCSTR root) {
    const char letter = DriveLetter(root);
    return letter != 0 && DriveExists(letter) ? DRIVE_FIXED : DRIVE_NO_ROOT_DIR;
}

DWORD GetLogicalDrives() {
    DWORD mask = 0;
    // Bit 0 is A, so C and D together give 4 + 8 = 12. The mask is never 0, as C is always there.
    for (char c = 'A'; c <= 'Z'; ++c)
        if (DriveExists(c)) mask |= 1u << (c - 'A');
    return mask;
}

BOOL GetDiskFreeSpaceExA(LPCSTR directory, PULARGE_INTEGER availToCaller, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree) {
    const std::string path = vort::MapPath(directory == nullptr ? "C:\\" : directory);
    struct statvfs vs {};
    if (statvfs(path.c_str(), &vs) != 0) {
        // Saved at once, because later calls may change errno.
        const int err = errno;
        SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : vort::ErrorFromErrno(err, path));
        return FALSE;
    }
    // statvfs counts blocks in units of f_frsize; f_bsize serves only when that is 0.
    const uint64_t unit = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
    uint64_t all = static_cast<uint64_t>(vs.f_blocks) * unit;
    // f_bfree includes blocks reserved for root, while f_bavail is what an ordinary caller can
    // use, hence the two separate figures.
    uint64_t free = static_cast<uint64_t>(vs.f_bfree) * unit;
    uint64_t mine = static_cast<uint64_t>(vs.f_bavail) * unit;
    // The seam holds total, free and, optionally, the caller's share in bytes: "1000 400" gives
    // 400 for both free figures. With fewer than two numbers the real values stay. The path must
    // exist even when the seam is set.
    if (auto seam = SeamText("DiskSpace")) {
        std::istringstream in(*seam);
        uint64_t t = 0, f = 0, a = 0;
        if (in >> t >> f) {
            all = t, free = f;
            mine = (in >> a) ? a : f;
        }
    }
    PutLarge(availToCaller, mine);
    PutLarge(total, all);
    PutLarge(totalFree, free);
    return TRUE;
}

void GlobalMemoryStatus(LPMEMORYSTATUS m) {
    if (m == nullptr) return;
    MEMORYSTATUSEX ex{};
    // Must be set first, since GlobalMemoryStatusEx refuses any other length.
    ex.dwLength = sizeof ex;
    std::memset(m, 0, sizeof *m);
    m->dwLength = sizeof *m;
    // This call cannot return an error, so on failure the caller sees zeros in everything but the
    // length.
    if (!GlobalMemoryStatusEx(&ex)) return;
    m->dwMemoryLoad = ex.dwMemoryLoad;
    m->dwTotalPhys = Clamp32(ex.ullTotalPhys);
    m->dwAvailPhys = Clamp32(ex.ullAvailPhys);
    m->dwTotalPageFile = Clamp32(ex.ullTotalPageFile);
    m->dwAvailPageFile = Clamp32(ex.ullAvailPageFile);
    m->dwTotalVirtual = Clamp32(ex.ullTotalVirtual);
    m->dwAvailVirtual = Clamp32(ex.ullAvailVirtual);
}

BOOL GetSystemTimes(LPFILETIME idleOut, LPFILETIME kernelOut, LPFILETIME userOut) {
    uint64_t idle = 0, kernel = 0, user = 0;
    if (auto seam = SeamText("ProcessorTimes")) {
        std::istringstream in(*seam);
        // The seam gives idle, kernel and user in that order, already in FILETIME units of 100 ns.
        // A malformed one makes the call fail instead of falling back to Linux.
        if (!(in >> idle >> kernel >> user)) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
    } else {
        std::ifstream in("/proc/stat");
        std::string cpu;
        uint64_t v[8] = {};
        // The first line, "cpu", sums up all processors.
        if (!(in >> cpu) || cpu != "cpu") {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        // A field that is absent from the line counts as 0.
        for (uint64_t& x : v)
            if (!(in >> x)) x = 0;
        // user nice system idle iowait irq softirq steal, in clock ticks.
        const long hz = sysconf(_SC_CLK_TCK);
        // 100 ns units per clock tick: at 100 ticks a second, 100000.
        const uint64_t per = 10000000ull / static_cast<uint64_t>(hz > 0 ? hz : 100);
        idle = (v[3] + v[4]) * per;
        // Kernel time includes idle time, as on Windows, so callers subtract idle to get the busy
        // part. With 5 system and 90 idle ticks it is 95 ticks. Steal time is read but not
        // counted.
        kernel = (v[2] + v[5] + v[6]) * per + idle;
        user = (v[0] + v[1]) * per;
    }
    PutFileTime(idleOut, idle);
    PutFileTime(kernelOut, kernel);
    PutFileTime(userOut, user);
    return TRUE;
}

DWORD VerLanguageNameA(DWORD lang, LPSTR out, DWORD size) {
    static const struct {
        DWORD lang;
        const char* name;  // UTF-8 (this file is compiled as UTF-8)
    } kNames[] = {
        {0x0804, "中文(简体，中国)"}, {0x0404, "中文(繁体，台湾)"}, {0x0C04, "中文(繁体，香港特别行政区)"},
        {0x0409, "英语(美国)"},       {0x0809, "英语(英国)"},
    };
    for (const auto& n : kNames) {
        // Only the low 16 bits identify the language.
        if (n.lang != (lang & 0xFFFF)) continue;
        WCHAR wide[64] = {};
        // The length -1 converts the terminator too, so both results count it, and a result of 1
        // further down means an empty text.
        const int w = MultiByteToWideChar(CP_UTF8, 0, n.name, -1, wide, 64);
        char ansi[128] = {};
        const int a = w > 0 ? WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi, sizeof ansi, nullptr, nullptr) : 0;
        if (a <= 1 || out == nullptr || size == 0) return 0;
        // The size was checked for 0 above, so size - 1 cannot wrap round.
        const DWORD len = std::min<DWORD>(static_cast<DWORD>(a - 1), size - 1);
        std::memcpy(out, ansi, len);
        out[len] = 0;
        return len;
    }
    // An unknown language gives 0 and leaves the buffer untouched.
    return 0;
}
