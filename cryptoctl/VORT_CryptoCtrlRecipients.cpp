// CVORT_CryptoCtrl: the recipient list of multi-recipient envelopes (certificates from Base64
// text or files, each passing the root-chain check and, when it is on, the validity check) and
// the certificate list texts "DN==..||SN==..||ISSUER==.." joined by "&&", with their readers.
// The readers split at single characters: "&&" splits at every "&", "||" at every "|", and
// empty pieces are skipped.
#include "VORT_CryptoCtrl.h"

#include "CryptoCtrlErrors.h"

#include "cryptoClass/stdBase64MS.h"
#include "cryptoClass/stdCert.h"

#include <cstring>
#include <string_view>
#include <vector>

using namespace cryptoctl;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Filter of the user's list: issuer CN contains "VORT", end entity, private key, a trusted root.
constexpr unsigned long kUserListFlags = 0x1045;
constexpr unsigned long kSigningUsage = 0x8;
constexpr unsigned long kEncryptionUsage = 0x10;

std::vector<std::string_view> Pieces(std::string_view list, std::string_view delimiters) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find_first_of(delimiters, start);
        if (end == std::string_view::npos) end = list.size();
        if (end > start) pieces.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

}  // namespace

std::int32_t CVORT_CryptoCtrl::AddRecipient(const CERT_CONTEXT* cert) {
    std::int32_t code = VerifyCertRoot(cert, RootCertCollection, m_bShowForListAdd);
    // A certificate that is not yet valid is taken; only an expired one is refused.
    if (code == 0 && ValidCertTimeMode != 0 && CheckCertValidity(cert, m_bShowForListAdd) == 1) code = RecordedCode();
    if (code == 0) {
        m_pEncCertArray->Add(cert, 1);
        code = static_cast<std::int32_t>(m_pEncCertArray->Count());
    }
    CertFreeCertificateContext(cert);
    return code;
}

std::int32_t CVORT_CryptoCtrl::AddEncCert(const char* base64) {
    ClearError();
    if (base64 == nullptr || base64[0] == 0) return Fail(kParam, kTxtParam);
    stdBase64MS coder;
    std::uint32_t n = 0;
    const unsigned char* der = coder.Decode(base64, static_cast<std::uint32_t>(strlen(base64)), &n, CRYPT_STRING_BASE64);
    if (der == nullptr || n == 0) return Fail(kBase64, kTxtBase64DecodeFailed);
    const CERT_CONTEXT* cert = CertCreateCertificateContext(kEncoding, der, n);
    if (cert == nullptr) return FailSystem(kTxtCreateCertObjectFailed);
    return AddRecipient(cert);
}

std::int32_t CVORT_CryptoCtrl::AddEncCertFromFile(const char* path, int base64) {
    ClearError();
    FreeTemp();
    std::uint32_t length = 0;
    const unsigned char* data = ReadFileData(path, &length);
    if (data == nullptr) return RecordedCode();
    const std::string bytes(reinterpret_cast<const char*>(data), length);
    FreeTemp();
    const CERT_CONTEXT* cert = nullptr;
    if (base64 != 0) {
        stdBase64MS coder;
        std::string text = bytes;
        int markers = 0;
        coder.CheckCertMarkers(text.c_str(), static_cast<std::uint32_t>(text.size()), &markers);
        std::int32_t n = 0;
        const unsigned char* der =
            coder.DecodeCert(text.data(), static_cast<std::uint32_t>(text.size()), &n, markers == 3 ? 1 : 0, CRYPT_STRING_BASE64);
        if (der == nullptr || n <= 0) return Fail(kBase64, kTxtEncCertBase64Failed);
        cert = CertCreateCertificateContext(kEncoding, der, static_cast<DWORD>(n));
        if (cert == nullptr) return FailSystem(kTxtEncCertCreateFailed);
    } else {
        cert = CertCreateCertificateContext(kEncoding, reinterpret_cast<const BYTE*>(bytes.data()),
                                            static_cast<DWORD>(bytes.size()));
        if (cert == nullptr) return FailSystem(kTxtRsaEncCertCreateFailed);
    }
    return AddRecipient(cert);
}

char* CVORT_CryptoCtrl::GetUserCertList(const char* storeName, int kind, std::uint32_t* length) {
    ClearError();
    if (storeName == nullptr || storeName[0] == 0) {
        Fail(kParam, kTxtStoreNameEmpty);
        return nullptr;
    }
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    if (store == nullptr) {
        FailSystem(kTxtOpenStoreFailed);
        return nullptr;
    }
    CertFilterData filter;
    memset(&filter, 0, sizeof filter);
    filter.dwFlags = kUserListFlags;
    if (kind == 1) filter.dwFlags |= kSigningUsage;
    if (kind == 2) filter.dwFlags |= kEncryptionUsage;
    filter.pRootList = RootCertCollection;
    stdCertCollection usable;
    for (const CERT_CONTEXT* cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
         cert = CertEnumCertificatesInStore(store, cert)) {
        if (CheckCertFilter(cert, &filter, 0, 0) == 1) usable.Add(cert, 0);
    }
    stdCert texts;
    const std::string list = usable.Count() > 0 ? texts.CertInfoParse(&usable, const_cast<char*>("&&")) : std::string();
    usable.Clear();
    CertCloseStore(store, 0);
    return SetResult(list.data(), list.size(), length);
}

std::int32_t CVORT_CryptoCtrl::CountListItems(const char* list, const char* delimiters) {
    if (list == nullptr || list[0] == 0 || delimiters == nullptr || delimiters[0] == 0) return Fail(kParam, kTxtParam);
    return static_cast<std::int32_t>(Pieces(list, delimiters).size());
}

char* CVORT_CryptoCtrl::GetListItem(const char* list, const char* delimiters, int index, std::uint32_t* length) {
    ClearError();
    if (list == nullptr || list[0] == 0 || delimiters == nullptr || delimiters[0] == 0) {
        Fail(kParam, kTxtParam);
        return nullptr;
    }
    const std::vector<std::string_view> items = Pieces(list, delimiters);
    // Compared without sign, so a negative index is out of range too.
    if (static_cast<std::uint32_t>(index) >= items.size()) {
        Fail(kParam, kTxtListIndexInvalid);
        return nullptr;
    }
    const std::string_view item = items[static_cast<size_t>(index)];
    return SetResult(item.data(), item.size(), length);
}

char* CVORT_CryptoCtrl::GetCertInfoField(const char* item, int selector, std::uint32_t* length) {
    ClearError();
    if (item == nullptr || item[0] == 0) {
        Fail(kParam, kTxtParam);
        return nullptr;
    }
    const char* key = selector == 1 ? "SN==" : selector == 2 ? "ISSUER==" : "DN==";
    for (std::string_view piece : Pieces(item, "|")) {
        const size_t at = piece.find(key);
        if (at == std::string_view::npos) continue;
        const std::string_view value = piece.substr(at + strlen(key));
        if (!value.empty()) return SetResult(value.data(), value.size(), length);
    }
    return nullptr;
}
