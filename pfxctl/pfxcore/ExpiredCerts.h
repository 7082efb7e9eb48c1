// The authority's certificates whose validity has ended, as the file-certificate control, the tax
// PFX installer and the root-certificate repair clear them from a store. A certificate is the
// authority's when its issuer's first common name is "VORT". Only what has ended goes: one with
// hours left is kept.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>

namespace pfxcore {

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
