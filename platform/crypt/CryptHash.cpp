// Hashes and RSA signatures. Signatures travel least significant byte first, as the platform
// writes them; inside they are PKCS#1 v1.5 over the DER DigestInfo of the hash.
#include "ProviderCore.h"
#include "SessionKey.h"

#include "vort/crypt/HashValue.h"
#include "vort/crypt/SoftCsp.h"

#include <openssl/rsa.h>

#include <algorithm>

using namespace vort::crypt;

namespace {

// Builds hashes and HMACs step by step and uses their values to create and check RSA signatures. A
// HashObject starts open, takes data through CryptHashData and is closed by Finish, which runs
// when the value is read, signed or verified; setting a value directly closes it as well. An HMAC
// needs one more step: it is created from a session key but has no digest until HP_HMAC_INFO
// arrives, and data is refused before that. The hash's mutex guards these state changes. Signing
// takes the key pair from the provider's container, while verifying needs only the public numbers
// of a key handle.
bool ProviderLists(ProvObject& p, ALG_ID alg) { return p.provider->Offers(alg); }

// Finishes the hash once; the value stays readable afterwards. An HMAC hashes the outer pad and
// the inner value.
DWORD Finish(HashObject& h) {
    // Makes repeated calls harmless: the digest context can be finalised only once, and a value
    // set by the caller must not be replaced by a computed one.
    if (h.finished) return 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(h.ctx, md, &n) != 1) return static_cast<DWORD>(NTE_FAIL);
    if (h.hmac) {
        // The same context is started again for the outer pass, since the inner value is already
        // in md. The result is digest(outer pad, inner value), and it overwrites md.
        if (EVP_DigestInit_ex(h.ctx, h.md, nullptr) != 1 ||
            EVP_DigestUpdate(h.ctx, h.hmacOuter.data(), h.hmacOuter.size()) != 1 ||
            EVP_DigestUpdate(h.ctx, md, n) != 1 || EVP_DigestFinal_ex(h.ctx, md, &n) != 1)
            return static_cast<DWORD>(NTE_FAIL);
    }
    h.value.assign(md, md + n);
    h.finished = true;
    return 0;
}

// What goes into the PKCS#1 block: the DigestInfo, or the bare value with CRYPT_NOHASHOID.
Bytes SignedBlock(const HashObject& h, DWORD flags) {
    // For SHA-256 the standard prefix has 19 bytes, so the block is 19 + 32 = 51 bytes; with
    // CRYPT_NOHASHOID it is just the 32 bytes of the value.
    Bytes block = (flags & CRYPT_NOHASHOID) ? Bytes() : DigestInfoPrefix(h.alg);
    block.insert(block.end(), h.value.begin(), h.value.end());
    return block;
}

// HMAC pads: the key (hashed first when longer than a block) zero-filled to the block, XORed with
// the caller's inner and outer strings where given and with 0x36 and 0x5C elsewhere.
BOOL StartHmac(HashObject& h, const HMAC_INFO& info) {
    if (!h.hmac) return Fail(NTE_BAD_TYPE);
    // A set md marks an HMAC as started, so the parameters can be given successfully only once.
    if (h.md) return Fail(NTE_BAD_HASH_STATE);
    const EVP_MD* md = DigestOf(info.HashAlgid);
    if (!md || !ProviderLists(*h.prov, info.HashAlgid)) return Fail(NTE_BAD_ALGID);
    if ((info.cbInnerString && !info.pbInnerString) || (info.cbOuterString && !info.pbOuterString))
        return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    size_t block = static_cast<size_t>(EVP_MD_get_block_size(md));
    Bytes key = h.hmacKey;
    // A 100-byte key with SHA-256, whose block is 64 bytes, becomes its 32-byte digest and is then
    // filled with 32 zeros. A key of exactly 64 bytes is used as it is.
    if (key.size() > block) {
        unsigned char v[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_Digest(key.data(), key.size(), v, &n, md, nullptr) != 1) return Fail(NTE_FAIL);
        OPENSSL_cleanse(key.data(), key.size());
        key.assign(v, v + n);
    }
    key.resize(block, 0);
    Bytes inner(block), outer(block);
    for (size_t i = 0; i < block; ++i) {
        // A caller's string replaces the constant only for as many bytes as it has, and bytes
        // beyond the block are ignored. With no strings, a key byte of 0x0b gives 0x3d in the
        // inner pad and 0x57 in the outer one.
        uint8_t ip = i < info.cbInnerString ? info.pbInnerString[i] : 0x36;
        uint8_t op = i < info.cbOuterString ? info.pbOuterString[i] : 0x5c;
        inner[i] = key[i] ^ ip;
        outer[i] = key[i] ^ op;
    }
    OPENSSL_cleanse(key.data(), key.size());
    // A context may be left over from an attempt that failed below, so it is used again instead of
    // allocating a second one.
    if (!h.ctx) h.ctx = EVP_MD_CTX_new();
    bool ok = h.ctx && EVP_DigestInit_ex(h.ctx, md, nullptr) == 1 &&
              EVP_DigestUpdate(h.ctx, inner.data(), inner.size()) == 1;
    OPENSSL_cleanse(inner.data(), inner.size());
    if (!ok) return Fail(NTE_FAIL);
    // Set only after the inner pad has gone in. A failed start thus leaves md null, and the caller
    // can try again.
    h.md = md;
    h.hmacOuter = std::move(outer);
    return TRUE;
}

}  // namespace

BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
    auto p = LookupProv(hProv);
    if (!p) return Fail(NTE_BAD_UID);
    if (!phHash) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    if (dwFlags) return Fail(NTE_BAD_FLAGS);
    if (Algid == CALG_HMAC) {
        // The hash algorithm and the pads come with HP_HMAC_INFO.
        auto k = hKey ? LookupKey(hKey) : nullptr;
        // An HMAC key must be a session key; a key pair or a public key is refused.
        if (!k || !k->session) return Fail(NTE_BAD_KEY);
        if (!ProviderLists(*p, Algid)) return Fail(NTE_BAD_ALGID);
        auto h = std::make_shared<HashObject>();
        h->prov = p;
        h->alg = Algid;
        h->hmac = true;
        {
            // The key has its own mutex, separate from that of the provider or the hash, and it is
            // held only while the bytes are taken.
            std::lock_guard<std::mutex> lock(k->mutex);
            h->hmacKey = SessionKeyBytes(*k);
        }
        *phHash = AddHash(std::move(h));
        return TRUE;
    }
    const EVP_MD* md = DigestOf(Algid);
    if (!md || !ProviderLists(*p, Algid)) return Fail(NTE_BAD_ALGID);
    if (hKey) return Fail(NTE_BAD_KEY);  // keyed hashes are not offered yet
    auto h = std::make_shared<HashObject>();
    h->prov = p;
    h->alg = Algid;
    h->md = md;
    h->ctx = EVP_MD_CTX_new();
    if (!h->ctx || EVP_DigestInit_ex(h->ctx, md, nullptr) != 1) return Fail(NTE_NO_MEMORY);
    *phHash = AddHash(std::move(h));
    return TRUE;
}

BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    auto h = LookupHash(hHash);
    if (!h) return Fail(NTE_BAD_HASH);
    if (dwFlags) return Fail(NTE_BAD_FLAGS);
    if (!pbData && dwDataLen) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    std::lock_guard<std::mutex> lock(h->mutex);
    // Refuses data once the value is fixed, and also for an HMAC that has not yet received
    // HP_HMAC_INFO.
    if (h->finished || !h->md) return Fail(NTE_BAD_HASH_STATE);
    if (dwDataLen && EVP_DigestUpdate(h->ctx, pbData, dwDataLen) != 1) return Fail(NTE_FAIL);
    return TRUE;
}

BOOL WINAPI CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    auto h = LookupHash(hHash);
    if (!h) return Fail(NTE_BAD_HASH);
    if (!pdwDataLen) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    if (dwFlags) return Fail(NTE_BAD_FLAGS);
    std::lock_guard<std::mutex> lock(h->mutex);
    // The algorithm id is known from creation, but the size and the value depend on the digest,
    // which an HMAC lacks until it is started.
    if (dwParam != HP_ALGID && !h->md) return Fail(NTE_BAD_HASH_STATE);
    switch (dwParam) {
    case HP_ALGID: {
        DWORD v = h->alg;
        return CopyOut(&v, sizeof v, pbData, pdwDataLen);
    }
    case HP_HASHSIZE: {
        DWORD v = static_cast<DWORD>(EVP_MD_get_size(h->md));
        return CopyOut(&v, sizeof v, pbData, pdwDataLen);
    }
    case HP_HASHVAL: {
        size_t size = static_cast<size_t>(EVP_MD_get_size(h->md));
        // A size query leaves the hash open; reading the value finishes it.
        if (!pbData) return CopyOut(nullptr, size, nullptr, pdwDataLen);
        // Too small a buffer is handled before Finish, so the hash stays open and can still take
        // data.
        if (*pdwDataLen < size) return CopyOut(nullptr, size, pbData, pdwDataLen);
        if (DWORD err = Finish(*h)) return Fail(err);
        return CopyOut(h->value.data(), h->value.size(), pbData, pdwDataLen);
    }
    default: return Fail(NTE_BAD_TYPE);
    }
}

BOOL WINAPI CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    auto h = LookupHash(hHash);
    if (!h) return Fail(NTE_BAD_HASH);
    if (!pbData) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    if (dwFlags) return Fail(NTE_BAD_FLAGS);
    std::lock_guard<std::mutex> lock(h->mutex);
    switch (dwParam) {
    case HP_HMAC_INFO: return StartHmac(*h, *reinterpret_cast<const HMAC_INFO*>(pbData));
    case HP_HASHVAL: {
        if (!h->md) return Fail(NTE_BAD_HASH_STATE);
        // The call carries no length: exactly the hash size is taken (see vort::crypt::SetHashValue
        // for the checked form).
        size_t size = static_cast<size_t>(EVP_MD_get_size(h->md));
        h->value.assign(pbData, pbData + size);
        // Closing the hash here makes Finish return at once, so a later read, signature or
        // verification uses the given value.
        h->finished = true;
        return TRUE;
    }
    default: return Fail(NTE_BAD_TYPE);
    }
}

BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash) {
    if (!RemoveHash(hHash)) return Fail(NTE_BAD_HASH);
    return TRUE;
}

BOOL WINAPI CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                           DWORD* pdwSigLen) {
    auto h = LookupHash(hHash);
    if (!h) return Fail(NTE_BAD_HASH);
    if (!pdwSigLen) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    if (dwFlags & ~static_cast<DWORD>(CRYPT_NOHASHOID)) return Fail(NTE_BAD_FLAGS);
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return Fail(NTE_BAD_ALGID);
    std::shared_ptr<CspKeyPair> pair;
    {
        // The provider's lock covers only the key pair lookup. It is released before the hash's
        // lock is taken, so the two are never held together here.
        std::lock_guard<std::mutex> lock(h->prov->mutex);
        if (DWORD err = h->prov->container->GetKeyPair(dwKeySpec, pair)) return Fail(err);
    }
    // Leading zero bytes do not count towards the signature length: a 257-byte modulus that starts
    // with 00 gives 256.
    size_t sigLen = pair->Public().modulus.size();
    while (sigLen > 0 && pair->Public().modulus[pair->Public().modulus.size() - sigLen] == 0) --sigLen;
    // The size query needs neither the hash value nor the private key (nor a PIN).
    if (!pbSignature || *pdwSigLen < sigLen) return CopyOut(nullptr, sigLen, pbSignature, pdwSigLen);

    Bytes block;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        // Signing closes the hash, so no data can be added afterwards.
        if (DWORD err = Finish(*h)) return Fail(err);
        block = SignedBlock(*h, dwFlags);
    }
    Bytes sig;
    if (DWORD err = pair->SignPkcs1(block, sig)) return Fail(err);
    // Must come before the padding, where sigLen - sig.size() is unsigned and would wrap to a huge
    // count.
    if (sig.size() > sigLen) return Fail(NTE_FAIL);
    // Most significant first from the provider, left-padded to the modulus size, then reversed.
    sig.insert(sig.begin(), sigLen - sig.size(), 0);
    std::reverse(sig.begin(), sig.end());
    return CopyOut(sig.data(), sig.size(), pbSignature, pdwSigLen);
}

BOOL WINAPI CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                                  LPCSTR szDescription, DWORD dwFlags) {
    auto h = LookupHash(hHash);
    if (!h) return Fail(NTE_BAD_HASH);
    auto k = LookupKey(hPubKey);
    if (!k) return Fail(NTE_BAD_KEY);
    if (!pbSignature) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    if (dwFlags & ~static_cast<DWORD>(CRYPT_NOHASHOID)) return Fail(NTE_BAD_FLAGS);
    soft::PkeyPtr key = soft::FromPublic(k->pub);
    if (!key) return Fail(NTE_BAD_KEY);
    size_t modLen = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
    // The length must match exactly; a signature whose zero bytes were dropped is refused and not
    // padded.
    if (dwSigLen != modLen) return Fail(NTE_BAD_SIGNATURE);
    Bytes block;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        if (DWORD err = Finish(*h)) return Fail(err);
        block = SignedBlock(*h, dwFlags);
    }
    Bytes sig(pbSignature, pbSignature + dwSigLen);
    std::reverse(sig.begin(), sig.end());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    // No digest is set on the context, so OpenSSL compares the recovered block with ours byte for
    // byte. That is why the DigestInfo must already be in the block. A failed setup gives the same
    // error as a wrong signature.
    bool ok = ctx && EVP_PKEY_verify_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_verify(ctx, sig.data(), sig.size(), block.data(), block.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return Fail(NTE_BAD_SIGNATURE);
    return TRUE;
}

namespace vort::crypt {

BOOL SetHashValue(HCRYPTHASH hHash, const BYTE* value, DWORD length) {
    auto h = LookupHash(hHash);
    if (!h) return Fail(NTE_BAD_HASH);
    if (!value) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The value must have exactly the digest's size, for example 20 bytes for SHA-1, because the
    // call below reads that many without knowing the length.
    if (length != static_cast<DWORD>(EVP_MD_get_size(h->md))) return Fail(NTE_BAD_LEN);
    // CryptSetHashParam locks the hash itself, so the mutex must not be held across this call.
    return CryptSetHashParam(hHash, HP_HASHVAL, value, 0);
}

}  // namespace vort::crypt
