// PKCS#10 certification requests: the to-be-signed request info (C_QOR_CertReqInfo) and the
// signed request as its three parts (C_QOR_CertReq). The caller signs the request info DER.
#pragma once

#include "sealcodec/QOR_CertTypes.h"

constexpr int QOR_REQ_MAX_ATTRS = 16;

class SEALCODEC_API C_QOR_CertReqInfo {
public:
    C_QOR_CertReqInfo();
    C_QOR_CertReqInfo(const C_QOR_CertReqInfo& other);
    C_QOR_CertReqInfo& operator=(const C_QOR_CertReqInfo& other);
    virtual ~C_QOR_CertReqInfo();

    long SetVersion(long version);  // the version stays 0; only a decoded request carries another
    long GetVersion();
    // Chooses the public-key identifier of a key of the 4096 family; not written itself.
    long SetSignAlgo(long code);
    long GetSignAlgo();
    long SetName(buffer_struct* name);
    buffer_struct* GetName();
    long SetPublicKey(key_struct* key, int flag);
    key_struct* GetPublicKey();
    // Codes 1 challengePassword, 2 unstructuredName, 3 unstructuredAddress, 4 and 5.
    long AddAttribute(attribute_struct* attr);
    long GetAttrCount();
    attribute_struct* GetAttribute(long index);

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    void Clear();
    void CopyFrom(const C_QOR_CertReqInfo& other);

    int32_t version;
    buffer_struct* subject;
    int32_t signAlgo;
    int32_t publicKeyFlag;
    key_struct* publicKey;
    int32_t attrCount;
    attribute_struct* attrs[QOR_REQ_MAX_ATTRS];
    // The DER of each attribute read in a form that leaves its record without a value (values in
    // a SET OF, as standard requests carry them); written back unchanged.
    buffer_struct* rawAttrs[QOR_REQ_MAX_ATTRS];
};

class SEALCODEC_API C_QOR_CertReq {
public:
    C_QOR_CertReq();
    C_QOR_CertReq(const C_QOR_CertReq& other);
    C_QOR_CertReq& operator=(const C_QOR_CertReq& other);
    virtual ~C_QOR_CertReq();

    long SetSignAlgo(long code);
    long GetSignAlgo();
    long SetCertReqInfo(buffer_struct* info);
    buffer_struct* GetCertReqInfo();
    long SetSigned(buffer_struct* signature);
    buffer_struct* GetSigned();

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    int32_t signAlgo;
    buffer_struct* certReqInfo;
    buffer_struct* signature;
};
