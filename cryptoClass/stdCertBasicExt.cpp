// stdCertBasic: extensions (raw, by index, key identifiers, basic constraints) and the context
// properties of a certificate in a store: key-provider link, key spec, friendly name, and the
// parameters of the CSP that holds its private key.
//
// Extension values are taken apart by their DER header (short or long length); a value too short
// for a header has empty content.
#include "cryptoClass/stdCertBasic.h"

#include "cryptoClass/CertExtensionText.h"
#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/stdBufferData.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Both the decoding of extension values and the issuer and subject comparison pass this same
// encoding pair to the platform.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Stands for "no size given": the overload without buffer sizes passes it twice, so its callers
// must bring buffers large enough for whatever text comes back.
constexpr std::size_t kNoLimit = SIZE_MAX;
// Provider and container names of a key link are converted into buffers of this many characters.
constexpr int kNameChars = 256;
// Buffer for the 32-bit provider parameters.
constexpr DWORD kParamBuffer = 1024;

// Converts by count, not up to a zero: n excludes a terminator, so the returned size is exactly
// the bytes of the text. The first call only measures, the second fills. Null, zero length and a
// failed measurement all give an empty string.
std::string WideToAnsi(const WCHAR* w, std::size_t n) {
    std::string out;
    if (w == nullptr || n == 0) return out;
    const int need = WideCharToMultiByte(CP_ACP, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (need <= 0) return out;
    out.resize(static_cast<std::size_t>(need));
    WideCharToMultiByte(CP_ACP, 0, w, static_cast<int>(n), out.data(), need, nullptr, nullptr);
    return out;
}

// Null counts as length 0, which WideToAnsi then turns into an empty string, so a key link without
// a name needs no test of its own.
std::size_t WideLength(const WCHAR* w) {
    std::size_t n = 0;
    if (w != nullptr)
        while (w[n] != 0) ++n;
    return n;
}

// ANSI text to UTF-16 in a buffer of kNameChars characters; false when it does not fit.
bool AnsiToWide(const char* text, WCHAR (&out)[kNameChars]) {
    // Null and empty text succeed with an empty wide string. The needed count below includes the
    // terminating zero, so at most 255 characters fit.
    out[0] = 0;
    if (text == nullptr || *text == 0) return true;
    const int need = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, -1, nullptr, 0);
    if (need <= 0 || need > kNameChars) return false;
    return MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, -1, out, kNameChars) > 0;
}

}  // namespace

// The lookup behind the other extension readers that take an OID. It returns 1 or 0, each output
// pointer may be null, and on 0 the outputs keep their old content. The value pointer is borrowed
// from the certificate context and must not be freed or written.
int stdCertBasic::GetCertExtension(const CERT_CONTEXT* cert, const char* oid, unsigned long* length,
                                   unsigned char** value, int* critical) {
    if (cert == nullptr || oid == nullptr) return SetCode(QVERR_PARAM), 0;
    SetCode(0);
    CERT_EXTENSION* ext = CertFindExtension(oid, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    if (ext == nullptr) return SetCode(QVERR_DATA_INVALID), 0;
    if (length != nullptr) *length = ext->Value.cbData;
    if (value != nullptr) *value = ext->Value.pbData;
    if (critical != nullptr) *critical = ext->fCritical ? 1 : 0;
    return 1;
}

char* stdCertBasic::GetCertExtension(unsigned long* length, const CERT_CONTEXT* cert, const char* oid, int strip) {
    unsigned long size = 0;
    unsigned char* value = nullptr;
    if (GetCertExtension(cert, oid, &size, &value, nullptr) != 1) return nullptr;
    // Without strip the whole value is copied: offset 0, count equal to size. With strip, the five
    // bytes 04 03 AA BB CC give offset 2 and count 3, so only AA BB CC reach the scratch buffer.
    std::size_t offset = 0, count = size;
    if (strip != 0) certtext::DerContent(value, size, offset, count);
    return TempCopy(value + offset, count, size, length);
}

// NewTemp replaces the current scratch buffer, so the source bytes must not lie in it. The new
// buffer is zero-filled and has one byte more than size, and count must not exceed size; so the
// copy is followed by a zero and can be read as text.
char* stdCertBasic::TempCopy(const unsigned char* bytes, std::size_t count, std::size_t size, unsigned long* length) {
    unsigned char* copy = NewTemp(size + 1);
    if (copy == nullptr) return nullptr;
    // An empty value may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (count != 0) std::memcpy(copy, bytes, count);
    m_dwTempLen = static_cast<std::uint32_t>(count);
    if (length != nullptr) *length = static_cast<unsigned long>(count);
    return reinterpret_cast<char*>(copy);
}

long stdCertBasic::GetCertExtensionInfoWithIndex(const CERT_CONTEXT* cert, unsigned long index, char* oid,
                                                 int* oidLength, char* value, int* valueLength) {
    return GetCertExtensionInfoWithIndex(cert, index, oid, kNoLimit, oidLength, value, kNoLimit, valueLength);
}

// The code from the reader is both recorded and returned, as a signed 32-bit number, so a code
// with the top bit set reaches the caller as a negative value.
long stdCertBasic::GetCertExtensionInfoWithIndex(const CERT_CONTEXT* cert, unsigned long index, char* oid,
                                                 std::size_t oidSize, int* oidLength, char* value,
                                                 std::size_t valueSize, int* valueLength) {
    SetCode(0);
    try {
        return static_cast<std::int32_t>(SetCode(certtext::ReadExtensionWithIndex(
            cert, index, oid, oidSize, oidLength, value, valueSize, valueLength, m_pTemp, m_dwTempLen)));
    } catch (...) {
        // No exception leaves this method; whatever is thrown while the texts are built becomes
        // this one code.
        return static_cast<std::int32_t>(SetCode(QVERR_EXCEPTION));
    }
}

// Null means the extension is absent, its value has no bytes, or the scratch buffer could not be
// made. For an extension with an empty value the recorded code stays 0.
char* stdCertBasic::KeyIdentifier(const CERT_CONTEXT* cert, unsigned long* length, bool issuer) {
    unsigned long size = 0;
    unsigned char* value = nullptr;
    if (GetCertExtension(cert, issuer ? szOID_AUTHORITY_KEY_IDENTIFIER2 : szOID_SUBJECT_KEY_IDENTIFIER, &size, &value,
                         nullptr) != 1 ||
        size == 0)
        return nullptr;
    // Subject: OCTET STRING { id }. Authority: SEQUENCE { [0] id, ... }: the identifier alone.
    std::size_t offset = 0, count = 0;
    // Authority example: 30 05 80 03 AA BB CC. The outer header gives offset 2 and count 5; the
    // byte there is 80, whose own header gives inner 2 and length 3, so offset becomes 4 and count
    // 3, leaving AA BB CC.
    if (certtext::DerContent(value, size, offset, count) && issuer) {
        std::size_t inner = 0, idLength = 0;
        // The count test comes first so that no byte past an empty sequence is read. When the
        // sequence starts with another element than [0], the count becomes 0 and the caller gets
        // an empty result, not null.
        if (count != 0 && value[offset] == 0x80 && certtext::DerContent(value + offset, count, inner, idLength))
            offset += inner, count = idLength;
        else
            count = 0;
    }
    return TempCopy(value + offset, count, size, length);
}

char* stdCertBasic::GetCertIssuerUID(const CERT_CONTEXT* cert, unsigned long* length) {
    return KeyIdentifier(cert, length, true);
}

char* stdCertBasic::GetCertSubjectUID(const CERT_CONTEXT* cert, unsigned long* length) {
    return KeyIdentifier(cert, length, false);
}

std::string stdCertBasic::GetCertIssuerUID(const CERT_CONTEXT* cert) {
    // Cleared before the lookup, so a failed call does not leave the text of an earlier one
    // behind.
    m_strResult.clear();
    unsigned long n = 0;
    char* id = KeyIdentifier(cert, &n, true);
    // The identifier is binary and may contain zero bytes, so the length decides how much is
    // turned into hex, not a terminator.
    return id == nullptr ? std::string() : Result(certtext::HexText(reinterpret_cast<unsigned char*>(id), n, false));
}

std::string stdCertBasic::GetCertSubjectUID(const CERT_CONTEXT* cert) {
    m_strResult.clear();
    unsigned long n = 0;
    char* id = KeyIdentifier(cert, &n, false);
    return id == nullptr ? std::string() : Result(certtext::HexText(reinterpret_cast<unsigned char*>(id), n, false));
}

// Decodes in two calls, one for the size and one for the data. Pointers inside the decoded
// structure refer to the same buffer, so the whole result lives only until the scratch buffer is
// refilled or freed. The OID serves both to find the extension and to choose the structure type,
// so the caller's cast must match it.
void* stdCertBasic::DecodeExtension(const CERT_CONTEXT* cert, const char* oid, bool keepLength) {
    unsigned long size = 0;
    unsigned char* value = nullptr;
    if (GetCertExtension(cert, oid, &size, &value, nullptr) != 1) return nullptr;
    DWORD decoded = 0;
    if (!CryptDecodeObject(kEncoding, oid, value, size, 0, nullptr, &decoded)) return SetLastErrorCode(), nullptr;
    unsigned char* buffer = NewTemp(decoded);
    if (buffer == nullptr) return nullptr;
    if (!CryptDecodeObject(kEncoding, oid, value, size, 0, buffer, &decoded)) {
        // The last error is read before the buffer is freed, because freeing may change it.
        SetLastErrorCode();
        FreeTemp();
        return nullptr;
    }
    // The second call can report fewer bytes than the first one asked for, so the length is taken
    // only after it.
    if (keepLength) m_dwTempLen = decoded;
    return buffer;
}

CERT_BASIC_CONSTRAINTS2_INFO* stdCertBasic::GetCertBasicConstraints2(const CERT_CONTEXT* cert) {
    return static_cast<CERT_BASIC_CONSTRAINTS2_INFO*>(DecodeExtension(cert, szOID_BASIC_CONSTRAINTS2, true));
}

CERT_BASIC_CONSTRAINTS_INFO* stdCertBasic::GetCertBasicConstraints(const CERT_CONTEXT* cert) {
    return static_cast<CERT_BASIC_CONSTRAINTS_INFO*>(DecodeExtension(cert, szOID_BASIC_CONSTRAINTS, false));
}

// The return value says only whether the extension was found and decoded; whether the subject is a
// CA is in *caFlag, which stays untouched when 0 is returned.
int stdCertBasic::GetSubjectType(const CERT_CONTEXT* cert, int* caFlag) {
    CERT_BASIC_CONSTRAINTS2_INFO* info = GetCertBasicConstraints2(cert);
    if (info == nullptr) return 0;
    if (caFlag != nullptr) *caFlag = info->fCA ? 1 : 0;
    return 1;
}

// Asks for the size, then reads into a scratch buffer of exactly that size, with no extra zero
// byte. Callers must therefore use the length and not treat the result as terminated text. A
// property of size 0 gives null here, unlike in GetCertExtendProp.
char* stdCertBasic::GetCertProperty(const CERT_CONTEXT* cert, unsigned long* length, unsigned long property) {
    if (cert == nullptr) return SetCode(QVERR_PARAM), nullptr;
    SetCode(0);
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, static_cast<DWORD>(property), nullptr, &size) || size == 0)
        return SetLastErrorCode(), nullptr;
    // Eight-byte alignment: the key link is read in place as a CRYPT_KEY_PROV_INFO.
    unsigned char* buffer = NewTemp(size);
    if (buffer == nullptr) return nullptr;
    if (!CertGetCertificateContextProperty(cert, static_cast<DWORD>(property), buffer, &size)) {
        SetLastErrorCode();
        FreeTemp();
        return nullptr;
    }
    if (length != nullptr) *length = size;
    return reinterpret_cast<char*>(buffer);
}

int stdCertBasic::GetCertProperty(const CERT_CONTEXT* cert, std::string& text, unsigned long property) {
    unsigned long length = 0;
    char* bytes = GetCertProperty(cert, &length, property);
    if (bytes == nullptr) return 0;
    // BytesToCString reports success as 0, while this method reports it as 1, hence the reversal.
    return BytesToCString(reinterpret_cast<unsigned char*>(bytes), length, 0, text) == 0 ? 1 : 0;
}

// Null or empty input is a parameter error and leaves the caller's text as it was.
long stdCertBasic::BytesToCString(unsigned char* bytes, unsigned long length, int reverse, std::string& text) {
    if (bytes == nullptr || length == 0) return static_cast<std::int32_t>(SetCode(QVERR_PARAM));
    text = certtext::HexText(bytes, length, reverse != 0);
    return 0;
}

// What data must point to depends on the property: a CRYPT_DATA_BLOB for the friendly name, for
// example. A null pointer deletes the property.
long stdCertBasic::SetCertExtendProp(const CERT_CONTEXT* cert, unsigned long property, void* data) {
    if (cert == nullptr) return static_cast<std::int32_t>(SetCode(QVERR_PARAM));
    SetCode(0);
    if (!CertSetCertificateContextProperty(cert, static_cast<DWORD>(property), 0, data))
        return static_cast<std::int32_t>(SetLastErrorCode());
    return 0;
}

unsigned char* stdCertBasic::GetCertExtendProp(unsigned long* length, const CERT_CONTEXT* cert,
                                               unsigned long property) {
    if (cert == nullptr) return SetCode(QVERR_PARAM), nullptr;
    SetCode(0);
    // The old scratch buffer goes before the lookup, so pointers from earlier calls are dead even
    // when the property turns out to be missing.
    FreeTemp();
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, static_cast<DWORD>(property), nullptr, &size))
        return SetLastErrorCode(), nullptr;
    // The extra byte keeps a zero after the data and lets a property of size 0 succeed with a
    // non-null buffer and length 0.
    unsigned char* buffer = NewTemp(static_cast<std::size_t>(size) + 1);
    if (buffer == nullptr) return nullptr;
    m_dwTempLen = size;
    if (!CertGetCertificateContextProperty(cert, static_cast<DWORD>(property), buffer, &size)) {
        SetLastErrorCode();
        FreeTemp();
        return nullptr;
    }
    if (length != nullptr) *length = size;
    return buffer;
}

long stdCertBasic::SetCertFriendName(const CERT_CONTEXT* cert, char* name) {
    if (cert == nullptr || name == nullptr || *name == 0) return static_cast<std::int32_t>(SetCode(QVERR_PARAM));
    SetCode(0);
    // With -1 as the length the count includes the terminator: "Test" gives 5, and the blob below
    // then covers 2 * (5 - 1) = 8 bytes.
    const int chars = MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
    if (chars <= 0) return static_cast<std::int32_t>(SetLastErrorCode());
    std::vector<WCHAR> wide(static_cast<std::size_t>(chars), 0);
    MultiByteToWideChar(CP_ACP, 0, name, -1, wide.data(), chars);
    // Stored without the terminating zero character.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(2 * (chars - 1)), reinterpret_cast<BYTE*>(wide.data())};
    return SetCertExtendProp(cert, CERT_FRIENDLY_NAME_PROP_ID, &blob);
}

std::string stdCertBasic::GetCertFriendName(const CERT_CONTEXT* cert) {
    m_strResult.clear();
    if (cert == nullptr) return SetCode(QVERR_PARAM), std::string();
    unsigned long size = 0;
    unsigned char* bytes = GetCertExtendProp(&size, cert, CERT_FRIENDLY_NAME_PROP_ID);
    if (bytes == nullptr || size < 2) return std::string();
    // Copying into a WCHAR array gives the characters proper alignment and drops an odd last byte.
    // The scan that follows is bounded by the array size, as the stored name need not end in a
    // zero.
    std::vector<WCHAR> wide(size / 2, 0);
    std::memcpy(wide.data(), bytes, wide.size() * 2);
    std::size_t n = 0;
    while (n < wide.size() && wide[n] != 0) ++n;
    std::string text = WideToAnsi(wide.data(), n);
    // Characters the code page lacks come out as "?"; the name ends before the first of them.
    const std::size_t q = text.find('?');
    if (q != std::string::npos) text.resize(q);
    return Result(std::move(text));
}

int stdCertBasic::GetCertProviderProperty(const CERT_CONTEXT* cert, std::string& providerName,
                                          std::string& containerName, unsigned long* keySpec,
                                          unsigned long* providerType) {
    // Both names are emptied first, so a failure never leaves old text in them. The key spec is
    // set to 0 on failure, but the provider type is left alone.
    providerName.clear();
    containerName.clear();
    if (cert == nullptr) {
        if (keySpec != nullptr) *keySpec = 0;
        return SetCode(QVERR_PARAM), 0;
    }
    unsigned long size = 0;
    const auto* info =
        reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(GetCertProperty(cert, &size, CERT_KEY_PROV_INFO_PROP_ID));
    if (info == nullptr || size == 0) {
        if (keySpec != nullptr) *keySpec = 0;
        return 0;
    }
    // The name pointers lead into the scratch buffer that GetCertProperty filled, so nothing that
    // refills or frees it may run before the last read of info.
    providerName = WideToAnsi(info->pwszProvName, WideLength(info->pwszProvName));
    containerName = WideToAnsi(info->pwszContainerName, WideLength(info->pwszContainerName));
    // A container named as a GUID in braces is given without them.
    if (containerName.size() >= 2 && containerName.front() == '{' && containerName.back() == '}')
        containerName = containerName.substr(1, containerName.size() - 2);
    if (keySpec != nullptr) *keySpec = info->dwKeySpec;
    if (providerType != nullptr) *providerType = info->dwProvType;
    return 1;
}

long stdCertBasic::SetCertProviderInfo(const CERT_CONTEXT* cert, char* providerName, char* containerName,
                                       unsigned long keySpec) {
    if (cert == nullptr || providerName == nullptr) return static_cast<std::int32_t>(SetCode(QVERR_PARAM));
    SetCode(0);
    WCHAR provider[kNameChars], container[kNameChars];
    // A null container name passes as empty text. The names are checked before the key spec, so
    // one that does not fit is an error even when no link would be written.
    if (!AnsiToWide(providerName, provider) || !AnsiToWide(containerName, container))
        return static_cast<std::int32_t>(SetCode(QVERR_PARAM));
    // With no key spec, or when issuer and subject are the same name, nothing is written and the
    // call still returns 0. A return of 0 therefore does not prove that a link exists.
    if (keySpec == 0 ||
        CertCompareCertificateName(kEncoding, &cert->pCertInfo->Issuer, &cert->pCertInfo->Subject) == TRUE)
        return 0;
    // Zeroing leaves the flags and the parameter list empty. The provider type is fixed, whatever
    // provider is named, and is what GetCertProviderProperty later reads back.
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container;
    info.pwszProvName = provider;
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = static_cast<DWORD>(keySpec);
    // A failed write is returned, not kept.
    if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
        return static_cast<std::int32_t>(GetLastError());
    return 0;
}

// Judges by the key spec property alone and does not open the key. A missing property gives 0 with
// a code recorded; a stored spec of 0 gives 0 with code 0.
int stdCertBasic::IsHavePrivateKey(const CERT_CONTEXT* cert) {
    if (cert == nullptr) return SetCode(QVERR_PARAM), 0;
    SetCode(0);
    DWORD spec = 0, size = sizeof spec;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_SPEC_PROP_ID, &spec, &size)) return SetLastErrorCode(), 0;
    return spec != 0 ? 1 : 0;
}

// Only text parameters produce a non-null result. For the numeric and the answer-only ones null is
// normal, and the recorded code tells success from failure.
char* stdCertBasic::GetCertProviderParam(const CERT_CONTEXT* cert, unsigned long* value, unsigned long parameter) {
    if (cert == nullptr) return SetCode(QVERR_PARAM), nullptr;
    SetCode(0);
    HCRYPTPROV prov = 0;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &keySpec, &callerFree))
        return SetLastErrorCode(), nullptr;
    FreeTemp();
    char* result = nullptr;
    const DWORD param = static_cast<DWORD>(parameter);
    DWORD size = 0;
    if (param == PP_USE_HARDWARE_RNG || param == PP_IMPTYPE) {
        // Only whether the CSP answers: the code tells.
        if (!CryptGetProvParam(prov, param, nullptr, &size, 0)) SetLastErrorCode();
    } else if (param == PP_PROVTYPE || param == PP_KEYSET_TYPE) {
        // These two parameters are 32-bit numbers: the answer goes to *value, and the scratch
        // buffer stays freed.
        std::vector<BYTE> buffer(kParamBuffer, 0);
        size = kParamBuffer;
        if (!CryptGetProvParam(prov, param, buffer.data(), &size, 0)) {
            SetLastErrorCode();
        } else {
            stdBufferData convert;
            const std::int32_t v = convert.BytesToLong(buffer.data(), size);
            if (value != nullptr) *value = static_cast<std::uint32_t>(v);
        }
    } else if (!CryptGetProvParam(prov, param, nullptr, &size, 0)) {
        SetLastErrorCode();
    } else {
        std::vector<BYTE> data(static_cast<std::size_t>(size) + 1, 0);
        if (!CryptGetProvParam(prov, param, data.data(), &size, 0)) {
            SetLastErrorCode();
        } else {
            // The size the CSP reports can include the terminator, so the text is measured. An
            // answer of "ABCD" plus a zero has size 5, gives n = 4 and takes a scratch buffer of 5
            // bytes.
            const std::size_t n = strnlen(reinterpret_cast<const char*>(data.data()), size);
            unsigned char* text = NewTemp(n + 1);
            if (text != nullptr) {
                std::memcpy(text, data.data(), n);
                if (value != nullptr) *value = static_cast<unsigned long>(n);
                result = reinterpret_cast<char*>(text);
            }
        }
    }
    // The branches above record a failure and fall through rather than return, so that the
    // provider handle is released here. It must be released only when the platform says the caller
    // owns it.
    if (callerFree) CryptReleaseContext(prov, 0);
    return result;
}

// The result is empty both on failure and for the parameters that yield a number or just an
// answer, so the recorded code must be checked to tell them apart.
std::string stdCertBasic::GetCertProviderParam2(const CERT_CONTEXT* cert, unsigned long parameter) {
    m_strResult.clear();
    FreeTemp();
    if (cert == nullptr) return SetCode(QVERR_PARAM), std::string();
    char* text = GetCertProviderParam(cert, nullptr, parameter);
    return Result(text != nullptr ? std::string(text) : std::string());
}

long stdCertBasic::CompareCertProviderName(const CERT_CONTEXT* cert, char* name) {
    if (cert == nullptr || name == nullptr || *name == 0) return static_cast<std::int32_t>(SetCode(QVERR_PARAM));
    char* provider = GetCertProviderParam(cert, nullptr, PP_NAME);
    if (provider == nullptr) return static_cast<std::int32_t>(m_nErrorCode);
    // The comparison is exact, including letter case. The method returns 0 for a match and -1 for
    // a different name; when the name cannot be read, the recorded code is returned instead.
    return std::strcmp(provider, name) == 0 ? 0 : -1;
}
