// Extension value classes of the first group: distribution points, authority key identifier,
// authority information access and basic constraints, against OpenSSL's extension structures.
#include "X509Support.h"
#include "sealcodec/C_QOR_AuthInfoAccess.h"
#include "sealcodec/C_QOR_AuthKeyID.h"
#include "sealcodec/C_QOR_BasicConst.h"
#include "sealcodec/C_QOR_DistPoint.h"
#include "sealcodec/C_QOR_GeneralName.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

using namespace x509test;
using sealtest::Seq;
using sealtest::Str;
using sealtest::Tlv;

namespace {

// Builds extension values, compares their encoding byte for byte with expected hex, decodes
// hand-written good and bad input, and hands the encoder's output to OpenSSL's own readers as an
// independent check. The distribution point, key identifier and access tests share one pattern:
// encode, let OpenSSL read it, decode it back, encode again and expect the same bytes. The return
// codes pinned here are 0 for success, -1 for malformed input, -5 for a missing argument and -6
// for a full list. The last test mutates valid encodings and checks no results, so there only a
// crash or sanitizer report counts.
Bytes UriNames(const std::string& uri)
{
    C_QOR_GeneralName g;
    g.SetType(6);
    Bytes u = Str(uri);
    buffer_struct b = View(u);
    g.SetName(&b);
    Bytes one = Encoded(g);
    C_QOR_GeneralName_s list;
    buffer_struct o = View(one);
    list.AddGeneralName(&o);
    return Encoded(list);
}

// Reads der with an OpenSSL d2i function. d2i moves p past what it consumed, so the pointer check
// fails when the encoder leaves bytes behind the value or writes a length that is too short. The
// result may be null, so callers test it first, and they free it with the matching OpenSSL
// function.
template <typename T, typename F>
T* OpensslRead(const Bytes& der, F d2i)
{
    const unsigned char* p = der.data();
    T* t = d2i(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_EQ(p, der.data() + der.size());
    return t;
}

}  // namespace

TEST(ExtBasicConst, BytesBothWays)
{
    struct Case {
        long flag, path;
        std::string hex;
    };
    // A path of -1 means that none is set. The flag is written even when it is 0, as 01 01 00, but
    // the path length is left out without it: {0, 3} gives the same bytes as {0, -1}. 200 is C8
    // with its top bit set, so it needs a leading zero, 02 02 00 C8, and the content is 3 + 4 = 7
    // bytes.
    const Case encode[] = {{1, 0, "3006010101020100"}, {0, 3, "3003010100"}, {1, -1, "3003010101"},
                           {0, -1, "3003010100"}, {1, 200, "30070101010202" "00C8"}};
    for (const Case& c : encode) {
        C_QOR_BasicConst bc;
        EXPECT_EQ(bc.GetPathLength(), -1);
        bc.SetCAFlag(c.flag);
        // -1 must not be passed on, because SetPathLength refuses it with -5, as checked further
        // down.
        if (c.path >= 0) EXPECT_EQ(bc.SetPathLength(c.path), 0);
        EXPECT_EQ(Hex(Encoded(bc)), c.hex) << c.flag << " " << c.path;
    }
    struct Dec {
        std::string hex;
        long rc, flag, path;
    };
    // The flag and path columns also hold for failed rows: what was read before the error stays in
    // the object. The row with the trailing element returns -1 and still shows flag 1 and path 5,
    // so callers must go by the return code.
    const Dec decode[] = {
        {"3006010101020100", 0, 1, 0},
        {"30060101FF020105", 0, 1, 5},  // as OpenSSL writes TRUE
        {"3003020103", 0, 0, 3},        // a path length without cA (cA DEFAULT FALSE)
        {"3000", 0, 0, -1},
        {"3003010101", 0, 1, -1},
        {"30080101FF0201050500", -1, 1, 5},  // trailing element
        {"3004010201FF", -1, 0, -1},         // BOOLEAN of two bytes
        {"30030401FF", -1, 0, -1},
        {"30030201FF", -1, 0, -1},           // negative path length
        {"3103010101", -1, 0, -1},
    };
    for (const Dec& c : decode) {
        SCOPED_TRACE(c.hex);
        C_QOR_BasicConst bc;
        // Seven is a value that no row expects. It shows that Decode resets the flag itself, even
        // for input such as 3000 that has no BOOLEAN and for input whose outer tag is wrong.
        bc.SetCAFlag(7);
        EXPECT_EQ(DecodeBytes(bc, FromHex(c.hex)), c.rc);
        EXPECT_EQ(bc.GetCAFlag(), c.flag);
        EXPECT_EQ(bc.GetPathLength(), c.path);
    }
    C_QOR_BasicConst bc;
    EXPECT_EQ(bc.SetPathLength(-1), -5);
    EXPECT_EQ(bc.Decode(0, nullptr), -5);
    // OpenSSL reads what is written.
    bc.SetCAFlag(1);
    bc.SetPathLength(2);
    Bytes der = Encoded(bc);
    BASIC_CONSTRAINTS* b = OpensslRead<BASIC_CONSTRAINTS>(der, d2i_BASIC_CONSTRAINTS);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->ca);
    EXPECT_EQ(ASN1_INTEGER_get(b->pathlen), 2);
    BASIC_CONSTRAINTS_free(b);
}

TEST(ExtDistPoint, ReasonRegister)
{
    // set holds the reasons in the order they are registered, and on holds those expected
    // afterwards. The first two rows differ only in order and must give the same bytes.
    struct Case {
        std::vector<long> set;
        std::string hex;
        std::vector<long> on;
    };
    // Reason r is stored as named bit r - 1, counted from the top bit. Reasons 2 and 3 are bits 1
    // and 2, 40 + 20 = 60 in hex; three bits are in use, so the unused count is 5. Adding reason 4
    // gives 70 with 4 unused. Numbers 0 and 8 return 0 but register nothing, so the field is left
    // out.
    const Case cases[] = {
        {{2, 3}, "30048102" "0560", {2, 3}},
        {{3, 2}, "30048102" "0560", {2, 3}},
        {{4, 2, 3}, "30048102" "0470", {2, 3, 4}},
        {{0, 8}, "3000", {}},
        {{7, 1}, "30048102" "0182", {1, 7}},  // seven bits, one unused: named bits 0 and 6
    };
    for (const Case& c : cases) {
        C_QOR_DistPoint dp;
        for (long r : c.set) EXPECT_EQ(dp.SetReason(r), 0);
        for (long r = 0; r <= 8; ++r) {
            bool on = std::find(c.on.begin(), c.on.end(), r) != c.on.end();
            EXPECT_EQ(dp.GetReason(r), on ? 1 : 0) << r;
        }
        Bytes der = Encoded(dp);
        EXPECT_EQ(Hex(der), c.hex);
        C_QOR_DistPoint back;
        ASSERT_EQ(DecodeBytes(back, der), 0);
        // Only 1 to 7 can be registered, so the comparison after decoding covers just these.
        for (long r = 1; r <= 7; ++r) EXPECT_EQ(back.GetReason(r), dp.GetReason(r)) << r;
    }
    // keyCompromise only, as RFC 5280 writes it: named bit 1.
    C_QOR_DistPoint dp;
    ASSERT_EQ(DecodeBytes(dp, FromHex("30048102" "0640")), 0);
    EXPECT_EQ(dp.GetReason(2), 1);
    EXPECT_EQ(dp.GetReason(1), 0);
}

TEST(ExtDistPoint, NamesAndIssuer)
{
    C_QOR_DistPoint fresh;
    EXPECT_EQ(Hex(Encoded(fresh)), "3000");
    EXPECT_EQ(fresh.SetDistPointName(nullptr), -5);

    // A full name 30 0A 86 08 <8 bytes> becomes A0 0C A0 0A 86 08 <8 bytes>.
    Bytes full = UriNames("http://x");
    ASSERT_EQ(Hex(full).substr(0, 8), "300A8608");
    buffer_struct fb = View(full);
    // Choice 1 selects the full name in the second member, choice 2 the relative name in the
    // third.
    distpointname_struct name{1, &fb, nullptr};
    C_QOR_DistPoint dp;
    ASSERT_EQ(dp.SetDistPointName(&name), 0);
    Bytes der = Encoded(dp);
    // The lengths grow by two per layer: 8 characters, 0A for the names, 0C for the wrapper around
    // the choice, 0E for the sequence.
    EXPECT_EQ(Hex(der), "300EA00CA00A8608" + Hex(Str("http://x")));
    Bytes original = der;
    C_QOR_DistPoint back;
    // Decode gets the test's own buffer here, so that a decoder that changes tags in place is
    // noticed. This matters because the full name comes back with its tag 30, although the input
    // carries A0 at that position.
    ASSERT_EQ(back.Decode(static_cast<long>(der.size()), der.data()), 0);
    EXPECT_EQ(der, original);  // the caller's bytes are not touched
    ASSERT_NE(back.GetDistPointName(), nullptr);
    EXPECT_EQ(back.GetDistPointName()->choice, 1);
    EXPECT_EQ(Of(back.GetDistPointName()->fullName), full);

    // Name relative to the issuer, reasons and cRLIssuer: OpenSSL reads all three.
    nameofdn_struct cn{1, "CRL1"}, ou{1, "Unit"};
    dnrecord_struct rec{};
    rec.CN = &cn;
    rec.OU1 = &ou;
    distpointname_struct rel{2, nullptr, &rec};
    C_QOR_DistPoint full3;
    full3.SetDistPointName(&rel);
    full3.SetReason(2);
    full3.SetReason(6);
    Bytes issuer = UriNames("http://issuer");
    buffer_struct ib = View(issuer);
    full3.SetIssuer(&ib);
    der = Encoded(full3);
    DIST_POINT* p = OpensslRead<DIST_POINT>(der, d2i_DIST_POINT);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->distpoint, nullptr);
    // OpenSSL counts the two name forms from 0, so choice 2 here is type 1 there.
    EXPECT_EQ(p->distpoint->type, 1);
    // CN and OU1 share one relative name, which OpenSSL shows as two entries.
    EXPECT_EQ(sk_X509_NAME_ENTRY_num(p->distpoint->name.relativename), 2);
    ASSERT_NE(p->reasons, nullptr);
    EXPECT_TRUE(ASN1_BIT_STRING_get_bit(p->reasons, 1));  // keyCompromise
    EXPECT_TRUE(ASN1_BIT_STRING_get_bit(p->reasons, 5));  // cessationOfOperation
    EXPECT_FALSE(ASN1_BIT_STRING_get_bit(p->reasons, 2));
    EXPECT_EQ(sk_GENERAL_NAME_num(p->CRLissuer), 1);
    DIST_POINT_free(p);
    // back still holds the full name from the first half. Equal bytes after encoding again show
    // that the second Decode replaced it and left nothing over.
    ASSERT_EQ(DecodeBytes(back, der), 0);
    ASSERT_EQ(back.GetDistPointName()->choice, 2);
    EXPECT_STREQ(back.GetDistPointName()->relativeName->CN->value, "CRL1");
    EXPECT_STREQ(back.GetDistPointName()->relativeName->OU1->value, "Unit");
    EXPECT_EQ(Of(back.GetIssuer()), issuer);
    EXPECT_EQ(Encoded(back), der);
    C_QOR_DistPoint copy(back), assigned;
    assigned = copy;
    EXPECT_EQ(Encoded(assigned), der);

    struct Bad {
        std::string hex;
        long rc;
    };
    // The three fields are optional, but they must come in ascending tag order and at most once
    // each. The rows break these rules one at a time; the rows with 0 mark what is still accepted.
    const Bad bad[] = {
        {"3103A00100", -1},          // not a SEQUENCE
        {"30038101" "00", 0},        // empty reasons
        {"3004810200" "80", 0},
        {"3006A2003000", -1},        // universal element after [2]
        {"3006810100A000", -1},      // [0] after [1]
        {"300481010081" "0100", -1}, // [1] twice (length runs past)
        {"3006810100810100", -1},   // [1] twice
        {"3002A300", -1},            // [3]
        {"3004A0020400", -1},        // inner element not context-specific
        {"3005A0038100" "00", -1},   // inner element does not end with [0]
        {"3004A002A200", 0},         // another choice: choice 0
    };
    for (const Bad& c : bad) {
        C_QOR_DistPoint d;
        EXPECT_EQ(DecodeBytes(d, FromHex(c.hex)), c.rc) << c.hex;
    }
    // A choice that is neither [0] nor [1] is not an error. Decode returns 0 and leaves choice at
    // 0, so a caller has to look at choice before using either name.
    C_QOR_DistPoint other;
    ASSERT_EQ(DecodeBytes(other, FromHex("3004A002A200")), 0);
    EXPECT_EQ(other.GetDistPointName()->choice, 0);
    EXPECT_EQ(other.Decode(0, nullptr), -5);
}

TEST(ExtDistPoint, ListAgainstOpenssl)
{
    C_QOR_CRLDistPoints list;
    EXPECT_EQ(Hex(Encoded(list)), "3000");
    Bytes full = UriNames("http://crl.example/ca.crl");
    buffer_struct fb = View(full);
    distpointname_struct name{1, &fb, nullptr};
    C_QOR_DistPoint dp;
    dp.SetDistPointName(&name);
    Bytes one = Encoded(dp);
    buffer_struct ob = View(one);
    // The same point is added sixteen times: the list does not filter duplicates, and sixteen is
    // its limit.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(list.AddDistPoint(&ob), 0);
    EXPECT_EQ(list.AddDistPoint(&ob), -6);
    // The list is already full here, so -5 also shows that the null check comes before the check
    // for room.
    EXPECT_EQ(list.AddDistPoint(nullptr), -5);
    EXPECT_EQ(list.GetDistPointCount(), 16);
    Bytes der = Encoded(list);
    CRL_DIST_POINTS* pts = OpensslRead<CRL_DIST_POINTS>(der, d2i_CRL_DIST_POINTS);
    ASSERT_NE(pts, nullptr);
    EXPECT_EQ(sk_DIST_POINT_num(pts), 16);
    CRL_DIST_POINTS_free(pts);

    // A value OpenSSL makes from its configuration text.
    X509V3_CTX ctx;
    // ctx is an uninitialised local, so both calls are needed before it is used. Null certificates
    // are enough, since URI names take nothing from an issuer or subject.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_crl_distribution_points,
                                              "URI:http://a.example/1.crl,URI:http://b.example/2.crl");
    ASSERT_NE(ext, nullptr);
    ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    // The octet string belongs to the extension, so its bytes are copied before the extension is
    // freed.
    Bytes value(data->data, data->data + data->length);
    X509_EXTENSION_free(ext);
    C_QOR_CRLDistPoints read;
    ASSERT_EQ(DecodeBytes(read, value), 0);
    EXPECT_EQ(read.GetDistPointCount(), 2);  // one point per URI
    EXPECT_EQ(Encoded(read), value);
    C_QOR_DistPoint first;
    // Items are numbered from 1, both here and in the general name list below.
    buffer_struct* item = read.GetDistPoint(1);
    ASSERT_EQ(first.Decode(item->len, item->data), 0);
    EXPECT_EQ(first.GetDistPointName()->choice, 1);
    C_QOR_GeneralName_s names;
    buffer_struct* fn = first.GetDistPointName()->fullName;
    ASSERT_EQ(names.Decode(fn->len, fn->data), 0);
    EXPECT_EQ(names.GetGeneralNameCount(), 1);
    // 16 is hexadecimal for the 22 characters of the URI.
    EXPECT_EQ(Hex(Of(names.GetGeneralName(1))), "8616" + Hex(Str("http://a.example/1.crl")));

    // Seventeen points: sixteen kept, the list is full.
    Bytes content(der.begin() + 4, der.end());
    content.insert(content.end(), one.begin(), one.end());
    C_QOR_CRLDistPoints over;
    EXPECT_EQ(DecodeBytes(over, Tlv(0x30, content)), -6);
    EXPECT_EQ(over.GetDistPointCount(), 16);
    // The same object is decoded into again. A count of 1 shows that Decode starts from an empty
    // list and does not append to the sixteen points.
    EXPECT_EQ(DecodeBytes(over, FromHex("30023000")), 0);
    EXPECT_EQ(over.GetDistPointCount(), 1);
    EXPECT_EQ(over.GetDistPoint(2), nullptr);
    EXPECT_EQ(DecodeBytes(over, FromHex("30028000")), -1);
    EXPECT_EQ(over.Decode(0, nullptr), -5);
}

TEST(ExtAuthKeyID, BytesAndOpenssl)
{
    C_QOR_AuthKeyID empty;
    EXPECT_EQ(Hex(Encoded(empty)), "3000");
    Bytes id(20);
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<unsigned char>(i + 1);
    buffer_struct ib = View(id);
    C_QOR_AuthKeyID aki;
    aki.SetKeyID(&ib);
    // Twenty bytes of key identifier under tag 80 make 2 + 20 = 22, hex 16, as the outer length.
    EXPECT_EQ(Hex(Encoded(aki)), "30168014" + Hex(id));

    // The serial starts with 80, which would read as negative in an INTEGER. OpenSSL must see 8001
    // as a positive number, while GetAuthCertSN must give back the two bytes without any padding
    // zero.
    Bytes issuer = UriNames("http://ca"), serial{0x80, 0x01};
    buffer_struct is = View(issuer), sn = View(serial);
    aki.SetCertIssuer(&is);
    aki.SetAuthCertSN(&sn);
    Bytes der = Encoded(aki);
    AUTHORITY_KEYID* a = OpensslRead<AUTHORITY_KEYID>(der, d2i_AUTHORITY_KEYID);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Bytes(a->keyid->data, a->keyid->data + a->keyid->length), id);
    EXPECT_EQ(sk_GENERAL_NAME_num(a->issuer), 1);
    BIGNUM* bn = ASN1_INTEGER_to_BN(a->serial, nullptr);
    EXPECT_EQ(BN_get_word(bn), 0x8001u);
    BN_free(bn);
    AUTHORITY_KEYID_free(a);

    Bytes original = der;
    C_QOR_AuthKeyID back;
    ASSERT_EQ(back.Decode(static_cast<long>(der.size()), der.data()), 0);
    EXPECT_EQ(der, original);
    EXPECT_EQ(Of(back.GetKeyID()), id);
    EXPECT_EQ(Of(back.GetCertIssuer()), issuer);
    EXPECT_EQ(Of(back.GetAuthCertSN()), serial);
    EXPECT_EQ(Encoded(back), der);

    struct Bad {
        std::string hex;
        long rc;
    };
    // Unlike a distribution point, this decoder skips an unknown context tag such as 83. What
    // follows it must still be a whole element, so the single 00 left over in the third row fails.
    // An empty serial number, 82 00, is refused too.
    const Bad bad[] = {{"31028000", -1}, {"30020400", -1}, {"3004830100" "00", -1},
                       {"30038301" "00", 0} /* another context tag is passed over */, {"30028200", -1}};
    for (const Bad& c : bad) {
        C_QOR_AuthKeyID k;
        EXPECT_EQ(DecodeBytes(k, FromHex(c.hex)), c.rc) << c.hex;
    }
    C_QOR_AuthKeyID k;
    // Missing input is accepted here and in the access information class, whereas basic
    // constraints and distribution points return -5 for it.
    EXPECT_EQ(k.Decode(0, nullptr), 0);
    C_QOR_AuthKeyID copy(back), assigned;
    assigned = copy;
    EXPECT_EQ(Encoded(assigned), der);
}

TEST(ExtAuthInfoAccess, CaIssuersOnly)
{
    C_QOR_AuthInfoAccess aia;
    EXPECT_EQ(Hex(Encoded(aia)), "3000");
    // AddAuthInfo takes only the encoded location, a URI name. The class adds the access method
    // itself, which is checked below through OpenSSL.
    Bytes loc = sealtest::Cat({FromHex("8608"), Str("http://c")});
    buffer_struct lb = View(loc);
    // Ten is the limit for adding, lower than the sixteen that decoding accepts further down.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(aia.AddAuthInfo(&lb), 0);
    EXPECT_EQ(aia.AddAuthInfo(&lb), -6);
    EXPECT_EQ(aia.AddAuthInfo(nullptr), -5);
    EXPECT_EQ(aia.GetAuthInfoCount(), 10);
    EXPECT_EQ(aia.GetAuthInfo(11), nullptr);
    Bytes der = Encoded(aia);
    AUTHORITY_INFO_ACCESS* info = OpensslRead<AUTHORITY_INFO_ACCESS>(der, d2i_AUTHORITY_INFO_ACCESS);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(sk_ACCESS_DESCRIPTION_num(info), 10);
    EXPECT_EQ(OBJ_obj2nid(sk_ACCESS_DESCRIPTION_value(info, 0)->method), NID_ad_ca_issuers);
    AUTHORITY_INFO_ACCESS_free(info);

    C_QOR_AuthInfoAccess back;
    ASSERT_EQ(DecodeBytes(back, der), 0);
    EXPECT_EQ(back.GetAuthInfoCount(), 10);
    EXPECT_EQ(Of(back.GetAuthInfo(10)), loc);
    EXPECT_EQ(Encoded(back), der);

    // The two method identifiers differ only in the last byte, 02 for CA issuers and 01 for OCSP.
    Bytes caIssuers = FromHex("06082B06010505073002"), ocsp = FromHex("06082B06010505073001");
    Bytes withOcsp = Seq({Seq({caIssuers, loc}), Seq({ocsp, loc})});
    // One OCSP entry makes the whole value fail, even though a valid CA issuers entry stands
    // before it.
    EXPECT_EQ(DecodeBytes(back, withOcsp), -1);
    // A description must hold exactly a method and a location; one element fewer or more is
    // malformed.
    EXPECT_EQ(DecodeBytes(back, Seq({Seq({caIssuers})})), -1);
    EXPECT_EQ(DecodeBytes(back, Seq({Seq({caIssuers, loc, loc})})), -1);
    EXPECT_EQ(back.Decode(0, nullptr), 0);
    // Sixteen slots for decoding; a seventeenth description says the list is full.
    Bytes many;
    for (int i = 0; i < 17; ++i) {
        Bytes one = Seq({caIssuers, loc});
        many.insert(many.end(), one.begin(), one.end());
    }
    EXPECT_EQ(DecodeBytes(back, Tlv(0x30, many)), -6);
    EXPECT_EQ(back.GetAuthInfoCount(), 16);
    // Decoding into the full object again must succeed with one entry, so the old sixteen do not
    // count against the limit.
    ASSERT_EQ(DecodeBytes(back, Seq({Seq({caIssuers, loc})})), 0);
    EXPECT_EQ(back.GetAuthInfoCount(), 1);
}

TEST(ExtFirstGroup, DecodersStayInsideTheirInput)
{
    nameofdn_struct cn{1, "CRL1"};
    dnrecord_struct rec{};
    rec.CN = &cn;
    distpointname_struct rel{2, nullptr, &rec};
    C_QOR_DistPoint dp;
    dp.SetDistPointName(&rel);
    dp.SetReason(3);
    Bytes issuer = UriNames("http://i");
    // ib only views issuer and is used for both the distribution point and the key identifier, so
    // issuer has to stay alive and unchanged until both are encoded.
    buffer_struct ib = View(issuer);
    dp.SetIssuer(&ib);
    Bytes point = Encoded(dp);
    Fuzz(point, [](const Bytes& b) {
        Bytes in = b;
        C_QOR_DistPoint d;
        // Only input that Decode accepted is encoded again, which walks over whatever a mutated
        // value left in the object.
        if (d.Decode(static_cast<long>(in.size()), in.data()) == 0) d.Encode(nullptr);
        // The bytes of a single point also go to the list decoder, which expects sequences inside
        // and so meets input of the wrong shape.
        C_QOR_CRLDistPoints l;
        l.Decode(static_cast<long>(in.size()), in.data());
    });
    // Two points in a list let mutations reach the step from one item to the next.
    Bytes list = Seq({point, point});
    Fuzz(list, [](const Bytes& b) {
        Bytes in = b;
        C_QOR_CRLDistPoints l;
        if (l.Decode(static_cast<long>(in.size()), in.data()) == 0) l.Encode(nullptr);
    }, 300);
    C_QOR_AuthKeyID aki;
    Bytes id{1, 2, 3}, sn{0x80};
    buffer_struct idb = View(id), snb = View(sn);
    aki.SetKeyID(&idb);
    aki.SetCertIssuer(&ib);
    aki.SetAuthCertSN(&snb);
    Fuzz(Encoded(aki), [](const Bytes& b) {
        Bytes in = b;
        C_QOR_AuthKeyID k;
        if (k.Decode(static_cast<long>(in.size()), in.data()) == 0) k.Encode(nullptr);
    });
    C_QOR_AuthInfoAccess aia;
    Bytes loc = sealtest::Cat({FromHex("8603"), Str("x:y")});
    buffer_struct lb = View(loc);
    aia.AddAuthInfo(&lb);
    aia.AddAuthInfo(&lb);
    Fuzz(Encoded(aia), [](const Bytes& b) {
        Bytes in = b;
        C_QOR_AuthInfoAccess a;
        if (a.Decode(static_cast<long>(in.size()), in.data()) == 0) a.Encode(nullptr);
    });
    Fuzz(FromHex("30060101FF020105"), [](const Bytes& b) {
        Bytes in = b;
        C_QOR_BasicConst c;
        c.Decode(static_cast<long>(in.size()), in.data());
    });
}
