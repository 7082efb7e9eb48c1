#include "keyctl/SM4Cbc.h"

#include "tokenapi/keyaccess/SM4.h"

#include <cstring>

namespace {

int Encrypt(const uint32_t sk[32], unsigned char chain[16], const unsigned char* input, long inLength,
            unsigned char* output, long* outLength) {
    const long padded = 16 * (inLength / 16 + 1);
    if (*outLength < padded)
        return SM4CBC_OUTPUT_SMALL;
    unsigned char block[16];
    long done = 0;
    for (; inLength - done >= 16; done += 16) {
        for (int i = 0; i < 16; ++i)
            block[i] = input[done + i] ^ chain[i];
        SM4CryptBlock(sk, block, output + done);
        std::memcpy(chain, output + done, 16);
    }
    const long rest = inLength - done;
    const unsigned char pad = static_cast<unsigned char>(16 - rest);
    for (int i = 0; i < 16; ++i)
        block[i] = static_cast<unsigned char>((i < rest ? input[done + i] : pad) ^ chain[i]);
    SM4CryptBlock(sk, block, output + done);
    *outLength = padded;
    return SM4CBC_OK;
}

int Decrypt(const uint32_t sk[32], unsigned char chain[16], const unsigned char* input, long inLength,
            unsigned char* output, long* outLength) {
    if (inLength == 0 || inLength % 16 != 0)
        return SM4CBC_BAD_INPUT;
    unsigned char cipher[16];
    unsigned char plain[16];
    for (long done = 0; done < inLength; done += 16) {
        // Keep the ciphertext first: the output may be the input.
        std::memcpy(cipher, input + done, 16);
        SM4CryptBlock(sk, cipher, plain);
        for (int i = 0; i < 16; ++i)
            output[done + i] = plain[i] ^ chain[i];
        std::memcpy(chain, cipher, 16);
    }
    const unsigned char pad = output[inLength - 1];
    if (pad < 1 || pad > 16)
        return SM4CBC_BAD_INPUT;
    *outLength = inLength - pad;
    return SM4CBC_OK;
}

}  // namespace

int SM4CbcPad(const uint32_t sk[32], int direction, const unsigned char iv[16],
              const unsigned char* input, long inLength, unsigned char* output, long* outLength) {
    if (sk == nullptr || iv == nullptr || output == nullptr || outLength == nullptr || inLength < 0 ||
        input == nullptr || *outLength < inLength)
        return SM4CBC_BAD_ARGUMENT;
    unsigned char chain[16];
    std::memcpy(chain, iv, 16);
    if (direction == 1)
        return Encrypt(sk, chain, input, inLength, output, outLength);
    return Decrypt(sk, chain, input, inLength, output, outLength);
}
