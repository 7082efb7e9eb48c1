// The registry: one hive file per root key under <root>/registry, read and written whole under
// a lock (a mutex within the process, flock between processes), written through a rename.
//
// Hive file: text lines in the order of the tree.
//   VORTREG 1
//   K "<key path below the root, components joined by \>"
//   V "<value name>" <type> <data in hex>
// Names are escaped: bytes outside '!'..'~', the quote and '%' are written as %XX.
#include <windows.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "PathInternal.h"
#include "TimeInternal.h"
#include "vort/MachineRoot.h"

namespace {

constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;
constexpr uint32_t kHandleMagic = 0x4B455952;  // "REYK"

struct Value {
    std::string name;
    DWORD type = REG_NONE;
    std::string data;
};

struct Key {
    std::string name;
    int64_t lastWrite = 0;
    std::vector<Value> values;                 // in the order they were made
    std::vector<std::unique_ptr<Key>> subkeys;  // in the order of their folded names
};

// Folds ASCII letters for comparison; the second byte of a GBK character is left alone, so that
// two different Chinese names never fold together.
std::string Fold(const std::string& s) {
    std::string out = s;
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c >= 0x81 && c <= 0xFE && i + 1 < out.size()) {
            ++i;
            continue;
        }
        if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool SameName(const std::string& a, const std::string& b) { return a.size() == b.size() && Fold(a) == Fold(b); }

Key* FindChild(Key* k, const std::string& name) {
    for (auto& child : k->subkeys)
        if (SameName(child->name, name)) return child.get();
    return nullptr;
}

Key* AddChild(Key* k, const std::string& name, int64_t now) {
    auto child = std::make_unique<Key>();
    child->name = name;
    child->lastWrite = now;
    std::string folded = Fold(name);
    auto pos = std::find_if(k->subkeys.begin(), k->subkeys.end(),
                            [&](const std::unique_ptr<Key>& c) { return Fold(c->name) > folded; });
    Key* raw = child.get();
    k->subkeys.insert(pos, std::move(child));
    k->lastWrite = now;
    return raw;
}

Value* FindValue(Key* k, const std::string& name) {
    for (auto& v : k->values)
        if (SameName(v.name, name)) return &v;
    return nullptr;
}

// --- hive files -------------------------------------------------------------------------------

std::string Escape(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c < 0x21 || c > 0x7E || c == '%' || c == '"') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool Unescape(const std::string& token, std::string& out) {
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
    out.clear();
    for (size_t i = 1; i + 1 < token.size(); ++i) {
        if (token[i] != '%') {
            out += token[i];
            continue;
        }
        if (i + 2 > token.size() - 2) return false;
        int hi = HexDigit(token[i + 1]), lo = HexDigit(token[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

bool FromHex(const std::string& s, std::string& out) {
    if (s.size() % 2 != 0) return false;
    out.clear();
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

std::string ToHex(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::vector<std::string> SplitPath(const std::string& path) { return vort::pathimpl::SplitOn(path, '\\'); }

// Parses a hive file; false when it is damaged.
bool ParseHive(const std::string& text, Key& root) {
    root = Key();
    Key* current = &root;
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            if (line != "VORTREG 1") return false;
            first = false;
            continue;
        }
        std::vector<std::string> w = SplitWords(line);
        if (w.empty()) continue;
        if (w[0] == "K" && w.size() == 3) {
            std::string path;
            if (!Unescape(w[1], path)) return false;
            int64_t stamp = std::strtoll(w[2].c_str(), nullptr, 10);
            current = &root;
            for (const std::string& part : SplitPath(path)) {
                if (part.size() > kMaxKeyNameLength) return false;
                Key* child = FindChild(current, part);
                current = child != nullptr ? child : AddChild(current, part, stamp);
            }
            current->lastWrite = stamp;
        } else if (w[0] == "V" && (w.size() == 3 || w.size() == 4)) {
            Value v;
            if (!Unescape(w[1], v.name)) return false;
            char* endp = nullptr;
            unsigned long type = std::strtoul(w[2].c_str(), &endp, 10);
            if (endp == w[2].c_str() || *endp != 0 || type > 0xFFFFFFFFul) return false;
            v.type = static_cast<DWORD>(type);
            if (w.size() == 4 && !FromHex(w[3], v.data)) return false;
            if (FindValue(current, v.name) == nullptr) current->values.push_back(std::move(v));
        } else {
            return false;
        }
    }
    return !first || text.empty();
}

void SerializeKey(const Key& k, const std::string& path, std::string& out) {
    out += "K " + Escape(path) + " " + std::to_string(k.lastWrite) + "\n";
    for (const Value& v : k.values) {
        out += "V " + Escape(v.name) + " " + std::to_string(v.type);
        if (!v.data.empty()) out += " " + ToHex(v.data);
        out += "\n";
    }
    for (const auto& child : k.subkeys) SerializeKey(*child, path.empty() ? child->name : path + "\\" + child->name, out);
}

// --- hives and handles ------------------------------------------------------------------------

struct Handle {
    uint32_t magic = kHandleMagic;
    std::string hive;  // file name under <root>/registry
    std::string path;  // key path below the hive's root
    bool base = false;  // the fixed key of a predefined handle: exists even when not yet written
};

std::mutex g_lock;
std::set<Handle*> g_handles;

int64_t Now() { return vort::timeimpl::NowAsFileTime(); }

// The hive file and base path of a handle (predefined or opened), or false.
bool Resolve(HKEY hKey, Handle& out) {
    if (hKey == HKEY_LOCAL_MACHINE) {
        out.hive = "HKLM";
        out.path.clear();
    } else if (hKey == HKEY_CLASSES_ROOT) {
        out.hive = "HKLM";
        out.path = "SOFTWARE\\Classes";
    } else if (hKey == HKEY_CURRENT_USER) {
        out.hive = "HKCU";
        out.path.clear();
    } else if (hKey == HKEY_USERS) {
        out.hive = "HKU";
        out.path.clear();
    } else if (hKey == HKEY_CURRENT_CONFIG) {
        out.hive = "HKCC";
        out.path.clear();
    } else {
        auto* h = reinterpret_cast<Handle*>(hKey);
        if (h == nullptr || g_handles.count(h) == 0 || h->magic != kHandleMagic) return false;
        out = *h;
        return true;
    }
    out.base = true;
    return true;
}

bool IsPredefined(HKEY hKey) {
    return hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CLASSES_ROOT || hKey == HKEY_CURRENT_USER ||
           hKey == HKEY_USERS || hKey == HKEY_CURRENT_CONFIG;
}

// One hive loaded for one operation, under the file lock.
class HiveSession {
public:
    HiveSession(const std::string& hive, bool write) : write_(write) {
        std::string dir = vort::MachineRoot() + "/registry";
        if (write) {
            std::string root = vort::MachineRoot();
            ::mkdir(root.c_str(), 0700);
            ::mkdir(dir.c_str(), 0700);
        }
        path_ = dir + "/" + hive + ".reg";
        lockFd_ = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lockFd_ >= 0) ::flock(lockFd_, write ? LOCK_EX : LOCK_SH);
        std::string text;
        if (vort::pathimpl::ReadWholeFile(path_, text)) {
            if (!ParseHive(text, root_)) status_ = ERROR_REGISTRY_CORRUPT;
        } else if (errno != ENOENT) {
            status_ = ERROR_REGISTRY_IO_FAILED;
        }
    }
    ~HiveSession() {
        if (lockFd_ >= 0) {
            ::flock(lockFd_, LOCK_UN);
            ::close(lockFd_);
        }
    }
    HiveSession(const HiveSession&) = delete;
    HiveSession& operator=(const HiveSession&) = delete;

    LSTATUS status() const { return status_; }
    Key& root() { return root_; }

    LSTATUS Save() {
        std::string out = "VORTREG 1\n";
        SerializeKey(root_, "", out);
        if (!vort::pathimpl::WriteFileAtomically(path_, out, 0600)) return ERROR_REGISTRY_IO_FAILED;
        return ERROR_SUCCESS;
    }

    // The key at a path, or null.
    Key* Find(const std::string& path) {
        Key* k = &root_;
        for (const std::string& part : SplitPath(path)) {
            k = FindChild(k, part);
            if (k == nullptr) return nullptr;
        }
        return k;
    }

    // The key at a path, made with its missing parents.
    Key* Make(const std::string& path, bool* created) {
        Key* k = &root_;
        int64_t now = Now();
        for (const std::string& part : SplitPath(path)) {
            Key* child = FindChild(k, part);
            if (child == nullptr) {
                child = AddChild(k, part, now);
                if (created != nullptr) *created = true;
            }
            k = child;
        }
        return k;
    }

    // The stored spelling of a path (case as made).
    std::string Canonical(const std::string& path) {
        std::string out;
        Key* k = &root_;
        for (const std::string& part : SplitPath(path)) {
            Key* child = k != nullptr ? FindChild(k, part) : nullptr;
            out += (out.empty() ? "" : "\\") + (child != nullptr ? child->name : part);
            k = child;
        }
        return out;
    }

private:
    bool write_;
    std::string path_;
    int lockFd_ = -1;
    LSTATUS status_ = ERROR_SUCCESS;
    Key root_;
};

LSTATUS Done(LSTATUS status) {
    SetLastError(static_cast<DWORD>(status));
    return status;
}

// Checks a sub-key path given by a caller: no leading backslash, no component over 255 bytes.
LSTATUS CheckSubKey(const char* sub) {
    if (sub == nullptr) return ERROR_SUCCESS;
    if (sub[0] == '\\') return ERROR_BAD_PATHNAME;
    for (const std::string& part : SplitPath(sub))
        if (part.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

std::string Join(const std::string& base, const char* sub) {
    std::string s = sub != nullptr ? sub : "";
    std::string joined;
    for (const std::string& part : SplitPath(base)) joined += (joined.empty() ? "" : "\\") + part;
    for (const std::string& part : SplitPath(s)) joined += (joined.empty() ? "" : "\\") + part;
    return joined;
}

HKEY NewHandle(const std::string& hive, const std::string& path) {
    auto* h = new Handle;
    h->hive = hive;
    h->path = path;
    g_handles.insert(h);
    return reinterpret_cast<HKEY>(h);
}

// The key of a handle for reading: null with the status when it does not exist.
Key* KeyFor(HiveSession& s, const Handle& h, LSTATUS* status) {
    Key* k = s.Find(h.path);
    if (k == nullptr) *status = h.base ? ERROR_SUCCESS : ERROR_KEY_DELETED;
    return k;
}

void CopyTime(int64_t stamp, PFILETIME ft) {
    if (ft == nullptr) return;
    ft->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(stamp) & 0xFFFFFFFFu);
    ft->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(stamp) >> 32);
}

// Copies value data the way the query calls do.
LSTATUS CopyData(const Value& v, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpType != nullptr) *lpType = v.type;
    DWORD size = static_cast<DWORD>(v.data.size());
    if (lpData == nullptr) {
        if (lpcbData != nullptr) *lpcbData = size;
        return ERROR_SUCCESS;
    }
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    if (size > 0) std::memcpy(lpData, v.data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM, const LPSECURITY_ATTRIBUTES,
                        PHKEY phkResult, LPDWORD lpdwDisposition) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (phkResult == nullptr) return Done(ERROR_INVALID_PARAMETER);
    Handle h;
    if (!Resolve(hKey, h)) return Done(ERROR_INVALID_HANDLE);
    if (LSTATUS st = CheckSubKey(lpSubKey); st != ERROR_SUCCESS) return Done(st);
    HiveSession s(h.hive, true);
    if (s.status() != ERROR_SUCCESS) return Done(s.status());
    if (!h.base && s.Find(h.path) == nullptr) return Done(ERROR_KEY_DELETED);
    std::string path = Join(h.path, lpSubKey);
    bool created = false;
    s.Make(path, &created);
    if (created) {
        if (LSTATUS st = s.Save(); st != ERROR_SUCCESS) return Done(st);
    }
    if (lpdwDisposition != nullptr) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *phkResult = NewHandle(h.hive, s.Canonical(path));
    return Done(ERROR_SUCCESS);
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (phkResult == nullptr) return Done(ERROR_INVALID_PARAMETER);
    Handle h;
    if (!Resolve(hKey, h)) return Done(ERROR_INVALID_HANDLE);
    if (LSTATUS st = CheckSubKey(lpSubKey); st != ERROR_SUCCESS) return Done(st);
    std::string path = Join(h.path, lpSubKey);
    if ((lpSubKey == nullptr || lpSubKey[0] == 0) && IsPredefined(hKey)) {
        *phkResult = hKey;
        return Done(ERROR_SUCCESS);
    }
    HiveSession s(h.hive, false);
    if (s.status() != ERROR_SUCCESS) return Done(s.status());
    if (s.Find(path) == nullptr) return Done(h.base || s.Find(h.path) != nullptr ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED);
    *phkResult = NewHandle(h.hive, s.Canonical(path));
    return Done(ERROR_SUCCESS);
}

LSTATUS RegCloseKey(HKEY hKey) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (IsPredefined(hKey)) return Done(ERROR_SUCCESS);
    auto* h = reinterpret_cast<Handle*>(hKey);
    if (h == nullptr || g_handles.erase(h) == 0) return Done(ERROR_INVALID_HANDLE);
    h->magic = 0;
    delete h;
    return Done(ERROR_SUCCESS);
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handle h;
    if (!Resolve(hKey, h)) return Done(ERROR_INVALID_HANDLE);
    if (lpData == nullptr && cbData != 0) return Done(ERROR_NOACCESS);
    std::string name = lpValueName != nullptr ? lpValueName : "";
    if (name.size() > kMaxValueNameLength) return Done(ERROR_INVALID_PARAMETER);
    HiveSession s(h.hive, true);
    if (s.status() != ERROR_SUCCESS) return Done(s.status());
    Key* k = h.base ? s.Make(h.path, nullptr) : s.Find(h.path);
    if (k == nullptr) return Done(ERROR_KEY_DELETED);
    std::string data = cbData > 0 ? std::string(reinterpret_cast<const char*>(lpData), cbData) : std::string();
    if (Value* v = FindValue(k, name)) {
        v->type = dwType;
        v->data = std::move(data);
    } else {
        k->values.push_back(Value{name, dwType, std::move(data)});
    }
    k->lastWrite = Now();
    return Done(s.Save());
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handle h;
    if (!Resolve(hKey, h)) return Done(ERROR_INVALID_HANDLE);
    if ((lpData != nullptr && lpcbData == nullptr) || lpReserved != nullptr) return Done(ERROR_INVALID_PARAMETER);
    HiveSession s(h.hive, false);
    if (s.status() != ERROR_SUCCESS) return Done(s.status());
    LSTATUS st = ERROR_SUCCESS;
    Key* k = KeyFor(s, h, &st);
    if (k == nullptr) return Done(st != ERROR_SUCCESS ? st : ERROR_FILE_NOT_FOUND);
    Value* v = FindValue(k, lpValueName != nullptr ? lpValueName : "");
    if (v == nullptr) return Done(ERROR_FILE_NOT_FOUND);
    return Done(CopyData(*v, lpType, lpData, lpcbData));
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handle h;
    if (!Resolve(hKey, h)) return Done(ERROR_INVALID_HANDLE);
    if (lpName == nullptr || lpcchName == nullptr) return Done(ERROR_INVALID_PARAMETER);
    HiveSession s(h.hive, false);
    if (s.status() != ERROR_SUCCESS) return Done(s.status());
    LSTATUS st = ERROR_SUCCESS;
    Key* k = KeyFor(s, h, &st);
    if (k == nullptr) return Done(st != ERROR_SUCCESS ? st : ERROR_NO_MORE_ITEMS);
    if (dwIndex >= k->subkeys.size()) return Done(ERROR_NO_MORE_ITEMS);
    const Key& child = *k->subkeys[dwIndex];
    if (*lpcchName <= child.name.size()) return Done(ERROR_MORE_DATA);
    std::memcpy(lpName, child.name.c_str(), child.name.size() + 1);
    *lpcchName = static_cast<DWORD>(child.name.size());
    if (lpcchClass != nullptr) {
        if (lpClass != nullptr && *lpcchClass > 0) lpClass[0] = 0;
        *lpcchClass = 0;
    }
    CopyTime(child.lastWrite, lpftLastWriteTime);
    return Done(ERROR_SUCCESS);
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handle h;
    if (!Resolve(hKey, h)) return Done(ERROR_INVALID_HANDLE);
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr))
        return Done(ERROR_INVALID_PARAMETER);
    HiveSession s(h.hive, false);
    if (s.status() != ERROR_SUCCESS) return Done(s.status());
    LSTATUS st = ERROR_SUCCESS;
    Key* k = KeyFor(s, h, &st);
    if (k == nullptr) return Done(st != ERROR_SUCCESS ? st : ERROR_NO_MORE_ITEMS);
    if (dwIndex >= k->values.size()) return Done(ERROR_NO_MORE_ITEMS);
    const Value& v = k->values[dwIndex];
    if (*lpcchValueName <= v.name.size()) return Done(ERROR_MORE_DATA);
    std::memcpy(lpValueName, v.name.c_str(), v.name.size() + 1);
    *lpcchValueName = static_cast<DWORD>(v.name.size());
    return Done(CopyData(v, lpType, lpData, lpcbData));
}

LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handle h;
    if (!Resolve(hKey, h)) return Done(ERROR_INVALID_HANDLE);
    if (lpReserved != nullptr) return Done(ERROR_INVALID_PARAMETER);
    HiveSession s(h.hive, false);
    if (s.status() != ERROR_SUCCESS) return Done(s.status());
    LSTATUS st = ERROR_SUCCESS;
    Key* k = KeyFor(s, h, &st);
    if (k == nullptr && st != ERROR_SUCCESS) return Done(st);
    Key empty;
    if (k == nullptr) k = &empty;
    DWORD maxSub = 0, maxName = 0, maxData = 0;
    for (const auto& c : k->subkeys) maxSub = std::max(maxSub, static_cast<DWORD>(c->name.size()));
    for (const auto& v : k->values) {
        maxName = std::max(maxName, static_cast<DWORD>(v.name.size()));
        maxData = std::max(maxData, static_cast<DWORD>(v.data.size()));
    }
    if (lpcchClass != nullptr) {
        if (lpClass != nullptr && *lpcchClass > 0) lpClass[0] = 0;
        *lpcchClass = 0;
    }
    if (lpcSubKeys != nullptr) *lpcSubKeys = static_cast<DWORD>(k->subkeys.size());
    if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = maxSub;
    if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = 0;
    if (lpcValues != nullptr) *lpcValues = static_cast<DWORD>(k->values.size());
    if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = maxName;
    if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = maxData;
    if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;
    CopyTime(k->lastWrite, lpftLastWriteTime);
    return Done(ERROR_SUCCESS);
}

namespace {

// Deletes the key at path (below a parent) when allowed; tree deletes it with all it holds.
LSTATUS DeleteKeyAt(HiveSession& s, const std::string& path, bool tree) {
    std::vector<std::string> parts = SplitPath(path);
    if (parts.empty()) return ERROR_ACCESS_DENIED;  // a hive's root stays
    std::string parentPath;
    for (size_t i = 0; i + 1 < parts.size(); ++i) parentPath += (parentPath.empty() ? "" : "\\") + parts[i];
    Key* parent = s.Find(parentPath);
    if (parent == nullptr) return ERROR_FILE_NOT_FOUND;
    for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
        if (!SameName((*it)->name, parts.back())) continue;
        if (!tree && !(*it)->subkeys.empty()) return ERROR_ACCESS_DENIED;
        parent->subkeys.erase(it);
        parent->lastWrite = Now();
        return s.Save();
    }
    return ERROR_FILE_NOT_FOUND;
}

}  // namespace

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handle h;
    if (!Resolve(hKey, h)) return Done(ERROR_INVALID_HANDLE);
    if (lpSubKey == nullptr) return Done(ERROR_INVALID_PARAMETER);
    if (LSTATUS st = CheckSubKey(lpSubKey); st != ERROR_SUCCESS) return Done(st);
    if (lpSubKey[0] == 0 && h.base) return Done(ERROR_ACCESS_DENIED);
    HiveSession s(h.hive, true);
    if (s.status() != ERROR_SUCCESS) return Done(s.status());
    if (!h.base && s.Find(h.path) == nullptr) return Done(ERROR_KEY_DELETED);
    return Done(DeleteKeyAt(s, Join(h.path, lpSubKey), false));
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handle h;
    if (!Resolve(hKey, h)) return Done(ERROR_INVALID_HANDLE);
    if (LSTATUS st = CheckSubKey(lpSubKey); st != ERROR_SUCCESS) return Done(st);
    HiveSession s(h.hive, true);
    if (s.status() != ERROR_SUCCESS) return Done(s.status());
    if (lpSubKey == nullptr || lpSubKey[0] == 0) {
        // Everything the key holds goes; the key itself stays.
        Key* k = s.Find(h.path);
        if (k == nullptr) return Done(h.base ? ERROR_SUCCESS : ERROR_KEY_DELETED);
        k->subkeys.clear();
        k->values.clear();
        k->lastWrite = Now();
        return Done(s.Save());
    }
    if (!h.base && s.Find(h.path) == nullptr) return Done(ERROR_KEY_DELETED);
    return Done(DeleteKeyAt(s, Join(h.path, lpSubKey), true));
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handle h;
    if (!Resolve(hKey, h)) return Done(ERROR_INVALID_HANDLE);
    HiveSession s(h.hive, true);
    if (s.status() != ERROR_SUCCESS) return Done(s.status());
    LSTATUS st = ERROR_SUCCESS;
    Key* k = KeyFor(s, h, &st);
    if (k == nullptr) return Done(st != ERROR_SUCCESS ? st : ERROR_FILE_NOT_FOUND);
    std::string name = lpValueName != nullptr ? lpValueName : "";
    for (auto it = k->values.begin(); it != k->values.end(); ++it) {
        if (SameName(it->name, name)) {
            k->values.erase(it);
            k->lastWrite = Now();
            return Done(s.Save());
        }
    }
    return Done(ERROR_FILE_NOT_FOUND);
}
