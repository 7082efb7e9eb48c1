// DER over messages that are not at hand whole: element headers read from the bytes at hand of a
// longer message, and headers of definite, minimal length for content written later. The piece
// forms of the signed and enveloped messages (here and in cryptoClass) walk and rebuild their
// heads with these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vort::crypt::der {

// One element's tag, where its content starts and how long it is.
struct Element {
    std::uint8_t tag = 0;
    std::uint64_t at = 0;       // the tag's offset
    std::uint64_t content = 0;  // the content's offset
    std::uint64_t length = 0;
    std::uint64_t end() const { return content + length; }
};

// The element at `at`, read as the DER reader reads it (one-byte tags, minimal definite lengths of
// up to four bytes): its header lies within the avail bytes at hand, the element within limit
// (the end of the element that holds it). False for anything else.
inline bool ElementAt(const std::uint8_t* der, std::size_t avail, std::uint64_t limit, std::uint64_t at, Element& e) {
    if (at >= limit || limit - at < 2 || at + 2 > avail) return false;
    const std::uint8_t tag = der[at];
    if ((tag & 0x1F) == 0x1F) return false;
    std::uint64_t len = der[at + 1], header = 2;
    if (len & 0x80) {
        const std::size_t k = static_cast<std::size_t>(len & 0x7F);
        if (k == 0 || k > 4 || limit - at < 2 + k || at + 2 + k > avail || der[at + 2] == 0) return false;
        len = 0;
        for (std::size_t i = 0; i < k; ++i) len = (len << 8) | der[at + 2 + i];
        if (len < 0x80) return false;
        header = 2 + k;
    }
    if (len > limit - at - header) return false;
    e = Element{tag, at, at + header, len};
    return true;
}

// Length of the header of an element of n content bytes.
inline std::uint64_t HeaderLength(std::uint64_t n) {
    std::uint64_t h = 2;
    if (n >= 0x80)
        for (std::uint64_t v = n; v != 0; v >>= 8) ++h;
    return h;
}

// Length of a whole element of n content bytes.
inline std::uint64_t Wrapped(std::uint64_t n) { return HeaderLength(n) + n; }

// Appends the tag and the minimal definite length of an element of n content bytes.
inline void PutHeader(std::vector<std::uint8_t>& out, std::uint8_t tag, std::uint64_t n) {
    out.push_back(tag);
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
        return;
    }
    int bytes = 0;
    for (std::uint64_t v = n; v != 0; v >>= 8) ++bytes;
    out.push_back(static_cast<std::uint8_t>(0x80 | bytes));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

}  // namespace vort::crypt::der
