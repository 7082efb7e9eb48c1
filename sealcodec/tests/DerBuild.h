// Small DER builder for tests: hand-made inputs that do not come from the codec under test.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace sealtest {

using Bytes = std::vector<unsigned char>;

// Builds one element; `tag` is the whole identifier octet, class bits included. Content below 128
// bytes gets a single length byte, longer content gets 0x80 plus the count of length bytes, then
// those bytes: 300 bytes of content start with 82 01 2C after the tag.
inline Bytes Tlv(unsigned char tag, const Bytes& content)
{
    Bytes out{tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        Bytes len;
        // Each lower byte goes in first and is pushed back by the next, so the result is
        // big-endian without a leading zero: 0x12C gives 2C, then 01 2C.
        for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<unsigned char>(v));
        out.push_back(static_cast<unsigned char>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// For u8 literals, whose type is char8_t in C++20; the text ends at its first NUL.
inline Bytes Str(const char8_t* s)
{
    return Bytes(reinterpret_cast<const unsigned char*>(s), reinterpret_cast<const unsigned char*>(s) +
                                                               strlen(reinterpret_cast<const char*>(s)));
}

inline Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(0x30, Cat(parts)); }
inline Bytes Int(unsigned char v) { return Tlv(0x02, Bytes{v}); }
inline Bytes Ia5(const std::string& s) { return Tlv(0x16, Str(s)); }
inline Bytes Octets(const Bytes& b) { return Tlv(0x04, b); }
// The leading 0 is the count of unused bits, so only bit strings of whole bytes can be built.
inline Bytes Bits(const Bytes& b) { return Tlv(0x03, Cat({Bytes{0}, b})); }
inline Bytes Utc(const std::string& s) { return Tlv(0x17, Str(s)); }
// 1.2.156.10197.1.501, SM2 with SM3
inline Bytes Sm2Sm3Oid() { return Bytes{0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x75}; }

inline std::string Hex(const Bytes& b)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

}  // namespace sealtest
