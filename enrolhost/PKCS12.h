// PFX export of a certificate just installed in a software CSP: its chain without key-provider
// information and the certificate with its private key under a password, as Base64; the
// certificate leaves the user's "MY" store afterwards (the caller deletes the key container).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "enrolhost/Certificate.h"
#include "enrolhost/DebugLog.h"

namespace QORIPC {

class CPKCS12 {
public:
    CPKCS12();
    virtual ~CPKCS12();
    CPKCS12(const CPKCS12&) = delete;
    CPKCS12& operator=(const CPKCS12&) = delete;

    // keySpec is not used by the export.
    uint32_t CreatePFX(std::vector<enrolhost::CCertificate>& chainCerts, const std::u16string& certSN,
                       const std::u16string& password, uint16_t keySpec, std::u16string& pfx);

    CDebugLog* m_pLog = nullptr;
};

}  // namespace QORIPC
