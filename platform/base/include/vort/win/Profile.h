// INI profiles. Section and key names are compared without regard to ASCII case; a bare file
// name means a file in the Windows directory (<root>/windows); other paths go through
// vort::MapPath. Files keep their bytes and CR LF line ends.
#pragma once

#include "vort/win/Types.h"

// lpAppName NULL: all section names; lpKeyName NULL: all key names of the section (each ends
// with a zero, the list with one more). Otherwise the value (blanks and one pair of enclosing
// quotes removed) or the default, cut to nSize-1 characters; returns the characters copied.
DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName);
UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName);
// lpKeyName NULL deletes the section, lpString NULL deletes the key.
BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName);
