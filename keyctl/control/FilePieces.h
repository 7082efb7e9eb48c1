// Files of the key store's file operations read and written in pieces, so that a file of any size
// passes through a few MiB of memory. Paths are in the system code page and mapped as FileBytes
// maps them (a page's path confined to the drive folders).
//
// A PieceFile is the input: opened read only, its size taken once; a read past what the file
// still holds fails. A ReplacingFile is an output: written to a temporary file beside the target
// and renamed over it when committed, so that a failure leaves no file and an older file whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "FileBytes.h"

namespace keyctl {

// Bytes of one piece (4 MiB unless a test made it smaller).
size_t FilePieceSize();
void SetFilePieceSize(size_t bytes);

// Takes one piece; false stops the walk.
using PieceSink = std::function<bool(const unsigned char* data, size_t length)>;

// Called before each walk of PieceFile::Pieces with the number of walks that file made before (a
// test's seam: it changes the file between two reads). Empty: none.
using PiecesHook = std::function<void(int walk)>;
void SetPiecesHook(PiecesHook hook);

class PieceFile {
public:
    PieceFile() = default;
    ~PieceFile();
    PieceFile(const PieceFile&) = delete;
    PieceFile& operator=(const PieceFile&) = delete;

    // The statuses of ReadFileBytes; nothing is read yet.
    FileRead Open(const std::string& ansiPath, PathFrom from = PathFrom::Page);
    uint64_t size() const { return size_; }
    // length bytes from offset into out; false when the file no longer holds them.
    bool ReadAt(uint64_t offset, void* out, size_t length);
    // The bytes [offset, offset + length) in pieces of FilePieceSize(); a sink's false or a short
    // read gives false. An empty range calls the sink once with no bytes.
    bool Pieces(uint64_t offset, uint64_t length, const PieceSink& sink);
    // The whole file (the fallback for input the pieces do not take apart).
    bool ReadAll(std::vector<unsigned char>& bytes);

private:
    std::FILE* f_ = nullptr;
    uint64_t size_ = 0;
    int walks_ = 0;
};

class ReplacingFile {
public:
    ReplacingFile() = default;
    ~ReplacingFile();  // removes the temporary file unless committed
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // False when the page's path is refused, the target is not a file that may be written, or no
    // temporary file can be made beside it.
    bool Begin(const std::string& ansiPath);
    bool Write(const void* data, size_t length);
    // Flushes and renames over the target; false when any write failed.
    bool Commit();

private:
    std::FILE* f_ = nullptr;
    std::string target_, temp_;
    bool failed_ = false;
};

}  // namespace keyctl
