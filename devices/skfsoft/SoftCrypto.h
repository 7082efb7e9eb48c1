// SM2, SM3 and SM4 for the software token, on OpenSSL, and the conversions between the token's
// fixed-field blobs and OpenSSL's DER forms.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace skfsoft {

using Bytes = std::vector<uint8_t>;

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An SM2 key pair as the token keeps it: the public point (x ‖ y, 32 bytes each, big-endian)
// and, where known, the private scalar (32 bytes, big-endian).
struct Sm2Key {
    uint8_t pub[64] = {};
    uint8_t priv[32] = {};
    bool hasPriv = false;
    ~Sm2Key() { OPENSSL_cleanse(priv, sizeof priv); }
};

bool Sm2Generate(Sm2Key& key);
Pkey Sm2PublicPkey(const uint8_t pub[64]);
Pkey Sm2PrivatePkey(const Sm2Key& key);
// Public point of an SM2 key held by OpenSSL (e.g. from a certificate); false when it is not SM2/EC P-256 sized.
bool Sm2PublicFromPkey(EVP_PKEY* pkey, uint8_t pub[64]);
// Private scalar to key pair (public point computed).
bool Sm2FromPrivate(const uint8_t priv[32], Sm2Key& key);

// Z = SM3(ENTL ‖ ID ‖ a ‖ b ‖ xG ‖ yG ‖ xA ‖ yA) of GM/T 0003.
bool Sm2ComputeZ(const uint8_t pub[64], const uint8_t* id, size_t idLen, uint8_t z[32]);

// Signs or verifies a finished digest e (no Z added here); r and s are 32-byte big-endian.
bool Sm2SignDigest(const Sm2Key& key, const uint8_t* dgst, size_t len, uint8_t r[32], uint8_t s[32]);
bool Sm2VerifyDigest(const uint8_t pub[64], const uint8_t* dgst, size_t len, const uint8_t r[32], const uint8_t s[32]);
// The same with a key object made (and checked) before, for callers that keep one.
bool Sm2SignDigest(EVP_PKEY* key, const uint8_t* dgst, size_t len, uint8_t r[32], uint8_t s[32]);
bool Sm2VerifyDigest(EVP_PKEY* key, const uint8_t* dgst, size_t len, const uint8_t r[32], const uint8_t s[32]);

// SM2 public-key encryption; the ciphertext is OpenSSL's DER form
// SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING cipher }.
bool Sm2Encrypt(const uint8_t pub[64], const uint8_t* in, size_t len, Bytes& der);
bool Sm2Decrypt(const Sm2Key& key, const uint8_t* der, size_t len, Bytes& plain);

// The parts of an SM2 ciphertext; conversions to and from the DER form. DerToParts checks every
// length and refuses trailing bytes.
struct Sm2Cipher {
    uint8_t x[32] = {}, y[32] = {}, hash[32] = {};
    Bytes cipher;
};
bool Sm2CipherFromDer(const uint8_t* der, size_t len, Sm2Cipher& out);
Bytes Sm2CipherToDer(const Sm2Cipher& c);

// Message digests by SKF algorithm id (SGD_SM3, SGD_SHA1, SGD_SHA256); null for others.
const EVP_MD* DigestById(uint32_t algId);

// SM4 in the mode of an SKF algorithm id; the cipher is null for unknown modes.
const EVP_CIPHER* Sm4ByMode(uint32_t algId);

// Authenticated sealing of small secrets at rest (AES-256-GCM), and a PIN-derived key.
bool Seal(const uint8_t key[32], const uint8_t* in, size_t len, Bytes& out);
bool Open(const uint8_t key[32], const uint8_t* in, size_t len, Bytes& out);
bool DeriveKey(const std::string& pin, const uint8_t* salt, size_t saltLen, uint8_t key[32]);
bool Random(uint8_t* out, size_t len);

std::string ToHex(const uint8_t* p, size_t n);
bool FromHex(const std::string& s, Bytes& out);

}  // namespace skfsoft
