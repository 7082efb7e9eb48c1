// The newer operation class: digests, signatures, HMACs, RSA and session-key encryption (one
// call, 1024-byte chunks, or file to file) and Base64, keeping the code and text of its last
// failure (stdBaseCipher).
#pragma once

#include "cryptoClass/QV_CipherEngine.h"
#include "cryptoClass/stdBaseCipher.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>
#include <vector>

// Parameter order is not uniform across the public calls: the digest calls take oid before cert,
// the signature calls take cert before oid, and the MAC calls take key, provider, oid. Go by each
// declaration when adding a call.
class stdCipher : public stdBaseCipher {
public:
    stdCipher();
    // Copying, assignment and destruction are declared because m_pbResult is a raw pointer:
    // memberwise copies would leave two objects holding the same buffer.
    stdCipher(const stdCipher& other);
    stdCipher& operator=(const stdCipher& other);
    virtual ~stdCipher();

    // length is 32 bits wide, so one buffer holds at most 4294967295 bytes; GenerateDigestPieces
    // takes a 64-bit length for larger input.
    char* GenerateDigest(std::uint32_t* outLength, char* data, std::uint32_t length, char* oid, PCCERT_CONTEXT cert);
    // GenerateDigest (no certificate) over data of length bytes handed in pieces by feed; a feed
    // that could not have a piece gives null with nothing recorded (its owner says why).
    char* GenerateDigestPieces(std::uint32_t* outLength, std::uint64_t length, const qvcipher::DigestFeed& feed,
                               const char* oid);
    std::uint32_t VerifyDigest(char* data, std::uint32_t length, char* digest, std::uint32_t digestLength, char* oid,
                               PCCERT_CONTEXT cert);
    char* GenerateSign(std::uint32_t* outLength, char* data, std::uint32_t length, PCCERT_CONTEXT cert, char* oid);
    std::uint32_t VerifySign(char* data, std::uint32_t length, char* signature, std::uint32_t signatureLength,
                             PCCERT_CONTEXT cert, char* oid);
    char* GenerateSignFromHash(std::uint32_t* outLength, char* hash, std::uint32_t length, PCCERT_CONTEXT cert,
                               char* oid);
    std::uint32_t VerifySignFromHash(char* hash, std::uint32_t length, char* signature, std::uint32_t signatureLength,
                                     PCCERT_CONTEXT cert, char* oid);
    // HCRYPTKEY and HCRYPTPROV are both plain integer handles in wincrypt.h, so swapping key and
    // provider here or in VerifyMac compiles without a warning.
    char* GenerateMac(std::uint32_t* outLength, char* data, std::uint32_t length, HCRYPTKEY key, HCRYPTPROV provider,
                      char* oid);
    std::uint32_t VerifyMac(char* data, std::uint32_t length, char* mac, std::uint32_t macLength, HCRYPTKEY key,
                            HCRYPTPROV provider, char* oid);
    char* PublicKeyEncryptData(std::uint32_t* outLength, char* data, std::uint32_t length, PCCERT_CONTEXT cert);
    char* PrivateKeyDecryptData(std::uint32_t* outLength, char* data, std::uint32_t length, PCCERT_CONTEXT cert);
    char* SecretKeyEncryptDataOne(std::uint32_t* outLength, char* data, std::uint32_t length, HCRYPTKEY key);
    char* SecretKeyDecryptDataOne(std::uint32_t* outLength, char* data, std::uint32_t length, HCRYPTKEY key);
    char* SecretKeyEncryptData(std::uint32_t* outLength, char* data, std::uint32_t length, HCRYPTKEY key);
    char* SecretKeyDecryptData(std::uint32_t* outLength, char* data, std::uint32_t length, HCRYPTKEY key);
    std::int32_t SecretKeyEncryptFileStream(char* source, char* target, HCRYPTKEY key);
    std::int32_t SecretKeyDecryptFileStream(char* source, char* target, HCRYPTKEY key);
    char* CipherBinToBase64(std::uint32_t* outLength, char* data, std::uint32_t length, int pem);
    char* CipherBase64ToBin(std::uint32_t* outLength, char* text, std::uint32_t length, int pem);

protected:
    void FreeTemp();
    char* GetSystemErrorMessage(std::uint32_t code);

private:
    void Begin(bool releaseResult = true);
    // The nullptr_t return lets a method that returns char* record a failure and give null in one
    // statement, return Fail(code, text). Methods that return an integer need a return of their
    // own, since nullptr_t does not convert to one.
    std::nullptr_t Fail(std::uint32_t code, const char* text);
    char* Keep(const std::vector<unsigned char>& bytes, std::uint32_t* outLength);
    std::int32_t FileStream(char* source, char* target, HCRYPTKEY key, bool encrypt);

    // Pointer and length describe one buffer and must change together; binary results can contain
    // zero bytes, so the length cannot be recovered from the content.
    unsigned char* m_pbResult;
    std::uint32_t m_dwResultLen;
    char m_szSystemMessage[2048];
};
