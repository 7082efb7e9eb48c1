// PFX export: a store's certificates and the RSA keys their key-provider properties name, as one
// PKCS#12 image under a password (OpenSSL's writer with its default PBES2/AES bags; the MAC is
// HMAC-SHA-256). Keys are read through the provider, so a key that was not made or imported
// exportable stays where it is.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ProviderCore.h"
#include "WideUtf8.h"
#include "vort/crypt/SoftCsp.h"

using namespace vort::crypt;

namespace {


// The private key that the certificate's key-provider property names; 0, or the error of the
// step that failed (CRYPT_E_NO_KEY_PROPERTY without a property).
DWORD ReadKey(PCCERT_CONTEXT c, soft::PkeyPtr& out) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY);
    std::vector<BYTE> block(size);
    if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size))
        return static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY);
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, info->pwszContainerName, info->pwszProvName,
                              info->dwProvType ? info->dwProvType : PROV_RSA_FULL, info->dwFlags & CRYPT_MACHINE_KEYSET))
        return GetLastError();
    HCRYPTKEY key = 0;
    DWORD err = 0;
    if (!CryptGetUserKey(prov, info->dwKeySpec ? info->dwKeySpec : AT_KEYEXCHANGE, &key)) {
        err = GetLastError();
    } else {
        auto k = LookupKey(key);
        RsaPrivateKey priv;
        if (!k || !k->pair) {
            err = static_cast<DWORD>(NTE_BAD_KEY);
        } else if (!(k->permissions & CRYPT_EXPORT)) {
            err = static_cast<DWORD>(NTE_BAD_KEY_STATE);
        } else if ((err = k->pair->ExportPrivate(priv)) == 0) {
            out = soft::FromPrivate(priv);
            if (!out) err = static_cast<DWORD>(NTE_BAD_DATA);
        }
        soft::detail::Wipe(priv);
        CryptDestroyKey(key);
    }
    CryptReleaseContext(prov, 0);
    return err;
}

struct Bags {
    STACK_OF(PKCS12_SAFEBAG)* certs = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keys = nullptr;
    STACK_OF(PKCS7)* safes = nullptr;
    ~Bags() {
        sk_PKCS12_SAFEBAG_pop_free(certs, PKCS12_SAFEBAG_free);
        sk_PKCS12_SAFEBAG_pop_free(keys, PKCS12_SAFEBAG_free);
        sk_PKCS7_pop_free(safes, PKCS7_free);
    }
};

}  // namespace

BOOL WINAPI PFXExportCertStoreEx(HCERTSTORE hStore, CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, void*, DWORD dwFlags) {
    if (hStore == nullptr || pPFX == nullptr) return Fail(static_cast<DWORD>(E_INVALIDARG));
    const std::string pass = WideToUtf8(szPassword);
    const int iterations = PKCS12_DEFAULT_ITER;
    Bags bags;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(hStore, c)) != nullptr) {
        const unsigned char* p = c->pbCertEncoded;
        std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded)),
                                                      X509_free);
        if (!x) {
            CertFreeCertificateContext(c);
            return Fail(CRYPT_E_BAD_ENCODE);
        }
        soft::PkeyPtr key;
        if (dwFlags & EXPORT_PRIVATE_KEYS) {
            DWORD err = ReadKey(c, key);
            if (err && err != static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY) &&
                (dwFlags & REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY)) {
                CertFreeCertificateContext(c);
                return Fail(err);
            }
        }
        PKCS12_SAFEBAG* bag = PKCS12_add_cert(&bags.certs, x.get());
        if (!bag) {
            CertFreeCertificateContext(c);
            return Fail(NTE_FAIL);
        }
        if (key) {
            // The certificate and its key find each other by the certificate's SHA-1 digest.
            unsigned char id[20];
            unsigned int idLen = 0;
            X509_digest(x.get(), EVP_sha1(), id, &idLen);
            PKCS12_SAFEBAG* keyBag = PKCS12_add_key(&bags.keys, key.get(), 0, iterations, NID_aes_256_cbc,
                                                    pass.c_str());
            if (!keyBag || !PKCS12_add_localkeyid(bag, id, static_cast<int>(idLen)) ||
                !PKCS12_add_localkeyid(keyBag, id, static_cast<int>(idLen))) {
                CertFreeCertificateContext(c);
                return Fail(NTE_FAIL);
            }
        }
    }
    if ((bags.certs && !PKCS12_add_safe(&bags.safes, bags.certs, NID_aes_256_cbc, iterations, pass.c_str())) ||
        (bags.keys && !PKCS12_add_safe(&bags.safes, bags.keys, -1, 0, nullptr)))
        return Fail(NTE_FAIL);
    if (!bags.safes) bags.safes = sk_PKCS7_new_null();
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(PKCS12_add_safes(bags.safes, 0), PKCS12_free);
    if (!p12 || !PKCS12_set_mac(p12.get(), pass.c_str(), -1, nullptr, 0, iterations, EVP_sha256()))
        return Fail(NTE_FAIL);
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12.get(), &der);
    if (n <= 0) return Fail(NTE_FAIL);
    std::vector<BYTE> image(der, der + n);
    OPENSSL_free(der);
    // The image holds new salts on every call, but its size stays the same for the same store.
    if (pPFX->pbData == nullptr) {
        pPFX->cbData = static_cast<DWORD>(image.size());
        return TRUE;
    }
    if (pPFX->cbData < image.size()) {
        pPFX->cbData = static_cast<DWORD>(image.size());
        return Fail(static_cast<DWORD>(ERROR_MORE_DATA));
    }
    std::memcpy(pPFX->pbData, image.data(), image.size());
    pPFX->cbData = static_cast<DWORD>(image.size());
    return TRUE;
}
