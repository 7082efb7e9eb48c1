// Base64, separators, DER headers, DN attributes, the heap buffer, container names and hex dumps.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "enrolhost/EnrollUtil.h"
#include "enrolhost/SmartBuffer.h"
#include "enrolhost/Tools.h"

using namespace enrolhost;

namespace {

// Pins down the exact results of the helpers, mostly with tables of inputs and expected outputs,
// often with a reason that is printed when a case fails. The text helpers work on UTF-16, so
// several tables hold plain strings that Wide turns into arguments and Narrow turns back for
// comparison. Output buffers are prefilled with 0xEE where a check must show that bytes were left
// alone. The tests share no state, but the steps of the heap buffer's test build on the block left
// by the step before.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }
// Each char becomes one UTF-16 unit, which is right for ASCII only: the bytes of a longer UTF-8
// sequence would become separate units.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST(Base64Test, EncodeOneLine) {
    CBase64Coder c;
    struct { std::string in; std::string out; } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}};
    // Encode returns a pointer that Narrow's parameter turns into a string, so a null result must
    // not reach it; these inputs all have at least one byte.
    for (auto& k : cases) EXPECT_EQ(Narrow(c.Encode(reinterpret_cast<const uint8_t*>(k.in.data()), k.in.size())), k.out);
    // 48 bytes are 16 whole groups of three, giving 64 characters without padding. 100 bytes need
    // 34 groups, the last one padded, giving 136 characters, so even one line break would show in
    // the size.
    std::vector<uint8_t> b48(48, 0xFF), b100(100, 1);
    EXPECT_EQ(std::u16string(c.Encode(b48.data(), 48)).size(), 64u);
    std::u16string t100 = c.Encode(b100.data(), 100);
    EXPECT_EQ(t100.size(), 136u);
    EXPECT_EQ(t100.find(u'\n'), std::u16string::npos);
    EXPECT_EQ(c.Encode(nullptr, 3), nullptr);
    EXPECT_EQ(c.Encode(b48.data(), 0), nullptr);
}

TEST(Base64Test, DecodeSkipsOutsideAlphabet) {
    struct { std::u16string in; std::string out; const char* why; } cases[] = {
        {u"YW Jj", "abc", "a space inside"},
        {u"YWJj\r\n", "abc", "CR LF after"},
        {u"\uFEFFYWJj", "abc", "byte-order mark"},
        {u"YQ==", "a", "padding"},
        {u"YQ", "a", "no padding"},
        {u"Y", "", "one character gives no bytes"},
        {u"====", "", "nothing of the alphabet"},
    };
    for (auto& k : cases) {
        CBase64Coder c;
        // A start value that no case expects, so a count of 0 proves that Decode wrote it.
        uint32_t n = 99;
        // Text that yields no bytes still gives a non-null pointer with count 0, while the empty
        // string below gives null; callers can tell the two apart.
        const uint8_t* p = c.Decode(k.in.c_str(), &n);
        ASSERT_NE(p, nullptr) << k.why;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), k.out) << k.why;
    }
    CBase64Coder c;
    uint32_t n = 7;
    EXPECT_EQ(c.Decode(u"", &n), nullptr);
    EXPECT_EQ(c.Decode(nullptr, &n), nullptr);
    EXPECT_EQ(c.Decode(u"YWJj", nullptr), nullptr);
    // A bounded read never goes past its count, terminator or not.
    std::vector<char16_t> unterminated = {u'Y', u'W', u'J', u'j'};
    const uint8_t* p = c.Decode(unterminated.data(), unterminated.size(), &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), "abc");
}

TEST(SeparatorTest, Table) {
    // A comma already followed by a space is not widened again, so a second pass changes nothing.
    // A comma before a quote stays as it is, while one at the very end still gains its space.
    struct { std::string in, out; } cases[] = {
        {"CN=a,O=b", "CN=a, O=b"}, {"CN=a, O=b", "CN=a, O=b"}, {",,", ", , "}, {"O=a,'b'", "O=a,'b'"}, {"", ""}};
    for (auto& k : cases) {
        std::u16string t = Wide(k.in);
        ReplaceSeparator(u",", u", ", t);
        EXPECT_EQ(Narrow(t), k.out) << k.in;
    }
    uint8_t b[] = {1, 2, 3};
    ReverseBytes(b, 3);
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[2], 1);
    // Lengths 1 and 0 have nothing to swap, so the array stays 3, 2, 1.
    ReverseBytes(b, 1);
    ReverseBytes(b, 0);
    EXPECT_EQ(b[0], 3);
}

TEST(DerTest, ReadDerContent) {
    // An INTEGER whose length is in the long form: 0x81 announces one length byte, and the next
    // 0x81 means 129 bytes of content, a zero sign byte and then 1 to 128. Header and content make
    // 3 + 129 = 132 bytes.
    std::vector<uint8_t> der = {0x02, 0x81, 0x81, 0x00};
    for (int i = 0; i < 128; ++i) der.push_back(static_cast<uint8_t>(i + 1));
    std::vector<uint8_t> out(128, 0xEE);
    uint32_t used = 0;
    ASSERT_EQ(ReadDerContent(der.data(), der.size(), out.data(), 128, &used), 0);
    EXPECT_EQ(used, 132u) << "the sign byte is skipped and counted";
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[127], 128);

    // With room for the sign byte it is kept, and the content is aligned to the right: 129 bytes
    // in a width of 130 start at index 1.
    std::vector<uint8_t> wide(130, 0xEE);
    ASSERT_EQ(ReadDerContent(der.data(), der.size(), wide.data(), 130, &used), 0);
    EXPECT_EQ(used, 132u);
    EXPECT_EQ(wide[0], 0xEE) << "bytes before the content are left as they were";
    EXPECT_EQ(wide[1], 0x00);
    EXPECT_EQ(wide[2], 1);

    std::vector<uint8_t> small(64, 0xEE);
    EXPECT_EQ(ReadDerContent(der.data(), der.size(), small.data(), 64, &used), 1) << "content too long";
    EXPECT_EQ(small[0], 0xEE);
    uint8_t wrongTag[] = {0x04, 0x01, 0x00};
    EXPECT_EQ(ReadDerContent(wrongTag, 3, small.data(), 64, &used), 1);
    // The value is complete, with three length bytes and one byte of content, so its refusal is
    // not a matter of truncation.
    uint8_t longForm[] = {0x30, 0x83, 0x00, 0x00, 0x01, 0x00};
    EXPECT_EQ(ReadDerContent(longForm, 6, small.data(), 64, &used), 1);

    // Every cut of the input is refused, without reading past it.
    for (size_t cut = 0; cut < der.size(); ++cut) {
        // The copy ends exactly at the cut, so a read past it would leave the vector's elements
        // instead of finding the rest of der.
        std::vector<uint8_t> piece(der.begin(), der.begin() + cut);
        EXPECT_EQ(ReadDerContent(piece.data(), piece.size(), out.data(), 128, &used), 1) << cut;
    }
    std::vector<uint8_t> all(200);
    ASSERT_EQ(ReadDerContent(der.data(), der.size(), all.data(), 0, &used), 0);
    EXPECT_EQ(used, 132u);
    EXPECT_EQ(all[0], 0) << "width 0 copies the whole content";
}

TEST(DerTest, LengthMismatch) {
    // The length is that of the whole encoding, header included: 0x025D is 605, plus 4 header
    // bytes makes 609. The vectors hold just the header, so the function must not touch the
    // content that the length promises.
    struct { std::vector<uint8_t> der; uint32_t length; int expected; const char* why; } cases[] = {
        {{0x30, 0x82, 0x02, 0x5D}, 609, 0, "two length bytes"},
        {{0x30, 0x7F}, 129, 0, "short form"},
        {{0x30, 0x81, 0x80}, 131, 0, "one length byte"},
        {{0x30, 0x81, 0x80}, 130, 1, "one short"},
        {{0x30}, 1, 1, "header cut before the length"},
        {{0x30, 0x81}, 2, 1, "header cut inside the length"},
        {{0x30, 0x82, 0x00}, 3, 1, "two-byte length cut"},
    };
    for (auto& k : cases) EXPECT_EQ(DerLengthMismatch(k.der.data(), k.length), k.expected) << k.why;
    EXPECT_EQ(DerLengthMismatch(nullptr, 4), 1);
}

TEST(DnTest, ParseDNToAttributes) {
    // Only the part before the = is translated, so the value CN in C=CN survives. Unknown keys
    // such as X are kept, and the space after a comma is dropped.
    struct { std::string in, out; const char* why; } cases[] = {
        {"CN=a,OU=b,O=c,C=CN", "2.5.4.3=a,2.5.4.11=b,2.5.4.10=c,2.5.4.6=CN", "order kept"},
        {"cn=x, e=y@z", "2.5.4.3=x,1.2.840.113549.1.9.1=y@z", "lower-case keys"},
        {"2.5.4.5=123,CN=a", "2.5.4.5=123,2.5.4.3=a", "a dotted key passes through"},
        {"CN=a, stray, O=b", "2.5.4.3=a,2.5.4.10=b", "an item without = is dropped"},
        {"", "", "empty"},
        {"CN=a, ", "2.5.4.3=a,", "a trailing separator leaves the comma"},
        {"T=t,SN=s,L=l,ST=st,DC=d,UID=u,X=1", "2.5.4.12=t,2.5.4.4=s,2.5.4.7=l,2.5.4.8=st,"
                                             "0.9.2342.19200300.100.1.25=d,0.9.2342.19200300.100.1.1=u,X=1", "the rest of the table"},
    };
    for (auto& k : cases) {
        // Old text in the output shows that the result replaces it, also when the input is empty.
        std::u16string out = u"old";
        ParseDNToAttributes(Wide(k.in), out);
        EXPECT_EQ(Narrow(out), k.out) << k.why;
    }
}

// The overlap check goes by the buffer's size, not the count asked for: copying 3 bytes to offset
// 5 of a 10-byte block is refused, although bytes 0 to 2 and 5 to 7 do not meet.
TEST(SmartBufferTest, Operations) {
    CSmartBuffer b;
    EXPECT_EQ(b.GetSize(), 0u);
    EXPECT_EQ(b.Append(nullptr, 3), nullptr) << "no data on an empty buffer: the null block";
    EXPECT_EQ(b.Append("ab", 0), nullptr);
    ASSERT_NE(b.Append("ab", 2), nullptr);
    EXPECT_EQ(b.GetSize(), 2u);
    uint8_t* block = b.GetData();
    EXPECT_EQ(b.Append("cd", 0), block);
    b.Append("cd", 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.GetData()), b.GetSize()), "abcd");

    ASSERT_NE(b.Realloc(10), nullptr);
    EXPECT_EQ(b.GetSize(), 10u);
    for (int i = 4; i < 10; ++i) EXPECT_EQ(b.GetData()[i], 0) << "growth reads as zero";
    // Fetched again, since a pointer taken before the buffer grew cannot be relied on.
    block = b.GetData();
    EXPECT_EQ(b.Assign(block, 10), block) << "own block, own size: no-op";

    // CopyTo refuses destinations closer to the block than its size.
    EXPECT_EQ(b.CopyTo(b.GetData() + 5, 3), 0u);
    uint8_t before[10];
    EXPECT_EQ(b.CopyTo(nullptr, 3), 0u);
    std::vector<uint8_t> far(20, 0xEE);
    EXPECT_EQ(b.CopyTo(far.data(), 20), 10u) << "capacity above the size copies the size";
    EXPECT_EQ(far[10], 0xEE);
    EXPECT_EQ(b.CopyTo(before, 3), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(before), 3), "abc");

    // A size of 0 empties the buffer even though the source pointer is valid.
    EXPECT_EQ(b.Assign("xyz", 0), nullptr);
    EXPECT_EQ(b.GetSize(), 0u);
    EXPECT_EQ(b.CopyTo(before, 3), 0u) << "empty buffer";
    // Gives Realloc(0) a block to release.
    ASSERT_NE(b.Alloc(4), nullptr);
    EXPECT_EQ(b.Realloc(0), nullptr);
    EXPECT_EQ(b.GetSize(), 0u);
    ASSERT_NE(b.Assign("hello", 5), nullptr);
    EXPECT_EQ(b.GetSize(), 5u);
    b.Free();
    EXPECT_EQ(b.GetData(), nullptr);
}

TEST(ToolsTest, ContainerNameAndHexDump) {
    std::u16string a, b;
    QORIPC::CreateContainerName(a);
    QORIPC::CreateContainerName(b);
    EXPECT_NE(a, b);
    for (const std::u16string& n : {a, b}) {
        // 32 upper-case hex digits in groups of 8, 4, 4, 4 and 12, joined by four hyphens.
        ASSERT_EQ(n.size(), 36u);
        for (size_t i = 0; i < n.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23)
                EXPECT_EQ(n[i], u'-');
            else
                EXPECT_TRUE((n[i] >= u'0' && n[i] <= u'9') || (n[i] >= u'A' && n[i] <= u'F')) << Narrow(n);
        }
    }
    uint8_t bytes[] = {0x01, 0xAB};
    EXPECT_EQ(QORIPC::HexDump(bytes, 2), "0x01 0xAB");
    uint8_t b127 = 127;
    EXPECT_EQ(QORIPC::HexDump(&b127, 1), "0x7F");
    // A zero length and a null pointer both give the word NULL, not an empty string.
    EXPECT_EQ(QORIPC::HexDump(bytes, 0), "NULL");
    EXPECT_EQ(QORIPC::HexDump(nullptr, 2), "NULL");
}

}  // namespace
