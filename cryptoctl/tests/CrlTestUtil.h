// CRLs for the control's tests, made with OpenSSL's library (the independent side of every check).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

#include "testsupport/TestPki.h"

namespace cryptoctl_test {

inline X509* X509Of(const vort::test::PkiEntity& e) {
    const unsigned char* p = e.der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(e.der.size()));
}

// A CRL of the issuer, signed with `signer`'s key (the issuer's own unless another is given),
// listing the serial numbers of `revoked`, current from thisUpdate to nextUpdate (seconds from now).
inline std::vector<uint8_t> MakeCrl(const vort::test::PkiEntity& issuer,
                                    const std::vector<const vort::test::PkiEntity*>& revoked, long thisUpdate = -3600,
                                    long nextUpdate = 86400, const vort::test::PkiEntity* signer = nullptr) {
    X509* ca = X509Of(issuer);
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca));
    ASN1_TIME* t = X509_gmtime_adj(nullptr, thisUpdate);
    X509_CRL_set1_lastUpdate(crl, t);
    ASN1_TIME_free(t);
    t = X509_gmtime_adj(nullptr, nextUpdate);
    X509_CRL_set1_nextUpdate(crl, t);
    ASN1_TIME_free(t);
    for (const vort::test::PkiEntity* e : revoked) {
        X509* x = X509Of(*e);
        X509_REVOKED* r = X509_REVOKED_new();
        X509_REVOKED_set_serialNumber(r, X509_get_serialNumber(x));
        t = X509_gmtime_adj(nullptr, -600);
        X509_REVOKED_set_revocationDate(r, t);
        ASN1_TIME_free(t);
        X509_CRL_add0_revoked(crl, r);
        X509_free(x);
    }
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, (signer != nullptr ? *signer : issuer).key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    const int n = i2d_X509_CRL(crl, &der);
    std::vector<uint8_t> out(der, der + n);
    OPENSSL_free(der);
    X509_CRL_free(crl);
    X509_free(ca);
    return out;
}

}  // namespace cryptoctl_test
