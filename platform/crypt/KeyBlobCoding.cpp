// CryptDecodeObjectEx, and the RSA_CSP_PUBLICKEYBLOB decoder: a DER RSAPublicKey turned into a
// PUBLICKEYBLOB (BLOBHEADER with CALG_RSA_KEYX, RSAPUBKEY "RSA1", modulus least significant
// byte first).
#include "SessionKey.h"

#include <cstring>

using namespace vort::crypt;

namespace vort::crypt {

// Decodes DER structures into the caller's buffer or into one allocated for the caller. The RSA
// decoder parses the key, builds the blob in local memory and leaves the size handling to CopyOut.
// The extended call passes plain requests on to CryptDecodeObject; to allocate, it runs that
// decoder twice, once for the size and once to fill the block.
BOOL DecodeRsaCspPublicKeyBlob(const BYTE* in, DWORD inLen, DWORD flags, void* info, DWORD* infoLen) {
    if (!in || inLen == 0) return Fail(CRYPT_E_ASN1_EOD);
    RsaPublicKey pub;
    if (!ParseRsaPublicKeyDer(in, inLen, pub)) return Fail(CRYPT_E_ASN1_BADTAG);
    Bytes blob;
    if (PublicKeyBlob(pub, CALG_RSA_KEYX, blob)) return Fail(CRYPT_E_ASN1_CORRUPT);
    return CopyOut(blob.data(), blob.size(), static_cast<BYTE*>(info), infoLen);
}

}  // namespace vort::crypt

BOOL WINAPI CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                                DWORD cbEncoded, DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara, void* pvStructInfo,
                                DWORD* pcbStructInfo) {
    if (!pcbStructInfo) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The decoders copy what they keep, so the no-copy flag changes nothing.
    DWORD flags = dwFlags & ~static_cast<DWORD>(CRYPT_DECODE_NOCOPY_FLAG | CRYPT_DECODE_ALLOC_FLAG);
    if (!(dwFlags & CRYPT_DECODE_ALLOC_FLAG))
        return CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, flags, pvStructInfo,
                                 pcbStructInfo);
    // With the allocation flag this argument is the address of a pointer that receives the block,
    // so it cannot be null.
    if (!pvStructInfo) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    DWORD size = 0;
    if (!CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, flags, nullptr, &size))
        return FALSE;
    // cbSize is tested before pfnAlloc is read, as a shorter structure may not contain that field.
    bool own = pDecodePara && pDecodePara->cbSize >= sizeof(CRYPT_DECODE_PARA) && pDecodePara->pfnAlloc;
    void* buf = own ? pDecodePara->pfnAlloc(size) : LocalAlloc(LPTR, size);
    if (!buf) return Fail(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    if (!CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, flags, buf, &size)) {
        // The error is saved first because freeing the block may overwrite it.
        DWORD err = GetLastError();
        if (own && pDecodePara->pfnFree) pDecodePara->pfnFree(buf);
        else if (!own) LocalFree(buf);
        return Fail(err);
    }
    *static_cast<void**>(pvStructInfo) = buf;
    *pcbStructInfo = size;
    return TRUE;
}
