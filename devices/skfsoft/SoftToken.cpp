/*
 * Keeps devices, applications and SM2 key pairs as small files under one root; nothing is cached,
 * so each call reads the disk again. The data hangs on a random master key per application:
 * CreateApp makes it and seals it once under each PIN, and CheckPin opens one of those copies and
 * hands the key back. The caller passes that key to SetPin to change a PIN, and to StoreKey and
 * LoadPrivate to seal or open private scalars. CheckPin and SetPin take the application's lock
 * themselves, while the other functions here take none.
 */
#include "SoftToken.h"

#include "skfapi.h"
#include "vort/StateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace skfsoft {

fs::path TokenRoot() {
    if (const char* d = getenv("VORT_SKFSOFT_DIR"); d && *d) return fs::path(d);
    // The machine root as the platform finds and checks it; never the working folder.
    return fs::path(vort::CheckedMachineRoot()) / "skfsoft";
}

bool ValidName(const char* s, size_t maxLen) {
    if (!s) return false;
    // Looks at no more than maxLen + 1 bytes, enough to tell a name that fits from a longer one:
    // with maxLen 63, a result of 64 means too long. Refusing a leading '.' rules out "." and ".."
    // and keeps names clear of ".lock".
    size_t n = strnlen(s, maxLen + 1);
    if (n == 0 || n > maxLen || s[0] == '.') return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c >= 0x7F || c == '/' || c == '\\') return false;
    }
    return true;
}

bool ReadAll(const fs::path& p, Bytes& out) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

bool WriteAll(const fs::path& p, const uint8_t* data, size_t len) {
    // A new file beside the target renamed over it: readers and other writers never see half a
    // file, and a file "X.tmp" is never mistaken for the temporary of "X".
    return vort::WriteFileAtomic(p.string(), data, len, 0600, vort::FileMode::Force);
}

bool LockApp(const fs::path& appDir, vort::StateLock& lock) { return lock.Acquire((appDir / ".lock").string()); }

bool MakeDirs(const fs::path& p) {
    // Folder by folder, so that every folder the token makes is private to the user.
    fs::path cur;
    // For "/a/b" cur becomes "/", "/a" and "/a/b" in turn. Folders that already exist keep the
    // mode they have.
    for (const auto& part : p) {
        cur /= part;
        if (cur.empty() || fs::is_directory(cur)) continue;
        // EEXIST is accepted because another process may create the folder between the check and
        // mkdir. If a plain file holds the name instead, the final is_directory reports the
        // failure.
        if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return fs::is_directory(p);
}

// Splits at the first '=' only, so "label=a=b" gives label the value "a=b". Spaces are kept, and
// the last of several equal keys wins. If the file cannot be opened, out stays as it was.
bool ReadConf(const fs::path& p, Conf& out) {
    std::ifstream f(p);
    if (!f) return false;
    out.clear();
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
}

// Rewrites the whole file from the map, so keys come out sorted and '#' lines of the former file
// are gone.
bool WriteConf(const fs::path& p, const Conf& c) {
    std::string s;
    for (const auto& [k, v] : c) s += k + "=" + v + "\n";
    return WriteAll(p, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

uint32_t ConfU32(const Conf& c, const std::string& key, uint32_t def) {
    auto it = c.find(key);
    if (it == c.end() || it->second.empty()) return def;
    char* end = nullptr;
    // Base 0 reads "1025" and "0x401" as the same number, but a leading zero means octal: "010" is
    // 8. Any trailing character, even a space, yields def.
    unsigned long v = strtoul(it->second.c_str(), &end, 0);
    return (end && *end == 0) ? static_cast<uint32_t>(v) : def;
}

// Takes entries of every kind, files included, whose names pass ValidName. A folder that is
// missing or cannot be read gives an empty list, not an error. Sorting matters because directory
// order is unspecified.
std::vector<std::string> ListNames(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (ValidName(n.c_str(), 64)) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool LoadDevice(const std::string& name, DeviceRecord& rec) {
    if (!ValidName(name.c_str(), 63)) return false;
    fs::path dir = TokenRoot() / name;
    Conf c;
    if (!ReadConf(dir / "device.conf", c)) return false;
    // The record is reset only once device.conf has been read, so a failure leaves the caller's
    // record alone and a success carries nothing over from it.
    rec = DeviceRecord{};
    rec.name = name;
    rec.dir = dir;
    rec.serial = c["serial"];
    rec.label = c["label"];
    rec.manufacturer = c.count("manufacturer") ? c["manufacturer"] : "Vort soft token";
    rec.order = static_cast<long>(ConfU32(c, "order", 0));
    rec.present = ConfU32(c, "present", 1) != 0;
    Bytes k;
    if (FromHex(c["authkey"], k) && k.size() == 16) {
        memcpy(rec.authKey, k.data(), 16);
    } else {
        memcpy(rec.authKey, "1234567812345678", 16);
    }
    if (c.count("authform")) rec.authForm = c["authform"];
    rec.authRetries = ConfU32(c, "authretries", 10);
    // Needs authRetries first: a file without authleft starts with all its tries.
    rec.authLeft = ConfU32(c, "authleft", rec.authRetries);
    rec.devAuthAlg = ConfU32(c, "devauthalg", SGD_SM4_ECB);
    rec.freeSpace = ConfU32(c, "freespace", 1u << 19);
    rec.reportLogin = ConfU32(c, "reportlogin", 0) != 0;
    return true;
}

// The folder follows from rec.name, and rec.dir is not used. Keys in device.conf that DeviceRecord
// does not hold are lost on saving.
bool SaveDevice(const DeviceRecord& rec) {
    if (!ValidName(rec.name.c_str(), 63)) return false;
    fs::path dir = TokenRoot() / rec.name;
    if (!MakeDirs(dir)) return false;
    Conf c;
    c["serial"] = rec.serial;
    c["label"] = rec.label;
    c["manufacturer"] = rec.manufacturer;
    c["order"] = std::to_string(rec.order);
    c["present"] = rec.present ? "1" : "0";
    c["authkey"] = ToHex(rec.authKey, 16);
    c["authform"] = rec.authForm;
    c["authretries"] = std::to_string(rec.authRetries);
    c["authleft"] = std::to_string(rec.authLeft);
    c["devauthalg"] = std::to_string(rec.devAuthAlg);
    c["freespace"] = std::to_string(rec.freeSpace);
    c["reportlogin"] = rec.reportLogin ? "1" : "0";
    return WriteConf(dir / "device.conf", c);
}

std::vector<DeviceRecord> ListDevices() {
    std::vector<DeviceRecord> out;
    for (const auto& n : ListNames(TokenRoot())) {
        DeviceRecord r;
        // LoadDevice also acts as the filter: faults.conf in the root is a valid name but has no
        // device.conf inside, so it drops out here.
        if (LoadDevice(n, r)) out.push_back(r);
    }
    std::stable_sort(out.begin(), out.end(), [](const DeviceRecord& a, const DeviceRecord& b) {
        return a.order != b.order ? a.order < b.order : a.name < b.name;
    });
    return out;
}

namespace {

// Maps every type other than ADMIN_TYPE to "user.", which is why CheckPin and PinInfo refuse
// unknown types beforehand.
const char* Prefix(uint32_t type) { return type == ADMIN_TYPE ? "admin." : "user."; }

// Draws a new salt on each call and changes the map only when all steps succeed. Both PINs wrap
// the same master key, so replacing one leaves the other PIN and the stored private keys usable.
bool WrapMaster(Conf& c, uint32_t type, const std::string& pin, const uint8_t master[32]) {
    uint8_t salt[16], kek[32];
    Bytes wrap;
    bool ok = Random(salt, sizeof salt) && DeriveKey(pin, salt, sizeof salt, kek) && Seal(kek, master, 32, wrap);
    OPENSSL_cleanse(kek, sizeof kek);
    if (!ok) return false;
    c[std::string(Prefix(type)) + "salt"] = ToHex(salt, sizeof salt);
    c[std::string(Prefix(type)) + "wrap"] = ToHex(wrap.data(), wrap.size());
    return true;
}

}  // namespace

// Does not look for an existing application. Writing over its app.conf would bring in a new master
// key, and .key files sealed under the former one would no longer open, so the caller must check
// first.
uint32_t CreateApp(const fs::path& appDir, const std::string& adminPin, uint32_t adminRetries,
                   const std::string& userPin, uint32_t userRetries, uint32_t createRights) {
    if (adminPin.empty() || userPin.empty() || adminPin.size() > 64 || userPin.size() > 64) return SAR_PIN_LEN_RANGE;
    if (adminRetries == 0 || userRetries == 0 || adminRetries > 15 || userRetries > 15) return SAR_INVALIDPARAMERR;
    uint8_t master[32];
    Conf c;
    if (!Random(master, sizeof master)) return SAR_GENRANDERR;
    bool ok = WrapMaster(c, ADMIN_TYPE, adminPin, master) && WrapMaster(c, USER_TYPE, userPin, master);
    OPENSSL_cleanse(master, sizeof master);
    if (!ok) return SAR_FAIL;
    c["admin.max"] = c["admin.left"] = std::to_string(adminRetries);
    c["user.max"] = c["user.left"] = std::to_string(userRetries);
    c["rights"] = std::to_string(createRights);
    // app.conf goes last because CheckPin and SetPin take its presence as the sign that the
    // application exists.
    if (!MakeDirs(appDir / "containers") || !MakeDirs(appDir / "files") || !MakeDirs(appDir / "fileattrs") ||
        !WriteConf(appDir / "app.conf", c))
        return SAR_WRITEFILEERR;
    return SAR_OK;
}

// The whole check (read the counter, refuse when locked, check the PIN, write the new counter)
// runs under the application's lock, so that programs guessing at once use one try each. A
// counter that cannot be written fails the check.
uint32_t CheckPin(const fs::path& appDir, uint32_t type, const std::string& pin, uint8_t master[32],
                  uint32_t* left) {
    if (type != ADMIN_TYPE && type != USER_TYPE) return SAR_USER_TYPE_INVALID;
    vort::StateLock lock;
    // Tested before locking so that a missing application gets its own result code rather than a
    // lock error.
    if (!fs::exists(appDir / "app.conf")) return SAR_APPLICATION_NOT_EXISTS;
    if (!LockApp(appDir, lock)) return SAR_FILEERR;
    Conf c;
    if (!ReadConf(appDir / "app.conf", c)) return SAR_APPLICATION_NOT_EXISTS;
    const std::string p = Prefix(type);
    // A missing or malformed "left" counts as 0 and therefore as locked.
    uint32_t max = ConfU32(c, p + "max", 10), remain = ConfU32(c, p + "left", 0);
    if (left) *left = remain;
    if (remain == 0) return SAR_PIN_LOCKED;
    Bytes salt, wrap, opened;
    uint8_t kek[32];
    if (!FromHex(c[p + "salt"], salt) || !FromHex(c[p + "wrap"], wrap)) return SAR_FILEERR;
    // No PIN hash is stored: a wrong PIN derives a wrong key, and the authenticated Open then
    // fails. An empty PIN also uses up a try.
    bool good = !pin.empty() && DeriveKey(pin, salt.data(), salt.size(), kek) &&
                Open(kek, wrap.data(), wrap.size(), opened) && opened.size() == 32;
    OPENSSL_cleanse(kek, sizeof kek);
    if (!good) {
        --remain;
        c[p + "left"] = std::to_string(remain);
        if (!WriteConf(appDir / "app.conf", c)) return SAR_WRITEFILEERR;
        if (left) *left = remain;
        return remain == 0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT;
    }
    // A counter that is already full is not written again. The master key is copied out only after
    // a needed reset has reached the disk.
    if (remain != max) {
        c[p + "left"] = std::to_string(max);
        if (!WriteConf(appDir / "app.conf", c)) {
            OPENSSL_cleanse(opened.data(), opened.size());
            return SAR_WRITEFILEERR;
        }
    }
    memcpy(master, opened.data(), 32);
    OPENSSL_cleanse(opened.data(), opened.size());
    if (left) *left = max;
    return SAR_OK;
}

// Asks for the master key instead of the old PIN, so a key obtained with the admin PIN can set a
// new user PIN. The counter returns to its maximum, which also unlocks a locked PIN.
uint32_t SetPin(const fs::path& appDir, uint32_t type, const std::string& pin, const uint8_t master[32]) {
    if (pin.empty() || pin.size() > 64) return SAR_PIN_LEN_RANGE;
    vort::StateLock lock;
    if (!fs::exists(appDir / "app.conf")) return SAR_APPLICATION_NOT_EXISTS;
    if (!LockApp(appDir, lock)) return SAR_FILEERR;
    Conf c;
    if (!ReadConf(appDir / "app.conf", c)) return SAR_APPLICATION_NOT_EXISTS;
    if (!WrapMaster(c, type, pin, master)) return SAR_FAIL;
    const std::string p = Prefix(type);
    c[p + "left"] = c[p + "max"];
    return WriteConf(appDir / "app.conf", c) ? SAR_OK : SAR_WRITEFILEERR;
}

// Reads without the lock; since app.conf is replaced by a rename, it sees either the old or the
// new counters whole.
uint32_t PinInfo(const fs::path& appDir, uint32_t type, uint32_t* max, uint32_t* left) {
    if (type != ADMIN_TYPE && type != USER_TYPE) return SAR_USER_TYPE_INVALID;
    Conf c;
    if (!ReadConf(appDir / "app.conf", c)) return SAR_APPLICATION_NOT_EXISTS;
    const std::string p = Prefix(type);
    if (max) *max = ConfU32(c, p + "max", 0);
    if (left) *left = ConfU32(c, p + "left", 0);
    return SAR_OK;
}

// The public half stays unsealed so that LoadPublic works without a PIN. contDir must exist
// already.
bool StoreKey(const fs::path& contDir, bool sign, const Sm2Key& key, const uint8_t master[32]) {
    const std::string base = sign ? "sign" : "enc";
    Bytes sealed;
    if (!key.hasPriv || !Seal(master, key.priv, 32, sealed)) return false;
    return WriteAll(contDir / (base + ".pub"), key.pub, 64) &&
           WriteAll(contDir / (base + ".key"), sealed.data(), sealed.size());
}

bool LoadPublic(const fs::path& contDir, bool sign, uint8_t pub[64]) {
    Bytes b;
    if (!ReadAll(contDir / (std::string(sign ? "sign" : "enc") + ".pub"), b) || b.size() != 64) return false;
    memcpy(pub, b.data(), 64);
    return true;
}

bool LoadPrivate(const fs::path& contDir, bool sign, const uint8_t master[32], Sm2Key& key) {
    Bytes sealed, priv;
    if (!LoadPublic(contDir, sign, key.pub)) return false;
    if (!ReadAll(contDir / (std::string(sign ? "sign" : "enc") + ".key"), sealed)) return false;
    if (!Open(master, sealed.data(), sealed.size(), priv) || priv.size() != 32) return false;
    memcpy(key.priv, priv.data(), 32);
    OPENSSL_cleanse(priv.data(), priv.size());
    // Set only after the scalar has been copied; key.pub may already be filled when a later step
    // fails.
    key.hasPriv = true;
    return true;
}

}  // namespace skfsoft
