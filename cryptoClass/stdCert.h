// stdCert: the certificate object. It holds one certificate (made from DER bytes or a file, handed
// in, or found by a search or the selection dialog) with the store in which a search found it,
// checks validity periods of user and root certificates under time modes of their own, keeps a
// list of trusted roots, checks certificates and CRLs against roots, tells a certificate's place
// in a chain, finds certificates in system stores through one filter, and writes the text report.
#pragma once

#include "cryptoClass/stdCertBasic.h"
#include "cryptoClass/stdCertCollection.h"
#include "cryptoClass/stdCertExt.h"

#include <cstdint>
#include <string>

// What the searches hand to the certificate filter.
struct CertFilterData {
    unsigned long dwFlags;
    stdCertCollection* pRootList;
    char szSubjectCN[512];
    char szSubjectEmail[512];
};

// The certificate filter of the searches and of the selection dialog: 1 accepts, 0 rejects.
int CheckCertFilter(const CERT_CONTEXT* cert, CertFilterData* data, unsigned long, unsigned long);

class stdCert : public stdCertBasic {
public:
    stdCert();
    // A copy holds references of its own to the same certificates and store, and its own
    // extension table and root list.
    stdCert(const stdCert& other);
    stdCert& operator=(const stdCert& other);
    virtual ~stdCert();

    unsigned long GetErrorCode();
    std::string GetErrorMsg();
    stdCertExt* GetCertExtPtr();
    stdRootCertCollection* GetRootStoreListPtr();
    stdCertCollection* GetRootCertList();
    void SetRDNType(unsigned long type);
    unsigned long GetRDNType();
    unsigned long GetValidUserCertTimeMode();
    void SetValidUserCertTimeMode(unsigned long mode);
    unsigned long GetValidRootCertTimeMode();
    void SetValidRootCertTimeMode(unsigned long mode);

    void FreeThisCert();
    const CERT_CONTEXT* GetCertContext();
    long SetCert(const CERT_CONTEXT* cert);
    const CERT_CONTEXT* CreateCert(unsigned char* der, unsigned long length);
    const CERT_CONTEXT* CreateCertByFile(char* path);
    const CERT_CONTEXT* CreateTempCert(unsigned char* der, unsigned long length);
    long VerifyUserCertTime(const CERT_CONTEXT* cert);
    long VerifyRootCertTime(const CERT_CONTEXT* cert);
    int GetCertType(const CERT_CONTEXT* cert, unsigned long* type, int checkSignature, const CERT_CONTEXT* issuer);

    long AddRootCert(const CERT_CONTEXT* cert);
    long AddRootCert(stdCertCollection* certs);
    long AddRootCert(unsigned char* der, unsigned long length);
    long AddRootCertByFile(char* path);
    void ClearRootCertList();
    const CERT_CONTEXT* GetRootCertContext(long index);
    long GetRootCertCount();
    int RootCertVerifyCert(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer, unsigned long checks);
    long RootCertVerifyCRL(const CRL_CONTEXT* crl, long timeMode, char* timeText, const CERT_CONTEXT* issuer);
    long GetFileTime(char* text, FILETIME& result);

    // ---- Searches and selection ----------------------------------------------------------------
    const CERT_CONTEXT* FindFirstCertInStore(void* store, unsigned long flags, stdCertCollection* roots);
    const CERT_CONTEXT* FindCertByStoreHandle(void* store, long kind, char* value, long flags,
                                              stdCertCollection* roots);
    const CERT_CONTEXT* FindCert(char* storeName, long kind, char* value, long flags, stdCertCollection* roots);
    const CERT_CONTEXT* FindCertByDN(char* subject, int keyClass, char* storeName, long flags,
                                     stdCertCollection* roots);
    const CERT_CONTEXT* FindCertBySN(char* serial, char* storeName, unsigned long flags, stdCertCollection* roots);
    const CERT_CONTEXT* FindCertByIssuerSN(CERT_ISSUER_SERIAL_NUMBER issuerSerial, void* store, long flags,
                                           stdCertCollection* roots);
    const CERT_CONTEXT* FindPrivateCertByPublicCert(const CERT_CONTEXT* cert, int* keyClass);
    const CERT_CONTEXT* SelectCertFromStore(void** stores, unsigned long count, long flags, stdCertCollection* roots,
                                            char* title);
    const CERT_CONTEXT* SelectCertFromStore(char* storeNames, unsigned long flags, stdCertCollection* roots,
                                            char* title);
    const CERT_CONTEXT* SelectCertFromStore(char* storeNames, char* commonName, char* email, unsigned long flags,
                                            stdCertCollection* roots, char* title);

    // ---- Report ----------------------------------------------------------------------------------
    std::string CertParse(const CERT_CONTEXT* cert);
    // "DN==<subject><separator>SN==<serial><separator>ISSUER==<issuer>"; empty with -6002 for no
    // certificate. Values are written as they are: a "||" or "&&" inside a name is not escaped.
    std::string CertInfoParse(const CERT_CONTEXT* cert, char* separator);
    // The texts of the list's certificates with the separator "||", joined by "&&" (none after the
    // last); the separator argument is not used. Empty with -6002 for a missing or empty list.
    std::string CertInfoParse(stdCertCollection* certs, char* separator);

protected:
    long Fail(long code, const char* text);
    long FailLast(const char* text);
    void Reset();
    void TakeCert(const CERT_CONTEXT* found);
    void TakeStore(HCERTSTORE store);
    void ReleaseStore();
    // A set-up filter record (flags, and the roots when bit 0 is set).
    static CertFilterData Filter(unsigned long flags, stdCertCollection* roots);
    // Key class of a key-usage byte read with CertGetIntendedKeyUsage: 1, 2, 255, or 0 for any other.
    static int KeyClassOf(const CERT_CONTEXT* cert);
    // Opens the stores of a name list (at most 10, "," between them); null names give 0 stores.
    long OpenStoreList(char* names, std::size_t maxName, HCERTSTORE* stores, unsigned long* count);
    const CERT_CONTEXT* RunSelection(void** stores, unsigned long count, unsigned long flags,
                                     stdCertCollection* roots, const char* commonName, const char* email,
                                     char* title, unsigned long slots);
    long CheckTime(const CERT_CONTEXT* cert, unsigned long mode);
    long AcceptUserCert(const CERT_CONTEXT* cert);

    std::string m_strSpare;
    std::int32_t m_nCertErrorCode;
    std::string m_strErrorMsg;
    const CERT_CONTEXT* m_pTempCert;
    const CERT_CONTEXT* m_pCertContext;
    HCERTSTORE m_hCertStore;
    HCRYPTPROV m_hProv;
    std::uint32_t m_bProvOwned;
    std::uint32_t m_dwValidUserCertTimeMode;
    std::uint32_t m_dwValidRootCertTimeMode;
    stdCertExt* m_pCertExt;
    stdRootCertCollection* m_pRootList;
};
