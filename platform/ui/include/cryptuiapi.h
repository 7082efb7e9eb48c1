// The certificate view of "cryptui.dll" (CryptUIDlgViewCertificateA/W). Values and structure
// layouts are those of the documented Windows interface.
#pragma once

#include <windows.h>
#include <wincrypt.h>

// dwFlags of the certificate view.
#define CRYPTUI_HIDE_HIERARCHYPAGE 0x00000001
// The flags are single bits joined with OR: 0x00000003 hides both the hierarchy page and the
// detail page.
#define CRYPTUI_HIDE_DETAILPAGE 0x00000002
// Disabling and enabling have separate bits, so a clear one does not mean that the other is set.
#define CRYPTUI_DISABLE_EDITPROPERTIES 0x00000004
#define CRYPTUI_ENABLE_EDITPROPERTIES 0x00000008
#define CRYPTUI_DISABLE_ADDTOSTORE 0x00000010
#define CRYPTUI_ENABLE_ADDTOSTORE 0x00000020

// Callers fill this structure directly, so the order and types of its fields are a binary
// contract. Each count gives the length of an array: cPurposes of rgszPurposes, cStores of
// rghStores.
typedef struct tagCRYPTUI_VIEWCERTIFICATE_STRUCTA {
    DWORD dwSize;
    HWND hwndParent;
    DWORD dwFlags;
    LPCSTR szTitle;
    PCCERT_CONTEXT pCertContext;
    LPCSTR* rgszPurposes;
    DWORD cPurposes;
    // Both members are pointer-sized and share one slot, so the choice between them does not move
    // the fields that follow.
    union {
        const void* pCryptProviderData;
        HANDLE hWVTStateData;
    };
    BOOL fpCryptProviderDataTrustedUsage;
    DWORD idxSigner;
    DWORD idxCert;
    BOOL fCounterSigner;
    DWORD idxCounterSigner;
    DWORD cStores;
    HCERTSTORE* rghStores;
    DWORD cPropSheetPages;
    void* rgPropSheetPages;
    DWORD nStartPage;
} CRYPTUI_VIEWCERTIFICATE_STRUCTA, *PCRYPTUI_VIEWCERTIFICATE_STRUCTA;
typedef const CRYPTUI_VIEWCERTIFICATE_STRUCTA* PCCRYPTUI_VIEWCERTIFICATE_STRUCTA;

// Differs from the A form only in the character type of szTitle and rgszPurposes; a change to one
// layout must be made in both.
typedef struct tagCRYPTUI_VIEWCERTIFICATE_STRUCTW {
    DWORD dwSize;
    HWND hwndParent;
    DWORD dwFlags;
    LPCWSTR szTitle;
    PCCERT_CONTEXT pCertContext;
    LPCWSTR* rgszPurposes;
    DWORD cPurposes;
    union {
        const void* pCryptProviderData;
        HANDLE hWVTStateData;
    };
    BOOL fpCryptProviderDataTrustedUsage;
    DWORD idxSigner;
    DWORD idxCert;
    BOOL fCounterSigner;
    DWORD idxCounterSigner;
    DWORD cStores;
    HCERTSTORE* rghStores;
    DWORD cPropSheetPages;
    void* rgPropSheetPages;
    DWORD nStartPage;
} CRYPTUI_VIEWCERTIFICATE_STRUCTW, *PCRYPTUI_VIEWCERTIFICATE_STRUCTW;
typedef const CRYPTUI_VIEWCERTIFICATE_STRUCTW* PCCRYPTUI_VIEWCERTIFICATE_STRUCTW;

// WINAPI is part of the pointer's type and must match the exported function.
typedef BOOL(WINAPI* PFNCRYPTUIDLGVIEWCERTIFICATEA)(PCCRYPTUI_VIEWCERTIFICATE_STRUCTA pCertViewInfo,
                                                    BOOL* pfPropertiesChanged);
typedef BOOL(WINAPI* PFNCRYPTUIDLGVIEWCERTIFICATEW)(PCCRYPTUI_VIEWCERTIFICATE_STRUCTW pCertViewInfo,
                                                    BOOL* pfPropertiesChanged);
