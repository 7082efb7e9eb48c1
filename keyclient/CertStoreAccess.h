// The client's reading of the current user's certificate stores: the authority's certificates of
// "MY" described in fixed records of texts in the system code page. Every text is cut to its
// field's width less one, so it stays zero-terminated and is never written past.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <vector>

// The store "MY" cannot be opened (EnumVortCertsByUsage's code).
inline constexpr int kStoreOpenFailed = 118;

// One certificate as texts; FillStoreCertRecord zeroes it before filling it.
struct StoreCertRecord {
    char country[260];             // subject "C=" value
    char unit[260];                // subject "OU=" value
    char organisation[260];        // subject "O=" value
    char commonName[260];          // subject "CN=" value
    char validFrom[260];           // start of validity, local time, "%d-%d-%d %02d:%02d:%02d"
    char validTo[260];             // end of validity, same form
    char issuerCommonName[260];    // issuer "CN=" value
    char serial[260];              // "%02X " per byte, most significant first
    char signatureAlgorithm[64];   // dotted OID
    char algorithm[16];            // "SM2" or "RSA"
    char usage[16];                // "加密证书" or "签名证书"
    char cspName[512];             // provider of the private key when it opens silently
};

// A record with the issuer and subject names as the reminder shows them.
struct ReminderCertItem {
    StoreCertRecord record;
    char issuer[260];    // X.500 form
    char subject[260];   // X.500 form, relative names in reverse order
    char reserved[260];  // stays zero
};

// The usage texts of a record.
extern const char kSigningUsage[];     // "签名证书"
extern const char kEncryptionUsage[];  // "加密证书"

// Describes the certificate; 1, or 0 when a name cannot be turned into text (the record then
// stays as far as it was filled).
int FillStoreCertRecord(PCCERT_CONTEXT cert, StoreCertRecord* record);

// The value of the first relative name "prefix" (such as "CN=") in a name text of one relative
// name per line (CR LF), into out (outSize bytes, always terminated); empty when not there.
void GetDnValue(const char* name, const char* prefix, char* out, size_t outSize);

// Records of the certificates in "MY" issued by the authority (issuer text containing
// "CN=VORT"), not self-issued, whose usage text equals usage, into records (capacity of them).
// Sets code and count to 0 first; false with code 118 when "MY" cannot be opened.
bool EnumVortCertsByUsage(const char* usage, StoreCertRecord* records, int capacity, int* code, int* count);

// The authority's signing certificates in "MY" with their name texts (self-issued ones too);
// empty when "MY" cannot be opened.
std::vector<ReminderCertItem> ListVortSigningCerts();

// Closes other, force-closes forceClose, frees cert and closes store, skipping those not given.
void ReleaseStoreObjects(HCERTSTORE store, PCCERT_CONTEXT cert, HCERTSTORE forceClose, HCERTSTORE other);
