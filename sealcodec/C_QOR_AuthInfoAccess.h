// authorityInfoAccess extension value: the locations of the issuer's certificate, each an
// AccessDescription with the method id-ad-caIssuers.
#pragma once

#include "sealcodec/QOR_CertTypes.h"

constexpr int QOR_AUTHINFO_SLOTS = 16;
constexpr int QOR_AUTHINFO_MAX = 10;  // what AddAuthInfo accepts

class SEALCODEC_API C_QOR_AuthInfoAccess {
public:
    C_QOR_AuthInfoAccess();
    C_QOR_AuthInfoAccess(const C_QOR_AuthInfoAccess& other);
    C_QOR_AuthInfoAccess& operator=(const C_QOR_AuthInfoAccess& other);
    virtual ~C_QOR_AuthInfoAccess();

    // The DER of one GeneralName (the accessLocation).
    long AddAuthInfo(buffer_struct* location);
    long GetAuthInfoCount();
    buffer_struct* GetAuthInfo(long index);

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    void Clear();

    int32_t count;
    buffer_struct* items[QOR_AUTHINFO_SLOTS];
};
