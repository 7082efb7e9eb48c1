// Code pages: the ANSI (and OEM) code page is GBK, CP936; UTF-8 is 65001. WCHAR text is UTF-16.
#pragma once

#include "vort/win/Types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_SYMBOL 42
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_COMPOSITECHECK 0x00000200
#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400

UINT GetACP();
UINT GetOEMCP();

// cbMultiByte -1: the text is zero-terminated and the terminator is converted too. cchWideChar 0:
// returns the size needed. Code pages: CP_ACP, CP_OEMCP, CP_THREAD_ACP, 936, 54936, 20127, CP_UTF8.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);

int lstrlenA(LPCSTR lpString);
int lstrlenW(LPCWSTR lpString);

#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_USER_DEFAULT 0x0400

// The calling thread's locale: a value kept per thread (LOCALE_USER_DEFAULT until set); nothing
// else in this layer reads it.
BOOL SetThreadLocale(LCID Locale);
LCID GetThreadLocale();
