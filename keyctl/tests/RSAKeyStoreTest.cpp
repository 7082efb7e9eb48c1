// The RSA key store on the vendor token provider: the PIN through SetWorkPin, PKCS#7 and raw
// signatures checked with the openssl command, the certificate found by issuer and serial
// number, decryption of what openssl encrypted, KeyExist, message verification and encryption
// for a certificate that openssl opens.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "Base64Text.h"
#include "RSAKeyStore.h"
#include "LogSwitches.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"

namespace {

using Bytes = std::vector<unsigned char>;
using keyctl::RSAKeyStore;
using vort::test::PkiEntity;
using vort::test::RunProgram;
using vort::test::TestPki;

// SetUp gives this PIN to the token and to both key installations, so a test that passes it to
// SetWorkPin supplies the one the token expects.
constexpr char kPin[] = "135790";
constexpr const char* kVendor = vort::test::kVendorTokenProvider;

// The encoder takes its length as a long, hence the cast. The string overload below copies the
// characters to bytes first, so zeros inside a string are encoded too.
std::string B64(const Bytes& b) {
    std::string t;
    keyctl::EncodeBase64Text(b.data(), static_cast<long>(b.size()), t);
    return t;
}
std::string B64(const std::string& s) { return B64(Bytes(s.begin(), s.end())); }
Bytes Unb64(const std::string& t) {
    // The extra byte keeps the buffer non-empty even for an empty text. n goes in as the room
    // available and comes back as the number of bytes decoded, to which the buffer is then cut.
    Bytes out(t.size() + 1);
    long n = static_cast<long>(out.size());
    EXPECT_TRUE(keyctl::DecodeBase64Table(t.data(), static_cast<long>(t.size()), out.data(), &n));
    out.resize(static_cast<size_t>(n));
    return out;
}
// CryptoAPI keeps RSA blocks with the least significant byte first, openssl with the most
// significant first. Turning the bytes round converts either form into the other; b is taken by
// value, so the caller's copy stays as it was.
Bytes Reversed(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}

// UTF-8 to the system code page, as texts reach the store.
std::string Gbk(const std::string& utf8) {
    // Each conversion runs twice, first to learn the size and then to fill the buffer. With -1 as
    // the input length the counts include the closing zero, which is why the result is cut to m -
    // 1 at the end.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::u16string w(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, w.data(), n);
    int m = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(m), '\0');
    WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, out.data(), m, nullptr, nullptr);
    out.resize(static_cast<size_t>(m - 1));
    return out;
}

// pki.sign with the same serial number and subject but another key, issued by another CA (or
// by itself when `selfSigned`).
PkiEntity SameSerialElsewhere(const PkiEntity& model, bool selfSigned) {
    // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy and the
    // model's own data stays untouched.
    const unsigned char* p = model.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(model.der.size()));
    std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(1024), EVP_PKEY_free);
    // Made in both cases, but it signs just the certificate of the other CA; a self-signed one is
    // signed with its own new key.
    EVP_PKEY* caKey = EVP_RSA_gen(1024);
    if (selfSigned) {
        // The same name as issuer and subject, together with a signature by the certificate's own
        // key, is what makes it self-signed. The serial number is left alone in both branches.
        X509_set_issuer_name(x, X509_get_subject_name(x));
    } else {
        X509_NAME* ca = X509_NAME_new();
        X509_NAME_add_entry_by_txt(ca, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Other Test CA"), -1,
                                   -1, 0);
        // X509_set_issuer_name stores a copy, so the name built here is still the function's to
        // free.
        X509_set_issuer_name(x, ca);
        X509_NAME_free(ca);
    }
    // The new public key has to be in place before X509_sign, because the signature covers it
    // along with the issuer set above. A field changed after signing would leave a certificate
    // that does not verify.
    X509_set_pubkey(x, key.get());
    X509_sign(x, selfSigned ? key.get() : caKey, EVP_sha256());
    PkiEntity e;
    e.label = selfSigned ? "self" : "other";
    e.key = key;
    e.bits = 1024;
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, so it is copied into e.der
    // and released with OPENSSL_free.
    int n = i2d_X509(x, &der);
    e.der.assign(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(caKey);
    return e;
}

// Fixture with a provisioned vendor token and two certificates in "MY", one with a signature key
// and one with a key-exchange key. The PEM files written to dir_ let the openssl command check or
// produce the same data independently of the store. Both contexts belong to the fixture; a test
// that replaces sign_ must free the old one and leave a valid or null pointer.
class RSAKeyStoreTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        // The token has to exist before InstallInMy puts keys on it with the same PIN. Each step
        // is asserted, as no test can say anything useful without both keys.
        ASSERT_TRUE(vort::test::ProvisionVendorToken(kPin)) << "vendor token provider not built";
        sign_ = vort::test::InstallInMy(pki.sign, "ks-sign", AT_SIGNATURE, kVendor, PROV_RSA_FULL, kPin);
        ASSERT_NE(nullptr, sign_) << std::hex << GetLastError();
        enc_ = vort::test::InstallInMy(pki.enc, "ks-enc", AT_KEYEXCHANGE, kVendor, PROV_RSA_FULL, kPin);
        ASSERT_NE(nullptr, enc_) << std::hex << GetLastError();
        dir_ = root() / "files";
        pki.WriteFiles(dir_, pki.sign);
        pki.WriteFiles(dir_, pki.enc);
    }
    // GoogleTest calls this even after a failed assertion in SetUp, when one or both contexts may
    // still be null.
    void TearDown() override {
        if (sign_) CertFreeCertificateContext(sign_);
        if (enc_) CertFreeCertificateContext(enc_);
    }

    // Returns the full path so that a call can stand directly in an openssl argument list. An
    // existing file name is meant to be reused: helpers such as PkeyutlVerifies write the same
    // names at each call.
    std::filesystem::path Write(const std::string& name, const Bytes& b) {
        auto p = dir_ / name;
        vort::test::WriteFileBytes(p, std::string(b.begin(), b.end()));
        return p;
    }
    Bytes Read(const std::string& name) {
        std::string s = vort::test::ReadFileBytes(dir_ / name);
        return Bytes(s.begin(), s.end());
    }

    // openssl pkeyutl -verify of a big-endian SHA-1 PKCS#1 signature over data.
    bool PkeyutlVerifies(const std::string& certPem, const Bytes& data, const Bytes& signature) {
        // pkeyutl signs and verifies digests, not messages, so the SHA-1 is computed here and
        // handed over as the input file. The digest:sha1 option makes openssl expect the PKCS#1
        // structure that names SHA-1. Exit status 0 means the signature holds; anything else
        // counts as refused.
        Bytes digest(SHA_DIGEST_LENGTH);
        SHA1(data.data(), data.size(), digest.data());
        return RunProgram({"openssl", "pkeyutl", "-verify", "-certin", "-inkey", (dir_ / certPem).string(), "-in",
                           Write("digest.bin", digest).string(), "-sigfile", Write("sig.bin", signature).string(),
                           "-pkeyopt", "digest:sha1"}) == 0;
    }

    // openssl pkeyutl -encrypt (PKCS#1 v1.5) for the encryption certificate, in CryptoAPI order.
    std::string EncryptedForEnc(const Bytes& plain) {
        // openssl writes the ciphertext most significant byte first. It is reversed before
        // encoding because the store hands it to CryptoAPI, which wants the opposite order.
        EXPECT_EQ(0, RunProgram({"openssl", "pkeyutl", "-encrypt", "-certin", "-inkey", (dir_ / "enc.pem").string(),
                                 "-in", Write("plain.bin", plain).string(), "-out", (dir_ / "cipher.bin").string()}));
        return B64(Reversed(Read("cipher.bin")));
    }

    std::string CertText(const PkiEntity& e) const { return B64(e.der); }

    // Reads the whole sink as it stands, so a comparison with one message also shows that nothing
    // else was written. EnableDebugOutput has to run before the operation that is to be observed.
    std::string DebugSink() { return vort::test::ReadFileBytes(root() / "debug" / "OutputDebugString.log"); }

    // One key set obtained through TestPki::Get. As a member initialiser it is bound before SetUp
    // runs, which already needs it.
    const TestPki& pki = TestPki::Get();
    PCCERT_CONTEXT sign_ = nullptr;
    PCCERT_CONTEXT enc_ = nullptr;
    // Set in SetUp once the certificates are installed; Write, Read and the openssl calls all work
    // in this folder.
    std::filesystem::path dir_;
};

// Goes from a refused PIN to an accepted one with the same store object, so the second half also
// shows that the earlier failure does not stick to it.
TEST_F(RSAKeyStoreTest, SetWorkPinHandsThePinToTheTokenOrReportsItRefused) {
    RSAKeyStore store;
    store.Init(CertText(pki.sign));
    const std::string data = B64(std::string("pin"));

    // Refused: the token forgets the PIN it had, and signing fails as a key that is gone.
    EXPECT_EQ(0x40000017, RSAKeyStore::SetWorkPin(kVendor, "000000"));
    // The wrong PIN was given to the provider, not to this store, yet the store's signing fails:
    // the PIN belongs to the token and not to the RSAKeyStore object.
    EXPECT_EQ(keyctl::kRsaKeyRemoved, store.SignDataEx(data));
    EXPECT_EQ(keyctl::kRsaKeyRemoved, store.Status());
    EXPECT_EQ(Gbk("KEY可能被拔出，请确认KEY是否插入"), store.ErrorText());
    // After a refusal the status, the text and the empty signature have to agree, so that a caller
    // who looks at any one of them sees the failure.
    EXPECT_EQ("", store.GetSignData());

    // Taken: it holds for the signatures that follow, through other contexts of the provider.
    EXPECT_EQ(0, RSAKeyStore::SetWorkPin(kVendor, kPin));
    // No new Init is needed after the PIN is accepted; the certificate set at the start is still
    // in use, and success empties the error text.
    EXPECT_EQ(0, store.SignDataEx(data));
    EXPECT_EQ("", store.ErrorText());
    EXPECT_EQ(0, store.SignData("again"));

    // A provider that cannot be opened, or one without PINs.
    EXPECT_EQ(-1, keyctl::SetSignaturePin("No Such Provider", kPin));
    EXPECT_EQ(0x40000017, RSAKeyStore::SetWorkPin("No Such Provider", kPin));
    // A null provider name answers 0 here, while the empty name passed to SetWorkPin next is an
    // error. The two functions also differ in their codes: for a provider that cannot be opened
    // the first gives -1 and the second 0x40000017.
    EXPECT_EQ(0, keyctl::SetSignaturePin(nullptr, kPin));
    EXPECT_EQ(0x40000017, RSAKeyStore::SetWorkPin("", kPin));
}

// Each way of signing must give a message that openssl opens back to the same bytes. The parsed
// structure is then checked for details that a successful verification would not reveal.
TEST_F(RSAKeyStoreTest, SignDataGivesAttachedMd5Pkcs7ThatOpenSslCmsVerifies) {
    ASSERT_EQ(0, RSAKeyStore::SetWorkPin(kVendor, kPin));
    RSAKeyStore store;
    store.Init(CertText(pki.sign));
    const std::string text = Gbk("合同编号 2024-001");
    // The lambdas capture store and text by reference and run later in the loop, so both must
    // outlive the table. In the third row the zero and "tail" follow the text, and the expected
    // content is still the text alone.
    struct Case {
        const char* why;
        std::function<long()> sign;
    } cases[] = {
        {"SignData of the text", [&] { return store.SignData(text); }},
        {"SignDataBase64 of the same bytes", [&] { return store.SignDataBase64(B64(text)); }},
        {"SignData stops at the first zero", [&] { return store.SignData(text + std::string(1, '\0') + "tail"); }},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, c.sign()) << c.why << ": " << store.ErrorText();
        Bytes der = Unb64(store.GetSignData());
        // The chain file lets openssl build trust up to the test CA, and "-purpose any" keeps it
        // from also demanding an S/MIME usage in the signer's certificate. The recovered content
        // goes to out.bin for the comparison below.
        ASSERT_EQ(0, RunProgram({"openssl", "cms", "-verify", "-inform", "DER", "-in", Write("m.der", der).string(),
                                 "-CAfile", (dir_ / "chain.pem").string(), "-purpose", "any", "-out",
                                 (dir_ / "out.bin").string()}))
            << c.why;
        EXPECT_EQ(Bytes(text.begin(), text.end()), Read("out.bin")) << c.why;

        // MD5, the signer's certificate carried, no signed attributes (no signing time).
        const unsigned char* p = der.data();
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(nullptr, cms) << c.why;
        // The signer info and its algorithm are borrowed from cms and must not be freed; they are
        // valid until CMS_ContentInfo_free at the end of the loop.
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
        X509_ALGOR* digest = nullptr;
        CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest, nullptr);
        EXPECT_EQ(NID_md5, OBJ_obj2nid(digest->algorithm)) << c.why;
        // The lookup returns a negative number when the attribute is absent and an index from 0
        // upwards when it is found.
        EXPECT_LT(CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1), 0) << c.why;
        // Unlike the get0 calls, this one returns a stack with its own references, so the stack
        // and its certificates are released together below.
        STACK_OF(X509)* certs = CMS_get1_certs(cms);
        ASSERT_EQ(1, sk_X509_num(certs)) << c.why;
        unsigned char* certDer = nullptr;
        int n = i2d_X509(sk_X509_value(certs, 0), &certDer);
        // Comparing the full encoding proves that the carried certificate is the signer's own, not
        // just one with the same name or serial number.
        EXPECT_EQ(pki.sign.der, Bytes(certDer, certDer + n)) << c.why;
        OPENSSL_free(certDer);
        sk_X509_pop_free(certs, X509_free);
        CMS_ContentInfo_free(cms);
    }
}

TEST_F(RSAKeyStoreTest, RawSignaturesAreBigEndianSha1ThatOpenSslPkeyutlVerifies) {
    ASSERT_EQ(0, RSAKeyStore::SetWorkPin(kVendor, kPin));
    RSAKeyStore store;
    store.Init(CertText(pki.sign));
    // The zero in the middle and the byte above 0x7f would expose a path that treats the data as a
    // C string or as text.
    const Bytes data = {'r', 'a', 'w', 0, 0xfe, 'x'};
    Bytes digest(SHA_DIGEST_LENGTH);
    SHA1(data.data(), data.size(), digest.data());

    ASSERT_EQ(0, store.SignDataEx(B64(data))) << store.ErrorText();
    // Each signing call replaces the stored signature, so the result is copied before the next
    // form runs.
    const std::string ex = store.GetSignData();
    ASSERT_EQ(0, store.SignDataOpt(data.data(), data.size()));
    const std::string opt = store.GetSignData();
    // This form receives the finished digest, and the OID names SHA-1, whose 20 bytes match
    // SHA_DIGEST_LENGTH. The other two forms are given the data and hash it themselves.
    ASSERT_EQ(0, store.SignHash(B64(digest), "1.3.14.3.2.26"));
    const std::string hash = store.GetSignData();
    // PKCS#1 v1.5 is deterministic: all three forms give the same 256 bytes.
    EXPECT_EQ(ex, opt);
    EXPECT_EQ(ex, hash);
    // 256 bytes is one block of a 2048-bit key. The length check also keeps a short or empty
    // signature from reaching openssl.
    ASSERT_EQ(256u, Unb64(ex).size());
    EXPECT_TRUE(PkeyutlVerifies("sign.pem", data, Unb64(ex)));
    EXPECT_FALSE(PkeyutlVerifies("sign.pem", data, Reversed(Unb64(ex)))) << "not the CSP's byte order";

    // The store's own check of such signatures: over the characters, or the Base64 data (2).
    const std::string text = "verify me";
    ASSERT_EQ(0, store.SignDataOpt(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    const std::string sig = store.GetSignData();
    // The answer is 0 for a good signature and 1 for a failed check, including a certificate that
    // cannot be read.
    EXPECT_EQ(0, keyctl::VerifyRsaSignature(text, sig, CertText(pki.sign), 0));
    EXPECT_EQ(0, keyctl::VerifyRsaSignature(B64(text), sig, CertText(pki.sign), 2));
    // With mode 0 the Base64 characters themselves are hashed, and they are not what was signed;
    // the same input passes with mode 2, which decodes it first.
    EXPECT_EQ(1, keyctl::VerifyRsaSignature(B64(text), sig, CertText(pki.sign), 0));
    EXPECT_EQ(1, keyctl::VerifyRsaSignature("verify mE", sig, CertText(pki.sign), 0));
    EXPECT_EQ(1, keyctl::VerifyRsaSignature(text, sig, CertText(pki.enc), 0));
    EXPECT_EQ(1, keyctl::VerifyRsaSignature(text, sig, "not a certificate", 0));
}

// Runs each signing call through the same three stages: a success, a text that is no certificate,
// and a certificate missing from "MY".
TEST_F(RSAKeyStoreTest, FailuresOfTheSigningFrame) {
    ASSERT_EQ(0, RSAKeyStore::SetWorkPin(kVendor, kPin));
    const Bytes digest(SHA_DIGEST_LENGTH, 7);
    // notInMy is kept per row because SignHash differs: it answers 8208 where the other four give
    // -1.
    struct Op {
        const char* name;
        std::function<long(RSAKeyStore&)> run;
        long notInMy;  // a certificate that parses but is not in "MY"
    } ops[] = {
        {"SignData", [](RSAKeyStore& s) { return s.SignData("x"); }, -1},
        {"SignDataBase64", [](RSAKeyStore& s) { return s.SignDataBase64("eA=="); }, -1},
        {"SignDataEx", [](RSAKeyStore& s) { return s.SignDataEx("eA=="); }, -1},
        {"SignDataOpt", [](RSAKeyStore& s) { return s.SignDataOpt(reinterpret_cast<const unsigned char*>("x"), 1); }, -1},
        // The library is asked to sign without a certificate and fails with an error code.
        {"SignHash", [&](RSAKeyStore& s) { return s.SignHash(B64(digest), "1.3.14.3.2.26"); }, 8208},
    };
    for (const Op& op : ops) {
        RSAKeyStore store;
        store.Init(CertText(pki.sign));
        // The success comes first so that a signature is stored. The empty results expected
        // further down then prove that a failure clears it, not merely that none was ever made.
        ASSERT_EQ(0, op.run(store)) << op.name;
        // A text that is not a certificate: -1 and no signature (SignHash included).
        store.Init("bm90IGEgY2VydGlmaWNhdGU=");
        EXPECT_EQ(-1, op.run(store)) << op.name;
        EXPECT_EQ(-1, store.Status()) << op.name;
        EXPECT_EQ("", store.GetSignData()) << op.name;
        store.Init(CertText(pki.bmpName));
        // bmpName is a readable certificate that SetUp does not install, so this failure comes
        // from the lookup and not from parsing.
        EXPECT_EQ(op.notInMy, op.run(store)) << op.name;
        EXPECT_EQ("", store.GetSignData()) << op.name;
    }
    // A hash of the wrong size for the algorithm is refused by the library (with a code).
    RSAKeyStore store;
    store.Init(CertText(pki.sign));
    // SHA-1 needs 20 bytes and 16 are given. The certificate and its key are good here, so the
    // digest's size is the remaining reason for the failure.
    EXPECT_EQ(8208, store.SignHash(B64(Bytes(16, 1)), "1.3.14.3.2.26"));
}

// Puts two certificates with one serial number in "MY" and shows that signing follows the issuer
// as well. The order in the store matters: with pki.sign first, a lookup by serial number alone
// would pass unnoticed.
TEST_F(RSAKeyStoreTest, AnotherCasCertificateWithTheSameSerialIsNotTaken) {
    ASSERT_EQ(0, RSAKeyStore::SetWorkPin(kVendor, kPin));
    const PkiEntity other = SameSerialElsewhere(pki.sign, false);
    // The other CA's certificate comes first in "MY": pki.sign is put back after it.
    PCCERT_CONTEXT o = vort::test::InstallInMy(other, "ks-other", AT_SIGNATURE);
    ASSERT_NE(nullptr, o);
    CertFreeCertificateContext(o);
    // CertDeleteCertificateFromStore frees the context it is given, even when it fails. Passing a
    // duplicate keeps sign_ valid until it is freed on the next line, after which the reinstalled
    // certificate takes its place.
    ASSERT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(sign_)));
    CertFreeCertificateContext(sign_);
    sign_ = vort::test::InstallInMy(pki.sign, "ks-sign", AT_SIGNATURE, kVendor, PROV_RSA_FULL, kPin);
    ASSERT_NE(nullptr, sign_);
    vort::test::WriteFileBytes(dir_ / "other.pem", other.Pem());
    {
        // A lookup by serial number alone would take the other CA's certificate.
        HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
        PCCERT_CONTEXT first = nullptr;
        // Each call frees the context passed in as the previous one. Leaving the loop with break
        // means the last context is still held, so it is freed before the store is closed.
        while ((first = CertEnumCertificatesInStore(my, first)) != nullptr)
            if (CertCompareIntegerBlob(&first->pCertInfo->SerialNumber, &sign_->pCertInfo->SerialNumber)) break;
        ASSERT_NE(nullptr, first);
        // Checks the test's own setup: the first match by serial number really is the other CA's
        // certificate, otherwise the signatures below would prove nothing.
        EXPECT_EQ(other.der, Bytes(first->pbCertEncoded, first->pbCertEncoded + first->cbCertEncoded));
        CertFreeCertificateContext(first);
        CertCloseStore(my, 0);
    }

    const Bytes data = {'w', 'h', 'o'};
    RSAKeyStore store;
    store.Init(CertText(pki.sign));
    ASSERT_EQ(0, store.SignDataEx(B64(data)));
    EXPECT_TRUE(PkeyutlVerifies("sign.pem", data, Unb64(store.GetSignData())));
    // The two certificates hold different keys, so a signature that verifies with one and fails
    // with the other shows which key was used.
    EXPECT_FALSE(PkeyutlVerifies("other.pem", data, Unb64(store.GetSignData())));
    EXPECT_TRUE(store.KeyExist());

    store.Init(CertText(other));
    // The reverse direction: Init with the other certificate selects the other key, so the choice
    // is not just the last one installed.
    ASSERT_EQ(0, store.SignDataEx(B64(data)));
    EXPECT_TRUE(PkeyutlVerifies("other.pem", data, Unb64(store.GetSignData())));
    EXPECT_TRUE(store.KeyExist());
}

TEST_F(RSAKeyStoreTest, DecryptASymStatuses) {
    ASSERT_EQ(0, RSAKeyStore::SetWorkPin(kVendor, kPin));
    Bytes plain(32);
    RAND_bytes(plain.data(), 32);
    const std::string good = EncryptedForEnc(plain);
    const Bytes whole = Unb64(good);
    // RSA decrypts whole blocks, so 100 bytes of the ciphertext cannot be opened and the status
    // has to be 103.
    const Bytes cut(whole.begin(), whole.begin() + 100);  // not a whole block

    // The rows also fix the order of the checks. Empty input gives 101 even with an unreadable
    // certificate, and an unreadable certificate gives -1 even with good input. The last row uses
    // the right key and a good ciphertext, so its 104 comes from the usage argument alone.
    struct Case {
        const char* why;
        const PkiEntity* cert;  // null: a text that is not a certificate
        int usage;
        std::string input;
        long status;
    } cases[] = {
        {"the encryption key opens it", &pki.enc, 2, good, 0},
        {"empty input, nothing else looked at", nullptr, 2, "", 101},
        {"certificate text that does not parse", nullptr, 2, good, -1},
        {"certificate not in MY", &pki.bmpName, 2, good, 102},
        {"the key of another certificate gives nothing", &pki.sign, 2, good, 103},
        {"a cut ciphertext gives nothing", &pki.enc, 2, B64(cut), 103},
        {"not an encryption certificate", &pki.enc, 1, good, 104},
    };
    for (const Case& c : cases) {
        RSAKeyStore store;
        store.Init(c.cert ? CertText(*c.cert) : "AAAA");
        EXPECT_EQ(c.status, store.DecryptForUsage(c.usage, c.input)) << c.why;
        if (c.status == 0) {
            EXPECT_EQ(B64(plain), store.GetDecryptResult()) << c.why;
            // The length counts the Base64 text, not the plain bytes: 32 bytes make 11 groups of
            // four characters, which is 44.
            EXPECT_EQ(44, store.DecryptedLength()) << c.why;
        } else {
            EXPECT_EQ("", store.GetDecryptResult()) << c.why;
        }
    }
    // Without the usage test (the KeyStore's SM2DecryptASym path).
    RSAKeyStore store;
    // One store is used for both calls here, unlike in the loop, so the failed second call has an
    // earlier result to clear.
    store.Init(CertText(pki.enc));
    EXPECT_EQ(0, store.DecryptASym(good));
    EXPECT_EQ(B64(plain), store.GetDecryptResult());
    EXPECT_EQ(103, store.DecryptASym(B64(cut)));
    EXPECT_EQ("", store.GetDecryptResult()) << "a failed decryption replaces the last result";
}

TEST_F(RSAKeyStoreTest, KeyExistWantsASigningCertificateOfMyThatIsNotSelfSigned) {
    const PkiEntity self = SameSerialElsewhere(pki.sign, true);
    // Placed in "MY" so that the self-signed row is refused for its issuer and not for being
    // absent.
    PCCERT_CONTEXT s = vort::test::AddToMyWithoutKey(self);
    ASSERT_NE(nullptr, s);
    CertFreeCertificateContext(s);
    // KeyExist goes by the text given to Init as well: in the last row the certificate's bytes are
    // unchanged, but a line break after 64 characters is enough for the answer false.
    struct Case {
        const char* why;
        std::string cert;
        bool exists;
    } cases[] = {
        {"signing certificate in MY", CertText(pki.sign), true},
        {"encryption certificate: no digital-signature usage", CertText(pki.enc), false},
        {"not in MY", CertText(pki.bmpName), false},
        {"self-signed in MY", CertText(self), false},
        {"the same certificate as other text (line breaks)", CertText(pki.sign).insert(64, "\r\n"), false},
    };
    for (const Case& c : cases) {
        RSAKeyStore store;
        store.Init(c.cert);
        EXPECT_EQ(c.exists, store.KeyExist()) << c.why;
    }
    // Removed from MY after Init: gone for KeyExist and for signing.
    RSAKeyStore store;
    store.Init(CertText(pki.sign));
    // The deletion consumes a duplicate, so sign_ stays valid for TearDown. Init ran before it,
    // which shows that "MY" is consulted at each call and not remembered from Init.
    ASSERT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(sign_)));
    EXPECT_FALSE(store.KeyExist());
    EXPECT_EQ(-1, store.SignData("x"));
}

TEST_F(RSAKeyStoreTest, VerifyMessageOfOpenSslSmime) {
    keyctl_test::EnableDebugOutput();
    const Bytes data = {'m', 'e', 's', 's', 'a', 'g', 'e'};
    // "-nodetach" carries the content inside the message and "-binary" keeps openssl from changing
    // line ends, so the seven bytes can be found unchanged in the DER below.
    ASSERT_EQ(0, RunProgram({"openssl", "smime", "-sign", "-nodetach", "-binary", "-outform", "DER", "-in",
                             Write("in.bin", data).string(), "-signer", (dir_ / "sign.pem").string(), "-inkey",
                             (dir_ / "sign.key").string(), "-out", (dir_ / "smime.der").string()}));
    Bytes msg = Read("smime.der");
    EXPECT_EQ(0, RSAKeyStore::VerifyMessage(B64(msg)));
    EXPECT_EQ(Gbk("验签成功!"), DebugSink());

    auto at = std::search(msg.begin(), msg.end(), data.begin(), data.end());
    ASSERT_NE(msg.end(), at);
    Bytes tampered = msg;
    // Flipping 0x20 turns 'm' (0x6d) into 'M' (0x4d). No length in the DER changes, so the message
    // still parses and fails on its digest.
    tampered[static_cast<size_t>(at - msg.begin())] ^= 0x20;
    EXPECT_EQ(1, RSAKeyStore::VerifyMessage(B64(tampered)));
    EXPECT_EQ(1, RSAKeyStore::VerifyMessage(B64(std::string("not a message"))));
    EXPECT_EQ(1, RSAKeyStore::VerifyMessage(""));
    EXPECT_EQ(Gbk("验签成功!"), DebugSink()) << "only a verified message is reported";
}

TEST_F(RSAKeyStoreTest, ExtEncDataByPubkeyEncryptsThe32BytesForOpenSsl) {
    // 48 bytes encode to 64 characters without padding, more than the 32 bytes the call uses, so
    // the test can see that the rest is left out.
    Bytes value(48);
    RAND_bytes(value.data(), 48);
    const std::string text = B64(value);  // 64 characters
    RSAKeyStore store;
    // Init names the signing certificate, while the encryption goes to the certificate passed as
    // the third argument; opening the result with enc.key proves that.
    store.Init(CertText(pki.sign));
    ASSERT_EQ(0, store.ExtEncDataByPubkey(text, static_cast<long>(text.size()), CertText(pki.enc)));
    const std::string result = store.GetEncryptResult();
    // One block of a 1024-bit key is 128 bytes, which makes 43 groups of four characters: 172.
    ASSERT_EQ(172u, result.size());
    // In CryptoAPI's byte order: reversed, openssl opens it to exactly the first 32 bytes.
    Write("enc.bin", Reversed(Unb64(result)));
    ASSERT_EQ(0, RunProgram({"openssl", "pkeyutl", "-decrypt", "-inkey", (dir_ / "enc.key").string(), "-in",
                             (dir_ / "enc.bin").string(), "-out", (dir_ / "dec.bin").string()}));
    EXPECT_EQ(Bytes(value.begin(), value.begin() + 32), Read("dec.bin"));

    // The length counts Base64 characters, and fewer than 32 decoded bytes is an error. 40
    // characters are 10 groups of three bytes, so 30 bytes. 31 bytes take 44 characters, and a
    // length of 4096 must not make up for the missing byte.
    struct Case {
        const char* why;
        std::string input;
        long length;
    } shortCases[] = {
        {"31 bytes", B64(Bytes(value.begin(), value.begin() + 31)), 44},
        {"the length cuts the text to 30 bytes", text, 40},
        {"a length beyond the text reads only the text", B64(Bytes(value.begin(), value.begin() + 31)), 4096},
        {"no length", text, 0},
        {"negative length", text, -1},
    };
    for (const Case& c : shortCases) {
        // The input lives in a buffer of its own size, so a read beyond it shows under ASan.
        std::vector<char> exact(c.input.begin(), c.input.end());
        EXPECT_EQ(0x2000000e, store.ExtEncDataByPubkey(std::string(exact.data(), exact.size()), c.length,
                                                        CertText(pki.enc)))
            << c.why;
        std::vector<unsigned char> out;
        // The decoding step is checked directly too: it gives the same code as the full call and
        // leaves no partial bytes in out.
        EXPECT_EQ(0x2000000e, keyctl::DecodeExtEncValue(c.input, c.length, out)) << c.why;
        EXPECT_TRUE(out.empty()) << c.why;
    }
    // A certificate that does not parse: nothing is produced.
    EXPECT_EQ(0x40000012, store.ExtEncDataByPubkey(text, static_cast<long>(text.size()), "AAAA"));
    EXPECT_EQ("", store.GetEncryptResult());
    // PublicKeyEncrypt itself always answers 0; a failure leaves the result empty.
    EXPECT_EQ(0, store.PublicKeyEncrypt(value.data(), value.size(), nullptr));
    EXPECT_EQ("", store.GetEncryptResult());
}

// "MY" cannot be opened: its store file is not a file.
class RSAKeyStoreNoMyTest : public vort::test::MachineRootTest {};

TEST_F(RSAKeyStoreNoMyTest, EveryOperationReports768OrFalse) {
    const TestPki& pki = TestPki::Get();
    // A folder where the user's store file belongs makes the open fail. The path contains the
    // account name, so it is taken from the running user.
    std::filesystem::create_directories(root() / "users" / getpwuid(getuid())->pw_name / "SystemCertificates" /
                                        "MY.store");
    // Confirms the setup before anything is tested: if "MY" opened after all, the 768 expected
    // below would have no cause.
    ASSERT_EQ(nullptr, CertOpenSystemStoreA(0, "MY"));
    RSAKeyStore store;
    store.Init(B64(pki.enc.der));
    // The input must not be empty, since DecryptForUsage answers 101 for empty input before it
    // looks at anything else.
    EXPECT_EQ(768, store.DecryptASym("AAAA"));
    EXPECT_EQ(768, store.DecryptForUsage(2, "AAAA"));
    store.Init(B64(pki.sign.der));
    EXPECT_EQ(768, store.SignData("x"));
    EXPECT_EQ(768, store.Status());
    EXPECT_EQ(768, store.SignDataEx("eA=="));
    EXPECT_EQ(768, store.SignHash("AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "1.3.14.3.2.26"));
    // KeyExist has no status to return, so a store that cannot be opened looks the same to its
    // caller as a missing certificate.
    EXPECT_FALSE(store.KeyExist());
}

}  // namespace
