/*
 * Computes the SM3 hash in software over data that may come in pieces. Update gathers bytes in a
 * 64-byte block and gives each full block to Compress, which mixes it into the eight state words.
 * Final adds the padding and the bit length, writes the 32-byte digest and calls Init, so the
 * object can take the next message. Between calls m_used stays below 64, which both Update and
 * Final rely on.
 */
#include "enrolhost/skf/Sm3Soft.h"

#include <cstring>

namespace enrolhost {

namespace {

inline uint32_t Rotl(uint32_t x, unsigned n) {
    // Compress rotates by the round number, up to 63, so the count is reduced first: 40 becomes 8.
    // Zero is handled apart, since a shift by 32 is undefined.
    n &= 31;
    return n ? (x << n) | (x >> (32 - n)) : x;
}
inline uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

}  // namespace

void CSm3Soft::Init() {
    static const uint32_t kIV[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                    0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};
    memcpy(m_state, kIV, sizeof m_state);
    m_count = 0;
    m_used = 0;
}

void CSm3Soft::Compress(const uint8_t block[64]) {
    uint32_t w[68], w1[64];
    for (int j = 0; j < 16; ++j)
        w[j] = static_cast<uint32_t>(block[4 * j]) << 24 | static_cast<uint32_t>(block[4 * j + 1]) << 16 |
               static_cast<uint32_t>(block[4 * j + 2]) << 8 | block[4 * j + 3];
    for (int j = 16; j < 68; ++j)
        w[j] = P1(w[j - 16] ^ w[j - 9] ^ Rotl(w[j - 3], 15)) ^ Rotl(w[j - 13], 7) ^ w[j - 6];
    for (int j = 0; j < 64; ++j) w1[j] = w[j] ^ w[j + 4];
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    uint32_t e = m_state[4], f = m_state[5], g = m_state[6], h = m_state[7];
    for (int j = 0; j < 64; ++j) {
        const uint32_t t = j < 16 ? 0x79CC4519 : 0x7A879D8A;
        const uint32_t ss1 = Rotl(Rotl(a, 12) + e + Rotl(t, static_cast<unsigned>(j)), 7);
        const uint32_t ss2 = ss1 ^ Rotl(a, 12);
        const uint32_t ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
        const uint32_t gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
        const uint32_t tt1 = ff + d + ss2 + w1[j];
        const uint32_t tt2 = gg + h + ss1 + w[j];
        d = c;
        c = Rotl(b, 9);
        b = a;
        a = tt1;
        h = g;
        g = Rotl(f, 19);
        f = e;
        e = P0(tt2);
    }
    // The old state is XORed in, so it must stay untouched during the rounds, which work on
    // copies.
    m_state[0] ^= a; m_state[1] ^= b; m_state[2] ^= c; m_state[3] ^= d;
    m_state[4] ^= e; m_state[5] ^= f; m_state[6] ^= g; m_state[7] ^= h;
}

void CSm3Soft::Update(const uint8_t* data, size_t length) {
    if (!data) return;
    m_count += length;
    while (length) {
        size_t n = 64 - m_used;
        if (n > length) n = length;
        memcpy(m_block + m_used, data, n);
        m_used += n;
        data += n;
        length -= n;
        if (m_used == 64) {
            Compress(m_block);
            m_used = 0;
        }
    }
}

void CSm3Soft::Final(uint8_t digest[32]) {
    const uint64_t bits = m_count * 8;
    m_block[m_used++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes pending the marker makes 56 and one block
    // is enough; with 56 it makes 57, so this block is filled with zeros and the length goes into
    // another.
    if (m_used > 56) {
        memset(m_block + m_used, 0, 64 - m_used);
        Compress(m_block);
        m_used = 0;
    }
    memset(m_block + m_used, 0, 56 - m_used);
    for (int i = 0; i < 8; ++i) m_block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    Compress(m_block);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<uint8_t>(m_state[i] >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(m_state[i] >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(m_state[i] >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(m_state[i]);
    }
    Init();
}

}  // namespace enrolhost
