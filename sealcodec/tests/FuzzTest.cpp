// Truncations and mutations of valid inputs for every decoder; run under the sanitizers, a read
// outside the input or a crash fails the run.
#include "DerBuild.h"
#include "sealcodec/C_QOR_Base64.h"
#include "sealcodec/C_QOR_Seal.h"
#include "sealcodec/C_QOR_SealSign.h"
#include "sealcodec/QOR_Helpers.h"
#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

using namespace sealtest;

namespace {

// Takes valid seals, signatures, single elements and Base64 text, cuts or alters them, and checks
// that the decoders answer only with their known codes. Truncations and Mutations know nothing of
// the format: they produce variants and pass each one to a callable as an exact-size heap block.
// DecodeSeal and DecodeSignature are the callables for whole structures; they decode, then use the
// object further whatever the result was. Every random generator has a fixed seed, so a failing
// round comes up again on the next run.
Bytes Fixture(const char* name)
{
    std::string s = vort::test::ReadFileBytes(vort::test::SharedFixture(name));
    return Bytes(s.begin(), s.end());
}

// Exact-size heap copy, so that a read one byte past the input is caught.
std::unique_ptr<unsigned char[]> Exact(const unsigned char* p, size_t n)
{
    std::unique_ptr<unsigned char[]> copy(new unsigned char[n ? n : 1]);
    // An empty Bytes may give a null data pointer, which must not go to memcpy even with length 0.
    if (n) memcpy(copy.get(), p, n);
    return copy;
}

// Decodes one variant as a seal and then uses the object further, even after a failure, since a
// half-filled object must also be handled. The decode result is returned so that a caller can
// require 0 for an intact file.
long DecodeSeal(const unsigned char* der, size_t n)
{
    C_QOR_Seal seal;
    seal.Ses_SetEncode(const_cast<unsigned char*>(der), static_cast<long>(n));
    long rc = seal.Ses_Decode();
    EXPECT_TRUE(rc == 0 || rc == -1 || rc == -5) << rc;
    long len = 0;
    // The first call, with a null buffer, only asks for the length; the second one fills a buffer
    // of just that size. The info element lies inside the input, so it cannot be longer than n.
    if (seal.Ses_GetSealInfoDerFromAns1(nullptr, &len) == 0) {
        EXPECT_LE(len, static_cast<long>(n));
        std::unique_ptr<unsigned char[]> out(new unsigned char[static_cast<size_t>(len)]);
        EXPECT_EQ(seal.Ses_GetSealInfoDerFromAns1(out.get(), &len), 0);
    }
    // Whatever was decoded can be encoded again or refused, never more.
    long enc = seal.Ses_Encode();
    EXPECT_TRUE(enc == 0 || enc == -1 || enc == -5) << enc;
    return rc;
}

// Does for a signature what DecodeSeal does for a seal, but instead of encoding again it decodes
// the extracted to-be-signed element a second time on its own.
long DecodeSignature(const unsigned char* der, size_t n)
{
    C_QOR_SealSign sign;
    sign.SetEncode(const_cast<unsigned char*>(der), static_cast<long>(n));
    long rc = sign.Decode();
    EXPECT_TRUE(rc == 0 || rc == -1 || rc == -5) << rc;
    long len = 0;
    if (sign.GetSignDerFromAns1(nullptr, &len) == 0) {
        EXPECT_LE(len, static_cast<long>(n));
        std::unique_ptr<unsigned char[]> out(new unsigned char[static_cast<size_t>(len)]);
        EXPECT_EQ(sign.GetSignDerFromAns1(out.get(), &len), 0);
        // The to-be-signed element on its own, from an exact-size copy.
        auto tbs = Exact(out.get(), static_cast<size_t>(len));
        C_QOR_SealSign other;
        // info points into other, so other has to live until DecodeSignInfo has returned.
        _tagDATA_SIGNINFO* info = &other.GetSealSignStruct()->toSign;
        long r2 = other.DecodeSignInfo(info, len, tbs.get());
        // Input is always present here, so -5 is not among the accepted codes.
        EXPECT_TRUE(r2 == 0 || r2 == -1) << r2;
    }
    return rc;
}

// Calls decode for each length from 0 up to and including the full size, so N bytes give N + 1
// calls. The intact input comes last, and the sample seal test relies on that order.
template <typename Decode>
void Truncations(const Bytes& input, Decode decode)
{
    for (size_t n = 0; n <= input.size(); ++n) {
        auto cut = Exact(input.data(), n);
        decode(cut.get(), n);
    }
}

// Each round starts from a fresh copy of input, changes one to three bytes and sometimes shortens
// the result. The same seed and input give the same variants, so another seed is needed to reach
// others.
template <typename Decode>
void Mutations(const Bytes& input, Decode decode, unsigned seed, int rounds)
{
    if (input.empty()) return;  // nothing to mutate
    std::mt19937 rng(seed);
    // Header bytes are where a mutation changes the structure; aim most mutations at the first
    // bytes and at random places, with values that change tags and length forms.
    const unsigned char values[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x06, 0x0C, 0x16, 0x17, 0x18, 0x30,
                                    0x7F, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0xA0, 0xFF};
    for (int round = 0; round < rounds; ++round) {
        Bytes m = input;
        int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            // Half of the positions fall in the first 128 bytes, the rest anywhere. min keeps the
            // index in range when the input is shorter than that.
            size_t pos = (rng() % 2) ? rng() % std::min<size_t>(m.size(), 128) : rng() % m.size();
            m[pos] = (rng() % 2) ? values[rng() % sizeof values] : static_cast<unsigned char>(rng());
        }
        // About one variant in four is also cut, to a length from 0 to one less than the full
        // size. The modulus needs a size above zero, which the early return for empty input
        // guarantees.
        if (rng() % 4 == 0) m.resize(rng() % m.size());
        auto copy = Exact(m.data(), m.size());
        decode(copy.get(), m.size());
    }
}

// Builds a signature around the given seal with the library's own encoder. Hash, time stamp and
// signature are mostly zero bytes, since only their lengths and places in the structure matter for
// these tests.
Bytes OwnSignature(const Bytes& seal)
{
    C_QOR_SealSign s;
    _tagSES_DATETIME t{2020, 1, 2, 3, 4, 5};
    s.SetCreateTime(&t);
    unsigned char hash[32] = {1};
    s.SetHash(hash, 32);
    // 19 is the number of characters in the identifier text, without its terminator.
    s.SetSignAlgo(reinterpret_cast<unsigned char*>(const_cast<char*>("1.2.156.10197.1.501")), 19);
    s.SetVerison(1);
    s.SetSealObject(const_cast<unsigned char*>(seal.data()), static_cast<long>(seal.size()));
    s.SetPropertyInfo(reinterpret_cast<unsigned char*>(const_cast<char*>("p")), 1);
    unsigned char stamp[40] = {0x30};
    s.SetTimeStamp(stamp, 40);
    unsigned char sig[64] = {2};
    s.SetSignData(sig, 64);
    EXPECT_EQ(s.Encode(), 0);
    long n = 0;
    unsigned char* p = s.GetEncode(&n);
    // The bytes are copied while s, which handed out the pointer, still exists.
    return Bytes(p, p + n);
}

// A small seal with extension entries, so that mutations reach every part quickly.
Bytes SmallSeal()
{
    // The same time element serves for all three date fields. The two extension entries differ on
    // purpose: one has a TRUE flag and a one-byte value, the other FALSE and an empty value.
    Bytes date = Utc("200101000000Z");
    Bytes info = Seq({Seq({Ia5("ES"), Int(1), Ia5("V")}), Ia5("id"),
                      Seq({Int(1), Tlv(0x0C, Str(u8"章")), Seq({Octets({1, 2}), Octets({3})}), date, date, date}),
                      Seq({Ia5("PNG"), Octets({9, 9}), Int(4), Int(4)}),
                      Seq({Seq({Tlv(0x06, {0x2A, 0x03}), Tlv(0x01, {0xFF}), Octets({5})}),
                           Seq({Tlv(0x06, {0x2A, 0x04}), Tlv(0x01, {0x00}), Octets({})})})});
    return Seq({info, Seq({Octets({7}), Sm2Sm3Oid(), Bits({8, 8})})});
}

TEST(Fuzz, SealTruncations)
{
    Truncations(SmallSeal(), DecodeSeal);
}

TEST(Fuzz, SealMutations)
{
    Mutations(SmallSeal(), DecodeSeal, 3, 20000);
}

TEST(Fuzz, SampleSealTruncationsAndMutations)
{
    VORT_REQUIRE_SAMPLE("seals/UserV1.esl");
    VORT_REQUIRE_SAMPLE("seals/UserV4.esl");
    Bytes v1 = Fixture("seals/UserV1.esl");
    long whole = 0;
    // whole is overwritten by every call. After the last one, with nothing cut off, it holds the
    // result for the complete file, which must be 0.
    Truncations(v1, [&](const unsigned char* p, size_t n) { whole = DecodeSeal(p, n); });
    EXPECT_EQ(whole, 0);
    Truncations(Fixture("seals/UserV4.esl"), DecodeSeal);
    Mutations(v1, DecodeSeal, 1, 1500);
    Mutations(Fixture("seals/UserV4.esl"), DecodeSeal, 2, 500);
}

TEST(Fuzz, SignatureTruncationsAndMutations)
{
    Bytes own = OwnSignature(SmallSeal());
    Truncations(own, DecodeSignature);
    Mutations(own, DecodeSignature, 5, 20000);
}

TEST(Fuzz, SampleSignatureTruncationsAndMutations)
{
    VORT_REQUIRE_SAMPLE("seals/SignedValueV4.dat");
    Bytes signed4 = Fixture("seals/SignedValueV4.dat");
    Truncations(signed4, DecodeSignature);
    Mutations(signed4, DecodeSignature, 4, 1000);
}

// The loops themselves: an empty or missing input is nothing to cut or mutate.
TEST(Fuzz, EmptyInputIsNothingToDo)
{
    int calls = 0;
    auto count = [&](const unsigned char*, size_t n) { ++calls; EXPECT_EQ(n, 0u); };
    Truncations(Bytes{}, count);
    // The loop over lengths includes 0 and so runs once for empty input, while Mutations returns
    // before its first round and adds no call.
    EXPECT_EQ(calls, 1);  // the empty input itself
    Mutations(Bytes{}, count, 7, 100);
    EXPECT_EQ(calls, 1);
}

TEST(Fuzz, ElementDecoders)
{
    // The samples cover short and odd forms: an INTEGER with a padding zero, a BIT STRING with
    // seven unused bits, and times with Z, a short offset and a negative offset.
    Bytes samples[] = {Int(5), Tlv(0x02, {0x00, 0x80, 0x01}), Tlv(0x01, {0xFF}), Octets({1, 2, 3}),
                       Ia5("text"), Bits({0xF0}), Tlv(0x03, {0x07, 0xFF, 0x80}), Sm2Sm3Oid(),
                       Utc("160615102030Z"), Tlv(0x18, Str("20160615102030+08")), Utc("160615102030-0500")};
    std::mt19937 rng(6);
    for (const Bytes& s : samples) {
        for (int round = 0; round < 3000; ++round) {
            Bytes m = s;
            // Round 0 leaves the sample intact, so the valid form is also read by every decoder.
            if (round > 0) {
                m[rng() % m.size()] = static_cast<unsigned char>(rng());
                if (rng() % 3 == 0) m.resize(rng() % m.size());
            }
            auto p = Exact(m.data(), m.size());
            long n = static_cast<long>(m.size()), v = 0, bits = 0;
            // b passes through several decoders with no free in between, so a later one can meet a
            // buffer left by an earlier one. It must start as null for the first.
            buffer_struct* b = nullptr;
            _tagSES_DATETIME st{};
            datetime_struct dt{};
            // Every decoder gets every variant whatever its tag, so most calls also test the
            // refusal of a wrong type. The results are ignored.
            DecodeInteger(p.get(), n, &v);
            DecodeIntegerBytes(p.get(), n, &b);
            DecodeBoolean(p.get(), n, &v);
            DecodeOctetString(p.get(), n, &b);
            DecodeIA5String(p.get(), n, &b);
            DecodeBitString(p.get(), n, &b, &bits);
            DecodeBitFlags(p.get(), n, &v, &bits);
            DecodeOidText(p.get(), n, &b);
            DecodeSesTime(p.get(), n, &st);
            DecodeTime(p.get(), n, &dt);
            BufferFree(b);
        }
    }
}

// Every cut of an element gives -1 from its decoder (an empty input is 0 and reads nothing), so
// that a reader that goes past a cut fails in a plain build as well as under the sanitizers.
TEST(Fuzz, ElementDecoderCutsGiveTheirCode)
{
    using Reader = std::function<long(const unsigned char*, long)>;
    struct Case {
        const char* name;
        Bytes whole;
        Reader read;
    };
    // The lambdas in the table capture these by reference, so they have to be declared before it
    // and outlive it.
    buffer_struct* b = nullptr;
    long v = 0, bits = 0;
    datetime_struct dt{};
    _tagSES_DATETIME st{};
    // 300 content bytes need the long length form 04 82 01 2C, so some cuts fall between the
    // length bytes themselves.
    Bytes longOctets = Octets(Bytes(300, 0x42));
    const Case cases[] = {
        {"INTEGER", Tlv(0x02, {0x01, 0x02, 0x03}), [&](const unsigned char* p, long n) { return DecodeInteger(p, n, &v); }},
        {"INTEGER bytes", Tlv(0x02, {0x00, 0x80, 0x01}),
         [&](const unsigned char* p, long n) { return DecodeIntegerBytes(p, n, &b); }},
        {"BOOLEAN", Tlv(0x01, {0xFF}), [&](const unsigned char* p, long n) { return DecodeBoolean(p, n, &v); }},
        {"OCTET STRING, long form", longOctets,
         [&](const unsigned char* p, long n) { return DecodeOctetString(p, n, &b); }},
        {"IA5String", Ia5("text"), [&](const unsigned char* p, long n) { return DecodeIA5String(p, n, &b); }},
        {"BIT STRING", Tlv(0x03, {0x07, 0xFF, 0x80}),
         [&](const unsigned char* p, long n) { return DecodeBitString(p, n, &b, &bits); }},
        {"OID", Sm2Sm3Oid(), [&](const unsigned char* p, long n) { return DecodeOidText(p, n, &b); }},
        {"UTCTime", Utc("160615102030Z"), [&](const unsigned char* p, long n) { return DecodeTime(p, n, &dt); }},
        {"seal time", Utc("160615102030Z"), [&](const unsigned char* p, long n) { return DecodeSesTime(p, n, &st); }},
    };
    for (const Case& c : cases) {
        for (size_t n = 0; n <= c.whole.size(); ++n) {
            auto cut = Exact(c.whole.data(), n);
            // For 02 03 01 02 03 this means 0 at length 0, -1 at lengths 1 to 4, and 0 again at
            // the full 5.
            const long want = n == 0 ? 0 : n < c.whole.size() ? -1 : 0;
            EXPECT_EQ(c.read(cut.get(), static_cast<long>(n)), want) << c.name << ", cut at " << n;
            BufferFree(b);
            // Without this reset the next cut would start with a pointer to freed memory. For
            // readers that do not fill b, BufferFree simply gets null.
            b = nullptr;
        }
    }
}

TEST(Fuzz, Base64Text)
{
    C_QOR_Base64 b64;
    std::mt19937 rng(7);
    // Besides the Base64 characters there are line breaks, blanks and two characters that do not
    // belong to the alphabet, so both accepted and refused texts turn up.
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=>\r\n \t*";
    for (int round = 0; round < 5000; ++round) {
        std::string text(rng() % 300, 'A');
        // The minus 1 leaves out the array's terminator. B2D gets no length, so a zero inside the
        // text would end it early.
        for (char& c : text) c = alphabet[rng() % (sizeof alphabet - 1)];
        long n = 0;
        // The first call only asks for the size. Refused texts are skipped, as there is nothing to
        // decode.
        if (b64.B2D(text.data(), nullptr, &n) != 0) continue;
        std::unique_ptr<unsigned char[]> out(new unsigned char[static_cast<size_t>(n) + 1]);
        EXPECT_EQ(b64.B2D(text.data(), out.get(), &n), 0);
        // Four characters give at most three bytes. The extra 3 allows for rounding: 10 characters
        // give 30 / 4 = 7, so the limit is 10.
        EXPECT_LE(n, static_cast<long>(text.size()) * 3 / 4 + 3);
    }
}

}  // namespace
