// The stamp of a file (identity, size and times) that tells a process whether what it parsed from
// the file earlier still stands for it, so that the file is read again only when it changed.
//
// A stamp is trusted only when the file was last changed clearly before it was read: file times
// come from a coarse kernel clock, so a rewrite within the same tick could leave size and times
// as they were (and the inode of a file replaced by rename may be reused). A file changed that
// recently is read again on the next call until its change is old enough.
//
// Header-only: the device stand-ins and provider plug-ins use it without linking the platform.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace vort {

struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime = {}, ctime = {};

    static FileStamp From(const struct stat& st) {
        FileStamp s;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.size = st.st_size;
        s.mtime = st.st_mtim;
        s.ctime = st.st_ctim;
        return s;
    }
    bool operator==(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// The clock that file times are compared with; read it before the file is read.
inline timespec StampClock() {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// Whether a stamp taken when the file was read at `readAt` can stand for its content later.
inline bool StampSettled(const FileStamp& s, const timespec& readAt) {
    // Well above the tick of the kernel's file time clock.
    constexpr int64_t kMarginNs = 100 * 1000 * 1000;
    auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    int64_t read = ns(readAt);
    return ns(s.mtime) + kMarginNs < read && ns(s.ctime) + kMarginNs < read;
}

// The stamp of the file at a path; false with errno set when it cannot be had.
inline bool StampOfPath(const std::string& path, FileStamp& out) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    out = FileStamp::From(st);
    return true;
}

// Reads a whole file (at most `limit` bytes) with the stamp of the very file that was read; false
// with errno set when it cannot be read. A file that changed while it was read gets an empty
// stamp, which matches no file. Buffer is std::string or std::vector of a byte type.
template <class Buffer>
bool ReadFileStamped(const std::string& path, Buffer& out, FileStamp& stamp, size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && (st.st_size < 0 || static_cast<size_t>(st.st_size) > limit)) {
        errno = EFBIG;
        ok = false;
    }
    if (ok) {
        stamp = FileStamp::From(st);
        out.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (ok) {
            if (done == out.size()) out.resize(done + 4096);  // grew meanwhile: read on
            ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
            if (done > limit) {
                errno = EFBIG;
                ok = false;
            }
        }
        out.resize(done);
        // A file written while it was read has another size or time now: its stamp must not be kept.
        struct stat after;
        if (ok && ::fstat(fd, &after) == 0 && !(FileStamp::From(after) == stamp)) stamp = FileStamp();
    }
    int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

}  // namespace vort
