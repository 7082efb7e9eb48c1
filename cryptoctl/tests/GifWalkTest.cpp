// The GIF block walk: frames, delays and disposal taken from the blocks, a comment kept inside its
// frame, the frame cut ending at its image block, other versions not taken as GIF, truncated data
// ending the walk at the cut; and a fuzz run over truncations and mutations of every test GIF
// (under the sanitizers a read outside the input fails it).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "GifBlocks.h"
#include "GifTestUtil.h"

namespace {

using namespace cryptoctl::gif;
using giftest::Bytes;
using giftest::FrameSpec;

// The span only points into b, which must outlive it. A temporary lives until the end of the full
// expression, long enough for a call such as ReadHeader(Of(giftest::Gif(...))).
Span Of(const Bytes& b) { return Span{b.data(), b.size()}; }

// The delays are read by frame index, so a case needs as many of them as it has frames.
struct WalkCase {
    const char* why;
    Bytes gif;
    size_t frames;
    std::vector<uint32_t> delays;
};

std::vector<WalkCase> WalkCases() {
    FrameSpec plain;
    FrameSpec noControl;
    noControl.control = false;
    FrameSpec d3;
    d3.delay = 3;
    FrameSpec d5;
    d5.delay = 5;
    // A frame without a control extension has no delay of its own and is reported as 0xFFFFFFFF,
    // which the 16-bit delay field of a file cannot hold.
    return {
        {"one image", giftest::Gif(4, 4, {plain}), 1, {10}},
        {"three frames with their delays", giftest::Gif(4, 4, {d3, d5, plain}), 3, {3, 5, 10}},
        {"a frame without a graphic control extension", giftest::Gif(4, 4, {noControl, plain}), 2, {0xFFFFFFFFu, 10}},
        {"no trailer: the frames before the end", giftest::Gif(4, 4, {plain, d5}, false), 2, {10, 5}},
    };
}

TEST(GifWalkTest, FramesAndDelays) {
    for (const WalkCase& c : WalkCases()) {
        const auto header = ReadHeader(Of(c.gif));
        ASSERT_TRUE(header) << c.why;
        EXPECT_EQ(CountFrames(Of(c.gif), *header), c.frames) << c.why;
        const auto frames = ExtractFrames(Of(c.gif), *header);
        // Stops the test on a wrong count, since the loop below indexes the expected delays by
        // frame.
        ASSERT_EQ(frames.size(), c.frames) << c.why;
        for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].delay, c.delays[i]) << c.why << " frame " << i;
    }
}

TEST(GifWalkTest, HeaderTakesOnlyItsTwoVersions) {
    EXPECT_FALSE(ReadHeader(Of(giftest::Gif(4, 4, {FrameSpec{}}, true, "88a")))) << "another version";
    EXPECT_FALSE(ReadHeader(Of(Bytes{'G', 'I', 'F', '8', '9', 'a'}))) << "no logical screen descriptor";
    Bytes cutTable = giftest::Header(4, 4);
    // The signature and screen descriptor take 13 bytes and the table 12, so 20 bytes leave 7 of
    // the table's 12.
    cutTable.resize(20);
    EXPECT_FALSE(ReadHeader(Of(cutTable))) << "global table cut short";
    const auto h = ReadHeader(Of(giftest::Gif(7, 5, {FrameSpec{}}, true, "87a")));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->width, 7);
    EXPECT_EQ(h->height, 5);
    // The flags byte 0x81 has 1 in its low three bits, which means 2^(1+1) = 4 entries of 3 bytes
    // each.
    EXPECT_EQ(h->globalTableSize, 12u);
}

TEST(GifWalkTest, BlockKindsAndLengths) {
    const Bytes gif = giftest::Gif(4, 4, {FrameSpec{}});
    const Span s = Of(gif);
    // The first block follows 6 bytes of signature, 7 of screen descriptor and 12 of colour table,
    // at offset 25.
    size_t at = 13 + 12;
    EXPECT_EQ(BlockKindAt(s, at), kApplicationExt);
    // 14 is the introducer, the label, a size byte and 11 bytes of name; 5 is one sub-block of
    // three bytes with its size byte, and the terminator.
    EXPECT_EQ(BlockLengthAt(s, at), 14 + 5);
    ASSERT_TRUE(SkipBlock(s, at));
    EXPECT_EQ(BlockKindAt(s, at), kGraphicControlExt);
    // Introducer, label, size byte, four data bytes and terminator.
    EXPECT_EQ(BlockLengthAt(s, at), 8);
    ASSERT_TRUE(SkipBlock(s, at));
    EXPECT_EQ(BlockKindAt(s, at), kImageBlock);
    ASSERT_TRUE(SkipBlock(s, at));
    EXPECT_EQ(BlockKindAt(s, at), kTrailerBlock);
    EXPECT_EQ(BlockLengthAt(s, at), 1);
    ASSERT_TRUE(SkipBlock(s, at));
    // SkipBlock moves the offset itself, so after the trailer it stands exactly at the end. From
    // there the kind is unknown, the length is -1 and a further skip fails.
    EXPECT_EQ(at, gif.size());
    EXPECT_EQ(BlockKindAt(s, at), kUnknownBlock) << "past the end";
    EXPECT_EQ(BlockLengthAt(s, at), -1);
    EXPECT_FALSE(SkipBlock(s, at));
    const Bytes other{0x21, 0x77, 0};
    EXPECT_EQ(BlockKindAt(Of(other), 0), kUnknownBlock) << "unrecognised label";
}

TEST(GifWalkTest, CommentStaysInItsFrameAndTheCutEndsAtTheImage) {
    FrameSpec first;
    first.comment = true;
    first.delay = 7;
    first.disposal = 3;
    // An off-origin position with width and height unequal, so that exchanged coordinates or sizes
    // would be noticed.
    first.x = 1, first.y = 2, first.w = 2, first.h = 1;
    const Bytes gif = giftest::Gif(4, 4, {first, FrameSpec{}});
    const auto header = ReadHeader(Of(gif));
    ASSERT_TRUE(header);
    const auto frames = ExtractFrames(Of(gif), *header);
    ASSERT_EQ(frames.size(), 2u);
    const Bytes control = giftest::Frame(first);
    // Header, screen and table, then the frame's run exactly (control, comment, image), then ';'.
    Bytes expected(gif.begin(), gif.begin() + 25);
    // The application extension lies between the table and the first frame in the input, but it
    // belongs to no frame and so is absent from the expected cut.
    expected.insert(expected.end(), control.begin(), control.end());
    expected.push_back(0x3B);
    EXPECT_EQ(frames[0].gif, expected);
    EXPECT_EQ(frames[0].delay, 7u);
    EXPECT_EQ(frames[0].disposal, 3);
    EXPECT_EQ(frames[0].x, 1);
    EXPECT_EQ(frames[0].y, 2);
    EXPECT_EQ(frames[0].cx, 2);
    EXPECT_EQ(frames[0].cy, 1);
}

TEST(GifWalkTest, TruncatedDataEndsTheWalkAtTheCut) {
    FrameSpec big;
    // A clear code and a colour code for each pixel plus the end code make 801 codes of 3 bits, or
    // 301 bytes: one sub-block of 255 and one of 46.
    big.w = big.h = 20;  // 400 pixels: the image data spans several sub-blocks
    const Bytes whole = giftest::Gif(20, 20, {FrameSpec{}, big, FrameSpec{}});
    const auto header = ReadHeader(Of(whole));
    ASSERT_TRUE(header);
    ASSERT_EQ(CountFrames(Of(whole), *header), 3u);
    // Cut inside the second frame's image data: one frame is left.
    const Bytes first = giftest::Frame(FrameSpec{});
    // The second frame starts after 25 bytes of header and table, the 19-byte application
    // extension and the first frame.
    const size_t secondStart = 25 + 19 + first.size();
    // The three cuts fall in the first sub-block, in the second sub-block and, 4 bytes past the
    // 8-byte control extension, within the image descriptor.
    for (size_t cut : {secondStart + 30, secondStart + 300, secondStart + 8 + 4}) {
        const Bytes part(whole.begin(), whole.begin() + static_cast<long>(cut));
        std::unique_ptr<uint8_t[]> exact(new uint8_t[part.size()]);
        std::memcpy(exact.get(), part.data(), part.size());
        const Span s{exact.get(), part.size()};
        EXPECT_EQ(CountFrames(s, *header), 1u) << cut;
        EXPECT_EQ(ExtractFrames(s, *header).size(), 1u) << cut;
    }
}

// Every input of the walk, from an exact-size heap copy so that a read one byte past is caught.
void Walk(const uint8_t* data, size_t n) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(exact.get(), data, n);
    const Span s{exact.get(), n};
    const auto header = ReadHeader(s);
    if (!header) return;
    const size_t count = CountFrames(s, *header);
    const auto frames = ExtractFrames(s, *header);
    // Counting and extracting have to agree on damaged input too, not just on well-formed files.
    EXPECT_EQ(frames.size(), count);
    for (const Frame& f : frames) {
        // A cut is made of the header part and the frame's own run, both taken from the input,
        // plus one added trailer byte, so it can exceed the input by one at most.
        EXPECT_LE(f.gif.size(), n + 1);
        EXPECT_EQ(f.gif.back(), 0x3B);
    }
}

TEST(GifWalkTest, FuzzTruncationsAndMutations) {
    std::vector<Bytes> inputs;
    for (const WalkCase& c : WalkCases()) inputs.push_back(c.gif);
    FrameSpec commented;
    commented.comment = true;
    FrameSpec big;
    big.w = big.h = 20;
    // The cases above have no comment and no image data beyond one sub-block, so this input adds
    // both.
    inputs.push_back(giftest::Gif(20, 20, {commented, big, FrameSpec{}}));
    // The fixed seed makes each run try the same mutations, so a failure can be repeated.
    std::mt19937 rng(20131);
    for (const Bytes& input : inputs) {
        // Covers every prefix, from no bytes at all to the whole file.
        for (size_t n = 0; n <= input.size(); ++n) Walk(input.data(), n);
        for (int round = 0; round < 2000; ++round) {
            Bytes m = input;
            const int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; ++e) {
                const size_t at = rng() % m.size();
                // Either a random byte, one flipped bit, or an extreme value. In a sub-block's
                // size byte, 0x00 ends the chain early and 0xFF makes it reach up to 255 bytes on,
                // perhaps past the end.
                switch (rng() % 3) {
                    case 0: m[at] = static_cast<uint8_t>(rng()); break;
                    case 1: m[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                    default: m[at] = static_cast<uint8_t>(rng() % 2 ? 0xFF : 0x00); break;
                }
            }
            Walk(m.data(), m.size());
            // The same mutation is walked again at a random length from 0 to its full size, so
            // that damage and truncation also occur together.
            Walk(m.data(), rng() % (m.size() + 1));
        }
    }
}

}  // namespace
