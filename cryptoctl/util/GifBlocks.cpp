// GIF block walk (see GifBlocks.h). Numbers are little-endian.
#include "GifBlocks.h"

#include <cstring>

namespace cryptoctl::gif {
namespace {

std::uint16_t Word(Span g, std::size_t at) { return static_cast<std::uint16_t>(g.data[at] | (g.data[at + 1] << 8)); }

// Length of the sub-block run at offset (size bytes, data, the final 0), or 0 when it runs past
// the data.
std::int64_t RunLength(Span g, std::size_t offset) {
    std::size_t at = offset;
    while (at < g.size) {
        const std::size_t s = g.data[at];
        if (s == 0) return static_cast<std::int64_t>(at + 1 - offset);
        at += 1 + s;
    }
    return 0;
}

// A fixed part of n bytes followed by a run.
std::int64_t WithRun(Span g, std::size_t offset, std::size_t fixed) {
    if (offset + fixed > g.size) return 0;
    const std::int64_t run = RunLength(g, offset + fixed);
    return run == 0 ? 0 : static_cast<std::int64_t>(fixed) + run;
}

}  // namespace

std::optional<Header> ReadHeader(Span g) {
    if (g.data == nullptr || g.size < 13 || std::memcmp(g.data, "GIF", 3) != 0) return std::nullopt;
    if (std::memcmp(g.data + 3, "87a", 3) != 0 && std::memcmp(g.data + 3, "89a", 3) != 0) return std::nullopt;
    Header h;
    h.width = Word(g, 6);
    h.height = Word(g, 8);
    const std::uint8_t packed = g.data[10];
    if (packed & 0x80) h.globalTableSize = 3u * (1u << ((packed & 7) + 1));
    if (h.FirstBlock() > g.size) return std::nullopt;
    return h;
}

BlockKind BlockKindAt(Span g, std::size_t offset) {
    if (g.data == nullptr || offset >= g.size) return kUnknownBlock;
    switch (g.data[offset]) {
        case 0x2C: return kImageBlock;
        case 0x3B: return kTrailerBlock;
        case 0x21:
            if (offset + 1 >= g.size) return kUnknownBlock;
            switch (g.data[offset + 1]) {
                case 0xFF: return kApplicationExt;
                case 0xFE: return kCommentExt;
                case 0xF9: return kGraphicControlExt;
                case 0x01: return kPlainTextExt;
                default: return kUnknownBlock;
            }
        default: return kUnknownBlock;
    }
}

std::int64_t BlockLengthAt(Span g, std::size_t offset) {
    switch (BlockKindAt(g, offset)) {
        case kGraphicControlExt: return 8;
        case kTrailerBlock: return 1;
        case kApplicationExt: return WithRun(g, offset, 14);
        case kCommentExt: return WithRun(g, offset, 2);
        case kPlainTextExt: return WithRun(g, offset, 15);
        case kImageBlock: {
            if (offset + 10 > g.size) return 0;
            const std::uint8_t packed = g.data[offset + 9];
            const std::size_t local = (packed & 0x80) ? 3u * (1u << ((packed & 7) + 1)) : 0;
            // Descriptor (10 bytes), the local table, the code-size byte, then the run.
            return WithRun(g, offset, 11 + local);
        }
        default: return -1;
    }
}

bool SkipBlock(Span g, std::size_t& offset) {
    if (g.data == nullptr) return false;
    const std::int64_t length = BlockLengthAt(g, offset);
    if (length < 1 || offset + static_cast<std::size_t>(length) > g.size) return false;
    offset += static_cast<std::size_t>(length);
    return true;
}

namespace {

// The walk shared by SkipFrame and ExtractFrame: skips to the frame's graphic control extension
// or its image or plain-text block, then to the end of that image or plain-text block. start is
// where the frame's run begins, control where its graphic control extension is (or npos), last
// where its image or plain-text block is.
bool WalkFrame(Span g, std::size_t& offset, std::size_t& start, std::size_t& control, std::size_t& last) {
    control = static_cast<std::size_t>(-1);
    for (;;) {
        const BlockKind kind = BlockKindAt(g, offset);
        if (kind == kUnknownBlock || kind == kTrailerBlock) return false;
        if (kind == kGraphicControlExt || kind == kImageBlock || kind == kPlainTextExt) break;
        if (!SkipBlock(g, offset)) return false;
    }
    start = offset;
    if (BlockKindAt(g, offset) == kGraphicControlExt) {
        control = offset;
        if (!SkipBlock(g, offset)) return false;
        for (;;) {
            const BlockKind kind = BlockKindAt(g, offset);
            if (kind == kUnknownBlock || kind == kTrailerBlock) return false;
            if (kind == kImageBlock || kind == kPlainTextExt) break;
            if (!SkipBlock(g, offset)) return false;
        }
    }
    last = offset;
    return SkipBlock(g, offset);
}

}  // namespace

bool SkipFrame(Span g, std::size_t& offset) {
    std::size_t at = offset, start = 0, control = 0, last = 0;
    if (!WalkFrame(g, at, start, control, last)) return false;
    offset = at;
    return true;
}

std::optional<Frame> ExtractFrame(Span g, const Header& header, std::size_t& offset) {
    std::size_t at = offset, start = 0, control = 0, last = 0;
    if (header.FirstBlock() > g.size || !WalkFrame(g, at, start, control, last)) return std::nullopt;
    Frame f;
    if (control != static_cast<std::size_t>(-1)) {
        f.disposal = (g.data[control + 3] >> 2) & 7;
        f.delay = Word(g, control + 4);
    }
    if (BlockKindAt(g, last) == kImageBlock) {
        f.x = Word(g, last + 1);
        f.y = Word(g, last + 3);
        f.cx = Word(g, last + 5);
        f.cy = Word(g, last + 7);
    }
    const std::size_t prefix = header.FirstBlock();
    f.gif.reserve(prefix + (at - start) + 1);
    f.gif.assign(g.data, g.data + prefix);
    f.gif.insert(f.gif.end(), g.data + start, g.data + at);
    f.gif.push_back(0x3B);
    offset = at;
    return f;
}

std::size_t CountFrames(Span g, const Header& header) {
    std::size_t offset = header.FirstBlock(), n = 0;
    while (SkipFrame(g, offset)) ++n;
    return n;
}

std::vector<Frame> ExtractFrames(Span g, const Header& header) {
    std::vector<Frame> frames;
    std::size_t offset = header.FirstBlock();
    while (auto f = ExtractFrame(g, header, offset)) frames.push_back(std::move(*f));
    return frames;
}

}  // namespace cryptoctl::gif
