// The block walk of GIF data for the animated picture: a pure function over a byte span that
// tells each block's kind and length, skips blocks and frames, and cuts one frame out as a
// complete one-frame GIF (header, logical screen descriptor and global colour table, the frame's
// run of blocks, a trailer). Every read stays inside the span: a block that would end past it is
// malformed, and a walk over truncated data ends at the cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace cryptoctl::gif {

enum BlockKind {
    kUnknownBlock = 0,
    kApplicationExt = 1,
    kCommentExt = 2,
    kGraphicControlExt = 3,
    kPlainTextExt = 4,
    kImageBlock = 5,
    kTrailerBlock = 6,
};

struct Span {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// What the header says: only "GIF87a" and "GIF89a" with a whole logical screen descriptor (and its
// global colour table) count as GIF data.
struct Header {
    int width = 0;
    int height = 0;
    std::size_t globalTableSize = 0;  // bytes, 0 without a global colour table
    std::size_t FirstBlock() const { return 13 + globalTableSize; }
};
std::optional<Header> ReadHeader(Span gif);

BlockKind BlockKindAt(Span gif, std::size_t offset);
// -1 for an unrecognised block; 0 when a sub-block run is malformed or cut short.
std::int64_t BlockLengthAt(Span gif, std::size_t offset);
// False when the length is below 1 or the block would end past the data.
bool SkipBlock(Span gif, std::size_t& offset);
bool SkipFrame(Span gif, std::size_t& offset);

// One frame cut out of the data. delay is in hundredths of a second, 0xFFFFFFFF without a
// graphic control extension (disposal 0 then); offset and size come from the image descriptor.
struct Frame {
    std::vector<std::uint8_t> gif;  // a complete one-frame GIF
    std::uint32_t delay = 0xFFFFFFFFu;
    int disposal = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
};
std::optional<Frame> ExtractFrame(Span gif, const Header& header, std::size_t& offset);

// Frames that the walk finds from the first block on (SkipFrame until it fails).
std::size_t CountFrames(Span gif, const Header& header);
std::vector<Frame> ExtractFrames(Span gif, const Header& header);

}  // namespace cryptoctl::gif
