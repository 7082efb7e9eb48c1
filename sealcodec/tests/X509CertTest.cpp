// Certificate classes: the to-be-signed part, the signed certificate and the key record, checked
// against certificates that the openssl program makes and reads.
#include "X509Support.h"
#include "sealcodec/C_QOR_Cert.h"
#include "sealcodec/QOR_Helpers.h"
#include "testsupport/MachineRoot.h"

#include <cstring>

using namespace x509test;
using sealtest::Cat;
using sealtest::Seq;
using sealtest::Tlv;

namespace {

// DER of the Name C=CN, O=Org, CN=<cn> as PrintableStrings.
Bytes NameDer(const std::string& cn)
{
    // Builds one relative name: a SET around a SEQUENCE of the identifier 2.5.4.<last> and a
    // PrintableString. rdn(0x06, "CN") gives 31 0B 30 09 06 03 55 04 06 13 02 43 4E.
    auto rdn = [](unsigned char last, const std::string& v) {
        return Tlv(0x31, Seq({Bytes{0x06, 0x03, 0x55, 0x04, last}, Tlv(0x13, sealtest::Str(v))}));
    };
    return Seq({rdn(0x06, "CN"), rdn(0x0A, "Org"), rdn(0x03, cn)});
}

datetime_struct Time(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    // The leading 1 is the type that decoding reports for UTCTime, and the 0 after it is the zone.
    return datetime_struct{1, 0, year, month, day, hour, minute, second};
}

// A version 3 certificate body with an RSA key, ready for extensions.
void FillBasic(C_QOR_CertInfo& info, Bytes serial = {0x01, 0x23})
{
    // The version stays 0 here, so a caller that wants extensions must first call GetExsCount or
    // SetVersion(2). The view b is reused for three fields and the arrays end with this function,
    // so the setters have to keep copies.
    Bytes issuer = NameDer("Test CA"), subject = NameDer("Alice"), key = RsaPublicKeyBytes(RsaKey());
    buffer_struct b = View(serial);
    ASSERT_EQ(info.SetSerialNumber(&b), 0);
    b = View(issuer);
    ASSERT_EQ(info.SetIssuer(&b), 0);
    b = View(subject);
    ASSERT_EQ(info.SetSubject(&b), 0);
    ASSERT_EQ(info.SetSignAlgo(6), 0);
    validity_struct v{Time(2020, 1, 1), Time(2040, 12, 31, 23, 59, 59)};
    ASSERT_EQ(info.SetValidity(&v), 0);
    buffer_struct kb = View(key);
    key_struct k{};
    k.keyType = 1;
    k.keyValue = &kb;
    // The second argument is the flag that GetPublickey hands back through its pointer; the key of
    // type 4096 further down uses 1.
    ASSERT_EQ(info.SetPublicKey(&k, 0), 0);
}

void AddExt(C_QOR_CertInfo& info, long code, Bytes value, int critical = 0)
{
    buffer_struct b = View(value);
    certextension_struct e{static_cast<int32_t>(code), critical, &b};
    // AddExsion also answers 0 on a version 1 body, where it adds nothing. This check therefore
    // does not notice a caller that forgot to raise the version first.
    ASSERT_EQ(info.AddExsion(&e), 0);
}

// Signs the body with the test key (SHA-1 with RSA, code 6) and returns the certificate DER.
Bytes SignCert(C_QOR_CertInfo& info)
{
    // The signature is made over exactly the bytes that the certificate then carries. The outer
    // algorithm code 6 repeats the one FillBasic set inside the body, since a certificate names
    // its algorithm in both places.
    Bytes tbs = Encoded(info);
    Bytes sig = Sign(RsaKey(), tbs);
    C_QOR_Cert cert;
    buffer_struct t = View(tbs), s = View(sig);
    cert.SetCertInfo(&t);
    cert.SetSigned(&s);
    cert.SetSignAlgo(6);
    return Encoded(cert);
}

Bytes Oid(const std::string& dotted)
{
    Bytes text = sealtest::Str(dotted);
    buffer_struct b = View(text);
    // The first call, without a buffer, returns the size, and the second writes. The result is a
    // whole element with tag and length, so it can go straight into a SEQUENCE or be searched for
    // in encoded bytes.
    Bytes out(static_cast<size_t>(EncodeOidText(&b, nullptr)));
    EncodeOidText(&b, out.data());
    return out;
}

class X509CertTest : public vort::test::MachineRootTest {};

}  // namespace

TEST_F(X509CertTest, SignedCertificateVerifiesWithOpenssl)
{
    C_QOR_CertInfo info;
    FillBasic(info);
    EXPECT_EQ(info.GetExsCount(), 0);  // makes it version 3
    // Code 19 is basicConstraints, here a SEQUENCE with BOOLEAN TRUE for a CA. Code 15 below is
    // keyUsage: one unused bit and 0x86, or 10000110, which sets digitalSignature, keyCertSign and
    // cRLSign.
    AddExt(info, 19, FromHex("30 03 01 01 FF"), 1);
    AddExt(info, 15, FromHex("03 02 01 86"), 1);
    Bytes der = SignCert(info);
    ASSERT_FALSE(der.empty());
    auto file = root() / "ca.der";
    WriteFile(file, der);
    std::string text;
    ASSERT_EQ(OpenSsl({"x509", "-inform", "DER", "-in", file.string(), "-noout", "-text"}, &text), 0);
    EXPECT_NE(text.find("CN = Alice"), std::string::npos);
    EXPECT_NE(text.find("sha1WithRSAEncryption"), std::string::npos);
    // The certificate is its own issuer's key: verify the signature with the openssl program.
    ASSERT_EQ(OpenSsl({"x509", "-inform", "DER", "-in", file.string(), "-out", (root() / "ca.pem").string()}), 0);
    // The issuer is Test CA and the subject Alice, so openssl does not see a self-issued root. The
    // option -partial_chain lets it accept the certificate as the trust anchor, and -auth_level 0
    // lets the SHA-1 signature pass.
    EXPECT_EQ(OpenSsl({"verify", "-auth_level", "0", "-partial_chain", "-CAfile", (root() / "ca.pem").string(),
                       (root() / "ca.pem").string()}),
              0);
}

// Certificates made by the openssl program with features the classes carry come back byte for byte.
TEST_F(X509CertTest, OpensslCertificatesReencodeToTheSameBytes)
{
    struct Case {
        const char* label;
        std::vector<std::string> extra;
    };
    // The rows go from no added extensions to standard ones, a private identifier and the one
    // behind code 49. 04 03 61 62 63 is an OCTET STRING "abc", and 0C 03 61 62 63 a UTF8String
    // "abc".
    const Case cases[] = {
        {"plain", {}},
        {"ca", {"-addext", "basicConstraints=critical,CA:TRUE,pathlen:0", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"}},
        {"leaf", {"-addext", "subjectAltName=DNS:a.example,email:a@b.example,URI:http://x/y,IP:10.1.2.3",
                  "-addext", "extendedKeyUsage=serverAuth,clientAuth", "-addext",
                  "crlDistributionPoints=URI:http://crl.example/ca.crl", "-addext",
                  "authorityInfoAccess=caIssuers;URI:http://ca.example/ca.cer", "-addext",
                  "certificatePolicies=1.2.3.4"}},
        {"selfdef", {"-addext", "keyUsage=digitalSignature", "-addext", "1.2.156.1.8888.1=critical,DER:0403616263"}},
        {"code49", {"-addext", "1.3.6.1.4.1.311.20.2.2=DER:0C03616263"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto key = root() / (std::string(c.label) + ".key"), pem = root() / (std::string(c.label) + ".pem");
        // The subject mixes several attribute kinds, so the issuer and subject names must also
        // survive decoding and encoding unchanged. The options of each row are appended to this
        // common list.
        std::vector<std::string> args = {"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", key.string(),
                                         "-out", pem.string(), "-sha1", "-days", "30", "-subj",
                                         "/C=CN/ST=Beijing/O=Org/OU=Unit/CN=Alice/emailAddress=a@b.example"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ASSERT_EQ(OpenSsl(args), 0);
        auto derFile = root() / (std::string(c.label) + ".der");
        ASSERT_EQ(OpenSsl({"x509", "-in", pem.string(), "-outform", "DER", "-out", derFile.string()}), 0);
        Bytes der = ReadFile(derFile);

        C_QOR_Cert cert;
        ASSERT_EQ(DecodeBytes(cert, der), 0);
        EXPECT_EQ(cert.GetSignAlgo(), 6);
        // The outer class has to rebuild the file before the inner one is tried on its
        // to-be-signed bytes, so a failure points at the layer that caused it.
        EXPECT_EQ(Encoded(cert), der);
        C_QOR_CertInfo info;
        Bytes tbs = Of(cert.GetCertInfo());
        ASSERT_EQ(DecodeBytes(info, tbs), 0);
        EXPECT_EQ(info.GetVersion(), 2);
        // Starting at -1 shows that GetPublickey really stores the flag; a start value of 0 would
        // match the expected result by itself.
        long flag = -1;
        ASSERT_NE(info.GetPublickey(&flag), nullptr);
        EXPECT_EQ(info.GetPublickey(nullptr)->keyType, 1);
        EXPECT_EQ(flag, 0);
        // Comparing hex text rather than byte vectors makes a mismatch readable in the test
        // output.
        EXPECT_EQ(Hex(Encoded(info)), Hex(tbs));
        C_QOR_CertInfo copy(info);
        EXPECT_EQ(Encoded(copy), tbs);
    }
}

// Keys and signatures outside the tables still read: EC keys as code 1024, others as 255.
TEST_F(X509CertTest, OtherAlgorithmsDecode)
{
    struct Case {
        const char* label;
        std::vector<std::string> key;
        long keyType, signAlgo, reencode;
    };
    // The EC key has a code of its own, so its refused encoding comes from signature code 255. For
    // Ed25519 both the key and the signature read as 255.
    const Case cases[] = {
        {"ec", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-sha256"}, 1024, 255, -2},
        {"ed25519", {"-newkey", "ed25519"}, 255, 255, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto key = root() / (std::string(c.label) + ".key"), der = root() / (std::string(c.label) + ".der");
        std::vector<std::string> args = {"req", "-x509", "-nodes", "-keyout", key.string(), "-outform", "DER",
                                         "-out", der.string(), "-days", "1", "-subj", "/CN=Other"};
        args.insert(args.end(), c.key.begin(), c.key.end());
        ASSERT_EQ(OpenSsl(args), 0);
        C_QOR_Cert cert;
        ASSERT_EQ(DecodeBytes(cert, ReadFile(der)), 0);
        EXPECT_EQ(cert.GetSignAlgo(), c.signAlgo);
        C_QOR_CertInfo info;
        ASSERT_EQ(DecodeBytes(info, Of(cert.GetCertInfo())), 0);
        ASSERT_NE(info.GetPublickey(nullptr), nullptr);
        EXPECT_EQ(info.GetPublickey(nullptr)->keyType, c.keyType);
        // Even a key of unknown type keeps its bytes, so a caller can still read them although the
        // body cannot be encoded again.
        EXPECT_GT(info.GetPublickey(nullptr)->keyValue->len, 0);
        EXPECT_EQ(info.Encode(nullptr), c.reencode);  // no identifier to write for code 255
        // Copying must not depend on a known algorithm: the copy has to carry the codes 1024 and
        // 255 over as they are.
        C_QOR_CertInfo copy(info);
        EXPECT_EQ(copy.GetPublickey(nullptr)->keyType, c.keyType);
    }
}

// The parameters of the key's algorithm are written again as they were read.
TEST_F(X509CertTest, KeyParametersComeBackAsRead)
{
    C_QOR_CertInfo info;
    FillBasic(info);
    KeyParametersComeBackAsRead<C_QOR_CertInfo>(Encoded(info));
}

TEST_F(X509CertTest, DecodedExtensionsLandInTheirLists)
{
    C_QOR_CertInfo info;
    FillBasic(info);
    // Called for its side effect: it turns the body into version 3, without which AddExt would add
    // nothing.
    info.GetExsCount();
    // Seven unused bits and the byte 0x80 leave a single usage bit set, digitalSignature.
    AddExt(info, 15, FromHex("03 02 07 80"));
    AddExt(info, 49, FromHex("0C 03 61 62 63"));  // written with its own identifier
    Bytes id = sealtest::Str("1.2.156.1.8888.1"), value = FromHex("04 01 05");
    buffer_struct bi = View(id), bv = View(value);
    selfdefext_struct self{&bi, 1, &bv};
    // The self-defined extension carries its identifier as dotted text, whereas the standard ones
    // above go by number.
    ASSERT_EQ(info.AddSelfExt(&self), 0);
    Bytes tbs = Encoded(info);
    ASSERT_FALSE(tbs.empty());
    // The identifiers are on the wire in that order.
    std::string hex = Hex(tbs);
    EXPECT_NE(hex.find(Hex(Oid("1.3.6.1.4.1.311.20.2.2"))), std::string::npos);
    // Standard extensions are written ahead of self-defined ones, whichever list was filled first.
    EXPECT_LT(hex.find(Hex(Oid("2.5.29.15"))), hex.find(Hex(Oid("1.2.156.1.8888.1"))));

    C_QOR_CertInfo back;
    ASSERT_EQ(DecodeBytes(back, tbs), 0);
    // Code 49 comes back in the standard list even though its identifier is a private one; just
    // the 1.2.156 extension counts as self-defined.
    ASSERT_EQ(back.GetExsCount(), 2);
    EXPECT_EQ(back.GetExsion(1)->extnType, 15);
    EXPECT_EQ(back.GetExsion(2)->extnType, 49);
    EXPECT_EQ(Of(back.GetExsion(2)->extnValue), FromHex("0C 03 61 62 63"));
    ASSERT_EQ(back.GetSelfExtCont(), 1);
    // Building a string from the bare pointer requires a zero byte after the identifier text, so
    // the decoder has to store one.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.GetSelfExt(1)->extnID->data)), "1.2.156.1.8888.1");
    EXPECT_EQ(back.GetSelfExt(1)->critical, 1);
    EXPECT_EQ(Encoded(back), tbs);
    // Entries are numbered from 1. Position 0, the one after the last entry and one beyond the
    // sixteen slots all give null.
    EXPECT_EQ(back.GetExsion(0), nullptr);
    EXPECT_EQ(back.GetExsion(3), nullptr);
    EXPECT_EQ(back.GetExsion(17), nullptr);
}

TEST_F(X509CertTest, VersionGovernsUniqueIdsAndExtensions)
{
    C_QOR_CertInfo info;
    FillBasic(info);
    Bytes uid{0xAB, 0xCD};
    buffer_struct u = View(uid);
    // In a version 1 body a unique identifier is refused with an error, while an extension is
    // dropped with the answer 0. Callers can rely on the return value for the first but not for
    // the second.
    EXPECT_EQ(info.SetIssuerUID(&u), QOR_ERR_UNIQUEID);
    Bytes value = FromHex("30 00");
    buffer_struct v = View(value);
    certextension_struct e{19, 0, &v};
    EXPECT_EQ(info.AddExsion(&e), 0);  // version 1: nothing added
    // Versions count from zero, so 2 stands for version 3 and 3 is out of range. The refused call
    // leaves the version at 0.
    EXPECT_EQ(info.SetVersion(3), QOR_ERR_PARAM);
    EXPECT_EQ(info.GetVersion(), 0);
    Bytes v1 = Encoded(info);
    // [0] EXPLICIT INTEGER 0 right after the SEQUENCE header, and nothing after the key.
    ASSERT_GT(v1.size(), 10u);
    // Four header bytes, 30 82 and a two-byte length, come before this. The version is written out
    // even when it is 0, the default value that DER would omit.
    EXPECT_EQ(Hex(Bytes(v1.begin() + 4, v1.begin() + 9)), "A003020100");

    EXPECT_EQ(info.GetExsCount(), 0);  // version 3 from here on
    EXPECT_EQ(info.SetIssuerUID(&u), 0);
    EXPECT_EQ(info.SetSubjectUID(&u), 0);
    EXPECT_EQ(info.AddExsion(&e), 0);
    EXPECT_EQ(info.GetExsCount(), 1);
    Bytes v3 = Encoded(info);
    std::string hex = Hex(v3);
    // 81 and 82 are the context tags [1] and [2] of the issuer and subject identifiers. Each has
    // length 3: a 00 for no unused bits and then AB CD.
    EXPECT_NE(hex.find("810300ABCD820300ABCD"), std::string::npos);
    EXPECT_NE(hex.find("A3"), std::string::npos);
    C_QOR_CertInfo back;
    ASSERT_EQ(DecodeBytes(back, v3), 0);
    EXPECT_EQ(Of(back.GetIssuerUID()), uid);
    EXPECT_EQ(Of(back.GetSubjectUID()), uid);
    // Going back to version 1 drops the identifiers and the extension. The version number still
    // takes one byte, so the size must equal that of the first encoding.
    back.SetVersion(0);
    EXPECT_EQ(back.GetIssuerUID(), nullptr);
    EXPECT_EQ(Encoded(back).size(), v1.size());
}

TEST_F(X509CertTest, SerialNumbersAndTimes)
{
    struct Case {
        Bytes serial;
        std::string wire;  // INTEGER element
    };
    // 0x80 gets a 00 in front, as DER would otherwise read it as negative, while 0x7F needs none.
    // The serial 00 01 is written as given, with its zero.
    const Case serials[] = {{{0x80}, "02020080"}, {{0x7F}, "02017F"}, {{0x00, 0x01}, "02020001"}};
    for (const Case& c : serials) {
        C_QOR_CertInfo info;
        FillBasic(info, c.serial);
        Bytes tbs = Encoded(info);
        // The version element with value 0 comes directly before the serial, so the joined search
        // text fixes both the place and the form of the number.
        EXPECT_NE(Hex(tbs).find("A003020100" + c.wire), std::string::npos);
        C_QOR_CertInfo back;
        ASSERT_EQ(DecodeBytes(back, tbs), 0);
        // Decoding removes the 00 that was put in for the sign, so 00 80 gives 80 again, but
        // leaves 00 01 alone.
        EXPECT_EQ(Of(back.GetSerialNumber()), c.serial);
    }

    // Years that two digits carry stay UTCTime; others are written as GeneralizedTime and come back.
    struct TimeCase {
        int year;
        int type;
        std::string text;
    };
    // UTCTime holds two year digits, read as 1950 to 2049. The rows take both ends of that range
    // and a year outside it on either side.
    const TimeCase times[] = {{1950, 1, "500101000000Z"},
                              {2049, 1, "490101000000Z"},
                              {2060, 2, "20600101000000Z"},
                              {1949, 2, "19490101000000Z"}};
    for (const TimeCase& c : times) {
        SCOPED_TRACE(c.year);
        C_QOR_CertInfo info;
        FillBasic(info);
        validity_struct v{Time(2020, 1, 1), Time(c.year, 1, 1)};
        // Type 2 is requested in every row, yet 1950 and 2049 are expected back as type 1. The
        // year decides the form, not the type that was set.
        v.notAfter.type = 2;
        info.SetValidity(&v);
        Bytes tbs = Encoded(info);
        Bytes text = sealtest::Str(c.text);
        // 0x17 is the tag of UTCTime and 0x18 that of GeneralizedTime.
        EXPECT_NE(Hex(tbs).find(Hex(Tlv(c.type == 1 ? 0x17 : 0x18, text))), std::string::npos);
        C_QOR_CertInfo back;
        ASSERT_EQ(DecodeBytes(back, tbs), 0);
        EXPECT_EQ(back.GetValidity()->notAfter.year, c.year);
        EXPECT_EQ(back.GetValidity()->notAfter.type, c.type);
    }
    C_QOR_CertInfo bad;
    FillBasic(bad);
    validity_struct v{Time(2020, 1, 1), Time(2030, 1, 1, 0, 0, 60)};
    bad.SetValidity(&v);
    // Second 60 is refused even though a leap second could be written that way.
    EXPECT_EQ(bad.Encode(nullptr), QOR_ERR_PARAM);
}

TEST_F(X509CertTest, FailuresAndSetterRules)
{
    C_QOR_CertInfo info;
    EXPECT_EQ(info.Encode(nullptr), QOR_ERR_PARAM);  // nothing set
    EXPECT_EQ(info.GetSerialNumber(), nullptr);
    EXPECT_EQ(info.GetValidity(), nullptr);
    EXPECT_EQ(info.GetPublickey(nullptr), nullptr);
    FillBasic(info);
    Bytes empty;
    buffer_struct e = View(empty);
    EXPECT_EQ(info.SetSerialNumber(&e), 0);  // length 0 leaves the serial
    EXPECT_EQ(Of(info.GetSerialNumber()), (Bytes{0x01, 0x23}));

    key_struct k{};
    k.keyType = 2;
    EXPECT_EQ(info.SetPublicKey(&k, 0), QOR_ERR_UNKNOWN);
    // The refused type 2 must leave the earlier RSA key in place, so a failed setter does not
    // clear the field.
    EXPECT_EQ(info.GetPublickey(nullptr)->keyType, 1);
    EXPECT_EQ(info.SetPublicKey(nullptr, 0), QOR_ERR_PARAM);

    // The setter stores a code it cannot write, and the error appears at Encode. The code is set
    // back to 6 afterwards so that the next failure is due to the issuer alone.
    info.SetSignAlgo(99);
    EXPECT_EQ(info.Encode(nullptr), QOR_ERR_UNKNOWN);
    info.SetSignAlgo(6);
    // A well-formed OCTET STRING, but a Name has to be a SEQUENCE.
    Bytes notName = FromHex("04 02 01 02");
    buffer_struct nn = View(notName);
    info.SetIssuer(&nn);
    EXPECT_EQ(info.Encode(nullptr), QOR_ERR_DER);

    // A key of the 4096 family needs a signature algorithm of that family.
    C_QOR_CertInfo sm;
    FillBasic(sm);
    Bytes point(65, 0x04);
    buffer_struct pb = View(point);
    key_struct smKey{};
    smKey.keyType = 4096;
    smKey.keyValue = &pb;
    ASSERT_EQ(sm.SetPublicKey(&smKey, 1), 0);
    // FillBasic chose signature code 6, which does not go with key type 4096. With 119 the same
    // body encodes.
    EXPECT_EQ(sm.Encode(nullptr), QOR_ERR_UNKNOWN);
    sm.SetSignAlgo(119);
    Bytes tbs = Encoded(sm);
    EXPECT_NE(Hex(tbs).find(Hex(Oid("1.2.86.81.5.40.1.5"))), std::string::npos);
    C_QOR_CertInfo back;
    ASSERT_EQ(DecodeBytes(back, tbs), 0);
    // Set to 0 first, so the 1 seen below must come from the decoded key.
    long flag = 0;
    EXPECT_EQ(back.GetPublickey(&flag)->keyType, 4096);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(back.GetSignAlgo(), 119);

    C_QOR_Cert cert;
    Bytes sig{1, 2, 3};
    buffer_struct s = View(sig);
    cert.SetSigned(&s);
    // A missing to-be-signed part gives 0 and no error code, so a caller must treat a size of 0 as
    // nothing to write.
    EXPECT_EQ(cert.Encode(nullptr), 0);  // no to-be-signed part
    // A valid SEQUENCE with nothing but INTEGER 1 in it. Encode answers QOR_ERR_DER rather than
    // wrapping it as a certificate body.
    Bytes junk = FromHex("30 03 02 01 01");
    buffer_struct j = View(junk);
    cert.SetCertInfo(&j);
    EXPECT_EQ(cert.Encode(nullptr), QOR_ERR_DER);
    EXPECT_EQ(cert.Decode(0, junk.data()), QOR_ERR_PARAM);
    EXPECT_EQ(cert.Decode(5, nullptr), QOR_ERR_PARAM);
    EXPECT_EQ(info.Decode(0, junk.data()), QOR_ERR_PARAM);
}

TEST_F(X509CertTest, ExtensionListsHoldSixteen)
{
    C_QOR_CertInfo info;
    FillBasic(info);
    info.GetExsCount();
    Bytes value = FromHex("30 00");
    buffer_struct v = View(value);
    certextension_struct e{19, 0, &v};
    // The same extension goes in sixteen times, so the list does not reject duplicates, and the
    // seventeenth meets the limit.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(info.AddExsion(&e), 0);
    EXPECT_EQ(info.AddExsion(&e), QOR_ERR_FULL);
    EXPECT_EQ(info.GetExsCount(), 16);
    certextension_struct noValue{19, 0, nullptr};
    // The list is already full here, yet the answer is QOR_ERR_PARAM: the missing value is checked
    // before the free slots.
    EXPECT_EQ(info.AddExsion(&noValue), QOR_ERR_PARAM);

    Bytes id = sealtest::Str("1.2.3.4");
    buffer_struct bi = View(id);
    selfdefext_struct self{&bi, 0, &v};
    // The self-defined list has sixteen slots of its own, so it still takes all of these while the
    // standard list is full.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(info.AddSelfExt(&self), 0);
    EXPECT_EQ(info.AddSelfExt(&self), QOR_ERR_FULL);
    EXPECT_EQ(info.GetSelfExtCont(), 16);

    // A certificate with more extensions than the lists hold keeps the first sixteen and says so.
    Bytes tbs = Encoded(info);
    C_QOR_CertInfo small;
    // This body carries 32 extensions and still decodes with 0, because the limit applies to each
    // list separately.
    ASSERT_EQ(DecodeBytes(small, tbs), 0);
    EXPECT_EQ(small.GetExsCount(), 16);
    Bytes ext17;
    {
        // 17 standard extensions, made by hand.
        Bytes list;
        // AddExsion stops at sixteen, so a longer list has to be built as raw DER: identifier and
        // OCTET STRING, with no critical flag.
        for (int i = 0; i < 17; ++i) {
            Bytes one = Seq({Oid("2.5.29.19"), sealtest::Octets(FromHex("30 00"))});
            list.insert(list.end(), one.begin(), one.end());
        }
        // A3 is the explicit tag [3] around the SEQUENCE of extensions, the last field of a
        // certificate body.
        ext17 = Tlv(0xA3, Tlv(0x30, list));
    }
    // Replace the extensions of a plain version 3 body by the 17.
    C_QOR_CertInfo plain;
    FillBasic(plain);
    // Sets version 3 without adding an extension, so the encoded body ends after the key and the
    // new field can simply be appended.
    plain.SetVersion(2);
    Bytes body = Encoded(plain);
    Bytes content(body.begin() + 4, body.end());  // the body is longer than 255 bytes: 30 82 xx xx
    content.insert(content.end(), ext17.begin(), ext17.end());
    // Wrapping the content again computes a new outer length that covers the appended extensions;
    // the old header would end before them.
    Bytes big = Tlv(0x30, content);
    C_QOR_CertInfo over;
    EXPECT_EQ(DecodeBytes(over, big), QOR_ERR_FULL);
    EXPECT_EQ(over.GetExsCount(), 16);
}

TEST_F(X509CertTest, CopiesOwnTheirStorage)
{
    C_QOR_CertInfo a;
    FillBasic(a);
    a.GetExsCount();
    AddExt(a, 15, FromHex("03 02 01 86"));
    Bytes expect = Encoded(a);
    C_QOR_CertInfo b(a);
    C_QOR_CertInfo c;
    c = a;
    // Self-assignment must not free the storage it is about to copy; the comparison for c below
    // would show it.
    c = c;
    Bytes other{0x55};
    buffer_struct o = View(other);
    // The original changes after both copies were made. If a copy shared its serial buffer, its
    // encoding would no longer match.
    a.SetSerialNumber(&o);
    EXPECT_EQ(Encoded(b), expect);
    EXPECT_EQ(Encoded(c), expect);
    C_QOR_Cert x, y;
    Bytes sig{9};
    buffer_struct s = View(sig);
    x.SetSigned(&s);
    // The signed certificate goes through assignment and then the copy constructor, so z holds a
    // copy of a copy.
    y = x;
    C_QOR_Cert z(y);
    EXPECT_EQ(Of(z.GetSigned()), sig);
}

TEST(X509Key, RecordCoding)
{
    C_QOR_KEY coder;
    key_struct k{};
    // Type 16 is an integer code, so the record is two INTEGERs: 02 01 10 for the type and 02 01
    // 03 for the number.
    k.keyType = 16;
    k.keyNumber = 3;
    Bytes der = EncodedBy([&](unsigned char* p) { return coder.Encode(&k, p); });
    EXPECT_EQ(Hex(der), "3006020110020103");
    // With a null pointer Decode makes the record itself. The caller then owns it and releases it
    // with FREE_KEY, which also sets the pointer back to null.
    key_struct* back = nullptr;
    ASSERT_EQ(coder.Decode(&back, static_cast<long>(der.size()), der.data()), 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->keyType, 16);
    EXPECT_EQ(back->keyNumber, 3);
    coder.FREE_KEY(&back);
    EXPECT_EQ(back, nullptr);

    Bytes bytes{1, 2, 3};
    buffer_struct bb = View(bytes);
    key_struct bk{};
    // Type 2 carries bytes, so the second element is an OCTET STRING: 04 03 01 02 03.
    bk.keyType = 2;
    bk.keyValue = &bb;
    der = EncodedBy([&](unsigned char* p) { return coder.Encode(&bk, p); });
    EXPECT_EQ(Hex(der), "3008020102040301" "0203");
    // The duplicate needs storage of its own. The value of bk points at a local array, which
    // FREE_KEY could not release.
    key_struct* dup = coder.Dup_KEY(&bk);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(Of(dup->keyValue), bytes);
    // Decoding into an existing record replaces its value.
    ASSERT_EQ(coder.Decode(&dup, static_cast<long>(der.size()), der.data()), 0);
    // The same bytes went in again, so this shows that the reused record is still whole after its
    // old value was replaced.
    EXPECT_EQ(Of(dup->keyValue), bytes);
    coder.FREE_KEY(&dup);

    struct Bad {
        std::string hex;
        long rc;
    };
    // The empty SEQUENCE is the one row that answers 0, and still no record is made. A caller must
    // test the pointer as well as the return code.
    const Bad bad[] = {
        {"3000", 0},                // empty: nothing made
        {"3003020110", -1},         // value missing
        {"3005040110020103", -1},   // code not an INTEGER
        {"3006020110010100", -2},   // value neither INTEGER nor OCTET STRING
        {"300602011004 0103", -2},  // an integer code with bytes
        {"3006020101020103", -2},   // a bytes code with an integer
        {"3006020163020103", -2},   // a code outside both columns
        {"0400", -1},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.hex);
        Bytes in = FromHex(c.hex);
        key_struct* rec = nullptr;
        EXPECT_EQ(coder.Decode(&rec, static_cast<long>(in.size()), in.data()), c.rc);
        // No failure may leave a half-filled record behind, since the caller would not know that
        // it has to free it.
        EXPECT_EQ(rec, nullptr);
    }
    key_struct odd{};
    // Type 3 belongs to neither the integer codes nor the bytes codes, so it can be neither
    // written nor duplicated.
    odd.keyType = 3;
    EXPECT_EQ(coder.Encode(&odd, nullptr), QOR_ERR_UNKNOWN);
    EXPECT_EQ(coder.Encode(nullptr, nullptr), QOR_ERR_PARAM);
    EXPECT_EQ(coder.Dup_KEY(&odd), nullptr);
}

TEST_F(X509CertTest, DecodersSurviveDamagedInput)
{
    C_QOR_CertInfo info;
    FillBasic(info);
    info.GetExsCount();
    // The body gets a standard extension, a self-defined one and an issuer identifier, so the
    // damaged copies also reach the code for the optional fields.
    AddExt(info, 19, FromHex("30 03 01 01 FF"), 1);
    Bytes id = sealtest::Str("1.2.3.4"), value = FromHex("04 00");
    buffer_struct bi = View(id), bv = View(value);
    selfdefext_struct self{&bi, 0, &bv};
    info.AddSelfExt(&self);
    info.SetVersion(2);
    Bytes uid{1};
    buffer_struct u = View(uid);
    info.SetIssuerUID(&u);
    Bytes der = SignCert(info);
    Bytes tbs = Encoded(info);
    // The return code is ignored: any answer will do as long as the decoder comes back from the
    // damaged input.
    Fuzz(der, [](const Bytes& b) {
        C_QOR_Cert c;
        Bytes in = b;
        c.Decode(static_cast<long>(in.size()), in.data());
    });
    auto decodeBody = [](const Bytes& b) {
        C_QOR_CertInfo c;
        Bytes in = b;
        // A body that still decodes is also measured with Encode, which must cope with the odd
        // values it may have taken in.
        if (c.Decode(static_cast<long>(in.size()), in.data()) == 0) c.Encode(nullptr);
    };
    Fuzz(tbs, decodeBody);
    // A key whose parameters are the end-of-contents octets, refused by Encode.
    Fuzz(Replaced(tbs, RsaKeyAlgorithm(), RsaKeyAlgorithm({0x00, 0x00})), decodeBody);
    Bytes key = FromHex("3008020102040301 0203");
    Fuzz(key, [](const Bytes& b) {
        C_QOR_KEY coder;
        key_struct* k = nullptr;
        Bytes in = b;
        coder.Decode(&k, static_cast<long>(in.size()), in.data());
        // After a failed decode k may still be null, so FREE_KEY has to accept a null record here.
        coder.FREE_KEY(&k);
    });
}
