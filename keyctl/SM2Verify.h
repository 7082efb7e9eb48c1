// SM2 signature verification (GM/T 0003) in software over OpenSSL's big numbers and EC
// arithmetic on the recommended 256-bit curve, and the SM3 digest e = SM3(Z || M).
// Public key: x then y, 32 bytes each, big-endian. Signature: r then s, 32 bytes each.
#pragma once

#include "keyctl/SM3.h"

#include <cstddef>

// The default user ID, "1234567812345678" (16 bytes).
extern const unsigned char kSM2DefaultUserId[16];

// 1 when the signature over the data verifies with the key and the user ID, else 0.
int SM2VerifyWithId(const unsigned char* id, size_t idLength, const unsigned char* data, size_t dataLength,
                    const unsigned char publicKey[64], const unsigned char signature[64]);

// 1 when the signature verifies over the digest e (32 bytes), else 0.
int SM2VerifyDigest(const unsigned char publicKey[64], const unsigned char signature[64],
                    const unsigned char e[32]);

// Streaming e: the context is primed with Z of the ID and key; data is fed in any pieces.
// ENTL is the ID's length in bits as two bytes (0x00 0x80 for the default ID).
void SM2HashStart(const unsigned char* id, size_t idLength, const unsigned char publicKey[64], sm3_context* ctx);
void SM2HashUpdate(sm3_context* ctx, const unsigned char* data, size_t length);
void SM2HashFinish(sm3_context* ctx, unsigned char digest[32]);
