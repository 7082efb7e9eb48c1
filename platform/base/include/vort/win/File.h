// File and device handles: CreateFileA, DeviceIoControl (and CloseHandle, declared with the
// processes). A path is a file of the machine root mapped with vort::MapPath, or a device path
// "\\.\NAME" or an interface path "\\?\NAME", which goes to the device opener that platform/device installs
// (vort::device::InstallDeviceFiles); without one a device path is not found.
#pragma once

#include <memory>
#include <string>

#include "vort/win/Types.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u

// dwDesiredAccess GENERIC_READ/GENERIC_WRITE (or 0: the device's properties only); dwShareMode and
// lpSecurityAttributes are not read; dwFlagsAndAttributes: FILE_FLAG_DELETE_ON_CLOSE for a file.
// Failure: INVALID_HANDLE_VALUE with the error (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ...).
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, void* lpSecurityAttributes,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// A control request to a device; a file handle answers ERROR_INVALID_FUNCTION. lpOverlapped must
// be null (ERROR_INVALID_PARAMETER).
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                     DWORD nOutBufferSize, LPDWORD lpBytesReturned, void* lpOverlapped);

namespace vort {

// An open device: answers control requests with a Windows error (0 = success).
class DeviceFile {
public:
    virtual ~DeviceFile() = default;
    virtual DWORD Control(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* returned) = 0;
};

// Opens the device of "\\.\<name>" or "\\?\<name>" (name as given, e.g. "PhysicalDrive0"); 0 with the object or
// the Windows error.
using DeviceOpener = DWORD (*)(const std::string& name, DWORD access, std::unique_ptr<DeviceFile>& out);
void SetDeviceOpener(DeviceOpener opener);

namespace detail {
// CloseHandle's part for file and device handles: true when the handle was one (and is now closed).
bool CloseFileHandle(HANDLE h);
}  // namespace detail

}  // namespace vort
