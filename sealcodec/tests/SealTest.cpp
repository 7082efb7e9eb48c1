// Electronic seal codec: record to DER and back, Base64 forms, truncated seals, limits and the
// seal written by another encoder.
#include "DerBuild.h"
#include "sealcodec/C_QOR_Seal.h"
#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace sealtest;

namespace {

const char* kSm2Sm3 = "1.2.156.10197.1.501";

unsigned char* U(const char* s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s)); }
// Uses the stored length, not a terminating zero. A null pointer gives an empty string, so unset
// and empty look the same here.
std::string S(const buffer_struct& b)
{
    return b.data ? std::string(reinterpret_cast<char*>(b.data), static_cast<size_t>(b.len)) : std::string();
}
Bytes B(const buffer_struct& b) { return b.data ? Bytes(b.data, b.data + b.len) : Bytes(); }
// Returns a copy, so an encoding can be kept and compared after the object is encoded again. Empty
// bytes mean that nothing is held.
Bytes Held(C_QOR_Seal& s)
{
    long n = 0;
    unsigned char* p = s.Ses_GetEncode(&n);
    return p ? Bytes(p, p + n) : Bytes();
}
bool DateIs(const _tagSES_DATETIME& d, int y, int mo, int da, int h, int mi, int se)
{
    return d.year == y && d.month == mo && d.day == da && d.hour == h && d.minute == mi && d.second == se;
}
// Callers pass a complete element with tag and length, so a match also confirms the length. An
// empty needle would count as found in anything that is not empty.
bool Contains(const Bytes& hay, const Bytes& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}
Bytes Fixture(const char* name)
{
    std::string s = vort::test::ReadFileBytes(vort::test::SharedFixture(name));
    return Bytes(s.begin(), s.end());
}

// A seal with every field in use: ten certificates, three extension entries, a Chinese name.
void FillFull(C_QOR_Seal& s)
{
    // The header's "ES" is not set here; it comes with a fresh record.
    s.Ses_SetVerison(1);
    s.Ses_SetVID(U("VortTest"), 8);
    s.Ses_SetESID(U("ES-0001"), 7);
    s.Ses_SetSealType(2);
    // A plain literal on purpose: the setter expects the system code page, so this file must be
    // compiled with that page for its narrow strings. The u8 literals elsewhere give the expected
    // UTF-8.
    const char* name = "测试用电子印章";
    s.Ses_SetSealName(U(name), static_cast<long>(strlen(name)));
    std::vector<Bytes> certs;
    buffer_struct list[10];
    for (int k = 0; k < 10; ++k) {
        // The lengths run from 30 to 570 in steps of 60 and so reach three forms of the DER
        // length: one byte for 30 and 90, 81 with one byte for 150 and 210, 82 with two bytes from
        // 270 on. Each certificate is filled with its own number, k + 1, so that mixed-up entries
        // show.
        certs.push_back(Bytes(static_cast<size_t>(30 + k * 60), static_cast<unsigned char>(k + 1)));
        // The pointers stay valid while certs grows, because a vector that reallocates moves its
        // inner vectors and their storage stays where it is. Copying the inner vectors instead
        // would leave the earlier entries dangling.
        list[k] = buffer_struct{static_cast<int32_t>(certs[k].size()), certs[k].data()};
    }
    s.Ses_SetSealCertList(list, 10);
    // The validity dates are the first and the last second that a two-digit UTCTime year can
    // express, 1950 to 2049.
    _tagSES_DATETIME created{2016, 6, 15, 10, 20, 30}, start{1950, 1, 1, 0, 0, 0}, end{2049, 12, 31, 23, 59, 59};
    s.Ses_SetSealCreateTime(&created);
    s.Ses_SetSealValidStartTime(&start);
    s.Ses_SetSealValidEndTime(&end);
    s.Ses_SetPictureType(U("PNG"), 3);
    Bytes picture(300, 0xAB);
    s.Ses_SetPictureData(picture.data(), static_cast<long>(picture.size()));
    s.Ses_SetPictureSize(40, 41);
    unsigned char v1[] = {1, 2, 3}, v2[] = {4};
    // Covers a set and an unset flag, and in the last entry a value without bytes. The counts are
    // the lengths of the identifiers without the terminating zero.
    _tagSES_EXTDATA ext[3] = {
        {1, {9, U("1.2.3.4.5")}, {3, v1}},
        {0, {15, U("1.2.156.10197.6")}, {1, v2}},
        {0, {8, U("2.5.29.1")}, {0, nullptr}},
    };
    s.Ses_SetExtDatas(ext, 3);
    // Like the certificates and the picture, these buffers end with the function, so the seal has
    // to hold copies by then.
    Bytes maker(200, 0x5C), sig(72, 0x33);
    s.Ses_SetMakerCert(maker.data(), static_cast<long>(maker.size()));
    s.Ses_SetMakerSignAlgo(U(kSm2Sm3), static_cast<long>(strlen(kSm2Sm3)));
    s.Ses_SetMakerSignData(sig.data(), static_cast<long>(sig.size()));
}

TEST(Seal, FullRecordRoundTripsToTheSameBytes)
{
    C_QOR_Seal seal;
    FillFull(seal);
    ASSERT_EQ(seal.Ses_Encode(), 0);
    // Kept as a copy, because the encoding of the second object is compared with it at the end.
    Bytes first = Held(seal);
    // The name goes out as UTF-8.
    EXPECT_TRUE(Contains(first, Tlv(0x0C, Str(u8"测试用电子印章"))));

    C_QOR_Seal other;
    other.Ses_SetEncode(first.data(), static_cast<long>(first.size()));
    ASSERT_EQ(other.Ses_Decode(), 0);
    _tagSES_SEAL* r = other.Ses_GetSealStruct();
    EXPECT_EQ(S(r->sealInfo.property.name), "测试用电子印章");  // system code page in the record
    EXPECT_EQ(S(r->sealInfo.header.ID), "ES");
    EXPECT_EQ(r->sealInfo.header.version, 1);
    EXPECT_EQ(S(r->sealInfo.header.Vid), "VortTest");
    EXPECT_EQ(S(r->sealInfo.esID), "ES-0001");
    EXPECT_EQ(r->sealInfo.property.type, 2);
    // Only lengths are compared in the loop; the first byte of the last certificate, 9 + 1 = 10,
    // then confirms the order.
    for (int k = 0; k < 10; ++k) EXPECT_EQ(r->sealInfo.property.certList[k].len, 30 + k * 60);
    EXPECT_EQ(r->sealInfo.property.certList[9].data[0], 10);
    EXPECT_TRUE(DateIs(r->sealInfo.property.createDate, 2016, 6, 15, 10, 20, 30));
    EXPECT_TRUE(DateIs(r->sealInfo.property.validStart, 1950, 1, 1, 0, 0, 0));
    EXPECT_TRUE(DateIs(r->sealInfo.property.validEnd, 2049, 12, 31, 23, 59, 59));
    EXPECT_EQ(r->sealInfo.picture.width, 40);
    EXPECT_EQ(r->sealInfo.picture.height, 41);
    EXPECT_EQ(S(r->sealInfo.picture.type), "PNG");
    EXPECT_EQ(r->sealInfo.picture.data.len, 300);
    EXPECT_EQ(S(r->sealInfo.extDatas[0].extnID), "1.2.3.4.5");
    EXPECT_EQ(r->sealInfo.extDatas[0].critical, 1);
    EXPECT_EQ(B(r->sealInfo.extDatas[0].extnValue), (Bytes{1, 2, 3}));
    EXPECT_EQ(S(r->sealInfo.extDatas[2].extnID), "2.5.29.1");
    EXPECT_EQ(r->sealInfo.extDatas[2].extnValue.len, 0);
    // The list has no stored count: the first entry with a null identifier ends it.
    EXPECT_EQ(r->sealInfo.extDatas[3].extnID.data, nullptr);
    EXPECT_EQ(S(r->signInfo.signatureAlgorithm), kSm2Sm3);
    EXPECT_EQ(r->signInfo.signData.len, 72);

    // Equal bytes after decoding and encoding again mean that no field was lost or altered on the
    // way, including those not checked one by one above.
    ASSERT_EQ(other.Ses_Encode(), 0);
    EXPECT_EQ(Held(other), first);
}

TEST(Seal, FreshRecordWithNameAndAlgorithm)
{
    C_QOR_Seal seal;
    // Two characters of two bytes each in code page 936, hence the length 4; as UTF-8 they take
    // six.
    seal.Ses_SetSealName(U("印章"), 4);
    seal.Ses_SetMakerSignAlgo(U(kSm2Sm3), static_cast<long>(strlen(kSm2Sm3)));
    ASSERT_EQ(seal.Ses_Encode(), 0);
    // What a fresh record writes for its three unset dates. Empty strings, the empty certificate
    // list and the empty picture are written as elements of length 0, while the extension list is
    // left out entirely.
    Bytes zero = Utc("000000000000Z");
    Bytes expected = Seq({
        Seq({Seq({Ia5("ES"), Int(0), Ia5("")}), Ia5(""),
             Seq({Int(0), Tlv(0x0C, Str(u8"印章")), Seq({}), zero, zero, zero}),
             Seq({Ia5(""), Octets({}), Int(0), Int(0)})}),
        Seq({Octets({}), Sm2Sm3Oid(), Bits({})}),
    });
    EXPECT_EQ(Hex(Held(seal)), Hex(expected));

    ASSERT_EQ(seal.Ses_Decode(), 0);
    _tagSES_SEAL* r = seal.Ses_GetSealStruct();
    EXPECT_EQ(S(r->sealInfo.header.ID), "ES");
    EXPECT_EQ(r->sealInfo.header.version, 0);
    EXPECT_EQ(S(r->sealInfo.property.name), "印章");
    EXPECT_EQ(r->sealInfo.property.certList[0].data, nullptr);
    EXPECT_EQ(r->sealInfo.extDatas[0].extnID.data, nullptr);
    // The two-digit year 00 is read as 2000, while month and day stay 0. Unset dates thus come
    // back as 2000-00-00, which is written as twelve zeros again, so the second encoding equals
    // the first.
    for (const auto* d : {&r->sealInfo.property.createDate, &r->sealInfo.property.validStart,
                          &r->sealInfo.property.validEnd})
        EXPECT_TRUE(DateIs(*d, 2000, 0, 0, 0, 0, 0));
    EXPECT_EQ(S(r->signInfo.signatureAlgorithm), kSm2Sm3);
    // Encoding the decoded record writes the unset dates again.
    ASSERT_EQ(seal.Ses_Encode(), 0);
    EXPECT_EQ(Hex(Held(seal)), Hex(expected));
}

TEST(Seal, EncodingFailures)
{
    C_QOR_Seal noName;
    noName.Ses_SetMakerSignAlgo(U(kSm2Sm3), static_cast<long>(strlen(kSm2Sm3)));
    EXPECT_EQ(noName.Ses_Encode(), -1);

    C_QOR_Seal noAlgo;
    FillFull(noAlgo);
    // Gives the object an encoding, so that the later check for null shows it was dropped and not
    // just never made.
    ASSERT_EQ(noAlgo.Ses_Encode(), 0);
    C_QOR_Seal fresh;
    // Has a name but no algorithm, so the failure after the assignment can only be due to the
    // algorithm.
    fresh.Ses_SetSealName(U("A"), 1);
    noAlgo = fresh;  // assignment: a record without algorithm
    EXPECT_EQ(noAlgo.Ses_Encode(), -1);
    long n = 0;
    EXPECT_EQ(noAlgo.Ses_GetEncode(&n), nullptr);  // the earlier encoding is released
    EXPECT_EQ(n, 0);
    // The seal info does not contain the algorithm, which belongs to the signature part, so it can
    // still be built when the whole seal cannot.
    EXPECT_EQ(noAlgo.Ses_GetSealInfoDerFromStruct(nullptr, &n), 0);
    EXPECT_GT(n, 0);

    // A date that UTCTime would carry into the wrong century is refused.
    C_QOR_Seal old;
    FillFull(old);
    // Written with two digits, 1949 would become 49 and be read back as 2049. The seal info call
    // reports the same -5, as the dates are part of it.
    _tagSES_DATETIME y1949{1949, 12, 31, 0, 0, 0};
    old.Ses_SetSealValidStartTime(&y1949);
    EXPECT_EQ(old.Ses_Encode(), -5);
    EXPECT_EQ(old.Ses_GetSealInfoDerFromStruct(nullptr, &n), -5);

    // An extension identifier that is not dotted decimal fails the whole encoding.
    C_QOR_Seal badExt;
    FillFull(badExt);
    // The setter accepts the identifier; encoding is where it is refused.
    _tagSES_EXTDATA ext{0, {5, U("1.2.x")}, {0, nullptr}};
    badExt.Ses_SetExtDatas(&ext, 1);
    EXPECT_EQ(badExt.Ses_Encode(), -1);
}

TEST(Seal, Base64SingleLineForm)
{
    C_QOR_Seal seal;
    FillFull(seal);
    ASSERT_EQ(seal.Ses_Encode(), 0);
    Bytes der = Held(seal);
    std::string text(reinterpret_cast<char*>(seal.Ses_GetEncodeBase64()));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '>');
    // The same text is rebuilt with LF, with CRLF and without line ends, as input for the decoding
    // loop below.
    std::string lf, crlf, flat;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '>') {
            // A full line is 64 characters plus its '>', so line ends fall on indexes 64, 129, 194
            // and so on. Only the last one may stand elsewhere, because the last line can be
            // shorter.
            EXPECT_TRUE(i % 65 == 64 || i + 1 == text.size()) << i;
            lf += "\n";
            crlf += "\r\n";
        } else {
            // The opposite check: no Base64 character may stand where a line end belongs, so a
            // line that is too long is caught as well.
            EXPECT_TRUE(i % 65 != 64) << i;
            lf += text[i];
            crlf += text[i];
            flat += text[i];
        }
    }
    // The same bytes as OpenSSL's Base64 of the DER.
    std::vector<unsigned char> block(((der.size() + 2) / 3) * 4 + 1);
    // EVP_EncodeBlock writes four characters for every three bytes begun, plus a terminating zero;
    // the last + 1 in the size makes room for that zero. It adds no line ends, so its output
    // compares directly with flat.
    EVP_EncodeBlock(block.data(), der.data(), static_cast<int>(der.size()));
    EXPECT_EQ(flat, std::string(reinterpret_cast<char*>(block.data())));

    // The setter must accept all four line forms and arrive at the same DER.
    for (const std::string& form : {text, lf, crlf, flat}) {
        C_QOR_Seal other;
        other.Ses_SetEncodeBase64(U(form.c_str()));
        EXPECT_EQ(Held(other), der);
        ASSERT_EQ(other.Ses_Decode(), 0);
        ASSERT_EQ(other.Ses_Encode(), 0);
        EXPECT_EQ(Held(other), der);
    }
    // Text that is not Base64 leaves the held encoding in place.
    seal.Ses_SetEncodeBase64(U("not*base64"));
    EXPECT_EQ(Held(seal), der);
}

// Encodings cut at the ends of the parts of a seal.
TEST(Seal, TruncatedSeals)
{
    C_QOR_Seal seal;
    FillFull(seal);
    ASSERT_EQ(seal.Ses_Encode(), 0);
    Bytes der = Held(seal);
    // This length includes the header of the seal info, so outerHeader + infoLen is the offset
    // where the signature part starts.
    long infoLen = 0;
    ASSERT_EQ(seal.Ses_GetSealInfoDerFromAns1(nullptr, &infoLen), 0);
    // Both headers take four bytes, since the ten certificates alone hold 3000 bytes and the
    // length needs the form 82 with two bytes.
    const long outerHeader = 4, infoHeader = 4;
    // The 19 bytes are 2 for the SEQUENCE header, 4 for "ES", 3 for the version and 10 for
    // "VortTest", which makes afterHeader 27. Changing these values in FillFull means changing
    // this sum.
    const long afterHeader = outerHeader + infoHeader + 19;  // SEQ { "ES", 1, "VortTest" }

    // The flags tell which parts must be present after decoding. The offset + 9 steps over the
    // esID element, two header bytes and seven characters, and + 100 then ends inside the
    // certificate list. A cut after the seal header still gives 0 with the parts that are
    // complete; a cut before its end gives -1.
    struct Case {
        const char* what;
        long length;
        long result;
        bool esID, property, picture, signInfo;
    } cases[] = {
        {"whole", static_cast<long>(der.size()), 0, true, true, true, true},
        {"ends after the seal info", outerHeader + infoLen, 0, true, true, true, false},
        {"ends inside the maker signature", outerHeader + infoLen + 20, 0, true, true, true, false},
        {"ends after the seal header", afterHeader, 0, false, false, false, false},
        {"ends inside the esID", afterHeader + 4, 0, false, false, false, false},
        {"ends inside the property", afterHeader + 9 + 100, 0, true, false, false, false},
        {"ends inside the seal header", afterHeader - 3, -1, false, false, false, false},
        {"ends inside the outer header", 3, -1, false, false, false, false},
    };
    for (const auto& c : cases) {
        C_QOR_Seal cut;
        // Only the length passed is shortened; the headers inside still announce the full seal, so
        // decoding has to stop at the held length.
        cut.Ses_SetEncode(der.data(), c.length);
        EXPECT_EQ(cut.Ses_Decode(), c.result) << c.what;
        _tagSES_SEAL* r = cut.Ses_GetSealStruct();
        if (c.result == 0) {
            EXPECT_EQ(S(r->sealInfo.header.Vid), "VortTest") << c.what;
            EXPECT_EQ(r->sealInfo.header.version, 1) << c.what;
        }
        EXPECT_EQ(r->sealInfo.esID.data != nullptr, c.esID) << c.what;
        // A part is taken whole or not at all. In the cut inside the property, the name ends 30
        // bytes into it, well before the cut at 100, and still has to stay unset.
        EXPECT_EQ(r->sealInfo.property.name.data != nullptr, c.property) << c.what;
        EXPECT_EQ(r->sealInfo.picture.data.data != nullptr, c.picture) << c.what;
        EXPECT_EQ(r->signInfo.signData.data != nullptr, c.signInfo) << c.what;
    }
}

TEST(Seal, NothingHeldAndSealInfoBytes)
{
    C_QOR_Seal seal;
    // Set so that the check below can show that Decode resets the record even when nothing is
    // held: the version goes from 3 back to 0 and "ES" is in place again.
    seal.Ses_SetVerison(3);
    EXPECT_EQ(seal.Ses_Decode(), -5);
    _tagSES_SEAL* r = seal.Ses_GetSealStruct();
    EXPECT_EQ(r->sealInfo.header.version, 0);
    EXPECT_EQ(S(r->sealInfo.header.ID), "ES");
    long n = 0;
    EXPECT_EQ(seal.Ses_GetSealInfoDerFromAns1(nullptr, &n), -5);

    // The seal info is taken as held, even where this codec would write it differently: here a
    // length in long form where one byte would do.
    Bytes info = Seq({Seq({Ia5("ES"), Int(4), Ia5("X")}), Ia5("id")});
    // The content is 16 bytes, so the usual header would be 30 10. Here it becomes 30 81 10, and
    // the seal info grows from 18 to 19 bytes. A codec that decoded and rewrote it would return
    // 18, and a signature over the original bytes would no longer verify.
    Bytes longForm = Cat({Bytes{0x30, 0x81, static_cast<unsigned char>(info.size() - 2)},
                          Bytes(info.begin() + 2, info.end())});
    Bytes der = Tlv(0x30, longForm);
    seal.Ses_SetEncode(der.data(), static_cast<long>(der.size()));
    ASSERT_EQ(seal.Ses_GetSealInfoDerFromAns1(nullptr, &n), 0);
    EXPECT_EQ(n, static_cast<long>(longForm.size()));
    Bytes out(static_cast<size_t>(n));
    ASSERT_EQ(seal.Ses_GetSealInfoDerFromAns1(out.data(), &n), 0);
    EXPECT_EQ(out, longForm);
    // A seal that stops after the esID decodes without error, with the later parts unset.
    EXPECT_EQ(seal.Ses_Decode(), 0);
    EXPECT_EQ(S(seal.Ses_GetSealStruct()->sealInfo.esID), "id");

    // Bytes that are held but do not start with a SEQUENCE give -1, in contrast to the -5 for
    // nothing held.
    Bytes notSeq = Octets({1, 2});
    seal.Ses_SetEncode(notSeq.data(), static_cast<long>(notSeq.size()));
    EXPECT_EQ(seal.Ses_GetSealInfoDerFromAns1(nullptr, &n), -1);
    EXPECT_EQ(seal.Ses_Decode(), -1);
}

// Builds a seal around the two elements under test, which go in unchanged, so malformed lists can
// be passed. Empty bytes for extDatas leave the element out.
Bytes SealWith(const Bytes& certList, const Bytes& extDatas)
{
    // All three dates are 1 January 2016. The checks on validEnd use that to see whether decoding
    // found its place again after the certificate list.
    Bytes zero = Utc("160101000000Z");
    Bytes info = Seq({Seq({Ia5("ES"), Int(1), Ia5("V")}), Ia5("id"),
                      Seq({Int(1), Tlv(0x0C, Str(u8"章")), certList, zero, zero, zero}),
                      Seq({Ia5("PNG"), Octets({1}), Int(1), Int(1)}), extDatas});
    return Seq({info, Seq({Octets({7}), Sm2Sm3Oid(), Bits({9})})});
}

// Makes an entry with the identifier 1.2.3.k and the single value byte k. The byte 2A stands for
// 1.2, as 1 * 40 + 2 = 42. k has to stay below 128, because larger numbers need more than one byte
// in an identifier.
Bytes ExtEntry(int k, bool withBoolean)
{
    Bytes oid{0x06, 0x03, 0x2A, 0x03, static_cast<unsigned char>(k)};
    return withBoolean ? Seq({oid, Tlv(0x01, {0xFF}), Octets({static_cast<unsigned char>(k)})})
                       : Seq({oid, Octets({static_cast<unsigned char>(k)})});
}

TEST(Seal, CapacitiesAndExtensionEntries)
{
    // Setters ignore counts outside 1..10.
    C_QOR_Seal seal;
    unsigned char c1[] = {1};
    // One more than the record can hold. The whole call is ignored, not cut to ten, so the first
    // entry stays null.
    buffer_struct one[11];
    for (auto& b : one) b = buffer_struct{1, c1};
    seal.Ses_SetSealCertList(one, 11);
    seal.Ses_SetSealCertList(one, 0);
    EXPECT_EQ(seal.Ses_GetSealStruct()->sealInfo.property.certList[0].data, nullptr);
    _tagSES_EXTDATA ext[11] = {};
    for (auto& e : ext) e = _tagSES_EXTDATA{0, {5, U("1.2.3")}, {1, c1}};
    seal.Ses_SetExtDatas(ext, 11);
    EXPECT_EQ(seal.Ses_GetSealStruct()->sealInfo.extDatas[0].extnID.data, nullptr);

    // An empty certificate still occupies its entry and goes out as an empty OCTET STRING.
    unsigned char c2[] = {2};
    // The null entry in the middle must not end the list, unlike a null identifier among the
    // extensions; the third certificate has to stay at index 2.
    buffer_struct three[3] = {{1, c1}, {0, nullptr}, {1, c2}};
    // Fills in ten certificates first, so that the shorter list has to replace them all: after
    // encoding and decoding, entry 3 is null.
    FillFull(seal);
    seal.Ses_SetSealCertList(three, 3);
    ASSERT_EQ(seal.Ses_Encode(), 0);
    EXPECT_TRUE(Contains(Held(seal), Seq({Octets({1}), Octets({}), Octets({2})})));
    ASSERT_EQ(seal.Ses_Decode(), 0);
    EXPECT_EQ(B(seal.Ses_GetSealStruct()->sealInfo.property.certList[2]), Bytes{2});
    EXPECT_EQ(seal.Ses_GetSealStruct()->sealInfo.property.certList[3].data, nullptr);

    // A DER list of eleven certificates: ten are kept, the dates after the list are still read.
    Bytes certs;
    // Certificate k holds the single byte k, so index 9 must hold 9, and the eleventh, with 10, is
    // the one dropped.
    for (int k = 0; k < 11; ++k) certs = Cat({certs, Octets({static_cast<unsigned char>(k)})});
    Bytes der = SealWith(Tlv(0x30, certs), {});
    seal.Ses_SetEncode(der.data(), static_cast<long>(der.size()));
    ASSERT_EQ(seal.Ses_Decode(), 0);
    _tagSES_SEAL* r = seal.Ses_GetSealStruct();
    EXPECT_EQ(B(r->sealInfo.property.certList[9]), Bytes{9});
    EXPECT_TRUE(DateIs(r->sealInfo.property.validEnd, 2016, 1, 1, 0, 0, 0));
    // The signature part comes after the seal info, so its length shows that the surplus
    // certificate did not disturb the reading of what follows.
    EXPECT_EQ(r->signInfo.signData.len, 1);

    // Eleven extension entries: ten are kept.
    Bytes entries;
    for (int k = 0; k < 11; ++k) entries = Cat({entries, ExtEntry(k + 1, true)});
    der = SealWith(Seq({}), Tlv(0x30, entries));
    seal.Ses_SetEncode(der.data(), static_cast<long>(der.size()));
    ASSERT_EQ(seal.Ses_Decode(), 0);
    r = seal.Ses_GetSealStruct();
    EXPECT_EQ(S(r->sealInfo.extDatas[9].extnID), "1.2.3.10");
    // The BOOLEAN in the DER is FF, and the record holds it as 1.
    EXPECT_EQ(r->sealInfo.extDatas[9].critical, 1);
    EXPECT_EQ(B(r->sealInfo.extDatas[9].extnValue), Bytes{10});
    EXPECT_EQ(r->signInfo.signData.len, 1);

    // Entries without their BOOLEAN: the list ends at the first, which keeps its identifier only.
    der = SealWith(Seq({}), Seq({ExtEntry(1, false), ExtEntry(2, false)}));
    seal.Ses_SetEncode(der.data(), static_cast<long>(der.size()));
    ASSERT_EQ(seal.Ses_Decode(), 0);
    r = seal.Ses_GetSealStruct();
    EXPECT_EQ(S(r->sealInfo.extDatas[0].extnID), "1.2.3.1");
    // No entry may have a value, not even the first, whose OCTET STRING stands where the BOOLEAN
    // was expected.
    for (const auto& e : r->sealInfo.extDatas) EXPECT_EQ(e.extnValue.data, nullptr);
    EXPECT_EQ(r->sealInfo.extDatas[1].extnID.data, nullptr);

    // An element in the certificate list that is not an OCTET STRING.
    der = SealWith(Seq({Octets({1}), Int(5)}), {});
    seal.Ses_SetEncode(der.data(), static_cast<long>(der.size()));
    EXPECT_EQ(seal.Ses_Decode(), -1);
    // A date of another type stays zero without failing.
    Bytes info = Seq({Seq({Ia5("ES"), Int(1), Ia5("V")}), Ia5("id"),
                      Seq({Int(1), Ia5("raw name"), Seq({}), Utc("160101000000Z"), Tlv(0x18, Str("20160101000000Z"))}),
                      Seq({Ia5("PNG"), Octets({1}), Int(1), Int(1)})});
    // This seal has no signature part and no third date, and still decodes with 0.
    der = Seq({info});
    seal.Ses_SetEncode(der.data(), static_cast<long>(der.size()));
    ASSERT_EQ(seal.Ses_Decode(), 0);
    r = seal.Ses_GetSealStruct();
    // The name is an IA5String here instead of a UTF8String, so it is not converted to the code
    // page.
    EXPECT_EQ(S(r->sealInfo.property.name), "raw name");  // taken unchanged
    EXPECT_TRUE(DateIs(r->sealInfo.property.createDate, 2016, 1, 1, 0, 0, 0));
    // The year is 0 and not 2000, which tells a date that was not read from one written as twelve
    // zeros.
    EXPECT_TRUE(DateIs(r->sealInfo.property.validStart, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(r->signInfo.cert.data, nullptr);
}

TEST(Seal, AssignmentGivesSeparateStorage)
{
    C_QOR_Seal a;
    FillFull(a);
    ASSERT_EQ(a.Ses_Encode(), 0);
    // Asks for the Base64 text before the assignment, so that a source in this state is covered as
    // well.
    a.Ses_GetEncodeBase64();
    C_QOR_Seal b;
    b = a;
    EXPECT_NE(b.Ses_GetSealStruct(), a.Ses_GetSealStruct());
    EXPECT_NE(b.Ses_GetSealStruct()->sealInfo.picture.data.data, a.Ses_GetSealStruct()->sealInfo.picture.data.data);
    // Changes the source and encodes it again after the assignment. b must still encode to the
    // full record, for which c, filled separately, gives the reference.
    a.Ses_SetSealName(U("other"), 5);
    a.Ses_Encode();
    ASSERT_EQ(b.Ses_Encode(), 0);
    C_QOR_Seal c;
    FillFull(c);
    ASSERT_EQ(c.Ses_Encode(), 0);
    EXPECT_EQ(Held(b), Held(c));
    // An assignment that released its own buffers before copying would lose the contents here.
    b = b;
    EXPECT_EQ(Held(b), Held(c));
}

class SealSamples : public ::testing::Test {};

TEST_F(SealSamples, UserV1FromAnotherEncoder)
{
    VORT_REQUIRE_SAMPLE("seals/UserV1.esl");
    Bytes file = Fixture("seals/UserV1.esl");
    // The lengths and offsets below hold for this exact file, so another version of the sample
    // stops the test here.
    ASSERT_EQ(file.size(), 17004u);
    C_QOR_Seal seal;
    seal.Ses_SetEncode(file.data(), static_cast<long>(file.size()));
    ASSERT_EQ(seal.Ses_Decode(), 0);
    _tagSES_SEAL* r = seal.Ses_GetSealStruct();
    EXPECT_EQ(S(r->sealInfo.property.name), "OFDRW测试用印章");
    EXPECT_EQ(S(r->sealInfo.header.Vid), "OFDR&WTest");
    EXPECT_EQ(r->sealInfo.header.version, 1);
    EXPECT_EQ(S(r->sealInfo.picture.type), "PNG");
    ASSERT_EQ(r->sealInfo.picture.data.len, 15693);
    // The eight bytes every PNG file starts with, which shows that the picture data begins at the
    // right place.
    EXPECT_EQ(Bytes(r->sealInfo.picture.data.data, r->sealInfo.picture.data.data + 8),
              (Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
    EXPECT_EQ(r->sealInfo.picture.width, 40);
    EXPECT_TRUE(DateIs(r->sealInfo.property.createDate, 2020, 4, 22, 2, 18, 7));
    EXPECT_TRUE(DateIs(r->sealInfo.property.validEnd, 2022, 4, 22, 2, 18, 7));
    EXPECT_EQ(r->sealInfo.property.certList[0].len, 528);
    EXPECT_EQ(r->sealInfo.property.certList[1].data, nullptr);
    EXPECT_EQ(S(r->signInfo.signatureAlgorithm), kSm2Sm3);
    ASSERT_EQ(r->signInfo.cert.len, 526);

    // The maker's certificate reads as a certificate with an SM2 key.
    const unsigned char* p = r->signInfo.cert.data;
    X509* maker = d2i_X509(nullptr, &p, r->signInfo.cert.len);
    ASSERT_NE(maker, nullptr);
    // Either key type name is accepted, as an SM2 key in a certificate may be reported under the
    // general EC name. The key is borrowed from the certificate and must not be freed on its own.
    EXPECT_TRUE(EVP_PKEY_is_a(X509_get0_pubkey(maker), "SM2") || EVP_PKEY_is_a(X509_get0_pubkey(maker), "EC"));
    X509_free(maker);

    // The seal info is handed out exactly as the file holds it.
    long n = 0;
    ASSERT_EQ(seal.Ses_GetSealInfoDerFromAns1(nullptr, &n), 0);
    // The length includes the header of the seal info, which starts right after the four bytes of
    // the outer header.
    ASSERT_EQ(n, 16381);
    Bytes info(static_cast<size_t>(n));
    ASSERT_EQ(seal.Ses_GetSealInfoDerFromAns1(info.data(), &n), 0);
    EXPECT_EQ(info, Bytes(file.begin() + 4, file.begin() + 4 + 16381));

    ASSERT_EQ(seal.Ses_Encode(), 0);
    // Encoding the decoded record gives back the file byte for byte, so this codec and the other
    // encoder agree on each element in it.
    EXPECT_EQ(Held(seal), file);
}

TEST_F(SealSamples, UserV4HasAnotherPropertyLayout)
{
    VORT_REQUIRE_SAMPLE("seals/UserV4.esl");
    Bytes file = Fixture("seals/UserV4.esl");
    C_QOR_Seal seal;
    seal.Ses_SetEncode(file.data(), static_cast<long>(file.size()));
    // The later layout puts an INTEGER where this one has the certificate list.
    EXPECT_EQ(seal.Ses_Decode(), -1);
    // The record keeps what was read before the failure: the header, the esID and the name, which
    // stands before the certificate list. The picture comes after the list and stays unset.
    _tagSES_SEAL* r = seal.Ses_GetSealStruct();
    EXPECT_EQ(r->sealInfo.header.version, 4);
    EXPECT_EQ(S(r->sealInfo.esID), "51f044b76510434e9bc67a1185c2fba5");
    EXPECT_EQ(S(r->sealInfo.property.name), "OFD R&W 测试用印章");
    EXPECT_EQ(r->sealInfo.picture.data.data, nullptr);
    long n = 0;
    // The seal info can still be fetched after the failed decoding, because finding its limits
    // does not require its fields to be understood.
    ASSERT_EQ(seal.Ses_GetSealInfoDerFromAns1(nullptr, &n), 0);
    EXPECT_EQ(n, 16393);
}

}  // namespace
