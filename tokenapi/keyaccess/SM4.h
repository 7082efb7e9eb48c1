// SM4 block cipher (GM/T 0002): key schedules, one block, and the electronic-codebook mode.
// Keys and blocks are read and written as four big-endian 32-bit words.
#pragma once

#include <cstdint>

struct sm4_context {
    int32_t mode;       // set to 1 by both key schedules; nothing reads it
    uint32_t sk[32];    // round keys; decryption keeps them in reverse order
};

// Round keys rk0..rk31 for encryption.
void SM4SetEncryptKey(sm4_context* ctx, const unsigned char key[16]);
// The same round keys in reverse order (rk31 first), for decryption.
void SM4SetDecryptKey(sm4_context* ctx, const unsigned char key[16]);
// The key behind a schedule: 1 when sk is the encryption schedule of the key, 2 when it is the
// decryption schedule, 0 (key zeroed) when it is the schedule of no key.
int SM4KeyOfRoundKeys(const uint32_t sk[32], unsigned char key[16]);
// One block through the 32 rounds; output may be the input.
void SM4CryptBlock(const uint32_t sk[32], const unsigned char input[16], unsigned char output[16]);
// Each 16-byte block of the input into the same place of the output, no IV, no padding.
// The mode argument is not read. A trailing piece shorter than a block is left alone.
void SM4CryptECB(const sm4_context* ctx, int mode, long length, const unsigned char* input,
                 unsigned char* output);
