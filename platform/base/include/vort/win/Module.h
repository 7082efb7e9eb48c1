// Files, paths and libraries. Windows-style paths are mapped into the machine root by
// vort::MapPath (vort/MachineRoot.h): "C:\dir\f" -> <root>/drive_c/dir/f, "\" -> "/".
#pragma once

#include "vort/win/Types.h"

// The full path of the running program (hModule NULL) or of a library loaded with LoadLibraryA,
// as a plain Linux path (for example "/opt/vort/bin/keyclient"); mapping it back with
// vort::MapPath gives the same path. A buffer too small gets the path cut to nSize-1 characters,
// the result is nSize and the last error ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

// The system directory, <root>/windows/system32 as a plain path (made when missing). Returns the
// length without the terminator, or the size needed (with the terminator) when uSize is too small.
UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
// The Windows directory, <root>/windows, in the same way.
UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);
// The user's temporary folder, <root>/temp/ as a plain path ending in "/" (made 0700 when
// missing). Returns the length without the terminator, or the size needed (with the terminator)
// when nBufferLength is too small.
DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);

// A name with a path is mapped with vort::MapPath; a bare file name is looked up, ignoring case,
// in the system directory, then in the folder of the running program, then by the dynamic
// loader's own search; a name without an extension gets ".dll" first, as on Windows.
// Failure: NULL with ERROR_MOD_NOT_FOUND (no such file) or ERROR_BAD_EXE_FORMAT (not loadable).
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
// Ordinals are not offered: a value below 0x10000 fails with ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);
// A system module's handle (see vort/SystemModules.h), or a library loaded with LoadLibraryA,
// by its file name; NULL with ERROR_MOD_NOT_FOUND otherwise. No load count is taken.
HMODULE GetModuleHandleA(LPCSTR lpModuleName);

// The pseudo handle of the running process.
HANDLE GetCurrentProcess();
// Whether the process is a 32-bit process on 64-bit Windows: FALSE for this system's native
// processes. Offered by the "kernel32" system module only (found with GetProcAddress, as on
// Windows, where older systems lack it). Test hook: the environment variable
// VORT_TEST_WOW64_PROCESS=1 makes the answer TRUE. FALSE with ERROR_INVALID_PARAMETER for a null
// result pointer.
BOOL IsWow64Process(HANDLE hProcess, PBOOL Wow64Process);

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define INVALID_FILE_ATTRIBUTES (static_cast<DWORD>(-1))

// Attributes of a file or folder; INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND when it does not exist.
DWORD GetFileAttributesA(LPCSTR lpFileName);
// Makes one folder; ERROR_ALREADY_EXISTS when it exists, ERROR_PATH_NOT_FOUND when its parent
// does not.
BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL DeleteFileA(LPCSTR lpFileName);
