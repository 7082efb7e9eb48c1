// authorityKeyIdentifier extension value: key identifier, authority certificate issuer and
// serial number, each written only when set.
#pragma once

#include "sealcodec/QOR_CertTypes.h"

class SEALCODEC_API C_QOR_AuthKeyID {
public:
    C_QOR_AuthKeyID();
    C_QOR_AuthKeyID(const C_QOR_AuthKeyID& other);
    C_QOR_AuthKeyID& operator=(const C_QOR_AuthKeyID& other);
    virtual ~C_QOR_AuthKeyID();

    long SetKeyID(buffer_struct* id);
    buffer_struct* GetKeyID();
    // The DER of a GeneralNames SEQUENCE.
    long SetCertIssuer(buffer_struct* issuer);
    buffer_struct* GetCertIssuer();
    // Magnitude bytes of the serial number.
    long SetAuthCertSN(buffer_struct* serial);
    buffer_struct* GetAuthCertSN();

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    buffer_struct* keyID;
    buffer_struct* certIssuer;
    buffer_struct* authCertSN;
    bool serialAsRead = false;  // a negative serial held as read (EncodeSerial)
};
