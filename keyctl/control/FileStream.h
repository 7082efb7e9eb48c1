// Files copied and written in pieces, and spool files (vort/SpoolFile.h): a private copy of bytes
// that would otherwise be held whole in memory.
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
#include "vort/SpoolFile.h"

namespace keyctl {

using vort::SpoolFile;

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
    const bool copied = spool.AppendFile(fd, FilePieceSize());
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
