// ShellExecuteA/ShellExecuteExA of "shell32.dll": the verb "open" starts an executable file of the
// installation (the running program's folder) or the system directory, with the parameters as its
// arguments and lpDirectory as its working folder, refuses one elsewhere (SE_ERR_ACCESSDENIED,
// ERROR_ACCESS_DENIED), and asks the desktop to open any other file or address (the UI service's
// open request). Texts are in the system code page. Values and structure layout are those of the
// documented Windows interface.
#pragma once

#include <windows.h>

#define SE_ERR_FNF 2
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_NOASSOC 31
#ifndef ERROR_NO_ASSOCIATION
#define ERROR_NO_ASSOCIATION 1155L
#endif
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#ifndef SW_SHOWNORMAL
#define SW_SHOWNORMAL 1
#endif

typedef struct _SHELLEXECUTEINFOA {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCSTR lpVerb;
    LPCSTR lpFile;
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void* lpIDList;
    LPCSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    union {
        HANDLE hIcon;
        HANDLE hMonitor;
    };
    HANDLE hProcess;
} SHELLEXECUTEINFOA, *LPSHELLEXECUTEINFOA;

typedef HINSTANCE(WINAPI* PFNSHELLEXECUTEA)(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters,
                                             LPCSTR lpDirectory, INT nShowCmd);
typedef BOOL(WINAPI* PFNSHELLEXECUTEEXA)(SHELLEXECUTEINFOA* pExecInfo);
