// The provider table in the registry, loading of providers (built in or from a plug-in library),
// provider enumeration and defaults, and the handle tables.
#include "ProviderCore.h"

#include "vort/MachineRoot.h"
#include "vort/RegistryStamp.h"

#include <openssl/evp.h>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace vort::crypt {

namespace {

// Resolves a provider name or type to one loaded provider shared within the process, and turns
// object handles into shared pointers. A lookup seeds the registry table if needed, settles the
// name (given or default), checks its entry against the requested type, then takes the provider
// from gProviders or loads it. FindProvider puts a memo in front of that path, valid while the
// registry stamp is unchanged. The enumeration calls read the same registry keys directly and load
// nothing. gProviders, gMemo and the handle tables each have their own mutex, while the handle
// tables draw numbers from one counter.
struct BuiltinName {
    const char* name;
    DWORD type;
};
// The platform's RSA software providers; one implementation serves the three names, and they
// share their key containers as the platform's software providers do.
const BuiltinName kBuiltins[] = {
    {MS_DEF_PROV_A, PROV_RSA_FULL},
    {MS_ENHANCED_PROV_A, PROV_RSA_FULL},
    {MS_STRONG_PROV_A, PROV_RSA_FULL},
};

// Pads the type to at least three digits, so 1 gives "Type 001" and 24 gives "Type 024".
// DefaultProviderName cuts this string at offset 5, so the "Type " prefix must keep its length.
std::string TypeKeyName(DWORD type) {
    char buf[32];
    snprintf(buf, sizeof buf, "Type %03u", type);
    return buf;
}

// Asks for the size first, then reads. A missing value or a type other than REG_SZ gives false and
// leaves out untouched.
bool QueryString(HKEY key, const char* value, std::string& out) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
        return false;
    // The extra zero byte keeps the buffer terminated even when the stored value has no terminator
    // of its own.
    std::string buf(size + 1, '\0');
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
        return false;
    // Cuts at the first zero byte, because the size the registry reports counts a stored
    // terminator: "abc" stored as 4 bytes becomes a string of length 3.
    buf.resize(strnlen(buf.c_str(), size));
    out = buf;
    return true;
}

// Accepts a REG_DWORD of exactly four bytes. The read goes straight into out, so callers should
// not count on its old value surviving a false return.
bool QueryDword(HKEY key, const char* value, DWORD& out) {
    DWORD type = 0, size = sizeof out;
    return RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&out), &size) == ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof out;
}

void SetString(HKEY key, const char* value, const std::string& s) {
    // The size includes the terminator, as REG_SZ data is expected to.
    RegSetValueExA(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()), static_cast<DWORD>(s.size() + 1));
}

void SetDword(HKEY key, const char* value, DWORD v) {
    RegSetValueExA(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// Folds ASCII letters alone and ignores the locale, so map keys built from it come out the same in
// every process. Other bytes pass through unchanged.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

// Folder names must stay inside the crypto folder whatever the provider name is.
std::string SafeFolderName(const std::string& name) {
    // Works byte by byte: "My CSP/1" becomes "My_CSP_1" and ".." becomes "__", so neither a
    // separator nor a parent reference gets into the path. An empty name becomes "_", which keeps
    // the path from ending at the parent folder.
    std::string out;
    for (char c : name)
        out.push_back(isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_');
    return out.empty() ? "_" : out;
}

// Guards gProviders, and is held by LookUpProvider through a whole load.
std::mutex gProvidersMutex;
// Keyed by machine root and upper-cased provider name: a test's fresh machine root gets fresh
// providers.
std::map<std::string, std::shared_ptr<LoadedProvider>> gProviders;

// Finds the registered spelling of a provider name (registry names compare without case).
bool CanonicalName(HKEY table, const std::string& name, std::string& out) {
    char buf[512];
    for (DWORD i = 0;; ++i) {
        // Must be reset each round: the call takes the buffer size here and replaces it with the
        // length of the name it found.
        DWORD len = sizeof buf;
        if (RegEnumKeyExA(table, i, buf, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return false;
        // Returns the spelling stored in the registry, not the caller's, so that names differing
        // only in case lead to one cache entry and one container folder.
        if (Upper(std::string(buf, len)) == Upper(name)) {
            out.assign(buf, len);
            return true;
        }
    }
}

// With both flags the user's default is tried first and the machine's is the fallback; with
// CRYPT_USER_DEFAULT alone there is no fallback. Returns 0 or the error value and does not set the
// last error itself.
DWORD DefaultProviderName(DWORD type, DWORD flags, std::string& out) {
    std::string sub = TypeKeyName(type);
    if (flags & CRYPT_USER_DEFAULT) {
        HKEY key;
        // The user's key is spelled differently from the machine's: "Type 001" loses its first
        // five characters and gives "Provider Type 001".
        std::string path = "Software\\Microsoft\\Cryptography\\Provider Type " + sub.substr(5);
        if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
            bool ok = QueryString(key, "Name", out);
            RegCloseKey(key);
            // A user key with a missing or empty Name counts as no user default, so the machine
            // default still gets its turn.
            if (ok && !out.empty()) return 0;
        }
        if (!(flags & CRYPT_MACHINE_DEFAULT)) return static_cast<DWORD>(NTE_PROV_TYPE_NOT_DEF);
    }
    HKEY key;
    std::string path = std::string(kProviderTypesKey) + "\\" + sub;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return static_cast<DWORD>(NTE_PROV_TYPE_NOT_DEF);
    bool ok = QueryString(key, "Name", out);
    RegCloseKey(key);
    // The type is registered here but has no usable Name, which is a different error from a type
    // that has no key at all.
    return ok && !out.empty() ? 0 : static_cast<DWORD>(NTE_PROV_TYPE_ENTRY_BAD);
}

// Shared by the three tables, so handles run 16, 20, 24 and so on across provider, key and hash
// objects. A key handle passed to a hash function is therefore not found, rather than matching an
// unrelated object.
std::atomic<ULONG_PTR> gNextHandle{0x10};

// Maps handles to shared objects. The table holds one reference, and callers that looked an object
// up hold their own, so removing a handle does not pull the object from under a call still using
// it.
template <typename T>
struct HandleTable {
    std::mutex mutex;
    std::unordered_map<ULONG_PTR, std::shared_ptr<T>> map;

    ULONG_PTR Add(std::shared_ptr<T> obj) {
        // The counter is atomic, so the number can be drawn before the lock is taken.
        ULONG_PTR h = gNextHandle.fetch_add(4);
        std::lock_guard<std::mutex> lock(mutex);
        map.emplace(h, std::move(obj));
        return h;
    }
    std::shared_ptr<T> Find(ULONG_PTR h) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = map.find(h);
        // The pointer is copied while the lock is held; an unknown handle gives null, which
        // callers must test.
        return it == map.end() ? nullptr : it->second;
    }
    bool Remove(ULONG_PTR h) {
        std::shared_ptr<T> keep;  // destroyed after the lock is let go
        std::lock_guard<std::mutex> lock(mutex);
        auto it = map.find(h);
        if (it == map.end()) return false;
        // Moving the pointer out first means that erase destroys an empty one. If this was the
        // last reference, the object's destructor runs without the table lock and may itself use
        // the table.
        keep = std::move(it->second);
        map.erase(it);
        return true;
    }
};

// A function-local static is built on first use and its initialization is thread-safe, so handles
// can be added during start-up of other translation units.
HandleTable<ProvObject>& Provs() {
    static HandleTable<ProvObject> t;
    return t;
}
HandleTable<KeyObject>& Keys() {
    static HandleTable<KeyObject> t;
    return t;
}
HandleTable<HashObject>& Hashes() {
    static HandleTable<HashObject> t;
    return t;
}

}  // namespace

void EnsureProviderTable() {
    HKEY types;
    std::string typeKey = std::string(kProviderTypesKey) + "\\" + TypeKeyName(PROV_RSA_FULL);
    // The PROV_RSA_FULL type key is the mark that the table is set up. While it exists nothing is
    // written, so changed or removed provider entries are not put back.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, typeKey.c_str(), 0, KEY_READ, &types) == ERROR_SUCCESS) {
        RegCloseKey(types);
        return;
    }
    for (const BuiltinName& b : kBuiltins) {
        HKEY key;
        std::string path = std::string(kProviderKey) + "\\" + b.name;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
            continue;
        SetString(key, "Image Path", kBuiltinImage);
        SetDword(key, "Type", b.type);
        RegCloseKey(key);
    }
    // Written after the provider entries, because its presence stops later calls from seeding. A
    // run that ends before this point is repeated by the next call.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, typeKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &types, nullptr) ==
        ERROR_SUCCESS) {
        SetString(types, "Name", MS_ENHANCED_PROV_A);
        SetString(types, "TypeName", "RSA Full (Signature and Key Exchange)");
        RegCloseKey(types);
    }
}

std::string UserName() {
    struct passwd pw, *res = nullptr;
    char buf[1024];
    // A failed lookup or an empty name falls through to the numeric form, such as "uid1000", so
    // the folder name is never empty.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name && *res->pw_name)
        return res->pw_name;
    return "uid" + std::to_string(geteuid());
}

std::string UserContainerFolder(const std::string& sub) {
    return MachineRoot() + "/users/" + UserName() + "/Crypto/" + SafeFolderName(sub);
}

std::string MachineContainerFolder(const std::string& sub) {
    return MachineRoot() + "/machine/Crypto/" + SafeFolderName(sub);
}

// HKLM\SOFTWARE\Vort\Crypto "KeyCacheSize": parsed private keys kept per process after their
// contexts are closed (16 unless set; 0 keeps none).
namespace {
size_t KeyCacheSize() {
    // The value is read into its own variable so that a failed or wrongly typed read leaves the
    // default of 16 in size.
    DWORD size = 16, value = 0;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Crypto", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        if (QueryDword(key, "KeyCacheSize", value)) size = value;
        RegCloseKey(key);
    }
    return size;
}
}  // namespace

namespace {

// Does the full registry lookup and, if needed, the load. Returns 0 with out set, or an error with
// out left as it was.
DWORD LookUpProvider(const char* name, DWORD type, std::shared_ptr<LoadedProvider>& out) {
    EnsureProviderTable();
    std::string wanted;
    // A given name wins over the type's default, but the type still matters: it is compared with
    // the entry's own type further down.
    if (name && *name) {
        wanted = name;
    } else if (DWORD err = DefaultProviderName(type, CRYPT_USER_DEFAULT | CRYPT_MACHINE_DEFAULT, wanted)) {
        return err;
    }

    HKEY table;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProviderKey, 0, KEY_READ, &table) != ERROR_SUCCESS)
        return static_cast<DWORD>(NTE_KEYSET_NOT_DEF);
    std::string canonical;
    bool found = CanonicalName(table, wanted, canonical);
    HKEY key = nullptr;
    if (found && RegOpenKeyExA(table, canonical.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) found = false;
    RegCloseKey(table);
    if (!found) return static_cast<DWORD>(NTE_KEYSET_NOT_DEF);
    DWORD regType = 0;
    std::string image;
    bool ok = QueryDword(key, "Type", regType) && QueryString(key, "Image Path", image);
    RegCloseKey(key);
    if (!ok || image.empty()) return static_cast<DWORD>(NTE_PROV_TYPE_ENTRY_BAD);
    // Tested before the cache, so a provider already loaded is still refused when asked for under
    // another type.
    if (regType != type) return static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH);

    bool builtin = Upper(image) == Upper(kBuiltinImage);
    // A newline separates root and name. Since the name is the registered one in upper case, each
    // spelling a caller uses reaches the same entry.
    std::string cacheKey = MachineRoot() + "\n" + Upper(canonical);
    // Held until return, so two threads cannot both load the same provider. The mutex is not
    // recursive: a provider's factory must not call back into a lookup that reaches this line.
    std::lock_guard<std::mutex> lock(gProvidersMutex);
    auto it = gProviders.find(cacheKey);
    if (it != gProviders.end()) {
        out = it->second;
        return 0;
    }

    auto loaded = std::make_shared<LoadedProvider>();
    loaded->name = canonical;
    loaded->type = regType;
    CspEnvironment env;
    env.name = canonical;
    env.type = regType;
    // Built-in providers share the "RSA" folder and so see each other's containers; a plug-in gets
    // a folder from its registered name. ProviderUserFolder follows the same naming and must
    // change along with this.
    std::string sub = builtin ? "RSA" : canonical;
    env.userFolder = UserContainerFolder(sub);
    env.machineFolder = MachineContainerFolder(sub);
    // Read once, at load. A later change of the registry value reaches only providers loaded after
    // it.
    env.keyCacheSize = KeyCacheSize();
    if (builtin) {
        loaded->impl = CreateBuiltinRsaProvider(env);
    } else {
        // Plug-in library: one factory function; the library stays loaded with the provider.
        HMODULE lib = LoadLibraryA(image.c_str());
        if (!lib) return static_cast<DWORD>(NTE_PROV_DLL_NOT_FOUND);
        auto create = reinterpret_cast<VortCspCreateFn>(reinterpret_cast<void*>(GetProcAddress(lib, VORT_CSP_FACTORY_NAME)));
        if (!create) {
            FreeLibrary(lib);
            return static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL);
        }
        DWORD err = 0;
        CspProvider* impl = create(&env, &err);
        if (!impl) {
            FreeLibrary(lib);
            // The factory's own error is passed on when it gave one; a null result with no error
            // still has to become a failure.
            return err ? err : static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL);
        }
        // Ownership of the raw pointer passes to the LoadedProvider here. The library handle is
        // kept beside it because the object's code lives in that library.
        loaded->impl.reset(impl);
        loaded->library = lib;
    }
    if (!loaded->impl) return static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL);
    // Reached after a successful load only, so a failed one leaves no entry and the next call
    // tries again.
    gProviders.emplace(cacheKey, loaded);
    out = loaded;
    return 0;
}

// What the registry answered for a provider name and type under a machine root, kept while the
// hives are as they were before it was read: a caller that acquires a context for every
// signature does not read the provider table each time.
struct ProviderMemo {
    vort::RegistryStamp stamp;
    std::shared_ptr<LoadedProvider> provider;
};
// Separate from gProvidersMutex, and the two are never held together: FindProvider lets this one
// go before it calls LookUpProvider.
std::mutex gMemoMutex;
std::map<std::string, ProviderMemo> gMemo;

}  // namespace

DWORD FindProvider(const char* name, DWORD type, std::shared_ptr<LoadedProvider>& out) {
    bool settled = false;
    const std::string root = MachineRoot();  // checked once per lookup
    // The stamp must be taken before the registry is read. If the table changes in between, the
    // memo carries the older stamp and fails the next comparison, instead of passing old data off
    // as current.
    const vort::RegistryStamp stamp = vort::ReadRegistryStamp(root, settled);
    // Uses the name as the caller wrote it, so two spellings get two memos that point to one
    // provider. A null and an empty name share a memo, as both mean the type's default.
    const std::string key = root + "\n" + std::to_string(type) + "\n" + (name ? name : "");
    {
        std::lock_guard<std::mutex> lock(gMemoMutex);
        auto it = gMemo.find(key);
        if (it != gMemo.end() && it->second.stamp == stamp) {
            out = it->second.provider;
            return 0;
        }
    }
    // Failures are not remembered, so a provider registered later is found on the next call.
    if (DWORD err = LookUpProvider(name, type, out)) return err;
    std::lock_guard<std::mutex> lock(gMemoMutex);
    // Without a settled stamp an equal stamp later would prove nothing, so any older memo is
    // dropped and the next call reads the registry again.
    if (settled) gMemo[key] = ProviderMemo{stamp, out};
    else gMemo.erase(key);
    return 0;
}

std::shared_ptr<ProvObject> LookupProv(HCRYPTPROV h) { return Provs().Find(h); }
std::shared_ptr<KeyObject> LookupKey(HCRYPTKEY h) { return Keys().Find(h); }
std::shared_ptr<HashObject> LookupHash(HCRYPTHASH h) { return Hashes().Find(h); }
HCRYPTPROV AddProv(std::shared_ptr<ProvObject> p) { return Provs().Add(std::move(p)); }
HCRYPTKEY AddKey(std::shared_ptr<KeyObject> k) { return Keys().Add(std::move(k)); }
HCRYPTHASH AddHash(std::shared_ptr<HashObject> h) { return Hashes().Add(std::move(h)); }
bool RemoveProv(HCRYPTPROV h) { return Provs().Remove(h); }
bool RemoveKey(HCRYPTKEY h) { return Keys().Remove(h); }
bool RemoveHash(HCRYPTHASH h) { return Hashes().Remove(h); }

// outLen holds the buffer's capacity on entry and the data size on return. For a 5-byte result, a
// capacity of 4 fails with outLen set to 5 and nothing copied.
BOOL CopyOut(const void* data, size_t n, BYTE* out, DWORD* outLen) {
    if (!outLen) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    if (n > 0xFFFFFFFFu) return Fail(static_cast<DWORD>(NTE_FAIL));
    if (!out) {
        *outLen = static_cast<DWORD>(n);
        return TRUE;
    }
    if (*outLen < n) {
        *outLen = static_cast<DWORD>(n);
        return Fail(static_cast<DWORD>(ERROR_MORE_DATA));
    }
    if (n) memcpy(out, data, n);
    *outLen = static_cast<DWORD>(n);
    return TRUE;
}

// The digests returned are OpenSSL's own static objects, so callers do not free them.
const EVP_MD* DigestOf(ALG_ID alg) {
    switch (alg) {
    case CALG_MD5: return EVP_md5();
    case CALG_SHA1: return EVP_sha1();
    case CALG_SHA_256: return EVP_sha256();
    case CALG_SHA_384: return EVP_sha384();
    case CALG_SHA_512: return EVP_sha512();
    default: return nullptr;
    }
}

// DER of DigestInfo without the digest: SEQUENCE { AlgorithmIdentifier (with NULL), OCTET STRING }.
Bytes DigestInfoPrefix(ALG_ID alg) {
    // Covers the same algorithms as DigestOf; an algorithm added to one needs its case in the
    // other. An unknown one gives an empty result, which callers must tell apart from a prefix.
    switch (alg) {
    case CALG_MD5:
        return {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    case CALG_SHA1:
        return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    case CALG_SHA_256:
        return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case CALG_SHA_384:
        return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    case CALG_SHA_512:
        return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    default: return {};
    }
}

}  // namespace vort::crypt

using namespace vort::crypt;

namespace {

// The table entry at an index after the checks both forms of the enumeration make: 0,
// ERROR_NO_MORE_ITEMS past the last entry, or NTE_FAIL for an entry without a usable type (the
// caller goes on with the next index).
DWORD ProviderEntry(DWORD index, const DWORD* reserved, DWORD flags, const DWORD* nameLength, std::string& name,
                    DWORD& type) {
    if (reserved || flags || !nameLength) return static_cast<DWORD>(ERROR_INVALID_PARAMETER);
    EnsureProviderTable();
    HKEY table;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProviderKey, 0, KEY_READ, &table) != ERROR_SUCCESS)
        return static_cast<DWORD>(ERROR_NO_MORE_ITEMS);
    char buf[512];
    DWORD len = sizeof buf;
    LSTATUS st = RegEnumKeyExA(table, index, buf, &len, nullptr, nullptr, nullptr, nullptr);
    bool typed = false;
    if (st == ERROR_SUCCESS) {
        HKEY key;
        if (RegOpenKeyExA(table, buf, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            typed = QueryDword(key, "Type", type);
            RegCloseKey(key);
        }
    }
    // Closed before the status is examined, so each return below leaves no handle open.
    RegCloseKey(table);
    if (st != ERROR_SUCCESS) return static_cast<DWORD>(ERROR_NO_MORE_ITEMS);
    // Kept apart from the end of the list: a damaged entry in the middle must not make a caller
    // stop enumerating.
    if (!typed) return static_cast<DWORD>(NTE_FAIL);
    name.assign(buf, len);
    return 0;
}

}  // namespace

BOOL WINAPI CryptEnumProvidersA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                                LPSTR szProvName, DWORD* pcbProvName) {
    std::string name;
    DWORD type = 0;
    if (DWORD err = ProviderEntry(dwIndex, pdwReserved, dwFlags, pcbProvName, name, type)) return Fail(err);
    // Set before the copy, so the type is also delivered on a size query or when the buffer is too
    // small.
    if (pdwProvType) *pdwProvType = type;
    return CopyOut(name.c_str(), name.size() + 1, reinterpret_cast<BYTE*>(szProvName), pcbProvName);
}

BOOL WINAPI CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                                LPWSTR szProvName, DWORD* pcbProvName) {
    std::string name;
    DWORD type = 0;
    if (DWORD err = ProviderEntry(dwIndex, pdwReserved, dwFlags, pcbProvName, name, type)) return Fail(err);
    std::u16string wide;
    if (!name.empty()) {
        // The length is passed explicitly, so n counts no terminator; c_str supplies it for the
        // copy below.
        int n = MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
        if (n <= 0) return Fail(static_cast<DWORD>(NTE_FAIL));
        wide.resize(static_cast<size_t>(n));
        MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), reinterpret_cast<LPWSTR>(wide.data()), n);
    }
    if (pdwProvType) *pdwProvType = type;
    // Sizes here are in bytes, not characters: with a two-byte WCHAR a three-letter name needs (3
    // + 1) * 2 = 8.
    return CopyOut(wide.c_str(), (wide.size() + 1) * sizeof(WCHAR), reinterpret_cast<BYTE*>(szProvName), pcbProvName);
}

BOOL WINAPI CryptEnumProviderTypesA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                                    LPSTR szTypeName, DWORD* pcbTypeName) {
    if (pdwReserved || dwFlags || !pcbTypeName) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EnsureProviderTable();
    HKEY table;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProviderTypesKey, 0, KEY_READ, &table) != ERROR_SUCCESS)
        return Fail(static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    char sub[256];
    DWORD len = sizeof sub;
    LSTATUS st = RegEnumKeyExA(table, dwIndex, sub, &len, nullptr, nullptr, nullptr, nullptr);
    std::string typeName;
    if (st == ERROR_SUCCESS) {
        HKEY key;
        if (RegOpenKeyExA(table, sub, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            // The result is ignored on purpose of the format: a type without a TypeName is still
            // listed, with an empty name that takes one byte.
            QueryString(key, "TypeName", typeName);
            RegCloseKey(key);
        }
    }
    RegCloseKey(table);
    if (st != ERROR_SUCCESS) return Fail(static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    DWORD type = 0;
    // Reverses TypeKeyName: "Type 024" gives 24, and the explicit base 10 keeps the leading zero
    // from meaning octal. A key not of this form reports type 0.
    if (len > 5 && strncasecmp(sub, "Type ", 5) == 0) type = static_cast<DWORD>(strtoul(sub + 5, nullptr, 10));
    if (pdwProvType) *pdwProvType = type;
    return CopyOut(typeName.c_str(), typeName.size() + 1, reinterpret_cast<BYTE*>(szTypeName), pcbTypeName);
}

BOOL WINAPI CryptGetDefaultProviderA(DWORD dwProvType, DWORD* pdwReserved, DWORD dwFlags, LPSTR pszProvName,
                                     DWORD* pcbProvName) {
    if (pdwReserved || !pcbProvName) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Exactly one of the two flags is accepted, so the answer comes from one place, without the
    // user-then-machine fallback that LookUpProvider asks for.
    if (dwFlags != CRYPT_USER_DEFAULT && dwFlags != CRYPT_MACHINE_DEFAULT) return Fail(NTE_BAD_FLAGS);
    EnsureProviderTable();
    std::string name;
    if (DWORD err = DefaultProviderName(dwProvType, dwFlags, name)) return Fail(err);
    return CopyOut(name.c_str(), name.size() + 1, reinterpret_cast<BYTE*>(pszProvName), pcbProvName);
}

namespace vort::crypt {

DWORD RegisterProvider(const std::string& name, DWORD type, const std::string& imagePath) {
    if (name.empty() || imagePath.empty()) return ERROR_INVALID_PARAMETER;
    // Seeding first matters when name is a built-in one: seeding afterwards would overwrite the
    // image path and type written below.
    EnsureProviderTable();
    HKEY key;
    std::string path = std::string(kProviderKey) + "\\" + name;
    // Opens the key if it already exists, so registering a name again replaces its image path and
    // type.
    LSTATUS st = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS) return static_cast<DWORD>(st);
    SetString(key, "Image Path", imagePath);
    SetDword(key, "Type", type);
    RegCloseKey(key);
    return 0;
}

DWORD UnregisterProvider(const std::string& name) {
    std::string path = std::string(kProviderKey) + "\\" + name;
    // Touches the registry alone; a provider already loaded stays in gProviders. The registry's
    // status is returned as it is, with 0 for success.
    return static_cast<DWORD>(RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str()));
}

std::string ProviderUserFolder(const std::string& name) {
    // Compares without case, as registry names do, and sends the built-in names to their common
    // folder.
    for (const BuiltinName& b : kBuiltins)
        if (Upper(b.name) == Upper(name)) return UserContainerFolder("RSA");
    return UserContainerFolder(name);
}

}  // namespace vort::crypt
