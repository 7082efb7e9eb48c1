// DES and triple DES (FIPS 46-3, ANSI X9.52) in ECB or CBC, for the host side of device
// authentication. Stateless: every call takes the whole key.
#pragma once

#include <cstdint>

class CDesCipher {
public:
    enum { kECB = 2 };
    // decrypt 0 encrypts; mode kECB, any other value CBC. Key length below 16 bytes: single DES
    // with the first 8; 16 to 23: two keys (E K1, D K2, E K1); 24 or more: three keys. The IV (8
    // bytes, CBC only, may be null in ECB) ends holding the last ciphertext block. 1 done; 0
    // refused (null input, output or key, length 0 or not a multiple of 8, key below 8 bytes, CBC
    // without an IV), nothing written.
    static int Run(int decrypt, int mode, const uint8_t* in, uint8_t* out, uint32_t length, const uint8_t* key,
                   uint32_t keyLength, uint8_t* iv);

    // 16 round keys of 48 bits (right-aligned) from one 8-byte key; parity bits ignored.
    static void KeySchedule(const uint8_t key[8], uint64_t roundKeys[16]);
    // One 8-byte block: IP, 16 rounds, FP; decryption takes the round keys in reverse order.
    static uint64_t Block(uint64_t block, const uint64_t roundKeys[16], bool decrypt);
    // E, XOR with the round key, S-boxes, P.
    static uint32_t Round(uint32_t right, uint64_t roundKey);
    // The eight S-boxes over 48 bits, giving 32.
    static uint32_t SBoxes(uint64_t bits48);
};
