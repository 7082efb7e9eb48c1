// Helpers for the CryptoAPI tests: RSA keys made by OpenSSL and the platform key blobs computed
// from them independently of the layer under test.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace crypttest {

using Bytes = std::vector<uint8_t>;

// Builds reference data with OpenSSL and wraps two-call CryptoAPI functions, so a test can compare
// the two. A key made here is serialised number by number into the blob CryptoAPI would import or
// export, and digests and signatures can be produced on either side. OpenSSL signatures are
// big-endian while CryptoAPI ones are little-endian, so a value crossing over must be reversed
// first. The wrappers that return bytes report failure of the call they wrap as an empty vector,
// which tests must check for.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey GenerateRsa(int bits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    return Pkey(key);
}

// The shift picks the byte, so the result does not depend on the host's byte order: 1024 (0x400)
// becomes 00 04 00 00.
inline void PutLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Appends a number of the key as `width` bytes, least significant first.
inline void PutNumber(Bytes& out, const EVP_PKEY* key, const char* name, size_t width) {
    // Starting from null makes OpenSSL allocate the number, which is why it is freed here.
    BIGNUM* bn = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(key, name, &bn)) << name;
    Bytes le(width);
    // Pads with zeros at the most significant end, so a number with leading zero bytes still fills
    // its field. A number too big for width fails the assertion, which leaves only this helper and
    // appends nothing.
    ASSERT_EQ(static_cast<int>(width), BN_bn2lebinpad(bn, le.data(), static_cast<int>(width))) << name;
    BN_free(bn);
    out.insert(out.end(), le.begin(), le.end());
}

// BLOBHEADER { type, 2, 0, alg } RSAPUBKEY { magic, bits, e } then the numbers.
inline Bytes ExpectedBlob(const EVP_PKEY* key, BYTE type, ALG_ID alg) {
    int bits = EVP_PKEY_get_bits(key);
    Bytes out = {type, 2, 0, 0};
    PutLe32(out, alg);
    out.insert(out.end(), type == PUBLICKEYBLOB ? std::initializer_list<uint8_t>{'R', 'S', 'A', '1'}
                                                : std::initializer_list<uint8_t>{'R', 'S', 'A', '2'});
    PutLe32(out, static_cast<uint32_t>(bits));
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    PutLe32(out, static_cast<uint32_t>(BN_get_word(e)));
    BN_free(e);
    // Sizes come from the modulus: for 1024 bits full is 128 and half is 64. A public blob is then
    // 20 + 128 = 148 bytes, and a private one 20 + 2 * 128 + 5 * 64 = 596.
    size_t full = static_cast<size_t>(bits) / 8, half = static_cast<size_t>(bits) / 16;
    PutNumber(out, key, OSSL_PKEY_PARAM_RSA_N, full);
    if (type == PRIVATEKEYBLOB) {
        // The blob has no field tags or lengths, so the order of these calls is the format.
        PutNumber(out, key, OSSL_PKEY_PARAM_RSA_FACTOR1, half);
        PutNumber(out, key, OSSL_PKEY_PARAM_RSA_FACTOR2, half);
        PutNumber(out, key, OSSL_PKEY_PARAM_RSA_EXPONENT1, half);
        PutNumber(out, key, OSSL_PKEY_PARAM_RSA_EXPONENT2, half);
        PutNumber(out, key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half);
        PutNumber(out, key, OSSL_PKEY_PARAM_RSA_D, full);
    }
    return out;
}

inline const EVP_MD* Md(ALG_ID alg) {
    switch (alg) {
    case CALG_MD5: return EVP_md5();
    case CALG_SHA1: return EVP_sha1();
    case CALG_SHA_256: return EVP_sha256();
    case CALG_SHA_384: return EVP_sha384();
    case CALG_SHA_512: return EVP_sha512();
    }
    return nullptr;
}

inline Bytes OpenSslDigest(ALG_ID alg, const Bytes& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, Md(alg), nullptr);
    // EVP_Digest sets n to the real digest length, so SHA-1 gives 20 bytes and not the whole
    // buffer.
    return Bytes(md, md + n);
}

// RSASSA-PKCS1-v1_5 verification by OpenSSL of a big-endian signature over data.
inline bool OpenSslVerify(EVP_PKEY* key, ALG_ID alg, const Bytes& data, const Bytes& sigBigEndian) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Comparing with 1 matters because OpenSSL may also return negative values for errors; a
    // malformed signature thus counts as not verified.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, Md(alg), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sigBigEndian.data(), sigBigEndian.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

inline Bytes OpenSslSign(EVP_PKEY* key, ALG_ID alg, const Bytes& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    Bytes sig;
    if (EVP_DigestSignInit(ctx, nullptr, Md(alg), nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) == 1) {
        sig.resize(len);
        if (EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1) sig.resize(len);
        else sig.clear();
    }
    EVP_MD_CTX_free(ctx);
    return sig;
}

inline Bytes Reversed(Bytes v) {
    std::reverse(v.begin(), v.end());
    return v;
}

inline Bytes ExportBlob(HCRYPTKEY key, DWORD type) {
    DWORD n = 0;
    // On failure the last error stays for the caller to read.
    if (!CryptExportKey(key, 0, type, 0, nullptr, &n)) return {};
    Bytes out(n);
    if (!CryptExportKey(key, 0, type, 0, out.data(), &n)) return {};
    out.resize(n);
    return out;
}

inline Bytes SignHash(HCRYPTPROV prov, ALG_ID alg, const Bytes& data, DWORD keySpec) {
    HCRYPTHASH h = 0;
    Bytes sig;
    if (!CryptCreateHash(prov, alg, 0, 0, &h)) return sig;
    DWORD n = 0;
    if (CryptHashData(h, data.data(), static_cast<DWORD>(data.size()), 0) &&
        CryptSignHashA(h, keySpec, nullptr, 0, nullptr, &n)) {
        sig.resize(n);
        if (!CryptSignHashA(h, keySpec, nullptr, 0, sig.data(), &n)) sig.clear();
    }
    CryptDestroyHash(h);
    return sig;
}

inline DWORD LastError() { return GetLastError(); }
// NTE_ codes are signed HRESULTs, while GetLastError gives an unsigned DWORD; the cast lets the
// two be compared directly.
inline DWORD Hr(HRESULT hr) { return static_cast<DWORD>(hr); }

}  // namespace crypttest
