// Decoders of the certificate structures that callers read through CryptDecodeObject (names,
// basic constraints), and the attribute-value conversions that name texts share with them.
#pragma once

#include <wincrypt.h>

#include "CertDer.h"

#include <string>

namespace vort::crypt::cert {

// An attribute value in its decoded form (see CERT_RDN_ATTR): the value type and the bytes the
// platform hands out for it. False with a CRYPT_E_ASN1_* code in *err when the value is malformed.
bool DecodeRdnValue(const certder::Tlv& value, DWORD& type, certder::Bytes& out, DWORD* err);

// Reads the one element of the given tag that fills the input; false with CRYPT_E_ASN1_EOD (empty
// or cut), CRYPT_E_ASN1_BADTAG (another tag) or CRYPT_E_ASN1_CORRUPT in *err.
bool ReadWhole(const BYTE* in, DWORD inLen, uint8_t tag, certder::Tlv& out, DWORD* err);

// Text of a decoded value in the ANSI code page; empty for an encoded blob or an octet string.
std::string RdnValueToAnsi(DWORD type, const BYTE* p, size_t n);

// True for the value types that carry characters.
inline bool IsRdnTextType(DWORD type) { return type >= CERT_RDN_NUMERIC_STRING && type <= CERT_RDN_UTF8_STRING; }

// CryptDecodeObject coders: X509_NAME, X509_BASIC_CONSTRAINTS, X509_BASIC_CONSTRAINTS2.
BOOL DecodeNameInfo(const BYTE* in, DWORD inLen, DWORD flags, void* info, DWORD* infoLen);
BOOL DecodeBasicConstraints(const BYTE* in, DWORD inLen, DWORD flags, void* info, DWORD* infoLen);
BOOL DecodeBasicConstraints2(const BYTE* in, DWORD inLen, DWORD flags, void* info, DWORD* infoLen);
// X509_CRL_DIST_POINTS: CRL_DIST_POINTS_INFO.
BOOL DecodeCrlDistPoints(const BYTE* in, DWORD inLen, DWORD flags, void* info, DWORD* infoLen);

}  // namespace vort::crypt::cert
