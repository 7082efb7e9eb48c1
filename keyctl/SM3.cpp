#include "keyctl/SM3.h"

#include <cstring>

namespace {

inline uint32_t Rotl(uint32_t x, unsigned n) {
    n &= 31;
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

inline uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

inline uint32_t Load(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void Compress(uint32_t v[8], const unsigned char block[64]) {
    uint32_t w[68];
    uint32_t w1[64];
    for (int j = 0; j < 16; ++j)
        w[j] = Load(block + 4 * j);
    for (int j = 16; j < 68; ++j)
        w[j] = P1(w[j - 16] ^ w[j - 9] ^ Rotl(w[j - 3], 15)) ^ Rotl(w[j - 13], 7) ^ w[j - 6];
    for (int j = 0; j < 64; ++j)
        w1[j] = w[j] ^ w[j + 4];

    uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
    for (int j = 0; j < 64; ++j) {
        uint32_t t = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
        uint32_t ss1 = Rotl(Rotl(a, 12) + e + Rotl(t, static_cast<unsigned>(j)), 7);
        uint32_t ss2 = ss1 ^ Rotl(a, 12);
        uint32_t ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
        uint32_t gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
        uint32_t tt1 = ff + d + ss2 + w1[j];
        uint32_t tt2 = gg + h + ss1 + w[j];
        d = c;
        c = Rotl(b, 9);
        b = a;
        a = tt1;
        h = g;
        g = Rotl(f, 19);
        f = e;
        e = P0(tt2);
    }
    v[0] ^= a; v[1] ^= b; v[2] ^= c; v[3] ^= d;
    v[4] ^= e; v[5] ^= f; v[6] ^= g; v[7] ^= h;
}

}  // namespace

void SM3Init(sm3_context* ctx) {
    static const uint32_t kIv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                    0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};
    ctx->total = 0;
    ctx->filled = 0;
    std::memset(ctx->block, 0, sizeof ctx->block);
    std::memcpy(ctx->state, kIv, sizeof kIv);
}

void SM3Update(sm3_context* ctx, const unsigned char* data, size_t length) {
    if (data == nullptr || length == 0)
        return;
    ctx->total += length;
    while (length > 0) {
        size_t n = 64 - ctx->filled;
        if (n > length)
            n = length;
        std::memcpy(ctx->block + ctx->filled, data, n);
        ctx->filled += n;
        data += n;
        length -= n;
        if (ctx->filled == 64) {
            Compress(ctx->state, ctx->block);
            ctx->filled = 0;
        }
    }
}

void SM3Final(sm3_context* ctx, unsigned char digest[32]) {
    const uint64_t bits = ctx->total * 8;
    ctx->block[ctx->filled++] = 0x80;
    if (ctx->filled > 56) {
        std::memset(ctx->block + ctx->filled, 0, 64 - ctx->filled);
        Compress(ctx->state, ctx->block);
        ctx->filled = 0;
    }
    std::memset(ctx->block + ctx->filled, 0, 56 - ctx->filled);
    for (int i = 0; i < 8; ++i)
        ctx->block[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    Compress(ctx->state, ctx->block);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<unsigned char>(ctx->state[i] >> 24);
        digest[4 * i + 1] = static_cast<unsigned char>(ctx->state[i] >> 16);
        digest[4 * i + 2] = static_cast<unsigned char>(ctx->state[i] >> 8);
        digest[4 * i + 3] = static_cast<unsigned char>(ctx->state[i]);
    }
    ctx->filled = 0;
}
