// stdCertCollection: an ordered list of certificate contexts, each a reference of the list's own;
// filled from DER bytes, contexts, arrays, lists and system stores, screened by signature and
// validity time. stdRootCertCollection: the list of trusted roots, filled from the built-in root
// or from the "ROOT" store, with an error text.
//
// Certificates are equal when issuer and serial number are (CertCompareCertificate). Lists of
// contexts passed out hold references of their own, which the caller releases (Clear(list)).
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

typedef std::list<const CERT_CONTEXT*> CertContextList;

class stdCertCollection {
public:
    stdCertCollection();
    stdCertCollection(const stdCertCollection& other);
    stdCertCollection& operator=(const stdCertCollection& other);
    virtual ~stdCertCollection();

    unsigned long GetErrorCode();
    long Count();
    const CERT_CONTEXT* GetItem(long index);
    // Index of the first equal certificate; -1 when none; -6002 for an empty list or null argument.
    long Contains(const CERT_CONTEXT* cert);

    long Add(const CERT_CONTEXT* cert, int skipDuplicates);
    long Add(unsigned char* der, unsigned long length, int skipDuplicates);
    long AddRange(CertContextList* certs, int skipDuplicates);
    long AddRange(const CERT_CONTEXT** certs, unsigned long count, int skipDuplicates);
    long Insert(unsigned long index, const CERT_CONTEXT* cert, int skipDuplicates);
    long AddFromStore(void* store);
    long AddFromStore(char* storeName);
    long AddFromStoreFromDN(char* storeName, char* subject, int partial);
    long AddFromStoreFromCN(char* storeName, char* commonName, int partial);

    long RemoveAt(long index);
    long RemoveAt(const CERT_CONTEXT* cert);
    long Clear();
    long Clear(CertContextList* certs);
    long CopyTo(CertContextList* certs, unsigned long start);

    long VerifyCertRoot(CertContextList* out, CertContextList* in, const CERT_CONTEXT* issuer,
                        unsigned long checks, int keepPassed);
    long VerifyCertRoot(CertContextList* in, const CERT_CONTEXT* issuer, unsigned long checks, int keepPassed);
    long VerifyCertTime(CertContextList* out, CertContextList* in, FILETIME* time, int keepValid);
    long VerifyCertTime(CertContextList* in, FILETIME* time, int keepValid);

    std::string GetSN(unsigned long index);
    std::string GetCommonName(unsigned long index);
    std::string GetSubject(unsigned long index);
    std::string GetCertSubject(const CERT_CONTEXT* cert);
    std::string GetCertIssuer(const CERT_CONTEXT* cert);
    std::string GetCertSubject_CN(const CERT_CONTEXT* cert);

protected:
    void FreeCert(const CERT_CONTEXT* cert);
    void FreeTemp();
    long GetValueInCertDN(const CERT_CONTEXT* cert, char* value, unsigned long* length, char* oid);

    long SetCode(long code);
    long AddFiltered(char* storeName, char* text, int partial, bool commonName);
    std::string NameText(const CERT_CONTEXT* cert, bool issuer);
    // Replaces the output list by duplicates of the chosen certificates; their number.
    long VerifyCertRootInto(CertContextList* out, CertContextList* in, const CERT_CONTEXT* issuer,
                            unsigned long checks, int keepPassed);
    long VerifyCertTimeInto(CertContextList* out, CertContextList* in, FILETIME* time, int keepValid);
    long ReplaceWith(CertContextList* out, const std::vector<const CERT_CONTEXT*>& chosen);

    std::vector<const CERT_CONTEXT*> m_Certs;
    char* m_pTemp;
    std::uint32_t m_dwTempLen;
    std::uint32_t m_nErrorCode;
};

class stdRootCertCollection : public stdCertCollection {
public:
    stdRootCertCollection();
    stdRootCertCollection(const stdRootCertCollection& other);
    stdRootCertCollection& operator=(const stdRootCertCollection& other);
    virtual ~stdRootCertCollection();

    std::string GetErrorMsg();
    long InitRootCertFromCode();
    long InitRootCertFromRootStore(char* commonName, int partial);
    long InitRootCertFromRootStore2(char* subject, int partial);

protected:
    std::string m_strErrorMsg;
};
