// Identifiers and random values: new UUIDs as text, random bytes from the platform's
// cryptographic generator (Base64, hex or raw), decimal digit strings, and bytes as hex text.
#pragma once

#include <cstdint>
#include <string>

class stdCryptoSpecial {
public:
    stdCryptoSpecial();
    stdCryptoSpecial(const stdCryptoSpecial& other);
    stdCryptoSpecial& operator=(const stdCryptoSpecial& other);
    virtual ~stdCryptoSpecial();

    void FreeTemp();
    std::uint32_t GetErrorCode();
    // compact 0: 36 characters with dashes; otherwise the 32 hex digits.
    char* GenUUID(std::uint32_t* outLength, std::uint32_t compact);
    // form 0 Base64 on one line, 1 upper-case hex, any other the raw bytes.
    char* CryptoGenRandom(std::uint32_t* outLength, std::uint32_t count, std::uint32_t form);
    // count in: digits wanted; out: digits made. The digits come from the cryptographic generator.
    char* GenRandom(std::uint32_t* count);
    std::int32_t BytesToCString(unsigned char* bytes, std::uint32_t length, int reverse, std::string& text);

private:
    char* Keep(const std::string& bytes, std::uint32_t* outLength);

    char* m_pResult;
    std::uint32_t m_dwResultLen;
    std::uint32_t m_dwErrorCode;
};
