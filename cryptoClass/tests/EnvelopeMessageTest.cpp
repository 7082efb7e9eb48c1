// CCryptMessage enveloping and inspection: envelopes opened by each recipient and by
// `openssl cms -decrypt`, OpenSSL envelopes opened through named stores, sign-then-envelope round
// trips (also with the Base64 inner form), and the message readers.
#include "cryptoClass/CryptMessage.h"
#include "cryptoClass/TimeStampCode.h"

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using vort::test::PkiEntity;
using vort::test::RunProgram;
using vort::test::TestPki;

namespace {

using Bytes = std::vector<uint8_t>;
// Object identifiers of SHA-1, DES-EDE3-CBC and AES-256-CBC. The arrays are not const, so they
// also fit a parameter of type char*.
char kSha1[] = "1.3.14.3.2.26";
char kDes3[] = "1.2.840.113549.3.7";
char kAes256[] = "2.16.840.1.101.3.4.1.42";

// Copies the result out, because the next call on the same object puts a new result in its place.
// The tests often go on using the object while they still need the bytes.
Bytes Result(const CCryptMessage& m) { return Bytes(m.m_pbData, m.m_pbData + m.m_dwDataLen); }

// Provides two recipients, a_ (pki.enc) and b_ (pki.sign), with separate key containers. Both are
// installed as AT_KEYEXCHANGE, the key kind that unwraps a content key. The fixture owns both
// contexts until TearDown.
class EnvelopeMessage : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        a_ = vort::test::InstallInMy(pki.enc, "cc-env-a", AT_KEYEXCHANGE);
        b_ = vort::test::InstallInMy(pki.sign, "cc-env-b", AT_KEYEXCHANGE);
        // A failed assertion here skips the test body, but TearDown still runs. The pointers start
        // as null, which CertFreeCertificateContext accepts.
        ASSERT_NE(a_, nullptr);
        ASSERT_NE(b_, nullptr);
        // OpensslDecrypt looks in this folder for a certificate and key by label: "enc" stands for
        // a_ and "sign" for b_.
        dir_ = root() / "files";
        pki.WriteFiles(dir_, pki.enc);
        pki.WriteFiles(dir_, pki.sign);
    }
    void TearDown() override {
        CertFreeCertificateContext(a_);
        CertFreeCertificateContext(b_);
    }
    // Builds a memory store that holds one certificate. The store keeps its own copy along with
    // the key link property, so a decryption through it still finds the private key. The caller
    // closes the store.
    HCERTSTORE StoreWith(PCCERT_CONTEXT c) {
        HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        EXPECT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_ALWAYS, nullptr));
        return s;
    }
    // Opens the message with the key files of one recipient, without the class or the platform
    // stores. A failed run returns a marker text, so the caller's comparison fails with a readable
    // reason.
    std::string OpensslDecrypt(const Bytes& msg, const std::string& label) {
        vort::test::WriteFileBytes(dir_ / "env.der", std::string(msg.begin(), msg.end()));
        std::string out;
        int rc = RunProgram({"openssl", "cms", "-decrypt", "-inform", "DER", "-in", (dir_ / "env.der").string(), "-recip",
                             (dir_ / (label + ".pem")).string(), "-inkey", (dir_ / (label + ".key")).string()},
                            &out);
        return rc == 0 ? out : "<openssl failed>";
    }
    // Moves the "MY" certificates with key links into another system store.
    void MoveMyTo(const char* name) {
        // Works in two passes, so that nothing is deleted while the enumeration still stands on
        // it. The contexts held in a_ and b_ stay valid, as they are references of their own.
        HCERTSTORE my = CertOpenSystemStoreA(0, "MY"), other = CertOpenSystemStoreA(0, name);
        PCCERT_CONTEXT c = nullptr;
        // Passing c back in lets the enumeration release the previous context. The deleting loop
        // below restarts from null each time instead, because CertDeleteCertificateFromStore has
        // already released the context it was given.
        while ((c = CertEnumCertificatesInStore(my, c)) != nullptr)
            ASSERT_TRUE(CertAddCertificateContextToStore(other, c, CERT_STORE_ADD_ALWAYS, nullptr));
        while ((c = CertEnumCertificatesInStore(my, nullptr)) != nullptr) CertDeleteCertificateFromStore(c);
        CertCloseStore(my, 0);
        CertCloseStore(other, 0);
    }

    const TestPki& pki = TestPki::Get();
    PCCERT_CONTEXT a_ = nullptr, b_ = nullptr;
    std::filesystem::path dir_;
};

// Makes one envelope for two recipients and opens it four ways: through the class with either
// certificate and through openssl with either key. Both values of the last argument must give an
// envelope that opens.
TEST_F(EnvelopeMessage, TwoRecipientsAndOpensslOpenIt) {
    std::string text = "信封里的数据 enveloped";
    CCryptMessage m;
    // The number of recipients is a separate argument. The later calls pass this same array with a
    // count of 1, which addresses a_ alone.
    const CERT_CONTEXT* to[] = {a_, b_};
    for (int keyId : {0, 1}) {
        ASSERT_EQ(1, m.EncryptMessage(reinterpret_cast<unsigned char*>(text.data()), text.size(), to, 2, kDes3, 0, keyId))
            << std::hex << m.getErrorCode();
        EXPECT_EQ(m.getErrorMsg(), "");
        Bytes env = Result(m);
        for (const CERT_CONTEXT* who : to) {
            // The store holds one recipient at a time. With both present, either key could open
            // the envelope, and a broken entry for the other recipient would go unnoticed.
            HCERTSTORE s = StoreWith(who);
            CCryptMessage d;
            const CERT_CONTEXT* recip = nullptr;
            ASSERT_EQ(1, d.DecryptMessageFromStore(env.data(), env.size(), &recip, s)) << std::hex << d.getErrorCode();
            EXPECT_EQ(std::string(reinterpret_cast<char*>(d.m_pbData), d.m_dwDataLen), text);
            // A zero byte follows the data and is not counted in m_dwDataLen, so the buffer can
            // also be read as a C string.
            EXPECT_EQ(d.m_pbData[d.m_dwDataLen], 0);
            ASSERT_NE(recip, nullptr);
            // Compares issuer and serial number, not pointers: the returned context comes from the
            // store's copy and differs from who.
            EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, recip->pCertInfo, who->pCertInfo));
            // The returned recipient context belongs to the caller, who has to free it.
            CertFreeCertificateContext(recip);
            CertCloseStore(s, 0);  // the caller's handle stays the caller's
        }
        EXPECT_EQ(OpensslDecrypt(env, "enc"), text);
        EXPECT_EQ(OpensslDecrypt(env, "sign"), text);
    }
    // The content key can come from a given provider.
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    ASSERT_EQ(1, m.EncryptMessage(reinterpret_cast<unsigned char*>(text.data()), text.size(), to, 1, kAes256, prov, 0));
    // The provider handle stays the test's own. It can go before the result is read, because the
    // finished envelope already lies in m.
    CryptReleaseContext(prov, 0);
    EXPECT_EQ(OpensslDecrypt(Result(m), "enc"), text);

    EXPECT_EQ(0, m.EncryptMessage(nullptr, 3, to, 1, kDes3, 0, 0));
    // Error codes are unsigned, so -6002 has to be cast before the comparison: it becomes
    // 4294961294, or 0xFFFFE88E.
    EXPECT_EQ(m.getErrorCode(), static_cast<std::uint32_t>(-6002));
    EXPECT_EQ(m.getErrorMsg(), "输入参数为空!");
    EXPECT_EQ(0, m.EncryptMessage(reinterpret_cast<unsigned char*>(text.data()), text.size(), to, 1, nullptr, 0, 0));
    EXPECT_EQ(m.getErrorMsg(), "输入算法参数为空!");
}

TEST_F(EnvelopeMessage, NamedStoresOpenOpensslEnvelopes) {
    vort::test::WriteFileBytes(dir_ / "plain.txt", "from openssl");
    // The -binary option keeps openssl from converting line ends, so the decrypted bytes can be
    // compared with the file as written.
    ASSERT_EQ(0, RunProgram({"openssl", "cms", "-encrypt", "-binary", "-aes128", "-outform", "DER", "-in",
                             (dir_ / "plain.txt").string(), "-out", (dir_ / "o.der").string(), (dir_ / "enc.pem").string()}));
    std::ifstream f(dir_ / "o.der", std::ios::binary);
    Bytes env((std::istreambuf_iterator<char>(f)), {});
    MoveMyTo("CA");  // the recipient now lives in "CA" only

    CCryptMessage m;
    char onlyMy[] = "MY";
    // "MY" is empty by now. The store opens but holds no matching certificate, which gives the
    // platform's own code and not a parameter error.
    EXPECT_EQ(0, m.DecryptMessage(env.data(), env.size(), nullptr, onlyMy));
    EXPECT_EQ(m.getErrorCode(), static_cast<std::uint32_t>(CRYPT_E_NO_DECRYPT_CERT));
    EXPECT_FALSE(m.getErrorMsg().empty());

    // Blanks around a name are trimmed, and the empty piece after the last comma does no harm,
    // since "CA" has been taken by then.
    char blanks[] = " MY , CA ,";
    const CERT_CONTEXT* recip = nullptr;
    ASSERT_EQ(1, m.DecryptMessage(env.data(), env.size(), &recip, blanks)) << std::hex << m.getErrorCode();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.m_pbData), m.m_dwDataLen), "from openssl");
    ASSERT_NE(recip, nullptr);
    CertFreeCertificateContext(recip);

    // Only six stores are used: "CA" as the seventh name is never opened.
    char seven[] = "A1,A2,A3,A4,A5,A6,CA";
    EXPECT_EQ(0, m.DecryptMessage(env.data(), env.size(), nullptr, seven));
    EXPECT_EQ(m.getErrorCode(), static_cast<std::uint32_t>(CRYPT_E_NO_DECRYPT_CERT));
    // "CA" is the sixth name here and is still searched. The six names after it are ignored and do
    // not make the call fail.
    char sixth[] = "A1, A2 ,A3,A4,A5,CA,A7,A8,A9,A10,A11,A12";
    EXPECT_EQ(1, m.DecryptMessage(env.data(), env.size(), nullptr, sixth));
    // An empty piece ends the list.
    char gap[] = "A1,,CA";
    EXPECT_EQ(0, m.DecryptMessage(env.data(), env.size(), nullptr, gap));

    // A missing list and a missing store are parameter errors (-6002), unlike a list whose stores
    // lack the certificate.
    char* none = nullptr;
    EXPECT_EQ(0, m.DecryptMessage(env.data(), env.size(), nullptr, none));
    EXPECT_EQ(m.getErrorCode(), static_cast<std::uint32_t>(-6002));
    EXPECT_EQ(0, m.DecryptMessageFromStore(env.data(), env.size(), nullptr, nullptr));
    EXPECT_EQ(m.getErrorCode(), static_cast<std::uint32_t>(-6002));
}

// Runs the full path twice, with the binary and the Base64 inner form: sign, envelope, open,
// verify, then compare text and signer. The signer has the same certificate as b_ but uses a
// signature key in a container of its own.
TEST_F(EnvelopeMessage, SignThenEnvelopeRoundTrips) {
    PCCERT_CONTEXT signer = vort::test::InstallInMy(pki.sign, "cc-signer", AT_SIGNATURE);
    ASSERT_NE(signer, nullptr);
    std::string text = "signed and enveloped";
    const CERT_CONTEXT* to[] = {a_};
    FILETIME when{0x12345678u, 0x01D9F000u};
    for (int base64 : {0, 1}) {
        CCryptMessage m;
        // Has to be set before the message is made and must match when it is opened. The envelope
        // does not make up for a wrong setting, as the mismatch check below shows.
        m.m_nBase64Inner = base64;
        ASSERT_EQ(1, m.SignEncryptMessage(reinterpret_cast<unsigned char*>(text.data()), text.size(), signer, to, 1, kSha1,
                                          1, &when, kDes3, 0, 0))
            << std::hex << m.getErrorCode() << m.getErrorMsg();
        // The copy is needed because the same object opens the envelope next and replaces its
        // buffer with the plain text.
        Bytes env = Result(m);
        // The same array goes into several calls in this pass, so a call must leave the names in
        // it unchanged.
        char stores[] = "MY";
        const CERT_CONTEXT* recip = nullptr;
        const CERT_CONTEXT* who = nullptr;
        ASSERT_EQ(1, m.DecryptVerifyMessage(env.data(), env.size(), stores, nullptr, &recip, &who))
            << std::hex << m.getErrorCode();
        EXPECT_EQ(std::string(reinterpret_cast<char*>(m.m_pbData), m.m_dwDataLen), text);
        ASSERT_NE(who, nullptr);
        EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, who->pCertInfo, signer->pCertInfo));
        CertFreeCertificateContext(who);
        CertFreeCertificateContext(recip);

        // The envelope's signed message carries the signing time (read from the binary form).
        if (!base64) {
            FILETIME back{};
            ASSERT_EQ(1, m.getSigningTime(stores, env.data(), env.size(), &back)) << std::hex << m.getErrorCode();
            // The attribute holds whole seconds, so the low half does not survive exactly. The
            // high half does: the low half is 305419896 units of 100 ns, and dropping less than
            // 10000000 of them causes no borrow.
            EXPECT_EQ(back.dwHighDateTime, when.dwHighDateTime);
        }

        // The flag on one side only: verification fails.
        CCryptMessage other;
        // Turns 0 into 1 and 1 into 0, so the two passes cover a mismatch in both directions.
        other.m_nBase64Inner = !base64;
        EXPECT_EQ(0, other.DecryptVerifyMessage(env.data(), env.size(), stores, nullptr, nullptr, nullptr));
        HCERTSTORE s = StoreWith(a_);
        // A fresh object with the matching flag opens the same envelope, which shows that the
        // failure above came from the flag. The store holds the recipient only; the signer's
        // certificate is passed as an argument.
        CCryptMessage same;
        same.m_nBase64Inner = base64;
        EXPECT_EQ(1, same.DecryptVerifyMessageFromStore(env.data(), env.size(), nullptr, nullptr, signer, s));
        CertCloseStore(s, 0);
    }
    CertFreeCertificateContext(signer);
}

TEST_F(EnvelopeMessage, ReadersOfSignedMessages) {
    PCCERT_CONTEXT signer = vort::test::InstallInMy(pki.sign, "cc-reader", AT_SIGNATURE);
    ASSERT_NE(signer, nullptr);
    unsigned char data[] = "read me";
    FILETIME when;
    GetSystemTimeAsFileTime(&when);
    CCryptMessage m;
    // The length 7 leaves out the terminating zero of the literal. The two messages differ in the
    // time argument alone: null means that no signing time is added.
    ASSERT_EQ(1, m.SignMessage(data, 7, signer, 1, kSha1, nullptr, &when, 0));
    Bytes withTime = Result(m);
    ASSERT_EQ(1, m.SignMessage(data, 7, signer, 1, kSha1, nullptr, nullptr, 0));
    Bytes without = Result(m);

    CCryptMessage r;
    FILETIME got{};
    ASSERT_EQ(1, r.getSigningTime(withTime.data(), withTime.size(), &got));
    uint64_t a = (static_cast<uint64_t>(got.dwHighDateTime) << 32) | got.dwLowDateTime;
    uint64_t b = (static_cast<uint64_t>(when.dwHighDateTime) << 32) | when.dwLowDateTime;
    // Compares whole seconds, 10000000 units of 100 ns each, because the current time has a
    // fraction that the signing time attribute drops.
    EXPECT_EQ(a / 10000000, b / 10000000);
    EXPECT_EQ(0, r.getSigningTime(without.data(), without.size(), &got));
    // A signer without authenticated attributes: the platform reports their absence.
    EXPECT_NE(r.getErrorCode(), 0u);
    EXPECT_EQ(0, r.getTimeStamp(withTime.data(), withTime.size()));  // no unauthenticated attributes

    unsigned long type = 0;
    ASSERT_EQ(1, r.getMessageType(withTime.data(), withTime.size(), &type));
    EXPECT_EQ(type, static_cast<unsigned long>(CMSG_SIGNED));

    // The returned string is an array the caller has to delete. The identifier is that of PKCS #7
    // data, the plain content inside the signed message.
    std::unique_ptr<char[]> inner(r.getMessageInnerOid(withTime.data(), withTime.size()));
    ASSERT_NE(inner, nullptr);
    EXPECT_STREQ(inner.get(), "1.2.840.113549.1.7.1");

    ASSERT_EQ(1, r.getSignerCertSerialNumber(withTime.data(), withTime.size()));
    std::string hex;
    const CRYPT_INTEGER_BLOB& serial = signer->pCertInfo->SerialNumber;
    // The platform stores serial numbers with the lowest byte first, so the loop runs backwards:
    // bytes AB 01 give "01AB". Counting from cbData down to 1 keeps the unsigned index from
    // wrapping below zero.
    for (DWORD i = serial.cbData; i > 0; --i) {
        char two[3];
        snprintf(two, sizeof two, "%02X", serial.pbData[i - 1]);
        hex += two;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.m_pbData)), hex);
    // Two digits per byte; the zero that ends the string is not counted.
    EXPECT_EQ(r.m_dwDataLen, 2 * serial.cbData);

    EXPECT_EQ(0, r.getMessageType(nullptr, 0, &type));
    EXPECT_EQ(r.getErrorCode(), static_cast<std::uint32_t>(-6002));
    EXPECT_EQ(r.getMessageInnerOid(nullptr, 4), nullptr);
    CertFreeCertificateContext(signer);
}

TEST_F(EnvelopeMessage, ReadersOfEnvelopedMessages) {
    std::string text = "type of an envelope";
    CCryptMessage m;
    const CERT_CONTEXT* to[] = {a_, b_};
    ASSERT_EQ(1, m.EncryptMessage(reinterpret_cast<unsigned char*>(text.data()), text.size(), to, 2, kDes3, 0, 0));
    Bytes ours = Result(m);
    vort::test::WriteFileBytes(dir_ / "plain.txt", text);
    ASSERT_EQ(0, RunProgram({"openssl", "cms", "-encrypt", "-binary", "-aes256", "-outform", "DER", "-in",
                             (dir_ / "plain.txt").string(), "-out", (dir_ / "o.der").string(), (dir_ / "enc.pem").string()}));
    std::ifstream f(dir_ / "o.der", std::ios::binary);
    Bytes theirs((std::istreambuf_iterator<char>(f)), {});

    // Runs the same checks on an envelope from the class (two recipients, triple DES) and one from
    // openssl (one recipient, AES-256), so the readers must not depend on who made it.
    for (Bytes* env : {&ours, &theirs}) {
        CCryptMessage r;
        unsigned long type = 0;
        ASSERT_EQ(1, r.getMessageType(env->data(), env->size(), &type)) << std::hex << r.getErrorCode();
        EXPECT_EQ(type, 3ul);  // enveloped
        EXPECT_EQ(r.getErrorCode(), 0u);
        std::unique_ptr<char[]> inner(r.getMessageInnerOid(env->data(), env->size()));
        ASSERT_NE(inner, nullptr);
        // The content type stands unencrypted in an envelope, so it can be read without a store or
        // a key.
        EXPECT_STREQ(inner.get(), "1.2.840.113549.1.7.1");
        // The signer readers need a signed message: the platform refuses, with its text.
        EXPECT_EQ(0, r.getSignerCertSerialNumber(env->data(), env->size()));
        EXPECT_EQ(r.getErrorCode(), static_cast<std::uint32_t>(CRYPT_E_INVALID_MSG_TYPE));
        // For a platform error the message is the system's text for that code, not one of the
        // class's own texts.
        EXPECT_EQ(r.getErrorMsg(), r.GetSystemErrorMessage(r.getErrorCode()));
        FILETIME t{};
        EXPECT_EQ(0, r.getSigningTime(env->data(), env->size(), &t));
        EXPECT_EQ(r.getErrorCode(), static_cast<std::uint32_t>(CRYPT_E_INVALID_MSG_TYPE));
        EXPECT_EQ(0, r.getTimeStamp(env->data(), env->size()));
        EXPECT_EQ(r.getErrorCode(), static_cast<std::uint32_t>(CRYPT_E_INVALID_MSG_TYPE));
    }
}

}  // namespace
