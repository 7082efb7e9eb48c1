// One session key set up from a cipher OID (random, or derived from a key text with SHA-1),
// optionally in the provider of a certificate's private key; exported and imported as a key blob.
#pragma once

#include "cryptoClass/QV_Key.h"

#include <cstdint>
#include <string>

class CQV_SymKeyApp : public CQV_Key {
public:
    CQV_SymKeyApp();
    CQV_SymKeyApp(const CQV_SymKeyApp& other);
    CQV_SymKeyApp& operator=(const CQV_SymKeyApp& other);
    virtual ~CQV_SymKeyApp();

    // mode 1: the default provider; any other value: the certificate's provider. The PIN is
    // used for this call only.
    std::int32_t SymCipherInit(const char* keyText, const char* cipherOid, PCCERT_CONTEXT cert, std::int32_t mode,
                               const char* pin);
    // SIMPLEBLOB for the certificate's container key when one is held, else PLAINTEXTKEYBLOB.
    char* SymExportKey(std::uint32_t* outLength);
    std::int32_t SymImportKey(const char* blob, std::uint32_t length, PCCERT_CONTEXT cert, const char* pin);
    // Non-zero once a set-up or an import has given the object its key.
    int IsInitialised() const { return m_bInitialised; }

private:
    // After a set-up or import: the new key replaces the previous one, or the previous one stays.
    void KeepOrRestore(HCRYPTKEY previous, bool replaced);

    int m_bInitialised;
    std::int32_t m_nMode;
    PCCERT_CONTEXT m_pCert;
    std::string m_strKeyText;
    ALG_ID m_dwCipherAlg;
    ALG_ID m_dwHashAlg;
};
