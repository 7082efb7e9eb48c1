// Base64 and PEM text of the library against OpenSSL's, the certificate markers, the byte buffer,
// and the file and provider helpers of the cipher base class.
#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/stdBase64MS.h"
#include "cryptoClass/stdBaseCipher.h"
#include "cryptoClass/stdBufferData.h"

#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Checks the Base64, PEM, byte buffer and cipher base helpers against results worked out
// independently. Fixed byte patterns and a throwaway certificate supply the input; OpenSSL or
// literal text supplies the expected output, and round trips close the loop. File and provider
// tests run on a machine root fixture, so paths and key containers come from there. Many tests
// fill an output variable with an odd value first, to show whether the call wrote it.
Bytes Pattern(std::size_t n)
{
    Bytes b(n);
    // Gives 11, 48, 85 and so on, modulo 256. As 37 is odd, 256 neighbouring bytes all differ, so
    // a shifted or lost byte shows up in a comparison.
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 37 + 11);
    return b;
}

// OpenSSL's Base64 of the bytes, cut into lines of 64 characters joined by CR LF.
std::string OpenSslBase64Lines(const Bytes& data)
{
    // Four characters for each started group of three bytes, plus one for the zero that
    // EVP_EncodeBlock adds. For 48 bytes that is 65, and the resize to the returned 64 cuts the
    // zero off again.
    std::string flat(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(flat.data()), data.data(),
                                  static_cast<int>(data.size()));
    flat.resize(n);
    std::string out;
    // The separator goes before each line but the first, so the text never ends with a line end.
    for (std::size_t i = 0; i < flat.size(); i += 64) {
        if (i)
            out += "\r\n";
        out += flat.substr(i, 64);
    }
    return out;
}

// A small self-signed certificate made by OpenSSL, as DER and as OpenSSL's PEM text (LF lines).
struct TestCert {
    Bytes der;
    std::string pem;
};

// Builds a certificate on a new P-256 key at each call, so its bytes differ between runs and tests
// must compare with the returned struct, not with constants.
TestCert MakeCert()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // Versions count from zero in the encoding: 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // Valid from now for 3600 seconds.
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("base64 test"), -1, -1, 0);
    // Issuer equals subject and the signature uses the certificate's own key, which makes it
    // self-signed.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    TestCert c;
    // A null pointer makes i2d_X509 allocate the output, which is why OPENSSL_free releases it
    // after the copy.
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    c.der.assign(der, der + n);
    OPENSSL_free(der);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* text = nullptr;
    // The pointer leads into the BIO's own memory, so the text must be copied before BIO_free.
    const long len = BIO_get_mem_data(bio, &text);
    c.pem.assign(text, len);
    BIO_free(bio);
    X509_free(x);
    EVP_PKEY_free(key);
    return c;
}

// A null pointer or a length of 0 or less becomes an empty vector, so a failed call shows as a
// mismatch instead of a bad read. The 64-bit length takes both the unsigned lengths and the signed
// ones that can be -1.
Bytes Result(const unsigned char* p, std::int64_t n)
{
    return p && n > 0 ? Bytes(p, p + n) : Bytes();
}

// ---- Base64 ---------------------------------------------------------------------------------

class Base64LayoutTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Base64LayoutTest, LinesOf64WithCrLfAndNoTrailingLineEnd)
{
    const Bytes data = Pattern(GetParam());
    stdBase64MS b64;
    std::uint32_t n = 0;
    const char* text = b64.Encode(data.data(), static_cast<std::uint32_t>(data.size()), &n,
                                  CRYPT_STRING_BASE64);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, n), OpenSslBase64Lines(data));
    // The reported length leaves out the terminating zero, and no zero occurs earlier in the text.
    EXPECT_EQ(std::strlen(text), n);

    std::uint32_t m = 0;
    const unsigned char* back = b64.Decode(text, n, &m, CRYPT_STRING_BASE64);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Result(back, m), data);
    // Decoded bytes are followed by a zero that the length does not count.
    EXPECT_EQ(back[m], 0);
}

// 48 bytes fill one line of 64 characters, so 47 to 49 and 95 to 97 lie around the first and
// second line break. 1, 2 and 3 cover two, one and no padding characters; 1000 bytes give 1336
// characters on 21 lines.
INSTANTIATE_TEST_SUITE_P(Sizes, Base64LayoutTest,
                         ::testing::Values(1, 2, 3, 47, 48, 49, 95, 96, 97, 1000));

TEST(Base64, ExactLayoutAround48Bytes)
{
    stdBase64MS b64;
    Bytes d48 = Pattern(48), d49 = Pattern(49);
    std::uint32_t n = 0;
    // Exactly one full line: 64 characters and no line end after it.
    const char* t = b64.Encode(d48.data(), 48, &n, CRYPT_STRING_BASE64);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(std::string(t).find('\r'), std::string::npos);
    t = b64.Encode(d49.data(), 49, &n, CRYPT_STRING_BASE64);
    ASSERT_NE(t, nullptr);
    // 49 bytes need 17 groups, so 68 characters, and the break after the 64th adds 2.
    ASSERT_EQ(n, 70u);
    EXPECT_EQ(std::string(t + 64, 2), "\r\n");
}

TEST(Base64, StringFormsAndEmptyInput)
{
    stdBase64MS b64;
    // The zero byte in the middle shows that the given length, not a terminator, ends the input.
    const Bytes data = {'a', 'b', 'c', 0x00, 0xFF};
    const std::string text = b64.EncodeToString(data.data(), 5, CRYPT_STRING_BASE64);
    EXPECT_EQ(text, "YWJjAP8=");
    std::uint32_t n = 0;
    const unsigned char* bytes = b64.DecodeString(text, &n, CRYPT_STRING_BASE64);
    EXPECT_EQ(Result(bytes, n), data);
    // Text with LF line ends decodes alike.
    const Bytes big = Pattern(100);
    // 136 characters on three lines, so the loop below has two CR characters to drop.
    std::string lines = b64.EncodeToString(big.data(), 100, CRYPT_STRING_BASE64);
    std::string lf;
    for (char c : lines)
        if (c != '\r')
            lf += c;
    bytes = b64.DecodeString(lf, &n, CRYPT_STRING_BASE64);
    EXPECT_EQ(Result(bytes, n), big);

    // Refused input gives a null pointer, or an empty string from the string form, with
    // QVERR_PARAM as the code.
    EXPECT_EQ(b64.Encode(nullptr, 5, &n, CRYPT_STRING_BASE64), nullptr);
    EXPECT_EQ(b64.GetErrorCode(), static_cast<int>(QVERR_PARAM));
    EXPECT_EQ(b64.EncodeToString(data.data(), 0, CRYPT_STRING_BASE64), "");
    EXPECT_EQ(b64.Decode("", 4, &n, CRYPT_STRING_BASE64), nullptr);
    EXPECT_EQ(b64.DecodeString("", &n, CRYPT_STRING_BASE64), nullptr);
    EXPECT_EQ(b64.GetErrorCode(), static_cast<int>(QVERR_PARAM));
}

// The Base64 figure is a buffer size, not the exact length: 48 bytes give 64 characters plus 2 for
// a line end, though Encode writes only 64. The binary figure takes started groups of four: 49
// characters make 13 groups, so 39 bytes.
TEST(Base64, LengthCalculations)
{
    struct Row {
        std::uint32_t n, base64, binary, pem, hex;
    };
    // The hex column fits three characters per byte, two more for each full 16 bytes and one at
    // the end: 100 bytes give 300 + 12 + 1 = 313. The PEM column fits the unbroken Base64 length
    // plus 8, and 3 for each full 64 characters: 136 + 8 + 6 = 150.
    const Row rows[] = {
        {0, 0, 0, 8, 1},       {3, 4, 3, 12, 10},        {48, 66, 36, 75, 151},
        {49, 70, 39, 79, 154}, {100, 140, 75, 150, 313},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(stdBase64MS::GetBase64Length(r.n), r.base64) << r.n;
        EXPECT_EQ(stdBase64MS::GetBinaryLength(r.n), r.binary) << r.n;
        EXPECT_EQ(stdBase64MS::GetDecodedLength(r.n), r.binary) << r.n;
        EXPECT_EQ(stdBase64MS::GetPemLength(r.n), r.pem) << r.n;
        EXPECT_EQ(stdBase64MS::GetHexTextLength(r.n), r.hex) << r.n;
    }
}

// ---- Certificates and markers ---------------------------------------------------------------

TEST(Base64Cert, EncodeCertOfThreeBytes)
{
    stdBase64MS b64;
    const unsigned char data[] = {1, 2, 3};
    std::uint32_t n = 0;
    const char* text = b64.EncodeCert(data, 3, &n, 1, CRYPT_STRING_BASE64);
    ASSERT_NE(text, nullptr);
    // Marker lines of 27 and 25 characters, 4 of Base64 and three CR LF pairs: 27 + 25 + 4 + 6 =
    // 62.
    EXPECT_EQ(n, 62u);
    EXPECT_EQ(std::string(text, n),
              "-----BEGIN CERTIFICATE-----\r\nAQID\r\n-----END CERTIFICATE-----\r\n");
    // With 0 as the fourth argument the same call gives the bare Base64 text, without markers or a
    // final line end.
    text = b64.EncodeCert(data, 3, &n, 0, CRYPT_STRING_BASE64);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, n), "AQID");
}

TEST(Base64Cert, PemRoundTripsWithOpenSsl)
{
    const TestCert cert = MakeCert();
    stdBase64MS b64;
    std::uint32_t n = 0;
    const char* pem = b64.EncodeCert(cert.der.data(), static_cast<std::uint32_t>(cert.der.size()),
                                     &n, 1, CRYPT_STRING_BASE64);
    ASSERT_NE(pem, nullptr);
    // The markers and line ends add 58 characters: 27 + 25 + 3 * 2.
    EXPECT_EQ(n, OpenSslBase64Lines(cert.der).size() + 58);
    // OpenSSL reads our PEM text (CR LF lines).
    BIO* bio = BIO_new_mem_buf(pem, static_cast<int>(n));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(x, nullptr);
    unsigned char* der = nullptr;
    // Encoding the parsed certificate again must give the same DER, so the PEM text lost nothing
    // on the way.
    const int len = i2d_X509(x, &der);
    EXPECT_EQ(Bytes(der, der + len), cert.der);
    OPENSSL_free(der);
    X509_free(x);

    // We read OpenSSL's PEM text (LF lines), with leading text and CR LF as well.
    struct Variant {
        const char* name;
        std::string text;
    };
    std::string crlf;
    for (char c : cert.pem) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    // The last variant copies the text out of b64 before the loop calls the same object again, so
    // it does not depend on how long a result stays valid.
    const Variant variants[] = {
        {"LF", cert.pem},
        {"CR LF", crlf},
        {"leading text", "Subject: CN=base64 test\n\n" + cert.pem},
        {"our own", std::string(pem, n)},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        std::string text = v.text;
        // DecodeCert takes a writable pointer; this copy shows whether it changed the caller's
        // text.
        const std::string before = text;
        std::int32_t out = 0;
        const unsigned char* bytes =
            b64.DecodeCert(text.data(), static_cast<std::uint32_t>(text.size()), &out, 1, 0);
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(Result(bytes, out), cert.der);
        // The caller's text is left as it was.
        EXPECT_EQ(text, before);
    }
}

// A missing marker is told by a null result and a length of -1, not by a new error code. The
// failure set up first makes that visible: a call that reset the code to 0 would fail the checks
// below.
TEST(Base64Cert, MissingMarkersGiveMinusOneAndKeepTheCode)
{
    stdBase64MS b64;
    std::uint32_t n = 0;
    b64.Encode(nullptr, 0, &n, CRYPT_STRING_BASE64);  // leaves -6002
    ASSERT_EQ(b64.GetErrorCode(), static_cast<int>(QVERR_PARAM));

    const std::string cases[] = {
        "AQID",
        "-----BEGIN CERTIFICATE-----AQID\r\n-----END CERTIFICATE-----\r\n",  // no line end
        "-----BEGIN CERTIFICATE-----\r\nAQID\r\n",                            // no end marker
        "-----BEGIN CERTIFICATE-----\r\nAQID-----END CERTIFICATE-----\r\n",   // end marker not on a line
    };
    for (std::string text : cases) {
        std::int32_t out = 0;
        EXPECT_EQ(b64.DecodeCert(text.data(), static_cast<std::uint32_t>(text.size()), &out, 1,
                                 CRYPT_STRING_BASE64),
                  nullptr)
            << text;
        EXPECT_EQ(out, -1);
        // Reset so that the next -1 can only come from StripCertMarkers.
        out = 0;
        EXPECT_EQ(b64.StripCertMarkers(text.data(), static_cast<std::uint32_t>(text.size()), &out),
                  nullptr);
        EXPECT_EQ(out, -1);
        EXPECT_EQ(b64.GetErrorCode(), static_cast<int>(QVERR_PARAM));
    }
    // The markers are looked for within the given length only.
    std::string pem = "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n";
    std::int32_t out = 0;
    EXPECT_EQ(b64.DecodeCert(pem.data(), 40, &out, 1, CRYPT_STRING_BASE64), nullptr);
    EXPECT_EQ(out, -1);
}

TEST(Base64Cert, WrapStripCheckAndFormat)
{
    stdBase64MS b64;
    std::uint32_t n = 0;
    const char* wrapped = b64.WrapCertMarkers("AQIDBA==", 8, &n);
    ASSERT_NE(wrapped, nullptr);
    // 58 characters of markers and line ends plus the 8 of the body. The body is wrapped as it is,
    // without being decoded or encoded.
    EXPECT_EQ(n, 66u);
    EXPECT_EQ(std::string(wrapped, n),
              "-----BEGIN CERTIFICATE-----\r\nAQIDBA==\r\n-----END CERTIFICATE-----\r\n");
    // Wrapping the object's own result works on a copy.
    const char* again = b64.WrapCertMarkers(wrapped, 4, &n);
    ASSERT_NE(again, nullptr);
    const std::string twice(again, n);
    EXPECT_EQ(twice, "-----BEGIN CERTIFICATE-----\r\n----\r\n-----END CERTIFICATE-----\r\n");
    EXPECT_EQ(b64.WrapCertMarkers("", 0, &n), nullptr);

    std::int32_t out = 0;
    const std::string pem = "x\n-----BEGIN CERTIFICATE-----\nAQID\nBAUG\n-----END CERTIFICATE-----\n";
    // Text before the begin marker is skipped and the line end before the end marker is dropped,
    // while the one inside the body stays: 4 + 1 + 4 = 9.
    const char* body = b64.StripCertMarkers(pem.c_str(), static_cast<std::uint32_t>(pem.size()), &out);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(body), "AQID\nBAUG");
    EXPECT_EQ(out, 9);

    struct Row {
        std::string text;
        int state, result;
    };
    // The state adds 1 for a begin marker and 2 for an end marker; only 3, both present, gives the
    // result 1.
    const Row rows[] = {
        {pem, 3, 1},
        {"-----BEGIN CERTIFICATE-----\nAQID", 1, 0},
        {"AQID\n-----END CERTIFICATE-----", 2, 0},
        {"AQID", 0, 0},
    };
    for (const Row& r : rows) {
        int state = -9;
        EXPECT_EQ(b64.CheckCertMarkers(r.text.c_str(), static_cast<std::uint32_t>(r.text.size()), &state),
                  r.result);
        EXPECT_EQ(state, r.state) << r.text;
    }
    int state = -9;
    EXPECT_EQ(b64.CheckCertMarkers("", 0, &state), 0);
    // Empty input returns 0 as well but leaves the state alone, so a caller has to initialise it.
    EXPECT_EQ(state, -9);

    struct Format {
        std::string data;
        int kind, result;
    };
    // Kind 0 is binary DER, 1 its Base64 text, 2 a begin marker and 3 anything else. MIIB is the
    // Base64 of 30 82 01, the start of a long DER sequence, and a small first letter is accepted
    // too.
    const Format formats[] = {
        {"\x30\x82\x01\x0A", 0, 0}, {"MIIB", 1, 1}, {"mIIB", 1, 1},
        {"-----BEGIN", 2, 1},       {"----", 3, 1}, {"hello", 3, 1},
        {std::string("\0MIIB", 5), 3, 1},  // bytes: a first byte of 0 is not empty input
    };
    for (const Format& f : formats) {
        int kind = -9;
        EXPECT_EQ(b64.GetCertFormat(f.data.c_str(), static_cast<std::uint32_t>(f.data.size()), &kind),
                  f.result)
            << f.data;
        EXPECT_EQ(kind, f.kind) << f.data;
    }
    int kind = -9;
    // The result 0 also stands for DER input, so only the untouched kind and the error code tell a
    // null pointer apart from it.
    EXPECT_EQ(b64.GetCertFormat(nullptr, 4, &kind), 0);
    EXPECT_EQ(kind, -9);
    EXPECT_EQ(b64.GetErrorCode(), static_cast<int>(QVERR_PARAM));
}

// ---- Byte buffer ----------------------------------------------------------------------------

TEST(BufferData, SetPrependAppendAndCapacity)
{
    stdBufferData buf;
    const unsigned char abc[] = {'a', 'b', 'c'}, xy[] = {'x', 'y'};
    // The third argument reserves room for 10 bytes; the capacity counts one more for the
    // terminating zero.
    ASSERT_EQ(buf.SetData(abc, 3, 10), 0);
    EXPECT_EQ(buf.GetLength(), 3u);
    EXPECT_EQ(buf.GetCapacity(), 11u);
    EXPECT_EQ(buf.GetString(), "abc");
    ASSERT_EQ(buf.Append(xy, 2), 0);
    EXPECT_EQ(buf.GetString(), "abcxy");
    // Append does not keep the larger reservation: the capacity drops from 11 to the 5 bytes held
    // plus the terminator.
    EXPECT_EQ(buf.GetCapacity(), 6u);
    ASSERT_EQ(buf.Prepend(std::string("<<")), 0);
    std::uint32_t n = 0;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.GetData(&n))), "<<abcxy");
    EXPECT_EQ(n, 7u);
    // The seven bytes are followed by a zero, which is what lets the check above read them as a C
    // string.
    EXPECT_EQ(buf.GetData()[7], 0);
    EXPECT_EQ(buf.GetBuffer(), buf.GetData());

    // Empty input leaves the contents.
    EXPECT_EQ(buf.Append(nullptr, 3), static_cast<int>(QVERR_PARAM));
    EXPECT_EQ(buf.SetData(std::string()), static_cast<int>(QVERR_PARAM));
    EXPECT_EQ(buf.Prepend(xy, 0), static_cast<int>(QVERR_PARAM));
    EXPECT_EQ(buf.GetString(), "<<abcxy");

    // Binary data with zero bytes; appending to an empty buffer sets it.
    stdBufferData bin;
    const unsigned char zeros[] = {0, 1, 0};
    ASSERT_EQ(bin.Append(zeros, 3), 0);
    EXPECT_EQ(bin.GetLength(), 3u);
    EXPECT_EQ(bin.GetCapacity(), 4u);
    // GetString stops at the first zero byte, so binary contents need GetData with GetLength.
    EXPECT_EQ(bin.GetString(), "");
    bin.Free();
    EXPECT_EQ(bin.GetLength(), 0u);
    EXPECT_EQ(bin.GetData(), nullptr);
    EXPECT_EQ(bin.GetString(), "");

    // Copies own their data.
    stdBufferData copy(buf);
    // The source is freed before the copy is read, so shared memory would show here.
    buf.Free();
    EXPECT_EQ(copy.GetString(), "<<abcxy");
}

TEST(BufferData, ReversedLongCompareAndHex)
{
    stdBufferData buf;
    const unsigned char data[] = {1, 2, 3, 4};
    std::uint32_t n = 0;
    // The reversed bytes become the buffer's contents, and the returned pointer gives access to
    // them.
    const unsigned char* rev = buf.SetReversed(&n, data, 4);
    ASSERT_NE(rev, nullptr);
    EXPECT_EQ(Bytes(rev, rev + n), (Bytes{4, 3, 2, 1}));
    // Unlike a refused Append, a refused SetReversed empties the buffer.
    EXPECT_EQ(buf.SetReversed(&n, nullptr, 4), nullptr);
    EXPECT_EQ(buf.GetLength(), 0u);
    EXPECT_EQ(buf.GetErrorCode(), static_cast<int>(QVERR_PARAM));

    const unsigned char b32[] = {0x20, 0, 0, 0}, zero[] = {0, 0, 0, 0};
    // The first byte is the least significant: 20 00 00 00 reads as 32, and 01 02 03 04 as
    // 0x04030201.
    EXPECT_EQ(buf.BytesToLong(b32, 4), 32);
    EXPECT_EQ(buf.BytesToLong(zero, 4), 0);
    EXPECT_EQ(buf.BytesToLong(data, 4), 0x04030201);
    // Never more bytes than given.
    EXPECT_EQ(buf.BytesToLong(data, 2), 0x0201);
    // The error code comes back in place of the value, so a caller that may meet such a number
    // needs GetErrorCode to tell them apart.
    EXPECT_EQ(buf.BytesToLong(nullptr, 4), static_cast<std::int32_t>(QVERR_PARAM));
    EXPECT_EQ(buf.GetErrorCode(), static_cast<int>(QVERR_PARAM));

    const unsigned char a[] = {1, 2, 3, 4}, b[] = {1, 2, 9, 4};
    EXPECT_EQ(buf.Compare(a, a, 4), 1);
    EXPECT_EQ(buf.GetErrorCode(), 0);
    // Compare returns 1 for equal and 0 for different. The arrays first differ at index 2, and
    // GetErrorCode then gives that same 2, so a code other than 0 is not a failure of the call
    // here.
    EXPECT_EQ(buf.Compare(a, b, 4), 0);
    EXPECT_EQ(buf.GetErrorCode(), 2);

    EXPECT_EQ(buf.IntToHex(255), "0xFF");
    // Negative numbers appear as their 32-bit two's complement pattern.
    EXPECT_EQ(buf.IntToHex(-1), "0xFFFFFFFF");
    // Each byte as "0x" and two hex digits.
    EXPECT_EQ(buf.BytesToHex(std::string("\x02\xAB\x00\x10", 4)), "0x020xAB0x000x10");
    EXPECT_EQ(buf.BytesToHex(""), "");
}

// ---- Cipher base: files, dumps, providers ---------------------------------------------------

class BaseCipherFiles : public vort::test::MachineRootTest {
protected:
    // Gives a real path under the fixture's root. Callers keep it in a string variable because the
    // cipher methods take a writable char pointer.
    std::string PathOf(const std::string& name) { return (root() / name).string(); }
};

TEST_F(BaseCipherFiles, ReadRangesOfAFile)
{
    std::string content(100, '\0');
    // Each byte equals its own offset, so a read from the wrong position cannot match.
    for (int i = 0; i < 100; ++i)
        content[i] = static_cast<char>(i);
    vort::test::WriteFileBytes(root() / "f.bin", content);
    std::string path = PathOf("f.bin");

    stdBaseCipher c;
    EXPECT_EQ(c.GetFileLength(path.data()), 100u);
    struct Row {
        std::uint32_t offset, count, expectedStart, expectedLength;
    };
    // A count of 0 means up to the end, and a count past the end is cut: offset 10 with 200 gives
    // 90 bytes. Offset 100, just at the end, still succeeds with a valid pointer and length 0.
    const Row rows[] = {{0, 0, 0, 100}, {10, 0, 10, 90}, {10, 200, 10, 90},
                        {10, 5, 10, 5}, {0, 100, 0, 100}, {100, 0, 100, 0}};
    for (const Row& r : rows) {
        // The odd start value shows that the length is written even when it is 0.
        std::uint32_t n = 12345;
        const unsigned char* data = c.ReadDataFromFile(&n, path.data(), r.offset, r.count);
        ASSERT_NE(data, nullptr) << r.offset << "/" << r.count;
        EXPECT_EQ(n, r.expectedLength);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), n),
                  content.substr(r.expectedStart, r.expectedLength));
        EXPECT_EQ(data[n], 0);
        EXPECT_EQ(c.GetErrorCode(), 0u);
    }
    // An offset past the end is refused before any read.
    std::uint32_t n = 12345;
    // 101 is the first offset beyond the 100-byte file.
    EXPECT_EQ(c.ReadDataFromFile(&n, path.data(), 101, 0), nullptr);
    EXPECT_EQ(c.GetErrorCode(), QVERR_PARAM);
    EXPECT_FALSE(c.GetErrorMsg().empty());
}

TEST_F(BaseCipherFiles, MissingFilesAndWriting)
{
    stdBaseCipher c;
    std::string missing = PathOf("nothing-here.bin");
    // A missing file measures 0, with the code and text kept.
    EXPECT_EQ(c.GetFileLength(missing.data()), 0u);
    EXPECT_EQ(c.GetErrorCode(), QVERR_PARAM);
    EXPECT_EQ(c.GetErrorMsg(), "fopen(rb) -> 打开数据打开文件失败!");
    std::uint32_t n = 0;
    // The code is the same as for the length query; only the text tells which operation failed.
    EXPECT_EQ(c.ReadDataFromFile(&n, missing.data(), 0, 0), nullptr);
    EXPECT_EQ(c.GetErrorMsg(), "fopen(rb) -> 读数据打开文件失败!");
    // A directory is no readable file either: it measures 0 and sets the code.
    std::string dir = root().string();
    EXPECT_EQ(c.GetFileLength(dir.data()), 0u);
    EXPECT_EQ(c.GetErrorCode(), QVERR_PARAM);

    // Windows-style paths land under the machine root.
    std::string winPath = "C:\\data\\out.bin";
    std::filesystem::create_directories(root() / "drive_c" / "data");
    unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(c.WriteDataToFile(winPath.data(), abc, 3, 0), 0);
    // The last argument selects appending: 1 adds "ab" after "abc", while the 0 in the third write
    // replaces the whole file with "a".
    EXPECT_EQ(c.WriteDataToFile(winPath.data(), abc, 2, 1), 0);
    EXPECT_EQ(vort::test::ReadFileBytes(root() / "drive_c" / "data" / "out.bin"), "abcab");
    EXPECT_EQ(c.WriteDataToFile(winPath.data(), abc, 1, 0), 0);
    EXPECT_EQ(vort::test::ReadFileBytes(root() / "drive_c" / "data" / "out.bin"), "a");
    EXPECT_EQ(c.GetFileLength(winPath.data()), 1u);

    std::string noFolder = PathOf("no/such/folder/x.bin");
    // A file that cannot be opened gives -1, while missing data gives QVERR_PARAM, so callers
    // should test for any value other than 0.
    EXPECT_EQ(c.WriteDataToFile(noFolder.data(), abc, 3, 0), -1);
    EXPECT_EQ(c.GetErrorMsg(), "打开文件失败!");
    EXPECT_EQ(c.WriteDataToFile(winPath.data(), nullptr, 3, 0), static_cast<std::int32_t>(QVERR_PARAM));
}

TEST(BaseCipher, PrintHexAndEchoedFailures)
{
    stdBaseCipher c;
    const unsigned char data[] = {0x00, 0xAB, 0x10};
    testing::internal::CaptureStdout();
    c.PrintHex("key", data, 3);
    // Each byte is followed by a space, the last one too, and the line ends with the byte count.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "key:[00 AB 10 ], 数据长度:[3]字节\n");

    char missing[] = "/nonexistent-folder/x";
    testing::internal::CaptureStderr();
    c.GetFileLength(missing);
    // Failures are silent by default and only kept in the object; SetIsPrintInfo(1) also sends the
    // text to stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    c.SetIsPrintInfo(1);
    testing::internal::CaptureStderr();
    c.GetFileLength(missing);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "fopen(rb) -> 打开数据打开文件失败!\n");

    // Copies take code, text and flag.
    stdBaseCipher copy(c);
    EXPECT_EQ(copy.GetErrorCode(), QVERR_PARAM);
    EXPECT_EQ(copy.GetErrorMsg(), c.GetErrorMsg());
}

TEST_F(BaseCipherFiles, ProviderNameOfACertificatesKey)
{
    // A key container of the built-in provider, and a certificate linked to it.
    HCRYPTPROV prov = 0;
    // CRYPT_NEWKEYSET creates the container and fails if the name is already taken, so the test
    // needs a root without it.
    ASSERT_TRUE(CryptAcquireContextA(&prov, "cc-provider-name", MS_ENHANCED_PROV_A, PROV_RSA_FULL,
                                     CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 0, &key));
    // This releases the handle only; the key pair stays in the container for the certificate link
    // below.
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);

    // The certificate holds a P-256 key that has nothing to do with the RSA pair in the container.
    // The link is a property on the context, and only the provider name is checked, so the two
    // need not match.
    const TestCert cert = MakeCert();
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(
        X509_ASN_ENCODING, cert.der.data(), static_cast<DWORD>(cert.der.size()));
    ASSERT_NE(ctx, nullptr);

    stdBaseCipher c;
    // Without a key link the platform's code is kept.
    EXPECT_EQ(c.GetCertProviderName(ctx), "");
    EXPECT_EQ(c.GetErrorCode(), static_cast<std::uint32_t>(CRYPT_E_NO_KEY_PROPERTY));
    EXPECT_EQ(c.GetErrorMsg(),
              "CryptAcquireCertificatePrivateKey() -> 获得证书提供者句柄失败!  可能该证书不包含私钥! ");

    // The structure wants writable UTF-16 strings. These variables own them and must live until
    // the property has been set; the empty u literal turns the provider macro into UTF-16 by
    // concatenation.
    std::u16string container = u"cc-provider-name", provider = u"" MS_ENHANCED_PROV_A;
    CRYPT_KEY_PROV_INFO info = {};
    info.pwszContainerName = container.data();
    info.pwszProvName = provider.data();
    info.dwProvType = PROV_RSA_FULL;
    // Must name the key slot that CryptGenKey filled above.
    info.dwKeySpec = AT_KEYEXCHANGE;
    ASSERT_TRUE(CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    EXPECT_EQ(c.GetCertProviderName(ctx), MS_ENHANCED_PROV_A);
    // The earlier failure on the same object is cleared by a successful call, both code and text.
    EXPECT_EQ(c.GetErrorCode(), 0u);
    EXPECT_EQ(c.GetErrorMsg(), "");
    CertFreeCertificateContext(ctx);
}

TEST_F(BaseCipherFiles, ProviderArgumentsAndPins)
{
    stdBaseCipher c;
    EXPECT_EQ(c.GetCertProviderName(nullptr), "");
    EXPECT_EQ(c.GetErrorCode(), QVERR_PARAM);
    EXPECT_EQ(c.GetErrorMsg(), "证书对象为空! ");
    char pin[] = "1234", empty[] = "";
    // The two refusals differ only in their text: here the provider name is empty and the PIN is
    // given, below it is the other way round.
    EXPECT_EQ(c.SetProviderPin(empty, pin, 2), static_cast<std::int32_t>(QVERR_PARAM));
    EXPECT_EQ(c.GetErrorMsg(), "输入提供者名为空! ");
    char name[] = "Microsoft Strong Cryptographic Provider";
    EXPECT_EQ(c.SetProviderPin(name, empty, 2), static_cast<std::int32_t>(QVERR_PARAM));
    EXPECT_EQ(c.GetErrorMsg(), "输入用户PIN码为空!");

    // The platform's software providers keep no PIN: nothing is handed to them.
    for (const char* software : {MS_STRONG_PROV_A, MS_ENHANCED_PROV_A, MS_DEF_PROV_A}) {
        std::string n = software;
        EXPECT_EQ(c.SetProviderPin(n.data(), pin, AT_KEYEXCHANGE), 0) << software;
        // The object still holds the refusal from above, so the first round also shows that
        // success clears code and text.
        EXPECT_EQ(c.GetErrorCode(), 0u);
        EXPECT_EQ(c.GetErrorMsg(), "");
    }
    // An unknown provider: the platform's code, with its message as the text.
    char unknown[] = "No Such Provider v9";
    // The number itself is left to the platform; the test only asks that it is not 0 and that the
    // return value, GetErrorCode and the message agree.
    const std::int32_t rc = c.SetProviderPin(unknown, pin, AT_SIGNATURE);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(rc), c.GetErrorCode());
    EXPECT_EQ(c.GetErrorMsg(), c.GetSystemErrorMessage(c.GetErrorCode()));
}

}  // namespace
