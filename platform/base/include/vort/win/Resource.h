// Resources built into a module (REGISTRY scripts, TYPELIB, the version block, strings, binary
// data) and the version information calls. A module carries its resources as a table that it
// exports as the function VortModuleResources (see VORT_MODULE_RESOURCES); a program's own table
// is found with hModule NULL.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "vort/win/Types.h"

typedef struct vort_HRSRC__* HRSRC;

#ifndef ERROR_RESOURCE_DATA_NOT_FOUND
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#endif
#ifndef ERROR_RESOURCE_TYPE_NOT_FOUND
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#endif
#ifndef ERROR_RESOURCE_NAME_NOT_FOUND
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#endif

#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEA
#define IS_INTRESOURCE(r) ((reinterpret_cast<ULONG_PTR>(r) >> 16) == 0)

#define RT_BITMAP MAKEINTRESOURCEA(2)
#define RT_DIALOG MAKEINTRESOURCEA(5)
#define RT_STRING MAKEINTRESOURCEA(6)
#define RT_RCDATA MAKEINTRESOURCEA(10)
#define RT_VERSION MAKEINTRESOURCEA(16)

// One resource of a module. type and name are texts or MAKEINTRESOURCE numbers; texts compare
// without regard to ASCII case, and "#101" names the number 101. A string resource (RT_STRING)
// is one zero-terminated text per string identifier.
struct VortResource {
    LPCSTR type;
    LPCSTR name;
    const void* data;
    DWORD size;
};

// Declares a module's table; the body returns its entries and count, e.g.
//   VORT_MODULE_RESOURCES { static const VortResource r[] = {...}; *count = 2; return r; }
#define VORT_MODULE_RESOURCES \
    extern "C" __attribute__((visibility("default"))) const VortResource* VortModuleResources(size_t* count)

HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType);
// The data of a resource (the same pointer as LockResource gives); valid while the module is loaded.
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID LockResource(HGLOBAL hResData);
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
// The string uID of the module's RT_STRING resources; the count of characters copied, 0 when
// there is none. cchBufferMax 0: lpBuffer receives a pointer to the text itself.
int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);

typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;  // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VOS__WINDOWS32 0x00000004u
#define VFT_APP 0x00000001u
#define VFT_DLL 0x00000002u

// The version block of a file's RT_VERSION resource 1 (the library is loaded to read it).
DWORD GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle);
BOOL GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// Sub-blocks: "\" the VS_FIXEDFILEINFO, "\VarFileInfo\Translation" the language and code page
// pairs (WORD each), "\StringFileInfo\<lang><codepage in 8 hex digits>\<name>" a text.
BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen);

namespace vort {

// Builds the bytes of an RT_VERSION resource: the fixed information (product and file
// versions as major.minor.build.revision), one language and code page, and its texts.
std::string VersionBlock(const WORD fileVersion[4], const WORD productVersion[4], DWORD fileType, WORD language,
                         WORD codePage, std::initializer_list<std::pair<const char*, const char*>> strings);

}  // namespace vort
