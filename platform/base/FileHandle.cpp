// File and device handles. A handle is a small object with a magic word, as the process handles
// are; CloseHandle asks each kind in turn. Device paths ("\\.\NAME") never reach the file
// system: the opener that platform/device installs answers them, so a page or a setting can not
// make a device request touch a file of the machine root.
#include "vort/win/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "vort/MachineRoot.h"
#include "vort/win/Error.h"
#include "winerror.h"

namespace {

constexpr DWORD kFileMagic = 0x46494c45;  // "FILE"

struct FileObject {
    DWORD magic = kFileMagic;
    int fd = -1;
    std::string deleteOnClose;
    std::unique_ptr<vort::DeviceFile> device;
};

std::atomic<vort::DeviceOpener> gOpener{nullptr};

FileObject* AsFile(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    auto* f = static_cast<FileObject*>(h);
    // Handles of other kinds start with their own magic word.
    return f->magic == kFileMagic ? f : nullptr;
}

DWORD ErrnoToError(int e) {
    switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    default: return ERROR_GEN_FAILURE;
    }
}

// "\\.\NAME" or a device interface path "\\?\...": the opener gets what follows the prefix.
bool IsDevicePath(const char* p, std::string& name) {
    if (std::strncmp(p, "\\\\.\\", 4) != 0 && std::strncmp(p, "\\\\?\\", 4) != 0) return false;
    name = p + 4;
    return true;
}

}  // namespace

namespace vort {

void SetDeviceOpener(DeviceOpener opener) { gOpener.store(opener); }

namespace detail {
bool CloseFileHandle(HANDLE h) {
    FileObject* f = AsFile(h);
    if (f == nullptr) return false;
    if (f->fd >= 0) ::close(f->fd);
    if (!f->deleteOnClose.empty()) ::unlink(f->deleteOnClose.c_str());
    f->magic = 0;
    delete f;
    return true;
}
}  // namespace detail

}  // namespace vort

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD, void*, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE) {
    if (lpFileName == nullptr || *lpFileName == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string device;
    if (IsDevicePath(lpFileName, device)) {
        vort::DeviceOpener opener = gOpener.load();
        std::unique_ptr<vort::DeviceFile> dev;
        DWORD err = opener != nullptr ? opener(device, dwDesiredAccess, dev) : static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
        if (err == 0 && !dev) err = ERROR_FILE_NOT_FOUND;
        if (err != 0) {
            SetLastError(err);
            return INVALID_HANDLE_VALUE;
        }
        auto* f = new FileObject;
        f->device = std::move(dev);
        SetLastError(0);
        return f;
    }
    int flags = O_CLOEXEC;
    const bool read = (dwDesiredAccess & GENERIC_READ) != 0, write = (dwDesiredAccess & GENERIC_WRITE) != 0;
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    switch (dwCreationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    if ((flags & O_TRUNC) && !write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string path = vort::MapPath(lpFileName);
    const bool existed = ::access(path.c_str(), F_OK) == 0;
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        SetLastError(ErrnoToError(errno));
        return INVALID_HANDLE_VALUE;
    }
    auto* f = new FileObject;
    f->fd = fd;
    if (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) f->deleteOnClose = path;
    // As on Windows: opening an existing file with CREATE_ALWAYS or OPEN_ALWAYS says so.
    SetLastError(existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : 0);
    return f;
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                     DWORD nOutBufferSize, LPDWORD lpBytesReturned, void* lpOverlapped) {
    FileObject* f = AsFile(hDevice);
    if (f == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpOverlapped != nullptr || (lpInBuffer == nullptr && nInBufferSize != 0) ||
        (lpOutBuffer == nullptr && nOutBufferSize != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!f->device) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    DWORD returned = 0;
    DWORD err = f->device->Control(dwIoControlCode, static_cast<const BYTE*>(lpInBuffer), nInBufferSize,
                                   static_cast<BYTE*>(lpOutBuffer), nOutBufferSize, &returned);
    if (lpBytesReturned != nullptr) *lpBytesReturned = returned;
    SetLastError(err);
    return err == 0 ? TRUE : FALSE;
}
