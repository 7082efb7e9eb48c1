// Code-signature check of a file (the counterpart of Authenticode): WinVerifyTrust reads
// "<file>.p7s" beside the file, a detached DER PKCS#7 signature over the file's bytes, and passes
// when the signature verifies and its signer certificate is the installation's publisher
// certificate ("data/publisher.cer", DER, below the working folder), or a certificate issued and
// signed by the publisher that carries id-kp-codeSigning in its extended key usage and is not a
// CA; the signer and the publisher must be within their validity.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#define TRUST_E_SUBJECT_NOT_TRUSTED static_cast<LONG>(0x800B0004L)
#define TRUST_E_NOSIGNATURE static_cast<LONG>(0x800B0100L)
#define CERT_E_EXPIRED static_cast<LONG>(0x800B0101L)
#define CERT_E_UNTRUSTEDROOT static_cast<LONG>(0x800B0109L)
#define TRUST_E_BAD_DIGEST static_cast<LONG>(0x80096010L)
#define CERT_E_WRONG_USAGE static_cast<LONG>(0x800B0110L)

#define WTD_UI_NONE 2
#define WTD_REVOKE_NONE 0
#define WTD_CHOICE_FILE 1
#define WTD_STATEACTION_IGNORE 0

typedef struct WINTRUST_FILE_INFO_ {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    GUID* pgKnownSubject;
} WINTRUST_FILE_INFO, *PWINTRUST_FILE_INFO;

typedef struct _WINTRUST_DATA {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    union {
        WINTRUST_FILE_INFO* pFile;
        void* pOther;
    };
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    WCHAR* pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
} WINTRUST_DATA, *PWINTRUST_DATA;

// {00AAC56B-CD44-11d0-8CC2-00C04FC295EE}
#define WINTRUST_ACTION_GENERIC_VERIFY_V2 \
    { 0x00aac56b, 0xcd44, 0x11d0, { 0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee } }

// 0 (ERROR_SUCCESS) when the file is trusted; TRUST_E_NOSIGNATURE (no or unreadable signature),
// TRUST_E_BAD_DIGEST (the signature does not match the file), CERT_E_EXPIRED (signer or publisher
// outside its validity), CERT_E_UNTRUSTEDROOT (signer not the publisher nor signed by its key, or
// no publisher certificate), CERT_E_WRONG_USAGE (a signer the publisher issued without
// id-kp-codeSigning, or a CA), TRUST_E_SUBJECT_NOT_TRUSTED for an unusable request.
LONG WINAPI WinVerifyTrust(HWND hwnd, GUID* pgActionID, LPVOID pWVTData);

namespace vort {
// The same check for a path in the ANSI code page, against data/publisher.cer as it is now.
LONG VerifyFileSignature(const char* path);
// The same check against a publisher certificate the caller read once (null: CERT_E_UNTRUSTEDROOT).
LONG VerifyFileSignature(const char* path, PCCERT_CONTEXT publisher);
// The installation's publisher certificate, read now from data/publisher.cer below the working
// folder; null when it is missing or not a certificate. The caller frees it.
PCCERT_CONTEXT ReadPublisherCertificate();
}  // namespace vort
