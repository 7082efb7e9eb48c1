// The certificate selection dialog of "CryptDlg.dll" (CertSelectCertificateA), reached through
// LoadLibraryA/GetProcAddress. Values and structure layout are those of the documented Windows
// interface.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#define CSS_HIDE_PROPERTIES 0x00000001
#define CSS_ENABLEHOOK 0x00000002

typedef BOOL(WINAPI* PFNCMFILTERPROC)(PCCERT_CONTEXT pCertContext, LPARAM lCustData, DWORD dwFlags,
                                      DWORD dwDisplayWell);
typedef UINT(WINAPI* PFNCMHOOKPROC)(HWND hwndDialog, UINT message, WPARAM wParam, LPARAM lParam);

typedef struct tagCSSA {
    DWORD dwSize;
    HWND hwndParent;
    HINSTANCE hInstance;
    LPCSTR pTemplateName;
    DWORD dwFlags;
    LPCSTR szTitle;
    DWORD cCertStore;
    HCERTSTORE* arrayCertStore;
    LPCSTR szPurposeOid;
    DWORD cCertContext;
    PCCERT_CONTEXT* arrayCertContext;
    LPARAM lCustData;
    PFNCMHOOKPROC pfnHook;
    PFNCMFILTERPROC pfnFilter;
    LPCSTR szHelpFileName;
    DWORD dwHelpId;
    HCRYPTPROV hprov;
} CERT_SELECT_STRUCT_A, *PCERT_SELECT_STRUCT_A;

typedef BOOL(WINAPI* PFNCERTSELECTCERTIFICATEA)(PCERT_SELECT_STRUCT_A pCertSelectInfo);
