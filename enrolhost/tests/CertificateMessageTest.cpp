// The certificate object's PKCS#7 messages, each checked against openssl cms: RC4 envelopes both
// ways, signed data with the certificate included, and a second signer of an OpenSSL-made message.
#include <gtest/gtest.h>

#include "CertTestSupport.h"
#include "enrolhost/Certificate.h"

using namespace enrolhost;
using enrolhost::test::Wide;
using vort::test::PkiEntity;
using vort::test::RunProgram;

namespace {

// Exchanges PKCS#7 messages between the certificate object and the openssl program in both
// directions. Installed puts a certificate and its key into the "MY" store for the operations that
// need a private key, while objects built from DER alone stand for a party without one. File
// writes a message to disk and Cms runs openssl on it, so each exit code is itself a check.
// Buffers mostly follow the size-query pattern: a call with a null buffer gives the size, and a
// second call fills the buffer and writes back the length used.
class CertificateMessageTest : public enrolhost::test::CertFixture {
protected:
    // Installs e in "MY" with its key and returns an object holding that store certificate.
    CCertificate Installed(const PkiEntity& e, const char* container, DWORD spec) {
        PCCERT_CONTEXT my = vort::test::InstallInMy(e, container, spec);
        EXPECT_NE(my, nullptr);
        CCertificate c(my);
        // Releases the test's reference only; the returned object must keep the context alive
        // through its own.
        CertFreeCertificateContext(my);
        return c;
    }
    std::string File(const std::string& name, const std::vector<BYTE>& bytes) {
        auto p = Dir() / name;
        vort::test::WriteFileBytes(p, std::string(bytes.begin(), bytes.end()));
        return p.string();
    }
    std::string Cms(std::vector<std::string> args, int expected = 0) {
        // After the insertion args[2] is the first option of the caller, such as -decrypt, which
        // names the failing step in the message.
        args.insert(args.begin(), {"openssl", "cms"});
        std::string out;
        EXPECT_EQ(RunProgram(args, &out), expected) << args[2];
        return out;
    }
};

const std::string kText = "enrolment message text";
const BYTE* Bytes(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

TEST_F(CertificateMessageTest, Rc4EnvelopeBothWays) {
    CCertificate enc = Installed(pki.enc, "msg-enc", AT_KEYEXCHANGE);
    uint32_t size = 0;
    ASSERT_EQ(enc.Encrypt(Bytes(kText), static_cast<uint32_t>(kText.size()), nullptr, &size), 0u);
    std::vector<BYTE> env(size);
    // A separate variable holds the short capacity, so the size from the query stays intact for
    // the real call below.
    uint32_t small = 10;
    EXPECT_EQ(enc.Encrypt(Bytes(kText), static_cast<uint32_t>(kText.size()), env.data(), &small), CERTOBJ_E_MORE_DATA);
    ASSERT_EQ(enc.Encrypt(Bytes(kText), static_cast<uint32_t>(kText.size()), env.data(), &size), 0u);
    // Cuts the buffer to the length written back, so that no spare bytes end up in the file handed
    // to openssl.
    env.resize(size);
    std::string cert = pki.WriteFiles(Dir(), pki.enc).string();
    std::string key = (Dir() / (pki.enc.label + ".key")).string();
    std::string info = Cms({"-cmsout", "-print", "-inform", "DER", "-in", File("env.der", env)});
    EXPECT_NE(info.find("rc4"), std::string::npos) << info;
    // OpenSSL 3 keeps RC4 in its legacy provider. Once a provider is named the default one is no
    // longer loaded by itself, so both are listed.
    EXPECT_EQ(Cms({"-decrypt", "-inform", "DER", "-in", File("env.der", env), "-recip", cert, "-inkey", key,
                   "-provider", "legacy", "-provider", "default"}),
              kText);

    // The envelope contains the encrypted text plus its headers, so a buffer of the envelope's
    // size is large enough for the plaintext.
    std::vector<BYTE> plain(env.size());
    uint32_t n = static_cast<uint32_t>(plain.size());
    ASSERT_EQ(enc.Decrypt(env.data(), static_cast<uint32_t>(env.size()), plain.data(), &n), 0u);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + n), kText);

    // Opened with another certificate's key (also in "MY"): wiped and refused.
    CCertificate sign = Installed(pki.sign, "msg-sign", AT_SIGNATURE);
    // The buffer still holds the text from the successful decryption. Filling it with a non-zero
    // byte makes the zero checked below proof of a wipe by the refused call.
    std::fill(plain.begin(), plain.end(), 0xEE);
    n = static_cast<uint32_t>(plain.size());
    EXPECT_EQ(sign.Decrypt(env.data(), static_cast<uint32_t>(env.size()), plain.data(), &n), CERTOBJ_E_FAIL);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(plain[0], 0) << "the plaintext is wiped";

    // Null data with a length of 3 and, on the next line, a valid pointer with a length of 0 are
    // both argument errors.
    EXPECT_EQ(enc.Encrypt(nullptr, 3, nullptr, &size), CERTOBJ_E_ARGUMENT);
    EXPECT_EQ(enc.Decrypt(env.data(), 0, plain.data(), &n), CERTOBJ_E_ARGUMENT);
    // An envelope to a certificate whose key is nowhere here.
    CCertificate root(pki.root.der.data(), static_cast<uint32_t>(pki.root.der.size()), nullptr);
    // Encrypting needs just the public key, so it works for a certificate that has no key link.
    // Only the decryption at the end fails, with the missing-key code.
    ASSERT_EQ(root.Encrypt(Bytes(kText), static_cast<uint32_t>(kText.size()), nullptr, &size), 0u);
    std::vector<BYTE> toRoot(size);
    ASSERT_EQ(root.Encrypt(Bytes(kText), static_cast<uint32_t>(kText.size()), toRoot.data(), &size), 0u);
    // The refused decryption set n to 0, so the capacity has to be given again.
    n = static_cast<uint32_t>(plain.size());
    EXPECT_EQ(root.Decrypt(toRoot.data(), size, plain.data(), &n), CERTOBJ_E_NO_KEY);
}

TEST_F(CertificateMessageTest, SignAndVerify) {
    CCertificate sign = Installed(pki.sign, "msg-sign", AT_SIGNATURE);
    uint32_t size = 0;
    // The last two arguments choose the form: the first is 1 for a detached signature, the second
    // is 1 to put the signer's certificate into the message.
    ASSERT_EQ(sign.Sign(Bytes(kText), static_cast<uint32_t>(kText.size()), nullptr, &size, 0, 1), 0u);
    std::vector<BYTE> msg(size);
    ASSERT_EQ(sign.Sign(Bytes(kText), static_cast<uint32_t>(kText.size()), msg.data(), &size, 0, 1), 0u);
    msg.resize(size);
    std::string signedFile = File("signed.der", msg);
    // The signer's chain is checked against the test PKI's root.
    pki.WriteFiles(Dir(), pki.sign);
    const std::string chain = (Dir() / "chain.pem").string();
    // The purpose "any" lifts the S/MIME signing purpose that openssl cms otherwise demands of the
    // signer's certificate.
    EXPECT_EQ(Cms({"-verify", "-CAfile", chain, "-purpose", "any", "-inform", "DER", "-in", signedFile}), kText);
    std::string info = Cms({"-cmsout", "-print", "-inform", "DER", "-in", signedFile});
    EXPECT_NE(info.find("sha1"), std::string::npos);
    // The pattern includes the line break and indentation of openssl's printout, so it depends on
    // that layout.
    EXPECT_NE(info.find("signedAttrs:\n          <ABSENT>"), std::string::npos) << "no signing time";

    std::vector<BYTE> content(64);
    uint32_t n = static_cast<uint32_t>(content.size());
    ASSERT_EQ(sign.Verify(msg.data(), size, content.data(), &n), 0u);
    EXPECT_EQ(std::string(content.begin(), content.begin() + n), kText);
    // With a null buffer and null size the signature is checked without handing out the content.
    EXPECT_EQ(sign.Verify(msg.data(), size, nullptr, nullptr), 0u);
    CCertificate other(pki.enc.der.data(), static_cast<uint32_t>(pki.enc.der.size()), nullptr);
    // The signature is sound but was made by another certificate: Verify also demands that the
    // object's own certificate is a signer.
    EXPECT_EQ(other.Verify(msg.data(), size, nullptr, nullptr), CERTOBJ_E_FAIL);

    // Without the certificate in the message no signer can be found.
    size = static_cast<uint32_t>(msg.size() + 64);
    std::vector<BYTE> bare(size);
    ASSERT_EQ(sign.Sign(Bytes(kText), static_cast<uint32_t>(kText.size()), bare.data(), &size, 0, 0), 0u);
    EXPECT_EQ(sign.Verify(bare.data(), size, nullptr, nullptr), CERTOBJ_E_FAIL);

    // A detached signature passes openssl with the content beside it.
    size = static_cast<uint32_t>(msg.size() + 64);
    std::vector<BYTE> detached(size);
    ASSERT_EQ(sign.Sign(Bytes(kText), static_cast<uint32_t>(kText.size()), detached.data(), &size, 1, 1), 0u);
    detached.resize(size);
    // Both messages carry the certificate, so the detached one is shorter because the content is
    // left out.
    EXPECT_LT(size, msg.size());
    std::string contentFile = File("content.txt", std::vector<BYTE>(kText.begin(), kText.end()));
    // The -binary option stops openssl from converting line ends, which would change the signed
    // bytes. The exit code is the check here, and the content goes to a file.
    Cms({"-verify", "-CAfile", chain, "-purpose", "any", "-binary", "-inform", "DER", "-in", File("detached.der", detached), "-content",
         contentFile, "-out", (Dir() / "out.txt").string()});

    CCertificate noKey(pki.sign.der.data(), static_cast<uint32_t>(pki.sign.der.size()), nullptr);
    size = 0;
    // The missing key is reported already at the size query, before a buffer comes into play.
    EXPECT_EQ(noKey.Sign(Bytes(kText), static_cast<uint32_t>(kText.size()), nullptr, &size, 0, 1), CERTOBJ_E_NO_KEY);
    EXPECT_EQ(sign.Sign(Bytes(kText), 3, nullptr, nullptr, 0, 1), CERTOBJ_E_ARGUMENT);
}

TEST_F(CertificateMessageTest, SecondSignerOfAnOpenSslMessageAndWrongTypes) {
    std::string enc = pki.WriteFiles(Dir(), pki.enc).string();
    std::string sign = pki.WriteFiles(Dir(), pki.sign).string();
    std::string text = File("text.txt", std::vector<BYTE>(kText.begin(), kText.end()));
    std::string out = (Dir() / "two.der").string();
    // The -nodetach option embeds the content, so Verify can return it. The signers are given as
    // encryption certificate first, signing certificate second.
    Cms({"-sign", "-binary", "-nodetach", "-in", text, "-outform", "DER", "-out", out, "-signer", enc, "-inkey",
         (Dir() / (pki.enc.label + ".key")).string(), "-signer", sign, "-inkey",
         (Dir() / (pki.sign.label + ".key")).string()});
    std::string bytes = vort::test::ReadFileBytes(out);
    // Looks for the second signer given, so a check that stopped at the first would fail. The
    // object has no private key; verifying needs none.
    CCertificate second(pki.sign.der.data(), static_cast<uint32_t>(pki.sign.der.size()), nullptr);
    std::vector<BYTE> content(64);
    uint32_t n = static_cast<uint32_t>(content.size());
    ASSERT_EQ(second.Verify(Bytes(bytes), static_cast<uint32_t>(bytes.size()), content.data(), &n), 0u);
    EXPECT_EQ(std::string(content.begin(), content.begin() + n), kText);
    // The content is 22 characters long, so a capacity of 2 must give the more-data code.
    uint32_t tiny = 2;
    EXPECT_EQ(second.Verify(Bytes(bytes), static_cast<uint32_t>(bytes.size()), content.data(), &tiny),
              CERTOBJ_E_MORE_DATA);
    CCertificate root(pki.root.der.data(), static_cast<uint32_t>(pki.root.der.size()), nullptr);
    EXPECT_EQ(root.Verify(Bytes(bytes), static_cast<uint32_t>(bytes.size()), nullptr, nullptr), CERTOBJ_E_FAIL);

    // An enveloped message is not signed data; garbage is no message at all.
    Cms({"-encrypt", "-binary", "-in", text, "-outform", "DER", "-out", (Dir() / "env.der").string(), "-aes128", enc});
    std::string env = vort::test::ReadFileBytes(Dir() / "env.der");
    EXPECT_EQ(second.Verify(Bytes(env), static_cast<uint32_t>(env.size()), nullptr, nullptr), CERTOBJ_E_NO_CERT);
    // None of these bytes is zero, so the string takes in the whole literal without an explicit
    // length.
    std::string garbage = "\x30\x03\x02\x01\x01";
    // Any non-zero code passes, as the test does not fix which one garbage gives.
    EXPECT_NE(second.Verify(Bytes(garbage), static_cast<uint32_t>(garbage.size()), nullptr, nullptr), 0u);
    EXPECT_EQ(second.Verify(nullptr, 3, nullptr, nullptr), CERTOBJ_E_ARGUMENT);
}

}  // namespace
