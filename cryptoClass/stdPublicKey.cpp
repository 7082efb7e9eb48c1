// stdPublicKey: certificate public keys decoded with RSA_CSP_PUBLICKEYBLOB.
#include "cryptoClass/stdPublicKey.h"

#include "cryptoClass/QV_ErrorCode.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdlib>
#include <cstring>

// Turns the DER form of an RSA public key into a fixed 276-byte blob whose fields the getters
// read. Decode lets CryptoAPI write its blob into a temporary buffer, checks the sizes, moves the
// fields into m_Blob, keeps the raw bytes in m_pbCopy and frees the temporary. The getters show
// the last Decode or SetPublicKey, and zeros before either. Both heap buffers belong to the
// object.
stdPublicKey::stdPublicKey() : m_pbDecode(nullptr), m_dwDecodeLen(0), m_dwErrorCode(0), m_pbCopy(nullptr), m_dwCopyLen(0) {
    memset(&m_Blob, 0, sizeof m_Blob);
}

stdPublicKey::stdPublicKey(const stdPublicKey& other) : stdPublicKey() { *this = other; }

stdPublicKey& stdPublicKey::operator=(const stdPublicKey& other) {
    // Without this test a self-assignment would free m_pbCopy and then have nothing left to copy.
    if (this == &other) return *this;
    FreeTemp();
    FreePublicKey();
    m_dwErrorCode = other.m_dwErrorCode;
    m_Blob = other.m_Blob;
    if (other.m_pbCopy) {
        m_pbCopy = static_cast<unsigned char*>(malloc(other.m_dwCopyLen));
        if (m_pbCopy) {
            memcpy(m_pbCopy, other.m_pbCopy, other.m_dwCopyLen);
            m_dwCopyLen = other.m_dwCopyLen;
        }
    }
    return *this;
}

stdPublicKey::~stdPublicKey() {
    FreeTemp();
    FreePublicKey();
}

void stdPublicKey::FreeTemp() {
    free(m_pbDecode);
    m_pbDecode = nullptr;
    m_dwDecodeLen = 0;
}

void stdPublicKey::FreePublicKey() {
    free(m_pbCopy);
    m_pbCopy = nullptr;
    m_dwCopyLen = 0;
}

// Returns 0 or the code also kept in m_dwErrorCode. A call refused by the argument, platform or
// size checks leaves the earlier m_Blob in place, so look at the result before using the getters.
std::int32_t stdPublicKey::Decode(unsigned char* der, std::uint32_t length) {
    m_dwErrorCode = 0;
    FreeTemp();
    if (!der || length == 0) return static_cast<std::int32_t>(m_dwErrorCode = QVERR_PARAM);
    const DWORD enc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD size = 0;
    // With no output buffer this call only reports the size needed; the second one writes the
    // blob.
    if (!CryptDecodeObjectEx(enc, RSA_CSP_PUBLICKEYBLOB, der, length, CRYPT_DECODE_NOCOPY_FLAG, nullptr, nullptr, &size))
        return static_cast<std::int32_t>(m_dwErrorCode = GetLastError());
    m_pbDecode = static_cast<unsigned char*>(calloc(size ? size : 1, 1));
    if (!m_pbDecode) return static_cast<std::int32_t>(m_dwErrorCode = QVERR_MEMORY);
    if (!CryptDecodeObjectEx(enc, RSA_CSP_PUBLICKEYBLOB, der, length, CRYPT_DECODE_NOCOPY_FLAG, nullptr, m_pbDecode,
                             &size)) {
        m_dwErrorCode = GetLastError();
        FreeTemp();
        return static_cast<std::int32_t>(m_dwErrorCode);
    }
    m_dwDecodeLen = size;
    const unsigned char* b = m_pbDecode;
    std::uint32_t bits = b[12] | (b[13] << 8);
    // The modulus follows 20 bytes of header. For 2048 bits modLen is 256 and the blob needs 276
    // bytes; 4096 bits would give 512 and is refused.
    std::uint32_t modLen = bits / 8;
    // The blob holds 2048 bits at most: a longer modulus would lose its upper bytes.
    if (size < 20 || modLen > sizeof m_Blob.modulus || size < 20 + modLen) {
        FreeTemp();
        return static_cast<std::int32_t>(m_dwErrorCode = QVERR_DATA_INVALID);
    }
    memset(&m_Blob, 0, sizeof m_Blob);
    m_Blob.bType = b[0];
    m_Blob.bVersion = b[1];
    m_Blob.aiKeyAlg = b[4] | (b[5] << 8);
    m_Blob.magic = b[8] | (b[9] << 8) | (b[10] << 16) | (static_cast<std::uint32_t>(b[11]) << 24);
    m_Blob.bitlen = bits;
    m_Blob.pubexp = b[16] | (b[17] << 8) | (b[18] << 16);
    FreePublicKey();
    m_pbCopy = static_cast<unsigned char*>(malloc(size));
    if (!m_pbCopy) {
        FreeTemp();
        return static_cast<std::int32_t>(m_dwErrorCode = QVERR_MEMORY);
    }
    memcpy(m_pbCopy, b, size);
    m_dwCopyLen = size;
    // The modulus is the tail of the blob, least significant byte first. With 1024 bits, 128 bytes
    // are copied and the upper 128 stay zero from the memset.
    memcpy(m_Blob.modulus, b + size - modLen, modLen);
    FreeTemp();
    return 0;
}

void stdPublicKey::SetPublicKey(_PublicKeyBlobStruc& blob) { memcpy(&m_Blob, &blob, sizeof m_Blob); }
_PublicKeyBlobStruc* stdPublicKey::GetPublicKeyStru() { return &m_Blob; }
std::uint32_t stdPublicKey::GetPublicKeyAlg() { return m_Blob.aiKeyAlg; }
std::uint32_t stdPublicKey::GetPublicKeybitLen() { return m_Blob.bitlen; }
std::uint32_t stdPublicKey::GetPublicKeyExponent() { return m_Blob.pubexp; }

// The length is 256 whatever the key size, and the pointer leads into the object, so the caller
// must not free it.
char* stdPublicKey::GetPublicKeyModulus(std::uint32_t* outLength) {
    if (outLength) *outLength = sizeof m_Blob.modulus;
    return reinterpret_cast<char*>(m_Blob.modulus);
}

std::uint32_t stdPublicKey::GetErrorCode() { return m_dwErrorCode; }
