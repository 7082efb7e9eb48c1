// CQV_PrivateKey: a 1024-bit private-key blob taken apart.
#include "cryptoClass/QV_PrivateKey.h"

#include "cryptoClass/QV_ErrorCode.h"

#include <cstdlib>
#include <cstring>

namespace {
// Decode checks a raw key blob, loads it into m_Record and keeps two heap copies: its first 148
// bytes and the whole input. The getters read only m_Record, so they give zeros until Decode or
// SetPrivateKey has filled it. Copying an object duplicates both buffers, while errors go through
// m_Error.
const char kFile[] = "cryptoClass\\QV_PrivateKey";

unsigned char* CopyOf(const unsigned char* p, std::uint32_t n) {
    // Asking for at least one byte keeps a null result meaning out of memory, even when n is 0.
    unsigned char* c = static_cast<unsigned char*>(malloc(n ? n : 1));
    if (c && n) memcpy(c, p, n);
    return c;
}
}  // namespace

CQV_PrivateKey::CQV_PrivateKey()
    : m_pbPrivate(nullptr), m_dwPrivateLen(0), m_pbPublic(nullptr), m_dwPublicLen(0), m_pbTemp(nullptr), m_dwTempLen(0) {
    memset(&m_Record, 0, sizeof m_Record);
}

// Delegating to the default constructor first makes the pointers null, so the assignment has
// nothing stray to free.
CQV_PrivateKey::CQV_PrivateKey(const CQV_PrivateKey& other) : CQV_PrivateKey() { *this = other; }

CQV_PrivateKey& CQV_PrivateKey::operator=(const CQV_PrivateKey& other) {
    if (this == &other) return *this;
    FreePrivateKey();
    FreePublicKey();
    FreeTemp();
    m_Record = other.m_Record;
    if (other.m_pbPrivate) {
        m_pbPrivate = CopyOf(other.m_pbPrivate, other.m_dwPrivateLen);
        // A failed copy leaves a null pointer with length 0, so pointer and length stay in step.
        m_dwPrivateLen = m_pbPrivate ? other.m_dwPrivateLen : 0;
    }
    if (other.m_pbPublic) {
        m_pbPublic = CopyOf(other.m_pbPublic, other.m_dwPublicLen);
        m_dwPublicLen = m_pbPublic ? other.m_dwPublicLen : 0;
    }
    m_Error = other.m_Error;  // borrowed
    return *this;
}

CQV_PrivateKey::~CQV_PrivateKey() {
    FreeTemp();
    FreePublicKey();
    FreePrivateKey();
    memset(&m_Record, 0, sizeof m_Record);
}

void CQV_PrivateKey::FreeTemp() {
    free(m_pbTemp);
    m_pbTemp = nullptr;
    m_dwTempLen = 0;
}

void CQV_PrivateKey::FreePublicKey() {
    free(m_pbPublic);
    m_pbPublic = nullptr;
    m_dwPublicLen = 0;
}

void CQV_PrivateKey::FreePrivateKey() {
    // Needs m_dwPrivateLen as it was at allocation, so the length is reset only after this.
    if (m_pbPrivate) memset(m_pbPrivate, 0, m_dwPrivateLen);
    free(m_pbPrivate);
    m_pbPrivate = nullptr;
    m_dwPrivateLen = 0;
}

void CQV_PrivateKey::NewError() { m_Error.New(); }
void CQV_PrivateKey::FreeError() { m_Error.Free(); }
void CQV_PrivateKey::SetErrorPtr(CQV_Error* holder) { m_Error.Set(holder); }
void CQV_PrivateKey::SetShowError(std::int32_t mode) {
    if (m_Error.Get()) m_Error.Get()->SetErrorReturnType(static_cast<std::uint32_t>(mode));
}
std::uint32_t CQV_PrivateKey::GetErrorCode() { return m_Error.Code(); }
std::string CQV_PrivateKey::GetErrorMessage() { return m_Error.Text(); }

// The record needs all 596 bytes of a 1024-bit blob: shorter input, or a blob of another bit
// length, would be read past its end or misread.
std::uint32_t CQV_PrivateKey::Decode(unsigned char* blob, std::uint32_t length) {
    m_Error.Begin(kFile);
    FreeTemp();
    if (!blob || length == 0) return m_Error.User("输入的微软私钥数据为空!", QVERR_PARAM, __LINE__, kFile);
    // The length test comes first so that bytes 12 and 13 exist when read. Bytes 00 04 give 0 | 4
    // << 8 = 1024 and pass; 00 08 give 2048 and are refused. Up to here the previous record and
    // copies are untouched.
    if (length < sizeof m_Record || (blob[12] | (blob[13] << 8)) != 1024)
        return m_Error.User(QVTXT_KEY_DATA_INVALID, QVERR_DATA_INVALID, __LINE__, kFile);
    memset(&m_Record, 0, sizeof m_Record);
    memcpy(&m_Record, blob, sizeof m_Record);
    m_Record.reserved = 0;
    // Built from two bytes, low one first: 00 A4 gives 0xA400. The upper half of the field becomes
    // 0.
    m_Record.aiKeyAlg = blob[4] | (blob[5] << 8);
    m_Record.bitlen = blob[12] | (blob[13] << 8);
    // Three bytes are enough for the usual exponent: 01 00 01 gives 1 + 65536 = 65537.
    m_Record.pubexp = blob[16] | (blob[17] << 8) | (blob[18] << 16);
    FreePublicKey();
    // 148 is the 20 header bytes plus the 128-byte modulus, which open the private blob too.
    m_pbPublic = CopyOf(blob, 148);
    if (!m_pbPublic) return m_Error.User("分配内存失败!", QVERR_MEMORY, __LINE__, kFile);
    m_dwPublicLen = 148;
    FreePrivateKey();
    m_pbPrivate = CopyOf(blob, length);
    if (!m_pbPrivate) return m_Error.User("分配内存失败!", QVERR_MEMORY, __LINE__, kFile);
    m_dwPrivateLen = length;
    return 0;
}

std::uint32_t CQV_PrivateKey::GetPublicKeyAlg() { return m_Record.aiKeyAlg; }
std::uint32_t CQV_PrivateKey::GetPublicKeybitLen() { return m_Record.bitlen; }
std::uint32_t CQV_PrivateKey::GetPublicKeyExponent() { return m_Record.pubexp; }

namespace {
// Gives a pointer into the record, not a copy: the caller must not free it, and a later Decode or
// SetPrivateKey changes what it shows. The bytes are binary and have no terminating zero, so the
// length is needed; the sizes passed below must match the record's arrays.
char* Field(std::uint8_t* field, std::uint32_t size, std::uint32_t* outLength) {
    if (outLength) *outLength = size;
    return reinterpret_cast<char*>(field);
}
}  // namespace

char* CQV_PrivateKey::GetPublicKeyModulus(std::uint32_t* n) { return Field(m_Record.modulus, 128, n); }
char* CQV_PrivateKey::GetPrivateKeyPrime1(std::uint32_t* n) { return Field(m_Record.prime1, 64, n); }
char* CQV_PrivateKey::GetPrivateKeyPrime2(std::uint32_t* n) { return Field(m_Record.prime2, 64, n); }
char* CQV_PrivateKey::GetPrivateKeyExponent1(std::uint32_t* n) { return Field(m_Record.exponent1, 64, n); }
char* CQV_PrivateKey::GetPrivateKeyExponent2(std::uint32_t* n) { return Field(m_Record.exponent2, 64, n); }
char* CQV_PrivateKey::GetPrivateKeyCoefficient(std::uint32_t* n) { return Field(m_Record.coefficient, 64, n); }
char* CQV_PrivateKey::GetPrivateExponent(std::uint32_t* n) { return Field(m_Record.privateExponent, 128, n); }
CQV_PrivateKey::_PrivateKeyBlobStruc* CQV_PrivateKey::GetPrivateKeyStru() { return &m_Record; }
// Replaces the record alone; the heap copies stay as the last Decode left them.
void CQV_PrivateKey::SetPrivateKey(_PrivateKeyBlobStruc& blob) { memcpy(&m_Record, &blob, sizeof m_Record); }
