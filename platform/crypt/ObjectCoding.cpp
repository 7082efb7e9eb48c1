// CryptEncodeObject / CryptDecodeObject: one coder per structure type, found by its number
// (a small integer cast to LPCSTR) or its OID text.
#include "CertCoding.h"
#include "CertDer.h"
#include "ProviderCore.h"
#include "RequestCoding.h"

#include <cstring>

using namespace vort::crypt;

namespace {

using EncodeFn = BOOL (*)(const void* info, BYTE* out, DWORD* outLen);
using DecodeFn = BOOL (*)(const BYTE* in, DWORD inLen, DWORD flags, void* info, DWORD* infoLen);

// ---- PKCS_UTC_TIME: FILETIME <-> DER UTCTime ------------------------------------------------

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kSecondsTo1970 = 11644473600LL;  // 1601-01-01 to 1970-01-01

// Turns days since 1970-01-01 into a calendar date. Years are counted from 1 March, which puts the
// leap day at the end of the year. For z = 0: era 4, doe 135080, yoe 369, doy 306 and mp 10, which
// gives day 1, month 1 and, after the last step, year 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 from 1970-01-01 to 0000-03-01, the start of a 400-year cycle of 146097 days.
    z += 719468;
    // Division truncates toward zero, so a negative z is lowered first to get the floor; that
    // keeps doe within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days, one per 1460 days, corrected for century years and for the last day
    // of the cycle, so that the division by 365 yields a year from 0 to 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March = 0. Five months from March on have 153 days, so (153 * mp + 2) / 5
    // is the number of days before month mp.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the year that began in the previous March, so the calendar
    // year is one higher.
    y += m <= 2;
}

// m must be 1 to 12, because it indexes the table; DecodeUtcTime tests the month before it calls
// this.
unsigned DaysInMonth(int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

BOOL EncodeUtcTime(const void* info, BYTE* out, DWORD* outLen) {
    const FILETIME* ft = static_cast<const FILETIME*>(info);
    // A FILETIME counts 100-nanosecond ticks since 1601. The division below drops any fraction of
    // a second, which UTCTime cannot hold.
    uint64_t ticks = (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
    int64_t secs = static_cast<int64_t>(ticks / kTicksPerSecond) - kSecondsTo1970;
    // Rounds down for times before 1970 so that rem stays within 0 to 86399. For secs = -1, days
    // is -1 and rem is 86399, that is 23:59:59 on 1969-12-31.
    int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    int64_t rem = secs - days * 86400;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    // UTCTime carries two year digits: 1950 to 2049 only.
    if (y < 1950 || y > 2049) return Fail(CRYPT_E_BAD_ENCODE);
    // Twelve digits, the Z and the terminator take 14 bytes. The year check above keeps the year
    // at two digits.
    char text[16];
    snprintf(text, sizeof text, "%02u%02u%02u%02u%02u%02uZ", static_cast<unsigned>(y % 100), m, d,
             static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60));
    // Tag 0x17 and length 13 come before the text; the terminator of text is not copied.
    BYTE der[2 + 13] = {0x17, 13};
    memcpy(der + 2, text, 13);
    return CopyOut(der, sizeof der, out, outLen);
}

// Reads exactly n decimal digits, with no sign or spaces. It does not know where the buffer ends,
// so callers must test the length first. On failure v may hold a partial value.
bool Digits(const BYTE* p, int n, unsigned& v) {
    v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
    }
    return true;
}

// UTCTime: YYMMDDhhmm[ss] then "Z" or a +hhmm/-hhmm offset; YY below 50 is 20YY, else 19YY.
BOOL DecodeUtcTime(const BYTE* in, DWORD inLen, DWORD flags, void* info, DWORD* infoLen) {
    // The tag and length bytes must both be there before they are read; this also keeps inLen - 2u
    // below from wrapping.
    if (inLen < 2) return Fail(CRYPT_E_ASN1_EOD);
    if (in[0] != 0x17) return Fail(CRYPT_E_ASN1_BADTAG);
    size_t len = in[1];
    if (len & 0x80) return Fail(CRYPT_E_ASN1_CORRUPT);  // no UTCTime needs a long length
    // Missing bytes and surplus bytes are told apart: a value cut short gives CRYPT_E_ASN1_EOD,
    // while bytes after it give CRYPT_E_ASN1_CORRUPT.
    if (len > inLen - 2u) return Fail(CRYPT_E_ASN1_EOD);
    if (len + 2 != inLen) return Fail(CRYPT_E_ASN1_CORRUPT);
    const BYTE* p = in + 2;
    unsigned yy, mo, dd, hh, mi, ss = 0;
    // Eleven is ten digits plus at least one zone character. The length is tested first, so that
    // the digit reads stay inside the value.
    if (len < 11 || !Digits(p, 2, yy) || !Digits(p + 2, 2, mo) || !Digits(p + 4, 2, dd) || !Digits(p + 6, 2, hh) ||
        !Digits(p + 8, 2, mi))
        return Fail(CRYPT_E_ASN1_CORRUPT);
    size_t pos = 10;
    // Seconds are optional: a digit at position 10 means they are present, anything else there has
    // to be the zone. If absent, ss stays 0.
    if (pos < len && p[pos] >= '0' && p[pos] <= '9') {
        if (len < pos + 2 || !Digits(p + pos, 2, ss)) return Fail(CRYPT_E_ASN1_CORRUPT);
        pos += 2;
    }
    int64_t offsetMinutes = 0;
    if (pos < len && p[pos] == 'Z') {
        ++pos;
    } else if (pos < len && (p[pos] == '+' || p[pos] == '-')) {
        unsigned oh, om;
        // The sign and four digits need five characters.
        if (len < pos + 5 || !Digits(p + pos + 1, 2, oh) || !Digits(p + pos + 3, 2, om) || oh > 23 || om > 59)
            return Fail(CRYPT_E_ASN1_CORRUPT);
        // The offset is how far local time is ahead of UTC, so it is subtracted later: 12:00 with
        // +0130 gives 90 minutes and becomes 10:30 UTC.
        offsetMinutes = (p[pos] == '+' ? 1 : -1) * static_cast<int64_t>(oh * 60 + om);
        pos += 5;
    } else {
        return Fail(CRYPT_E_ASN1_CORRUPT);
    }
    if (pos != len) return Fail(CRYPT_E_ASN1_CORRUPT);
    int64_t year = yy < 50 ? 2000 + yy : 1900 + yy;
    // The order matters: the month is checked before DaysInMonth uses it as an index. A seconds
    // value of 60 is refused.
    if (mo < 1 || mo > 12 || dd < 1 || dd > DaysInMonth(year, mo) || hh > 23 || mi > 59 || ss > 59)
        return Fail(CRYPT_E_ASN1_CORRUPT);
    // This is negative for dates before 1970, but the earliest year is 1950, so adding
    // kSecondsTo1970 gives a positive number before the cast to unsigned.
    int64_t secs = certder::DaysFromCivil(year, mo, dd) * 86400 + hh * 3600 + mi * 60 + ss - offsetMinutes * 60;
    uint64_t ticks = static_cast<uint64_t>(secs + kSecondsTo1970) * kTicksPerSecond;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return CopyOut(&ft, sizeof ft, static_cast<BYTE*>(info), infoLen);
}

}  // namespace

namespace vort::crypt {
// DER RSAPublicKey -> PUBLICKEYBLOB (KeyBlobCoding.cpp).
BOOL DecodeRsaCspPublicKeyBlob(const BYTE* in, DWORD inLen, DWORD flags, void* info, DWORD* infoLen);
}  // namespace vort::crypt

namespace {

// One row of the lookup table. A null encode or decode means that this direction is not supported,
// and the public calls report it just like an unknown type.
struct Coder {
    uintptr_t id;     // structure number, or 0 when found by OID text
    const char* oid;  // OID text, or null
    EncodeFn encode;
    DecodeFn decode;
};

// Structure types known to this layer. Add a line per type (structure number and/or OID).
const Coder kCoders[] = {
    {17, nullptr, EncodeUtcTime, DecodeUtcTime},               // PKCS_UTC_TIME
    {0, szOID_RSA_signingTime, EncodeUtcTime, DecodeUtcTime},  // signing time is a UTCTime
    {19, nullptr, nullptr, DecodeRsaCspPublicKeyBlob},         // RSA_CSP_PUBLICKEYBLOB
    // certificates, stores and messages: further structure types below
    {7, nullptr, nullptr, vort::crypt::cert::DecodeNameInfo},                                   // X509_NAME
    {13, szOID_BASIC_CONSTRAINTS, nullptr, vort::crypt::cert::DecodeBasicConstraints},          // X509_BASIC_CONSTRAINTS
    {15, szOID_BASIC_CONSTRAINTS2, nullptr, vort::crypt::cert::DecodeBasicConstraints2},        // X509_BASIC_CONSTRAINTS2
    {35, szOID_CRL_DIST_POINTS, nullptr, vort::crypt::cert::DecodeCrlDistPoints},               // X509_CRL_DIST_POINTS
    // certificate requests
    {4, nullptr, vort::crypt::req::EncodeRequestToBeSigned, nullptr},  // X509_CERT_REQUEST_TO_BE_SIGNED
    {5, szOID_CERT_EXTENSIONS, vort::crypt::req::EncodeExtensions, nullptr},  // X509_EXTENSIONS
    {0, szOID_RSA_certExtensions, vort::crypt::req::EncodeExtensions, nullptr},
    {24, nullptr, vort::crypt::req::EncodeUnicodeNameValue, nullptr},  // X509_UNICODE_NAME_VALUE
    {26, nullptr, vort::crypt::req::EncodeBits, nullptr},              // X509_BITS
    {28, nullptr, vort::crypt::req::EncodeMultiByteInteger, nullptr},  // X509_MULTI_BYTE_INTEGER
    {34, nullptr, vort::crypt::req::EncodeSequenceOfAny, nullptr},     // X509_SEQUENCE_OF_ANY
};

// Finds the row for a structure type, or null. Only the certificate half of the encoding is
// compared, so a message encoding combined with it does not matter. The first matching row wins,
// and rows live as long as the program.
const Coder* FindCoder(DWORD encoding, LPCSTR type) {
    if (GET_CERT_ENCODING_TYPE(encoding) != X509_ASN_ENCODING || !type) return nullptr;
    uintptr_t id = reinterpret_cast<uintptr_t>(type);
    for (const Coder& c : kCoders) {
        // Values below 0x10000 are numbers in pointer form and must never be dereferenced, so this
        // test has to come before strcmp. Rows with id 0 cannot match a number, because a null
        // type was turned away above.
        if (id < 0x10000) {
            if (c.id == id) return &c;
        } else if (c.oid && strcmp(c.oid, type) == 0) {
            return &c;
        }
    }
    return nullptr;
}

}  // namespace

// No coder for the encoding and structure type: ERROR_FILE_NOT_FOUND, as the platform reports a
// missing encoding function.
BOOL WINAPI CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                              BYTE* pbEncoded, DWORD* pcbEncoded) {
    // A null pbEncoded is let through to the coder; CryptEncodeObjectEx relies on that to learn
    // the size.
    if (!pcbEncoded || !pvStructInfo) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const Coder* c = FindCoder(dwCertEncodingType, lpszStructType);
    if (!c || !c->encode) return Fail(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    return c->encode(pvStructInfo, pbEncoded, pcbEncoded);
}

// Without CRYPT_ENCODE_ALLOC_FLAG this is CryptEncodeObject, with pvEncoded as the output buffer.
// With the flag, pvEncoded is the address of a pointer: the object is encoded once for its size
// and again into a new block that the caller then owns.
BOOL WINAPI CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                                DWORD dwFlags, PCRYPT_ENCODE_PARA pEncodePara, void* pvEncoded, DWORD* pcbEncoded) {
    if (!pcbEncoded || !pvStructInfo) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    if (!(dwFlags & CRYPT_ENCODE_ALLOC_FLAG))
        return CryptEncodeObject(dwCertEncodingType, lpszStructType, pvStructInfo, static_cast<BYTE*>(pvEncoded),
                                 pcbEncoded);
    if (!pvEncoded) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    *static_cast<BYTE**>(pvEncoded) = nullptr;
    DWORD n = 0;
    if (!CryptEncodeObject(dwCertEncodingType, lpszStructType, pvStructInfo, nullptr, &n)) return FALSE;
    // The caller's allocator is used only if the structure is large enough to contain it and the
    // pointer is set. Otherwise the block comes from LocalAlloc, and the caller frees it with
    // LocalFree.
    const bool own = pEncodePara && pEncodePara->cbSize >= sizeof(CRYPT_ENCODE_PARA) && pEncodePara->pfnAlloc;
    BYTE* block = static_cast<BYTE*>(own ? pEncodePara->pfnAlloc(n) : LocalAlloc(LPTR, n));
    if (!block) return Fail(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    // n goes in as the size of the block and comes back as the length written.
    if (!CryptEncodeObject(dwCertEncodingType, lpszStructType, pvStructInfo, block, &n)) {
        // Saved before the block is freed, since freeing may change the last error.
        const DWORD err = GetLastError();
        if (own && pEncodePara->pfnFree)
            pEncodePara->pfnFree(block);
        else if (!own)
            LocalFree(block);
        return Fail(err);
    }
    *static_cast<BYTE**>(pvEncoded) = block;
    *pcbEncoded = n;
    return TRUE;
}

BOOL WINAPI CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                              DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo) {
    // A null input is accepted only with length 0; the decoder then judges it, and DecodeUtcTime
    // for one answers CRYPT_E_ASN1_EOD.
    if (!pcbStructInfo || (!pbEncoded && cbEncoded)) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const Coder* c = FindCoder(dwCertEncodingType, lpszStructType);
    if (!c || !c->decode) return Fail(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    return c->decode(pbEncoded, cbEncoded, dwFlags, pvStructInfo, pcbStructInfo);
}
