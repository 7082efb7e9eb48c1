// The Cert object: fields against OpenSSL and the platform's name texts, statuses, dates in local
// time, extensions, and its methods through IDispatch by name and by DISPID.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Base64Text.h"
#include "KeyCtlTestSupport.h"
#include "vort/com/TypeInfo.h"
#include "testsupport/TestPki.h"
#include "SkfTestKit.h"

namespace {

using keyctl_test::Bstr;
using keyctl_test::KeyCtlTest;
using keyctl_test::U16;
using keyctl_test::Var;
using namespace keyctl;

// Encodes DER as the Base64 text that SetCert takes. The tests also use it to build the text
// expected back from get_Body, so input and expectation come from the same encoder.
std::string B64(const std::vector<uint8_t>& der) {
    std::string text;
    EncodeBase64Text(der.data(), static_cast<long>(der.size()), text);
    return text;
}

// Widens one byte to one UTF-16 unit, so it is right for ASCII only: the UTF-8 bytes of a Chinese
// name would each become a unit of their own. Expected texts with such names go through U16
// instead.
std::u16string W(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A certificate made with OpenSSL for the cases the test PKI does not hold.
struct CertSpec {
    // Big-endian magnitude without a sign byte. DER puts 00 in front when the top bit is set, so
    // {0xC3, 0x0A} is encoded as 00 C3 0A.
    std::vector<uint8_t> serial = {0x01};
    // Entries go into the name in this order, and a field may occur more than once, as the two OU
    // entries in one test do.
    std::vector<std::pair<std::string, std::string>> subject = {{"CN", "plain"}};
    // UTC, as YYYYMMDDHHMMSSZ. The start of validity is not configurable: MakeCert fixes it at
    // 2020-01-01 00:00 UTC.
    std::string notAfter = "20350101000000Z";
    // Null leaves the extension out altogether, which is a case of its own: the object then
    // reports usage 2.
    const char* keyUsage = nullptr;  // e.g. "digitalSignature"
    // The value is stored as given and need not be DER, which lets a test use a one-byte value
    // such as {'A'}.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> extensions;  // OID and raw value
};

// Builds the certificate around a fresh P-256 key and returns its DER. The same key signs it
// although the issuer is called "Issuer", so it fits tests that read fields, not tests that check
// a chain. The key and signature differ on every call, so expectations can rest only on what the
// spec sets.
std::vector<uint8_t> MakeCert(const CertSpec& spec) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    BIGNUM* bn = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    X509_NAME* subject = X509_NAME_new();
    // Length -1 takes the text up to its terminator, position -1 appends, and set 0 opens a new
    // RDN. Two OU entries therefore stay two separate units in the order given.
    for (const auto& [field, value] : spec.subject)
        X509_NAME_add_entry_by_txt(subject, field.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                   -1, -1, 0);
    // The certificate takes a copy of the name, so this one is still owned here and is freed at
    // the end.
    X509_set_subject_name(x, subject);
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Issuer"), -1, -1, 0);
    X509_set_issuer_name(x, issuer);
    ASN1_TIME_set_string(X509_getm_notBefore(x), "20200101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x), spec.notAfter.c_str());
    X509_set_pubkey(x, key);
    if (spec.keyUsage != nullptr) {
        X509_EXTENSION* ku = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, spec.keyUsage);
        // X509_add_ext stores a copy and -1 appends it, so the local extension has to be freed.
        X509_add_ext(x, ku, -1);
        X509_EXTENSION_free(ku);
    }
    for (const auto& [oid, value] : spec.extensions) {
        // The 1 accepts dotted numbers only, so a text is never looked up as an object name.
        ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()));
        // The 0 marks the extension as not critical. The octet string is copied, which is why it
        // and the object are freed separately below.
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(os);
        ASN1_OBJECT_free(obj);
    }
    // Signing comes after all fields and extensions because the signature covers them.
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    // With a null pointer going in, OpenSSL allocates the buffer itself. It must be released with
    // OPENSSL_free once the bytes are copied.
    int n = i2d_X509(x, &der);
    std::vector<uint8_t> out(der, der + n);
    OPENSSL_free(der);
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

// Gives each test a registered control and one fresh Cert object. Set loads a certificate into it;
// Get, Num and Ext read it back and check the HRESULT on the way, so the tests compare values
// only.
class CertObjectTest : public KeyCtlTest {
protected:
    void SetUp() override {
        KeyCtlTest::SetUp();
        // The object is created by CLSID, so the control has to be registered first.
        RegisterKeyCtl();
        cert_ = Create<ICert>(CLSID_Cert, IID_ICert);
        ASSERT_NE(cert_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped at its assertion, and cert_ is null then. The
        // object is released before the base fixture takes down its environment.
        if (cert_ != nullptr) cert_->Release();
        KeyCtlTest::TearDown();
    }
    // Checks the HRESULT and returns the status, two separate results: status 0 comes with S_OK,
    // while 4098, 4099 and 4100 come with S_FALSE. The status starts at -1 so that a call which
    // never writes it is noticed.
    LONG Set(const std::string& base64, HRESULT expectedHr = S_OK) {
        Bstr text(W(base64).c_str());
        LONG status = -1;
        EXPECT_EQ(cert_->SetCert(text.get(), &status), expectedHr);
        return status;
    }
    using Getter = HRESULT (STDMETHODCALLTYPE ICert::*)(BSTR*);
    // Takes the getter as a member pointer, so one helper serves every text property. A getter
    // must return S_OK even when its field is empty.
    std::u16string Get(Getter g) {
        Bstr out;
        EXPECT_EQ((cert_->*g)(out.out()), S_OK);
        return out.text();
    }
    // Starts from -1, which no test expects, so a getter that returns S_OK without storing a value
    // fails the comparison.
    LONG Num(HRESULT (STDMETHODCALLTYPE ICert::*g)(LONG*)) {
        LONG v = -1;
        EXPECT_EQ((cert_->*g)(&v), S_OK);
        return v;
    }
    // Picks GetCertExt2 when second is true and GetCertExt otherwise; the latter has no offset
    // parameter, so offset is ignored there.
    std::u16string Ext(const char* oid, LONG offset, bool second) {
        Bstr id(W(oid).c_str());
        Bstr out;
        EXPECT_EQ(second ? cert_->GetCertExt2(id.get(), offset, out.out()) : cert_->GetCertExt(id.get(), out.out()), S_OK);
        return out.text();
    }
    // The platform's X.500 text of a certificate's name, reversed, as UTF-16.
    static std::u16string PlatformName(const std::vector<uint8_t>& der, bool issuer) {
        PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        char text[512] = {};
        CertNameToStrA(X509_ASN_ENCODING, issuer ? &c->pCertInfo->Issuer : &c->pCertInfo->Subject,
                       CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, text, sizeof text);
        // The name is already written to the local buffer, so the context can go before the text
        // is converted.
        CertFreeCertificateContext(c);
        BSTR b = vort::com::BstrFromAnsi(text);
        std::u16string out(b, SysStringLen(b));
        SysFreeString(b);
        return out;
    }

    ICert* cert_ = nullptr;
};

TEST_F(CertObjectTest, RsaCertificateFieldsMatchOpenSslAndThePlatform) {
    const vort::test::TestPki& pki = vort::test::TestPki::Get();
    const std::vector<uint8_t>& der = pki.sign.der;
    // These three are the defaults of an empty object. A 1 from IsValidCert therefore does not
    // show that a certificate was loaded; the status of SetCert does.
    EXPECT_EQ(Num(&ICert::get_IsValidCert), 1) << "valid before any certificate";
    EXPECT_EQ(Num(&ICert::get_CertType), 1);
    EXPECT_EQ(Num(&ICert::get_CertUsage), 0);
    ASSERT_EQ(Set(B64(der)), 0);

    // d2i_X509 moves the pointer it is given past the parsed bytes, hence a separate p.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    // The get0 results point into x, so everything needed is turned into text before X509_free.
    // The data is the content of the key's BIT STRING, not the whole SubjectPublicKeyInfo.
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(x);
    std::string keyB64;
    EncodeBase64Text(key->data, key->length, keyB64);
    const X509_ALGOR* alg = X509_get0_tbs_sigalg(x);
    char oid[80];
    // The 1 asks for dotted numbers instead of a name, which is the form CertAlgType returns.
    OBJ_obj2txt(oid, sizeof oid, alg->algorithm, 1);
    // The serial's DER content (a leading zero byte kept), after tag and one-byte length.
    unsigned char* serialDer = nullptr;
    int serialLength = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &serialDer);
    std::string hex;
    // Starting at 2 skips tag and length: 02 03 00 C3 0A gives "00c30a". This holds while the
    // content is shorter than 128 bytes, where the length takes a single byte.
    for (int i = 2; i < serialLength; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", serialDer[i]);
        hex += two;
    }
    OPENSSL_free(serialDer);
    X509_free(x);

    EXPECT_EQ(Get(&ICert::get_CertPubKey), W(keyB64));
    EXPECT_EQ(Get(&ICert::get_CertAlgType), W(oid));
    EXPECT_EQ(Get(&ICert::get_CertSN), W(hex));
    EXPECT_EQ(Get(&ICert::get_CertSubject), PlatformName(der, false));
    EXPECT_EQ(Get(&ICert::get_CertIssuerSubject), PlatformName(der, true));
    EXPECT_EQ(Get(&ICert::get_CertCN), U16("张三"));
    EXPECT_EQ(Get(&ICert::get_Body), W(B64(der)));
    EXPECT_EQ(Num(&ICert::get_CertType), 1);
    EXPECT_EQ(Num(&ICert::get_CertUsage), 1) << "digitalSignature";
    EXPECT_EQ(Num(&ICert::get_IsValidCert), 1);

    // The same object is loaded again and again, so these checks also show that each successful
    // SetCert replaces the usage and name of the one before.
    ASSERT_EQ(Set(B64(pki.enc.der)), 0);
    EXPECT_EQ(Num(&ICert::get_CertUsage), 2) << "encryption only";
    ASSERT_EQ(Set(B64(pki.noKeyUsage.der)), 0);
    EXPECT_EQ(Num(&ICert::get_CertUsage), 2) << "no key usage extension";
    // A BMPString holds two-byte characters, unlike UTF-8 text, yet the name must come out the
    // same way.
    ASSERT_EQ(Set(B64(pki.bmpName.der)), 0);
    EXPECT_EQ(Get(&ICert::get_CertCN), U16("李四")) << "BMPString";
}

TEST_F(CertObjectTest, Sm2CertificateIsTypeTwo) {
    skfsoft::testkit::TestCa ca = skfsoft::testkit::MakeCa(root() / "ca");
    std::vector<uint8_t> der = skfsoft::testkit::PemToDer(ca.certPath);
    // An empty result would mean that the PEM file was not read, and the checks below would then
    // say nothing about the object.
    ASSERT_FALSE(der.empty());
    ASSERT_EQ(Set(B64(der)), 0);
    EXPECT_EQ(Num(&ICert::get_CertType), 2);
    // The OID of an SM2 signature with SM3.
    EXPECT_EQ(Get(&ICert::get_CertAlgType), u"1.2.156.10197.1.501");
}

TEST_F(CertObjectTest, SerialOuMarkersDatesAndExtensions) {
    CertSpec spec;
    spec.serial = {0xC3, 0x0A};  // DER content 00 C3 0A
    // Written in reverse the name runs CN, "@at", "!bang", C. The units start with different marks
    // so that each OU getter can be told apart.
    spec.subject = {{"C", "CN"}, {"OU", "!bang"}, {"OU", "@at"}, {"CN", "王五"}};
    spec.notAfter = "20300131160000Z";
    // The first value is a DER UTF8String: tag 0C, length 05, then "hello". The second has a
    // single byte and so neither a length nor content.
    spec.extensions = {{"1.2.3.4.5", {0x0C, 0x05, 'h', 'e', 'l', 'l', 'o'}}, {"1.2.3.4.6", {'A'}}};
    ASSERT_EQ(Set(B64(MakeCert(spec))), 0);
    EXPECT_EQ(Get(&ICert::get_CertSN), u"00c30a");
    // Reversed, the "@" unit comes before the "!" one.
    EXPECT_EQ(Get(&ICert::get_CertOuA), u"at");
    EXPECT_EQ(Get(&ICert::get_CertOuI), u"bang");
    // CertOu returns the first unit of the reversed name with its mark, while CertOuA and CertOuI
    // return theirs without it.
    EXPECT_EQ(Get(&ICert::get_CertOu), u"@at");
    EXPECT_EQ(Get(&ICert::get_CertCN), U16("王五"));
    // Midnight UTC is 08:00 in Shanghai, so the local date stays the same here.
    EXPECT_EQ(Get(&ICert::get_CertNotBefore), u"2020-01-01");
    EXPECT_EQ(Get(&ICert::get_CertNotAfter), u"2030-02-01") << "16:00 UTC is midnight in Shanghai";
    EXPECT_EQ(Num(&ICert::get_CertUsage), 2);

    // The offset counts bytes from the start of the raw value. In 0C 05 h e l l o, offset 4 is the
    // first "l" and gives "llo", while 7 equals the length and gives nothing.
    struct Case {
        const char* oid;
        LONG offset;
        bool second;
        std::u16string text;
        const char* why;
    } cases[] = {
        {"1.2.3.4.5", 0, false, u"hello", "the UTF8String's characters after tag and length"},
        {"2.5.29.99", 0, false, u"", "an absent extension"},
        {"1.2.3.4.6", 0, false, u"", "a value shorter than the two bytes skipped"},
        {"1.2.3.4.5", -1, true, u"", "a negative offset"},
        {"1.2.3.4.5", 4, true, u"llo", "inside the value"},
        {"1.2.3.4.5", 0, true, u"\x0C\x05hello", "from the start"},
        {"1.2.3.4.5", 7, true, u"", "at the end"},
        {"1.2.3.4.5", 100, true, u"", "beyond the value"},
        {"1.2.3.4.6", 0, true, u"A", "a one-byte value from 0"},
    };
    // Ext also expects S_OK, so an absent extension or an offset out of range shows up as empty
    // text and not as an error.
    for (const Case& c : cases) EXPECT_EQ(Ext(c.oid, c.offset, c.second), c.text) << c.why;
    Bstr out;
    EXPECT_EQ(cert_->GetCertExt(nullptr, out.out()), S_OK);
    EXPECT_EQ(out.text(), u"") << "no identifier";
}

TEST_F(CertObjectTest, StatusesAndWhatEachLeaves) {
    const vort::test::TestPki& pki = vort::test::TestPki::Get();
    // A good certificate is loaded first; otherwise kept fields and cleared fields would look
    // alike.
    ASSERT_EQ(Set(B64(pki.sign.der)), 0);
    LONG status = -1;
    // Called directly because Set passes a string even for "". A null text is a different case:
    // S_OK with its own status and nothing cleared, where an empty text gives S_FALSE and clears
    // the fields.
    EXPECT_EQ(cert_->SetCert(nullptr, &status), S_OK);
    EXPECT_EQ(status, 0x10000000);
    EXPECT_EQ(Get(&ICert::get_CertCN), U16("张三")) << "a missing text keeps the fields";

    EXPECT_EQ(Set("", S_FALSE), 4100);
    EXPECT_EQ(Get(&ICert::get_CertCN), u"");
    EXPECT_EQ(Num(&ICert::get_IsValidCert), 1);

    // Three ways to fail: "!!!!" has no Base64 characters, "QUJD" decodes to "ABC", and "MIIB"
    // decodes to 30 82 01, the start of a DER sequence that breaks off. Unlike the empty text,
    // they set IsValidCert to 0.
    for (const char* text : {"!!!!", "QUJD", "MIIB"}) {
        EXPECT_EQ(Set(text, S_FALSE), 4098) << text;
        EXPECT_EQ(Num(&ICert::get_IsValidCert), 0) << text;
        EXPECT_EQ(Get(&ICert::get_Body), u"") << text;
    }

    // A subject whose SET tag is damaged cannot be written as text: the serial, names and type
    // already read stay, the rest is empty.
    CertSpec spec;
    spec.subject = {{"CN", "ZZZZ"}};
    std::vector<uint8_t> der = MakeCert(spec);
    // The DER of a name holding one CN of four UTF-8 bytes. The lengths are part of the pattern,
    // so the issuer does not match: "Issuer" is two bytes longer and its name starts 30 11.
    const std::vector<uint8_t> name = {0x30, 0x0F, 0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x04};
    auto at = std::search(der.begin(), der.end(), name.begin(), name.end());
    ASSERT_NE(at, der.end());
    // Turns the SET tag 31 into 04. The length stays the same, so the bytes around it still parse
    // and only the subject is damaged.
    at[2] = 0x04;
    EXPECT_EQ(Set(B64(der), S_FALSE), 4099);
    EXPECT_EQ(Get(&ICert::get_CertSN), u"01");
    EXPECT_EQ(Get(&ICert::get_CertIssuerSubject), u"CN=Issuer");
    EXPECT_EQ(Get(&ICert::get_CertCN), u"");
    EXPECT_EQ(Get(&ICert::get_CertNotAfter), u"");
    EXPECT_EQ(Num(&ICert::get_IsValidCert), 1);
}

TEST_F(CertObjectTest, ByNameAndByDispidAlikeAndNullTextChangesNothing) {
    const vort::test::TestPki& pki = vort::test::TestPki::Get();
    IDispatch* d = nullptr;
    // QueryInterface adds a reference of its own, released at the end of the test apart from the
    // one in cert_.
    ASSERT_EQ(cert_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
    {
        Var r;
        // Call returns the HRESULT of the invocation, while the status of SetCert arrives as the
        // method's result in r.
        ASSERT_EQ(Call(d, IdOf(d, u"SetCert"), DISPATCH_METHOD, {Text(W(B64(pki.sign.der)).c_str())}, &r), S_OK);
        EXPECT_EQ(r.lVal, 0);
    }
    // The properties only. 1, 16 and 18 are missing because SetCert, GetCertExt and GetCertExt2
    // are methods.
    struct Prop {
        const char16_t* name;
        DISPID id;
    } props[] = {{u"IsValidCert", 2}, {u"CertType", 3},       {u"CertSN", 4},          {u"CertOuI", 5},
                 {u"CertOuA", 6},     {u"CertCN", 7},         {u"CertOu", 8},          {u"CertSubject", 9},
                 {u"CertIssuerSubject", 10}, {u"CertNotBefore", 11}, {u"CertNotAfter", 12}, {u"CertPubKey", 13},
                 {u"Body", 14},       {u"CertAlgType", 15},   {u"CertUsage", 17}};
    for (const Prop& p : props) {
        Var byName, byId;
        ASSERT_EQ(Call(d, IdOf(d, p.name), DISPATCH_PROPERTYGET, {}, &byName), S_OK);
        ASSERT_EQ(Call(d, p.id, DISPATCH_PROPERTYGET, {}, &byId), S_OK);
        // The type has to agree before a value is read, since the union member to compare depends
        // on it.
        ASSERT_EQ(byName.vt, byId.vt) << p.id;
        if (byName.vt == VT_BSTR)
            EXPECT_EQ(std::u16string(byName.bstrVal, SysStringLen(byName.bstrVal)),
                      std::u16string(byId.bstrVal, SysStringLen(byId.bstrVal)))
                << p.id;
        else
            EXPECT_EQ(byName.lVal, byId.lVal) << p.id;
    }
    // The loop shows only that both ways agree; a fixed text shows that they deliver the loaded
    // certificate.
    Var cn;
    ASSERT_EQ(Call(d, 7, DISPATCH_PROPERTYGET, {}, &cn), S_OK);
    ASSERT_EQ(cn.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(cn.bstrVal, SysStringLen(cn.bstrVal)), U16("张三"));

    Var status;
    ASSERT_EQ(Call(d, 1, DISPATCH_METHOD, {Text(nullptr)}, &status), S_OK);
    EXPECT_EQ(status.lVal, 0x10000000);
    Var body;
    ASSERT_EQ(Call(d, 14, DISPATCH_PROPERTYGET, {}, &body), S_OK);
    EXPECT_EQ(std::u16string(body.bstrVal, SysStringLen(body.bstrVal)), W(B64(pki.sign.der)));
    Var ext;
    ASSERT_EQ(Call(d, 18, DISPATCH_METHOD, {Text(u"2.5.29.15"), Long(-1)}, &ext), S_OK);
    EXPECT_EQ(SysStringLen(ext.bstrVal), 0u);
    d->Release();
}

}  // namespace
