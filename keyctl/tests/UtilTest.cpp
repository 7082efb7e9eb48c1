// The Util object: Base64 of byte arrays, the URL encodings, the 70-byte signature form, SM3 and
// SM3(Z ‖ M) checked against OpenSSL, a seal sample of another encoder read out as JSON, seal
// signatures made with the codec, and time-stamp tokens made by OpenSSL's responder read out as
// `openssl ts -reply -text` shows them.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Base64Text.h"
#include "GmTestUtil.h"
#include "KeyCtlTestSupport.h"
#include "KeyCtlTypeLib.h"
#include "TimeStampInterface.h"
#include "sealcodec/C_QOR_SealSign.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "testsupport/TestTsa.h"

namespace {

using namespace keyctl_test;
using keyctl::IUtil;
using Bytes = std::vector<unsigned char>;

// The encoder of the code under test, used mostly to build inputs. Results are compared with
// OpenSslB64 instead, so that a fault in this encoder can't confirm itself.
std::string B64(const Bytes& bytes) {
    std::string text;
    keyctl::EncodeBase64Text(bytes.data(), static_cast<long>(bytes.size()), text);
    return text;
}
Bytes Unb64(const std::string& text) { return keyctl::DecodeBase64Bytes(text); }
// Widens char by char without any code page, so it fits ASCII such as Base64 text. A byte like
// 0xD6 would become U+00D6 or U+FFD6, depending on whether char is signed, and not half of a GBK
// character.
std::u16string W(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// OpenSSL's own Base64, the check of what Util writes.
std::string OpenSslB64(const Bytes& bytes) {
    // Four characters for each group of three bytes begun, plus one for the NUL that
    // EVP_EncodeBlock appends. 100 bytes make 34 groups, so 137 are reserved, and the resize to
    // the returned 136 drops the NUL again.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                                   static_cast<int>(bytes.size()))));
    return out;
}

// The returned VARIANT owns its array, so someone must clear it; WithVariant does so for what it
// is given. A lower bound other than 0 shifts the indices but not the element count.
VARIANT ByteArray(const Bytes& bytes, LONG lowerBound = 0) {
    VARIANT v;
    VariantInit(&v);
    SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, lowerBound, static_cast<ULONG>(bytes.size()));
    void* data = nullptr;
    SafeArrayAccessData(a, &data);
    // An empty vector may have a null data pointer, which memcpy must not get even for a length of
    // zero.
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(a);
    // VariantClear goes by this type to destroy the array. While vt is still VT_EMPTY from
    // VariantInit, clearing would leak it.
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = a;
    return v;
}

// Fixture with a fresh IUtil per test, made by calling the factory function directly. The helpers
// check for S_OK with EXPECT, since gtest's ASSERT macros can't be used in functions that return a
// value; after a failed call a test goes on with whatever text came out.
class UtilTest : public KeyCtlTest {
protected:
    void SetUp() override {
        KeyCtlTest::SetUp();
        RegisterKeyCtl();
        ASSERT_EQ(keyctl::CreateUtil(nullptr, keyctl::IID_IUtil, reinterpret_cast<void**>(&util_)), S_OK);
    }
    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp, so util_ may still be null
        // here. The object is released before the base class takes down its own set-up.
        if (util_ != nullptr) util_->Release();
        KeyCtlTest::TearDown();
    }
    // A method with one text argument; the result as text of the system code page.
    using OneText = HRESULT (STDMETHODCALLTYPE IUtil::*)(BSTR, BSTR*);
    std::string Call1(OneText m, const std::u16string& arg) {
        Bstr in(arg.c_str()), out;
        EXPECT_EQ((util_->*m)(in.get(), out.out()), S_OK);
        return vort::com::AnsiFromBstr(out.get());
    }
    std::string UrlFmt(const std::u16string& text, const std::u16string& fmt) {
        Bstr in(text.c_str()), f(fmt.c_str()), out;
        EXPECT_EQ(util_->MRUrlEncode(in.get(), f.get(), out.out()), S_OK);
        return vort::com::AnsiFromBstr(out.get());
    }
    // Calls Sm2Hash with cert if sm2Hash is set, else MRBase64Encode, for which cert is ignored.
    // It takes over v and clears it: the by-value copy shares the array with the caller's, so the
    // caller must not clear it too.
    std::string WithVariant(VARIANT v, const std::string& cert = {}, bool sm2Hash = false) {
        Bstr out;
        if (sm2Hash) {
            Bstr c(W(cert).c_str());
            EXPECT_EQ(util_->Sm2Hash(v, c.get(), out.out()), S_OK);
        } else {
            EXPECT_EQ(util_->MRBase64Encode(v, out.out()), S_OK);
        }
        VariantClear(&v);
        return vort::com::AnsiFromBstr(out.get());
    }
    IUtil* util_ = nullptr;
};

// The members of a JSON reply in order, each as name=value (numbers as integers).
std::vector<std::string> Members(const std::string& json) {
    std::vector<std::string> out;
    cJSON* root = cJSON_Parse(json.c_str());
    EXPECT_NE(root, nullptr) << json;
    if (root == nullptr) return out;
    // Walking cJSON's child list keeps the order and any duplicate names, which a lookup by name
    // would hide. The # after a number tells it from a text: "h": 40 becomes h=40#, while "ret":
    // "0" becomes ret=0.
    for (cJSON* m = root->child; m != nullptr; m = m->next)
        out.push_back(std::string(m->string) + "=" +
                      (cJSON_IsString(m) ? std::string(m->valuestring) : std::to_string(m->valueint) + "#"));
    cJSON_Delete(root);
    return out;
}
// The = belongs to the prefix compared, so asking for picture doesn't match picturetype. The first
// match wins, and a missing member gives <absent>, which differs from a member that is there but
// empty.
std::string Member(const std::string& json, const char* name) {
    for (const std::string& m : Members(json))
        if (m.rfind(std::string(name) + "=", 0) == 0) return m.substr(std::strlen(name) + 1);
    return "<absent>";
}

// Covers both URL methods in one table. In the Unicode row for 中, the bytes 2D and 4E happen to be
// the characters - and N, which need no escape, hence -N; UTF-8 turns the same character into
// three escaped bytes and GBK into two.
TEST_F(UtilTest, UrlEncodings) {
    struct Case {
        std::u16string text;
        const char16_t* fmt;  // null: UrlEncode
        const char* expected;
        const char* why;
    } cases[] = {
        {u"A b", nullptr, "%41%20%62", "every byte, letters too"},
        {u"\n\x7f", nullptr, "%a%7f", "lower-case hex without leading zero"},
        {u"中", nullptr, "%d6%d0", "the GBK bytes of the text"},
        {u"", nullptr, "", "empty text"},
        {u"a b~", u"GB2312", "a+b~", "fmt without regard to case; blank as +, ~ kept"},
        {u"中/", u"gb2312", "%D6%D0%2F", "GBK bytes as they are, upper-case hex"},
        {u"a b~", u"Unicode", "a%00+%00b%00~%00", "every UTF-16LE byte, the zero high bytes too"},
        {u"中", u"unicode", "-N", "U+4E2D as 2D 4E"},
        {u"中 a", u"UTF-8", "%E4%B8%AD+a", "UTF-8 bytes"},
        {u"a b", u"big5", "", "an unknown fmt gives nothing"},
        {u"a b", u"", "", "an empty fmt gives nothing"},
    };
    for (const Case& c : cases) {
        const std::string got = c.fmt == nullptr ? Call1(&IUtil::UrlEncode, c.text) : UrlFmt(c.text, c.fmt);
        EXPECT_EQ(got, c.expected) << c.why;
    }
    // Call1 takes a std::u16string, which can't express a missing text, so the null BSTR is passed
    // directly.
    Bstr out;
    EXPECT_EQ(util_->UrlEncode(nullptr, out.out()), S_OK);
    EXPECT_EQ(out.text(), u"") << "a missing text reads as empty";
}

// Expects 30 44, then 02 20 and r, then 02 20 and s. The inner length 0x44 is 68, twice a 2-byte
// head with 32 bytes, and the outer head makes 70. The integers stay at 32 bytes whatever their
// first byte is, so the size never depends on the values.
TEST_F(UtilTest, MakeDerFmtIsAlways70Bytes) {
    Bytes rs = RandomBytes(64);
    struct Case {
        unsigned char r0, s0;
        const char* why;
    } cases[] = {
        {0x80, 0x01, "r with its top bit set gets no leading zero"},
        {0x00, 0xff, "r with a leading zero byte keeps 32 bytes, s top bit set"},
        {0x7f, 0x7f, "plain"},
    };
    for (const Case& c : cases) {
        // Bytes 0 and 32 are the first of r and of s; the other 62 stay random. After the loop rs
        // holds the last case, which the length checks below go on using.
        rs[0] = c.r0;
        rs[32] = c.s0;
        const Bytes der = Unb64(Call1(&IUtil::MakeDerFmt, W(B64(rs))));
        ASSERT_EQ(der.size(), 70u) << c.why;
        Bytes expected = {0x30, 0x44, 0x02, 0x20};
        expected.insert(expected.end(), rs.begin(), rs.begin() + 32);
        expected.insert(expected.end(), {0x02, 0x20});
        expected.insert(expected.end(), rs.begin() + 32, rs.end());
        EXPECT_EQ(der, expected) << c.why;
    }
    // Only the first 64 decoded bytes count; fewer give nothing, and reading stops at 255 characters.
    Bytes longer = rs;
    // Adds 16 bytes after s. Their Base64 has 108 characters, well within the 255 that are read,
    // so this tests the limit of 64 bytes and not the one on the text.
    longer.resize(80, 0xAA);
    EXPECT_EQ(Unb64(Call1(&IUtil::MakeDerFmt, W(B64(longer)))).size(), 70u) << "bytes after s are ignored";
    EXPECT_EQ(Call1(&IUtil::MakeDerFmt, W(B64(Bytes(rs.begin(), rs.begin() + 63)))), "") << "63 bytes";
    EXPECT_EQ(Call1(&IUtil::MakeDerFmt, u""), "") << "empty input";
    // The 64 bytes take 88 characters. After 200 blanks just 55 of them lie within the first 255,
    // enough for 41 bytes at most, so the result is empty as for any input that is too short.
    EXPECT_EQ(Call1(&IUtil::MakeDerFmt, W(std::string(200, ' ') + B64(rs))), "")
        << "past the first 255 characters nothing is read, so r ‖ s is cut short";
}

TEST_F(UtilTest, Sm3HashMatchesOpenSsl) {
    // GM/T 0004's first example.
    EXPECT_EQ(ToHex(Unb64(Call1(&IUtil::Sm3Hash, u"YWJj")).data(), 32),
              "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    // SM3 works on 64-byte blocks and appends at least 9 bytes of padding and length, so 63 and 64
    // bytes both spill into a second block. 1000 bytes give 1336 Base64 characters, which shows
    // that the 255-character limit of MakeDerFmt doesn't hold here.
    for (size_t n : {size_t(0), size_t(63), size_t(64), size_t(1000)}) {
        const Bytes data = RandomBytes(n);
        const Bytes digest = Unb64(Call1(&IUtil::Sm3Hash, W(B64(data))));
        EXPECT_EQ(ToHex(digest.data(), digest.size()), OpenSslSm3(data.data(), data.size())) << n << " bytes";
    }
}

TEST_F(UtilTest, Base64OfByteArrays) {
    const Bytes data = RandomBytes(100);
    EXPECT_EQ(WithVariant(ByteArray(data)), OpenSslB64(data));
    // The indices run from 5 to 104. Taking the upper bound plus one as the length would give 105
    // instead of 100.
    EXPECT_EQ(WithVariant(ByteArray(data, 5)), OpenSslB64(data)) << "the element count, whatever the lower bound";
    EXPECT_EQ(WithVariant(ByteArray({})), "") << "an empty array";
    EXPECT_EQ(WithVariant(Text(u"abc")), "") << "a text is not a byte array";

    // Through IDispatch, as a page calls it.
    VARIANT result;
    VariantInit(&result);
    // The result comes back inside a VARIANT as a BSTR, which the test owns and has to clear.
    ASSERT_EQ(Call(util_, IdOf(util_, u"MRBase64Encode"), DISPATCH_METHOD, {ByteArray(data)}, &result), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(vort::com::AnsiFromBstr(result.bstrVal), OpenSslB64(data));
    VariantClear(&result);

    // MRBase64Decode takes memory pointers, so it is called directly: the length first, then the bytes.
    const std::string text = OpenSslB64(data);
    LONG length = 0;
    auto* in = reinterpret_cast<BYTE*>(const_cast<char*>(text.data()));
    // A null output buffer asks for the decoded size. The second call passes length again, still
    // 100 from here, which is also the size of out.
    ASSERT_EQ(util_->MRBase64Decode(in, static_cast<LONG>(text.size()), nullptr, &length), S_OK);
    ASSERT_EQ(length, 100);
    Bytes out(100);
    ASSERT_EQ(util_->MRBase64Decode(in, static_cast<LONG>(text.size()), out.data(), &length), S_OK);
    EXPECT_EQ(out, data);
}

// A certificate for an SM2 key (signed by another key: only its public key matters here).
std::vector<uint8_t> Sm2Certificate(EVP_PKEY* sm2) {
    // The P-256 issuer lets the certificate be signed with plain ECDSA and SHA-256, so no SM2
    // signer ID comes into making it.
    EVP_PKEY* issuerKey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("sm2"), -1, -1, 0);
    // X509_set_subject_name and X509_set_issuer_name copy the name, so it is still ours to free
    // below.
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, name);
    ASN1_TIME_set_string(X509_getm_notBefore(x), "20200101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x), "20350101000000Z");
    // The key has to be in place before X509_sign, because the signature covers the public key
    // along with the other fields.
    X509_set_pubkey(x, sm2);
    X509_sign(x, issuerKey, EVP_sha256());
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself and leaves der at its start; it is
    // released with OPENSSL_free after the copy.
    const int n = i2d_X509(x, &der);
    std::vector<uint8_t> out(der, der + n);
    OPENSSL_free(der);
    X509_NAME_free(name);
    X509_free(x);
    EVP_PKEY_free(issuerKey);
    return out;
}

// OpenSSL signs M with the default ID (so it forms Z ‖ M itself); the signature must then verify
// over Util's digest e taken as the hashed value.
TEST_F(UtilTest, Sm2HashIsSm3OfZAndMessageAsOpenSslForms) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
    ASSERT_TRUE(key);
    const std::string cert = B64(Sm2Certificate(key.get()));
    for (size_t n : {size_t(0), size_t(3), size_t(200)}) {
        const Bytes msg = RandomBytes(n);
        const Bytes e = Unb64(WithVariant(ByteArray(msg), cert, true));
        ASSERT_EQ(e.size(), 32u) << n;

        unsigned char sig[128];
        // Goes in as the room in sig and comes out as the length used. A DER signature of two
        // 256-bit integers takes at most 72 bytes, so 128 are enough.
        size_t sigLength = sizeof sig;
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> mctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
        // The ID enters Z, which is hashed ahead of M, so it must be set before the message is
        // signed. The length is given as 16 because the ID is counted without its NUL.
        ASSERT_GT(EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16), 0);
        // Puts the prepared context, ID included, into mctx before EVP_DigestSignInit, which would
        // otherwise make a key context of its own without this ID. Since mctx keeps pointing at
        // pctx, mctx is freed first below.
        EVP_MD_CTX_set_pkey_ctx(mctx.get(), pctx);
        ASSERT_EQ(EVP_DigestSignInit(mctx.get(), nullptr, EVP_sm3(), nullptr, key.get()), 1);
        ASSERT_EQ(EVP_DigestSign(mctx.get(), sig, &sigLength, msg.data(), msg.size()), 1);
        mctx.reset();  // the context does not own pctx
        EVP_PKEY_CTX_free(pctx);

        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> vctx(
            EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
        // EVP_PKEY_verify takes its input as a finished digest and forms no Z. It therefore
        // succeeds just when e equals the SM3(Z ‖ M) that was signed above.
        ASSERT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_verify(vctx.get(), sig, sigLength, e.data(), e.size()), 1) << n << " bytes";
        // One flipped bit must make the verification fail, or the success above would prove
        // nothing. The result is compared with 1 because OpenSSL reports failure as 0 or as a
        // negative number.
        Bytes other = e;
        other[0] ^= 1;
        EXPECT_NE(EVP_PKEY_verify(vctx.get(), sig, sigLength, other.data(), other.size()), 1) << "the check itself";
    }
    EXPECT_EQ(WithVariant(ByteArray({1, 2}), "bm90IGEgY2VydA==", true), "") << "a text that is not a certificate";
    EXPECT_EQ(WithVariant(ByteArray({1, 2}), B64(vort::test::TestPki::Get().sign.der), true), "")
        << "an RSA certificate has no SM2 point";
    EXPECT_EQ(WithVariant(Text(u"abc"), cert, true), "") << "input that is not a byte array";
}

TEST_F(UtilTest, ParseSealInfoOfAnotherEncodersSeal) {
    VORT_REQUIRE_SAMPLE("seals/UserV1.esl");
    const std::string der = vort::test::ReadFileBytes(vort::test::SharedFixture("seals/UserV1.esl"));
    const std::string json = Call1(&IUtil::ParseSealInfo, W(B64(Bytes(der.begin(), der.end()))));
    const std::vector<std::string> names = {"ret", "errorinfo", "stESID", "stHeader.nVersion", "stHeader.stID",
                                            "stHeader.stVid", "stProperty.lType", "usercert", "stProperty.stName",
                                            "stProperty.stCreateTime", "stProperty.stValidStart",
                                            "stProperty.stValidEnd", "picture", "picturetype", "h", "w", "makercert",
                                            "makesignalgo", "stSignData"};
    std::vector<std::string> got;
    // Cuts at the first =, so Base64 padding in a value does no harm. Comparing the whole list
    // pins the order of the members as well as their presence.
    for (const std::string& m : Members(json)) got.push_back(m.substr(0, m.find('=')));
    EXPECT_EQ(got, names);
    // cJSON's formatted print: one member a line, a tab before each, a tab after the colon.
    EXPECT_EQ(json.rfind("{\n\t\"ret\":\t\"0\",\n\t\"errorinfo\":\t\"\",\n\t\"stESID\":\t", 0), 0u) << json;
    EXPECT_EQ(json.back(), '}');

    // The values against OpenSSL's reading of the same bytes.
    const Bytes user = Unb64(Member(json, "usercert")), maker = Unb64(Member(json, "makercert"));
    for (const Bytes* cert : {&user, &maker}) {
        // d2i_X509 moves p past what it has read. Finding p at the end of the vector shows that
        // the member holds one certificate with no bytes left over.
        const unsigned char* p = cert->data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->size()));
        EXPECT_NE(x, nullptr) << "a whole certificate";
        EXPECT_EQ(p, cert->data() + cert->size());
        X509_free(x);
    }
    EXPECT_NE(user, maker);
    const Bytes sig = Unb64(Member(json, "stSignData"));
    const unsigned char* p = sig.data();
    ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    EXPECT_NE(ecdsa, nullptr) << "the maker's SM2 signature as DER";
    ECDSA_SIG_free(ecdsa);
    const Bytes picture = Unb64(Member(json, "picture"));
    ASSERT_GT(picture.size(), 24u);
    EXPECT_EQ(Bytes(picture.begin(), picture.begin() + 8), (Bytes{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a}));
    const std::vector<std::string> expected = {
        "stESID=40C8CDD24DEF43388B86E62CCE1D6832", "stHeader.nVersion=1#", "stHeader.stID=ES",
        "stHeader.stVid=OFDR&WTest", "stProperty.lType=1#", "picturetype=PNG", "h=40#", "w=40#",
        "makesignalgo=1.2.156.10197.1.501"};
    const std::vector<std::string> all = Members(json);
    for (const std::string& e : expected)
        EXPECT_NE(std::find(all.begin(), all.end(), e), all.end()) << e;
    // The name as the codec gives it (system code page), not converted again.
    EXPECT_EQ(Member(json, "stProperty.stName"), "OFDRW\xb2\xe2\xca\xd4\xd3\xc3\xd3\xa1\xd5\xc2");
}

// The input with a length past the end announces 0x1000, that is 4096, content bytes and supplies
// one. Failure here is an empty string, unlike ParseSignSeal, which answers bad input with a JSON
// error.
TEST_F(UtilTest, ParseSealInfoOfWhatIsNoSealIsEmpty) {
    struct Case {
        std::u16string input;
        const char* why;
    } cases[] = {
        {u"", "empty"},
        {u"!!!!", "not Base64"},
        {W(B64({0x30, 0x03, 0x02, 0x01, 0x01})), "DER that is no seal"},
        {W(B64({0x30, 0x82, 0x10, 0x00, 0x30})), "a length past the end"},
        {W(B64(vort::test::TestPki::Get().sign.der)), "a certificate"},
    };
    for (const Case& c : cases) EXPECT_EQ(Call1(&IUtil::ParseSealInfo, c.input), "") << c.why;
}

// A seal signature made with the codec, with or without a time-stamp field.
Bytes SealSignature(const Bytes& stamp) {
    C_QOR_SealSign s;
    // Single-digit parts are chosen on purpose: the date text puts the numbers together without
    // padding or separators, so 2019, 3, 7, 9, 5 and 30 read 2019379530 in szTSR.
    _tagSES_DATETIME t{2019, 3, 7, 9, 5, 30};
    s.SetCreateTime(&t);
    Bytes hash(32, 0x5a);
    s.SetHash(hash.data(), 32);
    s.SetSignAlgo(reinterpret_cast<unsigned char*>(const_cast<char*>("1.2.156.10197.1.501")), 19);
    s.SetVerison(4);
    // A SEQUENCE with one INTEGER in place of a real seal; ParseSignSeal gives it back unchanged
    // as MAMCAQc=. This and the other buffers are locals that outlive Encode and GetEncode, so
    // they stay valid whether or not the setters copy.
    Bytes seal = {0x30, 0x03, 0x02, 0x01, 0x07};
    s.SetSealObject(seal.data(), static_cast<long>(seal.size()));
    s.SetPropertyInfo(reinterpret_cast<unsigned char*>(const_cast<char*>("prop")), 4);
    Bytes cert = vort::test::TestPki::Get().sign.der;
    s.SetSignCert(cert.data(), static_cast<long>(cert.size()));
    // Without a stamp the setter isn't called at all, so that the field is missing and not merely
    // empty. That is the case in which szTSR shows the signing time.
    if (!stamp.empty()) s.SetTimeStamp(const_cast<unsigned char*>(stamp.data()), static_cast<long>(stamp.size()));
    // Not a real signature but a 2 followed by 63 zeros. That is enough here, as the members
    // ParseSignSeal returns contain no signature value.
    unsigned char sig[64] = {2};
    s.SetSignData(sig, 64);
    EXPECT_EQ(s.Encode(), 0);
    long n = 0;
    // GetEncode follows Encode, which builds the bytes. They are copied into the result while s
    // still exists.
    unsigned char* p = s.GetEncode(&n);
    return Bytes(p, p + n);
}

TEST_F(UtilTest, ParseSignSealMembersAndTheTimeStampOrDate) {
    const Bytes cert = vort::test::TestPki::Get().sign.der;
    // Members marks numbers with #, so lVersion=4 without it means the version is a text here,
    // while ParseSealInfo gives stHeader.nVersion as a number.
    const std::string plain = Call1(&IUtil::ParseSignSeal, W(B64(SealSignature({}))));
    EXPECT_EQ(Members(plain), (std::vector<std::string>{"lVersion=4", "stHash=" + OpenSslB64(Bytes(32, 0x5a)),
                                                        "stProperty=prop", "stSignCert=" + OpenSslB64(cert),
                                                        "stSignAlgo=1.2.156.10197.1.501", "stSeal=MAMCAQc=",
                                                        "szTSR=2019379530"}))
        << "without a time stamp the signing time as date text";
    EXPECT_EQ(plain.rfind("{\n\t\"lVersion\":\t\"4\",\n", 0), 0u) << plain;

    // A SEQUENCE with a one-byte OCTET STRING, not a real token: szTSR has to be the Base64 of the
    // field's bytes as they stand.
    const Bytes stamp = {0x30, 0x03, 0x04, 0x01, 0x09};
    EXPECT_EQ(Member(Call1(&IUtil::ParseSignSeal, W(B64(SealSignature(stamp)))), "szTSR"), OpenSslB64(stamp));

    for (const std::u16string& bad : {std::u16string(), std::u16string(u"@@"), W(B64({0x30, 0x03, 0x02, 0x01, 0x01}))})
        EXPECT_EQ(Members(Call1(&IUtil::ParseSignSeal, bad)),
                  (std::vector<std::string>{"ret=1", "errorinfo=input data format err"}));
}

// What `openssl ts -reply -text` shows of a reply.
struct TsText {
    std::string serial;  // after "0x"
    std::string time;    // "Mon DD HH:MM:SS YYYY GMT"
    Bytes imprint;
};
// Writes the reply to dir, runs the openssl program on it and picks three values out of the
// printed text, as a reading independent of the library. A line that doesn't appear leaves its
// field empty, so callers check the fields they need.
TsText OpenSslTsText(const Bytes& reply, const std::filesystem::path& dir) {
    const std::filesystem::path file = dir / "reply.tsr";
    vort::test::WriteFileBytes(file, std::string(reply.begin(), reply.end()));
    std::string out;
    EXPECT_EQ(vort::test::RunProgram({"openssl", "ts", "-reply", "-in", file.string(), "-text"}, &out), 0);
    TsText t;
    std::istringstream lines(out);
    std::string line;
    bool inImprint = false;
    while (std::getline(lines, line)) {
        // 17 is the length of the prefix with its 0x, and 12 below that of "Time stamp: ".
        if (line.rfind("Serial number: 0x", 0) == 0) t.serial = line.substr(17);
        if (line.rfind("Time stamp: ", 0) == 0) t.time = line.substr(12);
        if (inImprint && line.find(" - ") != std::string::npos) {
            // "    0000 - 4d 18 ... 08-9c ...   text": 16 bytes of hex after the offset.
            const std::string hex = line.substr(line.find(" - ") + 3, 48);
            // Takes two adjacent hex digits as a byte and steps over both; blanks and the dash in
            // the middle are passed one at a time.
            for (size_t i = 0; i + 1 < hex.size(); ++i)
                if (std::isxdigit(static_cast<unsigned char>(hex[i])) && std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
                    t.imprint.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
                    ++i;
                }
            // Skips the reset below, so the state lasts as long as dump lines follow. The first
            // other line ends it.
            continue;
        }
        inImprint = line.rfind("Message data:", 0) == 0;
    }
    return t;
}

std::string Lower(std::string s) {
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // plain char can hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// genTime text as OpenSSL prints a GeneralizedTime.
std::string PrintedTime(const std::string& generalized) {
    ASN1_GENERALIZEDTIME* t = ASN1_GENERALIZEDTIME_new();
    EXPECT_EQ(ASN1_GENERALIZEDTIME_set_string(t, generalized.c_str()), 1) << generalized;
    BIO* bio = BIO_new(BIO_s_mem());
    ASN1_GENERALIZEDTIME_print(bio, t);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory and the text has no terminating NUL, so it is
    // copied by length before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    ASN1_GENERALIZEDTIME_free(t);
    return out;
}

// Two documents are stamped, so fixed answers couldn't pass. OpenSSL reads the whole reply and
// Util the token taken from it, and both must name the same imprint, time and serial number.
TEST_F(UtilTest, ParseTimeStampInterfaceShowsWhatOpenSslShows) {
    const auto& tsa = vort::test::TsaCertificates::Get().tsa;
    for (const char* data : {"first document", "second document"}) {
        const Bytes reply = vort::test::TestTsa::Respond(vort::test::TestTsa::RequestFor(data), tsa);
        const Bytes token = vort::test::TestTsa::TokenOf(reply);
        ASSERT_FALSE(token.empty());
        const TsText shown = OpenSslTsText(reply, root());
        ASSERT_FALSE(shown.serial.empty());
        ASSERT_EQ(shown.imprint.size(), 20u) << "a SHA-1 imprint";

        const std::string json = Call1(&IUtil::ParseTimeStampInterface, W(B64(token)));
        std::vector<std::string> names;
        for (const std::string& m : Members(json)) names.push_back(m.substr(0, m.find('=')));
        EXPECT_EQ(names, (std::vector<std::string>{"ret", "cert", "hash", "time", "serial"}));
        EXPECT_EQ(Member(json, "ret"), "0");
        EXPECT_EQ(Member(json, "cert"), OpenSslB64(tsa.der)) << "the TSA's certificate";
        EXPECT_EQ(Member(json, "hash"), OpenSslB64(shown.imprint));
        EXPECT_EQ(Lower(Member(json, "serial")), Member(json, "serial")) << "lower-case hex";
        EXPECT_EQ(Member(json, "serial"), Lower(shown.serial));
        const std::string time = Member(json, "time");
        EXPECT_EQ(time.back(), 'Z') << time;
        // Util gives the time in its encoded form and openssl in words, so the first is printed by
        // OpenSSL before comparing: 20240102030405Z would become Jan  2 03:04:05 2024 GMT.
        EXPECT_EQ(PrintedTime(time), shown.time);

        // The library takes a granted reply as well as its token.
        EXPECT_EQ(Call1(&IUtil::ParseTimeStampInterface, W(B64(reply))), json);
    }
}

TEST_F(UtilTest, ParseTimeStampInterfaceOfWhatIsNoTokenIsAParseError) {
    const auto& tsa = vort::test::TsaCertificates::Get().tsa;
    Bytes token = vort::test::TestTsa::TokenOf(vort::test::TestTsa::Respond(vort::test::TestTsa::RequestFor("x"), tsa));
    Bytes trailing = token;
    trailing.push_back(0);
    // The rejection is an outer SEQUENCE of 5 bytes around a status SEQUENCE whose INTEGER is 2.
    // It is a well-formed reply, hence its own number and not the format error. The errorinfo text
    // is the same for all rows, so ret alone tells the causes apart.
    struct Case {
        Bytes input;
        int ret;
        const char* why;
    } cases[] = {
        {{}, TSI_ERR_PARAM, "nothing"},
        {{'g', 'a', 'r', 'b', 'a', 'g', 'e'}, TSI_ERR_FORMAT, "garbage"},
        {Bytes(token.begin(), token.end() - 1), TSI_ERR_FORMAT, "a token cut short"},
        {trailing, TSI_ERR_FORMAT, "a byte after the token"},
        {{0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x02}, TSI_ERR_NO_TOKEN, "a rejection without token"},
        {tsa.der, TSI_ERR_FORMAT, "a certificate"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Members(Call1(&IUtil::ParseTimeStampInterface, W(B64(c.input)))),
                  (std::vector<std::string>{"ret=" + std::to_string(c.ret), "errorinfo=parse err"}))
            << c.why;
}

// The library itself: each field cut to the caller's buffer, unknown names and calls before a parse.
TEST(TimeStampInterface, FieldsAreCutToTheBuffer) {
    const auto& tsa = vort::test::TsaCertificates::Get().tsa;
    const Bytes token = vort::test::TestTsa::TokenOf(vort::test::TestTsa::Respond(vort::test::TestTsa::RequestFor("y"), tsa));
    // The library keeps the parsed token between calls: parseTimeStamp sets it and
    // getTimeStampData reads from it. This failing call leaves nothing to read.
    ASSERT_EQ(parseTimeStamp(nullptr, 0), TSI_ERR_PARAM);
    char buffer[64];
    EXPECT_EQ(getTimeStampData(buffer, sizeof buffer, "cert"), TSI_ERR_NOT_PARSED) << "a failed parse forgets";
    ASSERT_EQ(parseTimeStamp(token.data(), static_cast<int>(token.size())), TSI_OK);
    std::memset(buffer, 'x', sizeof buffer);
    // A size of 9 leaves room for 8 characters and the NUL, so index 9 is the first byte that must
    // keep its x. The cut is still reported as TSI_OK, so the return value doesn't tell a caller
    // that text is missing.
    EXPECT_EQ(getTimeStampData(buffer, 9, "cert"), TSI_OK);
    EXPECT_EQ(std::string(buffer), OpenSslB64(tsa.der).substr(0, 8));
    EXPECT_EQ(buffer[9], 'x') << "nothing written past the buffer";
    EXPECT_EQ(getTimeStampData(buffer, 1, "hash"), TSI_OK);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(getTimeStampData(buffer, sizeof buffer, "Cert"), TSI_ERR_NAME);
    EXPECT_EQ(getTimeStampData(buffer, 0, "cert"), TSI_ERR_PARAM);
    EXPECT_EQ(getTimeStampData(buffer, sizeof buffer, nullptr), TSI_ERR_PARAM);
}

}  // namespace

// Truncations and mutations of a token and of a reply: every result is 0 or one of the library's
// numbers, and a parsed token's fields can be read (run under the sanitizers).
TEST(TimeStampInterface, TruncatedAndMutatedInputs) {
    const auto& tsa = vort::test::TsaCertificates::Get().tsa;
    const Bytes reply = vort::test::TestTsa::Respond(vort::test::TestTsa::RequestFor("z"), tsa);
    const Bytes token = vort::test::TestTsa::TokenOf(reply);
    char buffer[4096];
    // The range check relies on the library's numbers lying between TSI_OK and TSI_ERR_TSTINFO; an
    // error number added above that needs a new bound here. Success is allowed, since a changed
    // byte may sit where parsing doesn't notice it or may equal the old one.
    auto check = [&](const Bytes& input, const char* what) {
        const int rc = parseTimeStamp(input.data(), static_cast<int>(input.size()));
        EXPECT_TRUE(rc >= TSI_OK && rc <= TSI_ERR_TSTINFO) << what << " gave " << rc;
        if (rc == TSI_OK)
            for (const char* name : {"cert", "hash", "time", "serial"})
                EXPECT_EQ(getTimeStampData(buffer, sizeof buffer, name), TSI_OK) << what;
    };
    for (const Bytes* input : {&token, &reply})
        for (size_t n = 1; n < input->size(); n += 7) check(Bytes(input->begin(), input->begin() + static_cast<long>(n)), "cut");
    const Bytes noise = RandomBytes(600);
    for (size_t i = 0; i < 300; ++i) {
        Bytes m = i % 2 ? token : reply;
        // Mixes two noise bytes into a position within the first 256 bytes, or within the input if
        // that is shorter: 100 and 50 give 750, which modulo 256 is 238. The indices i + 300 and i
        // + 1 stay below the 600 noise bytes.
        m[(noise[i] * 7 + noise[i + 300]) % std::min<size_t>(m.size(), 256)] = noise[i + 1];
        check(m, "mutated");
    }
}
