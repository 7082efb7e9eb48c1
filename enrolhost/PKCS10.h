// PKCS#10 requests signed in a CSP: with a new key pair in a named container, with the key pair of
// a certificate in the user's "MY" store (kept, or replaced by a new one in the same container),
// or for the certificate of a serial number. The result is the Base64 of the DER request.
#pragma once

#include <cstdint>
#include <string>

#include "enrolhost/DebugLog.h"
#include "windows.h"
#include "wincrypt.h"

namespace QORIPC {

class CPKCS10 {
public:
    CPKCS10();
    virtual ~CPKCS10();
    CPKCS10(const CPKCS10&) = delete;
    CPKCS10& operator=(const CPKCS10&) = delete;

    // signatureChoice 1: sha1WithRSAEncryption; any other: the SHA-1 identifier 1.3.14.3.2.26.
    uint32_t CreateP10Req(const std::u16string& cspName, const std::u16string& subject,
                          const std::u16string& containerName, uint16_t keySpec, uint16_t keyLength,
                          const std::u16string& templateName, uint8_t signatureChoice, std::u16string& request);
    // mode 0 keeps the certificate's key pair, mode 1 makes a new one in its container.
    uint32_t CreateP10Req(const std::u16string& certBase64, const std::u16string& subject, uint16_t keyLength,
                          uint16_t keySpec, uint8_t mode, std::u16string& cspName, std::u16string& containerName,
                          std::u16string& request);
    uint32_t FindPKCS10(const std::u16string& subject, const std::u16string& certSN, std::u16string& cspName,
                        std::u16string& containerName, std::u16string& request);
    // Nonzero on success; the last error tells why not.
    BOOL genKeyPair(HCRYPTPROV prov, uint16_t keyLength, uint16_t keySpec, HCRYPTKEY& key);
    uint32_t addTemplateToRequest(CERT_REQUEST_INFO& info, const std::u16string& templateName, CRYPT_ATTRIBUTE& attribute);

    uint8_t m_bGenKey = 1;
    HCRYPTPROV m_hCryptProv = 0;
    HCRYPTKEY m_hCryptKey = 0;
    CDebugLog* m_pLog = nullptr;
    BOOL m_bExportable = 1;
};

}  // namespace QORIPC
