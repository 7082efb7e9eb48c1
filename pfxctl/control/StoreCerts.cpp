// Store certificates of the control. A certificate is the authority's when its issuer's first
// common name is "VORT"; the list also asks for "CN=VORT" in the issuer text, as the pages expect.
// Deletions collect duplicates first and delete after the walk, so the walk never loses its place.
#include "StoreCerts.h"

#include <cstring>
#include <ctime>

#include "MachineId.h"
#include "ExpiredCerts.h"
#include "PfxImport.h"
#include "cryptoClass/CryptMessage.h"
#include "tokenapi/keyaccess/Base64.h"

namespace pfxctl {

namespace {

// Reads, selects, deletes and signs with certificates of the current user's "MY" store. Each store
// operation opens the store itself and closes it before returning, so no handle or certificate
// context is shared between calls and results leave as plain text or numbers. The two purges
// differ in their match test and share DeleteMatching; the selection list filters the store and
// then fills each entry through FillCertInfoRecord from the certificate's own Base64. Signing
// takes a certificate as Base64, looks up its installed copy and signs with that one, because the
// given text carries no link to a private key.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr const char* kSm3WithSm2 = "1.2.156.10197.1.501";
// A FILETIME counts units of 100 nanoseconds, so a day is 86,400 seconds times 10,000,000.
constexpr int64_t kTicksPerDay = 864000000000LL;

HCERTSTORE OpenMy() { return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY"); }

// The 511-byte cut also limits the searches for "CN=VORT" made on this text: an issuer part beyond
// that point is not seen.
std::string NameText(const CERT_NAME_BLOB* name) { return pfxcore::CertNameText(*name, CERT_X500_NAME_STR, 511); }

std::string DateText(const FILETIME& utc) { return pfxcore::LocalDateText(utc); }

std::string Base64Of(const BYTE* data, DWORD size) {
    long n = 0;
    // The first call, without a buffer, asks for the length; the second fills the buffer and
    // reports the length again, to which the string is trimmed. A failed or empty first answer
    // gives an empty text.
    if (Base64Encode(data, static_cast<long>(size), nullptr, &n) != 0 || n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    Base64Encode(data, static_cast<long>(size), out.data(), &n);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Returns null for empty text, for text that does not decode and for bytes that are no
// certificate. The context holds its own copy of the encoded bytes, so the local buffer may go;
// the caller must free the context.
PCCERT_CONTEXT DecodeBase64Cert(const std::string& base64) {
    long n = static_cast<long>(base64.size());
    if (n <= 0) return nullptr;
    std::vector<unsigned char> der(base64.size());
    if (Base64Decode(base64.data(), n, der.data(), &n) != 0 || n <= 0) return nullptr;
    return CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(n));
}

bool IsVort(PCCERT_CONTEXT c) { return IssuerFirstCommonName(c) == "VORT"; }

// Collects, then deletes, the store's certificates that `match` takes.
template <class Match>
long DeleteMatching(Match match, const ConfirmDeletion& confirm) {
    HCERTSTORE my = OpenMy();
    if (my == nullptr) return 1;
    std::vector<PCCERT_CONTEXT> doomed;
    PCCERT_CONTEXT c = nullptr;
    // Each enumeration call frees the context passed to it, so a match has to be duplicated to
    // outlive the step.
    while ((c = CertEnumCertificatesInStore(my, c)) != nullptr)
        if (match(c)) doomed.push_back(CertDuplicateCertificateContext(c));
    long result = 0;
    // The question is put only when something matched and a callback was given. With no match the
    // function returns 0 without asking.
    if (!doomed.empty() && confirm && !confirm(doomed)) {
        for (PCCERT_CONTEXT d : doomed) CertFreeCertificateContext(d);
        result = 1;
    } else {
        for (PCCERT_CONTEXT d : doomed) CertDeleteCertificateFromStore(d);  // frees the context
    }
    CertCloseStore(my, 0);
    return result;
}

}  // namespace

// Two lowercase digits per byte with leading zeros kept: stored bytes 0A 01 become "010a". The
// searches by serial compare this text exactly, so "10a" or "010A" would not match.
std::string CertSerialText(PCCERT_CONTEXT cert) {
    std::string text;
    const CRYPT_INTEGER_BLOB& sn = cert->pCertInfo->SerialNumber;
    char hex[3];
    for (DWORD i = sn.cbData; i > 0; --i) {  // CryptoAPI keeps it least significant byte first
        std::snprintf(hex, sizeof hex, "%02x", sn.pbData[i - 1]);
        text += hex;
    }
    return text;
}

std::string GetCertCspName(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) || size == 0) return {};
    // The property is a structure with pointers, followed by the strings they point to. Whole
    // 64-bit words give it the alignment it needs: 50 bytes take 7 words.
    std::vector<uint64_t> buf((size + 7) / 8);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) return {};
    return pfxcore::NarrowText(reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data())->pwszProvName);
}

// The first query checks just that the key-provider property exists; its contents are not used. A
// certificate without it yields the same empty text as one without the extension.
std::string GetCertExtensionText(PCCERT_CONTEXT cert, const char* oid) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return {};
    return pfxcore::ExtensionText(cert, oid);
}

std::string IssuerFirstCommonName(PCCERT_CONTEXT cert) { return pfxcore::IssuerFirstCommonName(cert); }

CertInfoRecord FillCertInfoRecord(const std::string& base64) {
    CertInfoRecord r;
    PCCERT_CONTEXT c = DecodeBase64Cert(base64);
    if (c == nullptr) return r;
    char name[512] = {};
    CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
    r.displayName = name;
    r.serial = CertSerialText(c);
    r.notBefore = DateText(c->pCertInfo->NotBefore);
    r.notAfter = DateText(c->pCertInfo->NotAfter);
    r.subject = NameText(&c->pCertInfo->Subject);
    r.issuer = NameText(&c->pCertInfo->Issuer);
    // algClass stays 0 for any other issuer. For a matching one it is 2 when the signature
    // algorithm is kSm3WithSm2 and 1 otherwise.
    if (r.issuer.find("CN=VORT") != std::string::npos) {
        const char* alg = c->pCertInfo->SignatureAlgorithm.pszObjId;
        r.algClass = alg != nullptr && std::strcmp(alg, kSm3WithSm2) == 0 ? 2 : 1;
    }
    CertFreeCertificateContext(c);
    return r;
}

// The division drops the fraction towards zero: 36 hours left give 1, 12 hours left or 12 hours
// past give 0, and 36 hours past give -1. So 0 does not tell whether the certificate has ended,
// and it is also the answer for null.
long GetCertDaysLeft(PCCERT_CONTEXT cert) {
    if (cert == nullptr) return 0;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    auto ticks = [](const FILETIME& f) {
        return static_cast<int64_t>((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
    };
    return static_cast<long>((ticks(cert->pCertInfo->NotAfter) - ticks(now)) / kTicksPerDay);
}

// The filters run in turn: issuer, not self-issued, signing usage, provider, machine binding. An
// unopened store gives an empty list.
std::vector<CertListRecord> CollectSelectableCerts() {
    std::vector<CertListRecord> out;
    HCERTSTORE my = OpenMy();
    if (my == nullptr) return out;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(my, c)) != nullptr) {
        const std::string issuer = NameText(&c->pCertInfo->Issuer);
        if (issuer.find("CN=VORT") == std::string::npos) continue;
        if (issuer == NameText(&c->pCertInfo->Subject)) continue;
        BYTE usage[2] = {};
        // 0x80 in the first usage byte is the digital-signature bit. A certificate without a key
        // usage extension makes the call fail and is left out as well.
        if (!CertGetIntendedKeyUsage(kEncoding, c->pCertInfo, usage, sizeof usage) || (usage[0] & 0x80) == 0) continue;
        const std::string csp = GetCertCspName(c);
        if (csp.find("Microsoft") == std::string::npos) continue;
        const std::string a = GetCertExtensionText(c, kDiskSerialOid), b = GetCertExtensionText(c, kAdapterOid);
        // A certificate that names neither a disk nor an adapter counts as bound to any machine.
        // Otherwise one matching value is enough, and the adapter is read only when the disk did
        // not settle it.
        bool bound = a.empty() && b.empty();
        if (!bound && !a.empty()) {
            std::string serial;
            ReadDiskSerial(serial);
            // The extension text is not empty here, so a serial that stayed empty cannot match.
            bound = a == serial;
        }
        if (!bound && !b.empty()) {
            std::string mac;
            ReadAdapterMac(mac);
            bound = b == mac;
        }
        if (!bound) continue;
        // Checked after the filters, so the walk stops at the twentieth suitable certificate and
        // not at the twentieth in the store.
        if (out.size() >= kMaxOffered) break;
        CertListRecord r;
        r.base64 = Base64Of(c->pbCertEncoded, c->cbCertEncoded);
        r.csp = csp;
        r.taxNumber = GetCertExtensionText(c, kTaxNumberOid);
        const CertInfoRecord info = FillCertInfoRecord(r.base64);
        r.issuer = info.issuer;
        r.notBefore = info.notBefore;
        r.notAfter = info.notAfter;
        r.displayName = info.displayName;
        r.algClass = info.algClass;
        r.serial = info.serial;
        out.push_back(std::move(r));
    }
    // The enumeration frees its context when it runs to the end; after the break at the limit, the
    // current one is still held and must be freed here.
    if (c != nullptr) CertFreeCertificateContext(c);
    CertCloseStore(my, 0);
    return out;
}

std::string FindExtensionBySerial(const std::string& serial, const std::string& oid) {
    HCERTSTORE my = OpenMy();
    if (my == nullptr) return {};
    std::string text;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(my, c)) != nullptr) {
        if (CertSerialText(c) != serial) continue;
        text = GetCertExtensionText(c, oid.c_str());
        // Leaving the walk early means that no further enumeration call will free this context.
        CertFreeCertificateContext(c);
        break;
    }
    CertCloseStore(my, 0);
    return text;
}

long DeleteExpiredVortCerts() {
    HCERTSTORE my = OpenMy();
    if (my == nullptr) return 1;
    // With false, certificates of the authority that are not self-signed are deleted too.
    pfxcore::DeleteEndedVortCerts(my, false);
    CertCloseStore(my, 0);
    return 0;
}

long PurgeByExtension(const std::string& oid, const std::string& value, const ConfirmDeletion& confirm) {
    if (oid.empty() || value.empty()) return -1;
    // GetCertExtensionText gives empty text for a certificate without a key-provider property, and
    // the value is not empty here, so such certificates are kept.
    return DeleteMatching(
        [&](PCCERT_CONTEXT c) { return IsVort(c) && GetCertExtensionText(c, oid.c_str()) == value; }, confirm);
}

long PurgeBySerial(const std::string& serial, const ConfirmDeletion& confirm) {
    if (serial.empty()) return -1;
    return DeleteMatching([&](PCCERT_CONTEXT c) { return IsVort(c) && CertSerialText(c) == serial; }, confirm);
}

long SignWithMatchingCert(const std::string& base64Cert, const std::string& source, std::string& signature,
                          bool& touched, const ConfirmSigner& confirm) {
    touched = false;
    PCCERT_CONTEXT given = DecodeBase64Cert(base64Cert);
    if (given == nullptr) return -1;
    HCERTSTORE my = OpenMy();
    if (my == nullptr) {
        CertFreeCertificateContext(given);
        return 768;
    }
    // The same issuer and serial: a serial alone may be another issuer's certificate.
    CERT_INFO wanted{};
    // These blobs point into the memory of the given context, which therefore must stay alive
    // until the search is done.
    wanted.Issuer = given->pCertInfo->Issuer;
    wanted.SerialNumber = given->pCertInfo->SerialNumber;
    PCCERT_CONTEXT signer = CertFindCertificateInStore(my, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
    long result = -1;
    if (signer != nullptr && confirm && !confirm(signer)) {
        // A refusal leaves touched false and the caller's signature text as it was.
        result = -2;
        CertFreeCertificateContext(signer);
    } else if (signer != nullptr) {
        // From here on the old signature is gone even if signing fails, and touched tells the
        // caller so.
        touched = true;
        signature.clear();
        CCryptMessage message;
        // SignMessage takes a pointer to non-const bytes, so it gets a copy and the caller's text
        // stays const.
        std::string data = source;
        char md5[] = "1.2.840.113549.2.5";
        // An empty text is refused by the message object with its error code set (-3).
        const int done = message.SignMessage(reinterpret_cast<unsigned char*>(data.data()), data.size(), signer, 1,
                                             md5, nullptr, nullptr, 0);
        if (done != 0 && message.m_pbData != nullptr && message.m_dwDataLen > 0) {
            signature = Base64Of(message.m_pbData, message.m_dwDataLen);
            result = 0;
        } else {
            // A failure with an error code set in the message object gives -3; one without, or a
            // success that left no bytes, gives -2.
            result = message.getErrorCode() != 0 ? -3 : -2;
        }
        CertFreeCertificateContext(signer);
    }
    CertCloseStore(my, 0);
    CertFreeCertificateContext(given);
    return result;
}

}  // namespace pfxctl
