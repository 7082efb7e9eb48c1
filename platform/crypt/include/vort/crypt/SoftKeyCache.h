// What a software container keeps between calls so that a signature does not read and parse the
// container file again: the file's stamp (identity, size and times) at the last read, and each
// slot's private key as parsed from the bytes it was read from. Header-only, like SoftCsp.h.
//
// A stamp is trusted only when the file was last changed clearly before it was read: file times
// come from a coarse kernel clock, so a rewrite within the same tick could leave size and times
// as they were (and the inode of a file replaced by rename may be reused). A file changed that
// recently is read again on the next call until its change is old enough.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace vort::crypt::soft {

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

// Whether a stamp taken when the file was read at `readAt` can stand for its content later.
inline bool StampSettled(const FileStamp& s, const timespec& readAt) {
    // Well above the tick of the kernel's file time clock.
    constexpr int64_t kMarginNs = 100 * 1000 * 1000;
    auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    int64_t read = ns(readAt);
    return ns(s.mtime) + kMarginNs < read && ns(s.ctime) + kMarginNs < read;
}

// Reads a whole file (at most `limit` bytes) with the stamp of the very file that was read.
inline bool ReadFileStamped(const std::string& path, std::vector<uint8_t>& out, FileStamp& stamp, size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<size_t>(st.st_size) <= limit;
    if (ok) {
        stamp = FileStamp::From(st);
        out.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (ok) {
            if (done == out.size()) out.resize(done + 4096);  // grew meanwhile: read on
            ssize_t n = read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
            if (done > limit) ok = false;
        }
        out.resize(done);
        // A file written while it was read has another size or time now: its stamp must not be kept.
        struct stat after;
        if (ok && fstat(fd, &after) == 0 && !(FileStamp::From(after) == stamp)) stamp = FileStamp();
    }
    close(fd);
    return ok;
}

// A private key parsed from the wrapped bytes it came from, under the key wrap's generation
// (a provider whose wrap depends on a PIN drops its keys when the PIN is cleared or replaced).
class CachedPrivateKey {
public:
    ~CachedPrivateKey() { Clear(); }

    // The cached key (a new reference) when it was parsed from exactly these bytes.
    EVP_PKEY* Find(const std::vector<uint8_t>& wrapped, uint64_t generation) const {
        if (!key_ || generation != generation_ || wrapped != wrapped_) return nullptr;
        EVP_PKEY_up_ref(key_);
        return key_;
    }
    void Keep(const std::vector<uint8_t>& wrapped, uint64_t generation, EVP_PKEY* key) {
        Clear();
        if (!key || !EVP_PKEY_up_ref(key)) return;
        wrapped_ = wrapped;
        generation_ = generation;
        key_ = key;
    }
    void Clear() {
        EVP_PKEY_free(key_);
        key_ = nullptr;
        if (!wrapped_.empty()) OPENSSL_cleanse(wrapped_.data(), wrapped_.size());
        wrapped_.clear();
    }

private:
    std::vector<uint8_t> wrapped_;
    uint64_t generation_ = 0;
    EVP_PKEY* key_ = nullptr;
};

}  // namespace vort::crypt::soft
