/*
 * Checks SM4 in CBC mode with padding against OpenSSL, in both directions. A Keys object supplies
 * a random key and IV with the two round-key schedules made from that key, Cbc runs SM4CbcPad on
 * vectors with a chosen output capacity, and OpenSslCbc gives the independent answer. The tests
 * then cover padded lengths, refused pad bytes, the result codes for wrong arguments and short
 * buffers, work in place, and schedules passed to the opposite direction. Inputs are mostly
 * random, so expectations are relations between results rather than stored ciphertexts.
 */
#include "keyctl/SM4Cbc.h"
#include "tokenapi/keyaccess/SM4.h"
#include "GmTestUtil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

using namespace keyctl_test;

namespace {

// EVP padding stays at its default, which is on, so encrypting 16 bytes returns 32. A refused pad
// on decryption shows only through ok; without that pointer the failure goes unnoticed here.
std::vector<unsigned char> OpenSslCbc(const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                                      const std::vector<unsigned char>& in, bool encrypt, bool* ok = nullptr) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_CipherInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    // Update can hold back or release a block and Final can add one more, so two spare blocks
    // cover either direction.
    std::vector<unsigned char> out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
    int rc = EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m);
    if (ok != nullptr)
        *ok = rc == 1;
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// The member initialisers fill key and iv before the constructor body runs, so both schedules come
// from the finished key. A new object means a new random key and IV.
struct Keys {
    std::vector<unsigned char> key = RandomBytes(16), iv = RandomBytes(16);
    sm4_context enc{}, dec{};
    Keys() {
        SM4SetEncryptKey(&enc, key.data());
        SM4SetDecryptKey(&dec, key.data());
    }
};

// The capacity goes in through n and the produced length comes back in it. The vector is cut to
// that length only on SM4CBC_OK; after a refusal it keeps the full capacity, so its size then says
// nothing. A negative capacity must not be passed, since it is cast to size_t.
int Cbc(const Keys& k, int direction, const std::vector<unsigned char>& in, std::vector<unsigned char>& out,
        long capacity) {
    out.assign(static_cast<size_t>(capacity), 0);
    long n = capacity;
    static const unsigned char kNothing = 0;  // an empty input still comes with a pointer
    int rc = SM4CbcPad(direction == 1 ? k.enc.sk : k.dec.sk, direction, k.iv.data(), in.empty() ? &kNothing : in.data(),
                       static_cast<long>(in.size()), out.data(), &n);
    if (rc == SM4CBC_OK)
        out.resize(static_cast<size_t>(n));
    return rc;
}

}  // namespace

TEST(SM4Cbc, AgreesWithOpenSslBothWays) {
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u, 4096u}) {
        Keys k;
        auto plain = RandomBytes(n);
        const auto ivBefore = k.iv;
        std::vector<unsigned char> cipher, back;
        // A capacity of n + 16 is enough for any n: 15 bytes need 16 of the 31 offered, and 16
        // bytes need exactly the 32 offered.
        ASSERT_EQ(SM4CBC_OK, Cbc(k, 1, plain, cipher, static_cast<long>(n + 16)));
        // Padding adds 1 to 16 bytes, so a full block still grows: 15 gives 16, 16 gives 32, 100
        // gives 112.
        EXPECT_EQ(16 * (n / 16 + 1), cipher.size());
        EXPECT_EQ(OpenSslCbc(k.key, k.iv, plain, true), cipher) << n;
        // The chaining value must be kept apart from the caller's IV, because the decryption below
        // passes the same k.iv again.
        EXPECT_EQ(ivBefore, k.iv);
        ASSERT_EQ(SM4CBC_OK, Cbc(k, 0, cipher, back, static_cast<long>(cipher.size())));
        EXPECT_EQ(plain, back);
        EXPECT_EQ(plain, OpenSslCbc(k.key, k.iv, cipher, false));
    }
}

TEST(SM4Cbc, PaddingCases) {
    Keys k;
    std::vector<unsigned char> out;
    // 16 bytes become 32; nothing becomes one block of sixteen 0x10.
    ASSERT_EQ(SM4CBC_OK, Cbc(k, 1, RandomBytes(16), out, 32));
    EXPECT_EQ(32u, out.size());
    std::vector<unsigned char> empty;
    long n = 16;
    unsigned char one[16];
    unsigned char dummy = 0;
    ASSERT_EQ(SM4CBC_OK, SM4CbcPad(k.enc.sk, 1, k.iv.data(), &dummy, 0, one, &n));
    EXPECT_EQ(16, n);
    unsigned char plain[16];
    std::memcpy(plain, one, 16);
    // Decrypting one block undoes the cipher but not the chaining, so what remains is the pad xor
    // the IV. The loop below takes the IV off again to see the sixteen pad bytes.
    SM4CryptBlock(k.dec.sk, plain, plain);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(0x10, plain[i] ^ k.iv[static_cast<size_t>(i)]);

    // Capacity is sufficient in both calls, so the refusal is about the input: 15 bytes are no
    // whole block, and an empty ciphertext has no block to hold a pad.
    EXPECT_EQ(SM4CBC_BAD_INPUT, Cbc(k, 0, RandomBytes(15), out, 16));
    EXPECT_EQ(SM4CBC_BAD_INPUT, Cbc(k, 0, empty, out, 16));
}

// A last plain byte outside 1..16 is refused; the pad bytes before it are not compared.
TEST(SM4Cbc, BadPadBytes) {
    Keys k;
    // 0x00 and 0x11 lie just outside the range, 0x01 and 0x10 on its edges. With 0x10 the other
    // fifteen pad bytes are 0x5A, yet 32 - 16 = 16 bytes must come back.
    for (int last : {0x00, 0x11, 0xFF, 0x01, 0x10}) {
        std::vector<unsigned char> plain(32, 0x5A);
        plain[31] = static_cast<unsigned char>(last);
        // OpenSSL without padding gives ciphertext whose last plain byte is chosen.
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        EVP_EncryptInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, k.key.data(), k.iv.data());
        // With padding off, the 32 bytes stay two blocks and the chosen last byte remains the
        // final one; no closing call is needed.
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        std::vector<unsigned char> cipher(32);
        int len = 0;
        EVP_EncryptUpdate(ctx.get(), cipher.data(), &len, plain.data(), 32);
        std::vector<unsigned char> out;
        int rc = Cbc(k, 0, cipher, out, 32);
        if (last >= 1 && last <= 16) {
            ASSERT_EQ(SM4CBC_OK, rc) << last;
            EXPECT_EQ(static_cast<size_t>(32 - last), out.size());
        } else {
            EXPECT_EQ(SM4CBC_BAD_INPUT, rc) << last;
        }
    }
}

TEST(SM4Cbc, ArgumentAndCapacityCodes) {
    Keys k;
    auto in = RandomBytes(20);
    std::vector<unsigned char> out;
    // Twenty bytes are no whole number of blocks either, yet the argument code is expected: the
    // capacity is judged before the block length.
    EXPECT_EQ(SM4CBC_BAD_ARGUMENT, Cbc(k, 0, in, out, 19));
    EXPECT_EQ(SM4CBC_BAD_ARGUMENT, Cbc(k, 1, in, out, 19));   // capacity below the input
    EXPECT_EQ(SM4CBC_OUTPUT_SMALL, Cbc(k, 1, in, out, 31));   // below the padded length
    EXPECT_EQ(SM4CBC_OK, Cbc(k, 1, in, out, 32));
    long n = 64;
    unsigned char buf[64];
    EXPECT_EQ(SM4CBC_BAD_ARGUMENT, SM4CbcPad(nullptr, 1, k.iv.data(), in.data(), 20, buf, &n));
    EXPECT_EQ(SM4CBC_BAD_ARGUMENT, SM4CbcPad(k.enc.sk, 1, nullptr, in.data(), 20, buf, &n));
    EXPECT_EQ(SM4CBC_BAD_ARGUMENT, SM4CbcPad(k.enc.sk, 1, k.iv.data(), nullptr, 20, buf, &n));
    EXPECT_EQ(SM4CBC_BAD_ARGUMENT, SM4CbcPad(k.enc.sk, 1, k.iv.data(), in.data(), 20, nullptr, &n));
    EXPECT_EQ(SM4CBC_BAD_ARGUMENT, SM4CbcPad(k.enc.sk, 1, k.iv.data(), in.data(), 20, buf, nullptr));
    // The refused calls must leave the caller's length alone, so it still holds the capacity.
    EXPECT_EQ(64, n);
}

// Input and output share one buffer. When decrypting, a ciphertext block is still needed to chain
// the next one after its place has been overwritten, so it has to be saved first. The same n
// serves as capacity for the second call.
TEST(SM4Cbc, InPlace) {
    Keys k;
    auto plain = RandomBytes(48);
    std::vector<unsigned char> buf(plain);
    buf.resize(64);
    long n = 64;
    ASSERT_EQ(SM4CBC_OK, SM4CbcPad(k.enc.sk, 1, k.iv.data(), buf.data(), 48, buf.data(), &n));
    EXPECT_EQ(OpenSslCbc(k.key, k.iv, plain, true), buf);
    ASSERT_EQ(SM4CBC_OK, SM4CbcPad(k.dec.sk, 0, k.iv.data(), buf.data(), 64, buf.data(), &n));
    EXPECT_EQ(48, n);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
}

// Round keys in the order of the other direction are used as given (the block function runs
// them), not taken for the key they came from: decrypting with the encryption schedule chains
// SM4 encryptions, and ECB with the decryption schedule decrypts.
TEST(SM4Cbc, ScheduleOfTheOtherDirectionIsUsedAsGiven) {
    Keys k;
    std::vector<unsigned char> cipher = RandomBytes(64);
    std::vector<unsigned char> out(64);
    long n = 64;
    int rc = SM4CbcPad(k.enc.sk, 0, k.iv.data(), cipher.data(), 64, out.data(), &n);
    // P_i = E_k(C_i) xor C_(i-1), with OpenSSL's SM4 encryption of each block.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ecb(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    ASSERT_EQ(1, EVP_EncryptInit_ex(ecb.get(), EVP_sm4_ecb(), nullptr, k.key.data(), nullptr));
    EVP_CIPHER_CTX_set_padding(ecb.get(), 0);
    std::vector<unsigned char> enc(64);
    int m = 0;
    ASSERT_EQ(1, EVP_EncryptUpdate(ecb.get(), enc.data(), &m, cipher.data(), 64));
    std::vector<unsigned char> want(64);
    // The first block chains with the IV, later ones with the ciphertext 16 bytes back: byte 20 is
    // enc[20] xor cipher[4].
    for (int i = 0; i < 64; ++i)
        want[i] = enc[i] ^ (i < 16 ? k.iv[i] : cipher[i - 16]);
    // The whole buffer is compared whatever rc is, so the decrypted blocks must be in the output,
    // pad included, even when the pad is refused.
    EXPECT_EQ(want, out);
    unsigned char pad = want.back();
    // The last byte is effectively random here, so either code can be right; the expected one is
    // worked out from the computed plaintext.
    EXPECT_EQ(pad >= 1 && pad <= 16 ? SM4CBC_OK : SM4CBC_BAD_INPUT, rc);

    // ECB: each schedule in its own direction, as OpenSSL's ECB encryption and decryption.
    std::vector<unsigned char> data = RandomBytes(48), e1(48), d1(48);
    SM4CryptECB(&k.enc, 1, 48, data.data(), e1.data());
    SM4CryptECB(&k.dec, 0, 48, e1.data(), d1.data());
    ASSERT_EQ(1, EVP_EncryptInit_ex(ecb.get(), EVP_sm4_ecb(), nullptr, k.key.data(), nullptr));
    EVP_CIPHER_CTX_set_padding(ecb.get(), 0);
    std::vector<unsigned char> e2(48);
    ASSERT_EQ(1, EVP_EncryptUpdate(ecb.get(), e2.data(), &m, data.data(), 48));
    EXPECT_EQ(e2, e1);
    EXPECT_EQ(data, d1);
}
