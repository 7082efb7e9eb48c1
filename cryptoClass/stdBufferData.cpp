/*
 * Holds one heap buffer and rebuilds it on each change instead of growing it in place. SetData and
 * Join check the input and compute the size in 64 bits, then Replace allocates, copies and swaps
 * the buffer in; Prepend and Append are Join with a different side. SetReversed builds its buffer
 * itself. Empty input to SetData or Join leaves the contents alone, while a failed allocation
 * drops them, so the error code must be checked before the data is used again.
 */
#include "cryptoClass/stdBufferData.h"

#include "cryptoClass/QV_ErrorCode.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {
constexpr int kEmpty = static_cast<int>(QVERR_PARAM);
constexpr int kNoMemory = static_cast<int>(QVERR_MEMORY);
}  // namespace

stdBufferData::stdBufferData() : stdBufferData(1) {}

// The owner flag is consulted only by the destructor; Free and the replacing operations release
// the buffer whatever its value.
stdBufferData::stdBufferData(int owner)
    : m_bOwner(owner), m_pData(nullptr), m_dwLength(0), m_dwCapacity(0), m_nErrorCode(0)
{
}

// Starts from a null buffer, which the assignment can then free.
stdBufferData::stdBufferData(const stdBufferData& other) : stdBufferData(1)
{
    *this = other;
}

stdBufferData& stdBufferData::operator=(const stdBufferData& other)
{
    if (this == &other)
        return *this;
    Free();
    m_bOwner = 1;  // the copy is ours whatever the source's flag
    m_nErrorCode = other.m_nErrorCode;
    // SetData adds one byte itself, so the capacity is passed less one to come out equal: length 5
    // and capacity 11 pass 10, and 11 bytes are allocated. Success resets the error code to 0,
    // hence the second copy of the source's code; after a failure the memory code stays.
    if (other.m_pData != nullptr && other.m_dwLength != 0 &&
        SetData(other.m_pData, other.m_dwLength, other.m_dwCapacity > 0 ? other.m_dwCapacity - 1 : 0) == 0)
        m_nErrorCode = other.m_nErrorCode;
    return *this;
}

stdBufferData::~stdBufferData()
{
    // With the flag at 0 the buffer outlives the object, and whoever took the pointer must release
    // it with delete[].
    if (m_bOwner)
        delete[] m_pData;
}

void stdBufferData::SetOwner(int owner) { m_bOwner = owner; }

void stdBufferData::Free()
{
    delete[] m_pData;
    m_pData = nullptr;
    m_dwLength = 0;
    m_dwCapacity = 0;
}

// Puts first and second, one after the other, into a new zero-filled buffer of allocate bytes.
int stdBufferData::Replace(const unsigned char* first, std::uint32_t firstLength,
                           const unsigned char* second, std::uint32_t secondLength,
                           std::uint32_t allocate)
{
    // The new buffer is filled before the old one is freed, because first or second may point into
    // the old one, as they do when joining. The caller must make allocate at least the sum of both
    // lengths plus 1, or the closing zero is lost.
    unsigned char* fresh = new (std::nothrow) unsigned char[allocate]();
    if (fresh == nullptr) {
        Free();
        return m_nErrorCode = kNoMemory;
    }
    if (firstLength)
        std::memcpy(fresh, first, firstLength);
    if (secondLength)
        std::memcpy(fresh + firstLength, second, secondLength);
    Free();
    m_pData = fresh;
    m_dwLength = firstLength + secondLength;
    m_dwCapacity = allocate;
    return m_nErrorCode = 0;
}

int stdBufferData::SetData(const unsigned char* data, std::uint32_t length, std::uint32_t capacity)
{
    m_nErrorCode = 0;
    if (data == nullptr || length == 0)
        return m_nErrorCode = kEmpty;
    // The sum is made in 64 bits so that it cannot wrap: length 0xFFFFFFFF gives 0x100000000,
    // which is refused below. Length 5 with capacity 10 gives 11 bytes, with capacity 0 it gives
    // 6.
    const std::uint64_t size = std::uint64_t(length > capacity ? length : capacity) + 1;
    if (size > UINT32_MAX) {
        Free();
        return m_nErrorCode = kNoMemory;
    }
    return Replace(data, length, nullptr, 0, static_cast<std::uint32_t>(size));
}

int stdBufferData::SetData(const std::string& data)
{
    m_nErrorCode = 0;
    if (data.empty())
        return m_nErrorCode = kEmpty;
    return SetData(reinterpret_cast<const unsigned char*>(data.data()),
                   static_cast<std::uint32_t>(data.size()), 0);
}

// Puts data before (atFront) or after the contents; an empty buffer simply takes it.
int stdBufferData::Join(const unsigned char* data, std::uint32_t length, bool atFront)
{
    m_nErrorCode = 0;
    if (data == nullptr || length == 0)
        return m_nErrorCode = kEmpty;
    if (m_pData == nullptr || m_dwLength == 0)
        return SetData(data, length, 0);
    // Spare capacity is not used: with 5 bytes held in a buffer of 11, adding 2 allocates a new
    // one of exactly 8.
    const std::uint64_t size = std::uint64_t(m_dwLength) + length + 1;
    if (size > UINT32_MAX) {
        Free();
        return m_nErrorCode = kNoMemory;
    }
    // The side is decided purely by the order in which the two pieces are given to Replace.
    if (atFront)
        return Replace(data, length, m_pData, m_dwLength, static_cast<std::uint32_t>(size));
    return Replace(m_pData, m_dwLength, data, length, static_cast<std::uint32_t>(size));
}

int stdBufferData::Prepend(const unsigned char* data, std::uint32_t length)
{
    return Join(data, length, true);
}

int stdBufferData::Prepend(const std::string& data)
{
    m_nErrorCode = 0;
    if (data.empty())
        return m_nErrorCode = kEmpty;
    return Prepend(reinterpret_cast<const unsigned char*>(data.data()),
                   static_cast<std::uint32_t>(data.size()));
}

int stdBufferData::Append(const unsigned char* data, std::uint32_t length)
{
    return Join(data, length, false);
}

int stdBufferData::Append(const std::string& data)
{
    m_nErrorCode = 0;
    if (data.empty())
        return m_nErrorCode = kEmpty;
    return Append(reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<std::uint32_t>(data.size()));
}

unsigned char* stdBufferData::GetData() { return m_pData; }

unsigned char* stdBufferData::GetData(std::uint32_t* outLength)
{
    if (outLength != nullptr)
        *outLength = m_dwLength;
    return m_pData;
}

unsigned char* stdBufferData::GetBuffer() { return m_pData; }

std::uint32_t stdBufferData::GetLength() { return m_dwLength; }

std::uint32_t stdBufferData::GetCapacity() { return m_dwCapacity; }

// Bytes after the first zero are not returned: 41 00 42 gives "A", although GetLength reports 3.
std::string stdBufferData::GetString()
{
    if (m_pData == nullptr)
        return std::string();
    // The buffer always ends in a zero byte, so the text ends within it.
    return std::string(reinterpret_cast<const char*>(m_pData));
}

unsigned char* stdBufferData::SetReversed(std::uint32_t* outLength, const unsigned char* data,
                                          std::uint32_t length)
{
    m_nErrorCode = 0;
    // The contents go before the input is looked at, so data must not point into this object's
    // buffer, and empty input leaves the object empty, unlike in SetData.
    Free();
    if (data == nullptr || length == 0) {
        m_nErrorCode = kEmpty;
        return nullptr;
    }
    unsigned char* fresh = new (std::nothrow) unsigned char[std::size_t(length) + 1]();
    if (fresh == nullptr) {
        m_nErrorCode = kNoMemory;
        return nullptr;
    }
    // Input 01 02 03 is stored as 03 02 01.
    for (std::uint32_t i = 0; i < length; ++i)
        fresh[i] = data[length - 1 - i];
    m_pData = fresh;
    m_dwLength = length;
    m_dwCapacity = length + 1;
    if (outLength != nullptr)
        *outLength = length;
    return m_pData;
}

std::int32_t stdBufferData::BytesToLong(const unsigned char* data, std::uint32_t length)
{
    m_nErrorCode = 0;
    if (data == nullptr || length == 0)
        return m_nErrorCode = kEmpty;
    // Four bytes at most, and never more than were given.
    std::uint32_t value = 0;
    // Bytes 34 12 give 0x1234, and FF FF FF FF gives -1. Bytes 8E E8 FF FF give -6002 as a genuine
    // value, so only the error code separates it from empty input.
    for (std::uint32_t i = 0; i < length && i < 4; ++i)
        value |= std::uint32_t(data[i]) << (8 * i);
    return static_cast<std::int32_t>(value);
}

int stdBufferData::Compare(const unsigned char* a, const unsigned char* b, std::uint32_t length)
{
    m_nErrorCode = 0;
    // Nothing to compare counts as equal, even when a pointer is null.
    if (length == 0)
        return 1;
    if (a == nullptr || b == nullptr) {
        m_nErrorCode = kEmpty;
        return 0;
    }
    for (std::uint32_t i = 0; i < length; ++i) {
        if (a[i] != b[i]) {
            // A difference in the first byte leaves index 0, the same code as for equality, so the
            // return value has to be tested first.
            m_nErrorCode = static_cast<int>(i);
            return 0;
        }
    }
    return 1;
}

std::string stdBufferData::IntToHex(int value)
{
    char text[16];
    // The unsigned cast shows the bit pattern: -1 becomes "0xFFFFFFFF" and 10 becomes "0xA",
    // without padding.
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

std::string stdBufferData::BytesToHex(std::string bytes)
{
    std::string out;
    out.reserve(bytes.size() * 4);
    char text[8];
    // Taking each byte as unsigned char avoids sign extension, which would print FF as FFFFFFFF.
    // Each byte yields four characters, so "AB" becomes "0x410x42".
    for (unsigned char b : bytes) {
        std::snprintf(text, sizeof text, "0x%02X", unsigned(b));
        out += text;
    }
    return out;
}

int stdBufferData::GetErrorCode() { return m_nErrorCode; }
