// basicConstraints extension value: the cA flag and the path length constraint.
#pragma once

#include "sealcodec/QOR_CertTypes.h"

class SEALCODEC_API C_QOR_BasicConst {
public:
    C_QOR_BasicConst();
    C_QOR_BasicConst(const C_QOR_BasicConst& other);
    C_QOR_BasicConst& operator=(const C_QOR_BasicConst& other);
    virtual ~C_QOR_BasicConst();

    void SetCAFlag(long flag);
    long GetCAFlag();
    long SetPathLength(long n);  // -5 below 0
    long GetPathLength();        // -1: no constraint

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    int32_t caFlag;
    int32_t pathLength;
};
