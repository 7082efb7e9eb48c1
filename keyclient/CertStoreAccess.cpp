// Certificate store access of the client. Compiled for the system code page: the record's
// texts, the name texts of CertNameToStrA and the usage literals are GBK.
#include "keyclient/CertStoreAccess.h"

#include <cstdio>
#include <cstring>
#include <string>

// Turns certificates of the "MY" system store into fixed-size text records. Both listing functions
// walk the store, keep certificates whose issuer text holds the authority's name and let
// FillStoreCertRecord write the record, whose usage text then decides whether the certificate is
// listed. Names are printed one part per line so that GetDnValue can pick single parts. Usage is
// compared byte for byte, so a caller's text must equal one of these literals.
const char kSigningUsage[] = "签名证书";
const char kEncryptionUsage[] = "加密证书";

namespace {

// GetDnValue depends on the CR LF flag, since it finds a part only at the start of a line.
constexpr DWORD kSubjectForm =
    CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_CRLF_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;
constexpr char kSm2Signature[] = "1.2.156.10197.1.501";
constexpr char kAuthorityIssuer[] = "CN=VORT";

// Copies text into a field of size bytes, cut at size - 1.
void CopyField(char* field, size_t size, const std::string& text) {
    // With size 0, size - 1 would wrap to a huge value and the copy would overrun the field.
    if (size == 0) return;
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
    CopyField(field, N, text);
}

// A name as text into a buffer of size bytes (CertNameToStrA cuts what does not fit); false
// when the name gives no text at all.
bool NameText(PCERT_NAME_BLOB name, DWORD form, char* buf, DWORD size) {
    buf[0] = '\0';
    return CertNameToStrA(X509_ASN_ENCODING, name, form, buf, size) != 0;
}

std::string LocalTimeText(const FILETIME& utc) {
    FILETIME local{};
    SYSTEMTIME t{};
    // An empty text makes the reminder skip the certificate, because its parser wants six numbers.
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &t)) return std::string();
    char text[64];
    // Month and day are not padded, as in "2031-3-7 09:05:00"; ReadLocalTime in CertReminder.cpp
    // parses this layout, so both must change together.
    std::snprintf(text, sizeof text, "%d-%d-%d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    return text;
}

// The serial number is kept least significant byte first.
std::string SerialText(const CRYPT_INTEGER_BLOB& serial) {
    std::string text;
    char hex[4];
    // The index is unsigned, so the loop counts from cbData down to 1 and reads i - 1. Bytes 01 0A
    // give "0A 01 ", with a blank at the end.
    for (DWORD i = serial.cbData; i > 0; --i) {
        std::snprintf(hex, sizeof hex, "%02X ", serial.pbData[i - 1]);
        text += hex;
    }
    return text;
}

std::string SilentProviderName(PCCERT_CONTEXT cert) {
    HCRYPTPROV prov = 0;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
    // The silent flag makes a provider that would have to show a window fail instead, which leaves
    // the name empty.
    if (!CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &prov, &keySpec, &callerFree))
        return std::string();
    char name[512] = {};
    DWORD size = sizeof name;
    std::string text;
    if (CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0))
        text.assign(name, strnlen(name, sizeof name));
    if (callerFree) CryptReleaseContext(prov, 0);
    return text;
}

}  // namespace

void GetDnValue(const char* name, const char* prefix, char* out, size_t outSize) {
    if (out == nullptr || outSize == 0) return;
    out[0] = '\0';
    if (name == nullptr || prefix == nullptr || *prefix == '\0') return;
    // A CR LF before the text lets the first line match as every other does.
    const std::string text = std::string("\r\n") + name + "\r\n";
    // Anchoring at a line start keeps "O=" from matching inside a value such as "CN=FOO=1". For
    // "C=CN", CR LF, "O=Test" and prefix "O=", at is 6, from is 10 and the CR LF added at the end
    // stops the value after 4 characters. The first match wins.
    const size_t at = text.find(std::string("\r\n") + prefix);
    if (at == std::string::npos) return;
    const size_t from = at + 2 + std::strlen(prefix);
    CopyField(out, outSize, text.substr(from, text.find("\r\n", from) - from));
}

int FillStoreCertRecord(PCCERT_CONTEXT cert, StoreCertRecord* record) {
    std::memset(record, 0, sizeof *record);
    PCERT_INFO info = cert->pCertInfo;
    char name[1024];
    // An early return leaves the usage empty, so the listing functions, which ignore the result,
    // still drop the certificate when they compare usages.
    if (!NameText(&info->Subject, kSubjectForm, name, sizeof name)) return 0;
    GetDnValue(name, "C=", record->country, sizeof record->country);
    GetDnValue(name, "OU=", record->unit, sizeof record->unit);
    GetDnValue(name, "O=", record->organisation, sizeof record->organisation);
    GetDnValue(name, "CN=", record->commonName, sizeof record->commonName);
    if (!NameText(&info->Issuer, kSubjectForm, name, sizeof name)) return 0;
    GetDnValue(name, "CN=", record->issuerCommonName, sizeof record->issuerCommonName);
    CopyField(record->validTo, LocalTimeText(info->NotAfter));
    CopyField(record->validFrom, LocalTimeText(info->NotBefore));
    CopyField(record->serial, SerialText(info->SerialNumber));
    const std::string oid = info->SignatureAlgorithm.pszObjId ? info->SignatureAlgorithm.pszObjId : "";
    CopyField(record->signatureAlgorithm, oid);
    CopyField(record->algorithm, oid == kSm2Signature ? "SM2" : "RSA");
    // Stays 0 when the certificate states no key usage, which then counts as signing. Either
    // encipherment bit outweighs a signature bit: 0xA0 gives encryption, 0xC0 signing.
    BYTE usage = 0;
    CertGetIntendedKeyUsage(X509_ASN_ENCODING, info, &usage, 1);
    CopyField(record->usage, (usage & (CERT_KEY_ENCIPHERMENT_KEY_USAGE | CERT_DATA_ENCIPHERMENT_KEY_USAGE)) != 0
                                 ? kEncryptionUsage
                                 : kSigningUsage);
    CopyField(record->cspName, SilentProviderName(cert));
    return 1;
}

bool EnumVortCertsByUsage(const char* usage, StoreCertRecord* records, int capacity, int* code, int* count) {
    *code = 0;
    *count = 0;
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    if (my == nullptr) {
        *code = kStoreOpenFailed;
        return false;
    }
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(my, cert)) != nullptr) {
        // Enumeration goes on when the array is full because each call frees the context passed
        // in; leaving the loop early would keep the last one open.
        if (*count >= capacity) continue;
        char issuer[512], subject[512];
        NameText(&cert->pCertInfo->Issuer, CERT_X500_NAME_STR, issuer, sizeof issuer);
        NameText(&cert->pCertInfo->Subject, CERT_X500_NAME_STR, subject, sizeof subject);
        // Equal subject and issuer mean a self-issued certificate, such as the authority's own.
        // Both texts need the same form for this comparison.
        if (std::strstr(issuer, kAuthorityIssuer) == nullptr || std::strcmp(subject, issuer) == 0) continue;
        // A record of another usage is overwritten by the next certificate.
        StoreCertRecord& r = records[*count];
        FillStoreCertRecord(cert, &r);
        if (usage != nullptr && std::strcmp(r.usage, usage) == 0) ++*count;
    }
    CertCloseStore(my, 0);
    return true;
}

std::vector<ReminderCertItem> ListVortSigningCerts() {
    std::vector<ReminderCertItem> items;
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    if (my == nullptr) return items;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(my, cert)) != nullptr) {
        ReminderCertItem item;
        std::memset(&item, 0, sizeof item);
        NameText(&cert->pCertInfo->Issuer, CERT_X500_NAME_STR, item.issuer, sizeof item.issuer);
        if (std::strstr(item.issuer, kAuthorityIssuer) == nullptr) continue;
        FillStoreCertRecord(cert, &item.record);
        // Printed without CR LF, since CertReminderText puts the subject into a single line.
        NameText(&cert->pCertInfo->Subject, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, item.subject,
                 sizeof item.subject);
        if (std::strcmp(item.record.usage, kSigningUsage) == 0) items.push_back(item);
    }
    CertCloseStore(my, 0);
    return items;
}

void ReleaseStoreObjects(HCERTSTORE store, PCCERT_CONTEXT cert, HCERTSTORE forceClose, HCERTSTORE other) {
    if (other != nullptr) CertCloseStore(other, 0);
    // The forced close frees the store's contexts even if still held, so cert, released after it,
    // must not come from this store.
    if (forceClose != nullptr) CertCloseStore(forceClose, CERT_CLOSE_STORE_FORCE_FLAG);
    if (cert != nullptr) CertFreeCertificateContext(cert);
    if (store != nullptr) CertCloseStore(store, 0);
}
