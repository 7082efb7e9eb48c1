// Inside of the session-key half of the CryptoAPI layer: symmetric keys held for any provider
// that lists their algorithm, their cipher state, and the hooks that the key and hash calls use.
#pragma once

#include "ProviderCore.h"

#include <openssl/evp.h>

namespace vort::crypt {

// OpenSSL's default and legacy algorithms (RC2, RC4, single DES) in a library context of their own,
// so that the weak ciphers reach only the callers that ask for them.
OSSL_LIB_CTX* CipherLibrary();

// A symmetric key and its cipher state. Encryption and decryption keep separate chaining states;
// a final call (or a failure) puts the state back to the key's IV.
struct SessionKey {
    ALG_ID alg = 0;
    Bytes key;                 // key bytes (DES family with parity bits)
    Bytes salt;                // RC2 / RC4: appended to the key bytes
    Bytes iv;                  // block-sized; zero unless set
    DWORD mode = CRYPT_MODE_CBC;
    DWORD modeBits = 8;
    DWORD padding = PKCS5_PADDING;
    DWORD effectiveBits = 40;  // RC2 only
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
    ~SessionKey();
};

// True for the ALG_IDs of session keys this layer runs.
bool IsSessionAlg(ALG_ID alg);

// Key, hash and blob hooks, called by the generic key and hash entry points when the key is a
// session key or the blob or algorithm belongs to one. Each sets the last error on failure.
BOOL GenSessionKey(const std::shared_ptr<ProvObject>& p, ALG_ID alg, DWORD flags, HCRYPTKEY* phKey);
BOOL GetSessionKeyParam(KeyObject& k, DWORD param, BYTE* data, DWORD* len);
BOOL SetSessionKeyParam(KeyObject& k, DWORD param, const BYTE* data, DWORD flags);
BOOL ExportSessionKey(KeyObject& k, KeyObject* wrapKey, DWORD blobType, BYTE* data, DWORD* len);
BOOL ImportSessionKey(const std::shared_ptr<ProvObject>& p, const BYTE* blob, DWORD blobLen, KeyObject* wrapKey,
                      DWORD flags, HCRYPTKEY* phKey);
BOOL SessionDecrypt(KeyObject& k, BOOL final, BYTE* data, DWORD* len);

// The bytes an HMAC over this key uses (the key bytes, then its salt).
Bytes SessionKeyBytes(const KeyObject& k);

// PUBLICKEYBLOB of an RSA public key (CryptKeys.cpp), and the DER RSAPublicKey reader.
DWORD PublicKeyBlob(const RsaPublicKey& pub, ALG_ID alg, Bytes& out);
bool ParseRsaPublicKeyDer(const BYTE* p, size_t n, RsaPublicKey& out);

// RSA PKCS #1 v1.5 encryption with a public key; `out` least significant byte first.
DWORD RsaEncryptPkcs1(const RsaPublicKey& pub, const Bytes& plain, Bytes& out);

}  // namespace vort::crypt
