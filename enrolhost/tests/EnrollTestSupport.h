// What the CSP enrollment tests share: the provider names, the vendor token provider with its
// PIN, DER files and the openssl command, requests and issued certificates made with OpenSSL.
#pragma once

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "CertTestSupport.h"
#include "VendorToken.h"
#include "enrolhost/CertOper.h"
#include "testsupport/TestKmc.h"
#include "vort/crypt/ProviderRegistry.h"

namespace enrolhost::test {

// Gives the enrollment tests ways to set up providers and to read results back independently of
// the code under test. EnrollFixture prepares the vendor token and passes DER through files to the
// openssl command. The free functions read a public key from a container, a request or a
// certificate as an OpenSSL key, so that a test can compare any two of them; they return null when
// there is nothing to read. The others look up certificates in "MY" by serial, probe for
// containers and issue certificates for existing keys.
inline const std::u16string kEnhanced = u"Microsoft Enhanced Cryptographic Provider v1.0";
inline const std::u16string kBase = u"Microsoft Base Cryptographic Provider v1.0";
// The same provider name in narrow and wide form, for the A and W calls; the two must stay equal.
inline constexpr const char* kVendorA = "ZGHD Cryptographic Service Provider v1.0 For VORT";
inline const std::u16string kVendor = u"ZGHD Cryptographic Service Provider v1.0 For VORT";
inline constexpr const char* kVendorPin = "123456";

using Bytes = std::vector<uint8_t>;
using vort::test::TestKmc;

class EnrollFixture : public CertFixture {
protected:
    // The vendor token provider, made afresh with its PIN presented.
    void UseVendorToken() {
        // Registration comes first, because the context below is acquired by this provider name.
        ASSERT_EQ(0u, vort::crypt::RegisterProvider(kVendorA, PROV_RSA_FULL, VORT_VENDORCSP_LIB));
        HMODULE lib = LoadLibraryA(VORT_VENDORCSP_LIB);
        ASSERT_NE(nullptr, lib);
        auto init = reinterpret_cast<VortTokenInitFn>(reinterpret_cast<void*>(GetProcAddress(lib, VORT_TOKEN_INIT_NAME)));
        ASSERT_NE(nullptr, init);
        ASSERT_EQ(0u, init(vort::crypt::ProviderUserFolder(kVendorA).c_str(), kVendorPin, 3));
        // Each PIN is presented on a context that is released at once, so later handles rely on
        // the token remembering it.
        for (DWORD pin : {DWORD{PP_SIGNATURE_PIN}, DWORD{PP_KEYEXCHANGE_PIN}}) {
            HCRYPTPROV h = 0;
            ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, kVendorA, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
            ASSERT_TRUE(CryptSetProvParam(h, pin, reinterpret_cast<const BYTE*>(kVendorPin), 0));
            CryptReleaseContext(h, 0);
        }
    }
    std::string WriteFile(const std::string& name, const Bytes& bytes) {
        std::string path = (Dir() / name).string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // openssl opens it. A second write under the same name replaces the first.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // The DER of a request text, checked by `openssl req -verify`.
    Bytes VerifiedRequest(const std::u16string& base64) {
        Bytes der = TestKmc::FromBase64(base64);
        std::string path = WriteFile("req.der", der);
        // An EXPECT, since ASSERT cannot be used in a function that returns a value; the DER is
        // returned even when openssl refuses it.
        EXPECT_EQ(0, vort::test::RunProgram({"openssl", "req", "-inform", "DER", "-in", path, "-verify", "-noout"}))
            << "openssl req -verify refused the request";
        return der;
    }
    // A fresh block of the local heap holding bytes, as the import keeps its data.
    static void SetPrivateKey(QORIPC::CCertOper& op, const Bytes& bytes) {
        if (op.m_pbPrivateKey) LocalFree(op.m_pbPrivateKey);
        // At least one byte is allocated, so empty data still gives a real block, with the length
        // recorded as 0.
        op.m_pbPrivateKey = static_cast<BYTE*>(LocalAlloc(LPTR, bytes.size() ? bytes.size() : 1));
        if (!bytes.empty()) std::memcpy(op.m_pbPrivateKey, bytes.data(), bytes.size());
        op.m_dwPrivateKeyLen = static_cast<uint32_t>(bytes.size());
    }
};

// The public key of a container's key pair as OpenSSL reads it.
inline std::shared_ptr<EVP_PKEY> ContainerPublicKey(const std::u16string& csp, const std::u16string& container, DWORD spec) {
    HCRYPTPROV h = 0;
    if (!CryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(container.c_str()), reinterpret_cast<LPCWSTR>(csp.c_str()),
                              PROV_RSA_FULL, 0))
        return nullptr;
    DWORD n = 0;
    // The first call asks for the size. n stays 0 when there is no such key pair, and the second
    // call is then skipped.
    CryptExportPublicKeyInfo(h, spec, X509_ASN_ENCODING, nullptr, &n);
    std::vector<BYTE> block(n ? n : 1);
    bool ok = n && CryptExportPublicKeyInfo(h, spec, X509_ASN_ENCODING, reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(block.data()), &n);
    CryptReleaseContext(h, 0);
    if (!ok) return nullptr;
    const auto* info = reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(block.data());
    // pbData points into block, so block has to live until the key is decoded.
    const unsigned char* p = info->PublicKey.pbData;
    EVP_PKEY* k = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(info->PublicKey.cbData));
    return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

inline std::shared_ptr<EVP_PKEY> RequestPublicKey(const Bytes& der) {
    const unsigned char* p = der.data();
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    if (!req) return nullptr;
    // X509_REQ_get_pubkey returns a reference of its own, so the key outlives the request freed
    // next.
    EVP_PKEY* k = X509_REQ_get_pubkey(req);
    X509_REQ_free(req);
    return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

inline std::shared_ptr<EVP_PKEY> CertificatePublicKey(const Bytes& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) return nullptr;
    EVP_PKEY* k = X509_get_pubkey(x);
    X509_free(x);
    return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// The serial in CCertificate's own text form, the same form FindInMy compares with, so the two
// match exactly.
inline std::u16string SerialOf(const Bytes& der) {
    CCertificate c(der.data(), static_cast<uint32_t>(der.size()), nullptr);
    return c.GetSerialNumberText(0);
}

inline Bytes Encoded(CCertificate& c) {
    PCCERT_CONTEXT ctx = c.GetContext();
    return ctx ? Bytes(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded) : Bytes();
}

// The "MY" certificate with this serial (null when none); the caller frees it.
inline PCCERT_CONTEXT FindInMy(const std::u16string& serial) {
    HCERTSTORE s = CertOpenSystemStoreA(0, "MY");
    PCCERT_CONTEXT found = nullptr;
    // Each enumeration call frees the context passed to it. Leaving the loop early skips that, so
    // the match is duplicated for the caller and c is freed by hand.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr); c; c = CertEnumCertificatesInStore(s, c)) {
        CCertificate cert(c);
        if (serial == cert.GetSerialNumberText(0)) {
            found = CertDuplicateCertificateContext(c);
            CertFreeCertificateContext(c);
            break;
        }
    }
    CertCloseStore(s, 0);
    return found;
}

// Matches by serial alone, without comparing the certificate's bytes.
inline bool InMy(const vort::test::PkiEntity& e) {
    PCCERT_CONTEXT c = FindInMy(SerialOf(e.der));
    if (c) CertFreeCertificateContext(c);
    return c != nullptr;
}

// Opens without CRYPT_NEWKEYSET, so probing does not create the container. Any failure to open
// counts as absent.
inline bool ContainerExists(const std::u16string& csp, const std::u16string& container) {
    HCRYPTPROV h = 0;
    if (!CryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(container.c_str()), reinterpret_cast<LPCWSTR>(csp.c_str()),
                              PROV_RSA_FULL, 0))
        return false;
    CryptReleaseContext(h, 0);
    return true;
}

// A certificate of the test CA for an OpenSSL key (one the KMC made): through a request made
// with OpenSSL.
inline Bytes IssueFor(EVP_PKEY* key, const char* usage) {
    X509_REQ* req = X509_REQ_new();
    X509_REQ_set_pubkey(req, key);
    // This is the request's own name object, so the entry added below lands in the request;
    // signing follows, to cover both name and key.
    X509_NAME* name = X509_REQ_get_subject_name(req);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kmc"), -1, -1, 0);
    X509_REQ_sign(req, key, EVP_sha256());
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output, which is why OPENSSL_free releases it.
    int n = i2d_X509_REQ(req, &der);
    Bytes bytes(der, der + n);
    OPENSSL_free(der);
    X509_REQ_free(req);
    return vort::test::IssueForRequest(bytes, usage, "kmc").der;
}

}  // namespace enrolhost::test
