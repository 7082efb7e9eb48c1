/*
 * Reads, writes and measures files in two ways: through the one fstream member, whose calls run
 * inside Guard, and through the stdfileio functions, which work on a handle of their own. File
 * operations start by clearing the error state, so code and text describe the latest call. The
 * reading methods keep their bytes in one shared buffer, so a returned pointer lasts until the
 * next read, GetFileLength, FreeData or destruction. Count_IN, Count_OUT, Read and Write need a
 * file opened before; ReadFileData and WriteFileData open it themselves and leave it open
 * afterwards.
 */
#include "cryptoClass/stdFileStream.h"

#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/StringUtil.h"
#include "cryptoClass/stdFileStreamIo.h"

#include <direct.h>
#include <io.h>

#include "vort/MachineRoot.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <new>

namespace {

constexpr char kNameEmpty[] = "输入文件名为空";
constexpr char kDataEmpty[] = "输入数据为空";
constexpr char kParamEmpty[] = "输入参数为空";
constexpr char kOpenFailed[] = "打开文件失败 E_THROW_EXCEPT";
constexpr char kCloseFailed[] = "关闭文件失败 E_THROW_EXCEPT";
constexpr char kCountInNotOpen[] = "Count_IN() -> 文件还没有打开 is_open()";
constexpr char kCountInFailed[] = "Count_IN() -> 获得文件大小失败 E_THROW_EXCEPT";
constexpr char kCountOutNotOpen[] = "Count_OUT() -> 文件还没有打开 is_open()";
constexpr char kCountOutFailed[] = "Count_OUT() -> 获得文件大小失败 E_THROW_EXCEPT";
constexpr char kReadAllocFailed[] = "Read() -> 分配内存失败 E_ALLOC_MEM_FAILED";
constexpr char kReadFailed[] = "Read() -> 读取文件数据失败 E_THROW_EXCEPT";
constexpr char kSetfFailed[] = "Setf()失败 E_THROW_EXCEPT";
constexpr char kPrecisionFailed[] = "Setf_precision()失败 E_THROW_EXCEPT";
constexpr char kWriteFailed[] = "Write() -> 写入文件数据失败 E_THROW_EXCEPT";
constexpr char kReadFileFailed[] = "读取文件数据失败 E_THROW_EXCEPT";
constexpr char kOpenReadFailed[] = "fopen(rb) 读数据打开文件失败";
constexpr char kOffsetPastEnd[] = "ReadDataFromFile() -> 读取位置超出文件长度";
constexpr char kFileAllocFailed[] = "ReadDataFromFile() -> 分配内存失败 E_ALLOC_MEM_FAILED";
constexpr char kFreadFailed[] = "ReadDataFromFile() -> fread() 读取文件数据失败";
constexpr char kOpenWriteFailed[] = "打开文件数据失败 E_THROW_EXCEPT";
constexpr char kCreateOpenFailed[] = "创建方式打开文件失败";
constexpr char kFwriteFailed[] = "写入文件数据失败";
constexpr char kOpenLengthFailed[] = "fopen(rb) 打开文件失败";
constexpr char kCreateDirFailed[] = "CreateDir() -> 创建目录失败";

}  // namespace

// Because the mask holds failbit and eofbit, a read that gets fewer bytes than asked throws
// instead of coming back short; Read relies on this and does not look at gcount().
stdFileStream::stdFileStream() : m_nErrorCode(0), m_pReadData(nullptr), m_dwReadLen(0)
{
    // Every failed stream operation throws, and the guards turn that into the error state.
    m_stream.exceptions(std::ios::badbit | std::ios::failbit | std::ios::eofbit);
}

stdFileStream::~stdFileStream()
{
    FreeData();
    Close();
}

// Resetting pointer and length lets this run twice in a row: the reading methods call it before
// they know whether new data will follow, and the destructor calls it again.
void stdFileStream::FreeData()
{
    delete[] m_pReadData;
    m_pReadData = nullptr;
    m_dwReadLen = 0;
}

int stdFileStream::GetErrorCode() { return m_nErrorCode; }

std::string stdFileStream::GetErrorMsg() { return m_strErrorMsg; }

// Hands back the code it stores, so a method can record an error and return it in one statement;
// methods that return a pointer or a count ignore the value.
int stdFileStream::SetError(std::uint32_t code, const std::string& text)
{
    m_nErrorCode = static_cast<int>(code);
    m_strErrorMsg = text;
    return m_nErrorCode;
}

void stdFileStream::ClearError()
{
    m_nErrorCode = 0;
    m_strErrorMsg.clear();
}

// True means that work ran to its end. At the first exception the remaining steps of work are
// skipped, and the new error replaces one recorded before.
template <typename F>
bool stdFileStream::Guard(const char* operation, F&& work)
{
    try {
        m_stream.clear();  // a failure of an earlier operation does not spoil this one
        work();
        return true;
    } catch (const std::exception& e) {
        SetError(QVERR_EXCEPTION, std::string(operation) + " [" + e.what() + "]");
    } catch (...) {
        SetError(QVERR_EXCEPTION, operation);
    }
    return false;
}

// The previous file is closed first, since open() fails on a stream that already holds a file. If
// that close fails, the new file is not opened and the code of the close is returned.
int stdFileStream::Open(std::string fileName, int openMode)
{
    ClearError();
    if (fileName.empty())
        return SetError(QVERR_PARAM, kNameEmpty);
    if (Close() != 0)
        return m_nErrorCode;
    // Other readers and writers keep their access: files are not locked here.
    Guard(kOpenFailed, [&] {
        m_stream.open(vort::MapPath(fileName), static_cast<std::ios::openmode>(openMode));
    });
    return m_nErrorCode;
}

// Closing when nothing is open succeeds with code 0. The error state is cleared first, so read the
// error of an earlier operation before calling this.
int stdFileStream::Close()
{
    ClearError();
    Guard(kCloseFailed, [&] {
        if (m_stream.is_open())
            m_stream.close();
    });
    return m_nErrorCode;
}

// Measures by seeking, so the position ends at byte 0 and not where the caller had left it. A
// Write at position -1 after Count_IN or Count_OUT therefore starts at the beginning, unless the
// file was opened for appending.
std::uint32_t stdFileStream::StreamSize(bool input, const char* notOpen, const char* failed)
{
    ClearError();
    if (!m_stream.is_open()) {
        SetError(QVERR_DATA_INVALID, notOpen);
        return 0;
    }
    // Start, end, and back to the start of the one position.
    auto moveTo = [&](std::ios::seekdir where) {
        if (input) {
            m_stream.seekg(0, where);
            return static_cast<std::streamoff>(m_stream.tellg());
        }
        m_stream.seekp(0, where);
        return static_cast<std::streamoff>(m_stream.tellp());
    };
    std::uint64_t size = 0;
    const bool ok = Guard(failed, [&] {
        const std::streamoff begin = moveTo(std::ios::beg);
        const std::streamoff end = moveTo(std::ios::end);
        moveTo(std::ios::beg);
        size = static_cast<std::uint64_t>(end - begin);
    });
    // A failure also returns 0, so only the error code tells it from an empty file.
    return ok ? static_cast<std::uint32_t>(size) : 0;
}

std::uint32_t stdFileStream::Count_IN() { return StreamSize(true, kCountInNotOpen, kCountInFailed); }

std::uint32_t stdFileStream::Count_OUT() { return StreamSize(false, kCountOutNotOpen, kCountOutFailed); }

// An offset at or past the end falls back to the start, and a count of 0 or one reaching the end
// means up to the end. In a 10-byte file, offset 4 with count 3 reads 3 bytes, offset 4 with count
// 20 reads 6, and offset 12 with count 3 reads all 10 from the start, because 15 is not below 10.
char* stdFileStream::Read(unsigned* outLength, unsigned offset, unsigned count)
{
    ClearError();
    FreeData();
    // Count_IN also refuses a stream that is not open and records that error itself; null with
    // code 0 means an empty file.
    const std::uint32_t size = Count_IN();
    if (size == 0)
        return nullptr;
    // Until release() below hands it to the object, the unique_ptr owns the buffer and frees it
    // when the read fails.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[std::size_t(size) + 2]());
    if (!buffer) {
        SetError(QVERR_MEMORY, kReadAllocFailed);
        return nullptr;
    }
    const std::uint32_t position = offset < size ? offset : 0;
    std::uint32_t n = size - position;
    // Computed in 64 bits: offset + count must not wrap around.
    if (count != 0 && std::uint64_t(offset) + count < size)
        n = count;
    const bool ok = Guard(kReadFailed, [&] {
        m_stream.seekg(position, std::ios::beg);
        m_stream.read(buffer.get(), n);
    });
    if (!ok)
        return nullptr;
    buffer[n] = 0;
    m_pReadData = buffer.release();
    m_dwReadLen = n;
    if (outLength != nullptr)
        *outLength = n;
    return m_pReadData;
}

// Returns 0 on failure too, as do the other Setf and Setf_precision; ask GetErrorCode. These
// settings affect formatted output, not the bytes that Write sends.
int stdFileStream::Setf(int flags)
{
    ClearError();
    Guard(kSetfFailed, [&] { m_stream.setf(static_cast<std::ios::fmtflags>(flags)); });
    return 0;
}

// Only the bits inside mask change, so one flag of a group can replace another, such as hex for
// dec with basefield as mask.
int stdFileStream::Setf(int flags, int mask)
{
    ClearError();
    Guard(kSetfFailed, [&] {
        m_stream.setf(static_cast<std::ios::fmtflags>(flags), static_cast<std::ios::fmtflags>(mask));
    });
    return 0;
}

int stdFileStream::Setf_precision(int digits)
{
    ClearError();
    Guard(kPrecisionFailed, [&] { m_stream.precision(digits); });
    return 0;
}

// Position -1 skips the seek and goes on where the last operation ended. In a file opened with
// app, the bytes go to the end whatever position is given.
int stdFileStream::Write(const char* data, int length, int position)
{
    ClearError();
    if (data == nullptr || length <= 0) {
        SetError(QVERR_PARAM, kDataEmpty);
        return 0;
    }
    Guard(kWriteFailed, [&] {
        if (position != -1)
            m_stream.seekp(position, std::ios::beg);
        m_stream.write(data, length);
        // Flushing inside the guard makes this call report a disk error that would otherwise show
        // up only at a later flush or close.
        m_stream.flush();
    });
    return 0;
}

int stdFileStream::Write(const char* data, int length)
{
    ClearError();
    if (data == nullptr || length <= 0) {
        SetError(QVERR_PARAM, kDataEmpty);
        return 0;
    }
    return Write(data, length, -1);
}

// The length comes from size(), so zero bytes inside the string are written too.
int stdFileStream::Write(std::string data)
{
    ClearError();
    if (data.empty()) {
        SetError(QVERR_PARAM, kDataEmpty);
        return 0;
    }
    return Write(data.data(), static_cast<int>(data.size()), -1);
}

// Follows the range rules of Read: an offset past the end reads from the start, where
// ReadDataFromFile refuses it.
char* stdFileStream::ReadFileData(unsigned* outLength, const char* fileName, unsigned offset,
                                  unsigned count)
{
    ClearError();
    try {
        FreeData();
        // Opened for reading only, so that read-only files can be read.
        if (Open(fileName ? fileName : "", std::ios::in | std::ios::binary) != 0)
            return nullptr;
        if (Count_IN() == 0)
            return nullptr;  // an empty file: null with code 0
        unsigned n = 0;
        char* data = Read(&n, offset, count);
        if (data == nullptr || n == 0)
            return nullptr;
        if (outLength != nullptr)
            *outLength = n;
        return data;
    } catch (...) {
        SetError(QVERR_EXCEPTION, kReadFileFailed);
        return nullptr;
    }
}

// Does not touch m_stream, so a file opened with Open stays open. Unlike ReadFileData, an empty
// file, or an offset equal to the file size, gives a non-null buffer with length 0.
char* stdFileStream::ReadDataFromFile(int* outLength, const char* fileName, unsigned offset,
                                      unsigned count)
{
    ClearError();
    try {
        FreeData();
        std::unique_ptr<char[]> buffer;
        std::uint32_t read = 0;
        // The limit keeps the length within the int of outLength: at most 2147483646 bytes are
        // accepted.
        switch (stdfileio::ReadRange(fileName, offset, count, 0x7FFFFFFF, buffer, read)) {
        case stdfileio::ReadStep::Done:
            break;
        case stdfileio::ReadStep::Open:
            SetError(QVERR_DATA_INVALID, kOpenReadFailed);
            return nullptr;
        case stdfileio::ReadStep::Offset:
            SetError(QVERR_PARAM, kOffsetPastEnd);
            return nullptr;
        case stdfileio::ReadStep::Alloc:
            SetError(QVERR_MEMORY, kFileAllocFailed);
            return nullptr;
        case stdfileio::ReadStep::Read:
            SetError(QVERR_DATA_INVALID, kFreadFailed);
            return nullptr;
        }
        m_pReadData = buffer.release();
        m_dwReadLen = read;
        if (outLength != nullptr)
            *outLength = static_cast<int>(read);
        return m_pReadData;
    } catch (...) {
        SetError(QVERR_EXCEPTION, kReadFileFailed);
        return nullptr;
    }
}

int stdFileStream::WriteFileData(const char* fileName, const char* data, int length, int append)
{
    ClearError();
    if (fileName == nullptr || fileName[0] == '\0')
        return SetError(QVERR_PARAM, kNameEmpty);
    if (data == nullptr || length <= 0)
        return SetError(QVERR_PARAM, kDataEmpty);
    try {
        if (Close() != 0)
            return m_nErrorCode;
        // With app, a missing file is created and each write lands at the end; out without in or
        // app empties an existing file.
        const std::ios::openmode mode = append
                                            ? std::ios::in | std::ios::out | std::ios::app | std::ios::binary
                                            : std::ios::out | std::ios::binary;
        try {
            m_stream.clear();
            m_stream.open(vort::MapPath(fileName), mode);
        } catch (...) {
            return SetError(QVERR_EXCEPTION, kOpenWriteFailed);
        }
        // Write returns 0 in every case, so the outcome is taken from m_nErrorCode.
        Write(data, length, -1);
        return m_nErrorCode;
    } catch (...) {
        return SetError(QVERR_EXCEPTION, kOpenWriteFailed);
    }
}

int stdFileStream::WriteDataToFile(const char* fileName, const char* data, int length, int append)
{
    ClearError();
    if (fileName == nullptr || fileName[0] == '\0')
        return SetError(QVERR_PARAM, kNameEmpty);
    if (data == nullptr || length <= 0)
        return SetError(QVERR_PARAM, kDataEmpty);
    try {
        switch (stdfileio::WriteAll(fileName, data, std::size_t(length), append != 0)) {
        case stdfileio::WriteStep::Done:
            return 0;
        case stdfileio::WriteStep::Open:
            return SetError(QVERR_PARAM, kCreateOpenFailed);
        case stdfileio::WriteStep::Write:
            break;
        }
        return SetError(QVERR_DATA_INVALID, kFwriteFailed);
    } catch (...) {
        return SetError(QVERR_EXCEPTION, kOpenWriteFailed);
    }
}

// Uses a handle of its own, closed on return, but frees the read buffer, so pointers from earlier
// reads end here. 0 with code 0 is an empty file; a folder or missing file sets a code.
int stdFileStream::GetFileLength(std::string fileName)
{
    ClearError();
    FreeData();
    if (fileName.empty()) {
        SetError(QVERR_PARAM, kNameEmpty);
        return 0;
    }
    stdfileio::File f(stdfileio::OpenForReading(fileName.c_str()));
    const long long size = f ? stdfileio::EndPosition(f.get()) : -1;
    if (size < 0) {
        SetError(QVERR_DATA_INVALID, kOpenLengthFailed);
        return 0;
    }
    return static_cast<int>(size);
}

// "C:/a/b" becomes "C:\a\b": the backslash at 2 follows a colon and is skipped, the one at 4 gives
// "C:\a", and the last round takes the whole path.
int stdFileStream::CreateDir(std::string path)
{
    ClearError();
    if (path.empty()) {
        SetError(QVERR_PARAM, kParamEmpty);
        return 0;
    }
    try {
        const std::string full = StrReplaceAll(path, "/", "\\");
        // Each folder that ends before a backslash, shortest first, then the whole path; a drive
        // root ("C:") is no folder to make, and a trailing backslash adds nothing.
        std::size_t from = 0;
        bool first = true;
        for (;;) {
            const std::size_t at = full.find('\\', from);
            const bool last = at == std::string::npos;
            const std::size_t end = last ? full.size() : at;
            const bool driveRoot = first && !last && at > 0 && full[at - 1] == ':';
            // A path that starts with a backslash gives end 0 in the first round, and there is no
            // name to create.
            if (end > 0 && !driveRoot) {
                const std::string part = full.substr(0, end);
                if (_access(part.c_str(), 0) != 0)
                    _mkdir(part.c_str());  // failures show in the final check
            }
            if (last || at + 1 == full.size())
                break;
            first = false;
            from = at + 1;
        }
        // Only the presence of the full path counts, so a path that existed before is a success as
        // well.
        if (_access(full.c_str(), 0) != 0) {
            SetError(QVERR_DATA_INVALID, kCreateDirFailed);
            return 0;
        }
        return 1;
    } catch (...) {
        SetError(QVERR_EXCEPTION, QVTXT_CREATE_DIR_EXCEPTION);
        return 0;
    }
}
