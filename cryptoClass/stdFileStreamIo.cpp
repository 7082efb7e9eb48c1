/*
 * Opens, measures, reads and writes files through C run time handles and reports which step
 * failed, leaving error texts to the callers. ReadRange opens the file, finds its end to work out
 * the byte count, then seeks back and reads. WriteAll opens, writes and closes, and counts a
 * failed close as a failed write.
 */
#include "cryptoClass/stdFileStreamIo.h"

#include "vort/MachineRoot.h"

#include <sys/stat.h>

#include <new>
#include <string>

namespace stdfileio {

FILE* OpenForReading(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return nullptr;
    FILE* f = std::fopen(vort::MapPath(path).c_str(), "rb");
    if (f == nullptr)
        return nullptr;
    struct stat st;
    // fopen may accept a folder for reading, so the type is checked on the open handle.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

// Leaves the position at the end; seek before reading, as ReadRange does.
long long EndPosition(FILE* f)
{
    if (std::fseek(f, 0, SEEK_END) != 0)
        return -1;
    return ftello(f);
}

template <typename Byte>
ReadStep ReadRange(const char* path, std::uint32_t offset, std::uint32_t count, std::uint64_t limit,
                   std::unique_ptr<Byte[]>& out, std::uint32_t& read)
{
    File f(OpenForReading(path));
    if (!f)
        return ReadStep::Open;
    const long long size = EndPosition(f.get());
    if (size < 0)
        return ReadStep::Read;
    // An offset equal to the size passes and yields 0 bytes.
    if (offset > size)
        return ReadStep::Offset;
    const std::uint64_t rest = std::uint64_t(size) - offset;
    std::uint64_t n = rest;
    if (count != 0 && count < rest)
        n = count;
    std::unique_ptr<Byte[]> buffer(n < limit ? new (std::nothrow) Byte[std::size_t(n) + 1]() : nullptr);
    if (!buffer)
        return ReadStep::Alloc;
    if (std::fseek(f.get(), static_cast<long>(offset), SEEK_SET) != 0)
        return ReadStep::Read;
    const std::size_t got = std::fread(buffer.get(), 1, std::size_t(n), f.get());
    // A short read without a stream error, as when the file has shrunk meanwhile, is accepted.
    if (got < n && std::ferror(f.get()))
        return ReadStep::Read;
    out = std::move(buffer);
    read = static_cast<std::uint32_t>(got);
    return ReadStep::Done;
}

// The template body is in this file, so callers can link only with the types instantiated here.
template ReadStep ReadRange<char>(const char*, std::uint32_t, std::uint32_t, std::uint64_t,
                                  std::unique_ptr<char[]>&, std::uint32_t&);
template ReadStep ReadRange<unsigned char>(const char*, std::uint32_t, std::uint32_t, std::uint64_t,
                                           std::unique_ptr<unsigned char[]>&, std::uint32_t&);

WriteStep WriteAll(const char* path, const void* data, std::size_t length, bool append)
{
    FILE* raw = nullptr;
    if (path != nullptr && path[0] != '\0')
        raw = std::fopen(vort::MapPath(path).c_str(), append ? "ab" : "wb");
    if (raw == nullptr)
        return WriteStep::Open;
    File f(raw);
    const bool written = length == 0 || std::fwrite(data, 1, length, raw) == length;
    // release() takes the handle from File, so it is closed once and the result can be checked.
    const bool closed = std::fclose(f.release()) == 0;
    return written && closed ? WriteStep::Done : WriteStep::Write;
}

}  // namespace stdfileio
