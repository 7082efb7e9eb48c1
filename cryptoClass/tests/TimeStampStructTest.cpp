// DER pieces of a time stamp: GeneralizedTime, PKIStatusInfo, TSTInfo, message imprints and
// requests, with known encodings, round trips, OpenSSL-made requests and damaged inputs.
#include "cryptoClass/TSPClient.h"
#include "cryptoClass/TimeStamp.h"
#include "cryptoClass/TimeStampCode.h"

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the expected UTC FILETIME from calendar fields. The fields must form a real date and
// time, because the conversion's result is not checked. The unset day of the week is ignored by
// SystemTimeToFileTime. A FILETIME counts 100 ns units, so ms = 500 adds 5,000,000 units.
FILETIME At(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    st.wSecond = static_cast<WORD>(s);
    st.wMilliseconds = static_cast<WORD>(ms);
    FILETIME f;
    SystemTimeToFileTime(&st, &f);
    return f;
}

bool Same(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// Wraps the text in tag 0x18 and a one-byte length, so the text must stay under 128 characters;
// "20240305130709Z" has 15 and becomes 18 0F plus its characters. The text itself is not checked,
// which lets the tests build malformed times with a correct header.
Bytes Gen(const std::string& text) {
    Bytes b = {0x18, static_cast<uint8_t>(text.size())};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

TEST(TSPGeneralTime, EncodesAndReadsFourDigitYears) {
    CTSPGeneralTime g;
    FILETIME t = At(2024, 3, 5, 13, 7, 9);
    ASSERT_EQ(1, g.Encode(&t));
    Bytes want = Gen("20240305130709Z");
    ASSERT_EQ(Bytes(g.m_pbEncoded, g.m_pbEncoded + g.m_dwEncodedLen), want);
    FILETIME back{};
    // The input is the object's own output buffer, so Decode must not release or overwrite that
    // buffer before it has read the time.
    ASSERT_EQ(1, g.Decode(g.m_pbEncoded, g.m_dwEncodedLen, &back));
    EXPECT_TRUE(Same(back, t));

    // Fractions of a second are kept to the millisecond: ".5" reads as 500 ms, and ".123456" as
    // 123 ms with the remaining digits dropped, although a FILETIME could hold more of them.
    struct Case {
        const char* text;
        FILETIME want;
    } cases[] = {
        {"20491231235959Z", At(2049, 12, 31, 23, 59, 59)},
        {"20500101000000Z", At(2050, 1, 1, 0, 0, 0)},  // not 1950
        {"19500101000000Z", At(1950, 1, 1, 0, 0, 0)},
        {"21000228120000Z", At(2100, 2, 28, 12, 0, 0)},
        {"20240229235959.5Z", At(2024, 2, 29, 23, 59, 59, 500)},
        {"20240101000000.123456Z", At(2024, 1, 1, 0, 0, 0, 123)},
    };
    for (const Case& c : cases) {
        Bytes der = Gen(c.text);
        FILETIME f{};
        ASSERT_EQ(1, g.Decode(der.data(), static_cast<std::uint32_t>(der.size()), &f)) << c.text;
        EXPECT_TRUE(Same(f, c.want)) << c.text;
    }
    // In order: month 13, 29 February in a common year, no closing Z, one digit short, a point
    // without digits, hour 25, a letter in the seconds, and a character after the Z.
    for (const char* bad : {"20241301000000Z", "20230229000000Z", "20240101000000", "2024010100000Z",
                            "20240101000000.Z", "20240101250000Z", "2024010100000aZ", "20240101000000ZZ"}) {
        Bytes der = Gen(bad);
        FILETIME f{};
        EXPECT_EQ(0, g.Decode(der.data(), static_cast<std::uint32_t>(der.size()), &f)) << bad;
    }
}

TEST(TSPGeneralTime, UtcTimeThroughThePlatform) {
    CUTCTime u;
    FILETIME t = At(2024, 3, 5, 13, 7, 9);
    ASSERT_EQ(1, u.Encode(&t));
    const char* text = "240305130709Z";
    // UTCTime has tag 0x17 and a two-digit year, which makes 13 characters with the Z. Copying
    // exactly 13 leaves out the terminating zero of the literal.
    Bytes want = {0x17, 13};
    want.insert(want.end(), text, text + 13);
    EXPECT_EQ(Bytes(u.m_pbEncoded, u.m_pbEncoded + u.m_dwEncodedLen), want);
    FILETIME back{};
    ASSERT_EQ(1, u.Decode(u.m_pbEncoded, u.m_dwEncodedLen, &back));
    EXPECT_TRUE(Same(back, t));
}

TEST(TSPPKIStatusInfo, EncodesAndDecodesTheNarrowForm) {
    // The failure value 0x80 is given together with status 0, yet the expected bytes hold the
    // status alone: a granted status is written without failure information.
    CTSPPKIStatusInfo granted(0, nullptr, 0x80);
    ASSERT_EQ(1, granted.Encode());
    EXPECT_EQ(Bytes(granted.m_pbEncoded, granted.m_pbEncoded + granted.m_dwEncodedLen), (Bytes{0x30, 0x03, 0x02, 0x01, 0x00}));
    // Neither the text nor the high part of the failure value reaches the encoding. Of 0x180 only
    // the low byte 0x80 is written, as a BIT STRING of one content byte without the usual count of
    // unused bits, so the outer length is 3 + 3 = 6.
    CTSPPKIStatusInfo rejected(2, const_cast<char*>("never coded"), 0x180);
    ASSERT_EQ(1, rejected.Encode());
    Bytes der(rejected.m_pbEncoded, rejected.m_pbEncoded + rejected.m_dwEncodedLen);
    EXPECT_EQ(der, (Bytes{0x30, 0x06, 0x02, 0x01, 0x02, 0x03, 0x01, 0x80}));

    // With a single content byte the BIT STRING is read as the plain value, here 0x80, and not as
    // a count of unused bits. This must stay in step with what Encode writes.
    CTSPPKIStatusInfo back(der.data(), static_cast<std::uint32_t>(der.size()));
    EXPECT_EQ(back.getDecodeFlag(), 1);
    EXPECT_EQ(back.getStatus(), 2u);
    EXPECT_EQ(back.getFailureInfo(), 0x80u);
    EXPECT_EQ(back.getFreeText(), nullptr);

    // A statusString before the failure information is stepped over.
    Bytes withText = {0x30, 0x0B, 0x02, 0x01, 0x02, 0x30, 0x03, 0x0C, 0x01, 'x', 0x03, 0x01, 0x04};
    CTSPPKIStatusInfo t;
    ASSERT_EQ(1, t.Decode(withText.data(), static_cast<std::uint32_t>(withText.size())));
    EXPECT_EQ(t.getFailureInfo(), 4u);

    // "Granted with modifications" names no failure: without a failInfo, with or without text.
    for (const Bytes& mods : {Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, Bytes{0x30, 0x08, 0x02, 0x01, 0x01, 0x30, 0x03, 0x0C, 0x01, 'x'}}) {
        // Status 1 may come without failure information, while the same two shapes with status 2
        // are among the refused encodings further down.
        CTSPPKIStatusInfo m;
        ASSERT_EQ(1, m.Decode(const_cast<uint8_t*>(mods.data()), static_cast<std::uint32_t>(mods.size())));
        EXPECT_EQ(m.getStatus(), 1u);
        EXPECT_EQ(m.getFailureInfo(), 0u);
    }

    // The DER PKIFailureInfo of other authorities: bit n of the named bits reads as 1 << n.
    struct Standard {
        const char* why;
        // The first byte counts the unused bits at the end, and the flags follow with bit 0 as the
        // top bit of the next byte. For {0x06, 0, 0, 0, 0x40} the set bit is the second one of the
        // fourth flag byte, so its number is 24 + 1 = 25. Two or more content bytes select this
        // form over the one-byte form above.
        Bytes bits;  // BIT STRING content
        std::uint32_t flags;
    } standard[] = {
        {"badAlg (bit 0), seven unused bits", {0x07, 0x80}, 1u},
        {"badRequest (bit 2)", {0x05, 0x20}, 1u << 2},
        {"badDataFormat (bit 5)", {0x02, 0x04}, 1u << 5},
        {"badAlg and badDataFormat", {0x02, 0x84}, 1u | (1u << 5)},
        {"unacceptedPolicy (bit 15), no unused bits", {0x00, 0x00, 0x01}, 1u << 15},
        {"timeNotAvailable (bit 14), one unused bit", {0x01, 0x00, 0x02}, 1u << 14},
        {"systemFailure (bit 25)", {0x06, 0x00, 0x00, 0x00, 0x40}, 1u << 25},
        {"no bit set", {0x07, 0x00}, 0u},
        {"bits past 31 are not kept", {0x00, 0x00, 0x00, 0x00, 0x01, 0xFF}, 1u << 31},
    };
    for (const Standard& c : standard) {
        // The outer length is 3 bytes for the status INTEGER, 2 for the BIT STRING header and then
        // its content; {0x07, 0x80} gives 5 + 2 = 7.
        Bytes der = {0x30, static_cast<uint8_t>(5 + c.bits.size()), 0x02, 0x01, 0x02, 0x03,
                     static_cast<uint8_t>(c.bits.size())};
        der.insert(der.end(), c.bits.begin(), c.bits.end());
        CTSPPKIStatusInfo s;
        ASSERT_EQ(1, s.Decode(der.data(), static_cast<std::uint32_t>(der.size()))) << c.why;
        EXPECT_EQ(s.getStatus(), 2u) << c.why;
        EXPECT_EQ(s.getFailureInfo(), c.flags) << c.why;
        EXPECT_EQ(s.getDecodeFlag(), 1) << c.why;
    }

    // Each entry breaks one rule. At most seven bits of the last byte can be unused, and the outer
    // length must match the input exactly: a byte too many is refused just as a missing one is.
    struct Bad {
        const char* why;
        Bytes der;
    } bad[] = {
        {"eight unused bits", {0x30, 0x07, 0x02, 0x01, 0x02, 0x03, 0x02, 0x08, 0x80}},
        {"BIT STRING runs past the end", {0x30, 0x07, 0x02, 0x01, 0x02, 0x03, 0x03, 0x07, 0x80}},
        {"no failure information", {0x30, 0x03, 0x02, 0x01, 0x02}},
        {"a rejection with a statusString but no failure information",
         {0x30, 0x08, 0x02, 0x01, 0x02, 0x30, 0x03, 0x0C, 0x01, 'x'}},
        {"not a SEQUENCE", {0x31, 0x03, 0x02, 0x01, 0x00}},
        {"length differs", {0x30, 0x03, 0x02, 0x01, 0x00, 0x00}},
        {"content runs past the end", {0x30, 0x05, 0x02, 0x01, 0x00}},
    };
    for (const Bad& b : bad) {
        CTSPPKIStatusInfo s;
        EXPECT_EQ(0, s.Decode(const_cast<uint8_t*>(b.der.data()), static_cast<std::uint32_t>(b.der.size()))) << b.why;
        // The flag has to agree with the return value, since code that decodes through the
        // constructor has no return value to look at.
        EXPECT_EQ(0, s.getDecodeFlag()) << b.why;
    }
}

// A SHA-1 imprint without parameters over twenty bytes of 0xAB.
Bytes Imprint() {
    // The outer length 0x1F is 31: 9 bytes of algorithm identifier, which holds only the OID, plus
    // 2 + 20 bytes of OCTET STRING. With its own header the imprint takes 33 bytes.
    Bytes b = {0x30, 0x1F, 0x30, 0x07, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x04, 0x14};
    b.insert(b.end(), 20, 0xAB);
    return b;
}

TEST(TSTInfo, EncodeDecodeRoundTrip) {
    Bytes imprint = Imprint();
    Bytes serial = {0x01, 0xA2, 0x33};
    FILETIME t = At(2031, 7, 8, 9, 10, 11);
    CTSTInfo a;
    // Version and policy are already set by the default constructor, so the test supplies only the
    // remaining fields before encoding.
    EXPECT_EQ(a.getVersion(), 1u);
    EXPECT_STREQ(a.getPolicy(), "1.3.6.1.4.1.3029.54.11940.54");
    a.setMessageImprint(imprint.data(), static_cast<std::uint32_t>(imprint.size()));
    a.setSerialNumber(serial.data(), 3);
    a.setGenTime(t);
    a.setOrdering(1);
    ASSERT_EQ(1, a.Encode());

    CTSTInfo b(a.m_pbEncoded, a.m_dwEncodedLen);
    ASSERT_EQ(b.getDecodeFlag(), 1);
    EXPECT_EQ(b.getVersion(), 1u);
    EXPECT_STREQ(b.getPolicy(), "1.3.6.1.4.1.3029.54.11940.54");
    std::uint32_t n = 0;
    unsigned char* p = b.getMessageImprint(&n);
    EXPECT_EQ(Bytes(p, p + n), imprint);
    p = b.getSerialNumber(&n);
    EXPECT_EQ(Bytes(p, p + n), serial);
    EXPECT_TRUE(Same(b.getGenTime(), t));
    // The ordering was set as 1 but comes back as 0xFF, the DER byte for TRUE. Callers should
    // therefore test for nonzero and not compare with 1.
    EXPECT_EQ(b.getOrdering(), 0xFF);
    // The test never sets an accuracy; the one second is the class's own value.
    EXPECT_EQ(b.m_tst.accuracySeconds, 1u);

    CTSTInfo missing;
    missing.setMessageImprint(nullptr, 0);
    EXPECT_EQ(0, missing.Encode());
}

// TSTInfo as servers write it: no ordering, with accuracy, nonce, TSA name and extensions.
TEST(TSTInfo, ReadsStandardFormsWithoutOrdering) {
    Bytes imprint = Imprint();
    auto tst = [&](const Bytes& tail) {
        Bytes c = {0x02, 0x01, 0x01, 0x06, 0x03, 0x2A, 0x03, 0x04};
        c.insert(c.end(), imprint.begin(), imprint.end());
        Bytes serialAndTime = {0x02, 0x02, 0x12, 0x34};
        Bytes g = Gen("20550102030405Z");
        c.insert(c.end(), serialAndTime.begin(), serialAndTime.end());
        c.insert(c.end(), g.begin(), g.end());
        c.insert(c.end(), tail.begin(), tail.end());
        Bytes out = {0x30, static_cast<uint8_t>(c.size())};
        out.insert(out.end(), c.begin(), c.end());
        return out;
    };
    Bytes accuracy = {0x30, 0x03, 0x02, 0x01, 0x01};
    Bytes nonce = {0x02, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
    Bytes tsaName = {0xA0, 0x06, 0xA4, 0x04, 0x30, 0x02, 0x31, 0x00};
    Bytes ext = {0xA1, 0x02, 0x30, 0x00};
    // The last two entries start as the accuracy alone and are extended below, to accuracy with
    // nonce and to accuracy with TSA name and extensions. The optional fields must keep their
    // order from the standard, and the decoder has to tell by the tag which of them are present.
    std::vector<Bytes> tails = {{}, nonce, tsaName, accuracy, accuracy};
    tails[3].insert(tails[3].end(), nonce.begin(), nonce.end());
    tails[4].insert(tails[4].end(), tsaName.begin(), tsaName.end());
    tails[4].insert(tails[4].end(), ext.begin(), ext.end());
    for (const Bytes& tail : tails) {
        Bytes der = tst(tail);
        CTSTInfo info;
        ASSERT_EQ(1, info.Decode(der.data(), static_cast<std::uint32_t>(der.size()))) << tail.size();
        // An absent ordering reads as 0, the default FALSE, even when a nonce or a TSA name stands
        // directly after the time or the accuracy.
        EXPECT_EQ(info.getOrdering(), 0);
        EXPECT_TRUE(Same(info.getGenTime(), At(2055, 1, 2, 3, 4, 5)));
        EXPECT_STREQ(info.getPolicy(), "1.2.3.4");
    }
    // Required fields stay required.
    Bytes noTime = {0x30, 0x08, 0x02, 0x01, 0x01, 0x06, 0x03, 0x2A, 0x03, 0x04};
    // The encoding ends after the policy, so the imprint and the serial number are absent as well
    // as the time, although its outer length is correct.
    CTSTInfo info;
    EXPECT_EQ(0, info.Decode(noTime.data(), static_cast<std::uint32_t>(noTime.size())));
}

TEST(MessageImprint, DecodesWithAndWithoutParameters) {
    Bytes withNull = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    withNull.insert(withNull.end(), 20, 0x5C);
    ASSERT_EQ(withNull.size(), 35u);
    CMessageImprint m;
    char* oid = nullptr;
    unsigned char* hash = nullptr;
    std::uint32_t n = 0;
    ASSERT_EQ(1, m.Decode(withNull.data(), 35, &oid, &hash, &n));
    EXPECT_STREQ(oid, "1.3.14.3.2.26");
    // The OID text is a new array that belongs to the caller, so it must be released with
    // delete[].
    delete[] oid;
    EXPECT_EQ(n, 20u);
    // The hash is not copied: the pointer leads into the input, behind 15 bytes of headers and
    // algorithm. It must not be freed and is valid only as long as the input buffer.
    EXPECT_EQ(hash, withNull.data() + 15);
    // One byte less than the outer length announces is a DER error. The null output pointers are
    // allowed, for callers who only want the check.
    EXPECT_EQ(0, m.Decode(withNull.data(), 34, nullptr, nullptr, nullptr));
    EXPECT_EQ(m.getErrorCode(), TSPERR_DER);
    // A null input is reported as a parameter error, distinct from the DER error, even though a
    // length is given.
    EXPECT_EQ(0, m.Decode(nullptr, 3, nullptr, nullptr, nullptr));
    EXPECT_EQ(m.getErrorCode(), static_cast<std::uint32_t>(-6002));
}

TEST(TSPRequest, EncodesTheFortyOneByteRequest) {
    CTSPRequest r;
    // A request cannot be encoded before setMessage has produced the imprint, and the error code
    // names that cause.
    EXPECT_EQ(0, r.Encode());
    EXPECT_EQ(r.getErrorCode(), TSPERR_NO_IMPRINT);
    unsigned char data[] = "time-stamp me";
    ASSERT_EQ(1, r.setMessage(data, 13, const_cast<char*>("1.3.14.3.2.26")));
    r.setCertReq(1);
    ASSERT_EQ(1, r.Encode());
    // The 41 bytes are 2 of outer header, 3 of version, 33 of imprint and 3 of certReq. Neither a
    // policy nor a nonce is written, and the SHA-1 algorithm carries no NULL parameters, which
    // would add 2 bytes.
    ASSERT_EQ(r.m_dwEncodedLen, 41u);
    Bytes der(r.m_pbEncoded, r.m_pbEncoded + 41);
    EXPECT_EQ(Bytes(der.begin(), der.begin() + 5), (Bytes{0x30, 0x27, 0x02, 0x01, 0x01}));
    EXPECT_EQ(Bytes(der.begin() + 5, der.begin() + 38), Bytes(r.m_bImprint, r.m_bImprint + 33));
    EXPECT_EQ(Bytes(der.end() - 3, der.end()), (Bytes{0x01, 0x01, 0xFF}));

    CTSPRequest back(der.data(), 41);
    ASSERT_EQ(back.getDecodeFlag(), 1);
    EXPECT_EQ(back.getCertReq(), 0xFF);
    std::uint32_t n = 0;
    unsigned char* p = back.getMessageImprint(&n);
    EXPECT_EQ(Bytes(p, p + n), Bytes(r.m_bImprint, r.m_bImprint + 33));

    // The copy needs its own imprint buffer with equal bytes. A shared pointer would tie the copy
    // to the lifetime of the object it was made from.
    CTSPRequest copy(back);
    p = copy.getMessageImprint(&n);
    EXPECT_NE(p, back.m_req.messageImprint);
    EXPECT_EQ(Bytes(p, p + n), Bytes(r.m_bImprint, r.m_bImprint + 33));
}

class TSPRequestFiles : public vort::test::MachineRootTest {};

TEST_F(TSPRequestFiles, DecodesOpensslRequests) {
    auto dir = root() / "q";
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the data is on disk before
    // openssl reads it.
    std::ofstream(dir / "data.txt") << "some data";
    struct Case {
        const char* digest;
        std::uint32_t wantErr;
    } cases[] = {{"-sha1", 0}, {"-md5", 0}, {"-sha256", TSPERR_IMPRINT_ALG}};
    // Each round overwrites q.der. The SHA-256 request is well-formed but must be refused for its
    // algorithm, with a code other than the DER error.
    for (const Case& c : cases) {
        ASSERT_EQ(0, vort::test::RunProgram({"openssl", "ts", "-query", "-data", (dir / "data.txt").string(), c.digest,
                                             "-cert", "-out", (dir / "q.der").string()}));
        std::ifstream f(dir / "q.der", std::ios::binary);
        Bytes q((std::istreambuf_iterator<char>(f)), {});
        CTSPRequest r(q.data(), static_cast<std::uint32_t>(q.size()));
        EXPECT_EQ(r.getErrorCode(), c.wantErr) << c.digest;
        if (c.wantErr == 0) {
            EXPECT_EQ(r.getDecodeFlag(), 1);
            // The -cert option sets certReq; the test only asks for nonzero, because TRUE is read
            // back as 0xFF.
            EXPECT_NE(r.getCertReq(), 0);
            std::uint32_t n = 0;
            EXPECT_NE(r.getNonce(&n), nullptr);  // openssl adds a nonce
            EXPECT_GT(n, 0u);
        }
    }
}

// Truncations and single-byte changes of valid encodings never crash a decoder.
TEST(TimeStampDecoders, SurviveDamagedInput) {
    Bytes imprint = Imprint();
    Bytes serial = {0x05};
    CTSTInfo a;
    a.setMessageImprint(imprint.data(), static_cast<std::uint32_t>(imprint.size()));
    a.setSerialNumber(serial.data(), 1);
    // No time is set here, and Encode is still expected to succeed.
    ASSERT_EQ(1, a.Encode());
    Bytes tst(a.m_pbEncoded, a.m_pbEncoded + a.m_dwEncodedLen);
    CTSPRequest r;
    unsigned char data[] = "x";
    r.setMessage(data, 1, const_cast<char*>("1.3.14.3.2.26"));
    r.Encode();
    Bytes req(r.m_pbEncoded, r.m_pbEncoded + r.m_dwEncodedLen);
    Bytes status = {0x30, 0x0B, 0x02, 0x01, 0x02, 0x30, 0x03, 0x0C, 0x01, 'x', 0x03, 0x01, 0x04};
    std::vector<Bytes> inputs = {tst, req, status, imprint, Gen("20240305130709Z")};
    // Every damaged input goes to every decoder, including those meant for another structure, so
    // wrong outer types are covered too. An input of n bytes gives n - 1 cuts and 3n changed
    // copies, which is 131 for the 33-byte imprint.
    for (const Bytes& in : inputs) {
        std::vector<Bytes> variants;
        for (size_t n = 1; n < in.size(); ++n) variants.emplace_back(in.begin(), in.begin() + static_cast<long>(n));
        for (size_t i = 0; i < in.size(); ++i)
            for (uint8_t x : {0x01, 0x80, 0xFF}) {
                Bytes m = in;
                // The three masks move a byte by its lowest bit, flip its top bit, or invert it.
                // For a length byte 0x27 they give 0x26, then 0xA7, which is the long form
                // announcing 39 length bytes, and 0xD8.
                m[i] ^= x;
                variants.push_back(m);
            }
        for (Bytes& v : variants) {
            // Exact-size heap copies so that the sanitizer sees any read past the end.
            std::unique_ptr<uint8_t[]> buf(new uint8_t[v.size()]);
            memcpy(buf.get(), v.data(), v.size());
            std::uint32_t len = static_cast<std::uint32_t>(v.size());
            // Results are ignored from here on, because some variants remain valid encodings; only
            // the memory accesses matter.
            CTSTInfo t;
            t.Decode(buf.get(), len);
            CTSPRequest q;
            q.Decode(buf.get(), len);
            CTSPPKIStatusInfo s;
            s.Decode(buf.get(), len);
            CMessageImprint mi;
            char* oid = nullptr;
            // The OID text is taken over, and freed, only after a successful Decode.
            if (mi.Decode(buf.get(), len, &oid, nullptr, nullptr)) delete[] oid;
            CTSPGeneralTime g;
            FILETIME f;
            g.Decode(buf.get(), len, &f);
            CTSPResponse resp;
            std::uint32_t tl = 0;
            resp.GetResponseToken(buf.get(), len, &tl);
        }
    }
}

// Every cut gives the reader's exact result, so that one going past a cut fails in a plain build.
TEST(TimeStampDecoders, EveryCutGivesItsCode) {
    Bytes imprint = Imprint();
    Bytes serial = {0x05};
    CTSTInfo a;
    a.setMessageImprint(imprint.data(), static_cast<std::uint32_t>(imprint.size()));
    a.setSerialNumber(serial.data(), 1);
    ASSERT_EQ(1, a.Encode());
    Bytes tst(a.m_pbEncoded, a.m_pbEncoded + a.m_dwEncodedLen);
    CTSPRequest r;
    unsigned char data[] = "x";
    r.setMessage(data, 1, const_cast<char*>("1.3.14.3.2.26"));
    r.setCertReq(1);
    ASSERT_EQ(1, r.Encode());
    Bytes req(r.m_pbEncoded, r.m_pbEncoded + r.m_dwEncodedLen);
    Bytes status = {0x30, 0x0B, 0x02, 0x01, 0x02, 0x30, 0x03, 0x0C, 0x01, 'x', 0x03, 0x01, 0x04};
    // A cut may fall exactly between two fields: after 38 bytes only the optional certReq is gone.
    // It must still fail, because the outer length continues to announce 39 content bytes.
    for (size_t n = 1; n < req.size(); ++n) {
        std::unique_ptr<uint8_t[]> buf(new uint8_t[n]);
        memcpy(buf.get(), req.data(), n);
        CTSPRequest q;
        EXPECT_EQ(0, q.Decode(buf.get(), static_cast<std::uint32_t>(n))) << n;
        EXPECT_EQ(TSPERR_DER, q.getErrorCode()) << n;
    }
    for (size_t n = 1; n < imprint.size(); ++n) {
        std::unique_ptr<uint8_t[]> buf(new uint8_t[n]);
        memcpy(buf.get(), imprint.data(), n);
        // A new object for each cut keeps an error code from an earlier round from satisfying the
        // check.
        CMessageImprint mi;
        EXPECT_EQ(0, mi.Decode(buf.get(), static_cast<std::uint32_t>(n), nullptr, nullptr, nullptr)) << n;
        EXPECT_EQ(TSPERR_DER, mi.getErrorCode()) << n;
    }
    // Both decoders get the cuts of both encodings, so a cut must also be refused by the decoder
    // for the other structure. The complete encodings are left out, since the loop stops one byte
    // short.
    for (const Bytes* in : {&tst, &status}) {
        for (size_t n = 1; n < in->size(); ++n) {
            std::unique_ptr<uint8_t[]> buf(new uint8_t[n]);
            memcpy(buf.get(), in->data(), n);
            CTSTInfo t;
            EXPECT_EQ(0, t.Decode(buf.get(), static_cast<std::uint32_t>(n))) << n;
            EXPECT_EQ(0, t.getDecodeFlag()) << n;
            CTSPPKIStatusInfo s;
            EXPECT_EQ(0, s.Decode(buf.get(), static_cast<std::uint32_t>(n))) << n;
            EXPECT_EQ(0, s.getDecodeFlag()) << n;
        }
    }
}

}  // namespace
