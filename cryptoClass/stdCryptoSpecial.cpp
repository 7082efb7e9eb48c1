// stdCryptoSpecial: UUIDs and random values.
#include "cryptoClass/stdCryptoSpecial.h"

#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/stdBase64MS.h"

#include <windows.h>
#include <wincrypt.h>
#include <rpc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

stdCryptoSpecial::stdCryptoSpecial() : m_pResult(nullptr), m_dwResultLen(0), m_dwErrorCode(0) {}

// Delegating to the default constructor first gives the assignment a null buffer to free instead
// of an uninitialised pointer.
stdCryptoSpecial::stdCryptoSpecial(const stdCryptoSpecial& other) : stdCryptoSpecial() { *this = other; }

stdCryptoSpecial& stdCryptoSpecial::operator=(const stdCryptoSpecial& other) {
    // Without this test a self-assignment would free the very buffer it is about to copy.
    if (this == &other) return *this;
    FreeTemp();
    // The code is copied before Keep runs, so that a failed allocation in Keep can replace it with
    // QVERR_MEMORY.
    m_dwErrorCode = other.m_dwErrorCode;
    if (other.m_pResult) Keep(std::string(other.m_pResult, other.m_dwResultLen), nullptr);
    return *this;
}

stdCryptoSpecial::~stdCryptoSpecial() { FreeTemp(); }

void stdCryptoSpecial::FreeTemp() {
    if (m_pResult) memset(m_pResult, 0, m_dwResultLen);
    free(m_pResult);
    m_pResult = nullptr;
    m_dwResultLen = 0;
}

std::uint32_t stdCryptoSpecial::GetErrorCode() { return m_dwErrorCode; }

// Overwrites m_pResult without freeing it, so callers run FreeTemp first. The extra zero byte ends
// the text but is not counted in the length. The object owns the returned buffer, which lasts
// until the next generating call, assignment or destruction.
char* stdCryptoSpecial::Keep(const std::string& bytes, std::uint32_t* outLength) {
    m_pResult = static_cast<char*>(calloc(bytes.size() + 1, 1));
    if (!m_pResult) {
        m_dwErrorCode = QVERR_MEMORY;
        return nullptr;
    }
    memcpy(m_pResult, bytes.data(), bytes.size());
    m_dwResultLen = static_cast<std::uint32_t>(bytes.size());
    if (outLength) *outLength = m_dwResultLen;
    return m_pResult;
}

char* stdCryptoSpecial::GenUUID(std::uint32_t* outLength, std::uint32_t compact) {
    m_dwErrorCode = 0;
    FreeTemp();
    UUID u;
    RPC_STATUS st = UuidCreate(&u);
    // Any status other than RPC_S_OK counts as failure, including the one for a UUID that is
    // unique only on this computer.
    if (st != RPC_S_OK) {
        m_dwErrorCode = static_cast<std::uint32_t>(st);
        return nullptr;
    }
    // The longer form takes 32 hex digits, four hyphens and the terminator, 37 bytes in all, so 40
    // suffice.
    char text[40];
    const unsigned char* d = u.Data4;
    snprintf(text, sizeof text,
             compact ? "%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x" : "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             static_cast<unsigned>(u.Data1), u.Data2, u.Data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
    return Keep(text, outLength);
}

namespace {

// count random bytes from a verification context of the default RSA provider; 0 or the code.
std::uint32_t RandomBytes(std::uint32_t count, std::vector<unsigned char>& out) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return GetLastError();
    // Sizes the buffer anew on each call, which lets GenRandom pass the same vector in every
    // round.
    out.assign(count, 0);
    // The error is taken before the release call can change it.
    std::uint32_t err = CryptGenRandom(prov, count, out.data()) ? 0 : GetLastError();
    CryptReleaseContext(prov, 0);
    return err;
}

}  // namespace

// form 0 gives Base64 on a single line, 1 gives upper-case hex, and other values give the raw
// bytes. Sixteen bytes make 32 hex characters but stay 16 raw ones, and raw output may contain
// zeros, so rely on outLength.
char* stdCryptoSpecial::CryptoGenRandom(std::uint32_t* outLength, std::uint32_t count, std::uint32_t form) {
    m_dwErrorCode = 0;
    FreeTemp();
    if (count == 0) {
        m_dwErrorCode = QVERR_PARAM;
        return nullptr;
    }
    std::vector<unsigned char> bytes;
    if (std::uint32_t err = RandomBytes(count, bytes)) {
        m_dwErrorCode = err;
        return nullptr;
    }
    std::string result;
    if (form == 0) {
        stdBase64MS b64;
        std::uint32_t n = 0;
        char* text = b64.EncodeCert(bytes.data(), count, &n, 0, CRYPT_STRING_BASE64);
        if (!text) {
            m_dwErrorCode = static_cast<std::uint32_t>(b64.GetErrorCode());
            return nullptr;
        }
        // CRYPT_STRING_BASE64 breaks its output into lines, so the line ends are dropped here.
        for (std::uint32_t i = 0; i < n; ++i)
            if (text[i] != '\r' && text[i] != '\n') result.push_back(text[i]);
    } else if (form == 1) {
        if (std::int32_t err = BytesToCString(bytes.data(), count, 0, result)) return nullptr;
    } else {
        result.assign(bytes.begin(), bytes.end());
    }
    memset(bytes.data(), 0, bytes.size());
    return Keep(result, outLength);
}

// Decimal digits, each drawn without bias from the platform's cryptographic generator (the
// C library's time-seeded generator is not used: its values are guessable).
char* stdCryptoSpecial::GenRandom(std::uint32_t* count) {
    m_dwErrorCode = 0;
    FreeTemp();
    // count carries the number of digits wanted on entry. A null pointer or 0 yields an empty
    // string, not a null result.
    std::uint32_t n = count ? *count : 0;
    std::string digits;
    std::vector<unsigned char> bytes;
    while (digits.size() < n) {
        // Eight spare bytes make up for those rejected below, so one round usually suffices: six
        // digits ask for 14 bytes. If too many are rejected, the loop draws again for the rest.
        if (std::uint32_t err = RandomBytes(n - static_cast<std::uint32_t>(digits.size()) + 8, bytes)) {
            m_dwErrorCode = err;
            return nullptr;
        }
        // Bytes from 250 up are dropped because 250 is 25 times 10, which gives each digit exactly
        // 25 byte values; keeping them would favour 0 to 5. Byte 137 gives 7, while 252 is
        // skipped.
        for (unsigned char b : bytes)
            if (b < 250 && digits.size() < n) digits.push_back(static_cast<char>('0' + b % 10));
    }
    char* result = Keep(digits, nullptr);
    if (result && count) *count = n;
    return result;
}

// Writes two upper-case digits per byte, high half first. A nonzero reverse starts from the last
// byte: 1A 2B becomes 2B1A instead of 1A2B. Null bytes give an empty text and still return 0.
std::int32_t stdCryptoSpecial::BytesToCString(unsigned char* bytes, std::uint32_t length, int reverse,
                                              std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * length);
    for (std::uint32_t i = 0; bytes && i < length; ++i) {
        unsigned char b = bytes[reverse ? length - 1 - i : i];
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    text = out;
    return 0;
}
