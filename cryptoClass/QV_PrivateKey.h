// A 1024-bit RSA PRIVATEKEYBLOB (596 bytes) taken apart into its header values and numbers,
// least significant byte first as the blob keeps them; failures go to a CQV_Error holder.
#pragma once

#include "cryptoClass/QV_KeyBlobHolder.h"

#include <cstdint>
#include <string>

class CQV_PrivateKey {
public:
#pragma pack(push, 1)
    struct _PrivateKeyBlobStruc {
        std::uint8_t bType;
        std::uint8_t bVersion;
        std::uint16_t reserved;
        std::uint32_t aiKeyAlg;
        std::uint32_t magic;
        std::uint32_t bitlen;
        std::uint32_t pubexp;
        std::uint8_t modulus[128];
        std::uint8_t prime1[64];
        std::uint8_t prime2[64];
        std::uint8_t exponent1[64];
        std::uint8_t exponent2[64];
        std::uint8_t coefficient[64];
        std::uint8_t privateExponent[128];
    };
#pragma pack(pop)
    static_assert(sizeof(_PrivateKeyBlobStruc) == 596, "1024-bit private-key blob layout");

    CQV_PrivateKey();
    CQV_PrivateKey(const CQV_PrivateKey& other);
    CQV_PrivateKey& operator=(const CQV_PrivateKey& other);
    virtual ~CQV_PrivateKey();

    // 0 or the holder's code. Input shorter than 596 bytes, or of another bit length, is refused
    // with -6001.
    std::uint32_t Decode(unsigned char* blob, std::uint32_t length);
    std::uint32_t GetPublicKeyAlg();
    std::uint32_t GetPublicKeybitLen();
    std::uint32_t GetPublicKeyExponent();
    char* GetPublicKeyModulus(std::uint32_t* outLength);
    char* GetPrivateKeyPrime1(std::uint32_t* outLength);
    char* GetPrivateKeyPrime2(std::uint32_t* outLength);
    char* GetPrivateKeyExponent1(std::uint32_t* outLength);
    char* GetPrivateKeyExponent2(std::uint32_t* outLength);
    char* GetPrivateKeyCoefficient(std::uint32_t* outLength);
    char* GetPrivateExponent(std::uint32_t* outLength);
    _PrivateKeyBlobStruc* GetPrivateKeyStru();
    void SetPrivateKey(_PrivateKeyBlobStruc& blob);
    void SetErrorPtr(CQV_Error* holder);
    void SetShowError(std::int32_t mode);
    std::uint32_t GetErrorCode();
    std::string GetErrorMessage();

protected:
    void FreeTemp();
    void FreePublicKey();
    void FreePrivateKey();
    void NewError();
    void FreeError();

private:
    _PrivateKeyBlobStruc m_Record;
    unsigned char* m_pbPrivate;
    std::uint32_t m_dwPrivateLen;
    unsigned char* m_pbPublic;
    std::uint32_t m_dwPublicLen;
    QV_KeyBlobHolder m_Error;
    unsigned char* m_pbTemp;
    std::uint32_t m_dwTempLen;
};
