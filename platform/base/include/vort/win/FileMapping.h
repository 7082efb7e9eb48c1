// Named shared-memory sections as programs open the ones another program made
// (OpenFileMappingA, MapViewOfFile, UnmapViewOfFile; the handle is closed with CloseHandle).
// A section named N is the POSIX shared-memory object SharedMemoryObjectName(N): one namespace
// per user and machine root, as Windows keeps one per session. An object that is not the
// caller's own, or that group or others may write to, is refused with ERROR_ACCESS_DENIED, so
// another user cannot hand the caller a section to write into.
#pragma once

#include <string>

#include "vort/win/Types.h"

#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

// Opens the section; NULL with ERROR_FILE_NOT_FOUND when no section has that name,
// ERROR_INVALID_PARAMETER for a null or empty name, ERROR_ACCESS_DENIED (see above).
HANDLE OpenFileMappingA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);

// Maps dwNumberOfBytesToMap bytes (0: the rest of the section) from the offset, which must be a
// multiple of 65536. A view that would reach past the section's end is refused with
// ERROR_ACCESS_DENIED (its bytes do not exist); write access needs a handle opened for writing.
LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                     DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap);
// FALSE with ERROR_INVALID_ADDRESS for an address that is not the start of a mapped view.
BOOL UnmapViewOfFile(LPCVOID lpBaseAddress);

namespace vort {

// The shared-memory object name ("/vort-<uid>-<root hash>-<name>", with '/' and '\' of the name
// turned into '_') of a section name, for the other side of a section that the suite only
// opens (a viewer that creates it).
std::string SharedMemoryObjectName(const std::string& sectionName);

namespace detail {
// CloseHandle's part for section handles: true when the handle was one (and is now closed).
bool CloseFileMappingHandle(HANDLE h);
}  // namespace detail

}  // namespace vort
