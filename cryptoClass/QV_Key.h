// One provider context and three key handles (a generated key pair, a user key, a session key)
// and the operations that fill them: RSA key pairs, certificate keys, imported public keys and
// key blobs, random and password-derived session keys; provider reports and key parameters.
#pragma once

#include "cryptoClass/QV_BaseKey.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>

class CQV_Key : public CQV_BaseKey {
public:
    // The key parameter record that GetKeyParamInfo fills.
    struct KeyParamRecord {
        std::uint32_t algId, blockLen, keyLen, padding, mode, modeBits;
        unsigned char iv[256];
        std::uint32_t ivLen;
        unsigned char salt[256];
        std::uint32_t saltLen;
    };

    CQV_Key();
    // A copy shares nothing: it holds no handles (the original keeps and destroys its own).
    CQV_Key(const CQV_Key& other);
    CQV_Key& operator=(const CQV_Key& other);
    virtual ~CQV_Key();

    int FreeInsideProvider();
    int SetProviderPtr(HCRYPTPROV provider);
    std::int32_t GetProviderHandle(HCRYPTPROV* outProvider, const char* container, const char* providerName,
                                   std::uint32_t flags, std::uint32_t providerType);
    std::int32_t GetProvider(const char* providerName, const char* container);
    std::int32_t GetProvider(PCCERT_CONTEXT cert);

    std::int32_t GetCertRsaKey(PCCERT_CONTEXT cert, HCRYPTKEY* outKey);
    std::int32_t GetUserKey(HCRYPTPROV provider, std::uint32_t keySpec, HCRYPTKEY* outKey);
    std::int32_t ImportPublicKeyData(HCRYPTPROV provider, std::uint32_t flags, unsigned char* data, std::uint32_t length);
    std::int32_t CreatePublicKeyHandleFromCert(HCRYPTKEY* outKey, HCRYPTPROV* outProvider, PCCERT_CONTEXT cert,
                                               const char* providerName, const char* container);
    std::int32_t CreatePublicKeyHandleFromCert(HCRYPTKEY* outKey, HCRYPTPROV* outProvider, unsigned char* data,
                                               std::uint32_t length, const char* providerName, const char* container);
    std::int32_t CreateRsaKey(const char* providerName, const char* container, ALG_ID algId, std::uint32_t flags,
                              const char* pin);

    std::int32_t ImportSymKeyData(HCRYPTPROV provider, HCRYPTKEY exchangeKey, std::uint32_t flags, unsigned char* data,
                                  std::uint32_t length);
    std::int32_t CreateTempSymKey(ALG_ID algId, std::uint32_t flags, const char* providerName, const char* container);
    std::int32_t CreateTempSymKey(const char* oid, std::uint32_t flags, const char* providerName, const char* container);
    std::int32_t CreateSymKey(ALG_ID algId, std::uint32_t flags, PCCERT_CONTEXT cert, const char* pin,
                              const char* providerName, const char* container);
    std::int32_t CreateSymKey(const char* oid, std::uint32_t flags, PCCERT_CONTEXT cert, const char* pin,
                              const char* providerName, const char* container);
    std::int32_t CreateTempPBESymKey(const unsigned char* password, std::uint32_t length, ALG_ID cipherAlg,
                                     ALG_ID hashAlg, std::uint32_t flags, const char* providerName,
                                     const char* container);
    std::int32_t CreateTempPBESymKey(const unsigned char* password, std::uint32_t length, const char* cipherOid,
                                     const char* hashOid, std::uint32_t flags, const char* providerName,
                                     const char* container);
    std::int32_t CreatePBESymKey(const unsigned char* password, std::uint32_t length, ALG_ID cipherAlg, ALG_ID hashAlg,
                                 std::uint32_t flags, PCCERT_CONTEXT cert, const char* pin, const char* providerName,
                                 const char* container);
    std::int32_t CreatePBESymKey(const unsigned char* password, std::uint32_t length, const char* cipherOid,
                                 const char* hashOid, std::uint32_t flags, PCCERT_CONTEXT cert, const char* pin,
                                 const char* providerName, const char* container);
    std::int32_t CreatePBESymKey_WithHash(const unsigned char* digest, std::uint32_t length, ALG_ID cipherAlg,
                                          ALG_ID hashAlg, std::uint32_t flags, PCCERT_CONTEXT cert, const char* pin,
                                          const char* providerName, const char* container);
    std::int32_t CreatePBESymKey_WithHash(const unsigned char* digest, std::uint32_t length, const char* cipherOid,
                                          const char* hashOid, std::uint32_t flags, PCCERT_CONTEXT cert,
                                          const char* pin, const char* providerName, const char* container);

    char* GetProviderParam(HCRYPTPROV provider, std::uint32_t* outLength, std::uint32_t param);
    char* GetProviderParamFromCert(PCCERT_CONTEXT cert, std::uint32_t* outLength, std::uint32_t param);
    int GetKeyParamInfo(HCRYPTKEY key);
    void FreeKeyParam();
    std::int32_t CompareProviderAlgo(HCRYPTPROV provider, ALG_ID algId);
    std::int32_t CompareProviderAlgo(HCRYPTPROV provider, const char* oid);

    // Read by the cipher class and the session-key class.
    std::uint32_t m_dwKeySpec;
    int m_bOwnProvider;
    HCRYPTPROV m_hProv;
    HCRYPTKEY m_hKeyPair;
    HCRYPTKEY m_hUserKey;
    HCRYPTKEY m_hSessionKey;
    std::string m_strProviderName;
    KeyParamRecord m_KeyParam;

protected:
    enum class Pbe { Temp, Cert, CertHash };
    std::int32_t CreatePbe(Pbe kind, const unsigned char* bytes, std::uint32_t length, ALG_ID cipherAlg,
                           ALG_ID hashAlg, std::uint32_t flags, PCCERT_CONTEXT cert, const char* pin,
                           const char* providerName, const char* container);
    std::int32_t CreatePbeOid(Pbe kind, const unsigned char* bytes, std::uint32_t length, const char* cipherOid,
                              const char* hashOid, std::uint32_t flags, PCCERT_CONTEXT cert, const char* pin,
                              const char* providerName, const char* container);
    std::int32_t CreateRandom(ALG_ID algId, std::uint32_t flags, PCCERT_CONTEXT cert, const char* pin,
                              const char* providerName, const char* container, bool withCert);
    // Destroys the user and session keys and lets go of the context.
    void ReleaseSessionState();
    bool AcquireOpenOrCreate(const char* providerName, const char* container);
    bool AcquireVerifyOrCreate(const char* providerName, const char* container);
    // Steps of opening a certificate's key; 0, or 1 when the provider, 2 when the key failed.
    int OpenCertKey(PCCERT_CONTEXT cert, const char* pin);
    // GetProvider (certificate) and GetCertRsaKey: keyText is the failure text of the key step.
    std::int32_t OpenCertificateKey(PCCERT_CONTEXT cert, const char* keyText);
    // Releases the context after a failure without losing the failed call's code.
    std::int32_t FailAndRelease(const char* text, bool destroySession);
};
