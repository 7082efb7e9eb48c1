// Small hand-made GIFs for the block walk and the animated picture: a 4-colour global table
// (black, red, green, blue) and frames of one solid colour each, whose image data are LZW codes
// of fixed width (a clear code before every pixel, so the code table never grows).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace giftest {

using Bytes = std::vector<uint8_t>;

struct FrameSpec {
    int x = 0, y = 0, w = 4, h = 4;
    int color = 1;            // index into the global table
    bool control = true;      // a graphic control extension before the image
    int delay = 10;           // hundredths of a second
    int disposal = 0;
    bool comment = false;     // a comment extension between the control extension and the image
    bool transparent = false; // the frame's colour is its transparent index: it paints nothing
};

inline void Put16(Bytes& b, int v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

// LZW codes (3 bits each) of w*h pixels of one colour, in sub-blocks, with the code-size byte
// before and the terminator after.
inline Bytes ImageData(int pixels, int color) {
    std::vector<int> codes;
    for (int i = 0; i < pixels; ++i) {
        codes.push_back(4);  // clear
        codes.push_back(color);
    }
    codes.push_back(5);  // end of information
    Bytes packed;
    uint32_t acc = 0;
    int bits = 0;
    for (int c : codes) {
        acc |= static_cast<uint32_t>(c) << bits;
        bits += 3;
        while (bits >= 8) {
            packed.push_back(static_cast<uint8_t>(acc & 0xFF));
            acc >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0) packed.push_back(static_cast<uint8_t>(acc & 0xFF));
    Bytes out{2};  // minimum code size
    for (size_t at = 0; at < packed.size(); at += 255) {
        const size_t n = std::min<size_t>(255, packed.size() - at);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), packed.begin() + static_cast<long>(at), packed.begin() + static_cast<long>(at + n));
    }
    out.push_back(0);
    return out;
}

inline Bytes Header(int width, int height, const char* version = "89a") {
    Bytes b{'G', 'I', 'F'};
    b.insert(b.end(), version, version + 3);
    Put16(b, width);
    Put16(b, height);
    b.push_back(0x81);  // global table of 4 entries
    b.push_back(0);
    b.push_back(0);
    const uint8_t table[12] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    b.insert(b.end(), table, table + 12);
    return b;
}

inline Bytes Comment(const std::string& text) {
    Bytes b{0x21, 0xFE, static_cast<uint8_t>(text.size())};
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

inline Bytes Frame(const FrameSpec& f) {
    Bytes b;
    if (f.control) {
        b.insert(b.end(), {0x21, 0xF9, 4, static_cast<uint8_t>(((f.disposal & 7) << 2) | (f.transparent ? 1 : 0))});
        Put16(b, f.delay);
        b.insert(b.end(), {static_cast<uint8_t>(f.transparent ? f.color : 0), 0});
    }
    if (f.comment) {
        const Bytes c = Comment("note");
        b.insert(b.end(), c.begin(), c.end());
    }
    b.push_back(0x2C);
    Put16(b, f.x);
    Put16(b, f.y);
    Put16(b, f.w);
    Put16(b, f.h);
    b.push_back(0);
    const Bytes data = ImageData(f.w * f.h, f.color);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline Bytes Gif(int width, int height, const std::vector<FrameSpec>& frames, bool trailer = true,
                 const char* version = "89a") {
    Bytes b = Header(width, height, version);
    // An application extension (a loop count) before the frames, as animations carry one.
    const uint8_t app[] = {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0};
    b.insert(b.end(), app, app + sizeof app);
    for (const FrameSpec& f : frames) {
        const Bytes one = Frame(f);
        b.insert(b.end(), one.begin(), one.end());
    }
    if (trailer) b.push_back(0x3B);
    return b;
}

}  // namespace giftest
