// Second group of extension values and building blocks: byte vectors, OpenSSL's reading of the
// output, capacities, and damaged input.
#include "X509Support.h"
#include "sealcodec/C_QOR_ENC_String.h"
#include "sealcodec/C_QOR_KeyUsage.h"
#include "sealcodec/C_QOR_NameConst.h"
#include "sealcodec/C_QOR_PolicyConst.h"
#include "sealcodec/C_QOR_SubKeyID.h"
#include "sealcodec/C_QOR_SubjectAttribute.h"

#include <openssl/x509v3.h>

using namespace x509test;
using sealtest::Cat;
using sealtest::Seq;
using sealtest::Str;
using sealtest::Tlv;

namespace {

// A dNSName GeneralName [2] "a.example".
const Bytes kBase = Tlv(0x82, Str("a.example"));

// Runs Decode on a private, writable copy of exactly the input's size and passes null for empty
// input. The result is handed back so that the fuzz cases below can encode an object only after a
// successful decode.
template <typename T>
long DecodeWith(T& object, const Bytes& b)
{
    Bytes copy = b;
    return object.Decode(static_cast<long>(copy.size()), copy.empty() ? nullptr : copy.data());
}

}  // namespace

// Usage number n is named bit n-1, counted from the most significant bit of the first byte. The
// test checks this three ways: against fixed bytes, through OpenSSL's bit reader, and by decoding
// and encoding again.
TEST(Ext2KeyUsage, Vectors)
{
    struct Case {
        std::vector<long> usages;
        const char* der;
    };
    // The byte after the length counts the unused bits behind the last set one. Usages 1 and 2 are
    // bits 0 and 1, so C0 with 6 unused. Usages 6 and 7 give 04 | 02 = 06 with 1 unused. Usage 9
    // is bit 8 and needs a second byte, FF 80 with 7 unused. The order of the calls does not
    // matter, and 0 and 10 are accepted without setting a bit.
    const Case cases[] = {
        {{1}, "03020780"},
        {{1, 2}, "030206C0"},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, "030307FF80"},
        {{3, 1, 2}, "030205E0"},
        {{6, 7}, "03020106"},
        {{8}, "03020001"},
        {{0, 10, 1}, "03020780"},
    };
    for (const auto& c : cases) {
        C_QOR_KeyUsage ku;
        for (long u : c.usages) EXPECT_EQ(ku.SetUsage(u), 0);
        Bytes der = Encoded(ku);
        EXPECT_EQ(Hex(der), c.der);
        for (long u : c.usages) {
            // The row with 0 and 10 holds numbers that SetUsage takes but that leave no bit to
            // read back.
            if (u >= 1 && u <= 9) {
                EXPECT_EQ(ku.GetUsage(u), 1) << u;
            }
        }
        // OpenSSL reads the same named bits.
        const unsigned char* p = der.data();
        ASN1_BIT_STRING* bits = d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(bits, nullptr);
        for (long n = 1; n <= 9; ++n) EXPECT_EQ(ASN1_BIT_STRING_get_bit(bits, static_cast<int>(n - 1)), ku.GetUsage(n)) << n;
        ASN1_BIT_STRING_free(bits);
        C_QOR_KeyUsage back;
        ASSERT_EQ(DecodeBytes(back, der), 0);
        EXPECT_EQ(Encoded(back), der);
    }
    C_QOR_KeyUsage none;
    // With no usage set, Encode reports length 0 instead of writing an empty BIT STRING, and empty
    // input is accepted by Decode.
    EXPECT_EQ(none.Encode(nullptr), 0);
    EXPECT_EQ(none.GetUsage(1), 0);
    EXPECT_EQ(none.Decode(0, nullptr), 0);
    EXPECT_EQ(DecodeBytes(none, Bytes{0x04, 0x01, 0x00}), -1);
    // Six content bytes are the unused-bits count plus five bytes of bits, one more than the
    // limit.
    EXPECT_EQ(DecodeBytes(none, Bytes{0x03, 0x06, 0x00, 1, 2, 3, 4, 5}), -1) << "more than 4 bytes";
    // A decoded 16-bit string is written back with whole bytes, never eight unused bits.
    ASSERT_EQ(DecodeBytes(none, Bytes{0x03, 0x03, 0x00, 0x80, 0x01}), 0);
    EXPECT_EQ(none.GetUsage(1), 1);
    // Usage 16 is the last set bit here, so the second byte is full and the unused count is 0.
    EXPECT_EQ(Hex(Encoded(none)), "0303008001");
}

// Unlike key usage, the argument here is a mask bit (1, 2, 4 up to 64) and not a running number. A
// value that is not one of these bits is ignored by the setter and reads as 0.
TEST(Ext2ExtKeyUsage, VectorAndOpenssl)
{
    C_QOR_ExtKeyUsage eku;
    EXPECT_EQ(Hex(Encoded(eku)), "3000");
    eku.SetExtUsage(1);
    eku.SetExtUsage(16);
    eku.SetExtUsage(3);  // not a purpose bit
    // Each purpose takes 2 header bytes and 8 content bytes, so two make 20, or 0x14. Bit 1 gives
    // the identifier that ends in 1, bit 16 the one that ends in 8; the 3 adds nothing.
    EXPECT_EQ(Hex(Encoded(eku)), "30140608" "2B06010505070301" "0608" "2B06010505070308");
    EXPECT_EQ(eku.GetExtUsage(1), 1);
    EXPECT_EQ(eku.GetExtUsage(2), 0);
    EXPECT_EQ(eku.GetExtUsage(3), 0);

    C_QOR_ExtKeyUsage all;
    // Doubling from 1 to 64 sets seven bits, which must give seven identifiers. The last two are
    // read by position, so this also fixes their order in the output.
    for (long b = 1; b <= 64; b <<= 1) all.SetExtUsage(b);
    Bytes der = Encoded(all);
    const unsigned char* p = der.data();
    EXTENDED_KEY_USAGE* e = d2i_EXTENDED_KEY_USAGE(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(sk_ASN1_OBJECT_num(e), 7);
    char text[64];
    // The final 1 asks for the dotted number even where OpenSSL knows a name for the identifier.
    OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(e, 5), 1);
    EXPECT_STREQ(text, "1.3.6.1.4.1.311.20.2.2");
    OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(e, 6), 1);
    EXPECT_STREQ(text, "1.3.6.1.4.1.311.10.3.4");
    EXTENDED_KEY_USAGE_free(e);

    C_QOR_ExtKeyUsage back;
    // Set beforehand so that the check below can tell a replaced mask from a merged one: after
    // decoding only bit 8, from the identifier that ends in 4, is left.
    back.SetExtUsage(2);
    // An unknown purpose is skipped; the mask is replaced.
    ASSERT_EQ(DecodeBytes(back, Seq({Bytes{0x06, 0x03, 0x2A, 0x03, 0x04}, Tlv(0x06, {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x04})})), 0);
    EXPECT_EQ(back.GetExtUsage(8), 1);
    EXPECT_EQ(back.GetExtUsage(2), 0);
    EXPECT_EQ(DecodeBytes(back, Seq({sealtest::Int(1)})), -1);
    EXPECT_EQ(DecodeBytes(back, Bytes{0x31, 0x00}), -1);
    // A length of 0 is an argument error here even with a valid pointer, while C_QOR_KeyUsage
    // returns 0 for empty input.
    EXPECT_EQ(back.Decode(0, der.data()), -5);
}

// A subtree is a base name followed by an optional minimum [0] and maximum [1]. The test pins when
// each bound is written and what a reader gets for a bound that was left out.
TEST(Ext2NameSubTree, VectorsAndDecode)
{
    struct Case {
        long minimum, maximum;
        Bytes tail;
    };
    // `tail` is what must follow the base. A minimum of 0 is left out, and a maximum is written
    // only when it is above the minimum: {1, 3} gives both fields, {2, 2} only 80 01 02.
    const Case cases[] = {
        {0, -1, {}},
        {1, 3, {0x80, 0x01, 0x01, 0x81, 0x01, 0x03}},
        {0, 3, {0x81, 0x01, 0x03}},
        {2, 2, {0x80, 0x01, 0x02}},
    };
    for (const auto& c : cases) {
        Bytes base = kBase;
        buffer_struct bb = View(base);
        generalsubtree_struct s{&bb, c.minimum, c.maximum};
        C_QOR_NameSubTree t;
        ASSERT_EQ(t.SetNameSubTreeInfo(&s), 0);
        Bytes der = Encoded(t);
        EXPECT_EQ(der, Tlv(0x30, Cat({kBase, c.tail})));
        C_QOR_NameSubTree back;
        ASSERT_EQ(DecodeBytes(back, der), 0);
        ASSERT_NE(back.GetNameSubTreeInfo(), nullptr);
        EXPECT_EQ(Of(back.GetNameSubTreeInfo()->base), kBase);
        EXPECT_EQ(back.GetNameSubTreeInfo()->minimum, c.minimum);
        // A maximum that was not written comes back as -1, so {2, 2} is read as {2, -1}.
        EXPECT_EQ(back.GetNameSubTreeInfo()->maximum, c.maximum > c.minimum ? c.maximum : -1);
    }
    C_QOR_NameSubTree empty;
    EXPECT_EQ(empty.Encode(nullptr), -5);
    // A record without a base can be stored, but encoding it fails just as it does for an object
    // that was never filled.
    generalsubtree_struct noBase{nullptr, 0, -1};
    empty.SetNameSubTreeInfo(&noBase);
    EXPECT_EQ(empty.Encode(nullptr), -5);
    EXPECT_EQ(DecodeBytes(empty, Seq({sealtest::Int(1)})), -1) << "base must be a GeneralName";
    // The byte 00 has the same low tag bits as 80, so the decoder has to look at the class bits as
    // well to refuse it.
    EXPECT_EQ(DecodeBytes(empty, Seq({kBase, Bytes{0x00, 0x01, 0x01}})), -1) << "tag number 0 not context-specific";
}

// The permitted and excluded lists take subtrees that are already encoded, hold up to 16 entries
// and are indexed from 1. The test also covers how Decode treats lists that are already filled.
TEST(Ext2NameConst, ListsCapacityAndOpenssl)
{
    Bytes base = kBase;
    buffer_struct bb = View(base);
    generalsubtree_struct s{&bb, 0, -1};
    C_QOR_NameSubTree t;
    t.SetNameSubTreeInfo(&s);
    Bytes subtree = Encoded(t);
    buffer_struct sb = View(subtree);

    C_QOR_NameConst nc;
    EXPECT_EQ(nc.Encode(nullptr), 0);
    ASSERT_EQ(nc.AddPermitSubTree(&sb), 0);
    ASSERT_EQ(nc.AddExcludSubTree(&sb), 0);
    Bytes der = Encoded(nc);
    // The tags A0 and A1 stand in place of the list's own SEQUENCE tag, so the subtrees follow
    // directly with no 30 header between them.
    EXPECT_EQ(der, Seq({Tlv(0xA0, subtree), Tlv(0xA1, subtree)}));
    const unsigned char* p = der.data();
    // OpenSSL has no d2i function of its own for this type, so the decoding goes through its ASN.1
    // item.
    auto* n = reinterpret_cast<NAME_CONSTRAINTS*>(ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), ASN1_ITEM_rptr(NAME_CONSTRAINTS)));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(sk_GENERAL_SUBTREE_num(n->permittedSubtrees), 1);
    EXPECT_EQ(sk_GENERAL_SUBTREE_num(n->excludedSubtrees), 1);
    NAME_CONSTRAINTS_free(n);

    // One permitted subtree is already there, so fifteen more fill the list and the next must be
    // refused with -6.
    for (int i = 1; i < 16; ++i) ASSERT_EQ(nc.AddPermitSubTree(&sb), 0);
    EXPECT_EQ(nc.AddPermitSubTree(&sb), -6);
    EXPECT_EQ(nc.GetPermitSubTreeCount(), 16);
    EXPECT_EQ(Of(nc.GetPermitSubTree(16)), subtree);
    EXPECT_EQ(nc.GetPermitSubTree(17), nullptr);

    C_QOR_NameConst back;
    ASSERT_EQ(DecodeBytes(back, Encoded(nc)), 0);
    EXPECT_EQ(back.GetPermitSubTreeCount(), 16);
    EXPECT_EQ(back.GetExcludSubTreeCount(), 1);
    // The input carries only the excluded list. That list is replaced, 1 entry becoming 2, while
    // the permitted one keeps its 16, so an object that is used again can mix old and new lists.
    ASSERT_EQ(DecodeBytes(back, Seq({Tlv(0xA1, Cat({subtree, subtree}))})), 0);
    EXPECT_EQ(back.GetExcludSubTreeCount(), 2);
    EXPECT_EQ(back.GetPermitSubTreeCount(), 16) << "a list the input does not carry stays";
    ASSERT_EQ(DecodeBytes(back, Bytes{0x30, 0x00}), 0);
    EXPECT_EQ(back.GetExcludSubTreeCount(), 2);
    C_QOR_NameConst copy(back);
    EXPECT_EQ(Encoded(copy), Encoded(back));

    Bytes seventeen;
    for (int i = 0; i < 17; ++i) seventeen = Cat({seventeen, subtree});
    // Too many entries give -6, as in the setter. Everything malformed gives -1: an entry that is
    // not a SEQUENCE, an unknown list number, a list given twice, an element without a context
    // tag, and a wrong outer tag.
    const std::pair<Bytes, long> cases[] = {
        {Seq({Tlv(0xA0, seventeen)}), -6},
        {Seq({Tlv(0xA0, sealtest::Int(1))}), -1},
        {Seq({Tlv(0xA2, subtree)}), -1},
        {Seq({Tlv(0xA0, subtree), Tlv(0xA1, subtree), Tlv(0xA1, subtree)}), -1},
        {Seq({sealtest::Int(1)}), -1},
        {Tlv(0x31, {}), -1},
    };
    for (const auto& [input, expected] : cases) {
        C_QOR_NameConst q;
        EXPECT_EQ(DecodeBytes(q, input), expected) << Hex(input);
        // Even after a failed decode the count must not pass the capacity.
        EXPECT_LE(q.GetPermitSubTreeCount(), 16);
    }
    EXPECT_EQ(back.Decode(0, der.data()), -5);
}

// Both values are small counts, with -1 for one that is absent. The setters check their range, and
// the upper limit for the mapping value can be raised with SetMaxValue.
TEST(Ext2PolicyConst, ValuesAndVectors)
{
    C_QOR_PolicyConst pc;
    EXPECT_EQ(Hex(Encoded(pc)), "3000");
    EXPECT_EQ(pc.GetPolicyMapping(), -1);
    // 11 is above the limit in force at first. The same call succeeds once SetMaxValue(20) has
    // run, so the limit has to be raised before the value is set.
    EXPECT_EQ(pc.SetPolicyMapping(11), -5);
    EXPECT_EQ(pc.SetMaxValue(0), -5);
    EXPECT_EQ(pc.SetMaxValue(20), 0);
    EXPECT_EQ(pc.SetPolicyMapping(11), 0);
    EXPECT_EQ(pc.SetReqPolicy(-1), -5);
    EXPECT_EQ(pc.SetReqPolicy(0), 0);
    Bytes der = Encoded(pc);
    // Requirement [0] comes before mapping [1] although the mapping was set first. The requirement
    // of 0 is written too, because 0 is a real value and only -1 means absent.
    EXPECT_EQ(Hex(der), "30068001008101" "0B");
    const unsigned char* p = der.data();
    auto* c = reinterpret_cast<POLICY_CONSTRAINTS*>(ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), ASN1_ITEM_rptr(POLICY_CONSTRAINTS)));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(c->requireExplicitPolicy), 0);
    EXPECT_EQ(ASN1_INTEGER_get(c->inhibitPolicyMapping), 11);
    POLICY_CONSTRAINTS_free(c);

    C_QOR_PolicyConst back;
    ASSERT_EQ(DecodeBytes(back, Seq({Tlv(0x81, {0x30}), Tlv(0x85, {0x01})})), 0) << "other numbers skipped";
    EXPECT_EQ(back.GetPolicyMapping(), 48) << "not held against the maximum";
    EXPECT_EQ(back.GetReqPolicy(), -1);
    EXPECT_EQ(DecodeBytes(back, Seq({sealtest::Int(1)})), -1);
    EXPECT_EQ(back.Decode(0, der.data()), -5);
}

// Each mapping pairs an issuer identifier with a subject identifier, both given as arrays of up to
// 12 numbers. An entry must be created with AddMapping before either side can be set.
TEST(Ext2PolicyMaps, MappingsAndOpenssl)
{
    // The trailing 0 of `sub` belongs to the identifier, so the length passed to the setter, 5,
    // decides where it ends and not a zero.
    long iss[12] = {1, 2, 3, 4}, sub[12] = {2, 5, 29, 32, 0};
    C_QOR_PolicyMaps pm;
    EXPECT_EQ(Hex(Encoded(pm)), "3000");
    EXPECT_EQ(pm.SetIssDomainID(1, &iss, 4), -6);
    ASSERT_EQ(pm.AddMapping(), 0);
    ASSERT_EQ(pm.AddMapping(), 0);
    ASSERT_EQ(pm.SetIssDomainID(1, &iss, 4), 0);
    ASSERT_EQ(pm.SetSubDomainID(1, &sub, 5), 0);
    ASSERT_EQ(pm.SetIssDomainID(2, &iss, 4), 0);  // its subject side stays empty
    // 13 numbers do not fit an identifier of 12; the refused call leaves the side empty, which the
    // getter below confirms.
    EXPECT_EQ(pm.SetSubDomainID(2, &sub, 13), -5);
    Bytes der = Encoded(pm);
    // The first two numbers share a byte, 40 * first + second: 1.2 gives 2A and 2.5 gives 55. The
    // rest follow as one byte each, so 2.5.29.32.0 becomes 55 1D 20 00.
    Bytes one = Seq({Tlv(0x06, {0x2A, 0x03, 0x04}), Tlv(0x06, {0x55, 0x1D, 0x20, 0x00})});
    EXPECT_EQ(der, Seq({one})) << "a mapping with an empty side is left out";
    const unsigned char* p = der.data();
    auto* m = reinterpret_cast<POLICY_MAPPINGS*>(ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), ASN1_ITEM_rptr(POLICY_MAPPINGS)));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(sk_POLICY_MAPPING_num(m), 1);
    sk_POLICY_MAPPING_pop_free(m, POLICY_MAPPING_free);

    long got[12];
    long n = 0;
    ASSERT_EQ(pm.GetSubDomainID(1, &got, &n), 0);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(got[4], 0);
    // The array was not initialised, so this -1 comes from the getter, which marks the places
    // behind the identifier and keeps them apart from the real 0 at index 4.
    EXPECT_EQ(got[5], -1);
    // An existing mapping with an empty side is a success with length 0; only a number beyond the
    // last mapping gives -6.
    EXPECT_EQ(pm.GetSubDomainID(2, &got, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(pm.GetIssDomainID(3, &got, &n), -6);

    C_QOR_PolicyMaps back;
    ASSERT_EQ(DecodeBytes(back, Seq({one, one})), 0);
    EXPECT_EQ(back.GetMappingCount(), 2);
    Bytes three = Seq({Tlv(0x06, {0x2A, 0x03}), Tlv(0x06, {0x2A, 0x03}), Tlv(0x06, {0x2A, 0x03})});
    EXPECT_EQ(DecodeBytes(back, Seq({three})), -1);
    Bytes thirteen;
    for (int i = 0; i < 13; ++i) thirteen = Cat({thirteen, one});
    // The thirteenth mapping ends the decoding with -6, but the twelve read before it stay in the
    // object.
    EXPECT_EQ(DecodeBytes(back, Tlv(0x30, thirteen)), -6);
    EXPECT_EQ(back.GetMappingCount(), 12);
    EXPECT_EQ(back.AddMapping(), -6);
    C_QOR_PolicyMaps copy(back);
    EXPECT_EQ(copy.GetMappingCount(), 12);
}

// Three small values with differing conventions: what an unset object encodes to, the order of
// Decode's arguments, and what is left after a failure are not the same for each.
TEST(Ext2SmallValues, SubKeyIdTemplateNameAndSelfDefined)
{
    C_QOR_SubKeyID ski;
    EXPECT_EQ(ski.Encode(nullptr), 0);
    Bytes id = {1, 2, 3, 4};
    buffer_struct ib = View(id);
    ski.SetKeyID(&ib);
    EXPECT_EQ(Hex(Encoded(ski)), "040401020304");
    // The data pointer is valid but the length is 0. The setter reports success and changes
    // nothing, so clearing the identifier takes a Decode without input.
    buffer_struct emptyId{0, id.data()};
    EXPECT_EQ(ski.SetKeyID(&emptyId), 0);
    EXPECT_EQ(Hex(Of(ski.GetKeyID())), "01020304") << "an empty buffer leaves the value";
    ASSERT_EQ(ski.Decode(0, nullptr), 0);
    EXPECT_EQ(ski.GetKeyID(), nullptr) << "no input drops the identifier";
    EXPECT_EQ(DecodeBytes(ski, Bytes{0x03, 0x01, 0x00}), -1);
    ASSERT_EQ(DecodeBytes(ski, Bytes{0x04, 0x02, 0xAA, 0xBB}), 0);
    EXPECT_EQ(Hex(Of(ski.GetKeyID())), "AABB");

    C_QOR_TemplateName tn;
    // An unset template name is an error, whereas the unset key identifier above and the unset
    // extension below give length 0.
    EXPECT_EQ(tn.Encode(nullptr), -1);
    EXPECT_EQ(tn.SetName(nullptr, 4), -5);
    Bytes user = Str("User");
    ASSERT_EQ(tn.SetName(user.data(), 4), 0);
    Bytes der = Encoded(tn);
    // Written as a BMPString with two bytes for each character: the 4 letters take 8 bytes, 55
    // becoming 00 55.
    EXPECT_EQ(Hex(der), "1E0800550073006500" "72");
    C_QOR_TemplateName back;
    // This class takes the data first and the length second, the reverse of the other Decode
    // methods here.
    ASSERT_EQ(back.Decode(der.data(), static_cast<long>(der.size())), 0);
    EXPECT_EQ(Of(back.GetName()), user);
    Bytes ia5 = sealtest::Ia5("User");
    EXPECT_EQ(back.Decode(ia5.data(), static_cast<long>(ia5.size())), -1);
    EXPECT_EQ(back.Decode(der.data(), 0), -5);

    C_QOR_SELFDEFEXT ext;
    EXPECT_EQ(ext.Encode(nullptr), 0);
    // The identifier is passed as dotted text, not as encoded bytes. Encode translates it and
    // Decode gives the same text back.
    Bytes oid = Str("1.2.156.1.8888.1"), value = {0x05, 0x00};
    buffer_struct ob = View(oid), vb = View(value);
    selfdefext_struct rec{&ob, 1, &vb};
    ASSERT_EQ(ext.SetExt(&rec), 0);
    selfdefext_struct noValue{&ob, 0, nullptr};
    // Refused for its missing value, and the record set before it stays: the encoding below still
    // carries it.
    EXPECT_EQ(ext.SetExt(&noValue), -5);
    Bytes extDer = Encoded(ext);
    const unsigned char* p = extDer.data();
    X509_EXTENSION* x = d2i_X509_EXTENSION(nullptr, &p, static_cast<long>(extDer.size()));
    ASSERT_NE(x, nullptr);
    char text[64];
    OBJ_obj2txt(text, sizeof text, X509_EXTENSION_get_object(x), 1);
    EXPECT_STREQ(text, "1.2.156.1.8888.1");
    EXPECT_EQ(X509_EXTENSION_get_critical(x), 1);
    X509_EXTENSION_free(x);
    C_QOR_SELFDEFEXT read;
    ASSERT_EQ(DecodeBytes(read, extDer), 0);
    EXPECT_EQ(Of(read.GetExt()->extnID), oid);
    // The flag was set as 1 but comes back as the DER byte for TRUE, FF, so callers should test it
    // for nonzero and not compare it with 1.
    EXPECT_EQ(read.GetExt()->critical, 255);
    EXPECT_EQ(Of(read.GetExt()->extnValue), value);
    // An identifier of the extension table is not kept as text.
    ASSERT_EQ(DecodeBytes(read, Seq({Tlv(0x06, {0x55, 0x1D, 0x0E}), sealtest::Octets({0x04, 0x00})})), 0);
    EXPECT_EQ(read.GetExt()->extnID, nullptr);
    // The input has no BOOLEAN, which reads as not critical.
    EXPECT_EQ(read.GetExt()->critical, 0);
    EXPECT_EQ(DecodeBytes(read, Bytes{0x04, 0x00}), -1);
    ASSERT_NE(read.GetExt(), nullptr);
    EXPECT_EQ(read.GetExt()->extnValue, nullptr) << "an empty structure after a failure";
}

// Attribute texts are GBK in memory. Plain ASCII is written as a PrintableString and other text as
// a BMPString, and decoding turns both back into the same text.
TEST(Ext2SubjectAttribute, TextsInBothStringForms)
{
    long cn[12] = {2, 5, 4, 3, -1, -1, -1, -1, -1, -1, -1, -1};
    char ascii[] = "Plain Name";
    char chinese[] = "中文";  // GBK bytes
    attribOfsubject_struct a1{}, a2{}, noValue{};
    memcpy(a1.type, cn, sizeof cn);
    memcpy(a2.type, cn, sizeof cn);
    memcpy(noValue.type, cn, sizeof cn);
    a1.value = ascii;
    a2.value = chinese;
    C_QOR_SubjectAttribute sa;
    EXPECT_EQ(Hex(Encoded(sa)), "3000");
    // A null record and a record without text both report success but add nothing, so the return
    // value alone does not show that an attribute was stored.
    EXPECT_EQ(sa.AddAttrib(nullptr), 0);
    EXPECT_EQ(sa.AddAttrib(&noValue), 0);
    EXPECT_EQ(sa.GetAttribCount(), 0);
    ASSERT_EQ(sa.AddAttrib(&a1), 0);
    ASSERT_EQ(sa.AddAttrib(&a2), 0);
    Bytes der = Encoded(sa);
    Bytes oid = {0x06, 0x03, 0x55, 0x04, 0x03};
    // The two characters are U+4E2D and U+6587, hence the content 4E 2D 65 87; each value sits in
    // a SET of its own.
    EXPECT_EQ(der, Seq({Seq({oid, Tlv(0x31, Tlv(0x13, Str("Plain Name")))}),
                        Seq({oid, Tlv(0x31, Tlv(0x1E, {0x4E, 0x2D, 0x65, 0x87}))})}));
    C_QOR_SubjectAttribute back;
    ASSERT_EQ(DecodeBytes(back, der), 0);
    ASSERT_EQ(back.GetAttribCount(), 2);
    EXPECT_STREQ(back.GetAttrib(2)->value, chinese);
    EXPECT_EQ(back.GetAttrib(1)->type[3], 3);
    EXPECT_EQ(back.GetAttrib(3), nullptr);
    // Two attributes were decoded, so thirty more reach the limit of 32.
    for (int i = 2; i < 32; ++i) ASSERT_EQ(back.AddAttrib(&a1), 0);
    EXPECT_EQ(back.AddAttrib(&a1), -6);
    C_QOR_SubjectAttribute copy(back);
    EXPECT_EQ(copy.GetAttribCount(), 32);

    // Several values in one SET give several attributes; a broken Attribute ends the reading.
    Bytes multi = Seq({Seq({oid, Tlv(0x31, Cat({Tlv(0x0C, Str("a")), Tlv(0x13, Str("b"))}))}), Seq({sealtest::Int(1)}),
                       Seq({oid, Tlv(0x31, Tlv(0x13, Str("lost")))})});
    C_QOR_SubjectAttribute m;
    // Reading stops at the second Attribute but still returns 0. The two values from the first are
    // kept and "lost" is never reached.
    ASSERT_EQ(DecodeBytes(m, multi), 0);
    EXPECT_EQ(m.GetAttribCount(), 2);
    EXPECT_EQ(m.Decode(0, nullptr), 0);
    EXPECT_EQ(DecodeBytes(m, Bytes{0x30, 0x05, 0x30}), -1);
    Bytes many;
    for (int i = 0; i < 33; ++i) many = Cat({many, Seq({oid, Tlv(0x31, Tlv(0x13, Str("x")))})});
    // Unlike a broken Attribute, one too many is reported, with -6; the first 32 remain.
    EXPECT_EQ(DecodeBytes(m, Tlv(0x30, many)), -6);
    EXPECT_EQ(m.GetAttribCount(), 32);
    std::string longText(600, 'L');
    ASSERT_EQ(DecodeBytes(m, Seq({Seq({oid, Tlv(0x31, Tlv(0x13, Str(longText)))})})), 0);
    // A long text is cut to 511 characters without an error.
    EXPECT_EQ(strlen(m.GetAttrib(1)->value), 511u);
}

// These two serve as parts of other structures: a string that carries its own tag number, and a
// SET or SEQUENCE of items that are already encoded.
TEST(Ext2Blocks, EncStringAndSet)
{
    C_QOR_ENC_String s;
    EXPECT_EQ(s.GetType(), -1);
    EXPECT_EQ(s.Encode(nullptr), 0);
    Bytes abc = {0x0C, 0x03, 0x41, 0x42, 0x43};
    // On success this Decode returns the number of bytes it read, here 2 for the header and 3 for
    // the text, and not 0 as the other classes do.
    EXPECT_EQ(DecodeBytes(s, abc), 5);
    EXPECT_EQ(s.GetType(), 12);
    EXPECT_EQ(Of(s.GetStr()), Str("ABC"));
    char zh[] = "中文";
    // Type 12 is UTF8String, so the 4 GBK bytes are converted and become 6 bytes of UTF-8.
    // Decoding converts them back.
    ASSERT_EQ(s.SetStr(reinterpret_cast<unsigned char*>(zh), 4, 12), 0);
    Bytes utf8 = Encoded(s);
    EXPECT_EQ(Hex(utf8), "0C06E4B8ADE69687");
    C_QOR_ENC_String back;
    EXPECT_EQ(DecodeBytes(back, utf8), 8);
    EXPECT_STREQ(reinterpret_cast<char*>(back.GetStr()->data), zh);
    // With type 19 the bytes are written as they are, without conversion.
    ASSERT_EQ(s.SetStr(abc.data(), 2, 19), 0);
    EXPECT_EQ(Hex(Encoded(s)), "13020C03");
    EXPECT_EQ(s.SetStr(abc.data(), 2, -1), -5);
    EXPECT_EQ(s.SetStr(nullptr, 2, 4), -5);
    EXPECT_EQ(DecodeBytes(back, Bytes{0x0C, 0x02, 0xFF, 0xFE}), -1) << "not UTF-8";
    EXPECT_EQ(DecodeBytes(back, Bytes{0x0C, 0x05, 0x41}), -1);

    // The first argument is the outer tag number, 17 for SET and 16 for SEQUENCE; the second is
    // how many items fit.
    C_QOR_Set set(17, 2);
    Bytes i1 = {0x02, 0x01, 0x05}, i2 = {0x04, 0x00};
    buffer_struct b1 = View(i1);
    buffer_struct b2{0, nullptr};
    b2.len = static_cast<int32_t>(i2.size());
    b2.data = i2.data();
    // A tag of -1 adds the item as it is, while 1 wraps it in [1]. The content is therefore 02 01
    // 05 and A1 02 04 00, 7 bytes in all.
    ASSERT_EQ(set.SetItem(&b1, -1), 0);
    ASSERT_EQ(set.SetItem(&b2, 1), 0);
    EXPECT_EQ(set.SetItem(&b1, -1), -6);
    Bytes der = Encoded(set);
    EXPECT_EQ(Hex(der), "31070201" "05A1020400");
    // Made as a SEQUENCE, it still reads the SET: the decoder does not hold the outer tag against
    // its own. The copy is then written with 30, the tag from the constructor.
    C_QOR_Set back2(16, 4);
    ASSERT_EQ(DecodeBytes(back2, der), 0);
    ASSERT_EQ(back2.GetCount(), 2);
    long tag = 0;
    EXPECT_EQ(Of(back2.GetItem(1, &tag)), i1);
    EXPECT_EQ(tag, -1);
    EXPECT_EQ(Of(back2.GetItem(2, &tag)), i2);
    EXPECT_EQ(tag, 1);
    EXPECT_EQ(back2.GetItem(3, &tag), nullptr);
    C_QOR_Set copy(back2);
    EXPECT_EQ(Hex(Encoded(copy)), "30070201" "05A1020400");
    C_QOR_Set small(17, 1);
    EXPECT_EQ(DecodeBytes(small, der), -6);
    C_QOR_Set none(17, 0);
    EXPECT_EQ(none.SetItem(&b1, -1), -6);
}

// Feeds each decoder altered forms of a valid input. No results are compared; the aim is that
// neither decoding nor encoding what was accepted touches memory outside its buffers.
TEST(Ext2Decoders, StayInsideDamagedInput)
{
    // The returned value is dropped on purpose, since damaged input may be either refused or
    // accepted.
    auto fuzzAll = [](const Bytes& valid, const std::function<long(const Bytes&)>& decode) {
        Fuzz(valid, [&](const Bytes& b) { decode(b); }, 300);
    };
    Bytes subtree = Seq({kBase, Bytes{0x80, 0x01, 0x01, 0x81, 0x01, 0x03}});
    Bytes oid = {0x06, 0x03, 0x55, 0x04, 0x03};
    fuzzAll(Bytes{0x03, 0x03, 0x07, 0xFF, 0x80}, [](const Bytes& b) {
        C_QOR_KeyUsage o;
        // Encoding runs only after a successful decode, so values taken from damaged input also
        // pass through the encoder.
        return DecodeWith(o, b) == 0 ? o.Encode(nullptr) : 0;
    });
    fuzzAll(Seq({Tlv(0x06, {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01})}), [](const Bytes& b) {
        C_QOR_ExtKeyUsage o;
        return DecodeWith(o, b);
    });
    fuzzAll(subtree, [](const Bytes& b) {
        C_QOR_NameSubTree o;
        return DecodeWith(o, b) == 0 ? o.Encode(nullptr) : 0;
    });
    fuzzAll(Seq({Tlv(0xA0, subtree), Tlv(0xA1, subtree)}), [](const Bytes& b) {
        C_QOR_NameConst o;
        return DecodeWith(o, b) == 0 ? o.Encode(nullptr) : 0;
    });
    fuzzAll(Seq({Tlv(0x80, {1}), Tlv(0x81, {2})}), [](const Bytes& b) {
        C_QOR_PolicyConst o;
        return DecodeWith(o, b);
    });
    fuzzAll(Seq({Seq({Tlv(0x06, {0x2A, 0x03, 0x04}), Tlv(0x06, {0x55, 0x1D, 0x20, 0x00})})}), [](const Bytes& b) {
        C_QOR_PolicyMaps o;
        return DecodeWith(o, b) == 0 ? o.Encode(nullptr) : 0;
    });
    fuzzAll(Bytes{0x04, 0x02, 0xAA, 0xBB}, [](const Bytes& b) {
        C_QOR_SubKeyID o;
        return DecodeWith(o, b);
    });
    fuzzAll(Tlv(0x1E, {0x00, 0x55, 0x00, 0x73}), [](const Bytes& b) {
        C_QOR_TemplateName o;
        // DecodeWith does not fit here because this Decode takes the data before the length.
        Bytes copy = b;
        return o.Decode(copy.empty() ? nullptr : copy.data(), static_cast<long>(copy.size()));
    });
    fuzzAll(Seq({Tlv(0x06, {0x2A, 0x03, 0x04}), Tlv(0x01, {0xFF}), sealtest::Octets({5, 0})}), [](const Bytes& b) {
        C_QOR_SELFDEFEXT o;
        return DecodeWith(o, b) == 0 ? o.Encode(nullptr) : 0;
    });
    // One SET with a BMPString and a PrintableString, so that damage reaches both ways of reading
    // a text as well as the loop over several values.
    fuzzAll(Seq({Seq({oid, Tlv(0x31, Cat({Tlv(0x1E, {0x4E, 0x2D}), Tlv(0x13, Str("b"))}))})}), [](const Bytes& b) {
        C_QOR_SubjectAttribute o;
        return DecodeWith(o, b) == 0 ? o.Encode(nullptr) : 0;
    });
    fuzzAll(Tlv(0x0C, Str("text")), [](const Bytes& b) {
        C_QOR_ENC_String o;
        return DecodeWith(o, b);
    });
    fuzzAll(Bytes{0x31, 0x07, 0x02, 0x01, 0x05, 0xA1, 0x02, 0x04, 0x00}, [](const Bytes& b) {
        C_QOR_Set o(17, 4);
        return DecodeWith(o, b) == 0 ? o.Encode(nullptr) : 0;
    });
}
