#include "keyctl/SM4Cbc.h"

#include "tokenapi/keyaccess/SM4.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace {

// CBC over OpenSSL's SM4 with padding off: the same blocks as the loops below, and the pad is
// built and checked here, so results and failures stay exactly as they are. False when the round
// keys are no schedule of a key (the loops below do the work then).
bool EvpCbc(const uint32_t sk[32], bool encrypt, const unsigned char iv[16], const unsigned char* input, long inLength,
            const unsigned char* last, unsigned char* output) {
    if (inLength > 0x7FFFFFF0L)
        return false;
    unsigned char key[16];
    const int order = SM4KeyOfRoundKeys(sk, key);
    // The schedule must be the one for the direction asked, as the block function would use it.
    if (order != (encrypt ? 1 : 2)) {
        OPENSSL_cleanse(key, sizeof key);
        return false;
    }
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    bool ok = c && EVP_CipherInit_ex(c, EVP_sm4_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
              (inLength == 0 || EVP_CipherUpdate(c, output, &n, input, static_cast<int>(inLength)) == 1) &&
              (!last || EVP_CipherUpdate(c, output + n, &m, last, 16) == 1) && n + m == inLength + (last ? 16 : 0);
    EVP_CIPHER_CTX_free(c);
    OPENSSL_cleanse(key, sizeof key);
    return ok;
}

int Encrypt(const uint32_t sk[32], unsigned char chain[16], const unsigned char* input, long inLength,
            unsigned char* output, long* outLength) {
    const long padded = 16 * (inLength / 16 + 1);
    if (*outLength < padded)
        return SM4CBC_OUTPUT_SMALL;
    {
        const long whole = inLength - inLength % 16;
        const unsigned char pad = static_cast<unsigned char>(16 - inLength % 16);
        unsigned char last[16];
        for (int i = 0; i < 16; ++i)
            last[i] = i < inLength % 16 ? input[whole + i] : pad;
        if (EvpCbc(sk, true, chain, input, whole, last, output)) {
            *outLength = padded;
            return SM4CBC_OK;
        }
    }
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
    for (long done = EvpCbc(sk, false, chain, input, inLength, nullptr, output) ? inLength : 0; done < inLength;
         done += 16) {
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
