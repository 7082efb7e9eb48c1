// Apartments, class objects and server libraries. A class is found through the merged
// HKCR\CLSID\{clsid}\InprocServer32, whose default value is the library's absolute path; that
// exact file is loaded (never a search), asked through DllGetClassObject, and kept loaded until
// CoFreeUnusedLibraries (or a thread's last CoUninitialize) finds DllCanUnloadNow saying S_OK.
#include "vort/com/Com.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "RuntimeInternal.h"
#include "vort/MachineRoot.h"

namespace {

struct Apartment {
    // Counts the thread's successful CoInitializeEx calls not yet matched by CoUninitialize. At
    // zero the thread has no apartment and CoGetClassObject refuses it.
    int count = 0;
    // The flags of the first successful call. They are left in place after the last CoUninitialize
    // and overwritten by the next first call.
    DWORD model = 0;
};
thread_local Apartment t_apartment;

typedef HRESULT (*GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT (*CanUnloadFn)();

// One loaded library with its two exports. canUnload may be null: a server without that export
// stays in the table, because CoFreeUnusedLibraries skips it.
struct Server {
    HMODULE module = nullptr;
    GetClassObjectFn getClassObject = nullptr;
    CanUnloadFn canUnload = nullptr;
};

// Guards the map in Servers(). std::mutex is not recursive, so code that runs while it is held
// must not come back into CoGetClassObject or CoFreeUnusedLibraries.
std::mutex g_serversLock;
// Keyed by the path text as read from the registry, before MapPath. Two spellings of one file
// therefore get two entries, each with its own LoadLibraryA call to balance.
std::map<std::string, Server>& Servers() {
    static std::map<std::string, Server> servers;
    return servers;
}

}  // namespace

namespace vort::comimpl {

// The 40 units hold the 38 visible characters and the terminator that StringFromGUID2 writes. All
// of them are ASCII, so narrowing each unit to a char loses nothing.
std::string GuidText(REFGUID g) {
    OLECHAR buf[40];
    StringFromGUID2(g, buf, 40);
    std::string out;
    for (int i = 0; buf[i] != 0; ++i) out += static_cast<char>(buf[i]);
    return out;
}

// Queries twice, first for the type and size, then for the bytes. The output string is assigned
// only on success. A null value name reads the key's default value.
bool ReadText(HKEY root, const std::string& path, const char* value, std::string* out) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    DWORD type = 0, size = 0;
    bool ok = RegQueryValueExA(k, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
              (type == REG_SZ || type == REG_EXPAND_SZ);
    if (ok) {
        std::string data(size, '\0');
        ok = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) == ERROR_SUCCESS;
        // The stored size counts a terminating zero when there is one: "abc" kept with its
        // terminator has size 4 and ends up 3 long. Left in, the zero would sit inside texts that
        // are compared or joined into paths.
        data.resize(size);
        while (!data.empty() && data.back() == 0) data.pop_back();
        *out = data;
    }
    RegCloseKey(k);
    return ok;
}

}  // namespace vort::comimpl

using vort::comimpl::GuidText;
using vort::comimpl::ReadText;

extern "C" {

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
    Apartment& a = t_apartment;
    if (a.count > 0) {
        // A nested call must ask for the same flags as the first. On a mismatch the count is not
        // raised, so the failed call has nothing for CoUninitialize to undo.
        if (a.model != dwCoInit) return RPC_E_CHANGED_MODE;
        ++a.count;
        return S_FALSE;
    }
    a.model = dwCoInit;
    a.count = 1;
    return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    Apartment& a = t_apartment;
    if (a.count == 0) return;
    if (--a.count == 0) CoFreeUnusedLibraries();
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
    // Answered before the context flags and the registry are looked at, so the category manager
    // needs no registration of its own.
    if (IsEqualGUID(rclsid, CLSID_StdComponentCategoriesMgr)) return vort::comimpl::CategoriesClassObject(riid, ppv);
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    std::string path;
    if (!ReadText(HKEY_CLASSES_ROOT, "CLSID\\" + GuidText(rclsid) + "\\InprocServer32", nullptr, &path) || path.empty())
        return REGDB_E_CLASSNOTREG;
    Server server;
    {
        // Lookup, load and insert happen under one lock, so threads that ask for the same new path
        // load it once. The lock ends before DllGetClassObject is called, so a server may call
        // CoGetClassObject from there.
        std::lock_guard<std::mutex> lock(g_serversLock);
        auto it = Servers().find(path);
        if (it != Servers().end()) {
            server = it->second;
        } else {
            // Exactly the registered file (a Windows path names its place under the machine
            // root): a name that is not an absolute path, or names no file, is never searched for.
            std::string file = vort::MapPath(path);
            if (file.empty() || file[0] != '/' || ::access(file.c_str(), F_OK) != 0) return CO_E_DLLNOTFOUND;
            server.module = LoadLibraryA(file.c_str());
            if (server.module == nullptr) return CO_E_DLLNOTFOUND;
            server.getClassObject = reinterpret_cast<GetClassObjectFn>(GetProcAddress(server.module, "DllGetClassObject"));
            server.canUnload = reinterpret_cast<CanUnloadFn>(GetProcAddress(server.module, "DllCanUnloadNow"));
            if (server.getClassObject == nullptr) {
                // The library is not in the table yet, so CoFreeUnusedLibraries could not find it
                // later; the reference from LoadLibraryA has to be given back here.
                FreeLibrary(server.module);
                return CO_E_ERRORINDLL;
            }
            Servers()[path] = server;
        }
    }
    return server.getClassObject(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    // The factory was needed for this one call and is released whether or not creation succeeded.
    // The reference in ppv belongs to the caller.
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries() {
    std::lock_guard<std::mutex> lock(g_serversLock);
    for (auto it = Servers().begin(); it != Servers().end();) {
        const Server& s = it->second;
        if (s.canUnload != nullptr && s.canUnload() == S_OK) {
            FreeLibrary(s.module);
            // erase returns the following entry, which keeps the loop valid. With the entry gone,
            // the next request for this path loads the library again.
            it = Servers().erase(it);
        } else {
            ++it;
        }
    }
}

// A request for zero bytes gets one byte, so a null result means failure and not an empty block.
LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb > 0 ? cb : 1); }
// Passing one instead of zero avoids realloc's zero-size case, which may free the block. On
// failure null is returned and pv is still allocated.
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return std::realloc(pv, cb > 0 ? cb : 1); }
void CoTaskMemFree(LPVOID pv) { std::free(pv); }

HRESULT CoCreateGuid(GUID* pguid) {
    if (pguid == nullptr) return E_INVALIDARG;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return E_FAIL;
    ssize_t n = ::read(fd, pguid, sizeof *pguid);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof *pguid)) return E_FAIL;
    // Keeps the low 12 random bits and sets the top four: 0xABCD becomes 0x4BCD.
    pguid->Data3 = static_cast<uint16_t>((pguid->Data3 & 0x0FFF) | 0x4000);  // version 4
    // Keeps the low six random bits under the top bits 10: 0xFF becomes 0xBF.
    pguid->Data4[0] = static_cast<uint8_t>((pguid->Data4[0] & 0x3F) | 0x80);  // variant 1
    return S_OK;
}

// --- GUID texts and ProgIDs -------------------------------------------------------------------

int StringFromGUID2(REFGUID g, LPOLESTR lpsz, int cchMax) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    // 39 is the 38 visible characters plus the terminator. A smaller buffer is left untouched and
    // the result is 0.
    if (lpsz == nullptr || cchMax < 39) return 0;
    for (int i = 0; i < 39; ++i) lpsz[i] = static_cast<OLECHAR>(static_cast<unsigned char>(buf[i]));
    return 39;
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    if (lplpsz == nullptr) return E_INVALIDARG;
    *lplpsz = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
    // On success the text belongs to the caller, who frees it with CoTaskMemFree.
    if (*lplpsz == nullptr) return E_OUTOFMEMORY;
    StringFromGUID2(rclsid, *lplpsz, 39);
    return S_OK;
}

HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) { return StringFromCLSID(rclsid, lplpsz); }

}  // extern "C"

namespace {

int Hex(OLECHAR c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" exactly.
bool ParseGuid(LPCOLESTR s, GUID* out) {
    static const char pattern[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    uint8_t bytes[16];
    // Counts hex digits only, so braces and hyphens do not shift the bytes. An even digit fills
    // the high half and the next one the low half: "A7" gives 0xA0, then 0xA7.
    int nibble = 0;
    for (int i = 0; i < 38; ++i) {
        // Stopping at the terminator keeps a short text from being read past its end.
        if (s[i] == 0) return false;
        if (pattern[i] == 'X') {
            int h = Hex(s[i]);
            if (h < 0) return false;
            if (nibble % 2 == 0) bytes[nibble / 2] = static_cast<uint8_t>(h << 4);
            else bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | h);
            ++nibble;
        } else if (s[i] != pattern[i]) {
            return false;
        }
    }
    if (s[38] != 0) return false;
    // The fields are put together by shifts, so "12345678" becomes 0x12345678 whatever the
    // machine's byte order. The output is written only once the whole text has matched.
    out->Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                 static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    out->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    out->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(out->Data4, bytes + 8, 8);
    return true;
}

std::string Narrow(LPCOLESTR s) {
    // A length of -1 makes both calls count the terminator: "abc" gives n = 4, and pop_back drops
    // the extra character. A failed conversion gives an empty string.
    int n = WideCharToMultiByte(CP_ACP, 0, s, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, s, -1, out.data(), n, nullptr, nullptr);
    if (!out.empty()) out.pop_back();
    return out;
}

bool ParseNarrowGuid(const std::string& s, GUID* out) {
    std::u16string w(s.begin(), s.end());
    return ParseGuid(w.c_str(), out);
}

}  // namespace

bool vort::comimpl::GuidFromText(const std::string& text, GUID* out) { return ParseNarrowGuid(text, out); }

extern "C" {

HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
    if (lpiid == nullptr) return E_INVALIDARG;
    if (lpsz == nullptr) {
        *lpiid = GUID_NULL;
        return S_OK;
    }
    return ParseGuid(lpsz, lpiid) ? S_OK : E_INVALIDARG;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (pclsid == nullptr) return E_INVALIDARG;
    if (lpsz == nullptr) {
        *pclsid = GUID_NULL;
        return S_OK;
    }
    // An opening brace commits the text to being a GUID; a malformed one is not tried as a ProgID.
    if (lpsz[0] == '{') return ParseGuid(lpsz, pclsid) ? S_OK : CO_E_CLASSSTRING;
    return SUCCEEDED(CLSIDFromProgID(lpsz, pclsid)) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
    if (lpszProgID == nullptr || lpclsid == nullptr) return E_INVALIDARG;
    std::string progId = Narrow(lpszProgID);
    // A version-independent ProgID names its current version; a short chain is followed.
    for (int depth = 0; depth < 8; ++depth) {
        // A backslash would make the name reach into a subkey instead of naming one key directly
        // under the root.
        if (progId.empty() || progId.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
        std::string next;
        // The chain ends at a name with no CurVer or one that names itself in any case. With "A.B"
        // pointing to "A.B.2", which has no CurVer, the class is read from "A.B.2\CLSID".
        if (!ReadText(HKEY_CLASSES_ROOT, progId + "\\CurVer", nullptr, &next) || next.empty() ||
            strcasecmp(next.c_str(), progId.c_str()) == 0)
            break;
        progId = next;
    }
    std::string text;
    if (!ReadText(HKEY_CLASSES_ROOT, progId + "\\CLSID", nullptr, &text)) return CO_E_CLASSSTRING;
    return ParseNarrowGuid(text, lpclsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
    if (lplpszProgID == nullptr) return E_INVALIDARG;
    *lplpszProgID = nullptr;
    std::string progId;
    if (!ReadText(HKEY_CLASSES_ROOT, "CLSID\\" + GuidText(clsid) + "\\ProgID", nullptr, &progId) || progId.empty())
        return REGDB_E_CLASSNOTREG;
    // The length counts the terminator, so the same n sizes the block and limits the second
    // conversion.
    int n = MultiByteToWideChar(CP_ACP, 0, progId.c_str(), -1, nullptr, 0);
    *lplpszProgID = static_cast<LPOLESTR>(CoTaskMemAlloc(static_cast<size_t>(n) * sizeof(OLECHAR)));
    if (*lplpszProgID == nullptr) return E_OUTOFMEMORY;
    MultiByteToWideChar(CP_ACP, 0, progId.c_str(), -1, *lplpszProgID, n);
    return S_OK;
}

}  // extern "C"
