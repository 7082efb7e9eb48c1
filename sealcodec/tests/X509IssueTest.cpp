// A CA and a user certificate issued field by field with the extension classes (key identifiers,
// usages, constraints, distribution points, access information, policies, an alternative name
// with an otherName), signed with OpenSSL and checked by the openssl program.
#include "X509Support.h"
#include "sealcodec/C_QOR_AuthInfoAccess.h"
#include "sealcodec/C_QOR_AuthKeyID.h"
#include "sealcodec/C_QOR_BasicConst.h"
#include "sealcodec/C_QOR_Cert.h"
#include "sealcodec/C_QOR_DN.h"
#include "sealcodec/C_QOR_DistPoint.h"
#include "sealcodec/C_QOR_GeneralName.h"
#include "testsupport/MachineRoot.h"

#include <openssl/sha.h>

using namespace x509test;
using sealtest::Seq;
using sealtest::Str;
using sealtest::Tlv;

namespace {

// Issues two certificates and has them judged by the text output of openssl, by its verify command
// and by the decoder classes. Issue encodes the names and extensions to bytes, collects them in a
// C_QOR_CertInfo, encodes that once, signs the result and puts both into a C_QOR_Cert. The root
// signs itself; the user certificate is signed with the same CA key and carries the root's name as
// issuer. The order in which extensions and alternative names are added matters, because the test
// reads some back by position.
class X509IssueTest : public vort::test::MachineRootTest {};

Bytes NameFromText(const char* text)
{
    C_QOR_DN_STRING dn;
    dn.Set_DN_String(const_cast<char*>(text));
    return Encoded(dn);
}

// The type goes in before the value, because SetName returns -2 on a name without a type. An
// otherName is built separately in Issue, through SetOtherName.
Bytes GeneralName(long type, const Bytes& value)
{
    C_QOR_GeneralName g;
    g.SetType(type);
    Bytes v = value;
    buffer_struct b = View(v);
    g.SetName(&b);
    return Encoded(g);
}

// The SHA-1 hash of the public key bytes, 20 bytes long. Both key identifiers come from here, so
// the user's authority key identifier equals the root's subject key identifier.
Bytes KeyId(const Bytes& publicKey)
{
    Bytes id(SHA_DIGEST_LENGTH);
    SHA1(publicKey.data(), publicKey.size(), id.data());
    return id;
}

// Returns void because ASSERT_EQ needs that; a failure leaves Add but does not stop Issue. Basic
// constraints and key usage are passed as critical, the others take the default 0.
void Add(C_QOR_CertInfo& info, long code, const Bytes& value, int critical = 0)
{
    Bytes v = value;
    buffer_struct b = View(v);
    certextension_struct e{static_cast<int32_t>(code), critical, &b};
    ASSERT_EQ(info.AddExsion(&e), 0);
}

template <typename T>
Bytes Enc(T& object)
{
    return Encoded(object);
}

struct Issued {
    Bytes der;
    Bytes keyId;
};

// Builds and signs one certificate. Of the RSA signatures the code table knows MD2, MD5 and
// SHA-1 with RSA; SHA-1 (code 6) is used.
Issued Issue(const char* subjectText, const char* issuerText, EVP_PKEY* subjectKey, EVP_PKEY* issuerKey,
             const Bytes& serial, bool ca)
{
    Bytes subject = NameFromText(subjectText), issuer = NameFromText(issuerText);
    Bytes pub = RsaPublicKeyBytes(subjectKey), issuerPub = RsaPublicKeyBytes(issuerKey);
    C_QOR_CertInfo info;
    Bytes s = serial;
    buffer_struct sb = View(s), ib = View(issuer), subb = View(subject), kb = View(pub);
    info.SetSerialNumber(&sb);
    info.SetIssuer(&ib);
    info.SetSubject(&subb);
    // The algorithm is set here and again on the outer certificate; X.509 requires the two to be
    // equal.
    info.SetSignAlgo(6);
    // 2049 is the last year that X.509 writes as UTCTime; dates from 2050 on need GeneralizedTime.
    validity_struct v{{1, 0, 2024, 1, 1, 0, 0, 0}, {1, 0, 2049, 12, 31, 0, 0, 0}};
    info.SetValidity(&v);
    key_struct k{};
    k.keyType = 1;
    k.keyValue = &kb;
    info.SetPublicKey(&k, 0);
    info.GetExsCount();

    Bytes keyId = KeyId(pub), issuerKeyId = KeyId(issuerPub);
    C_QOR_AuthKeyID aki;
    buffer_struct akb = View(issuerKeyId);
    aki.SetKeyID(&akb);
    Add(info, 35, Enc(aki));
    // Extension 14 holds the subject's own identifier as an OCTET STRING, 04 14 and 20 bytes,
    // while 35 above holds the issuer's. For the root the two identifiers are the same.
    Add(info, 14, Tlv(0x04, keyId));
    C_QOR_BasicConst bc;
    bc.SetCAFlag(ca ? 1 : 0);
    // A limit of 0 allows no further CA below this one, which the direct chain from root to user
    // respects. The user certificate leaves the path length unset.
    if (ca) bc.SetPathLength(0);
    Add(info, 19, Enc(bc), 1);
    // keyUsage: digitalSignature, keyCertSign, cRLSign for the CA; digitalSignature,
    // nonRepudiation for the user.
    Add(info, 15, ca ? FromHex("03020186") : FromHex("030206C0"), 1);
    // extendedKeyUsage: clientAuth, emailProtection.
    Add(info, 37, Seq({FromHex("06082B06010505070302"), FromHex("06082B06010505070304")}));

    Bytes crlNames;
    {
        // The distribution point is built from the inside out: the URI goes into a name list, the
        // list into a point name, that into a point, and the point into the extension value.
        // crlNames is declared outside this block because cnb refers to it afterwards.
        C_QOR_GeneralName_s names;
        Bytes uri = GeneralName(6, Str("http://crl.example/ca.crl"));
        buffer_struct ub = View(uri);
        names.AddGeneralName(&ub);
        crlNames = Enc(names);
    }
    buffer_struct cnb = View(crlNames);
    distpointname_struct dpn{1, &cnb, nullptr};
    C_QOR_DistPoint dp;
    dp.SetDistPointName(&dpn);
    Bytes point = Enc(dp);
    buffer_struct pb = View(point);
    C_QOR_CRLDistPoints dps;
    dps.AddDistPoint(&pb);
    Add(info, 31, Enc(dps));

    C_QOR_AuthInfoAccess aia;
    Bytes caUri = GeneralName(6, Str("http://ca.example/ca.cer"));
    buffer_struct cab = View(caUri);
    // Just the location is passed in; the access method comes from the class, and openssl prints
    // it as CA Issuers.
    aia.AddAuthInfo(&cab);
    Add(info, 48, Enc(aia));

    // certificatePolicies: one policy 1.2.156.113967.1 with a CPS pointer.
    Bytes policyOid = FromHex("06072A811C86FA2F01");
    // In the policy identifier above, 113967 = 6 * 16384 + 122 * 128 + 47 takes three bytes, 86 FA
    // 2F.
    Bytes cps = Seq({FromHex("06082B06010505070201"), Tlv(0x16, Str("http://ca.example/cps"))});
    // From the outside in: the list of policies, one policy, and the list of its qualifiers.
    Add(info, 32, Seq({Seq({policyOid, Seq({cps})})}));

    C_QOR_AltName san;
    long arcs[] = {1, 3, 6, 1, 4, 1, 311, 20, 2, 3};
    Bytes upn = Str("alice@example");
    C_QOR_GeneralName other;
    other.SetType(8);
    otherName_st2 o{arcs, 10, upn.data(), static_cast<long>(upn.size())};
    other.SetOtherName(&o);
    Bytes otherDer = Enc(other), dns = GeneralName(2, Str("alice.example")), mail = GeneralName(1, Str("alice@example"));
    // The otherName goes in first, because the test later fetches it as alternative name 1.
    for (Bytes* n : {&otherDer, &dns, &mail}) {
        buffer_struct nb = View(*n);
        san.AddGeneralName(&nb);
    }
    // This is the ninth extension, which the test fetches with GetExsion(9); adding one before it
    // would shift that index.
    Add(info, 17, Enc(san));

    Bytes tbs = Encoded(info);
    // The body is encoded once and used both for signing and for SetCertInfo, so the signature
    // covers exactly the stored bytes.
    Bytes sig = Sign(issuerKey, tbs);
    C_QOR_Cert cert;
    buffer_struct tb = View(tbs), sigb = View(sig);
    cert.SetCertInfo(&tb);
    cert.SetSigned(&sigb);
    cert.SetSignAlgo(6);
    return {Encoded(cert), keyId};
}

}  // namespace

TEST_F(X509IssueTest, IssuedCertificatesVerifyWithOpenssl)
{
    EVP_PKEY* caKey = RsaKey();
    Pkey userKey(EVP_RSA_gen(1024));
    Issued ca = Issue("CN=Test Root,O=Vort,C=CN", "CN=Test Root,O=Vort,C=CN", caKey, caKey, {0x01}, true);
    // 9A has its top bit set, so the leading 00 keeps the serial number positive; the decoder
    // later gives back 9A 10 without it.
    Issued user = Issue("CN=张三,OU=Unit,O=Vort,C=CN", "CN=Test Root,O=Vort,C=CN", userKey.get(), caKey,
                        {0x00, 0x9A, 0x10}, false);
    ASSERT_FALSE(ca.der.empty());
    ASSERT_FALSE(user.der.empty());
    auto caDer = root() / "ca.der", userDer = root() / "user.der";
    WriteFile(caDer, ca.der);
    WriteFile(userDer, user.der);
    auto caPem = root() / "ca.pem", userPem = root() / "user.pem";
    // The -CAfile option reads PEM, hence the conversion, which also makes openssl parse both
    // certificates.
    ASSERT_EQ(OpenSsl({"x509", "-inform", "DER", "-in", caDer.string(), "-out", caPem.string()}), 0);
    ASSERT_EQ(OpenSsl({"x509", "-inform", "DER", "-in", userDer.string(), "-out", userPem.string()}), 0);

    std::string text;
    ASSERT_EQ(OpenSsl({"x509", "-in", userPem.string(), "-noout", "-text"}, &text), 0);
    for (const char* want : {"X509v3 Authority Key Identifier", "X509v3 Subject Key Identifier",
                             "Digital Signature, Non Repudiation", "TLS Web Client Authentication",
                             "CA:FALSE", "URI:http://crl.example/ca.crl", "CA Issuers - URI:http://ca.example/ca.cer",
                             "Policy: 1.2.156.113967.1", "CPS: http://ca.example/cps",
                             "DNS:alice.example", "email:alice@example", "Not After : Dec 31 00:00:00 2049 GMT"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    // The otherName is printed as a user principal name.
    EXPECT_TRUE(text.find("UPN:alice@example") != std::string::npos ||
                text.find("othername: UPN::alice@example") != std::string::npos)
        << text;
    ASSERT_EQ(OpenSsl({"x509", "-in", caPem.string(), "-noout", "-text"}, &text), 0);
    EXPECT_NE(text.find("CA:TRUE, pathlen:0"), std::string::npos) << text;
    EXPECT_NE(text.find("Certificate Sign, CRL Sign"), std::string::npos) << text;

    // SHA-1 signatures need security level 0 in OpenSSL 3.
    std::string out;
    EXPECT_EQ(OpenSsl({"verify", "-auth_level", "0", "-CAfile", caPem.string(), userPem.string()}, &out), 0) << out;
    EXPECT_EQ(OpenSsl({"verify", "-auth_level", "0", "-CAfile", caPem.string(), caPem.string()}, &out), 0) << out;

    // The issued certificate reads back into the same fields and bytes.
    C_QOR_Cert cert;
    ASSERT_EQ(DecodeBytes(cert, user.der), 0);
    C_QOR_CertInfo info;
    Bytes tbs = Of(cert.GetCertInfo());
    ASSERT_EQ(DecodeBytes(info, tbs), 0);
    EXPECT_EQ(info.GetExsCount(), 9);
    EXPECT_EQ(Of(info.GetSerialNumber()), (Bytes{0x9A, 0x10}));  // the magnitude
    EXPECT_EQ(info.GetValidity()->notAfter.year, 2049);
    EXPECT_EQ(info.GetValidity()->notAfter.type, 1);
    // The bytes have to match exactly, since the signature would not fit a body that was encoded
    // differently.
    EXPECT_EQ(Encoded(info), tbs);
    C_QOR_AltName san;
    certextension_struct* last = info.GetExsion(9);
    ASSERT_EQ(last->extnType, 17);
    ASSERT_EQ(san.Decode(last->extnValue->len, last->extnValue->data), 0);
    C_QOR_GeneralName upn;
    buffer_struct* first = san.GetGeneralName(1);
    ASSERT_EQ(upn.Decode(first->len, first->data), 0);
    ASSERT_EQ(upn.GetType(), 8);
    // The value comes as a pointer with a length, so the string is built from both and relies on
    // no terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(upn.GetOthername()->value), upn.GetOthername()->valueLen),
              "alice@example");
}
