// Signed certificates, CRLs and requests that carry more extensions or attributes than the
// to-be-signed classes have slots for: OpenSSL makes and signs them, the signed classes still split
// and rebuild them byte for byte, and the to-be-signed classes keep the first slots and say so.
#include "X509Support.h"
#include "sealcodec/C_QOR_CRL.h"
#include "sealcodec/C_QOR_Cert.h"
#include "sealcodec/C_QOR_CertReq.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <string>

using namespace x509test;

namespace {

// An extension 1.2.3.<n> whose value is NULL.
X509_EXTENSION* PlainExtension(int n)
{
    // The final 1 makes OBJ_txt2obj read dotted numbers and no names, so n = 7 gives the
    // identifier 1.2.3.7. A different n gives a different identifier.
    ASN1_OBJECT* obj = OBJ_txt2obj(("1.2.3." + std::to_string(n)).c_str(), 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    const unsigned char null[] = {0x05, 0x00};
    ASN1_OCTET_STRING_set(value, null, sizeof null);
    // OpenSSL copies both the identifier and the value into the extension, so both are freed here
    // and the caller owns just the returned extension. The 0 marks it as not critical.
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, value);
    ASN1_OBJECT_free(obj);
    ASN1_OCTET_STRING_free(value);
    return ext;
}

X509_NAME* Name(const char* cn)
{
    X509_NAME* n = X509_NAME_new();
    // The length -1 lets OpenSSL measure the zero-terminated text. The location -1 with set 0
    // appends it as a relative name of its own.
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return n;
}

// Passing the address of a null pointer makes the i2d function allocate the buffer, which is
// copied and then released. A failed encoding returns a negative length and ends as an empty
// result.
template <typename T, typename F>
Bytes Der(T* object, F i2d)
{
    unsigned char* out = nullptr;
    int n = i2d(object, &out);
    Bytes der(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return der;
}

Bytes CertificateWithExtensions(int count)
{
    X509* x = X509_new();
    // X.509 counts versions from zero: the value 2 means version 3, the version that may carry
    // extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 77);
    X509_NAME* n = Name("Many");
    X509_set_issuer_name(x, n);
    X509_set_subject_name(x, n);
    X509_NAME_free(n);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, RsaKey());
    for (int i = 1; i <= count; ++i) {
        X509_EXTENSION* e = PlainExtension(i);
        // X509_add_ext stores a copy at the end of the list, so this one is freed in each pass.
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    }
    // Signing comes last because the signature covers the extensions. X509_sign returns the
    // signature size, or 0 on failure.
    EXPECT_GT(X509_sign(x, RsaKey(), EVP_sha1()), 0);
    Bytes der = Der(x, i2d_X509);
    X509_free(x);
    return der;
}

// A list whose own extensions and whose one entry's extensions number count each.
Bytes CrlWithExtensions(int count)
{
    X509_CRL* crl = X509_CRL_new();
    // The value 1 means a version 2 list, which extensions on the list and on its entries require.
    X509_CRL_set_version(crl, 1);
    X509_NAME* n = Name("Many CA");
    X509_CRL_set_issuer_name(crl, n);
    X509_NAME_free(n);
    ASN1_TIME* t = ASN1_TIME_set(nullptr, 1767225600);  // 2026-01-01
    X509_CRL_set1_lastUpdate(crl, t);
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* sn = ASN1_INTEGER_new();
    ASN1_INTEGER_set(sn, 5);
    X509_REVOKED_set_serialNumber(r, sn);
    ASN1_INTEGER_free(sn);
    X509_REVOKED_set_revocationDate(r, t);
    ASN1_TIME_free(t);
    for (int i = 1; i <= count; ++i) {
        X509_EXTENSION* e = PlainExtension(i);
        // Both calls copy the extension, so one object serves the entry and the list. With count =
        // 7 both lists are one over their six slots at once.
        X509_REVOKED_add_ext(r, e, -1);
        X509_CRL_add_ext(crl, e, -1);
        X509_EXTENSION_free(e);
    }
    // The add0 call hands the entry over to the list. Freeing r afterwards would release it twice,
    // since X509_CRL_free takes it along.
    X509_CRL_add0_revoked(crl, r);
    EXPECT_GT(X509_CRL_sign(crl, RsaKey(), EVP_sha1()), 0);
    Bytes der = Der(crl, i2d_X509_CRL);
    X509_CRL_free(crl);
    return der;
}

Bytes RequestWithAttributes(int count)
{
    X509_REQ* req = X509_REQ_new();
    X509_NAME* n = Name("Many");
    X509_REQ_set_subject_name(req, n);
    X509_NAME_free(n);
    X509_REQ_set_pubkey(req, RsaKey());
    for (int i = 1; i <= count; ++i) {
        ASN1_OBJECT* obj = OBJ_txt2obj(("1.2.3." + std::to_string(i)).c_str(), 1);
        // Each attribute has its own identifier and the one-character value "v". OpenSSL copies
        // the identifier, so it is freed right after.
        X509_REQ_add1_attr_by_OBJ(req, obj, MBSTRING_ASC, reinterpret_cast<const unsigned char*>("v"), 1);
        ASN1_OBJECT_free(obj);
    }
    EXPECT_GT(X509_REQ_sign(req, RsaKey(), EVP_sha1()), 0);
    Bytes der = Der(req, i2d_X509_REQ);
    X509_REQ_free(req);
    return der;
}

}  // namespace

// Each kind is tried exactly at its slot limit and one above it. The outer class must succeed both
// times, as it keeps the to-be-signed part as bytes. Only decoding those bytes with the inner
// class meets the limit.
TEST(SignedOverflow, SignedPartsSplitWhateverTheirListsHold)
{
    struct Case {
        const char* label;
        int count;   // extensions or attributes in the input
        long inner;  // what the to-be-signed class answers
    };
    // The slots hold 16 extensions of each kind, 6 CRL and 6 entry extensions, 16 attributes.
    const Case cases[] = {
        {"certificate", 16, 0}, {"certificate", 17, QOR_ERR_FULL},
        {"crl", 6, 0},          {"crl", 7, QOR_ERR_FULL},
        {"request", 16, 0},     {"request", 17, QOR_ERR_FULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.count));
        std::string kind = c.label;
        if (kind == "certificate") {
            Bytes der = CertificateWithExtensions(c.count);
            C_QOR_Cert cert;
            // This has to be 0 for 17 extensions too, or the inner check below would have no bytes
            // to work on.
            ASSERT_EQ(DecodeBytes(cert, der), 0);
            EXPECT_EQ(cert.GetSignAlgo(), 6);
            EXPECT_EQ(Encoded(cert), der);
            C_QOR_CertInfo info;
            EXPECT_EQ(DecodeBytes(info, Of(cert.GetCertInfo())), c.inner);
            // The 1.2.3.n identifiers land in the self-defined list. The count is 16 for both
            // inputs: with 17 the decoder answers QOR_ERR_FULL but still holds the first sixteen.
            EXPECT_EQ(info.GetSelfExtCont(), 16);
        } else if (kind == "crl") {
            Bytes der = CrlWithExtensions(c.count);
            C_QOR_CRL crl;
            ASSERT_EQ(DecodeBytes(crl, der), 0);
            EXPECT_EQ(Encoded(crl), der);
            C_QOR_TBSCertList list;
            EXPECT_EQ(DecodeBytes(list, Of(crl.GetCRLCertListInfo())), c.inner);
            // The entry itself must survive the overflow of its own extensions. This is an ASSERT
            // because the next line dereferences the entry, which is numbered from 1.
            ASSERT_EQ(list.GetRevokedCertCount(), 1);
            EXPECT_EQ(list.GetRevokedCert(1)->GetExsCount(), 6);
        } else {
            Bytes der = RequestWithAttributes(c.count);
            C_QOR_CertReq req;
            ASSERT_EQ(DecodeBytes(req, der), 0);
            EXPECT_EQ(Encoded(req), der);
            C_QOR_CertReqInfo info;
            EXPECT_EQ(DecodeBytes(info, Of(req.GetCertReqInfo())), c.inner);
            EXPECT_EQ(info.GetAttrCount(), 16);
        }
    }
}
