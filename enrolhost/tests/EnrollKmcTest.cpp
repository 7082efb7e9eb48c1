// The key pair from the key management centre: envelopes made with OpenSSL by the test KMC
// (session key under the temporary public key, key under RC4, 3DES or DES; or a password under
// the temporary key and the key under MD5 -> RC4), opened and turned into a PRIVATEKEYBLOB whose
// imported key decrypts what OpenSSL encrypted to the key pair's public key.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include "EnrollTestSupport.h"

using namespace enrolhost;
using namespace enrolhost::test;

namespace {

const std::u16string kTemp = u"QOREnrollContainer3";

class KmcTest : public EnrollFixture {
protected:
    // A new temporary key pair; its public key as the KMC gets it.
    Bytes TempPublicKey() {
        QORIPC::CCertOper op;
        std::u16string text;
        EXPECT_EQ(op.GetTempPublickey(kEnhanced, kTemp, AT_KEYEXCHANGE, text), 0u);
        return TestKmc::FromBase64(text);
    }
    static Bytes Held(const QORIPC::CCertOper& op) {
        return Bytes(op.m_pbPrivateKey, op.m_pbPrivateKey + op.m_dwPrivateKeyLen);
    }
    static Bytes Random(size_t n) {
        Bytes b(n);
        RAND_bytes(b.data(), static_cast<int>(n));
        return b;
    }
    // The blob imported into a container of its own decrypts what OpenSSL encrypted to key.
    void ExpectBlobDecrypts(const QORIPC::CCertOper& op, EVP_PKEY* key) {
        HCRYPTPROV h = 0;
        ASSERT_TRUE(CryptAcquireContextA(&h, "kmc-import", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
        HCRYPTKEY k = 0;
        ASSERT_TRUE(CryptImportKey(h, op.m_pbKeyBlob, op.m_dwKeyBlobLen, 0, 0, &k)) << std::hex << GetLastError();
        Bytes secret = {'k', 'm', 'c', ' ', 'd', 'a', 't', 'a'};
        Bytes cipher = TestKmc::RsaEncrypt(key, secret);
        std::reverse(cipher.begin(), cipher.end());  // CryptoAPI order
        DWORD n = static_cast<DWORD>(cipher.size());
        ASSERT_TRUE(CryptDecrypt(k, 0, TRUE, 0, cipher.data(), &n)) << std::hex << GetLastError();
        EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + n), secret);
        CryptDestroyKey(k);
        CryptReleaseContext(h, 0);
        HCRYPTPROV gone = 0;
        CryptAcquireContextA(&gone, "kmc-import", nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    }
    // Opens an envelope in the temporary container: the status and what the object holds.
    uint32_t Open(QORIPC::CCertOper& op, const vort::test::KmcEnvelope& e) {
        EXPECT_EQ(op.OpenAcquireContext(kEnhanced, kTemp), 0u);
        return op.GetDecryptPrivateKey(e.encryptedSessionKey, e.sessionKeyType, e.encryptedPrivateKey, 1);
    }
};

struct SessionCase {
    const char* type;
    int bits;
};

class KmcSessionKey : public KmcTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(KmcSessionKey, ImportedKeyDecryptsWhatOpenSslEncrypted) {
    const SessionCase c = GetParam();
    Bytes temp = TempPublicKey();
    auto key = TestKmc::NewKey(c.bits);
    Bytes pkcs8 = TestKmc::Pkcs8(key.get());
    QORIPC::CCertOper op;
    ASSERT_EQ(Open(op, TestKmc::Seal(temp, c.type, pkcs8)), 0u);
    EXPECT_EQ(Held(op), pkcs8);
    ASSERT_EQ(op.ChangePrivateKey(static_cast<uint16_t>(c.bits), AT_KEYEXCHANGE, 0, 0), 0u);
    EXPECT_EQ(op.m_dwKeyBlobLen, 20u + 9u * c.bits / 16);
    const DWORD* header = reinterpret_cast<const DWORD*>(op.m_pbKeyBlob);
    EXPECT_EQ(header[1], static_cast<DWORD>(CALG_RSA_KEYX));
    EXPECT_EQ(header[3], static_cast<DWORD>(c.bits));
    EXPECT_EQ(header[4], 65537u);
    ExpectBlobDecrypts(op, key.get());
}

INSTANTIATE_TEST_SUITE_P(Kmc, KmcSessionKey,
                         ::testing::Values(SessionCase{"RC4", 1024}, SessionCase{"3DES", 1024}, SessionCase{"DES", 1024},
                                           SessionCase{"RC4", 2048}, SessionCase{"3DES", 2048}, SessionCase{"DES", 2048}),
                         [](const auto& info) { return std::string(info.param.type) + "_" + std::to_string(info.param.bits); });

TEST_F(KmcTest, PiecesOf256BytesTheLastNonEmptyOneFinal) {
    using Piece = QORIPC::CCertOper::DecryptPiece;
    auto plan = [](uint32_t n) {
        std::vector<std::tuple<uint32_t, uint32_t, bool>> out;
        for (const Piece& p : QORIPC::CCertOper::PlanDecryptPieces(n)) out.emplace_back(p.offset, p.length, p.final);
        return out;
    };
    using P = std::vector<std::tuple<uint32_t, uint32_t, bool>>;
    EXPECT_EQ(plan(0), P{}) << "nothing to decrypt";
    EXPECT_EQ(plan(255), (P{{0, 255, true}}));
    EXPECT_EQ(plan(512), (P{{0, 256, false}, {256, 256, true}})) << "a multiple of 256: the last full piece is final";
    EXPECT_EQ(plan(513), (P{{0, 256, false}, {256, 256, false}, {512, 1, true}}));

    Bytes temp = TempPublicKey();
    struct Case {
        const char* type;
        size_t plain;
        size_t cipher;
        const char* why;
    };
    const Case cases[] = {
        {"RC4", 512, 512, "two pieces"},
        {"RC4", 513, 513, "three pieces, the last one byte"},
        {"3DES", 767, 768, "a multiple of 256 loses its padding"},
        {"DES", 511, 512, "the same for DES"},
    };
    for (const Case& c : cases) {
        Bytes data = Random(c.plain);
        auto e = TestKmc::Seal(temp, c.type, data);
        ASSERT_EQ(e.cipherLength, c.cipher) << c.why;
        QORIPC::CCertOper op;
        EXPECT_EQ(Open(op, e), 0u) << c.why;
        EXPECT_EQ(Held(op), data) << c.why;
    }
}

TEST_F(KmcTest, Scb2AndDecryptFlagZeroKeepTheEnvelope) {
    Bytes body = Random(300);
    for (auto [type, decrypt] : {std::pair{u"SCB2", 1}, std::pair{u"RC4", 0}}) {
        QORIPC::CCertOper op;  // no container: nothing is imported
        ASSERT_EQ(op.GetDecryptPrivateKey(u"", type, TestKmc::Base64(body), decrypt), 0u);
        EXPECT_EQ(Held(op), body);
        EXPECT_EQ(op.m_hCryptKey, 0u);
    }
    // An unknown type gives algorithm 0 in the session blob, which the CSP refuses.
    Bytes temp = TempPublicKey();
    auto e = TestKmc::Seal(temp, "RC4", body);
    e.sessionKeyType = u"AES";
    QORIPC::CCertOper op;
    EXPECT_EQ(Open(op, e), static_cast<uint32_t>(NTE_BAD_ALGID));
}

// DER variations of a PKCS#8 key: (length changes, whether the outer header follows them).
TEST_F(KmcTest, MalformedKeysAreRefusedWithoutOverRead) {
    auto key = TestKmc::NewKey(1024);
    const Bytes good = TestKmc::Pkcs8(key.get());
    ASSERT_EQ(good[0], 0x30);
    ASSERT_EQ(good[1], 0x82);
    auto withOuterLength = [](Bytes b) {
        size_t n = b.size() - 4;
        b[2] = static_cast<uint8_t>(n >> 8);
        b[3] = static_cast<uint8_t>(n);
        return b;
    };
    Bytes longer = good;
    longer.push_back(0);
    Bytes truncated(good.begin(), good.end() - 10);
    Bytes badVersion = good;
    badVersion[6] = 1;  // PrivateKeyInfo version 1
    Bytes badOctet = good;
    const size_t octetAt = 4 + 3 + 2 + good[8];  // after the version and the AlgorithmIdentifier
    ASSERT_EQ(good[octetAt], 0x04);
    badOctet[octetAt] = 0x05;
    struct Case {
        Bytes der;
        uint32_t status;
        const char* why;
    };
    const Case cases[] = {
        {withOuterLength(longer), QORIPC::CERTOPER_E_KEY_LENGTH, "one byte after the last element"},
        {longer, QORIPC::CERTOPER_E_BAD_KEY, "the header does not announce the data's length"},
        {withOuterLength(truncated), QORIPC::CERTOPER_E_BAD_KEY, "elements run past the end"},
        {badVersion, QORIPC::CERTOPER_E_BAD_KEY, "not version 0"},
        {badOctet, QORIPC::CERTOPER_E_BAD_KEY, "no OCTET STRING around the key"},
        {Bytes{0x30, 0x00}, QORIPC::CERTOPER_E_BAD_KEY, "an empty SEQUENCE"},
        {Bytes{}, QORIPC::CERTOPER_E_BAD_KEY, "nothing"},
    };
    for (const Case& c : cases) {
        QORIPC::CCertOper op;
        SetPrivateKey(op, c.der);
        EXPECT_EQ(op.ChangePrivateKey(1024, AT_KEYEXCHANGE, 0, 0), c.status) << c.why;
    }
    // The key spec chooses the blob's algorithm; 3 gives none.
    for (auto [spec, alg] : {std::pair{1, DWORD{CALG_RSA_KEYX}}, std::pair{2, DWORD{CALG_RSA_SIGN}}, std::pair{3, DWORD{0}}}) {
        QORIPC::CCertOper op;
        SetPrivateKey(op, good);
        ASSERT_EQ(op.ChangePrivateKey(1024, static_cast<uint16_t>(spec), 0, 0), 0u);
        EXPECT_EQ(reinterpret_cast<const DWORD*>(op.m_pbKeyBlob)[1], alg) << spec;
    }
}

TEST_F(KmcTest, PublicExponentOfTheKeyIsKept) {
    auto key = TestKmc::NewKey(1024, 3);
    QORIPC::CCertOper op;
    SetPrivateKey(op, TestKmc::Pkcs8(key.get()));
    ASSERT_EQ(op.ChangePrivateKey(1024, AT_KEYEXCHANGE, 0, 0), 0u);
    EXPECT_EQ(reinterpret_cast<const DWORD*>(op.m_pbKeyBlob)[4], 3u);
    ExpectBlobDecrypts(op, key.get());
}

TEST_F(KmcTest, PasswordFormInEitherByteOrder) {
    Bytes temp = TempPublicKey();
    auto key = TestKmc::NewKey(1024);
    Bytes blob = vort::test::PrivateKeyBlob(key.get(), CALG_RSA_KEYX);
    Bytes body(blob.begin() + 20, blob.end());
    const std::string password = "kmc-password-01";
    for (bool littleEndian : {true, false}) {
        // The test KMC keys RC4 with OpenSSL's MD5 of the password (as `openssl dgst -md5` prints
        // it) and encrypts with RC4 (as `openssl enc -rc4 -K <digest> -nosalt`); the platform's
        // CryptDeriveKey(CALG_RC4, MD5, 128 bits) must arrive at the same key to open it.
        auto e = TestKmc::SealWithPassword(temp, password, body, littleEndian);
        QORIPC::CCertOper op;
        ASSERT_EQ(op.OpenAcquireContext(kEnhanced, kTemp), 0u);
        ASSERT_EQ(op.GetDecryptPrivateKey(e.encryptedPassword, e.encryptedPrivateKey, 0), 0u) << littleEndian;
        EXPECT_EQ(Bytes(op.m_pbSessionKey, op.m_pbSessionKey + op.m_dwSessionKeyLen), Bytes(password.begin(), password.end()));
        EXPECT_EQ(Held(op), body);
        ASSERT_EQ(op.ChangePrivateKey(1024, AT_KEYEXCHANGE, 1, 1), 0u);
        EXPECT_EQ(Bytes(op.m_pbKeyBlob, op.m_pbKeyBlob + op.m_dwKeyBlobLen), blob);
        ExpectBlobDecrypts(op, key.get());
    }
    // Algorithm selector 2 writes CALG_RSA_SIGN; a body longer than the blob's is refused.
    QORIPC::CCertOper op;
    SetPrivateKey(op, body);
    ASSERT_EQ(op.ChangePrivateKey(1024, AT_KEYEXCHANGE, 1, 2), 0u);
    EXPECT_EQ(reinterpret_cast<const DWORD*>(op.m_pbKeyBlob)[1], static_cast<DWORD>(CALG_RSA_SIGN));
    body.push_back(0);
    SetPrivateKey(op, body);
    EXPECT_EQ(op.ChangePrivateKey(1024, AT_KEYEXCHANGE, 1, 1), static_cast<uint32_t>(NTE_BAD_LEN));
}

}  // namespace
