// Detached CMS signatures made with OpenSSL, the independent side of the code-signature checks.
#include "testsupport/CmsSign.h"

#include <openssl/cms.h>
#include <openssl/x509.h>

#include <memory>

namespace vort::test {

std::string SignDetachedDer(const std::string& bytes, const std::vector<uint8_t>& certDer, EVP_PKEY* key) {
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets this copy.
    const unsigned char* p = certDer.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())), X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
    if (!cert || !in || key == nullptr) return std::string();
    // CMS_BINARY keeps OpenSSL from turning line ends into CRLF before hashing; without it the
    // signature of text with bare LF would not match the file's bytes.
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        CMS_sign(cert.get(), key, nullptr, in.get(), CMS_DETACHED | CMS_BINARY), CMS_ContentInfo_free);
    if (!cms) return std::string();
    // Starting from null makes i2d_CMS_ContentInfo allocate the buffer, which is released with
    // OPENSSL_free once copied.
    unsigned char* der = nullptr;
    int n = i2d_CMS_ContentInfo(cms.get(), &der);
    if (n <= 0) return std::string();
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

}  // namespace vort::test
