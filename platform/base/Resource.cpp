// Resources of modules: each module exports VortModuleResources, a function that gives its table;
// the table is looked up in the module that a handle names (never in another module that happens
// to export the same name), so a library and the program that loads it keep their own resources.
#include <windows.h>

#include <dlfcn.h>
#include <link.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Serves the Win32 resource and version calls from tables that modules export. A lookup fetches
// the module's table and gives back the address of the matching entry as the HRSRC, so loading,
// locking and sizing a resource are plain reads through that pointer, with no copy made. Version
// data is one more resource: VersionBlock lays out its bytes, GetFileVersionInfoA copies them out
// of a module it loads for the moment, and VerQueryValueA hands out pointers into the caller's
// copy. Writer and reader must agree on that layout byte for byte.
typedef const VortResource* (*TableFn)(size_t*);

// The link map of a module handle (NULL: the program).
link_map* MapOf(HMODULE module) {
    // A null name makes dlopen return a handle for the main program, which is what a null module
    // means here.
    void* handle = module != nullptr ? reinterpret_cast<void*>(module) : dlopen(nullptr, RTLD_LAZY);
    link_map* map = nullptr;
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) map = nullptr;
    // Only the reference taken here is given back; a handle passed in still belongs to its caller.
    // The map outlives the dlclose because the main program is not unloaded.
    if (module == nullptr && handle != nullptr) dlclose(handle);
    return map;
}

// The module's own table, or null.
const VortResource* TableOf(HMODULE module, size_t* count) {
    *count = 0;
    void* handle = module != nullptr ? reinterpret_cast<void*>(module) : dlopen(nullptr, RTLD_LAZY);
    if (handle == nullptr) return nullptr;
    // dlsym also searches the libraries that the module depends on, and for the program's handle
    // the global scope, so the symbol found may belong to another module.
    void* sym = dlsym(handle, "VortModuleResources");
    if (module == nullptr) dlclose(handle);
    if (sym == nullptr) return nullptr;
    Dl_info info;
    link_map* owner = nullptr;
    // dladdr1 reports the link map that really holds the symbol. If it differs from the map of the
    // module asked for, that module has no table of its own; without this test it would answer
    // with a dependency's resources.
    if (dladdr1(sym, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 || owner != MapOf(module))
        return nullptr;
    TableFn fn = reinterpret_cast<TableFn>(sym);
    return fn(count);
}

bool IsNumber(LPCSTR r) { return IS_INTRESOURCE(r); }

// Compares resource names: numbers with numbers ("#n" is the number n), texts without regard to case.
bool SameResourceName(LPCSTR a, LPCSTR b) {
    // Gives true and the value when the name is a number in either spelling, the integer packed in
    // the pointer or the text "#n".
    auto number = [](LPCSTR r, long* out) {
        // This test must come first: a packed integer is not an address, and reading r[0] through
        // it would crash.
        if (IsNumber(r)) {
            *out = static_cast<long>(reinterpret_cast<ULONG_PTR>(r));
            return true;
        }
        if (r[0] == '#' && r[1] != 0) {
            char* end = nullptr;
            *out = std::strtol(r + 1, &end, 10);
            // The digits must reach the end of the text: "#12" is the number 12, while "#12x"
            // stays a text and is compared as one.
            return *end == 0;
        }
        return false;
    };
    long na = 0, nb = 0;
    bool ia = number(a, &na), ib = number(b, &nb);
    // A number never equals a text: the packed integer 5 matches "#5" but not "5".
    if (ia || ib) return ia && ib && na == nb;
    return strcasecmp(a, b) == 0;
}

}  // namespace

HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType) {
    if (lpName == nullptr || lpType == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t count = 0;
    const VortResource* table = TableOf(hModule, &count);
    if (table == nullptr) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // Remembers whether the type occurred at all, which decides between the two "not found" errors
    // after the loop.
    bool typeSeen = false;
    for (size_t i = 0; i < count; ++i) {
        if (!SameResourceName(table[i].type, lpType)) continue;
        typeSeen = true;
        // The first match wins if the table holds duplicates. The handle is the entry's own
        // address, so it is good only as long as the table stays in memory.
        if (SameResourceName(table[i].name, lpName)) return reinterpret_cast<HRSRC>(const_cast<VortResource*>(&table[i]));
    }
    SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

HGLOBAL LoadResource(HMODULE, HRSRC hResInfo) {
    if (hResInfo == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The caller gets the table's own bytes, not a copy; the cast only drops const to fit the
    // HGLOBAL type.
    return const_cast<void*>(reinterpret_cast<const VortResource*>(hResInfo)->data);
}

LPVOID LockResource(HGLOBAL hResData) { return hResData; }

DWORD SizeofResource(HMODULE, HRSRC hResInfo) {
    if (hResInfo == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return reinterpret_cast<const VortResource*>(hResInfo)->size;
}

int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
    if (lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The string's id is used directly as the resource name, so each string is an entry of its
    // own, unlike the blocks of sixteen in a Windows string table. Id 0 becomes a null name, which
    // FindResourceA refuses.
    HRSRC res = FindResourceA(hInstance, MAKEINTRESOURCEA(uID), RT_STRING);
    if (res == nullptr) {
        if (cchBufferMax > 0) lpBuffer[0] = 0;
        return 0;
    }
    const char* text = static_cast<const char*>(LoadResource(hInstance, res));
    // The entry's size bounds the scan, so a text stored without a terminating zero is still
    // measured correctly.
    int len = static_cast<int>(strnlen(text, SizeofResource(hInstance, res)));
    // With a size of 0, lpBuffer is taken as the address of a pointer. It receives the resource
    // text itself, which need not be zero-terminated, so the caller must use the returned length.
    if (cchBufferMax == 0) {
        *reinterpret_cast<const char**>(lpBuffer) = text;
        return len;
    }
    // One place is kept for the terminator: a text of 10 characters in a buffer of 8 is cut to 7,
    // and 7 is returned.
    int n = len < cchBufferMax - 1 ? len : cchBufferMax - 1;
    std::memcpy(lpBuffer, text, static_cast<size_t>(n));
    lpBuffer[n] = 0;
    return n;
}

// --- version information ----------------------------------------------------------------------
//
// Block: "VORTVER1", VS_FIXEDFILEINFO, the language and code page (two WORDs), the count of
// texts (DWORD), then per text its name and value, each zero-terminated.

namespace {

constexpr char kVersionMagic[8] = {'V', 'O', 'R', 'T', 'V', 'E', 'R', '1'};
constexpr size_t kFixedOffset = sizeof kVersionMagic;
constexpr size_t kTranslationOffset = kFixedOffset + sizeof(VS_FIXEDFILEINFO);
// The 8 bytes skipped are the two WORDs of the translation and the DWORD count. With the 52-byte
// VS_FIXEDFILEINFO the offsets are 8, 60 and 68.
constexpr size_t kStringsOffset = kTranslationOffset + 8;

// The version block of a loaded module, or empty.
std::string BlockOf(HMODULE module) {
    HRSRC res = FindResourceA(module, MAKEINTRESOURCEA(1), RT_VERSION);
    if (res == nullptr) return std::string();
    // The length is passed explicitly because the block has zero bytes inside it.
    return std::string(static_cast<const char*>(LoadResource(module, res)), SizeofResource(module, res));
}

std::string FileBlock(LPCSTR file) {
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::string();
    }
    HMODULE module = LoadLibraryA(file);
    if (module == nullptr) return std::string();
    // The block must be copied before FreeLibrary, since unloading the module may take the
    // resource bytes away.
    std::string block = BlockOf(module);
    FreeLibrary(module);
    // A block too short for its fixed parts, the empty one included, is reported as a missing
    // resource, so callers need only test for an empty string.
    if (block.size() < kStringsOffset) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return std::string();
    }
    return block;
}

}  // namespace

std::string vort::VersionBlock(const WORD fileVersion[4], const WORD productVersion[4], DWORD fileType, WORD language,
                               WORD codePage, std::initializer_list<std::pair<const char*, const char*>> strings) {
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = 0x00010000;
    // The four parts go two to a DWORD, high word first: 1, 2, 3, 4 gives 0x00010002 here and
    // 0x00030004 in the low DWORD.
    fixed.dwFileVersionMS = static_cast<DWORD>(fileVersion[0]) << 16 | fileVersion[1];
    fixed.dwFileVersionLS = static_cast<DWORD>(fileVersion[2]) << 16 | fileVersion[3];
    fixed.dwProductVersionMS = static_cast<DWORD>(productVersion[0]) << 16 | productVersion[1];
    fixed.dwProductVersionLS = static_cast<DWORD>(productVersion[2]) << 16 | productVersion[3];
    fixed.dwFileFlagsMask = 0x3F;
    fixed.dwFileOS = VOS__WINDOWS32;
    fixed.dwFileType = fileType;
    std::string out(kVersionMagic, sizeof kVersionMagic);
    out.append(reinterpret_cast<const char*>(&fixed), sizeof fixed);
    WORD translation[2] = {language, codePage};
    out.append(reinterpret_cast<const char*>(translation), sizeof translation);
    DWORD count = static_cast<DWORD>(strings.size());
    out.append(reinterpret_cast<const char*>(&count), sizeof count);
    for (const auto& [name, value] : strings) {
        // The terminators are stored too, because the reader finds each next text by the end of
        // the one before.
        out.append(name, std::strlen(name) + 1);
        out.append(value, std::strlen(value) + 1);
    }
    return out;
}

DWORD GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle != nullptr) *lpdwHandle = 0;
    // A failed read gives an empty block and so the size 0, which is how this call reports
    // failure.
    return static_cast<DWORD>(FileBlock(lptstrFilename).size());
}

BOOL GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    if (lpData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string block = FileBlock(lptstrFilename);
    if (block.empty()) return FALSE;
    if (dwLen < block.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpData, block.data(), block.size());
    return TRUE;
}

BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr ||
        std::memcmp(pBlock, kVersionMagic, sizeof kVersionMagic) != 0)
        return FALSE;
    const char* block = static_cast<const char*>(pBlock);
    // Works on a copy, so that forward slashes can be accepted without changing the caller's
    // string.
    std::string sub = lpSubBlock;
    for (char& c : sub)
        if (c == '/') c = '\\';
    // Answers point into the caller's block and stay valid only as long as it does; the length is
    // optional.
    auto answer = [&](const void* p, UINT len) {
        *lplpBuffer = const_cast<void*>(p);
        if (puLen != nullptr) *puLen = len;
        return TRUE;
    };
    if (sub.empty() || sub == "\\") return answer(block + kFixedOffset, sizeof(VS_FIXEDFILEINFO));
    if (strcasecmp(sub.c_str(), "\\VarFileInfo\\Translation") == 0) return answer(block + kTranslationOffset, 4);
    const char* prefix = "\\StringFileInfo\\";
    if (strncasecmp(sub.c_str(), prefix, std::strlen(prefix)) != 0) return FALSE;
    std::string rest = sub.substr(std::strlen(prefix));
    size_t slash = rest.find('\\');
    if (slash == std::string::npos) return FALSE;
    WORD translation[2];
    std::memcpy(translation, block + kTranslationOffset, sizeof translation);
    char wanted[9];
    // The language and code page must be those of the block: 0x0409 and 0x04E4 give "040904e4",
    // eight digits that fill the array with the terminator. Upper-case digits match too.
    std::snprintf(wanted, sizeof wanted, "%04x%04x", translation[0], translation[1]);
    if (strcasecmp(rest.substr(0, slash).c_str(), wanted) != 0) return FALSE;
    std::string name = rest.substr(slash + 1);
    DWORD count = 0;
    std::memcpy(&count, block + kTranslationOffset + 4, sizeof count);
    const char* p = block + kStringsOffset;
    for (DWORD i = 0; i < count; ++i) {
        const char* key = p;
        // Names and values alternate, so the value starts just past the name's zero, and the next
        // name just past the value's.
        const char* value = key + std::strlen(key) + 1;
        p = value + std::strlen(value) + 1;
        // The length given back counts the terminating zero.
        if (strcasecmp(key, name.c_str()) == 0) return answer(value, static_cast<UINT>(std::strlen(value) + 1));
    }
    return FALSE;
}
