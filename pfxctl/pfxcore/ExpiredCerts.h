// The authority's certificates whose validity has ended, as the file-certificate control, the tax
// PFX installer and the root-certificate repair clear them from a store; and the name and date
// texts that the control and the certificate manager show. A certificate is the
// authority's when its issuer's first common name is "VORT". Only what has ended goes: one with
// hours left is kept.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>

namespace pfxcore {

// A certificate name as CertNameToStrA gives it with the flags, cut at max bytes.
std::string CertNameText(const CERT_NAME_BLOB& name, DWORD flags, size_t max);
// A UTC time as the local date "%04d-%02d-%02d"; empty when it cannot be converted.
std::string LocalDateText(const FILETIME& utc);
// The first common name (2.5.4.3) of the issuer as text in the system code page; empty when none.
std::string IssuerFirstCommonName(PCCERT_CONTEXT cert);
// Whether the certificate's NotAfter lies before now.
bool ValidityEnded(PCCERT_CONTEXT cert);
// Deletes from the open store every certificate of the authority whose validity has ended; with
// selfSignedOnly only those whose issuer name equals their subject name (the roots). Duplicates
// are collected first and deleted after the walk; a deletion that fails or that the user refuses
// is passed over. Returns the number deleted.
size_t DeleteEndedVortCerts(HCERTSTORE store, bool selfSignedOnly);

}  // namespace pfxcore
