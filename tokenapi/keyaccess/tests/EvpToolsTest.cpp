/*
 * Tests the container that packs a system key, a parameter and encrypted data behind a
 * 30-character header and splits them again. The setters fill the three parts, Encode builds the
 * packed form, and Decode restores the parts from it; the getters report lengths or copy bytes.
 * Besides the round trip, the tests feed missing parts, bad headers, truncations and random header
 * damage, and check both what is refused and which parts stay set.
 */
#include "tokenapi/keyaccess/EvpTools.h"
#include "TestHex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

using namespace keyaccess_test;

namespace {

// Asks for the length first, then copies. If there is no packed form the getter leaves n at 0 and
// the result is empty.
std::vector<unsigned char> Packed(const CEvpTools& evp) {
    long n = 0;
    evp.GetEvpDer(nullptr, &n);
    std::vector<unsigned char> out(static_cast<size_t>(n));
    evp.GetEvpDer(out.data(), &n);
    return out;
}

// Takes the getter as a member pointer so that one helper serves all three parts; a part that is
// not set comes back empty.
template <typename Getter>
std::vector<unsigned char> Part(const CEvpTools& evp, Getter get) {
    long n = 0;
    (evp.*get)(nullptr, &n);
    std::vector<unsigned char> out(static_cast<size_t>(n));
    (evp.*get)(out.data(), &n);
    return out;
}

// The initialisers run for each object, so two Parts differ in their random key and data but share
// the parameter "1234".
struct Parts {
    std::vector<unsigned char> key = RandomBytes(1024), param = {'1', '2', '3', '4'}, data = RandomBytes(48);
};

std::vector<unsigned char> Pack(const Parts& p) {
    CEvpTools evp;
    EXPECT_EQ(0, evp.SetSysKey(p.key.data(), static_cast<long>(p.key.size())));
    EXPECT_EQ(0, evp.SetParam(p.param.data(), static_cast<long>(p.param.size())));
    EXPECT_EQ(0, evp.SetEncData(p.data.data(), static_cast<long>(p.data.size())));
    // Encode comes after all three setters: it returns -1 while a part is missing.
    EXPECT_EQ(0, evp.Encode());
    return Packed(evp);
}

}  // namespace

TEST(EvpTools, PacksHeaderAndPartsAndUnpacksThem) {
    Parts p;
    auto packed = Pack(p);
    // 30 header bytes + 1024 + 4 + 48. The parts therefore start at offsets 30, 1054 and 1058.
    ASSERT_EQ(1106u, packed.size());
    // Three decimal lengths, each right-aligned with spaces in a field of ten characters.
    EXPECT_EQ("      1024         4        48", std::string(packed.begin(), packed.begin() + 30));
    EXPECT_TRUE(std::equal(p.key.begin(), p.key.end(), packed.begin() + 30));
    EXPECT_TRUE(std::equal(p.param.begin(), p.param.end(), packed.begin() + 1054));
    EXPECT_TRUE(std::equal(p.data.begin(), p.data.end(), packed.begin() + 1058));

    CEvpTools evp;
    ASSERT_EQ(0, evp.Decode(packed.data(), static_cast<long>(packed.size())));
    EXPECT_EQ(p.key, Part(evp, &CEvpTools::GetSysKey));
    EXPECT_EQ(p.param, Part(evp, &CEvpTools::GetParam));
    EXPECT_EQ(p.data, Part(evp, &CEvpTools::GetEncData));
    EXPECT_EQ(packed, Packed(evp));
}

TEST(EvpTools, GettersOfAbsentPartsWriteNothing) {
    CEvpTools evp;
    unsigned char buffer[4] = {9, 9, 9, 9};
    // A marker value: a getter for an absent part has to leave the length as well as the buffer
    // alone.
    long n = 123;
    evp.GetSysKey(buffer, &n);
    evp.GetEvpDer(buffer, &n);
    EXPECT_EQ(123, n);
    EXPECT_EQ(9, buffer[0]);
    unsigned char two[2] = {1, 2};
    ASSERT_EQ(0, evp.SetParam(two, 2));
    evp.GetParam(nullptr, &n);  // length only
    EXPECT_EQ(2, n);
    evp.GetParam(buffer, nullptr);  // no length pointer: nothing
    EXPECT_EQ(9, buffer[0]);
    EXPECT_EQ(-1, evp.Encode());  // parts 1 and 3 missing
    // The failed Encode above must not have left a packed form, so the length stays 55.
    n = 55;
    evp.GetEvpDer(nullptr, &n);
    EXPECT_EQ(55, n);
}

TEST(EvpTools, SettersRefuseEmptyInput) {
    CEvpTools evp;
    unsigned char b = 1;
    EXPECT_EQ(-1, evp.SetSysKey(nullptr, 1));
    EXPECT_EQ(-1, evp.SetParam(&b, 0));
    EXPECT_EQ(-1, evp.SetEncData(&b, -4));
    EXPECT_EQ(-1, evp.Decode(nullptr, 30));
    EXPECT_EQ(-1, evp.Decode(&b, 0));
}

// One refused header, with the parts that are still expected to be set once Decode has failed.
struct BadHeader {
    const char* header;
    bool part1Set;
    bool part2Set;
};

void PrintTo(const BadHeader& c, std::ostream* os) { *os << '"' << c.header << '"'; }

class EvpToolsBadHeaders : public ::testing::TestWithParam<BadHeader> {};

// Parts set before the failing one stay set; nothing is read past the bytes given.
TEST_P(EvpToolsBadHeaders, DecodeRefuses) {
    // Each header is followed by eight bytes of content, so the lengths in the table are to be
    // judged against 8.
    std::string text = std::string(GetParam().header) + "ABCDEFGH";
    std::vector<unsigned char> exact(text.begin(), text.end());  // exact size: ASan sees overruns
    CEvpTools evp;
    EXPECT_EQ(-1, evp.Decode(exact.data(), static_cast<long>(exact.size())));
    // The getter writes n just when the part is set, so a value other than -7 means the part is
    // present.
    long n = -7;
    evp.GetSysKey(nullptr, &n);
    EXPECT_EQ(GetParam().part1Set, n != -7);
    n = -7;
    evp.GetParam(nullptr, &n);
    EXPECT_EQ(GetParam().part2Set, n != -7);
    n = -7;
    evp.GetEncData(nullptr, &n);
    EXPECT_EQ(-7, n);
    n = 0;
    evp.GetEvpDer(nullptr, &n);
    EXPECT_EQ(static_cast<long>(exact.size()), n);  // the input is kept as the packed form
}

// Parts are taken in order. With 2, 2 and 5, nine bytes are wanted where eight exist: the first
// two parts fit and stay set, the third fails. With 2 and 7 the second already overruns. The last
// entry has 20 header characters, which with the eight content bytes makes 28, under the 30
// needed.
INSTANTIATE_TEST_SUITE_P(
    Table, EvpToolsBadHeaders,
    ::testing::Values(
        BadHeader{"         2         0         4", true, false},   // part 2 reads zero
        BadHeader{"         0         2         4", false, false},
        BadHeader{"        -1         2         4", false, false},
        BadHeader{"       abc         2         4", false, false},
        BadHeader{"         9         1         1", false, false},  // part 1 runs past the end
        BadHeader{"         2         7         1", true, false},   // part 2 runs past the end
        BadHeader{"         2         2         5", true, true},    // part 3 runs past the end
        BadHeader{"9999999999         1         1", false, false},
        BadHeader{"         1         1", false, false}));          // header shorter than 30

TEST(EvpTools, DecodeTruncationsAndMutations) {
    Parts p;
    p.key = RandomBytes(40);
    auto packed = Pack(p);
    // Each proper prefix of the 122 bytes (30 + 40 + 4 + 48) must fail, whether the cut falls in
    // the header or in a part.
    for (size_t len = 1; len < packed.size(); ++len) {
        std::vector<unsigned char> cut(packed.begin(), packed.begin() + static_cast<long>(len));
        CEvpTools evp;
        EXPECT_EQ(-1, evp.Decode(cut.data(), static_cast<long>(cut.size()))) << len;
    }
    std::mt19937 rng(110);
    // Characters that change how a decimal field reads: blanks, digits, signs, a zero byte and
    // plain garbage.
    const unsigned char interesting[] = {' ', '0', '9', '-', '+', 0, 0xFF, 'x'};
    for (int round = 0; round < 3000; ++round) {
        auto m = packed;
        for (int k = 1 + rng() % 3; k > 0; --k)
            m[rng() % 30] = interesting[rng() % sizeof interesting];
        // Keeps between 0 and all of the bytes, so header damage and truncation occur together.
        m.resize(rng() % (m.size() + 1));
        if (m.empty())
            continue;
        CEvpTools evp;
        int rc = evp.Decode(m.data(), static_cast<long>(m.size()));
        // Damage may still leave a readable header, so success is allowed, but then the header and
        // the three parts must fit in the input.
        if (rc == 0) {
            long a = 0, b = 0, c = 0;
            evp.GetSysKey(nullptr, &a);
            evp.GetParam(nullptr, &b);
            evp.GetEncData(nullptr, &c);
            EXPECT_LE(30 + a + b + c, static_cast<long>(m.size()));
        }
    }
}
