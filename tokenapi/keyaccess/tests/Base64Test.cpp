/*
 * Checks the Base64 encoder and decoder through their two-call form: a null output asks for the
 * length, and a second call fills the buffer. The Encode and Decode helpers make both calls and
 * compare the two lengths, so tests that use them also check the counting. Results are held
 * against fixed strings, OpenSSL's encoder, a table of irregular texts and randomly damaged input.
 */
#include "tokenapi/keyaccess/Base64.h"
#include "TestHex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

using namespace keyaccess_test;

namespace {

std::string Encode(const std::vector<unsigned char>& data) {
    long n = 0;
    EXPECT_EQ(0, Base64Encode(data.data(), static_cast<long>(data.size()), nullptr, &n));
    std::string text(static_cast<size_t>(n), '\0');
    // The filling call must succeed although m comes in as 0, so the incoming length is not taken
    // as the room in the buffer.
    long m = 0;
    EXPECT_EQ(0, Base64Encode(data.data(), static_cast<long>(data.size()), text.data(), &m));
    EXPECT_EQ(n, m);
    return text;
}

std::vector<unsigned char> Decode(const std::string& text) {
    // Starting at -5 tells a real count of 0, as for "=QUJD", from a length that was not written.
    long n = -5;
    EXPECT_EQ(0, Base64Decode(text.data(), static_cast<long>(text.size()), nullptr, &n));
    // The extra 0xEE byte detects a write past the count. It also keeps data() non-null when n is
    // 0, so the second call is not just another length query.
    std::vector<unsigned char> out(static_cast<size_t>(n) + 1, 0xEE);
    long m = -5;
    EXPECT_EQ(0, Base64Decode(text.data(), static_cast<long>(text.size()), out.data(), &m));
    EXPECT_EQ(n, m);
    EXPECT_EQ(0xEE, out[static_cast<size_t>(n)]) << "wrote past the counted length";
    out.resize(static_cast<size_t>(m));
    return out;
}

std::string OpenSslEncode(const std::vector<unsigned char>& data) {
    // Four characters for each started group of three bytes, plus the terminator EVP_EncodeBlock
    // writes: 4 bytes need 4 * 2 + 1 = 9.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::vector<unsigned char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Base64, EncodeShortGroups) {
    EXPECT_EQ("QQ==", Encode(Bytes("A")));
    EXPECT_EQ("QUI=", Encode(Bytes("AB")));
    EXPECT_EQ("QUJD", Encode(Bytes("ABC")));
    EXPECT_EQ("QUJDRA==", Encode(Bytes("ABCD")));
}

TEST(Base64, AgreesWithOpenSslBothWays) {
    // Steps of 7 pass through all three group remainders: 1, 8 and 15 leave 1, 2 and 0. Length 0
    // is left out because the encoder refuses it.
    for (size_t n = 1; n < 200; n += 7) {
        auto data = RandomBytes(n);
        std::string text = Encode(data);
        EXPECT_EQ(OpenSslEncode(data), text);
        EXPECT_EQ(data, Decode(text));
    }
}

TEST(Base64, RefusesMissingArguments) {
    unsigned char b[4] = {1, 2, 3, 4};
    char t[8];
    // Stays 77 through the refused calls, which shows that a refusal does not touch the length.
    long n = 77;
    EXPECT_EQ(-1, Base64Encode(nullptr, 4, t, &n));
    EXPECT_EQ(-1, Base64Encode(b, 0, t, &n));
    EXPECT_EQ(-1, Base64Encode(b, -3, t, &n));
    EXPECT_EQ(-1, Base64Encode(b, 4, t, nullptr));
    EXPECT_EQ(-1, Base64Decode(nullptr, 4, b, &n));
    EXPECT_EQ(-1, Base64Decode("QUJD", 0, b, &n));
    EXPECT_EQ(-1, Base64Decode("QUJD", 4, b, nullptr));
    EXPECT_EQ(77, n);
}

struct DecodeCase {
    const char* text;
    const char* expect;  // hex
};

// Lets GoogleTest name a failing case by its text instead of dumping the struct's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Base64DecodeCases : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64DecodeCases, Decodes) {
    EXPECT_EQ(GetParam().expect, ToHex(Decode(GetParam().text)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Base64DecodeCases,
    ::testing::Values(
        DecodeCase{"QUJD", "414243"},
        DecodeCase{"QUI=", "4142"},
        DecodeCase{"QQ==", "41"},
        DecodeCase{"QUJDR", "414243"},           // five symbols, no pad: the fifth is dropped
        DecodeCase{"QUJDRA", "414243"},          // an open group without "=" gives nothing
        DecodeCase{"QUJDR=", "414243"},          // one dangling symbol before "=" invents no byte
        DecodeCase{"QQ==QUJD", "41"},            // the first "=" ends the text
        DecodeCase{"Q U\r\nJ\tD", "414243"},     // anything outside the alphabet is skipped
        DecodeCase{"=QUJD", ""},
        DecodeCase{"!!!!", ""}));

TEST(Base64, LineBreaksEvery64Characters) {
    auto data = RandomBytes(300);
    std::string flat = Encode(data);
    std::string wrapped;
    // 300 bytes encode to 400 characters: six lines of 64 and one of 16, each followed by a break,
    // the last one too.
    for (size_t i = 0; i < flat.size(); i += 64)
        wrapped += flat.substr(i, 64) + "\r\n";
    EXPECT_EQ(data, Decode(wrapped));
}

// Decoding never writes more than it counts, whatever the text.
TEST(Base64, DecodeMutationsStayInCount) {
    // The fixed seed repeats the same texts on every run, so a failure can be reproduced.
    std::mt19937 rng(6);
    std::string base = Encode(RandomBytes(90));
    // Mixes valid symbols, padding, whitespace and bytes above 0x7F; sizeof - 1 below keeps the
    // terminator out of the choice.
    const char alphabet[] = "AZaz09+/=\n -%\x80\xff";
    for (int round = 0; round < 2000; ++round) {
        std::string text = base.substr(0, rng() % (base.size() + 1));
        for (int k = rng() % 4; k > 0 && !text.empty(); --k)
            text[rng() % text.size()] = alphabet[rng() % (sizeof alphabet - 1)];
        // A cut to length 0 is skipped because the decoder answers -1 for it.
        if (text.empty())
            continue;
        long n = 0;
        ASSERT_EQ(0, Base64Decode(text.data(), static_cast<long>(text.size()), nullptr, &n));
        std::vector<unsigned char> out(static_cast<size_t>(n));  // exact size: ASan sees any overrun
        long m = 0;
        ASSERT_EQ(0, Base64Decode(text.data(), static_cast<long>(text.size()), out.data(), &m));
        ASSERT_EQ(n, m);
        // Four symbols carry at most three bytes, so 8 characters can give no more than 6.
        ASSERT_LE(m, static_cast<long>(text.size()) * 3 / 4);
    }
}
