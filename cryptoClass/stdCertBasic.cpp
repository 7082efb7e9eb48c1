// stdCertBasic: the certificate's fields (version, serial number, algorithms, names, validity, key
// usage, public key) and the checks on them. Names and extensions are read in
// stdCertBasicName.cpp and stdCertBasicExt.cpp.
#include "cryptoClass/stdCertBasic.h"

#include "cryptoClass/CertExtensionText.h"
#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/StringUtil.h"
#include "cryptoClass/stdBase64MS.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Reads the fields of a CERT_CONTEXT and runs checks on them through CryptoAPI. Methods that
// return raw bytes point into the caller's context, while those that build text keep it in
// m_strResult through Result and return a copy. m_nErrorCode is shared by the readers and mostly
// cleared at their start, so it describes the latest call. A 0 or an empty text can be an ordinary
// answer, and the code tells it from a failure. Scratch memory sits in m_pTemp, which NewTemp
// replaces and FreeTemp releases.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG
constexpr DWORD kNameForm = 0x12000003;

// FILETIME counts steps of 100 nanoseconds, ten million a second: 86400 seconds make 864000000000
// steps a day.
constexpr int64_t kTicksPerDay = 864000000000LL;
constexpr int64_t kTicksPerHour = 36000000000LL;
constexpr int64_t kTicksPerMinute = 600000000LL;

int64_t Ticks(const FILETIME& f) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    return static_cast<int64_t>((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
}

bool SameTime(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

}  // namespace

stdCertBasic::stdCertBasic() : m_nErrorCode(0), m_pTemp(nullptr), m_dwTempLen(0), m_dwRDNType(0) {}

// The scratch buffer is not copied: two objects holding the same m_pTemp would both free it.
stdCertBasic::stdCertBasic(const stdCertBasic& other)
    : m_nErrorCode(other.m_nErrorCode),
      m_pTemp(nullptr),
      m_dwTempLen(0),
      m_dwRDNType(other.m_dwRDNType),
      m_strResult(other.m_strResult) {}

stdCertBasic& stdCertBasic::operator=(const stdCertBasic& other) {
    if (this != &other) {
        // This object's scratch buffer is dropped and not replaced by the other's, so each object
        // frees memory it allocated itself.
        FreeTemp();
        m_nErrorCode = other.m_nErrorCode;
        m_dwRDNType = other.m_dwRDNType;
        m_strResult = other.m_strResult;
    }
    return *this;
}

stdCertBasic::~stdCertBasic() { FreeTemp(); }

// Returning the code lets a method record and return it in one statement. Methods with a pointer
// or string result use the comma form to set the code and return null or empty.
std::uint32_t stdCertBasic::SetCode(std::uint32_t code) {
    m_nErrorCode = code;
    return code;
}

std::uint32_t stdCertBasic::SetLastErrorCode() { return SetCode(GetLastError()); }

// Frees the previous buffer first, so pointers from an earlier call are dead. The new memory is
// zeroed, a size of 0 still gets one byte so that null means failure, and m_dwTempLen is left at
// 0.
unsigned char* stdCertBasic::NewTemp(std::size_t size) {
    FreeTemp();
    m_pTemp = static_cast<unsigned char*>(std::calloc(size == 0 ? 1 : size, 1));
    if (m_pTemp == nullptr) SetCode(QVERR_MEMORY);
    return m_pTemp;
}

// Text methods clear m_strResult on entry and fill it here at the end, so a failed call does not
// leave the text of an earlier one behind.
std::string stdCertBasic::Result(std::string text) {
    m_strResult = std::move(text);
    return m_strResult;
}

unsigned long stdCertBasic::GetErrorCode() { return m_nErrorCode; }

void stdCertBasic::FreeTemp() {
    std::free(m_pTemp);
    m_pTemp = nullptr;
    m_dwTempLen = 0;
}

void stdCertBasic::FreeCert(const CERT_CONTEXT* cert) {
    if (cert != nullptr) CertFreeCertificateContext(cert);
}

void stdCertBasic::FreeStore(void* store) {
    if (store != nullptr) CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
}

char* stdCertBasic::GetCert(const CERT_CONTEXT* cert, unsigned long* length) {
    if (cert == nullptr) return SetCode(QVERR_PARAM), nullptr;
    SetCode(0);
    if (length != nullptr) *length = cert->cbCertEncoded;
    // The bytes belong to the context: they stay valid while the caller holds it and must not be
    // freed.
    return reinterpret_cast<char*>(cert->pbCertEncoded);
}

unsigned long stdCertBasic::GetVersion(const CERT_CONTEXT* cert) {
    if (cert == nullptr) return SetCode(QVERR_PARAM);
    SetCode(0);
    // The field counts from zero, so a v3 certificate stores 2 and yields 3. For a null
    // certificate the returned number is the error code itself.
    return cert->pCertInfo->dwVersion + 1;
}

char* stdCertBasic::GetCertSN(const CERT_CONTEXT* cert, unsigned long* length) {
    if (cert == nullptr) return SetCode(QVERR_PARAM), nullptr;
    SetCode(0);
    if (length != nullptr) *length = cert->pCertInfo->SerialNumber.cbData;
    // CryptoAPI stores the serial with its least significant byte first, so the number 0x0123 lies
    // in memory as 23 01.
    return reinterpret_cast<char*>(cert->pCertInfo->SerialNumber.pbData);
}

std::string stdCertBasic::GetCertSN(const CERT_CONTEXT* cert) {
    m_strResult.clear();
    if (cert == nullptr) return SetCode(QVERR_PARAM), std::string();
    SetCode(0);
    const CRYPT_INTEGER_BLOB& sn = cert->pCertInfo->SerialNumber;
    return Result(certtext::HexText(sn.pbData, sn.cbData, true));
}

CRYPT_ALGORITHM_IDENTIFIER* stdCertBasic::GetCertSignAlgo(const CERT_CONTEXT* cert) {
    if (cert == nullptr) return SetCode(QVERR_PARAM), nullptr;
    SetCode(0);
    return &cert->pCertInfo->SignatureAlgorithm;
}

std::string stdCertBasic::GetCertSignAlgoStr(const CERT_CONTEXT* cert) {
    m_strResult.clear();
    CRYPT_ALGORITHM_IDENTIFIER* alg = GetCertSignAlgo(cert);
    // A null certificate has its code set by GetCertSignAlgo, so nothing is recorded again here.
    if (alg == nullptr || alg->pszObjId == nullptr) return std::string();
    return Result(alg->pszObjId);
}

char* stdCertBasic::GetCertSubject(const CERT_CONTEXT* cert, unsigned long* length) {
    if (cert == nullptr) return SetCode(QVERR_PARAM), nullptr;
    SetCode(0);
    if (length != nullptr) *length = cert->pCertInfo->Subject.cbData;
    // These are the bytes of the encoded name, not readable text; the overload without a length
    // gives the text.
    return reinterpret_cast<char*>(cert->pCertInfo->Subject.pbData);
}

char* stdCertBasic::GetCertIssuer(const CERT_CONTEXT* cert, unsigned long* length) {
    if (cert == nullptr) return SetCode(QVERR_PARAM), nullptr;
    SetCode(0);
    if (length != nullptr) *length = cert->pCertInfo->Issuer.cbData;
    return reinterpret_cast<char*>(cert->pCertInfo->Issuer.pbData);
}

std::string stdCertBasic::NameText(const CERT_CONTEXT* cert, bool issuer) {
    m_strResult.clear();
    if (cert == nullptr) return SetCode(QVERR_PARAM), std::string();
    SetCode(0);
    CERT_NAME_BLOB* name = issuer ? &cert->pCertInfo->Issuer : &cert->pCertInfo->Subject;
    // The first call has no buffer and returns the needed size, terminating zero included; the
    // second one fills the buffer.
    const DWORD size = CertNameToStrA(kEncoding, name, kNameForm, nullptr, 0);
    if (size == 0) return SetLastErrorCode(), std::string();
    char* buffer = reinterpret_cast<char*>(NewTemp(static_cast<std::size_t>(size) + 1));
    if (buffer == nullptr) return std::string();
    if (CertNameToStrA(kEncoding, name, kNameForm, buffer, size) == 0) {
        // The code is taken before FreeTemp, so that freeing cannot disturb the last error.
        SetLastErrorCode();
        FreeTemp();
        return std::string();
    }
    std::string text = buffer;
    // Type 1 changes the spelling: "C=CN, S=Beijing, CN=Test" becomes "C=CN,ST=Beijing,CN=Test".
    // Other types keep the CryptoAPI form.
    if (m_dwRDNType == 1) text = StrReplaceAll(StrReplaceAll(text, "S=", "ST="), ", ", ",");
    FreeTemp();
    return Result(std::move(text));
}

std::string stdCertBasic::GetCertSubject(const CERT_CONTEXT* cert) { return NameText(cert, false); }

std::string stdCertBasic::GetCertIssuer(const CERT_CONTEXT* cert) { return NameText(cert, true); }

// Hashes the encoded subject bytes, not the text from NameText, so m_dwRDNType has no influence on
// the result. A hex value other than 0 gives hexadecimal text, 0 gives Base64.
std::string stdCertBasic::GetCertSubjectHash(const CERT_CONTEXT* cert, char* algorithmOid, unsigned long hex) {
    m_strResult.clear();
    if (cert == nullptr) return SetCode(QVERR_PARAM), std::string();
    SetCode(0);
    // A null or empty OID selects SHA-1; one that CertOIDToAlgId cannot map ends with QVERR_PARAM.
    const char* oid = algorithmOid != nullptr && *algorithmOid != 0 ? algorithmOid : szOID_OIWSEC_sha1;
    const ALG_ID alg = CertOIDToAlgId(oid);
    if (alg == 0) return SetCode(QVERR_PARAM), std::string();
    FreeTemp();
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    std::string text;
    // Both handles start at 0, so this can run after whichever step failed. The hash goes before
    // the provider it was created from.
    auto done = [&]() {
        if (hash != 0) CryptDestroyHash(hash);
        if (prov != 0) CryptReleaseContext(prov, 0);
    };
    const CERT_NAME_BLOB& subject = cert->pCertInfo->Subject;
    DWORD size = 0, sizeLen = sizeof size;
    // The chain stops at the first failing call, whose code is then recorded before done can
    // change it. An algorithm that this provider type does not offer fails at CryptCreateHash.
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
        !CryptCreateHash(prov, alg, 0, 0, &hash) || !CryptHashData(hash, subject.pbData, subject.cbData, 0) ||
        !CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &sizeLen, 0)) {
        SetLastErrorCode();
        done();
        return std::string();
    }
    // HP_HASHSIZE gives the digest length in bytes, 20 for SHA-1, and size then serves as the
    // buffer length for the next call.
    std::vector<BYTE> digest(size);
    if (!CryptGetHashParam(hash, HP_HASHVAL, digest.data(), &size, 0)) {
        SetLastErrorCode();
        done();
        return std::string();
    }
    digest.resize(size);
    done();
    if (hex != 0) {
        text = certtext::HexText(digest.data(), digest.size(), false);
    } else {
        stdBase64MS base64;
        std::uint32_t n = 0;
        const char* b = base64.EncodeCert(digest.data(), static_cast<std::uint32_t>(digest.size()), &n, 0,
                                          CRYPT_STRING_BASE64);
        if (b == nullptr) return SetCode(static_cast<std::uint32_t>(base64.GetErrorCode())), std::string();
        text.assign(b, n);
    }
    return Result(std::move(text));
}

long stdCertBasic::GetCertBeginValidityTime(const CERT_CONTEXT* cert, FILETIME& time) {
    if (cert == nullptr) return static_cast<std::int32_t>(SetCode(QVERR_PARAM));
    SetCode(0);
    // The time is UTC as the certificate holds it, whereas the text overload converts to local
    // time. With a null certificate the caller's value is left unchanged.
    time = cert->pCertInfo->NotBefore;
    return 0;
}

long stdCertBasic::GetCertEndValidityTime(const CERT_CONTEXT* cert, FILETIME& time) {
    if (cert == nullptr) return static_cast<std::int32_t>(SetCode(QVERR_PARAM));
    SetCode(0);
    time = cert->pCertInfo->NotAfter;
    return 0;
}

std::string stdCertBasic::ValidityText(const CERT_CONTEXT* cert, bool end) {
    m_strResult.clear();
    if (cert == nullptr) return SetCode(QVERR_PARAM), std::string();
    SetCode(0);
    FILETIME local{};
    SYSTEMTIME st{};
    // The text shows the local time of the machine: a period starting at 00:00:00 UTC reads
    // 08:00:00 in a zone eight hours ahead.
    if (!FileTimeToLocalFileTime(end ? &cert->pCertInfo->NotAfter : &cert->pCertInfo->NotBefore, &local) ||
        !FileTimeToSystemTime(&local, &st))
        return SetLastErrorCode(), std::string();
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond);
    return Result(text);
}

std::string stdCertBasic::GetCertBeginValidityTime(const CERT_CONTEXT* cert) { return ValidityText(cert, false); }

std::string stdCertBasic::GetCertEndValidityTime(const CERT_CONTEXT* cert) { return ValidityText(cert, true); }

// Unit 0 counts days, 1 hours and other values minutes. A period of 36 hours gives 1, 36 or 2160.
// A null certificate returns the error code in place of a count.
unsigned long stdCertBasic::Duration(const CERT_CONTEXT* cert, long unit, bool fromNow) {
    if (cert == nullptr) return SetCode(QVERR_PARAM);
    SetCode(0);
    FILETIME start = cert->pCertInfo->NotBefore;
    if (fromNow) {
        SYSTEMTIME now{};
        // GetSystemTime is UTC like NotAfter, so the two can be subtracted without a zone
        // correction.
        GetSystemTime(&now);
        SystemTimeToFileTime(&now, &start);
    }
    const int64_t length = unit == 0 ? kTicksPerDay : unit == 1 ? kTicksPerHour : kTicksPerMinute;
    // Truncated toward zero, as C++ division does.
    const int64_t count = (Ticks(cert->pCertInfo->NotAfter) - Ticks(start)) / length;
    // A certificate past its end gives a negative count, returned as its 32-bit pattern: two full
    // days past is 4294967294. Less than one unit on either side of the end gives 0.
    return static_cast<std::uint32_t>(count);
}

unsigned long stdCertBasic::GetCertTimeCount(const CERT_CONTEXT* cert, long unit) { return Duration(cert, unit, false); }

unsigned long stdCertBasic::GetCertTimeDiffer(const CERT_CONTEXT* cert, long unit) { return Duration(cert, unit, true); }

unsigned long stdCertBasic::GetCertKeyUsageInt(const CERT_CONTEXT* cert) {
    if (cert == nullptr) return SetCode(QVERR_PARAM);
    SetCode(0);
    BYTE usage = 0;
    // One byte is read, so the usage bits beyond the first eight do not show. A missing extension
    // and a zero byte both give 255; signature with non-repudiation gives 0xC0, that is 192.
    if (CertGetIntendedKeyUsage(kEncoding, cert->pCertInfo, &usage, 1) == TRUE && usage != 0) return usage;
    return 255;
}

std::string stdCertBasic::GetCertKeyUsageStr(const CERT_CONTEXT* cert) {
    m_strResult.clear();
    if (cert == nullptr) return SetCode(QVERR_PARAM), std::string();
    SetCode(0);
    BYTE usage = 0;
    // A certificate without key usage gives an empty text with code 0, unlike GetCertKeyUsageInt,
    // which answers 255.
    if (CertGetIntendedKeyUsage(kEncoding, cert->pCertInfo, &usage, 1) != TRUE) return std::string();
    // The byte is named as a whole value; these texts stand as callers have always seen them.
    static const struct {
        BYTE usage;
        const char* text;
    } kNames[] = {
        {0x80, "Digital Signature(80)"},
        {0x40, "CERT_NON_REPUDIATION_KEY_USAGE(0x40)"},
        {0x30, "Key Encipherment, Data Encipherment(30)"},
        {0x20, "CERT_KEY_ENCIPHERMENT_KEY_USAGE(0x20)"},
        {0x10, "CERT_DATA_ENCIPHERMENT_KEY_USAGE(0x10)"},
        {0x08, "CERT_KEY_AGREEMENT_KEY_USAGE(0x8)"},
        {0x04, "CERT_KEY_CERT_SIGN_KEY_USAGE(0x4)"},
        {0x02, "CERT_OFFLINE_CRL_SIGN_KEY_USAGE | CERT_CRL_SIGN_KEY_USAGE(0x2)"},
        {0x01, "CERT_ENCIPHER_ONLY_KEY_USAGE(0x1)"},
    };
    // The whole byte must match. 0x30 has an entry of its own, but a combination such as 0xC0
    // matches none and gives an empty text with code 0.
    for (const auto& n : kNames)
        if (n.usage == usage) return Result(n.text);
    return std::string();
}

char* stdCertBasic::GetCertPublicKey(const CERT_CONTEXT* cert, unsigned long* length, unsigned long* unusedBits) {
    if (cert == nullptr) return SetCode(QVERR_PARAM), nullptr;
    SetCode(0);
    const CRYPT_BIT_BLOB& key = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    if (length != nullptr) *length = key.cbData;
    // The key is a bit string, so unusedBits tells how many bits of the last byte do not belong to
    // it. Both outputs may be null.
    if (unusedBits != nullptr) *unusedBits = key.cUnusedBits;
    return reinterpret_cast<char*>(key.pbData);
}

std::string stdCertBasic::GetCertPublicKey(const CERT_CONTEXT* cert) {
    m_strResult.clear();
    unsigned long length = 0;
    // The pointer overload checks for null and sets the code, so an empty result here keeps its
    // reason in m_nErrorCode.
    char* key = GetCertPublicKey(cert, &length, nullptr);
    if (key == nullptr) return std::string();
    return Result(certtext::HexText(reinterpret_cast<unsigned char*>(key), length, false));
}

CRYPT_ALGORITHM_IDENTIFIER* stdCertBasic::GetCertPublicKeyAlgo(const CERT_CONTEXT* cert) {
    if (cert == nullptr) return SetCode(QVERR_PARAM), nullptr;
    SetCode(0);
    return &cert->pCertInfo->SubjectPublicKeyInfo.Algorithm;
}

std::string stdCertBasic::GetCertPublicKeyAlgoStr(const CERT_CONTEXT* cert) {
    m_strResult.clear();
    CRYPT_ALGORITHM_IDENTIFIER* alg = GetCertPublicKeyAlgo(cert);
    if (alg == nullptr || alg->pszObjId == nullptr) return std::string();
    return Result(alg->pszObjId);
}

int stdCertBasic::CompareCertName(const CERT_CONTEXT* cert) {
    // A success leaves an earlier code in place.
    if (cert == nullptr) return SetCode(QVERR_PARAM), 0;
    // Equal names show that the certificate is self-issued; its signature is not looked at.
    return CertCompareCertificateName(kEncoding, &cert->pCertInfo->Issuer, &cert->pCertInfo->Subject) ? 1 : 0;
}

// Looks for a different certificate with the same issuer, the same subject and the same start and
// end of validity. A null store means the one the certificate came from; if there is none, the
// answer is 0 with code 0.
int stdCertBasic::IsHaveDoubleCert(const CERT_CONTEXT* cert, void* store) {
    if (cert == nullptr) return SetCode(QVERR_PARAM), 0;
    SetCode(0);
    HCERTSTORE where = store != nullptr ? store : cert->hCertStore;
    if (where == nullptr) return 0;
    const CERT_INFO* mine = cert->pCertInfo;
    PCCERT_CONTEXT other = nullptr;
    // The enumeration frees the context passed in as the previous one, so moving on needs no
    // release, while leaving early does.
    while ((other = CertEnumCertificatesInStore(where, other)) != nullptr) {
        CERT_INFO* info = other->pCertInfo;
        // CertCompareCertificate matches on issuer and serial number, so this skips the
        // certificate itself and copies of it.
        if (CertCompareCertificate(kEncoding, const_cast<CERT_INFO*>(mine), info)) continue;
        if (CertCompareCertificateName(kEncoding, const_cast<CERT_NAME_BLOB*>(&mine->Issuer), &info->Issuer) != TRUE ||
            CertCompareCertificateName(kEncoding, const_cast<CERT_NAME_BLOB*>(&mine->Subject), &info->Subject) != TRUE)
            continue;
        if (!SameTime(mine->NotBefore, info->NotBefore) || !SameTime(mine->NotAfter, info->NotAfter)) continue;
        CertFreeCertificateContext(other);
        return 1;
    }
    return 0;
}

int stdCertBasic::IsInStore(const CERT_CONTEXT* cert, char* storeName) {
    if (cert == nullptr || storeName == nullptr) return SetCode(QVERR_PARAM), 0;
    SetCode(0);
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    if (store == nullptr) return SetLastErrorCode(), 0;
    int found = 0;
    PCCERT_CONTEXT other = nullptr;
    while ((other = CertEnumCertificatesInStore(store, other)) != nullptr) {
        if (CertCompareCertificate(kEncoding, cert->pCertInfo, other->pCertInfo)) {
            // Leaving the loop early keeps this context open, so it is freed here before the store
            // is closed with the check flag.
            CertFreeCertificateContext(other);
            found = 1;
            break;
        }
    }
    CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
    return found;
}

// One matching bit is enough: for kind 1 a usage of 0x20 passes against the mask 0x30, and 0xA0
// passes both kinds. An unknown kind gives 0 with code 0.
int stdCertBasic::VerifyKeyUsage(const CERT_CONTEXT* cert, unsigned long kind) {
    if (cert == nullptr) return SetCode(QVERR_PARAM), 0;
    SetCode(0);
    BYTE mask;
    if (kind == 0)
        mask = CERT_DIGITAL_SIGNATURE_KEY_USAGE;
    else if (kind == 1)
        mask = CERT_KEY_ENCIPHERMENT_KEY_USAGE | CERT_DATA_ENCIPHERMENT_KEY_USAGE;
    else
        return 0;
    BYTE usage = 0;
    // Without a key-usage extension every usage is allowed.
    if (CertGetIntendedKeyUsage(kEncoding, cert->pCertInfo, &usage, 1) != TRUE) return 1;
    return (usage & mask) != 0 ? 1 : 0;
}

// Returns 1 inside the validity period and puts -1, 0 or 1 into result. Being outside the period
// is an answer, not an error, so the code stays 0; a null time means now.
int stdCertBasic::VerifyCertTimeValidity(const CERT_CONTEXT* cert, long* result, FILETIME* time) {
    if (cert == nullptr) return SetCode(QVERR_PARAM), 0;
    SetCode(0);
    const LONG r = CertVerifyTimeValidity(time, cert->pCertInfo);
    if (result != nullptr) *result = r;
    return r == 0 ? 1 : 0;
}

int stdCertBasic::VerifyCertSign(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer) {
    if (cert == nullptr || issuer == nullptr) return SetCode(QVERR_PARAM), 0;
    SetCode(0);
    DWORD flags = CERT_STORE_SIGNATURE_FLAG;
    // The flag comes back cleared when the signature verifies, so the call succeeding is not
    // enough on its own. The validity period is not tested here.
    if (CertVerifySubjectCertificateContext(cert, issuer, &flags) && (flags & CERT_STORE_SIGNATURE_FLAG) == 0) return 1;
    // A signature that does not verify leaves the flag set without a failing call.
    if (GetLastError() == 0) SetLastError(static_cast<DWORD>(NTE_BAD_SIGNATURE));
    return SetLastErrorCode(), 0;
}
