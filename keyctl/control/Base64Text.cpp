/*
 * Whole-text Base64 decoding and encoding built on the header's piecewise decoder and encoder. One
 * pair of functions writes into a caller's buffer within a stated capacity; the others size their
 * output themselves.
 */
#include "Base64Text.h"

namespace keyctl {

bool DecodeBase64Table(const char* text, long length, unsigned char* out, long* capacity) {
    if (capacity == nullptr) return false;
    const long room = *capacity;
    long written = 0;
    Base64Decoder decoder;
    unsigned char group[3];
    // A null text decodes like an empty one: true, with *capacity set to 0.
    for (long i = 0; text != nullptr && i < length; ++i) {
        // Given one character at a time, Add returns 0 until a group's fourth symbol, so the
        // capacity is checked before that group touches out.
        const long n = static_cast<long>(decoder.Add(text + i, 1, group));
        if (n == 0) continue;
        if (written + n > room) return false;
        for (long b = 0; b < n; ++b) out[written++] = group[b];
    }
    *capacity = written;
    return true;
}

bool DecodeBase64TableText(const std::string& text, unsigned char* out, long* capacity) {
    return DecodeBase64Table(text.data(), static_cast<long>(text.size()), out, capacity);
}

std::vector<unsigned char> DecodeBase64Bytes(const std::string& text) {
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    out.resize(Base64Decoder().Add(text.data(), text.size(), out.data()));
    return out;
}

void EncodeBase64Text(const unsigned char* data, long length, std::string& text) {
    text.assign(Base64Encoder<char>::Length(length > 0 ? static_cast<size_t>(length) : 0), '\0');
    Base64Encoder<char> encoder(text.data());
    if (length > 0) encoder.Add(data, static_cast<size_t>(length));
    encoder.Finish();
}

}  // namespace keyctl
