// The two certificate installers of an enrollment. The encryption-certificate installer imports
// the key pair that came from the key management centre (a PRIVATEKEYBLOB made by
// ChangePrivateKey) into the opened container before the certificate goes in; on a vendor's CSP
// that key pair is never exportable. The signing-certificate installer takes the key pair the
// request was made with from the container before writing the certificate onto a vendor's key.
#pragma once

#include "enrolhost/CertOper.h"

namespace QORIPC {

class CEncCertOper : public CCertOper {
public:
    CEncCertOper();
    ~CEncCertOper() override;
    uint32_t installCertToIE(const std::u16string& cspName, const std::u16string& containerName, uint16_t keySpec,
                             const BYTE* der, uint32_t length) override;
    uint32_t installCertToUSBKEY(uint16_t keySpec, const BYTE* der, uint32_t length) override;
};

class CSignCertOper : public CCertOper {
public:
    CSignCertOper();
    ~CSignCertOper() override;
    uint32_t installCertToUSBKEY(uint16_t keySpec, const BYTE* der, uint32_t length) override;
};

}  // namespace QORIPC
