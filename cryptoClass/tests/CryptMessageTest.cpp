// CCryptMessage: hashes, raw signatures and PKCS#7 signed messages, checked with OpenSSL (the
// library and the openssl command), through the software provider and the vendor token provider.
#include "cryptoClass/CryptMessage.h"

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "vort/crypt/ProviderRegistry.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using vort::test::PkiEntity;
using vort::test::RunProgram;
using vort::test::TestPki;

namespace {

using Bytes = std::vector<uint8_t>;

// Lets independent code judge what CCryptMessage produces: OpenSSL checks the raw signatures, its
// command line checks the messages, and a second object reads the messages back. The methods
// return 1 or 0 and leave their output in m_pbData and m_dwDataLen, which Result copies before the
// next call replaces it. The error code and text belong to the last call. Whether a failed call
// keeps the old result or empties it depends on how far it got, and several tests pin this down.
// The settings are shared by all objects, so the fixture resets them around each test.
const char kSha1[] = "1.3.14.3.2.26";
const char kMd5[] = "1.2.840.113549.2.5";
const char kSha256[] = "2.16.840.1.101.3.4.2.1";

// A copy, so it stays valid when the object frees its buffer. After Free the pointer is null and
// the length 0, which gives an empty vector.
Bytes Result(const CCryptMessage& m) { return Bytes(m.m_pbData, m.m_pbData + m.m_dwDataLen); }
// The methods take char* for their OIDs. A null pointer passes through unchanged, which the
// message tests use to leave out the inner content type.
char* Oid(const char* s) { return const_cast<char*>(s); }

// Verifies a signature given least significant byte first against the entity's key, over data
// (or over a ready digest when isDigest).
bool OpenSslVerifies(const PkiEntity& e, const EVP_MD* md, const Bytes& input, Bytes sigLsb, bool isDigest = false) {
    // OpenSSL reads the most significant byte first. The signature was passed by value, so the
    // caller's copy keeps its order.
    std::reverse(sigLsb.begin(), sigLsb.end());
    bool ok;
    if (isDigest) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(e.key.get(), nullptr);
        // The context must be initialised before padding and digest are set. Naming the digest
        // makes OpenSSL compare the algorithm recorded inside the signature as well as the hash
        // value; the input must already have that digest's length.
        ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
             EVP_PKEY_verify(ctx, sigLsb.data(), sigLsb.size(), input.data(), input.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
    } else {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Here OpenSSL hashes the input itself, so it needs the original data and not a digest.
        ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, e.key.get()) == 1 &&
             EVP_DigestVerify(ctx, sigLsb.data(), sigLsb.size(), input.data(), input.size()) == 1;
        EVP_MD_CTX_free(ctx);
    }
    return ok;
}

// Installs a signing certificate with its key and writes the PKI as files, so the same identity is
// available to the class under test and to the openssl command.
class CryptMessageTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        // Reset before the test as well as after it, so that the test does not depend on what ran
        // earlier in the process.
        CryptMessageSettings() = CCryptMessageSettings();
        signer_ = vort::test::InstallInMy(pki.sign, "message-signer", AT_SIGNATURE);
        ASSERT_NE(nullptr, signer_) << std::hex << GetLastError();
        dir_ = root() / "files";
        // The command-line checks read the chain, the certificate and its key from this folder.
        pki.WriteFiles(dir_, pki.sign);
    }
    void TearDown() override {
        CertFreeCertificateContext(signer_);
        // Some tests switch on the Base64 form or a default PIN and leave by a failed assertion;
        // the reset here still takes place.
        CryptMessageSettings() = CCryptMessageSettings();
    }

    std::filesystem::path Write(const std::string& name, const Bytes& b) {
        std::filesystem::path p = dir_ / name;
        // The string is built from a range, so zero bytes in the data reach the file.
        vort::test::WriteFileBytes(p, std::string(b.begin(), b.end()));
        return p;
    }

    // openssl cms -verify of a message (with the content for a detached one).
    int CmsVerify(const Bytes& msg, const Bytes& data, bool detached) {
        // Returns 0 when the command accepts the message and writes out the same content, -1 when
        // it accepts the message but the content differs, and otherwise the command's own exit
        // code.
        auto msgFile = Write("m.der", msg), dataFile = Write("d.bin", data);
        // The certificate is passed with -certfile because some messages carry none, and "-purpose
        // any" keeps the check from depending on the certificate being meant for e-mail.
        std::vector<std::string> args = {"openssl", "cms", "-verify", "-inform", "DER", "-in", msgFile.string(),
                                         "-CAfile", (dir_ / "chain.pem").string(), "-certfile",
                                         (dir_ / "sign.pem").string(), "-purpose", "any", "-out",
                                         (dir_ / "out.bin").string()};
        if (detached) {
            // The content is not in a detached message and has to be supplied; -binary stops the
            // command from converting line ends before it hashes.
            args.insert(args.end(), {"-content", dataFile.string(), "-binary"});
        }
        int rc = RunProgram(args);
        if (rc == 0 && vort::test::ReadFileBytes(dir_ / "out.bin") != std::string(data.begin(), data.end())) return -1;
        return rc;
    }

    const TestPki& pki = TestPki::Get();
    // Owned by the fixture and released in TearDown.
    PCCERT_CONTEXT signer_ = nullptr;
    std::filesystem::path dir_;
};

}  // namespace

// The last argument of HashMessage selects the bare hash (0) or the hash behind a DER header
// naming its algorithm (1).
TEST_F(CryptMessageTest, HashMessageWrapsTheImprint) {
    CCryptMessage m;
    // The zero in the middle shows that the length counts and not the end of a string.
    Bytes data = {'a', 'b', 'c', 0, 'd'};
    unsigned char sha[20], md5[16];
    SHA1(data.data(), data.size(), sha);
    EVP_Digest(data.data(), data.size(), md5, nullptr, EVP_md5(), nullptr);

    ASSERT_EQ(1, m.HashMessage(data.data(), data.size(), Oid(kSha1), 0));
    EXPECT_EQ(Bytes(sha, sha + 20), Result(m));
    ASSERT_EQ(1, m.HashMessage(data.data(), data.size(), Oid(kSha1), 1));
    // The fixed header for SHA-1 has 13 bytes and the hash 20, so the result is 33 bytes long. For
    // MD5 below it is 16 and 16, which makes 32.
    Bytes want = {0x30, 0x1F, 0x30, 0x07, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x04, 0x14};
    want.insert(want.end(), sha, sha + 20);
    EXPECT_EQ(want, Result(m));
    ASSERT_EQ(1, m.HashMessage(data.data(), data.size(), Oid(kMd5), 1));
    want = {0x30, 0x1E, 0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x04, 0x10};
    want.insert(want.end(), md5, md5 + 16);
    EXPECT_EQ(want, Result(m));
    EXPECT_EQ(0u, m.getErrorCode());
    EXPECT_EQ("", m.getErrorMsg());

    // Refusals before the result is freed keep the previous result.
    const unsigned char* before = m.m_pbData;
    EXPECT_EQ(0, m.HashMessage(data.data(), data.size(), Oid("1.2.3.4.5"), 1));
    // The 32-bit form of -6002, the code for bad arguments throughout this class.
    EXPECT_EQ(0xFFFFE88Eul, m.getErrorCode());
    EXPECT_EQ("输入算法参数无效!", m.getErrorMsg());
    EXPECT_EQ(before, m.m_pbData);
    EXPECT_EQ(want, Result(m));
    EXPECT_EQ(0, m.HashMessage(nullptr, 3, Oid(kSha1), 0));
    EXPECT_EQ("输入参数为空!", m.getErrorMsg());
    // A length of zero is refused; the class does not produce the hash of empty input.
    EXPECT_EQ(0, m.HashMessage(data.data(), 0, Oid(kSha1), 0));
    EXPECT_EQ(0xFFFFE88Eul, m.getErrorCode());
    EXPECT_EQ(want, Result(m));

    // Copies own their result.
    CCryptMessage copy(m);
    // Two objects with one buffer would both free it.
    EXPECT_NE(m.m_pbData, copy.m_pbData);
    // Compared before m is freed, since afterwards there is nothing left to compare with.
    EXPECT_EQ(Result(m), Result(copy));
    m.Free();
    EXPECT_EQ(nullptr, m.m_pbData);
    EXPECT_EQ(0u, m.m_dwDataLen);
}

// The signatures come out least significant byte first, so the helper turns them round before
// OpenSSL sees them.
TEST_F(CryptMessageTest, RawSignaturesVerifyWithOpenSslWhenReversed) {
    CCryptMessage m;
    Bytes data = {'t', 'o', ' ', 's', 'i', 'g', 'n'};
    ASSERT_EQ(1, m.Signature(data.data(), data.size(), signer_, Oid(kSha1))) << m.getErrorMsg();
    // The length of the signature is that of the RSA modulus: 256 bytes for a 2048-bit key,
    // whatever the hash algorithm.
    EXPECT_EQ(256u, m.m_dwDataLen);
    EXPECT_TRUE(OpenSslVerifies(pki.sign, EVP_sha1(), data, Result(m)));
    ASSERT_EQ(1, m.Signature(data.data(), data.size(), signer_, Oid(kSha256)));
    EXPECT_TRUE(OpenSslVerifies(pki.sign, EVP_sha256(), data, Result(m)));

    Bytes digest(32);
    SHA256(data.data(), data.size(), digest.data());
    // Signs a digest made elsewhere. The OID is still needed, because the algorithm is recorded in
    // the signature.
    ASSERT_EQ(1, m.SignatureFromHash(digest.data(), digest.size(), signer_, Oid(kSha256))) << m.getErrorMsg();
    EXPECT_TRUE(OpenSslVerifies(pki.sign, EVP_sha256(), digest, Result(m), true));

    // A hash value of another length than the algorithm's is refused before it reaches the CSP.
    EXPECT_EQ(0, m.SignatureFromHash(digest.data(), 20, signer_, Oid(kSha256)));
    EXPECT_EQ(0xFFFFE88Eul, m.getErrorCode());
    // The result of the call before is already gone at this point, unlike after the refusals of
    // HashMessage.
    EXPECT_EQ(nullptr, m.m_pbData);
    EXPECT_EQ(0, m.SignatureFromHash(digest.data(), 1, signer_, Oid(kSha1)));
    EXPECT_EQ(0xFFFFE88Eul, m.getErrorCode());
    EXPECT_EQ(0, m.Signature(data.data(), data.size(), nullptr, Oid(kSha1)));
    EXPECT_EQ("输入证书参数为空!", m.getErrorMsg());
    EXPECT_EQ(0, m.Signature(data.data(), data.size(), signer_, Oid("9.9.9")));
    EXPECT_EQ("输入算法参数无效!", m.getErrorMsg());
}

TEST_F(CryptMessageTest, SignatureFromHashInItsBase64Form) {
    // From here on SignatureFromHash expects the text of the hash and decodes it before signing.
    CryptMessageSettings().hashAsBase64 = true;
    CCryptMessage m;
    Bytes data = {'x'};
    Bytes digest(20);
    SHA1(data.data(), data.size(), digest.data());
    std::string b64(64, '\0');
    // Base64 turns 20 bytes into 28 characters, and EVP_EncodeBlock adds a terminating zero: 29
    // bytes in a buffer of 64. The resize then cuts the string to the 28 characters.
    b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest.data(), 20)));
    ASSERT_EQ(1, m.SignatureFromHash(reinterpret_cast<unsigned char*>(b64.data()), b64.size(), signer_, Oid(kSha1)))
        << m.getErrorMsg();
    // Checked against the raw digest, which proves that the decoded bytes were signed and not
    // their text.
    EXPECT_TRUE(OpenSslVerifies(pki.sign, EVP_sha1(), digest, Result(m), true));

    // Decoded sizes other than the hash size: short, long, and far beyond any fixed buffer.
    for (size_t n : {size_t{16}, size_t{21}, size_t{300}}) {
        // The size 21 matters most: it encodes to 28 characters, just like a proper 20-byte hash.
        // Only the decoded length can tell them apart, not the length of the text.
        Bytes raw(n, 0x5A);
        // Room for the text and its final zero: 300 bytes need 401 characters, and the buffer has
        // 608.
        std::string text(n * 2 + 8, '\0');
        text.resize(static_cast<size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), raw.data(), static_cast<int>(n))));
        EXPECT_EQ(0, m.SignatureFromHash(reinterpret_cast<unsigned char*>(text.data()), text.size(), signer_, Oid(kSha1)))
            << n;
        EXPECT_EQ(0xFFFFE88Eul, m.getErrorCode()) << n;
    }
    // None of these characters belongs to the Base64 alphabet, so decoding itself has to fail.
    std::string junk = "***";
    EXPECT_EQ(0, m.SignatureFromHash(reinterpret_cast<unsigned char*>(junk.data()), junk.size(), signer_, Oid(kSha1)));
    EXPECT_EQ(0xFFFFE88Eul, m.getErrorCode());
}

// Varies hash, enclosed certificate, signing time, detached content and inner content type. Each
// message is checked by the openssl command, taken apart with the library and then verified by the
// class itself.
TEST_F(CryptMessageTest, EverySignMessageVariantVerifiesWithOpenSslCms) {
    struct Case {
        const char* hash;
        int includeCert;
        bool time;
        int detached;
        const char* inner;
    } cases[] = {
        {kMd5, 1, false, 0, nullptr},          // the key interface library's form
        {kSha1, 1, true, 0, nullptr},          {kSha1, 0, true, 1, nullptr},
        {kSha256, 1, false, 1, nullptr},       {kSha1, 1, true, 0, "1.2.840.113549.1.9.16.1.4"},
        {kSha1, 0, false, 0, "1.2.840.113549.1.7.1"},
    };
    // Contains a zero and bytes above 0x7F, so handling the content as text would show.
    Bytes data = {'d', 'a', 't', 'a', 0, 0xD6, 0xD0};
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hash) + (c.time ? " time" : "") + (c.detached ? " detached" : "") +
                     (c.includeCert ? " cert" : ""));
        CCryptMessage m;
        // A null time leaves the signing time out, and the last argument keeps the content out of
        // the message.
        ASSERT_EQ(1, m.SignMessage(data.data(), data.size(), signer_, c.includeCert, Oid(c.hash), Oid(c.inner),
                                   c.time ? &ft : nullptr, c.detached))
            << std::hex << m.getErrorCode() << " " << m.getErrorMsg();
        EXPECT_EQ("", m.getErrorMsg());
        Bytes msg = Result(m);
        EXPECT_EQ(0, CmsVerify(msg, data, c.detached != 0));
        // d2i moves the pointer it is given, so it gets a copy and msg.data() stays usable.
        const unsigned char* p = msg.data();
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(msg.size()));
        ASSERT_NE(nullptr, cms);
        // Belongs to cms and must not be freed or used after it.
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
        bool dataType = c.inner == nullptr || std::strcmp(c.inner, "1.2.840.113549.1.7.1") == 0;
        // With a signing time there are three signed attributes: content type, message digest and
        // the time. A plain data message without a time has no attribute set at all, for which
        // OpenSSL returns -1 and not 0.
        EXPECT_EQ(c.time ? 3 : (dataType ? -1 : 2), CMS_signed_get_attr_count(si));
        if (c.time) {
            // The signing-time attribute carries the given time as a UTCTime.
            X509_ATTRIBUTE* attr = CMS_signed_get_attr(si, CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1));
            ASSERT_NE(nullptr, attr);
            ASSERT_EQ(1, X509_ATTRIBUTE_count(attr));
            ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
            ASSERT_EQ(V_ASN1_UTCTIME, value->type);
            // FILETIME counts units of 100 ns since 1601. Dividing by 10000000 gives seconds, and
            // 11644473600 is the number of seconds from 1601 to 1970. The fraction is dropped, as
            // a UTCTime holds whole seconds.
            const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
            ASN1_UTCTIME* want = ASN1_UTCTIME_set(nullptr, static_cast<time_t>(ticks / 10000000 - 11644473600ull));
            EXPECT_EQ(0, ASN1_STRING_cmp(want, value->value.utctime));
            ASN1_UTCTIME_free(want);
        }
        STACK_OF(X509)* certs = CMS_get1_certs(cms);
        // A message without certificates may give a null stack, whose count is negative, hence the
        // test for more than zero.
        EXPECT_EQ(c.includeCert ? 1 : 0, sk_X509_num(certs) > 0 ? 1 : 0);
        // The list was returned with its own references, so the certificates are released together
        // with the stack.
        sk_X509_pop_free(certs, X509_free);
        CMS_ContentInfo_free(cms);

        // Our own verification of the same message.
        CCryptMessage v;
        if (c.detached) {
            // The expected signer is passed in, since the detached SHA-1 case carries no
            // certificate from which to take the key.
            EXPECT_EQ(1, v.VerifyDetachedSignedMessage(msg.data(), msg.size(), data.data(), data.size(), signer_, nullptr))
                << v.getErrorMsg();
            Bytes other = data;
            // Flips the lowest bit of the last byte, 0xD0 to 0xD1; this must be enough to break
            // the match.
            other.back() ^= 1;
            EXPECT_EQ(0, v.VerifyDetachedSignedMessage(msg.data(), msg.size(), other.data(), other.size(), signer_, nullptr));
            EXPECT_NE(0u, v.getErrorCode());
        } else {
            // An attached message gives its content back as the result.
            ASSERT_EQ(1, v.VerifySignedMessage(msg.data(), msg.size(), signer_, nullptr)) << v.getErrorMsg();
            EXPECT_EQ(data, Result(v));
        }
    }
}

TEST_F(CryptMessageTest, SignMessageRefusals) {
    CCryptMessage m;
    Bytes data = {'x'};
    EXPECT_EQ(0, m.SignMessage(data.data(), 1, signer_, 1, Oid(""), nullptr, nullptr, 0));
    EXPECT_EQ("输入算法参数为空!", m.getErrorMsg());
    // Data and algorithm are both missing here, and the text names the data: that check comes
    // first.
    EXPECT_EQ(0, m.SignMessage(nullptr, 0, signer_, 1, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ("输入参数为空!", m.getErrorMsg());
    EXPECT_EQ(0, m.SignMessage(data.data(), 1, nullptr, 1, Oid(kSha1), nullptr, nullptr, 0));
    EXPECT_EQ("输入证书参数为空!", m.getErrorMsg());
    EXPECT_EQ(0xFFFFE88Eul, m.getErrorCode());

    // A certificate without a key link: the platform's code and text; then a success clears them.
    PCCERT_CONTEXT bare = vort::test::AddToMyWithoutKey(pki.enc);
    ASSERT_NE(nullptr, bare);
    EXPECT_EQ(0, m.SignMessage(data.data(), 1, bare, 1, Oid(kSha1), nullptr, nullptr, 0));
    // Converted to DWORD first, because the constant is negative and would be sign-extended where
    // unsigned long has 64 bits.
    EXPECT_EQ(static_cast<unsigned long>(static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY)), m.getErrorCode());
    EXPECT_EQ("证书没有指向私钥的属性。", m.getErrorMsg());
    EXPECT_EQ(0, m.Signature(data.data(), 1, bare, Oid(kSha1)));
    EXPECT_EQ(static_cast<unsigned long>(static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY)), m.getErrorCode());
    EXPECT_EQ(m.GetSystemErrorMessage(m.getErrorCode()), m.getErrorMsg());
    CertFreeCertificateContext(bare);
    ASSERT_EQ(1, m.SignMessage(data.data(), 1, signer_, 1, Oid(kSha1), nullptr, nullptr, 0));
    // A success has to clear the code and text that the failed call left behind.
    EXPECT_EQ(0u, m.getErrorCode());
    EXPECT_EQ("", m.getErrorMsg());
    // The text asked for next with the number 88888888 is that of the thread's last error, so the
    // error is set directly before.
    SetLastError(static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY));
    EXPECT_EQ("证书没有指向私钥的属性。", m.GetSystemErrorMessage(88888888));

    // With the default signature PIN set for this overload, the software CSP refuses it.
    CryptMessageSettings().pinOverload = CCryptMessageSettings::PIN_SIGNING_TIME;
    // The overload alone changes nothing: as long as the PIN is empty, none is handed to the
    // provider.
    EXPECT_EQ(1, m.SignMessage(data.data(), 1, signer_, 1, Oid(kSha1), nullptr, nullptr, 0)) << "empty PIN: none applied";
    CryptMessageSettings().defaultSignaturePin = "123456";
    EXPECT_EQ(0, m.SignMessage(data.data(), 1, signer_, 1, Oid(kSha1), nullptr, nullptr, 0));
    // This code and text stand for a PIN failure, in place of the provider's own error.
    EXPECT_EQ(0x100001ul, m.getErrorCode());
    EXPECT_EQ("pin码错误", m.getErrorMsg());
    // The message signed successfully three calls earlier is gone.
    EXPECT_EQ(nullptr, m.m_pbData);
}

// Platform failures after the result was freed: the platform's code and text, an empty result.
TEST_F(CryptMessageTest, SignMessagePlatformFailuresLeaveAnEmptyResult) {
    SYSTEMTIME st{};
    st.wYear = 2050;
    st.wMonth = 1;
    st.wDay = 2;
    FILETIME late{};
    // A time in 2050, just past the last year a UTCTime can hold. It is a valid FILETIME, so the
    // conversion here succeeds and the failure comes only when the attribute is encoded.
    ASSERT_TRUE(SystemTimeToFileTime(&st, &late));
    struct Case {
        const char* hash;
        FILETIME* time;
        HRESULT code;
    } cases[] = {
        {"1.2.3.4", nullptr, CRYPT_E_UNKNOWN_ALGO},  // not a hash algorithm the platform knows
        {kSha1, &late, CRYPT_E_BAD_ENCODE},          // a UTCTime holds the years 1950 to 2049 only
    };
    Bytes data = {'p', 'q'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hash);
        CCryptMessage m;
        // Puts a result into the object first; otherwise the empty result checked below would
        // prove nothing.
        ASSERT_EQ(1, m.HashMessage(data.data(), data.size(), Oid(kSha1), 0));
        EXPECT_EQ(0, m.SignMessage(data.data(), data.size(), signer_, 1, Oid(c.hash), nullptr, c.time, 0));
        EXPECT_EQ(static_cast<unsigned long>(static_cast<DWORD>(c.code)), m.getErrorCode()) << std::hex << m.getErrorCode();
        EXPECT_EQ(m.GetSystemErrorMessage(m.getErrorCode()), m.getErrorMsg());
        EXPECT_NE("", m.getErrorMsg());
        EXPECT_EQ(nullptr, m.m_pbData);
        EXPECT_EQ(0u, m.m_dwDataLen);
    }

    // Detached signatures over other data: the message digest attribute fails to match with a
    // signing time; without authenticated attributes the signature itself fails.
    for (bool withTime : {true, false}) {
        // With a time the signature covers the attributes, and only the digest among them covers
        // the content, so changed data shows as a wrong hash. Without attributes the signature
        // covers the content directly and fails itself.
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        CCryptMessage m;
        ASSERT_EQ(1, m.SignMessage(data.data(), data.size(), signer_, 1, Oid(kSha1), nullptr, withTime ? &now : nullptr, 1));
        Bytes msg = Result(m), other = {'p', 'Q'};
        EXPECT_EQ(0, m.VerifyDetachedSignedMessage(msg.data(), msg.size(), other.data(), other.size(), nullptr, nullptr));
        EXPECT_EQ(static_cast<unsigned long>(static_cast<DWORD>(withTime ? CRYPT_E_HASH_VALUE : NTE_BAD_SIGNATURE)),
                  m.getErrorCode());
        EXPECT_EQ(withTime ? "哈希值不正确。" : "签名无效。", m.getErrorMsg());
        EXPECT_EQ(msg, Result(m)) << "the detached check leaves the result alone";
    }
}

// The other direction: OpenSSL signs, the class verifies. It also fixes how the expected signer
// and the out-parameter work together.
TEST_F(CryptMessageTest, VerifySignedMessageOfOpenSslSmime) {
    Bytes data = {'h', 'e', 'l', 'l', 'o', '\r', '\n'};
    auto in = Write("in.bin", data), out = dir_ / "smime.der";
    // With -nodetach the content is inside the message, and -binary keeps its line end as written.
    ASSERT_EQ(0, RunProgram({"openssl", "smime", "-sign", "-nodetach", "-binary", "-outform", "DER", "-in", in.string(),
                             "-signer", (dir_ / "sign.pem").string(), "-inkey", (dir_ / "sign.key").string(), "-out",
                             out.string()}));
    std::string s = vort::test::ReadFileBytes(out);
    Bytes msg(s.begin(), s.end());

    CCryptMessage m;
    const CERT_CONTEXT* who = nullptr;
    // No expected signer is given, so the certificate is taken from the message and handed back
    // through who.
    ASSERT_EQ(1, m.VerifySignedMessage(msg.data(), msg.size(), nullptr, &who)) << m.getErrorMsg();
    EXPECT_EQ(data, Result(m));
    // A zero follows the content without being counted in the length, so text can be read as a C
    // string.
    EXPECT_EQ(0, m.m_pbData[m.m_dwDataLen]);
    ASSERT_NE(nullptr, who);
    // A context of its own, not the one from the store, and the caller has to free it. Equality is
    // therefore tested on the certificate data.
    EXPECT_NE(signer_, who);
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, who->pCertInfo, signer_->pCertInfo));
    CertFreeCertificateContext(who);

    // Right expected signer: verified, the out-parameter is left as it was.
    const CERT_CONTEXT* untouched = reinterpret_cast<const CERT_CONTEXT*>(0x1);
    ASSERT_EQ(1, m.VerifySignedMessage(msg.data(), msg.size(), signer_, &untouched));
    EXPECT_EQ(reinterpret_cast<const CERT_CONTEXT*>(0x1), untouched);
    // Wrong expected signer (same subject, other certificate).
    PCCERT_CONTEXT enc = CertCreateCertificateContext(X509_ASN_ENCODING, pki.enc.der.data(),
                                                      static_cast<DWORD>(pki.enc.der.size()));
    // The subject is the same as the signer's, so a comparison by name would wrongly accept it.
    EXPECT_EQ(0, m.VerifySignedMessage(msg.data(), msg.size(), enc, nullptr));
    EXPECT_EQ(static_cast<unsigned long>(static_cast<DWORD>(CRYPT_E_NO_TRUSTED_SIGNER)), m.getErrorCode());
    EXPECT_EQ("没有受信任的签名者。", m.getErrorMsg());
    // The content recovered by the call before must not remain after a refusal.
    EXPECT_EQ(nullptr, m.m_pbData);
    CertFreeCertificateContext(enc);

    // Tampered content: the platform's code and its text.
    Bytes bad = msg;
    // The content stands unencrypted in the message, so it can be searched for. Changing one
    // letter keeps every length in the encoding correct, and only the hash is wrong.
    auto at = std::search(bad.begin(), bad.end(), data.begin(), data.end());
    ASSERT_NE(bad.end(), at);
    *at = 'j';
    EXPECT_EQ(0, m.VerifySignedMessage(bad.data(), bad.size(), nullptr, nullptr));
    EXPECT_EQ(static_cast<unsigned long>(static_cast<DWORD>(CRYPT_E_HASH_VALUE)), m.getErrorCode());
    EXPECT_EQ("哈希值不正确。", m.getErrorMsg());
    // Not a message at all.
    EXPECT_EQ(0, m.VerifySignedMessage(data.data(), data.size(), nullptr, nullptr));
    // Which code the platform gives is left open; the text must belong to it and not be empty.
    EXPECT_EQ(m.GetSystemErrorMessage(m.getErrorCode()), m.getErrorMsg());
    EXPECT_NE("", m.getErrorMsg());
    EXPECT_EQ(0, m.VerifySignedMessage(nullptr, 5, nullptr, nullptr));
    EXPECT_EQ("输入参数为空!", m.getErrorMsg());
}

// Repeats the signing on a provider that asks for a PIN. The steps build on each other: the token
// is set up, used with the right PIN, then refused with a wrong one, and the last check relies on
// that refusal.
TEST_F(CryptMessageTest, SigningThroughTheVendorTokenProvider) {
    const char* vendor = "ZGHD Cryptographic Service Provider v1.0 For VORT";
    const std::string lib = std::string(VORT_BINARY_DIR) + "/lib/vendorcsp/VortTokenCsp.dll";
    // The library is built separately, so the test is skipped and not failed where it is absent.
    if (!std::filesystem::exists(lib)) GTEST_SKIP() << "vendor token provider not built";
    // Must come before the certificate is installed, which refers to the provider by this name.
    ASSERT_EQ(0u, vort::crypt::RegisterProvider(vendor, PROV_RSA_FULL, lib));
    // Loaded directly as well, because the set-up function is an export of the library and not
    // reached through the CryptoAPI.
    HMODULE h = LoadLibraryA(lib.c_str());
    ASSERT_NE(nullptr, h);
    using InitFn = DWORD (*)(const char*, const char*, DWORD);
    auto init = reinterpret_cast<InitFn>(reinterpret_cast<void*>(GetProcAddress(h, "VortTokenInit")));
    ASSERT_NE(nullptr, init);
    // Prepares the token in the provider's folder with the PIN that the installation below and the
    // default PIN further on have to match.
    ASSERT_EQ(0u, init(vort::crypt::ProviderUserFolder(vendor).c_str(), "246810", 5));
    PCCERT_CONTEXT tokenCert = vort::test::InstallInMy(pki.sign, "token-signer", AT_SIGNATURE, vendor, PROV_RSA_FULL,
                                                       "246810");
    ASSERT_NE(nullptr, tokenCert) << std::hex << GetLastError();

    // The deliverable's default signature PIN, right: the message verifies with OpenSSL.
    CryptMessageSettings().pinOverload = CCryptMessageSettings::PIN_SIGNING_TIME;
    // The software provider refused a default PIN in the test of refusals; the token takes it and
    // signs.
    CryptMessageSettings().defaultSignaturePin = "246810";
    Bytes data = {'t', 'o', 'k', 'e', 'n'};
    CCryptMessage m;
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    ASSERT_EQ(1, m.SignMessage(data.data(), data.size(), tokenCert, 1, Oid(kSha1), nullptr, &ft, 0))
        << std::hex << m.getErrorCode() << " " << m.getErrorMsg();
    EXPECT_EQ(0, CmsVerify(Result(m), data, false));
    // A raw signature works at this point. The same call fails at the end of the test, after the
    // wrong PIN.
    ASSERT_EQ(1, m.Signature(data.data(), data.size(), tokenCert, Oid(kSha1)));
    EXPECT_TRUE(OpenSslVerifies(pki.sign, EVP_sha1(), data, Result(m)));

    // The Base64-hash form (with its self-check) through the token.
    CryptMessageSettings().hashAsBase64 = true;
    Bytes digest(20);
    SHA1(data.data(), data.size(), digest.data());
    std::string b64(32, '\0');
    // 28 characters and the final zero just fit into the 32 bytes.
    b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest.data(), 20)));
    ASSERT_EQ(1, m.SignatureFromHash(reinterpret_cast<unsigned char*>(b64.data()), b64.size(), tokenCert, Oid(kSha1)))
        << std::hex << m.getErrorCode() << " " << m.getErrorMsg();
    EXPECT_EQ(0u, m.getErrorCode());
    EXPECT_TRUE(OpenSslVerifies(pki.sign, EVP_sha1(), digest, Result(m), true));
    // Switched off again so that the PIN checks below run with the default hash form.
    CryptMessageSettings().hashAsBase64 = false;

    // A wrong default PIN: refused by the token, reported as the PIN error.
    CryptMessageSettings().defaultSignaturePin = "000000";
    EXPECT_EQ(0, m.SignMessage(data.data(), data.size(), tokenCert, 1, Oid(kSha1), nullptr, nullptr, 0));
    // The same code as from the software provider, so callers need only one test for PIN errors.
    EXPECT_EQ(0x100001ul, m.getErrorCode());
    EXPECT_EQ("pin码错误", m.getErrorMsg());
    // Without a default PIN, the token's own code surfaces (it forgot the PIN after the wrong one).
    CryptMessageSettings() = CCryptMessageSettings();
    EXPECT_EQ(0, m.Signature(data.data(), data.size(), tokenCert, Oid(kSha1)));
    EXPECT_EQ(static_cast<unsigned long>(static_cast<DWORD>(SCARD_W_CARD_NOT_AUTHENTICATED)), m.getErrorCode())
        << std::hex << m.getErrorCode();
    EXPECT_EQ("没有向智能卡提供 PIN。", m.getErrorMsg());
    // Only this context is released here; signer_ is left to TearDown.
    CertFreeCertificateContext(tokenCert);
}
