// Seal signature codec: the signing order of the key and seal control with an OpenSSL SM2
// signature, the time stamp, failures and the sample written by another encoder.
#include "DerBuild.h"
#include "sealcodec/C_QOR_SealSign.h"
#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

using namespace sealtest;

namespace {

const char* kSm2Sm3 = "1.2.156.10197.1.501";

unsigned char* U(const char* s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s)); }
// A null pointer gives empty bytes, so an unset field and one of length 0 compare equal here.
// Tests that need the difference look at the data pointer itself.
Bytes B(const buffer_struct& b) { return b.data ? Bytes(b.data, b.data + b.len) : Bytes(); }
// Copies the held encoding, so the result stays usable when the object is encoded again or
// destroyed. Empty bytes mean that nothing is held.
Bytes Held(C_QOR_SealSign& s)
{
    long n = 0;
    unsigned char* p = s.GetEncode(&n);
    return p ? Bytes(p, p + n) : Bytes();
}
Bytes Fixture(const char* name)
{
    std::string s = vort::test::ReadFileBytes(vort::test::SharedFixture(name));
    return Bytes(s.begin(), s.end());
}
// Builds the bytes to sign from the record: a length query with a null buffer, then the filling
// call. When a failure is expected, only the query runs and the result is empty.
Bytes SignDer(C_QOR_SealSign& s, long expect = 0)
{
    long n = 0;
    EXPECT_EQ(s.GetSignDerFromStruct(nullptr, &n), expect);
    if (expect != 0) return {};
    Bytes out(static_cast<size_t>(n));
    EXPECT_EQ(s.GetSignDerFromStruct(out.data(), &n), 0);
    EXPECT_EQ(n, static_cast<long>(out.size()));
    return out;
}
// Takes the bytes to sign from the held encoding instead of the record. A failed query gives empty
// bytes, which then differ from what the caller expects.
Bytes SignDerFromAns1(C_QOR_SealSign& s)
{
    long n = 0;
    if (s.GetSignDerFromAns1(nullptr, &n) != 0) return {};
    Bytes out(static_cast<size_t>(n));
    EXPECT_EQ(s.GetSignDerFromAns1(out.data(), &n), 0);
    return out;
}

// Frees the key on each way out of a test, including the early return of a failed ASSERT.
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The first EVP_DigestSign call gives only an upper bound for the size. An SM2 signature is DER
// with two INTEGERs of varying length, so the second call sets the real size and the vector is cut
// to it. No signer identity is set here or in Sm2Verify; a change to one side needs the same
// change on the other.
Bytes Sm2Sign(EVP_PKEY* key, const Bytes& data)
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestSignInit_ex(md, nullptr, "SM3", nullptr, nullptr, key, nullptr), 1);
    size_t n = 0;
    EXPECT_EQ(EVP_DigestSign(md, nullptr, &n, data.data(), data.size()), 1);
    Bytes sig(n);
    EXPECT_EQ(EVP_DigestSign(md, sig.data(), &n, data.data(), data.size()), 1);
    sig.resize(n);
    EVP_MD_CTX_free(md);
    return sig;
}

bool Sm2Verify(EVP_PKEY* key, const Bytes& data, const Bytes& sig)
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The second call runs only if the first succeeded, and the context is freed in either case
    // because the result is kept in ok.
    bool ok = EVP_DigestVerifyInit_ex(md, nullptr, "SM3", nullptr, nullptr, key, nullptr) == 1 &&
              EVP_DigestVerify(md, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

// Fills a signature in the order the key and seal control uses, up to the bytes to sign.
void FillInSigningOrder(C_QOR_SealSign& s, const Bytes& seal, const Bytes* timeStamp)
{
    _tagSES_DATETIME now{2016, 6, 15, 10, 20, 30};
    s.SetCreateTime(&now);
    // hash and cert end with this function while the signer is encoded afterwards, so the tests
    // rely on the setters keeping their own copies.
    Bytes hash(32, 0xA5);
    s.SetHash(hash.data(), 32);
    s.SetSignAlgo(U(kSm2Sm3), static_cast<long>(strlen(kSm2Sm3)));
    Bytes cert(300, 0x42);
    s.SetSignCert(cert.data(), static_cast<long>(cert.size()));
    s.SetVerison(1);
    s.SetSealObject(const_cast<unsigned char*>(seal.data()), static_cast<long>(seal.size()));
    // The path has 33 characters; the terminating zero is not counted and must not reach the
    // encoding.
    s.SetPropertyInfo(U("/Doc_0/Signs/Sign_0/Signature.xml"), 33);
    if (timeStamp) s.SetTimeStamp(const_cast<unsigned char*>(timeStamp->data()), static_cast<long>(timeStamp->size()));
}

class SealSignature : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a new key, so signature bytes differ from run to run and can only be
        // compared with the ones the test made itself.
        key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        ASSERT_TRUE(key_);
        VORT_REQUIRE_SAMPLE("seals/UserV1.esl");
        seal_ = Fixture("seals/UserV1.esl");
    }
    Pkey key_;
    Bytes seal_;
};

TEST_F(SealSignature, SigningOrderWithAndWithoutTimeStamp)
{
    Bytes token(500, 0x7E);
    // Only the first byte looks like DER, the rest is filler. The token has to pass through as
    // plain bytes without being parsed.
    token[0] = 0x30;
    Bytes tbsPlain;
    // The null entry must come first: its round stores tbsPlain, which the round with the token is
    // compared with.
    const Bytes* stamps[] = {nullptr, &token};
    for (const Bytes* stamp : stamps) {
        C_QOR_SealSign signer;
        FillInSigningOrder(signer, seal_, stamp);
        // Taken before any signature is set, as a signer has to: these bytes are what the key
        // signs.
        Bytes tbs = SignDer(signer);
        ASSERT_FALSE(tbs.empty());
        if (!stamp) tbsPlain = tbs;
        // The bytes to sign do not depend on the time stamp.
        EXPECT_EQ(tbs, tbsPlain);
        EXPECT_NE(std::search(tbs.begin(), tbs.end(), seal_.begin(), seal_.end()), tbs.end());
        // UTCTime carries two digits of the year, so 2016-06-15 10:20:30 becomes 160615102030Z.
        Bytes time = Utc("160615102030Z");
        EXPECT_NE(std::search(tbs.begin(), tbs.end(), time.begin(), time.end()), tbs.end());

        Bytes sig = Sm2Sign(key_.get(), tbs);
        // The signature goes in after the bytes to sign were taken, and Encode then joins both
        // into the final form.
        signer.SetSignData(sig.data(), static_cast<long>(sig.size()));
        ASSERT_EQ(signer.Encode(), 0);
        Bytes der = Held(signer);
        // Without a time stamp the plain two-element form; with one, a trailing [0] that holds
        // the token as a BIT STRING.
        Bytes expected = stamp ? Seq({tbs, Bits(sig), Tlv(0xA0, Bits(*stamp))}) : Seq({tbs, Bits(sig)});
        EXPECT_EQ(Hex(der), Hex(expected));
        EXPECT_EQ(SignDerFromAns1(signer), tbs);

        // The reader gets nothing but the DER, so the values checked below must all come from
        // decoding.
        C_QOR_SealSign reader;
        reader.SetEncode(der.data(), static_cast<long>(der.size()));
        ASSERT_EQ(reader.Decode(), 0);
        _tagDATA_SIGNATURE* r = reader.GetSealSignStruct();
        EXPECT_EQ(r->toSign.version, 1);
        EXPECT_EQ(B(r->toSign.eseal), seal_);
        EXPECT_EQ(r->toSign.timeInfo.year, 2016);
        EXPECT_EQ(r->toSign.timeInfo.second, 30);
        EXPECT_EQ(B(r->toSign.dataHash), Bytes(32, 0xA5));
        EXPECT_EQ(B(r->toSign.propertyInfo), Str("/Doc_0/Signs/Sign_0/Signature.xml"));
        EXPECT_EQ(r->toSign.cert.len, 300);
        EXPECT_EQ(B(r->toSign.signatureAlgorithm), Str(kSm2Sm3));
        EXPECT_EQ(B(r->toSign.timeStamp), stamp ? *stamp : Bytes());
        EXPECT_EQ(B(r->signature), sig);
        // A verifier derives the signed bytes from the decoded signature either way.
        EXPECT_EQ(SignDer(reader), tbs);
        EXPECT_EQ(SignDerFromAns1(reader), tbs);
        EXPECT_TRUE(Sm2Verify(key_.get(), SignDerFromAns1(reader), B(r->signature)));
        ASSERT_EQ(reader.Encode(), 0);
        // Encoding the decoded record must give the same bytes, with the time stamp and without
        // it.
        EXPECT_EQ(Held(reader), der);
    }
}

TEST_F(SealSignature, Base64AndAssignment)
{
    C_QOR_SealSign signer;
    FillInSigningOrder(signer, seal_, nullptr);
    // Filler is enough, as this test never verifies the signature.
    Bytes sig(64, 0x11);
    signer.SetSignData(sig.data(), 64);
    ASSERT_EQ(signer.Encode(), 0);
    Bytes der = Held(signer);
    std::string text(reinterpret_cast<char*>(signer.GetEncodeBase64()));
    // The text has 64 characters to a line with '>' as the line end: the first one stands at index
    // 64, and the last line has one too.
    EXPECT_EQ(text.back(), '>');
    EXPECT_EQ(text[64], '>');
    C_QOR_SealSign other;
    // No length is passed, so the text has to end with a zero byte.
    other.SetEncodeBase64(U(text.c_str()));
    EXPECT_EQ(Held(other), der);
    ASSERT_EQ(other.Decode(), 0);
    EXPECT_EQ(SignDer(other), SignDer(signer));

    C_QOR_SealSign copy;
    copy = other;
    // Different addresses show that the copy owns its seal bytes. The version changed in the
    // source afterwards must not show up in the copy either, whose encoding still equals the
    // earlier one.
    EXPECT_NE(copy.GetSealSignStruct()->toSign.eseal.data, other.GetSealSignStruct()->toSign.eseal.data);
    other.SetVerison(9);
    ASSERT_EQ(copy.Encode(), 0);
    EXPECT_EQ(Held(copy), der);
}

TEST_F(SealSignature, Failures)
{
    C_QOR_SealSign s;
    FillInSigningOrder(s, seal_, nullptr);
    // Encoded successfully first, so that the checks below show that no earlier encoding is handed
    // out after a failed one.
    ASSERT_EQ(s.Encode(), 0);
    C_QOR_SealSign noSeal;
    s = noSeal;  // a fresh record: neither seal nor algorithm
    s.SetSignAlgo(U(kSm2Sm3), static_cast<long>(strlen(kSm2Sm3)));
    EXPECT_EQ(s.Encode(), -1);
    // Starts at a value other than 0, so the check shows that GetEncode writes the length even
    // when it returns null.
    long n = 5;
    EXPECT_EQ(s.GetEncode(&n), nullptr);
    EXPECT_EQ(n, 0);
    C_QOR_SealSign noAlgo;
    noAlgo.SetSealObject(seal_.data(), static_cast<long>(seal_.size()));
    EXPECT_EQ(noAlgo.Encode(), -1);
    EXPECT_EQ(noAlgo.GetSignDerFromStruct(nullptr, &n), -1);
    // The algorithm must be a dotted decimal identifier; a name such as "sm2" fails like a missing
    // one.
    noAlgo.SetSignAlgo(U("sm2"), 3);
    EXPECT_EQ(noAlgo.Encode(), -1);

    // -1 as the version is written as the INTEGER -1.
    C_QOR_SealSign negative;
    FillInSigningOrder(negative, seal_, nullptr);
    negative.SetVerison(-1);
    Bytes tbs = SignDer(negative);
    // The seal makes the content longer than 255 bytes, so the SEQUENCE header takes four bytes:
    // the tag, 82 and two length bytes. The version therefore starts at offset 4 and fills three
    // bytes.
    EXPECT_EQ(Hex(Bytes(tbs.begin() + 4, tbs.begin() + 7)), "0201FF");

    // A signing time outside 1950..2049 is refused.
    _tagSES_DATETIME late{2050, 1, 1, 0, 0, 0};
    // With two digits, 50 stands for 1950, so 2050 cannot be written. The result is -5, while
    // missing or malformed fields give -1.
    negative.SetCreateTime(&late);
    EXPECT_EQ(negative.Encode(), -5);

    C_QOR_SealSign d;
    EXPECT_EQ(d.Decode(), -5);
    // An empty SEQUENCE decodes without error and leaves the fields unset, whereas an object that
    // holds nothing at all gives -5.
    Bytes empty{0x30, 0x00};
    d.SetEncode(empty.data(), 2);
    EXPECT_EQ(d.Decode(), 0);
    _tagDATA_SIGNATURE* r = d.GetSealSignStruct();
    EXPECT_EQ(r->toSign.version, 0);
    EXPECT_EQ(r->toSign.eseal.data, nullptr);
    EXPECT_EQ(r->signature.data, nullptr);

    // Except for the last, each case departs from one well-formed signature in a single place. A
    // signing time may be absent, but one of the wrong type fails the decoding.
    struct Case {
        const char* what;
        Bytes der;
        long result;
    } cases[] = {
        {"GeneralizedTime signing time",
         Seq({Seq({Int(1), Seq({}), Tlv(0x18, Str("20160615102030Z")), Bits({1}), Ia5("p"), Octets({}), Sm2Sm3Oid()}),
              Bits({2})}),
         -1},
        {"no signing time",
         Seq({Seq({Int(1), Seq({}), Bits({1}), Ia5("p"), Octets({}), Sm2Sm3Oid()}), Bits({2})}), 0},
        {"truncated TBS_Sign", Seq({Seq({Int(1), Seq({}), Utc("160615102030Z"), Bits({1}), Ia5("p")}), Bits({2})}), -1},
        {"no signature", Seq({Seq({Int(1), Seq({}), Utc("160615102030Z"), Bits({1}), Ia5("p"), Octets({}), Sm2Sm3Oid()})}), -1},
        {"signature of another type",
         Seq({Seq({Int(1), Seq({}), Utc("160615102030Z"), Bits({1}), Ia5("p"), Octets({}), Sm2Sm3Oid()}), Octets({2})}),
         -1},
        {"time stamp that is not a BIT STRING",
         Seq({Seq({Int(1), Seq({}), Utc("160615102030Z"), Bits({1}), Ia5("p"), Octets({}), Sm2Sm3Oid()}), Bits({2}),
              Tlv(0xA0, Octets({3}))}),
         -1},
        {"not a SEQUENCE", Octets({1}), -1},
    };
    for (const auto& c : cases) {
        C_QOR_SealSign x;
        x.SetEncode(const_cast<unsigned char*>(c.der.data()), static_cast<long>(c.der.size()));
        EXPECT_EQ(x.Decode(), c.result) << c.what;
    }
}

TEST(SealSignatureSample, SignedValueV4HasAnotherLayout)
{
    VORT_REQUIRE_SAMPLE("seals/SignedValueV4.dat");
    VORT_REQUIRE_SAMPLE("seals/UserV4.esl");
    Bytes file = Fixture("seals/SignedValueV4.dat");
    Bytes sealV4 = Fixture("seals/UserV4.esl");
    C_QOR_SealSign s;
    s.SetEncode(file.data(), static_cast<long>(file.size()));
    // The later layout writes its signing time as GeneralizedTime, which this one refuses.
    EXPECT_EQ(s.Decode(), -1);
    // A failed Decode keeps what it read before the failure: version and seal are there, the time
    // is still zero.
    _tagDATA_SIGNATURE* r = s.GetSealSignStruct();
    EXPECT_EQ(r->toSign.version, 4);
    EXPECT_EQ(B(r->toSign.eseal), sealV4);
    EXPECT_EQ(r->toSign.timeInfo.year, 0);
    // The signed part starts after the four header bytes of the outer SEQUENCE and is 17105 bytes
    // long with its own header. It is available although Decode failed, because it is taken from
    // the held bytes and not from the record.
    EXPECT_EQ(SignDerFromAns1(s), Bytes(file.begin() + 4, file.begin() + 4 + 17105));
}

}  // namespace
