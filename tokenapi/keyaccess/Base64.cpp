/*
 * Both directions work through a 24-bit group in which three bytes match four symbols; SymbolValue
 * reverses the lookup in kAlphabet. No state is kept between calls. The caller supplies the room
 * for the output, or passes a null output first to learn its length.
 */
#include "tokenapi/keyaccess/Base64.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The offsets must follow the order of kAlphabet: 'a' gives 26 and '0' gives 52.
int SymbolValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

int Base64Encode(const unsigned char* data, long length, char* text, long* textLength) {
    if (data == nullptr || textLength == nullptr || length <= 0)
        return -1;
    long out = 0;
    // Bytes missing from the last group count as zero. The single byte 0x4D makes the group
    // 0x4D0000, whose symbols 19 and 16 give "TQ==".
    for (long i = 0; i < length; i += 3) {
        long left = length - i;
        unsigned b0 = data[i];
        unsigned b1 = left > 1 ? data[i + 1] : 0;
        unsigned b2 = left > 2 ? data[i + 2] : 0;
        unsigned group = (b0 << 16) | (b1 << 8) | b2;
        if (text != nullptr) {
            text[out] = kAlphabet[(group >> 18) & 0x3f];
            text[out + 1] = kAlphabet[(group >> 12) & 0x3f];
            text[out + 2] = left > 1 ? kAlphabet[(group >> 6) & 0x3f] : '=';
            text[out + 3] = left > 2 ? kAlphabet[group & 0x3f] : '=';
        }
        out += 4;
    }
    *textLength = out;
    return 0;
}

// Four symbols yield at most three bytes, so an output area as long as the text is enough.
int Base64Decode(const char* text, long length, unsigned char* data, long* dataLength) {
    if (text == nullptr || dataLength == nullptr || length <= 0)
        return -1;
    long out = 0;
    unsigned group = 0;
    int pending = 0;
    for (long i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            // The pad ends the text. Three pending symbols carry two bytes, two carry one; a
            // single dangling symbol holds only six bits, not a byte, and is dropped.
            if (pending == 3) {
                if (data != nullptr) {
                    // Three symbols hold 18 bits; the lowest two are filler and drop out.
                    data[out] = static_cast<unsigned char>(group >> 10);
                    data[out + 1] = static_cast<unsigned char>(group >> 2);
                }
                out += 2;
            } else if (pending == 2) {
                // Two symbols hold 12 bits, four of them filler: "TQ==" gives 1232, and 1232 >> 4
                // is 0x4D.
                if (data != nullptr)
                    data[out] = static_cast<unsigned char>(group >> 4);
                out += 1;
            }
            break;
        }
        int v = SymbolValue(c);
        // Skipping leaves group and pending as they are, so a line break may split a group of
        // four.
        if (v < 0)
            continue;
        group = (group << 6) | unsigned(v);
        if (++pending == 4) {
            if (data != nullptr) {
                data[out] = static_cast<unsigned char>(group >> 16);
                data[out + 1] = static_cast<unsigned char>(group >> 8);
                data[out + 2] = static_cast<unsigned char>(group);
            }
            out += 3;
            group = 0;
            pending = 0;
        }
    }
    *dataLength = out;
    return 0;
}
