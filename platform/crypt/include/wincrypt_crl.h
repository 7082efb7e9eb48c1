// CryptoAPI certificate revocation lists: CRL contexts, CRLs in stores, their properties and
// time validity, and the signature check of a signed certificate or CRL encoding.
// Included by <wincrypt_cert.h>. Values and structure layouts are those of the documented Windows
// interface.
#pragma once

typedef struct _CRL_ENTRY {
    CRYPT_INTEGER_BLOB SerialNumber;  // least significant byte first
    FILETIME RevocationDate;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
} CRL_ENTRY, *PCRL_ENTRY;

// Decoded CRL; a CRL without nextUpdate has a zero NextUpdate.
typedef struct _CRL_INFO {
    DWORD dwVersion;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME ThisUpdate;
    FILETIME NextUpdate;
    DWORD cCRLEntry;
    PCRL_ENTRY rgCRLEntry;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
} CRL_INFO, *PCRL_INFO;

typedef struct _CRL_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCrlEncoded;
    DWORD cbCrlEncoded;
    PCRL_INFO pCrlInfo;
    HCERTSTORE hCertStore;
} CRL_CONTEXT, *PCRL_CONTEXT;
typedef const CRL_CONTEXT* PCCRL_CONTEXT;

// Find types of CertFindCRLInStore.
#define CRL_FIND_ANY 0
#define CRL_FIND_ISSUED_BY 1  // pvFindPara: the issuer's PCCERT_CONTEXT (same issuer name)
#define CRL_FIND_EXISTING 2   // pvFindPara: a PCCRL_CONTEXT (same SHA-1 digest)

PCCRL_CONTEXT WINAPI CertCreateCRLContext(DWORD dwCertEncodingType, const BYTE* pbCrlEncoded, DWORD cbCrlEncoded);
PCCRL_CONTEXT WINAPI CertDuplicateCRLContext(PCCRL_CONTEXT pCrlContext);
BOOL WINAPI CertFreeCRLContext(PCCRL_CONTEXT pCrlContext);

// CERT_SHA1_HASH_PROP_ID and CERT_MD5_HASH_PROP_ID, computed on demand; other properties
// CRYPT_E_NOT_FOUND.
BOOL WINAPI CertGetCRLContextProperty(PCCRL_CONTEXT pCrlContext, DWORD dwPropId, void* pvData, DWORD* pcbData);

// CRLs of a store (a system store keeps them in its file).
BOOL WINAPI CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext, DWORD dwAddDisposition,
                                     PCCRL_CONTEXT* ppStoreContext);
BOOL WINAPI CertAddEncodedCRLToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCrlEncoded,
                                     DWORD cbCrlEncoded, DWORD dwAddDisposition, PCCRL_CONTEXT* ppCrlContext);
// Next CRL of the store after pPrevCrlContext (which it frees); null with CRYPT_E_NOT_FOUND at the end.
PCCRL_CONTEXT WINAPI CertFindCRLInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                        DWORD dwFindType, const void* pvFindPara, PCCRL_CONTEXT pPrevCrlContext);
PCCRL_CONTEXT WINAPI CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext);
// Takes the CRL out of its store (a system store's file too) and frees the context given.
BOOL WINAPI CertDeleteCRLFromStore(PCCRL_CONTEXT pCrlContext);

// -1 before ThisUpdate, 1 after NextUpdate, else 0; a CRL without NextUpdate is current from
// ThisUpdate on. A null time is the current time.
LONG WINAPI CertVerifyCRLTimeValidity(LPFILETIME pTimeToVerify, PCRL_INFO pCrlInfo);

// Verifies the signature of a DER-encoded certificate, CRL or certificate request with a public
// key; FALSE with NTE_BAD_SIGNATURE when it does not verify.
BOOL WINAPI CryptVerifyCertificateSignature(HCRYPTPROV_LEGACY hCryptProv, DWORD dwCertEncodingType,
                                            const BYTE* pbEncoded, DWORD cbEncoded,
                                            PCERT_PUBLIC_KEY_INFO pPublicKey);

// The entry of the CRL that lists the certificate (same issuer name and serial number), or null in
// *ppCrlEntry when the CRL does not list it; FALSE only for missing arguments.
BOOL WINAPI CertFindCertificateInCRL(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrlContext, DWORD dwFlags, void* pvReserved,
                                     PCRL_ENTRY* ppCrlEntry);

// TRUE when none of the CRLs lists the certificate's serial number; FALSE with CRYPT_E_REVOKED
// when one does. Only pCertId->SerialNumber is compared: issuer, signatures and dates of the CRLs
// are the caller's to check. FALSE with E_INVALIDARG for a missing certificate or CRL.
BOOL WINAPI CertVerifyCRLRevocation(DWORD dwCertEncodingType, PCERT_INFO pCertId, DWORD cCrlInfo,
                                    PCRL_INFO rgpCrlInfo[]);
