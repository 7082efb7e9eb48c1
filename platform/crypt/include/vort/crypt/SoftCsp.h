// Software building blocks shared by the built-in providers and the provider plug-ins: RSA key
// pairs over OpenSSL and key containers kept as files (one file per container, mode 0600, in a
// folder of mode 0700). How a private key is kept at rest is the provider's choice (`KeyWrap`).
// Header-only so that a plug-in library needs nothing but OpenSSL besides it.
#pragma once

#include "vort/StateFile.h"
#include "vort/crypt/CspPlugin.h"
#include "vort/crypt/SoftKeyCache.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace vort::crypt::soft {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// ---- session algorithms ----------------------------------------------------------------------

// The session-key algorithms and the HMAC that the CryptoAPI layer runs for a provider that lists
// them (the layer holds the session keys; a provider decides by its list which it offers).
inline std::vector<CspAlgorithm> SessionAlgorithms() {
    return {
        {CALG_RC2, 128, 40, 128, 0, "RC2", "RSA Data Security's RC2"},
        {CALG_RC4, 128, 40, 128, 0, "RC4", "RSA Data Security's RC4"},
        {CALG_DES, 56, 56, 56, 0, "DES", "Data Encryption Standard (DES)"},
        {CALG_3DES_112, 112, 112, 112, 0, "3DES TWO KEY", "Two Key Triple DES"},
        {CALG_3DES, 168, 168, 168, 0, "3DES", "Three Key Triple DES"},
        {CALG_AES_128, 128, 128, 128, 0, "AES 128", "Advanced Encryption Standard (AES-128)"},
        {CALG_AES_192, 192, 192, 192, 0, "AES 192", "Advanced Encryption Standard (AES-192)"},
        {CALG_AES_256, 256, 256, 256, 0, "AES 256", "Advanced Encryption Standard (AES-256)"},
        {CALG_HMAC, 0, 0, 0, 0, "HMAC", "Hugo's MAC (HMAC)"},
    };
}

// ---- numbers ------------------------------------------------------------------------------

inline Bytes BnBytes(const BIGNUM* bn) {
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    if (!out.empty()) BN_bn2bin(bn, out.data());
    return out;
}

inline bool PkeyNumber(const EVP_PKEY* key, const char* name, Bytes& out) {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn)) return false;
    out = BnBytes(bn);
    BN_clear_free(bn);
    return true;
}

inline bool ToPublic(const EVP_PKEY* key, RsaPublicKey& out) {
    Bytes e;
    if (!PkeyNumber(key, OSSL_PKEY_PARAM_RSA_N, out.modulus) || !PkeyNumber(key, OSSL_PKEY_PARAM_RSA_E, e))
        return false;
    if (e.empty() || e.size() > 4) return false;  // a CryptoAPI exponent is one DWORD
    DWORD v = 0;
    for (uint8_t b : e) v = (v << 8) | b;
    out.exponent = v;
    return true;
}

inline bool ToPrivate(const EVP_PKEY* key, RsaPrivateKey& out) {
    return ToPublic(key, out.pub) && PkeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1, out.prime1) &&
           PkeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR2, out.prime2) &&
           PkeyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, out.exponent1) &&
           PkeyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, out.exponent2) &&
           PkeyNumber(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, out.coefficient) &&
           PkeyNumber(key, OSSL_PKEY_PARAM_RSA_D, out.privateExponent);
}

namespace detail {
struct BnList {
    std::vector<BIGNUM*> bns;
    ~BnList() {
        for (BIGNUM* b : bns) BN_clear_free(b);
    }
    BIGNUM* Add(const Bytes& v) {
        BIGNUM* b = BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr);
        bns.push_back(b);
        return b;
    }
};

inline PkeyPtr FromParams(OSSL_PARAM_BLD* bld, int selection) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx) > 0) EVP_PKEY_fromdata(ctx, &key, selection, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return PkeyPtr(key);
}

inline Bytes ExponentBytes(DWORD e) {
    Bytes v;
    for (int shift = 24; shift >= 0; shift -= 8)
        if (!v.empty() || ((e >> shift) & 0xff)) v.push_back(static_cast<uint8_t>(e >> shift));
    return v;
}
}  // namespace detail

inline PkeyPtr FromPublic(const RsaPublicKey& pub) {
    if (pub.modulus.empty() || pub.exponent == 0) return nullptr;
    detail::BnList bns;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld) return nullptr;
    PkeyPtr key;
    if (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bns.Add(pub.modulus)) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bns.Add(detail::ExponentBytes(pub.exponent))))
        key = detail::FromParams(bld, EVP_PKEY_PUBLIC_KEY);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

inline PkeyPtr FromPrivate(const RsaPrivateKey& k) {
    if (k.pub.modulus.empty() || k.pub.exponent == 0 || k.privateExponent.empty()) return nullptr;
    detail::BnList bns;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld) return nullptr;
    PkeyPtr key;
    if (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bns.Add(k.pub.modulus)) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bns.Add(detail::ExponentBytes(k.pub.exponent))) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, bns.Add(k.privateExponent)) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, bns.Add(k.prime1)) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, bns.Add(k.prime2)) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, bns.Add(k.exponent1)) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, bns.Add(k.exponent2)) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bns.Add(k.coefficient)))
        key = detail::FromParams(bld, EVP_PKEY_KEYPAIR);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

inline PkeyPtr Generate(DWORD bits) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) > 0)
        EVP_PKEY_generate(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return PkeyPtr(key);
}

// PKCS#1 v1.5 block type 1 over the given bytes; most significant byte first.
inline DWORD SignPkcs1(EVP_PKEY* key, const Bytes& in, Bytes& sig) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    DWORD err = static_cast<DWORD>(NTE_FAIL);
    size_t len = 0;
    if (ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_sign(ctx, nullptr, &len, in.data(), in.size()) > 0) {
        sig.assign(len, 0);
        if (EVP_PKEY_sign(ctx, sig.data(), &len, in.data(), in.size()) > 0) {
            sig.resize(len);
            err = 0;
        } else {
            err = static_cast<DWORD>(NTE_BAD_LEN);  // input too long for the modulus
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return err;
}

// PKCS#1 v1.5 block type 2 decryption; the input is most significant byte first and exactly as
// long as the modulus.
inline DWORD DecryptPkcs1(EVP_PKEY* key, const Bytes& in, Bytes& plain) {
    if (in.size() != static_cast<size_t>(EVP_PKEY_get_size(key))) return static_cast<DWORD>(NTE_BAD_LEN);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    DWORD err = static_cast<DWORD>(NTE_FAIL);
    size_t len = 0;
    if (ctx && EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_decrypt(ctx, nullptr, &len, in.data(), in.size()) > 0) {
        plain.assign(len, 0);
        if (EVP_PKEY_decrypt(ctx, plain.data(), &len, in.data(), in.size()) > 0) {
            plain.resize(len);
            err = 0;
        } else {
            OPENSSL_cleanse(plain.data(), plain.size());
            plain.clear();
            err = static_cast<DWORD>(NTE_BAD_DATA);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return err;
}

// PKCS#8 private key, in the clear or encrypted (PBES2, AES-256-CBC) under a password, with
// OpenSSL's PBKDF2 iteration count or the given one.
inline Bytes PrivateDer(EVP_PKEY* key, const std::string* password, int iterations = 0) {
    Bytes out;
    if (password && iterations > 0) {
        PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
        X509_SIG* enc = p8 ? PKCS8_encrypt(-1, EVP_aes_256_cbc(), password->data(), static_cast<int>(password->size()),
                                           nullptr, 0, iterations, p8)
                           : nullptr;
        PKCS8_PRIV_KEY_INFO_free(p8);
        unsigned char* der = nullptr;
        int n = enc ? i2d_X509_SIG(enc, &der) : -1;
        if (n > 0) out.assign(der, der + n);
        OPENSSL_free(der);
        X509_SIG_free(enc);
        return out;
    }
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return out;
    int ok = password ? i2d_PKCS8PrivateKey_bio(bio, key, EVP_aes_256_cbc(), password->data(),
                                                 static_cast<int>(password->size()), nullptr, nullptr)
                      : i2d_PKCS8PrivateKey_bio(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (ok) {
        char* p = nullptr;
        long n = BIO_get_mem_data(bio, &p);
        if (n > 0) out.assign(reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p) + n);
    }
    BIO_free(bio);
    return out;
}

namespace detail {
struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct SigFree {
    void operator()(X509_SIG* p) const { X509_SIG_free(p); }
};

// One DER INTEGER (non-negative) off the front of [p, end): its magnitude, most significant first.
inline bool TakeUnsigned(const uint8_t*& p, const uint8_t* end, Bytes& out) {
    if (end - p < 2 || p[0] != 0x02) return false;
    size_t n = p[1];
    size_t header = 2;
    if (n & 0x80) {
        size_t bytes = n & 0x7f;
        if (bytes == 0 || bytes > 2 || static_cast<size_t>(end - p) < 2 + bytes) return false;
        n = 0;
        for (size_t i = 0; i < bytes; ++i) n = (n << 8) | p[2 + i];
        header += bytes;
    }
    if (n == 0 || n > static_cast<size_t>(end - p) - header || (p[header] & 0x80)) return false;
    const uint8_t* v = p + header;
    p = v + n;
    while (n > 1 && *v == 0) ++v, --n;
    out.assign(v, v + n);
    return true;
}

// RSAPrivateKey (two primes) into its numbers. OpenSSL's generic key decoders cost about a
// millisecond per key; this reads the nine INTEGERs directly.
inline bool ReadRsaPrivateKey(const unsigned char* der, int len, RsaPrivateKey& k) {
    const uint8_t* p = der;
    const uint8_t* end = der + len;
    if (len < 2 || p[0] != 0x30) return false;
    size_t n = p[1], header = 2;
    if (n & 0x80) {
        size_t bytes = n & 0x7f;
        if (bytes == 0 || bytes > 2 || static_cast<size_t>(len) < 2 + bytes) return false;
        n = 0;
        for (size_t i = 0; i < bytes; ++i) n = (n << 8) | p[2 + i];
        header += bytes;
    }
    if (n != static_cast<size_t>(len) - header) return false;
    p += header;
    Bytes version, e;
    if (!TakeUnsigned(p, end, version) || version != Bytes{0} || !TakeUnsigned(p, end, k.pub.modulus) ||
        !TakeUnsigned(p, end, e) || !TakeUnsigned(p, end, k.privateExponent) || !TakeUnsigned(p, end, k.prime1) ||
        !TakeUnsigned(p, end, k.prime2) || !TakeUnsigned(p, end, k.exponent1) || !TakeUnsigned(p, end, k.exponent2) ||
        !TakeUnsigned(p, end, k.coefficient) || p != end || e.size() > 4)
        return false;
    k.pub.exponent = 0;
    for (uint8_t b : e) k.pub.exponent = (k.pub.exponent << 8) | b;
    return k.pub.exponent != 0;
}

inline void Wipe(RsaPrivateKey& k) {
    for (Bytes* b : {&k.prime1, &k.prime2, &k.exponent1, &k.exponent2, &k.coefficient, &k.privateExponent})
        if (!b->empty()) OPENSSL_cleanse(b->data(), b->size());
}

inline PkeyPtr FromPkcs8(const PKCS8_PRIV_KEY_INFO* p8);
}  // namespace detail

inline PkeyPtr ParsePrivateDer(const Bytes& der, const std::string* password) {
    const unsigned char* p = der.data();
    if (!password) {
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, detail::P8Free> p8(
            d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
        if (!p8 || p != der.data() + der.size()) return nullptr;
        return detail::FromPkcs8(p8.get());
    }
    std::unique_ptr<X509_SIG, detail::SigFree> sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig || p != der.data() + der.size()) return nullptr;
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, detail::P8Free> p8(
        PKCS8_decrypt(sig.get(), password->data(), static_cast<int>(password->size())));
    if (!p8) return nullptr;
    return detail::FromPkcs8(p8.get());
}

inline PkeyPtr detail::FromPkcs8(const PKCS8_PRIV_KEY_INFO* p8) {
    const ASN1_OBJECT* oid = nullptr;
    const unsigned char* der = nullptr;
    int len = 0;
    if (!PKCS8_pkey_get0(&oid, &der, &len, nullptr, p8) || OBJ_obj2nid(oid) != NID_rsaEncryption) return nullptr;
    RsaPrivateKey k;
    PkeyPtr key;
    if (ReadRsaPrivateKey(der, len, k)) key = FromPrivate(k);
    Wipe(k);
    return key;
}

// ---- container files ----------------------------------------------------------------------

// One key slot of a container: index 0 is AT_KEYEXCHANGE, index 1 AT_SIGNATURE.
struct KeySlot {
    bool present = false;
    ALG_ID alg = 0;
    DWORD flags = 0;
    RsaPublicKey pub;
    Bytes wrapped;  // the private key as the provider keeps it at rest
    Bytes cert;     // KP_CERTIFICATE
};

struct ContainerRecord {
    std::string name;
    KeySlot slots[2];
};

inline int SlotIndex(DWORD keySpec) { return keySpec == AT_SIGNATURE ? 1 : 0; }

// File layout: "VCSP" 01, then records of tag (1 byte), length (4 bytes little-endian), data.
namespace detail {
inline void PutRecord(Bytes& out, uint8_t tag, const uint8_t* p, size_t n) {
    out.push_back(tag);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), p, p + n);
}
inline void PutRecord(Bytes& out, uint8_t tag, const Bytes& v) { PutRecord(out, tag, v.data(), v.size()); }
inline void PutDword(Bytes& out, uint8_t tag, DWORD v) {
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
    PutRecord(out, tag, b, 4);
}
inline bool GetDword(const Bytes& v, DWORD& out) {
    if (v.size() != 4) return false;
    out = v[0] | (v[1] << 8) | (v[2] << 16) | (static_cast<DWORD>(v[3]) << 24);
    return true;
}
}  // namespace detail

inline Bytes SerializeContainer(const ContainerRecord& rec) {
    Bytes out = {'V', 'C', 'S', 'P', 1};
    detail::PutRecord(out, 1, reinterpret_cast<const uint8_t*>(rec.name.data()), rec.name.size());
    for (int s = 0; s < 2; ++s) {
        const KeySlot& k = rec.slots[s];
        if (!k.present) continue;
        uint8_t base = static_cast<uint8_t>(0x10 * (s + 1));
        detail::PutDword(out, base + 0, k.alg);
        detail::PutDword(out, base + 1, k.flags);
        detail::PutRecord(out, base + 2, k.pub.modulus);
        detail::PutDword(out, base + 3, k.pub.exponent);
        detail::PutRecord(out, base + 4, k.wrapped);
        if (!k.cert.empty()) detail::PutRecord(out, base + 5, k.cert);
    }
    return out;
}

// Container files are outside input all the same: every length is checked.
inline bool ParseContainer(const Bytes& in, ContainerRecord& rec) {
    rec = ContainerRecord();
    if (in.size() < 5 || memcmp(in.data(), "VCSP\x01", 5) != 0) return false;
    size_t pos = 5;
    bool haveName = false;
    while (pos < in.size()) {
        if (in.size() - pos < 5) return false;
        uint8_t tag = in[pos];
        size_t n = in[pos + 1] | (in[pos + 2] << 8) | (in[pos + 3] << 16) | (static_cast<size_t>(in[pos + 4]) << 24);
        pos += 5;
        if (n > in.size() - pos) return false;
        Bytes v(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + n));
        pos += n;
        if (tag == 1) {
            rec.name.assign(v.begin(), v.end());
            haveName = true;
            continue;
        }
        int s = (tag >> 4) - 1;
        if (s < 0 || s > 1) return false;
        KeySlot& k = rec.slots[s];
        k.present = true;
        switch (tag & 0x0f) {
        case 0: if (!detail::GetDword(v, k.alg)) return false; break;
        case 1: if (!detail::GetDword(v, k.flags)) return false; break;
        case 2: k.pub.modulus = v; break;
        case 3: if (!detail::GetDword(v, k.pub.exponent)) return false; break;
        case 4: k.wrapped = v; break;
        case 5: k.cert = v; break;
        default: return false;
        }
    }
    for (const KeySlot& k : rec.slots)
        if (k.present && (k.pub.modulus.empty() || k.pub.exponent == 0 || k.wrapped.empty())) return false;
    return haveName;
}

// File name of a container: container names compare without regard to ASCII case, and the name
// itself never reaches the file system (it is hashed).
inline std::string ContainerFileName(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_Digest(lower.data(), lower.size(), md, &mdLen, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < 20 && i < mdLen; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out + ".key";
}

inline bool MakePrivateFolder(const std::string& folder) {
    if (!vort::MakePrivateFolders(folder)) return false;
    return chmod(folder.c_str(), 0700) == 0;
}

inline bool ReadFileBytes(const std::string& path, Bytes& out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out.insert(out.end(), buf, buf + n);
        if (out.size() > (16u << 20)) break;  // no container is that large
    }
    bool ok = !ferror(f) && out.size() <= (16u << 20);
    fclose(f);
    return ok;
}

// Replaces a file whole with one of mode 0600 (see vort/StateFile.h).
inline bool WritePrivateFile(const std::string& path, const Bytes& data) {
    return vort::WriteFileAtomic(path, data.data(), data.size(), 0600, vort::FileMode::Force);
}

// How a provider keeps private keys at rest.
class KeyWrap {
public:
    virtual ~KeyWrap() = default;
    virtual DWORD Wrap(EVP_PKEY* key, Bytes& out) = 0;
    virtual DWORD Unwrap(const Bytes& in, PkeyPtr& out) = 0;
    // Changes whenever what Unwrap depends on besides the bytes (a PIN) changes.
    virtual uint64_t Generation() const { return 0; }
};

// Private keys as plain PKCS#8 in files that only the user can read.
class PlainKeyWrap : public KeyWrap {
public:
    DWORD Wrap(EVP_PKEY* key, Bytes& out) override {
        out = PrivateDer(key, nullptr);
        return out.empty() ? static_cast<DWORD>(NTE_FAIL) : 0;
    }
    DWORD Unwrap(const Bytes& in, PkeyPtr& out) override {
        out = ParsePrivateDer(in, nullptr);
        return out ? 0 : static_cast<DWORD>(NTE_BAD_KEYSET);
    }
};

// What the last reads of container files in this process found, kept after the contexts on
// them are gone so that a caller that acquires a context for each signature does not read and
// parse the file every time: the file's stamp, taken when it had settled (vort/FileStamp.h), and
// its record without the wrapped private keys (only their digests, which the recent keys are
// matched on). As many containers as RecentKeys keeps keys for ("KeyCacheSize").
class RecentContainers {
public:
    struct Entry {
        std::string path;
        const void* wrap = nullptr;
        FileStamp stamp;
        ContainerRecord record;  // every slot's `wrapped` empty
        WrappedDigest digests[2] = {};
    };

    static RecentContainers& Instance() {
        static RecentContainers kept;
        return kept;
    }

    void SetCapacity(size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        capacity_ = n;
        while (entries_.size() > capacity_) entries_.pop_back();
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

    // The record kept for the file at path under this wrap when its stamp is `stamp`.
    bool Find(const std::string& path, const void* wrap, const FileStamp& stamp, ContainerRecord& record,
              WrappedDigest (&digests)[2]) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->path != path || it->wrap != wrap) continue;
            if (!(it->stamp == stamp)) return false;
            record = it->record;
            for (int i = 0; i < 2; ++i) digests[i] = it->digests[i];
            entries_.splice(entries_.begin(), entries_, it);  // most recently used first
            return true;
        }
        return false;
    }
    // Whether anything is kept for path (the caller then takes the file's stamp to ask Find).
    bool Has(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& e : entries_)
            if (e.path == path) return true;
        return false;
    }

    void Keep(const std::string& path, const void* wrap, const FileStamp& stamp, const ContainerRecord& record,
              const WrappedDigest (&digests)[2]) {
        Entry e;
        e.path = path;
        e.wrap = wrap;
        e.stamp = stamp;
        e.record.name = record.name;
        for (int i = 0; i < 2; ++i) {
            const KeySlot& from = record.slots[i];
            KeySlot& to = e.record.slots[i];
            to.present = from.present;
            to.alg = from.alg;
            to.flags = from.flags;
            to.pub = from.pub;
            to.cert = from.cert;
            e.digests[i] = digests[i];
        }
        std::lock_guard<std::mutex> lock(mutex_);
        Drop(path);
        if (capacity_ == 0) return;
        entries_.push_front(std::move(e));
        while (entries_.size() > capacity_) entries_.pop_back();
    }

    // A container deleted, written or found changed: its file is read at the next open.
    void Forget(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        Drop(path);
    }

private:
    void Drop(const std::string& path) {
        for (auto it = entries_.begin(); it != entries_.end();) it = it->path == path ? entries_.erase(it) : std::next(it);
    }

    std::mutex mutex_;
    std::list<Entry> entries_;
    size_t capacity_ = RecentKeys::kDefaultCapacity;
};

// The state of one container, shared by the open container and the key pairs it handed out
// (a key handle outlives the context it came from). An empty path means an ephemeral container.
class ContainerState {
public:
    ContainerState(std::string path, std::shared_ptr<KeyWrap> wrap) : path_(std::move(path)), wrap_(std::move(wrap)) {}

    const std::string& Path() const { return path_; }
    KeyWrap& Wrap() { return *wrap_; }
    std::mutex& Mutex() { return mutex_; }
    ContainerRecord& Record() { return record_; }

    // The container's cross-process lock, taken around every load -> change -> store (and held
    // with Mutex() inside it); not held (and not needed) for an ephemeral container.
    vort::StateLock LockFile() const {
        vort::StateLock lock;
        if (!path_.empty()) lock.Acquire(vort::LockPathFor(path_));
        return lock;
    }

    // Re-reads the file when it changed since the last read (checked by its stamp), so that
    // several contexts and processes on one container see each other's changes at the next call.
    // A state new in this process takes what RecentContainers kept for the file when the file's
    // stamp is the one kept; that record has no wrapped keys (Whole() reads them).
    DWORD Load() {
        if (path_.empty()) return 0;
        struct stat st;
        if (loaded_ && settled_ && stat(path_.c_str(), &st) == 0 && FileStamp::From(st) == stamp_) return 0;
        if (!loaded_ && RecentContainers::Instance().Has(path_) && stat(path_.c_str(), &st) == 0) {
            const FileStamp now = FileStamp::From(st);
            if (RecentContainers::Instance().Find(path_, wrap_.get(), now, record_, digests_)) {
                stamp_ = now;
                settled_ = loaded_ = partial_ = true;
                return 0;
            }
        }
        return Read();
    }
    // Load, and the file read when what was taken lacks the wrapped keys: before a change is
    // stored and before a key is unwrapped.
    DWORD Whole() {
        if (DWORD err = Load()) return err;
        return partial_ ? Read() : 0;
    }
    // An empty container of this name in place of what was read (not stored yet).
    void Renew(const std::string& name) {
        record_ = ContainerRecord();
        record_.name = name;
        for (WrappedDigest& d : digests_) d.fill(0);
        partial_ = false;
    }
    DWORD Store() {
        if (path_.empty()) return 0;
        // Never a container without the keys it has (Whole() comes first).
        if (partial_) return static_cast<DWORD>(NTE_FAIL);
        loaded_ = false;  // the next call reads what was written
        RecentContainers::Instance().Forget(path_);
        return WritePrivateFile(path_, SerializeContainer(record_)) ? 0 : static_cast<DWORD>(NTE_FAIL);
    }

    // The private key of a slot whose public half is `pub`, parsed once per content of the slot
    // while the context is open, and kept among the process's recent keys after it is closed
    // (RecentKeys). The container file's stamp is checked (and the file read when it changed)
    // first, so a key that changed or went is never served from either. Called with the mutex
    // held.
    DWORD PrivateKey(int slot, const RsaPublicKey& pub, PkeyPtr& out) {
        if (DWORD err = Load()) return err;
        if (!record_.slots[slot].present || record_.slots[slot].pub.modulus != pub.modulus)
            return static_cast<DWORD>(NTE_BAD_KEY);
        uint64_t generation = wrap_->Generation();
        if (contexts_ > 0) {
            if (EVP_PKEY* cached = keys_[slot].Find(digests_[slot], generation)) {
                out.reset(cached);
                return 0;
            }
        }
        if (!path_.empty()) {
            if (EVP_PKEY* recent = RecentKeys::Instance().Find(path_, slot, wrap_.get(), digests_[slot], generation)) {
                out.reset(recent);
                if (contexts_ > 0) keys_[slot].Keep(digests_[slot], generation, out.get());
                return 0;
            }
        }
        if (DWORD err = Whole()) return err;
        const KeySlot& k = record_.slots[slot];
        if (!k.present || k.pub.modulus != pub.modulus) return static_cast<DWORD>(NTE_BAD_KEY);
        if (DWORD err = wrap_->Unwrap(k.wrapped, out)) {
            keys_[slot].Clear();
            return err;
        }
        if (contexts_ > 0) keys_[slot].Keep(digests_[slot], generation, out.get());
        if (!path_.empty()) RecentKeys::Instance().Keep(path_, slot, wrap_.get(), digests_[slot], generation, out.get());
        return 0;
    }

    // Open contexts on the container: parsed keys are kept here while there is one. When the
    // last is released they go from here; the recent keys of the process may still hold them.
    void Opened() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++contexts_;
    }
    void Closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (contexts_ > 0 && --contexts_ == 0)
            for (CachedPrivateKey& k : keys_) k.Clear();
    }

private:
    DWORD Read() {
        loaded_ = partial_ = false;
        Bytes data;
        ContainerRecord rec;
        FileStamp stamp;
        timespec readAt = {};
        clock_gettime(CLOCK_REALTIME, &readAt);
        if (!ReadFileStamped(path_, data, stamp, 16u << 20)) {
            RecentContainers::Instance().Forget(path_);
            return static_cast<DWORD>(NTE_BAD_KEYSET);
        }
        const bool parsed = ParseContainer(data, rec);
        OPENSSL_cleanse(data.data(), data.size());  // the keys as kept at rest
        if (!parsed) {
            RecentContainers::Instance().Forget(path_);
            return static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD);
        }
        record_ = std::move(rec);
        for (int i = 0; i < 2; ++i)
            digests_[i] = record_.slots[i].present ? DigestOfWrapped(record_.slots[i].wrapped) : WrappedDigest{};
        stamp_ = stamp;
        settled_ = StampSettled(stamp, readAt);
        loaded_ = true;
        if (settled_) RecentContainers::Instance().Keep(path_, wrap_.get(), stamp_, record_, digests_);
        else RecentContainers::Instance().Forget(path_);
        return 0;
    }

    std::string path_;
    std::shared_ptr<KeyWrap> wrap_;
    std::mutex mutex_;
    ContainerRecord record_;
    WrappedDigest digests_[2] = {};
    FileStamp stamp_;
    // partial_: record_ came from RecentContainers, without the wrapped keys.
    bool loaded_ = false, settled_ = false, partial_ = false;
    int contexts_ = 0;
    CachedPrivateKey keys_[2];
};

inline bool IsEphemeral(const ContainerState& s) { return s.Path().empty(); }

class SoftKeyPair : public CspKeyPair {
public:
    SoftKeyPair(std::shared_ptr<ContainerState> state, int slot, const KeySlot& k)
        : state_(std::move(state)), slot_(slot), alg_(k.alg), flags_(k.flags), pub_(k.pub) {}

    DWORD KeySpec() const override { return slot_ == 1 ? AT_SIGNATURE : AT_KEYEXCHANGE; }
    ALG_ID AlgId() const override { return alg_; }
    DWORD Flags() const override { return flags_; }
    const RsaPublicKey& Public() const override { return pub_; }

    DWORD SignPkcs1(const Bytes& digestInfo, Bytes& signature) override {
        PkeyPtr key;
        if (DWORD err = Private(key)) return err;
        return soft::SignPkcs1(key.get(), digestInfo, signature);
    }
    DWORD DecryptPkcs1(const Bytes& cipher, Bytes& plain) override {
        PkeyPtr key;
        if (DWORD err = Private(key)) return err;
        return soft::DecryptPkcs1(key.get(), cipher, plain);
    }
    DWORD ExportPrivate(RsaPrivateKey& out) override {
        if (!(flags_ & CRYPT_EXPORTABLE)) return static_cast<DWORD>(NTE_BAD_KEY_STATE);
        PkeyPtr key;
        if (DWORD err = Private(key)) return err;
        return ToPrivate(key.get(), out) ? 0 : static_cast<DWORD>(NTE_FAIL);
    }
    DWORD GetCertificate(Bytes& der) override {
        std::lock_guard<std::mutex> lock(state_->Mutex());
        if (DWORD err = state_->Load()) return err;
        const KeySlot& k = state_->Record().slots[slot_];
        if (!k.present || k.pub.modulus != pub_.modulus) return static_cast<DWORD>(NTE_BAD_KEY);
        der = k.cert;
        return 0;
    }
    DWORD SetCertificate(const Bytes& der) override {
        std::lock_guard<std::mutex> lock(state_->Mutex());
        vort::StateLock fileLock = state_->LockFile();
        if (!IsEphemeral(*state_) && !fileLock.Held()) return static_cast<DWORD>(NTE_FAIL);
        if (DWORD err = state_->Whole()) return err;
        KeySlot& k = state_->Record().slots[slot_];
        if (!k.present || k.pub.modulus != pub_.modulus) return static_cast<DWORD>(NTE_BAD_KEY);
        k.cert = der;
        return state_->Store();
    }

private:
    DWORD Private(PkeyPtr& key) {
        std::lock_guard<std::mutex> lock(state_->Mutex());
        return state_->PrivateKey(slot_, pub_, key);
    }

    std::shared_ptr<ContainerState> state_;
    int slot_;
    ALG_ID alg_;
    DWORD flags_;
    RsaPublicKey pub_;
};

class SoftContainer : public CspContainer {
public:
    SoftContainer(std::shared_ptr<ContainerState> state, DWORD defaultBits, DWORD minBits, DWORD maxBits)
        : state_(std::move(state)), defaultBits_(defaultBits), minBits_(minBits), maxBits_(maxBits) {
        state_->Opened();
    }
    ~SoftContainer() override { Released(); }

    std::string Name() const override {
        std::lock_guard<std::mutex> lock(state_->Mutex());
        return state_->Record().name;
    }
    bool Ephemeral() const override { return state_->Path().empty(); }
    void Released() override {
        if (open_) state_->Closed();
        open_ = false;
    }

    DWORD GetKeyPair(DWORD keySpec, std::shared_ptr<CspKeyPair>& out) override {
        std::lock_guard<std::mutex> lock(state_->Mutex());
        if (DWORD err = state_->Load()) return err;
        const KeySlot& k = state_->Record().slots[SlotIndex(keySpec)];
        if (!k.present) return static_cast<DWORD>(NTE_NO_KEY);
        out = std::make_shared<SoftKeyPair>(state_, SlotIndex(keySpec), k);
        return 0;
    }

    DWORD GenerateKeyPair(DWORD keySpec, DWORD bits, DWORD flags, std::shared_ptr<CspKeyPair>& out) override {
        if (bits == 0) bits = defaultBits_;
        if (bits < minBits_ || bits > maxBits_ || bits % 8 != 0) return static_cast<DWORD>(NTE_BAD_FLAGS);
        PkeyPtr key = Generate(bits);
        if (!key) return static_cast<DWORD>(NTE_FAIL);
        return Keep(keySpec, key.get(), flags, out);
    }

    DWORD ImportKeyPair(DWORD keySpec, const RsaPrivateKey& k, DWORD flags, std::shared_ptr<CspKeyPair>& out) override {
        PkeyPtr key = FromPrivate(k);
        if (!key) return static_cast<DWORD>(NTE_BAD_DATA);
        return Keep(keySpec, key.get(), flags, out);
    }

private:
    DWORD Keep(DWORD keySpec, EVP_PKEY* key, DWORD flags, std::shared_ptr<CspKeyPair>& out) {
        KeySlot slot;
        slot.present = true;
        slot.alg = keySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX;
        slot.flags = flags & (CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_ARCHIVABLE);
        if (!ToPublic(key, slot.pub)) return static_cast<DWORD>(NTE_BAD_DATA);
        if (DWORD err = state_->Wrap().Wrap(key, slot.wrapped)) return err;
        std::lock_guard<std::mutex> lock(state_->Mutex());
        vort::StateLock fileLock = state_->LockFile();
        if (!IsEphemeral(*state_) && !fileLock.Held()) return static_cast<DWORD>(NTE_FAIL);
        if (DWORD err = state_->Whole()) return err;
        state_->Record().slots[SlotIndex(keySpec)] = slot;
        if (DWORD err = state_->Store()) return err;
        out = std::make_shared<SoftKeyPair>(state_, SlotIndex(keySpec), slot);
        return 0;
    }

    std::shared_ptr<ContainerState> state_;
    DWORD defaultBits_, minBits_, maxBits_;
    bool open_ = true;
};

// The one state of a container file in this process, shared by every context open on it (and
// the key handles they handed out), so that what one context parsed serves the others.
inline std::shared_ptr<ContainerState> SharedContainerState(const std::string& path, std::shared_ptr<KeyWrap> wrap) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<ContainerState>> states;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = states.begin(); it != states.end();) it = it->second.expired() ? states.erase(it) : std::next(it);
    std::weak_ptr<ContainerState>& slot = states[path];
    std::shared_ptr<ContainerState> state = slot.lock();
    if (!state || &state->Wrap() != wrap.get()) {
        state = std::make_shared<ContainerState>(path, std::move(wrap));
        slot = state;
    }
    return state;
}

// Container folder operations shared by the providers.
class ContainerFolder {
public:
    // `recentKeys`: how many parsed keys the process keeps after their contexts are closed.
    ContainerFolder(std::string userFolder, std::string machineFolder,
                    size_t recentKeys = RecentKeys::kDefaultCapacity)
        : user_(std::move(userFolder)), machine_(std::move(machineFolder)) {
        RecentKeys::Instance().SetCapacity(recentKeys);
        RecentContainers::Instance().SetCapacity(recentKeys);
    }

    const std::string& Folder(DWORD flags) const { return (flags & CRYPT_MACHINE_KEYSET) ? machine_ : user_; }
    // The path of a container's file; the last names asked for are kept with their paths (the
    // file name is a hash of the name, the same every time).
    std::string PathOf(const std::string& name, DWORD flags) const {
        const bool machine = (flags & CRYPT_MACHINE_KEYSET) != 0;
        std::lock_guard<std::mutex> lock(pathsMutex_);
        auto it = paths_.find({machine, name});
        if (it != paths_.end()) return it->second;
        if (paths_.size() >= kKeptPaths) paths_.clear();
        std::string path = Folder(flags) + "/" + ContainerFileName(name);
        paths_.emplace(std::make_pair(machine, name), path);
        return path;
    }

    // Opens an existing container (NTE_BAD_KEYSET when missing) or creates a new one
    // (NTE_EXISTS when present).
    DWORD Open(const std::string& name, DWORD flags, std::shared_ptr<KeyWrap> wrap,
               std::shared_ptr<ContainerState>& out) const {
        std::string path = PathOf(name, flags);
        auto state = SharedContainerState(path, std::move(wrap));
        std::lock_guard<std::mutex> guard(state->Mutex());
        struct stat st;
        if (flags & CRYPT_NEWKEYSET) {
            // Checked and made under the container's lock: of two programs making it at once,
            // one gets NTE_EXISTS.
            if (!MakePrivateFolder(Folder(flags))) return static_cast<DWORD>(NTE_FAIL);
            vort::StateLock lock = state->LockFile();
            if (!lock.Held()) return static_cast<DWORD>(NTE_FAIL);
            if (stat(path.c_str(), &st) == 0) return static_cast<DWORD>(NTE_EXISTS);
            state->Renew(name);
            if (DWORD err = state->Store()) return err;
        } else if (DWORD err = state->Load()) {
            // A missing file: Load checks the stamp of the file first and reads it when it is
            // not the one read last, so no container comes from an earlier read.
            return err;
        }
        out = std::move(state);
        return 0;
    }

    DWORD Delete(const std::string& name, DWORD flags) const {
        std::string path = PathOf(name, flags);
        vort::StateLock lock(vort::LockPathFor(path));
        RecentKeys::Instance().Forget(path);
        RecentContainers::Instance().Forget(path);
        if (unlink(path.c_str()) != 0) return static_cast<DWORD>(NTE_BAD_KEYSET);
        vort::statefile::SyncFolder(Folder(flags));
        return 0;
    }

    // Names of the readable containers, sorted so that the order is stable.
    DWORD Enumerate(DWORD flags, std::vector<std::string>& names) const {
        names.clear();
        std::error_code ec;
        std::filesystem::directory_iterator it(Folder(flags), ec), end;
        if (ec) return 0;  // no folder yet: no containers
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const auto& p = it->path();
            if (p.extension() != ".key") continue;
            Bytes data;
            ContainerRecord rec;
            if (ReadFileBytes(p.string(), data) && ParseContainer(data, rec)) names.push_back(rec.name);
        }
        std::sort(names.begin(), names.end());
        return 0;
    }

private:
    static constexpr size_t kKeptPaths = 64;

    std::string user_, machine_;
    mutable std::mutex pathsMutex_;
    mutable std::map<std::pair<bool, std::string>, std::string> paths_;
};

}  // namespace vort::crypt::soft
