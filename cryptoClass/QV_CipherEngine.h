// The CryptoAPI steps shared by the two cipher classes (CQV_Cipher and stdCipher): digests,
// signatures and their verification, HMACs, RSA public-key encryption and private-key
// decryption, and session-key encryption in one call or in 1024-byte chunks. Each class keeps
// its own texts and error recording: a failure names the step that failed, and the step's
// system error is read right after the failed call, before any clean-up.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <vector>

namespace qvcipher {

using Bytes = std::vector<unsigned char>;

// step 0: success. A system failure carries the platform's last-error value of that step.
struct Result {
    int step = 0;
    std::uint32_t code = 0;
    explicit operator bool() const { return step != 0; }
};

// Digest: with prov 0, a verification context of the default RSA provider.
enum DigestStep { kDigestAcquire = 1, kDigestCreate, kDigestHash, kDigestSize, kDigestLength, kDigestValue };
Result Digest(HCRYPTPROV prov, ALG_ID alg, const unsigned char* data, std::uint32_t length, Bytes& out);

// Signature with the certificate's private key over data (isHash false) or a ready hash value.
enum SignStep { kSignAcquire = 1, kSignCreate, kSignHash, kSignLength, kSignValue };
Result Sign(PCCERT_CONTEXT cert, DWORD acquireFlags, ALG_ID alg, const unsigned char* data, std::uint32_t length,
            bool isHash, Bytes& out);

// Verification with the certificate's public key in a verification context; the OID is mapped
// after the key is imported (kVerifyAlgorithm then carries no system code).
enum VerifyStep { kVerifyAcquire = 1, kVerifyImport, kVerifyAlgorithm, kVerifyCreate, kVerifyHash, kVerifyCheck };
Result Verify(PCCERT_CONTEXT cert, const char* oid, const unsigned char* data, std::uint32_t length, bool isHash,
              const unsigned char* signature, std::uint32_t signatureLength);

// HMAC with the platform's standard pads over a session key.
enum MacStep { kMacCreate = 1, kMacInfo, kMacHash, kMacLength, kMacValue };
Result Mac(HCRYPTPROV prov, HCRYPTKEY key, ALG_ID hashAlg, const unsigned char* data, std::uint32_t length, Bytes& out);

// RSA encryption with a public-key handle (PKCS #1 v1.5, the platform's byte order).
enum EncryptStep { kEncryptLength = 1, kEncryptRun };
Result PublicEncrypt(HCRYPTKEY key, const unsigned char* data, std::uint32_t length, Bytes& out);

// RSA decryption with the certificate's private key; keySpec receives the key pair it used (AT_KEYEXCHANGE or AT_SIGNATURE).
enum DecryptStep { kDecryptAcquire = 1, kDecryptUserKey, kDecryptRun };
Result PrivateDecrypt(PCCERT_CONTEXT cert, const unsigned char* data, std::uint32_t length, Bytes& out,
                      DWORD& keySpec);

// Session keys: one final call, or chunks of 1024 bytes (the last one final) in a 1032-byte buffer.
enum SymStep { kSymLength = 1, kSymRun };
Result SymEncryptOne(HCRYPTKEY key, const unsigned char* data, std::uint32_t length, Bytes& out);
Result SymDecryptOne(HCRYPTKEY key, const unsigned char* data, std::uint32_t length, Bytes& out);
Result SymEncryptChunked(HCRYPTKEY key, const unsigned char* data, std::uint32_t length, Bytes& out);
Result SymDecryptChunked(HCRYPTKEY key, const unsigned char* data, std::uint32_t length, Bytes& out);

// A result buffer of length + 1 bytes, zero-filled (the classes' result convention).
unsigned char* NewResult(const Bytes& bytes);

}  // namespace qvcipher
