// A spool file: a private copy of bytes that would otherwise be held whole in memory. It is made
// 0600 in the temporary folder and unlinked at once, so nothing else can open it and nothing of it
// is left once its last handle closes (with the object that owns it, or at a crash).
//
// Header-only, as StateFile.h.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace vort {

class SpoolFile {
public:
    SpoolFile() = default;
    ~SpoolFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // A new, empty spool; null when none can be made.
    static std::shared_ptr<SpoolFile> Create() {
        std::error_code ec;
        std::string name = (std::filesystem::temp_directory_path(ec) / "vortspool.XXXXXX").string();
        if (ec) name = "/tmp/vortspool.XXXXXX";
        const int fd = ::mkstemp(name.data());  // 0600
        if (fd < 0) return nullptr;
        ::unlink(name.c_str());
        auto spool = std::make_shared<SpoolFile>();
        spool->fd_ = fd;
        return spool;
    }

    bool Append(const void* data, size_t length) {
        const auto* p = static_cast<const unsigned char*>(data);
        while (length > 0) {
            const ssize_t n = ::pwrite(fd_, p, length, static_cast<off_t>(size_));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n, length -= static_cast<size_t>(n), size_ += static_cast<uint64_t>(n);
        }
        return true;
    }
    // The rest of an open file, from its current offset to its end (in pieces of piece bytes
    // where the kernel cannot copy it).
    bool AppendFile(int from, size_t piece) {
        for (;;) {
            loff_t at = static_cast<loff_t>(size_);
            const ssize_t n = ::copy_file_range(from, nullptr, fd_, &at, piece, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) return true;
            if (n < 0) break;  // not between these files: in pieces
            size_ += static_cast<uint64_t>(n);
        }
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF)
            return false;
        std::vector<unsigned char> buffer(piece > 0 ? piece : 1);
        for (;;) {
            const ssize_t n = ::read(from, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0;
            if (!Append(buffer.data(), static_cast<size_t>(n))) return false;
        }
    }
    // Exactly length bytes from offset; false past the end or on a read error.
    bool ReadAt(uint64_t offset, void* data, size_t length) const {
        if (offset > size_ || length > size_ - offset) return false;
        auto* p = static_cast<unsigned char*>(data);
        while (length > 0) {
            const ssize_t n = ::pread(fd_, p, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n, length -= static_cast<size_t>(n), offset += static_cast<uint64_t>(n);
        }
        return true;
    }
    uint64_t Size() const { return size_; }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

}  // namespace vort
