// stdCrlCollection: an ordered list of CRL contexts, each a reference of the list's own; filled
// from system stores (all CRLs, or those whose issuer name contains a text), contexts, arrays and
// lists; CRL signatures checked against an issuer certificate and update times against a moment;
// lists screened by either check. CRLs are equal when their SHA-1 digests are.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

typedef std::list<const CRL_CONTEXT*> CrlContextList;

class stdCrlCollection {
public:
    stdCrlCollection();
    stdCrlCollection(const stdCrlCollection& other);
    stdCrlCollection& operator=(const stdCrlCollection& other);
    virtual ~stdCrlCollection();

    unsigned long GetErrorCode();
    long Count();
    const CRL_CONTEXT* GetItem(long index);
    // Index of the first equal CRL; -1 when none; -6002 for an empty list or null argument.
    long Contains(const CRL_CONTEXT* crl);
    long Add(const CRL_CONTEXT* crl, int skipDuplicates);
    long AddRange(CrlContextList* crls, int skipDuplicates);
    long AddRange(const CRL_CONTEXT** crls, unsigned long count, int skipDuplicates);
    long Insert(unsigned long index, const CRL_CONTEXT* crl, int skipDuplicates);
    long AddFromStore(void* store);
    long AddFromStore(char* storeName);
    long AddFromStore(char* storeName, char* issuer);
    long RemoveAt(long index);
    long RemoveAt(const CRL_CONTEXT* crl);
    long Clear();
    long Clear(CrlContextList* crls);
    long CopyTo(CrlContextList* crls, unsigned long start);

    int VerifyCrlSign(const CRL_CONTEXT* crl, const CERT_CONTEXT* issuer);
    long VerifyCrlRoot(CrlContextList* out, CrlContextList* in, const CERT_CONTEXT* issuer, int keepFailed);
    long VerifyCrlRoot(CrlContextList* in, const CERT_CONTEXT* issuer, int keepFailed);
    int VerifyCrlTime(const CRL_CONTEXT* crl, long timeKind, char* timeText);
    long VerifyCrlTime(CrlContextList* out, CrlContextList* in, FILETIME* time, int keepCurrent);
    long VerifyCrlTime(CrlContextList* in, FILETIME* time, int keepCurrent);
    std::string GetCrlIssuerStr(const CRL_CONTEXT* crl);
    // "YYYY-MM-DD HH:MM:SS" (UTC) into the result; -6002 for any defect, the result untouched.
    long GetFileTime(char* text, FILETIME& result);

protected:
    void FreeCrl(const CRL_CONTEXT* crl);
    void FreeTemp();
    unsigned char* CertGetCRLContextPropertyInfo(unsigned long* length, const CRL_CONTEXT* crl);
    int CompairCRL(const CRL_CONTEXT* a, const CRL_CONTEXT* b);

    long SetCode(long code);
    long VerifyCrlRootInto(CrlContextList* in, const CERT_CONTEXT* issuer, int keepFailed, CrlContextList* out);
    long VerifyCrlTimeInto(CrlContextList* in, FILETIME* time, int keepCurrent, CrlContextList* out);
    long Screen(CrlContextList* out, CrlContextList* in, const std::vector<bool>& keep);

    std::vector<const CRL_CONTEXT*> m_Crls;
    std::uint32_t m_nErrorCode;
    unsigned char* m_pTemp;
    std::uint32_t m_dwTempLen;
};
