// Distinguished names: the ten-slot record and the DN text, against names that OpenSSL builds
// and reads. Literals are GBK (the test program is compiled with the system code page).
#include "X509Support.h"
#include "sealcodec/C_QOR_DN.h"

#include <openssl/x509.h>

#include <cstring>

using namespace x509test;
using sealtest::Seq;
using sealtest::Str;
using sealtest::Tlv;

namespace {

Bytes Atv(unsigned char last, unsigned char tag, const Bytes& value)
{
    return Tlv(0x31, Seq({Bytes{0x06, 0x03, 0x55, 0x04, last}, Tlv(tag, value)}));
}
const Bytes kEmailOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};

// A Name built by OpenSSL from (field, UTF-8 value) pairs in DER order.
Bytes OpensslName(std::initializer_list<std::pair<const char*, const char*>> entries)
{
    X509_NAME* n = X509_NAME_new();
    for (auto& [field, value] : entries)
        X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    int len = i2d_X509_NAME(n, nullptr);
    Bytes out(static_cast<size_t>(len));
    unsigned char* p = out.data();
    i2d_X509_NAME(n, &p);
    X509_NAME_free(n);
    return out;
}

// The entries of a Name as OpenSSL reads them: "SN=value" in UTF-8, in DER order.
std::vector<std::string> OpensslEntries(const Bytes& der)
{
    const unsigned char* p = der.data();
    X509_NAME* n = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
    std::vector<std::string> out;
    if (!n) return {"<not a Name>"};
    for (int i = 0; i < X509_NAME_entry_count(n); ++i) {
        X509_NAME_ENTRY* e = X509_NAME_get_entry(n, i);
        unsigned char* utf8 = nullptr;
        int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
        std::string v = len >= 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(len)) : "?";
        OPENSSL_free(utf8);
        out.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)))) + "=" + v);
    }
    X509_NAME_free(n);
    return out;
}

nameofdn_struct Slot(const char* text, long type = 1)
{
    nameofdn_struct s{};
    s.type = type;
    strncpy(s.value, text, sizeof s.value - 1);
    return s;
}

std::string Text(C_QOR_DN_STRING& dn)
{
    char* t = dn.Get_DN_String();
    return t ? t : "<null>";
}

char* C(const char* s) { return const_cast<char*>(s); }

}  // namespace

TEST(DnRecord, EncodesEverySlotInItsOrder)
{
    C_QOR_RDNSequence rdn;
    EXPECT_EQ(Hex(Encoded(rdn)), "3000");
    EXPECT_EQ(rdn.Get_CN_Name(), nullptr);

    nameofdn_struct c = Slot("CN"), st = Slot("Beijing"), l = Slot("Haidian"), o = Slot("Org"),
                    ou1 = Slot("a_b"), ou2 = Slot("Unit 2"), ou3 = Slot(""), ou4 = Slot("x", 2),
                    cn = Slot("张三"), e = Slot("a@b.example");
    rdn.Set_C_Name(&c);
    rdn.Set_S_Name(&st);
    rdn.Set_L_Name(&l);
    rdn.Set_O_Name(&o);
    rdn.Set_OU1_Name(&ou1);
    rdn.Set_OU2_Name(&ou2);
    rdn.Set_OU3_Name(&ou3);
    rdn.Set_OU4_Name(&ou4);
    rdn.Set_CN_Name(&cn);
    rdn.Set_E_Name(&e);
    EXPECT_EQ(rdn.Set_E_Name(nullptr), 0);  // leaves the slot
    Bytes der = Encoded(rdn);
    Bytes expect = Seq({Atv(0x06, 0x13, Str("CN")), Atv(0x08, 0x13, Str("Beijing")),
                        Atv(0x07, 0x13, Str("Haidian")), Atv(0x0A, 0x13, Str("Org")),
                        Atv(0x0B, 0x16, Str("a_b")), Atv(0x0B, 0x13, Str("Unit 2")),
                        Atv(0x0B, 0x13, Str("")), Atv(0x0B, 0x04, Bytes{}),
                        Atv(0x03, 0x14, Str("张三")),
                        Tlv(0x31, Seq({kEmailOid, Tlv(0x16, Str("a@b.example"))}))});
    EXPECT_EQ(Hex(der), Hex(expect));
    // OpenSSL reads every entry (its name parser refuses the OCTET STRING value, so OU4 gets text).
    C_QOR_RDNSequence texts(rdn);
    nameofdn_struct ou4text = Slot("x");
    texts.Set_OU4_Name(&ou4text);
    std::vector<std::string> entries = OpensslEntries(Encoded(texts));
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries[1], "ST=Beijing");
    EXPECT_EQ(entries[9], "emailAddress=a@b.example");

    // Back into a record: every slot with its text, the empty value as type 1 with no text.
    C_QOR_RDNSequence back;
    ASSERT_EQ(DecodeBytes(back, der), 0);
    EXPECT_STREQ(back.Get_C_Name()->value, "CN");
    EXPECT_STREQ(back.Get_OU1_Name()->value, "a_b");
    EXPECT_STREQ(back.Get_OU2_Name()->value, "Unit 2");
    EXPECT_STREQ(back.Get_CN_Name()->value, "张三");
    EXPECT_STREQ(back.Get_E_Name()->value, "a@b.example");
    EXPECT_EQ(back.Get_OU4_Name()->type, 1);
    EXPECT_STREQ(back.Get_OU4_Name()->value, "");
    C_QOR_RDNSequence copy(back);
    C_QOR_RDNSequence assigned;
    assigned = copy;
    EXPECT_EQ(Encoded(assigned), Encoded(back));
}

TEST(DnRecord, DecodingFillsSlotsByTheirRules)
{
    Bytes name = Seq({Atv(0x0B, 0x13, Str("u1")), Atv(0x0B, 0x13, Str("u2")), Atv(0x03, 0x13, Str("first")),
                      Atv(0x0B, 0x13, Str("u3")), Atv(0x0B, 0x13, Str("u4")), Atv(0x0B, 0x13, Str("u5")),
                      Atv(0x03, 0x0C, Str("second")), Atv(0x0A, 0x1E, Bytes{0x00, 0x41}),
                      Atv(0x2B, 0x13, Str("skipped")),  // an attribute outside the table
                      Atv(0x06, 0x13, Str("CN"))});
    C_QOR_RDNSequence rdn;
    ASSERT_EQ(DecodeBytes(rdn, name), 0);
    EXPECT_STREQ(rdn.Get_OU1_Name()->value, "u1");
    EXPECT_STREQ(rdn.Get_OU4_Name()->value, "u4");
    EXPECT_STREQ(rdn.Get_CN_Name()->value, "second");
    ASSERT_NE(rdn.Get_O_Name(), nullptr);  // BMPString: created empty
    EXPECT_EQ(rdn.Get_O_Name()->type, 0);
    EXPECT_STREQ(rdn.Get_O_Name()->value, "");
    EXPECT_EQ(rdn.Get_L_Name(), nullptr);

    // A value longer than a slot holds is cut at 127 bytes.
    std::string longValue(300, 'x');
    Bytes big = Seq({Atv(0x03, 0x13, Str(longValue))});
    ASSERT_EQ(DecodeBytes(rdn, big), 0);
    EXPECT_EQ(strlen(rdn.Get_CN_Name()->value), 127u);
    EXPECT_EQ(rdn.Get_OU1_Name(), nullptr);  // the record was replaced

    EXPECT_EQ(DecodeBytes(rdn, Bytes{0x04, 0x00}), -1);
    EXPECT_EQ(rdn.Decode(0, nullptr), 0);
    EXPECT_EQ(Hex(Encoded(rdn)), "3000");
}

TEST(DnText, TextToNameAndBack)
{
    const Bytes threeRdns = Seq({Atv(0x06, 0x13, Str("CN")), Atv(0x0A, 0x13, Str("Org")), Atv(0x03, 0x13, Str("Alice"))});
    struct Case {
        const char* text;
        const char* base;
        Bytes der;
        long count;
    };
    const Case cases[] = {
        {"CN=Alice,O=Org,C=CN", nullptr, threeRdns, 3},
        {"CN=Alice", "O=Org,C=CN", threeRdns, 3},
        {"cn=Alice,o=Org,c=CN", nullptr, threeRdns, 3},
        // Keys count only at the start of an item: DC=com is not C, X=AB is skipped whole.
        {"CN=Alice,DC=com,X=AB,O=Org,C=CN", nullptr, threeRdns, 3},
        {" CN=Alice, O=Org, C=CN", nullptr,
         Seq({Atv(0x06, 0x13, Str("CN")), Atv(0x0A, 0x13, Str("Org")), Atv(0x03, 0x13, Str("Alice"))}), 3},
        {"E=a@b.example,ST=Beijing,S=Hebei", nullptr,
         Seq({Atv(0x08, 0x13, Str("Hebei")), Atv(0x08, 0x13, Str("Beijing")),
              Tlv(0x31, Seq({kEmailOid, Tlv(0x16, Str("a@b.example"))}))}),
         3},
        {"CN=张三", nullptr, Seq({Atv(0x03, 0x1E, Bytes{0x5F, 0x20, 0x4E, 0x09})}), 1},
        {"", nullptr, Bytes{0x30, 0x00}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        C_QOR_DN_STRING dn;
        ASSERT_EQ(dn.Set_DN_String(C(c.text)), 0);
        if (c.base) dn.Set_BaseDN(C(c.base));
        EXPECT_EQ(Hex(Encoded(dn)), Hex(c.der));
        EXPECT_EQ(dn.Get_DN_ItemCount(), c.count);
    }

    // OpenSSL reads the GBK value as the right characters, and it comes back as the same GBK text.
    C_QOR_DN_STRING dn;
    dn.Set_DN_String(C("CN=张三,O=测试单位,C=CN"));
    Bytes der = Encoded(dn);
    std::vector<std::string> entries = OpensslEntries(der);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2], std::string("CN=") + reinterpret_cast<const char*>(u8"张三"));
    EXPECT_EQ(entries[1], std::string("O=") + reinterpret_cast<const char*>(u8"测试单位"));
    C_QOR_DN_STRING back;
    ASSERT_EQ(DecodeBytes(back, der), 0);
    EXPECT_EQ(Text(back), "CN=张三,O=测试单位,C=CN");
}

TEST(DnText, NamesFromOpenssl)
{
    C_QOR_DN_STRING dn;
    Bytes der = OpensslName({{"C", "CN"}, {"ST", "Beijing"}, {"O", "Org"}, {"CN", "Alice"}});
    ASSERT_EQ(DecodeBytes(dn, der), 0);
    EXPECT_EQ(Text(dn), "CN=Alice,O=Org,S=Beijing,C=CN");
    EXPECT_EQ(dn.Get_DN_ItemCount(), 4);
    // The text encodes back to a Name that OpenSSL reads as the same entries.
    EXPECT_EQ(OpensslEntries(Encoded(dn)), OpensslEntries(der));

    // UTF8String values are copied as they are; an attribute outside the table is counted only.
    der = OpensslName({{"C", "CN"}, {"DC", "com"}, {"CN", "Bob"}});
    ASSERT_EQ(DecodeBytes(dn, der), 0);
    EXPECT_EQ(Text(dn), "CN=Bob,C=CN");
    EXPECT_EQ(dn.Get_DN_ItemCount(), 3);
    char type[64] = "untouched", value[64] = "untouched";
    EXPECT_EQ(dn.Get_DN_Item(3, type, value), -1);
    EXPECT_EQ(dn.Get_DN_Item(2, type, value), 0);
    EXPECT_STREQ(type, "C");
    EXPECT_STREQ(value, "CN");

    EXPECT_EQ(DecodeBytes(dn, Bytes{0x31, 0x00}), -1);
    EXPECT_EQ(dn.Decode(0, nullptr), 0);
    EXPECT_EQ(Text(dn), "CN=Bob,C=CN");
}

TEST(DnText, OrderingKeepsEveryItemOnce)
{
    struct Case {
        const char* text;
        const char* list;  // null: the default order
        const char* expect;
    };
    const Case cases[] = {
        {"C=CN,CN=Alice,O=Org", nullptr, "CN=Alice,O=Org,C=CN"},
        // Items that no entry names stay, in their order, behind the ordered ones.
        {"C=CN,DC=com,CN=Alice,X=1", nullptr, "CN=Alice,C=CN,DC=com,X=1"},
        {"cn=alice,O=Org", nullptr, "O=Org,cn=alice"},
        // A value that holds another key is not found by that key, so nothing is doubled.
        {"O=CN=x,CN=Alice", nullptr, "CN=Alice,O=CN=x"},
        {"CN=Alice,OU=b,OU=a,C=CN", "C,OU", "C=CN,OU=b,OU=a,CN=Alice"},
        {"S=Hebei,ST=Beijing,L=x", nullptr, "L=x,S=Hebei,ST=Beijing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        C_QOR_DN_STRING dn;
        dn.Set_DN_String(C(c.text));
        ASSERT_EQ(dn.Set_DN_Order(1, c.list ? C(c.list) : nullptr), 0);
        EXPECT_EQ(Text(dn), c.expect);
        EXPECT_EQ(Text(dn), c.expect);  // ordering twice changes nothing
    }
    C_QOR_DN_STRING off;
    off.Set_DN_String(C("C=CN,CN=Alice"));
    EXPECT_EQ(Text(off), "C=CN,CN=Alice");
    off.Set_BaseDN(C("O=Base"));
    EXPECT_EQ(Text(off), "C=CN,CN=Alice,O=Base");
    // Encoding with ordering on reorders the held text first.
    C_QOR_DN_STRING on;
    on.Set_DN_String(C("C=CN,CN=Alice"));
    on.Set_DN_Order(1, nullptr);
    Bytes der = Encoded(on);
    EXPECT_EQ(Hex(der), Hex(Seq({Atv(0x06, 0x13, Str("CN")), Atv(0x03, 0x13, Str("Alice"))})));
    // An order token has room for six characters.
    EXPECT_EQ(on.Set_DN_Order(1, C("CN,SEVENCH")), -1);
    EXPECT_EQ(Text(on), "CN=Alice,C=CN");
}

TEST(DnText, ItemsAndLimits)
{
    C_QOR_DN_STRING dn;
    EXPECT_EQ(dn.Add_DN_Item(C("cn"), C("Alice")), 0);
    EXPECT_EQ(dn.Add_DN_Item(C("O"), C("Org")), 0);
    EXPECT_EQ(Text(dn), "cn=Alice,O=Org");
    EXPECT_EQ(dn.Get_DN_ItemCount(), 2);
    EXPECT_EQ(dn.Add_DN_Item(C("Email"), C("a@b")), -1);
    EXPECT_EQ(dn.Add_DN_Item(C("ST"), C("Beijing")), 0);  // ST gives the key S
    char type[600] = "untouched", value[600] = "untouched";
    EXPECT_EQ(dn.Get_DN_Item(2, type, value), 0);
    EXPECT_STREQ(type, "O");
    EXPECT_STREQ(value, "Org");
    EXPECT_EQ(dn.Get_DN_Item(4, type, value), 0);
    EXPECT_STREQ(type, "O");  // untouched
    EXPECT_EQ(dn.Get_DN_Item(0, type, value), 0);

    std::string long513(513, 'a'), long512 = "CN=" + std::string(509, 'a');
    EXPECT_EQ(dn.Set_DN_String(C(long513.c_str())), -5);
    EXPECT_EQ(Text(dn), "cn=Alice,O=Org,ST=Beijing");
    EXPECT_EQ(dn.Set_DN_String(nullptr), -5);
    EXPECT_EQ(dn.Set_DN_String(C(long512.c_str())), 0);
    EXPECT_EQ(dn.Add_DN_Item(C("O"), C("x")), -1);  // the text holds 512 characters
    EXPECT_EQ(Text(dn), "CN=" + std::string(509, 'a'));
    std::string longValue(300, 'v');
    C_QOR_DN_STRING fresh;
    EXPECT_EQ(fresh.Add_DN_Item(C("CN"), C(longValue.c_str())), -1);
    EXPECT_EQ(fresh.Add_DN_Item(C("CCCCCCCCCCCCCCCC"), C("x")), -1);  // 16 key letters

    // A decoded name that would not fit the text is refused and the text stays.
    Bytes big;
    {
        Bytes rdns;
        for (int i = 0; i < 3; ++i) {
            Bytes one = Atv(0x03, 0x13, Str(std::string(200, 'n')));
            rdns.insert(rdns.end(), one.begin(), one.end());
        }
        big = Tlv(0x30, rdns);
    }
    C_QOR_DN_STRING text;
    text.Set_DN_String(C("CN=kept"));
    EXPECT_EQ(DecodeBytes(text, big), -1);
    EXPECT_EQ(Text(text), "CN=kept");

    C_QOR_DN_STRING copy(dn), assigned;
    assigned = copy;
    EXPECT_EQ(Text(assigned), Text(dn));
}

TEST(DnFuzz, DecodersStayInsideTheirInput)
{
    C_QOR_DN_STRING dn;
    dn.Set_DN_String(C("CN=张三,OU=a,OU=b,E=a@b.example,O=Org,L=x,S=y,C=CN"));
    Bytes der = Encoded(dn);
    Fuzz(der, [](const Bytes& b) {
        Bytes in = b;
        C_QOR_RDNSequence r;
        r.Decode(static_cast<long>(in.size()), in.data());
        r.Encode(nullptr);
        C_QOR_DN_STRING t;
        if (t.Decode(static_cast<long>(in.size()), in.data()) == 0) {
            t.Get_DN_String();
            t.Encode(nullptr);
        }
    });
}
