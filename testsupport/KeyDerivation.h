// The platform's documented password-based key derivation (CryptDeriveKey), computed with
// OpenSSL, so tests of every module check derived keys against it rather than against the suite.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vort::test {

// The hash of the password; when the key needs more bytes than the hash, or the key is 3DES or
// AES and the hash is not a SHA-2 one (expand), the hash is XORed into 64 bytes of 0x36 and of
// 0x5C, each hashed again, and the two values joined; DES-family keys get odd parity (parity).
inline std::vector<uint8_t> ReferenceDerive(const EVP_MD* md, const std::string& password, size_t keyLen, bool expand,
                                            bool parity) {
    unsigned char h[EVP_MAX_MD_SIZE];
    unsigned int hn = 0;
    EVP_Digest(password.data(), password.size(), h, &hn, md, nullptr);
    std::vector<uint8_t> material(h, h + hn);
    if (expand) {
        material.clear();
        for (uint8_t fill : {uint8_t(0x36), uint8_t(0x5c)}) {
            uint8_t buf[64];
            std::memset(buf, fill, sizeof buf);
            for (unsigned i = 0; i < hn; ++i) buf[i] ^= h[i];
            unsigned char v[EVP_MAX_MD_SIZE];
            unsigned int vn = 0;
            EVP_Digest(buf, sizeof buf, v, &vn, md, nullptr);
            material.insert(material.end(), v, v + vn);
        }
    }
    std::vector<uint8_t> key(material.begin(), material.begin() + static_cast<long>(keyLen));
    if (parity)
        for (uint8_t& b : key) {
            int ones = 0;
            for (int i = 1; i < 8; ++i) ones += (b >> i) & 1;
            b = static_cast<uint8_t>((b & 0xfe) | (ones % 2 == 0));
        }
    return key;
}

}  // namespace vort::test
