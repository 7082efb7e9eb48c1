// The authority's certificates of the user's "MY" store as the control works with them: the
// selection list (machine-bound software certificates), the fields read of one certificate, the
// deletions and the signature. Texts are in the system code page.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <functional>
#include <string>
#include <vector>

namespace pfxctl {

// One entry of the selection list; every text is as long as its data.
struct CertListRecord {
    std::string issuer, notBefore, notAfter, displayName;
    long algClass = 0;
    long usage = 1;
    std::string csp, base64, serial, taxNumber;
};

struct CertInfoRecord {
    std::string displayName, serial, notBefore, notAfter, subject, issuer;
    long algClass = 0;
};

inline constexpr const char* kTaxNumberOid = "1.2.86.11.7.5";
inline constexpr const char* kDiskSerialOid = "1.2.156.20160701";
inline constexpr const char* kAdapterOid = "1.2.156.20160702";
inline constexpr size_t kMaxOffered = 19;

std::string CertSerialText(PCCERT_CONTEXT cert);
std::string GetCertCspName(PCCERT_CONTEXT cert);
// Only for a certificate with a key-provider property.
std::string GetCertExtensionText(PCCERT_CONTEXT cert, const char* oid);
std::string IssuerFirstCommonName(PCCERT_CONTEXT cert);
CertInfoRecord FillCertInfoRecord(const std::string& base64);
long GetCertDaysLeft(PCCERT_CONTEXT cert);

// The list the dialog offers, in store order (at most 19).
std::vector<CertListRecord> CollectSelectableCerts();
std::string FindExtensionBySerial(const std::string& serial, const std::string& oid);

// 0 done, 1 "MY" not opened.
long DeleteExpiredVortCerts();
// Asked with the certificates about to be deleted (at least one) before any is: false keeps them all.
using ConfirmDeletion = std::function<bool(const std::vector<PCCERT_CONTEXT>&)>;
// Asked with the certificate found before it signs: false signs nothing.
using ConfirmSigner = std::function<bool(PCCERT_CONTEXT)>;

// 0 done, 1 "MY" not opened or the deletion not confirmed, -1 for an empty OID or value (nothing
// deleted).
long PurgeByExtension(const std::string& oid, const std::string& value, const ConfirmDeletion& confirm = {});
// 0 done, 1 "MY" not opened or the deletion not confirmed, -1 for an empty serial text.
long PurgeBySerial(const std::string& serial, const ConfirmDeletion& confirm = {});

// 0 signed (signature = Base64 of the PKCS#7), -1 no certificate, 768 "MY" not opened, -2/-3 failed
// (-2 also when the signer is not confirmed). `touched` tells whether a certificate was reached and
// confirmed (the signature text is then replaced).
long SignWithMatchingCert(const std::string& base64Cert, const std::string& source, std::string& signature,
                          bool& touched, const ConfirmSigner& confirm = {});

}  // namespace pfxctl
