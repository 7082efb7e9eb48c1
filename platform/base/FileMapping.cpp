// Named shared-memory sections over POSIX shared memory: the objects are named per user and
// machine root, opened only when they are the caller's own and not writable by anyone else, and
// mapped only within their size (a mapping past the end of an object faults on access).
#include "vort/win/FileMapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "PathInternal.h"
#include "vort/win/Error.h"
#include "winerror.h"

namespace {

// Opens existing shared-memory objects by name and maps views of them into the process.
// OpenFileMappingA wraps a descriptor in a heap-allocated MappingObject, whose address is the
// handle that MapViewOfFile and CloseFileMappingHandle turn back through AsMapping. A view no
// longer needs its handle: g_views, guarded by g_viewsLock, keeps the length that UnmapViewOfFile
// must give munmap. So a view may outlive the handle and is released by its own call.
constexpr uint32_t kMappingMagic = 0x4d415056;  // "VPAM"
constexpr uint64_t kGranularity = 65536;

struct MappingObject {
    uint32_t magic = kMappingMagic;
    int fd = -1;
    bool writable = false;
};

// The tests for null and INVALID_HANDLE_VALUE come first because the magic is read through the
// pointer.
MappingObject* AsMapping(HANDLE h) {
    auto* m = static_cast<MappingObject*>(h);
    if (m == nullptr || h == INVALID_HANDLE_VALUE || m->magic != kMappingMagic) return nullptr;
    return m;
}

// Start address -> length of the views mapped in this process.
std::mutex g_viewsLock;
std::map<const void*, size_t> g_views;

}  // namespace

namespace vort {

// Separators become underscores, since the leading slash must be the only one: for user 1000,
// "Local\Stats" gives "/vort-1000-", the 16 hex digits of the root's key, then "-Local_Stats".
std::string SharedMemoryObjectName(const std::string& sectionName) {
    std::string name = sectionName;
    for (char& c : name)
        if (c == '/' || c == '\\') c = '_';
    return "/vort-" + std::to_string(::geteuid()) + "-" + pathimpl::MachineRootKey() + "-" + name;
}

namespace detail {

bool CloseFileMappingHandle(HANDLE h) {
    MappingObject* m = AsMapping(h);
    if (m == nullptr) return false;
    ::close(m->fd);
    m->magic = 0;
    delete m;
    return true;
}

}  // namespace detail

}  // namespace vort

HANDLE OpenFileMappingA(DWORD dwDesiredAccess, BOOL, LPCSTR lpName) {
    if (lpName == nullptr || lpName[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const bool write = (dwDesiredAccess & FILE_MAP_WRITE) != 0;
    const std::string name = vort::SharedMemoryObjectName(lpName);
    // Without O_CREAT nothing is created, so the mode 0 has no effect and a missing object ends as
    // ERROR_FILE_NOT_FOUND.
    int fd = ::shm_open(name.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    struct stat st;
    // Checked on the open descriptor, so the answer concerns the very object that will be mapped.
    // Mode 0600 passes, 0620 does not.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto* m = new MappingObject;
    m->fd = fd;
    m->writable = write;
    SetLastError(ERROR_SUCCESS);
    return m;
}

LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                     DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap) {
    MappingObject* m = AsMapping(hFileMappingObject);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const bool write = (dwDesiredAccess & FILE_MAP_WRITE) != 0;
    if (write && !m->writable) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The two halves form one 64-bit offset, which must be a multiple of 64 KiB: 0x10000 passes,
    // 0x1000 is refused.
    const uint64_t offset = (static_cast<uint64_t>(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
    if (offset % kGranularity != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    struct stat st;
    if (::fstat(m->fd, &st) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The first test keeps size - offset from wrapping below zero. With size 100000 and offset
    // 65536, 34464 bytes remain: a request of 0 maps them all, one of 40000 is refused.
    if (offset >= size || (dwNumberOfBytesToMap != 0 && dwNumberOfBytesToMap > size - offset)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const size_t length = dwNumberOfBytesToMap != 0 ? dwNumberOfBytesToMap : static_cast<size_t>(size - offset);
    void* view = ::mmap(nullptr, length, PROT_READ | (write ? PROT_WRITE : 0), MAP_SHARED, m->fd,
                        static_cast<off_t>(offset));
    if (view == MAP_FAILED) {
        SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(g_viewsLock);
    g_views[view] = length;
    SetLastError(ERROR_SUCCESS);
    return view;
}

BOOL UnmapViewOfFile(LPCVOID lpBaseAddress) {
    size_t length = 0;
    {
        std::lock_guard<std::mutex> hold(g_viewsLock);
        auto it = g_views.find(lpBaseAddress);
        if (it == g_views.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        length = it->second;
        // The entry goes before munmap runs; afterwards another thread could be given the same
        // address and its new entry would be lost.
        g_views.erase(it);
    }
    ::munmap(const_cast<void*>(lpBaseAddress), length);
    return TRUE;
}
