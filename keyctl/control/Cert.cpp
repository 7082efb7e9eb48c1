// Cert: one X.509 certificate, given as Base64 text, read through CryptoAPI into texts and
// numbers. The object keeps only the texts; contexts made inside a call are freed before it ends.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Base64Text.h"
#include "KeyCtlTypeLib.h"
#include "RSAKeyStore.h"
#include "tokenapi/keyaccess/Base64.h"
#include "vort/win/Time.h"

namespace keyctl {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr const char* kSm2WithSm3 = "1.2.156.10197.1.501";
constexpr LONG kEmptyText = 4100;
constexpr LONG kNotCertificate = 4098;
// Given for a subject of more than two bytes (an empty DER SEQUENCE is just 30 00) that converts
// to no text.
constexpr LONG kSubjectNotWritable = 4099;

std::string NameText(PCERT_NAME_BLOB name, DWORD flags) {
    char text[512] = {};
    // The count includes the terminating zero, so 1 means an empty name. The buffer holds at most
    // 511 characters.
    DWORD n = CertNameToStrA(X509_ASN_ENCODING, name, flags, text, sizeof text);
    return n > 1 ? std::string(text) : std::string();
}

// The simple display name: the first common name, else organisational unit, organisation or
// e-mail address, else the first attribute of the name.
std::string SimpleDisplayName(PCERT_NAME_BLOB name) {
    // The first call only asks for the size. The decoded structure points into buffer, so attr may
    // be used only while buffer lives.
    DWORD size = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_NAME_STRUCT, name->pbData, name->cbData, 0, nullptr, &size))
        return {};
    std::vector<BYTE> buffer(size);
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_NAME_STRUCT, name->pbData, name->cbData, 0, buffer.data(), &size))
        return {};
    auto* info = reinterpret_cast<PCERT_NAME_INFO>(buffer.data());
    PCERT_RDN_ATTR attr = nullptr;
    for (const char* oid :
         {szOID_COMMON_NAME, szOID_ORGANIZATIONAL_UNIT_NAME, szOID_ORGANIZATION_NAME, szOID_RSA_emailAddr}) {
        if ((attr = CertFindRDNAttr(oid, info)) != nullptr) break;
    }
    // A name without attributes has no first RDN to fall back on; both counts are checked before
    // indexing.
    if (attr == nullptr && info->cRDN > 0 && info->rgRDN[0].cRDNAttr > 0) attr = &info->rgRDN[0].rgRDNAttr[0];
    if (attr == nullptr) return {};
    char text[512] = {};
    CertRDNValueToStrA(attr->dwValueType, &attr->Value, text, sizeof text);
    return text;
}

// The calendar day in the machine's time zone, not in UTC: 2024-12-31 20:00 UTC becomes
// "2025-01-01" at UTC+8. Empty when a conversion fails.
std::string LocalDate(const FILETIME& utc) {
    FILETIME local{};
    SYSTEMTIME st{};
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return {};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", st.wYear, st.wMonth, st.wDay);
    return text;
}

// The text that follows the first occurrence of marker, up to the next "," or the end.
std::string AfterMarker(const std::string& text, const char* marker) {
    // The marker may match anywhere in the text. In "CN=x, OU=!7, C=CN" the marker "OU=!" gives
    // "7".
    size_t at = text.find(marker);
    if (at == std::string::npos) return {};
    at += std::strlen(marker);
    size_t end = text.find(',', at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// SetCert is the one method that changes the fields, through Reset and Fill; the property getters
// only hand out what it left. The two extension methods instead parse body_ again on each call,
// since no certificate context is kept.
class CCert : public ScriptObject<CCert, ICert, IID_ICert> {
public:
    KEYCTL_OBJECT

    HRESULT STDMETHODCALLTYPE SetCert(BSTR szCertBase64, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        // A null argument returns before Reset, so the values of the previous certificate stay
        // readable.
        if (szCertBase64 == nullptr) {
            *pVal = kMissingArgument;
            return S_OK;
        }
        // Cleared before the first step that can fail, so a rejected text does not leave the last
        // certificate's values behind. Fill also relies on it, because it appends to serial_.
        Reset();
        const std::string text = vort::com::AnsiFromBstr(szCertBase64);
        if (text.empty()) {
            *pVal = kEmptyText;
            // S_FALSE is a success code to COM: a caller testing only for failure misses this, and
            // the reason is in *pVal.
            return S_FALSE;
        }
        PCCERT_CONTEXT cert = CertFromBase64(text);
        if (cert == nullptr) {
            invalid_ = 1;
            *pVal = kNotCertificate;
            return S_FALSE;
        }
        *pVal = Fill(text, cert);
        // Fill has copied what it needs into strings and numbers, so no field points into the
        // context once it is freed.
        CertFreeCertificateContext(cert);
        return *pVal == 0 ? S_OK : S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE get_IsValidCert(LONG* pVal) override { return PutLong(invalid_ == 0 ? 1 : 0, pVal); }
    HRESULT STDMETHODCALLTYPE get_CertType(LONG* pVal) override { return PutLong(type_, pVal); }
    HRESULT STDMETHODCALLTYPE get_CertSN(BSTR* pVal) override { return PutText(serial_, pVal); }
    HRESULT STDMETHODCALLTYPE get_CertOuI(BSTR* pVal) override { return PutText(ouI_, pVal); }
    HRESULT STDMETHODCALLTYPE get_CertOuA(BSTR* pVal) override { return PutText(ouA_, pVal); }
    HRESULT STDMETHODCALLTYPE get_CertCN(BSTR* pVal) override { return PutText(cn_, pVal); }
    HRESULT STDMETHODCALLTYPE get_CertOu(BSTR* pVal) override { return PutText(ou_, pVal); }
    HRESULT STDMETHODCALLTYPE get_CertSubject(BSTR* pVal) override { return PutText(subject_, pVal); }
    HRESULT STDMETHODCALLTYPE get_CertIssuerSubject(BSTR* pVal) override { return PutText(issuer_, pVal); }
    HRESULT STDMETHODCALLTYPE get_CertNotBefore(BSTR* pVal) override { return PutText(notBefore_, pVal); }
    HRESULT STDMETHODCALLTYPE get_CertNotAfter(BSTR* pVal) override { return PutText(notAfter_, pVal); }
    HRESULT STDMETHODCALLTYPE get_CertPubKey(BSTR* pVal) override { return PutText(publicKey_, pVal); }
    HRESULT STDMETHODCALLTYPE get_Body(BSTR* pVal) override { return PutText(body_, pVal); }
    HRESULT STDMETHODCALLTYPE get_CertAlgType(BSTR* pVal) override { return PutText(algorithm_, pVal); }
    HRESULT STDMETHODCALLTYPE get_CertUsage(LONG* pVal) override { return PutLong(usage_, pVal); }

    // Starts at offset 2, past the tag and a one-byte length of a DER value: 0C 03 61 62 63 gives
    // "abc". GetCertExt2 lets the caller choose the offset, for example when the length takes more
    // bytes.
    HRESULT STDMETHODCALLTYPE GetCertExt(BSTR szExtIOD, BSTR* szExt) override {
        return PutText(szExtIOD != nullptr ? ExtensionText(vort::com::AnsiFromBstr(szExtIOD), 2) : "", szExt);
    }
    HRESULT STDMETHODCALLTYPE GetCertExt2(BSTR szExtIOD, LONG offset, BSTR* rs) override {
        return PutText(szExtIOD != nullptr ? ExtensionText(vort::com::AnsiFromBstr(szExtIOD), offset) : "", rs);
    }

private:
    // Returns the fields to their initial values. A usage of 0 then means that none was read, as
    // Fill sets 1 or 2.
    void Reset() {
        body_.clear();
        serial_.clear();
        invalid_ = 0;
        type_ = 1;
        usage_ = 0;
        for (std::string* s : {&ouI_, &ouA_, &ou_, &subject_, &issuer_, &notBefore_, &notAfter_, &cn_, &algorithm_,
                               &publicKey_})
            s->clear();
    }

    // Copies the certificate into the fields and returns 0 or kSubjectNotWritable. On that early
    // return the body, serial number, subject, issuer and type are already set, while the fields
    // after the check keep their Reset values.
    LONG Fill(const std::string& text, PCCERT_CONTEXT cert) {
        PCERT_INFO info = cert->pCertInfo;
        body_ = text;
        static const char kHex[] = "0123456789abcdef";
        // Walking from the last byte down gives the usual reading order, two digits a byte: the
        // blob 39 05 becomes "0539", leading zero kept.
        for (DWORD i = info->SerialNumber.cbData; i > 0; --i) {  // the blob is least significant byte first
            BYTE b = info->SerialNumber.pbData[i - 1];
            serial_ += kHex[b >> 4];
            serial_ += kHex[b & 15];
        }
        subject_ = NameText(&info->Subject, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG);
        issuer_ = NameText(&info->Issuer, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG);
        const std::string algorithm = info->SignatureAlgorithm.pszObjId != nullptr ? info->SignatureAlgorithm.pszObjId : "";
        // The type follows the algorithm the issuer signed with, not the subject's own key.
        type_ = algorithm == kSm2WithSm3 ? 2 : 1;

        // The markers below need the names unquoted. With quoting, a value such as @a+b is written
        // OU="@a+b", and "OU=@" would not be found.
        const std::string plain =
            NameText(&info->Subject, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG);
        // CryptoAPI gives an empty name as an empty text (length 1); a name that has attributes and
        // still gives no text cannot be written.
        if (plain.empty() && info->Subject.cbData > 2) return kSubjectNotWritable;
        cn_ = SimpleDisplayName(&info->Subject);
        // The three searches are independent, each taking its first match. For "OU=@9, OU=!7,
        // OU=Dept" they give "7", "9" and, for the plain marker, "@9". A value holding a comma
        // ends at that comma.
        ouI_ = AfterMarker(plain, "OU=!");
        ouA_ = AfterMarker(plain, "OU=@");
        ou_ = AfterMarker(plain, "OU=");
        notBefore_ = LocalDate(info->NotBefore);
        notAfter_ = LocalDate(info->NotAfter);
        algorithm_ = algorithm;
        // Only the content of the key's bit string is encoded, without its algorithm identifier. A
        // 65-byte elliptic curve point gives (65 + 2) / 3 * 4 = 88 characters.
        EncodeBase64Text(info->SubjectPublicKeyInfo.PublicKey.pbData,
                         static_cast<long>(info->SubjectPublicKeyInfo.PublicKey.cbData), publicKey_);
        // One byte is enough, as the digital signature bit lies in the first byte of the key
        // usage. Usage 1 means that bit is set, even beside encipherment bits; 2 covers the rest,
        // including a certificate without the extension.
        BYTE keyUsage = 0;
        usage_ = CertGetIntendedKeyUsage(X509_ASN_ENCODING, info, &keyUsage, 1) &&
                         (keyUsage & CERT_DIGITAL_SIGNATURE_KEY_USAGE) != 0
                     ? 1
                     : 2;
        return 0;
    }

    // The extension's value from byte offset on as zero-terminated text of at most 1,023 bytes;
    // empty when the extension is missing or the offset is outside its value.
    std::string ExtensionText(const std::string& oid, LONG offset) const {
        // Parsed afresh from the text SetCert kept; when that gives no certificate the result is
        // empty.
        PCCERT_CONTEXT cert = CertFromBase64(body_);
        if (cert == nullptr) return {};
        std::string text;
        PCERT_INFO info = cert->pCertInfo;
        PCERT_EXTENSION ext = CertFindExtension(oid.c_str(), info->cExtension, info->rgExtension);
        if (ext != nullptr && ext->Value.pbData != nullptr && offset >= 0 &&
            static_cast<DWORD>(offset) < ext->Value.cbData) {
            const char* start = reinterpret_cast<const char*>(ext->Value.pbData) + offset;
            size_t available = ext->Value.cbData - static_cast<DWORD>(offset);
            // The value carries no terminator of its own, so the search for a zero is bounded by
            // the bytes left: 5 bytes from offset 2 leave 3.
            size_t n = strnlen(start, available < 1023 ? available : 1023);
            text.assign(start, n);
        }
        // The extension lies inside the context's memory, so text must have its copy before this.
        CertFreeCertificateContext(cert);
        return text;
    }

    // The text as SetCert converted it, stored only once it has given a certificate.
    std::string body_;
    std::string serial_;
    // 1 only after a text that gave no certificate; the next Reset clears it.
    LONG invalid_ = 0;
    LONG type_ = 1;
    // 1 when the key may make digital signatures, 2 when not, 0 before a certificate is read.
    LONG usage_ = 0;
    std::string ouI_, ouA_, ou_, subject_, issuer_, notBefore_, notAfter_, cn_, algorithm_, publicKey_;
};

}  // namespace

HRESULT CreateCert(IUnknown* outer, REFIID riid, void** ppv) { return CCert::Create(outer, riid, ppv); }

}  // namespace keyctl
