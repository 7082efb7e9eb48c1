// WTLS certificates of the WAP security layer, in their compact binary form: the to-be-signed part
// field by field (C_QOR_WTLSCertInfo) and the whole certificate as to-be-signed bytes and signature
// (C_QOR_WTLSCert). Only RSA keys are carried.
#pragma once

#include "sealcodec/QOR_CertTypes.h"

class SEALCODEC_API C_QOR_WTLSCertInfo {
public:
    C_QOR_WTLSCertInfo();
    C_QOR_WTLSCertInfo(const C_QOR_WTLSCertInfo& other);
    C_QOR_WTLSCertInfo& operator=(const C_QOR_WTLSCertInfo& other);
    virtual ~C_QOR_WTLSCertInfo();

    long SetPublicKey(key_struct* key);  // type 1 (RSA) only; -2 for other codes
    long SetValidity(validity_struct* validity);
    long SetIssuer(buffer_struct* name);
    long SetSubject(buffer_struct* name);
    long SetIssuerCharSet(long charSet);  // 4 or 99; other values are ignored
    long SetSubjectCharSet(long charSet);
    // The format fixes these: the setters accept their argument and change nothing.
    long SetVersion(long version);
    long SetSignAlgo(long code);
    long SetIssuerType(long type);
    long SetSubjectType(long type);

    key_struct* GetPublicKey();
    validity_struct* GetValidity();
    buffer_struct* GetIssuer();
    buffer_struct* GetSubject();
    long GetVersion();
    long GetSignAlgo();
    long GetIssuerType();
    long GetSubjectType();
    long GetIssuerCharSet();
    long GetSubjectCharSet();

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* data);

private:
    void Clear();
    void CopyFrom(const C_QOR_WTLSCertInfo& other);

    int32_t version;
    int32_t signAlgo;
    unsigned char issuerType;
    int32_t issuerCharSet;
    buffer_struct* issuer;
    unsigned char subjectType;
    int32_t subjectCharSet;
    buffer_struct* subject;
    validity_struct* validity;
    key_struct* publicKey;
};

class SEALCODEC_API C_QOR_WTLSCert {
public:
    C_QOR_WTLSCert();
    C_QOR_WTLSCert(const C_QOR_WTLSCert& other);
    C_QOR_WTLSCert& operator=(const C_QOR_WTLSCert& other);
    virtual ~C_QOR_WTLSCert();

    long SetWTLSCertInfo(buffer_struct* tbs);
    long SetWTLSSigned(buffer_struct* signature);
    long SetSignAlgo(long code);  // changes nothing
    buffer_struct* GetWTLSCertInfo();
    buffer_struct* GetWTLSSigned();
    long GetSignAlgo();

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* data);

private:
    int32_t signAlgo;
    buffer_struct* certInfo;
    buffer_struct* signature;
};
