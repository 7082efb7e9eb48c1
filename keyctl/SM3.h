// SM3 hash (GM/T 0004): a streaming context fed in any number of pieces; digest 32 bytes.
// The digest is OpenSSL's (EVP); the context holds its own EVP context from SM3Init until it is
// destroyed, and SM3Init may start it again after SM3Final. Where OpenSSL offers no SM3, the
// context computes the digest itself.
#pragma once

#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;

struct sm3_context {
    sm3_context() = default;
    ~sm3_context();
    sm3_context(const sm3_context&) = delete;
    sm3_context& operator=(const sm3_context&) = delete;

    evp_md_ctx_st* evp = nullptr;  // OpenSSL's context, or null where the digest is computed here
    uint64_t total = 0;            // bytes hashed so far (computed here)
    size_t filled = 0;             // bytes waiting in the block (computed here)
    unsigned char block[64] = {};
    uint32_t state[8] = {};
};

void SM3Init(sm3_context* ctx);
void SM3Update(sm3_context* ctx, const unsigned char* data, size_t length);
void SM3Final(sm3_context* ctx, unsigned char digest[32]);
