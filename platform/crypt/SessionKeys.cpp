// Session keys: DES, 3DES (two and three keys), RC2, RC4 and AES for every provider that lists
// them, with the platform's defaults (CBC, zero IV, PKCS #5 padding, RC2 effective length 40
// bits); CryptEncrypt for session keys and RSA public keys; CryptDeriveKey; SIMPLEBLOB and
// PLAINTEXTKEYBLOB. RC2, RC4 and single DES come from OpenSSL's legacy provider, loaded into a
// library context of this layer's own so that the process default stays as it is.
#include "SessionKey.h"

#include "vort/crypt/SoftCsp.h"

#include <openssl/core_names.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

using namespace vort::crypt;

// The static is set up once, on the first call, even when threads race for it, and the context
// then lives as long as the process. It is null if OpenSSL could not create it. Loading "default"
// explicitly matters because a context with any provider loaded by hand no longer loads the
// default one by itself.
OSSL_LIB_CTX* vort::crypt::CipherLibrary() {
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (c) {
            OSSL_PROVIDER_load(c, "default");
            OSSL_PROVIDER_load(c, "legacy");
        }
        return c;
    }();
    return ctx;
}

namespace {

// One row for each algorithm; the key checks, the cipher choice and the parameter calls read their
// limits from it. Equal minBytes and maxBytes mark a fixed key length, which KeyBytesFor and
// ValidKeyLength rely on.
struct AlgInfo {
    ALG_ID alg;
    DWORD block;                 // bytes; 0 for a stream cipher
    DWORD defaultBytes;          // key bytes by default
    DWORD minBytes, maxBytes;    // variable-length keys (RC2, RC4)
    DWORD keyLenBits;            // KP_KEYLEN of a default key (parity bits counted)
    bool desParity;
    const char* cbc;
    const char* ecb;
    const char* cfb8;  // null: no 8-bit feedback mode
};

// 3DES with two keys runs as three-key 3DES with the first key repeated.
const AlgInfo kAlgs[] = {
    {CALG_DES, 8, 8, 8, 8, 64, true, "DES-CBC", "DES-ECB", "DES-CFB8"},
    {CALG_3DES_112, 8, 16, 16, 16, 128, true, "DES-EDE3-CBC", "DES-EDE3-ECB", "DES-EDE3-CFB8"},
    {CALG_3DES, 8, 24, 24, 24, 192, true, "DES-EDE3-CBC", "DES-EDE3-ECB", "DES-EDE3-CFB8"},
    {CALG_RC2, 8, 16, 5, 16, 128, false, "RC2-CBC", "RC2-ECB", nullptr},
    {CALG_RC4, 0, 16, 5, 16, 128, false, "RC4", "RC4", nullptr},
    {CALG_AES_128, 16, 16, 16, 16, 128, false, "AES-128-CBC", "AES-128-ECB", "AES-128-CFB8"},
    {CALG_AES_192, 16, 24, 24, 24, 192, false, "AES-192-CBC", "AES-192-ECB", "AES-192-CFB8"},
    {CALG_AES_256, 16, 32, 32, 32, 256, false, "AES-256-CBC", "AES-256-ECB", "AES-256-CFB8"},
};

// Null means that the algorithm is not a session cipher. Callers that take an ALG_ID from outside
// test for it; those that start from an existing SessionKey do not, because its alg was checked
// when it was made.
const AlgInfo* InfoOf(ALG_ID alg) {
    for (const AlgInfo& a : kAlgs)
        if (a.alg == alg) return &a;
    return nullptr;
}

bool ProviderLists(const ProvObject& p, ALG_ID alg) { return p.provider->Offers(alg); }

// The lowest bit of each DES key byte is a parity bit and makes the number of ones odd. 0x00
// becomes 0x01, while 0x03 becomes 0x02, since the upper seven bits already hold a single one.
void SetDesParity(Bytes& key) {
    for (uint8_t& b : key) {
        uint8_t v = b & 0xfe;
        int ones = 0;
        for (int i = 1; i < 8; ++i) ones += (v >> i) & 1;
        b = static_cast<uint8_t>(v | ((ones % 2 == 0) ? 1 : 0));
    }
}

// Key bytes of a new key: the length in the upper 16 bits of the flags (bits), 0 for the default.
DWORD KeyBytesFor(const AlgInfo& a, DWORD flags, DWORD& bytes) {
    // The low 16 bits hold the CRYPT_ flags, so the shift leaves just the length. 0x00800001 asks
    // for 128 bits.
    DWORD bits = flags >> 16;
    if (bits == 0) {
        bytes = a.defaultBytes;
        return 0;
    }
    if (a.minBytes != a.maxBytes) {
        // RC2 and RC4 take whole bytes between their limits, so 40 to 128 bits pass in steps of 8
        // and 44 is refused.
        if (bits % 8 || bits / 8 < a.minBytes || bits / 8 > a.maxBytes) return static_cast<DWORD>(NTE_BAD_FLAGS);
        bytes = bits / 8;
        return 0;
    }
    // Fixed lengths: with or without the DES parity bits.
    DWORD effective = a.desParity ? a.defaultBytes * 7 : a.defaultBytes * 8;
    if (bits != a.defaultBytes * 8 && bits != effective) return static_cast<DWORD>(NTE_BAD_FLAGS);
    bytes = a.defaultBytes;
    return 0;
}

std::shared_ptr<KeyObject> NewSessionObject(const std::shared_ptr<ProvObject>& p, ALG_ID alg, Bytes key,
                                            DWORD flags) {
    // The algorithm must be in kAlgs, as the row is used without a test; callers check this first.
    const AlgInfo* a = InfoOf(alg);
    auto s = std::make_shared<SessionKey>();
    s->alg = alg;
    s->key = std::move(key);
    // The IV has the cipher's block size, so it is empty for RC4.
    s->iv.assign(a->block, 0);
    auto k = std::make_shared<KeyObject>();
    k->prov = p;
    k->alg = alg;
    k->permissions = CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_READ | CRYPT_WRITE | CRYPT_MAC;
    // Without CRYPT_EXPORTABLE the key never gains the export right, because SetSessionKeyParam
    // can only take permissions away.
    if (flags & CRYPT_EXPORTABLE) k->permissions |= CRYPT_EXPORT;
    k->session = std::move(s);
    return k;
}

// The cipher state of one direction, made on first use.
DWORD Context(SessionKey& s, bool encrypt, EVP_CIPHER_CTX*& out) {
    // A reference to the slot in the SessionKey, so the assignment at the end stores the new
    // context there. The SessionKey owns it and Reset frees it; `out` is only borrowed. Callers
    // hold the key's mutex, since the slot and the chaining state are shared.
    EVP_CIPHER_CTX*& ctx = encrypt ? s.enc : s.dec;
    if (ctx) {
        out = ctx;
        return 0;
    }
    const AlgInfo* a = InfoOf(s.alg);
    const char* name = s.mode == CRYPT_MODE_ECB ? a->ecb : s.mode == CRYPT_MODE_CFB ? a->cfb8 : a->cbc;
    // RC2 has no 8-bit feedback name in the table, so a null name ends here before OpenSSL is
    // asked.
    if (!name) return static_cast<DWORD>(NTE_BAD_DATA);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(CipherLibrary(), name, nullptr);
    if (!cipher) return static_cast<DWORD>(NTE_FAIL);
    Bytes key = s.key;
    // The first 8 bytes are added again at the end, which gives K1, K2, K1: 16 bytes grow to the
    // 24 that DES-EDE3 takes.
    if (s.alg == CALG_3DES_112) key.insert(key.end(), s.key.begin(), s.key.begin() + 8);
    if (s.alg == CALG_RC2 || s.alg == CALG_RC4) key.insert(key.end(), s.salt.begin(), s.salt.end());
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // The first init sets only the cipher and the direction. Key length and RC2 effective bits
    // must be set before the key arrives, because the key schedule depends on them.
    bool ok = c && EVP_CipherInit_ex2(c, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1;
    if (ok) {
        size_t keyLen = key.size();
        size_t rc2Bits = s.effectiveBits;
        OSSL_PARAM params[3];
        int n = 0;
        params[n++] = OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &keyLen);
        // The effective length limits the strength of an RC2 key whatever its byte count: 16 key
        // bytes with the default of 40 still run as a 40-bit key.
        if (s.alg == CALG_RC2) params[n++] = OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &rc2Bits);
        params[n] = OSSL_PARAM_construct_end();
        ok = EVP_CIPHER_CTX_set_params(c, params) == 1 &&
             EVP_CipherInit_ex2(c, nullptr, key.data(), a->block ? s.iv.data() : nullptr, encrypt ? 1 : 0,
                                nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(c, 0) == 1;
    }
    // The working copy may hold key and salt together, so it is wiped on success and failure
    // alike.
    OPENSSL_cleanse(key.data(), key.size());
    EVP_CIPHER_free(cipher);
    if (!ok) {
        // A null context may be freed, so this also covers a failed EVP_CIPHER_CTX_new. The slot
        // stays null, and a later call tries again.
        EVP_CIPHER_CTX_free(c);
        return static_cast<DWORD>(NTE_FAIL);
    }
    ctx = c;
    out = c;
    return 0;
}

// The next Context call builds the state anew from the stored key, salt, IV and mode. Both
// directions are dropped together, so a final decryption also restarts an encryption in progress
// on the same key.
void Reset(SessionKey& s) {
    EVP_CIPHER_CTX_free(s.enc);
    EVP_CIPHER_CTX_free(s.dec);
    s.enc = s.dec = nullptr;
}

// Block size that padding and whole-block rules apply to; 0 for a stream cipher or CFB.
DWORD PaddedBlock(const SessionKey& s) {
    const AlgInfo* a = InfoOf(s.alg);
    if (a->block == 0 || s.mode == CRYPT_MODE_CFB) return 0;
    return a->block;
}

DWORD Run(EVP_CIPHER_CTX* ctx, const BYTE* in, size_t n, Bytes& out) {
    // Room for the input and more than one block, as OpenSSL may need; the vector is then cut to
    // what was written. Empty input skips the call and succeeds with no output.
    out.resize(n + 32);
    int len = 0;
    if (n && EVP_CipherUpdate(ctx, out.data(), &len, in, static_cast<int>(n)) != 1) return static_cast<DWORD>(NTE_FAIL);
    out.resize(static_cast<size_t>(len));
    return 0;
}

Bytes Reversed(const Bytes& v) { return Bytes(v.rbegin(), v.rend()); }

// The top byte is widened before its shift, as a set high bit would otherwise run into the sign of
// an int. The bytes 01 68 00 00 give 0x6801.
DWORD ReadDword(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24); }

void PutDword(Bytes& out, DWORD v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Leading zero bytes are not counted, so a modulus stored as 00 and then 128 bytes has length 128.
// Blob sizes and padding limits rest on this number.
size_t ModulusBytes(const RsaPublicKey& pub) {
    size_t start = 0;
    while (start < pub.modulus.size() && pub.modulus[start] == 0) ++start;
    return pub.modulus.size() - start;
}

// For fixed-length algorithms both limits are equal, so this demands the exact length.
bool ValidKeyLength(const AlgInfo& a, size_t n) { return n >= a.minBytes && n <= a.maxBytes; }

}  // namespace

namespace vort::crypt {

// The contexts go first, then the stored key and salt are wiped before their memory is released.
SessionKey::~SessionKey() {
    Reset(*this);
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(salt.data(), salt.size());
}

bool IsSessionAlg(ALG_ID alg) { return InfoOf(alg) != nullptr; }

// Key and salt are joined in the same order as in Context. For algorithms without a salt the
// result is the key alone.
Bytes SessionKeyBytes(const KeyObject& k) {
    Bytes out = k.session->key;
    out.insert(out.end(), k.session->salt.begin(), k.session->salt.end());
    return out;
}

BOOL GenSessionKey(const std::shared_ptr<ProvObject>& p, ALG_ID alg, DWORD flags, HCRYPTKEY* phKey) {
    const AlgInfo* a = InfoOf(alg);
    // The algorithm must be known here and also be listed by this provider; both failures give the
    // same error.
    if (!a || !ProviderLists(*p, alg)) return Fail(NTE_BAD_ALGID);
    DWORD bytes;
    if (DWORD err = KeyBytesFor(*a, flags, bytes)) return Fail(err);
    Bytes key(bytes);
    if (RAND_bytes(key.data(), static_cast<int>(bytes)) != 1) return Fail(NTE_FAIL);
    // Random bytes have arbitrary low bits, so DES keys get their parity set before the key object
    // is made.
    if (a->desParity) SetDesParity(key);
    *phKey = AddKey(NewSessionObject(p, alg, std::move(key), flags));
    return TRUE;
}

BOOL GetSessionKeyParam(KeyObject& k, DWORD param, BYTE* data, DWORD* len) {
    // The lock keeps a value from being read while SetSessionKeyParam changes it.
    std::lock_guard<std::mutex> lock(k.mutex);
    SessionKey& s = *k.session;
    const AlgInfo* a = InfoOf(s.alg);
    auto dword = [&](DWORD v) { return CopyOut(&v, sizeof v, data, len); };
    switch (param) {
    case KP_ALGID: return dword(s.alg);
    // Reported in bits, so AES gives 128 and RC4 gives 0.
    case KP_BLOCKLEN: return dword(a->block * 8);
    // Counts the stored key bytes, DES parity bits included and the salt left out: 3DES gives 192.
    case KP_KEYLEN: return dword(static_cast<DWORD>(s.key.size() * 8));
    case KP_PADDING: return dword(s.padding);
    case KP_MODE: return dword(s.mode);
    case KP_MODE_BITS: return dword(s.modeBits);
    case KP_PERMISSIONS: return dword(k.permissions);
    case KP_EFFECTIVE_KEYLEN:
        if (s.alg != CALG_RC2) return Fail(NTE_BAD_TYPE);
        return dword(s.effectiveBits);
    case KP_IV: return CopyOut(s.iv.data(), s.iv.size(), data, len);
    case KP_SALT: return CopyOut(s.salt.data(), s.salt.size(), data, len);
    default: return Fail(NTE_BAD_TYPE);
    }
}

// Checks a value before storing it, so a refused call changes nothing. The changes that affect the
// cipher end in Reset, which makes the next data start again from the IV.
BOOL SetSessionKeyParam(KeyObject& k, DWORD param, const BYTE* data, DWORD flags) {
    std::lock_guard<std::mutex> lock(k.mutex);
    SessionKey& s = *k.session;
    const AlgInfo* a = InfoOf(s.alg);
    switch (param) {
    case KP_IV:
        if (a->block == 0) return Fail(NTE_BAD_TYPE);
        // Exactly one block is read, with no length to check against, so `data` must point to 8
        // bytes for DES, 3DES and RC2 or 16 for AES.
        s.iv.assign(data, data + a->block);
        break;
    case KP_SALT_EX: {
        if (s.alg != CALG_RC2 && s.alg != CALG_RC4) return Fail(NTE_BAD_TYPE);
        const CRYPT_DATA_BLOB* blob = reinterpret_cast<const CRYPT_DATA_BLOB*>(data);
        if (blob->cbData && !blob->pbData) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // Key and salt are used as one key of at most 128 bytes, so a 16-byte key leaves room for
        // 112 bytes of salt.
        if (s.key.size() + blob->cbData > 128) return Fail(NTE_BAD_DATA);
        OPENSSL_cleanse(s.salt.data(), s.salt.size());
        s.salt.assign(blob->pbData, blob->pbData + blob->cbData);
        break;
    }
    case KP_PADDING:
        // PKCS #5 is the only padding carried out, so the call can only confirm it.
        if (ReadDword(data) != PKCS5_PADDING) return Fail(NTE_BAD_DATA);
        break;
    case KP_MODE: {
        DWORD mode = ReadDword(data);
        // Stream ciphers have no mode to set, and CFB needs a cipher name in the table, which RC2
        // lacks.
        bool ok = a->block && (mode == CRYPT_MODE_CBC || mode == CRYPT_MODE_ECB || (mode == CRYPT_MODE_CFB && a->cfb8));
        if (!ok) return Fail(NTE_BAD_DATA);
        s.mode = mode;
        break;
    }
    case KP_MODE_BITS:
        if (ReadDword(data) != 8) return Fail(NTE_BAD_DATA);
        break;
    case KP_EFFECTIVE_KEYLEN: {
        DWORD bits = ReadDword(data);
        if (s.alg != CALG_RC2) return Fail(NTE_BAD_TYPE);
        if (bits < 1 || bits > 1024) return Fail(NTE_BAD_DATA);
        s.effectiveBits = bits;
        break;
    }
    case KP_PERMISSIONS: {
        DWORD v = ReadDword(data);
        // Permissions can be dropped but not added: a bit that the key does not hold makes the
        // whole call fail.
        if (v & ~k.permissions) return Fail(NTE_BAD_DATA);
        k.permissions = v;
        // Returns past the Reset below, because permissions do not touch the cipher and a chain in
        // progress may go on.
        return TRUE;
    }
    default: return Fail(NTE_BAD_TYPE);
    }
    Reset(s);  // a changed parameter starts a new chain
    return TRUE;
}

DWORD RsaEncryptPkcs1(const RsaPublicKey& pub, const Bytes& plain, Bytes& out) {
    soft::PkeyPtr key = soft::FromPublic(pub);
    if (!key) return static_cast<DWORD>(NTE_BAD_KEY);
    // RSA runs in OpenSSL's default library context; the separate one serves the ciphers.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    size_t n = 0;
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx, nullptr, &n, plain.data(), plain.size()) == 1;
    Bytes be(n);
    ok = ok && EVP_PKEY_encrypt(ctx, be.data(), &n, plain.data(), plain.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return static_cast<DWORD>(NTE_FAIL);
    be.resize(n);
    // Modulus-sized, least significant byte first.
    Bytes full(ModulusBytes(pub) - be.size(), 0);
    full.insert(full.end(), be.begin(), be.end());
    out = Reversed(full);
    return 0;
}

BOOL ExportSessionKey(KeyObject& k, KeyObject* wrapKey, DWORD blobType, BYTE* data, DWORD* len) {
    // Checked before the key bytes are copied, so a key without the right never leaves its object.
    if (!(k.permissions & CRYPT_EXPORT)) return Fail(NTE_BAD_KEY_STATE);
    Bytes keyBytes;
    {
        std::lock_guard<std::mutex> lock(k.mutex);
        keyBytes = k.session->key;
    }
    // The header is type, version, two reserved bytes and the algorithm, 8 bytes in all. Then come
    // 4 bytes, the key length or CALG_RSA_KEYX, and the key from offset 12, where ImportSessionKey
    // expects it. Salt, IV and mode are not part of it.
    Bytes blob = {static_cast<uint8_t>(blobType), CUR_BLOB_VERSION, 0, 0};
    PutDword(blob, k.session->alg);
    if (blobType == PLAINTEXTKEYBLOB) {
        if (wrapKey) return Fail(NTE_BAD_KEY);
        PutDword(blob, static_cast<DWORD>(keyBytes.size()));
        blob.insert(blob.end(), keyBytes.begin(), keyBytes.end());
    } else if (blobType == SIMPLEBLOB) {
        // The wrapping key must be an RSA key with a modulus; a session key cannot wrap another
        // one here.
        if (!wrapKey || wrapKey->session || wrapKey->pub.modulus.empty()) return Fail(NTE_BAD_KEY);
        // PKCS #1 v1.5 takes at least 11 bytes of the block. A 64-byte modulus so has room for 53
        // key bytes.
        if (keyBytes.size() + 11 > ModulusBytes(wrapKey->pub)) return Fail(NTE_BAD_LEN);
        Bytes wrapped;
        if (DWORD err = RsaEncryptPkcs1(wrapKey->pub, keyBytes, wrapped)) return Fail(err);
        PutDword(blob, CALG_RSA_KEYX);
        blob.insert(blob.end(), wrapped.begin(), wrapped.end());
    } else {
        return Fail(NTE_BAD_TYPE);
    }
    OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
    BOOL ok = CopyOut(blob.data(), blob.size(), data, len);
    OPENSSL_cleanse(blob.data(), blob.size());
    return ok;
}

BOOL ImportSessionKey(const std::shared_ptr<ProvObject>& p, const BYTE* blob, DWORD blobLen, KeyObject* wrapKey,
                      DWORD flags, HCRYPTKEY* phKey) {
    // The two fixed parts of the blob take 12 bytes, and the reads below rely on this.
    if (blobLen < 12) return Fail(NTE_BAD_DATA);
    BYTE type = blob[0];
    ALG_ID alg = ReadDword(blob + 4);
    const AlgInfo* a = InfoOf(alg);
    if (!a || !ProviderLists(*p, alg)) return Fail(NTE_BAD_ALGID);
    Bytes key;
    if (type == PLAINTEXTKEYBLOB) {
        if (wrapKey) return Fail(NTE_BAD_KEY);
        DWORD n = ReadDword(blob + 8);
        // The stated length must match the rest of the blob exactly, so neither a short blob nor
        // trailing bytes get through.
        if (n != blobLen - 12u) return Fail(NTE_BAD_DATA);
        key.assign(blob + 12, blob + 12 + n);
    } else {
        // Unwrapping needs the private half, so a key that holds only the public part is refused.
        if (!wrapKey || !wrapKey->pair) return Fail(NTE_BAD_KEY);
        if (ReadDword(blob + 8) != CALG_RSA_KEYX) return Fail(NTE_BAD_ALGID);
        size_t modLen = ModulusBytes(wrapKey->pub);
        if (blobLen - 12u != modLen) return Fail(NTE_BAD_DATA);
        Bytes cipher(blob + 12, blob + blobLen);
        // The blob holds the number least significant byte first, and it is turned round for the
        // RSA decryption.
        if (DWORD err = wrapKey->pair->DecryptPkcs1(Reversed(cipher), key)) return Fail(err);
    }
    // Both kinds of blob pass this check, which also covers the length that came out of the RSA
    // decryption. A refused key is wiped.
    if (!ValidKeyLength(*a, key.size())) {
        OPENSSL_cleanse(key.data(), key.size());
        return Fail(NTE_BAD_DATA);
    }
    *phKey = AddKey(NewSessionObject(p, alg, std::move(key), flags));
    return TRUE;
}

BOOL SessionDecrypt(KeyObject& k, BOOL final, BYTE* data, DWORD* len) {
    if (!(k.permissions & CRYPT_DECRYPT)) return Fail(NTE_PERM);
    std::lock_guard<std::mutex> lock(k.mutex);
    SessionKey& s = *k.session;
    DWORD block = PaddedBlock(s);
    size_t n = *len;
    // Block modes need whole blocks even in calls that are not final, so no partial block has to
    // be kept between calls.
    if (block && n % block) return Fail(NTE_BAD_DATA);
    EVP_CIPHER_CTX* ctx;
    if (DWORD err = Context(s, false, ctx)) return Fail(err);
    Bytes plain;
    DWORD err = Run(ctx, data, n, plain);
    if (!err && final && block) {
        // PKCS #5: the last byte counts the pad bytes, each of which holds that count.
        uint8_t pad = plain.empty() ? 0 : plain.back();
        // The count must lie between 1 and the block size. A plain text ending in 03 03 03 loses
        // three bytes, and a full block of 08 under DES is removed whole.
        bool ok = pad >= 1 && pad <= block && plain.size() >= pad;
        for (size_t i = 0; ok && i < pad; ++i) ok = plain[plain.size() - 1 - i] == pad;
        if (ok) plain.resize(plain.size() - pad);
        else err = static_cast<DWORD>(NTE_BAD_DATA);
    }
    // The next message starts from the IV again. A failure also ends the chain, as its state can
    // no longer be relied on.
    if (final || err) Reset(s);
    if (err) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return Fail(err);
    }
    // The result is never longer than the input, so the caller's buffer is large enough. It is
    // written only after the padding check, and a failed call leaves the data as it was.
    if (!plain.empty()) memcpy(data, plain.data(), plain.size());
    *len = static_cast<DWORD>(plain.size());
    OPENSSL_cleanse(plain.data(), plain.size());
    return TRUE;
}

}  // namespace vort::crypt

BOOL WINAPI CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                         DWORD dwBufLen) {
    auto k = LookupKey(hKey);
    if (!k) return Fail(NTE_BAD_KEY);
    if (!pdwDataLen) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    if (hHash) return Fail(NTE_BAD_HASH);    // hashing the plain text on the way is not offered
    if (dwFlags) return Fail(NTE_BAD_FLAGS);  // neither OAEP nor other paddings
    if (!(k->permissions & CRYPT_ENCRYPT)) return Fail(NTE_PERM);
    size_t n = *pdwDataLen;

    if (!k->session) {
        // RSA: one PKCS #1 v1.5 block (type 2), as long as the modulus.
        if (k->pub.modulus.empty()) return Fail(NTE_BAD_KEY);
        // RSA handles one block at a time and has no chain to carry on, so a call must be final.
        if (!Final) return Fail(NTE_BAD_DATA);
        size_t modLen = ModulusBytes(k->pub);
        // With a 128-byte modulus at most 117 bytes fit, because the padding takes 11.
        if (n + 11 > modLen) return Fail(NTE_BAD_LEN);
        if (!pbData) return CopyOut(nullptr, modLen, nullptr, pdwDataLen);
        if (dwBufLen < modLen) {
            *pdwDataLen = static_cast<DWORD>(modLen);
            return Fail(static_cast<DWORD>(ERROR_MORE_DATA));
        }
        // The input is copied first because the result goes into the same buffer.
        Bytes plain(pbData, pbData + n), cipher;
        DWORD err = RsaEncryptPkcs1(k->pub, plain, cipher);
        OPENSSL_cleanse(plain.data(), plain.size());
        if (err) return Fail(err);
        memcpy(pbData, cipher.data(), cipher.size());
        *pdwDataLen = static_cast<DWORD>(cipher.size());
        return TRUE;
    }

    std::lock_guard<std::mutex> lock(k->mutex);
    SessionKey& s = *k->session;
    DWORD block = PaddedBlock(s);
    if (block && !Final && n % block) return Fail(NTE_BAD_DATA);
    // A final call always adds padding, a whole block if the data already fills its blocks. With
    // AES, 5 bytes need 16 and 16 bytes need 32.
    size_t need = (block && Final) ? (n / block + 1) * block : n;
    if (!pbData) return CopyOut(nullptr, need, nullptr, pdwDataLen);
    // The size answers come before the cipher state is touched, so the caller can repeat the call
    // with a larger buffer and the chain has not moved.
    if (dwBufLen < need) {
        *pdwDataLen = static_cast<DWORD>(need);
        return Fail(static_cast<DWORD>(ERROR_MORE_DATA));
    }
    Bytes plain(pbData, pbData + n);
    // Each added byte holds the number of bytes added: 5 bytes under AES get eleven bytes of 0x0B.
    if (block && Final) plain.insert(plain.end(), need - n, static_cast<uint8_t>(need - n));
    EVP_CIPHER_CTX* ctx;
    DWORD err = Context(s, true, ctx);
    Bytes cipher;
    if (!err) err = Run(ctx, plain.data(), plain.size(), cipher);
    OPENSSL_cleanse(plain.data(), plain.size());
    // A call that is not final keeps the context, so the next piece goes on with the same chain or
    // key stream.
    if (Final || err) Reset(s);
    if (err) return Fail(err);
    if (!cipher.empty()) memcpy(pbData, cipher.data(), cipher.size());
    *pdwDataLen = static_cast<DWORD>(cipher.size());
    return TRUE;
}

// The documented derivation: the hash value gives the key bytes; when the key needs more bytes
// than the hash has, or the key is 3DES or AES and the hash is not a SHA-2 one, two 64-byte
// buffers (0x36 and 0x5C, each XORed with the hash value) are hashed again and their two values,
// one after the other, give the key bytes. DES keys then get odd parity.
BOOL WINAPI CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
    auto p = LookupProv(hProv);
    if (!p) return Fail(NTE_BAD_UID);
    auto h = LookupHash(hBaseData);
    if (!h) return Fail(NTE_BAD_HASH);
    if (!phKey) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const AlgInfo* a = InfoOf(Algid);
    if (!a || !ProviderLists(*p, Algid)) return Fail(NTE_BAD_ALGID);
    // Only the low half is checked for unknown flags; the upper half is the key length that
    // KeyBytesFor reads.
    if (dwFlags & 0xffff & ~static_cast<DWORD>(CRYPT_EXPORTABLE | CRYPT_CREATE_SALT | CRYPT_NO_SALT | CRYPT_UPDATE_KEY))
        return Fail(NTE_BAD_FLAGS);
    DWORD bytes;
    if (DWORD err = KeyBytesFor(*a, dwFlags, bytes)) return Fail(err);
    Bytes value;
    const EVP_MD* md;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        // An HMAC object is no base for a key, and `md` is needed again below for the second
        // hashing.
        if (h->hmac || !h->md) return Fail(NTE_BAD_HASH);
        md = h->md;
        // Deriving a key finishes the hash. The value is stored with the flag, so a second
        // derivation from the same object uses the stored value and does not finish the context
        // twice.
        if (!h->finished) {
            unsigned char v[EVP_MAX_MD_SIZE];
            unsigned int vn = 0;
            if (EVP_DigestFinal_ex(h->ctx, v, &vn) != 1) return Fail(NTE_FAIL);
            h->value.assign(v, v + vn);
            h->finished = true;
        }
        value = h->value;
    }
    bool sha2 = h->alg == CALG_SHA_256 || h->alg == CALG_SHA_384 || h->alg == CALG_SHA_512;
    // Among the algorithms that pass the checks above, only the AES ones have a sub-identifier
    // this high.
    bool tripleOrAes = Algid == CALG_3DES || Algid == CALG_3DES_112 || GET_ALG_SID(Algid) >= GET_ALG_SID(CALG_AES_128);
    Bytes material = value;
    // MD5 with two-key 3DES takes this path although 16 bytes would do, while SHA-256 with AES-256
    // uses its 32 bytes directly.
    if (bytes > value.size() || (!sha2 && tripleOrAes)) {
        // The value is XORed into a 64-byte buffer, so a longer one would run past its end.
        if (value.size() > 64) return Fail(NTE_BAD_HASH);
        material.clear();
        for (uint8_t fill : {uint8_t(0x36), uint8_t(0x5c)}) {
            uint8_t buf[64];
            memset(buf, fill, sizeof buf);
            for (size_t i = 0; i < value.size(); ++i) buf[i] ^= value[i];
            unsigned char v[EVP_MAX_MD_SIZE];
            unsigned int vn = 0;
            if (EVP_Digest(buf, sizeof buf, v, &vn, md, nullptr) != 1) return Fail(NTE_FAIL);
            material.insert(material.end(), v, v + vn);
            OPENSSL_cleanse(buf, sizeof buf);
        }
    }
    OPENSSL_cleanse(value.data(), value.size());
    // Two hash values may still be too few. SHA-1 gives 40 bytes and MD5 gives 32, which is just
    // enough for AES-256.
    if (material.size() < bytes) return Fail(NTE_BAD_ALGID);
    // The key is the front of the material, and the rest is dropped: SHA-1 with 3DES uses 24 of
    // its 40 bytes.
    Bytes key(material.begin(), material.begin() + bytes);
    OPENSSL_cleanse(material.data(), material.size());
    if (a->desParity) SetDesParity(key);
    *phKey = AddKey(NewSessionObject(p, Algid, std::move(key), dwFlags));
    return TRUE;
}
