// Registered window messages and their broadcast: one Unix datagram socket per listener in a
// per-user folder keyed by the machine root. Datagrams keep each sender's order; a sender never
// waits (MSG_DONTWAIT) and removes the sockets nobody is bound to any more.
#include "vort/win/Message.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PathInternal.h"
#include "vort/MachineRoot.h"
#include "vort/win/Error.h"
#include "winerror.h"

namespace vort {
namespace {

constexpr uint32_t kMagic = 0x56425243;  // "VBRC"

struct Packet {
    uint32_t magic;
    uint32_t message;
    uint64_t wParam;
    int64_t lParam;
};

// A folder of our own: made 0700 when missing, refused when it is a link or someone else's.
bool OwnFolder(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// sun_path holds 108 bytes with the terminator; the socket names below add at most 32.
constexpr size_t kMaxFolder = sizeof(sockaddr_un{}.sun_path) - 33;

std::string RuntimeBase() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && *xdg == '/' && std::strlen(xdg) + 40 < kMaxFolder) {
        struct stat st;
        if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return xdg;
    }
    std::string tmp = "/tmp/vort-" + std::to_string(::getuid());
    return OwnFolder(tmp) ? tmp : std::string();
}

bool Address(const std::string& path, sockaddr_un& addr) {
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool EndsWith(const std::string& s, const char* tail) {
    size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

std::string BroadcastFolder() {
    std::string base = RuntimeBase();
    if (base.empty()) return std::string();
    std::string mid = base + "/vort-broadcast";
    if (!OwnFolder(mid)) return std::string();
    std::string dir = mid + "/" + pathimpl::MachineRootKey();
    if (dir.size() > kMaxFolder || !OwnFolder(dir)) return std::string();
    return dir;
}

BroadcastListener::BroadcastListener() {
    std::string dir = BroadcastFolder();
    if (dir.empty()) return;
    static std::atomic<unsigned> counter{0};
    path_ = dir + "/" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".sock";
    sockaddr_un addr;
    if (!Address(path_, addr)) return;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::unlink(path_.c_str());  // a socket left by an earlier process with our pid
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

BroadcastListener::~BroadcastListener() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

bool BroadcastListener::Receive(BroadcastMessage& out, int timeoutMs) {
    if (fd_ < 0) return false;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        Packet pk;
        ssize_t n = ::recv(fd_, &pk, sizeof pk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n != static_cast<ssize_t>(sizeof pk) || pk.magic != kMagic) continue;  // not ours: skip
        out.message = pk.message;
        out.wParam = static_cast<WPARAM>(pk.wParam);
        out.lParam = static_cast<LPARAM>(pk.lParam);
        return true;
    }
}

}  // namespace vort

UINT RegisterWindowMessageA(LPCSTR lpString) {
    if (lpString == nullptr || *lpString == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Names are compared without regard to case: hash the upper-case form.
    uint32_t h = 2166136261u;
    for (const char* p = lpString; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
        h ^= c;
        h *= 16777619u;
    }
    return 0xC000u + (h % 0x4000u);
}

BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (hWnd != HWND_BROADCAST) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::string dir = vort::BroadcastFolder();
    if (dir.empty()) return TRUE;  // nobody can be listening
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return TRUE;
    vort::Packet pk{vort::kMagic, Msg, static_cast<uint64_t>(wParam), static_cast<int64_t>(lParam)};
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (!vort::EndsWith(name, ".sock")) continue;
            std::string path = dir + "/" + name;
            sockaddr_un addr;
            if (!vort::Address(path, addr)) continue;
            ssize_t n = ::sendto(fd, &pk, sizeof pk, MSG_DONTWAIT | MSG_NOSIGNAL,
                                 reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            // Nobody bound to it: the listener is gone without removing its socket.
            if (n < 0 && errno == ECONNREFUSED) ::unlink(path.c_str());
        }
        ::closedir(d);
    }
    ::close(fd);
    return TRUE;
}
