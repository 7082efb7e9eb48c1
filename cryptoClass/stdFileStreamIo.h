// Plain file reading and writing shared by the file stream and the cipher base class (inside the
// library only). Paths are Windows-style or plain; callers turn the failed step into their own
// error code and text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace stdfileio {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Opens a regular file for reading; null for a null or empty path, a file that cannot be opened
// or a folder (a folder is no file on the system this code was written for).
FILE* OpenForReading(const char* path);

// Size of an open file through its end position; -1 on failure.
long long EndPosition(FILE* f);

enum class ReadStep { Done, Open, Read, Offset, Alloc };

// Reads count bytes from offset of the file at path (0, or a count reaching the end: up to the
// end) into a fresh zero-filled buffer of one byte more; read gets the bytes read. A buffer of
// limit bytes or more is refused as Alloc. A failed size, seek or read is Read.
template <typename Byte>
ReadStep ReadRange(const char* path, std::uint32_t offset, std::uint32_t count, std::uint64_t limit,
                   std::unique_ptr<Byte[]>& out, std::uint32_t& read);

enum class WriteStep { Done, Open, Write };

// Writes the bytes to the file at path, appending or replacing it. Bytes still buffered that
// cannot be written show up when the file is closed, and fail the write too.
WriteStep WriteAll(const char* path, const void* data, std::size_t length, bool append);

}  // namespace stdfileio
