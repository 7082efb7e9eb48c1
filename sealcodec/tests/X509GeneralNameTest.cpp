// General names and otherName, and the GeneralNames list, against OpenSSL's GENERAL_NAMES.
#include "X509Support.h"
#include "sealcodec/C_QOR_GeneralName.h"

#include <openssl/x509v3.h>

#include <cstring>

using namespace x509test;
using sealtest::Seq;
using sealtest::Str;
using sealtest::Tlv;

namespace {

// Builds general names through the setters, compares the DER with hand-written hex, decodes it
// again and lets OpenSSL parse the same bytes. NameOf and OtherName turn a value into an encoded
// name; such bytes are then decoded, added to a C_QOR_GeneralName_s, or used as fuzz seeds. Within
// one name the type has to be set before the value, because the setters check it. List indexes
// start at 1, and a list holds at most ten names.
Bytes NameOf(long type, const Bytes& value)
{
    C_QOR_GeneralName g;
    EXPECT_EQ(g.SetType(type), 0);
    Bytes v = value;
    buffer_struct b = View(v);
    EXPECT_EQ(g.SetName(&b), 0);
    return Encoded(g);
}

// The struct o points into arcs and v, which both stay alive until the encoding is returned.
// SetType(8) comes first because SetOtherName returns -1 on a name of type 1, for example.
Bytes OtherName(std::vector<long> arcs, const Bytes& value)
{
    C_QOR_GeneralName g;
    g.SetType(8);
    Bytes v = value;
    otherName_st2 o{arcs.data(), static_cast<long>(arcs.size()), v.data(), static_cast<long>(v.size())};
    EXPECT_EQ(g.SetOtherName(&o), 0);
    return Encoded(g);
}

// Encodes to ten content bytes: 1.3 share the byte 2B, 311 = 2 * 128 + 55 takes two bytes, 82 37,
// and the other seven arcs take one each.
const std::vector<long> kUpn{1, 3, 6, 1, 4, 1, 311, 20, 2, 3};

}  // namespace

TEST(X509GeneralName, ChoicesOnTheWire)
{
    C_QOR_GeneralName fresh;
    EXPECT_EQ(fresh.GetType(), -1);
    // With no type chosen, Encode returns 0 and must not touch the buffer; the guard byte would
    // show a stray write.
    unsigned char guard = 0x5A;
    EXPECT_EQ(fresh.Encode(&guard), 0);
    EXPECT_EQ(guard, 0x5A);
    for (long bad : {0L, 3L, 5L, 9L, 255L}) EXPECT_EQ(fresh.SetType(bad), -2) << bad;
    Bytes x = Str("x");
    buffer_struct bx = View(x);
    // The refused types left the object without a type, so a value is refused too. For null the
    // same object gives -5, so the null check wins over the type check.
    EXPECT_EQ(fresh.SetName(&bx), -2);
    EXPECT_EQ(fresh.SetName(nullptr), -5);

    struct Case {
        long type;
        Bytes value;
        std::string hex;
    };
    // Types 1, 2, 6 and 7 put a primitive context tag, 80 plus the type, straight on the value:
    // twelve characters give 81 0C. Type 4 wraps the complete Name, header included, so 30 00
    // becomes A4 02 30 00; a Name is a CHOICE and cannot be tagged implicitly.
    const Case cases[] = {
        {1, Str("a@b.example1"), "810C" + Hex(Str("a@b.example1"))},
        {2, Str("a.example"), "8209" + Hex(Str("a.example"))},
        {6, Str("http://x/y"), "860A" + Hex(Str("http://x/y"))},
        {7, Bytes{10, 1, 2, 3}, "87040A010203"},
        {4, Bytes{0x30, 0x00}, "A4023000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Bytes der = NameOf(c.type, c.value);
        EXPECT_EQ(Hex(der), c.hex);
        C_QOR_GeneralName back;
        ASSERT_EQ(DecodeBytes(back, der), 0);
        EXPECT_EQ(back.GetType(), c.type);
        EXPECT_EQ(Of(back.GetName()), c.value);
    }
    // A directory name that is not a Name cannot be written.
    C_QOR_GeneralName dir;
    dir.SetType(4);
    Bytes notName{0x04, 0x00};
    buffer_struct nn = View(notName);
    dir.SetName(&nn);
    EXPECT_EQ(dir.Encode(nullptr), -1);
}

TEST(X509GeneralName, OtherNameLayout)
{
    Bytes upn = OtherName(kUpn, Str("alice@x"));
    // A0 { 06 0A <1.3.6.1.4.1.311.20.2.3>, A0 { 0C 07 alice@x } }
    EXPECT_EQ(Hex(upn), "A017060A2B060104018237140203A0090C07" + Hex(Str("alice@x")));
    Bytes nine = OtherName({1, 3, 6, 1, 4, 1, 311, 20, 2}, Str("v"));
    // The inner tag of the value depends on the identifier: the full kUpn gives UTF8String, 0C,
    // and without its last arc the value becomes an OCTET STRING, 04. The adjacent literals join
    // in the middle of the byte 09.
    EXPECT_EQ(Hex(nine), "A010060"  "92B0601040182371402A0030401" + Hex(Str("v")));
    // The first two arcs share one number, 2 * 40 + 100 = 180 = 1 * 128 + 52, which takes two
    // bytes, 81 34.
    Bytes wide = OtherName({2, 100, 3}, Str("v"));
    EXPECT_EQ(Hex(wide), "A00A06038134" "03A0030401" + Hex(Str("v")));

    for (const auto& [der, arcs] : {std::pair{upn, kUpn}, std::pair{wide, std::vector<long>{2, 100, 3}}}) {
        C_QOR_GeneralName back;
        ASSERT_EQ(DecodeBytes(back, der), 0);
        EXPECT_EQ(back.GetType(), 8);
        otherName_st2* o = back.GetOthername();
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(std::vector<long>(o->arcs, o->arcs + o->arcCount), arcs);
        // The length counts the content without the inner tag and length bytes: seven for alice@x,
        // one for v.
        EXPECT_EQ(o->valueLen, der == upn ? 7 : 1);
        EXPECT_EQ(back.GetName(), nullptr);
    }

    // No value: empty identifier and empty value.
    C_QOR_GeneralName empty;
    empty.SetType(8);
    EXPECT_EQ(Hex(Encoded(empty)), "A0060600A0020400");

    C_QOR_GeneralName g;
    g.SetType(1);
    otherName_st2 o{const_cast<long*>(kUpn.data()), 10, nullptr, 0};
    EXPECT_EQ(g.SetOtherName(&o), -1);
    g.SetType(8);
    EXPECT_EQ(g.SetOtherName(nullptr), -1);
    Bytes name = Str("x");
    buffer_struct b = View(name);
    // On type 8 SetName returns 0, yet GetName still gives null; the value of an otherName is
    // reached through GetOthername.
    EXPECT_EQ(g.SetName(&b), 0);
    EXPECT_EQ(g.GetName(), nullptr);

    // OpenSSL reads the otherName as a user principal name.
    const unsigned char* p = upn.data();
    GENERAL_NAME* gn = d2i_GENERAL_NAME(nullptr, &p, static_cast<long>(upn.size()));
    ASSERT_NE(gn, nullptr);
    // The member d is a union, so the type has to be confirmed before d.otherName is read.
    ASSERT_EQ(gn->type, GEN_OTHERNAME);
    EXPECT_EQ(OBJ_obj2nid(gn->d.otherName->type_id), NID_ms_upn);
    EXPECT_EQ(gn->d.otherName->value->type, V_ASN1_UTF8STRING);
    GENERAL_NAME_free(gn);
}

TEST(X509GeneralName, OtherChoicesAndDamagedOtherNames)
{
    struct Case {
        std::string hex;
        long rc;
        long type;
    };
    // 255 marks choices that decode without error but give no name; SetType does not accept it.
    // Damaged input returns -1 and leaves a new object at type -1. In A0 08 06 0A the identifier
    // claims 10 bytes while 8 - 2 = 6 remain.
    const Case cases[] = {
        {"88032A0304", 0, 255},            // registeredID
        {"A3023000", 0, 255},              // x400Address
        {"A5023000", 0, 255},              // ediPartyName
        {"8903010203", -1, -1},            // [9]
        {"0403010203", -1, -1},            // universal
        {"8402" "3000", -1, -1},           // directoryName must be constructed
        {"A403" "040100", -1, -1},         // directoryName holding no Name
        {"A008060A2B06010401823714", -1, -1},  // identifier runs past the otherName
        {"A0050603", -1, -1},               // header runs past the input
        {"A00906032A0304A0020401", -1, -1},     // value length runs past
        {"800906032A0304A0020400", -1, -1},     // otherName must be constructed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        C_QOR_GeneralName g;
        EXPECT_EQ(DecodeBytes(g, FromHex(c.hex)), c.rc);
        EXPECT_EQ(g.GetType(), c.type);
        if (c.type == 255) EXPECT_EQ(g.GetName(), nullptr);
    }
    // More than twelve arcs do not fit the arc array.
    Bytes many = OtherName({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, Str("v"));
    C_QOR_GeneralName ok;
    EXPECT_EQ(DecodeBytes(ok, many), 0);
    Bytes thirteen = FromHex("A011060C2A030405060708090A0B0C0DA0030401" "76");
    // The length byte becomes 21 - 2 = 19, so the lengths agree and the arc count is what makes
    // the decode fail: 2A carries two arcs and 03 to 0D eleven more, thirteen together.
    thirteen[1] = static_cast<unsigned char>(thirteen.size() - 2);
    EXPECT_EQ(DecodeBytes(ok, thirteen), -1);
    // Empty input is accepted here, and the type still reads 8 after the failed decode and this
    // one. A list answers the same call with -5.
    EXPECT_EQ(ok.Decode(0, nullptr), 0);
    EXPECT_EQ(ok.GetType(), 8);
}

TEST(X509GeneralName, ListAndOpenssl)
{
    C_QOR_GeneralName_s list;
    EXPECT_EQ(Hex(Encoded(list)), "3000");
    std::vector<Bytes> names = {OtherName(kUpn, Str("alice@x")), NameOf(2, Str("a.example")),
                                NameOf(1, Str("a@b.example")), NameOf(6, Str("http://x/y")),
                                NameOf(7, Bytes{10, 1, 2, 3}),
                                NameOf(4, Seq({Tlv(0x31, Seq({Bytes{0x06, 0x03, 0x55, 0x04, 0x03}, Tlv(0x13, Str("A"))}))}))};
    for (Bytes& n : names) {
        buffer_struct b = View(n);
        ASSERT_EQ(list.AddGeneralName(&b), 0);
    }
    Bytes der = Encoded(list);
    const unsigned char* p = der.data();
    GENERAL_NAMES* gens = d2i_GENERAL_NAMES(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(gens, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(gens), 6);
    // Same order as names, so the loop also shows that the list keeps the order in which items
    // were added.
    const int types[] = {GEN_OTHERNAME, GEN_DNS, GEN_EMAIL, GEN_URI, GEN_IPADD, GEN_DIRNAME};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(sk_GENERAL_NAME_value(gens, i)->type, types[i]);
    GENERAL_NAMES_free(gens);

    C_QOR_AltName alt;
    ASSERT_EQ(DecodeBytes(alt, der), 0);
    EXPECT_EQ(alt.GetGeneralNameCount(), 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Of(alt.GetGeneralName(i + 1)), names[static_cast<size_t>(i)]);
    EXPECT_EQ(alt.GetGeneralName(7), nullptr);
    EXPECT_EQ(alt.GetGeneralName(0), nullptr);
    C_QOR_AltName copy(alt);
    C_QOR_CRLEntry_CERTISSUER issuer;
    // The two classes are siblings, so the assignment goes through their common base. The equal
    // encoding shows that the base part carries the whole list.
    static_cast<C_QOR_GeneralName_s&>(issuer) = copy;
    EXPECT_EQ(Encoded(issuer), der);

    for (int i = 6; i < 10; ++i) {
        buffer_struct b = View(names[0]);
        ASSERT_EQ(list.AddGeneralName(&b), 0);
    }
    buffer_struct b = View(names[0]);
    EXPECT_EQ(list.AddGeneralName(&b), -6);
    EXPECT_EQ(list.GetGeneralNameCount(), 10);
    // The first six names take 83 bytes and four more otherNames 4 * 25 = 100, together 183. The
    // header is therefore 30 81 B7, and the content starts at 2 + 1 = 3.
    Bytes ten = Encoded(list);

    // Eleven names: the first ten are kept and the list says it is full.
    Bytes content(ten.begin() + (ten[1] & 0x80 ? 2 + (ten[1] & 0x7F) : 2), ten.end());
    content.insert(content.end(), names[1].begin(), names[1].end());
    C_QOR_GeneralName_s over;
    EXPECT_EQ(DecodeBytes(over, Tlv(0x30, content)), -6);
    EXPECT_EQ(over.GetGeneralNameCount(), 10);

    struct Bad {
        std::string hex;
        long rc;
    };
    // In order: an item with a universal tag, a SET in place of the SEQUENCE, lengths that run
    // past the input, and a stray byte after the last item.
    const Bad bad[] = {{"30023000", -1}, {"3103820161", -1}, {"3004820361", -1}, {"300482016100", -1}};
    for (const Bad& c : bad) {
        C_QOR_GeneralName_s l;
        EXPECT_EQ(DecodeBytes(l, FromHex(c.hex)), c.rc) << c.hex;
    }
    C_QOR_GeneralName_s l;
    EXPECT_EQ(l.Decode(0, nullptr), -5);
    // A list read again holds only the new items.
    ASSERT_EQ(DecodeBytes(over, FromHex("3003820161")), 0);
    EXPECT_EQ(over.GetGeneralNameCount(), 1);
    // Index 2 was filled by the previous read, so null shows that the old items can no longer be
    // reached.
    EXPECT_EQ(over.GetGeneralName(2), nullptr);
}

TEST(X509GeneralName, DecodersStayInsideTheirInput)
{
    C_QOR_GeneralName_s list;
    std::vector<Bytes> names = {OtherName(kUpn, Str("alice@x")), NameOf(2, Str("a.example")),
                                NameOf(4, Seq({Tlv(0x31, Seq({Bytes{0x06, 0x03, 0x55, 0x04, 0x03}, Tlv(0x13, Str("A"))}))}))};
    for (Bytes& n : names) {
        buffer_struct b = View(n);
        list.AddGeneralName(&b);
    }
    Bytes der = Encoded(list);
    Fuzz(der, [](const Bytes& b) {
        Bytes in = b;
        C_QOR_GeneralName_s l;
        // The return code is ignored on purpose of coverage: items kept before a failure are
        // examined as well.
        l.Decode(static_cast<long>(in.size()), in.data());
        for (long i = 1; i <= l.GetGeneralNameCount(); ++i) {
            buffer_struct* item = l.GetGeneralName(i);
            if (!item) continue;
            // A vector of exactly len bytes puts the item in a block of its own, so a read past
            // its end leaves that block instead of landing in neighbouring data.
            Bytes one(item->data, item->data + item->len);
            C_QOR_GeneralName g;
            if (g.Decode(static_cast<long>(one.size()), one.data()) == 0) g.Encode(nullptr);
        }
    });
    for (const Bytes& n : names)
        Fuzz(n, [](const Bytes& b) {
            Bytes in = b;
            C_QOR_GeneralName g;
            if (g.Decode(static_cast<long>(in.size()), in.data()) == 0) g.Encode(nullptr);
        }, 300);
}
