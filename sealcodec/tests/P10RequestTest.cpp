// PKCS#10 request classes: a request signed with OpenSSL passes openssl req -verify, requests
// made by the openssl program come back byte for byte, and the attribute rules.
#include "X509Support.h"
#include "sealcodec/C_QOR_CertReq.h"
#include "sealcodec/C_QOR_DN.h"
#include "testsupport/MachineRoot.h"

using namespace x509test;
using sealtest::Seq;
using sealtest::Str;
using sealtest::Tlv;

namespace {

// Fixture for the tests that need a directory for files passed to the openssl program. The others
// use plain TEST under the suite name P10Request, since GoogleTest does not allow TEST and TEST_F
// to share a suite.
class P10RequestTest : public vort::test::MachineRootTest {};

Bytes Subject()
{
    C_QOR_DN_STRING dn;
    dn.Set_DN_String(const_cast<char*>("CN=Alice,OU=Unit,O=Vort,C=CN"));
    return Encoded(dn);
}

// Sets the two fields a request cannot do without, a name and an RSA key (type 1). The views point
// at local vectors, so encoding after the return relies on the setters having stored their own
// copies. It returns void because the ASSERT macros need that; a failure leaves this helper but
// not the calling test.
void FillInfo(C_QOR_CertReqInfo& info)
{
    Bytes name = Subject(), key = RsaPublicKeyBytes(RsaKey());
    buffer_struct nb = View(name), kb = View(key);
    ASSERT_EQ(info.SetName(&nb), 0);
    key_struct k{};
    k.keyType = 1;
    k.keyValue = &kb;
    ASSERT_EQ(info.SetPublicKey(&k, 0), 0);
}

}  // namespace

TEST_F(P10RequestTest, SignedRequestVerifiesWithOpenssl)
{
    C_QOR_CertReqInfo info;
    FillInfo(info);
    Bytes cri = Encoded(info);
    ASSERT_FALSE(cri.empty());
    // Version INTEGER 0 first and the empty attributes A0 00 last.
    EXPECT_EQ(Hex(Bytes(cri.begin() + 4, cri.begin() + 7)), "020100");
    EXPECT_EQ(Hex(Bytes(cri.end() - 2, cri.end())), "A000");

    // The signature covers exactly these bytes, so the request has to carry them unchanged for the
    // verification to succeed.
    Bytes sig = Sign(RsaKey(), cri);
    C_QOR_CertReq req;
    buffer_struct cb = View(cri), sb = View(sig);
    req.SetCertReqInfo(&cb);
    // An incomplete request gives 0, the codec's answer for nothing to write, and not a negative
    // error.
    EXPECT_EQ(req.Encode(nullptr), 0);  // no signature yet
    req.SetSigned(&sb);
    // Code 6 stands for SHA-1 with RSA and must match the way the bytes were signed, because
    // openssl picks the digest from it.
    req.SetSignAlgo(6);
    Bytes der = Encoded(req);
    ASSERT_FALSE(der.empty());
    auto file = root() / "req.der";
    WriteFile(file, der);
    std::string text;
    EXPECT_EQ(OpenSsl({"req", "-verify", "-inform", "DER", "-in", file.string(), "-noout", "-text"}, &text), 0) << text;
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("CN = Alice"), std::string::npos) << text;

    Bytes bad = der;
    // The signature is the last element, so a flipped bit near the end leaves the structure
    // readable and spoils only the signature. The text is checked here, not the exit status.
    bad[bad.size() - 3] ^= 0x40;
    WriteFile(file, bad);
    OpenSsl({"req", "-verify", "-inform", "DER", "-in", file.string(), "-noout"}, &text);
    EXPECT_EQ(text.find("verify OK"), std::string::npos) << text;

    C_QOR_CertReq back;
    ASSERT_EQ(DecodeBytes(back, der), 0);
    EXPECT_EQ(back.GetSignAlgo(), 6);
    EXPECT_EQ(Of(back.GetCertReqInfo()), cri);
    EXPECT_EQ(Of(back.GetSigned()), sig);
    // Going through the copy constructor and then the assignment must keep all three parts, which
    // the equal encoding shows.
    C_QOR_CertReq copy(back), assigned;
    assigned = copy;
    EXPECT_EQ(Encoded(assigned), der);
}

TEST_F(P10RequestTest, OpensslRequestsReencode)
{
    auto key = root() / "k.pem", pem = root() / "r.der";
    // SHA-1 is asked for by name so that the signature maps to code 6, and DER output allows the
    // comparison byte for byte.
    ASSERT_EQ(OpenSsl({"req", "-new", "-newkey", "rsa:1024", "-nodes", "-keyout", key.string(), "-subj",
                       "/C=CN/ST=Beijing/O=Vort/CN=Bob/emailAddress=bob@example", "-sha1", "-outform", "DER",
                       "-out", pem.string()}),
              0);
    Bytes der = ReadFile(pem);
    C_QOR_CertReq req;
    ASSERT_EQ(DecodeBytes(req, der), 0);
    EXPECT_EQ(req.GetSignAlgo(), 6);
    EXPECT_EQ(Encoded(req), der);
    C_QOR_CertReqInfo info;
    // The inner part comes back as raw DER and is decoded by its own class, which must also
    // rebuild the same bytes.
    Bytes cri = Of(req.GetCertReqInfo());
    ASSERT_EQ(DecodeBytes(info, cri), 0);
    EXPECT_EQ(info.GetVersion(), 0);
    EXPECT_EQ(info.GetPublicKey()->keyType, 1);
    EXPECT_EQ(info.GetAttrCount(), 0);
    EXPECT_EQ(Hex(Encoded(info)), Hex(cri));
    C_QOR_DN_STRING dn;
    buffer_struct* name = info.GetName();
    ASSERT_EQ(dn.Decode(name->len, name->data), 0);
    // The text lists the parts in reverse of the encoded order and uses S and E where openssl
    // takes ST and emailAddress.
    EXPECT_STREQ(dn.Get_DN_String(), "E=bob@example,CN=Bob,O=Vort,S=Beijing,C=CN");
}

TEST(P10Request, Attributes)
{
    C_QOR_CertReqInfo info;
    FillInfo(info);
    struct Case {
        long code;
        const char* value;
        std::string oid;
        unsigned char tag;
    };
    // The code decides both identifier and string type: 1 and 3 are PrintableString, 2 is
    // IA5String, 4 and 5 are OCTET STRING. The identifiers are content bytes without tag and
    // length.
    const Case cases[] = {{1, "secret", "2AD90F3E5C2A1F690E", 0x13}, {2, "abc", "2ADABA3E4A8312CB7F", 0x16},
                          {3, "Street 1", "2A864886F70D010908", 0x13}, {4, "o4", "2A864886F70D01093F", 0x04},
                          {5, "o5", "2A864886F70D01093E", 0x04}};
    for (const Case& c : cases) {
        Bytes v = Str(c.value);
        buffer_struct vb = View(v);
        attribute_struct a{static_cast<int32_t>(c.code), &vb};
        // The value lives for one pass of the loop, so the list needs its own copy for the
        // encoding later.
        ASSERT_EQ(info.AddAttribute(&a), 0);
    }
    Bytes v = Str("dropped");
    buffer_struct vb = View(v);
    attribute_struct unknown{9, &vb};
    ASSERT_EQ(info.AddAttribute(&unknown), 0);  // held, but not written
    // The count includes the unknown code 9, although the encoding below leaves it out, so five of
    // the six come back after decoding.
    EXPECT_EQ(info.GetAttrCount(), 6);
    Bytes cri = Encoded(info);
    std::string hex = Hex(cri);
    for (const Case& c : cases) {
        // SEQUENCE { identifier, value } with no SET around the value.
        Bytes one = Seq({Tlv(0x06, FromHex(c.oid)), Tlv(c.tag, Str(c.value))});
        EXPECT_NE(hex.find(Hex(one)), std::string::npos) << c.code;
    }
    EXPECT_EQ(hex.find(Hex(Str("dropped"))), std::string::npos);

    C_QOR_CertReqInfo back;
    ASSERT_EQ(DecodeBytes(back, cri), 0);
    ASSERT_EQ(back.GetAttrCount(), 5);
    EXPECT_EQ(back.GetAttribute(2)->attrType, 2);
    EXPECT_EQ(Of(back.GetAttribute(2)->attrValue), Str("abc"));
    // Positions start at 1, so with five attributes both 0 and 6 are outside and give null.
    EXPECT_EQ(back.GetAttribute(6), nullptr);
    EXPECT_EQ(back.GetAttribute(0), nullptr);
    EXPECT_EQ(Encoded(back), cri);

    // Values inside a SET OF (as PKCS#9 writes them) and unknown identifiers: code only.
    C_QOR_CertReqInfo plain;
    FillInfo(plain);
    Bytes base = Encoded(plain);
    // Cutting off the header and the empty attributes leaves version, name and key, to which other
    // attributes can be joined. Tlv then writes a fresh outer length.
    Bytes content(base.begin() + 4, base.end() - 2);  // without the header and A0 00
    Bytes attrs = sealtest::Cat({Seq({Tlv(0x06, FromHex("2AD90F3E5C2A1F690E")), Tlv(0x31, Tlv(0x13, Str("pw")))}),
                                 Seq({Tlv(0x06, FromHex("2A864886F70D01090E")), Tlv(0x31, Seq({}))}),
                                 Seq({Tlv(0x06, FromHex("2ADABA3E4A8312CB7F")), Tlv(0x0C, Str("utf8"))})});
    Bytes withSets = Tlv(0x30, sealtest::Cat({content, Tlv(0xA0, attrs)}));
    C_QOR_CertReqInfo sets;
    ASSERT_EQ(DecodeBytes(sets, withSets), 0);
    // An attribute whose value is not taken still occupies its place in the list, so callers must
    // check attrValue for null.
    ASSERT_EQ(sets.GetAttrCount(), 3);
    EXPECT_EQ(sets.GetAttribute(1)->attrType, 1);
    EXPECT_EQ(sets.GetAttribute(1)->attrValue, nullptr);
    // An identifier outside the table gets code 255, the same mark that extensions use.
    EXPECT_EQ(sets.GetAttribute(2)->attrType, 255);
    EXPECT_EQ(sets.GetAttribute(3)->attrValue, nullptr);  // UTF8String is not taken

    // Seventeen attributes: sixteen kept.
    Bytes many;
    for (int i = 0; i < 17; ++i) {
        Bytes one = Seq({Tlv(0x06, FromHex("2ADABA3E4A8312CB7F")), Tlv(0x16, Str("x"))});
        many.insert(many.end(), one.begin(), one.end());
    }
    C_QOR_CertReqInfo over;
    // The decoder reports the overflow with -6 but keeps the first sixteen, so an error does not
    // mean an empty object.
    EXPECT_EQ(DecodeBytes(over, Tlv(0x30, sealtest::Cat({content, Tlv(0xA0, many)}))), -6);
    EXPECT_EQ(over.GetAttrCount(), 16);
    // Six are already held, among them the one that is never written, so ten more fill the sixteen
    // places and the next is refused.
    for (int i = 0; i < 10; ++i) {
        buffer_struct b = View(v);
        attribute_struct a{2, &b};
        ASSERT_EQ(info.AddAttribute(&a), 0);
    }
    attribute_struct a{2, &vb};
    EXPECT_EQ(info.AddAttribute(&a), -6);
    attribute_struct noValue{2, nullptr};
    // The list is full at this point, yet the answer is -5: the argument is checked before the
    // room.
    EXPECT_EQ(info.AddAttribute(&noValue), -5);
    EXPECT_EQ(info.AddAttribute(nullptr), -5);
}

TEST(P10Request, RulesOfTheFields)
{
    C_QOR_CertReqInfo info;
    EXPECT_EQ(info.Encode(nullptr), 0);  // nothing set
    Bytes name = Subject();
    buffer_struct nb = View(name);
    info.SetName(&nb);
    EXPECT_EQ(info.Encode(nullptr), 0);  // no key
    key_struct other{};
    other.keyType = 2;
    // Key type 2 is accepted with 0 but not stored, so success alone does not prove that a key is
    // present.
    EXPECT_EQ(info.SetPublicKey(&other, 0), 0);
    EXPECT_EQ(info.GetPublicKey(), nullptr);
    EXPECT_EQ(info.SetPublicKey(nullptr, 0), -5);
    key_struct empty{};
    empty.keyType = 1;
    info.SetPublicKey(&empty, 0);
    EXPECT_EQ(info.Encode(nullptr), 0);  // a key without bytes
    // The call succeeds without effect: the version stays 0, the one value a request is written
    // with here.
    EXPECT_EQ(info.SetVersion(1), 0);
    EXPECT_EQ(info.GetVersion(), 0);

    // A key of the 4096 family takes its identifier from the algorithm code and the flag.
    Bytes point(65, 0x04);
    buffer_struct pb = View(point);
    key_struct sm{};
    sm.keyType = 4096;
    sm.keyValue = &pb;
    info.SetPublicKey(&sm, 0);
    // The code is not written into this structure. It only selects the key's identifier, here with
    // flag 0, and therefore has to be set before encoding.
    info.SetSignAlgo(120);
    Bytes cri = Encoded(info);
    EXPECT_NE(Hex(cri).find("06072A565105280103"), std::string::npos) << Hex(cri);  // 1.2.86.81.5.40.1.3
    C_QOR_CertReqInfo back;
    ASSERT_EQ(DecodeBytes(back, cri), 0);
    EXPECT_EQ(back.GetPublicKey()->keyType, 4096);
    EXPECT_EQ(back.GetSignAlgo(), 0);  // not carried by the request
    info.SetSignAlgo(6);
    // The RSA signature code gives no identifier for a 4096 key, so encoding fails with -2
    // although all fields are set.
    EXPECT_EQ(info.Encode(nullptr), -2);

    Bytes notName = FromHex("0400");
    buffer_struct bad = View(notName);
    C_QOR_CertReqInfo wrong;
    // The setter does not look at the bytes. Encode finds that an OCTET STRING is no name and
    // returns -1, which differs from the -2 of an unsuitable algorithm.
    wrong.SetName(&bad);
    wrong.SetPublicKey(&sm, 0);
    wrong.SetSignAlgo(118);
    EXPECT_EQ(wrong.Encode(nullptr), -1);

    // A zero length is a bad argument even with a valid pointer. A well-formed SEQUENCE that lacks
    // the required fields is bad input, -1.
    EXPECT_EQ(back.Decode(0, cri.data()), -5);
    EXPECT_EQ(DecodeBytes(back, FromHex("3003020100")), -1);
    C_QOR_CertReq req;
    EXPECT_EQ(req.Decode(0, nullptr), -5);
    EXPECT_EQ(DecodeBytes(req, FromHex("30020500")), -1);
}

// The parameters of the key's algorithm are written again as they were read.
TEST(P10Request, KeyParametersComeBackAsRead)
{
    C_QOR_CertReqInfo info;
    FillInfo(info);
    // This calls the shared template of the same name. There is no clash, because GoogleTest adds
    // the suite name and a suffix to the class it makes for the test.
    KeyParametersComeBackAsRead<C_QOR_CertReqInfo>(Encoded(info));
}

TEST(P10Request, DecodersStayInsideTheirInput)
{
    C_QOR_CertReqInfo info;
    FillInfo(info);
    Bytes v = Str("abc");
    buffer_struct vb = View(v);
    // One attribute is added so that the altered inputs also reach the attribute decoder.
    attribute_struct a{2, &vb};
    info.AddAttribute(&a);
    Bytes cri = Encoded(info);
    // These bytes are no real signature. Encoding and decoding do not verify it, so a filler of
    // the right size is enough.
    Bytes sig(128, 0x22);
    C_QOR_CertReq req;
    buffer_struct cb = View(cri), sb = View(sig);
    req.SetCertReqInfo(&cb);
    req.SetSigned(&sb);
    req.SetSignAlgo(6);
    Bytes der = Encoded(req);
    Fuzz(der, [](const Bytes& b) {
        // Decode takes a pointer to writable bytes, so each input is copied first. Its result is
        // ignored, since refusing a damaged input is as good as accepting it.
        Bytes in = b;
        C_QOR_CertReq r;
        r.Decode(static_cast<long>(in.size()), in.data());
    });
    auto decodeInfo = [](const Bytes& b) {
        Bytes in = b;
        C_QOR_CertReqInfo i;
        // Whatever the decoder accepts is also run through the size pass of Encode, which has to
        // cope with odd but accepted fields.
        if (i.Decode(static_cast<long>(in.size()), in.data()) == 0) i.Encode(nullptr);
    };
    Fuzz(cri, decodeInfo);
    // A key whose parameters are the end-of-contents octets, refused by Encode.
    Fuzz(Replaced(cri, RsaKeyAlgorithm(), RsaKeyAlgorithm({0x00, 0x00})), decodeInfo);
}
