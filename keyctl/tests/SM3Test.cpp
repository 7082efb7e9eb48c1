#include "keyctl/SM3.h"
#include "GmTestUtil.h"

#include <gtest/gtest.h>

#include <string>

using namespace keyctl_test;

namespace {

std::string Sm3(const unsigned char* p, size_t n) {
    sm3_context ctx;
    SM3Init(&ctx);
    SM3Update(&ctx, p, n);
    unsigned char d[32];
    SM3Final(&ctx, d);
    return ToHex(d, 32);
}

std::string Sm3(const std::string& s) { return Sm3(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

}  // namespace

TEST(SM3, StandardExamples) {
    EXPECT_EQ("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0", Sm3("abc"));
    std::string abcd;
    for (int i = 0; i < 16; ++i)
        abcd += "abcd";
    EXPECT_EQ("debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732", Sm3(abcd));
}

// Lengths around the block and padding edges (55, 56 and 64 need a second block in SM3Final).
TEST(SM3, AgreesWithOpenSsl) {
    for (size_t n : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 4097u}) {
        auto data = RandomBytes(n);
        EXPECT_EQ(OpenSslSm3(data.data(), n), Sm3(data.data(), n)) << n;
    }
}

TEST(SM3, PiecesEqualTheWhole) {
    auto data = RandomBytes(1000);
    const std::string whole = OpenSslSm3(data.data(), data.size());
    for (size_t piece : {1u, 63u, 64u, 65u, 7u}) {
        sm3_context ctx;
        SM3Init(&ctx);
        for (size_t at = 0; at < data.size(); at += piece)
            SM3Update(&ctx, data.data() + at, std::min(piece, data.size() - at));
        SM3Update(&ctx, nullptr, 0);
        unsigned char d[32];
        SM3Final(&ctx, d);
        EXPECT_EQ(whole, ToHex(d, 32)) << piece;
    }
}

// One context hashes one message after another: started again after its digest, or in the middle
// of a message, it answers for the new message only; one left unfinished is simply dropped.
TEST(SM3, ContextStartedAgain) {
    auto first = RandomBytes(200), second = RandomBytes(77);
    sm3_context ctx;
    unsigned char d[32];
    SM3Init(&ctx);
    SM3Update(&ctx, first.data(), first.size());
    SM3Final(&ctx, d);
    EXPECT_EQ(OpenSslSm3(first.data(), first.size()), ToHex(d, 32));
    SM3Init(&ctx);
    SM3Update(&ctx, second.data(), second.size());
    SM3Final(&ctx, d);
    EXPECT_EQ(OpenSslSm3(second.data(), second.size()), ToHex(d, 32));
    SM3Init(&ctx);
    SM3Update(&ctx, first.data(), 100);
    SM3Init(&ctx);
    SM3Update(&ctx, second.data(), second.size());
    SM3Final(&ctx, d);
    EXPECT_EQ(OpenSslSm3(second.data(), second.size()), ToHex(d, 32));
    sm3_context dropped;
    SM3Init(&dropped);
    SM3Update(&dropped, first.data(), first.size());
}
