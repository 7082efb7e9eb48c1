/*
 * Collects certificates as DER and uses OpenSSL's PKCS7 type to write them as a signedData bundle
 * without signers, or to read them back from one. Certificates are parsed only while a bundle is
 * written or read; between calls the object owns plain byte copies in a table of 16 slots, of
 * which the first count are in use.
 */
#include "sealcodec/C_QOR_FILE_P7B.h"

#include "sealcodec/QOR_Records.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>

namespace {

struct P7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using P7Ptr = std::unique_ptr<PKCS7, P7Free>;

}  // namespace

C_QOR_FILE_P7B::C_QOR_FILE_P7B() : count(0)
{
    for (auto& c : certs) c = nullptr;
}

// The default constructor has to run first, because the assignment calls Clear, which frees
// whatever the slots point to.
C_QOR_FILE_P7B::C_QOR_FILE_P7B(const C_QOR_FILE_P7B& other) : C_QOR_FILE_P7B() { *this = other; }

C_QOR_FILE_P7B& C_QOR_FILE_P7B::operator=(const C_QOR_FILE_P7B& other)
{
    if (this == &other) return *this;
    Clear();
    for (int i = 0; i < other.count && i < QOR_P7B_MAX_CERTS; ++i) certs[i] = BufferDup(other.certs[i]);
    count = other.count;
    return *this;
}

C_QOR_FILE_P7B::~C_QOR_FILE_P7B() { Clear(); }

void C_QOR_FILE_P7B::Clear()
{
    for (auto& c : certs) c = BufferFree(c);
    count = 0;
}

long C_QOR_FILE_P7B::AddCertCode(buffer_struct* cert)
{
    if (count < 0 || count >= QOR_P7B_MAX_CERTS) return QOR_ERR_FULL;
    certs[count] = BufferFree(certs[count]);
    // A null or empty certificate still takes a slot: count rises, GetCert gives null for it and
    // Encode leaves it out.
    if (cert && cert->data && cert->len > 0 && !(certs[count] = BufferDup(cert))) return QOR_ERR_MEMORY;
    ++count;
    return QOR_OK;
}

long C_QOR_FILE_P7B::GetCertCount() { return count; }

buffer_struct* C_QOR_FILE_P7B::GetCert(long index)
{
    return (index >= 1 && index <= count) ? certs[index - 1] : nullptr;
}

long C_QOR_FILE_P7B::Encode(unsigned char* out)
{
    P7Ptr p7(PKCS7_new());
    if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed) || !PKCS7_content_new(p7.get(), NID_pkcs7_data))
        return QOR_ERR_MEMORY;
    // The inner data ContentInfo carries no content.
    PKCS7_set_detached(p7.get(), 1);
    for (int i = 0; i < count && i < QOR_P7B_MAX_CERTS; ++i) {
        if (!certs[i] || !certs[i]->data || certs[i]->len <= 0) continue;
        const unsigned char* p = certs[i]->data;
        // d2i_X509 advances the pointer it is given, hence the local p.
        X509* x = d2i_X509(nullptr, &p, certs[i]->len);
        if (!x) return 0;
        int ok = PKCS7_add_certificate(p7.get(), x);
        // PKCS7_add_certificate takes its own reference, so this one is released whether or not
        // the call succeeded.
        X509_free(x);
        if (!ok) return QOR_ERR_MEMORY;
    }
    int n = i2d_PKCS7(p7.get(), nullptr);
    if (n <= 0) return QOR_ERR_DER;
    if (out) {
        // i2d_PKCS7 also moves its pointer, so out is passed through a copy. A null out only asks
        // for the size.
        unsigned char* p = out;
        if (i2d_PKCS7(p7.get(), &p) != n) return QOR_ERR_DER;
    }
    return n;
}

long C_QOR_FILE_P7B::Decode(long len, unsigned char* der)
{
    if (!der || len <= 0) return QOR_ERR_PARAM;
    const unsigned char* p = der;
    P7Ptr p7(d2i_PKCS7(nullptr, &p, len));
    // d2i_PKCS7 leaves p behind the last byte it used, so bytes after the bundle are refused.
    if (!p7 || p != der + len) return QOR_ERR_DER;
    if (!PKCS7_type_is_signed(p7.get()) || !p7->d.sign || !p7->d.sign->cert) return QOR_ERR_DER;
    STACK_OF(X509)* list = p7->d.sign->cert;
    int n = sk_X509_num(list);
    if (n > QOR_P7B_MAX_CERTS) return QOR_ERR_FULL;
    // The new certificates gather here first. A failure part way frees them and leaves the current
    // list untouched.
    buffer_struct* read[QOR_P7B_MAX_CERTS] = {};
    for (int i = 0; i < n; ++i) {
        unsigned char* bytes = nullptr;
        int m = i2d_X509(sk_X509_value(list, i), &bytes);
        long rc = m > 0 ? BufferSetBytes(&read[i], bytes, m) : QOR_ERR_DER;
        OPENSSL_free(bytes);
        if (rc != QOR_OK) {
            for (auto& b : read) BufferFree(b);
            return rc == QOR_ERR_DER ? QOR_ERR_DER : QOR_ERR_MEMORY;
        }
    }
    Clear();
    for (int i = 0; i < n; ++i) certs[i] = read[i];
    count = n;
    return QOR_OK;
}
