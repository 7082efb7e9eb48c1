/*
 * Computes SM3 digests through OpenSSL where it offers the algorithm, and otherwise with the
 * portable code here. SM3Init picks the path for each message and records it in the context: a
 * non-null evp means OpenSSL, null means the portable fields. SM3Update and SM3Final follow that
 * choice, so SM3Init must come first, and again before the next message. On the portable path,
 * input gathers in a 64-byte block, and Compress folds each full block into the eight state words.
 */
#include "keyctl/SM3.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

inline uint32_t Rotl(uint32_t x, unsigned n) {
    n &= 31;
    // Shifting a 32-bit value by 32 is undefined, so a count of 0 returns x unchanged.
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

inline uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

// Message words are big-endian whatever the machine's byte order.
inline uint32_t Load(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// T_j rotated left by j (mod 32), for the 64 rounds.
struct RoundConstants {
    uint32_t t[64];
    // Evaluated at compile time. The count restarts at j = 32, so t[32] is the plain base again,
    // and t[33] is the base rotated by 1.
    constexpr RoundConstants() : t() {
        for (unsigned j = 0; j < 64; ++j) {
            uint32_t base = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
            unsigned n = j % 32;
            t[j] = n == 0 ? base : (base << n) | (base >> (32 - n));
        }
    }
};
constexpr RoundConstants kT;

// One round without moving the eight words: the caller names them in their new order for the
// next round (A B C D E F G H becomes D A B C H E F G), so four rounds bring every name back.
// From round 12 on, the word that round j + 4 needs is expanded inside the round: it does not
// depend on the round's chain, so the processor works on both at once.
#define SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG)                  \
    do {                                                              \
        if ((j) >= 12) {                                              \
            const int k = (j) + 4;                                    \
            w[k] = P1(w[k - 16] ^ w[k - 9] ^ Rotl(w[k - 3], 15)) ^ Rotl(w[k - 13], 7) ^ w[k - 6]; \
        }                                                             \
        const uint32_t a12 = Rotl(A, 12);                             \
        const uint32_t ss1 = Rotl(a12 + E + kT.t[j], 7);              \
        const uint32_t ss2 = ss1 ^ a12;                               \
        const uint32_t tt1 = FF(A, B, C) + D + ss2 + (w[j] ^ w[j + 4]); \
        const uint32_t tt2 = GG(E, F, G) + H + ss1 + w[j];            \
        B = Rotl(B, 9);                                               \
        D = tt1;                                                      \
        F = Rotl(F, 19);                                              \
        H = P0(tt2);                                                  \
    } while (0)

inline uint32_t Ff0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t Ff1(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); }
inline uint32_t Gg0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t Gg1(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }

void Compress(uint32_t v[8], const unsigned char block[64]) {
    // 16 words come from the block; rounds 12 to 63 each add one, w[16] to w[67].
    uint32_t w[68];
    for (int j = 0; j < 16; ++j)
        w[j] = Load(block + 4 * j);

    uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
    // Rounds 0 to 15 use the XOR forms of both functions, later rounds the majority and choice
    // forms. Each call passes the names shifted by one place, and the order of the four calls must
    // stay as it is.
    for (int j = 0; j < 16; j += 4) {
        SM3_ROUND(a, b, c, d, e, f, g, h, j, Ff0, Gg0);
        SM3_ROUND(d, a, b, c, h, e, f, g, j + 1, Ff0, Gg0);
        SM3_ROUND(c, d, a, b, g, h, e, f, j + 2, Ff0, Gg0);
        SM3_ROUND(b, c, d, a, f, g, h, e, j + 3, Ff0, Gg0);
    }
    for (int j = 16; j < 64; j += 4) {
        SM3_ROUND(a, b, c, d, e, f, g, h, j, Ff1, Gg1);
        SM3_ROUND(d, a, b, c, h, e, f, g, j + 1, Ff1, Gg1);
        SM3_ROUND(c, d, a, b, g, h, e, f, j + 2, Ff1, Gg1);
        SM3_ROUND(b, c, d, a, f, g, h, e, j + 3, Ff1, Gg1);
    }
    // 64 is a multiple of four, so each name holds its own word again and lines up with v.
    v[0] ^= a; v[1] ^= b; v[2] ^= c; v[3] ^= d;
    v[4] ^= e; v[5] ^= f; v[6] ^= g; v[7] ^= h;
}

#undef SM3_ROUND

// OpenSSL's SM3, fetched once for the process; null where the library has none.
const EVP_MD* Sm3Digest() {
    // Initialised once even when threads race for it. A failed fetch is remembered as well, and
    // the digest is kept for the life of the process.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    return md;
}

void PortableInit(sm3_context* ctx) {
    static const uint32_t kIv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                    0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};
    ctx->total = 0;
    ctx->filled = 0;
    std::memset(ctx->block, 0, sizeof ctx->block);
    std::memcpy(ctx->state, kIv, sizeof kIv);
}

void PortableUpdate(sm3_context* ctx, const unsigned char* data, size_t length) {
    // Counts the whole message over all calls, because the padding ends with its length.
    ctx->total += length;
    while (length > 0) {
        // Whole blocks of the input are compressed where they are.
        if (ctx->filled == 0 && length >= 64) {
            Compress(ctx->state, data);
            data += 64;
            length -= 64;
            continue;
        }
        // Tops up a partly filled block first. With 10 bytes waiting and 200 arriving, 54 complete
        // the block, two blocks are compressed in place and 18 stay buffered.
        size_t n = 64 - ctx->filled;
        if (n > length)
            n = length;
        std::memcpy(ctx->block + ctx->filled, data, n);
        ctx->filled += n;
        data += n;
        length -= n;
        if (ctx->filled == 64) {
            Compress(ctx->state, ctx->block);
            // A full block is compressed at once, so filled is below 64 between calls and SM3Final
            // has room for its 0x80 byte.
            ctx->filled = 0;
        }
    }
}

void PortableFinal(sm3_context* ctx, unsigned char digest[32]) {
    const uint64_t bits = ctx->total * 8;
    ctx->block[ctx->filled++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes waiting, filled becomes 56 and one block is
    // enough; with 56 it becomes 57, so this block is zero-filled and compressed, and the length
    // goes into a second one.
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

// Clearing the pointer also switches the context to the portable path.
void DropEvp(sm3_context* ctx) {
    EVP_MD_CTX_free(ctx->evp);
    ctx->evp = nullptr;
}

}  // namespace

sm3_context::~sm3_context() { EVP_MD_CTX_free(evp); }

// Reads evp before setting it, so the context must arrive with null or a live OpenSSL context
// there. A live one is reused for the next message; if it cannot be started, it is dropped and the
// portable code takes over.
void SM3Init(sm3_context* ctx) {
    if (const EVP_MD* md = Sm3Digest()) {
        if (ctx->evp == nullptr)
            ctx->evp = EVP_MD_CTX_new();
        if (ctx->evp != nullptr && EVP_DigestInit_ex(ctx->evp, md, nullptr) == 1)
            return;
        DropEvp(ctx);
    }
    PortableInit(ctx);
}

void SM3Update(sm3_context* ctx, const unsigned char* data, size_t length) {
    // Empty input leaves the digest unchanged, and a null pointer is not passed on.
    if (data == nullptr || length == 0)
        return;
    if (ctx->evp == nullptr) {
        PortableUpdate(ctx, data, length);
        return;
    }
    EVP_DigestUpdate(ctx->evp, data, length);
}

void SM3Final(sm3_context* ctx, unsigned char digest[32]) {
    if (ctx->evp == nullptr) {
        PortableFinal(ctx, digest);
        return;
    }
    unsigned int n = 0;
    // evp stays allocated for another SM3Init; the destructor frees it.
    EVP_DigestFinal_ex(ctx->evp, digest, &n);
}
