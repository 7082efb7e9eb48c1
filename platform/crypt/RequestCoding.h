// Encoders of the structures that certificate requests are built from (CryptEncodeObject(Ex)
// coders of ObjectCoding.cpp).
#pragma once

#include <wincrypt.h>

namespace vort::crypt::req {

BOOL EncodeRequestToBeSigned(const void* info, BYTE* out, DWORD* outLen);  // X509_CERT_REQUEST_TO_BE_SIGNED
BOOL EncodeExtensions(const void* info, BYTE* out, DWORD* outLen);         // X509_EXTENSIONS
BOOL EncodeUnicodeNameValue(const void* info, BYTE* out, DWORD* outLen);   // X509_UNICODE_NAME_VALUE
BOOL EncodeBits(const void* info, BYTE* out, DWORD* outLen);               // X509_BITS
BOOL EncodeMultiByteInteger(const void* info, BYTE* out, DWORD* outLen);   // X509_MULTI_BYTE_INTEGER
BOOL EncodeSequenceOfAny(const void* info, BYTE* out, DWORD* outLen);      // X509_SEQUENCE_OF_ANY

}  // namespace vort::crypt::req
