// Buffers, DER elements, identifiers, times, Base64 and text conversions of the codec library.
#include "sealcodec/C_QOR_Base64.h"
#include "sealcodec/QOR_Helpers.h"
#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Builds a view, not a copy: data points into s and len leaves out the closing zero. The result is
// valid only while s lives, and a literal passed in must never be written through it.
buffer_struct Text(const char* s)
{
    return buffer_struct{static_cast<int32_t>(strlen(s)),
                         reinterpret_cast<unsigned char*>(const_cast<char*>(s))};
}

// Runs an encoder twice, the way the codec's encoders are meant to be called: a null output asks
// for the size, then the same call fills a buffer of that size. Any result of zero or below gives
// an empty vector, so a test that needs the exact code calls the encoder directly.
template <typename F>
Bytes Encoded(F encode)
{
    long n = encode(nullptr);
    if (n <= 0) return {};
    Bytes out(static_cast<size_t>(n));
    // Both passes must agree on the length, or the buffer sized by the first would be wrong for
    // the second.
    EXPECT_EQ(encode(out.data()), n);
    return out;
}

// A null buffer, null data and a zero length all give the same empty string, so tests that care
// about the difference compare pointers instead.
std::string AsString(const buffer_struct* b)
{
    return b && b->data ? std::string(reinterpret_cast<char*>(b->data), static_cast<size_t>(b->len)) : "";
}

std::string Hex(const Bytes& b)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Gives the reference encoding with tag and length included. The argument 1 makes OpenSSL take
// dotted numbers and no names. Starting der at null makes i2d allocate the output, which is why it
// is released with OPENSSL_free.
Bytes OpenSslOid(const char* text)
{
    ASN1_OBJECT* o = OBJ_txt2obj(text, 1);
    unsigned char* der = nullptr;
    int n = i2d_ASN1_OBJECT(o, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    ASN1_OBJECT_free(o);
    return out;
}

TEST(Buffers, CopyFollowsTargetRules)
{
    buffer_struct* b = BufferNew(3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->len, 3);
    // The byte just past len is zero, so data can be read as a C string. The same holds after a
    // copy has grown the buffer.
    EXPECT_EQ(b->data[3], 0);
    buffer_struct src = Text("hello");
    // The target may be reallocated, so the returned pointer has to replace the old one.
    b = BufferCopy(b, &src);  // shorter target grows
    EXPECT_EQ(AsString(b), "hello");
    EXPECT_EQ(b->data[5], 0);
    buffer_struct two = Text("hi");
    b = BufferCopy(b, &two);  // longer target keeps its allocation
    EXPECT_EQ(AsString(b), "hi");
    // An empty source leaves the target and its text as they are. With no target either, nothing
    // is allocated and null comes back.
    buffer_struct empty{0, nullptr};
    EXPECT_EQ(BufferCopy(b, &empty), b);
    EXPECT_EQ(AsString(b), "hi");
    EXPECT_EQ(BufferCopy(nullptr, &empty), nullptr);
    // Free returns null even for null input, so callers can write b = BufferFree(b).
    EXPECT_EQ(BufferFree(b), nullptr);
    EXPECT_EQ(BufferFree(nullptr), nullptr);
}

TEST(DerElements, IntegersMatchOpenSsl)
{
    // The values sit where the content length or the sign byte changes: 127 is 02 01 7F, 128 needs
    // a leading zero as 02 02 00 80, -128 is 02 01 80 and -129 is 02 02 FF 7F. The last one is
    // written as a subtraction because 2147483648 does not fit a 32-bit long.
    for (long v : {0L, 1L, 127L, 128L, 255L, 256L, -1L, -128L, -129L, 65535L, 2147483647L, -2147483647L - 1}) {
        ASN1_INTEGER* ai = ASN1_INTEGER_new();
        ASN1_INTEGER_set(ai, v);
        unsigned char* der = nullptr;
        int n = i2d_ASN1_INTEGER(ai, &der);
        Bytes expected(der, der + n);
        OPENSSL_free(der);
        ASN1_INTEGER_free(ai);
        Bytes ours = Encoded([&](unsigned char* o) { return EncodeInteger(v, o); });
        EXPECT_EQ(Hex(ours), Hex(expected)) << v;
        // A start value outside the list shows that the decoder really stored a result.
        long back = 12345;
        EXPECT_EQ(DecodeInteger(ours.data(), static_cast<long>(ours.size()), &back), 0);
        EXPECT_EQ(back, v);
    }
    // Five content bytes hold 2 to the power 32. The call still reports success and stores -1, so
    // a caller cannot tell this from an encoded -1 by the result alone.
    const unsigned char wide[] = {0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00};
    long v = 0;
    EXPECT_EQ(DecodeInteger(wide, sizeof wide, &v), 0);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(DecodeInteger(wide, 4, &v), -1);  // length runs past the input
    v = 7;
    // No input at all counts as an absent value: success, with the caller's 7 untouched.
    EXPECT_EQ(DecodeInteger(nullptr, 0, &v), 0);
    EXPECT_EQ(v, 7);
    // The content would be a valid number, but the tag is OCTET STRING, so it is refused.
    const unsigned char octet[] = {0x04, 0x01, 0x05};
    EXPECT_EQ(DecodeInteger(octet, sizeof octet, &v), -1);
}

TEST(DerElements, IntegerBytesBooleanStrings)
{
    // The bytes are an unsigned number. Since 80 has its top bit set, the encoder puts 00 in front
    // to keep the INTEGER positive, giving length 3, and the decoder takes that byte off again.
    unsigned char high[] = {0x80, 0x01};
    buffer_struct hb{2, high};
    Bytes der = Encoded([&](unsigned char* o) { return EncodeIntegerBytes(&hb, o); });
    EXPECT_EQ(Hex(der), "0203008001");
    buffer_struct* back = nullptr;
    EXPECT_EQ(DecodeIntegerBytes(der.data(), static_cast<long>(der.size()), &back), 0);
    EXPECT_EQ(Hex(Bytes(back->data, back->data + back->len)), "8001");
    BufferFree(back);
    buffer_struct empty{0, nullptr};
    // An INTEGER needs at least one content byte, so an empty buffer is an error here, while an
    // empty OCTET STRING further down is encoded as 04 00.
    EXPECT_EQ(EncodeIntegerBytes(&empty, nullptr), -1);

    // True is written as 01, not as the FF that DER prescribes, so these bytes differ from what
    // OpenSSL would write.
    EXPECT_EQ(Hex(Encoded([](unsigned char* o) { return EncodeBoolean(1, o); })), "010101");
    EXPECT_EQ(Hex(Encoded([](unsigned char* o) { return EncodeBoolean(0, o); })), "010100");
    // Reading is wider than writing: 7F is also taken as true and comes back as exactly 1. A
    // content length other than one byte, as in bad, is refused.
    const unsigned char t[] = {0x01, 0x01, 0x7F}, bad[] = {0x01, 0x02, 0x00, 0x01};
    long flag = 0;
    EXPECT_EQ(DecodeBoolean(t, sizeof t, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(DecodeBoolean(bad, sizeof bad, &flag), -1);

    EXPECT_EQ(Hex(Encoded([&](unsigned char* o) { return EncodeOctetString(&empty, o); })), "0400");
    buffer_struct ia5 = Text("ES");
    EXPECT_EQ(Hex(Encoded([&](unsigned char* o) { return EncodeIA5String(&ia5, o); })), "16024553");

    // Three unused bits leave 13 of the 16. The content is the count 03 and two data bytes, with
    // the low three bits of the last byte cleared, so FF becomes F8.
    unsigned char bits[] = {0xFF, 0xFF};
    buffer_struct bb{2, bits};
    Bytes bs = Encoded([&](unsigned char* o) { return EncodeBitString(&bb, 3, o); });
    EXPECT_EQ(Hex(bs), "030303FFF8");
    buffer_struct* got = nullptr;
    long unused = -1;
    EXPECT_EQ(DecodeBitString(bs.data(), static_cast<long>(bs.size()), &got, &unused), 0);
    EXPECT_EQ(unused, 3);
    // The length covers the data bytes alone; the leading count byte is returned separately
    // through unused.
    EXPECT_EQ(got->len, 2);
    BufferFree(got);
}

TEST(DerElements, BitFlags)
{
    Bytes nine = Encoded([](unsigned char* o) { return EncodeBitFlags(0x1FF, 9, o); });
    EXPECT_EQ(Hex(nine), "030307FF80");  // two bytes, 7 unused
    // Eight flags fill one byte, so the count of unused bits is 0.
    Bytes eight = Encoded([](unsigned char* o) { return EncodeBitFlags(0x81, 8, o); });
    EXPECT_EQ(Hex(eight), "03020081");
    Bytes sixteen = Encoded([](unsigned char* o) { return EncodeBitFlags(0x8001, 16, o); });
    EXPECT_EQ(Hex(sixteen), "0303008001");  // whole bytes, never 8 unused bits
    // With no flag set the encoder returns 0, meaning there is nothing to write. This is neither
    // an error code nor an empty BIT STRING.
    EXPECT_EQ(EncodeBitFlags(0, 9, nullptr), 0);
    long flags = 0, count = 0;
    EXPECT_EQ(DecodeBitFlags(nine.data(), static_cast<long>(nine.size()), &flags, &count), 0);
    EXPECT_EQ(flags, 0x1FF);
    // The count is recovered from the lengths: two data bytes are 16 bits, less 7 unused, which
    // gives 9.
    EXPECT_EQ(count, 9);
}

TEST(DerElements, OidTextAgainstOpenSsl)
{
    // The first two arcs share one number, 40 times the first plus the second. 2.100 gives 180,
    // which is over 127 and takes two bytes, 81 34; 0.39 has the largest second arc allowed under
    // 0.
    for (const char* text : {"1.2.156.10197.1.501", "2.100.3", "2.5.29.14", "1.3.6.1.4.1.311.20.2",
                             "0.39", "1.2.840.113549.1.9.16.2.14"}) {
        buffer_struct t = Text(text);
        Bytes der = Encoded([&](unsigned char* o) { return EncodeOidText(&t, o); });
        EXPECT_EQ(Hex(der), Hex(OpenSslOid(text))) << text;
        buffer_struct* back = nullptr;
        EXPECT_EQ(DecodeOidText(der.data(), static_cast<long>(der.size()), &back), 0);
        EXPECT_EQ(AsString(back), text);
        BufferFree(back);
    }
    // Texts that have no encoding.
    for (const char* text : {"", "1", "3.1", "1.40", "1.2.x", "1.2.3.4.5.6.7.8.9.10.11.12.13"}) {
        buffer_struct t = Text(text);
        EXPECT_EQ(EncodeOidText(&t, nullptr), -1) << text;
    }
    // Empty pieces between or after dots are skipped here, so this is the same as 1.2.3.
    // DottedTextToArcs treats them differently.
    buffer_struct dots = Text("1..2.3.");
    EXPECT_EQ(Hex(Encoded([&](unsigned char* o) { return EncodeOidText(&dots, o); })),
              Hex(OpenSslOid("1.2.3")));
}

TEST(DerElements, SelfDefinedDottedText)
{
    long arcs[QOR_MAX_OID_ARCS];
    // Here an empty piece counts as an arc of zero: the gap between the two dots and the end after
    // the last dot make five arcs, 1, 2, 0, 5 and 0. Writing them back therefore gives a longer
    // text than the one read.
    buffer_struct t = Text("1.2..5.");
    EXPECT_EQ(DottedTextToArcs(&t, arcs), 5);
    EXPECT_EQ(arcs[2], 0);
    EXPECT_EQ(arcs[4], 0);
    buffer_struct* text = nullptr;
    EXPECT_EQ(ArcsToDottedText(arcs, 5, &text), 0);
    EXPECT_EQ(AsString(text), "1.2.0.5.0");
    BufferFree(text);
    buffer_struct many = Text("1.2.3.4.5.6.7.8.9.10.11.12.13");
    EXPECT_EQ(DottedTextToArcs(&many, arcs), -1);
}

// Returns the time text behind the two header bytes, or an empty string on failure, with the
// encoder's raw result in rc. There is no size pass: 32 bytes are ample for a header and 13
// characters.
std::string SesTimeText(const _tagSES_DATETIME& t, long* rc = nullptr)
{
    unsigned char out[32];
    long n = EncodeSesTime(&t, out);
    if (rc) *rc = n;
    if (n <= 0) return "";
    return std::string(reinterpret_cast<char*>(out + 2), static_cast<size_t>(n - 2));
}

TEST(SesTime, EncodesUtcTimeAndPivotsTheYear)
{
    EXPECT_EQ(SesTimeText({2016, 6, 15, 10, 20, 30}), "160615102030Z");
    EXPECT_EQ(SesTimeText({0, 0, 0, 0, 0, 0}), "000000000000Z");  // the unset date
    // Two-digit years cover 1950 to 2049, and both neighbours of that range are refused. Year 0
    // fails as well once month and day are set; it passes above where every field is zero.
    for (int year : {1949, 2050, 1900, -1, 0}) {
        long rc = 0;
        SesTimeText({year, 1, 1, 0, 0, 0}, &rc);
        EXPECT_EQ(rc, -5) << year;
    }
    long rc = 0;
    // A month of three digits is refused with the same code as a bad year.
    SesTimeText({2016, 123, 1, 0, 0, 0}, &rc);
    EXPECT_EQ(rc, -5);

    struct Case {
        const char* text;
        // The pivot lies between 49 and 50: 49 means 2049 and 50 means 1950. The unset date does
        // not come back as year 0, since its digits 00 read as 2000.
        int year;
    } cases[] = {{"490101000000Z", 2049}, {"500101000000Z", 1950}, {"000000000000Z", 2000}};
    for (const auto& c : cases) {
        std::string der = std::string("\x17\x0D") + c.text;
        _tagSES_DATETIME t{};
        EXPECT_EQ(DecodeSesTime(reinterpret_cast<const unsigned char*>(der.data()),
                                static_cast<long>(der.size()), &t), 0);
        EXPECT_EQ(t.year, c.year) << c.text;
    }
    // A short text leaves the later fields as they were.
    const unsigned char shortText[] = {0x17, 0x04, '1', '6', '0', '6'};
    _tagSES_DATETIME t{1, 1, 7, 8, 9, 10};
    EXPECT_EQ(DecodeSesTime(shortText, sizeof shortText, &t), 0);
    EXPECT_EQ(t.year, 2016);
    EXPECT_EQ(t.month, 6);
    EXPECT_EQ(t.day, 7);
    // A missing target is a bad argument, -5, while the GeneralizedTime tag below is bad input,
    // -1.
    EXPECT_EQ(DecodeSesTime(shortText, sizeof shortText, nullptr), -5);
    const unsigned char general[] = {0x18, 0x02, '2', '0'};
    EXPECT_EQ(DecodeSesTime(general, sizeof general, &t), -1);
}

TEST(CertTime, FormsAndZones)
{
    // The leading fields are the type and the zone in hours. The type stays 0 here because the
    // second argument of EncodeTime chooses the form.
    datetime_struct t{0, 8, 2016, 6, 15, 10, 20, 30};
    unsigned char out[40];
    // Form 2 is a GeneralizedTime with a four-digit year and the zone as hours alone, +08.
    long n = EncodeTime(&t, 2, out);
    ASSERT_GT(n, 0);
    EXPECT_EQ(out[0], 0x18);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 2), n - 2), "20160615102030+08");
    t.zone = -5;
    // Form 1 is a UTCTime with a two-digit year and the zone as hours and minutes, so -5 becomes
    // -0500.
    n = EncodeTime(&t, 1, out);
    EXPECT_EQ(out[0], 0x17);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 2), n - 2), "160615102030-0500");
    datetime_struct back{};
    // The decoder works out the type from the tag and widens the year 16 to 2016.
    EXPECT_EQ(DecodeTime(out, n, &back), 0);
    EXPECT_EQ(back.type, 1);
    EXPECT_EQ(back.zone, -5);
    EXPECT_EQ(back.year, 2016);
    EXPECT_EQ(back.second, 30);
    // Seconds stop at 59 in both directions. The encoder calls a bad field a bad argument, -5; the
    // decoder calls it bad input, -1.
    t.second = 60;
    EXPECT_EQ(EncodeTime(&t, 1, out), -5);
    const unsigned char badSeconds[] = {0x17, 0x0D, '1', '6', '0', '6', '1', '5', '1', '0', '2', '0', '6', '1', 'Z'};
    EXPECT_EQ(DecodeTime(badSeconds, sizeof badSeconds, &back), -1);
}

TEST(Base64, LinesAndSingleLineForm)
{
    C_QOR_Base64 b64;
    Bytes data(48);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    // One newline for each full line of 48 bytes, four characters for each full group of three,
    // and 9 spare bytes for a padded last group, the newline of a short line and the closing zero.
    // For 49 bytes that is 1 + 64 + 9 = 74, of which 71 are used.
    std::vector<char> text(48 / 48 + (48 / 3) * 4 + 9);
    EXPECT_EQ(b64.D2B(data.data(), 48, text.data()), 0);
    std::string line(text.data());
    // 48 bytes make 64 characters, one full line, and even the last line ends in a newline.
    ASSERT_EQ(line.size(), 65u);
    EXPECT_EQ(line.back(), '\n');
    std::vector<char> single(line.size() + 1);
    EXPECT_EQ(b64.MultiLine2SingleLine(line.data(), single.data()), 0);
    // The single-line form swaps each newline for a > mark, so the length does not change.
    EXPECT_EQ(std::string(single.data()), line.substr(0, 64) + ">");

    // Against OpenSSL's block encoder, over lengths around the line size.
    for (long len : {1L, 2L, 3L, 47L, 49L, 95L, 96L, 1000L}) {
        Bytes in(static_cast<size_t>(len));
        for (long i = 0; i < len; ++i) in[i] = static_cast<unsigned char>(i * 31 + 5);
        std::vector<char> out(len / 48 + (len / 3) * 4 + 9);
        ASSERT_EQ(b64.D2B(in.data(), len, out.data()), 0);
        std::string ours(out.data());
        std::vector<unsigned char> block(((len + 2) / 3) * 4 + 1);
        EVP_EncodeBlock(block.data(), in.data(), static_cast<int>(len));
        std::string expected;
        std::string flat(reinterpret_cast<char*>(block.data()));
        // EVP_EncodeBlock writes one unbroken text, so the line ends are added here. At 96 bytes
        // the loop stops after two full lines and adds no empty third one.
        for (size_t i = 0; i < flat.size(); i += 64) expected += flat.substr(i, 64) + "\n";
        EXPECT_EQ(ours, expected) << len;

        long n = 0;
        // With no output buffer the call returns the exact decoded size, padding already taken
        // off.
        ASSERT_EQ(b64.B2D(out.data(), nullptr, &n), 0);
        ASSERT_EQ(n, len);
        Bytes back(static_cast<size_t>(n));
        EXPECT_EQ(b64.B2D(out.data(), back.data(), &n), 0);
        EXPECT_EQ(back, in);
    }
}

TEST(Base64, BreaksAnywhereDecodeAlike)
{
    C_QOR_Base64 b64;
    Bytes in(200);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i ^ 0x5A);
    std::vector<unsigned char> block(((in.size() + 2) / 3) * 4 + 1);
    EVP_EncodeBlock(block.data(), in.data(), static_cast<int>(in.size()));
    std::string flat(reinterpret_cast<char*>(block.data()));
    // The > mark of the single-line form is accepted as a break along with the usual white space.
    const char* breaks[] = {">", "\r\n", "\n", "\r", " ", "\t"};
    for (size_t k = 0; k < 6; ++k) {
        std::string broken;
        for (size_t i = 0; i < flat.size(); ++i) {
            broken += flat[i];
            // The first break comes after six characters, inside a group of four, so the decoder
            // has to carry a partial group across breaks.
            if (i % 13 == 5 || i % 64 == 63) broken += breaks[k];
        }
        long n = 0;
        Bytes out(in.size() + 3);
        // n goes in as 0 and the call still succeeds, so it is purely an output; the caller must
        // provide enough room.
        ASSERT_EQ(b64.B2D(broken.data(), out.data(), &n), 0) << k;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), in) << k;
    }
    // Any other character outside the alphabet, such as the star, is an error and is not skipped
    // like a break.
    std::string star = flat.substr(0, 8) + "*" + flat.substr(8);
    long n = 0;
    EXPECT_EQ(b64.B2D(star.data(), nullptr, &n), -1);
    char empty[] = "";
    // Empty text and null text are both bad arguments, unlike text that fails to decode.
    EXPECT_EQ(b64.B2D(empty, nullptr, &n), -5);
    EXPECT_EQ(b64.B2D(nullptr, nullptr, &n), -5);
    char partial[] = "QUJD" "QQ";  // a last group of two characters without padding is dropped
    EXPECT_EQ(b64.B2D(partial, nullptr, &n), 0);
    EXPECT_EQ(n, 3);
}

class CertificateFile : public vort::test::MachineRootTest {};

TEST_F(CertificateFile, DerAndPemGiveTheSameBytes)
{
    // A certificate from the shared seal sample: the maker's certificate at offset 16393.
    VORT_REQUIRE_SAMPLE("seals/UserV1.esl");
    std::string seal = vort::test::ReadFileBytes(vort::test::SharedFixture("seals/UserV1.esl"));
    std::string der = seal.substr(16393, 526);
    // d2i advances the pointer it is given, so it gets a separate variable.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(cert, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* pemData = nullptr;
    long pemLen = BIO_get_mem_data(bio, &pemData);
    // The pointer from BIO_get_mem_data belongs to the BIO, so the text is copied before BIO_free.
    std::string pem(pemData, static_cast<size_t>(pemLen));
    BIO_free(bio);
    X509_free(cert);

    auto derPath = root() / "maker.cer";
    auto pemPath = root() / "maker.pem";
    vort::test::WriteFileBytes(derPath, der);
    vort::test::WriteFileBytes(pemPath, pem);
    C_QOR_Base64 b64;
    for (const auto& path : {derPath, pemPath}) {
        std::string name = path.string();
        long n = 0;
        ASSERT_EQ(b64.ReadCertificateFile(name.data(), nullptr, &n), 0);
        // The size from the first call may be larger than the certificate. The second call sets n
        // to the real length, and only that many bytes are compared.
        ASSERT_GE(n, static_cast<long>(der.size()));
        Bytes out(static_cast<size_t>(n));
        ASSERT_EQ(b64.ReadCertificateFile(name.data(), out.data(), &n), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n)), der) << name;
    }
    std::string missing = (root() / "none.cer").string();
    long n = 0;
    EXPECT_EQ(b64.ReadCertificateFile(missing.data(), nullptr, &n), -1);
}

TEST(TextConversion, CodePage936)
{
    unsigned char out[16];
    long n = 0;
    // The literal is split because A is a hex digit and would otherwise join the escape before it.
    // B0 A1 becomes 55 4A and A becomes 00 41, high byte first.
    EXPECT_EQ(GbkToUcs2Be("\xB0\xA1" "A", out, &n), 0);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(Hex(Bytes(out, out + n)), "554A0041");
    long m = 0;
    // The second half of out takes the way back, so the input in the first half stays intact.
    EXPECT_EQ(Ucs2BeToGbk(out, n, out + 8, &m), 0);
    EXPECT_EQ(Hex(Bytes(out + 8, out + 8 + m)), "B0A141");
    // A code the code page lacks and a lead byte at the end are dropped.
    EXPECT_EQ(GbkToUcs2Be("\x80\x41" "B\xB0", out, &n), 0);
    EXPECT_EQ(Hex(Bytes(out, out + n)), "0042");

    // The double-byte mapping of code page 936 has 21,791 pairs.
    int pairs = 0;
    for (int lead = 0x81; lead <= 0xFE; ++lead)
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            char code[3] = {static_cast<char>(lead), static_cast<char>(trail), 0};
            // A pair without a mapping is dropped and the call still succeeds, so the output
            // length of one two-byte character is what decides.
            if (GbkToUcs2Be(code, out, &n) == 0 && n == 2) ++pairs;
        }
    EXPECT_EQ(pairs, 21791);

    const char* gbk = "\xB2\xE2\xCA\xD4";  // 测试 in GBK
    unsigned char utf8[16];
    // The length goes in as the room available and comes out as the bytes written, here 6. It must
    // be set again before a buffer is reused.
    long cap = sizeof utf8;
    ASSERT_EQ(Gb2312ToUtf8(reinterpret_cast<const unsigned char*>(gbk), 4, utf8, &cap), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(utf8), cap), std::string(reinterpret_cast<const char*>(u8"测试")));
    unsigned char back[16];
    long backCap = sizeof back;
    ASSERT_EQ(Utf8ToGb2312(utf8, cap, back, &backCap), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), backCap), gbk);
    // Each of these characters needs three UTF-8 bytes, so room for two is an error and not a
    // cut-off result.
    long tiny = 2;
    EXPECT_EQ(Gb2312ToUtf8(reinterpret_cast<const unsigned char*>(gbk), 4, utf8, &tiny), -1);
    // The sequence lacks its third byte. This conversion refuses it, while GbkToUcs2Be drops a
    // lone lead byte.
    const unsigned char badUtf8[] = {0xE6, 0xB5};
    backCap = sizeof back;
    EXPECT_EQ(Utf8ToGb2312(badUtf8, 2, back, &backCap), -1);
}

TEST(CodeTables, ExtensionsAlgorithmsKeys)
{
    EXPECT_STREQ(ExtensionOidFromCode(19), "2.5.29.19");
    // Codes without a table entry give null, so callers must test the result before using it as
    // text.
    EXPECT_EQ(ExtensionOidFromCode(49), nullptr);
    EXPECT_EQ(ExtensionOidFromCode(10), nullptr);

    // The value is already DER, a SEQUENCE holding BOOLEAN TRUE, and travels through the extension
    // entry unchanged.
    unsigned char value[] = {0x30, 0x03, 0x01, 0x01, 0xFF};
    buffer_struct vb{5, value};
    certextension_struct rec{19, 1, &vb};
    X509_EXTENSION* ext = nullptr;
    ASSERT_EQ(EncodeExtensionEntry(&rec, &ext), 0);
    // OpenSSL reads the entry as a basic constraints extension with CA true.
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_basic_constraints);
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
    certextension_struct* back = CertExtensionNew();
    selfdefext_struct* self = SelfDefExtNew();
    EXPECT_EQ(DecodeExtensionEntryEx(ext, back, self), 0);
    EXPECT_EQ(back->extnType, 19);
    EXPECT_EQ(back->critical, 1);
    EXPECT_EQ(Hex(Bytes(back->extnValue->data, back->extnValue->data + back->extnValue->len)), "30030101FF");
    // A known identifier fills the first record and leaves the self-defined one alone.
    EXPECT_EQ(self->extnID, nullptr);
    X509_EXTENSION_free(ext);
    // Clearing the pointer keeps the next encoder calls from being handed a freed extension.
    ext = nullptr;

    rec.extnType = 10;
    EXPECT_EQ(EncodeExtensionEntry(&rec, &ext), -2);

    buffer_struct id = Text("1.2.156.1.8888");
    selfdefext_struct own{&id, 0, &vb};
    ASSERT_EQ(EncodeSelfDefExtEntry(&own, &ext), 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
    back = CertExtensionFree(back);
    back = CertExtensionNew();
    EXPECT_EQ(DecodeExtensionEntryEx(ext, back, self), 0);
    // An identifier outside the table is reported as code 255, and its dotted text goes into the
    // second record.
    EXPECT_EQ(back->extnType, 255);
    EXPECT_EQ(AsString(self->extnID), "1.2.156.1.8888");
    X509_EXTENSION_free(ext);
    EXPECT_EQ(CertExtensionFree(back), nullptr);
    EXPECT_EQ(SelfDefExtFree(self), nullptr);

    X509_ALGOR* alg = X509_ALGOR_new();
    EXPECT_EQ(SignAlgToX509(6, alg), 0);
    const ASN1_OBJECT* algOid = nullptr;
    // The identifier is borrowed from alg, so it is not freed here and must not be used after alg
    // is.
    X509_ALGOR_get0(&algOid, nullptr, nullptr, alg);
    EXPECT_EQ(OBJ_obj2nid(algOid), NID_sha1WithRSAEncryption);
    EXPECT_EQ(SignAlgCodeFromOid(algOid), 6);
    EXPECT_EQ(SignAlgToX509(7, alg), -2);
    X509_ALGOR_free(alg);

    ASN1_OBJECT* attr = OBJ_txt2obj("1.2.840.113549.1.9.7", 1);
    EXPECT_EQ(AttributeCodeFromOid(attr), 1);
    ASN1_OBJECT_free(attr);

    unsigned char keyBytes[] = {0x04, 0x01, 0x02};
    buffer_struct kb{3, keyBytes};
    X509_PUBKEY* pub = nullptr;
    // For key type 4096 the identifier depends on the flag and the signature code together: flag 1
    // with code 119 selects the one ending in 5. Reading it back recovers both type and flag.
    ASSERT_EQ(PublicKeyAlgToX509(4096, 1, 119, &kb, &pub), 0);
    long flag = -1;
    buffer_struct* key = nullptr;
    EXPECT_EQ(PublicKeyAlgFromX509(pub, &flag, &key), 4096);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(key->len, 3);
    ASN1_OBJECT* keyAlg = nullptr;
    X509_PUBKEY_get0_param(&keyAlg, nullptr, nullptr, nullptr, pub);
    char oid[64];
    OBJ_obj2txt(oid, sizeof oid, keyAlg, 1);
    EXPECT_STREQ(oid, "1.2.86.81.5.40.1.5");
    BufferFree(key);
    // Signature code 6 does not go with a 4096 key, and key type 2 has no mapping. A refused call
    // must not leave pub dangling, because it is freed once afterwards.
    EXPECT_EQ(PublicKeyAlgToX509(4096, 0, 6, &kb, &pub), -2);
    EXPECT_EQ(PublicKeyAlgToX509(2, 0, 6, &kb, &pub), -2);
    X509_PUBKEY_free(pub);
}

}  // namespace
