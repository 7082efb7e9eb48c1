/*
 * Reads a regular file by range, and replaces a file by way of a temporary one. Open fixes the
 * size that bounds every later read of a PieceFile, and the reads share one stream, so each seeks
 * to its offset first. A ReplacingFile goes through Begin, Write and Commit in that order; a
 * failed write is remembered until Commit, and the destructor removes what was not committed.
 * Piece size and hook are process-wide.
 */
#include "FilePieces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "PathText.h"

namespace keyctl {

namespace {

size_t g_pieceSize = 4u << 20;
PiecesHook g_piecesHook;

}  // namespace

size_t FilePieceSize() { return g_pieceSize; }

// Zero becomes 1, since with an empty buffer the loop in Pieces would never advance.
void SetFilePieceSize(size_t bytes) { g_pieceSize = bytes > 0 ? bytes : 1; }

void SetPiecesHook(PiecesHook hook) { g_piecesHook = std::move(hook); }

PieceFile::~PieceFile() {
    if (f_ != nullptr) std::fclose(f_);
}

FileRead PieceFile::Open(const std::string& ansiPath, PathFrom from) {
    if (ansiPath.empty()) return FileRead::Missing;
    std::string path;
    if (from == PathFrom::User) path = FileSystemPath(ansiPath);
    else if (!PageFilePath(ansiPath, path)) return FileRead::Refused;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? FileRead::Missing : FileRead::NotOpened;
    // Tested before fopen, which would block on a FIFO without a writer.
    if (!S_ISREG(st.st_mode)) return FileRead::NotOpened;
    f_ = std::fopen(path.c_str(), "rb");
    if (f_ == nullptr) return FileRead::NotOpened;
    // Pieces go straight from the file into their buffer: no copy through the stream's buffer,
    // and a second read reads the file again.
    std::setvbuf(f_, nullptr, _IONBF, 0);
    // The size of the open file: the one that is read.
    struct stat open {};
    if (::fstat(fileno(f_), &open) != 0 || !S_ISREG(open.st_mode)) return FileRead::NotOpened;
    size_ = static_cast<uint64_t>(open.st_size);
    return FileRead::Ok;
}

bool PieceFile::ReadAt(uint64_t offset, void* out, size_t length) {
    // Subtracting avoids the wrap that offset + length could have. With size_ 10 and offset 8,
    // length 2 passes and 3 fails.
    if (f_ == nullptr || offset > size_ || length > size_ - offset) return false;
    if (length == 0) return true;
    if (fseeko(f_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return std::fread(out, 1, length, f_) == length;
}

bool PieceFile::Pieces(uint64_t offset, uint64_t length, const PieceSink& sink) {
    if (g_piecesHook) g_piecesHook(walks_);
    ++walks_;
    if (f_ == nullptr || offset > size_ || length > size_ - offset) return false;
    if (length == 0) return sink(nullptr, 0);
    if (fseeko(f_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    const size_t piece = FilePieceSize();
    std::vector<unsigned char> buffer(static_cast<size_t>(length < piece ? length : piece));
    for (uint64_t left = length; left > 0;) {
        // The last piece may be shorter: 10 MiB in 4 MiB pieces gives 4, 4 and 2.
        const size_t n = static_cast<size_t>(left < buffer.size() ? left : buffer.size());
        if (std::fread(buffer.data(), 1, n, f_) != n || !sink(buffer.data(), n)) return false;
        left -= n;
    }
    return true;
}

bool PieceFile::ReadAll(std::vector<unsigned char>& bytes) {
    bytes.clear();
    bytes.resize(static_cast<size_t>(size_));
    if (!ReadAt(0, bytes.data(), bytes.size())) {
        bytes.clear();
        return false;
    }
    return true;
}

ReplacingFile::~ReplacingFile() {
    if (f_ != nullptr) std::fclose(f_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool ReplacingFile::Begin(const std::string& ansiPath) {
    if (ansiPath.empty() || !PageFilePath(ansiPath, target_)) return false;
    // What fopen("wb") would refuse is refused here too: a folder, a file that may not be written.
    struct stat st {};
    mode_t mode;
    if (::stat(target_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || ::access(target_.c_str(), W_OK) != 0) return false;
        mode = st.st_mode & 07777;
    } else {
        // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives
        // mode 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    // Beside the target, so that the rename stays within one file system.
    std::string pattern = target_ + ".XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return false;
    // Set before the steps that can still fail, so that the destructor unlinks the file.
    temp_ = pattern;
    if (::fchmod(fd, mode) != 0 || (f_ = ::fdopen(fd, "wb")) == nullptr) {
        // Without a stream nothing else owns fd; with one, fclose closes it.
        if (f_ == nullptr) ::close(fd);
        return false;
    }
    return true;
}

bool ReplacingFile::Write(const void* data, size_t length) {
    if (f_ == nullptr) failed_ = true;
    if (failed_ || length == 0) return !failed_;
    if (std::fwrite(data, 1, length, f_) != length) failed_ = true;
    return !failed_;
}

bool ReplacingFile::Commit() {
    if (f_ == nullptr) return false;
    const bool closed = std::fclose(f_) == 0;
    f_ = nullptr;
    // On failure temp_ stays set, which leaves the removal to the destructor.
    if (failed_ || !closed || std::rename(temp_.c_str(), target_.c_str()) != 0) return false;
    temp_.clear();
    return true;
}

}  // namespace keyctl
