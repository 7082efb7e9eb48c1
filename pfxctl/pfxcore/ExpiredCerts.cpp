// Deletion of the authority's ended certificates (see ExpiredCerts.h).
#include "ExpiredCerts.h"

#include <vector>

namespace pfxcore {

std::string IssuerFirstCommonName(PCCERT_CONTEXT cert) {
    if (cert == nullptr) return {};
    const CERT_NAME_BLOB& name = cert->pCertInfo->Issuer;
    DWORD size = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_NAME_STRUCT, name.pbData, name.cbData, 0, nullptr, &size)) return {};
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
        doomed.push_back(CertDuplicateCertificateContext(c));
    }
    size_t deleted = 0;
    for (PCCERT_CONTEXT d : doomed)
        if (CertDeleteCertificateFromStore(d)) ++deleted;  // frees the context either way
    return deleted;
}

}  // namespace pfxcore
