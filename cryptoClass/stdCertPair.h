// stdCertPair: the certificate object with the second certificate of a signature/encryption pair
// (held certificate = signature certificate, other certificate = encryption certificate); finds
// pairs in stores, counts the certificates of a store that pass the filter, deletes certificates
// from a system store and adds one to it.
#pragma once

#include "cryptoClass/stdCert.h"

#include <list>
#include <string>
#include <vector>

class stdCertPair : public stdCert {
public:
    stdCertPair();
    stdCertPair(const stdCertPair& other);
    stdCertPair& operator=(const stdCertPair& other);
    virtual ~stdCertPair();

    void FreeOtherCert();
    const CERT_CONTEXT* GetOtherCertContext();
    long SetOtherCert(const CERT_CONTEXT* cert);
    const CERT_CONTEXT* CreateOtherCert(unsigned char* der, unsigned long length);
    const CERT_CONTEXT* CreateOtherCertByFile(char* path);
    unsigned long Count();

    long EnumCertCount(void* store, unsigned long kind, char* value, unsigned long flags, stdCertCollection* roots);
    long EnumCertCount(char* storeName, unsigned long kind, char* value, unsigned long flags,
                       stdCertCollection* roots);
    long EnumCertCount2(char* storeName, int timeChoice, unsigned long kind, char* value, unsigned long flags,
                        stdCertCollection* roots);
    const CERT_CONTEXT* FindOtherDoubleCert(const CERT_CONTEXT* cert, void* store, long flags,
                                            stdCertCollection* roots);
    const CERT_CONTEXT* FindOtherCertByFirstCert(const CERT_CONTEXT* cert, int keyClass, char* storeName);
    long SelectDoubleCert(char* storeNames, unsigned long flags, stdCertCollection* roots, char* title);
    long EnumDoubleCert(char* storeName, unsigned long kind, char* value, unsigned long flags,
                        stdCertCollection* roots);
    long InitDoubleCertBySN(char* serial, char* storeName, unsigned long flags, stdCertCollection* roots);
    long InitDoubleCertByDN(char* subject, char* storeName, unsigned long flags, stdCertCollection* roots);

    // Deleting from a system store: three texts (serial number, subject, issuer) per deleted
    // certificate go to the list; the result is the number deleted, or the code of a failure.
    long ReMoveCert(std::list<std::string>& removed, char* storeName, char* issuer);
    long ReMoveCert_EndTime(std::list<std::string>& removed, char* storeName, char* issuer);
    long ReMoveCert(char* serial, char* storeName);
    long ReMoveCert(const CERT_CONTEXT* cert);
    long AddCertToSystemStore(const CERT_CONTEXT* cert, char* storeName, unsigned long disposition);

protected:
    long FreeCertArray();
    // Partners: different certificates with the same issuer and subject names and validity.
    static bool Partners(const CERT_CONTEXT* a, const CERT_CONTEXT* b);
    long Enumerate(HCERTSTORE store, unsigned long kind, char* value, unsigned long flags, stdCertCollection* roots,
                   int timeChoice);
    long RemoveByIssuer(std::list<std::string>& removed, char* storeName, char* issuer, bool expiredOnly);
    void SetBoth(const CERT_CONTEXT* sign, const CERT_CONTEXT* encrypt);
    long PairWithChosen(stdCertCollection* roots);

    const CERT_CONTEXT* m_pOtherCert;
    std::vector<const CERT_CONTEXT*> m_CertList;
};
