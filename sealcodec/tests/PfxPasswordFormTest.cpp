// The password form of PFX files: every byte of the password becomes one BMPString unit 00 b, with
// no code-page conversion, bytes of 0x80 and above included. Checked with OpenSSL's own key
// derivation and PKCS#12 readers.
#include "X509Support.h"
#include "sealcodec/C_QOR_FILE_P7B.h"

#include <openssl/hmac.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <cstring>

using namespace x509test;

namespace {

Bytes SelfSigned(EVP_PKEY* key)
{
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Pw"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

Bytes MakePfx(const char* password, Bytes& cert, Bytes& key)
{
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(RsaKey(), &der);
    key.assign(der, der + n);
    OPENSSL_free(der);
    cert = SelfSigned(RsaKey());
    C_QOR_FILE_PFX pfx;
    pfx.SetPassWord(const_cast<char*>(password));
    buffer_struct kb = View(key), cb = View(cert);
    key_struct k{};
    k.keyType = 2;
    k.keyValue = &kb;
    EXPECT_EQ(pfx.SetPrivateKey(&k), 0);
    EXPECT_EQ(pfx.SetCertCode(&cb), 0);
    return Encoded(pfx);
}

// The authSafe OCTET STRING content of a PFX: PFX { version, ContentInfo { data, [0] { OCTETS } }, mac }.
Bytes AuthSafeContent(const Bytes& pfx)
{
    const unsigned char* p = pfx.data();
    long len = 0;
    int tag = 0, cls = 0;
    const long total = static_cast<long>(pfx.size());
    ASN1_get_object(&p, &len, &tag, &cls, total);  // PFX
    ASN1_get_object(&p, &len, &tag, &cls, total);  // version
    p += len;
    ASN1_get_object(&p, &len, &tag, &cls, total);  // ContentInfo
    ASN1_get_object(&p, &len, &tag, &cls, total);  // contentType
    p += len;
    ASN1_get_object(&p, &len, &tag, &cls, total);  // [0]
    ASN1_get_object(&p, &len, &tag, &cls, total);  // OCTET STRING
    return Bytes(p, p + len);
}

}  // namespace

TEST(PfxPassword, HighBytesAreWidenedWithoutConversion)
{
    struct Case {
        const char* password;
        Bytes bmp;  // the BMPString the keys are derived from
    };
    const Case cases[] = {
        // GBK text (not UTF-8): OpenSSL's readers widen such bytes the same way.
        {"\xD6\xD0\xCE\xC4pw", {0, 0xD6, 0, 0xD0, 0, 0xCE, 0, 0xC4, 0, 'p', 0, 'w', 0, 0}},
        // Bytes that happen to be UTF-8 are widened as well, not decoded.
        {"\xC3\xA9t\xC3\xA9", {0, 0xC3, 0, 0xA9, 0, 't', 0, 0xC3, 0, 0xA9, 0, 0}},
    };
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    ASSERT_NE(legacy, nullptr);
    ASSERT_NE(standard, nullptr);

    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(Bytes(c.bmp)));
        Bytes cert, key;
        Bytes der = MakePfx(c.password, cert, key);
        const unsigned char* p = der.data();
        PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(p12, nullptr);

        // The MAC recomputed by OpenSSL from the widened BMPString.
        const ASN1_OCTET_STRING* mac = nullptr;
        const ASN1_OCTET_STRING* salt = nullptr;
        const ASN1_INTEGER* iter = nullptr;
        PKCS12_get0_mac(&mac, nullptr, &salt, &iter, p12);
        ASSERT_NE(mac, nullptr);
        Bytes bmp = c.bmp;
        unsigned char macKey[20];
        ASSERT_EQ(PKCS12_key_gen_uni(bmp.data(), static_cast<int>(bmp.size()), salt->data, salt->length,
                                     PKCS12_MAC_ID, static_cast<int>(ASN1_INTEGER_get(iter)), 20, macKey,
                                     EVP_sha1()),
                  1);
        Bytes content = AuthSafeContent(der);
        unsigned char digest[20];
        unsigned int digestLen = 0;
        HMAC(EVP_sha1(), macKey, 20, content.data(), content.size(), digest, &digestLen);
        ASSERT_EQ(digestLen, 20u);
        EXPECT_EQ(Bytes(digest, digest + 20), Bytes(mac->data, mac->data + mac->length));

        const bool utf8 = c.password[0] == '\xC3';
        // OpenSSL's reader decodes valid UTF-8, so only the GBK password verifies there.
        EXPECT_EQ(PKCS12_verify_mac(p12, c.password, -1), utf8 ? 0 : 1);
        if (!utf8) {
            STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
            ASSERT_NE(safes, nullptr);
            ASSERT_EQ(sk_PKCS7_num(safes), 2);
            STACK_OF(PKCS12_SAFEBAG)* keyBags = PKCS12_unpack_p7data(sk_PKCS7_value(safes, 0));
            ASSERT_EQ(sk_PKCS12_SAFEBAG_num(keyBags), 1);
            PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(sk_PKCS12_SAFEBAG_value(keyBags, 0), c.password, -1);
            ASSERT_NE(p8, nullptr);
            EVP_PKEY* read = EVP_PKCS82PKEY(p8);
            EXPECT_EQ(EVP_PKEY_eq(read, RsaKey()), 1);
            EVP_PKEY_free(read);
            PKCS8_PRIV_KEY_INFO_free(p8);
            STACK_OF(PKCS12_SAFEBAG)* certBags = PKCS12_unpack_p7encdata(sk_PKCS7_value(safes, 1), c.password, -1);
            ASSERT_NE(certBags, nullptr);
            ASSERT_EQ(sk_PKCS12_SAFEBAG_num(certBags), 1);
            X509* x = PKCS12_SAFEBAG_get1_cert(sk_PKCS12_SAFEBAG_value(certBags, 0));
            ASSERT_NE(x, nullptr);
            unsigned char* xd = nullptr;
            int xn = i2d_X509(x, &xd);
            EXPECT_EQ(Bytes(xd, xd + xn), cert);
            OPENSSL_free(xd);
            X509_free(x);
            sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
            sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
            sk_PKCS7_pop_free(safes, PKCS7_free);
        }
        PKCS12_free(p12);

        // Our reader takes the same bytes back, and no other form of them.
        C_QOR_FILE_PFX back;
        back.SetPassWord(const_cast<char*>(c.password));
        ASSERT_EQ(DecodeBytes(back, der), 0);
        EXPECT_EQ(Of(back.GetPrivateKey()->keyValue), key);
        EXPECT_EQ(Of(back.GetCertCode()), cert);
        C_QOR_FILE_PFX decoded;
        decoded.SetPassWord(const_cast<char*>(utf8 ? "\xE9t\xE9" : "\xD6\xD0pw"));
        EXPECT_EQ(DecodeBytes(decoded, der), -1);
    }
}
