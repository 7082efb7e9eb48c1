/*
 * Tests the SM4 code against the standard's published example and against OpenSSL's SM4 in ECB
 * mode. A 16-byte key is first expanded into the 32 round keys of an sm4_context, and the block
 * and ECB calls then work from that context, so set-up has to come first. Direction lies in the
 * order of the round keys, which is why the tests prepare one context for encryption and another
 * for decryption.
 */
#include "tokenapi/keyaccess/SM4.h"
#include "TestHex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

using namespace keyaccess_test;

namespace {

std::vector<unsigned char> OpenSslSm4Ecb(const std::vector<unsigned char>& key, const std::vector<unsigned char>& in,
                                         bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0));
    // Without this OpenSSL would add a full padding block, turning 16 bytes into 32, and the
    // comparison with unpadded ECB output would fail.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::vector<unsigned char> out(in.size() + 16);
    int n = 0, m = 0;
    EXPECT_EQ(1, EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m));
    out.resize(static_cast<size_t>(n + m));
    return out;
}

}  // namespace

TEST(SM4, StandardExampleBlockAndBack) {
    auto key = FromHex("0123456789ABCDEFFEDCBA9876543210");
    sm4_context enc{}, dec{};
    SM4SetEncryptKey(&enc, key.data());
    SM4SetDecryptKey(&dec, key.data());
    // Both set-ups leave mode at 1, so mode does not tell the two contexts apart; the reversed sk
    // does.
    EXPECT_EQ(1, enc.mode);
    EXPECT_EQ(1, dec.mode);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(enc.sk[i], dec.sk[31 - i]);

    unsigned char block[16];
    // The example uses the same 16 bytes as key and as plaintext.
    std::copy(key.begin(), key.end(), block);
    SM4CryptBlock(enc.sk, block, block);  // in place
    EXPECT_EQ("681EDF34D206965E86B3E94F536E4246", ToHex(block, 16));
    SM4CryptBlock(dec.sk, block, block);
    EXPECT_EQ("0123456789ABCDEFFEDCBA9876543210", ToHex(block, 16));
}

TEST(SM4, EcbAgreesWithOpenSsl) {
    for (size_t blocks : {1u, 2u, 7u, 64u}) {
        auto key = RandomBytes(16);
        auto plain = RandomBytes(16 * blocks);
        sm4_context enc{}, dec{};
        SM4SetEncryptKey(&enc, key.data());
        SM4SetDecryptKey(&dec, key.data());
        std::vector<unsigned char> cipher(plain.size());
        SM4CryptECB(&enc, 1, static_cast<long>(plain.size()), plain.data(), cipher.data());
        EXPECT_EQ(ToHex(OpenSslSm4Ecb(key, plain, true)), ToHex(cipher)) << blocks;
        std::vector<unsigned char> back(plain.size());
        SM4CryptECB(&dec, 0, static_cast<long>(cipher.size()), cipher.data(), back.data());
        EXPECT_EQ(plain, back);
    }
}

TEST(SM4, EcbLeavesShortTailAlone) {
    auto key = RandomBytes(16);
    auto plain = RandomBytes(21);
    sm4_context enc{};
    SM4SetEncryptKey(&enc, key.data());
    // Of 21 bytes only 0 to 15 form a whole block. The 0xAA filling shows that bytes 16 to 20 are
    // not written.
    std::vector<unsigned char> out(21, 0xAA);
    SM4CryptECB(&enc, 1, 21, plain.data(), out.data());
    std::vector<unsigned char> first(plain.begin(), plain.begin() + 16);
    auto expect = OpenSslSm4Ecb(key, first, true);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), out.begin()));
    for (size_t i = 16; i < 21; ++i)
        EXPECT_EQ(0xAA, out[i]);
}
