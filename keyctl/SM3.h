// SM3 hash (GM/T 0004): a streaming context fed in any number of pieces; digest 32 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct sm3_context {
    uint64_t total;            // bytes hashed so far
    size_t filled;             // bytes waiting in the block
    unsigned char block[64];
    uint32_t state[8];
};

void SM3Init(sm3_context* ctx);
void SM3Update(sm3_context* ctx, const unsigned char* data, size_t length);
void SM3Final(sm3_context* ctx, unsigned char digest[32]);
