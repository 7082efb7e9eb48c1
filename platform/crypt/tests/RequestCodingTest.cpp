// Name strings to names, the request coders of CryptEncodeObject(Ex), signing a request with a
// container's key, the user's consent before "ROOT" changes, PFX export and container names in
// the ANSI code page; every encoding is read back with OpenSSL.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "vort/ui/UiService.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Checks certificate encoding, request signing and certificate store behaviour, mostly by handing
// the bytes produced to OpenSSL as an independent reader. Names and structures pass through two
// small wrappers that size, fill and return a buffer, with an empty buffer meaning a refusal.
// Their output then feeds the larger cases: a name becomes the subject of a request, the request
// is signed, and OpenSSL verifies it. The coder tests need no stored state, while the tests of
// containers and stores run on a machine root fixture. Store changes there depend on a scripted
// answer to the consent dialog, which holds for the scope that sets it.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Returns the encoded name, or empty bytes when the text is refused. The error and its position
// come from the sizing call, and both outputs stay untouched on success. The position points into
// the caller's own text, so it can be compared with an address in that text.
Bytes NameOf(const char16_t* text, DWORD type, DWORD* err = nullptr, const char16_t** where = nullptr) {
    DWORD n = 0;
    LPCWSTR error = nullptr;
    if (!CertStrToNameW(kEnc, reinterpret_cast<LPCWSTR>(text), type, nullptr, nullptr, &n, &error)) {
        if (err) *err = GetLastError();
        if (where) *where = reinterpret_cast<const char16_t*>(error);
        return {};
    }
    Bytes out(n);
    EXPECT_TRUE(CertStrToNameW(kEnc, reinterpret_cast<LPCWSTR>(text), type, nullptr, out.data(), &n, nullptr));
    // The second call may have used less than the size first reported, so the buffer is cut to
    // what was written.
    out.resize(n);
    return out;
}

// "nid:type:utf8" per entry and "+" between values of one RDN, as OpenSSL reads the name.
std::string Describe(const Bytes& der) {
    const unsigned char* p = der.data();
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
    // d2i moves p past what it read. Anything left over means the encoding is more than one name,
    // and counts as unreadable too.
    if (!name || p != der.data() + der.size()) return "unreadable";
    std::string out;
    // Set indexes start at 0, so -1 matches none of them.
    int lastSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        // Entries with the same set index belong to one RDN and are joined by "+"; a new index
        // starts a new RDN after ",".
        if (!out.empty()) out += X509_NAME_ENTRY_set(e) == lastSet ? "+" : ",";
        lastSet = X509_NAME_ENTRY_set(e);
        unsigned char* utf8 = nullptr;
        // Converts whatever string type the entry has, so a BMPString and a UTF8String of the same
        // text read alike here and differ in the printed type number alone. OpenSSL allocates the
        // result, which is freed below.
        int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
        char oid[64];
        // The last argument asks for dotted numbers even where OpenSSL knows a short name.
        OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(e), 1);
        out += std::string(oid) + ":" + std::to_string(ASN1_STRING_type(X509_NAME_ENTRY_get_data(e))) + ":" +
               std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
        OPENSSL_free(utf8);
    }
    X509_NAME_free(name);
    return out;
}

TEST(CertStrToName, ItemsKeysAndValueTypes) {
    struct Case {
        const char16_t* text;
        DWORD type;
        std::string expected;
        const char* why;
    };
    const DWORD kEnroll = 0x36000002;  // OID names, reversed, "," only, no quoting, no "+"
    const DWORD kUtf8Enroll = 0x02040002;  // OID names, reversed, UTF8String for what is not printable
    const Case cases[] = {
        {u"2.5.4.3=张三,2.5.4.10=测试单位,2.5.4.6=CN", kEnroll,
         "2.5.4.6:19:CN,2.5.4.10:30:测试单位,2.5.4.3:30:张三", "reversed; Chinese as BMPString"},
        {u"CN=a b,O=x", CERT_OID_NAME_STR, "2.5.4.3:19:a b,2.5.4.10:19:x", "in text order, short names"},
        {u"E=a@b.c,DC=com,CN=x", CERT_X500_NAME_STR, "1.2.840.113549.1.9.1:22:a@b.c,0.9.2342.19200300.100.1.25:22:com,2.5.4.3:19:x",
         "E and DC as IA5String"},
        {u"CN=under_score", CERT_OID_NAME_STR, "2.5.4.3:30:under_score", "not printable: BMPString"},
        {u"CN=a+O=b;OU=c", CERT_OID_NAME_STR, "2.5.4.3:19:a+2.5.4.10:19:b,2.5.4.11:19:c", "'+' joins, ';' separates"},
        {u"CN=a+b;c", kEnroll, "2.5.4.3:30:a+b;c", "no plus, comma only: the rest is the value (';' is not printable)"},
        {u"CN=\"x, y\"", CERT_OID_NAME_STR, "2.5.4.3:19:x, y", "quoted value"},
        {u"CN=\"x, y\"", kEnroll, "2.5.4.3:19:y\"", "no quoting: the comma ends the value"},
        {u"OID.2.5.4.3=oid , 2.5.4.11 = spaced ", CERT_OID_NAME_STR, "2.5.4.3:19:oid,2.5.4.11:19:spaced",
         "OID prefix and spaces around"},
        {u"2.5.4.6=CN,2.5.4.10=测试单位,2.5.4.3=张三+2.5.4.5=42", kUtf8Enroll,
         "2.5.4.5:19:42+2.5.4.3:12:张三,2.5.4.10:12:测试单位,2.5.4.6:19:CN",
         "UTF-8 flag: Chinese as UTF8String; '+' keeps one RDN (values in DER order) while the RDNs reverse"},
        {u"E=a@b.c,CN=x_y", kUtf8Enroll, "2.5.4.3:12:x_y,1.2.840.113549.1.9.1:22:a@b.c",
         "UTF-8 flag: E stays IA5String, a non-printable ASCII value becomes UTF8String"},
    };
    for (const Case& c : cases) {
        DWORD err = 0;
        Bytes der = NameOf(c.text, c.type, &err);
        // The wording of why selects this branch, so changing that text in the table changes what
        // is checked. The row is expected to be refused and its expected column is not compared.
        if (std::string(c.why).find("no quoting") != std::string::npos) {
            // "CN=\"x" then " y\"" without a key: not a name.
            EXPECT_TRUE(der.empty()) << c.why;
            EXPECT_EQ(err, static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING)) << c.why;
            continue;
        }
        EXPECT_EQ(Describe(der), c.expected) << c.why;
    }
    // at is the index in UTF-16 units where the reported error position must lie. It is the start
    // of the faulty item, not the faulty character: in "CN=a,XX=b" the second item starts at 5,
    // and in the E= row the bad character is at 2 while the position is 0.
    struct Bad {
        const char16_t* text;
        DWORD err;
        size_t at;
        const char* why;
    };
    const Bad bad[] = {
        {u"CN=a,XX=b", static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING), 5, "unknown key"},
        {u"CN=a,novalue", static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING), 5, "no '='"},
        {u"E=张@b", static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING), 0, "E must be IA5"},
        {u"CN=\"open", static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING), 0, "unterminated quote"},
    };
    for (const Bad& b : bad) {
        DWORD err = 0;
        // Starts as null, so a call that fails without reporting a position does not pass the
        // address check below.
        const char16_t* where = nullptr;
        EXPECT_TRUE(NameOf(b.text, CERT_OID_NAME_STR, &err, &where).empty()) << b.why;
        EXPECT_EQ(err, b.err) << b.why;
        EXPECT_EQ(where, b.text + b.at) << b.why;
    }
}

// Empty bytes mean that the coder refused the value, already at the sizing call. No other API call
// follows in that case, so the caller can still read the reason with GetLastError.
Bytes Encode(LPCSTR type, const void* info) {
    DWORD n = 0;
    if (!CryptEncodeObject(kEnc, type, info, nullptr, &n)) return {};
    Bytes out(n);
    EXPECT_TRUE(CryptEncodeObject(kEnc, type, info, out.data(), &n));
    return out;
}

TEST(RequestCoders, ValuesAsOpenSslEncodesThem) {
    // Integers: two's complement, least significant byte first.
    struct IntCase {
        Bytes le;
        long value;
    };
    // The top bit of the last byte is the sign: {0x80} is -128, and the extra zero byte in {0x80,
    // 0x00} makes it 128. Surplus bytes have to disappear in DER: {0xFF, 0xFF} becomes 02 01 FF,
    // and 0x1234 with two zero bytes behind it becomes 02 02 12 34.
    const IntCase ints[] = {{{0x01}, 1}, {{0x80, 0x00}, 128}, {{0x80}, -128}, {{0xFF, 0xFF}, -1},
                            {{0x00, 0x00, 0x00}, 0}, {{0x34, 0x12, 0x00, 0x00}, 0x1234}};
    for (const IntCase& c : ints) {
        // The blob needs a pointer to writable bytes and the table is const, hence the copy.
        Bytes le = c.le;
        CRYPT_INTEGER_BLOB blob{static_cast<DWORD>(le.size()), le.data()};
        ASN1_INTEGER* ref = ASN1_INTEGER_new();
        ASN1_INTEGER_set(ref, c.value);
        // Null makes OpenSSL allocate the buffer, which then has to be freed with OPENSSL_free.
        unsigned char* der = nullptr;
        int n = i2d_ASN1_INTEGER(ref, &der);
        EXPECT_EQ(Encode(X509_MULTI_BYTE_INTEGER, &blob), Bytes(der, der + n)) << c.value;
        OPENSSL_free(der);
        ASN1_INTEGER_free(ref);
    }
    BYTE bits[] = {0xA0};
    // 0xA0 is 10100000, and with 5 unused bits the value is the three bits 101. In the encoding
    // the length 2 covers the count of unused bits and the one data byte.
    CRYPT_BIT_BLOB bitBlob{1, bits, 5};
    EXPECT_EQ(Encode(X509_BITS, &bitBlob), (Bytes{0x03, 0x02, 0x05, 0xA0}));
    // A byte has at most 7 unused bits, so 8 must be refused and not written out.
    bitBlob.cUnusedBits = 8;
    EXPECT_TRUE(Encode(X509_BITS, &bitBlob).empty());

    // An INTEGER of 3 bytes and a NULL of 2. The coder puts them behind a SEQUENCE header
    // unchanged, so the length is 3 + 2 = 5.
    BYTE a[] = {0x02, 0x01, 0x05}, b[] = {0x05, 0x00};
    CRYPT_DER_BLOB items[] = {{3, a}, {2, b}};
    CRYPT_SEQUENCE_OF_ANY seq{2, items};
    EXPECT_EQ(Encode(X509_SEQUENCE_OF_ANY, &seq), (Bytes{0x30, 0x05, 0x02, 0x01, 0x05, 0x05, 0x00}));
    // The header announces 5 content bytes and 1 follows.
    BYTE broken[] = {0x02, 0x05, 0x01};
    CRYPT_DER_BLOB bad[] = {{3, broken}};
    CRYPT_SEQUENCE_OF_ANY badSeq{1, bad};
    EXPECT_TRUE(Encode(X509_SEQUENCE_OF_ANY, &badSeq).empty()) << "an item that is not one DER element";

    std::u16string text = u"模板";
    // A byte count of 0 tells the coder to take the text up to its closing zero. The two
    // characters, U+6A21 and U+677F, come out in big-endian order as BMPString requires.
    CERT_NAME_VALUE value{CERT_RDN_BMP_STRING, {0, reinterpret_cast<BYTE*>(text.data())}};
    EXPECT_EQ(Encode(X509_UNICODE_NAME_VALUE, &value), (Bytes{0x1E, 0x04, 0x6A, 0x21, 0x67, 0x7F}));
    // The same text under a type whose character set has no Chinese characters; the coder must
    // report that instead of replacing them.
    value.dwValueType = CERT_RDN_PRINTABLE_STRING;
    EXPECT_TRUE(Encode(X509_UNICODE_NAME_VALUE, &value).empty());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_PRINTABLE_STRING));

    // Extensions: read back by OpenSSL, critical flag and value kept.
    char oid1[] = "2.5.29.15", oid2[] = "1.3.6.1.4.1.311.20.2";
    BYTE usage[] = {0x03, 0x02, 0x05, 0xA0};
    // Both extensions carry the same value, itself a complete DER element, and differ in
    // identifier and critical flag.
    CERT_EXTENSION ext[] = {{oid1, TRUE, {4, usage}}, {oid2, FALSE, {4, usage}}};
    CERT_EXTENSIONS exts{2, ext};
    Bytes der = Encode(X509_EXTENSIONS_STRUCT, &exts);
    const unsigned char* p = der.data();
    X509_EXTENSIONS* read = d2i_X509_EXTENSIONS(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(read, nullptr);
    // Has to stop the test on a mismatch, as the next two checks take elements 0 and 1.
    ASSERT_EQ(sk_X509_EXTENSION_num(read), 2);
    EXPECT_EQ(X509_EXTENSION_get_critical(sk_X509_EXTENSION_value(read, 0)), 1);
    EXPECT_EQ(X509_EXTENSION_get_critical(sk_X509_EXTENSION_value(read, 1)), 0);
    sk_X509_EXTENSION_pop_free(read, X509_EXTENSION_free);

    // The Ex form hands out a LocalAlloc block.
    BYTE* block = nullptr;
    DWORD n = 0;
    // With CRYPT_ENCODE_ALLOC_FLAG the output argument is the address of a pointer and n is purely
    // an output. The content must equal what the two-call form gave above.
    ASSERT_TRUE(CryptEncodeObjectEx(kEnc, X509_EXTENSIONS_STRUCT, &exts, CRYPT_ENCODE_ALLOC_FLAG, nullptr, &block, &n));
    EXPECT_EQ(Bytes(block, block + n), der);
    LocalFree(block);
    // A structure type may be a small integer passed in place of the string pointer. This one has
    // no coder, and the lookup must say so without reading it as text.
    EXPECT_FALSE(CryptEncodeObjectEx(kEnc, reinterpret_cast<LPCSTR>(uintptr_t{3}), &exts, CRYPT_ENCODE_ALLOC_FLAG, nullptr,
                                     &block, &n));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "no coder for the type";
}

// An SM2 request as the SM2 enrollment builds it from the coders: the subject from CertStrToNameW
// (UTF-8 flag), certificationRequestInfo with an id-ecPublicKey key on the SM2 curve, the
// signature algorithm and the signature wrapped by X509_SEQUENCE_OF_ANY and X509_BITS, and the three
// concatenated parts as the one value of the outer X509_SEQUENCE_OF_ANY. OpenSSL signs (SM2 with
// SM3, default user ID) and checks the result.
TEST(RequestCoders, Sm2RequestFromTheCodersVerifiesWithOpenSsl) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(key, nullptr);
    // An uncompressed point on a 256-bit curve: one lead byte and two coordinates of 32 bytes, 65
    // in all.
    Bytes point(65);
    size_t pointLen = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &pointLen), 1);
    ASSERT_EQ(pointLen, 65u);

    Bytes name = NameOf(u"2.5.4.6=CN,2.5.4.10=测试单位,2.5.4.3=张三", 0x02040002);
    ASSERT_FALSE(name.empty());
    BYTE curve[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
    // The zeroed struct stands for version 0 and no attributes, so just the subject and the key
    // are filled in. It holds pointers to name, curve and point, which must stay alive until it
    // has been encoded.
    CERT_REQUEST_INFO info{};
    info.Subject = {static_cast<DWORD>(name.size()), name.data()};
    info.SubjectPublicKeyInfo.Algorithm = {const_cast<char*>("1.2.840.10045.2.1"), {sizeof curve, curve}};
    info.SubjectPublicKeyInfo.PublicKey = {65, point.data(), 0};
    // Encoded once; these exact bytes are both signed and placed in the request. The signature
    // holds for the bytes, not for the fields.
    Bytes tbs = Encode(X509_CERT_REQUEST_TO_BE_SIGNED, &info);
    ASSERT_FALSE(tbs.empty());

    BYTE sm2sm3[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x75};
    CRYPT_DER_BLOB algItem{sizeof sm2sm3, sm2sm3};
    // The identifier is a sequence of the OID alone, with no parameters. Its 10 bytes give the
    // header 30 0A.
    CRYPT_SEQUENCE_OF_ANY algSeq{1, &algItem};
    Bytes alg = Encode(X509_SEQUENCE_OF_ANY, &algSeq);
    EXPECT_EQ(alg, (Bytes{0x30, 0x0A, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x75}));

    // SM2 mixes this ID into the digest, so the verifying side below has to set the same 16 bytes
    // or the check fails.
    static const char kId[] = "1234567812345678";
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    // Set before the signing starts, because the ID enters the digest ahead of the message.
    ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx, kId, 16), 1);
    // The digest context borrows pctx and does not own it, so both are freed separately, the
    // borrower first.
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key), 1);
    size_t sigLen = 0;
    // Without a buffer this gives the largest possible size. The second call sets the real length,
    // which can be smaller because the signature is DER with integers of varying size, hence the
    // resize.
    ASSERT_EQ(EVP_DigestSign(md, nullptr, &sigLen, tbs.data(), tbs.size()), 1);
    Bytes sig(sigLen);
    ASSERT_EQ(EVP_DigestSign(md, sig.data(), &sigLen, tbs.data(), tbs.size()), 1);
    sig.resize(sigLen);
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    CRYPT_BIT_BLOB sigBits{static_cast<DWORD>(sig.size()), sig.data(), 0};
    Bytes sigDer = Encode(X509_BITS, &sigBits);

    // The order is fixed by the request format: signed part, algorithm, signature.
    Bytes parts = tbs;
    parts.insert(parts.end(), alg.begin(), alg.end());
    parts.insert(parts.end(), sigDer.begin(), sigDer.end());
    // One item may hold several complete elements in a row; the outer coder then adds the single
    // SEQUENCE header around the three.
    CRYPT_DER_BLOB whole{static_cast<DWORD>(parts.size()), parts.data()};
    CRYPT_SEQUENCE_OF_ANY outer{1, &whole};
    Bytes der = Encode(X509_SEQUENCE_OF_ANY, &outer);
    ASSERT_FALSE(der.empty());

    const unsigned char* p = der.data();
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(req, nullptr);
    // OpenSSL must have consumed the whole encoding, with nothing left behind the request.
    EXPECT_EQ(p, der.data() + der.size());
    // Version 0 is how the first version is written in the encoding.
    EXPECT_EQ(X509_REQ_get_version(req), 0);
    ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kId), 16);
    // The request takes over id, which is why it is not freed here.
    X509_REQ_set0_distinguishing_id(req, id);
    // A borrowed pointer that goes away with the request, so it is not freed.
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(X509_REQ_verify(req, pub), 1);
    EXPECT_EQ(Describe(name), "2.5.4.3:12:张三,2.5.4.10:12:测试单位,2.5.4.6:19:CN");
    X509_REQ_free(req);
    EVP_PKEY_free(key);

    // The outer value must still be made of complete elements.
    parts.pop_back();
    whole.cbData = static_cast<DWORD>(parts.size());
    EXPECT_TRUE(Encode(X509_SEQUENCE_OF_ANY, &outer).empty()) << "a cut last element";
}

// Adds nothing to its base; it gives the tests that need a key container their own suite on the
// machine root.
class RequestSigning : public vort::test::MachineRootTest {};

TEST_F(RequestSigning, SignedRequestVerifiesWithOpenSsl) {
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "sign-req", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    // The upper 16 bits are the key length, 0x0400 = 1024 bits. The lower half is 0, so the
    // private key is not exportable, and signing has to work all the same.
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0x04000000, &key));
    DWORD n = 0;
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_SIGNATURE, kEnc, nullptr, &n));
    // Holds the key info struct together with the data its pointers refer to. The assignment to
    // info below copies the struct with those pointers, so this buffer has to live until the last
    // signing call.
    Bytes spki(n);
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_SIGNATURE, kEnc, reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(spki.data()), &n));
    Bytes name = NameOf(u"CN=signer", CERT_X500_NAME_STR);
    CERT_REQUEST_INFO info{};
    info.Subject = {static_cast<DWORD>(name.size()), name.data()};
    info.SubjectPublicKeyInfo = *reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(spki.data());
    // One key signs the same request with three hash algorithms. The algorithm is chosen by the
    // signature OID alone, and its parameters are left empty.
    for (const char* oid : {szOID_RSA_SHA1RSA, szOID_RSA_SHA256RSA, szOID_RSA_MD5RSA}) {
        CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<char*>(oid), {0, nullptr}};
        DWORD size = 0;
        // The first call gives the size and the second encodes and signs into the buffer.
        ASSERT_TRUE(CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, kEnc, X509_CERT_REQUEST_TO_BE_SIGNED, &info, &alg,
                                                  nullptr, nullptr, &size));
        Bytes der(size);
        ASSERT_TRUE(CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, kEnc, X509_CERT_REQUEST_TO_BE_SIGNED, &info, &alg,
                                                  nullptr, der.data(), &size));
        const unsigned char* p = der.data();
        X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(size));
        ASSERT_NE(req, nullptr) << oid;
        // Verifies with the key found in the request itself, so it proves both that the public key
        // was carried over correctly and that the matching private key signed.
        EXPECT_EQ(X509_REQ_verify(req, X509_REQ_get0_pubkey(req)), 1) << oid;
        X509_REQ_free(req);
    }
    // An ECDSA signature OID, which does not go with the container's RSA key. It must be refused
    // already when the size is asked for.
    CRYPT_ALGORITHM_IDENTIFIER unknown{const_cast<char*>("1.2.840.10045.4.3.2"), {0, nullptr}};
    DWORD size = 0;
    EXPECT_FALSE(CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, kEnc, X509_CERT_REQUEST_TO_BE_SIGNED, &info, &unknown,
                                               nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
    EXPECT_FALSE(CryptSignAndEncodeCertificate(prov, AT_KEYEXCHANGE, kEnc, X509_CERT_REQUEST_TO_BE_SIGNED, &info,
                                               const_cast<PCRYPT_ALGORITHM_IDENTIFIER>(&unknown), nullptr, nullptr, &size));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
}

// Gives the store tests access to the shared test certificates and to two helpers that open and
// close the system store on each call. Because no store handle is kept between calls, each count
// reads what was really stored and not the view of an earlier handle.
class RootStoreConsentTest : public vort::test::MachineRootTest {
protected:
    const vort::test::TestPki& pki = vort::test::TestPki::Get();
    BOOL Add(const Bytes& der, DWORD disposition, const char* store = "Root") {
        HCERTSTORE s = CertOpenSystemStoreA(0, store);
        BOOL ok = CertAddEncodedCertificateToStore(s, kEnc, der.data(), static_cast<DWORD>(der.size()), disposition, nullptr);
        // Closing the store may change the last error, so the result of the add is saved first and
        // put back for the caller's check.
        DWORD err = GetLastError();
        CertCloseStore(s, 0);
        SetLastError(err);
        return ok;
    }
    static size_t Count(const char* store) {
        HCERTSTORE s = CertOpenSystemStoreA(0, store);
        size_t n = 0;
        // Each enumeration call frees the context passed in, so a loop that runs to the end leaves
        // none to free.
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr); c; c = CertEnumCertificatesInStore(s, c)) ++n;
        CertCloseStore(s, 0);
        return n;
    }
};

TEST_F(RootStoreConsentTest, ChangesOfRootAskTheUserFirst) {
    {
        // The scope ends with the block, so its scripted answers do not reach the steps that
        // follow.
        vort::ui::ScriptedUiScope ui;  // nobody answers: as a headless run
        EXPECT_FALSE(Add(pki.root.der, CERT_STORE_ADD_NEW));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANCELLED));
        ui.AnswerButton(IDNO);
        EXPECT_FALSE(Add(pki.root.der, CERT_STORE_ADD_NEW));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANCELLED));
        // One dialog per attempt: a refusal is not remembered, and the next try asks again.
        ASSERT_EQ(ui.Shown().size(), 2u);
        const vort::ui::DialogRequest asked = ui.Shown()[0];
        EXPECT_EQ(asked.kind, vort::ui::kMessageBox);
        // MB_DEFBUTTON2 makes No the default, so pressing Enter without reading does not add a
        // root.
        EXPECT_EQ(asked.flags, static_cast<uint32_t>(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2));
        EXPECT_EQ(asked.Field("change"), "add");
        EXPECT_NE(asked.text.find("Vort Test Root CA"), std::string::npos) << asked.text;
    }
    EXPECT_EQ(Count("ROOT"), 0u);
    EXPECT_TRUE(Add(pki.intermediate.der, CERT_STORE_ADD_NEW, "CA")) << "other stores do not ask";
    {
        vort::test::RootStoreConsent yes;
        EXPECT_TRUE(Add(pki.root.der, CERT_STORE_ADD_NEW));
        // The duplicate is found before the user is asked, which the count of 1 below confirms.
        EXPECT_FALSE(Add(pki.root.der, CERT_STORE_ADD_NEW));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_EXISTS));
        EXPECT_EQ(yes.asked(), 1u) << "an existing certificate is not asked about";
    }
    // Deleting asks too; refused, the certificate stays and the context is freed all the same.
    HCERTSTORE s = CertOpenSystemStoreA(0, "ROOT");
    // This reference is kept through the refused deletion and used up by the accepted one.
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
    ASSERT_NE(c, nullptr);
    {
        vort::ui::ScriptedUiScope ui;
        ui.AnswerButton(IDNO);
        // The call frees the context it is given even when it fails. The duplicate supplies a
        // reference to lose, so c stays valid for the second attempt.
        EXPECT_FALSE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c)));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANCELLED));
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].Field("change"), "delete");
    }
    EXPECT_EQ(Count("ROOT"), 1u);
    {
        vort::test::RootStoreConsent yes(1);
        // Passes c itself, which the call frees; freeing it again afterwards would release it
        // twice.
        EXPECT_TRUE(CertDeleteCertificateFromStore(c));
    }
    CertCloseStore(s, 0);
    EXPECT_EQ(Count("ROOT"), 0u);
}

TEST_F(RootStoreConsentTest, PfxExportLeavesOutOrReportsKeysThatCannotBeExported) {
    PCCERT_CONTEXT exportable = vort::test::InstallInMy(pki.enc, "pfx-enc", AT_KEYEXCHANGE);
    ASSERT_NE(exportable, nullptr);
    // The second key is imported without CRYPT_EXPORTABLE.
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "pfx-locked", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    Bytes blob = vort::test::PrivateKeyBlob(pki.sign.key.get(), CALG_RSA_SIGN);
    HCRYPTKEY k = 0;
    // Flags of 0 store the key without export permission. The key stays in the container after its
    // handle is destroyed below.
    ASSERT_TRUE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k));
    CryptDestroyKey(k);
    CryptReleaseContext(prov, 0);
    PCCERT_CONTEXT locked = CertCreateCertificateContext(kEnc, pki.sign.der.data(), static_cast<DWORD>(pki.sign.der.size()));
    // Links the bare certificate to the container by name. The provider name stays null, which
    // leaves the default provider of the type.
    CRYPT_KEY_PROV_INFO info{};
    std::u16string container = u"pfx-locked";
    info.pwszContainerName = reinterpret_cast<LPWSTR>(container.data());
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(locked, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));

    HCERTSTORE mem = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(CertAddCertificateContextToStore(mem, exportable, CERT_STORE_ADD_ALWAYS, nullptr));
    ASSERT_TRUE(CertAddCertificateContextToStore(mem, locked, CERT_STORE_ADD_ALWAYS, nullptr));
    CRYPT_DATA_BLOB pfx{0, nullptr};
    // The report flag makes a single locked key fail the whole export. Without it, the same store
    // exports below with that key left out.
    EXPECT_FALSE(PFXExportCertStoreEx(mem, &pfx, u"pw", nullptr, EXPORT_PRIVATE_KEYS | REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY_STATE));
    // pbData is still null, so this asks for the size; the call after the allocation writes the
    // image.
    ASSERT_TRUE(PFXExportCertStoreEx(mem, &pfx, u"pw", nullptr, EXPORT_PRIVATE_KEYS));
    Bytes image(pfx.cbData);
    pfx.pbData = image.data();
    ASSERT_TRUE(PFXExportCertStoreEx(mem, &pfx, u"pw", nullptr, EXPORT_PRIVATE_KEYS));
    const unsigned char* p = image.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pfx.cbData));
    ASSERT_NE(p12, nullptr);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    // Parsing returns the private key with the certificate that matches it and puts the remaining
    // certificates into ca. The locked key's certificate is therefore expected there.
    ASSERT_EQ(PKCS12_parse(p12, "pw", &key, &cert, &ca), 1);
    EXPECT_EQ(EVP_PKEY_eq(key, pki.enc.key.get()), 1) << "only the exportable key is in it";
    EXPECT_EQ(sk_X509_num(ca), 1) << "the other certificate without its key";
    EVP_PKEY_free(key);
    X509_free(cert);
    // Frees the certificates along with the stack that holds them.
    sk_X509_pop_free(ca, X509_free);
    PKCS12_free(p12);
    CertCloseStore(mem, 0);
    CertFreeCertificateContext(locked);
    CertFreeCertificateContext(exportable);
}

TEST_F(RootStoreConsentTest, EnumeratedContainerNamesAreInTheAnsiCodePage) {
    const std::u16string name = u"容器一";
    HCRYPTPROV prov = 0;
    // Created through the wide form, so the name starts as UTF-16 and the narrow listing below has
    // to convert it.
    ASSERT_TRUE(CryptAcquireContextW(&prov, reinterpret_cast<LPCWSTR>(name.c_str()), nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    char listed[256] = {};
    DWORD n = sizeof listed;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(listed), &n, CRYPT_FIRST));
    // Each of the three characters takes two bytes in GBK, so the listed name has 6 bytes before
    // its closing zero.
    EXPECT_EQ(std::string(listed), "\xC8\xDD\xC6\xF7\xD2\xBB") << "GBK bytes";
    CryptReleaseContext(prov, 0);
}

}  // namespace
