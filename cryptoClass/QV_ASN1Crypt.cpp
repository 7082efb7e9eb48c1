// The encoder's and decoder's calls into the platform's object coding.
#include "cryptoClass/QV_ASN1.h"

#include "cryptoClass/QV_ErrorCode.h"

#include <windows.h>
#include <wincrypt.h>

#include <new>

unsigned char* CQV_ASN1::CryptEncodeObjectData(unsigned char* structure, std::uint32_t* outLength,
                                               const char* structType, std::uint32_t encodingType)
{
    m_dwErrorCode = 0;
    if (structure == nullptr) {
        m_dwErrorCode = QVERR_PARAM;
        return nullptr;
    }
    DWORD size = 0;
    if (!CryptEncodeObject(encodingType, structType, structure, nullptr, &size)) {
        m_dwErrorCode = GetLastError();
        return nullptr;
    }
    FreeASN1Data();
    unsigned char* out = new (std::nothrow) unsigned char[std::size_t(size) + 1]();
    if (out == nullptr) {
        m_dwErrorCode = QVERR_MEMORY;
        return nullptr;
    }
    DWORD written = size;
    if (!CryptEncodeObject(encodingType, structType, structure, out, &written)) {
        m_dwErrorCode = GetLastError();
        delete[] out;
        return nullptr;
    }
    m_pbData = out;
    m_dwDataLen = written <= size ? written : size;
    if (outLength != nullptr)
        *outLength = m_dwDataLen;
    return m_pbData;
}

unsigned char* CQV_ASN1::UTCTimeEncode(_FILETIME* time, std::uint32_t* outLength)
{
    m_dwErrorCode = 0;
    if (time == nullptr) {
        m_dwErrorCode = QVERR_PARAM;
        return nullptr;
    }
    return CryptEncodeObjectData(reinterpret_cast<unsigned char*>(time), outLength, PKCS_UTC_TIME,
                                 X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
}

unsigned char* CQV_ASN1Decode::CryptDecodeObjectData(unsigned char* encoding, std::uint32_t length,
                                                     std::uint32_t* outLength,
                                                     const char* structType, std::uint32_t flags,
                                                     std::uint32_t encodingType)
{
    m_dwErrorCode = 0;
    if (encoding == nullptr || length == 0) {
        m_dwErrorCode = QVERR_PARAM;
        return nullptr;
    }
    DWORD size = 0;
    if (!CryptDecodeObject(encodingType, structType, encoding, length, flags, nullptr, &size)) {
        m_dwErrorCode = GetLastError();
        return nullptr;
    }
    FreeASN1Data();
    unsigned char* out = new (std::nothrow) unsigned char[std::size_t(size) + 1]();
    if (out == nullptr) {
        m_dwErrorCode = QVERR_MEMORY;
        return nullptr;
    }
    DWORD written = size;
    if (!CryptDecodeObject(encodingType, structType, encoding, length, flags, out, &written)) {
        m_dwErrorCode = GetLastError();
        delete[] out;
        return nullptr;
    }
    m_pbContent = out;
    m_dwContentLen = written <= size ? written : size;
    if (outLength != nullptr)
        *outLength = m_dwContentLen;
    return m_pbContent;
}
