// Hex and random-byte helpers of the key-access tests.
#pragma once

#include <openssl/rand.h>

#include <string>
#include <vector>

namespace keyaccess_test {

// Takes two digits at a time, so an odd last digit is dropped: "ABC" gives the single byte 0xAB.
// std::stoul throws on a pair that does not start with a number.
inline std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// High half first and in upper case, so expected texts must be upper case too: 0x5A gives "5A".
inline std::string ToHex(const unsigned char* p, size_t n) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}

inline std::string ToHex(const std::vector<unsigned char>& v) { return ToHex(v.data(), v.size()); }

inline std::vector<unsigned char> RandomBytes(size_t n) {
    std::vector<unsigned char> v(n);
    if (n > 0)
        RAND_bytes(v.data(), static_cast<int>(n));
    return v;
}

}  // namespace keyaccess_test
