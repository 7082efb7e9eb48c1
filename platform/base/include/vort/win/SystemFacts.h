// More facts about the machine under their Windows names: the computer name (the host name, at
// most MAX_COMPUTERNAME_LENGTH characters), the drives of the Windows path map (drive C and every
// drive whose folder exists in the machine root are fixed drives; the rest have no root folder),
// the space of the volume that holds a path (statvfs), the memory status in its 32-bit form, the
// processors' idle, kernel and user times (from /proc/stat) and the names of languages.
//
// Seams under HKLM\SOFTWARE\Vort\Test, as for the other machine facts: "DiskSpace" (REG_SZ
// "<total> <free> [<free to the caller>]", bytes; the caller's share defaults to the free bytes)
// replaces what statvfs says for every path that exists; "ProcessorTimes" (REG_SZ "<idle> <kernel>
// <user>", 100-nanosecond units, the kernel time including the idle time as on Windows) replaces
// /proc/stat.
#pragma once

#include "vort/win/Types.h"

#define MAX_COMPUTERNAME_LENGTH 15

#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

typedef struct _MEMORYSTATUS {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    SIZE_T dwTotalPhys;
    SIZE_T dwAvailPhys;
    SIZE_T dwTotalPageFile;
    SIZE_T dwAvailPageFile;
    SIZE_T dwTotalVirtual;
    SIZE_T dwAvailVirtual;
} MEMORYSTATUS, *LPMEMORYSTATUS;

// The host name cut to MAX_COMPUTERNAME_LENGTH characters. *nSize is the buffer's size in; the
// length without the terminator out; a buffer too small fails with ERROR_BUFFER_OVERFLOW and
// *nSize the size needed (with the terminator).
BOOL GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize);
// "X:", "X:\" or "X:/" (NULL: drive C): DRIVE_FIXED for a drive of the path map, else
// DRIVE_NO_ROOT_DIR; DRIVE_NO_ROOT_DIR for any other form.
UINT GetDriveTypeA(LPCSTR lpRootPathName);
// Bit n set for each drive 'A' + n that GetDriveTypeA calls fixed.
DWORD GetLogicalDrives();
// The volume of a Windows or plain path (NULL: drive C); FALSE with ERROR_PATH_NOT_FOUND (or the
// error of statvfs) when the path does not exist. Each output may be NULL.
BOOL GetDiskFreeSpaceExA(LPCSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes);
// GlobalMemoryStatusEx's figures, each above 0xFFFFFFFF given as 0xFFFFFFFF (the 32-bit form's
// overflow value); dwLength is set to sizeof(MEMORYSTATUS).
void GlobalMemoryStatus(LPMEMORYSTATUS lpBuffer);
// Sums over all processors since boot; each output may be NULL. FALSE with ERROR_GEN_FAILURE when
// /proc/stat cannot be read.
BOOL GetSystemTimes(LPFILETIME lpIdleTime, LPFILETIME lpKernelTime, LPFILETIME lpUserTime);
// The name of a language identifier in the ANSI code page (cut to cchLang - 1 characters); the
// length written, 0 for a language this system does not name.
DWORD VerLanguageNameA(DWORD wLang, LPSTR szLang, DWORD cchLang);
