// The two files that carry certificates: a PKCS#7 certificate bundle of up to 16 certificates
// (C_QOR_FILE_P7B) and a password-protected PKCS#12 file of one private key and its certificate
// in the library's fixed layout (C_QOR_FILE_PFX).
#pragma once

#include "sealcodec/QOR_CertTypes.h"

constexpr int QOR_P7B_MAX_CERTS = 16;

// ContentInfo signedData { version 1, no digest algorithms, data without content,
// certificates, no signers }.
class SEALCODEC_API C_QOR_FILE_P7B {
public:
    C_QOR_FILE_P7B();
    C_QOR_FILE_P7B(const C_QOR_FILE_P7B& other);
    C_QOR_FILE_P7B& operator=(const C_QOR_FILE_P7B& other);
    virtual ~C_QOR_FILE_P7B();

    long AddCertCode(buffer_struct* cert);  // the DER of one certificate; -6 when 16 are held
    long GetCertCount();
    buffer_struct* GetCert(long index);  // 1 to the count

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    void Clear();

    int32_t count;
    buffer_struct* certs[QOR_P7B_MAX_CERTS];
};

constexpr int QOR_PFX_PASSWORD_SIZE = 64;

// PFX version 3: a shrouded key bag (3-key triple DES) in a data ContentInfo, then the certificate
// bag in an encryptedData ContentInfo (40-bit RC2), both tied by the certificate's serial number
// as localKeyID, under an HMAC-SHA-1 MAC. 8-byte salts and 2000 iterations throughout.
class SEALCODEC_API C_QOR_FILE_PFX {
public:
    C_QOR_FILE_PFX();
    C_QOR_FILE_PFX(const C_QOR_FILE_PFX& other);
    C_QOR_FILE_PFX& operator=(const C_QOR_FILE_PFX& other);
    virtual ~C_QOR_FILE_PFX();

    void SetPassWord(char* password);  // at most 63 characters are kept
    // Codes 2 (RSA, DER RSAPrivateKey) and 8 (DSA); 2048 and 8192 are kept but not encoded.
    long SetPrivateKey(key_struct* key);
    key_struct* GetPrivateKey();
    long SetCertCode(buffer_struct* cert);
    buffer_struct* GetCertCode();

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    char password[QOR_PFX_PASSWORD_SIZE];
    key_struct* privateKey;
    buffer_struct* cert;
};
