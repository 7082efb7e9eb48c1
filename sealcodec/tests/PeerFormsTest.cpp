// Forms that other software writes and the codecs must carry through unchanged: negative serial
// numbers, EC and SM2 keys with their parameters, requests with SET-valued attributes, times
// that are not valid, current PKCS#12 files, long DER headers and CR LF Base64 lines. The inputs
// are made by OpenSSL at test time.
#include "X509Support.h"
#include "sealcodec/C_QOR_AuthKeyID.h"
#include "sealcodec/C_QOR_Base64.h"
#include "sealcodec/C_QOR_CRL.h"
#include "sealcodec/C_QOR_Cert.h"
#include "sealcodec/C_QOR_CertReq.h"
#include "sealcodec/C_QOR_FILE_P7B.h"
#include "sealcodec/QOR_Helpers.h"
#include "testsupport/MachineRoot.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

using namespace x509test;

namespace {

class PeerFormsTest : public vort::test::MachineRootTest {
protected:
    std::string Path(const std::string& name) { return (root() / name).string(); }
    Bytes Der(const std::string& name) { return ReadFile(root() / name); }
};

Bytes IntegerContent(const std::string& hexSerial)
{
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, hexSerial.c_str());
    ASN1_INTEGER* i = BN_to_ASN1_INTEGER(bn, nullptr);
    unsigned char* der = nullptr;
    int n = i2d_ASN1_INTEGER(i, &der);
    Bytes out(der + 2, der + n);  // short content in these cases
    OPENSSL_free(der);
    ASN1_INTEGER_free(i);
    BN_free(bn);
    return out;
}

}  // namespace

// A CA with a negative serial (openssl -set_serial -0x...): the certificate, the authority key
// identifier of what it issues and a CRL entry keep the serial's bytes and re-encode to them.
TEST_F(PeerFormsTest, NegativeSerialsEncodeAsRead)
{
    struct Case {
        const char* serial;  // as given to -set_serial
        const char* why;
    } cases[] = {{"-0x8A1B2C", "three bytes, first content byte 0xFF"},
                 {"-0x80", "content 0x80 alone"},
                 {"-0x1", "content 0xFF alone"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(OpenSsl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", Path("ca.key"), "-out",
                           Path("ca.pem"), "-sha1", "-days", "30", "-subj", "/CN=Negative CA", "-set_serial",
                           c.serial, "-addext", "subjectKeyIdentifier=hash"}),
                  0);
        ASSERT_EQ(OpenSsl({"x509", "-in", Path("ca.pem"), "-outform", "DER", "-out", Path("ca.der")}), 0);
        Bytes der = Der("ca.der");
        const Bytes content = IntegerContent(std::string(c.serial).replace(0, 3, "-"));
        ASSERT_GE(content[0], 0x80);

        C_QOR_Cert cert;
        ASSERT_EQ(DecodeBytes(cert, der), 0);
        EXPECT_EQ(Encoded(cert), der);
        Bytes tbs = Of(cert.GetCertInfo());
        C_QOR_CertInfo info;
        ASSERT_EQ(DecodeBytes(info, tbs), 0);
        EXPECT_EQ(Of(info.GetSerialNumber()), content);
        EXPECT_EQ(Hex(Encoded(info)), Hex(tbs));
        C_QOR_CertInfo copy(info), assigned;
        assigned = copy;
        EXPECT_EQ(Encoded(assigned), tbs);
        // A serial set by the caller is a magnitude again.
        Bytes magnitude = {0x80};
        buffer_struct m = View(magnitude);
        ASSERT_EQ(copy.SetSerialNumber(&m), 0);
        EXPECT_NE(Hex(Encoded(copy)).find("A0030201020202008030"), std::string::npos);

        // The authority key identifier of a certificate it issues names it by that serial.
        std::ofstream(root() / "aki.cnf") << "authorityKeyIdentifier=keyid:always,issuer:always\n";
        ASSERT_EQ(OpenSsl({"req", "-new", "-newkey", "rsa:1024", "-nodes", "-keyout", Path("leaf.key"), "-out",
                           Path("leaf.csr"), "-subj", "/CN=Leaf"}),
                  0);
        ASSERT_EQ(OpenSsl({"x509", "-req", "-in", Path("leaf.csr"), "-CA", Path("ca.pem"), "-CAkey", Path("ca.key"),
                           "-set_serial", "7", "-sha1", "-days", "3", "-extfile", Path("aki.cnf"), "-outform", "DER",
                           "-out", Path("leaf.der")}),
                  0);
        Bytes leafDer = Der("leaf.der");
        const unsigned char* p = leafDer.data();
        X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(leafDer.size()));
        ASSERT_NE(leaf, nullptr);
        X509_EXTENSION* ext = X509_get_ext(leaf, X509_get_ext_by_NID(leaf, NID_authority_key_identifier, -1));
        ASSERT_NE(ext, nullptr);
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
        Bytes aki(value->data, value->data + value->length);
        X509_free(leaf);
        C_QOR_AuthKeyID k;
        ASSERT_EQ(DecodeBytes(k, aki), 0);
        EXPECT_EQ(Of(k.GetAuthCertSN()), content);
        EXPECT_EQ(Hex(Encoded(k)), Hex(aki));
        C_QOR_AuthKeyID kc(k);
        EXPECT_EQ(Encoded(kc), aki);
    }

    // A CRL made by OpenSSL with negative and positive serials among its entries.
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CRL CA"), -1, -1, 0);
    X509_CRL_set_issuer_name(crl, name);
    X509_NAME_free(name);
    ASN1_TIME* t = ASN1_TIME_set(nullptr, 1767225600);  // 2026-01-01
    X509_CRL_set1_lastUpdate(crl, t);
    X509_CRL_set1_nextUpdate(crl, t);
    for (const char* hex : {"-8A1B2C", "-80", "80", "-1"}) {
        X509_REVOKED* r = X509_REVOKED_new();
        BIGNUM* bn = nullptr;
        BN_hex2bn(&bn, hex);
        ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, nullptr);
        X509_REVOKED_set_serialNumber(r, sn);
        ASN1_INTEGER_free(sn);
        BN_free(bn);
        X509_REVOKED_set_revocationDate(r, t);
        X509_CRL_add0_revoked(crl, r);
    }
    ASN1_TIME_free(t);
    ASSERT_GT(X509_CRL_sign(crl, RsaKey(), EVP_sha1()), 0);
    unsigned char* out = nullptr;
    int n = i2d_X509_CRL(crl, &out);
    Bytes crlDer(out, out + n);
    OPENSSL_free(out);
    X509_CRL_free(crl);
    C_QOR_CRL c;
    ASSERT_EQ(DecodeBytes(c, crlDer), 0);
    EXPECT_EQ(Encoded(c), crlDer);
    C_QOR_TBSCertList list;
    Bytes tbs = Of(c.GetCRLCertListInfo());
    ASSERT_EQ(DecodeBytes(list, tbs), 0);
    EXPECT_EQ(Hex(Encoded(list)), Hex(tbs));
    ASSERT_EQ(list.GetRevokedCertCount(), 4);
    EXPECT_EQ(Of(list.GetRevokedCert(1)->GetSerialNumber()), IntegerContent("-8A1B2C"));
    EXPECT_EQ(Of(list.GetRevokedCert(3)->GetSerialNumber()), Bytes{0x80});  // 00 80: the magnitude
    C_QOR_TBSCertList copy(list);
    EXPECT_EQ(Encoded(copy), tbs);
}

// EC (P-256) and SM2 keys keep their curve when the to-be-signed parts are written again; a key
// taken from a decoded certificate into a new request still names its curve, and OpenSSL
// verifies that request.
TEST_F(PeerFormsTest, EcAndSm2KeysKeepTheirParameters)
{
    ASSERT_EQ(OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                       Path("ec.key"), "-sha1", "-days", "2", "-subj", "/CN=EC Holder", "-outform", "DER", "-out",
                       Path("ec.der")}),
              0);
    Bytes der = Der("ec.der");
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    unsigned char* spkiDer = nullptr;
    int spkiLen = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spkiDer);
    const std::string spki = Hex(Bytes(spkiDer, spkiDer + spkiLen));
    OPENSSL_free(spkiDer);
    X509_free(x);
    ASSERT_NE(spki.find("06082A8648CE3D030107"), std::string::npos);  // prime256v1
    C_QOR_Cert cert;
    ASSERT_EQ(DecodeBytes(cert, der), 0);
    EXPECT_EQ(cert.GetSignAlgo(), 33);
    Bytes tbs = Of(cert.GetCertInfo());
    C_QOR_CertInfo info;
    ASSERT_EQ(DecodeBytes(info, tbs), 0);
    ASSERT_NE(info.GetPublickey(nullptr), nullptr);
    EXPECT_EQ(info.GetPublickey(nullptr)->keyType, 1024);
    // The subjectPublicKeyInfo comes out as OpenSSL wrote it (the signature identifier gets the
    // table's NULL parameters, as for every algorithm).
    EXPECT_NE(Hex(Encoded(info)).find(spki), std::string::npos);
    C_QOR_CertInfo copy(info);
    EXPECT_NE(Hex(Encoded(copy)).find(spki), std::string::npos);

    // The key into a new request, signed by OpenSSL with the EC key, verified by openssl req.
    C_QOR_CertReqInfo ri;
    ASSERT_EQ(ri.SetName(info.GetSubject()), 0);
    ASSERT_EQ(ri.SetPublicKey(info.GetPublickey(nullptr), 0), 0);
    Bytes cri = Encoded(ri);
    ASSERT_FALSE(cri.empty());
    FILE* kf = fopen(Path("ec.key").c_str(), "r");
    ASSERT_NE(kf, nullptr);
    EVP_PKEY* ecKey = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
    fclose(kf);
    ASSERT_NE(ecKey, nullptr);
    Bytes sig = Sign(ecKey, cri, "SHA1");
    EVP_PKEY_free(ecKey);
    C_QOR_CertReq req;
    buffer_struct cb = View(cri), sb = View(sig);
    req.SetCertReqInfo(&cb);
    req.SetSigned(&sb);
    req.SetSignAlgo(33);
    WriteFile(root() / "ecreq.der", Encoded(req));
    std::string text;
    EXPECT_EQ(OpenSsl({"req", "-verify", "-inform", "DER", "-in", Path("ecreq.der"), "-noout", "-text"}, &text), 0)
        << text;
    EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos) << text;

    // A DSA key keeps its domain (p, q, g) as well.
    ASSERT_EQ(OpenSsl({"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024", "-out",
                       Path("dsa.params")}),
              0);
    ASSERT_EQ(OpenSsl({"req", "-x509", "-newkey", "dsa:" + Path("dsa.params"), "-nodes", "-keyout", Path("dsa.key"),
                       "-sha1", "-days", "2", "-subj", "/CN=DSA Holder", "-outform", "DER", "-out", Path("dsa.der")}),
              0);
    Bytes dsaDer = Der("dsa.der");
    p = dsaDer.data();
    X509* dx = d2i_X509(nullptr, &p, static_cast<long>(dsaDer.size()));
    ASSERT_NE(dx, nullptr);
    spkiDer = nullptr;
    spkiLen = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(dx), &spkiDer);
    const std::string dsaSpki = Hex(Bytes(spkiDer, spkiDer + spkiLen));
    OPENSSL_free(spkiDer);
    X509_free(dx);
    C_QOR_Cert dsaCert;
    ASSERT_EQ(DecodeBytes(dsaCert, dsaDer), 0);
    EXPECT_EQ(dsaCert.GetSignAlgo(), 18);
    C_QOR_CertInfo dsaInfo;
    ASSERT_EQ(DecodeBytes(dsaInfo, Of(dsaCert.GetCertInfo())), 0);
    EXPECT_EQ(dsaInfo.GetPublickey(nullptr)->keyType, 4);
    EXPECT_NE(Hex(Encoded(dsaInfo)).find(dsaSpki), std::string::npos);

    // An SM2 request: the request info writes its key with the SM2 curve again.
    ASSERT_EQ(OpenSsl({"genpkey", "-algorithm", "SM2", "-out", Path("sm2.key")}), 0);
    ASSERT_EQ(OpenSsl({"req", "-new", "-key", Path("sm2.key"), "-sm3", "-sigopt", "distid:1234567812345678", "-subj",
                       "/CN=SM2 Holder", "-outform", "DER", "-out", Path("sm2.csr")}),
              0);
    C_QOR_CertReq sm2;
    ASSERT_EQ(DecodeBytes(sm2, Der("sm2.csr")), 0);
    Bytes sm2Cri = Of(sm2.GetCertReqInfo());
    C_QOR_CertReqInfo sm2Info;
    ASSERT_EQ(DecodeBytes(sm2Info, sm2Cri), 0);
    EXPECT_EQ(sm2Info.GetPublicKey()->keyType, 1024);
    EXPECT_EQ(Hex(Encoded(sm2Info)), Hex(sm2Cri));
}

// A request made with -addext carries extensionRequest, whose values stand in a SET: the request
// info and the request are written back byte for byte.
TEST_F(PeerFormsTest, RequestWithExtensionRequestReencodes)
{
    ASSERT_EQ(OpenSsl({"req", "-new", "-newkey", "rsa:1024", "-nodes", "-keyout", Path("r.key"), "-subj",
                       "/C=CN/O=Vort/CN=Carol", "-sha1", "-addext", "subjectAltName=DNS:a.example,email:c@example",
                       "-addext", "keyUsage=critical,digitalSignature,nonRepudiation", "-outform", "DER", "-out",
                       Path("r.der")}),
              0);
    Bytes der = Der("r.der");
    C_QOR_CertReq req;
    ASSERT_EQ(DecodeBytes(req, der), 0);
    EXPECT_EQ(Encoded(req), der);
    Bytes cri = Of(req.GetCertReqInfo());
    C_QOR_CertReqInfo info;
    ASSERT_EQ(DecodeBytes(info, cri), 0);
    ASSERT_EQ(info.GetAttrCount(), 1);
    EXPECT_EQ(info.GetAttribute(1)->attrType, 255);
    EXPECT_EQ(info.GetAttribute(1)->attrValue, nullptr);
    EXPECT_EQ(Hex(Encoded(info)), Hex(cri));
    C_QOR_CertReqInfo copy(info), assigned;
    assigned = copy;
    EXPECT_EQ(Encoded(assigned), cri);
    // An attribute added after them is written after them, in the library's own form.
    Bytes abc = {'a', 'b', 'c'};
    buffer_struct v = View(abc);
    attribute_struct a{2, &v};
    ASSERT_EQ(copy.AddAttribute(&a), 0);
    std::string hex = Hex(Encoded(copy));
    const size_t extReq = hex.find("06092A864886F70D01090E"), added = hex.find("301006092A864886F70D0109021603616263");
    ASSERT_NE(extReq, std::string::npos);
    ASSERT_NE(added, std::string::npos);
    EXPECT_LT(extReq, added);
}

// Times that are not valid are refused whole, never read as some other date.
TEST(PeerTimes, InvalidTimesAreRefused)
{
    struct Case {
        unsigned char tag;
        const char* text;
        long rc;
        const char* why;
    } cases[] = {
        {0x17, "260131235959Z", 0, "UTCTime"},
        {0x17, "2601312359Z", 0, "UTCTime without seconds"},
        {0x17, "260131235959+0800", 0, "offset"},
        {0x18, "20260131235959Z", 0, "GeneralizedTime"},
        {0x18, "20260131235959.123Z", 0, "fraction of a second"},
        {0x18, "20240229000000Z", 0, "29 February of a leap year"},
        {0x17, "2601312359ZZ", -1, "bytes after the zone"},
        {0x17, "261331235959Z", -1, "month 13"},
        {0x17, "260132235959Z", -1, "day 32"},
        {0x17, "260230000000Z", -1, "30 February"},
        {0x18, "21000229000000Z", -1, "29 February of 2100"},
        {0x17, "260131245959Z", -1, "hour 24"},
        {0x17, "260131236059Z", -1, "minute 60"},
        {0x17, "26013123595AZ", -1, "a letter"},
        {0x17, "2601A1235959Z", -1, "a letter in the month"},
        {0x17, "260131235959", -1, "no 'Z'"},
        {0x18, "20260131235959", -1, "GeneralizedTime without zone"},
        {0x17, "260131235959+2400", -1, "offset of 24 hours"},
        {0x17, "260131235959+08", -1, "offset without minutes in a UTCTime"},
        {0x17, "2601", -1, "date cut short"},
        {0x18, "2026013123Z", -1, "GeneralizedTime without minutes"},
        {0x18, "20260131235959.Z", -1, "empty fraction"},
        {0x17, "000000000000Z", -1, "month and day 0"},
    };
    for (const Case& c : cases) {
        Bytes der = sealtest::Tlv(c.tag, sealtest::Str(c.text));
        datetime_struct t{9, 9, 9, 9, 9, 9, 9, 9};
        EXPECT_EQ(DecodeTime(der.data(), static_cast<long>(der.size()), &t), c.rc) << c.why;
        if (c.rc != 0) EXPECT_EQ(t.year, 9) << c.why << ": the record stays as it was";
    }
}

// A certificate whose validity holds month 13 is refused by the class with its decode error.
TEST_F(PeerFormsTest, CertificateWithAnInvalidTimeIsRefused)
{
    ASSERT_EQ(OpenSsl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", Path("t.key"), "-sha1", "-subj",
                       "/CN=Time", "-days", "30", "-outform", "DER", "-out", Path("t.der")}),
              0);
    Bytes der = Der("t.der");
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    const ASN1_TIME* nb = X509_get0_notBefore(x);
    ASSERT_EQ(ASN1_STRING_type(nb), V_ASN1_UTCTIME);
    const std::string notBefore(reinterpret_cast<const char*>(ASN1_STRING_get0_data(nb)),
                                static_cast<size_t>(ASN1_STRING_length(nb)));
    X509_free(x);
    C_QOR_Cert cert;
    ASSERT_EQ(DecodeBytes(cert, der), 0);
    Bytes tbs = Of(cert.GetCertInfo());
    std::string hex = Hex(tbs);
    const std::string good = Hex(sealtest::Str(notBefore));
    const size_t at = hex.find(good);
    ASSERT_NE(at, std::string::npos);
    C_QOR_CertInfo info;
    ASSERT_EQ(DecodeBytes(info, tbs), 0);
    // Same length, one field broken each.
    const std::string yy = notBefore.substr(0, 2), rest = notBefore.substr(6, 6);
    for (const std::string bad : {yy + "1331" + rest + "Z", yy + "0132" + rest + "Z", yy + "0131" + rest.substr(0, 5) + "AZ",
                                  yy + "0131" + rest + "z"}) {
        std::string patched = hex;
        patched.replace(at, good.size(), Hex(sealtest::Str(bad)));
        C_QOR_CertInfo back;
        EXPECT_EQ(DecodeBytes(back, FromHex(patched)), QOR_ERR_DER) << bad;
    }
}

// PKCS#12 as current OpenSSL writes it by default (PBES2 with AES, HMAC-SHA-256), and with a
// SHA-1 MAC around PBES2 bags, is refused with -2 (not read), whatever the password; the legacy
// form decodes, and a wrong password there gives -1.
TEST_F(PeerFormsTest, CurrentPkcs12FormIsRefusedWithItsOwnCode)
{
    ASSERT_EQ(OpenSsl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", Path("p.key"), "-out",
                       Path("p.pem"), "-sha1", "-days", "2", "-subj", "/CN=PFX"}),
              0);
    struct Case {
        std::vector<std::string> options;
        long right, wrong;
        const char* why;
    } cases[] = {
        {{}, -2, -2, "default: PBES2/AES-256-CBC, HMAC-SHA-256"},
        {{"-macalg", "sha1"}, -2, -1, "SHA-1 MAC around PBES2 bags (a wrong password fails the MAC)"},
        {{"-legacy"}, 0, -1, "legacy: 3DES and RC2 with a SHA-1 MAC"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"pkcs12", "-export", "-in", Path("p.pem"), "-inkey", Path("p.key"),
                                         "-passout", "pass:Abc123", "-out", Path("p.pfx")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(OpenSsl(args), 0) << c.why;
        Bytes pfxDer = Der("p.pfx");
        C_QOR_FILE_PFX pfx;
        pfx.SetPassWord(const_cast<char*>("Abc123"));
        EXPECT_EQ(DecodeBytes(pfx, pfxDer), c.right) << c.why;
        C_QOR_FILE_PFX wrong;
        wrong.SetPassWord(const_cast<char*>("abc123"));
        EXPECT_EQ(DecodeBytes(wrong, pfxDer), c.wrong) << c.why;
    }
}

// The DER header at the lengths where its form changes, against OpenSSL's encoder.
TEST(PeerDer, HeaderLengthsAgreeWithOpenssl)
{
    for (long n : {1L, 127L, 128L, 255L, 256L, 65535L, 65536L}) {
        Bytes content(static_cast<size_t>(n), 0x5A);
        buffer_struct b = View(content);
        Bytes ours = EncodedBy([&](unsigned char* o) { return EncodeOctetString(&b, o); });
        ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(s, content.data(), static_cast<int>(n));
        unsigned char* der = nullptr;
        int len = i2d_ASN1_OCTET_STRING(s, &der);
        Bytes theirs(der, der + len);
        OPENSSL_free(der);
        ASN1_OCTET_STRING_free(s);
        EXPECT_EQ(Hex(Bytes(ours.begin(), ours.begin() + std::min<size_t>(ours.size(), 6))),
                  Hex(Bytes(theirs.begin(), theirs.begin() + std::min<size_t>(theirs.size(), 6))))
            << n;
        EXPECT_EQ(ours.size(), theirs.size()) << n;
        buffer_struct* back = nullptr;
        EXPECT_EQ(DecodeOctetString(theirs.data(), static_cast<long>(theirs.size()), &back), 0) << n;
        EXPECT_EQ(Of(back), content) << n;
        BufferFree(back);
    }
}

// Base64 with CR LF line ends, as Windows programs write it.
TEST(PeerBase64, CrLfLinesReadAsLineBreaks)
{
    C_QOR_Base64 b64;
    char multi[] = "QUJD\r\nREVG\r\nR0g=\r\n";
    char single[sizeof multi] = {};
    EXPECT_EQ(b64.MultiLine2SingleLine(multi, single), 0);
    EXPECT_STREQ(single, "QUJD>REVG>R0g=>");
    char mixed[] = "QUJD\nREVG\rX\r\n";
    char mixedOut[sizeof mixed] = {};
    EXPECT_EQ(b64.MultiLine2SingleLine(mixed, mixedOut), 0);
    EXPECT_STREQ(mixedOut, "QUJD>REVG\rX>");  // a lone CR is no line end

    // D2B's lines with CR LF in place of LF decode to the same bytes.
    Bytes data(150);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + 1);
    std::vector<char> text(150 / 48 + (150 / 3) * 4 + 9);
    ASSERT_EQ(b64.D2B(data.data(), 150, text.data()), 0);
    std::string crlf;
    for (const char* p = text.data(); *p; ++p) crlf += *p == '\n' ? std::string("\r\n") : std::string(1, *p);
    long n = 0;
    Bytes back(data.size() + 3);
    ASSERT_EQ(b64.B2D(crlf.data(), back.data(), &n), 0);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + n), data);
}
