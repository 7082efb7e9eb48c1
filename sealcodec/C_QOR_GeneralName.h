// One X.509 GeneralName (e-mail, DNS name, URI, IP address, directory name or otherName) and a
// GeneralNames list of up to ten ready DER items.
#pragma once

#include "sealcodec/QOR_CertTypes.h"

constexpr int QOR_GENERALNAME_MAX = 10;

class SEALCODEC_API C_QOR_GeneralName {
public:
    C_QOR_GeneralName();
    C_QOR_GeneralName(const C_QOR_GeneralName& other);
    C_QOR_GeneralName& operator=(const C_QOR_GeneralName& other);
    virtual ~C_QOR_GeneralName();

    // 1 rfc822Name, 2 dNSName, 4 directoryName, 6 URI, 7 iPAddress, 8 otherName; -2 otherwise.
    long SetType(long type);
    long GetType();
    long SetName(buffer_struct* name);
    buffer_struct* GetName();
    long SetOtherName(otherName_st2* other);
    otherName_st2* GetOthername();

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    void Clear();
    void CopyFrom(const C_QOR_GeneralName& other);
    buffer_struct** Holder(long type);

    long type;
    buffer_struct* rfc822Name;
    buffer_struct* dNSName;
    buffer_struct* URI;
    buffer_struct* iPAddress;
    buffer_struct* directoryName;
    otherName_st2* otherName;
};

class SEALCODEC_API C_QOR_GeneralName_s {
public:
    C_QOR_GeneralName_s();
    C_QOR_GeneralName_s(const C_QOR_GeneralName_s& other);
    C_QOR_GeneralName_s& operator=(const C_QOR_GeneralName_s& other);
    virtual ~C_QOR_GeneralName_s();

    long GetGeneralNameCount();
    // The DER of one GeneralName, as C_QOR_GeneralName::Encode makes it.
    long AddGeneralName(buffer_struct* name);
    buffer_struct* GetGeneralName(long index);

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    void Clear();

    long count;
    buffer_struct* items[QOR_GENERALNAME_MAX];
};

// subjectAltName / issuerAltName value: a GeneralNames list.
class SEALCODEC_API C_QOR_AltName : public C_QOR_GeneralName_s {
public:
    C_QOR_AltName();
    C_QOR_AltName(const C_QOR_AltName& other);
    C_QOR_AltName& operator=(const C_QOR_AltName& other);
    ~C_QOR_AltName() override;
};

// certificateIssuer CRL entry extension value: a GeneralNames list.
class SEALCODEC_API C_QOR_CRLEntry_CERTISSUER : public C_QOR_GeneralName_s {
public:
    C_QOR_CRLEntry_CERTISSUER();
    C_QOR_CRLEntry_CERTISSUER(const C_QOR_CRLEntry_CERTISSUER& other);
    C_QOR_CRLEntry_CERTISSUER& operator=(const C_QOR_CRLEntry_CERTISSUER& other);
    ~C_QOR_CRLEntry_CERTISSUER() override;
};
