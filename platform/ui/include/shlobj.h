// SHGetFolderPathA of "shell32.dll": the user's special folders. Values are those of the
// documented Windows interface.
#pragma once

#include <windows.h>

#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0

// The folder as a Windows path ("C:\Users\<user>\AppData\Roaming" or "...\Local"), which
// vort::MapPath places under the machine root; the folder is made when missing. pszPath holds
// MAX_PATH characters. E_INVALIDARG for another folder or a null path.
typedef HRESULT(WINAPI* PFNSHGETFOLDERPATHA)(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPSTR pszPath);
