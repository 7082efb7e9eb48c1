// The registry: one hive file per root key under <root>/registry, read and written whole under
// a lock (a mutex within the process, flock between processes), written through a rename.
//
// Hive file: text lines in the order of the tree.
//   VORTREG 1
//   K "<key path below the root, components joined by \>"
//   V "<value name>" <type> <data in hex>
// Names are escaped: bytes outside '!'..'~', the quote and '%' are written as %XX.
#include <windows.h>
#include <winreg.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "PathInternal.h"
#include "TimeInternal.h"
#include "SystemInfoInternal.h"
#include "vort/FileStamp.h"
#include "vort/RegistryStamp.h"
#include "vort/MachineRoot.h"

namespace {

constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;
constexpr uint32_t kHandleMagic = 0x4B455952;  // "REYK"
// The name under which a Store keeps the machine's HARDWARE key (never a file).
constexpr const char* kHardwareHive = "#HARDWARE";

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
//
// HKEY_CLASSES_ROOT is a merged view of HKCU\Software\Classes (found first) and
// HKLM\SOFTWARE\Classes: a handle below it is "merged" and names a path relative to both. Under
// HKLM the 32-bit view's Wow6432Node (SOFTWARE\Wow6432Node\X, SOFTWARE\Classes\Wow6432Node\X)
// names the same keys as the 64-bit paths: there is one view here.

constexpr const char* kUserClasses = "Software\\Classes";
constexpr const char* kMachineClasses = "SOFTWARE\\Classes";

struct Handle {
    uint32_t magic = kHandleMagic;
    std::string hive;    // file name under <root>/registry (unused when merged)
    std::string path;    // key path below the hive's root, or below the classes root when merged
    bool base = false;   // the fixed key of a predefined handle: exists even when not yet written
    bool merged = false;
};

std::mutex g_lock;
std::set<Handle*> g_handles;

int64_t Now() { return vort::timeimpl::NowAsFileTime(); }

bool SamePart(const std::string& a, const char* b) { return SameName(a, b); }

// Removes the 32-bit view's node from a machine path.
std::string Normalize(const std::string& hive, const std::string& path, bool merged) {
    std::vector<std::string> parts = SplitPath(path);
    if (merged) {
        if (!parts.empty() && SamePart(parts[0], "Wow6432Node")) parts.erase(parts.begin());
    } else if (hive == "HKLM" && parts.size() >= 2 && SamePart(parts[0], "SOFTWARE")) {
        if (SamePart(parts[1], "Wow6432Node")) {
            parts.erase(parts.begin() + 1);
        } else if (parts.size() >= 3 && SamePart(parts[1], "Classes") && SamePart(parts[2], "Wow6432Node")) {
            parts.erase(parts.begin() + 2);
        }
    }
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : "\\") + part;
    return out;
}

// The handle (predefined or opened), or false.
bool Resolve(HKEY hKey, Handle& out) {
    out = Handle();
    if (hKey == HKEY_LOCAL_MACHINE) {
        out.hive = "HKLM";
    } else if (hKey == HKEY_CLASSES_ROOT) {
        out.merged = true;
    } else if (hKey == HKEY_CURRENT_USER) {
        out.hive = "HKCU";
    } else if (hKey == HKEY_USERS) {
        out.hive = "HKU";
    } else if (hKey == HKEY_CURRENT_CONFIG) {
        out.hive = "HKCC";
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

// The hives this process has parsed, by file, each with the stamp of the file it came from: a read
// uses the tree again while the file's stamp is unchanged, and parses the file again when it
// changed. Only a tree read from a file whose stamp was settled is kept (vort/FileStamp.h).
// Under g_lock.
struct CachedHive {
    vort::FileStamp stamp;
    std::shared_ptr<const Key> root;
};
std::map<std::string, CachedHive> g_parsed;

// One hive loaded for one operation; the caller holds the registry's file lock. A session that
// reads shares the process's parsed tree; one that writes works on its own copy read from the file.
class HiveSession {
public:
    HiveSession(const std::string& dir, const std::string& hive, bool write) : write_(write) {
        path_ = dir + "/" + hive + ".reg";
        if (!write_) {
            auto it = g_parsed.find(path_);
            vort::FileStamp now;
            if (it != g_parsed.end() && vort::StampOfPath(path_, now) && now == it->second.stamp) {
                shared_ = it->second.root;
                return;
            }
        }
        auto root = std::make_unique<Key>();
        std::string text;
        vort::FileStamp stamp;
        const timespec readAt = vort::StampClock();
        if (vort::ReadFileStamped(path_, text, stamp, SIZE_MAX)) {
            if (!ParseHive(text, *root)) {
                status_ = ERROR_REGISTRY_CORRUPT;
                g_parsed.erase(path_);
            } else if (!write_) {
                shared_ = std::move(root);
                if (vort::StampSettled(stamp, readAt)) g_parsed[path_] = CachedHive{stamp, shared_};
                else g_parsed.erase(path_);
                return;
            }
        } else if (errno == ENOENT) {
            g_parsed.erase(path_);
        } else {
            status_ = ERROR_REGISTRY_IO_FAILED;
        }
        if (write_) own_ = std::move(root);
        else shared_ = std::move(root);  // damaged or missing: not kept
    }
    // A hive that lives in memory only, made for one operation (the machine's HARDWARE key):
    // nothing is written back.
    explicit HiveSession(std::unique_ptr<Key> root) : volatile_(true), shared_(std::move(root)) {}
    HiveSession(const HiveSession&) = delete;
    HiveSession& operator=(const HiveSession&) = delete;

    LSTATUS status() const { return status_; }

    // Writes the hive. The process forgets its parsed tree of the file: a file just written is
    // too recent for its stamp to be trusted, so the next read parses it again.
    LSTATUS Save() {
        if (volatile_) return ERROR_ACCESS_DENIED;
        std::string out = "VORTREG 1\n";
        SerializeKey(*own_, "", out);
        g_parsed.erase(path_);
        if (!vort::pathimpl::WriteFileAtomically(path_, out, 0600)) return ERROR_REGISTRY_IO_FAILED;
        return ERROR_SUCCESS;
    }

    // The key at a path, or null.
    Key* Find(const std::string& path) {
        Key* k = Root();
        for (const std::string& part : SplitPath(path)) {
            k = FindChild(k, part);
            if (k == nullptr) return nullptr;
        }
        return k;
    }

    // The key at a path, made with its missing parents.
    Key* Make(const std::string& path, bool* created) {
        Key* k = Root();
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
        Key* k = Root();
        for (const std::string& part : SplitPath(path)) {
            Key* child = k != nullptr ? FindChild(k, part) : nullptr;
            out += (out.empty() ? "" : "\\") + (child != nullptr ? child->name : part);
            k = child;
        }
        return out;
    }

private:
    // The tree to change (a writing session) or to read.
    Key* Root() { return write_ ? own_.get() : const_cast<Key*>(shared_.get()); }

    std::string path_;
    bool write_ = false;
    bool volatile_ = false;
    LSTATUS status_ = ERROR_SUCCESS;
    std::unique_ptr<Key> own_;
    std::shared_ptr<const Key> shared_;
};

// The seam of a machine fact: a value under HKLM\SOFTWARE\Vort\Test, as raw bytes.
const Value* TestSeam(HiveSession& machine, const char* name) {
    Key* k = machine.Find("SOFTWARE\\Vort\\Test");
    return k != nullptr ? FindValue(k, name) : nullptr;
}

// The HARDWARE key of the machine, made afresh for each operation: what Windows fills in at
// start-up from the machine itself (here the processor's name).
std::unique_ptr<Key> MakeHardwareTree(HiveSession& machine) {
    std::string name;
    if (const Value* seam = TestSeam(machine, "ProcessorName")) {
        name = seam->data;
        while (!name.empty() && name.back() == 0) name.pop_back();
    } else {
        name = vort::sysinfo::CpuModelName();
    }
    auto root = std::make_unique<Key>();
    const int64_t now = Now();
    Key* k = root.get();
    for (const char* part : {"HARDWARE", "DESCRIPTION", "System", "CentralProcessor", "0"}) k = AddChild(k, part, now);
    k->values.push_back(Value{"ProcessorNameString", REG_SZ, name + std::string(1, '\0')});
    return root;
}

// The hives that one operation touches, under one file lock (shared to read, exclusive to write).
class Store {
public:
    explicit Store(bool write) : write_(write) {
        dir_ = vort::MachineRoot() + "/registry";
        if (write) {
            ::mkdir(vort::MachineRoot().c_str(), 0700);
            ::mkdir(dir_.c_str(), 0700);
        }
        lockFd_ = ::open((dir_ + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lockFd_ >= 0) ::flock(lockFd_, write ? LOCK_EX : LOCK_SH);
    }
    ~Store() {
        if (lockFd_ >= 0) {
            ::flock(lockFd_, LOCK_UN);
            ::close(lockFd_);
        }
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    HiveSession& Hive(const std::string& name) {
        auto it = hives_.find(name);
        if (it == hives_.end()) {
            auto session = name == kHardwareHive ? std::make_unique<HiveSession>(HardwareTree())
                                                 : std::make_unique<HiveSession>(dir_, name, write_);
            it = hives_.emplace(name, std::move(session)).first;
        }
        return *it->second;
    }

private:
    std::unique_ptr<Key> HardwareTree() { return MakeHardwareTree(Hive("HKLM")); }

    bool write_ = false;
    std::string dir_;
    int lockFd_ = -1;
    std::map<std::string, std::unique_ptr<HiveSession>> hives_;
};

// One place a handle's key may live: a hive and a path in it.
struct Location {
    std::string hive;
    std::string path;
};

std::string JoinPaths(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "\\" + b;
}

// HKLM\HARDWARE is not kept in the machine's hive file: it is made from the machine each time.
std::string RoutedHive(const std::string& hive, const std::string& path) {
    if (hive != "HKLM") return hive;
    std::vector<std::string> parts = SplitPath(path);
    return !parts.empty() && SamePart(parts[0], "HARDWARE") ? kHardwareHive : hive;
}

// Where a handle's key lives: the user's classes before the machine's for a merged handle.
std::vector<Location> LocationsOf(const Handle& h) {
    if (!h.merged) return {{RoutedHive(h.hive, h.path), h.path}};
    return {{"HKCU", JoinPaths(kUserClasses, h.path)}, {"HKLM", JoinPaths(kMachineClasses, h.path)}};
}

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

// A handle's path with a sub-key joined, in the form the store keeps.
std::string Join(const Handle& h, const char* sub) {
    std::string s = sub != nullptr ? sub : "";
    std::string joined;
    for (const std::string& part : SplitPath(h.path)) joined += (joined.empty() ? "" : "\\") + part;
    for (const std::string& part : SplitPath(s)) joined += (joined.empty() ? "" : "\\") + part;
    return Normalize(h.hive, joined, h.merged);
}

// The path a new handle keeps: below the classes root for a merged handle.
std::string HandlePath(const Handle& h, const Location& loc, const std::string& canonical) {
    if (!h.merged) return canonical;
    size_t skip = std::strlen(loc.hive == "HKCU" ? kUserClasses : kMachineClasses);
    return canonical.size() > skip ? canonical.substr(skip + 1) : std::string();
}

HKEY NewHandle(const Handle& like, const std::string& path) {
    auto* h = new Handle;
    h->hive = like.hive;
    h->merged = like.merged;
    h->path = path;
    g_handles.insert(h);
    return reinterpret_cast<HKEY>(h);
}

// Loads the hives of a handle; the first failing status, or success.
LSTATUS Load(Store& store, const Handle& h) {
    for (const Location& loc : LocationsOf(h))
        if (LSTATUS st = store.Hive(loc.hive).status(); st != ERROR_SUCCESS) return st;
    return ERROR_SUCCESS;
}

// The keys of a handle that exist, in the order they are consulted.
std::vector<Key*> KeysOf(Store& store, const Handle& h) {
    std::vector<Key*> keys;
    for (const Location& loc : LocationsOf(h))
        if (Key* k = store.Hive(loc.hive).Find(loc.path)) keys.push_back(k);
    return keys;
}

// Null when none of a handle's keys exists; the status then says why.
bool Missing(Store& store, const Handle& h, LSTATUS* status) {
    if (!KeysOf(store, h).empty()) return false;
    *status = h.base ? ERROR_SUCCESS : ERROR_KEY_DELETED;
    return true;
}

// Where a write to a merged key goes: the machine's classes, unless the key (or, when it does not
// exist yet, its nearest existing parent) exists only under the user's.
Location WriteLocation(Store& store, const Handle& h, const std::string& path) {
    if (!h.merged) return {RoutedHive(h.hive, path), path};
    Handle probe = h;
    std::vector<std::string> parts = SplitPath(path);
    for (size_t n = parts.size(); n >= 1; --n) {  // the classes roots themselves count as the machine's
        std::string prefix;
        for (size_t i = 0; i < n; ++i) prefix = JoinPaths(prefix, parts[i]);
        probe.path = prefix;
        std::vector<Location> locs = LocationsOf(probe);
        bool user = store.Hive(locs[0].hive).Find(locs[0].path) != nullptr;
        bool machine = store.Hive(locs[1].hive).Find(locs[1].path) != nullptr;
        if (user || machine) {
            probe.path = path;
            return LocationsOf(probe)[user && !machine ? 0 : 1];
        }
    }
    probe.path = path;
    return LocationsOf(probe)[1];
}

// Sub-key names of a handle: merged keys list each name once, in the order of the folded names.
std::vector<const Key*> SubkeysOf(const std::vector<Key*>& keys) {
    std::vector<const Key*> out;
    for (Key* k : keys)
        for (const auto& c : k->subkeys) {
            bool seen = false;
            for (const Key* o : out) seen = seen || SameName(o->name, c->name);
            if (!seen) out.push_back(c.get());
        }
    if (keys.size() > 1)
        std::stable_sort(out.begin(), out.end(), [](const Key* a, const Key* b) { return Fold(a->name) < Fold(b->name); });
    return out;
}

// Values of a handle: the first key's values, then those of the next that it does not name.
std::vector<const Value*> ValuesOf(const std::vector<Key*>& keys) {
    std::vector<const Value*> out;
    for (Key* k : keys)
        for (const Value& v : k->values) {
            bool seen = false;
            for (const Value* o : out) seen = seen || SameName(o->name, v.name);
            if (!seen) out.push_back(&v);
        }
    return out;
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
    Store store(true);
    if (LSTATUS st = Load(store, h); st != ERROR_SUCCESS) return Done(st);
    LSTATUS missing = ERROR_SUCCESS;
    if (Missing(store, h, &missing) && missing != ERROR_SUCCESS) return Done(missing);
    std::string path = Join(h, lpSubKey);
    Location target = WriteLocation(store, h, path);
    HiveSession& s = store.Hive(target.hive);
    bool created = false;
    s.Make(target.path, &created);
    if (created) {
        if (LSTATUS st = s.Save(); st != ERROR_SUCCESS) return Done(st);
    }
    if (lpdwDisposition != nullptr) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    std::string canonical = HandlePath(h, target, s.Canonical(target.path));
    *phkResult = NewHandle(h, canonical);
    return Done(ERROR_SUCCESS);
}

LSTATUS RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
    return RegCreateKeyExA(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, phkResult,
                           nullptr);
}

namespace vort {

RegistryStamp ReadRegistryStamp(bool& settled) { return ReadRegistryStamp(MachineRoot(), settled); }

RegistryStamp ReadRegistryStamp(const std::string& root, bool& settled) {
    const std::string dir = root + "/registry";
    const timespec now = StampClock();
    RegistryStamp s;
    s.machineThere = StampOfPath(dir + "/HKLM.reg", s.machine);
    s.userThere = StampOfPath(dir + "/HKCU.reg", s.user);
    settled = (!s.machineThere || StampSettled(s.machine, now)) && (!s.userThere || StampSettled(s.user, now));
    return s;
}

}  // namespace vort

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (phkResult == nullptr) return Done(ERROR_INVALID_PARAMETER);
    Handle h;
    if (!Resolve(hKey, h)) return Done(ERROR_INVALID_HANDLE);
    if (LSTATUS st = CheckSubKey(lpSubKey); st != ERROR_SUCCESS) return Done(st);
    if ((lpSubKey == nullptr || lpSubKey[0] == 0) && IsPredefined(hKey)) {
        *phkResult = hKey;
        return Done(ERROR_SUCCESS);
    }
    Store store(false);
    if (LSTATUS st = Load(store, h); st != ERROR_SUCCESS) return Done(st);
    Handle child = h;
    child.base = false;
    child.path = Join(h, lpSubKey);
    for (const Location& loc : LocationsOf(child)) {
        HiveSession& s = store.Hive(loc.hive);
        if (s.Find(loc.path) == nullptr) continue;
        *phkResult = NewHandle(h, HandlePath(h, loc, s.Canonical(loc.path)));
        return Done(ERROR_SUCCESS);
    }
    LSTATUS missing = ERROR_SUCCESS;
    if (Missing(store, h, &missing) && missing != ERROR_SUCCESS) return Done(missing);
    return Done(ERROR_FILE_NOT_FOUND);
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
    Store store(true);
    if (LSTATUS st = Load(store, h); st != ERROR_SUCCESS) return Done(st);
    Location target = WriteLocation(store, h, h.path);
    HiveSession& s = store.Hive(target.hive);
    Key* k = h.base ? s.Make(target.path, nullptr) : s.Find(target.path);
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
    Store store(false);
    if (LSTATUS st = Load(store, h); st != ERROR_SUCCESS) return Done(st);
    LSTATUS st = ERROR_SUCCESS;
    if (Missing(store, h, &st)) return Done(st != ERROR_SUCCESS ? st : ERROR_FILE_NOT_FOUND);
    for (Key* k : KeysOf(store, h))
        if (Value* v = FindValue(k, lpValueName != nullptr ? lpValueName : "")) return Done(CopyData(*v, lpType, lpData, lpcbData));
    return Done(ERROR_FILE_NOT_FOUND);
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handle h;
    if (!Resolve(hKey, h)) return Done(ERROR_INVALID_HANDLE);
    if (lpName == nullptr || lpcchName == nullptr) return Done(ERROR_INVALID_PARAMETER);
    Store store(false);
    if (LSTATUS st = Load(store, h); st != ERROR_SUCCESS) return Done(st);
    LSTATUS st = ERROR_SUCCESS;
    if (Missing(store, h, &st)) return Done(st != ERROR_SUCCESS ? st : ERROR_NO_MORE_ITEMS);
    std::vector<const Key*> subkeys = SubkeysOf(KeysOf(store, h));
    if (dwIndex >= subkeys.size()) return Done(ERROR_NO_MORE_ITEMS);
    const Key& child = *subkeys[dwIndex];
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
    Store store(false);
    if (LSTATUS st = Load(store, h); st != ERROR_SUCCESS) return Done(st);
    LSTATUS st = ERROR_SUCCESS;
    if (Missing(store, h, &st)) return Done(st != ERROR_SUCCESS ? st : ERROR_NO_MORE_ITEMS);
    std::vector<const Value*> values = ValuesOf(KeysOf(store, h));
    if (dwIndex >= values.size()) return Done(ERROR_NO_MORE_ITEMS);
    const Value& v = *values[dwIndex];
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
    Store store(false);
    if (LSTATUS st = Load(store, h); st != ERROR_SUCCESS) return Done(st);
    LSTATUS st = ERROR_SUCCESS;
    if (Missing(store, h, &st) && st != ERROR_SUCCESS) return Done(st);
    std::vector<Key*> keys = KeysOf(store, h);
    std::vector<const Key*> subkeys = SubkeysOf(keys);
    std::vector<const Value*> values = ValuesOf(keys);
    DWORD maxSub = 0, maxName = 0, maxData = 0;
    int64_t stamp = 0;
    for (const Key* k : keys) stamp = std::max(stamp, k->lastWrite);
    for (const Key* c : subkeys) maxSub = std::max(maxSub, static_cast<DWORD>(c->name.size()));
    for (const Value* v : values) {
        maxName = std::max(maxName, static_cast<DWORD>(v->name.size()));
        maxData = std::max(maxData, static_cast<DWORD>(v->data.size()));
    }
    if (lpcchClass != nullptr) {
        if (lpClass != nullptr && *lpcchClass > 0) lpClass[0] = 0;
        *lpcchClass = 0;
    }
    if (lpcSubKeys != nullptr) *lpcSubKeys = static_cast<DWORD>(subkeys.size());
    if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = maxSub;
    if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = 0;
    if (lpcValues != nullptr) *lpcValues = static_cast<DWORD>(values.size());
    if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = maxName;
    if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = maxData;
    if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;
    CopyTime(stamp, lpftLastWriteTime);
    return Done(ERROR_SUCCESS);
}

namespace {

// Deletes the key at path when allowed; tree deletes it with all it holds.
LSTATUS DeleteKeyAt(HiveSession& s, const std::string& path, bool tree) {
    std::vector<std::string> parts = SplitPath(path);
    if (parts.empty()) return ERROR_ACCESS_DENIED;  // a hive's root stays
    std::string parentPath;
    for (size_t i = 0; i + 1 < parts.size(); ++i) parentPath = JoinPaths(parentPath, parts[i]);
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

// The place a delete acts on: the machine's classes where the key is there, else the user's.
Location DeleteLocation(Store& store, const Handle& h, const std::string& path) {
    Handle probe = h;
    probe.path = path;
    std::vector<Location> locs = LocationsOf(probe);
    if (locs.size() == 1) return locs[0];
    return store.Hive(locs[1].hive).Find(locs[1].path) != nullptr ? locs[1] : locs[0];
}

LSTATUS DeleteKey(HKEY hKey, LPCSTR lpSubKey, bool tree) {
    Handle h;
    if (!Resolve(hKey, h)) return ERROR_INVALID_HANDLE;
    if (!tree && lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    if (LSTATUS st = CheckSubKey(lpSubKey); st != ERROR_SUCCESS) return st;
    bool self = lpSubKey == nullptr || lpSubKey[0] == 0;
    if (!tree && self && h.base) return ERROR_ACCESS_DENIED;
    Store store(true);
    if (LSTATUS st = Load(store, h); st != ERROR_SUCCESS) return st;
    LSTATUS missing = ERROR_SUCCESS;
    if (tree && self) {
        // Everything the key holds goes; the key itself stays.
        if (Missing(store, h, &missing)) return missing;
        for (const Location& loc : LocationsOf(h)) {
            HiveSession& s = store.Hive(loc.hive);
            Key* k = s.Find(loc.path);
            if (k == nullptr) continue;
            k->subkeys.clear();
            k->values.clear();
            k->lastWrite = Now();
            if (LSTATUS st = s.Save(); st != ERROR_SUCCESS) return st;
        }
        return ERROR_SUCCESS;
    }
    if (Missing(store, h, &missing) && missing != ERROR_SUCCESS) return missing;
    Location target = DeleteLocation(store, h, Join(h, lpSubKey));
    return DeleteKeyAt(store.Hive(target.hive), target.path, tree);
}

}  // namespace

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    std::lock_guard<std::mutex> lock(g_lock);
    return Done(DeleteKey(hKey, lpSubKey, false));
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
    std::lock_guard<std::mutex> lock(g_lock);
    return Done(DeleteKey(hKey, lpSubKey, true));
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handle h;
    if (!Resolve(hKey, h)) return Done(ERROR_INVALID_HANDLE);
    Store store(true);
    if (LSTATUS st = Load(store, h); st != ERROR_SUCCESS) return Done(st);
    LSTATUS st = ERROR_SUCCESS;
    if (Missing(store, h, &st)) return Done(st != ERROR_SUCCESS ? st : ERROR_FILE_NOT_FOUND);
    std::string name = lpValueName != nullptr ? lpValueName : "";
    Location target = DeleteLocation(store, h, h.path);
    std::vector<Location> order = {target};
    for (const Location& loc : LocationsOf(h))
        if (loc.hive != target.hive) order.push_back(loc);
    for (const Location& loc : order) {
        HiveSession& s = store.Hive(loc.hive);
        Key* k = s.Find(loc.path);
        if (k == nullptr) continue;
        for (auto it = k->values.begin(); it != k->values.end(); ++it) {
            if (SameName(it->name, name)) {
                k->values.erase(it);
                k->lastWrite = Now();
                return Done(s.Save());
            }
        }
    }
    return Done(ERROR_FILE_NOT_FOUND);
}
