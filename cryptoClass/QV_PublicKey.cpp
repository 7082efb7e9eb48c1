// CQV_PublicKey: a certificate's RSA public key decoded into a 1024-bit public-key blob record.
#include "cryptoClass/QV_PublicKey.h"

#include "cryptoClass/QV_ErrorCode.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdlib>
#include <cstring>

namespace {
// Decode has the platform turn DER into a key blob in m_pbTemp, checks its size and bit length,
// then fills m_Record and keeps the blob in m_pbPublic. The getters read only m_Record, which is
// all zeros until Decode or SetPublicKey fills it. m_pbTemp lives only during a Decode call.
const char kFile[] = "cryptoClass\\QV_PublicKey";
}  // namespace

CQV_PublicKey::CQV_PublicKey() : m_pbPublic(nullptr), m_dwPublicLen(0), m_pbTemp(nullptr), m_dwTempLen(0) {
    memset(&m_Record, 0, sizeof m_Record);
}

CQV_PublicKey::CQV_PublicKey(const CQV_PublicKey& other) : CQV_PublicKey() { *this = other; }

CQV_PublicKey& CQV_PublicKey::operator=(const CQV_PublicKey& other) {
    if (this == &other) return *this;
    FreePublicKey();
    FreeTemp();
    m_Record = other.m_Record;
    if (other.m_pbPublic) {
        // If this fails, the length stays at the 0 set by FreePublicKey, while the record has
        // already been copied.
        m_pbPublic = static_cast<unsigned char*>(malloc(other.m_dwPublicLen ? other.m_dwPublicLen : 1));
        if (m_pbPublic) {
            memcpy(m_pbPublic, other.m_pbPublic, other.m_dwPublicLen);
            m_dwPublicLen = other.m_dwPublicLen;
        }
    }
    m_Error = other.m_Error;  // borrowed
    return *this;
}

CQV_PublicKey::~CQV_PublicKey() {
    FreeTemp();
    FreePublicKey();
}

void CQV_PublicKey::FreeTemp() {
    free(m_pbTemp);
    m_pbTemp = nullptr;
    m_dwTempLen = 0;
}

void CQV_PublicKey::FreePublicKey() {
    free(m_pbPublic);
    m_pbPublic = nullptr;
    m_dwPublicLen = 0;
}

void CQV_PublicKey::NewError() { m_Error.New(); }
void CQV_PublicKey::FreeError() { m_Error.Free(); }
void CQV_PublicKey::SetErrorPtr(CQV_Error* holder) { m_Error.Set(holder); }
void CQV_PublicKey::SetShowError(std::int32_t mode) {
    if (m_Error.Get()) m_Error.Get()->SetErrorReturnType(static_cast<std::uint32_t>(mode));
}
std::uint32_t CQV_PublicKey::GetErrorCode() { return m_Error.Code(); }
std::string CQV_PublicKey::GetErrorMessage() { return m_Error.Text(); }

// The record holds a 1024-bit modulus: a key of another length is refused rather than cut.
std::uint32_t CQV_PublicKey::Decode(unsigned char* der, std::uint32_t length) {
    m_Error.Begin(kFile);
    FreeTemp();
    if (!der || length == 0) return m_Error.User("输入的微软公钥数据为空!", QVERR_PARAM, __LINE__, kFile);
    const DWORD enc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD size = 0;
    // With no output buffer the call only reports the size needed; the second call then fills a
    // buffer of that size.
    if (!CryptDecodeObjectEx(enc, RSA_CSP_PUBLICKEYBLOB, der, length, CRYPT_DECODE_NOCOPY_FLAG, nullptr, nullptr, &size))
        return m_Error.System("获得解码长度失败!", 0, "CryptDecodeObjectEx()", __LINE__, kFile);
    m_pbTemp = static_cast<unsigned char*>(calloc(size ? size : 1, 1));
    if (!m_pbTemp) return m_Error.System("分配内存失败!", QVERR_MEMORY, "", __LINE__, kFile);
    m_dwTempLen = size;
    if (!CryptDecodeObjectEx(enc, RSA_CSP_PUBLICKEYBLOB, der, length, CRYPT_DECODE_NOCOPY_FLAG, nullptr, m_pbTemp,
                             &size)) {
        // Read before FreeTemp, since the clean-up may change the thread's last error.
        DWORD code = GetLastError();
        FreeTemp();
        return m_Error.System("获得解码数据失败!", code, "CryptDecodeObjectEx()", __LINE__, kFile);
    }
    const unsigned char* b = m_pbTemp;
    // The header takes 20 bytes; a shorter result counts as 0 bits and fails the next test without
    // being indexed.
    std::uint32_t bits = size >= 20 ? (b[12] | (b[13] << 8)) : 0;
    // A 1024-bit key decodes to 20 + 128 = 148 bytes and passes; a 2048-bit key has 00 08 in bytes
    // 12 and 13 and is refused. The previous record is still intact at this point.
    if (bits != 1024 || size < 20 + 128) {
        FreeTemp();
        return m_Error.User(QVTXT_KEY_DATA_INVALID, QVERR_DATA_INVALID, __LINE__, kFile);
    }
    memset(&m_Record, 0, sizeof m_Record);
    m_Record.bType = b[0];
    m_Record.bVersion = b[1];
    m_Record.aiKeyAlg = b[4] | (b[5] << 8);
    // The top byte is cast before the shift because it would otherwise be promoted to a signed
    // int, and a value of 0x80 or more would reach the sign bit.
    m_Record.magic = b[8] | (b[9] << 8) | (b[10] << 16) | (static_cast<std::uint32_t>(b[11]) << 24);
    m_Record.bitlen = bits;
    // Low byte first: 01 00 01 gives 65537.
    m_Record.pubexp = b[16] | (b[17] << 8) | (b[18] << 16);
    FreePublicKey();
    m_pbPublic = static_cast<unsigned char*>(malloc(size));
    if (!m_pbPublic) {
        FreeTemp();
        return m_Error.System("分配内存失败!", QVERR_MEMORY, "", __LINE__, kFile);
    }
    // b points into m_pbTemp, so this copy and the modulus copy must both come before FreeTemp.
    memcpy(m_pbPublic, b, size);
    m_dwPublicLen = size;
    // The modulus is the tail of the blob: with size 148 it starts at offset 20, right after the
    // header.
    memcpy(m_Record.modulus, b + size - 128, 128);
    FreeTemp();
    return m_Error.Code();
}

std::uint32_t CQV_PublicKey::GetPublicKeyAlg() { return m_Record.aiKeyAlg; }
std::uint32_t CQV_PublicKey::GetPublicKeybitLen() { return m_Record.bitlen; }
std::uint32_t CQV_PublicKey::GetPublicKeyExponent() { return m_Record.pubexp; }
// The pointer leads into the record and stays the object's; its 128 bytes carry no terminating
// zero.
char* CQV_PublicKey::GetPublicKeyModulus(std::uint32_t* outLength) {
    if (outLength) *outLength = 128;
    return reinterpret_cast<char*>(m_Record.modulus);
}
CQV_PublicKey::_PublicKeyBlobStruc* CQV_PublicKey::GetPublicKeyStru() { return &m_Record; }
// Changes only the record; m_pbPublic still holds the blob of the last Decode.
void CQV_PublicKey::SetPublicKey(_PublicKeyBlobStruc& blob) { memcpy(&m_Record, &blob, sizeof m_Record); }
