// Electronic seal signature (SES_Signature of GM/T 0031): the record _tagDATA_SIGNATURE to DER
// and back, the to-be-signed bytes for the signer, and the DER as bytes or '>' Base64 text.
#pragma once

#include "sealcodec/QOR_Types.h"

// The field order of these records is part of the interface: callers read them in place.
struct _tagDATA_SIGNINFO {
    int32_t version;
    buffer_struct dataHash;
    buffer_struct propertyInfo;
    buffer_struct cert;
    buffer_struct signatureAlgorithm;  // dotted text
    buffer_struct eseal;               // the complete DER of the applied seal
    buffer_struct timeStamp;           // empty when the signature carries no time stamp
    _tagSES_DATETIME timeInfo;
};

struct _tagDATA_SIGNATURE {
    buffer_struct signature;
    _tagDATA_SIGNINFO toSign;
};

class SEALCODEC_API C_QOR_SealSign {
public:
    C_QOR_SealSign();
    ~C_QOR_SealSign();
    C_QOR_SealSign(const C_QOR_SealSign&) = delete;  // copies are made by assignment
    C_QOR_SealSign& operator=(const C_QOR_SealSign& other);

    // Byte setters: a copy of len bytes, zero-terminated; null data or len <= 0 ignored.
    void SetSignData(unsigned char* data, long len);
    void SetHash(unsigned char* data, long len);
    void SetPropertyInfo(unsigned char* data, long len);
    void SetSignCert(unsigned char* data, long len);
    void SetSignAlgo(unsigned char* data, long len);
    void SetSealObject(unsigned char* data, long len);
    void SetTimeStamp(unsigned char* data, long len);
    void SetVerison(int version);
    void SetCreateTime(_tagSES_DATETIME* time);

    long Encode();
    unsigned char* GetEncode(long* len);
    void SetEncode(unsigned char* der, long len);
    void SetEncodeBase64(unsigned char* text);
    unsigned char* GetEncodeBase64();
    long Decode();
    _tagDATA_SIGNATURE* GetSealSignStruct();
    // Two-call protocol: a null out only sets *len.
    long GetSignDerFromStruct(unsigned char* out, long* len);
    long GetSignDerFromAns1(unsigned char* out, long* len);
    long EncodeSignInfo(_tagDATA_SIGNINFO* info, unsigned char* out);
    long DecodeSignInfo(_tagDATA_SIGNINFO* info, long len, unsigned char* der);

private:
    void Init();
    void Exit();
    void CleanBuffer(buffer_struct* buffer);
    void CleanBufferEx(buffer_struct* buffer);

    int32_t encodeLen;
    unsigned char* encode;
    char* base64Text;
    _tagDATA_SIGNATURE* sealSign;
};
