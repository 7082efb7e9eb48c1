// The encoder's and decoder's calls into the platform's object coding.
#include "cryptoClass/QV_ASN1.h"

#include "cryptoClass/QV_ErrorCode.h"

#include <windows.h>
#include <wincrypt.h>

#include <new>

namespace {

// The size-then-fill calls of the object coding: the size first, then (the held result released
// only once the size is known) a fresh zero-filled buffer of one byte more. On failure error gets
// the platform's last error or QVERR_MEMORY; data and length are set only on success.
template <typename Call, typename Release>
bool FillFresh(Call call, Release release, unsigned char*& data, std::uint32_t& length,
               std::uint32_t& error)
{
    DWORD size = 0;
    if (!call(nullptr, &size)) {
        error = GetLastError();
        return false;
    }
    release();
    unsigned char* out = new (std::nothrow) unsigned char[std::size_t(size) + 1]();
    if (out == nullptr) {
        error = QVERR_MEMORY;
        return false;
    }
    DWORD written = size;
    if (!call(out, &written)) {
        error = GetLastError();
        delete[] out;
        return false;
    }
    data = out;
    length = written <= size ? written : size;
    return true;
}

}  // namespace

unsigned char* CQV_ASN1::CryptEncodeObjectData(unsigned char* structure, std::uint32_t* outLength,
                                               const char* structType, std::uint32_t encodingType)
{
    m_dwErrorCode = 0;
    if (structure == nullptr) {
        m_dwErrorCode = QVERR_PARAM;
        return nullptr;
    }
    if (!FillFresh(
            [&](BYTE* out, DWORD* size) { return CryptEncodeObject(encodingType, structType, structure, out, size); },
            [&] { FreeASN1Data(); }, m_pbData, m_dwDataLen, m_dwErrorCode))
        return nullptr;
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
    if (!FillFresh(
            [&](BYTE* out, DWORD* size) {
                return CryptDecodeObject(encodingType, structType, encoding, length, flags, out, size);
            },
            [&] { FreeASN1Data(); }, m_pbContent, m_dwContentLen, m_dwErrorCode))
        return nullptr;
    if (outLength != nullptr)
        *outLength = m_dwContentLen;
    return m_pbContent;
}
