#include "SoftCrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstring>

namespace skfsoft {
namespace {

struct CtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct BnFree { void operator()(BIGNUM* p) const { BN_free(p); } };
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BldFree { void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); } };
struct ParamFree { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
struct SigFree { void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); } };

// Curve parameters of SM2 (GM/T 0003.5), as hashed into Z.
const uint8_t kCurveAbG[128] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0,
};

Pkey FromData(const uint8_t pub[64], const uint8_t* priv) {
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    uint8_t point[65];
    point[0] = 0x04;
    memcpy(point + 1, pub, 64);
    Bn d;
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point))
        return nullptr;
    if (priv) {
        d.reset(BN_bin2bn(priv, 32, nullptr));
        if (!d || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())) return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    Pkey out(pkey);
    // An off-curve point must not become a key.
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) <= 0) return nullptr;
    return out;
}

bool BnTo32(const BIGNUM* bn, uint8_t out[32]) {
    return bn && BN_num_bytes(bn) <= 32 && BN_bn2binpad(bn, out, 32) == 32;
}

}  // namespace

bool Random(uint8_t* out, size_t len) {
    return len == 0 || RAND_bytes(out, static_cast<int>(len)) == 1;
}

bool Sm2PublicFromPkey(EVP_PKEY* pkey, uint8_t pub[64]) {
    uint8_t point[133];
    size_t n = 0;
    if (!pkey || EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n) != 1)
        return false;
    if (n != 65 || point[0] != 0x04) return false;
    memcpy(pub, point + 1, 64);
    return true;
}

bool Sm2Generate(Sm2Key& key) {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    if (!raw) return false;
    Pkey pkey(raw);
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return false;
    Bn dd(d);
    if (!BnTo32(d, key.priv) || !Sm2PublicFromPkey(raw, key.pub)) return false;
    key.hasPriv = true;
    return true;
}

bool Sm2FromPrivate(const uint8_t priv[32], Sm2Key& key) {
    // Compute the public point d·G through a generated-from-data key.
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    Bn d(BN_bin2bn(priv, 32, nullptr));
    if (!bld || !d || BN_is_zero(d.get())) return false;
    // EC keys built from a private scalar alone get no public point in OpenSSL 3.0; use EC_POINT.
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    if (!group) return false;
    EC_POINT* q = EC_POINT_new(group);
    bool ok = q && EC_POINT_mul(group, q, d.get(), nullptr, nullptr, nullptr) == 1;
    uint8_t point[65];
    ok = ok && EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, nullptr) == 65;
    EC_POINT_free(q);
    EC_GROUP_free(group);
    if (!ok) return false;
    memcpy(key.pub, point + 1, 64);
    memcpy(key.priv, priv, 32);
    key.hasPriv = true;
    return static_cast<bool>(FromData(key.pub, key.priv));
}

Pkey Sm2PublicPkey(const uint8_t pub[64]) { return FromData(pub, nullptr); }

Pkey Sm2PrivatePkey(const Sm2Key& key) {
    if (!key.hasPriv) return nullptr;
    return FromData(key.pub, key.priv);
}

bool Sm2ComputeZ(const uint8_t pub[64], const uint8_t* id, size_t idLen, uint8_t z[32]) {
    if (idLen > 8191 || (idLen && !id)) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    const uint16_t entl = static_cast<uint16_t>(idLen * 8);
    const uint8_t entlBytes[2] = {static_cast<uint8_t>(entl >> 8), static_cast<uint8_t>(entl)};
    unsigned int n = 0;
    return md && EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) == 1 &&
           EVP_DigestUpdate(md.get(), entlBytes, 2) == 1 &&
           (idLen == 0 || EVP_DigestUpdate(md.get(), id, idLen) == 1) &&
           EVP_DigestUpdate(md.get(), kCurveAbG, sizeof kCurveAbG) == 1 &&
           EVP_DigestUpdate(md.get(), pub, 64) == 1 && EVP_DigestFinal_ex(md.get(), z, &n) == 1 && n == 32;
}

bool Sm2SignDigest(const Sm2Key& key, const uint8_t* dgst, size_t len, uint8_t r[32], uint8_t s[32]) {
    Pkey pkey = Sm2PrivatePkey(key);
    return pkey && Sm2SignDigest(pkey.get(), dgst, len, r, s);
}

bool Sm2SignDigest(EVP_PKEY* pkey, const uint8_t* dgst, size_t len, uint8_t r[32], uint8_t s[32]) {
    if (!pkey || !dgst || len == 0) return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    uint8_t der[128];
    size_t derLen = sizeof der;
    // OpenSSL draws a fresh random k for every signature.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_sign(ctx.get(), der, &derLen, dgst, len) <= 0)
        return false;
    const uint8_t* p = der;
    std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
    if (!sig) return false;
    return BnTo32(ECDSA_SIG_get0_r(sig.get()), r) && BnTo32(ECDSA_SIG_get0_s(sig.get()), s);
}

bool Sm2VerifyDigest(const uint8_t pub[64], const uint8_t* dgst, size_t len, const uint8_t r[32], const uint8_t s[32]) {
    Pkey pkey = Sm2PublicPkey(pub);
    return pkey && Sm2VerifyDigest(pkey.get(), dgst, len, r, s);
}

bool Sm2VerifyDigest(EVP_PKEY* pkey, const uint8_t* dgst, size_t len, const uint8_t r[32], const uint8_t s[32]) {
    if (!pkey || !dgst || len == 0) return false;
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    BIGNUM* br = BN_bin2bn(r, 32, nullptr);
    BIGNUM* bs = BN_bin2bn(s, 32, nullptr);
    if (!sig || !br || !bs || ECDSA_SIG_set0(sig.get(), br, bs) != 1) {
        BN_free(br);
        BN_free(bs);
        return false;
    }
    uint8_t* der = nullptr;
    int derLen = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLen <= 0) return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
              EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLen), dgst, len) == 1;
    OPENSSL_free(der);
    return ok;
}

bool Sm2Encrypt(const uint8_t pub[64], const uint8_t* in, size_t len, Bytes& der) {
    Pkey pkey = Sm2PublicPkey(pub);
    if (!pkey || (!in && len) || len == 0) return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    size_t outLen = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, in, len) <= 0)
        return false;
    der.resize(outLen);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &outLen, in, len) <= 0) return false;
    der.resize(outLen);
    return true;
}

bool Sm2Decrypt(const Sm2Key& key, const uint8_t* der, size_t len, Bytes& plain) {
    Pkey pkey = Sm2PrivatePkey(key);
    if (!pkey || !der || len == 0) return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    size_t outLen = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, der, len) <= 0)
        return false;
    plain.resize(outLen);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &outLen, der, len) <= 0) return false;
    plain.resize(outLen);
    return true;
}

namespace {

// Minimal DER reader over a view; every length is checked against what remains.
struct DerView {
    const uint8_t* p;
    size_t n;
    bool Take(uint8_t tag, const uint8_t*& body, size_t& bodyLen) {
        if (n < 2 || p[0] != tag) return false;
        size_t len = p[1];
        size_t hdr = 2;
        if (len & 0x80) {
            size_t k = len & 0x7F;
            if (k == 0 || k > 4 || n < 2 + k) return false;
            len = 0;
            for (size_t i = 0; i < k; ++i) len = (len << 8) | p[2 + i];
            if (len < 0x80) return false;  // definite, minimal lengths only
            hdr = 2 + k;
        }
        if (len > n - hdr) return false;
        body = p + hdr;
        bodyLen = len;
        p += hdr + len;
        n -= hdr + len;
        return true;
    }
};

bool IntegerTo32(const uint8_t* b, size_t n, uint8_t out[32]) {
    if (n == 0 || (b[0] & 0x80)) return false;  // coordinates are non-negative
    while (n > 1 && b[0] == 0) { ++b; --n; }
    if (n > 32) return false;
    memset(out, 0, 32);
    memcpy(out + 32 - n, b, n);
    return true;
}

void PutLength(Bytes& out, size_t len) {
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
    } else {
        uint8_t tmp[4];
        int k = 0;
        for (size_t v = len; v; v >>= 8) tmp[k++] = static_cast<uint8_t>(v);
        out.push_back(static_cast<uint8_t>(0x80 | k));
        while (k) out.push_back(tmp[--k]);
    }
}

void PutTlv(Bytes& out, uint8_t tag, const uint8_t* b, size_t n) {
    out.push_back(tag);
    PutLength(out, n);
    out.insert(out.end(), b, b + n);
}

void PutInteger(Bytes& out, const uint8_t v[32]) {
    size_t i = 0;
    while (i < 31 && v[i] == 0) ++i;
    Bytes body;
    if (v[i] & 0x80) body.push_back(0);
    body.insert(body.end(), v + i, v + 32);
    PutTlv(out, 0x02, body.data(), body.size());
}

}  // namespace

bool Sm2CipherFromDer(const uint8_t* der, size_t len, Sm2Cipher& out) {
    if (!der) return false;
    DerView top{der, len};
    const uint8_t* seq;
    size_t seqLen;
    if (!top.Take(0x30, seq, seqLen) || top.n != 0) return false;
    DerView in{seq, seqLen};
    const uint8_t *bx, *by, *bh, *bc;
    size_t nx, ny, nh, nc;
    if (!in.Take(0x02, bx, nx) || !in.Take(0x02, by, ny) || !in.Take(0x04, bh, nh) || !in.Take(0x04, bc, nc) ||
        in.n != 0)
        return false;
    if (nh != 32 || !IntegerTo32(bx, nx, out.x) || !IntegerTo32(by, ny, out.y)) return false;
    memcpy(out.hash, bh, 32);
    out.cipher.assign(bc, bc + nc);
    return true;
}

Bytes Sm2CipherToDer(const Sm2Cipher& c) {
    Bytes body;
    PutInteger(body, c.x);
    PutInteger(body, c.y);
    PutTlv(body, 0x04, c.hash, 32);
    PutTlv(body, 0x04, c.cipher.data(), c.cipher.size());
    Bytes out;
    PutTlv(out, 0x30, body.data(), body.size());
    return out;
}

const EVP_MD* DigestById(uint32_t algId) {
    switch (algId) {
    case 1: return EVP_sm3();
    case 2: return EVP_sha1();
    case 4: return EVP_sha256();
    default: return nullptr;
    }
}

const EVP_CIPHER* Sm4ByMode(uint32_t algId) {
    // The low byte names the mode in both the SM1 (0x1xx) and SM4 (0x4xx) families.
    switch (algId & 0xFF) {
    case 0x01: return EVP_sm4_ecb();
    case 0x02: return EVP_sm4_cbc();
    case 0x04: return EVP_sm4_cfb128();
    case 0x08: return EVP_sm4_ofb();
    default: return nullptr;
    }
}

bool Seal(const uint8_t key[32], const uint8_t* in, size_t len, Bytes& out) {
    uint8_t iv[12];
    if (!Random(iv, sizeof iv)) return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    out.assign(iv, iv + 12);
    out.resize(12 + len + 16);
    int n = 0, fin = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + 12, &n, in, static_cast<int>(len)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + n, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + len) != 1)
        return false;
    return true;
}

bool Open(const uint8_t key[32], const uint8_t* in, size_t len, Bytes& out) {
    if (len < 28) return false;
    const size_t ctLen = len - 28;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    out.assign(ctLen + 16, 0);
    int n = 0, fin = 0;
    uint8_t tag[16];
    memcpy(tag, in + 12 + ctLen, 16);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, in) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &n, in + 12, static_cast<int>(ctLen)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return false;
    }
    out.resize(ctLen);
    return true;
}

bool DeriveKey(const std::string& pin, const uint8_t* salt, size_t saltLen, uint8_t key[32]) {
    return PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt, static_cast<int>(saltLen), 10000,
                             EVP_sha256(), 32, key) == 1;
}

std::string ToHex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

bool FromHex(const std::string& s, Bytes& out) {
    if (s.size() % 2) return false;
    out.clear();
    auto v = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = v(s[i]), lo = v(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

}  // namespace skfsoft
