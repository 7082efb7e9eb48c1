// What the tests of the key manager share: certificates made with OpenSSL under CAs of the test's
// own (SM2 signed with SM3 and the default user ID, RSA with SHA-256), the user's "MY" store with
// key provider links, the machine setting of the authority's CA key identifiers, and what the
// selection dialog listed.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <string>
#include <utility>
#include <vector>

#include "ModuleSettings.h"
#include "Sm2TokenFixture.h"
#include "vort/ui/UiService.h"

namespace keyctl_test {

inline bool AddExt(X509* x, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    bool ok = e != nullptr && X509_add_ext(x, e, -1) == 1;
    X509_EXTENSION_free(e);
    return ok;
}

// A certificate signed by the issuer's key: SM3 with the default user ID for an SM2 issuer,
// SHA-256 otherwise. The issuer is the certificate itself when none is given; keyUsage null
// leaves the extension out.
inline sk::X509Ptr MakeCert(const std::vector<std::pair<const char*, const char*>>& subject, EVP_PKEY* key,
                            X509* issuer, EVP_PKEY* issuerKey, long serial, const char* keyUsage, bool ca = false) {
    sk::X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    X509_NAME* name = X509_get_subject_name(x.get());
    for (const auto& [field, value] : subject)
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : x.get();
    X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400L * 30);
    X509_set_pubkey(x.get(), key);
    bool ok = AddExt(x.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
              AddExt(x.get(), signer, NID_subject_key_identifier, "hash") &&
              AddExt(x.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (keyUsage != nullptr) ok = ok && AddExt(x.get(), signer, NID_key_usage, keyUsage);
    const bool sm2 = EVP_PKEY_is_a(issuerKey, "SM2");
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, issuerKey, nullptr);
    if (sm2) {
        ok = ok && EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) > 0;
        if (ok) EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    }
    ok = ok && EVP_DigestSignInit(mctx, nullptr, sm2 ? EVP_sm3() : EVP_sha256(), nullptr, issuerKey) == 1 &&
         X509_sign_ctx(x.get(), mctx) > 0;
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    return ok ? std::move(x) : nullptr;
}

inline std::vector<uint8_t> Der(X509* x) {
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    std::vector<uint8_t> der(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return der;
}

// The subject key identifier as Base64, the form the setting holds.
inline std::string KeyIdText(X509* ca) {
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(ca);
    return B64(std::vector<uint8_t>(id->data, id->data + id->length));
}

// Adds a certificate to "MY", linked to a container of the provider when one is given.
inline void AddToMy(const std::vector<uint8_t>& der, const char16_t* provider = nullptr) {
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(my, nullptr);
    PCCERT_CONTEXT ctx = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, &ctx));
    if (provider != nullptr) {
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = const_cast<LPWSTR>(u"C1");
        info.pwszProvName = const_cast<LPWSTR>(provider);
        info.dwKeySpec = AT_SIGNATURE;
        EXPECT_TRUE(CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    }
    CertFreeCertificateContext(ctx);
    CertCloseStore(my, 0);
}

// The machine setting of the CA key identifiers, written and read again by the objects library
// linked into this program. keyctl.dll reads it when the process first loads it and, never
// unloaded, keeps what it read: a test that gives it fresh identifiers runs in a process of its
// own, as CTest runs every test.
inline void ConfigureKeyIds(const std::vector<std::string>& ids) {
    std::string multi;
    for (const std::string& id : ids) multi += id + '\0';
    multi += '\0';
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\keyctl", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "AuthorityKeyIds", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                             static_cast<DWORD>(multi.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
    keyctl::ReadAuthorityKeyIds();
}

// Writes a certificate and its key as PEM files (the form skfprov takes a CA in).
inline sk::TestCa WriteCaFiles(X509* cert, EVP_PKEY* key, const sk::fs::path& dir, const std::string& stem) {
    const std::string certPath = (dir / (stem + ".pem")).string(), keyPath = (dir / (stem + ".key")).string();
    FILE* f = std::fopen(certPath.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return {};
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(keyPath.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return {};
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    return sk::TestCa{certPath, keyPath};
}

// The common names of the rows a selection dialog listed.
inline std::vector<std::string> Names(const vort::ui::DialogRequest& r) {
    std::vector<std::string> out;
    for (const std::string& item : r.items) out.push_back(item.substr(0, item.find('\t')));
    return out;
}

}  // namespace keyctl_test
