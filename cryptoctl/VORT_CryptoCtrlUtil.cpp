// CVORT_CryptoCtrl: the small certificate and value operations: the provider name of a slot's
// private key (opened silently, so no PIN or key dialog appears), the digest of a certificate's
// encoded subject name, the key identifiers of a slot's certificate, UUIDs and random values.
//
// The key identifiers are read from the extensions' DER (the keyIdentifier of the authority key
// identifier, the OCTET STRING of the subject key identifier), so identifiers of any length and
// authority key identifiers that also name the issuer give the identifier alone.
#include "VORT_CryptoCtrl.h"

#include "CryptoCtrlErrors.h"

#include "cryptoClass/stdCertBasic.h"
#include "cryptoClass/stdCryptoSpecial.h"

#include <new>
#include <vector>

using namespace cryptoctl;

namespace {

constexpr const char kTxtReadCspNameFailed[] = "Error reading CSP name";
constexpr const char kTxtIssuerKeyIdFailed[] = "获得证书颁发机构密钥标识符失败";
constexpr const char kTxtSubjectKeyIdFailed[] = "获得证书使用者密钥标识符失败";
constexpr const char kTxtUuidFailed[] = "产生UUID失败";
constexpr const char kTxtRandomFailed[] = "产生随机数失败";
// The buffer the provider's name is read into.
constexpr DWORD kProviderNameSize = 1000;

}  // namespace

char* CVORT_CryptoCtrl::ReadCertProviderName(int index, std::uint32_t* length) {
    FreeTemp();
    if (length != nullptr) *length = 0;
    if (IsCertInit(index) == 0) return nullptr;
    HCRYPTPROV prov = 0;
    DWORD keySpec = 0;
    BOOL callerFrees = FALSE;
    if (!CryptAcquireCertificatePrivateKey(UserCertSlots[index], CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &prov, &keySpec,
                                           &callerFrees)) {
        FailSystem(kTxtCertHasNoKey);
        return nullptr;
    }
    std::vector<BYTE> name(kProviderNameSize + 1, 0);
    DWORD n = kProviderNameSize;
    const bool ok = CryptGetProvParam(prov, PP_NAME, name.data(), &n, 0) != FALSE;
    const DWORD code = GetLastError();
    if (callerFrees) CryptReleaseContext(prov, 0);
    if (!ok) {
        SetLastError(code);
        FailSystem(kTxtReadCspNameFailed);
        return nullptr;
    }
    const std::string text(reinterpret_cast<const char*>(name.data()));
    return SetResult(text.data(), text.size(), length);
}

std::int32_t CVORT_CryptoCtrl::CompareCertProviderName(int index, const char* text) {
    ClearError();
    if (text == nullptr || text[0] == 0) return Fail(kParam, kTxtParam);
    std::uint32_t n = 0;
    const char* name = ReadCertProviderName(index, &n);
    if (name == nullptr) return RecordedCode();
    // Byte for byte: letter case counts.
    return std::string(name, n) == text ? 0 : 1;
}

char* CVORT_CryptoCtrl::ReadCertDNHash(const unsigned char* der, std::uint32_t length, const char* oid,
                                       std::uint32_t* outLength) {
    ClearError();
    FreeTemp();
    if (outLength != nullptr) *outLength = 0;
    if (der == nullptr || length == 0) return Fail(kParam, kTxtParam), nullptr;
    const CERT_CONTEXT* cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, length);
    if (cert == nullptr) return FailSystem(kTxtCreateCertFailed), nullptr;
    // The encoded name exactly as the certificate holds it, zero bytes and all.
    const std::string subject(reinterpret_cast<const char*>(cert->pCertInfo->Subject.pbData),
                              cert->pCertInfo->Subject.cbData);
    CertFreeCertificateContext(cert);
    const std::int32_t saved = InputDataType;
    InputDataType = 0;
    std::string digest;
    const std::int32_t code = HashData(subject.data(), static_cast<std::uint32_t>(subject.size()), &digest,
                                       m_nDNHashType == 1 ? 1 : 2, oid);
    InputDataType = saved;
    if (code != 0) return nullptr;
    return SetResult(digest.data(), digest.size(), outLength);
}

std::string CVORT_CryptoCtrl::KeyIdentifierText(int index, bool issuer) {
    if (IsCertInit(index) == 0) return std::string();
    stdCertBasic basic;
    unsigned long n = 0;
    const char* id = issuer ? basic.GetCertIssuerUID(UserCertSlots[index], &n)
                            : basic.GetCertSubjectUID(UserCertSlots[index], &n);
    // An extension without an identifier (an authority key identifier naming only the issuer,
    // or one that does not parse) is no identifier either.
    if (id == nullptr || n == 0) {
        const std::int32_t code = static_cast<std::int32_t>(basic.GetErrorCode());
        Fail(code != 0 ? code : kDataInvalid, issuer ? kTxtIssuerKeyIdFailed : kTxtSubjectKeyIdFailed);
        return std::string();
    }
    std::string hex(2 * static_cast<std::size_t>(n) + 1, '\0');
    BytesToHex(static_cast<std::uint32_t>(n), reinterpret_cast<const unsigned char*>(id), hex.data());
    hex.resize(2 * static_cast<std::size_t>(n));
    return hex;
}

std::string CVORT_CryptoCtrl::ReadCertIssuerKeyID(int index) { return KeyIdentifierText(index, true); }

std::string CVORT_CryptoCtrl::ReadCertSubjectKeyID(int index) { return KeyIdentifierText(index, false); }

char* CVORT_CryptoCtrl::GenUUID(int form, std::uint32_t* length) {
    ClearError();
    FreeTemp();
    if (length != nullptr) *length = 0;
    stdCryptoSpecial special;
    std::uint32_t n = 0;
    const char* text = special.GenUUID(&n, form == 0 ? 0 : 1);
    if (text == nullptr || n == 0) {
        const auto code = static_cast<std::int32_t>(special.GetErrorCode());
        return Fail(code != 0 ? code : kMemory, code == kMemory || code == 0 ? kTxtOutOfMemory : kTxtUuidFailed), nullptr;
    }
    return SetResult(text, n, length);
}

char* CVORT_CryptoCtrl::CryptGenRandom(std::int32_t* length, int form) {
    ClearError();
    FreeTemp();
    // A random value is a nonce or a key's worth of bytes: the bound keeps a page from having the
    // control draw, encode and hold several copies of any length it names.
    if (length == nullptr || *length <= 0 || *length > kMaxRandomLength) {
        if (length != nullptr) *length = 0;
        return Fail(kParam, kTxtParam), nullptr;
    }
    stdCryptoSpecial special;
    std::uint32_t n = 0;
    const char* value = nullptr;
    try {
        value = special.CryptoGenRandom(&n, static_cast<std::uint32_t>(*length), static_cast<std::uint32_t>(form));
    } catch (const std::bad_alloc&) {
        // A page may ask for more than memory holds.
        *length = 0;
        return Fail(kMemory, kTxtOutOfMemory), nullptr;
    }
    *length = 0;
    if (value == nullptr || n == 0) {
        const auto code = static_cast<std::int32_t>(special.GetErrorCode());
        return Fail(code != 0 ? code : kMemory, code == kMemory || code == 0 ? kTxtOutOfMemory : kTxtRandomFailed),
               nullptr;
    }
    std::uint32_t kept = 0;
    char* result = SetResult(value, n, &kept);
    if (result != nullptr) *length = static_cast<std::int32_t>(kept);
    return result;
}
