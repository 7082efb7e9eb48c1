// CryptoAPI name strings to names, the Ex form of object encoding with the structure types that
// certificate requests are built from, signing a to-be-signed structure, and PFX export.
// Included by <wincrypt.h> after the certificate section. Values and structure layouts are those
// of the documented Windows interface.
#pragma once

// ---- Structure types of CryptEncodeObject(Ex) ------------------------------------------------
#define X509_CERT_REQUEST_TO_BE_SIGNED ((LPCSTR)4)
// OpenSSL names a type X509_EXTENSIONS too: as with X509_NAME, the structure number takes that
// name only in code built with VORT_WINCRYPT_X509_NAME; X509_EXTENSIONS_STRUCT is the same number.
#define X509_EXTENSIONS_STRUCT ((LPCSTR)5)
#if defined(VORT_WINCRYPT_X509_NAME) && !defined(X509_EXTENSIONS)
#define X509_EXTENSIONS X509_EXTENSIONS_STRUCT
#endif
#define X509_UNICODE_NAME_VALUE ((LPCSTR)24)
#define X509_BITS ((LPCSTR)26)
#define X509_MULTI_BYTE_INTEGER ((LPCSTR)28)
#define X509_SEQUENCE_OF_ANY ((LPCSTR)34)

#define szOID_RSA_SHA1RSA "1.2.840.113549.1.1.5"
#define szOID_RSA_MD5RSA "1.2.840.113549.1.1.4"
#define szOID_RSA_SHA256RSA "1.2.840.113549.1.1.11"
#define szOID_RSA_certExtensions "1.2.840.113549.1.9.14"
#define szOID_CERT_EXTENSIONS "1.3.6.1.4.1.311.2.1.14"
#define szOID_ENROLL_CERTTYPE_EXTENSION "1.3.6.1.4.1.311.20.2"

#define CERT_REQUEST_V1 0

// PKCS#10 certificationRequestInfo: the subject as its DER encoding, attribute values as DER.
typedef struct _CERT_REQUEST_INFO {
    DWORD dwVersion;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    DWORD cAttribute;
    PCRYPT_ATTRIBUTE rgAttribute;
} CERT_REQUEST_INFO, *PCERT_REQUEST_INFO;

typedef struct _CERT_EXTENSIONS {
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
} CERT_EXTENSIONS, *PCERT_EXTENSIONS;

// X509_UNICODE_NAME_VALUE: Value.pbData points at UTF-16 text; Value.cbData is its length in
// bytes, 0 for text up to its terminating zero.
typedef struct _CERT_NAME_VALUE {
    DWORD dwValueType;
    CERT_RDN_VALUE_BLOB Value;
} CERT_NAME_VALUE, *PCERT_NAME_VALUE;

typedef struct _CRYPT_SEQUENCE_OF_ANY {
    DWORD cValue;
    PCRYPT_DER_BLOB rgValue;
} CRYPT_SEQUENCE_OF_ANY, *PCRYPT_SEQUENCE_OF_ANY;

typedef void* (WINAPI* PFN_CRYPT_ALLOC)(size_t cbSize);
typedef void(WINAPI* PFN_CRYPT_FREE)(void* pv);
typedef struct _CRYPT_ENCODE_PARA {
    DWORD cbSize;
    PFN_CRYPT_ALLOC pfnAlloc;
    PFN_CRYPT_FREE pfnFree;
} CRYPT_ENCODE_PARA, *PCRYPT_ENCODE_PARA;

// With CRYPT_ENCODE_ALLOC_FLAG, pvEncoded receives a BYTE* from LocalAlloc (or the allocator of
// pEncodePara), which the caller frees with LocalFree (or its own free).
BOOL WINAPI CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                                DWORD dwFlags, PCRYPT_ENCODE_PARA pEncodePara, void* pvEncoded, DWORD* pcbEncoded);

// ---- Name strings to names ---------------------------------------------------------------------
// Items "key=value", the key an X.500 short name (CN, O, OU, C, L, S, ST, STREET, T, G, I, SN,
// SERIALNUMBER, E, DC, UID) or a dotted OID (optionally "OID." before it). Separators: "," and ";"
// (or only the one that a COMMA, SEMICOLON or CRLF flag names); "+" joins values of one RDN unless
// CERT_NAME_STR_NO_PLUS_FLAG; values may be quoted unless CERT_NAME_STR_NO_QUOTING_FLAG. Value
// types: PrintableString where the characters allow, IA5String for E and DC, else BMPString, or
// UTF8String with CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG. CERT_NAME_STR_REVERSE_FLAG encodes the
// RDNs in the reverse of their text order (the values of one RDN stay together).
BOOL WINAPI CertStrToNameW(DWORD dwCertEncodingType, LPCWSTR pszX500, DWORD dwStrType, void* pvReserved,
                           BYTE* pbEncoded, DWORD* pcbEncoded, LPCWSTR* ppszError);

// ---- Signing --------------------------------------------------------------------------------
// Encodes the structure, signs it with the container's key of dwKeySpec and writes the signed
// SEQUENCE { toBeSigned, algorithm, signature }. Signature algorithms: sha1RSA, md5RSA,
// sha256RSA, and the SHA-1 hash identifier (signed as sha1RSA, written as given).
BOOL WINAPI CryptSignAndEncodeCertificate(HCRYPTPROV hCryptProvOrNCryptKey, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                          LPCSTR lpszStructType, const void* pvStructInfo,
                                          PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm, const void* pvHashAuxInfo,
                                          BYTE* pbEncoded, DWORD* pcbEncoded);

// ---- PFX export ---------------------------------------------------------------------------------
// The store's certificates and, with EXPORT_PRIVATE_KEYS, the RSA keys that their key-provider
// property names, as one PKCS#12 image under the password (OpenSSL 3's default PBES2/AES and
// SHA-256 MAC). A key that cannot be exported is left out, or fails the export with its error when
// REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY is given.
#define REPORT_NO_PRIVATE_KEY 0x0001
#define REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY 0x0002
#define EXPORT_PRIVATE_KEYS 0x0004
BOOL WINAPI PFXExportCertStoreEx(HCERTSTORE hStore, CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, void* pvReserved,
                                 DWORD dwFlags);
