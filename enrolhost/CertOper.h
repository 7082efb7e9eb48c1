// The base of the CSP enrollment classes: one CSP context with its key handles, the certificate
// being installed with the rest of its chain, and the buffers through which a key pair from the
// key management centre passes into a container. Container operations, the key-pair import and
// certificate installation and removal. Every operation returns 0 or a Windows error code (or one
// of the small codes below); a failed CryptoAPI call is made once more under the call tracer and
// logged. The container worked on is always the one the caller names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "enrolhost/Certificate.h"
#include "enrolhost/DebugLog.h"
#include "windows.h"
#include "wincrypt.h"

namespace QORIPC {

// Small codes of the key-pair import and the certificate message.
constexpr uint32_t CERTOPER_E_BAD_KEY = 1;             // not the expected DER, or a number too wide
constexpr uint32_t CERTOPER_E_KEY_LENGTH = 0xFFFFFFFD;  // the elements do not end with the data
constexpr uint32_t CERTOPER_E_NO_CERT = 0xFFFFFFFF;     // no certificate to install
constexpr uint32_t CERTOPER_E_NO_CHAIN = 0xFFFFFFFC;    // the message holds no usable chain

class CCertOper {
public:
    CCertOper();
    CCertOper(const CCertOper&) = delete;
    CCertOper& operator=(const CCertOper&) = delete;

    // In the order of the interface: derived classes replace operations by position.
    virtual ~CCertOper();
    virtual uint32_t ChangePrivateKey(uint16_t bits, uint16_t keySpec, BOOL raw, uint16_t algorithm);
    virtual uint32_t CreateAcquireContext(const std::u16string& cspName, std::u16string& containerName, BOOL newName);
    virtual uint32_t DeleteAcquireContext(const std::u16string& cspName, const std::u16string& containerName);
    virtual uint32_t DeleteCertificate(const std::u16string& serial, uint16_t containerFlag);
    virtual uint32_t DeleteUSBCert(const std::u16string& cspName, const std::u16string& serialToKeep);
    virtual uint32_t GetCertFromP7B(const std::u16string& text);
    // Password form: the password encrypted to the temporary key, the key under MD5 -> RC4.
    virtual uint32_t GetDecryptPrivateKey(const std::u16string& encryptedPassword,
                                          const std::u16string& encryptedPrivateKey, uint16_t unused);
    // Session-key form: "RC4", "3DES" or "DES" wrapped to the temporary key; "SCB2" or decrypt 0
    // keep the encrypted key as it came.
    virtual uint32_t GetDecryptPrivateKey(const std::u16string& encryptedSessionKey,
                                          const std::u16string& sessionKeyType,
                                          const std::u16string& encryptedPrivateKey, BOOL decrypt);
    virtual uint32_t GetTempPublickey(const std::u16string& cspName, const std::u16string& containerName,
                                      uint16_t keySpec, std::u16string& publicKey);
    virtual uint32_t InstallCert(const std::u16string& cspName, const std::u16string& containerName, uint16_t keySpec);
    virtual uint32_t InstallRootCert(const std::u16string& cspName);
    virtual uint32_t OpenAcquireContext(const std::u16string& cspName, const std::u16string& containerName);
    virtual uint32_t UpdateCert(const std::u16string& cspName, const std::u16string& oldSerial,
                                const std::u16string& newCertificate, uint16_t keySpec, uint32_t overrideKeySpec);
    virtual uint32_t GetChainCerts(std::vector<enrolhost::CCertificate>& chain);
    virtual uint32_t GetInstalledCertSN(std::u16string& serial);
    virtual uint32_t installCertToIE(const std::u16string& cspName, const std::u16string& containerName,
                                     uint16_t keySpec, const BYTE* der, uint32_t length);
    virtual uint32_t installCertToUSBKEY(uint16_t keySpec, const BYTE* der, uint32_t length);

    uint32_t getCSPPrivateKey(const BYTE* der, uint32_t length, uint16_t bits, uint16_t keySpec);
    uint32_t rsaDecrypt(const std::u16string& encryptedPassword);

    // How ciphertext of a length is decrypted: pieces of 256 bytes, the last non-empty one final.
    struct DecryptPiece {
        uint32_t offset;
        uint32_t length;
        bool final;
    };
    static std::vector<DecryptPiece> PlanDecryptPieces(uint32_t length);

    enrolhost::CCertificate m_CertObj;
    std::vector<enrolhost::CCertificate> m_ChainCerts;
    std::u16string m_strCertSN;
    HCRYPTPROV m_hCryptProv = 0;
    HCRYPTKEY m_hCryptKey = 0;
    HCRYPTKEY m_hExchangeKey = 0;
    BYTE* m_pbPrivateKey = nullptr;
    uint32_t m_dwPrivateKeyLen = 0;
    uint32_t m_dwKeyBlobLen = 0;
    BYTE* m_pbKeyBlob = nullptr;
    BYTE* m_pbSessionKey = nullptr;
    uint32_t m_dwSessionKeyLen = 0;
    CDebugLog* m_pLog = nullptr;
    BOOL m_bExportable = 1;

protected:
    // Decrypts data piece by piece with the key; plaintext gathers what was decrypted before a
    // failure too. 0 or the failed piece's error (logged with failureFormat).
    uint32_t DecryptInPieces(HCRYPTKEY key, const BYTE* data, uint32_t length, std::vector<BYTE>& plaintext,
                             const char* failureFormat, const char* function);
    // Keeps bytes in a new block of the local heap; false when none can be had.
    static bool KeepBlock(BYTE*& block, uint32_t& blockLength, const BYTE* data, uint32_t length);
    // Wipes and frees a block of the local heap.
    static void FreeBlock(BYTE*& block, uint32_t length);
};

}  // namespace QORIPC
