// The DER RSA public key of a certificate (its subject-public-key bit string) decoded by the
// platform into a public-key blob of the 2048-bit layout, with its algorithm, bit length,
// exponent and modulus.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
// PUBLICKEYBLOB of a key of up to 2048 bits (276 bytes); numbers least significant byte first.
struct _PublicKeyBlobStruc {
    std::uint8_t bType;
    std::uint8_t bVersion;
    std::uint16_t reserved;
    std::uint32_t aiKeyAlg;
    std::uint32_t magic;
    std::uint32_t bitlen;
    std::uint32_t pubexp;
    std::uint8_t modulus[256];
};

// PRIVATEKEYBLOB of a 2048-bit key (1172 bytes).
struct _PrivateKeyBlobStruc {
    std::uint8_t bType;
    std::uint8_t bVersion;
    std::uint16_t reserved;
    std::uint32_t aiKeyAlg;
    std::uint32_t magic;
    std::uint32_t bitlen;
    std::uint32_t pubexp;
    std::uint8_t modulus[256];
    std::uint8_t prime1[128];
    std::uint8_t prime2[128];
    std::uint8_t exponent1[128];
    std::uint8_t exponent2[128];
    std::uint8_t coefficient[128];
    std::uint8_t privateExponent[256];
};
#pragma pack(pop)
static_assert(sizeof(_PublicKeyBlobStruc) == 276, "public-key blob layout");
static_assert(sizeof(_PrivateKeyBlobStruc) == 1172, "private-key blob layout");

class stdPublicKey {
public:
    stdPublicKey();
    stdPublicKey(const stdPublicKey& other);
    stdPublicKey& operator=(const stdPublicKey& other);
    virtual ~stdPublicKey();

    // 0 or the error code. A key longer than 2048 bits does not fit the blob: -6001.
    std::int32_t Decode(unsigned char* der, std::uint32_t length);
    void SetPublicKey(_PublicKeyBlobStruc& blob);
    _PublicKeyBlobStruc* GetPublicKeyStru();
    std::uint32_t GetPublicKeyAlg();
    std::uint32_t GetPublicKeybitLen();
    std::uint32_t GetPublicKeyExponent();
    char* GetPublicKeyModulus(std::uint32_t* outLength);
    std::uint32_t GetErrorCode();

protected:
    void FreeTemp();
    void FreePublicKey();

private:
    unsigned char* m_pbDecode;
    std::uint32_t m_dwDecodeLen;
    std::uint32_t m_dwErrorCode;
    _PublicKeyBlobStruc m_Blob;
    unsigned char* m_pbCopy;
    std::uint32_t m_dwCopyLen;
};
