// Decoded names and their attribute values, basic constraints, key usage and extensions of
// certificates, read from encodings that OpenSSL makes; damaged encodings fail without writing.
#include "CryptTestUtil.h"

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>

using namespace crypttest;
using vort::test::TestPki;

namespace {

// Both encoding types joined. The decode and name-to-text calls below pass this value, while the
// contexts of CertInfoTest are created with X509_ASN_ENCODING alone.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Name DER made by OpenSSL: C=CN, O=Vort测试 (UTF8String), CN=张三 + OU=x (one RDN), O as BMPString,
// emailAddress, DC.
Bytes OpenSslName() {
    // The name belongs to this function until X509_NAME_free. The returned bytes are a copy, so
    // nothing of OpenSSL's outlives the call.
    X509_NAME* n = X509_NAME_new();
    // Position -1 appends the attribute. The last argument picks the RDN: 0 opens a new one, -1
    // joins the attribute to the RDN before it. The bytes are taken as given for the stated string
    // type, so the caller has to supply them in that type's own encoding.
    auto add = [n](const char* field, int type, const std::string& v, int set) {
        X509_NAME_add_entry_by_txt(n, field, type, reinterpret_cast<const unsigned char*>(v.data()),
                                   static_cast<int>(v.size()), -1, set);
    };
    add("C", V_ASN1_PRINTABLESTRING, "CN", 0);
    add("O", V_ASN1_UTF8STRING, "Vort\xE6\xB5\x8B\xE8\xAF\x95", 0);           // Vort测试
    add("CN", V_ASN1_UTF8STRING, "\xE5\xBC\xA0\xE4\xB8\x89", 0);              // 张三
    add("OU", V_ASN1_PRINTABLESTRING, "x", -1);                                 // same RDN
    // BMPString holds two bytes a character, high byte first: 67 4E is 李 and 56 DB is 四. The
    // length 4 is passed explicitly rather than found by a search for a zero byte.
    add("O", V_ASN1_BMPSTRING, std::string("\x67\x4E\x56\xDB", 4), 0);        // 李四
    add("emailAddress", V_ASN1_IA5STRING, "a@b.cn", 0);
    add("DC", V_ASN1_IA5STRING, "vort", 0);
    unsigned char* der = nullptr;
    // With a null output pointer, i2d allocates the encoding itself; that is why OPENSSL_free is
    // needed once it has been copied.
    int len = i2d_X509_NAME(n, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    X509_NAME_free(n);
    return out;
}

// Converts an attribute value to ANSI text with two calls: the first gives the length, the second
// must return the same length. The length counts the terminating zero, so "x" gives n = 2 and the
// string is cut back to one character.
std::string Ansi(DWORD type, const CERT_RDN_VALUE_BLOB& v) {
    DWORD n = CertRDNValueToStrA(type, const_cast<CERT_RDN_VALUE_BLOB*>(&v), nullptr, 0);
    // Filled with 0x7F, so that characters the second call fails to write show up in the
    // comparison.
    std::string s(n, '\x7f');
    EXPECT_EQ(n, CertRDNValueToStrA(type, const_cast<CERT_RDN_VALUE_BLOB*>(&v), s.data(), n));
    s.resize(n - 1);
    return s;
}

// Decodes with the two-call idiom into 8-byte units.
bool DecodeObject(LPCSTR type, const Bytes& der, std::vector<uint64_t>& out) {
    // The size query passes CRYPT_DECODE_NOCOPY_FLAG and the decode passes 0, so the size reported
    // with the flag must also be enough for the decode without it. When the query fails, out is
    // left alone.
    DWORD n = 0;
    if (!CryptDecodeObject(kEnc, type, der.data(), static_cast<DWORD>(der.size()), CRYPT_DECODE_NOCOPY_FLAG, nullptr,
                           &n))
        return false;
    // Whole 8-byte units give the structure an aligned start. The +1 covers the remainder and
    // keeps the vector from being empty: n = 17 gives 3 units, 24 bytes. Pointers in the structure
    // may lead into out, so out has to live as long as the structure is read.
    out.assign(n / 8 + 1, 0);
    return CryptDecodeObject(kEnc, type, der.data(), static_cast<DWORD>(der.size()), 0, out.data(), &n);
}

TEST(CertDecodeTest, NameDecodesIntoRdnsAttributesAndTexts) {
    const Bytes der = OpenSslName();
    std::vector<uint64_t> buf;
    ASSERT_TRUE(DecodeObject(X509_NAME_STRUCT, der, buf)) << std::hex << GetLastError();
    auto* info = reinterpret_cast<CERT_NAME_INFO*>(buf.data());
    // Seven attributes were added, but OU joined the RDN of CN, so six RDNs come out and the one
    // at index 2 holds two attributes.
    ASSERT_EQ(6u, info->cRDN);
    ASSERT_EQ(2u, info->rgRDN[2].cRDNAttr);
    // One row for each attribute: its place, OID, string type and expected text in GBK, the ANSI
    // code page these tests count on.
    struct Row {
        DWORD rdn, attr;
        const char* oid;
        DWORD type;
        std::string gbk;
    } rows[] = {
        {0, 0, "2.5.4.6", CERT_RDN_PRINTABLE_STRING, "CN"},
        {1, 0, "2.5.4.10", CERT_RDN_UTF8_STRING, "Vort\xB2\xE2\xCA\xD4"},  // UTF-8 in, GBK out
        // DER sorts the SET: the shorter encoding of OU=x comes first.
        {2, 0, "2.5.4.11", CERT_RDN_PRINTABLE_STRING, "x"},
        {2, 1, "2.5.4.3", CERT_RDN_UTF8_STRING, "\xD5\xC5\xC8\xFD"},
        {3, 0, "2.5.4.10", CERT_RDN_BMP_STRING, "\xC0\xEE\xCB\xC4"},
        {4, 0, "1.2.840.113549.1.9.1", CERT_RDN_IA5_STRING, "a@b.cn"},
        {5, 0, "0.9.2342.19200300.100.1.25", CERT_RDN_IA5_STRING, "vort"},
    };
    for (const Row& r : rows) {
        const CERT_RDN_ATTR& a = info->rgRDN[r.rdn].rgRDNAttr[r.attr];
        EXPECT_STREQ(r.oid, a.pszObjId);
        // The type stays that of the encoding even where the value is handed out as UTF-16. Ansi
        // passes it on, so the conversion knows how to read the bytes.
        EXPECT_EQ(r.type, a.dwValueType) << r.oid;
        EXPECT_EQ(r.gbk, Ansi(a.dwValueType, a.Value)) << r.oid;
    }
    // UTF8String and BMPString values are handed out as UTF-16 characters.
    EXPECT_EQ(4u, info->rgRDN[2].rgRDNAttr[1].Value.cbData);
    // 张 is E5 BC A0 in UTF-8 and 0x5F20 in UTF-16. The two characters take the 4 bytes checked
    // above, where the encoding held 6.
    EXPECT_EQ(0x5F20, reinterpret_cast<const char16_t*>(info->rgRDN[2].rgRDNAttr[1].Value.pbData)[0]);
    // The first attribute in encoding order; none gives null.
    EXPECT_EQ(&info->rgRDN[1].rgRDNAttr[0], CertFindRDNAttr("2.5.4.10", info));
    EXPECT_EQ(nullptr, CertFindRDNAttr("2.5.4.7", info));
    // A text longer than the buffer is cut at its size - 1.
    char small[3] = {'\x7f', '\x7f', '\x7f'};
    const CERT_RDN_ATTR& mail = info->rgRDN[4].rgRDNAttr[0];
    EXPECT_EQ(3u, CertRDNValueToStrA(mail.dwValueType, const_cast<CERT_RDN_VALUE_BLOB*>(&mail.Value), small, 3));
    EXPECT_STREQ("a@", small);
    // The same names as CertNameToStr writes them.
    CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), const_cast<BYTE*>(der.data())};
    char text[256];
    CertNameToStrA(kEnc, &blob, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG, text,
                   sizeof text);
    // The reverse flag turns round the order of the RDNs but not the order within one: OU=x still
    // stands before CN, as in the encoding.
    EXPECT_STREQ("DC=vort, E=a@b.cn, O=\xC0\xEE\xCB\xC4, OU=x + CN=\xD5\xC5\xC8\xFD, O=Vort\xB2\xE2\xCA\xD4, C=CN", text);
}

// The broken encoding, the last-error code it must give, and a text that names the case when an
// expectation fails.
struct DamagedNameCase {
    const char* why;
    Bytes der;
    DWORD error;
};

// A name that does not decode gives no text at all: 0, the decoder's code, the buffer untouched.
TEST(CertDecodeTest, DamagedNameGivesTheDecodeCodeAndWritesNothing) {
    const Bytes good = OpenSslName();
    // The header still announces the full length, so the content ends three bytes before the
    // SEQUENCE does.
    Bytes cut(good.begin(), good.end() - 3);
    // The lengths agree with each other (6 holds 2 + 4, and 4 holds 2 + 2), so the wrong tag is
    // the one thing left to refuse.
    Bytes badInner = {0x30, 0x06, 0x31, 0x04, 0x02, 0x02, 0x01, 0x01};  // an INTEGER where an attribute goes
    // Again the lengths are consistent: 06 00 and 13 03 abc make 7, with its header 9, then 11
    // (0B). What is wrong is the object identifier without content.
    Bytes badOid = {0x30, 0x0B, 0x31, 0x09, 0x30, 0x07, 0x06, 0x00, 0x13, 0x03, 'a', 'b', 'c'};
    // Three codes are told apart: too few bytes for a header give EOD, a wrong outermost tag gives
    // BADTAG, and damage behind a good outermost tag gives CORRUPT.
    const DamagedNameCase cases[] = {
        {"no bytes", {}, static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
        {"one byte", {0x30}, static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
        {"a SET where the SEQUENCE goes", {0x31, 0x00}, static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
        {"cut three bytes short", cut, static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT)},
        {"trailing byte", [&] { Bytes b = good; b.push_back(0); return b; }(), static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT)},
        {"attribute not a SEQUENCE", badInner, static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT)},
        {"empty attribute type", badOid, static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT)},
    };
    for (const DamagedNameCase& c : cases) {
        CERT_NAME_BLOB blob{static_cast<DWORD>(c.der.size()), const_cast<BYTE*>(c.der.data())};
        for (DWORD form : {CERT_SIMPLE_NAME_STR, CERT_X500_NAME_STR}) {
            // The last error is cleared before each call, so that the code left by the call before
            // cannot satisfy the check.
            SetLastError(0);
            // A size query on a damaged name must fail as well. It returns 0, which no good name
            // gives, since even the empty name counts its terminating zero.
            EXPECT_EQ(0u, CertNameToStrA(kEnc, &blob, form, nullptr, 0)) << c.why;
            EXPECT_EQ(c.error, GetLastError()) << c.why;
            char text[64];
            // With a buffer full of 'Z', even a lone terminating zero at its start would be
            // noticed.
            std::memset(text, 'Z', sizeof text);
            SetLastError(0);
            EXPECT_EQ(0u, CertNameToStrA(kEnc, &blob, form, text, sizeof text)) << c.why;
            EXPECT_EQ(c.error, GetLastError()) << c.why;
            EXPECT_EQ('Z', text[0]) << c.why;
            WCHAR wide[8] = {0x5A, 0x5A};
            SetLastError(0);
            EXPECT_EQ(0u, CertNameToStrW(kEnc, &blob, form, wide, 8)) << c.why;
            EXPECT_EQ(c.error, GetLastError()) << c.why;
            EXPECT_EQ(0x5A, wide[0]) << c.why;
        }
    }
    // The empty name is a name: "" and success.
    Bytes empty = {0x30, 0x00};
    CERT_NAME_BLOB blob{2, empty.data()};
    char text[4] = "xy";
    // 1 is the terminating zero by itself. That is how success with an empty text differs from the
    // 0 of a failure.
    EXPECT_EQ(1u, CertNameToStrA(kEnc, &blob, CERT_X500_NAME_STR, text, sizeof text));
    EXPECT_STREQ("", text);
}

TEST(CertDecodeTest, SizeQueryAndShortBuffer) {
    const Bytes der = OpenSslName();
    DWORD n = 0;
    ASSERT_TRUE(CryptDecodeObject(kEnc, X509_NAME_STRUCT, der.data(), static_cast<DWORD>(der.size()), 0, nullptr, &n));
    std::vector<uint64_t> buf(n / 8 + 1, 0x5A5A5A5A5A5A5A5Aull);
    // One byte too few is the tightest case: the call must refuse it, report the full size in the
    // same variable and leave the first unit of the buffer as it was.
    DWORD small = n - 1;
    EXPECT_FALSE(CryptDecodeObject(kEnc, X509_NAME_STRUCT, der.data(), static_cast<DWORD>(der.size()), 0, buf.data(),
                                   &small));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(n, small);
    EXPECT_EQ(0x5A5A5A5A5A5A5A5Aull, buf[0]);
}

// Expected fields of one decoded constraint. Where hasPathLen is FALSE, pathLen is still compared
// and must be 0.
struct ConstraintCase {
    const char* why;
    LPCSTR type;
    Bytes der;
    BOOL ca;
    BOOL hasPathLen;
    DWORD pathLen;
};

TEST(CertDecodeTest, BasicConstraints) {
    // The first case reads as BOOLEAN FF (CA) and INTEGER 3. In the last one 00 80 is 128, as the
    // zero byte keeps the INTEGER positive; it has no BOOLEAN, so CA stays FALSE although a path
    // length is present.
    const ConstraintCase cases[] = {
        {"CA with a path length", X509_BASIC_CONSTRAINTS2, {0x30, 0x06, 0x01, 0x01, 0xFF, 0x02, 0x01, 0x03}, TRUE, TRUE, 3},
        {"empty sequence: not a CA", X509_BASIC_CONSTRAINTS2, {0x30, 0x00}, FALSE, FALSE, 0},
        {"found by OID text", szOID_BASIC_CONSTRAINTS2, {0x30, 0x03, 0x01, 0x01, 0xFF}, TRUE, FALSE, 0},
        {"path length with a leading zero byte", X509_BASIC_CONSTRAINTS2, {0x30, 0x04, 0x02, 0x02, 0x00, 0x80}, FALSE,
         TRUE, 128},
    };
    for (const auto& c : cases) {
        std::vector<uint64_t> buf;
        ASSERT_TRUE(DecodeObject(c.type, c.der, buf)) << c.why;
        auto* v = reinterpret_cast<CERT_BASIC_CONSTRAINTS2_INFO*>(buf.data());
        EXPECT_EQ(c.ca, v->fCA) << c.why;
        EXPECT_EQ(c.hasPathLen, v->fPathLenConstraint) << c.why;
        EXPECT_EQ(c.pathLen, v->dwPathLenConstraint) << c.why;
    }
    // The older extension: subject-type bits (CA), a path length and one subtree (a Name).
    const Bytes name = OpenSslName();
    // Wraps content in a tag and a minimal length: one length byte below 128, else 81 and one
    // byte. That reaches up to 255 bytes of content, which the assertion on the name's size below
    // secures.
    auto der1 = [](uint8_t tag, const Bytes& content) {
        Bytes out{tag};
        if (content.size() >= 0x80) out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(content.size()));
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    // A name of 199 bytes becomes a subtree list of 202 and, with the 7 bytes before it, content
    // of 209, which still fits one length byte in der1.
    ASSERT_LT(name.size(), 200u);
    // BIT STRING 07 80 has seven unused bits and the top bit set, which is the CA subject type;
    // INTEGER 2 after it is the path length.
    Bytes old = {0x03, 0x02, 0x07, 0x80, 0x02, 0x01, 0x02};
    const Bytes subtrees = der1(0x30, name);
    old.insert(old.end(), subtrees.begin(), subtrees.end());
    const Bytes der = der1(0x30, old);
    std::vector<uint64_t> buf;
    ASSERT_TRUE(DecodeObject(X509_BASIC_CONSTRAINTS, der, buf)) << std::hex << GetLastError();
    auto* v = reinterpret_cast<CERT_BASIC_CONSTRAINTS_INFO*>(buf.data());
    ASSERT_EQ(1u, v->SubjectType.cbData);
    EXPECT_EQ(CERT_CA_SUBJECT_FLAG, v->SubjectType.pbData[0]);
    EXPECT_EQ(7u, v->SubjectType.cUnusedBits);
    EXPECT_TRUE(v->fPathLenConstraint);
    EXPECT_EQ(2u, v->dwPathLenConstraint);
    ASSERT_EQ(1u, v->cSubtreesConstraint);
    // A subtree is handed out as the complete encoding of its Name, header included, so it equals
    // the bytes that went in.
    EXPECT_EQ(name, Bytes(v->rgSubtreesConstraint[0].pbData,
                          v->rgSubtreesConstraint[0].pbData + v->rgSubtreesConstraint[0].cbData));
}

// Every truncation and a set of byte changes of valid encodings: a failure carries a
// CRYPT_E_ASN1_* code and the output stays as it was; nothing is read past the input.
TEST(CertDecodeTest, DamagedEncodingsFailWithoutWriting) {
    Bytes name = OpenSslName();
    struct Input {
        LPCSTR type;
        Bytes der;
    } inputs[] = {
        {X509_NAME_STRUCT, name},
        {X509_BASIC_CONSTRAINTS2, {0x30, 0x06, 0x01, 0x01, 0xFF, 0x02, 0x01, 0x03}},
        {X509_BASIC_CONSTRAINTS, {0x30, 0x07, 0x03, 0x02, 0x07, 0x80, 0x02, 0x01, 0x03}},
    };
    // Success is allowed here, because a changed byte can still leave a valid encoding. Only a
    // failed decode is judged, by its code and by the untouched output.
    auto check = [](LPCSTR type, const Bytes& der, const char* what, size_t at) {
        std::vector<uint64_t> buf(512, 0x5A5A5A5A5A5A5A5Aull);
        // 4096 bytes of room, so that a failure comes from the encoding. A short buffer would give
        // ERROR_MORE_DATA, which does not pass the mask below.
        DWORD n = static_cast<DWORD>(buf.size() * 8);
        // A heap copy of exactly the input's length, so that the sanitizer sees any over-read.
        std::unique_ptr<BYTE[]> in(new BYTE[der.size() + 1]);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // 0 bytes.
        if (!der.empty()) std::memcpy(in.get(), der.data(), der.size());
        if (!CryptDecodeObject(kEnc, type, in.get(), static_cast<DWORD>(der.size()), 0, buf.data(), &n)) {
            DWORD err = GetLastError();
            // The mask leaves the low byte free, so any code from 0x80093100 to 0x800931FF passes.
            EXPECT_EQ(0x80093100u, err & 0xFFFFFF00u) << what << " " << at << " " << std::hex << err;
            // ASSERT leaves just this lambda at the first changed unit; the loops that call it go
            // on with the next input.
            for (uint64_t w : buf) ASSERT_EQ(0x5A5A5A5A5A5A5A5Aull, w) << what << " " << at;
        }
    };
    for (const Input& in : inputs) {
        for (size_t cut = 0; cut < in.der.size(); ++cut) {
            std::vector<uint64_t> buf(512, 0x5A5A5A5A5A5A5A5Aull);
            DWORD n = static_cast<DWORD>(buf.size() * 8);
            Bytes part(in.der.begin(), in.der.begin() + static_cast<long>(cut));
            // check would let a successful decode pass, so the refusal of each proper prefix is
            // expected here first.
            EXPECT_FALSE(CryptDecodeObject(kEnc, in.type, part.data(), static_cast<DWORD>(part.size()), 0, buf.data(),
                                           &n))
                << "truncated at " << cut;
            check(in.type, part, "truncated", cut);
        }
        for (size_t i = 0; i < in.der.size(); ++i)
            for (uint8_t x : {0x01, 0x80, 0xFF}) {
                Bytes m = in.der;
                // The three masks flip the lowest bit, the highest bit and the whole byte, which
                // turns tags, lengths and contents into near and far neighbours.
                m[i] ^= x;
                check(in.type, m, "changed", i);
            }
    }
    // A path length that does not fit 32 bits, a negative one, and bytes after the sequence.
    std::vector<uint64_t> buf(16, 0);
    DWORD n = static_cast<DWORD>(buf.size() * 8);
    // The INTEGER 01 00 00 00 00 is 4294967296, one more than a DWORD can hold.
    Bytes big = {0x30, 0x07, 0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00};
    EXPECT_FALSE(CryptDecodeObject(kEnc, X509_BASIC_CONSTRAINTS2, big.data(), 9, 0, buf.data(), &n));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_ASN1_LARGE), GetLastError());
    // FF is -1 in a one-byte INTEGER. A negative path length counts as corrupt, not as too large.
    Bytes negative = {0x30, 0x03, 0x02, 0x01, 0xFF};
    EXPECT_FALSE(CryptDecodeObject(kEnc, X509_BASIC_CONSTRAINTS2, negative.data(), 5, 0, buf.data(), &n));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT), GetLastError());
    // The empty SEQUENCE is complete after two bytes; the third belongs to nothing.
    Bytes trailing = {0x30, 0x00, 0x00};
    EXPECT_FALSE(CryptDecodeObject(kEnc, X509_BASIC_CONSTRAINTS2, trailing.data(), 3, 0, buf.data(), &n));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT), GetLastError());
}

class CertInfoTest : public vort::test::MachineRootTest {};

TEST_F(CertInfoTest, KeyUsageAndExtensionsOfTestPkiCertificates) {
    const TestPki& pki = TestPki::Get();
    // Expected first byte of the key usage: C0 is digital signature and non-repudiation, 30 is key
    // and data encipherment, 06 is certificate and CRL signing. The last row stands for a
    // certificate without the extension.
    struct Row {
        const vort::test::PkiEntity* e;
        BOOL has;
        BYTE usage;
    } rows[] = {{&pki.sign, TRUE, 0xC0}, {&pki.enc, TRUE, 0x30}, {&pki.root, TRUE, 0x06}, {&pki.noKeyUsage, FALSE, 0}};
    for (const Row& r : rows) {
        PCCERT_CONTEXT c =
            CertCreateCertificateContext(X509_ASN_ENCODING, r.e->der.data(), static_cast<DWORD>(r.e->der.size()));
        ASSERT_NE(nullptr, c);
        BYTE usage[2] = {0xEE, 0xEE};
        // A value other than 0 is set beforehand, because a missing extension is reported as FALSE
        // with last error 0; without this the check below would prove nothing.
        SetLastError(5);
        EXPECT_EQ(r.has, CertGetIntendedKeyUsage(kEnc, c->pCertInfo, usage, 2)) << r.e->label;
        if (r.has) {
            EXPECT_EQ(r.usage, usage[0]) << r.e->label;
            EXPECT_EQ(0, usage[1]) << r.e->label;  // zero-filled behind the bits
        } else {
            EXPECT_EQ(0u, GetLastError());
        }
        // The extension found by OID is the one OpenSSL reports at the same position.
        const unsigned char* p = r.e->der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(r.e->der.size()));
        // OpenSSL's index of the extension is used as an index into rgExtension, so both sides
        // have to keep the order of the certificate.
        int pos = X509_get_ext_by_NID(x, NID_subject_key_identifier, -1);
        PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, c->pCertInfo->cExtension,
                                                c->pCertInfo->rgExtension);
        ASSERT_NE(nullptr, ext);
        // Compares addresses: the result is the element of the caller's array, not a copy, and
        // needs no release of its own.
        EXPECT_EQ(&c->pCertInfo->rgExtension[pos], ext);
        X509_free(x);
        EXPECT_EQ(nullptr, CertFindExtension("1.2.3.4", c->pCertInfo->cExtension, c->pCertInfo->rgExtension));
        EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());
        CertFreeCertificateContext(c);
    }
}

TEST_F(CertInfoTest, KeysetTypeTellsUserFromMachineKeySets) {
    // The same value serves as flag for the acquire call and as expected answer: 0 for a user key
    // set, CRYPT_MACHINE_KEYSET for a machine one.
    for (DWORD machine : {0u, static_cast<DWORD>(CRYPT_MACHINE_KEYSET)}) {
        HCRYPTPROV prov = 0;
        // Both rounds create a key set of the same name. CRYPT_NEWKEYSET refuses a name that is
        // taken, so the second round also needs user and machine key sets to be kept apart.
        ASSERT_TRUE(CryptAcquireContextA(&prov, "keyset-type", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET | machine))
            << std::hex << GetLastError();
        // Starts at a value that is neither answer, so that the 0 of the user round must have been
        // written by the call.
        DWORD type = 0xFFFF, n = sizeof type;
        ASSERT_TRUE(CryptGetProvParam(prov, PP_KEYSET_TYPE, reinterpret_cast<BYTE*>(&type), &n, 0));
        EXPECT_EQ(machine, type);
        EXPECT_EQ(4u, n);
        CryptReleaseContext(prov, 0);
    }
}

}  // namespace
