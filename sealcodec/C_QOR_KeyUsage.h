// Values of the extended key usage (2.5.29.37) and key usage (2.5.29.15) extensions.
#pragma once

#include "sealcodec/QOR_Types.h"

// ExtKeyUsageSyntax: a mask of the purposes 1 serverAuth, 2 clientAuth, 4 codeSigning,
// 8 emailProtection, 16 timeStamping, 32 smart-card logon, 64 Encrypting File System.
class SEALCODEC_API C_QOR_ExtKeyUsage {
public:
    C_QOR_ExtKeyUsage();
    C_QOR_ExtKeyUsage(const C_QOR_ExtKeyUsage& other);
    C_QOR_ExtKeyUsage& operator=(const C_QOR_ExtKeyUsage& other);
    virtual ~C_QOR_ExtKeyUsage();

    long SetExtUsage(long bit);  // ORs in one purpose bit; other values are ignored
    long GetExtUsage(long bit);  // 1 when that purpose is set

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    int32_t mask;
};

// KeyUsage: usage n (1 to 9) is the named bit n - 1 (1 digitalSignature ... 9 decipherOnly). The
// value holds usage n at bit (count - n), count being the highest usage set.
class SEALCODEC_API C_QOR_KeyUsage {
public:
    C_QOR_KeyUsage();
    C_QOR_KeyUsage(const C_QOR_KeyUsage& other);
    C_QOR_KeyUsage& operator=(const C_QOR_KeyUsage& other);
    virtual ~C_QOR_KeyUsage();

    long SetUsage(long n);
    long GetUsage(long n);

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    int32_t value;
    int32_t bitCount;
};
