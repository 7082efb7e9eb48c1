// The SM2 enveloped-key reader on the test KMC's envelopes (made with OpenSSL): DER elements,
// object identifiers, the classification and wrapping of bodies, the decoder fed as it asks, the
// fixed-position form, and truncations and mutations of every form under the sanitizers.
#include "enrolhost/skf/SKFEnvelopeDecoder.h"
#include "enrolhost/skf/SKF_HandlerImp.h"

#include "SkfTestKit.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestKmc.h"

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace skfsoft::testkit;
using vort::test::KmcSm2KeyPair;
using vort::test::KmcSm2Options;
using vort::test::TestKmc;
using Bytes = std::vector<uint8_t>;

namespace {

// Widens byte by byte, which is right for the ASCII digits, letters and dots passed here.
std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The offset of the first match, or npos. The tests use it to learn where a known part, such as
// the encrypted private key, starts inside an envelope.
size_t Find(const Bytes& hay, const Bytes& needle) {
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? std::string::npos : static_cast<size_t>(it - hay.begin());
}

// Feeds the decoder as the import does: from the offset it reports, the bytes it asks for,
// never beyond the input. The calls made, or 0 after an error (code in *rv).
int FeedAll(SKFEnvelopeDecoder& d, const Bytes& in, uint32_t* rv, uint32_t* consumed) {
    // The first call carries no data: it starts the decoder and fetches the first byte count to
    // supply.
    uint32_t needed = 0;
    *consumed = 0;
    *rv = d.Feed(nullptr, 0, consumed, &needed);
    int calls = 1;
    while (*rv == 0 && !d.HeaderComplete()) {
        // The consumed count is a total from the start of the input, not the size of the last
        // piece. The sum is taken in 64 bits so that a huge request cannot wrap round and pass the
        // test, and the call limit ends a decoder that asks on without finishing.
        if (static_cast<uint64_t>(*consumed) + needed > in.size() || calls > 10000) {
            *rv = SKFENV_MORE_DATA;
            break;
        }
        *rv = d.Feed(in.data() + *consumed, needed, consumed, &needed);
        ++calls;
    }
    return *rv == 0 ? calls : 0;
}

// Every test gets a fresh CA under its own root, and Kmc() has the test KMC make a key pair
// enveloped to that certificate. The same key pair comes back in several forms, so a reader's
// result for one form can be checked against the parts it was built from.
class SkfEnvelope : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        ca_ = MakeCa(root() / "ca");
        ASSERT_FALSE(ca_.certPath.empty());
        // The CA's own certificate stands for the user's signing certificate: the reader needs
        // its issuer, serial and SM2 key only.
        cert_ = PemToDer(ca_.certPath);
    }
    KmcSm2KeyPair Kmc(const KmcSm2Options& o = {}) { return TestKmc::Sm2EnvelopedKey(cert_, o); }
    // BN_bn2hex writes upper-case digits, two for each byte, the form the decoder's serial is
    // compared with. The serial from get0 still belongs to the certificate, so x must live until
    // the conversion; the number and the text are owned here and freed.
    std::string CertSerialHex() {
        X509Ptr x = ReadPem(ca_.certPath);
        BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
        char* hex = BN_bn2hex(bn);
        std::string s = hex;
        OPENSSL_free(hex);
        BN_free(bn);
        return s;
    }
    TestCa ca_;
    Bytes cert_;
};

TEST(SkfEnvelopeDer, ReadTlvAndObjectIdentifiers) {
    struct Case {
        const char* why;
        Bytes in;
        // The count told to ReadTLV, which may differ from the bytes listed in the case.
        uint32_t available;
        bool strict;
        // The expected result code, then content length and header length; the last two are
        // compared only when the code is 0.
        uint32_t code, length, header;
    } cases[] = {
        {"long form, two bytes", {0x30, 0x82, 0x01, 0x00}, 260, false, 0, 256, 4},
        {"content beyond the bytes at hand, strict", {0x30, 0x82, 0x01, 0x00}, 100, true, SKFENV_MORE_DATA, 0, 0},
        {"content beyond the bytes at hand, not strict", {0x30, 0x82, 0x01, 0x00}, 100, false, 0, 256, 4},
        {"short form within", {0x04, 0x03, 1, 2, 3}, 5, true, 0, 3, 2},
        {"UTF8String is not admitted", {0x0C, 0x01, 0x41}, 3, false, SKFENV_BAD_INPUT, 0, 0},
        {"one byte", {0x30}, 1, false, SKFENV_MORE_DATA, 0, 0},
        {"length bytes missing", {0x30, 0x82, 0x01}, 3, false, SKFENV_MORE_DATA, 0, 0},
        {"five length bytes", {0x30, 0x85, 0, 0, 0, 0, 1}, 7, false, SKFENV_MORE_DATA, 0, 0},
        {"indefinite length", {0x30, 0x80, 0, 0}, 4, false, SKFENV_BAD_STRUCTURE, 0, 0},
    };
    for (const Case& c : cases) {
        SKF_TLV t;
        uint32_t header = 0;
        Bytes in = c.in;
        // Pads with zeros up to the announced count, so the reader is not told of bytes the buffer
        // lacks. In the first case, 0x82 announces two length bytes, 01 00 gives 256, and with the
        // 4-byte header that makes the 260 available.
        in.resize(std::max<size_t>(in.size(), c.available));
        EXPECT_EQ(c.code, ReadTLV(in.data(), c.available, &header, &t, c.strict)) << c.why;
        if (c.code == 0) {
            EXPECT_EQ(c.in[0], t.Tag) << c.why;
            EXPECT_EQ(c.length, t.Length) << c.why;
            EXPECT_EQ(c.header, t.HeaderLength) << c.why;
            EXPECT_EQ(c.header, header) << c.why;
        }
    }
    EXPECT_EQ(SKFENV_BAD_INPUT, ReadTLV(nullptr, 4, nullptr, nullptr, false));

    // The first byte, 0x2A = 42 = 40 * 1 + 2, gives "1.2". After it each byte adds seven bits
    // while its top bit is set: 81 1C is 1 * 128 + 28 = 156, and CF 55 is 79 * 128 + 85 = 10197.
    const uint8_t sm4[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x68, 0x01};
    CQorStringT text;
    ASSERT_EQ(0u, OidBytesToText(sm4, sizeof sm4, text));
    EXPECT_EQ(std::u16string(u"1.2.156.10197.1.104.1"), text.GetString());
    EXPECT_EQ(SKFENV_BAD_STRUCTURE, OidBytesToText(sm4, 2, text));  // 2A 81: a component cut off
    EXPECT_EQ(SKFENV_BAD_STRUCTURE, OidBytesToText(sm4, 0, text));
    // The DER of a dotted text is OpenSSL's.
    for (const char* oid : {"1.2.156.10197.6.1.4.2.3", "1.2.840.10045.2.1", "2.5.4.3", "1.2.156.10197.1.301.3"}) {
        enrolhost::CSmartBuffer der;
        ASSERT_TRUE(OidTextToDer(U(oid).c_str(), der)) << oid;
        EXPECT_EQ(TestKmc::OidDer(oid), Bytes(der.GetData(), der.GetData() + der.GetSize())) << oid;
        // OidTextToDer writes the whole element, while OidBytesToText takes the content alone, so
        // the tag and the one length byte are skipped.
        ASSERT_EQ(0u, OidBytesToText(der.GetData() + 2, der.GetSize() - 2, text));
        EXPECT_EQ(U(oid), text.GetString());
    }
    // Refused are an empty text, a single component, empty components, a letter, and first or
    // second components out of range. "1.40" must fail because 40 * 1 + 40 = 80 is also the
    // encoding of "2.0". A refusal leaves the buffer empty.
    for (const char16_t* bad : {u"", u"1", u"1..2", u"1.a", u"3.1", u"1.40", u".1.2"}) {
        enrolhost::CSmartBuffer der;
        EXPECT_FALSE(OidTextToDer(bad, der));
        EXPECT_EQ(0u, der.GetSize());
    }
    // Texts and lists.
    CQorStringT a(u"00a1"), b(u"00A1");
    EXPECT_TRUE(a.Equals(b, true));
    EXPECT_FALSE(a.Equals(b, false));
    // Append returns the new length: four characters and two more.
    EXPECT_EQ(6u, a.Append(u"ff"));
    a.Clear();
    EXPECT_EQ(0u, a.GetLength());
    CSmartList<tag_QOR_EVP_RECIPIENT_INFO> list;
    tag_QOR_EVP_RECIPIENT_INFO r1, r2;
    r1.SerialNumber.Append(u"0A");
    r1.EncryptedKey.Assign("\x01\x02", 2);
    r2.SerialNumber.Append(u"0B");
    EXPECT_EQ(1u, list.Add(r1));
    EXPECT_EQ(2u, list.Add(r2));
    // Remove takes an item by value, not by index. The probe keeps r1's key bytes and differs from
    // it only in the case of the serial, so r1 goes and r2 stays.
    tag_QOR_EVP_RECIPIENT_INFO probe = r1;
    probe.SerialNumber.Clear();
    probe.SerialNumber.Append(u"0a");  // case is ignored, the key bytes are not
    list.Remove(probe);
    EXPECT_EQ(1u, list.GetCount());
    EXPECT_TRUE(list.ItemAt(0).SerialNumber == u"0B");
    // An index past the end changes nothing.
    list.RemoveAt(5);
    EXPECT_EQ(1u, list.GetCount());
    tag_QOR_EVP_RECIPIENT_INFO out;
    EXPECT_EQ(1u, list.GetAt(0, out));
    EXPECT_TRUE(out.SerialNumber == u"0B");
    list.RemoveAll();
    EXPECT_EQ(0u, list.GetCount());
}

TEST_F(SkfEnvelope, ClassifiesAndWrapsBodies) {
    KmcSm2KeyPair k = Kmc();
    CSKF_HandlerImp h;
    // The answers tell the forms apart: 2 for enveloped data without its content-info, 1 for the
    // content-info, 0 for the fixed-position form and -1 for anything else, an empty input
    // included.
    EXPECT_EQ(2, h.isSMP7Private(k.envelopedData.data(), static_cast<uint32_t>(k.envelopedData.size())));
    EXPECT_EQ(1, h.isSMP7Private(k.contentInfo.data(), static_cast<uint32_t>(k.contentInfo.size())));
    EXPECT_EQ(0, h.isSMP7Private(k.fixed.data(), static_cast<uint32_t>(k.fixed.size())));
    EXPECT_EQ(-1, h.isSMP7Private(k.keyPair.data(), static_cast<uint32_t>(k.keyPair.size())));
    EXPECT_EQ(-1, h.isSMP7Private(nullptr, 0));
    const Bytes emptyFirst = {0x30, 0x05, 0x02, 0x09, 0x00};  // the INTEGER runs past the input
    EXPECT_EQ(-1, h.isSMP7Private(emptyFirst.data(), static_cast<uint32_t>(emptyFirst.size())));

    // The wrapped body is exactly the KMC's content-info (long lengths), and a short body gets
    // one-byte lengths.
    enrolhost::CSmartBuffer wrapped;
    ASSERT_EQ(0u, WrapContentInfo(k.envelopedData.data(), static_cast<uint32_t>(k.envelopedData.size()), wrapped));
    EXPECT_EQ(k.contentInfo, Bytes(wrapped.GetData(), wrapped.GetData() + wrapped.GetSize()));
    EXPECT_EQ(1, h.isSMP7Private(wrapped.GetData(), wrapped.GetSize()));
    // The OID's content is 10 bytes, so its element takes 12; the body under tag 0xA0 takes 2 + 5
    // = 7. The outer length is thus 19, and each length fits in one byte. The buffer still holds
    // the long result from above, which this call must replace.
    const Bytes small = {0x30, 0x03, 0x02, 0x01, 0x00};
    ASSERT_EQ(0u, WrapContentInfo(small.data(), static_cast<uint32_t>(small.size()), wrapped));
    const Bytes expect = TestKmc::Der(0x30, [&] {
        Bytes c = TestKmc::OidDer("1.2.156.10197.6.1.4.2.3");
        Bytes e = TestKmc::Der(0xA0, small);
        c.insert(c.end(), e.begin(), e.end());
        return c;
    }());
    EXPECT_EQ(expect, Bytes(wrapped.GetData(), wrapped.GetData() + wrapped.GetSize()));
    // A null body is refused whatever length comes with it.
    EXPECT_EQ(SKFENV_NO_BODY, WrapContentInfo(nullptr, 4, wrapped));
}

TEST_F(SkfEnvelope, DecoderFedAsItAsksReachesTheEncryptedKey) {
    KmcSm2KeyPair k = Kmc();
    SKFEnvelopeDecoder d;
    uint32_t rv = 0, consumed = 0;
    const int calls = FeedAll(d, k.contentInfo, &rv, &consumed);
    ASSERT_EQ(0u, rv);
    EXPECT_EQ(3, calls);  // no data, the 10 bytes, the rest
    ASSERT_TRUE(d.HeaderComplete());
    // The decoder stops where the encrypted private key begins. Those bytes are left to the
    // caller, who learns their number from EncryptedContentLength.
    EXPECT_EQ(Find(k.contentInfo, k.encryptedPrivateKey), consumed);
    EXPECT_EQ(64u, d.EncryptedContentLength());
    EXPECT_TRUE(d.OuterContentType() == u"1.2.156.10197.6.1.4.2.3");
    EXPECT_TRUE(d.EncryptedContent().ContentType == u"1.2.156.10197.6.1.4.2.1");
    EXPECT_TRUE(d.EncryptedContent().ContentEncAlg == u"1.2.156.10197.1.104.1");
    uint32_t index = 0, type = 0;
    ASSERT_EQ(0u, d.LookupSymmAlg(&index, &type));
    EXPECT_EQ(18u, index);
    EXPECT_EQ(33u, type);
    ASSERT_EQ(1u, d.Recipients().GetCount());
    const tag_QOR_EVP_RECIPIENT_INFO& r = d.Recipients().GetItem(0);
    EXPECT_EQ(U(CertSerialHex()), r.SerialNumber.GetString());
    EXPECT_TRUE(r.KeyEncAlg == u"1.2.156.10197.1.301.3");
    // The stored key starts at x: the session key's SM2Cipher without its SEQUENCE header.
    const Bytes& sc = k.sessionKeyCipher;
    auto& key = const_cast<enrolhost::CSmartBuffer&>(r.EncryptedKey);
    // Two bytes are dropped, the tag and a single length byte. One length byte is enough: with
    // both coordinates at 33 bytes the content is 35 + 35 + 34 + 18 = 122, below the 128 at which
    // the long form starts.
    EXPECT_EQ(Bytes(sc.begin() + 2, sc.end()), Bytes(key.GetData(), key.GetData() + key.GetSize()));
    // Its cipher blob is OpenSSL's ciphertext again.
    enrolhost::CSmartBuffer blob;
    ASSERT_EQ(0u, SKFEnvelopeDecoder::ToEccCipherBlob(r, blob));
    // 64 bytes each for x and y, 32 for the hash, 4 for the cipher's length and 16 for the cipher
    // make 180. The hash therefore starts at 128 and the cipher at 164.
    ASSERT_EQ(180u, blob.GetSize());
    EXPECT_EQ(sc, BlobToOpenSslCipher(reinterpret_cast<const ECCCIPHERBLOB*>(blob.GetData())));
    // The compact form holds x and y in 32 bytes each, then hash and cipher, 112 in all. This is
    // why the same parts sit at 64 and 96 here but at 128 and 164 in the blob.
    uint8_t fixed112[kSm2CipherBytes];
    ASSERT_EQ(0u, ReadSm2CipherDer(sc.data(), static_cast<uint32_t>(sc.size()), fixed112));
    EXPECT_EQ(0, memcmp(fixed112 + 64, blob.GetData() + 128, 32));  // hash
    EXPECT_EQ(0, memcmp(fixed112 + 96, blob.GetData() + 164, 16));  // cipher
    // Another algorithm gives no blob.
    tag_QOR_EVP_RECIPIENT_INFO other = r;
    other.KeyEncAlg.Clear();
    other.KeyEncAlg.Append(u"1.2.840.113549.1.1.1");
    enrolhost::CSmartBuffer none;
    // The code is 0 although nothing was made, so a caller has to look at the blob's size as well
    // as the code.
    EXPECT_EQ(0u, SKFEnvelopeDecoder::ToEccCipherBlob(other, none));
    EXPECT_EQ(0u, none.GetSize());
    // The blob's HASH holds 32 bytes and its cipher 16: a recipient whose fields are longer is
    // refused as a whole, nothing written past a field or the blob.
    const struct {
        size_t hash, cipher;
        uint32_t rv;
        const char* why;
    } fields[] = {
        {32, 16, 0, "the sizes of a wrapped SM4 key"},
        {40, 16, SKFENV_BAD_STRUCTURE, "a 40-byte HASH"},
        {33, 16, SKFENV_BAD_STRUCTURE, "one byte over the HASH"},
        {32, 20, SKFENV_BAD_STRUCTURE, "a 20-byte cipher"},
        {32, 17, SKFENV_BAD_STRUCTURE, "one byte over the cipher"},
    };
    for (const auto& f : fields) {
        // Shaped like a stored key: two INTEGERs and two OCTET STRINGs with no SEQUENCE header
        // around them. The filler 0x11 and 0x22 have a clear top bit, so 32 bytes are valid
        // positive INTEGERs without a leading zero.
        Bytes content = TestKmc::Der(0x02, Bytes(32, 0x11));
        for (const Bytes& part : {TestKmc::Der(0x02, Bytes(32, 0x22)), TestKmc::Der(0x04, Bytes(f.hash, 0x33)),
                                  TestKmc::Der(0x04, Bytes(f.cipher, 0x44))})
            content.insert(content.end(), part.begin(), part.end());
        tag_QOR_EVP_RECIPIENT_INFO shaped = r;
        shaped.EncryptedKey.Assign(content.data(), static_cast<uint32_t>(content.size()));
        enrolhost::CSmartBuffer out;
        EXPECT_EQ(f.rv, SKFEnvelopeDecoder::ToEccCipherBlob(shaped, out)) << f.why;
        if (f.rv != 0) {
            EXPECT_EQ(0u, out.GetSize()) << f.why;
            continue;
        }
        ASSERT_EQ(180u, out.GetSize()) << f.why;
        EXPECT_EQ(Bytes(32, 0x33), Bytes(out.GetData() + 128, out.GetData() + 160)) << f.why;
        // The cipher's length lies between hash and cipher as a 32-bit number, low byte first.
        EXPECT_EQ(Bytes({16, 0, 0, 0}), Bytes(out.GetData() + 160, out.GetData() + 164)) << f.why;
        EXPECT_EQ(Bytes(16, 0x44), Bytes(out.GetData() + 164, out.GetData() + 180)) << f.why;
    }

    // The call protocol: data on the first call is refused, the second waits for its 10 bytes.
    SKFEnvelopeDecoder e;
    uint32_t needed = 0;
    // The refusal does not spoil the decoder: the same object accepts the proper first call on the
    // next line.
    EXPECT_EQ(SKFENV_BAD_INPUT, e.Feed(k.contentInfo.data(), 10, &consumed, &needed));
    ASSERT_EQ(0u, e.Feed(nullptr, 0, &consumed, &needed));
    EXPECT_EQ(10u, needed);
    EXPECT_EQ(SKFENV_BAD_INPUT, e.Feed(nullptr, 10, &consumed, &needed));
    // Nine bytes are no error, but none are taken and the request stays at 10. The caller has to
    // pass them again from the same offset, together with the missing one.
    ASSERT_EQ(0u, e.Feed(k.contentInfo.data(), 9, &consumed, &needed));
    EXPECT_EQ(0u, consumed);
    EXPECT_EQ(10u, needed);
    ASSERT_EQ(0u, e.Feed(k.contentInfo.data(), 10, &consumed, &needed));
    EXPECT_EQ(10u, consumed);
    // The first 10 bytes are enough to learn the envelope's whole length, so the request becomes
    // all that remains.
    EXPECT_EQ(k.contentInfo.size() - 10, needed);
    // Fed in small pieces it asks again for what is missing, at most 256 bytes at a time.
    ASSERT_EQ(0u, e.Feed(k.contentInfo.data() + 10, 30, &consumed, &needed));
    EXPECT_FALSE(e.HeaderComplete());
    // 10 bytes from the call before and 30 from this one; unlike the first 10, a part of the rest
    // is accepted as it comes.
    EXPECT_EQ(40u, consumed);
    EXPECT_EQ(std::min<size_t>(256, k.contentInfo.size() - 40), needed);
    // More than the requested count may be passed. The encrypted private key is among these bytes,
    // yet the consumed count still ends at its start.
    ASSERT_EQ(0u, e.Feed(k.contentInfo.data() + consumed, static_cast<uint32_t>(k.contentInfo.size()) - consumed,
                         &consumed, &needed));
    EXPECT_TRUE(e.HeaderComplete());
    EXPECT_EQ(Find(k.contentInfo, k.encryptedPrivateKey), consumed);
}

TEST_F(SkfEnvelope, SerialsAlgorithmsAndIvs) {
    KmcSm2Options o;
    // A serial with a leading zero byte: the decoder's text must keep it as "00A1", since a serial
    // shortened to "A1" would no longer match as text.
    o.serial = {0x00, 0xA1};
    o.contentAlgorithm = "1.2.156.10197.1.102.1";
    o.contentIv = Bytes(16, 0x5A);
    KmcSm2KeyPair k = Kmc(o);
    SKFEnvelopeDecoder d;
    uint32_t rv = 0, consumed = 0;
    ASSERT_NE(0, FeedAll(d, k.contentInfo, &rv, &consumed));
    EXPECT_EQ(std::u16string(u"00A1"), d.Recipients().GetItem(0).SerialNumber.GetString());
    uint32_t index = 0, type = 0;
    ASSERT_EQ(0u, d.LookupSymmAlg(&index, &type));
    EXPECT_EQ(6u, index);
    EXPECT_EQ(28u, type);
    auto& iv = const_cast<enrolhost::CSmartBuffer&>(d.EncryptedContent().IV);
    EXPECT_EQ(Bytes(16, 0x5A), Bytes(iv.GetData(), iv.GetData() + iv.GetSize()));

    // An algorithm that wants an IV but has none, and one the table does not know.
    o = {};
    // The options were reset above, so this envelope carries no content IV, and the decoder has to
    // refuse it while reading the header.
    o.contentAlgorithm = "1.2.156.10197.1.104.2";
    k = Kmc(o);
    SKFEnvelopeDecoder noIv;
    EXPECT_EQ(0, FeedAll(noIv, k.contentInfo, &rv, &consumed));
    EXPECT_EQ(SKFENV_BAD_STRUCTURE, rv);
    o.contentAlgorithm = "1.2.156.10197.1.999";
    k = Kmc(o);
    SKFEnvelopeDecoder unknown;
    EXPECT_EQ(0, FeedAll(unknown, k.contentInfo, &rv, &consumed));
    EXPECT_EQ(SKFENV_BAD_STRUCTURE, rv);
    uint32_t i2 = 0;
    // The static lookup accepts null for results the caller does not want. An empty identifier is
    // refused like an unknown one.
    EXPECT_EQ(SKFENV_BAD_STRUCTURE, SKFEnvelopeDecoder::LookupSymmAlg(u"", &i2, nullptr, nullptr));
    // The identifier without its last component has an entry of its own, with a type other than
    // the 33 found for the one ending in ".1".
    EXPECT_EQ(0u, SKFEnvelopeDecoder::LookupSymmAlg(u"1.2.156.10197.1.104", &i2, &type, nullptr));
    EXPECT_EQ(44u, type);
}

TEST_F(SkfEnvelope, FixedPositionForm) {
    struct Case {
        const char* oid;
        // The algorithm number the parser must report for the identifier; two of the identifiers
        // share 0x101.
        uint32_t alg;
    } cases[] = {{"1.2.156.10197.1.104.1", 0x401}, {"1.2.156.10197.1.102.1", 0x101}, {"1.2.156.10197.1.103.1", 0x201},
                 {"1.2.840.113549.3.7", 0x101}};
    for (const Case& c : cases) {
        KmcSm2Options o;
        o.fixedAlgorithm = c.oid;
        KmcSm2KeyPair k = Kmc(o);
        uint8_t cipher[kSm2CipherBytes], pair[kFixedKeyPairBytes];
        uint32_t cipherLength = 0, pairLength = 0, alg = 0;
        ASSERT_EQ(0u, ParseEnvelopedKeyFixed(k.fixed.data(), static_cast<uint32_t>(k.fixed.size()), cipher,
                                             &cipherLength, pair, &pairLength, &alg))
            << c.oid;
        EXPECT_EQ(c.alg, alg) << c.oid;
        EXPECT_EQ(112u, cipherLength);
        EXPECT_EQ(128u, pairLength);
        // The key pair is compared in the form the KMC put into the envelope, so its private part
        // is still encrypted here.
        EXPECT_EQ(k.keyPair, Bytes(pair, pair + 128));
        // The 112 bytes are OpenSSL's x, y, hash and cipher.
        std::vector<uint8_t> area(200, 0);
        // The buffer is larger than the 180 bytes the filled blob needs and starts zeroed.
        // Coordinates sit at the right of their 64-byte fields, so each is copied to offset 32 and
        // the zeros before it stay.
        auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(area.data());
        memcpy(blob->XCoordinate + 32, cipher, 32);
        memcpy(blob->YCoordinate + 32, cipher + 32, 32);
        memcpy(blob->HASH, cipher + 64, 32);
        blob->CipherLen = 16;
        memcpy(blob->Cipher, cipher + 96, 16);
        EXPECT_EQ(k.sessionKeyCipher, BlobToOpenSslCipher(blob)) << c.oid;
    }
    // The other public-key form: X four bytes and Y 37 bytes after its length.
    KmcSm2KeyPair k = Kmc();
    // The start of the usual public key: a BIT STRING of 0x42 = 66 bytes, made up of the
    // unused-bits byte 00, the point marker 04 and 64 bytes of coordinates.
    const size_t pubAt = Find(k.fixed, Bytes{0x03, 0x42, 0x00, 0x04});
    ASSERT_NE(std::string::npos, pubAt);
    Bytes alt(k.fixed.begin(), k.fixed.begin() + static_cast<long>(pubAt));
    // Here each coordinate has its own length byte 0x20. The content is 00 02 20, 32 bytes of X,
    // 20 and 32 bytes of Y, 3 + 32 + 1 + 32 = 68 = 0x44.
    Bytes pub = {0x03, 0x44, 0x00, 0x02, 0x20};
    // The public point starts with its marker byte, so X is at 1 to 32 and Y from 33 on.
    pub.insert(pub.end(), k.publicPoint.begin() + 1, k.publicPoint.begin() + 33);
    pub.push_back(0x20);
    pub.insert(pub.end(), k.publicPoint.begin() + 33, k.publicPoint.end());
    alt.insert(alt.end(), pub.begin(), pub.end());
    // The header of the OCTET STRING holding the 64 bytes of encrypted private key that follow.
    alt.insert(alt.end(), {0x04, 0x40});
    alt.insert(alt.end(), k.encryptedPrivateKey.begin(), k.encryptedPrivateKey.end());
    uint8_t cipher[kSm2CipherBytes], pair[kFixedKeyPairBytes];
    uint32_t cipherLength = 0, pairLength = 0, alg = 0;
    ASSERT_EQ(0u, ParseEnvelopedKeyFixed(alt.data(), static_cast<uint32_t>(alt.size()), cipher, &cipherLength, pair,
                                         &pairLength, &alg));
    // Both public-key forms must yield the same 128 bytes.
    EXPECT_EQ(k.keyPair, Bytes(pair, pair + 128));
}

// Truncations and one-byte mutations of every form: each reader either refuses or reads within
// the input; the sanitizers watch every read.
TEST_F(SkfEnvelope, TruncationsAndMutationsStayWithinTheInput) {
    KmcSm2KeyPair k = Kmc();
    CSKF_HandlerImp h;
    // Gives one input to every reader, including those meant for another form. The return codes
    // are mostly left unchecked, as a mutated input may still be well formed; what counts is which
    // bytes are read.
    auto run = [&](const Bytes& in) {
        // A copy of exactly the input's size, so that any read past it is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[in.size() ? in.size() : 1]);
        if (!in.empty()) memcpy(exact.get(), in.data(), in.size());
        const Bytes view(exact.get(), exact.get() + in.size());
        h.isSMP7Private(exact.get(), static_cast<uint32_t>(in.size()));
        SKFEnvelopeDecoder d;
        uint32_t rv = 0, consumed = 0;
        if (FeedAll(d, view, &rv, &consumed)) {
            EXPECT_LE(consumed, in.size());
            // Recipients from an altered envelope that still decodes go on to the blob builder, so
            // lengths changed by a mutation reach its field checks too.
            for (uint32_t i = 0; i < d.Recipients().GetCount(); ++i) {
                enrolhost::CSmartBuffer blob;
                SKFEnvelopeDecoder::ToEccCipherBlob(d.Recipients().GetItem(i), blob);
            }
        }
        uint8_t cipher[kSm2CipherBytes], pair[kFixedKeyPairBytes];
        uint32_t cl = 0, pl = 0, alg = 0;
        ParseEnvelopedKeyFixed(exact.get(), static_cast<uint32_t>(in.size()), cipher, &cl, pair, &pl, &alg);
        ReadSm2CipherDer(exact.get(), static_cast<uint32_t>(in.size()), cipher);
        enrolhost::CSmartBuffer wrapped;
        WrapContentInfo(exact.get(), static_cast<uint32_t>(in.size()), wrapped);
    };
    for (const Bytes* form : {&k.contentInfo, &k.envelopedData, &k.fixed, &k.sessionKeyCipher}) {
        // From the empty input up to one byte short of the whole form.
        for (size_t n = 0; n < form->size(); ++n) {
            run(Bytes(form->begin(), form->begin() + static_cast<long>(n)));
            // A truncated envelope never completes.
            SKFEnvelopeDecoder d;
            uint32_t rv = 0, consumed = 0;
            // This holds even for a cut inside the encrypted key, after the header's end. Below 10
            // bytes the first request cannot be met; from there on the decoder asks for the full
            // remainder, which is more than a cut input has, and FeedAll stops.
            if (form == &k.contentInfo)
                EXPECT_EQ(0, FeedAll(d, Bytes(form->begin(), form->begin() + static_cast<long>(n)), &rv, &consumed)) << n;
        }
        for (size_t i = 0; i < form->size(); ++i) {
            // Each byte is changed in three ways: its lowest bit, its top bit and all bits. In a
            // length byte the top bit switches between the short and the long form, and a flipped
            // low bit shifts the length by one.
            for (uint8_t x : {0x01, 0x80, 0xFF}) {
                Bytes m = *form;
                m[i] ^= x;
                run(m);
            }
        }
    }
}

}  // namespace
