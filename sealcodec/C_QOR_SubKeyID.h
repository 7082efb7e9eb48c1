// Small extension values: the subject key identifier (2.5.29.14), the certificate template name
// carried as a BMPString, and one whole extension of any identifier (C_QOR_SELFDEFEXT).
#pragma once

#include "sealcodec/QOR_CertTypes.h"

// SubjectKeyIdentifier ::= OCTET STRING
class SEALCODEC_API C_QOR_SubKeyID {
public:
    C_QOR_SubKeyID();
    C_QOR_SubKeyID(const C_QOR_SubKeyID& other);
    C_QOR_SubKeyID& operator=(const C_QOR_SubKeyID& other);
    virtual ~C_QOR_SubKeyID();

    long SetKeyID(buffer_struct* id);
    buffer_struct* GetKeyID();

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    buffer_struct* keyID;
};

// A template name: each byte b of the name is the UCS-2 unit 00 b of a BMPString.
class SEALCODEC_API C_QOR_TemplateName {
public:
    C_QOR_TemplateName();
    C_QOR_TemplateName(const C_QOR_TemplateName& other);
    C_QOR_TemplateName& operator=(const C_QOR_TemplateName& other);
    virtual ~C_QOR_TemplateName();

    long SetName(unsigned char* data, long len);
    buffer_struct* GetName();

    long Encode(unsigned char* out);
    long Decode(unsigned char* der, long len);  // arguments in this order

private:
    buffer_struct* name;
};

// Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
class SEALCODEC_API C_QOR_SELFDEFEXT {
public:
    C_QOR_SELFDEFEXT();
    C_QOR_SELFDEFEXT(const C_QOR_SELFDEFEXT& other);
    C_QOR_SELFDEFEXT& operator=(const C_QOR_SELFDEFEXT& other);
    virtual ~C_QOR_SELFDEFEXT();

    long SetExt(selfdefext_struct* ext);
    selfdefext_struct* GetExt();

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    selfdefext_struct* ext;
};
