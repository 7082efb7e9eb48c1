// Keys: generation, the container's key pairs, key parameters, key blobs in the platform's byte
// layout (BLOBHEADER, RSAPUBKEY, then the numbers least significant byte first), and RSA
// decryption by the provider that holds the key pair.
#include "ProviderCore.h"
#include "SessionKey.h"

#include "vort/crypt/SoftCsp.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

using namespace vort::crypt;

namespace {

// Creates, imports, exports and uses RSA key handles, and passes session keys on to their own
// functions. A KeyObject holds the public numbers and, when the container supplied one, a
// CspKeyPair through which private operations go; without a pair a key can only do public work.
// Numbers are kept most significant byte first inside and are reversed on the way into and out of
// blobs and cipher text. Container calls are made under the provider's mutex, and a handle is
// given out only after its key object is complete.
constexpr DWORD kMaxRsaBits = 16384;

// Appends a big-endian number as `width` bytes least significant first; false when it does not fit.
bool PutLittle(Bytes& out, const Bytes& bigEndian, size_t width) {
    // The bytes 00 01 02 with width 4 become 02 01 00 00: leading zeros go, the order turns round
    // and zeros fill the end. When the number is too long, nothing is appended.
    size_t start = 0;
    while (start < bigEndian.size() && bigEndian[start] == 0) ++start;  // drop leading zeros
    size_t n = bigEndian.size() - start;
    if (n > width) return false;
    for (size_t i = 0; i < n; ++i) out.push_back(bigEndian[bigEndian.size() - 1 - i]);
    out.insert(out.end(), width - n, 0);
    return true;
}

// The opposite of PutLittle, except that padding is kept: 02 01 00 00 becomes 00 00 01 02. Exactly
// width bytes are read, so the caller must have checked the length.
Bytes GetLittle(const BYTE* p, size_t width) {
    Bytes v(width);
    for (size_t i = 0; i < width; ++i) v[i] = p[width - 1 - i];
    return v;
}

void PutDword(Bytes& out, DWORD v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The top byte is widened to DWORD before the shift, since shifting a value of 0x80 or more by 24
// would not fit a signed int. Reading byte by byte also works at any alignment.
DWORD ReadDword(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24); }

DWORD ModulusBits(const RsaPublicKey& pub) {
    size_t start = 0;
    while (start < pub.modulus.size() && pub.modulus[start] == 0) ++start;
    // An all-zero or empty modulus must leave here, because the loop below ends only when it meets
    // a set bit.
    if (start == pub.modulus.size()) return 0;
    DWORD bits = static_cast<DWORD>((pub.modulus.size() - start) * 8);
    // Each zero bit at the top takes one off: 256 bytes whose first byte is 0x1f give 2048 - 3 =
    // 2045 bits.
    for (uint8_t top = pub.modulus[start]; !(top & 0x80); top <<= 1) --bits;
    return bits;
}

// Blob widths follow the key's bit length rounded up to whole bytes.
DWORD BlobBits(const RsaPublicKey& pub) { return (ModulusBits(pub) + 7) / 8 * 8; }

// Writes 20 bytes: type, version, two zero bytes and the algorithm form the BLOBHEADER, then
// magic, bit length and exponent form the RSAPUBKEY. CryptImportKey reads the same offsets.
void PutHeader(Bytes& out, BYTE type, ALG_ID alg, DWORD magic, DWORD bits, DWORD exponent) {
    out.push_back(type);
    out.push_back(CUR_BLOB_VERSION);
    out.push_back(0);
    out.push_back(0);
    PutDword(out, alg);
    PutDword(out, magic);
    PutDword(out, bits);
    PutDword(out, exponent);
}

DWORD PublicBlob(const KeyObject& k, Bytes& out) { return PublicKeyBlob(k.pub, k.alg, out); }

DWORD PrivateBlob(const KeyObject& k, Bytes& out) {
    // A key imported from a public blob has no pair and so nothing private to export.
    if (!k.pair) return static_cast<DWORD>(NTE_BAD_KEY_STATE);
    RsaPrivateKey priv;
    if (DWORD err = k.pair->ExportPrivate(priv)) return err;
    DWORD bits = BlobBits(priv.pub);
    // The five prime-sized numbers take half the bits, rounded up to whole bytes. For 2048 bits
    // full is 256 and half 128; for 1032 bits they are 129 and 65.
    size_t full = bits / 8, half = (bits + 15) / 16;
    PutHeader(out, PRIVATEKEYBLOB, k.alg, RSA2_MAGIC, bits, priv.pub.exponent);
    // The order is fixed by the blob format and must match the reading order in CryptImportKey. A
    // 2048-bit key takes 20 + 2 * 256 + 5 * 128 = 1172 bytes.
    bool ok = PutLittle(out, priv.pub.modulus, full) && PutLittle(out, priv.prime1, half) &&
              PutLittle(out, priv.prime2, half) && PutLittle(out, priv.exponent1, half) &&
              PutLittle(out, priv.exponent2, half) && PutLittle(out, priv.coefficient, half) &&
              PutLittle(out, priv.privateExponent, full);
    OPENSSL_cleanse(priv.privateExponent.data(), priv.privateExponent.size());
    return ok ? 0 : static_cast<DWORD>(NTE_BAD_KEY);
}

// Makes a new key object on each call, so permissions taken away through one handle do not touch
// another handle to the same pair. Export is allowed only when the pair itself is marked
// exportable.
std::shared_ptr<KeyObject> NewPairKey(const std::shared_ptr<ProvObject>& prov, std::shared_ptr<CspKeyPair> pair) {
    auto k = std::make_shared<KeyObject>();
    k->prov = prov;
    k->pub = pair->Public();
    k->alg = pair->AlgId();
    k->permissions = CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_READ | CRYPT_WRITE | CRYPT_MAC;
    if (pair->Flags() & CRYPT_EXPORTABLE) k->permissions |= CRYPT_EXPORT;
    k->pair = std::move(pair);
    return k;
}

// Length of a DER element from its header; 0 when the header is not a definite-length one.
size_t DerElementLength(const BYTE* p, size_t room) {
    // For 30 82 03 10 the second byte announces two length bytes, 0x0310 = 784, and the result is
    // 4 + 784 = 788 with the header. A length byte of 0x80 means indefinite length and gives 0, as
    // do more than four length bytes.
    if (room < 2) return 0;
    size_t len = p[1], hdr = 2;
    if (len & 0x80) {
        size_t n = len & 0x7f;
        if (n == 0 || n > 4 || room < 2 + n) return 0;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
        hdr += n;
    }
    return hdr + len;
}

Bytes RsaPublicKeyDer(const RsaPublicKey& pub) {
    Bytes out;
    soft::PkeyPtr key = soft::FromPublic(pub);
    if (!key) return out;
    unsigned char* der = nullptr;
    // OpenSSL allocates the buffer, so it is copied and then released with OPENSSL_free. An empty
    // result tells the caller that the encoding failed.
    int n = i2d_PublicKey(key.get(), &der);
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
    return out;
}

}  // namespace

namespace vort::crypt {

// Appends to out, so the caller passes an empty buffer. A 2048-bit key gives 20 + 256 = 276 bytes.
DWORD PublicKeyBlob(const RsaPublicKey& pub, ALG_ID alg, Bytes& out) {
    DWORD bits = BlobBits(pub);
    PutHeader(out, PUBLICKEYBLOB, alg, RSA1_MAGIC, bits, pub.exponent);
    return PutLittle(out, pub.modulus, bits / 8) ? 0 : static_cast<DWORD>(NTE_BAD_KEY);
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
bool ParseRsaPublicKeyDer(const BYTE* p, size_t n, RsaPublicKey& out) {
    const unsigned char* q = p;
    EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &q, static_cast<long>(n));
    if (!key) return false;
    // The parser stops after one element; requiring q to stand at the end refuses input with extra
    // bytes behind the key.
    bool ok = q == p + n && soft::ToPublic(key, out);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace vort::crypt

BOOL WINAPI CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    auto p = LookupProv(hProv);
    if (!p) return Fail(NTE_BAD_UID);
    if (!phKey) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Session algorithms leave here, so the rest deals only with RSA pairs. The specs and the RSA
    // algorithm ids are both accepted and reduced to one of the two specs.
    if (IsSessionAlg(Algid)) return GenSessionKey(p, Algid, dwFlags, phKey);
    DWORD spec;
    if (Algid == AT_KEYEXCHANGE || Algid == CALG_RSA_KEYX) {
        spec = AT_KEYEXCHANGE;
    } else if (Algid == AT_SIGNATURE || Algid == CALG_RSA_SIGN) {
        spec = AT_SIGNATURE;
    } else {
        return Fail(NTE_BAD_ALGID);
    }
    // The upper half of the flags is the key length and the lower half the real flags: 0x08000001
    // asks for 2048 bits with flag 1. A length of 0 goes to the container unchanged.
    DWORD bits = dwFlags >> 16;
    std::shared_ptr<CspKeyPair> pair;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        if (DWORD err = p->container->GenerateKeyPair(spec, bits, dwFlags & 0xffff, pair)) return Fail(err);
    }
    *phKey = AddKey(NewPairKey(p, std::move(pair)));
    return TRUE;
}

BOOL WINAPI CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    auto p = LookupProv(hProv);
    if (!p) return Fail(NTE_BAD_UID);
    if (!phUserKey) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return Fail(NTE_BAD_KEY);
    std::shared_ptr<CspKeyPair> pair;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        // The lock is dropped before the key object is built; the shared pointer keeps the pair
        // alive from here on.
        if (DWORD err = p->container->GetKeyPair(dwKeySpec, pair)) return Fail(err);
    }
    *phUserKey = AddKey(NewPairKey(p, std::move(pair)));
    return TRUE;
}

BOOL WINAPI CryptDestroyKey(HCRYPTKEY hKey) {
    if (!RemoveKey(hKey)) return Fail(NTE_BAD_KEY);
    return TRUE;
}

BOOL WINAPI CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    auto k = LookupKey(hKey);
    if (!k) return Fail(NTE_BAD_KEY);
    if (!pdwDataLen) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    if (dwFlags) return Fail(NTE_BAD_FLAGS);
    // Session keys have their own parameters, so they branch off before the RSA ones are
    // considered.
    if (k->session) return GetSessionKeyParam(*k, dwParam, pbData, pdwDataLen);
    auto dword = [&](DWORD v) { return CopyOut(&v, sizeof v, pbData, pdwDataLen); };
    switch (dwParam) {
    case KP_ALGID: return dword(k->alg);
    case KP_KEYLEN:
    case KP_BLOCKLEN: return dword(ModulusBits(k->pub));
    case KP_PERMISSIONS: return dword(k->permissions);
    case KP_CERTIFICATE: {
        if (!k->pair) return Fail(NTE_BAD_TYPE);
        Bytes der;
        if (DWORD err = k->pair->GetCertificate(der)) return Fail(err);
        // The provider can succeed and still have no certificate; an empty result is reported as
        // not found.
        if (der.empty()) return Fail(NTE_NOT_FOUND);
        return CopyOut(der.data(), der.size(), pbData, pdwDataLen);
    }
    default: return Fail(NTE_BAD_TYPE);
    }
}

BOOL WINAPI CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    auto k = LookupKey(hKey);
    if (!k) return Fail(NTE_BAD_KEY);
    if (!pbData) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    if (k->session) return SetSessionKeyParam(*k, dwParam, pbData, dwFlags);
    switch (dwParam) {
    case KP_CERTIFICATE: {
        if (!k->pair) return Fail(NTE_BAD_TYPE);
        // The call carries no length: the certificate's own DER header gives it. A nonzero flags
        // word is taken as the caller's byte count and must cover the whole certificate.
        size_t room = dwFlags ? dwFlags : 0x10000;
        // Six bytes hold the longest header DerElementLength accepts: the tag, the length byte and
        // four more. Only these are looked at before the full length is known.
        size_t n = DerElementLength(pbData, std::min<size_t>(room, 6));
        // Runs before the certificate is parsed, so the parser is never given more than the
        // caller's byte count or 65536 bytes. The first byte must be 0x30, the tag of a SEQUENCE.
        if (n == 0 || n > room || n > 0x10000 || pbData[0] != 0x30) return Fail(NTE_BAD_DATA);
        const unsigned char* q = pbData;
        X509* cert = d2i_X509(nullptr, &q, static_cast<long>(n));
        // The bytes must form one whole certificate, with nothing left over. The parsed copy
        // serves only this test; the provider receives the original bytes.
        bool ok = cert && q == pbData + n;
        X509_free(cert);
        if (!ok) return Fail(NTE_BAD_DATA);
        if (DWORD err = k->pair->SetCertificate(Bytes(pbData, pbData + n))) return Fail(err);
        return TRUE;
    }
    case KP_PERMISSIONS: {
        DWORD v = ReadDword(pbData);
        // Permissions can only be taken away.
        if (v & ~k->permissions) return Fail(NTE_BAD_DATA);
        std::lock_guard<std::mutex> lock(k->mutex);
        k->permissions = v;
        return TRUE;
    }
    default: return Fail(NTE_BAD_TYPE);
    }
}

BOOL WINAPI CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                           DWORD* pdwDataLen) {
    auto k = LookupKey(hKey);
    if (!k) return Fail(NTE_BAD_KEY);
    if (!pdwDataLen) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A wrapping handle that was given but is not valid is an error and is not treated as if none
    // had been passed.
    auto wrap = hExpKey ? LookupKey(hExpKey) : nullptr;
    if (hExpKey && !wrap) return Fail(NTE_BAD_KEY);
    if (dwFlags) return Fail(NTE_BAD_FLAGS);
    if (k->session) return ExportSessionKey(*k, wrap.get(), dwBlobType, pbData, pdwDataLen);
    Bytes blob;
    DWORD err;
    switch (dwBlobType) {
    case PUBLICKEYBLOB:
        if (hExpKey) return Fail(NTE_BAD_KEY);
        err = PublicBlob(*k, blob);
        break;
    case PRIVATEKEYBLOB:
        // Encrypting the blob under a session key is not offered.
        if (hExpKey) return Fail(NTE_BAD_KEY);
        // The permission belongs to this handle, so an exportable pair is still refused here once
        // CRYPT_EXPORT has been taken away.
        if (!(k->permissions & CRYPT_EXPORT)) return Fail(NTE_BAD_KEY_STATE);
        err = PrivateBlob(*k, blob);
        break;
    default: return Fail(NTE_BAD_TYPE);
    }
    if (err) return Fail(err);
    BOOL ok = CopyOut(blob.data(), blob.size(), pbData, pdwDataLen);
    // The blob is built in full even for a size query, so it is wiped whether or not the copy
    // succeeded.
    OPENSSL_cleanse(blob.data(), blob.size());
    return ok;
}

BOOL WINAPI CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                         DWORD* pdwDataLen) {
    auto k = LookupKey(hKey);
    if (!k) return Fail(NTE_BAD_KEY);
    if (!pbData || !pdwDataLen) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    if (hHash) return Fail(NTE_BAD_HASH);    // hashing the plain text on the way is not offered
    if (dwFlags) return Fail(NTE_BAD_FLAGS);  // neither OAEP nor unchecked padding
    if (k->session) return SessionDecrypt(*k, Final, pbData, pdwDataLen);
    if (!Final) return Fail(NTE_BAD_DATA);    // an RSA block is always the last one
    if (!k->pair) return Fail(NTE_BAD_KEY);   // a public key alone cannot decrypt
    if (!(k->permissions & CRYPT_DECRYPT)) return Fail(NTE_PERM);
    // Counts whole bytes without leading zeros, so a modulus stored with a 00 in front still
    // expects 256 bytes for 2048 bits.
    size_t modLen = (ModulusBits(k->pub) + 7) / 8;
    if (*pdwDataLen != modLen) return Fail(NTE_BAD_LEN);
    // Cipher text arrives least significant byte first, while the provider takes it the other way
    // round.
    Bytes cipher = GetLittle(pbData, modLen);
    Bytes plain;
    if (DWORD err = k->pair->DecryptPkcs1(cipher, plain)) return Fail(err);
    // The plain text goes back into the caller's buffer, which is only known to hold modLen bytes,
    // so a longer result must not be copied.
    if (plain.size() > modLen) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return Fail(NTE_FAIL);
    }
    if (!plain.empty()) memcpy(pbData, plain.data(), plain.size());
    *pdwDataLen = static_cast<DWORD>(plain.size());
    OPENSSL_cleanse(plain.data(), plain.size());
    return TRUE;
}

BOOL WINAPI CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                           HCRYPTKEY* phKey) {
    auto p = LookupProv(hProv);
    if (!p) return Fail(NTE_BAD_UID);
    if (!pbData || !phKey) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    if (dwDataLen < sizeof(BLOBHEADER)) return Fail(NTE_BAD_DATA);
    BYTE type = pbData[0];
    if (pbData[1] != CUR_BLOB_VERSION) return Fail(NTE_BAD_VER);
    ALG_ID alg = ReadDword(pbData + 4);
    // These two types carry session keys and use another layout after the header, so they leave
    // before the RSA checks.
    if (type == SIMPLEBLOB || type == PLAINTEXTKEYBLOB) {
        auto wrap = hPubKey ? LookupKey(hPubKey) : nullptr;
        if (hPubKey && !wrap) return Fail(NTE_BAD_KEY);
        return ImportSessionKey(p, pbData, dwDataLen, wrap.get(), dwFlags, phKey);
    }
    if (type != PUBLICKEYBLOB && type != PRIVATEKEYBLOB) return Fail(NTE_BAD_TYPE);
    if (hPubKey) return Fail(NTE_BAD_KEY);  // encrypted key blobs are not offered
    if (alg != CALG_RSA_KEYX && alg != CALG_RSA_SIGN) return Fail(NTE_BAD_ALGID);
    if (dwDataLen < sizeof(BLOBHEADER) + sizeof(RSAPUBKEY)) return Fail(NTE_BAD_DATA);
    // The RSAPUBKEY starts right after the 8-byte header: magic at 8, bit length at 12, exponent
    // at 16. The numbers follow from offset 20.
    DWORD magic = ReadDword(pbData + 8), bits = ReadDword(pbData + 12), exponent = ReadDword(pbData + 16);
    // The limit keeps the sizes computed below small, and the multiple of 8 makes bits / 8 exact.
    if (bits == 0 || bits > kMaxRsaBits || bits % 8 != 0 || exponent == 0) return Fail(NTE_BAD_DATA);
    size_t full = bits / 8, half = (bits + 15) / 16;
    const BYTE* q = pbData + 20;
    size_t left = dwDataLen - 20;

    if (type == PUBLICKEYBLOB) {
        // The magic must agree with the blob type. Bytes beyond the modulus are accepted and
        // ignored.
        if (magic != RSA1_MAGIC || left < full) return Fail(NTE_BAD_DATA);
        auto k = std::make_shared<KeyObject>();
        k->prov = p;
        k->alg = alg;
        k->pub.modulus = GetLittle(q, full);
        k->pub.exponent = exponent;
        // A modulus of only zero bytes has the right length but is not a key.
        if (ModulusBits(k->pub) == 0) return Fail(NTE_BAD_DATA);
        // Decrypting is left out because there is no pair to do it with.
        k->permissions = CRYPT_ENCRYPT | CRYPT_READ | CRYPT_WRITE | CRYPT_MAC | CRYPT_EXPORT;
        *phKey = AddKey(std::move(k));
        return TRUE;
    }

    // For 2048 bits at least 2 * 256 + 5 * 128 = 1152 bytes must follow the fixed part. This one
    // test covers all the reads below.
    if (magic != RSA2_MAGIC || left < 2 * full + 5 * half) return Fail(NTE_BAD_DATA);
    RsaPrivateKey priv;
    priv.pub.exponent = exponent;
    priv.pub.modulus = GetLittle(q, full);
    q += full;
    // Same order as PrivateBlob writes them, with the modulus before and the private exponent
    // after.
    Bytes* halves[] = {&priv.prime1, &priv.prime2, &priv.exponent1, &priv.exponent2, &priv.coefficient};
    for (Bytes* b : halves) {
        *b = GetLittle(q, half);
        q += half;
    }
    priv.privateExponent = GetLittle(q, full);
    // A blob whose numbers do not make one RSA key is refused here, not at its first use.
    soft::PkeyPtr check = soft::FromPrivate(priv);
    bool valid = false;
    if (check) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, check.get(), nullptr);
        // Checks that the private and public halves belong together. Failing to build the key or
        // the context counts as not valid too.
        valid = ctx && EVP_PKEY_pairwise_check(ctx) == 1;
        EVP_PKEY_CTX_free(ctx);
    }
    if (!valid) return Fail(NTE_BAD_DATA);
    std::shared_ptr<CspKeyPair> pair;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        // The blob's algorithm decides which of the container's two key places is used.
        DWORD spec = alg == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE;
        if (DWORD err = p->container->ImportKeyPair(spec, priv, dwFlags & 0xffff, pair)) return Fail(err);
    }
    OPENSSL_cleanse(priv.privateExponent.data(), priv.privateExponent.size());
    *phKey = AddKey(NewPairKey(p, std::move(pair)));
    return TRUE;
}

BOOL WINAPI CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                                     HCRYPTKEY* phKey) {
    auto p = LookupProv(hCryptProv);
    if (!p) return Fail(NTE_BAD_UID);
    if (!pInfo || !phKey) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    if (!pInfo->Algorithm.pszObjId || strcmp(pInfo->Algorithm.pszObjId, szOID_RSA_RSA) != 0)
        return Fail(CRYPT_E_UNKNOWN_ALGO);
    if (!pInfo->PublicKey.pbData || pInfo->PublicKey.cbData == 0) return Fail(CRYPT_E_ASN1_EOD);
    // The object gets a handle only after parsing succeeds; on an early return it is simply
    // dropped.
    auto k = std::make_shared<KeyObject>();
    if (!ParseRsaPublicKeyDer(pInfo->PublicKey.pbData, pInfo->PublicKey.cbData, k->pub) ||
        ModulusBits(k->pub) > kMaxRsaBits)
        return Fail(CRYPT_E_ASN1_BADTAG);
    k->prov = p;
    // The structure names plain RSA without saying whether the key signs or exchanges, so it is
    // always entered as an exchange key.
    k->alg = CALG_RSA_KEYX;
    k->permissions = CRYPT_ENCRYPT | CRYPT_READ | CRYPT_WRITE | CRYPT_MAC | CRYPT_EXPORT;
    *phKey = AddKey(std::move(k));
    return TRUE;
}

BOOL WINAPI CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                     PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo) {
    auto p = LookupProv(hCryptProv);
    if (!p) return Fail(NTE_BAD_UID);
    if (!pcbInfo) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    std::shared_ptr<CspKeyPair> pair;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        if (DWORD err = p->container->GetKeyPair(dwKeySpec, pair)) return Fail(err);
    }
    Bytes der = RsaPublicKeyDer(pair->Public());
    if (der.empty()) return Fail(NTE_BAD_KEY);
    // One block: the structure, then the OID text, the NULL parameters and the key bytes.
    static const BYTE kNull[] = {0x05, 0x00};
    size_t oidLen = strlen(szOID_RSA_RSA) + 1;
    // For a 2048-bit key with exponent 65537 the tail is 21 bytes of OID text with its zero, 2 for
    // NULL and 270 of DER, together 293 after the structure.
    size_t need = sizeof(CERT_PUBLIC_KEY_INFO) + oidLen + sizeof kNull + der.size();
    if (!pInfo) {
        *pcbInfo = static_cast<DWORD>(need);
        return TRUE;
    }
    // The needed size is stored before failing, so the caller can allocate and call again.
    if (*pcbInfo < need) {
        *pcbInfo = static_cast<DWORD>(need);
        return Fail(static_cast<DWORD>(ERROR_MORE_DATA));
    }
    BYTE* base = reinterpret_cast<BYTE*>(pInfo);
    BYTE* oid = base + sizeof(CERT_PUBLIC_KEY_INFO);
    memcpy(oid, szOID_RSA_RSA, oidLen);
    BYTE* params = oid + oidLen;
    memcpy(params, kNull, sizeof kNull);
    BYTE* bits = params + sizeof kNull;
    memcpy(bits, der.data(), der.size());
    // The pointers lead into the caller's own block. Nothing is to be freed separately, but they
    // no longer fit if the block is moved or copied elsewhere.
    pInfo->Algorithm.pszObjId = reinterpret_cast<LPSTR>(oid);
    pInfo->Algorithm.Parameters.cbData = sizeof kNull;
    pInfo->Algorithm.Parameters.pbData = params;
    pInfo->PublicKey.cbData = static_cast<DWORD>(der.size());
    pInfo->PublicKey.pbData = bits;
    pInfo->PublicKey.cUnusedBits = 0;
    *pcbInfo = static_cast<DWORD>(need);
    return TRUE;
}
