// Certificates and CRLs for the certificate object, collection, search and pair tests: any
// subject, key usage, basic constraints and validity, issued by any certificate and key (the
// test PKI's CAs or the built-in root stand-in, whose issuer name is "VORT"); CRLs made by
// "openssl ca -gencrl" from an issuer's key; installing into "MY" with a key.
#pragma once

#include "CertTestUtil.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"

#include <openssl/pem.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace certobj {

using certtest::Bytes;

inline const Bytes kSignUsage = {0x03, 0x02, 0x07, 0x80};      // digitalSignature
inline const Bytes kEncUsage = {0x03, 0x02, 0x04, 0x30};       // keyEncipherment | dataEncipherment
inline const Bytes kBothUsage = {0x03, 0x02, 0x06, 0xC0};      // digitalSignature | nonRepudiation
inline const Bytes kCaTrue = {0x30, 0x03, 0x01, 0x01, 0xFF};   // basic constraints CA
inline const Bytes kCaFalse = {0x30, 0x00};                    // basic constraints, not a CA

struct Issuer {
    Bytes der;
    std::shared_ptr<EVP_PKEY> key;
};

inline Bytes ReadBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The built-in root stand-in that InitRootCertFromCode loads, with its key from the build tree
// (the authority's test CA keeps it).
inline const Issuer& BuiltinRoot() {
    static const Issuer root = {vort::test::AuthorityCa::Get().builtinRoot.der,
                                vort::test::AuthorityCa::Get().builtinRoot.key};
    return root;
}

inline Issuer Intermediate() {
    const auto& pki = vort::test::TestPki::Get();
    return {pki.intermediate.der, pki.intermediate.key};
}

struct Spec {
    std::vector<certtest::NameEntry> subject;
    Bytes serial = {0x01, 0x02};
    long long notBefore = -3600;
    long long notAfter = 365LL * 86400;
    time_t base = 0;
    Bytes keyUsage;          // empty: no key-usage extension
    Bytes basicConstraints;  // empty: none
    bool selfSigned = false;
    std::shared_ptr<EVP_PKEY> key;  // subject key; null: the test PKI's noKeyUsage key
};

// DER of a certificate for the spec, signed by the issuer (or by its own key when self-signed).
inline Bytes Issue(const Spec& s, const Issuer& by) {
    const auto& pki = vort::test::TestPki::Get();
    EVP_PKEY* subjectKey = s.key ? s.key.get() : pki.noKeyUsage.key.get();
    X509* x = X509_new();
    X509_set_version(x, 2);
    BIGNUM* bn = BN_bin2bn(s.serial.data(), static_cast<int>(s.serial.size()), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    X509_NAME* subject = certtest::MakeName(s.subject);
    X509_set_subject_name(x, subject);
    X509* issuer = nullptr;
    if (s.selfSigned) {
        X509_set_issuer_name(x, subject);
    } else {
        const unsigned char* p = by.der.data();
        issuer = d2i_X509(nullptr, &p, static_cast<long>(by.der.size()));
        X509_set_issuer_name(x, X509_get_subject_name(issuer));
    }
    const time_t now = s.base != 0 ? s.base : time(nullptr);
    ASN1_TIME_set(X509_getm_notBefore(x), now + static_cast<time_t>(s.notBefore));
    ASN1_TIME_set(X509_getm_notAfter(x), now + static_cast<time_t>(s.notAfter));
    X509_set_pubkey(x, subjectKey);
    auto add = [x](const char* oid, bool critical, const Bytes& value) {
        ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()));
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, critical ? 1 : 0, os);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(os);
        ASN1_OBJECT_free(obj);
    };
    if (!s.basicConstraints.empty()) add("2.5.29.19", true, s.basicConstraints);
    if (!s.keyUsage.empty()) add("2.5.29.15", true, s.keyUsage);
    X509_sign(x, s.selfSigned ? subjectKey : by.key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    X509_NAME_free(subject);
    X509_free(issuer);
    X509_free(x);
    return out;
}

inline std::vector<certtest::NameEntry> Dn(const std::string& cn, const std::string& email = "") {
    std::vector<certtest::NameEntry> n = {{"C", "CN"}, {"ST", "Beijing"}, {"O", "Vort"}, {"CN", cn}};
    if (!email.empty()) n.push_back({"emailAddress", email, V_ASN1_IA5STRING});
    return n;
}

inline void WriteBytes(const std::filesystem::path& p, const Bytes& b) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}

inline std::string PemOf(const Bytes& der) {
    vort::test::PkiEntity e;
    e.der = der;
    return e.Pem();
}

// A CRL of the issuer made by "openssl ca -gencrl" (nextUpdate crlDays days on), revoking the
// given serial numbers (upper-case hex); DER.
inline Bytes OpenSslCrl(const std::filesystem::path& dir, const Issuer& by, const std::vector<std::string>& revoked,
                        int crlDays = 30) {
    std::filesystem::create_directories(dir);
    vort::test::PkiEntity e;
    e.der = by.der;
    e.key = by.key;
    vort::test::WriteFileBytes(dir / "ca.pem", e.Pem());
    vort::test::WriteFileBytes(dir / "ca.key", e.KeyPem());
    std::string index;
    for (const std::string& sn : revoked) index += "R\t300101000000Z\t240101000000Z\t" + sn + "\tunknown\t/CN=x\n";
    vort::test::WriteFileBytes(dir / "index.txt", index);
    vort::test::WriteFileBytes(dir / "crlnumber", "01\n");
    vort::test::WriteFileBytes(dir / "ca.cnf", "[ca]\ndefault_ca=c\n[c]\ndatabase=" + (dir / "index.txt").string() +
                                                   "\ncrlnumber=" + (dir / "crlnumber").string() +
                                                   "\ndefault_md=sha256\n");
    const std::string pem = (dir / "crl.pem").string(), der = (dir / "crl.der").string();
    vort::test::RunProgram({"openssl", "ca", "-gencrl", "-batch", "-config", (dir / "ca.cnf").string(), "-cert",
                            (dir / "ca.pem").string(), "-keyfile", (dir / "ca.key").string(), "-crldays",
                            std::to_string(crlDays), "-out", pem});
    vort::test::RunProgram({"openssl", "crl", "-in", pem, "-outform", "DER", "-out", der});
    return ReadBytes(der);
}

// A CRL without nextUpdate, signed with OpenSSL's library (openssl ca always writes one).
inline Bytes CrlWithoutNextUpdate(const Issuer& by) {
    const unsigned char* p = by.der.data();
    X509* issuer = d2i_X509(nullptr, &p, static_cast<long>(by.der.size()));
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer));
    ASN1_TIME* t = ASN1_TIME_set(nullptr, time(nullptr) - 60);
    X509_CRL_set1_lastUpdate(crl, t);
    X509_CRL_sign(crl, by.key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509_CRL(crl, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    ASN1_TIME_free(t);
    X509_CRL_free(crl);
    X509_free(issuer);
    return out;
}

// Installs a certificate with the test PKI's noKeyUsage key (the key of every Issue certificate)
// into "MY"; the "MY" context, freed by the caller.
inline PCCERT_CONTEXT InstallWithKey(const Bytes& der, const char* container, DWORD keySpec = AT_SIGNATURE) {
    vort::test::PkiEntity e;
    e.der = der;
    e.key = vort::test::TestPki::Get().noKeyUsage.key;
    return vort::test::InstallInMy(e, container, keySpec);
}

// Adds a certificate to a system store without key (saying yes when "ROOT" asks).
inline void AddToStore(const char* store, const Bytes& der) {
    vort::test::RootStoreConsent yes(1);
    HCERTSTORE s = CertOpenSystemStoreA(0, store);
    CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                     CERT_STORE_ADD_ALWAYS, nullptr);
    CertCloseStore(s, 0);
}

inline int StoreCount(const char* store) {
    HCERTSTORE s = CertOpenSystemStoreA(0, store);
    int n = 0;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) ++n;
    CertCloseStore(s, 0);
    return n;
}

}  // namespace certobj
