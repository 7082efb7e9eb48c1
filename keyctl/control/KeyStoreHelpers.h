// What the KeyStore object does beside its key stores: the certificate's type and usage read
// through the library's own Cert object, SM2 verification in software of a page's signature, the
// pause before a verification, and Base64 and PIN texts.
#pragma once

#include <windows.h>
#include <objbase.h>

#include "Base64Text.h"
#include "vort/com/TypeInfo.h"

#include <string>
#include <vector>

namespace keyctl {

// A member of a dispatch object by name (locale 1024); arguments in declared order, cleared
// after the call.
HRESULT CallByName(IDispatch* object, const char16_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result);
// A text argument in the system code page; empty when the script gave none.
inline std::string Ansi(BSTR text) { return text != nullptr ? vort::com::AnsiFromBstr(text) : std::string(); }
// A VT_BSTR argument that takes over the text (null: no memory).
inline VARIANT BstrVariant(BSTR text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = text;
    return v;
}
// A VT_BSTR argument holding the text; the callee's VariantClear frees it.
inline VARIANT TextVariant(const std::string& text) { return BstrVariant(vort::com::BstrFromAnsi(text.c_str())); }

// Files travel between a page and the objects as Base64 in BSTRs, several times their size: such
// a text is read straight from its UTF-16 units when they are all ASCII, and a Base64 result is
// written straight into the BSTR, so that no second copy of it is made.
// The bytes of a Base64 text as DecodeBase64Bytes gives them for Ansi(text).
std::vector<unsigned char> DecodeBase64Bstr(BSTR text);
// A BSTR of the Base64 of bytes bytes, which fill hands to the encoder it is given (a
// Base64Encoder<OLECHAR>&) in any pieces; null when it cannot be allocated.
template <class Fill>
BSTR Base64Bstr(size_t bytes, Fill fill) {
    const size_t units = Base64Encoder<OLECHAR>::Length(bytes);
    if (units > 0x3FFFFFF0u) return nullptr;
    BSTR text = SysAllocStringLen(nullptr, static_cast<UINT>(units));
    if (text == nullptr) return nullptr;
    Base64Encoder<OLECHAR> encoder(text);
    fill(encoder);
    encoder.Finish();
    return text;
}
inline BSTR Base64Bstr(const unsigned char* data, size_t length) {
    return Base64Bstr(length, [&](Base64Encoder<OLECHAR>& e) { e.Add(data, length); });
}

struct CertFacts {
    LONG type = 0;          // CertType: 1 RSA, 2 SM2
    LONG usage = 0;         // CertUsage: 2 an encryption certificate
    std::string algorithm;  // CertAlgType: the signature algorithm's OID text
};

// Creates a Cert object by CLSID, sets the text with SetCert and reads CertType, CertUsage and
// CertAlgType, all by name through IDispatch. False when the object cannot be made, does not take
// the text or gives no type or usage (the facts then hold what could be read, or zeros).
bool ReadCertFacts(const std::string& certBase64, CertFacts& facts);

// VerifyData for an SM2 certificate: a 64-byte r ‖ s (Base64) over the text's characters, or over
// its Base64-decoded bytes when opt is 2, with the default user ID.
bool VerifySm2Data(const std::string& text, const std::string& signatureBase64, const std::string& certBase64,
                   LONG opt);
// The same for a page's text; Base64 data (opt 2) in ASCII is hashed as it is decoded, piece by piece.
bool VerifySm2Data(BSTR text, const std::string& signatureBase64, const std::string& certBase64, LONG opt);

// The 64-byte r ‖ s of a Base64 signature text as VerifyData reads it; false for another length.
bool DecodeSm2Signature(const std::string& signatureBase64, unsigned char signature[64]);
// VerifyData's SM2 check of a signature text over data whose e (SM3 with the Z of the point and
// the default user ID) is given.
bool VerifySm2Digest(const unsigned char point[64], const unsigned char e[32], const std::string& signatureBase64);
// The SM2 point of a certificate (Base64 of its DER).
bool PublicPointOf(const std::string& certBase64, unsigned char point[64]);

// SM2VerifyDataB64: 0 verified; 0x2000000e a text that is not Base64; 0x20000009 a signature that
// is not a DER SEQUENCE of two INTEGERs of at most 32 significant bytes, a certificate that does
// not parse, or a signature that does not verify.
LONG VerifySm2DataB64(const std::string& data, LONG dataLength, const std::string& signatureBase64,
                      const std::string& certBase64);

// The verifications wait 100 ms before they start.
void PauseBeforeVerify();

// True when the text holds only Base64 symbols, "=" and white space, and decodes to some bytes.
bool DecodeStrictBase64(const std::string& text, std::vector<unsigned char>& bytes);

}  // namespace keyctl
