// Electronic seal: extension entries handed to the setter without bytes, and names whose UTF-8
// form is up to three times as long as their code-page form. Expected DER is built by hand.
#include "DerBuild.h"
#include "sealcodec/C_QOR_Seal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace sealtest;

namespace {

const char* kSm2Sm3 = "1.2.156.10197.1.501";

// The result points at the caller's own characters, so it has to stay valid for the call and must
// not be written through when it comes from a literal.
unsigned char* U(const char* s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s)); }

std::string Repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Asks for the length with a null buffer first, then fills a buffer of that size. The result of
// the first call goes to rc, and a failure there returns empty bytes without a second call.
Bytes SealInfo(C_QOR_Seal& s, long* rc)
{
    long n = 0;
    *rc = s.Ses_GetSealInfoDerFromStruct(nullptr, &n);
    if (*rc != 0) return {};
    Bytes out(static_cast<size_t>(n));
    EXPECT_EQ(s.Ses_GetSealInfoDerFromStruct(out.data(), &n), 0);
    return out;
}

// The seal info of a fresh record named "A", followed by the given extension list element.
Bytes ExpectedInfo(const Bytes& extList)
{
    // Dates that were never set go out as a UTCTime of twelve zeros, not as missing elements.
    Bytes zero = Utc("000000000000Z");
    // An empty extList adds no element at all, unlike Seq({}), which would add the two bytes 30
    // 00.
    return Seq({Seq({Ia5("ES"), Int(0), Ia5("")}), Ia5(""),
                Seq({Int(0), Tlv(0x0C, Str("A")), Seq({}), zero, zero, zero}),
                Seq({Ia5(""), Octets({}), Int(0), Int(0)}), extList});
}

TEST(SealSetters, ExtensionEntriesWithoutBytes)
{
    // zero gives a valid pointer to go with length 0, so the table covers both a null identifier
    // and a non-null one of no length.
    unsigned char v[] = {5}, zero[] = {0};
    Bytes oid123{0x06, 0x02, 0x2A, 0x03};  // 1.2.3
    // The flag 1 is expected as the content byte 01, and the flag 0 as 00.
    Bytes entry123 = Seq({oid123, Tlv(0x01, {0x01}), Octets({5})});
    // The field result is expected from both the seal info call and Ses_Encode. inUse counts the
    // leading entries whose identifier pointer is set after the setter ran. The last case has
    // inUse 1 and result -1: the setter keeps the identifier "." and only encoding refuses it.
    struct Case {
        const char* what;
        std::vector<_tagSES_EXTDATA> list;
        long result;
        Bytes extList;
        int inUse;
    } cases[] = {
        {"second identifier without bytes ends the list",
         {{1, {5, U("1.2.3")}, {1, v}}, {0, {0, nullptr}, {1, v}}, {0, {5, U("1.2.4")}, {1, v}}},
         0, Seq({entry123}), 1},
        {"identifier of length 0 ends the list",
         {{1, {5, U("1.2.3")}, {1, v}}, {0, {0, zero}, {1, v}}},
         0, Seq({entry123}), 1},
        {"first identifier without bytes: no list at all", {{1, {0, nullptr}, {1, v}}}, 0, {}, 0},
        {"value without bytes is an empty OCTET STRING",
         {{0, {5, U("1.2.3")}, {0, nullptr}}},
         0, Seq({Seq({oid123, Tlv(0x01, {0x00}), Octets({})})}), 1},
        {"identifier that is not dotted decimal", {{0, {1, U(".")}, {1, v}}}, -1, {}, 1},
    };
    for (auto& c : cases) {
        C_QOR_Seal seal;
        // A name and an algorithm are the least a record needs to encode, so a failure below can
        // only come from the extension list.
        seal.Ses_SetSealName(U("A"), 1);
        seal.Ses_SetMakerSignAlgo(U(kSm2Sm3), static_cast<long>(strlen(kSm2Sm3)));
        seal.Ses_SetExtDatas(c.list.data(), static_cast<int>(c.list.size()));
        _tagSES_EXTDATA* ext = seal.Ses_GetSealStruct()->sealInfo.extDatas;
        int inUse = 0;
        while (inUse < SES_MAX_EXTDATAS && ext[inUse].extnID.data) ++inUse;
        EXPECT_EQ(inUse, c.inUse) << c.what;

        long rc = 0;
        Bytes info = SealInfo(seal, &rc);
        EXPECT_EQ(rc, c.result) << c.what;
        EXPECT_EQ(seal.Ses_Encode(), c.result) << c.what;
        // A refused list leaves no bytes to compare or decode.
        if (c.result != 0) continue;
        EXPECT_EQ(Hex(info), Hex(ExpectedInfo(c.extList))) << c.what;

        ASSERT_EQ(seal.Ses_Decode(), 0) << c.what;
        ext = seal.Ses_GetSealStruct()->sealInfo.extDatas;
        // The entry after the last one in use must end the list after decoding too. Where no list
        // was written, that is entry 0.
        EXPECT_EQ(ext[c.inUse].extnID.data, nullptr) << c.what;
    }
}

TEST(SealSetters, NamesGrowingInUtf8)
{
    // Each euro sign grows from one byte to three, so eight of them go from 8 bytes to 24. The
    // mixed name goes from 10 bytes to 24, and the twenty Chinese characters from 40 to 60. A
    // buffer sized from the code-page length would be too short.
    struct Case {
        const char* what;
        std::string name;  // code page 936
        Bytes utf8;
    } cases[] = {
        {"one euro sign", "\x80", Str(u8"€")},
        {"eight euro signs", std::string(8, '\x80'), Str(u8"€€€€€€€€")},
        {"Chinese and euro signs", "\xD3\xA1\xD5\xC2\x80\x80\x80\x80\x80\x80", Str(u8"印章€€€€€€")},
        {"twenty Chinese characters", Repeat("\xB2\xE2", 20), Str(Repeat(reinterpret_cast<const char*>(u8"测"), 20))},
    };
    for (const auto& c : cases) {
        C_QOR_Seal seal;
        seal.Ses_SetSealName(U(c.name.c_str()), static_cast<long>(c.name.size()));
        seal.Ses_SetMakerSignAlgo(U(kSm2Sm3), static_cast<long>(strlen(kSm2Sm3)));
        ASSERT_EQ(seal.Ses_Encode(), 0) << c.what;
        long n = 0;
        unsigned char* der = seal.Ses_GetEncode(&n);
        Bytes held(der, der + n);
        // The search covers tag, length and content together, so a name cut short or given a wrong
        // length would not be found.
        Bytes name = Tlv(0x0C, c.utf8);
        EXPECT_NE(std::search(held.begin(), held.end(), name.begin(), name.end()), held.end()) << c.what;
        ASSERT_EQ(seal.Ses_Decode(), 0) << c.what;
        const buffer_struct& back = seal.Ses_GetSealStruct()->sealInfo.property.name;
        // Built from pointer and length, so the comparison covers the exact number of bytes after
        // the way back to the code page.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data), static_cast<size_t>(back.len)), c.name)
            << c.what;
    }
}

}  // namespace
