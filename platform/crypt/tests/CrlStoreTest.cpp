// CRLs in system stores, kept in the store's journal and seen by other processes, and revocation
// in chains: with a CERT_CHAIN_REVOCATION_CHECK_* flag each certificate asked for is checked
// against its issuer's CRLs in the stores, cases after the NIST PKITS basic revocation tests,
// with a root, a CA and an end certificate and CRLs all made by OpenSSL; CRLs signed by a
// separate CRL key of the issuing CA, in chains and in CertVerifySubjectCertificateContext.
#include "CryptTestUtil.h"

#include "testsupport/MachineRoot.h"
#include "testsupport/Processes.h"
#include "testsupport/TestPki.h"

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace crypttest;

namespace {

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Both bits stand together wherever no usable CRL decides a certificate's status. The tests
// compare whole status words with ==, so a result with just one of the two bits fails the case.
constexpr DWORD kUnknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
constexpr DWORD kRevoked = CERT_TRUST_IS_REVOKED;
// The serials decide what a CRL hits, so they must stay apart. The root issues 1 and 2 here and 3
// and 4 further down, the CA issues 0x0A0B0C, and 7 and 8 belong to no certificate, which lets
// kRevokesOthers stand for a CRL that revokes nobody in the chain.
constexpr long kEndSerial = 0x0A0B0C, kCaSerial = 2, kRootSerial = 1;

// With a null output pointer i2d_X509 allocates the buffer itself, so it is copied out and given
// back with OPENSSL_free. The certificate stays the caller's.
Bytes Der(X509* x) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The function returns void because ASSERT_NE needs that. A failed assert leaves just this
// helper, and MakeCert goes on to sign a certificate without the extension while the test is
// marked failed.
void AddExt(X509* x, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(nullptr, ext) << value;
    // X509_add_ext puts a copy at the end of the list (-1), so the original still has to be freed
    // here.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named CN=<cn>, issued by `issuer` (null: itself) under `issuerKey`.
X509* MakeCert(const char* cn, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
               const char* keyUsage) {
    X509* x = X509_new();
    // The field counts from zero: 2 means a version 3 certificate, the version that may carry
    // extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // A self-issued certificate takes its issuer name from its own subject, so the subject has to
    // be filled in before this line.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(x));
    // Valid from an hour ago until a day from now. The start in the past keeps a certificate made
    // this second from counting as not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    if (ca) AddExt(x, issuer ? issuer : x, NID_basic_constraints, "critical,CA:TRUE");
    // An empty string leaves the key usage extension out altogether, which is a case of its own in
    // the tables. A null pointer is not allowed, since the first character is read.
    if (*keyUsage) AddExt(x, issuer ? issuer : x, NID_key_usage, keyUsage);
    // The signature covers the names, dates, key and extensions, so signing comes last. A caller
    // that changes a field afterwards must sign again, as Signer does with the end date. The
    // returned certificate is the caller's to free.
    X509_sign(x, issuerKey, EVP_sha256());
    return x;
}

// What a CRL made for a case looks like.
struct CrlSpec {
    // In {{kCaSerial}} the outer braces build the CrlSpec and the inner ones this list, giving one
    // entry with serial 2. Order matters in one respect: unknownCriticalEntry marks the first
    // serial as written here, before sorting.
    std::vector<long> revoked;
    // The defaults give a current CRL, issued ten minutes ago with the next due in an hour.
    // Negative values lie in the past, so -7200 with -3600 makes a CRL that ran out an hour ago.
    long thisUpdate = -600;   // seconds from now
    long nextUpdate = 3600;   // seconds from now
    bool unknownCritical = false;       // an extension nobody knows, marked critical
    // Has no effect when `revoked` is empty, because the extension is attached inside the loop
    // over the entries.
    bool unknownCriticalEntry = false;  // the same on the first entry
};

// Issuer name and signing key are separate arguments and nothing here checks that they belong
// together. The cases rely on that: the CA's name with otherKey gives a bad signature, and the
// root's name with caKey gives a bad issuer. The name is copied into the CRL, so the certificate
// it came from need not outlive the call.
Bytes MakeCrl(const X509_NAME* issuer, EVP_PKEY* key, const CrlSpec& spec) {
    X509_CRL* crl = X509_CRL_new();
    // Counted from zero as well: 1 is a version 2 CRL, which extensions on the CRL or its entries
    // require.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, issuer);
    // A null first argument makes X509_gmtime_adj allocate a new time. The set1 call copies it, so
    // it is freed at once and `t` is used again for the next date.
    ASN1_TIME* t = X509_gmtime_adj(nullptr, spec.thisUpdate);
    X509_CRL_set1_lastUpdate(crl, t);
    ASN1_TIME_free(t);
    t = X509_gmtime_adj(nullptr, spec.nextUpdate);
    X509_CRL_set1_nextUpdate(crl, t);
    ASN1_TIME_free(t);
    // The 1 accepts dotted numbers alone, without a lookup by name. This object and the value in
    // `nothing` serve both extension sites below. Each extension created takes its own copies, so
    // the two are freed once, after the last use.
    ASN1_OBJECT* odd = OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1);
    ASN1_OCTET_STRING* nothing = ASN1_OCTET_STRING_new();
    const unsigned char null[] = {0x05, 0x00};
    ASN1_OCTET_STRING_set(nothing, null, 2);
    bool first = true;
    for (long serial : spec.revoked) {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* sn = ASN1_INTEGER_new();
        ASN1_INTEGER_set(sn, serial);
        X509_REVOKED_set_serialNumber(r, sn);
        ASN1_INTEGER_free(sn);
        t = X509_gmtime_adj(nullptr, -300);
        X509_REVOKED_set_revocationDate(r, t);
        ASN1_TIME_free(t);
        // A single entry gets the extension. With kRevokesOthers that is serial 7, not the end
        // certificate's, so the case shows that one entry nobody can interpret makes the whole CRL
        // unusable, even for serials it does not list.
        if (first && spec.unknownCriticalEntry) {
            X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, odd, 1, nothing);
            X509_REVOKED_add_ext(r, ext, -1);
            X509_EXTENSION_free(ext);
        }
        first = false;
        // add0 hands `r` over to the CRL, so it is not freed here, unlike the serial number and
        // date, which were copied into it.
        X509_CRL_add0_revoked(crl, r);
    }
    if (spec.unknownCritical) {
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, odd, 1, nothing);
        X509_CRL_add_ext(crl, ext, -1);
        X509_EXTENSION_free(ext);
    }
    ASN1_OBJECT_free(odd);
    ASN1_OCTET_STRING_free(nothing);
    // Sorting puts the entries in serial order and has to come before signing, because the
    // signature covers the list as it is encoded.
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, key, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509_CRL(crl, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    X509_CRL_free(crl);
    return out;
}

// Root (CRL signer), CA and end certificate; root in "ROOT", CA in "CA".
struct Pki {
    // The keys are made by member initialisers, so they exist before the constructor body signs
    // anything with them. A Pki owns its keys and certificates through plain pointers; hand it on
    // by reference, since a copy would free them a second time.
    EVP_PKEY* rootKey = EVP_EC_gen("P-256");
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* endKey = EVP_EC_gen("P-256");
    // Certifies nothing in this struct. The cases use it to sign CRLs that carry a right issuer
    // name but a wrong signature.
    EVP_PKEY* otherKey = EVP_EC_gen("P-256");
    X509* root = nullptr;
    X509* ca = nullptr;
    X509* end = nullptr;
    explicit Pki(const char* caKeyUsage, const char* rootName = "Revocation Root", const char* caName = "Revocation CA",
                 const char* endName = "Revocation End") {
        // Each certificate needs its issuer's name and key, so the order is root, CA, end. The
        // root may sign CRLs in every case; the key usage that varies is the CA's.
        root = MakeCert(rootName, kRootSerial, rootKey, nullptr, rootKey, true, "critical,keyCertSign,cRLSign");
        ca = MakeCert(caName, kCaSerial, caKey, root, rootKey, true, caKeyUsage);
        end = MakeCert(endName, kEndSerial, endKey, ca, caKey, false, "critical,digitalSignature");
    }
    ~Pki() {
        for (X509* x : {root, ca, end}) X509_free(x);
        for (EVP_PKEY* k : {rootKey, caKey, endKey, otherKey}) EVP_PKEY_free(k);
    }
    // CaCrl and RootCrl give the honest pairing of an issuer's name with its own key. Cases that
    // want a mismatch call MakeCrl directly.
    Bytes CaCrl(const CrlSpec& spec) const { return MakeCrl(X509_get_subject_name(ca), caKey, spec); }
    Bytes RootCrl(const CrlSpec& spec) const { return MakeCrl(X509_get_subject_name(root), rootKey, spec); }
};

// Opens and closes the system store on each call, so the certificate reaches later code through
// the store and not through a shared handle. With REPLACE_EXISTING, adding the same certificate
// again succeeds.
void AddCert(const char* store, const Bytes& der) {
    vort::test::RootStoreConsent yes(1);  // "ROOT" asks first
    HCERTSTORE s = CertOpenSystemStoreA(0, store);
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(s, kEnc, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(s, 0);
}

// ADD_ALWAYS puts the CRL next to those already there. Cases with two CRLs under one issuer name
// need this: a disposition that replaced or refused the second would leave a single CRL to choose
// from.
void AddCrlTo(HCERTSTORE s, const Bytes& der) {
    ASSERT_TRUE(CertAddEncodedCRLToStore(s, kEnc, der.data(), static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                         nullptr))
        << std::hex << GetLastError();
}

void AddCrl(const char* store, const Bytes& der) {
    HCERTSTORE s = CertOpenSystemStoreA(0, store);
    ASSERT_NE(nullptr, s);
    AddCrlTo(s, der);
    CertCloseStore(s, 0);
}

// The error status of each element of the end certificate's chain.
std::vector<DWORD> ElementErrors(const Pki& pki, DWORD flags, HCERTSTORE additional = nullptr) {
    // The end certificate is handed over as a free-standing context and is put into no store. Its
    // CA and root have to be found in the system stores or in `additional`.
    Bytes der = Der(pki.end);
    PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size()));
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    std::vector<DWORD> out;
    // The null arguments mean the default chain engine and the present time. EXPECT and not ASSERT
    // is used because the function returns a value and must still free the context. On failure
    // `chain` stays null and the empty result differs from any expected list of three.
    EXPECT_TRUE(CertGetCertificateChain(nullptr, c, nullptr, additional, &para, flags, nullptr, &chain));
    if (chain != nullptr) {
        DWORD all = 0;
        // Element 0 is the end certificate and the last one the root, which is the order of the
        // `expect` lists.
        for (DWORD i = 0; i < chain->rgpChain[0]->cElement; ++i) {
            out.push_back(chain->rgpChain[0]->rgpElement[i]->TrustStatus.dwErrorStatus);
            all |= out.back();
        }
        // The chain's own status must be exactly the union of its elements' errors. For {0,
        // kRevoked, 0} that is kRevoked, and an extra bit set for the chain as a whole would fail
        // here.
        EXPECT_EQ(all, chain->TrustStatus.dwErrorStatus);
        CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(c);
    return out;
}

// The three flags differ in which elements are looked at: element 0 alone, all three, or all but
// the root. An element not asked for reports 0 even when a CRL revokes it. With kChain the root is
// checked against CRLs under its own name, so without one it comes out as kUnknown.
constexpr DWORD kEndCert = CERT_CHAIN_REVOCATION_CHECK_END_CERT;
constexpr DWORD kChain = CERT_CHAIN_REVOCATION_CHECK_CHAIN;
constexpr DWORD kExcludeRoot = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
const char* const kCaUsage = "critical,keyCertSign,cRLSign";

struct RevocationCase {
    const char* why;
    // Passed to MakeCert for the CA certificate alone; an empty string means no key usage
    // extension.
    const char* caKeyUsage;
    DWORD flags;
    std::function<void(const Pki&)> crls;  // puts the case's CRLs into stores
    std::vector<DWORD> expect;             // end, CA, root
};

// WithParamInterface is mixed in, and not TestWithParam, because MachineRootTest already brings
// the gtest base class and a second one would clash.
class RevocationTest : public vort::test::MachineRootTest,
                       public ::testing::WithParamInterface<RevocationCase> {};

// The certificates go into the stores first, then the case adds its CRLs, then one chain is built
// with the case's flags. A failed ASSERT inside a helper does not stop this body, so the first
// failure reported is the one to read.
TEST_P(RevocationTest, ChainElementsCarryTheirRevocationStatus) {
    const RevocationCase& c = GetParam();
    Pki pki(c.caKeyUsage);
    AddCert("ROOT", Der(pki.root));
    AddCert("CA", Der(pki.ca));
    c.crls(pki);
    EXPECT_EQ(c.expect, ElementErrors(pki, c.flags)) << c.why;
}

// The cases share these two. One that needs other dates or extensions changes a copy of its own.
const CrlSpec kRevokesEnd{{kEndSerial}};
const CrlSpec kRevokesOthers{{7, 8}};

// The name generator at the end uses the index because gtest allows just letters, digits and
// underscores in test names, which the `why` texts do not keep to. Cases are therefore numbered by
// position, and inserting one in the middle renames those after it; `why` is printed when a case
// fails.
INSTANTIATE_TEST_SUITE_P(
    Pkits, RevocationTest,
    ::testing::Values(
        RevocationCase{"no flag: a revoked end certificate is not looked at", kCaUsage, 0,
                       [](const Pki& p) { AddCrl("CA", p.CaCrl(kRevokesEnd)); }, {0, 0, 0}},
        RevocationCase{"4.4.1 missing CRL", kCaUsage, kEndCert, [](const Pki&) {}, {kUnknown, 0, 0}},
        RevocationCase{"4.4.3 revoked end certificate, the issuer's CRL in CA", kCaUsage, kEndCert,
                       [](const Pki& p) { AddCrl("CA", p.CaCrl(kRevokesEnd)); }, {kRevoked, 0, 0}},
        RevocationCase{"the issuer's CRL names other serials", kCaUsage, kEndCert,
                       [](const Pki& p) { AddCrl("CA", p.CaCrl(kRevokesOthers)); }, {0, 0, 0}},
        RevocationCase{"the issuer's CRL in ROOT", kCaUsage, kEndCert,
                       [](const Pki& p) { AddCrl("ROOT", p.CaCrl(kRevokesEnd)); }, {kRevoked, 0, 0}},
        RevocationCase{"the issuer's CRL in MY", kCaUsage, kEndCert,
                       [](const Pki& p) { AddCrl("MY", p.CaCrl(kRevokesEnd)); }, {kRevoked, 0, 0}},
        RevocationCase{"4.4.4 bad CRL signature (another key under the issuer's name)", kCaUsage, kEndCert,
                       [](const Pki& p) { AddCrl("CA", MakeCrl(X509_get_subject_name(p.ca), p.otherKey, kRevokesEnd)); },
                       {kUnknown, 0, 0}},
        RevocationCase{"4.4.5 bad CRL issuer name (the issuer's key under another name)", kCaUsage, kEndCert,
                       [](const Pki& p) { AddCrl("CA", MakeCrl(X509_get_subject_name(p.root), p.caKey, kRevokesEnd)); },
                       {kUnknown, 0, 0}},
        RevocationCase{"4.4.6 wrong CRL (the root's, naming the serial)", kCaUsage, kEndCert,
                       [](const Pki& p) { AddCrl("CA", p.RootCrl(kRevokesEnd)); }, {kUnknown, 0, 0}},
        RevocationCase{"4.4.7 two CRLs, the one naming the serial badly signed", kCaUsage, kEndCert,
                       [](const Pki& p) {
                           // The badly signed CRL goes in first under the same issuer name. The
                           // check must pass over it and go on to the second; stopping at the
                           // first CRL with a matching name would give kUnknown, and trusting it
                           // would give kRevoked.
                           AddCrl("CA", MakeCrl(X509_get_subject_name(p.ca), p.otherKey, kRevokesEnd));
                           AddCrl("CA", p.CaCrl(kRevokesOthers));
                       },
                       {0, 0, 0}},
        RevocationCase{"4.4.8 unknown critical CRL entry extension", kCaUsage, kEndCert,
                       [](const Pki& p) {
                           CrlSpec s = kRevokesOthers;
                           s.unknownCriticalEntry = true;
                           AddCrl("CA", p.CaCrl(s));
                       },
                       {kUnknown, 0, 0}},
        RevocationCase{"4.4.9 unknown critical CRL extension", kCaUsage, kEndCert,
                       [](const Pki& p) {
                           // The same expectation for an extension on the CRL itself. The end
                           // certificate is not listed, yet the result is kUnknown and not 0,
                           // since a CRL with an unknown critical extension proves nothing about
                           // its status.
                           CrlSpec s = kRevokesOthers;
                           s.unknownCritical = true;
                           AddCrl("CA", p.CaCrl(s));
                       },
                       {kUnknown, 0, 0}},
        RevocationCase{"4.4.11 old CRL (nextUpdate past)", kCaUsage, kEndCert,
                       [](const Pki& p) {
                           // Issued two hours ago and due for replacement an hour ago. Although it
                           // lists the end certificate, the result is kUnknown: an out-of-date CRL
                           // does not count as proof of revocation either.
                           CrlSpec s = kRevokesEnd;
                           s.thisUpdate = -7200;
                           s.nextUpdate = -3600;
                           AddCrl("CA", p.CaCrl(s));
                       },
                       {kUnknown, 0, 0}},
        RevocationCase{"CRL not issued yet (thisUpdate ahead)", kCaUsage, kEndCert,
                       [](const Pki& p) {
                           // The window lies wholly ahead, from one to two hours from now, so the
                           // CRL is as unusable as one that has run out.
                           CrlSpec s = kRevokesEnd;
                           s.thisUpdate = 3600;
                           s.nextUpdate = 7200;
                           AddCrl("CA", p.CaCrl(s));
                       },
                       {kUnknown, 0, 0}},
        RevocationCase{"4.7.4 CRL issuer's key usage without cRLSign", "critical,keyCertSign", kEndCert,
                       [](const Pki& p) { AddCrl("CA", p.CaCrl(kRevokesEnd)); }, {kUnknown, 0, 0}},
        RevocationCase{"4.7.5 the same, key usage not critical", "keyCertSign", kEndCert,
                       [](const Pki& p) { AddCrl("CA", p.CaCrl(kRevokesEnd)); }, {kUnknown, 0, 0}},
        RevocationCase{"CRL issuer without key usage may sign CRLs", "", kEndCert,
                       [](const Pki& p) { AddCrl("CA", p.CaCrl(kRevokesEnd)); }, {kRevoked, 0, 0}},
        RevocationCase{"4.4.2 revoked CA certificate (whole chain)", kCaUsage, kChain,
                       [](const Pki& p) {
                           // The root's CRL lists serial 2, the CA. The CA's CRL is needed as
                           // well, or the end certificate would be kUnknown instead of 0. The root
                           // is checked against its own CRL too, which does not list serial 1, so
                           // it also gets 0.
                           AddCrl("ROOT", p.RootCrl({{kCaSerial}}));
                           AddCrl("CA", p.CaCrl(kRevokesOthers));
                       },
                       {0, kRevoked, 0}},
        RevocationCase{"4.4.2 the same, end certificate only", kCaUsage, kEndCert,
                       [](const Pki& p) {
                           // The stores are filled as in the case before and just the flag
                           // differs: the CA's revocation is not reported because its status was
                           // not asked for.
                           AddCrl("ROOT", p.RootCrl({{kCaSerial}}));
                           AddCrl("CA", p.CaCrl(kRevokesOthers));
                       },
                       {0, 0, 0}},
        RevocationCase{"whole chain: the root has no CRL of its own", kCaUsage, kChain,
                       [](const Pki& p) { AddCrl("CA", p.CaCrl(kRevokesOthers)); }, {0, kUnknown, kUnknown}},
        RevocationCase{"all but the root", kCaUsage, kExcludeRoot,
                       [](const Pki& p) { AddCrl("CA", p.CaCrl(kRevokesOthers)); }, {0, kUnknown, 0}},
        RevocationCase{"all but the root, both CRLs there", kCaUsage, kExcludeRoot,
                       [](const Pki& p) {
                           // Both CRLs go into "CA", the root's included, which shows that a CRL
                           // is matched by its issuer and not by the store that issuer's
                           // certificate is in.
                           AddCrl("CA", p.CaCrl(kRevokesEnd));
                           AddCrl("CA", p.RootCrl(kRevokesOthers));
                       },
                       {kRevoked, 0, 0}}),
    [](const ::testing::TestParamInfo<RevocationCase>& info) { return "case" + std::to_string(info.index); });

class RevocationStoreTest : public vort::test::MachineRootTest {};

// The additional store's CRLs count too, and a CRL added in one process is found by another.
TEST_F(RevocationStoreTest, AdditionalStoreAndAnotherProcess) {
    Pki pki(kCaUsage);
    AddCert("ROOT", Der(pki.root));
    AddCert("CA", Der(pki.ca));
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    // The CRL goes into the memory store alone. The second call leaves that store out and must
    // fall back to kUnknown, which shows that the revocation came from there and was not
    // remembered between calls.
    AddCrlTo(extra, pki.CaCrl(kRevokesEnd));
    EXPECT_EQ((std::vector<DWORD>{kRevoked, 0, 0}), ElementErrors(pki, kEndCert, extra));
    CertCloseStore(extra, 0);
    EXPECT_EQ((std::vector<DWORD>{kUnknown, 0, 0}), ElementErrors(pki, kEndCert));
}

// ---- CRLs signed by a separate CRL key ----------------------------------------------------------

constexpr long kSignerSerial = 3, kRootSignerSerial = 4, kOtherSerial = 9;

// Takes over the certificate and frees it, so it suits a fresh MakeCert result. Passing a
// certificate that a Pki still holds would free it twice; Der is for those.
Bytes Owned(X509* x) {
    Bytes der = Der(x);
    X509_free(x);
    return der;
}

// After PKITS 4.4.19 to 4.4.21: the trust anchor (the root) certifies the CA's
// certificate-signing key (the CA key, keyCertSign only) and, under the CA's name, its CRL-signing
// key; the CA's CRLs are signed with the second. `other` is a second trust anchor.
struct SeparateKeyPki : Pki {
    EVP_PKEY* crlKey = EVP_EC_gen("P-256");
    EVP_PKEY* rootCrlKey = EVP_EC_gen("P-256");
    X509* other = nullptr;
    // The names here must agree with the literals in Signer, RootSigner and the false anchor
    // further down. A CRL key counts for an issuer by carrying that issuer's name, so changing one
    // string alone would make valid cases fail.
    explicit SeparateKeyPki(const char* caKeyUsage)
        : Pki(caKeyUsage, "Trust Anchor", "Separate Certificate and CRL Keys CA1",
              "Valid Separate Certificate and CRL Keys EE") {
        // Self-signed with the base's otherKey, so that key can act as a second anchor in one case
        // and as a plain wrong key in others.
        other = MakeCert("Another Trust Anchor", kOtherSerial, otherKey, nullptr, otherKey, true, kCaUsage);
    }
    ~SeparateKeyPki() {
        X509_free(other);
        EVP_PKEY_free(crlKey);
        EVP_PKEY_free(rootCrlKey);
    }
    // The certificate of the CA's CRL key, issued under `issuer`'s name with `issuerKey` (the
    // root by default), valid until `notAfter` seconds from now.
    Bytes Signer(const char* keyUsage = "critical,cRLSign", X509* issuer = nullptr, EVP_PKEY* issuerKey = nullptr,
                 const char* cn = nullptr, long notAfter = 86400) const {
        // `issuer` supplies just the name and `issuerKey` the signature, each falling back to the
        // root's on its own. Giving one without the other builds a certificate with the right name
        // and wrong signature, or the reverse.
        X509* x = MakeCert(cn ? cn : "Separate Certificate and CRL Keys CA1", kSignerSerial, crlKey,
                           issuer ? issuer : root, issuerKey ? issuerKey : rootKey, false, keyUsage);
        // MakeCert has already signed with an end date a day ahead. Changing the date breaks that
        // signature, so the certificate is signed again with the same key. With -60 its validity
        // ran from an hour ago to a minute ago.
        X509_gmtime_adj(X509_getm_notAfter(x), notAfter);
        X509_sign(x, issuerKey ? issuerKey : rootKey, EVP_sha256());
        return Owned(x);
    }
    // The root's own CRL key: a certificate under the root's name for cRLSign.
    Bytes RootSigner() const {
        // Carries the anchor's name as subject but a different key and serial 4, so the anchor's
        // own CRL can revoke it without touching the CA (2) or the CA's CRL key (3).
        return Owned(MakeCert("Trust Anchor", kRootSignerSerial, rootCrlKey, root, rootKey, false, "critical,cRLSign"));
    }
    // A CRL of the CA signed with its CRL key.
    Bytes SeparateCrl(const CrlSpec& spec) const { return CaCrlBy(spec, crlKey); }
    // Name of the CA, key of the caller's choice: crlKey gives the valid separate CRL, otherKey a
    // badly signed one.
    Bytes CaCrlBy(const CrlSpec& spec, EVP_PKEY* key) const { return MakeCrl(X509_get_subject_name(ca), key, spec); }
    Bytes RootCrlBy(const CrlSpec& spec, EVP_PKEY* key) const { return MakeCrl(X509_get_subject_name(root), key, spec); }
    Bytes OtherCrl(const CrlSpec& spec) const { return MakeCrl(X509_get_subject_name(other), otherKey, spec); }
};

// Without cRLSign the CA's certificate cannot vouch for a CRL, so a good result in these cases has
// to come by way of the separate CRL key.
const char* const kCertSignOnly = "critical,keyCertSign";

// The case's usual stores: the CRL key's certificate in "CA" (after the CA's), the anchor's CRL
// naming other serials in "ROOT", and the CA's CRL signed with the CRL key in "CA".
void Usual(const SeparateKeyPki& p, const Bytes& signer, const CrlSpec& caCrl) {
    // The anchor's CRL is not decoration. The CRL key's certificate must itself be shown not
    // revoked before its CRLs count, and a list of 7 and 8 does that for serial 3. Without it the
    // end certificate comes out as kUnknown.
    AddCert("CA", signer);
    AddCrl("ROOT", p.RootCrl(kRevokesOthers));
    AddCrl("CA", p.SeparateCrl(caCrl));
}

struct SeparateKeyCase {
    const char* why;
    DWORD flags;
    std::function<void(const SeparateKeyPki&, HCERTSTORE additional)> setUp;
    std::vector<DWORD> expect;  // end, CA, anchor
};

// gtest prints parameters with this operator; without it a failing case would show the struct's
// raw bytes.
std::ostream& operator<<(std::ostream& o, const SeparateKeyCase& c) { return o << c.why; }

class SeparateCrlKeyTest : public vort::test::MachineRootTest,
                           public ::testing::WithParamInterface<SeparateKeyCase> {};

TEST_P(SeparateCrlKeyTest, ChainElementsCarryTheirRevocationStatus) {
    const SeparateKeyCase& c = GetParam();
    // The CA's key usage is the same for the whole table; what varies is how the CRL key is
    // certified and which CRLs are there.
    SeparateKeyPki pki(kCertSignOnly);
    AddCert("ROOT", Der(pki.root));
    AddCert("CA", Der(pki.ca));
    // The memory store is passed to the chain in each case, empty unless setUp uses it, and stays
    // open until the chain has been built.
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    c.setUp(pki, extra);
    EXPECT_EQ(c.expect, ElementErrors(pki, c.flags, extra)) << c.why;
    CertCloseStore(extra, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pkits, SeparateCrlKeyTest,
    ::testing::Values(
        SeparateKeyCase{"4.4.19 valid separate certificate and CRL keys", kEndCert,
                        [](const SeparateKeyPki& p, HCERTSTORE) { Usual(p, p.Signer(), kRevokesOthers); }, {0, 0, 0}},
        SeparateKeyCase{"4.4.20 the end certificate listed on the CRL of the separate key", kEndCert,
                        [](const SeparateKeyPki& p, HCERTSTORE) { Usual(p, p.Signer(), kRevokesEnd); },
                        {kRevoked, 0, 0}},
        SeparateKeyCase{"4.4.21 the anchor revoked the CRL key's certificate", kEndCert,
                        [](const SeparateKeyPki& p, HCERTSTORE) {
                            // The anchor's CRL lists serial 3, so the CRL key's certificate is
                            // revoked and the CRL signed with it no longer counts. The end
                            // certificate's status becomes kUnknown, not kRevoked, because nothing
                            // usable speaks about it.
                            AddCert("CA", p.Signer());
                            AddCrl("ROOT", p.RootCrl({{kSignerSerial}}));
                            AddCrl("CA", p.SeparateCrl(kRevokesOthers));
                        },
                        {kUnknown, 0, 0}},
        SeparateKeyCase{"4.4.21 the same, the CRL naming the end certificate", kEndCert,
                        [](const SeparateKeyPki& p, HCERTSTORE) {
                            // Differs from the case before in that the CRL lists the end
                            // certificate. The result stays kUnknown: a CRL from a revoked key is
                            // not believed when it revokes, just as it is not when it clears.
                            AddCert("CA", p.Signer());
                            AddCrl("ROOT", p.RootCrl({{kSignerSerial}}));
                            AddCrl("CA", p.SeparateCrl(kRevokesEnd));
                        },
                        {kUnknown, 0, 0}},
        SeparateKeyCase{"the whole chain, 4.4.19", kChain,
                        [](const SeparateKeyPki& p, HCERTSTORE) { Usual(p, p.Signer(), kRevokesOthers); }, {0, 0, 0}},
        SeparateKeyCase{"the CRL key's certificate in the additional store", kEndCert,
                        [](const SeparateKeyPki& p, HCERTSTORE extra) {
                            // The CRL key's certificate and the CRL it signed are both in the
                            // additional store, while the anchor's CRL is in "ROOT". The check has
                            // to combine what it finds in several stores.
                            const Bytes signer = p.Signer();
                            ASSERT_TRUE(CertAddEncodedCertificateToStore(extra, kEnc, signer.data(),
                                                                         static_cast<DWORD>(signer.size()),
                                                                         CERT_STORE_ADD_NEW, nullptr));
                            AddCrl("ROOT", p.RootCrl(kRevokesOthers));
                            AddCrlTo(extra, p.SeparateCrl(kRevokesEnd));
                        },
                        {kRevoked, 0, 0}},
        SeparateKeyCase{"the CRL key certified by another trust anchor", kEndCert,
                        [](const SeparateKeyPki& p, HCERTSTORE) {
                            // The second anchor is trusted and its own CRL clears serial 3, so the
                            // CRL key's certificate is valid by itself. What disqualifies it is
                            // that its issuer is not the one that issued the CA.
                            AddCert("ROOT", Der(p.other));
                            AddCrl("ROOT", p.OtherCrl(kRevokesOthers));
                            Usual(p, p.Signer("critical,cRLSign", p.other, p.otherKey), kRevokesEnd);
                        },
                        {kUnknown, 0, 0}},
        SeparateKeyCase{"the CRL key certified under the anchor's name by another key", kEndCert,
                        [](const SeparateKeyPki& p, HCERTSTORE) {
                            // The issuer name matches the anchor but the signature is by otherKey,
                            // so a comparison of names alone would wrongly accept it. The next
                            // case turns this round: the anchor's key signs, but the issuer field
                            // holds the other anchor's name.
                            Usual(p, p.Signer("critical,cRLSign", p.root, p.otherKey), kRevokesEnd);
                        },
                        {kUnknown, 0, 0}},
        SeparateKeyCase{"the CRL key certified by the anchor's key under another name", kEndCert,
                        [](const SeparateKeyPki& p, HCERTSTORE) {
                            Usual(p, p.Signer("critical,cRLSign", p.other, p.rootKey), kRevokesEnd);
                        },
                        {kUnknown, 0, 0}},
        SeparateKeyCase{"the CRL key's certificate without cRLSign", kEndCert,
                        [](const SeparateKeyPki& p, HCERTSTORE) {
                            // A separate CRL key needs cRLSign spelled out. The case after this
                            // one leaves key usage out and is refused too, whereas the issuing CA
                            // itself may sign CRLs without that extension, as the first table
                            // shows.
                            Usual(p, p.Signer("critical,digitalSignature"), kRevokesEnd);
                        },
                        {kUnknown, 0, 0}},
        SeparateKeyCase{"the CRL key's certificate without key usage", kEndCert,
                        [](const SeparateKeyPki& p, HCERTSTORE) { Usual(p, p.Signer(""), kRevokesEnd); },
                        {kUnknown, 0, 0}},
        SeparateKeyCase{"the CRL key's certificate names another subject", kEndCert,
                        [](const SeparateKeyPki& p, HCERTSTORE) {
                            // Issued by the anchor and fit for CRLs, but its subject is not the
                            // issuer name in the CRL, so the two are not connected.
                            Usual(p, p.Signer("critical,cRLSign", nullptr, nullptr, "CRL Signer of CA1"), kRevokesEnd);
                        },
                        {kUnknown, 0, 0}},
        SeparateKeyCase{"the CRL key's certificate expired", kEndCert,
                        [](const SeparateKeyPki& p, HCERTSTORE) {
                            Usual(p, p.Signer("critical,cRLSign", nullptr, nullptr, nullptr, -60), kRevokesEnd);
                        },
                        {kUnknown, 0, 0}},
        SeparateKeyCase{"the CRL's signature not made by the certified CRL key", kEndCert,
                        [](const SeparateKeyPki& p, HCERTSTORE) {
                            // The CRL key's certificate is in order here; the CRL under the CA's
                            // name is signed with a key that no certificate in the stores vouches
                            // for.
                            AddCert("CA", p.Signer());
                            AddCrl("ROOT", p.RootCrl(kRevokesOthers));
                            AddCrl("CA", p.CaCrlBy(kRevokesEnd, p.otherKey));
                        },
                        {kUnknown, 0, 0}},
        SeparateKeyCase{"the anchor publishes no CRL: the CRL key's status is unknown", kEndCert,
                        [](const SeparateKeyPki& p, HCERTSTORE) {
                            // The CRL lists the end certificate and is correctly signed, yet the
                            // result is kUnknown, because no CRL of the anchor tells whether the
                            // CRL key's certificate is still good.
                            AddCert("CA", p.Signer());
                            AddCrl("CA", p.SeparateCrl(kRevokesEnd));
                        },
                        {kUnknown, 0, 0}},
        SeparateKeyCase{"the anchor's CRL badly signed: the CRL key's status is unknown", kEndCert,
                        [](const SeparateKeyPki& p, HCERTSTORE) {
                            // A CRL under the anchor's name but signed with otherKey counts as no
                            // CRL at all, so the outcome is that of the case before.
                            AddCert("CA", p.Signer());
                            AddCrl("ROOT", p.RootCrlBy(kRevokesOthers, p.otherKey));
                            AddCrl("CA", p.SeparateCrl(kRevokesEnd));
                        },
                        {kUnknown, 0, 0}},
        SeparateKeyCase{"the anchor's own CRL key revokes the CA", kChain,
                        [](const SeparateKeyPki& p, HCERTSTORE) {
                            // Two usable CRLs then stand under the anchor's name: its own, listing
                            // 7 and 8, and that of its CRL key, listing 2. One usable CRL that
                            // lists the CA is enough to revoke it, whatever the other says.
                            Usual(p, p.Signer(), kRevokesOthers);
                            AddCert("CA", p.RootSigner());
                            AddCrl("ROOT", p.RootCrlBy({{kCaSerial}}, p.rootCrlKey));
                        },
                        {0, kRevoked, 0}},
        SeparateKeyCase{"the anchor's own CRL key, its certificate revoked by the anchor", kChain,
                        [](const SeparateKeyPki& p, HCERTSTORE) {
                            // Here the anchor's direct CRL lists serial 4, the certificate of its
                            // CRL key, so that key's CRL against the CA drops out. The direct CRL
                            // remains usable and does not list 2 or 3, which leaves all three
                            // elements at 0 and not kUnknown.
                            AddCert("CA", p.Signer());
                            AddCrl("CA", p.SeparateCrl(kRevokesOthers));
                            AddCert("CA", p.RootSigner());
                            AddCrl("ROOT", p.RootCrl({{kRootSignerSerial}}));
                            AddCrl("ROOT", p.RootCrlBy({{kCaSerial}}, p.rootCrlKey));
                        },
                        {0, 0, 0}}),
    [](const ::testing::TestParamInfo<SeparateKeyCase>& info) { return "case" + std::to_string(info.index); });

// CertVerifySubjectCertificateContext with CERT_STORE_REVOCATION_FLAG reads the CRLs of the
// issuer's store.
constexpr DWORD kSig = CERT_STORE_SIGNATURE_FLAG, kTime = CERT_STORE_TIME_VALIDITY_FLAG,
                kRev = CERT_STORE_REVOCATION_FLAG, kNoCrl = CERT_STORE_NO_CRL_FLAG;

struct SubjectCase {
    const char* why;
    const char* caKeyUsage;
    // The call takes the checks wanted as bits and clears those that pass, so 0 in `expect` means
    // all passed. Bits still set name the checks that failed, and kNoCrl is added when the
    // issuer's store holds no usable CRL.
    DWORD flags;                                                   // asked for
    std::function<void(const SeparateKeyPki&, HCERTSTORE)> fill;   // the issuer's store, the CA in it
    DWORD expect;                                                  // left set
};

std::ostream& operator<<(std::ostream& o, const SubjectCase& c) { return o << c.why; }

class SubjectRevocationTest : public vort::test::MachineRootTest,
                              public ::testing::WithParamInterface<SubjectCase> {};

// ADD_NEW refuses a certificate that is already there, so a case that added one twice by mistake
// would fail at this point.
void AddTo(HCERTSTORE s, const Bytes& der) {
    ASSERT_TRUE(CertAddEncodedCertificateToStore(s, kEnc, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_NEW, nullptr));
}

TEST_P(SubjectRevocationTest, FlagsLeftAsTheIssuersCrlsSay) {
    const SubjectCase& c = GetParam();
    SeparateKeyPki pki(c.caKeyUsage);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    const Bytes caDer = Der(pki.ca), endDer = Der(pki.end);
    PCCERT_CONTEXT issuer = nullptr;
    // The context returned by the add belongs to this store, and through it the check finds the
    // issuer's CRLs. A context made with CertCreateCertificateContext would have no such store, as
    // the last subject test shows.
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, kEnc, caDer.data(), static_cast<DWORD>(caDer.size()),
                                                 CERT_STORE_ADD_NEW, &issuer));
    c.fill(pki, store);
    PCCERT_CONTEXT subject = CertCreateCertificateContext(kEnc, endDer.data(), static_cast<DWORD>(endDer.size()));
    // The parameter is const and the call writes its answer into the flags, hence the copy.
    DWORD flags = c.flags;
    // The call returns TRUE even when a check fails; the answer is in the flags. FALSE is kept for
    // bad arguments, such as revocation without an issuer.
    EXPECT_TRUE(CertVerifySubjectCertificateContext(subject, issuer, &flags)) << c.why;
    EXPECT_EQ(c.expect, flags) << c.why;
    CertFreeCertificateContext(subject);
    CertFreeCertificateContext(issuer);
    CertCloseStore(store, 0);
}

// Most CRLs here go into the issuer's store, since the system stores do not count for this call.
// The last two cases ask for several checks at once: with a revoked subject kSig is cleared and
// kRev stays, so each bit is answered on its own.
INSTANTIATE_TEST_SUITE_P(
    Flags, SubjectRevocationTest,
    ::testing::Values(
        SubjectCase{"the issuer's CRL does not list the subject", kCaUsage, kRev,
                    [](const SeparateKeyPki& p, HCERTSTORE s) { AddCrlTo(s, p.CaCrl(kRevokesOthers)); }, 0},
        SubjectCase{"the issuer's CRL lists the subject", kCaUsage, kRev,
                    [](const SeparateKeyPki& p, HCERTSTORE s) { AddCrlTo(s, p.CaCrl(kRevokesEnd)); }, kRev},
        SubjectCase{"no CRL in the issuer's store", kCaUsage, kRev, [](const SeparateKeyPki&, HCERTSTORE) {},
                    kRev | kNoCrl},
        SubjectCase{"only a CRL under the issuer's name signed by another key", kCaUsage, kRev,
                    [](const SeparateKeyPki& p, HCERTSTORE s) { AddCrlTo(s, p.CaCrlBy(kRevokesEnd, p.otherKey)); },
                    kRev | kNoCrl},
        SubjectCase{"only an out-of-date CRL of the issuer", kCaUsage, kRev,
                    [](const SeparateKeyPki& p, HCERTSTORE s) {
                        // The CRL would clear the subject if it were current. Being out of date it
                        // counts as absent, so kNoCrl is set along with kRev.
                        CrlSpec old = kRevokesOthers;
                        old.thisUpdate = -7200;
                        old.nextUpdate = -3600;
                        AddCrlTo(s, p.CaCrl(old));
                    },
                    kRev | kNoCrl},
        SubjectCase{"two CRLs, the one listing the subject badly signed", kCaUsage, kRev,
                    [](const SeparateKeyPki& p, HCERTSTORE s) {
                        // The badly signed CRL comes first and must not end the search; the good
                        // one after it clears the flag.
                        AddCrlTo(s, p.CaCrlBy(kRevokesEnd, p.otherKey));
                        AddCrlTo(s, p.CaCrl(kRevokesOthers));
                    },
                    0},
        SubjectCase{"the issuer's CRL in the system store \"CA\", not in the issuer's", kCaUsage, kRev,
                    [](const SeparateKeyPki& p, HCERTSTORE) { AddCrl("CA", p.CaCrl(kRevokesEnd)); },
                    kRev | kNoCrl},
        SubjectCase{"the issuer may not sign CRLs", kCertSignOnly, kRev,
                    [](const SeparateKeyPki& p, HCERTSTORE s) { AddCrlTo(s, p.CaCrl(kRevokesOthers)); },
                    kRev | kNoCrl},
        SubjectCase{"4.4.19 a separate CRL key, the subject not listed", kCertSignOnly, kRev,
                    [](const SeparateKeyPki& p, HCERTSTORE s) {
                        // The anchor, the CRL key's certificate and both CRLs all have to be in
                        // the issuer's own store. The anchor's key proves the CRL key's
                        // certificate, and the anchor's CRL shows that certificate is not revoked.
                        AddTo(s, Der(p.root));
                        AddTo(s, p.Signer());
                        AddCrlTo(s, p.RootCrl(kRevokesOthers));
                        AddCrlTo(s, p.SeparateCrl(kRevokesOthers));
                    },
                    0},
        SubjectCase{"4.4.20 a separate CRL key, the subject listed", kCertSignOnly, kRev,
                    [](const SeparateKeyPki& p, HCERTSTORE s) {
                        AddTo(s, Der(p.root));
                        AddTo(s, p.Signer());
                        AddCrlTo(s, p.RootCrl(kRevokesOthers));
                        AddCrlTo(s, p.SeparateCrl(kRevokesEnd));
                    },
                    kRev},
        SubjectCase{"4.4.21 a separate CRL key whose certificate the anchor revoked", kCertSignOnly, kRev,
                    [](const SeparateKeyPki& p, HCERTSTORE s) {
                        // kNoCrl marks the difference from a revoked subject: with the CRL key's
                        // certificate revoked, there is no usable CRL left to answer from.
                        AddTo(s, Der(p.root));
                        AddTo(s, p.Signer());
                        AddCrlTo(s, p.RootCrl({{kSignerSerial}}));
                        AddCrlTo(s, p.SeparateCrl(kRevokesOthers));
                    },
                    kRev | kNoCrl},
        SubjectCase{"a separate CRL key, the anchor not in the issuer's store", kCertSignOnly, kRev,
                    [](const SeparateKeyPki& p, HCERTSTORE s) {
                        // The same contents as the 4.4.19 case less the anchor. The CRL key's
                        // certificate is genuine, but nothing in the store can prove it.
                        AddTo(s, p.Signer());
                        AddCrlTo(s, p.RootCrl(kRevokesOthers));
                        AddCrlTo(s, p.SeparateCrl(kRevokesOthers));
                    },
                    kRev | kNoCrl},
        SubjectCase{"a separate CRL key certified under the anchor's name by another key", kCertSignOnly, kRev,
                    [](const SeparateKeyPki& p, HCERTSTORE s) {
                        AddTo(s, Der(p.root));
                        AddTo(s, p.Signer("critical,cRLSign", p.root, p.otherKey));
                        AddCrlTo(s, p.RootCrl(kRevokesOthers));
                        AddCrlTo(s, p.SeparateCrl(kRevokesOthers));
                    },
                    kRev | kNoCrl},
        SubjectCase{"a separate CRL key certified by a false anchor (the anchor's name, another key)", kCertSignOnly,
                    kRev,
                    [](const SeparateKeyPki& p, HCERTSTORE s) {
                        // The false anchor, the CRL key's certificate and the anchor's CRL agree
                        // with one another in name and signature. What does not fit is the CA's
                        // certificate, which was signed with the real rootKey, so a search for an
                        // anchor by name alone would be taken in.
                        X509* fake = MakeCert("Trust Anchor", kRootSerial, p.otherKey, nullptr, p.otherKey, true, kCaUsage);
                        AddTo(s, Der(fake));
                        AddTo(s, p.Signer("critical,cRLSign", fake, p.otherKey));
                        AddCrlTo(s, MakeCrl(X509_get_subject_name(fake), p.otherKey, kRevokesOthers));
                        AddCrlTo(s, p.SeparateCrl(kRevokesOthers));
                        // Freed last because its name is still read for the CRL above.
                        X509_free(fake);
                    },
                    kRev | kNoCrl},
        SubjectCase{"all three checks pass", kCaUsage, kSig | kTime | kRev,
                    [](const SeparateKeyPki& p, HCERTSTORE s) { AddCrlTo(s, p.CaCrl(kRevokesOthers)); }, 0},
        SubjectCase{"signature and revocation, the subject revoked", kCaUsage, kSig | kRev,
                    [](const SeparateKeyPki& p, HCERTSTORE s) { AddCrlTo(s, p.CaCrl(kRevokesEnd)); },
                    kRev}),
    [](const ::testing::TestParamInfo<SubjectCase>& info) { return "case" + std::to_string(info.index); });

// The issuer's store is a system store: its CRLs are those of the store's file; an issuer of
// no store but its own has none; revocation without an issuer is refused.
TEST_F(RevocationStoreTest, SubjectCheckReadsTheIssuersSystemStore) {
    Pki pki(kCaUsage);
    AddCert("CA", Der(pki.ca));
    AddCrl("CA", pki.CaCrl(kRevokesOthers));
    const Bytes endDer = Der(pki.end), caDer = Der(pki.ca);
    PCCERT_CONTEXT subject = CertCreateCertificateContext(kEnc, endDer.data(), static_cast<DWORD>(endDer.size()));
    HCERTSTORE ca = CertOpenSystemStoreA(0, "CA");
    // The CA is the one certificate put into this store, so the first one enumerated is the
    // issuer. Taking it from the open store ties the context to the store's CRLs.
    PCCERT_CONTEXT issuer = CertEnumCertificatesInStore(ca, nullptr);
    ASSERT_NE(nullptr, issuer);
    DWORD flags = kRev;
    EXPECT_TRUE(CertVerifySubjectCertificateContext(subject, issuer, &flags));
    EXPECT_EQ(0u, flags);
    CertFreeCertificateContext(issuer);
    CertCloseStore(ca, 0);
    // The same certificate bytes but no store behind them. The result is kNoCrl although "CA"
    // still holds a good CRL, so the answer depends on where the context came from and not on
    // which certificate it is.
    PCCERT_CONTEXT alone = CertCreateCertificateContext(kEnc, caDer.data(), static_cast<DWORD>(caDer.size()));
    flags = kRev;
    EXPECT_TRUE(CertVerifySubjectCertificateContext(subject, alone, &flags));
    EXPECT_EQ(kRev | kNoCrl, flags);
    flags = kRev;
    // Clears the thread's last error so that the value checked afterwards comes from this call.
    SetLastError(0);
    EXPECT_FALSE(CertVerifySubjectCertificateContext(subject, nullptr, &flags));
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetLastError());
    CertFreeCertificateContext(alone);
    CertFreeCertificateContext(subject);
}

// Store file records for a test that writes a store by hand (the layout the stores keep).
void PutLe64(Bytes& b, uint64_t v) {
    // Lowest byte first: 1 becomes 01 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Writes 'R', the type, the payload length, the payload and a 32-bit FNV-1a hash over type and
// payload. That is ten bytes around the payload, so a payload of 15 bytes makes a record of 25.
// The length is not part of the hash.
void Record(Bytes& out, uint8_t type, const Bytes& payload) {
    out.push_back('R');
    out.push_back(type);
    PutLe32(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    uint32_t h = 2166136261u;
    h = (h ^ type) * 16777619u;
    for (uint8_t b : payload) h = (h ^ b) * 16777619u;
    PutLe32(out, h);
}

// A CRL in a store file that does not decode is passed over: the store opens, the check finds
// no usable CRL and says so.
TEST_F(RevocationStoreTest, CrlThatDoesNotDecodeIsSkipped) {
    Pki pki(kCaUsage);
    AddCert("ROOT", Der(pki.root));
    AddCert("CA", Der(pki.ca));
    std::filesystem::path caFile;
    // AddCert has just created the file, so it is looked up by name below the fixture's root and
    // no directory layout is assumed.
    for (const auto& f : std::filesystem::recursive_directory_iterator(root()))
        if (f.path().filename() == "CA.store") caFile = f.path();
    ASSERT_FALSE(caFile.empty());
    Bytes good = pki.CaCrl(kRevokesEnd);
    // The header is 16 bytes: four of magic, a 32-bit version, here 3, and a 64-bit number.
    // Records follow directly.
    Bytes file = {'V', 'C', 'S', 'T'};
    PutLe32(file, 3);
    PutLe64(file, 0);
    const Bytes ca = Der(pki.ca);
    // A certificate record (type 1) holds a 64-bit number, the length, the encoded certificate and
    // a final 32-bit field. The CA must be in the file, because it replaces the one AddCert wrote
    // and the chain is built from it.
    Bytes put;
    PutLe64(put, 1);
    PutLe32(put, static_cast<uint32_t>(ca.size()));
    put.insert(put.end(), ca.begin(), ca.end());
    PutLe32(put, 0);
    Record(file, 1, put);
    // One piece of junk is a real CRL short of its last nine bytes, the other just five bytes
    // long. Both are wrapped in records with correct length and hash, so the file itself reads
    // well and it is the decoding of the CRL that fails.
    for (const Bytes& junk : {Bytes(good.begin(), good.end() - 9), Bytes{0x30, 0x03, 0x02, 0x01, 0x01}}) {
        Bytes crl;
        PutLe64(crl, 2);
        PutLe32(crl, static_cast<uint32_t>(junk.size()));
        crl.insert(crl.end(), junk.begin(), junk.end());
        Record(file, 3, crl);
    }
    {
        // The inner block closes the stream, so all bytes are on disk before the store is opened.
        std::ofstream out(caFile, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    HCERTSTORE s = CertOpenSystemStoreA(0, "CA");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(nullptr, CertEnumCRLsInStore(s, nullptr));
    CertCloseStore(s, 0);
    // Three elements in the result show that the CA was still read from the file, so the junk did
    // not cost the records before it. The CA is kUnknown as well, because the root has no CRL in
    // this test.
    EXPECT_EQ((std::vector<DWORD>{kUnknown, kUnknown, 0}), ElementErrors(pki, kExcludeRoot));
    // A good CRL added afterwards is used.
    AddCrl("CA", good);
    // Adding to a store that holds undecodable records works, and the new CRL is found past them.
    // Only the end certificate changes; the CA still lacks a CRL of the root.
    EXPECT_EQ((std::vector<DWORD>{kRevoked, kUnknown, 0}), ElementErrors(pki, kExcludeRoot));
}

// ---- CRLs in the store journal ----------------------------------------------------------------

std::vector<Bytes> StoreCrls(const char* name) {
    std::vector<Bytes> out;
    HCERTSTORE st = CertOpenSystemStoreA(0, name);
    // A store that cannot be opened yields one impossible entry, so a test that expects no CRLs
    // does not pass by accident.
    if (st == nullptr) return {Bytes{0xEE}};
    PCCRL_CONTEXT c = nullptr;
    while ((c = CertEnumCRLsInStore(st, c)) != nullptr) out.emplace_back(c->pbCrlEncoded, c->pbCrlEncoded + c->cbCrlEncoded);
    CertCloseStore(st, 0);
    return out;
}

// CertDeleteCRLFromStore releases the context it is given, so the function returns at once and
// does not continue the enumeration from it. When nothing matches byte for byte, the enumeration
// has already released its last context and the answer is false.
bool DeleteCrl(HCERTSTORE st, const Bytes& der) {
    PCCRL_CONTEXT c = nullptr;
    while ((c = CertEnumCRLsInStore(st, c)) != nullptr)
        if (Bytes(c->pbCrlEncoded, c->pbCrlEncoded + c->cbCrlEncoded) == der) return CertDeleteCRLFromStore(c) != FALSE;
    return false;
}

// File names are in upper case whatever the spelling used to open the store: "Old" is kept in
// OLD.store. Without a match an empty path is returned.
std::filesystem::path StoreFile(const std::filesystem::path& root, const std::string& upperName) {
    for (const auto& f : std::filesystem::recursive_directory_iterator(root))
        if (f.path().filename() == upperName + ".store") return f.path();
    return {};
}

Bytes ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the first `n` bytes and drops what the file held before; `n` must not exceed the size of
// `b`. The cut test uses it to restore the file up to a given byte.
void WriteAll(const std::filesystem::path& p, const Bytes& b, size_t n) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(n));
}

class CrlJournalTest : public vort::test::MachineRootTest {};

TEST_F(CrlJournalTest, CrlsAddedAndDeletedInOneProcessAreSeenByAnother) {
    Pki pki(kCaUsage);
    const Bytes a = pki.CaCrl(kRevokesEnd), b = pki.RootCrl(kRevokesOthers);
    // The child's result comes back as the one element of the vector: 0 for success, 3 when either
    // add failed.
    ASSERT_EQ(std::vector<int>{0}, vort::test::RunInChildren(1, [&](int) {
                  HCERTSTORE ca = CertOpenSystemStoreA(0, "CA");
                  bool ok = CertAddEncodedCRLToStore(ca, kEnc, a.data(), static_cast<DWORD>(a.size()),
                                                     CERT_STORE_ADD_NEW, nullptr) &&
                            CertAddEncodedCRLToStore(ca, kEnc, b.data(), static_cast<DWORD>(b.size()),
                                                     CERT_STORE_ADD_NEW, nullptr);
                  CertCloseStore(ca, 0);
                  return ok ? 0 : 3;
              }));
    // The order counts too: CRLs are listed in the order they were added.
    EXPECT_EQ((std::vector<Bytes>{a, b}), StoreCrls("CA"));
    // Found by issuer in a fresh open, and CRL_FIND_EXISTING finds the same bytes.
    Bytes caDer = Der(pki.ca);
    PCCERT_CONTEXT issuer = CertCreateCertificateContext(kEnc, caDer.data(), static_cast<DWORD>(caDer.size()));
    HCERTSTORE st = CertOpenSystemStoreA(0, "CA");
    PCCRL_CONTEXT found = CertFindCRLInStore(st, kEnc, 0, CRL_FIND_ISSUED_BY, issuer, nullptr);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(a, Bytes(found->pbCrlEncoded, found->pbCrlEncoded + found->cbCrlEncoded));
    // Passing `found` as the previous context releases it and continues the search. The store's
    // other CRL is the root's, so nothing more is issued by the CA.
    EXPECT_EQ(nullptr, CertFindCRLInStore(st, kEnc, 0, CRL_FIND_ISSUED_BY, issuer, found));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());
    CertCloseStore(st, 0);
    CertFreeCertificateContext(issuer);
    // Adding the same CRL again as new is refused; a delete in another process is kept.
    st = CertOpenSystemStoreA(0, "CA");
    EXPECT_FALSE(CertAddEncodedCRLToStore(st, kEnc, a.data(), static_cast<DWORD>(a.size()), CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_EXISTS), GetLastError());
    // `st` was opened before this child deletes the CRL, so the parent goes on with a view that
    // still contains it. The step after this depends on that order.
    ASSERT_EQ(std::vector<int>{0}, vort::test::RunInChildren(1, [&](int) {
                  HCERTSTORE ca = CertOpenSystemStoreA(0, "CA");
                  bool ok = DeleteCrl(ca, a);
                  CertCloseStore(ca, 0);
                  return ok ? 0 : 3;
              }));
    // This process still has its view; its next change merges with the file.
    const Bytes c = pki.CaCrl(kRevokesOthers);
    // The parent's view is {a, b} while the file holds just b. The result must be {b, c}: writing
    // the stale view back would bring the deleted CRL back to life.
    AddCrlTo(st, c);
    CertCloseStore(st, 0);
    EXPECT_EQ((std::vector<Bytes>{b, c}), StoreCrls("CA"));
    // Certificates of the store are untouched by the CRL records.
    AddCert("CA", caDer);
    EXPECT_EQ((std::vector<Bytes>{b, c}), StoreCrls("CA"));
}

// The store file cut at any byte opens with every change before the cut; the next writer cuts
// off the torn CRL record and carries on.
TEST_F(CrlJournalTest, AFileCutInsideCrlRecordsKeepsTheChangesBeforeTheCut) {
    Pki pki(kCaUsage);
    // The first three are added before cutting; the fourth is kept for the writer that comes after
    // a cut, so it can be told apart from what survived.
    const std::vector<Bytes> crls = {pki.CaCrl(kRevokesEnd), pki.CaCrl(kRevokesOthers), pki.RootCrl(kRevokesEnd),
                                     pki.RootCrl(kRevokesOthers)};
    AddCert("CA", Der(pki.ca));
    // The size with just the certificate in the file. Cuts start here, so the certificate record
    // is whole at each of them.
    const size_t start = std::filesystem::file_size(StoreFile(root(), "CA"));
    HCERTSTORE st = CertOpenSystemStoreA(0, "CA");
    std::vector<uint64_t> ends;
    std::vector<std::vector<Bytes>> states;
    // Records, after each change, how long the file is and which CRLs the store then lists. This
    // needs each change to reach the file at once, while `st` is still open.
    auto note = [&]() {
        ends.push_back(std::filesystem::file_size(StoreFile(root(), "CA")));
        std::vector<Bytes> now;
        PCCRL_CONTEXT c = nullptr;
        while ((c = CertEnumCRLsInStore(st, c)) != nullptr) now.emplace_back(c->pbCrlEncoded, c->pbCrlEncoded + c->cbCrlEncoded);
        states.push_back(now);
    };
    for (int i = 0; i < 3; ++i) {
        AddCrlTo(st, crls[static_cast<size_t>(i)]);
        note();
    }
    // After three adds and this delete the four states are {0}, {0,1}, {0,1,2} and {0,2}, by index
    // into `crls`. The delete makes the file longer, as it is a record of its own.
    ASSERT_TRUE(DeleteCrl(st, crls[1]));
    note();
    CertCloseStore(st, 0);
    const std::filesystem::path file = StoreFile(root(), "CA");
    const Bytes whole = ReadAll(file);
    // Closing the store must not add to or rewrite the file, or the noted lengths would no longer
    // mark the record ends.
    ASSERT_EQ(ends.back(), whole.size());
    const Bytes caDer = Der(pki.ca);
    for (size_t cut = start; cut <= whole.size(); ++cut) {
        // Counts the changes that lie wholly before the cut. With ends at 1000, 1400, 1800 and
        // 1900, a cut at 1405 gives 2, so states[1] is expected: the third record is torn and
        // ignored. A count of 0 means no CRL yet.
        size_t k = 0;
        while (k < ends.size() && ends[k] <= cut) ++k;
        // Starts afresh from the full original each time, so what a writer did at an earlier cut
        // does not carry over.
        WriteAll(file, whole, cut);
        const std::vector<Bytes> expect = k == 0 ? std::vector<Bytes>{} : states[k - 1];
        ASSERT_EQ(expect, StoreCrls("CA")) << "cut at " << cut;
        // Writing is tried at three cuts: five bytes into the third record, one byte before its
        // end, and exactly at its end, where nothing is torn. The first two expect two CRLs to
        // survive and the last expects three.
        if (cut == ends[1] + 5 || cut == ends[2] - 1 || cut == ends[2]) {
            HCERTSTORE again = CertOpenSystemStoreA(0, "CA");
            AddCrlTo(again, crls[3]);
            CertCloseStore(again, 0);
            std::vector<Bytes> more = expect;
            // The new CRL must follow directly after the survivors. If the torn bytes were left in
            // place, the record written behind them could not be read.
            more.push_back(crls[3]);
            EXPECT_EQ(more, StoreCrls("CA")) << "cut at " << cut;
            // The certificate comes before the CRL records in the file, so cutting off a torn one
            // must leave it as it was.
            HCERTSTORE certs = CertOpenSystemStoreA(0, "CA");
            PCCERT_CONTEXT first = CertEnumCertificatesInStore(certs, nullptr);
            ASSERT_NE(nullptr, first) << "cut at " << cut;
            EXPECT_EQ(caDer, Bytes(first->pbCertEncoded, first->pbCertEncoded + first->cbCertEncoded));
            CertFreeCertificateContext(first);
            CertCloseStore(certs, 0);
        }
    }
}

// A file of the certificates-only layout (version 2) opens as it did and takes the current layout
// (version 4, which holds CRL records) at its first change, a certificate added; CRLs are added to
// it as they are, and CRL churn is compacted like certificate churn.
TEST_F(CrlJournalTest, OldFilesOpenAndCrlChurnIsCompacted) {
    Pki pki(kCaUsage);
    const Bytes caDer = Der(pki.ca);
    // The same header and certificate record as in the test above, with 2 in the version field.
    Bytes v2 = {'V', 'C', 'S', 'T'};
    PutLe32(v2, 2);
    PutLe64(v2, 1);
    Bytes put;
    PutLe64(put, 1);
    PutLe32(put, static_cast<uint32_t>(caDer.size()));
    put.insert(put.end(), caDer.begin(), caDer.end());
    PutLe32(put, 0);
    Record(v2, 1, put);
    AddCert("OLD", Der(pki.root));  // makes the folder; the file is replaced below
    const std::filesystem::path file = StoreFile(root(), "OLD");
    WriteAll(file, v2, v2.size());
    HCERTSTORE st = CertOpenSystemStoreA(0, "Old");
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(st, nullptr);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(caDer, Bytes(first->pbCertEncoded, first->pbCertEncoded + first->cbCertEncoded));
    CertFreeCertificateContext(first);
    // Reads the version from bytes 4 to 7, lowest first, and gives 0 for a file too short to have
    // one. The top byte is widened before the shift, since moving it by 24 as an int could reach
    // the sign bit.
    auto version = [&file]() {
        const Bytes now = ReadAll(file);
        return now.size() < 8 ? 0u : now[4] | (now[5] << 8) | (now[6] << 16) | (static_cast<uint32_t>(now[7]) << 24);
    };
    EXPECT_EQ(2u, version()) << "opening changes nothing";
    const Bytes rootDer = Der(pki.root);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(st, kEnc, rootDer.data(), static_cast<DWORD>(rootDer.size()),
                                                 CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(4u, version());
    // Taken after the upgrade to version 4. Comparing it as a prefix of the later file shows that
    // adding a CRL to a current file appends and does not rewrite.
    const Bytes upgraded = ReadAll(file);
    const Bytes a = pki.CaCrl(kRevokesEnd), b = pki.CaCrl(kRevokesOthers);
    AddCrlTo(st, a);
    CertCloseStore(st, 0);
    EXPECT_EQ(4u, version());
    const Bytes withCrl = ReadAll(file);
    ASSERT_GT(withCrl.size(), upgraded.size());
    EXPECT_TRUE(std::equal(upgraded.begin(), upgraded.end(), withCrl.begin())) << "the CRL is appended";
    EXPECT_EQ(std::vector<Bytes>{a}, StoreCrls("OLD"));
    const uint64_t one = std::filesystem::file_size(file);
    st = CertOpenSystemStoreA(0, "Old");
    // 150 adds and 150 deletes that cancel out, so the live contents stay the same while the
    // journal would keep growing.
    for (int round = 0; round < 150; ++round) {
        AddCrlTo(st, b);
        ASSERT_TRUE(DeleteCrl(st, b)) << round;
    }
    CertCloseStore(st, 0);
    EXPECT_EQ(std::vector<Bytes>{a}, StoreCrls("OLD"));
    // The bound allows for about 80 leftover rounds. With a CRL of 250 bytes that is 22,400 bytes
    // of growth, whereas 150 adds without compaction would take at least 37,500, so the test fails
    // if the file is not compacted.
    EXPECT_LT(std::filesystem::file_size(file), one + 80 * (b.size() + 30));
    HCERTSTORE again = CertOpenSystemStoreA(0, "Old");
    // Compaction writes the live contents anew; the first certificate must still be the one from
    // the old file, ahead of the root added later.
    first = CertEnumCertificatesInStore(again, nullptr);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(caDer, Bytes(first->pbCertEncoded, first->pbCertEncoded + first->cbCertEncoded));
    CertFreeCertificateContext(first);
    CertCloseStore(again, 0);
}

}  // namespace
