// X.509 certificates field by field: the to-be-signed part (C_QOR_CertInfo), the signed
// certificate as its three parts (C_QOR_Cert) and the key record coder (C_QOR_KEY). The library
// neither signs nor verifies: the caller signs the DER of the to-be-signed part.
#pragma once

#include "sealcodec/QOR_CertTypes.h"

constexpr int QOR_CERT_MAX_EXTS = 16;

class SEALCODEC_API C_QOR_CertInfo {
public:
    C_QOR_CertInfo();
    C_QOR_CertInfo(const C_QOR_CertInfo& other);
    C_QOR_CertInfo& operator=(const C_QOR_CertInfo& other);
    virtual ~C_QOR_CertInfo();

    long SetVersion(long version);  // 0, 1 or 2; -5 otherwise
    long GetVersion();
    long SetSignAlgo(long code);
    long GetSignAlgo();
    long SetSerialNumber(buffer_struct* serial);
    buffer_struct* GetSerialNumber();
    long SetIssuer(buffer_struct* name);
    buffer_struct* GetIssuer();
    long SetSubject(buffer_struct* name);
    buffer_struct* GetSubject();
    long SetValidity(validity_struct* validity);
    validity_struct* GetValidity();
    long SetPublicKey(key_struct* key, int flag);
    key_struct* GetPublickey(long* flag);
    // Unique identifiers exist from version 2 (value 1) on: -8 before.
    long SetIssuerUID(buffer_struct* uid);
    long SetSubjectUID(buffer_struct* uid);
    buffer_struct* GetIssuerUID();
    buffer_struct* GetSubjectUID();
    // Asking for the counts makes the certificate version 3 (value 2), the one that has extensions.
    long GetExsCount();
    long AddExsion(certextension_struct* ext);
    certextension_struct* GetExsion(long index);
    long GetSelfExtCont();
    long AddSelfExt(selfdefext_struct* ext);
    selfdefext_struct* GetSelfExt(long index);

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    void Clear();
    void CopyFrom(const C_QOR_CertInfo& other);
    void ClearExtensions();

    int32_t version;
    int32_t signAlgo;
    int32_t publicKeyFlag;
    buffer_struct* serialNumber;
    bool serialAsRead = false;  // a negative serial held as read (EncodeSerial)
    buffer_struct* issuer;
    buffer_struct* subject;
    validity_struct* validity;
    key_struct* publicKey;
    buffer_struct* issuerUID;
    buffer_struct* subjectUID;
    int32_t extCount;
    certextension_struct* exts[QOR_CERT_MAX_EXTS];
    int32_t selfExtCount;
    selfdefext_struct* selfExts[QOR_CERT_MAX_EXTS];
};

class SEALCODEC_API C_QOR_Cert {
public:
    C_QOR_Cert();
    C_QOR_Cert(const C_QOR_Cert& other);
    C_QOR_Cert& operator=(const C_QOR_Cert& other);
    virtual ~C_QOR_Cert();

    long SetSignAlgo(long code);
    long GetSignAlgo();
    long SetCertInfo(buffer_struct* tbs);
    buffer_struct* GetCertInfo();
    long SetSigned(buffer_struct* signature);
    buffer_struct* GetSigned();

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    int32_t signAlgo;
    buffer_struct* certInfo;
    buffer_struct* signature;
};

// Codes a key record as SEQUENCE { INTEGER code, OCTET STRING bytes | INTEGER value }.
class SEALCODEC_API C_QOR_KEY {
public:
    C_QOR_KEY();
    C_QOR_KEY(const C_QOR_KEY& other);
    C_QOR_KEY& operator=(const C_QOR_KEY& other);
    virtual ~C_QOR_KEY();

    long Encode(key_struct* key, unsigned char* out);
    // Creates *key when it is null; the caller releases it with FREE_KEY.
    long Decode(key_struct** key, long len, unsigned char* der);
    key_struct* Dup_KEY(key_struct* key);
    long FREE_KEY(key_struct** key);
};

// Shared with the request and CRL classes: the signed structure SEQUENCE { tbs, algorithm,
// BIT STRING } from its parts, and its split. tbsCheck validates the to-be-signed element.
namespace qor {
using TbsCheck = long (*)(const unsigned char* der, long len);
long EncodeSigned(TbsCheck check, const buffer_struct* tbs, long signAlgo, const buffer_struct* sig,
                  unsigned char* out);
long DecodeSigned(TbsCheck check, long len, const unsigned char* der, int32_t* signAlgo,
                  buffer_struct** tbs, buffer_struct** sig);
// Validation of a TBSCertificate element that starts at der; 0 or -1.
long CheckTbsCertificate(const unsigned char* der, long len);
}  // namespace qor
