// An owned, zero-terminated byte buffer: set, prepend, append, reverse, and small conversions
// (little-endian bytes to integer, hexadecimal texts). The buffer is always one byte longer than
// its contents and zero-filled. The error code is 0, -6002 (empty input) or -6021 (allocation)
// after each operation; Compare leaves there the index of the first differing byte.
#pragma once

#include <cstdint>
#include <string>

class stdBufferData {
public:
    stdBufferData();                 // owns its data
    explicit stdBufferData(int owner);
    // Copies get a buffer of their own.
    stdBufferData(const stdBufferData& other);
    stdBufferData& operator=(const stdBufferData& other);
    // Releases the data only when the owner flag is set.
    virtual ~stdBufferData();

    void SetOwner(int owner);
    void Free();

    // Replaces the contents; at least capacity + 1 bytes are allocated. Returns the code.
    int SetData(const unsigned char* data, std::uint32_t length, std::uint32_t capacity);
    int SetData(const std::string& data);
    int Prepend(const unsigned char* data, std::uint32_t length);
    int Prepend(const std::string& data);
    int Append(const unsigned char* data, std::uint32_t length);
    int Append(const std::string& data);

    unsigned char* GetData();
    unsigned char* GetData(std::uint32_t* outLength);
    unsigned char* GetBuffer();
    std::uint32_t GetLength();
    std::uint32_t GetCapacity();
    // The data read as zero-terminated text; empty when there is none.
    std::string GetString();

    // Replaces the contents by the given bytes in reverse order; null on failure.
    unsigned char* SetReversed(std::uint32_t* outLength, const unsigned char* data,
                               std::uint32_t length);
    // First byte lowest (a 32-bit CSP parameter); -6002 for empty input.
    std::int32_t BytesToLong(const unsigned char* data, std::uint32_t length);
    // 1 when the first length bytes are equal; else 0, the first differing index in the code.
    int Compare(const unsigned char* a, const unsigned char* b, std::uint32_t length);
    std::string IntToHex(int value);      // "0x%X"
    std::string BytesToHex(std::string bytes);  // "0x%02X" per byte, concatenated

    int GetErrorCode();

private:
    int Join(const unsigned char* data, std::uint32_t length, bool atFront);
    int Replace(const unsigned char* first, std::uint32_t firstLength, const unsigned char* second,
                std::uint32_t secondLength, std::uint32_t allocate);

    int m_bOwner;
    unsigned char* m_pData;
    std::uint32_t m_dwLength;
    std::uint32_t m_dwCapacity;
    int m_nErrorCode;
};
