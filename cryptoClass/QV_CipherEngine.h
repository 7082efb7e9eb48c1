// The CryptoAPI steps shared by the two cipher classes (CQV_Cipher and stdCipher): digests,
// signatures and their verification, HMACs, RSA public-key encryption and private-key
// decryption, and session-key encryption in one call or in 1024-byte chunks. Each class keeps
// its own texts and error recording: a failure names the step that failed, and the step's
// system error is read right after the failed call, before any clean-up.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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
// The same over data handed in pieces: feed calls hash for each piece in order (hash's false: the
// hash step failed, stop) and gives false when it could not have a piece (kDigestFeed, no code).
enum DigestPieceStep { kDigestFeed = kDigestValue + 1 };
using DigestHash = std::function<bool(const unsigned char* data, std::uint32_t length)>;
using DigestFeed = std::function<bool(const DigestHash& hash)>;
Result DigestPieces(HCRYPTPROV prov, ALG_ID alg, const DigestFeed& feed, Bytes& out);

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

// The chunks of SymEncryptChunked / SymDecryptChunked over data given in pieces (length bytes in
// all): the chunk holding the data's last byte is the final one, so the results are the same.
// Each chunk's result goes to the sink as it is made; a sink's false stops with kSymSink.
enum SymPieceStep { kSymSink = kSymRun + 1 };
class SymChunks {
public:
    using Sink = std::function<bool(const unsigned char* data, std::uint32_t length)>;
    SymChunks(HCRYPTKEY key, bool encrypt, std::uint64_t length) : key_(key), encrypt_(encrypt), rest_(length) {}
    ~SymChunks();
    SymChunks(const SymChunks&) = delete;
    SymChunks& operator=(const SymChunks&) = delete;
    // The next bytes of the data (at most what remains of length).
    Result Add(const unsigned char* data, std::size_t length, const Sink& sink);
    // The final chunk, once every byte was added.
    Result Finish(const Sink& sink);

private:
    Result Run(bool final, const Sink& sink);

    HCRYPTKEY key_;
    bool encrypt_;
    std::uint64_t rest_;  // bytes not yet added
    BYTE chunk_[1024 + 8] = {};
    std::uint32_t used_ = 0;
};

// A result buffer of length + 1 bytes, zero-filled (the classes' result convention).
unsigned char* NewResult(const Bytes& bytes);

}  // namespace qvcipher
