// keyctl's own Base64 helpers (beside Base64Encode/Base64Decode of the key-access classes), for
// texts in the system code page and, without a conversion, for the UTF-16 units of a BSTR whose
// characters are all ASCII (the form in which files travel between a page and the objects).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace keyctl {

// Decodes text (length bytes) into out. Bytes outside the alphabet are skipped, "=" lowers the
// byte count of its group of four symbols; a group that would not fit in the capacity stops the
// decoding with false (the bytes decoded so far stay written). True with *capacity set to the
// decoded length. An incomplete last group gives no bytes.
bool DecodeBase64Table(const char* text, long length, unsigned char* out, long* capacity);
bool DecodeBase64TableText(const std::string& text, unsigned char* out, long* capacity);
// The bytes of a Base64 text (characters outside the alphabet skipped); none when it does not decode.
std::vector<unsigned char> DecodeBase64Bytes(const std::string& text);
// Base64 of the bytes into text (replacing its content): "=" padding, no line breaks.
void EncodeBase64Text(const unsigned char* data, long length, std::string& text);

// The symbol of a 6-bit value; the value of a character (kBase64Skip outside the alphabet,
// kBase64Pad for "=").
inline constexpr signed char kBase64Skip = -1;
inline constexpr signed char kBase64Pad = -2;
inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::array<signed char, 256> kBase64Values = [] {
    std::array<signed char, 256> t{};
    t.fill(kBase64Skip);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
    t['='] = kBase64Pad;
    return t;
}();
inline char Base64Symbol(unsigned value) { return kBase64Alphabet[value & 63]; }
inline signed char Base64Value(unsigned char c) { return kBase64Values[c]; }

// Decoding in pieces by the rules of DecodeBase64Table: Add takes characters of any width (units
// above 0xFF are outside the alphabet) and writes the bytes of each completed group to out, which
// has room for 3 bytes per 4 characters given plus 3; it returns the count written. Ascii tells
// whether every character given so far was ASCII.
class Base64Decoder {
public:
    template <class Unit>
    size_t Add(const Unit* text, size_t length, unsigned char* out) {
        using U = std::make_unsigned_t<Unit>;
        size_t written = 0;
        size_t i = 0;
        while (i < length) {
            if (symbols_ == 0 && length - i >= 4) {
                // Four symbols of the alphabet in a row make a whole group at once.
                const uint32_t a = static_cast<U>(text[i]), b = static_cast<U>(text[i + 1]),
                               c = static_cast<U>(text[i + 2]), d = static_cast<U>(text[i + 3]);
                const uint32_t any = a | b | c | d;
                if (any <= 0x7F) {
                    const int va = kBase64Values[a], vb = kBase64Values[b], vc = kBase64Values[c],
                              vd = kBase64Values[d];
                    if ((va | vb | vc | vd) >= 0) {
                        const unsigned v = static_cast<unsigned>(va << 18 | vb << 12 | vc << 6 | vd);
                        out[written] = static_cast<unsigned char>(v >> 16);
                        out[written + 1] = static_cast<unsigned char>(v >> 8);
                        out[written + 2] = static_cast<unsigned char>(v);
                        written += 3;
                        i += 4;
                        continue;
                    }
                }
            }
            const uint32_t c = static_cast<U>(text[i++]);
            seen_ |= c;
            if (c > 0xFF) continue;
            signed char v = kBase64Values[c];
            if (v == kBase64Skip) continue;
            if (v == kBase64Pad) {
                if (bytes_ > 1) --bytes_;
                v = 0;
            }
            value_ = (value_ << 6) | static_cast<unsigned>(v);
            if (++symbols_ < 4) continue;
            for (int b = 0; b < bytes_; ++b) out[written++] = static_cast<unsigned char>(value_ >> (16 - 8 * b));
            value_ = 0;
            symbols_ = 0;
            bytes_ = 3;
        }
        return written;
    }
    bool Ascii() const { return seen_ <= 0x7F; }

private:
    unsigned value_ = 0;
    int symbols_ = 0;
    int bytes_ = 3;
    uint32_t seen_ = 0;
};

// Encoding in pieces: Add writes the symbols of every whole group of three bytes and carries the
// rest to the next piece; Finish writes the last group with "=" padding. The output needs
// 4 * ceil(total / 3) units.
template <class Unit>
class Base64Encoder {
public:
    explicit Base64Encoder(Unit* out) : out_(out) {}
    void Add(const unsigned char* data, size_t length) {
        size_t i = 0;
        while (carried_ > 0 && carried_ < 3 && i < length) carry_[carried_++] = data[i++];
        if (carried_ == 3) {
            Group(carry_, 3);
            carried_ = 0;
        }
        for (; length - i >= 3; i += 3) Group(data + i, 3);
        while (i < length) carry_[carried_++] = data[i++];
    }
    Unit* Finish() {
        if (carried_ > 0) Group(carry_, carried_);
        carried_ = 0;
        return out_;
    }
    static size_t Length(size_t bytes) { return (bytes + 2) / 3 * 4; }

private:
    void Group(const unsigned char* g, size_t n) {
        unsigned v = static_cast<unsigned>(g[0]) << 16;
        if (n > 1) v |= static_cast<unsigned>(g[1]) << 8;
        if (n > 2) v |= g[2];
        *out_++ = static_cast<Unit>(Base64Symbol((v >> 18) & 63));
        *out_++ = static_cast<Unit>(Base64Symbol((v >> 12) & 63));
        *out_++ = static_cast<Unit>(n > 1 ? Base64Symbol((v >> 6) & 63) : '=');
        *out_++ = static_cast<Unit>(n > 2 ? Base64Symbol(v & 63) : '=');
    }

    Unit* out_;
    unsigned char carry_[3] = {};
    size_t carried_ = 0;
};

}  // namespace keyctl
