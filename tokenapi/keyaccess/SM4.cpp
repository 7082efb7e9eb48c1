/*
 * Encrypts and decrypts SM4 blocks with its own round code and hands longer work to OpenSSL when
 * it can. A key setter expands 16 key bytes into 32 round keys; decryption runs the same rounds
 * with those keys reversed. The context holds the round keys but not the key, so the codebook
 * routine first recovers key and direction from the schedule, then asks OpenSSL for the whole run.
 * When either step fails, the block loop works from the round keys alone. One of the two setters
 * has to fill the context before data is processed.
 */
#include "tokenapi/keyaccess/SM4.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

namespace {

constexpr unsigned char kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

constexpr uint32_t kFk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// CK(i) byte j is (4i + j) * 7 mod 256.
constexpr std::array<uint32_t, 32> MakeCk() {
    std::array<uint32_t, 32> ck{};
    for (unsigned i = 0; i < 32; ++i) {
        uint32_t w = 0;
        for (unsigned j = 0; j < 4; ++j)
            w = (w << 8) | (((4 * i + j) * 7) & 0xff);
        ck[i] = w;
    }
    return ck;
}
// Built at compile time. For i = 0 the bytes are 0, 7, 14, 21, giving 0x00070e15; for i = 31 the
// products wrap past 255 and give 0x646b7279.
constexpr std::array<uint32_t, 32> kCk = MakeCk();

// n must be 1 to 31: with n = 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t Load(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void Store(uint32_t v, unsigned char* p) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Substitutes the four bytes independently, each staying in its position: 0x00000001 becomes
// 0xd6d6d690.
inline uint32_t Tau(uint32_t a) {
    return (uint32_t(kSbox[(a >> 24) & 0xff]) << 24) | (uint32_t(kSbox[(a >> 16) & 0xff]) << 16) |
           (uint32_t(kSbox[(a >> 8) & 0xff]) << 8) | uint32_t(kSbox[a & 0xff]);
}

// Round transform T of the cipher.
inline uint32_t T(uint32_t a) {
    uint32_t b = Tau(a);
    return b ^ Rotl(b, 2) ^ Rotl(b, 10) ^ Rotl(b, 18) ^ Rotl(b, 24);
}

// Transform T' of the key schedule.
inline uint32_t TKey(uint32_t a) {
    uint32_t b = Tau(a);
    return b ^ Rotl(b, 13) ^ Rotl(b, 23);
}

// k is a window of four words sliding over the sequence. Each new word is both a round key and the
// next window entry, so rk[0..3] are words 4 to 7 of the sequence, which is what KeyOfSchedule
// starts from.
void KeySchedule(uint32_t rk[32], const unsigned char key[16]) {
    uint32_t k[4];
    for (int i = 0; i < 4; ++i)
        k[i] = Load(key + 4 * i) ^ kFk[i];
    for (int i = 0; i < 32; ++i) {
        uint32_t next = k[0] ^ TKey(k[1] ^ k[2] ^ k[3] ^ kCk[i]);
        rk[i] = next;
        k[0] = k[1];
        k[1] = k[2];
        k[2] = k[3];
        k[3] = next;
    }
}

// The key behind a schedule of round keys: the schedule runs backwards from its first four
// words, and the key counts only when its forward schedule gives every one of the 32 words.
bool KeyOfSchedule(const uint32_t rk[32], unsigned char key[16]) {
    uint32_t k[8];
    for (int i = 0; i < 4; ++i)
        k[4 + i] = rk[i];
    // The forward step solved for its oldest word. It has to run from 3 down to 0, since word 3
    // needs words 4 to 6, and word 2 then needs word 3.
    for (int i = 3; i >= 0; --i)
        k[i] = k[i + 4] ^ TKey(k[i + 1] ^ k[i + 2] ^ k[i + 3] ^ kCk[i]);
    for (int i = 0; i < 4; ++i)
        Store(k[i] ^ kFk[i], key + 4 * i);
    uint32_t check[32];
    KeySchedule(check, key);
    // Four words of any content lead back to some key, so only comparing the full schedule tells a
    // real one from arbitrary words.
    return std::memcmp(check, rk, sizeof check) == 0;
}

}  // namespace

int SM4KeyOfRoundKeys(const uint32_t sk[32], unsigned char key[16]) {
    if (KeyOfSchedule(sk, key))
        return 1;
    uint32_t reversed[32];
    for (int i = 0; i < 32; ++i)
        reversed[i] = sk[31 - i];
    if (KeyOfSchedule(reversed, key))
        return 2;
    // KeyOfSchedule leaves its candidate in key even when the comparison fails, so it is cleared
    // here.
    std::memset(key, 0, 16);
    return 0;
}

void SM4SetEncryptKey(sm4_context* ctx, const unsigned char key[16]) {
    ctx->mode = 1;
    KeySchedule(ctx->sk, key);
}

void SM4SetDecryptKey(sm4_context* ctx, const unsigned char key[16]) {
    ctx->mode = 1;
    KeySchedule(ctx->sk, key);
    // Stops at 16 because each pass swaps a pair, i with 31 - i; running to 32 would swap
    // everything back.
    for (int i = 0; i < 16; ++i) {
        uint32_t t = ctx->sk[i];
        ctx->sk[i] = ctx->sk[31 - i];
        ctx->sk[31 - i] = t;
    }
}

void SM4CryptBlock(const uint32_t sk[32], const unsigned char input[16], unsigned char output[16]) {
    uint32_t x[4];
    for (int i = 0; i < 4; ++i)
        x[i] = Load(input + 4 * i);
    for (int i = 0; i < 32; ++i) {
        uint32_t next = x[0] ^ T(x[1] ^ x[2] ^ x[3] ^ sk[i]);
        x[0] = x[1];
        x[1] = x[2];
        x[2] = x[3];
        x[3] = next;
    }
    // Output is X35, X34, X33, X32.
    Store(x[3], output);
    // Writing the words in reverse is what lets the same function, given reversed round keys, undo
    // an encryption.
    Store(x[2], output + 4);
    Store(x[1], output + 8);
    Store(x[0], output + 12);
}

void SM4CryptECB(const sm4_context* ctx, int /*mode*/, long length, const unsigned char* input,
                 unsigned char* output) {
    // Only whole blocks are processed: a short tail would otherwise be read past the input.
    const long whole = length > 0 ? length - length % 16 : 0;
    // EVP_CipherUpdate takes an int length; 0x7FFFFFF0 is the largest multiple of 16 that fits.
    // Longer input goes to the loop below.
    if (whole > 0 && whole <= 0x7FFFFFF0L) {
        // OpenSSL's SM4 gives the same blocks, faster, for a schedule made from a key.
        unsigned char key[16];
        int order = SM4KeyOfRoundKeys(ctx->sk, key);
        EVP_CIPHER_CTX* c = order ? EVP_CIPHER_CTX_new() : nullptr;
        int n = 0;
        // Padding is switched off before the update, otherwise decryption would hold back the last
        // block and n would fall short of whole. With whole blocks and no padding, no final call
        // is needed.
        bool done = c && EVP_CipherInit_ex(c, EVP_sm4_ecb(), nullptr, key, nullptr, order == 1 ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
                    EVP_CipherUpdate(c, output, &n, input, static_cast<int>(whole)) == 1 && n == whole;
        EVP_CIPHER_CTX_free(c);
        OPENSSL_cleanse(key, sizeof key);
        if (done)
            return;
    }
    // Needs no key, so it also serves round keys that belong to no schedule, as well as lengths
    // over the limit and an OpenSSL that refuses SM4.
    while (length >= 16) {
        SM4CryptBlock(ctx->sk, input, output);
        input += 16;
        output += 16;
        length -= 16;
    }
}
