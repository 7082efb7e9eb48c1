// stdCertCoding: the certificates that the library knows without any store (the authority's
// roots, the national root, a test root and the key-management-centre certificate), loaded into
// a public certificate buffer; a certificate file loaded the same way; a file turned into the
// array text from which built-in certificates are made.
#pragma once

#include "cryptoClass/stdBufferData.h"

#include <cstdint>

class stdCertCoding {
public:
    stdCertCoding();
    stdCertCoding(const stdCertCoding& other);
    stdCertCoding& operator=(const stdCertCoding& other);
    virtual ~stdCertCoding();

    unsigned long GetErrorCode();

    long VortPublicRootCert();
    long VortPublicRootCert_2004_2029();
    long VortNorsignPublicRootCert();
    long VortTestPublicRootCert();
    long ChinaPublicCert();
    long VortKMCPublicCert();

    // The whole content of a file, byte for byte.
    long PublicRootCert(char* path);
    // "{0x30,0x82,...}" rows of 26 bytes joined by "},\r\n{", written over the output file.
    long ChangeCertCodeFormat(char* inPath, char* outPath);

    stdBufferData m_CertData;

protected:
    void FreeTemp();

    std::uint32_t m_dwOutLen;
    unsigned char* m_pOut;
    std::uint32_t m_nErrorCode;
};
