// The DER RSA public key of a certificate decoded by the platform into a 1024-bit PUBLICKEYBLOB
// record (148 bytes): header values and the modulus, least significant byte first; failures go to
// a CQV_Error holder.
#pragma once

#include "cryptoClass/QV_KeyBlobHolder.h"

#include <cstdint>
#include <string>

class CQV_PublicKey {
public:
#pragma pack(push, 1)
    struct _PublicKeyBlobStruc {
        std::uint8_t bType;
        std::uint8_t bVersion;
        std::uint16_t reserved;
        std::uint32_t aiKeyAlg;
        std::uint32_t magic;
        std::uint32_t bitlen;
        std::uint32_t pubexp;
        std::uint8_t modulus[128];
    };
#pragma pack(pop)
    static_assert(sizeof(_PublicKeyBlobStruc) == 148, "1024-bit public-key blob layout");

    CQV_PublicKey();
    CQV_PublicKey(const CQV_PublicKey& other);
    CQV_PublicKey& operator=(const CQV_PublicKey& other);
    virtual ~CQV_PublicKey();

    // 0 or the holder's code. A key of another bit length than 1024 is refused with -6001.
    std::uint32_t Decode(unsigned char* der, std::uint32_t length);
    std::uint32_t GetPublicKeyAlg();
    std::uint32_t GetPublicKeybitLen();
    std::uint32_t GetPublicKeyExponent();
    char* GetPublicKeyModulus(std::uint32_t* outLength);
    _PublicKeyBlobStruc* GetPublicKeyStru();
    void SetPublicKey(_PublicKeyBlobStruc& blob);
    void SetErrorPtr(CQV_Error* holder);
    void SetShowError(std::int32_t mode);
    std::uint32_t GetErrorCode();
    std::string GetErrorMessage();

protected:
    void FreeTemp();
    void FreePublicKey();
    void NewError();
    void FreeError();

private:
    _PublicKeyBlobStruc m_Record;
    unsigned char* m_pbPublic;
    std::uint32_t m_dwPublicLen;
    QV_KeyBlobHolder m_Error;
    unsigned char* m_pbTemp;
    std::uint32_t m_dwTempLen;
};
