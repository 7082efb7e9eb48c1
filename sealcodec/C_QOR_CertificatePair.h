// Certificates grouped for the directory: a CA's cross-certificate pair (C_QOR_CertificatePair)
// and a certification path of a user certificate and its CA certificates
// (C_QOR_CertificatePath). Certificates are held as opaque DER and never looked into.
#pragma once

#include "sealcodec/QOR_Types.h"

// CertificatePair ::= SEQUENCE { forward [0] Certificate OPTIONAL, reverse [1] Certificate OPTIONAL }
class SEALCODEC_API C_QOR_CertificatePair {
public:
    C_QOR_CertificatePair();
    // Not exported: a copy made by a caller still gets its own buffers.
    C_QOR_CertificatePair(const C_QOR_CertificatePair& other) : forward(nullptr), reverse(nullptr)
    {
        *this = other;
    }
    C_QOR_CertificatePair& operator=(const C_QOR_CertificatePair& other);
    ~C_QOR_CertificatePair();

    long SetForward(buffer_struct* cert);
    long SetReverse(buffer_struct* cert);
    buffer_struct* GetForward();
    buffer_struct* GetReverse();

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    // Takes an owned buffer holding one element and returns a new buffer with its content; the
    // given buffer is freed. Null when the element header cannot be read.
    buffer_struct* GetCert(buffer_struct* element);

    buffer_struct* forward;
    buffer_struct* reverse;
};

constexpr int QOR_PATH_MAX_CA = 100;

// SEQUENCE { user Certificate, SEQUENCE OF Certificate (the CA certificates) OPTIONAL }
class SEALCODEC_API C_QOR_CertificatePath {
public:
    C_QOR_CertificatePath();
    // Not exported: a copy made by a caller still gets its own buffers.
    C_QOR_CertificatePath(const C_QOR_CertificatePath& other) : userCert(nullptr), caCount(0)
    {
        for (auto& c : caCerts) c = nullptr;
        *this = other;
    }
    C_QOR_CertificatePath& operator=(const C_QOR_CertificatePath& other);
    ~C_QOR_CertificatePath();

    long SetUserCert(buffer_struct* cert);
    buffer_struct* GetUserCert();
    long SetCACert(buffer_struct* cert);  // appends; -6 when 100 are held
    long GetCACertCount();
    buffer_struct* GetCACert(long index);  // 1 to the count

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    void ClearCA();

    buffer_struct* caCerts[QOR_PATH_MAX_CA];
    buffer_struct* userCert;
    int32_t caCount;
};
