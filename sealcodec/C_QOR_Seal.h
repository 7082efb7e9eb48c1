// Electronic seal (SESeal of GM/T 0031): the record _tagSES_SEAL to DER and back, the seal's DER
// as bytes or '>' Base64 text, and the seal info bytes that the seal maker signs.
#pragma once

#include "sealcodec/QOR_Types.h"

constexpr int SES_MAX_CERTS = 10;
constexpr int SES_MAX_EXTDATAS = 10;

// The field order of these records is part of the interface: callers read them in place.
struct _tagSES_HEADER {
    int32_t version;
    buffer_struct ID;    // "ES" in a fresh record
    buffer_struct Vid;
};

struct _tagSES_PROPERTY {
    int32_t type;
    buffer_struct name;  // text in the system code page
    buffer_struct certList[SES_MAX_CERTS];  // entries in use first; one without data ends the list
    _tagSES_DATETIME createDate;
    _tagSES_DATETIME validStart;
    _tagSES_DATETIME validEnd;
};

struct _tagSES_PICTURE {
    int32_t width;
    int32_t height;
    buffer_struct type;
    buffer_struct data;
};

struct _tagSES_EXTDATA {
    int32_t critical;
    buffer_struct extnID;     // dotted text; an entry whose extnID has no data ends the list
    buffer_struct extnValue;
};

struct _tagSES_SEALINFO {
    buffer_struct esID;
    _tagSES_HEADER header;
    _tagSES_PROPERTY property;
    _tagSES_PICTURE picture;
    _tagSES_EXTDATA extDatas[SES_MAX_EXTDATAS];
};

struct _tagSES_SINGINFO {
    buffer_struct cert;
    buffer_struct signatureAlgorithm;  // dotted text
    buffer_struct signData;
};

struct _tagSES_SEAL {
    _tagSES_SEALINFO sealInfo;
    _tagSES_SINGINFO signInfo;
};

class SEALCODEC_API C_QOR_Seal {
public:
    C_QOR_Seal();
    ~C_QOR_Seal();
    C_QOR_Seal(const C_QOR_Seal&) = delete;  // copies are made by assignment, which owns its storage
    C_QOR_Seal& operator=(const C_QOR_Seal& other);

    // Byte and text setters: a copy of len bytes, zero-terminated; null data or len <= 0 ignored.
    void Ses_SetESID(unsigned char* data, long len);
    void Ses_SetVID(unsigned char* data, long len);
    void Ses_SetSealName(unsigned char* data, long len);
    void Ses_SetPictureType(unsigned char* data, long len);
    void Ses_SetPictureData(unsigned char* data, long len);
    void Ses_SetMakerCert(unsigned char* data, long len);
    void Ses_SetMakerSignAlgo(unsigned char* data, long len);
    void Ses_SetMakerSignData(unsigned char* data, long len);

    void Ses_SetVerison(int version);
    void Ses_SetSealType(int type);
    void Ses_SetPictureSize(int width, int height);
    void Ses_SetSealCreateTime(_tagSES_DATETIME* time);
    void Ses_SetSealValidStartTime(_tagSES_DATETIME* time);
    void Ses_SetSealValidEndTime(_tagSES_DATETIME* time);
    // count 1..10, otherwise ignored.
    void Ses_SetSealCertList(buffer_struct* list, int count);
    void Ses_SetExtDatas(_tagSES_EXTDATA* list, int count);

    long Ses_Encode();
    unsigned char* Ses_GetEncode(long* len);
    void Ses_SetEncode(unsigned char* der, long len);
    void Ses_SetEncodeBase64(unsigned char* text);
    unsigned char* Ses_GetEncodeBase64();
    long Ses_Decode();
    _tagSES_SEAL* Ses_GetSealStruct();
    // Two-call protocol: a null out only sets *len.
    long Ses_GetSealInfoDerFromStruct(unsigned char* out, long* len);
    long Ses_GetSealInfoDerFromAns1(unsigned char* out, long* len);

private:
    void Init();
    void Exit();
    void CleanBuffer(buffer_struct* buffer);
    void CleanBufferEx(buffer_struct* buffer);
    void WriteLog(const char* text);

    long EncodeHeader(_tagSES_HEADER* header, unsigned char* out);
    long DecodeHeader(_tagSES_HEADER* header, long len, unsigned char* der);
    long EncodeProperty(_tagSES_PROPERTY* property, unsigned char* out);
    long DecodeProperty(_tagSES_PROPERTY* property, long len, unsigned char* der);
    long EncodePicture(_tagSES_PICTURE* picture, unsigned char* out);
    long DecodePicture(_tagSES_PICTURE* picture, long len, unsigned char* der);
    long EncodeExtData(_tagSES_EXTDATA* extDatas, unsigned char* out);
    long DecodeExtData(_tagSES_EXTDATA* extDatas, long len, unsigned char* der);
    long EncodeSignInfo(_tagSES_SINGINFO* signInfo, unsigned char* out);
    long DecodeSignInfo(_tagSES_SINGINFO* signInfo, long len, unsigned char* der);
    long EncodeSealInfo(_tagSES_SEALINFO* sealInfo, unsigned char* out);
    long DecodeSealInfo(_tagSES_SEALINFO* sealInfo, long len, unsigned char* der);

    int32_t encodeLen;
    unsigned char* encode;
    char* base64Text;
    _tagSES_SEAL* seal;
};
