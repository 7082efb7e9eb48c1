// The software SKF driver: the GM/T 0016 functions over the token folders of SoftToken and the
// SM2/SM3/SM4 of SoftCrypto. Every entry takes one lock; handles are checked against the table
// of live objects before use, so a stale or foreign handle gives SAR_INVALIDHANDLEERR.
#include "SoftDriver.h"
#include "SoftToken.h"

#include "vort/crypt/SoftKeyCache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

// Gives callers a file-backed token through opaque handles. A device handle leads to applications,
// an application to containers, and devices or containers to digest and session-key objects; they
// live in g_objs and record the device handle they were made under, so disconnecting drops them
// together. The usual order is connect, open an application, verify a PIN, then open a container
// and use its keys. Verifying the PIN puts the application's master key in g_sec, keyed by folder
// rather than by handle, and private-key work looks it up there. Entry points first take the lock
// and consult the fault hooks, then check their handles, and leave the shared encoding, cipher and
// key-loading work to the helpers of the unnamed namespace.
#define SKF_EXPORT extern "C" __attribute__((visibility("default")))

using namespace skfsoft;

namespace {

// Guards the handle table, the login state and the caches below. Pointers that Get, UserState or
// CheckedPublicKey hand out stay usable because the entry point holds this lock until it returns.
std::recursive_mutex g_mu;
bool g_faultsOff = false;

// Tag stored in each object so that Get can refuse a handle of the wrong type before it casts.
// Numbering starts at 1, so a zero tag matches no kind.
enum Kind { kDev = 1, kApp, kCont, kHash, kKey };

struct Obj {
    explicit Obj(Kind k) : kind(k) {}
    virtual ~Obj() = default;
    Kind kind;
    // Applications, containers, hashes and keys all carry the device handle here, not their direct
    // parent. A Dev keeps null, which is why SKF_DisConnectDev erases the device itself in a
    // separate step.
    void* owner = nullptr;  // device handle the object was made under
};
struct Dev : Obj {
    Dev() : Obj(kDev) {}
    std::string name;
    fs::path dir;
    // Challenge for SKF_DevAuth: up to 16 bytes of the latest SKF_GenRandom output on this handle.
    // SKF_DevAuth empties it, so one draw serves one attempt.
    Bytes lastRandom;
    // Belongs to the handle, unlike the PIN state in g_sec: a second connection to the same device
    // has to authenticate for itself.
    bool authed = false;
};
struct App : Obj {
    App() : Obj(kApp) {}
    // devDir is kept beside dir so that presence can be checked without going through the device
    // object.
    fs::path devDir, dir;
};
// A file's stamp taken around a read of it; settled when the stamp can stand for what was read.
struct Watched {
    vort::crypt::soft::FileStamp stamp;
    bool settled = false;
};

bool StampOf(const fs::path& p, vort::crypt::soft::FileStamp& out) { return vort::StampOfPath(p.string(), out); }

// True when the file is there and unchanged since it was read under `w`.
bool Unchanged(const fs::path& p, const Watched& w) {
    // An entry that has not been settled fails at once, so a default Watched always leads to a
    // fresh read. A file that has vanished gives no stamp and counts as changed.
    vort::crypt::soft::FileStamp now;
    return w.settled && StampOf(p, now) && now == w.stamp;
}

// Runs read() and stamps each of the files around it: a file that changed meanwhile is not settled.
template <class Read>
bool ReadWatched(std::initializer_list<std::pair<const fs::path*, Watched*>> files, Read read) {
    // The clock is read before the first stamp and the files are stamped before read() runs. Taken
    // later, the stamps could describe a newer file than the one whose content was read.
    timespec at = {};
    clock_gettime(CLOCK_REALTIME, &at);
    std::vector<bool> had;
    // Remembers which files could be stamped at all. A file missing before the read stays
    // unsettled even if it appears meanwhile, so the next call reads again.
    for (const auto& [path, w] : files) had.push_back(StampOf(*path, w->stamp));
    bool ok = read();
    size_t i = 0;
    for (const auto& [path, w] : files) {
        vort::crypt::soft::FileStamp after;
        // A failed read settles none of the files. The index advances inside the condition, which
        // works because ok is the same for every file: either had[i++] is evaluated for each of
        // them or for none.
        w->settled = ok && had[i++] && StampOf(*path, after) && after == w->stamp &&
                     vort::crypt::soft::StampSettled(w->stamp, at);
    }
    return ok;
}

// A container's key pair as an OpenSSL key, made and checked once and kept while the key files
// and the application's master key stay as they were.
struct ContainerKey {
    // Stamps of the public and the private key file. Both must still match for the cached pkey to
    // be used.
    Watched pub, key;
    // Copy of the master key under which pkey was loaded. It ties the cached object to that key,
    // so a login that yields a different master key forces a reload even when the files look the
    // same.
    uint8_t master[32] = {};
    Pkey pkey;
    ~ContainerKey() { Clear(); }
    // Drops the key object, wipes the master key copy and unsettles both stamps, so the next use
    // loads from disk. The destructor runs it too, which covers closing the container and
    // disconnecting the device.
    void Clear() {
        pkey.reset();
        OPENSSL_cleanse(master, sizeof master);
        pub = key = Watched();
    }
};

struct Cont : Obj {
    Cont() : Obj(kCont) {}
    fs::path devDir, appDir, dir;
    // Slot 0 is the signing pair and slot 1 the encryption pair, as ContainerKeyObject picks them
    // with sign ? 0 : 1.
    ContainerKey keys[2];  // signing, encryption
};
struct Hash : Obj {
    Hash() : Obj(kHash) {}
    // The context belongs to this object and goes with it, whether through SKF_CloseHandle, a
    // disconnect or an early return in SKF_DigestInit.
    ~Hash() override { EVP_MD_CTX_free(md); }
    EVP_MD_CTX* md = nullptr;
    // Digest length in bytes, kept from SKF_DigestInit so that size queries can be answered
    // without touching the running digest.
    size_t size = 0;
};
struct Key : Obj {
    Key() : Obj(kKey) {}
    // Wipes the raw key before the memory is released. The temporary Key objects in SKF_DevAuth
    // and SKF_ImportECCKeyPair rely on this as well.
    ~Key() override {
        OPENSSL_cleanse(key, sizeof key);
        EVP_CIPHER_CTX_free(ctx);
    }
    // The low byte selects the mode: 0x01 is ECB, 0x02 is CBC, and other accepted modes are
    // handled without padding. The bits under 0xF00 select the cipher family.
    uint32_t alg = 0;
    uint8_t key[16] = {};
    // Zeroed by default, which means no padding. The temporary keys that go straight to CipherOnce
    // depend on that to keep output as long as input.
    BLOCKCIPHERPARAM param{};
    // Set by CipherInit and reset to 0 by CipherFinal. The one-shot calls test it but leave it as
    // it is.
    int state = 0;  // 0 none, 1 encrypting, 2 decrypting
    // Running context of the Update and Final calls. CipherOnce does not use it, so one-shot calls
    // leave a running operation undisturbed.
    EVP_CIPHER_CTX* ctx = nullptr;
};

// Sole owner of the live objects, keyed by the address that is handed out as the handle. Erasing
// an entry destroys the object and invalidates its handle.
std::map<void*, std::unique_ptr<Obj>> g_objs;

// Security state of an application: like a token's, it stays while the driver is loaded,
// across handles, until ClearSecureState or a wrong PIN.
struct Sec {
    // Wipes the master key whenever an entry is erased, so g_sec.erase is enough to forget a
    // login.
    ~Sec() { OPENSSL_cleanse(master, sizeof master); }
    bool user = false, admin = false;
    // One master key serves both roles: whichever PIN is verified, SKF_VerifyPIN stores the key it
    // recovered here.
    uint8_t master[32] = {};
};
std::map<std::string, Sec> g_sec;
std::map<std::string, fs::path> g_lastCont;  // device folder -> container opened last

// Takes ownership and returns the object's address as its handle. The address is taken before the
// move, because o is empty afterwards.
void* Add(std::unique_ptr<Obj> o) {
    void* h = o.get();
    g_objs[h] = std::move(o);
    return h;
}

template <class T>
T* Get(void* h, Kind k) {
    // The handle is only compared with the keys of the table and is not dereferenced until it has
    // been found there, so an arbitrary pointer from the caller is harmless to look up.
    auto it = g_objs.find(h);
    if (!h || it == g_objs.end() || it->second->kind != k) return nullptr;
    return static_cast<T*>(it->second.get());
}

// Every call asks whether its device is present: device.conf is read again only when it changed.
bool Present(const fs::path& devDir) {
    // Last answer for each device.conf path. The reference into the map stays valid while other
    // devices are added, since std::map does not move its elements.
    static std::map<std::string, std::pair<Watched, bool>> seen;
    fs::path p = devDir / "device.conf";
    auto& [w, present] = seen[p.string()];
    if (Unchanged(p, w)) return present;
    Conf c;
    // Starts from absent, so an unreadable device.conf reports a missing device. A readable one
    // without a "present" entry counts as present, because the default is 1.
    present = false;
    ReadWatched({{&p, &w}}, [&] {
        present = ReadConf(p, c) && ConfU32(c, "present", 1) != 0;
        // Returns true even when ReadConf failed: the answer "absent" can then be kept for an
        // existing but unreadable file. With no file at all there is no stamp, and the next call
        // tries again.
        return true;
    });
    return present;
}

// Returns the login entry when the user role is logged in, otherwise null. An administrator login
// alone gives null. The pointer refers into g_sec and dies when that entry is erased.
Sec* UserState(const fs::path& appDir) {
    auto it = g_sec.find(appDir.string());
    return (it != g_sec.end() && it->second.user) ? &it->second : nullptr;
}

// Tests an access mask against the login state. "Anyone" is compared as a whole value before the
// lookup, so it needs no login. Otherwise one matching role is enough: a mask with both bits
// admits the user or the administrator, and a mask of 0 admits neither.
bool Allowed(const fs::path& appDir, uint32_t rights) {
    if (rights == SECURE_ANYONE_ACCOUNT) return true;
    auto it = g_sec.find(appDir.string());
    if (it == g_sec.end()) return false;
    return ((rights & SECURE_USER_ACCOUNT) && it->second.user) || ((rights & SECURE_ADM_ACCOUNT) && it->second.admin);
}

// Fault hooks (README.md): "<function> <hex code | leadingzero> [count]" per line of faults.conf.
enum class Fault { None, Code, LeadingZero };
// Uses so far, keyed by the full text of the line. The count survives a reread of the file, while
// an edited line starts again at 0.
std::map<std::string, unsigned long> g_faultUsed;

// The lines of faults.conf, read again only when the file changed.
const std::vector<std::string>& FaultLines() {
    static std::map<std::string, std::pair<Watched, std::vector<std::string>>> seen;
    static const std::vector<std::string> none;
    fs::path p = TokenRoot() / "faults.conf";
    vort::crypt::soft::FileStamp probe;
    // The common case of no hook file ends here, before a cache entry is made or a read attempted.
    if (!StampOf(p, probe)) return none;
    auto& [w, lines] = seen[p.string()];
    if (Unchanged(p, w)) return lines;
    ReadWatched({{&p, &w}}, [&] {
        // Cleared inside the read, so lines of the previous version do not pile up when the file
        // changes.
        lines.clear();
        std::ifstream f(p);
        std::string line;
        while (f && std::getline(f, line)) lines.push_back(line);
        return true;
    });
    return lines;
}

// Finds the first line for this function that still has uses left and spends one of them. code is
// written only when that line's action is a number rather than "leadingzero".
Fault CheckFault(const char* fn, uint32_t& code) {
    if (g_faultsOff) return Fault::None;
    for (const std::string& line : FaultLines()) {
        std::istringstream in(line);
        std::string name, action;
        unsigned long count = 0;
        // Lines with fewer than two words, or for another function, are skipped without being
        // counted.
        if (!(in >> name >> action) || name != fn) continue;
        in >> count;
        // A missing or unreadable count leaves 0, which means no limit. With a count of 2 the
        // first two calls match; the third finds used at 2 and goes on to later lines, so several
        // lines can form a sequence.
        unsigned long& used = g_faultUsed[line];
        if (count && used >= count) continue;
        ++used;
        if (action == "leadingzero") return Fault::LeadingZero;
        // Base 0 lets the text choose its radix: 0x10 gives 16, while 10 gives ten. Text that is
        // not a number gives 0, and the call then runs normally although the use has been counted.
        code = static_cast<uint32_t>(strtoul(action.c_str(), nullptr, 0));
        return code ? Fault::Code : Fault::None;
    }
    return Fault::None;
}

// Opens an entry point: the lock is held until the function returns, and a configured error code
// returns before arguments or handles are looked at. lock_, faultCode_ and fault_ become locals of
// the function; SKF_ECCSignData reads fault_ for the leading-zero case, and the cast to void keeps
// the others free of an unused-variable warning.
#define ENTRY(fn)                                                   \
    std::lock_guard<std::recursive_mutex> lock_(g_mu);              \
    uint32_t faultCode_ = 0;                                        \
    Fault fault_ = CheckFault(fn, faultCode_);                      \
    if (fault_ == Fault::Code) return faultCode_;                   \
    (void)fault_

// Declares var or leaves the function. The handle is checked first, so a bad handle gives its own
// error, and only a known one can report a removed device. Removal does not erase the object, so
// the handle works again if the device comes back.
#define GET_DEV(var, h)                                             \
    Dev* var = Get<Dev>(h, kDev);                                   \
    if (!var) return SAR_INVALIDHANDLEERR;                          \
    if (!Present(var->dir)) return SAR_DEVICE_REMOVED

// The same two checks for an application handle, with presence tested through the device folder
// stored in the object.
#define GET_APP(var, h)                                             \
    App* var = Get<App>(h, kApp);                                   \
    if (!var) return SAR_INVALIDHANDLEERR;                          \
    if (!Present(var->devDir)) return SAR_DEVICE_REMOVED

// The same two checks for a container handle. Whether the container's own folder still exists is
// left to the later file operations.
#define GET_CONT(var, h)                                            \
    Cont* var = Get<Cont>(h, kCont);                                \
    if (!var) return SAR_INVALIDHANDLEERR;                          \
    if (!Present(var->devDir)) return SAR_DEVICE_REMOVED

// Writes names as zero-terminated strings closed by one more zero byte. "ab" and "c" need 1 + 3 +
// 2 = 6 bytes; an empty list needs 1. A null out asks for the size, and a short buffer gets the
// needed size back with nothing written.
uint32_t PutList(const std::vector<std::string>& names, char* out, uint32_t* size) {
    if (!size) return SAR_INVALIDPARAMERR;
    size_t need = 1;
    for (const auto& n : names) need += n.size() + 1;
    if (!out) {
        *size = static_cast<uint32_t>(need);
        return SAR_OK;
    }
    if (*size < need) {
        *size = static_cast<uint32_t>(need);
        return SAR_BUFFER_TOO_SMALL;
    }
    char* p = out;
    for (const auto& n : names) {
        memcpy(p, n.c_str(), n.size() + 1);
        p += n.size() + 1;
    }
    *p = 0;
    *size = static_cast<uint32_t>(need);
    return SAR_OK;
}

// Widens a 32-byte big-endian value to the 64-byte field of the interface: bytes 0 to 31 become
// zero and the value fills bytes 32 to 63. TakeRight is the reverse.
void PutRight(uint8_t field[64], const uint8_t v[32]) {
    memset(field, 0, 64);
    memcpy(field + 32, v, 32);
}

// A 256-bit value right-aligned in a 64-byte field: the leading 32 bytes must be zero.
bool TakeRight(const uint8_t field[64], uint8_t v[32]) {
    for (int i = 0; i < 32; ++i)
        if (field[i]) return false;
    // Reached only when the upper half is zero, so v keeps its old content on failure and callers
    // must test the result before using it.
    memcpy(v, field + 32, 32);
    return true;
}

// Turns a key blob into X followed by Y, 32 bytes each. A null blob, another bit length or an
// oversized coordinate is refused. Whether the point lies on the curve is not tested here.
bool PubFromBlob(const ECCPUBLICKEYBLOB* b, uint8_t pub[64]) {
    return b && b->BitLen == 256 && TakeRight(b->XCoordinate, pub) && TakeRight(b->YCoordinate, pub + 32);
}

void PubToBlob(const uint8_t pub[64], ECCPUBLICKEYBLOB* b) {
    b->BitLen = 256;
    PutRight(b->XCoordinate, pub);
    PutRight(b->YCoordinate, pub + 32);
}

// Largest C2 the driver accepts or produces.
constexpr uint32_t kMaxEccData = 1024;

// Encrypts to a public key and spreads the result over the blob's fields. The blob carries no
// capacity, so the caller must have room for len bytes in Cipher.
uint32_t EncryptToBlob(const uint8_t pub[64], const uint8_t* in, uint32_t len, ECCCIPHERBLOB* out) {
    if (!in || !out || len == 0) return SAR_INVALIDPARAMERR;
    if (len > kMaxEccData) return SAR_INDATALENERR;
    Bytes der;
    Sm2Cipher c;
    // Sm2Encrypt returns DER, which is taken apart for the blob. SM2 ciphertext has as many bytes
    // in its C2 part as the plaintext, so another length means that the result cannot be used.
    if (!Sm2Encrypt(pub, in, len, der) || !Sm2CipherFromDer(der.data(), der.size(), c) || c.cipher.size() != len)
        return SAR_FAIL;
    PutRight(out->XCoordinate, c.x);
    PutRight(out->YCoordinate, c.y);
    memcpy(out->HASH, c.hash, 32);
    out->CipherLen = len;
    memcpy(out->Cipher, c.cipher.data(), len);
    return SAR_OK;
}

// Rebuilds the DER form from the blob's fields and decrypts it. outLen enters as the room in out
// and leaves as the plaintext length.
uint32_t DecryptBlob(const Sm2Key& key, const ECCCIPHERBLOB* in, uint8_t* out, uint32_t* outLen) {
    if (!in || !outLen) return SAR_INVALIDPARAMERR;
    // Checked before anything is read from Cipher, because CipherLen comes from the caller and
    // sets how many bytes are copied below.
    if (in->CipherLen == 0 || in->CipherLen > kMaxEccData) return SAR_INDATALENERR;
    // A size query needs no decryption, as SM2 plaintext is as long as C2.
    if (!out) {
        *outLen = in->CipherLen;
        return SAR_OK;
    }
    Sm2Cipher c;
    if (!TakeRight(in->XCoordinate, c.x) || !TakeRight(in->YCoordinate, c.y)) return SAR_INDATAERR;
    memcpy(c.hash, in->HASH, 32);
    c.cipher.assign(in->Cipher, in->Cipher + in->CipherLen);
    Bytes der = Sm2CipherToDer(c), plain;
    if (!Sm2Decrypt(key, der.data(), der.size(), plain)) return SAR_FAIL;
    if (*outLen < plain.size()) {
        *outLen = static_cast<uint32_t>(plain.size());
        // The plaintext already exists at this point, so it is wiped on the short-buffer path too.
        OPENSSL_cleanse(plain.data(), plain.size());
        return SAR_BUFFER_TOO_SMALL;
    }
    memcpy(out, plain.data(), plain.size());
    *outLen = static_cast<uint32_t>(plain.size());
    OPENSSL_cleanse(plain.data(), plain.size());
    return SAR_OK;
}

// Key is a template parameter here and hides the struct of that name: SKF_ECCSignData passes an
// EVP_PKEY*, SKF_ExtECCSign an Sm2Key. The input is signed as a ready digest of 1 to 64 bytes;
// nothing is hashed here.
template <class Key>
uint32_t SignInto(const Key& key, const uint8_t* dgst, uint32_t len, ECCSIGNATUREBLOB* sig, bool leadingZero) {
    if (!dgst || !sig || len == 0 || len > 64) return SAR_INVALIDPARAMERR;
    uint8_t r[32], s[32];
    // The leading-zero hook keeps signing until r or s starts with a zero byte (about one
    // signature in 128), so callers meet such values without waiting for chance.
    for (int i = 0; i < 100000; ++i) {
        if (!Sm2SignDigest(key, dgst, len, r, s)) return SAR_FAIL;
        // Without the hook the first signature is taken. With it, the loop bound keeps the call
        // finite, and if no match turned up the last signature would be returned.
        if (!leadingZero || r[0] == 0 || s[0] == 0) break;
    }
    // Clears the upper halves of both fields, so r and s end up right-aligned in the layout that
    // VerifyBlob expects.
    memset(sig, 0, sizeof *sig);
    memcpy(sig->r + 32, r, 32);
    memcpy(sig->s + 32, s, 32);
    return SAR_OK;
}

// Public keys given for verification, each made into a key object and checked on the curve once.
EVP_PKEY* CheckedPublicKey(const uint8_t pub[64]) {
    // Keyed by the 64 raw bytes of X and Y.
    static std::map<std::string, Pkey> keys;
    std::string id(reinterpret_cast<const char*>(pub), 64);
    auto it = keys.find(id);
    if (it != keys.end()) return it->second.get();
    Pkey k = Sm2PublicPkey(pub);
    if (!k) return nullptr;  // not a point of the curve: checked again should it come back
    // The cache is emptied as a whole at 64 keys, before the new one goes in. That frees pointers
    // returned earlier, so a result has to be used before the next call, as VerifyBlob does.
    if (keys.size() >= 64) keys.clear();
    return (keys[id] = std::move(k)).get();
}

// Checks a signature over a ready digest. Malformed arguments, an oversized r or s and a signature
// that does not match give different codes; a public key off the curve ends as SAR_FAIL, like a
// mismatch.
uint32_t VerifyBlob(const ECCPUBLICKEYBLOB* pubBlob, const uint8_t* data, uint32_t len, const ECCSIGNATUREBLOB* sig) {
    uint8_t pub[64], r[32], s[32];
    if (!data || !sig || len == 0 || len > 64) return SAR_INVALIDPARAMERR;
    if (!PubFromBlob(pubBlob, pub)) return SAR_INVALIDPARAMERR;
    if (!TakeRight(sig->r, r) || !TakeRight(sig->s, s)) return SAR_INDATAERR;
    EVP_PKEY* key = CheckedPublicKey(pub);
    return key && Sm2VerifyDigest(key, data, len, r, s) ? SAR_OK : SAR_FAIL;
}

bool KnownSessionAlg(uint32_t alg) {
    // SM1 is not public: the software token serves the SM1 numbers with SM4 (README.md).
    return ((alg & 0xF00) == 0x100 || (alg & 0xF00) == 0x400) && Sm4ByMode(alg) != nullptr;
}

// Maps the test to the code returned to callers. Session-key entry points run it before making a
// key, so objects from NewKey carry an algorithm that Sm4ByMode knows.
uint32_t CheckSessionAlg(uint32_t alg) {
    if ((alg & 0xF00) == 0x200) return SAR_NOTSUPPORTYETERR;  // SSF33
    return KnownSessionAlg(alg) ? SAR_OK : SAR_NOTSUPPORTYETERR;
}

// Registers a session key under a device handle. The 16 key bytes are copied, so the caller keeps
// its own copy and has to wipe it.
void* NewKey(void* owner, uint32_t alg, const uint8_t key[16]) {
    auto k = std::make_unique<Key>();
    k->owner = owner;
    k->alg = alg;
    memcpy(k->key, key, 16);
    return Add(std::move(k));
}

// One-shot cipher over a whole input under the key's parameters.
uint32_t CipherOnce(Key* k, bool enc, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* outLen) {
    if (!outLen || (!in && len)) return SAR_INVALIDPARAMERR;
    const EVP_CIPHER* c = Sm4ByMode(k->alg);
    // ECB and CBC work on whole blocks and may be padded; for the other modes a padding request is
    // ignored and the input may have any length.
    const bool block = (k->alg & 0xFF) == 0x01 || (k->alg & 0xFF) == 0x02;
    const bool pad = block && k->param.PaddingType == 1;
    // Without padding 20 bytes are refused and 32 accepted. Padded ciphertext also has to be whole
    // blocks, and at least one, since padding adds a byte or more even to empty input.
    if (block && !pad && len % 16) return SAR_INDATALENERR;
    if (!enc && pad && (len == 0 || len % 16)) return SAR_INDATALENERR;
    // Padded encryption always grows: 16 bytes become (16 / 16 + 1) * 16 = 32, and 20 bytes also
    // become 32. For padded decryption this is an upper bound, as the true length is known only
    // after the padding is removed.
    size_t need = enc && pad ? (len / 16 + 1) * 16 : len;
    if (!out) {
        *outLen = static_cast<uint32_t>(need);
        return SAR_OK;
    }
    // Encryption knows its exact size in advance and can refuse early. Decryption waits until
    // after the final step, so 32 bytes of ciphertext holding 20 bytes of text fit a 20-byte
    // buffer.
    if (enc && *outLen < need) {
        *outLen = static_cast<uint32_t>(need);
        return SAR_BUFFER_TOO_SMALL;
    }
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The extra block leaves room for what the cipher may write beyond the input length.
    Bytes tmp(need + 16);
    int n = 0, fin = 0;
    // ECB takes no IV.
    const uint8_t* iv = (k->alg & 0xFF) == 0x01 ? nullptr : k->param.IV;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), c, nullptr, k->key, iv, enc ? 1 : 0) != 1) return SAR_FAIL;
    // Must be set explicitly, because OpenSSL pads by default.
    EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
    if (EVP_CipherUpdate(ctx.get(), tmp.data(), &n, in, static_cast<int>(len)) != 1) return SAR_FAIL;
    // On decryption a failure of the final step means that the padding did not check out, hence
    // the separate code.
    if (EVP_CipherFinal_ex(ctx.get(), tmp.data() + n, &fin) != 1) return enc ? SAR_FAIL : SAR_DECRYPTPADERR;
    size_t got = static_cast<size_t>(n + fin);
    if (*outLen < got) {
        *outLen = static_cast<uint32_t>(got);
        return SAR_BUFFER_TOO_SMALL;
    }
    memcpy(out, tmp.data(), got);
    OPENSSL_cleanse(tmp.data(), tmp.size());
    *outLen = static_cast<uint32_t>(got);
    return SAR_OK;
}

// Starts a streaming operation, and also sets the parameters and direction that the one-shot calls
// use. Calling it again abandons an operation in progress.
uint32_t CipherInit(void* hKey, const BLOCKCIPHERPARAM& p, bool enc) {
    Key* k = Get<Key>(hKey, kKey);
    if (!k) return SAR_INVALIDHANDLEERR;
    const bool ecb = (k->alg & 0xFF) == 0x01;
    // Modes other than ECB need an IV of exactly 16 bytes. ECB accepts any length up to the
    // maximum and ignores the content. Padding is 0 for none or 1 for the OpenSSL block padding.
    if (p.IVLen > MAX_IV_LEN || (!ecb && p.IVLen != 16) || p.PaddingType > 1) return SAR_INVALIDPARAMERR;
    k->param = p;
    k->state = enc ? 1 : 2;
    // The previous context is freed before a new one is made; freeing null on first use is
    // allowed.
    EVP_CIPHER_CTX_free(k->ctx);
    k->ctx = EVP_CIPHER_CTX_new();
    if (!k->ctx || EVP_CipherInit_ex(k->ctx, Sm4ByMode(k->alg), nullptr, k->key, ecb ? nullptr : p.IV, enc) != 1)
        return SAR_FAIL;
    const bool block = ecb || (k->alg & 0xFF) == 0x02;
    EVP_CIPHER_CTX_set_padding(k->ctx, block && p.PaddingType == 1 ? 1 : 0);
    return SAR_OK;
}

uint32_t CipherUpdate(void* hKey, bool enc, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* outLen) {
    Key* k = Get<Key>(hKey, kKey);
    if (!k) return SAR_INVALIDHANDLEERR;
    // An operation started for encryption cannot be continued by the decrypt calls, nor the
    // reverse.
    if (k->state != (enc ? 1 : 2) || !k->ctx) return SAR_NOTINITIALIZEERR;
    if (!outLen || (!in && len)) return SAR_INVALIDPARAMERR;
    // The step runs on a copy of the context first: the size it produces is exact (a block held
    // back for the padding included), and a size query or a too small buffer leaves the
    // operation where it was, as a token's would.
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> step(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Output can exceed this call's input by bytes held from earlier calls. In a block mode, 20
    // bytes give 16 and hold 4; 12 more bytes then complete a second block of 16.
    Bytes tmp(static_cast<size_t>(len) + 32);
    int n = 0;
    if (!step || EVP_CIPHER_CTX_copy(step.get(), k->ctx) != 1 ||
        EVP_CipherUpdate(step.get(), tmp.data(), &n, in, static_cast<int>(len)) != 1)
        return SAR_FAIL;
    const uint32_t got = static_cast<uint32_t>(n);
    uint32_t rv = SAR_OK;
    if (!out) {
        *outLen = got;
    } else if (*outLen < got) {
        *outLen = got;
        rv = SAR_BUFFER_TOO_SMALL;
    } else {
        memcpy(out, tmp.data(), got);
        *outLen = got;
        EVP_CIPHER_CTX_free(k->ctx);
        // The advanced copy replaces the old context only once the output has been delivered.
        // release() hands it over to the key object, so the smart pointer no longer frees it.
        k->ctx = step.release();
    }
    OPENSSL_cleanse(tmp.data(), tmp.size());
    return rv;
}

// Ends a streaming operation and writes what was held back. The key object stays alive, but
// further work with it needs another Init call.
uint32_t CipherFinal(void* hKey, bool enc, uint8_t* out, uint32_t* outLen) {
    Key* k = Get<Key>(hKey, kKey);
    if (!k) return SAR_INVALIDHANDLEERR;
    if (k->state != (enc ? 1 : 2) || !k->ctx) return SAR_NOTINITIALIZEERR;
    if (!outLen) return SAR_INVALIDPARAMERR;
    // The answer is a whole block for every mode, an upper bound found without running the final
    // step. The query can therefore be repeated, and the real call may return fewer bytes: 0 when
    // nothing is held back.
    if (!out) {
        *outLen = 16;
        return SAR_OK;
    }
    // A full block of room is demanded even if less will be written, because the final step writes
    // straight into the caller's buffer.
    if (*outLen < 16) {
        *outLen = 16;
        return SAR_BUFFER_TOO_SMALL;
    }
    int n = 0;
    int ok = EVP_CipherFinal_ex(k->ctx, out, &n);
    // Reset on failure too: the context is finished after the final step and cannot be continued.
    k->state = 0;
    if (ok != 1) return enc ? SAR_FAIL : SAR_DECRYPTPADERR;
    *outLen = static_cast<uint32_t>(n);
    return SAR_OK;
}

// The container's key object for signing: made and checked once while the container is open, the
// user logged in and the key files unchanged; a key removed or replaced is seen at the next call.
EVP_PKEY* ContainerKeyObject(Cont* c, bool sign, uint32_t& err) {
    ContainerKey& k = c->keys[sign ? 0 : 1];
    Sec* sec = UserState(c->appDir);
    if (!sec) {
        // Also drops a cached key when the login ended in another way than SKF_ClearSecureState,
        // for instance through a wrong PIN.
        k.Clear();
        err = SAR_USER_NOT_LOGGED_IN;
        return nullptr;
    }
    const std::string base = sign ? "sign" : "enc";
    const fs::path pubPath = c->dir / (base + ".pub"), keyPath = c->dir / (base + ".key");
    // The cached object is used only if the files and the master key all match. The master key
    // comparison runs in constant time.
    if (k.pkey && Unchanged(pubPath, k.pub) && Unchanged(keyPath, k.key) &&
        CRYPTO_memcmp(k.master, sec->master, sizeof k.master) == 0)
        return k.pkey.get();
    // Has to come before ReadWatched, since Clear also resets the stamps that ReadWatched fills
    // in.
    k.Clear();
    Sm2Key key;
    if (!ReadWatched({{&pubPath, &k.pub}, {&keyPath, &k.key}},
                     [&] { return LoadPrivate(c->dir, sign, sec->master, key); })) {
        err = SAR_KEYNOTFOUNTERR;
        return nullptr;
    }
    // From here the object belongs to the container's cache. The returned pointer is borrowed and
    // ends with the next Clear.
    k.pkey = Sm2PrivatePkey(key);
    if (!k.pkey) {
        k.Clear();
        err = SAR_FAIL;
        return nullptr;
    }
    // Stored last, once there is a key object for it to vouch for.
    memcpy(k.master, sec->master, sizeof k.master);
    return k.pkey.get();
}

// Reads the raw private key from disk at each call, for the operations that need an Sm2Key instead
// of an OpenSSL object. It reports a missing login and an unloadable key with separate codes,
// leaving err untouched on success.
bool LoadKeyPair(const Cont* c, bool sign, Sm2Key& key, uint32_t& err) {
    Sec* sec = UserState(c->appDir);
    if (!sec) {
        err = SAR_USER_NOT_LOGGED_IN;
        return false;
    }
    if (!LoadPrivate(c->dir, sign, sec->master, key)) {
        err = SAR_KEYNOTFOUNTERR;
        return false;
    }
    return true;
}

}  // namespace

// CheckFault then returns before it looks at faults.conf. Nothing in this code switches the hooks
// back on.
void skfsoft::DisableFaultHooks() { g_faultsOff = true; }

// ---- Devices ----------------------------------------------------------------------------------

SKF_EXPORT uint32_t SKF_EnumDev(int32_t bPresent, char* szNameList, uint32_t* pulSize) {
    ENTRY("SKF_EnumDev");
    std::vector<std::string> names;
    for (const auto& d : ListDevices())
        if (!bPresent || d.present) names.push_back(d.name);
    return PutList(names, szNameList, pulSize);
}

// An unknown name and an absent device get the same answer. Each success makes a new handle, with
// its own challenge and authentication state.
SKF_EXPORT uint32_t SKF_ConnectDev(const char* szName, DEVHANDLE* phDev) {
    ENTRY("SKF_ConnectDev");
    if (!szName || !phDev || !*szName) return SAR_INVALIDPARAMERR;
    DeviceRecord rec;
    if (!LoadDevice(szName, rec) || !rec.present) return SAR_DEVICE_REMOVED;
    auto d = std::make_unique<Dev>();
    d->name = rec.name;
    d->dir = rec.dir;
    *phDev = Add(std::move(d));
    return SAR_OK;
}

// Presence is not checked, so the handle of a removed device can still be released. PIN logins in
// g_sec outlive the disconnect.
SKF_EXPORT uint32_t SKF_DisConnectDev(DEVHANDLE hDev) {
    ENTRY("SKF_DisConnectDev");
    if (!Get<Dev>(hDev, kDev)) return SAR_INVALIDHANDLEERR;
    // Removes applications, containers, hashes and keys in one pass, since all of them store the
    // device as owner. erase returns the next element, which keeps the iteration valid.
    for (auto it = g_objs.begin(); it != g_objs.end();) {
        if (it->second->owner == hDev)
            it = g_objs.erase(it);
        else
            ++it;
    }
    g_objs.erase(hDev);
    return SAR_OK;
}

// Works by name without a connection. An unknown device is an answer rather than an error: the
// call succeeds and reports the unknown state.
SKF_EXPORT uint32_t SKF_GetDevState(const char* szDevName, uint32_t* pulDevState) {
    ENTRY("SKF_GetDevState");
    if (!szDevName || !pulDevState) return SAR_INVALIDPARAMERR;
    DeviceRecord rec;
    if (!LoadDevice(szDevName, rec))
        *pulDevState = DEV_UNKNOW_STATE;
    else
        *pulDevState = rec.present ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
    return SAR_OK;
}

SKF_EXPORT uint32_t SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    ENTRY("SKF_GetDevInfo");
    GET_DEV(d, hDev);
    if (!pDevInfo) return SAR_INVALIDPARAMERR;
    DeviceRecord rec;
    // Loads the record anew, so values such as the free space reflect the folder as it is now and
    // not as it was at connect time.
    if (!LoadDevice(d->name, rec)) return SAR_DEVICE_REMOVED;
    // The zero fill, together with copying at most one byte less than each field, guarantees
    // terminated strings even when a configured text is too long.
    memset(pDevInfo, 0, sizeof *pDevInfo);
    pDevInfo->Version = {1, 0};
    strncpy(pDevInfo->Manufacturer, rec.manufacturer.c_str(), sizeof pDevInfo->Manufacturer - 1);
    strncpy(pDevInfo->Issuer, "Vort", sizeof pDevInfo->Issuer - 1);
    strncpy(pDevInfo->Label, rec.label.c_str(), sizeof pDevInfo->Label - 1);
    strncpy(pDevInfo->SerialNumber, rec.serial.c_str(), sizeof pDevInfo->SerialNumber - 1);
    pDevInfo->HWVersion = {1, 0};
    pDevInfo->FirmwareVersion = {1, 0};
    pDevInfo->AlgSymCap = SGD_SM1_ECB | SGD_SM1_CBC | SGD_SM1_CFB | SGD_SM1_OFB | SGD_SM4_ECB | SGD_SM4_CBC |
                          SGD_SM4_CFB | SGD_SM4_OFB;
    pDevInfo->AlgAsymCap = SGD_SM2_1 | SGD_SM2_3;
    pDevInfo->AlgHashCap = SGD_SM3 | SGD_SHA1 | SGD_SHA256;
    pDevInfo->DevAuthAlgId = rec.devAuthAlg;
    pDevInfo->TotalSpace = 1u << 20;
    pDevInfo->FreeSpace = rec.freeSpace;
    pDevInfo->MaxECCBufferSize = kMaxEccData;
    pDevInfo->MaxBufferSize = 4096;
    return SAR_OK;
}

SKF_EXPORT uint32_t SKF_GenRandom(DEVHANDLE hDev, uint8_t* pbRandom, uint32_t ulRandomLen) {
    ENTRY("SKF_GenRandom");
    GET_DEV(d, hDev);
    if (!pbRandom || ulRandomLen == 0 || ulRandomLen > 65536) return SAR_INVALIDPARAMERR;
    if (!Random(pbRandom, ulRandomLen)) return SAR_GENRANDERR;
    // Replaces the challenge of an earlier draw. Asking for 32 bytes keeps the first 16; asking
    // for 8 keeps 8, which SKF_DevAuth fills up with zeros.
    d->lastRandom.assign(pbRandom, pbRandom + std::min<uint32_t>(ulRandomLen, 16));
    return SAR_OK;
}

// Device authentication against the challenge block (the random drawn last, zero-padded to 16
// bytes), in the form the device is configured for (DeviceRecord::authForm): "sm4" the block
// encrypted with SM4-ECB under the device key (the SM1 numbers are served with SM4), "plain" the
// block followed by the key (32 bytes), "3des" the block encrypted with two-key triple DES (ECB).
// Each failure uses up one of the device's tries; at none left the device refuses with
// SAR_PIN_LOCKED; a success gives all tries back.
SKF_EXPORT uint32_t SKF_DevAuth(DEVHANDLE hDev, uint8_t* pbAuthData, uint32_t ulLen) {
    ENTRY("SKF_DevAuth");
    GET_DEV(d, hDev);
    if (!pbAuthData) return SAR_INVALIDPARAMERR;
    // The challenge is taken away before any check can return, so even a refused attempt uses it
    // up and a new SKF_GenRandom is needed.
    Bytes rnd = std::move(d->lastRandom);
    d->lastRandom.clear();
    d->authed = false;
    DeviceRecord rec;
    if (!LoadDevice(d->name, rec)) return SAR_DEVICE_REMOVED;
    // Comes before the comparison, so a locked device refuses correct data as well.
    if (rec.authLeft == 0) return SAR_PIN_LOCKED;
    const bool plain = rec.authForm == "plain";
    // The length depends on the configured form: 32 bytes for "plain", 16 otherwise. A wrong
    // length returns without costing a try.
    if (ulLen != (plain ? 32u : 16u)) return SAR_INVALIDPARAMERR;
    uint8_t block[16] = {}, expect[32] = {};
    if (!rnd.empty()) memcpy(block, rnd.data(), std::min<size_t>(rnd.size(), 16));
    // With fewer than 8 random bytes, or none drawn, no expected value is made and the attempt
    // counts as a failure.
    bool made = rnd.size() >= 8;
    if (made && plain) {
        memcpy(expect, block, 16);
        memcpy(expect + 16, rec.authKey, 16);
    } else if (made && rec.authForm == "3des") {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n1 = 0, n2 = 0;
        // Padding is off because the block is already 16 bytes, two DES blocks; with it the output
        // would grow to 24 and not fit the expected form.
        made = ctx && EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, rec.authKey, nullptr) == 1 &&
               EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, expect, &n1, block, 16) == 1 &&
               EVP_EncryptFinal_ex(ctx, expect + n1, &n2) == 1 && n1 + n2 == 16;
        EVP_CIPHER_CTX_free(ctx);
    } else if (made) {
        // A temporary key outside the handle table. Its zeroed parameters mean no padding, so 16
        // bytes in give 16 bytes out.
        Key k;
        k.alg = SGD_SM4_ECB;
        memcpy(k.key, rec.authKey, 16);
        uint32_t n = 16;
        made = CipherOnce(&k, true, block, 16, expect, &n) == SAR_OK;
    }
    // Compared in constant time, so the duration does not tell how many leading bytes were right.
    const bool ok = made && CRYPTO_memcmp(expect, pbAuthData, ulLen) == 0;
    OPENSSL_cleanse(expect, sizeof expect);
    // Cannot drop below zero, as authLeft == 0 was refused above. With 3 tries left a failure
    // stores 2.
    rec.authLeft = ok ? rec.authRetries : rec.authLeft - 1;
    // Saved before the result is reported: if the count cannot be written, not even a correct
    // answer authenticates the handle.
    if (!SaveDevice(rec)) return SAR_WRITEFILEERR;
    if (!ok) return SAR_FAIL;
    d->authed = true;
    return SAR_OK;
}

// ---- Applications and PINs ----------------------------------------------------------------------

SKF_EXPORT uint32_t SKF_CreateApplication(DEVHANDLE hDev, const char* szAppName, const char* szAdminPin,
                                          uint32_t dwAdminPinRetryCount, const char* szUserPin,
                                          uint32_t dwUserPinRetryCount, uint32_t dwCreateFileRights,
                                          HAPPLICATION* phApplication) {
    ENTRY("SKF_CreateApplication");
    GET_DEV(d, hDev);
    if (!szAdminPin || !szUserPin || !phApplication) return SAR_INVALIDPARAMERR;
    // Creating an application takes device authentication on this very handle; a PIN plays no part
    // yet.
    if (!d->authed) return SAR_FAIL;
    // The name is checked before it becomes part of a path.
    if (!ValidName(szAppName, 31)) return SAR_APPLICATION_NAME_INVALID;
    fs::path dir = d->dir / "apps" / szAppName;
    if (fs::exists(dir)) return SAR_APPLICATION_EXISTS;
    SecretText adminPin(szAdminPin), userPin(szUserPin);
    uint32_t rv = CreateApp(dir, adminPin.text, dwAdminPinRetryCount, userPin.text, dwUserPinRetryCount,
                            dwCreateFileRights);
    if (rv != SAR_OK) {
        std::error_code ec;
        // Clears away a partly made folder; left behind, it would make a second attempt fail with
        // SAR_APPLICATION_EXISTS.
        fs::remove_all(dir, ec);
        return rv;
    }
    // The new application is returned opened but not logged in, so SKF_CreateContainer still needs
    // SKF_VerifyPIN first.
    auto a = std::make_unique<App>();
    a->owner = hDev;
    a->devDir = d->dir;
    a->dir = dir;
    *phApplication = Add(std::move(a));
    return SAR_OK;
}

SKF_EXPORT uint32_t SKF_DeleteApplication(DEVHANDLE hDev, const char* szAppName) {
    ENTRY("SKF_DeleteApplication");
    GET_DEV(d, hDev);
    if (!d->authed) return SAR_FAIL;
    if (!ValidName(szAppName, 31)) return SAR_APPLICATION_NAME_INVALID;
    fs::path dir = d->dir / "apps" / szAppName;
    // app.conf is what marks a folder as an application; SKF_EnumApplication and
    // SKF_OpenApplication use the same test.
    if (!fs::exists(dir / "app.conf")) return SAR_APPLICATION_NOT_EXISTS;
    std::error_code ec;
    fs::remove_all(dir, ec);
    // Forgets the login with the folder, so an application created later under the same name does
    // not start out logged in.
    g_sec.erase(dir.string());
    return ec ? SAR_FILEERR : SAR_OK;
}

SKF_EXPORT uint32_t SKF_EnumApplication(DEVHANDLE hDev, char* szAppName, uint32_t* pulSize) {
    ENTRY("SKF_EnumApplication");
    GET_DEV(d, hDev);
    std::vector<std::string> names;
    for (const auto& n : ListNames(d->dir / "apps"))
        if (fs::exists(d->dir / "apps" / n / "app.conf")) names.push_back(n);
    return PutList(names, szAppName, pulSize);
}

// No PIN is needed to open. A login made earlier through another handle to the same application
// applies to this one as well, because g_sec is keyed by the folder.
SKF_EXPORT uint32_t SKF_OpenApplication(DEVHANDLE hDev, const char* szAppName, HAPPLICATION* phApplication) {
    ENTRY("SKF_OpenApplication");
    GET_DEV(d, hDev);
    if (!phApplication) return SAR_INVALIDPARAMERR;
    if (!ValidName(szAppName, 31)) return SAR_APPLICATION_NAME_INVALID;
    fs::path dir = d->dir / "apps" / szAppName;
    if (!fs::exists(dir / "app.conf")) return SAR_APPLICATION_NOT_EXISTS;
    auto a = std::make_unique<App>();
    a->owner = hDev;
    a->devDir = d->dir;
    a->dir = dir;
    *phApplication = Add(std::move(a));
    return SAR_OK;
}

// Containers opened through the application stay usable, since the device is their owner, and the
// login stays in place too.
SKF_EXPORT uint32_t SKF_CloseApplication(HAPPLICATION hApplication) {
    ENTRY("SKF_CloseApplication");
    if (!Get<App>(hApplication, kApp)) return SAR_INVALIDHANDLEERR;
    g_objs.erase(hApplication);
    return SAR_OK;
}

SKF_EXPORT uint32_t SKF_VerifyPIN(HAPPLICATION hApplication, uint32_t ulPINType, const char* szPIN,
                                  uint32_t* pulRetryCount) {
    ENTRY("SKF_VerifyPIN");
    GET_APP(a, hApplication);
    if (!szPIN) return SAR_INVALIDPARAMERR;
    uint8_t master[32];
    uint32_t left = 0;
    // The early answer depends on the device's configuration and is given without checking the
    // PIN. Otherwise a logged-in user's PIN is verified again like any other.
    if (ulPINType == USER_TYPE && UserState(a->dir)) {
        // Some keys answer a repeated login of a logged-in user with "already logged in".
        DeviceRecord rec;
        if (LoadDevice(a->devDir.filename().string(), rec) && rec.reportLogin) return SAR_USER_ALREADY_LOGGED_IN;
    }
    SecretText pin(szPIN);
    // On success this recovers the application's master key into master; left receives the
    // remaining tries, which are passed on for success and failure alike.
    uint32_t rv = CheckPin(a->dir, ulPINType, pin.text, master, &left);
    if (pulRetryCount) *pulRetryCount = left;
    // Creates the entry if there is none. On a failed first login it is erased again below.
    Sec& sec = g_sec[a->dir.string()];
    if (rv != SAR_OK) {
        // A wrong PIN logs out its own role only. The entry, and the master key with it, is
        // dropped once neither role is left.
        if (ulPINType == USER_TYPE) sec.user = false;
        if (ulPINType == ADMIN_TYPE) sec.admin = false;
        if (!sec.user && !sec.admin) g_sec.erase(a->dir.string());
        return rv;
    }
    memcpy(sec.master, master, 32);
    OPENSSL_cleanse(master, sizeof master);
    (ulPINType == USER_TYPE ? sec.user : sec.admin) = true;
    return SAR_OK;
}

// Checks the old PIN to recover the master key and gives that same key to SetPin for the new PIN.
// The master key does not change, so stored private keys and an existing login remain valid.
SKF_EXPORT uint32_t SKF_ChangePIN(HAPPLICATION hApplication, uint32_t ulPINType, const char* szOldPin,
                                  const char* szNewPin, uint32_t* pulRetryCount) {
    ENTRY("SKF_ChangePIN");
    GET_APP(a, hApplication);
    if (!szOldPin || !szNewPin) return SAR_INVALIDPARAMERR;
    uint8_t master[32];
    uint32_t left = 0;
    SecretText oldPin(szOldPin), newPin(szNewPin);
    uint32_t rv = CheckPin(a->dir, ulPINType, oldPin.text, master, &left);
    if (pulRetryCount) *pulRetryCount = left;
    if (rv != SAR_OK) return rv;
    rv = SetPin(a->dir, ulPINType, newPin.text, master);
    OPENSSL_cleanse(master, sizeof master);
    return rv;
}

// The administrator PIN recovers the master key, which is then stored under the new user PIN. Keys
// made before the user PIN was blocked therefore stay readable. The retry count reported is the
// administrator's.
SKF_EXPORT uint32_t SKF_UnblockPIN(HAPPLICATION hApplication, const char* szAdminPIN, const char* szNewUserPIN,
                                   uint32_t* pulRetryCount) {
    ENTRY("SKF_UnblockPIN");
    GET_APP(a, hApplication);
    if (!szAdminPIN || !szNewUserPIN) return SAR_INVALIDPARAMERR;
    uint8_t master[32];
    uint32_t left = 0;
    SecretText adminPin(szAdminPIN), userPin(szNewUserPIN);
    uint32_t rv = CheckPin(a->dir, ADMIN_TYPE, adminPin.text, master, &left);
    if (pulRetryCount) *pulRetryCount = left;
    if (rv != SAR_OK) return rv;
    rv = SetPin(a->dir, USER_TYPE, userPin.text, master);
    OPENSSL_cleanse(master, sizeof master);
    return rv;
}

// Needs no login. pbDefaultPin is required but always receives 0.
SKF_EXPORT uint32_t SKF_GetPINInfo(HAPPLICATION hApplication, uint32_t ulPINType, uint32_t* pulMaxRetryCount,
                                   uint32_t* pulRemainRetryCount, int32_t* pbDefaultPin) {
    ENTRY("SKF_GetPINInfo");
    GET_APP(a, hApplication);
    if (!pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin) return SAR_INVALIDPARAMERR;
    *pbDefaultPin = 0;
    return PinInfo(a->dir, ulPINType, pulMaxRetryCount, pulRemainRetryCount);
}

// Logs out both roles for every handle to this application, not just the one passed in.
SKF_EXPORT uint32_t SKF_ClearSecureState(HAPPLICATION hApplication) {
    ENTRY("SKF_ClearSecureState");
    GET_APP(a, hApplication);
    auto it = g_sec.find(a->dir.string());
    if (it != g_sec.end()) {
        OPENSSL_cleanse(it->second.master, sizeof it->second.master);
        g_sec.erase(it);
    }
    // Logged out: the application's containers let their key objects go.
    for (auto& [h, o] : g_objs)
        if (o->kind == kCont && static_cast<Cont*>(o.get())->appDir == a->dir)
            for (ContainerKey& k : static_cast<Cont*>(o.get())->keys) k.Clear();
    return SAR_OK;
}

// ---- Files ---------------------------------------------------------------------------------------

SKF_EXPORT uint32_t SKF_CreateFile(HAPPLICATION hApplication, const char* szFileName, uint32_t ulFileSize,
                                   uint32_t ulReadRights, uint32_t ulWriteRights) {
    ENTRY("SKF_CreateFile");
    GET_APP(a, hApplication);
    if (!ValidName(szFileName, MAX_FILE_NAME_SIZE - 1)) return SAR_NAMELENERR;
    Conf app;
    if (!ReadConf(a->dir / "app.conf", app)) return SAR_APPLICATION_NOT_EXISTS;
    // The application's own "rights" entry decides who may create files; without it anyone may.
    if (!Allowed(a->dir, ConfU32(app, "rights", SECURE_ANYONE_ACCOUNT))) return SAR_USER_NOT_LOGGED_IN;
    // The size is fixed here for the life of the file: SKF_WriteFile patches within it and does
    // not extend it.
    if (ulFileSize > 65536) return SAR_NO_ROOM;
    vort::StateLock lock;
    // Taken before the existence test, so that two creators holding the same lock in turn cannot
    // both find the name free.
    if (!LockApp(a->dir, lock)) return SAR_FILEERR;
    fs::path data = a->dir / "files" / szFileName;
    if (fs::exists(data)) return SAR_FILE_ALREADY_EXIST;
    Bytes zero(ulFileSize, 0);
    Conf attr;
    attr["read"] = std::to_string(ulReadRights);
    attr["write"] = std::to_string(ulWriteRights);
    // Attributes go first and data last. If the second write fails, no data file of that name need
    // exist, FileAttr reports no file, and creation can be tried again.
    if (!MakeDirs(a->dir / "files") || !MakeDirs(a->dir / "fileattrs") ||
        !WriteConf(a->dir / "fileattrs" / szFileName, attr) || !WriteAll(data, zero.data(), zero.size()))
        return SAR_WRITEFILEERR;
    return SAR_OK;
}

namespace {
// A file exists for the driver only when both its data and its attributes can be read, which hides
// half-made or half-deleted ones. size comes from the data file itself, not from a stored number.
bool FileAttr(const App* a, const char* name, Conf& attr, uint32_t& size) {
    std::error_code ec;
    fs::path data = a->dir / "files" / name;
    auto n = fs::file_size(data, ec);
    if (ec || !ReadConf(a->dir / "fileattrs" / name, attr)) return false;
    size = static_cast<uint32_t>(n);
    return true;
}
}  // namespace

SKF_EXPORT uint32_t SKF_DeleteFile(HAPPLICATION hApplication, const char* szFileName) {
    ENTRY("SKF_DeleteFile");
    GET_APP(a, hApplication);
    if (!ValidName(szFileName, MAX_FILE_NAME_SIZE - 1)) return SAR_NAMELENERR;
    Conf attr;
    uint32_t size = 0;
    if (!FileAttr(a, szFileName, attr, size)) return SAR_FILE_NOT_EXIST;
    // Deleting takes the write right. A missing "write" entry reads as 0, which neither role
    // satisfies.
    if (!Allowed(a->dir, ConfU32(attr, "write", 0))) return SAR_USER_NOT_LOGGED_IN;
    vort::StateLock lock;
    if (!LockApp(a->dir, lock)) return SAR_FILEERR;
    std::error_code ec;
    fs::remove(a->dir / "files" / szFileName, ec);
    fs::remove(a->dir / "fileattrs" / szFileName, ec);
    return SAR_OK;
}

SKF_EXPORT uint32_t SKF_EnumFiles(HAPPLICATION hApplication, char* szFileList, uint32_t* pulSize) {
    ENTRY("SKF_EnumFiles");
    GET_APP(a, hApplication);
    // Lists names that have both a data file and an attribute file.
    std::vector<std::string> names;
    for (const auto& n : ListNames(a->dir / "files"))
        if (fs::exists(a->dir / "fileattrs" / n)) names.push_back(n);
    return PutList(names, szFileList, pulSize);
}

// Size and rights can be read without any login; only the content is protected by the rights.
SKF_EXPORT uint32_t SKF_GetFileInfo(HAPPLICATION hApplication, const char* szFileName, FILEATTRIBUTE* pFileInfo) {
    ENTRY("SKF_GetFileInfo");
    GET_APP(a, hApplication);
    if (!pFileInfo) return SAR_INVALIDPARAMERR;
    if (!ValidName(szFileName, MAX_FILE_NAME_SIZE - 1)) return SAR_NAMELENERR;
    Conf attr;
    uint32_t size = 0;
    if (!FileAttr(a, szFileName, attr, size)) return SAR_FILE_NOT_EXIST;
    memset(pFileInfo, 0, sizeof *pFileInfo);
    strncpy(pFileInfo->FileName, szFileName, sizeof pFileInfo->FileName - 1);
    pFileInfo->FileSize = size;
    pFileInfo->ReadRights = ConfU32(attr, "read", 0);
    pFileInfo->WriteRights = ConfU32(attr, "write", 0);
    return SAR_OK;
}

// There is no size query: a null output buffer is an error. The size comes from SKF_GetFileInfo.
SKF_EXPORT uint32_t SKF_ReadFile(HAPPLICATION hApplication, const char* szFileName, uint32_t ulOffset,
                                 uint32_t ulSize, uint8_t* pbOutData, uint32_t* pulOutLen) {
    ENTRY("SKF_ReadFile");
    GET_APP(a, hApplication);
    if (!pbOutData || !pulOutLen) return SAR_INVALIDPARAMERR;
    if (!ValidName(szFileName, MAX_FILE_NAME_SIZE - 1)) return SAR_NAMELENERR;
    Conf attr;
    uint32_t size = 0;
    if (!FileAttr(a, szFileName, attr, size)) return SAR_FILE_NOT_EXIST;
    if (!Allowed(a->dir, ConfU32(attr, "read", 0))) return SAR_USER_NOT_LOGGED_IN;
    if (ulOffset > size) return SAR_INDATAERR;
    Bytes all;
    if (!ReadAll(a->dir / "files" / szFileName, all)) return SAR_READFILEERR;
    // Tested again against the bytes actually read, since the file may have been replaced after
    // FileAttr looked at it. Without this the subtraction below could wrap around.
    if (ulOffset > all.size()) return SAR_INDATAERR;
    // Reading past the end is cut short: with 100 bytes, offset 90 and size 20 the result is 10
    // bytes. An offset of exactly 100 gives 0 bytes and success.
    uint32_t n = std::min<uint32_t>(ulSize, static_cast<uint32_t>(all.size()) - ulOffset);
    // pulOutLen comes in as the room in pbOutData and goes out as the bytes read.
    if (*pulOutLen < n) {
        *pulOutLen = n;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (n != 0) memcpy(pbOutData, all.data() + ulOffset, n);  // a file of 0 bytes has no data to copy from
    *pulOutLen = n;
    return SAR_OK;
}

SKF_EXPORT uint32_t SKF_WriteFile(HAPPLICATION hApplication, const char* szFileName, uint32_t ulOffset,
                                  uint8_t* pbData, uint32_t ulSize) {
    ENTRY("SKF_WriteFile");
    GET_APP(a, hApplication);
    if (!pbData && ulSize) return SAR_INVALIDPARAMERR;
    if (!ValidName(szFileName, MAX_FILE_NAME_SIZE - 1)) return SAR_NAMELENERR;
    Conf attr;
    uint32_t size = 0;
    if (!FileAttr(a, szFileName, attr, size)) return SAR_FILE_NOT_EXIST;
    if (!Allowed(a->dir, ConfU32(attr, "write", 0))) return SAR_USER_NOT_LOGGED_IN;
    // Written as a subtraction because offset plus size could overflow 32 bits. For a 100-byte
    // file at offset 90, up to 10 bytes may be written.
    if (ulOffset > size || ulSize > size - ulOffset) return SAR_INDATALENERR;
    // Read, patch and replace under the application's lock: a write never undoes another's.
    vort::StateLock lock;
    if (!LockApp(a->dir, lock)) return SAR_FILEERR;
    Bytes all;
    // size was taken before the lock. If the file has changed length since, the bounds check above
    // no longer holds and the write is refused.
    if (!ReadAll(a->dir / "files" / szFileName, all) || all.size() != size) return SAR_READFILEERR;
    if (ulSize) memcpy(all.data() + ulOffset, pbData, ulSize);
    return WriteAll(a->dir / "files" / szFileName, all.data(), all.size()) ? SAR_OK : SAR_WRITEFILEERR;
}

// ---- Containers, keys and certificates ---------------------------------------------------------

SKF_EXPORT uint32_t SKF_CreateContainer(HAPPLICATION hApplication, const char* szContainerName,
                                        HCONTAINER* phContainer) {
    ENTRY("SKF_CreateContainer");
    GET_APP(a, hApplication);
    if (!phContainer) return SAR_INVALIDPARAMERR;
    if (!ValidName(szContainerName, MAX_FILE_CONTAINER_NAME_SIZE - 1)) return SAR_NAMELENERR;
    if (!UserState(a->dir)) return SAR_USER_NOT_LOGGED_IN;
    vort::StateLock lock;
    if (!LockApp(a->dir, lock)) return SAR_FILEERR;
    fs::path dir = a->dir / "containers" / szContainerName;
    // Tested under the lock, as with files, so one of two competing creators gets the error.
    if (fs::exists(dir)) return SAR_FAIL;
    if (!MakeDirs(dir)) return SAR_WRITEFILEERR;
    auto c = std::make_unique<Cont>();
    // The device, not the application, becomes the owner; SKF_DisConnectDev finds the container
    // that way and SKF_CloseApplication leaves it open.
    c->owner = a->owner;
    c->devDir = a->devDir;
    c->appDir = a->dir;
    c->dir = dir;
    *phContainer = Add(std::move(c));
    return SAR_OK;
}

SKF_EXPORT uint32_t SKF_DeleteContainer(HAPPLICATION hApplication, const char* szContainerName) {
    ENTRY("SKF_DeleteContainer");
    GET_APP(a, hApplication);
    if (!ValidName(szContainerName, MAX_FILE_CONTAINER_NAME_SIZE - 1)) return SAR_NAMELENERR;
    // The user, or an administrator who authenticated to the device, may delete containers.
    Dev* owner = Get<Dev>(a->owner, kDev);
    // The owner is looked up through the table instead of being cast, so a null or unknown owner
    // simply counts as not authenticated.
    if (!UserState(a->dir) && !(owner && owner->authed)) return SAR_USER_NOT_LOGGED_IN;
    fs::path dir = a->dir / "containers" / szContainerName;
    vort::StateLock lock;
    if (!LockApp(a->dir, lock)) return SAR_FILEERR;
    if (!fs::is_directory(dir)) return SAR_FAIL;
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ec ? SAR_FILEERR : SAR_OK;
}

// Opens without a login, which is enough for public keys and certificates. Private-key calls check
// the login themselves.
SKF_EXPORT uint32_t SKF_OpenContainer(HAPPLICATION hApplication, const char* szContainerName,
                                      HCONTAINER* phContainer) {
    ENTRY("SKF_OpenContainer");
    GET_APP(a, hApplication);
    if (!phContainer) return SAR_INVALIDPARAMERR;
    if (!ValidName(szContainerName, MAX_FILE_CONTAINER_NAME_SIZE - 1)) return SAR_NAMELENERR;
    fs::path dir = a->dir / "containers" / szContainerName;
    if (!fs::is_directory(dir)) return SAR_FAIL;
    auto c = std::make_unique<Cont>();
    c->owner = a->owner;
    c->devDir = a->devDir;
    c->appDir = a->dir;
    c->dir = dir;
    // Remembered for SKF_ExtECCDecrypt with a null key. The entry stays after the container is
    // closed.
    g_lastCont[a->devDir.string()] = dir;
    *phContainer = Add(std::move(c));
    return SAR_OK;
}

SKF_EXPORT uint32_t SKF_CloseContainer(HCONTAINER hContainer) {
    ENTRY("SKF_CloseContainer");
    if (!Get<Cont>(hContainer, kCont)) return SAR_INVALIDHANDLEERR;
    g_objs.erase(hContainer);
    return SAR_OK;
}

SKF_EXPORT uint32_t SKF_EnumContainer(HAPPLICATION hApplication, char* szContainerName, uint32_t* pulSize) {
    ENTRY("SKF_EnumContainer");
    GET_APP(a, hApplication);
    return PutList(ListNames(a->dir / "containers"), szContainerName, pulSize);
}

// 1 an RSA container (made by the provisioning tool: the token itself keeps SM2 keys only),
// 2 a container with an SM2 key pair, 0 an empty one.
SKF_EXPORT uint32_t SKF_GetContainerType(HCONTAINER hContainer, uint32_t* pulContainerType) {
    ENTRY("SKF_GetContainerType");
    GET_CONT(c, hContainer);
    if (!pulContainerType) return SAR_INVALIDPARAMERR;
    // The "rsa" marker wins over SM2 key files. One of the two public key files is enough for type
    // 2.
    if (fs::exists(c->dir / "rsa"))
        *pulContainerType = 1;
    else if (fs::exists(c->dir / "sign.pub") || fs::exists(c->dir / "enc.pub"))
        *pulContainerType = 2;
    else
        *pulContainerType = 0;
    return SAR_OK;
}

// Makes a new signing pair and replaces the old one. The private half is stored under the master
// key, so the user must be logged in; the caller gets only the public half.
SKF_EXPORT uint32_t SKF_GenECCKeyPair(HCONTAINER hContainer, uint32_t ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    ENTRY("SKF_GenECCKeyPair");
    GET_CONT(c, hContainer);
    if (!pBlob) return SAR_INVALIDPARAMERR;
    if (ulAlgId != SGD_SM2_1) return SAR_NOTSUPPORTYETERR;
    Sec* sec = UserState(c->appDir);
    if (!sec) return SAR_USER_NOT_LOGGED_IN;
    Sm2Key key;
    if (!Sm2Generate(key)) return SAR_FAIL;
    vort::StateLock lock;
    if (!LockApp(c->appDir, lock)) return SAR_FILEERR;
    // true selects the signing pair. A key object cached by an open container is replaced at its
    // next use, when the stamps of the key files no longer match.
    if (!StoreKey(c->dir, true, key, sec->master)) return SAR_WRITEFILEERR;
    std::error_code ec;
    fs::remove(c->dir / "sign.cer", ec);  // a certificate of the old key no longer belongs here
    PubToBlob(key.pub, pBlob);
    return SAR_OK;
}

// Imports an encryption key pair wrapped for the container: the symmetric key in ECCCipherBlob
// is encrypted to the container's signing key, the private key (right-aligned in 64 bytes) is
// encrypted under it with SM4-ECB.
SKF_EXPORT uint32_t SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob) {
    ENTRY("SKF_ImportECCKeyPair");
    GET_CONT(c, hContainer);
    if (!pEnvelopedKeyBlob) return SAR_INVALIDPARAMERR;
    const ENVELOPEDKEYBLOB* e = pEnvelopedKeyBlob;
    // Accepts just one shape: a 256-bit key, a 16-byte wrapping key and an ECB algorithm number of
    // a supported family.
    if (e->ulBits != 256 || e->ECCCipherBlob.CipherLen != 16 || !KnownSessionAlg(e->ulSymmAlgID) ||
        (e->ulSymmAlgID & 0xFF) != 0x01)
        return SAR_INVALIDPARAMERR;
    Sm2Key signKey;
    uint32_t err = 0;
    // The container must already have a signing pair, because the wrapping key was encrypted to
    // it. This call also enforces the user login.
    if (!LoadKeyPair(c, true, signKey, err)) return err;
    uint8_t sym[16];
    uint32_t symLen = sizeof sym;
    uint32_t rv = DecryptBlob(signKey, &e->ECCCipherBlob, sym, &symLen);
    if (rv != SAR_OK) return rv;
    if (symLen != 16) return SAR_INDATAERR;
    Key k;
    // SM4-ECB is used whichever accepted number the blob names, since both families are served
    // with SM4. Padding stays off, so 64 bytes decrypt to 64.
    k.alg = SGD_SM4_ECB;
    memcpy(k.key, sym, 16);
    OPENSSL_cleanse(sym, sizeof sym);
    uint8_t plain[64];
    uint32_t plainLen = sizeof plain;
    if (CipherOnce(&k, false, e->cbEncryptedPriKey, 64, plain, &plainLen) != SAR_OK || plainLen != 64)
        return SAR_INDATAERR;
    uint8_t priv[32], pub[64];
    Sm2Key encKey;
    // The public key is derived again from the private one and compared with the blob's. A wrong
    // wrapping key or mismatched halves are caught here, before anything is stored.
    bool ok = TakeRight(plain, priv) && PubFromBlob(&e->PubKey, pub) && Sm2FromPrivate(priv, encKey) &&
              memcmp(encKey.pub, pub, 64) == 0;
    OPENSSL_cleanse(plain, sizeof plain);
    OPENSSL_cleanse(priv, sizeof priv);
    if (!ok) return SAR_INDATAERR;
    Sec* sec = UserState(c->appDir);
    vort::StateLock lock;
    if (!LockApp(c->appDir, lock)) return SAR_FILEERR;
    // false selects the encryption pair, so the signing pair used for unwrapping is left alone.
    if (!sec || !StoreKey(c->dir, false, encKey, sec->master)) return SAR_WRITEFILEERR;
    std::error_code ec;
    // The certificate stored for the previous encryption key does not match the new pair.
    fs::remove(c->dir / "enc.cer", ec);
    return SAR_OK;
}

// Needs no login. A nonzero bSignFlag selects the signing key.
SKF_EXPORT uint32_t SKF_ExportPublicKey(HCONTAINER hContainer, int32_t bSignFlag, uint8_t* pbBlob,
                                        uint32_t* pulBlobLen) {
    ENTRY("SKF_ExportPublicKey");
    GET_CONT(c, hContainer);
    if (!pulBlobLen) return SAR_INVALIDPARAMERR;
    uint8_t pub[64];
    // Loaded before the size query is answered, so a query for a key that does not exist fails
    // instead of returning a size.
    if (!LoadPublic(c->dir, bSignFlag != 0, pub)) return SAR_KEYNOTFOUNTERR;
    if (!pbBlob) {
        *pulBlobLen = sizeof(ECCPUBLICKEYBLOB);
        return SAR_OK;
    }
    if (*pulBlobLen < sizeof(ECCPUBLICKEYBLOB)) {
        *pulBlobLen = sizeof(ECCPUBLICKEYBLOB);
        return SAR_BUFFER_TOO_SMALL;
    }
    // Built in a local blob and then copied, because the caller's byte buffer need not be aligned
    // for the structure.
    ECCPUBLICKEYBLOB blob;
    PubToBlob(pub, &blob);
    memcpy(pbBlob, &blob, sizeof blob);
    *pulBlobLen = sizeof blob;
    return SAR_OK;
}

// Stores the bytes as given, replacing an earlier certificate. They are not parsed or compared
// with the container's key.
SKF_EXPORT uint32_t SKF_ImportCertificate(HCONTAINER hContainer, int32_t bSignFlag, uint8_t* pbCert,
                                          uint32_t ulCertLen) {
    ENTRY("SKF_ImportCertificate");
    GET_CONT(c, hContainer);
    if (!pbCert || ulCertLen == 0 || ulCertLen > 8192) return SAR_INVALIDPARAMERR;
    if (!UserState(c->appDir)) return SAR_USER_NOT_LOGGED_IN;
    vort::StateLock lock;
    if (!LockApp(c->appDir, lock)) return SAR_FILEERR;
    return WriteAll(c->dir / (bSignFlag ? "sign.cer" : "enc.cer"), pbCert, ulCertLen) ? SAR_OK : SAR_WRITEFILEERR;
}

SKF_EXPORT uint32_t SKF_ExportCertificate(HCONTAINER hContainer, int32_t bSignFlag, uint8_t* pbCert,
                                          uint32_t* pulCertLen) {
    ENTRY("SKF_ExportCertificate");
    GET_CONT(c, hContainer);
    if (!pulCertLen) return SAR_INVALIDPARAMERR;
    Bytes der;
    // An empty file counts as no certificate. No login is needed to read one.
    if (!ReadAll(c->dir / (bSignFlag ? "sign.cer" : "enc.cer"), der) || der.empty()) return SAR_CERTNOTFOUNTERR;
    if (!pbCert) {
        *pulCertLen = static_cast<uint32_t>(der.size());
        return SAR_OK;
    }
    if (*pulCertLen < der.size()) {
        *pulCertLen = static_cast<uint32_t>(der.size());
        return SAR_BUFFER_TOO_SMALL;
    }
    memcpy(pbCert, der.data(), der.size());
    *pulCertLen = static_cast<uint32_t>(der.size());
    return SAR_OK;
}

// ---- SM2 ------------------------------------------------------------------------------------------

SKF_EXPORT uint32_t SKF_ECCSignData(HCONTAINER hContainer, uint8_t* pbData, uint32_t ulDataLen,
                                    ECCSIGNATUREBLOB* pSignature) {
    ENTRY("SKF_ECCSignData");
    GET_CONT(c, hContainer);
    uint32_t err = 0;
    EVP_PKEY* key = ContainerKeyObject(c, true, err);
    if (!key) return err;
    // The one place where the leading-zero fault has an effect; elsewhere such a line is matched
    // and counted but changes nothing.
    return SignInto(key, pbData, ulDataLen, pSignature, fault_ == Fault::LeadingZero);
}

// Verifies with the public key given by the caller; the device handle serves only for the handle
// and presence checks. SKF_ExtECCVerify does the same work.
SKF_EXPORT uint32_t SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, uint8_t* pbData,
                                  uint32_t ulDataLen, ECCSIGNATUREBLOB* pSignature) {
    ENTRY("SKF_ECCVerify");
    GET_DEV(d, hDev);
    return VerifyBlob(pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}

SKF_EXPORT uint32_t SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, uint8_t* pbData,
                                     uint32_t ulDataLen, ECCSIGNATUREBLOB* pSignature) {
    ENTRY("SKF_ExtECCVerify");
    GET_DEV(d, hDev);
    return VerifyBlob(pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}

// Signs with a private key supplied by the caller, so no container or login is involved and the
// leading-zero hook is not applied.
SKF_EXPORT uint32_t SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, uint8_t* pbData,
                                   uint32_t ulDataLen, ECCSIGNATUREBLOB* pSignature) {
    ENTRY("SKF_ExtECCSign");
    GET_DEV(d, hDev);
    uint8_t priv[32];
    if (!pECCPriKeyBlob || pECCPriKeyBlob->BitLen != 256 || !TakeRight(pECCPriKeyBlob->PrivateKey, priv))
        return SAR_INVALIDPARAMERR;
    Sm2Key key;
    bool ok = Sm2FromPrivate(priv, key);
    OPENSSL_cleanse(priv, sizeof priv);
    if (!ok) return SAR_INVALIDPARAMERR;
    return SignInto(key, pbData, ulDataLen, pSignature, false);
}

// The arguments for text and blob are checked in EncryptToBlob, after the public key has been
// accepted.
SKF_EXPORT uint32_t SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, uint8_t* pbPlainText,
                                      uint32_t ulPlainTextLen, ECCCIPHERBLOB* pCipherText) {
    ENTRY("SKF_ExtECCEncrypt");
    GET_DEV(d, hDev);
    uint8_t pub[64];
    if (!PubFromBlob(pECCPubKeyBlob, pub)) return SAR_INVALIDPARAMERR;
    return EncryptToBlob(pub, pbPlainText, ulPlainTextLen, pCipherText);
}

// A null private-key blob decrypts with the encryption key of the container opened last on the
// device, as vendor drivers do that keep the private key on the token.
SKF_EXPORT uint32_t SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, ECCCIPHERBLOB* pCipherText,
                                      uint8_t* pbPlainText, uint32_t* pulPlainTextLen) {
    ENTRY("SKF_ExtECCDecrypt");
    GET_DEV(d, hDev);
    Sm2Key key;
    if (pECCPriKeyBlob) {
        uint8_t priv[32];
        if (pECCPriKeyBlob->BitLen != 256 || !TakeRight(pECCPriKeyBlob->PrivateKey, priv)) return SAR_INVALIDPARAMERR;
        bool ok = Sm2FromPrivate(priv, key);
        OPENSSL_cleanse(priv, sizeof priv);
        if (!ok) return SAR_INVALIDPARAMERR;
    } else {
        auto it = g_lastCont.find(d->dir.string());
        if (it == g_lastCont.end()) return SAR_KEYNOTFOUNTERR;
        // A temporary container that only carries paths for LoadKeyPair. Its folder is
        // app/containers/name, so going up twice gives the application folder, under which the
        // login is recorded.
        Cont c;
        c.dir = it->second;
        c.appDir = it->second.parent_path().parent_path();
        uint32_t err = 0;
        if (!LoadKeyPair(&c, false, key, err)) return err;
    }
    return DecryptBlob(key, pCipherText, pbPlainText, pulPlainTextLen);
}

SKF_EXPORT uint32_t SKF_PrvKeyDecrypt(HCONTAINER hContainer, uint32_t ulKeySpec, ECCCIPHERBLOB* pCipherText,
                                      uint8_t* pbPlainText, uint32_t* pulPlainTextLen) {
    ENTRY("SKF_PrvKeyDecrypt");
    GET_CONT(c, hContainer);
    Sm2Key key;
    uint32_t err = 0;
    // A key spec of 1 selects the signing key; any other value selects the encryption key. The key
    // is loaded even for a size query, so that also needs a login.
    if (!LoadKeyPair(c, ulKeySpec == 1, key, err)) return err;
    return DecryptBlob(key, pCipherText, pbPlainText, pulPlainTextLen);
}

// ---- Digests --------------------------------------------------------------------------------------

SKF_EXPORT uint32_t SKF_DigestInit(DEVHANDLE hDev, uint32_t ulAlgID, ECCPUBLICKEYBLOB* pPubKey, uint8_t* pucID,
                                   uint32_t ulIDLen, void** phHash) {
    ENTRY("SKF_DigestInit");
    GET_DEV(d, hDev);
    if (!phHash) return SAR_INVALIDPARAMERR;
    // Chosen before the object is made, so an unknown algorithm leaves nothing to release.
    const EVP_MD* md = DigestById(ulAlgID);
    if (!md) return SAR_NOTSUPPORTYETERR;
    auto h = std::make_unique<Hash>();
    h->owner = hDev;
    h->md = EVP_MD_CTX_new();
    h->size = static_cast<size_t>(EVP_MD_get_size(md));
    if (!h->md || EVP_DigestInit_ex(h->md, md, nullptr) != 1) return SAR_HASHERR;
    // For other digests a public key is ignored. For SM3 without one, the result is the plain
    // digest of the data.
    if (ulAlgID == SGD_SM3 && pPubKey) {
        // With the signer's key, the digest starts with Z of GM/T 0003.
        uint8_t pub[64], z[32];
        if (!PubFromBlob(pPubKey, pub) || (ulIDLen && !pucID) || ulIDLen > 1024) return SAR_INVALIDPARAMERR;
        // Z depends on the signer's ID and public key and must enter the digest before any message
        // data, so it is fed here and not left to the caller.
        if (!Sm2ComputeZ(pub, pucID, ulIDLen, z) || EVP_DigestUpdate(h->md, z, 32) != 1) return SAR_HASHERR;
    }
    *phHash = Add(std::move(h));
    return SAR_OK;
}

SKF_EXPORT uint32_t SKF_DigestUpdate(void* hHash, uint8_t* pbData, uint32_t ulDataLen) {
    ENTRY("SKF_DigestUpdate");
    Hash* h = Get<Hash>(hHash, kHash);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!pbData && ulDataLen) return SAR_INVALIDPARAMERR;
    return EVP_DigestUpdate(h->md, pbData, ulDataLen) == 1 ? SAR_OK : SAR_HASHERR;
}

SKF_EXPORT uint32_t SKF_DigestFinal(void* hHash, uint8_t* pHashData, uint32_t* pulHashLen) {
    ENTRY("SKF_DigestFinal");
    Hash* h = Get<Hash>(hHash, kHash);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!pulHashLen) return SAR_INVALIDPARAMERR;
    // Neither the size query nor the short-buffer answer finishes the digest, so the caller can go
    // on afterwards.
    if (!pHashData) {
        *pulHashLen = static_cast<uint32_t>(h->size);
        return SAR_OK;
    }
    if (*pulHashLen < h->size) {
        *pulHashLen = static_cast<uint32_t>(h->size);
        return SAR_BUFFER_TOO_SMALL;
    }
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(h->md, pHashData, &n) != 1) return SAR_HASHERR;
    *pulHashLen = n;
    return SAR_OK;
}

// Adds the data and finishes in one call. It works on the same context as SKF_DigestUpdate, so
// data fed earlier is part of the result.
SKF_EXPORT uint32_t SKF_Digest(void* hHash, uint8_t* pbData, uint32_t ulDataLen, uint8_t* pbHashData,
                               uint32_t* pulHashLen) {
    ENTRY("SKF_Digest");
    Hash* h = Get<Hash>(hHash, kHash);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!pulHashLen || (!pbData && ulDataLen)) return SAR_INVALIDPARAMERR;
    if (!pbHashData) {
        *pulHashLen = static_cast<uint32_t>(h->size);
        return SAR_OK;
    }
    if (*pulHashLen < h->size) {
        *pulHashLen = static_cast<uint32_t>(h->size);
        return SAR_BUFFER_TOO_SMALL;
    }
    unsigned int n = 0;
    if (EVP_DigestUpdate(h->md, pbData, ulDataLen) != 1 || EVP_DigestFinal_ex(h->md, pbHashData, &n) != 1)
        return SAR_HASHERR;
    *pulHashLen = n;
    return SAR_OK;
}

// ---- Session keys and symmetric ciphers -----------------------------------------------------------

SKF_EXPORT uint32_t SKF_ECCExportSessionKey(HCONTAINER hContainer, uint32_t ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                            ECCCIPHERBLOB* pData, void** phSessionKey) {
    ENTRY("SKF_ECCExportSessionKey");
    GET_CONT(c, hContainer);
    if (!pPubKey || !pData || !phSessionKey) return SAR_INVALIDPARAMERR;
    if (uint32_t rv = CheckSessionAlg(ulAlgId); rv != SAR_OK) return rv;
    uint8_t pub[64], key[16];
    if (!PubFromBlob(pPubKey, pub)) return SAR_INVALIDPARAMERR;
    if (!Random(key, sizeof key)) return SAR_GENRANDERR;
    uint32_t rv = EncryptToBlob(pub, key, sizeof key, pData);
    // The handle is made only after wrapping succeeded, so a failure leaves no key object behind
    // and *phSessionKey unchanged.
    if (rv == SAR_OK) *phSessionKey = NewKey(c->owner, ulAlgId, key);
    OPENSSL_cleanse(key, sizeof key);
    return rv;
}

// The wrapped key's length is taken from its CipherLen; ulWrapedLen only bounds the blob.
SKF_EXPORT uint32_t SKF_ImportSessionKey(HCONTAINER hContainer, uint32_t ulAlgId, uint8_t* pbWrapedData,
                                         uint32_t ulWrapedLen, void** phKey) {
    ENTRY("SKF_ImportSessionKey");
    GET_CONT(c, hContainer);
    if (!pbWrapedData || !phKey) return SAR_INVALIDPARAMERR;
    if (uint32_t rv = CheckSessionAlg(ulAlgId); rv != SAR_OK) return rv;
    if (ulWrapedLen < ECCCIPHERBLOB_HEADER_LEN) return SAR_INDATALENERR;
    const auto* blob = reinterpret_cast<const ECCCIPHERBLOB*>(pbWrapedData);
    uint32_t cipherLen;
    // CipherLen follows X, Y and the hash: 64 + 64 + 32 = 160. It is copied out because the byte
    // buffer need not be aligned.
    memcpy(&cipherLen, pbWrapedData + 160, 4);
    // The subtraction cannot wrap, since the header length was checked above. A session key has
    // exactly 16 bytes.
    if (cipherLen != 16 || cipherLen > ulWrapedLen - ECCCIPHERBLOB_HEADER_LEN) return SAR_INDATALENERR;
    Sm2Key key;
    uint32_t err = 0;
    // Unwraps with the container's encryption pair, so the user has to be logged in.
    if (!LoadKeyPair(c, false, key, err)) return err;
    uint8_t sym[16];
    uint32_t symLen = sizeof sym;
    uint32_t rv = DecryptBlob(key, blob, sym, &symLen);
    if (rv != SAR_OK) return rv;
    if (symLen != 16) return SAR_INDATAERR;
    *phKey = NewKey(c->owner, ulAlgId, sym);
    OPENSSL_cleanse(sym, sizeof sym);
    return SAR_OK;
}

// Makes a key handle from plain key bytes. There is no length argument: pbKey must point to at
// least 16 bytes.
SKF_EXPORT uint32_t SKF_SetSymmKey(DEVHANDLE hDev, uint8_t* pbKey, uint32_t ulAlgID, void** phKey) {
    ENTRY("SKF_SetSymmKey");
    GET_DEV(d, hDev);
    if (!pbKey || !phKey) return SAR_INVALIDPARAMERR;
    if (uint32_t rv = CheckSessionAlg(ulAlgID); rv != SAR_OK) return rv;
    *phKey = NewKey(hDev, ulAlgID, pbKey);
    return SAR_OK;
}

SKF_EXPORT uint32_t SKF_EncryptInit(void* hKey, BLOCKCIPHERPARAM EncryptParam) {
    ENTRY("SKF_EncryptInit");
    return CipherInit(hKey, EncryptParam, true);
}

// One-shot encryption that needs an earlier SKF_EncryptInit for its IV and padding. The state
// stays at 1, so it may be called repeatedly, starting from the same IV each time.
SKF_EXPORT uint32_t SKF_Encrypt(void* hKey, uint8_t* pbData, uint32_t ulDataLen, uint8_t* pbEncryptedData,
                                uint32_t* pulEncryptedLen) {
    ENTRY("SKF_Encrypt");
    Key* k = Get<Key>(hKey, kKey);
    if (!k) return SAR_INVALIDHANDLEERR;
    if (k->state != 1) return SAR_NOTINITIALIZEERR;
    return CipherOnce(k, true, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

SKF_EXPORT uint32_t SKF_EncryptUpdate(void* hKey, uint8_t* pbData, uint32_t ulDataLen, uint8_t* pbEncryptedData,
                                      uint32_t* pulEncryptedLen) {
    ENTRY("SKF_EncryptUpdate");
    return CipherUpdate(hKey, true, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

// Yields the padding block when padding is on. After it, SKF_Encrypt and SKF_EncryptUpdate are
// refused until the next SKF_EncryptInit.
SKF_EXPORT uint32_t SKF_EncryptFinal(void* hKey, uint8_t* pbEncryptedData, uint32_t* pulEncryptedDataLen) {
    ENTRY("SKF_EncryptFinal");
    return CipherFinal(hKey, true, pbEncryptedData, pulEncryptedDataLen);
}

SKF_EXPORT uint32_t SKF_DecryptInit(void* hKey, BLOCKCIPHERPARAM DecryptParam) {
    ENTRY("SKF_DecryptInit");
    return CipherInit(hKey, DecryptParam, false);
}

// One-shot counterpart that requires SKF_DecryptInit. With padding, a size query answers with the
// ciphertext length, and the real call then reports the shorter true length.
SKF_EXPORT uint32_t SKF_Decrypt(void* hKey, uint8_t* pbEncryptedData, uint32_t ulEncryptedLen, uint8_t* pbData,
                                uint32_t* pulDataLen) {
    ENTRY("SKF_Decrypt");
    Key* k = Get<Key>(hKey, kKey);
    if (!k) return SAR_INVALIDHANDLEERR;
    if (k->state != 2) return SAR_NOTINITIALIZEERR;
    return CipherOnce(k, false, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

// With padding on, the last full block is held back until SKF_DecryptFinal, since it may contain
// the padding.
SKF_EXPORT uint32_t SKF_DecryptUpdate(void* hKey, uint8_t* pbEncryptedData, uint32_t ulEncryptedLen,
                                      uint8_t* pbData, uint32_t* pulDataLen) {
    ENTRY("SKF_DecryptUpdate");
    return CipherUpdate(hKey, false, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

SKF_EXPORT uint32_t SKF_DecryptFinal(void* hKey, uint8_t* pbDecryptedData, uint32_t* pulDecryptedDataLen) {
    ENTRY("SKF_DecryptFinal");
    return CipherFinal(hKey, false, pbDecryptedData, pulDecryptedDataLen);
}

// Accepts hash and key handles only. Devices, applications and containers have closing calls of
// their own, and their handles are refused here.
SKF_EXPORT uint32_t SKF_CloseHandle(void* hHandle) {
    ENTRY("SKF_CloseHandle");
    if (!Get<Hash>(hHandle, kHash) && !Get<Key>(hHandle, kKey)) return SAR_INVALIDHANDLEERR;
    g_objs.erase(hHandle);
    return SAR_OK;
}

// ---- RSA: this token holds SM2 keys only ---------------------------------------------------------

SKF_EXPORT uint32_t SKF_GenExtRSAKey(DEVHANDLE, uint32_t, RSAPRIVATEKEYBLOB*) {
    ENTRY("SKF_GenExtRSAKey");
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT uint32_t SKF_GenRSAKeyPair(HCONTAINER, uint32_t, RSAPUBLICKEYBLOB*) {
    ENTRY("SKF_GenRSAKeyPair");
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT uint32_t SKF_ImportRSAKeyPair(HCONTAINER, uint32_t, uint8_t*, uint32_t, uint8_t*, uint32_t) {
    ENTRY("SKF_ImportRSAKeyPair");
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT uint32_t SKF_RSASignData(HCONTAINER, uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    ENTRY("SKF_RSASignData");
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT uint32_t SKF_RSAVerify(DEVHANDLE, RSAPUBLICKEYBLOB*, uint8_t*, uint32_t, uint8_t*, uint32_t) {
    ENTRY("SKF_RSAVerify");
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT uint32_t SKF_ExtRSAPubKeyOperation(DEVHANDLE, RSAPUBLICKEYBLOB*, uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    ENTRY("SKF_ExtRSAPubKeyOperation");
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT uint32_t SKF_ExtRSAPriKeyOperation(DEVHANDLE, RSAPRIVATEKEYBLOB*, uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    ENTRY("SKF_ExtRSAPriKeyOperation");
    return SAR_NOTSUPPORTYETERR;
}
