#include "Base64Text.h"

#include <array>

namespace keyctl {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr signed char kSkip = -1;
constexpr signed char kPad = -2;

const std::array<signed char, 256>& Table() {
    static const std::array<signed char, 256> table = [] {
        std::array<signed char, 256> t{};
        t.fill(kSkip);
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
        t['='] = kPad;
        return t;
    }();
    return table;
}

}  // namespace

bool DecodeBase64Table(const char* text, long length, unsigned char* out, long* capacity) {
    if (capacity == nullptr) return false;
    const long room = *capacity;
    long written = 0;
    unsigned value = 0;
    int symbols = 0;
    int bytes = 3;
    for (long i = 0; text != nullptr && i < length; ++i) {
        signed char v = Table()[static_cast<unsigned char>(text[i])];
        if (v == kSkip) continue;
        if (v == kPad) {
            if (bytes > 1) --bytes;
            v = 0;
        }
        value = (value << 6) | static_cast<unsigned>(v);
        if (++symbols < 4) continue;
        if (written + bytes > room) return false;
        for (int b = 0; b < bytes; ++b) out[written++] = static_cast<unsigned char>(value >> (16 - 8 * b));
        value = 0;
        symbols = 0;
        bytes = 3;
    }
    *capacity = written;
    return true;
}

bool DecodeBase64TableText(const std::string& text, unsigned char* out, long* capacity) {
    return DecodeBase64Table(text.data(), static_cast<long>(text.size()), out, capacity);
}

std::vector<unsigned char> DecodeBase64Bytes(const std::string& text) {
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    long n = static_cast<long>(out.size());
    if (!DecodeBase64TableText(text, out.data(), &n)) n = 0;
    out.resize(static_cast<size_t>(n));
    return out;
}

void EncodeBase64Text(const unsigned char* data, long length, std::string& text) {
    text.clear();
    text.reserve(static_cast<size_t>((length + 2) / 3 * 4));
    for (long i = 0; i < length; i += 3) {
        unsigned v = static_cast<unsigned>(data[i]) << 16;
        if (i + 1 < length) v |= static_cast<unsigned>(data[i + 1]) << 8;
        if (i + 2 < length) v |= data[i + 2];
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
        text += i + 2 < length ? kAlphabet[v & 63] : '=';
    }
}

}  // namespace keyctl
