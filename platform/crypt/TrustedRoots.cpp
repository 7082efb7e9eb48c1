// The https trust anchors: the system bundle and the user's "ROOT" store, as one PEM text that
// the HTTP clients hand to libcurl as an in-memory CA store (which takes the place of the bundle
// file, so the bundle is part of the text).
#include <windows.h>
#include <wincrypt.h>

#include "vort/crypt/TrustedRoots.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace vort::crypt {
namespace {

// The system's bundle can be large; it is read whole once per call, bounded all the same.
constexpr std::streamsize kMaxBundleBytes = 16 << 20;

std::string SystemBundle() {
    const char* path = std::getenv(X509_get_default_cert_file_env());
    if (path == nullptr || *path == 0) path = X509_get_default_cert_file();
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::string text;
    text.resize(static_cast<size_t>(kMaxBundleBytes));
    in.read(text.data(), kMaxBundleBytes);
    text.resize(static_cast<size_t>(in.gcount()));
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

std::string Pem(const BYTE* der, DWORD size) {
    const unsigned char* p = der;
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, size), X509_free);
    if (!cert) return std::string();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return std::string();
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::string TrustedCaPem() {
    std::string pem = SystemBundle();
    HCERTSTORE store = CertOpenSystemStoreA(0, "ROOT");
    if (store == nullptr) return pem;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) pem += Pem(c->pbCertEncoded, c->cbCertEncoded);
    CertCloseStore(store, 0);
    return pem;
}

}  // namespace vort::crypt
