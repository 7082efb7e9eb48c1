// Windows base types with their Windows sizes: DWORD, ULONG, LONG and HRESULT are 32 bits,
// BOOL is int, handles are pointer-sized, WCHAR is a 16-bit UTF-16 unit, text is ANSI (GBK).
#pragma once

#include <cstddef>
#include <cstdint>

// Calling-convention words carry no meaning on this platform.
#ifndef WINAPI
#define WINAPI
#endif
#ifndef APIENTRY
#define APIENTRY
#endif
#ifndef CALLBACK
#define CALLBACK
#endif
#ifndef STDAPICALLTYPE
#define STDAPICALLTYPE
#endif
#ifndef STDMETHODCALLTYPE
#define STDMETHODCALLTYPE
#endif
#ifndef __stdcall
#define __stdcall
#endif
#ifndef __cdecl
#define __cdecl
#endif
#ifndef _stdcall
#define _stdcall
#endif
#ifndef PASCAL
#define PASCAL
#endif
#ifndef FAR
#define FAR
#endif
#ifndef NEAR
#define NEAR
#endif
#ifndef IN
#define IN
#endif
#ifndef OUT
#define OUT
#endif
#ifndef OPTIONAL
#define OPTIONAL
#endif
#ifndef CONST
#define CONST const
#endif
#ifndef VOID
#define VOID void
#endif

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef uint8_t BOOLEAN;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t WORD;
typedef uint16_t USHORT;
// Built on uint32_t rather than unsigned long, because long is 64 bits wide on 64-bit Linux and
// would change the layout of the records declared with it.
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef int INT;
typedef unsigned int UINT;
// A plain int, so a true result may be another nonzero number than TRUE. Test a BOOL against zero
// instead of comparing it with TRUE.
typedef int BOOL;
typedef float FLOAT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef uint64_t QWORD;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef uint32_t DWORD32;

// The _PTR types follow the pointer's width, so a pointer or handle can pass through them without
// losing bits; a DWORD or LONG would cut it on a 64-bit build.
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef intptr_t SSIZE_T;

// char16_t rather than wchar_t, which is 32 bits on Linux. Literals for it are written u"..." and
// the matching string class is std::u16string; L"..." literals do not fit.
typedef char16_t WCHAR;
typedef char TCHAR;  // this system is built for the ANSI code page

typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef CHAR* PSTR;
typedef CHAR* LPSTR;
typedef const CHAR* PCSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* PWSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* LPCWSTR;
typedef TCHAR* LPTSTR;
typedef const TCHAR* LPCTSTR;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef const BYTE* LPCBYTE;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef WORD* PWORD;
typedef WORD* LPWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef LONG* LPLONG;
typedef ULONG* PULONG;
typedef INT* PINT;
typedef INT* LPINT;
typedef UINT* PUINT;
typedef ULONG_PTR* PULONG_PTR;
typedef SIZE_T* PSIZE_T;
typedef CHAR* PCHAR;
typedef UCHAR* PUCHAR;

// Signed on purpose: failure codes have the top bit set and so read as negative numbers, which is
// what a test for "less than zero" relies on.
typedef LONG HRESULT;
typedef LONG SCODE;
typedef WORD LANGID;
typedef DWORD LCID;
typedef DWORD ACCESS_MASK;
typedef DWORD COLORREF;
typedef double DATE;  // OLE Automation date: days since 1899-12-30, fraction = time of day

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
// A pointer to a struct that is declared but not defined here gives this handle a type of its own,
// so the compiler refuses an HWND where an HKEY is wanted. Any of them still converts to HANDLE,
// which is void*, but the way back needs a cast.
typedef struct vort_HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct vort_HWND__* HWND;
typedef struct vort_HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef HANDLE HLOCAL;
typedef HANDLE HGLOBAL;
typedef struct vort_HDC__* HDC;
typedef struct vort_HICON__* HICON;
typedef struct vort_HMENU__* HMENU;
typedef struct vort_HBITMAP__* HBITMAP;

// A procedure address is cast to its real type by the caller; void (*)() converts to any
// function pointer type without a cast warning.
typedef void (*FARPROC)();
typedef void (*NEARPROC)();
typedef void (*PROC)();

// All bits set, which differs from a null handle. Code that tests for one of the two does not
// catch the other.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

#define MAX_PATH 260

// The first argument becomes the low byte: MAKEWORD(2, 1) is 0x0102. Both are masked to 8 bits
// first, so higher bits of an argument are dropped.
#define MAKEWORD(a, b) \
    (static_cast<WORD>((static_cast<BYTE>((a) & 0xff)) | (static_cast<WORD>(static_cast<BYTE>((b) & 0xff)) << 8)))
// The low word comes first: MAKELONG(0x5678, 0x1234) is 0x12345678. The high word is widened to
// DWORD before the shift so that it is shifted as an unsigned value; the result is a LONG, hence
// negative when b is 0x8000 or more.
#define MAKELONG(a, b) \
    (static_cast<LONG>((static_cast<WORD>((a) & 0xffff)) | (static_cast<DWORD>(static_cast<WORD>((b) & 0xffff)) << 16)))
#define LOWORD(l) (static_cast<WORD>((static_cast<DWORD_PTR>(l)) & 0xffff))
// Takes bits 16 to 31. Going through DWORD_PTR lets pointer-sized values in, and whatever lies
// above bit 31 is ignored: HIWORD(0x12345678) is 0x1234.
#define HIWORD(l) (static_cast<WORD>(((static_cast<DWORD_PTR>(l)) >> 16) & 0xffff))
#define LOBYTE(w) (static_cast<BYTE>((static_cast<DWORD_PTR>(w)) & 0xff))
#define HIBYTE(w) (static_cast<BYTE>(((static_cast<DWORD_PTR>(w)) >> 8) & 0xff))

#define TEXT(s) s
#ifndef _T
#define _T(s) s
#endif

// Language identifiers (only the neutral/default ones matter: there is one message language).
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define LANG_CHINESE 0x04
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define SUBLANG_CHINESE_SIMPLIFIED 0x02
// The primary language fills the low 10 bits and the sublanguage the bits above: LANG_CHINESE with
// SUBLANG_CHINESE_SIMPLIFIED gives (2 << 10) | 4 = 0x0804. PRIMARYLANGID and SUBLANGID take the
// same number apart again.
#define MAKELANGID(p, s) ((static_cast<WORD>(s) << 10) | static_cast<WORD>(p))
#define PRIMARYLANGID(lgid) (static_cast<WORD>(lgid) & 0x3ff)
#define SUBLANGID(lgid) (static_cast<WORD>(lgid) >> 10)

// The halves overlay QuadPart with the low one first, which matches a little-endian processor:
// LowPart 0 and HighPart 1 read as 0x100000000. HighPart is signed here because it carries the
// sign of the whole.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    };
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// 16 bytes: Data1..Data3 little-endian integers, Data4 as bytes.
typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID, *LPGUID;
typedef const GUID* LPCGUID;
typedef GUID IID;
typedef IID* LPIID;
typedef GUID CLSID;
typedef CLSID* LPCLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

// Compares field by field and stops at the first difference. IID and CLSID are typedefs of GUID,
// so this one function and the operators below serve them as well.
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *PRECT, *LPRECT;

// These checks stop the build if a typedef above ever changes width, before records with a fixed
// byte layout could go wrong at run time.
static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(ULONG) == 4, "32-bit DWORD/LONG/ULONG");
static_assert(sizeof(WCHAR) == 2, "16-bit WCHAR");
static_assert(sizeof(GUID) == 16, "16-byte GUID");
static_assert(sizeof(HANDLE) == sizeof(void*), "pointer-sized handles");
