// Facts about the machine as the system asks Windows for them: the processor architecture and
// count (GetNativeSystemInfo, GetSystemInfo), the version numbers (GetVersionExA, here the Linux
// kernel's own, which no Windows table knows), the physical memory (GlobalMemoryStatusEx, from
// sysinfo) and whether the user is an administrator (IsUserAnAdmin: effective uid 0, or a member
// of the group named by HKLM\SOFTWARE\Vort\System "AdminGroup", REG_SZ, "sudo" by default). The
// processor's name is the registry value HKLM "HARDWARE\DESCRIPTION\System\CentralProcessor\0"
// "ProcessorNameString", read from /proc/cpuinfo.
//
// Each fact has one seam, a value under HKLM\SOFTWARE\Vort\Test that replaces what the machine
// says: "ProcessorName" (REG_SZ), "PhysicalMemory" (REG_QWORD or REG_DWORD, bytes), "Version"
// (REG_SZ "major.minor.build"), "Admin" (REG_DWORD 0 or 1), "NativeArchitecture" (REG_DWORD, a
// PROCESSOR_ARCHITECTURE_* number).
//
// GetNativeSystemInfo and GetVersionExA are offered by the "kernel32" system module and
// IsUserAnAdmin by "shell32", as Windows code finds them with GetProcAddress.
#pragma once

#include "vort/win/Types.h"

#include <string>

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_ARM 5
#define PROCESSOR_ARCHITECTURE_IA64 6
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF

#define VER_PLATFORM_WIN32_NT 2

typedef struct _SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

typedef struct _OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *LPOSVERSIONINFOA;
typedef OSVERSIONINFOA OSVERSIONINFO;
typedef LPOSVERSIONINFOA LPOSVERSIONINFO;

typedef struct _MEMORYSTATUSEX {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    ULONGLONG ullTotalPhys;
    ULONGLONG ullAvailPhys;
    ULONGLONG ullTotalPageFile;
    ULONGLONG ullAvailPageFile;
    ULONGLONG ullTotalVirtual;
    ULONGLONG ullAvailVirtual;
    ULONGLONG ullAvailExtendedVirtual;
} MEMORYSTATUSEX, *LPMEMORYSTATUSEX;

// The machine's own architecture (the seam "NativeArchitecture" first); nothing for a null record.
void GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo);
// As GetNativeSystemInfo: this system's processes are native ones.
void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);
// dwOSVersionInfoSize must be at least sizeof(OSVERSIONINFOA), else FALSE with
// ERROR_INSUFFICIENT_BUFFER. The numbers are the kernel's release ("6.18.44" gives 6, 18, 44) or
// the seam "Version"; the platform is VER_PLATFORM_WIN32_NT and szCSDVersion is empty.
BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);
#define GetVersionEx GetVersionExA
// ullTotalPhys from sysinfo (or the seam "PhysicalMemory"); dwLength must be sizeof(MEMORYSTATUSEX).
BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX lpBuffer);
BOOL IsUserAnAdmin();

namespace vort {
// The text of "ProcessorNameString": the seam "ProcessorName", else the first "model name" of
// /proc/cpuinfo, else empty.
std::string ProcessorNameString();
}  // namespace vort
