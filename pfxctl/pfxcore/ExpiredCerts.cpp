// Deletion of the authority's ended certificates, and the store texts (see ExpiredCerts.h).
#include "ExpiredCerts.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace pfxcore {

// Turns certificate names and times into text and deletes the ended certificates whose issuer is
// "VORT" from a store the caller has opened. DeleteEndedVortCerts combines the issuer and validity
// tests, and the text helpers stand alone, answering with empty text when a conversion fails. The
// functions keep no state between calls, and the store handle stays the caller's to close.
std::string CertNameText(const CERT_NAME_BLOB& name, DWORD flags, size_t max) {
    constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD n = CertNameToStrA(kEncoding, const_cast<CERT_NAME_BLOB*>(&name), flags, nullptr, 0);
    // The count includes the terminating zero, so 1 means an empty name.
    if (n <= 1) return {};
    std::string s(n, '\0');
    CertNameToStrA(kEncoding, const_cast<CERT_NAME_BLOB*>(&name), flags, s.data(), n);
    s.resize(std::min(strnlen(s.c_str(), n), max));
    return s;
}

std::string LocalDateText(const FILETIME& utc) {
    FILETIME local{};
    SYSTEMTIME st{};
    // The day is that of the local time zone: 20:00 UTC is already the next day at UTC+8.
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return {};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", st.wYear, st.wMonth, st.wDay);
    return buf;
}

std::string IssuerFirstCommonName(PCCERT_CONTEXT cert) {
    if (cert == nullptr) return {};
    const CERT_NAME_BLOB& name = cert->pCertInfo->Issuer;
    DWORD size = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_NAME_STRUCT, name.pbData, name.cbData, 0, nullptr, &size)) return {};
    // The decoded name is a structure with pointers into the same buffer, so it needs aligned
    // memory that lives until the value has been converted.
    std::vector<uint64_t> buf((size + 7) / 8);
    auto* info = reinterpret_cast<CERT_NAME_INFO*>(buf.data());
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_NAME_STRUCT, name.pbData, name.cbData, 0, info, &size)) return {};
    PCERT_RDN_ATTR cn = CertFindRDNAttr(szOID_COMMON_NAME, info);
    if (cn == nullptr) return {};
    char text[4096] = {};
    CertRDNValueToStrA(cn->dwValueType, &cn->Value, text, sizeof text);
    return text;
}

bool ValidityEnded(PCCERT_CONTEXT cert) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // The comparison is strict: a certificate whose NotAfter equals the current time has not ended
    // yet.
    return cert != nullptr && CompareFileTime(&cert->pCertInfo->NotAfter, &now) < 0;
}

size_t DeleteEndedVortCerts(HCERTSTORE store, bool selfSignedOnly) {
    if (store == nullptr) return 0;
    std::vector<PCCERT_CONTEXT> doomed;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        if (IssuerFirstCommonName(c) != "VORT" || !ValidityEnded(c)) continue;
        if (selfSignedOnly &&
            !CertCompareCertificateName(X509_ASN_ENCODING, &c->pCertInfo->Issuer, &c->pCertInfo->Subject))
            continue;
        // The walk frees c on its next step, so the list holds its own reference, which the
        // deletion below consumes.
        doomed.push_back(CertDuplicateCertificateContext(c));
    }
    size_t deleted = 0;
    for (PCCERT_CONTEXT d : doomed)
        if (CertDeleteCertificateFromStore(d)) ++deleted;  // frees the context either way
    return deleted;
}

}  // namespace pfxcore
