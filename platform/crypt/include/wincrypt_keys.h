// CryptoAPI session keys, symmetric ciphers, MACs, password-derived keys, RSA encryption and the
// extended object decoder. Included by wincrypt.h.
#pragma once

#ifndef KP_EFFECTIVE_KEYLEN
#define KP_EFFECTIVE_KEYLEN 19
#endif

// CryptImportKey flag: a PLAINTEXTKEYBLOB of an HMAC key may be longer than a cipher key.
#define CRYPT_IPSEC_HMAC_KEY 0x00000100

// SIMPLEBLOB: BLOBHEADER, the ALG_ID of the exchange key, then the session key wrapped with
// PKCS #1 v1.5 (block type 2), least significant byte first.
// PLAINTEXTKEYBLOB: BLOBHEADER, the key length in bytes (DWORD), then the key bytes.

BOOL WINAPI CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                         DWORD* pdwDataLen, DWORD dwBufLen);
BOOL WINAPI CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags,
                           HCRYPTKEY* phKey);

typedef LPVOID(WINAPI* PFN_CRYPT_ALLOC)(size_t cbSize);
typedef VOID(WINAPI* PFN_CRYPT_FREE)(LPVOID pv);

typedef struct _CRYPT_DECODE_PARA {
    DWORD cbSize;
    PFN_CRYPT_ALLOC pfnAlloc;
    PFN_CRYPT_FREE pfnFree;
} CRYPT_DECODE_PARA, *PCRYPT_DECODE_PARA;

// As CryptDecodeObject; with CRYPT_DECODE_ALLOC_FLAG the result is allocated (LocalAlloc, or the
// allocator of pDecodePara) and its address stored at pvStructInfo.
BOOL WINAPI CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                                DWORD cbEncoded, DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara,
                                void* pvStructInfo, DWORD* pcbStructInfo);
