// certadmin's view of the user's "MY" store: the authority's certificates (the issuer's name text
// contains "CN=VORT" and differs from the subject's, so roots are left out) as entries of one
// kind, signing (2) or encryption (1), at most 32 of a kind, the first ones found.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

namespace certadmin {

enum CertKind { kEncryption = 1, kSigning = 2 };
inline constexpr size_t kMaxPerKind = 32;
inline constexpr const char* kTaxNumberOid = "1.2.86.11.7.5";

// One listed certificate. Texts are in the system code page.
struct CertEntry {
    int kind = kSigning;
    std::string owner;                // the subject's common name, at most 259 characters
    std::string validFrom, validTo;   // local dates, "%04d-%02d-%02d"
    std::string issuer;               // after the first "CN=" of the issuer's name text
    std::string serialText;           // "%02X " per byte, most significant first
    std::vector<unsigned char> der;   // the whole encoding, as long as it is
    std::string taxNumber;            // extension 1.2.86.11.7.5, at most 255 bytes
};

// The entry of one certificate (whatever its issuer).
CertEntry MakeEntry(PCCERT_CONTEXT cert);
// The authority's certificates of the kind in "MY", in store order; none when it cannot be opened.
std::vector<CertEntry> ScanStore(int kind);
// "2016-08-05" -> "2016年08月05日" (UTF-8); a text without two "-" stays as it is.
std::string DateChinese(const std::string& ymd);
// A name (UTF-8) without the characters a file name may not hold (path separators and control
// characters included); UTF-8 keeps every byte of a multi-byte character above 0x7F.
std::string FileNameOf(const std::string& owner);

}  // namespace certadmin
