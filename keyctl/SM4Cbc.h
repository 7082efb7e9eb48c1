// SM4 in CBC mode with padding (each pad byte holds the pad length; a whole block of 0x10 when
// the input is a multiple of 16), over the key schedule and block function of the key-access
// library. The IV is copied, never changed for the caller.
#pragma once

#include <cstdint>

enum {
    SM4CBC_OK = 0,
    SM4CBC_BAD_ARGUMENT = 1,   // missing pointer, or output capacity below the input length
    SM4CBC_OUTPUT_SMALL = 2,   // encryption: output capacity below the padded length
    SM4CBC_BAD_INPUT = 3,      // decryption: length zero or not a multiple of 16, or a bad pad
};

// direction 1 encrypts, any other value decrypts; outLength holds the output's capacity on entry
// and the output length on success. Returns one of the codes above.
int SM4CbcPad(const uint32_t sk[32], int direction, const unsigned char iv[16],
              const unsigned char* input, long inLength, unsigned char* output, long* outLength);
