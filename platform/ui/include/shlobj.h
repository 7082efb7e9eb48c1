// SHGetFolderPathA of "shell32.dll": the user's special folders; SHBrowseForFolderA and
// SHGetPathFromIDListA: the folder browser. Values are those of the documented Windows interface.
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

// The folder browser.
#define BIF_RETURNONLYFSDIRS 0x00000001
#define BIF_BROWSEINCLUDEFILES 0x00004000

#pragma pack(push, 1)
typedef struct _SHITEMID {
    USHORT cb;  // the size of the item with this field
    BYTE abID[1];
} SHITEMID;
typedef struct _ITEMIDLIST {
    SHITEMID mkid;
} ITEMIDLIST, *LPITEMIDLIST;
#pragma pack(pop)
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;
typedef ITEMIDLIST* PIDLIST_ABSOLUTE;

typedef int(CALLBACK* BFFCALLBACK)(HWND hwnd, UINT uMsg, LPARAM lParam, LPARAM lpData);

typedef struct _browseinfoA {
    HWND hwndOwner;
    PCIDLIST_ABSOLUTE pidlRoot;
    LPSTR pszDisplayName;  // MAX_PATH characters: the chosen item's name
    LPCSTR lpszTitle;
    UINT ulFlags;
    BFFCALLBACK lpfn;
    LPARAM lParam;
    int iImage;
} BROWSEINFOA, *LPBROWSEINFOA;

// The chosen folder (or, with BIF_BROWSEINCLUDEFILES, file) as an item list that the caller frees
// with CoTaskMemFree; null when the user cancels. The dialog's kind is vort::ui::kBrowseForFolder.
typedef PIDLIST_ABSOLUTE(WINAPI* PFNSHBROWSEFORFOLDERA)(LPBROWSEINFOA lpbi);
// The path of an item list from SHBrowseForFolderA into pszPath (MAX_PATH characters).
typedef BOOL(WINAPI* PFNSHGETPATHFROMIDLISTA)(PCIDLIST_ABSOLUTE pidl, LPSTR pszPath);
