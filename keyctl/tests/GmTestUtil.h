// Helpers of the keyctl tests: hex, random bytes and OpenSSL's SM3.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

namespace keyctl_test {

// Turns bytes into lowercase hex, makes random bytes and gives an SM3 digest in that same hex
// form, so that a test can compare digests as plain strings.
inline std::string ToHex(const unsigned char* p, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}

inline std::vector<unsigned char> RandomBytes(size_t n) {
    std::vector<unsigned char> v(n);
    if (n > 0)
        RAND_bytes(v.data(), static_cast<int>(n));
    return v;
}

inline std::string OpenSslSm3(const unsigned char* p, size_t n) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // OpenSSL sets len to the digest's real size, 32 for SM3, so the unused rest of md is never
    // converted.
    EVP_Digest(p, n, md, &len, EVP_sm3(), nullptr);
    return ToHex(md, len);
}

}  // namespace keyctl_test
