// The KeyStore object with RSA certificates of the vendor token in "MY": the PIN through
// SetWorkPin, the signing forms checked with OpenSSL, decryption only for an encryption
// certificate, encryption for a certificate that OpenSSL opens, and the verifications.
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Sm2TokenFixture.h"
#include "testsupport/TestPki.h"
#include "vort/Clock.h"
#include "vort/ui/UiService.h"

namespace {

using namespace keyctl_test;
using vort::test::TestPki;

// Runs a KeyStore on the vendor token and lets OpenSSL, which holds the same test keys, judge or
// produce the other side of each operation. SetUp provisions the token and installs a signing and
// an encryption certificate, and a test then calls Init and SetWorkPin before it uses a private
// key. An operation reports a status, and its output is fetched afterwards by a separate getter.
// Signatures arrive big-endian as OpenSSL wants them, but RSA ciphertext is in CryptoAPI's
// little-endian order and has to be reversed.
constexpr char kRsaPin[] = "135790";

// Works on its own copy, so the caller's bytes keep their order.
std::vector<uint8_t> Reversed(std::vector<uint8_t> b) {
    std::reverse(b.begin(), b.end());
    return b;
}

// A big-endian PKCS#1 SHA-1 signature over the data, checked with the certificate's key.
bool Sha1Verifies(const std::vector<uint8_t>& certDer, const std::vector<uint8_t>& data, const std::vector<uint8_t>& sig) {
    // d2i_X509 moves the pointer it is given, so it gets a local one.
    const unsigned char* p = certDer.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Only 1 means a match; OpenSSL reports a wrong signature as 0 and may report other errors as
    // negative values. A certificate that doesn't parse gives false before its key is asked for.
    bool ok = x != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, X509_get0_pubkey(x)) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    X509_free(x);
    return ok;
}

std::vector<uint8_t> Sha1Sign(EVP_PKEY* key, const std::vector<uint8_t>& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // n goes in as the buffer's capacity and comes back as the signature's length, 128 for a
    // 1024-bit key, to which the vector is then cut.
    std::vector<uint8_t> sig(512);
    size_t n = sig.size();
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &n, data.data(), data.size()), 1);
    EVP_MD_CTX_free(ctx);
    sig.resize(n);
    return sig;
}

class KeyStoreRsaTest : public KeyCtlTest {
protected:
    void SetUp() override {
        KeyCtlTest::SetUp();
        RegisterKeyCtl();
        // The token has to exist before the two certificates are installed, since both name its
        // provider and PIN.
        ASSERT_TRUE(vort::test::ProvisionVendorToken(kRsaPin));
        sign_ = vort::test::InstallInMy(pki.sign, "ks-sign", AT_SIGNATURE, vort::test::kVendorTokenProvider, PROV_RSA_FULL,
                                        kRsaPin);
        enc_ = vort::test::InstallInMy(pki.enc, "ks-enc", AT_KEYEXCHANGE, vort::test::kVendorTokenProvider, PROV_RSA_FULL,
                                       kRsaPin);
        ASSERT_TRUE(sign_ != nullptr && enc_ != nullptr);
    }
    void TearDown() override {
        // Either context may be null if SetUp stopped early.
        if (sign_) CertFreeCertificateContext(sign_);
        if (enc_) CertFreeCertificateContext(enc_);
        KeyCtlTest::TearDown();
    }
    const TestPki& pki = TestPki::Get();
    PCCERT_CONTEXT sign_ = nullptr;
    PCCERT_CONTEXT enc_ = nullptr;
};

TEST_F(KeyStoreRsaTest, SignsInEveryFormWithThePinSet) {
    KeyStoreRef ks;
    ASSERT_EQ(ks.Init(vort::test::kVendorTokenProvider, B64(pki.sign.der)), 0);
    // The wrong PIN comes first, which also shows that a refusal doesn't keep the right one from
    // being accepted afterwards.
    EXPECT_EQ(ks.SetWorkPin("000000"), 0x40000017) << "refused by the CSP";
    EXPECT_EQ(ks.SetWorkPin(kRsaPin), 0);

    // PKCS#7: MD5, the content and the signer's certificate carried.
    const std::string text = "合同 text";
    ASSERT_EQ(ks.SignData(text), 0);
    std::vector<uint8_t> der = Unb64(ks.GetSignData());
    // The BIO reads der in place without copying it, so the vector must outlive it.
    BIO* in = BIO_new_mem_buf(der.data(), static_cast<int>(der.size()));
    CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
    ASSERT_NE(cms, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    // No certificates or detached content are supplied, so success also proves that the message
    // carries both itself. The flag leaves out only the check of the signer's chain, for which
    // there is no trust store here.
    EXPECT_EQ(CMS_verify(cms, nullptr, nullptr, nullptr, out, CMS_NO_SIGNER_CERT_VERIFY), 1);
    char* content = nullptr;
    // The pointer still belongs to the BIO, so the content has to be copied into a string before
    // BIO_free.
    long contentLength = BIO_get_mem_data(out, &content);
    EXPECT_EQ(std::string(content, static_cast<size_t>(contentLength)), vort::ui::ToAnsi(text));
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, nullptr, &digest, nullptr);
    EXPECT_EQ(OBJ_obj2nid(digest->algorithm), NID_md5);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    BIO_free(out);

    // Raw SHA-1, big-endian, three ways.
    LONG v = -1;
    EXPECT_EQ(ks->SignDataEx(Arg(B64(std::string("raw"))), &v), S_OK);
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(Sha1Verifies(pki.sign.der, Bytes("raw"), Unb64(ks.GetSignData())));
    EXPECT_EQ(ks->SignDataOpt(Arg("opt"), 0, &v), S_OK);
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(Sha1Verifies(pki.sign.der, Bytes("opt"), Unb64(ks.GetSignData())));
    std::vector<uint8_t> hash(SHA_DIGEST_LENGTH);
    // nativeSign takes a finished digest and its algorithm's OID, here SHA-1. The check below
    // passes the plain word "hash", because Sha1Verifies does its own hashing.
    SHA1(reinterpret_cast<const unsigned char*>("hash"), 4, hash.data());
    EXPECT_EQ(ks->nativeSign(Arg(B64(hash)), Arg("1.3.14.3.2.26"), &v), S_OK);
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(Sha1Verifies(pki.sign.der, Bytes("hash"), Unb64(ks.GetSignData())));

    VARIANT_BOOL exists = 7;
    EXPECT_EQ(ks->KeyExist(&exists), S_OK);
    // The value is 1 and not VARIANT_TRUE, which is -1, so a caller comparing with VARIANT_TRUE
    // would not match.
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(ks->DecryptASym(Arg("AAAA"), &v), S_OK);
    EXPECT_EQ(v, 104) << "a signing certificate does not decrypt";
    EXPECT_EQ(TextOf([&](BSTR* b) { return ks->GetEncCert(b); }), "");
    EXPECT_EQ(TextOf([&](BSTR* b) { return ks->GetKeySN(b); }), "");
}

TEST_F(KeyStoreRsaTest, DecryptsAndEncryptsForOpenSsl) {
    KeyStoreRef ks;
    ASSERT_EQ(ks.Init(vort::test::kVendorTokenProvider, B64(pki.enc.der)), 0);
    ASSERT_EQ(ks.SetWorkPin(kRsaPin), 0);
    const std::vector<uint8_t> secret(32, 0x42);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pki.enc.key.get(), nullptr);
    std::vector<uint8_t> cipher(256);
    size_t n = cipher.size();
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher.data(), &n, secret.data(), secret.size()), 1);
    cipher.resize(n);
    LONG v = -1;
    // OpenSSL produced the ciphertext big-endian, so it is turned round before it goes in.
    EXPECT_EQ(ks->DecryptASym(Arg(B64(Reversed(cipher))), &v), S_OK);
    EXPECT_EQ(v, 0) << "CryptoAPI byte order";
    EXPECT_EQ(TextOf([&](BSTR* b) { return ks->GetDecryptResult(b); }), B64(secret));
    EXPECT_EQ(ks->DecryptASym(Arg(""), &v), S_OK);
    EXPECT_EQ(v, 101);

    const std::string input = B64(secret);
    // The length counts the Base64 characters, 44 for these 32 bytes, and not the bytes
    // themselves.
    EXPECT_EQ(ks->ExtEncDataByPubkey(Arg(input), Arg(B64(pki.enc.der)), static_cast<LONG>(input.size()), &v), S_OK);
    ASSERT_EQ(v, 0);
    const std::string result = TextOf([&](BSTR* b) { return ks->GetExtEncResult(b); });
    // 128 bytes make 43 groups of three, the last one padded, and 43 times 4 is 172.
    EXPECT_EQ(result.size(), 172u) << "RSA-1024";
    std::vector<uint8_t> back = Reversed(Unb64(result));
    std::vector<uint8_t> plain(256);
    // n still holds the ciphertext's length and has to be set to the new buffer's capacity.
    n = plain.size();
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &n, back.data(), back.size()), 1);
    plain.resize(n);
    EXPECT_EQ(plain, secret);
    EVP_PKEY_CTX_free(ctx);
}

TEST_F(KeyStoreRsaTest, VerifiesSignaturesAndMessages) {
    // Adds up the pauses requested while it is in scope, so it has to exist before the first
    // VerifyData.
    vort::ScopedShortSleep pauses;
    // Never initialised with a certificate or PIN, as the verifications in this test need neither.
    KeyStoreRef ks;
    const std::string text = "签名 text";
    // The signature covers the ANSI bytes, so with opt 0 the control has to convert the characters
    // the same way before it hashes them.
    const std::vector<uint8_t> sig = Sha1Sign(pki.sign.key.get(), Bytes(vort::ui::ToAnsi(text)));
    const std::string cert = B64(pki.sign.der);
    struct Case {
        std::string text;
        LONG opt, expected;
        const char* why;
    } cases[] = {
        {text, 0, 0, "the characters"},
        {B64(vort::ui::ToAnsi(text)), 2, 0, "opt 2: Base64 of the data"},
        {text + "!", 0, 1, "other data"},
    };
    for (const Case& c : cases) {
        LONG v = -1;
        EXPECT_EQ(ks->VerifyData(Arg(c.text), Arg(B64(sig)), Arg(cert), c.opt, &v), S_OK) << c.why;
        EXPECT_EQ(v, c.expected) << c.why;
    }
    EXPECT_EQ(pauses.RequestedMs(), 300u) << "100 ms before each verification";

    // A second object makes the message, so nothing left over from signing can help ks verify it.
    KeyStoreRef signer;
    ASSERT_EQ(signer.Init(vort::test::kVendorTokenProvider, cert), 0);
    ASSERT_EQ(signer.SetWorkPin(kRsaPin), 0);
    ASSERT_EQ(signer.SignData("message"), 0);
    std::vector<uint8_t> message = Unb64(signer.GetSignData());
    LONG v = -1;
    EXPECT_EQ(ks->VerifyDataMessage(Arg(B64(message)), &v), S_OK);
    EXPECT_EQ(v, 0);
    // Ten bytes from the end lies inside the signature value, so the message still parses and only
    // the verification fails.
    message[message.size() - 10] ^= 1;
    EXPECT_EQ(ks->VerifyDataMessage(Arg(B64(message)), &v), S_OK);
    EXPECT_EQ(v, 1);
}

}  // namespace
