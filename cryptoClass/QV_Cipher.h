// The older operation class: digests, signatures, HMACs, RSA and session-key encryption and
// Base64, reporting through a C_VORT_Error holder (its own, or one the caller attaches) and
// taking session keys as CQV_Key objects.
#pragma once

#include "cryptoClass/QV_CipherEngine.h"
#include "cryptoClass/QV_Key.h"
#include "cryptoClass/VORT_Error.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CQV_Cipher {
public:
    CQV_Cipher();
    // A copy gets its own result buffer and borrows the holder.
    CQV_Cipher(const CQV_Cipher& other);
    CQV_Cipher& operator=(const CQV_Cipher& other);
    virtual ~CQV_Cipher();

    void NewError();
    void FreeError();
    void SetErrorPtr(C_VORT_Error* holder);
    void SetShowError(std::int32_t mode);
    std::int32_t GetErrorCode();
    std::string GetErrorMessage();
    void FreeTemp();

    char* GenerateDigest(std::uint32_t* outLength, char* data, std::uint32_t length, const char* oid,
                         PCCERT_CONTEXT cert);
    std::int32_t VerifyDigest(char* data, std::uint32_t length, char* digest, std::uint32_t digestLength,
                              const char* oid);
    char* GenerateSign(std::uint32_t* outLength, char* data, std::uint32_t length, PCCERT_CONTEXT cert,
                       const char* oid);
    std::int32_t VerifySign(char* data, std::uint32_t length, char* signature, std::uint32_t signatureLength,
                            PCCERT_CONTEXT cert, const char* oid);
    char* GenerateSignFromHash(std::uint32_t* outLength, char* hash, std::uint32_t length, PCCERT_CONTEXT cert,
                               const char* oid);
    std::int32_t VerifySignFromHash(char* hash, std::uint32_t length, char* signature, std::uint32_t signatureLength,
                                    PCCERT_CONTEXT cert, const char* oid);
    char* GenerateMac(std::uint32_t* outLength, char* data, std::uint32_t length, CQV_Key* key, const char* oid);
    std::int32_t VerifyMac(char* data, std::uint32_t length, char* mac, std::uint32_t macLength, CQV_Key* key,
                           const char* oid);
    char* PublicKeyEncryptData(std::uint32_t* outLength, char* data, std::uint32_t length, PCCERT_CONTEXT cert);
    char* PrivateKeyDecryptData(std::uint32_t* outLength, char* data, std::uint32_t length, PCCERT_CONTEXT cert);
    char* SecretKeyEncryptDataOne(std::uint32_t* outLength, char* data, std::uint32_t length, CQV_Key* key);
    char* SecretKeyDecryptDataOne(std::uint32_t* outLength, char* data, std::uint32_t length, CQV_Key* key);
    char* SecretKeyEncryptData(std::uint32_t* outLength, char* data, std::uint32_t length, CQV_Key* key);
    char* SecretKeyDecryptData(std::uint32_t* outLength, char* data, std::uint32_t length, CQV_Key* key);
    // SecretKeyEncryptData / SecretKeyDecryptData over data that comes in pieces (length bytes in
    // all), each result piece handed to the sink as it is made: the same chunks, results, texts
    // and codes. Begin gives null, Add and Finish false, on a failure they recorded; a sink's false
    // stops Add or Finish unrecorded (the sink's owner says why).
    std::unique_ptr<qvcipher::SymChunks> SecretKeyCryptBegin(bool encrypt, std::uint64_t length, CQV_Key* key);
    bool SecretKeyCryptAdd(qvcipher::SymChunks& chunks, bool encrypt, const unsigned char* data, std::size_t length,
                           const qvcipher::SymChunks::Sink& sink);
    bool SecretKeyCryptFinish(qvcipher::SymChunks& chunks, bool encrypt, const qvcipher::SymChunks::Sink& sink);
    char* CipherBinToBase64(std::uint32_t* outLength, char* data, std::uint32_t length, int pem);
    char* CipherBase64ToBin(std::uint32_t* outLength, char* text, std::uint32_t length, int pem);

private:
    void Begin(bool releaseResult = true);
    std::int32_t User(const char* text, std::uint32_t code);
    std::int32_t System(const char* text, std::uint32_t code);
    char* Keep(const std::vector<unsigned char>& bytes, std::uint32_t* outLength);

    C_VORT_Error* m_pError;
    int m_bOwnError;
    unsigned char* m_pbResult;
    std::uint32_t m_dwResultLen;
};
