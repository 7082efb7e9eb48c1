// Shared pieces of the provider, key and cipher classes (see QV_KeyCommon.h).
#include "cryptoClass/QV_KeyCommon.h"

#include "cryptoClass/QV_ErrorCode.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qvkey {

// Null data gives an empty string. With spaced nonzero, each byte is followed by a space, the last
// one too: bytes 01 AB become "0x01 0xAB ".
std::string ChangeHex(const unsigned char* data, std::uint32_t length, int spaced) {
    std::string out;
    char buf[8];
    for (std::uint32_t i = 0; data && i < length; ++i) {
        snprintf(buf, sizeof buf, spaced ? "0x%02X " : "0x%02X", data[i]);
        out += buf;
    }
    return out;
}

// The mask keeps the top three bits of the 16-bit id, its class field: 0x8004 (SHA-1) gives
// 0x8000, so "Hash". Words are padded to nine characters to keep the report columns aligned.
const char* AlgClassWord(ALG_ID alg) {
    switch (alg & 0xE000) {
    case 0xA000: return "Exchange ";
    case 0x8000: return "Hash     ";
    case 0x2000: return "Signature";
    case 0x6000: return "Encrypt  ";
    default: return "Unknown  ";
    }
}

// Each index is queried twice, first for the name size and then for the name. A failing second
// call returns its error code and leaves the entries gathered so far in the list.
std::uint32_t EnumProviderList(bool types, ProviderList& list) {
    list.clear();
    for (DWORD index = 0;; ++index) {
        DWORD type = 0, size = 0;
        BOOL ok = types ? CryptEnumProviderTypesA(index, nullptr, 0, &type, nullptr, &size)
                        : CryptEnumProvidersA(index, nullptr, 0, &type, nullptr, &size);
        if (!ok) return 0;  // no more entries
        // The extra zero byte keeps the name terminated for the std::string built below.
        std::vector<char> name(size + 1, 0);
        ok = types ? CryptEnumProviderTypesA(index, nullptr, 0, &type, name.data(), &size)
                   : CryptEnumProvidersA(index, nullptr, 0, &type, name.data(), &size);
        if (!ok) return GetLastError();
        list.emplace_back(std::string(name.data()), type);
    }
}

// Collects names until a call fails. The buffer is sized for the larger cap because the first call
// is offered firstCap bytes and later ones nextCap.
std::vector<std::string> ListContainers(HCRYPTPROV prov, DWORD firstCap, DWORD nextCap, DWORD nextFlag) {
    std::vector<std::string> names;
    std::vector<char> buf(std::max(firstCap, nextCap) + 1, 0);
    DWORD len = firstCap;
    // The call overwrites len with the size it returned, so len must be set again before each
    // further call.
    for (DWORD flags = CRYPT_FIRST;
         CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf.data()), &len, flags);
         flags = nextFlag, len = nextCap) {
        names.emplace_back(buf.data(), strnlen(buf.data(), len));
        std::fill(buf.begin(), buf.end(), 0);
    }
    return names;
}

// Index 0 returns the whole list under a heading; other indexes count from 1. With two names, 2
// returns names[1] and 3 returns an empty string.
std::string ContainerListing(const std::vector<std::string>& names, std::uint32_t index) {
    if (index == 0) {
        std::string all = "----- 枚举Ex提供者所有的容器名称 -----\r\n";
        for (const std::string& n : names) all += n + "\r\n";
        return all;
    }
    return index <= names.size() ? names[index - 1] : std::string();
}

namespace {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Output beyond 511 characters is cut off, so text of unbounded length, such as container names,
// should be appended directly instead.
std::string Format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Every algorithm record of PP_ENUMALGS or PP_ENUMALGS_EX into a 1024-byte buffer.
template <typename Line>
void EachAlgorithm(HCRYPTPROV prov, DWORD param, Line line) {
    // Reused for each record, so the callback must copy out what it needs before returning.
    BYTE buf[1024];
    DWORD len = sizeof buf;
    for (DWORD flags = CRYPT_FIRST; CryptGetProvParam(prov, param, buf, &len, flags); flags = CRYPT_NEXT, len = sizeof buf)
        line(buf);
}

// Stops at the first NUL or at width, so a name that fills its whole array is not read past the
// end.
std::string Field(const char* p, size_t width) { return std::string(p, strnlen(p, width)); }

}  // namespace

// Text reports break out of the switch to the shared tail; the version and default cases fill the
// outputs themselves and return early. A nonzero return is the system error code, with failText
// naming the failed step.
std::uint32_t ProviderParamReport(HCRYPTPROV prov, DWORD param, const ProviderParamTexts& texts,
                                  std::vector<unsigned char>& out, std::uint32_t& outLength,
                                  const char** failText) {
    std::string text;
    switch (param) {
    case PP_ENUMALGS:
        text = "\r\n----- 枚举提供者支持的算法 -----\r\n  Algid       Bits      Type    NameLength   AlgorithmName\r\n";
        EachAlgorithm(prov, PP_ENUMALGS, [&](const BYTE* b) {
            PROV_ENUMALGS a;
            // Copied into a typed local because the byte buffer guarantees no alignment for the
            // struct.
            memcpy(&a, b, sizeof a);
            text += Format("  0x%6.6xh    %-4d    %s     %-2d        (%s)\r\n", a.aiAlgid, static_cast<int>(a.dwBitLen),
                           AlgClassWord(a.aiAlgid), static_cast<int>(a.dwNameLen), Field(a.szName, 20).c_str());
        });
        break;
    case PP_ENUMCONTAINERS:
        text = "\r\n----- 枚举Ex提供者所有的容器名称 -----\r\n";
        for (const std::string& name : ListContainers(prov, 1024, 1024, CRYPT_NEXT))
            text += name.substr(0, 1023) + "\r\n";
        break;
    case PP_IMPTYPE: {
        DWORD v = 0, len = sizeof v;
        // A failed query here becomes report text, and the function still returns 0.
        if (!CryptGetProvParam(prov, PP_IMPTYPE, reinterpret_cast<BYTE*>(&v), &len, 0)) {
            text = Format("PP_IMPTYPE = FALSE, cbName=%d", static_cast<int>(len));
            break;
        }
        static const char* kinds[] = {"", "=CRYPT_IMPL_HARDWARE", "=CRYPT_IMPL_SOFTWARE", "=CRYPT_IMPL_MIXED",
                                      "=CRYPT_IMPL_UNKNOWN"};
        // The range check guards the table index: a value of 2 appends "=CRYPT_IMPL_SOFTWARE",
        // while 0 or 5 appends nothing.
        text = Format("PP_IMPTYPE = TRUE, cbName=%d%s", static_cast<int>(v), v >= 1 && v <= 4 ? kinds[v] : "");
        break;
    }
    case PP_VERSION: {
        DWORD len = 0;
        if (!CryptGetProvParam(prov, PP_VERSION, nullptr, &len, 0)) {
            *failText = texts.versionLength;
            return GetLastError();
        }
        // At least four zeroed bytes, so v[0] to v[3] can be read even if the provider reports a
        // shorter value.
        std::vector<BYTE> v(std::max<DWORD>(len, 4), 0);
        if (!CryptGetProvParam(prov, PP_VERSION, v.data(), &len, 0)) {
            *failText = texts.version;
            return GetLastError();
        }
        text = Format("0x%.2x%.2x", v[1], v[0]);
        out.assign(text.begin(), text.end());
        // Here outLength carries the version number, not the text length: bytes 00 02 00 00 give
        // the text "0x0200" and outLength 512. Use out.size() for the length.
        outLength = v[0] | (v[1] << 8) | (v[2] << 16) | (static_cast<std::uint32_t>(v[3]) << 24);
        return 0;
    }
    case PP_ENUMALGS_EX:
        text = "\r\n----- 枚举Ex提供者支持的算法 -----\r\n  Algid      DefaultLen   MinLen   MaxLen   ProtocolsLen   "
               "Type      NameLength   AlgorithmName  LongNameLength  AlgorithmLongName\r\n";
        EachAlgorithm(prov, PP_ENUMALGS_EX, [&](const BYTE* b) {
            PROV_ENUMALGS_EX a;
            memcpy(&a, b, sizeof a);
            text += Format("  0x%6.6xh      %-4d      %-4d     %-4d        %-4d      %s      %-2d         (%s)             "
                           "%-2d          (%s)\r\n",
                           a.aiAlgid, static_cast<int>(a.dwDefaultLen), static_cast<int>(a.dwMinLen),
                           static_cast<int>(a.dwMaxLen), static_cast<int>(a.dwProtocols), AlgClassWord(a.aiAlgid),
                           static_cast<int>(a.dwNameLen), Field(a.szName, 20).c_str(),
                           static_cast<int>(a.dwLongNameLen), Field(a.szLongName, 40).c_str());
        });
        break;
    case PP_USE_HARDWARE_RNG: {
        DWORD len = 0;
        // Only the success of the call matters; no data is fetched.
        text = CryptGetProvParam(prov, PP_USE_HARDWARE_RNG, nullptr, &len, 0) ? "PP_USE_HARDWARE_RNG = TRUE"
                                                                               : "PP_USE_HARDWARE_RNG = FALSE";
        break;
    }
    default: {
        DWORD len = 0;
        if (!CryptGetProvParam(prov, param, nullptr, &len, 0)) {
            *failText = texts.length;
            return GetLastError();
        }
        out.assign(len, 0);
        if (!CryptGetProvParam(prov, param, out.data(), &len, 0)) {
            *failText = texts.value;
            out.clear();
            return GetLastError();
        }
        // The second call may return fewer bytes than the first announced, so the excess is
        // trimmed.
        out.resize(len);
        outLength = len;
        return 0;
    }
    }
    // The text is stored without a terminating NUL; readers must rely on outLength.
    out.assign(text.begin(), text.end());
    outLength = static_cast<std::uint32_t>(text.size());
    return 0;
}

// Returns 0 on success, 1 if the first call fails and 2 if the second call of the two-step form
// fails. Either output pointer may be null, and neither output is written on failure.
int ReadKeyDword(HCRYPTKEY key, DWORD param, bool twoStep, std::uint32_t* value, std::uint32_t* size) {
    if (!twoStep) {
        DWORD v = 0, len = sizeof v;
        if (!CryptGetKeyParam(key, param, reinterpret_cast<BYTE*>(&v), &len, 0)) return 1;
        if (value) *value = v;
        if (size) *size = len;
        return 0;
    }
    DWORD len = 0;
    if (!CryptGetKeyParam(key, param, nullptr, &len, 0)) return 1;
    // Zero padding to four bytes widens a short value correctly: a single byte 0x80 reads as 128.
    // Of a longer value only the first four bytes reach value, while size reports the full length.
    std::vector<BYTE> buf(std::max<DWORD>(len, 4), 0);
    if (!CryptGetKeyParam(key, param, buf.data(), &len, 0)) return 2;
    if (value) *value = buf[0] | (buf[1] << 8) | (buf[2] << 16) | (static_cast<std::uint32_t>(buf[3]) << 24);
    if (size) *size = len;
    return 0;
}

// HP_HASHVAL takes no length: the provider reads as many bytes as the hash is long. The size is
// therefore checked first; for a 20-byte SHA-1 hash, 16 bytes are refused and of 32 only the first
// 20 are used.
BOOL SetHashBytes(HCRYPTHASH hash, const unsigned char* bytes, std::uint32_t length) {
    DWORD size = 0, n = sizeof size;
    if (!CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &n, 0)) return FALSE;
    if (length < size) {
        // Set by hand so that a caller reading GetLastError finds a reason, as after a failed
        // system call.
        SetLastError(static_cast<DWORD>(NTE_BAD_LEN));
        return FALSE;
    }
    return CryptSetHashParam(hash, HP_HASHVAL, bytes, 0);
}

}  // namespace qvkey
