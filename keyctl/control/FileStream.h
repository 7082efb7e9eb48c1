// Files copied and written in pieces, and spool files: a private copy of bytes that would otherwise
// be held whole in memory. A spool file is made 0600 in the temporary folder and unlinked at once,
// so nothing else can open it and nothing of it is left once its last handle closes (with the
// object that owns it, or at a crash).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "FilePieces.h"
#include "PathText.h"

namespace keyctl {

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
    // The rest of an open file, from its current offset to its end.
    bool AppendFile(int from) {
        for (;;) {
            loff_t at = static_cast<loff_t>(size_);
            const ssize_t n = ::copy_file_range(from, nullptr, fd_, &at, FilePieceSize(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) return true;
            if (n < 0) break;  // not between these files: in pieces
            size_ += static_cast<uint64_t>(n);
        }
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF)
            return false;
        std::vector<unsigned char> piece(FilePieceSize());
        for (;;) {
            const ssize_t n = ::read(from, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0;
            if (!Append(piece.data(), static_cast<size_t>(n))) return false;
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

// Opens a regular file for reading, the path mapped as ReadFileBytes maps it; the descriptor in *fd.
inline FileRead OpenFileForReading(const std::string& ansiPath, PathFrom from, int* fd) {
    if (ansiPath.empty()) return FileRead::Missing;
    std::string path;
    if (from == PathFrom::User) path = FileSystemPath(ansiPath);
    else if (!PageFilePath(ansiPath, path)) return FileRead::Refused;
    *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (*fd < 0) return errno == ENOENT || errno == ENOTDIR ? FileRead::Missing : FileRead::NotOpened;
    struct stat st {};
    if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(*fd);
        return FileRead::NotOpened;
    }
    return FileRead::Ok;
}

// A regular file copied to the end of a spool: by the kernel where it can, else in pieces.
inline FileRead CopyFileToSpool(const std::string& ansiPath, PathFrom from, SpoolFile& spool) {
    int fd = -1;
    const FileRead opened = OpenFileForReading(ansiPath, from, &fd);
    if (opened != FileRead::Ok) return opened;
    const bool copied = spool.AppendFile(fd);
    ::close(fd);
    return copied ? FileRead::Ok : FileRead::NotOpened;
}

// A file a page names, written in pieces and replacing what was there; as WriteFileBytes. Pieces
// go one after the other (Write) or to their own offsets (WriteAt, from several threads).
class FileWriter {
public:
    FileWriter() = default;
    ~FileWriter() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    bool Open(const std::string& ansiPath) {
        std::string path;
        if (ansiPath.empty() || !PageFilePath(ansiPath, path)) return false;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        ok_ = fd_ >= 0;
        return ok_;
    }
    bool Write(const unsigned char* data, size_t length) {
        if (!WriteAt(end_, data, length)) return false;
        end_ += length;
        return true;
    }
    bool WriteAt(uint64_t offset, const unsigned char* data, size_t length) {
        while (ok_ && length > 0) {
            const ssize_t n = ::pwrite(fd_, data, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok_ = false;
            else data += n, length -= static_cast<size_t>(n), offset += static_cast<uint64_t>(n);
        }
        return ok_;
    }
    // True when every piece and the close succeeded.
    bool Close() {
        if (fd_ < 0) return false;
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        return closed && ok_;
    }

private:
    int fd_ = -1;
    std::atomic<bool> ok_{false};
    uint64_t end_ = 0;
};

}  // namespace keyctl
