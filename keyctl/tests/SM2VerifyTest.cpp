/*
 * Checks SM2 signature verification against keys and signatures made by OpenSSL. The fixture
 * creates a new key for each test, keeps its public point as 64 raw bytes, and turns OpenSSL's DER
 * signatures into the r || s form the verifier reads. Tests then pass these through the one-call
 * check or through the streaming digest followed by SM2VerifyDigest. Most of them start from a
 * good signature and change one thing, so the expected 0 can be traced to that change.
 */
#include "keyctl/SM2Verify.h"
#include "GmTestUtil.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>

using namespace keyctl_test;

namespace {

// These deleters let unique_ptr release the OpenSSL objects, also when an assertion leaves a
// function early.
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct SigFree { void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); } };
struct BnFree { void operator()(BIGNUM* p) const { BN_free(p); } };

// The order n of the SM2 group, in hex. Valid r and s lie between 1 and n - 1, and the range tests
// build their bad values from it.
const char kOrderHex[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";

// A key made by OpenSSL, and signatures made by OpenSSL with a given user ID.
class SM2Verify : public ::testing::Test {
protected:
    // OpenSSL exports the point uncompressed as 65 bytes: the mark 0x04, then x and y with 32
    // bytes each. The verifier takes just the coordinates, so the mark is checked and dropped.
    void SetUp() override {
        key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        ASSERT_TRUE(key_);
        unsigned char pub[65];
        size_t len = 0;
        ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len));
        ASSERT_EQ(65u, len);
        ASSERT_EQ(0x04, pub[0]);
        std::memcpy(pub_, pub + 1, 64);
    }

    // r || s of an OpenSSL SM2 signature over data with the user ID.
    std::vector<unsigned char> Sign(const std::string& data, const unsigned char* id, size_t idLen) {
        // The ID has to be set before any data is signed, because it goes into the hash Z that
        // precedes the message. pctx belongs to md and is not freed separately.
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
        EVP_PKEY_CTX* pctx = nullptr;
        EXPECT_EQ(1, EVP_DigestSignInit(md.get(), &pctx, EVP_sm3(), nullptr, key_.get()));
        EXPECT_EQ(1, EVP_PKEY_CTX_set1_id(pctx, id, idLen));
        size_t sigLen = 0;
        EXPECT_EQ(1, EVP_DigestSign(md.get(), nullptr, &sigLen, reinterpret_cast<const unsigned char*>(data.data()),
                                    data.size()));
        // The first call gives the largest possible DER size, the second the real one. DER
        // integers vary in length, so the parser below is given sigLen and not der.size().
        std::vector<unsigned char> der(sigLen);
        EXPECT_EQ(1, EVP_DigestSign(md.get(), der.data(), &sigLen, reinterpret_cast<const unsigned char*>(data.data()),
                                    data.size()));
        const unsigned char* p = der.data();
        std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sigLen)));
        std::vector<unsigned char> rs(64);
        EXPECT_TRUE(sig);
        // Padding to 32 bytes keeps s at offset 32 even when r has leading zero bytes; without it
        // a small value would shift the layout.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + 32, 32);
        return rs;
    }

    int Verify(const std::string& data, const std::vector<unsigned char>& sig,
               const unsigned char* id = kSM2DefaultUserId, size_t idLen = 16) const {
        return SM2VerifyWithId(id, idLen, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pub_,
                               sig.data());
    }

    std::unique_ptr<EVP_PKEY, PkeyFree> key_;
    // x || y without the leading mark. It is a plain array so that a test can damage the key and
    // put it back.
    unsigned char pub_[64];
};

TEST_F(SM2Verify, AcceptsOpenSslSignaturesWithDefaultId) {
    // Covers an empty message and one of many hash blocks: 5000 bytes are 78 blocks of 64 and 8
    // bytes more.
    for (const std::string& data : {std::string("message digest"), std::string(), std::string(5000, 'x')}) {
        auto sig = Sign(data, kSM2DefaultUserId, 16);
        EXPECT_EQ(1, Verify(data, sig)) << data.size();
    }
}

TEST_F(SM2Verify, OtherIdsCountInZ) {
    const unsigned char id[] = "ALICE123@YAHOO.COM";
    // The length 18 leaves out the array's closing zero. The ID must match on both sides, so each
    // signature is also tried with the other ID and must fail.
    auto sig = Sign("abc", id, 18);
    EXPECT_EQ(1, Verify("abc", sig, id, 18));
    EXPECT_EQ(0, Verify("abc", sig));
    auto sigDefault = Sign("abc", kSM2DefaultUserId, 16);
    EXPECT_EQ(0, Verify("abc", sigDefault, id, 18));
}

TEST_F(SM2Verify, StreamingDigestVerifies) {
    std::string data(300, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i);
    auto sig = Sign(data, kSM2DefaultUserId, 16);
    sm3_context ctx;
    SM2HashStart(kSM2DefaultUserId, 16, pub_, &ctx);
    // 300 bytes arrive as four pieces of 64 and a last one of 44, which std::min limits to what is
    // left.
    for (size_t at = 0; at < data.size(); at += 64)
        SM2HashUpdate(&ctx, reinterpret_cast<const unsigned char*>(data.data()) + at, std::min<size_t>(64, data.size() - at));
    unsigned char e[32];
    SM2HashFinish(&ctx, e);
    EXPECT_EQ(1, SM2VerifyDigest(pub_, sig.data(), e));
    // One changed bit in the digest must break the check, which shows that e really takes part in
    // it.
    e[31] ^= 1;
    EXPECT_EQ(0, SM2VerifyDigest(pub_, sig.data(), e));
}

TEST_F(SM2Verify, FlippedBitsFail) {
    const std::string data = "seal signature data";
    auto sig = Sign(data, kSM2DefaultUserId, 16);
    // Bits count from the top of r: 0 and 255 are its first and last, 256 and 511 those of s. Bit
    // 300, for example, is in byte 37 with mask 0x08.
    for (size_t bit : {0u, 7u, 255u, 256u, 300u, 511u}) {
        auto bad = sig;
        bad[bit / 8] ^= static_cast<unsigned char>(0x80 >> (bit % 8));
        EXPECT_EQ(0, Verify(data, bad)) << bit;
    }
    EXPECT_EQ(0, Verify("seal signature datA", sig));
    unsigned char id[16];
    std::memcpy(id, kSM2DefaultUserId, 16);
    id[15] ^= 1;
    EXPECT_EQ(0, Verify(data, sig, id, 16));
}

TEST_F(SM2Verify, OutOfRangeSignaturesFail) {
    const std::string data = "x";
    auto sig = Sign(data, kSM2DefaultUserId, 16);
    // n starts out null because BN_hex2bn allocates the number through a raw pointer, which n then
    // takes over.
    std::unique_ptr<BIGNUM, BnFree> n(nullptr), r(BN_bin2bn(sig.data(), 32, nullptr)), s(BN_new());
    BIGNUM* nRaw = nullptr;
    BN_hex2bn(&nRaw, kOrderHex);
    n.reset(nRaw);

    auto zeroR = sig;
    std::fill(zeroR.begin(), zeroR.begin() + 32, 0);
    EXPECT_EQ(0, Verify(data, zeroR));
    auto zeroS = sig;
    std::fill(zeroS.begin() + 32, zeroS.end(), 0);
    EXPECT_EQ(0, Verify(data, zeroS));

    // s = n - r, so that r + s = n.
    auto sum = sig;
    // Verification uses t = (r + s) mod n, and t = 0 must be refused. Here r and s are each in
    // range, so the sum alone is at fault.
    BN_sub(s.get(), n.get(), r.get());
    BN_bn2binpad(s.get(), sum.data() + 32, 32);
    EXPECT_EQ(0, Verify(data, sum));

    // n is 0 modulo n, so the range has to be checked on the raw value, before any reduction.
    auto rIsN = sig;
    BN_bn2binpad(n.get(), rIsN.data(), 32);
    EXPECT_EQ(0, Verify(data, rIsN));
    auto sIsN = sig;
    BN_bn2binpad(n.get(), sIsN.data() + 32, 32);
    EXPECT_EQ(0, Verify(data, sIsN));
    auto allFf = std::vector<unsigned char>(64, 0xFF);
    EXPECT_EQ(0, Verify(data, allFf));
}

// The signature stays good throughout and the public key alone is changed. The final check with
// the restored key shows that the failures came from the damaged points.
TEST_F(SM2Verify, PointOffTheCurveFails) {
    const std::string data = "x";
    auto sig = Sign(data, kSM2DefaultUserId, 16);
    unsigned char original[64];
    std::memcpy(original, pub_, 64);
    pub_[63] ^= 1;  // y no longer matches x
    EXPECT_EQ(0, Verify(data, sig));
    std::memset(pub_, 0, 64);  // the origin is not a point of the curve
    EXPECT_EQ(0, Verify(data, sig));
    std::memset(pub_, 0xFF, 64);  // coordinates beyond p
    EXPECT_EQ(0, Verify(data, sig));
    std::memcpy(pub_, original, 64);
    EXPECT_EQ(1, Verify(data, sig));
}

// Needs no key, so it runs without the fixture. A null key, signature, digest, ID or message has
// to give the answer 0 and not a crash.
TEST(SM2VerifyArguments, MissingPointersFail) {
    unsigned char pub[64] = {}, sig[64] = {}, e[32] = {};
    EXPECT_EQ(0, SM2VerifyDigest(nullptr, sig, e));
    EXPECT_EQ(0, SM2VerifyDigest(pub, nullptr, e));
    EXPECT_EQ(0, SM2VerifyDigest(pub, sig, nullptr));
    EXPECT_EQ(0, SM2VerifyWithId(nullptr, 16, e, 1, pub, sig));
    EXPECT_EQ(0, SM2VerifyWithId(kSM2DefaultUserId, 16, nullptr, 1, pub, sig));
}

}  // namespace
