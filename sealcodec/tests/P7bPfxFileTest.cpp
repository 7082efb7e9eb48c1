// P7B bundles and PFX files: checked with the openssl program and OpenSSL's PKCS#7 and PKCS#12
// readers, OpenSSL-made files read by ours, wrong passwords, and damaged input.
#include "X509Support.h"
#include "sealcodec/C_QOR_FILE_P7B.h"

#include <openssl/bn.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include <filesystem>

using namespace x509test;
namespace fs = std::filesystem;

namespace {

// A self-signed certificate made by OpenSSL.
Bytes MakeCert(EVP_PKEY* key, long serial, const char* cn)
{
    // Fields are filled in first and signed last, because the signature covers all of them. The
    // validity starts at the current time, so a second call with the same arguments can give
    // different bytes; a test must keep the result and compare with that, not build the
    // certificate again.
    X509* x = X509_new();
    // The stored version counts from zero, so 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // This pointer belongs to the certificate and must not be freed on its own. Using the same
    // name as issuer below is what makes the certificate self-issued.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    // A null output pointer makes the i2d call allocate the buffer, so it must be released with
    // OPENSSL_free after its bytes are copied.
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

// Gives the key in its type-specific form, which for RSA is the bare RSAPrivateKey structure
// without a PKCS#8 wrapper. Tests compare this with the key value the PFX reader hands back, so
// both sides must use the same form.
Bytes RsaPrivateKeyDer(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(key, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// Builds a directory name from the process id and the running test's name, so that test processes
// running side by side do not share files. Call it only inside a running test: outside one,
// current_test_info() is null.
fs::path TempDir()
{
    fs::path dir = fs::temp_directory_path() /
                   ("p7bpfx-" + std::to_string(getpid()) + "-" +
                    testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    return dir;
}

std::string Pem(const Bytes& der, const char* label)
{
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio(b, label, "", der.data(), static_cast<long>(der.size()));
    char* p = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied into the string before
    // the BIO is freed.
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

// Holds a matching RSA key and certificate. Both are made once per object, so that what a reader
// returns can be compared byte for byte with what Make put in.
struct PfxFixture {
    Bytes cert = MakeCert(RsaKey(), 0x8123, "PFX Holder");  // a serial with its top bit set
    Bytes key = RsaPrivateKeyDer(RsaKey());

    // Encodes the held key and certificate under the given password. It may be called repeatedly
    // on one fixture, and then differences between the outputs come from the encoder alone. The
    // checks are EXPECT, since ASSERT cannot be used in a function that returns a value.
    Bytes Make(const char* password)
    {
        C_QOR_FILE_PFX pfx;
        pfx.SetPassWord(const_cast<char*>(password));
        buffer_struct kb = View(key), cb = View(cert);
        key_struct k{};
        k.keyType = 2;
        k.keyValue = &kb;
        EXPECT_EQ(pfx.SetPrivateKey(&k), 0);
        EXPECT_EQ(pfx.SetCertCode(&cb), 0);
        return Encoded(pfx);
    }
};

}  // namespace

// ---- P7B ---------------------------------------------------------------------------------------

TEST(P7bFile, TwoCertificatesReadByOpensslAndBack)
{
    // Different serials and names make the two certificates distinguishable, so a swapped order
    // would show in both the printed text and the decoded list.
    Bytes a = MakeCert(RsaKey(), 1, "First Cert"), b = MakeCert(RsaKey(), 2, "Second Cert");
    C_QOR_FILE_P7B p7b;
    buffer_struct ba = View(a), bb = View(b);
    ASSERT_EQ(p7b.AddCertCode(&ba), 0);
    ASSERT_EQ(p7b.AddCertCode(&bb), 0);
    Bytes der = Encoded(p7b);
    ASSERT_FALSE(der.empty());

    fs::path dir = TempDir();
    WriteFile(dir / "b.p7b", der);
    std::string out;
    ASSERT_EQ(OpenSsl({"pkcs7", "-inform", "DER", "-in", (dir / "b.p7b").string(), "-print_certs"}, &out), 0);
    // The program prints certificates in the order they are stored, so the text positions show
    // that the bundle keeps the order of the AddCertCode calls.
    size_t first = out.find("First Cert"), second = out.find("Second Cert");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
    fs::remove_all(dir);

    // OpenSSL sees a signedData of version 1 without signers and with an empty data content.
    const unsigned char* p = der.data();
    // The d2i functions advance the pointer they are given, which is why a separate variable is
    // passed.
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(p7, nullptr);
    EXPECT_TRUE(PKCS7_type_is_signed(p7));
    EXPECT_EQ(ASN1_INTEGER_get(p7->d.sign->version), 1);
    EXPECT_EQ(sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info), 0);
    EXPECT_EQ(sk_X509_ALGOR_num(p7->d.sign->md_algs), 0);
    // A null pointer means the content field is absent altogether, which differs from an OCTET
    // STRING that is present with length zero.
    EXPECT_EQ(p7->d.sign->contents->d.data, nullptr);
    PKCS7_free(p7);

    C_QOR_FILE_P7B back;
    ASSERT_EQ(DecodeBytes(back, der), 0);
    ASSERT_EQ(back.GetCertCount(), 2);
    // Positions count from 1. With two certificates, 1 and 2 are valid, while 0 and 3 both give
    // null.
    EXPECT_EQ(Of(back.GetCert(1)), a);
    EXPECT_EQ(Of(back.GetCert(2)), b);
    EXPECT_EQ(back.GetCert(3), nullptr);
    EXPECT_EQ(back.GetCert(0), nullptr);
    C_QOR_FILE_P7B copy(back);
    EXPECT_EQ(Encoded(copy), der);
}

TEST(P7bFile, OpensslMadeBundleIsRead)
{
    Bytes a = MakeCert(RsaKey(), 7, "Made By OpenSSL");
    fs::path dir = TempDir();
    std::ofstream(dir / "c.pem") << Pem(a, "CERTIFICATE");
    // With -nocrl the bundle holds certificates only, so this checks our reader against an encoder
    // that shares no code with it.
    ASSERT_EQ(OpenSsl({"crl2pkcs7", "-nocrl", "-certfile", (dir / "c.pem").string(), "-outform", "DER", "-out",
                       (dir / "c.p7b").string()}),
              0);
    // The file is loaded before the directory is removed, and the checks after that work on
    // memory.
    Bytes der = ReadFile(dir / "c.p7b");
    fs::remove_all(dir);
    C_QOR_FILE_P7B p7b;
    ASSERT_EQ(DecodeBytes(p7b, der), 0);
    ASSERT_EQ(p7b.GetCertCount(), 1);
    EXPECT_EQ(Of(p7b.GetCert(1)), a);
}

TEST(P7bFile, EdgeCases)
{
    C_QOR_FILE_P7B empty;
    // An object without certificates still encodes to something, but the same class refuses to
    // read that output back. A non-empty encoding is therefore no promise that Decode accepts it.
    Bytes none = Encoded(empty);
    ASSERT_FALSE(none.empty());
    C_QOR_FILE_P7B reader;
    EXPECT_EQ(DecodeBytes(reader, none), -1) << "no certificate list";

    Bytes a = MakeCert(RsaKey(), 3, "Full");
    buffer_struct ba = View(a);
    C_QOR_FILE_P7B full;
    // The same certificate is added each time: the class does not reject duplicates, and its limit
    // of 16 counts entries. The seventeenth call returns -6 and leaves the count at 16.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(full.AddCertCode(&ba), 0);
    EXPECT_EQ(full.AddCertCode(&ba), -6);
    EXPECT_EQ(full.GetCertCount(), 16);
    Bytes der = Encoded(full);
    // This reader has just refused the empty bundle, so the check also shows that an object can be
    // used again after a failed decode.
    EXPECT_EQ(DecodeBytes(reader, der), 0);
    EXPECT_EQ(reader.GetCertCount(), 16);

    // One byte after the outer element is enough for -1: the given length must match the DER
    // exactly. A zero length or a null pointer is an argument error instead and gives -5.
    Bytes trailing = der;
    trailing.push_back(0);
    EXPECT_EQ(DecodeBytes(reader, trailing), -1);
    EXPECT_EQ(reader.Decode(0, der.data()), -5);
    EXPECT_EQ(reader.Decode(10, nullptr), -5);

    // This is well-formed DER, a SEQUENCE holding the INTEGER 1, but it lacks a certificate's
    // structure. The refusal shows up as a size of 0 from Encode, not as a negative code.
    Bytes junk{0x30, 0x03, 0x02, 0x01, 0x01};
    buffer_struct bj = View(junk);
    C_QOR_FILE_P7B bad;
    bad.AddCertCode(&bj);
    EXPECT_EQ(bad.Encode(nullptr), 0) << "a held certificate that is not X.509";

    // Seventeen certificates are more than the object holds.
    Bytes seventeen = a;
    {
        PKCS7* p7 = PKCS7_new();
        PKCS7_set_type(p7, NID_pkcs7_signed);
        PKCS7_content_new(p7, NID_pkcs7_data);
        const unsigned char* p = a.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(a.size()));
        // Each call takes its own reference to the certificate, so one object can be added
        // seventeen times and our reference is released once afterwards. AddCertCode would stop at
        // sixteen, which is why OpenSSL builds this bundle.
        for (int i = 0; i < 17; ++i) PKCS7_add_certificate(p7, x);
        X509_free(x);
        unsigned char* out = nullptr;
        int n = i2d_PKCS7(p7, &out);
        seventeen.assign(out, out + n);
        OPENSSL_free(out);
        PKCS7_free(p7);
    }
    // Too many certificates in the input gives the same -6 as adding one too many by hand, and so
    // can be told apart from malformed DER, which gives -1.
    EXPECT_EQ(DecodeBytes(reader, seventeen), -6);
}

TEST(P7bFile, DecoderStaysInsideDamagedInput)
{
    Bytes a = MakeCert(RsaKey(), 5, "Fuzz");
    buffer_struct ba = View(a);
    C_QOR_FILE_P7B p7b;
    p7b.AddCertCode(&ba);
    Fuzz(Encoded(p7b), [](const Bytes& b) {
        C_QOR_FILE_P7B r;
        Bytes copy = b;
        // The result is ignored on purpose, since a damaged bundle may or may not still decode;
        // what matters is that the call returns without touching memory outside the copy. An empty
        // input is passed as null with length 0.
        r.Decode(static_cast<long>(copy.size()), copy.empty() ? nullptr : copy.data());
    }, 300);
}

// ---- PFX ---------------------------------------------------------------------------------------

TEST(PfxFile, RoundTripAndWrongPassword)
{
    PfxFixture f;
    Bytes der = f.Make("secret");
    ASSERT_FALSE(der.empty());

    C_QOR_FILE_PFX back;
    back.SetPassWord(const_cast<char*>("secret"));
    ASSERT_EQ(DecodeBytes(back, der), 0);
    ASSERT_NE(back.GetPrivateKey(), nullptr);
    EXPECT_EQ(back.GetPrivateKey()->keyType, 2);
    EXPECT_EQ(Of(back.GetPrivateKey()->keyValue), f.key);
    EXPECT_EQ(Of(back.GetCertCode()), f.cert);

    // The wrong passwords differ from the right one in case, in being empty and in having one
    // extra character, so a comparison that ignored case or stopped at a prefix would be noticed.
    // The key must stay null after the refusal.
    for (const char* wrong : {"Secret", "", "secret1"}) {
        C_QOR_FILE_PFX other;
        other.SetPassWord(const_cast<char*>(wrong));
        EXPECT_EQ(DecodeBytes(other, der), -1) << wrong;
        EXPECT_EQ(other.GetPrivateKey(), nullptr);
    }

    // Each encoding draws new salts.
    Bytes again = f.Make("secret");
    // Key, certificate and password are unchanged and the salts have a fixed length, so the size
    // stays the same while the bytes differ.
    EXPECT_EQ(again.size(), der.size());
    EXPECT_NE(again, der);
}

TEST(PfxFile, OpensslReadsLayoutSaltsIterationsAndKeyId)
{
    PfxFixture f;
    Bytes der = f.Make("pass word");
    const unsigned char* p = der.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(p12, nullptr);
    // A length of -1 tells OpenSSL to measure the password as a null-terminated string. The space
    // in it shows that the password is used whole.
    EXPECT_EQ(PKCS12_verify_mac(p12, "pass word", -1), 1);
    const ASN1_OCTET_STRING* salt = nullptr;
    const ASN1_INTEGER* iter = nullptr;
    const X509_ALGOR* macAlg = nullptr;
    // The get0 call lends pointers into p12, so none of them is freed here and p12 must outlive
    // their use.
    PKCS12_get0_mac(nullptr, &macAlg, &salt, &iter, p12);
    EXPECT_EQ(ASN1_STRING_length(salt), 8);
    EXPECT_EQ(ASN1_INTEGER_get(iter), 2000);
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, macAlg);
    EXPECT_EQ(OBJ_obj2nid(obj), NID_sha1);

    // The expected localKeyID: the content bytes of the serialNumber (00 81 23).
    const unsigned char* cp = f.cert.data();
    X509* x = d2i_X509(nullptr, &cp, static_cast<long>(f.cert.size()));
    ASSERT_NE(x, nullptr);
    unsigned char* serialDer = nullptr;
    int sn = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &serialDer);
    // The encoded serial is 02 03 00 81 23. Skipping the tag and the one length byte leaves 00 81
    // 23, where the leading zero keeps the number positive because 0x81 has its top bit set. Two
    // bytes are the right header size only for content shorter than 128 bytes.
    Bytes serialContent(serialDer + 2, serialDer + sn);
    OPENSSL_free(serialDer);
    X509_free(x);
    EXPECT_EQ(Hex(serialContent), "008123");
    // Gives the bag's localKeyID bytes, or an empty result when the attribute is absent or not an
    // OCTET STRING, so that a missing id fails the comparison instead of dereferencing null.
    auto keyIdOf = [](const PKCS12_SAFEBAG* bag) {
        const ASN1_TYPE* t = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
        if (!t || t->type != V_ASN1_OCTET_STRING) return Bytes();
        return Bytes(t->value.octet_string->data, t->value.octet_string->data + t->value.octet_string->length);
    };
    // Reads the cipher, salt length and iteration count from a password-based algorithm
    // identifier. Results go out through pointers because ASSERT_NE inside the lambda needs a void
    // return type.
    auto pbeOf = [](const X509_ALGOR* alg, int* nid, long* saltLen, long* iterations) {
        const ASN1_OBJECT* o = nullptr;
        const void* pv = nullptr;
        int ptype = 0;
        X509_ALGOR_get0(&o, &ptype, &pv, alg);
        *nid = OBJ_obj2nid(o);
        // The parameters are kept as an undecoded SEQUENCE in an ASN1_STRING, so they must be
        // parsed as PBEPARAM before salt and count can be read.
        const ASN1_STRING* s = static_cast<const ASN1_STRING*>(pv);
        const unsigned char* q = s->data;
        PBEPARAM* pbe = d2i_PBEPARAM(nullptr, &q, s->length);
        ASSERT_NE(pbe, nullptr);
        *saltLen = pbe->salt->length;
        *iterations = ASN1_INTEGER_get(pbe->iter);
        PBEPARAM_free(pbe);
    };

    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    ASSERT_NE(safes, nullptr);
    // The layout is fixed at two parts, key first and certificate second; the indexes used below
    // depend on that order.
    ASSERT_EQ(sk_PKCS7_num(safes), 2);
    PKCS7* keyPart = sk_PKCS7_value(safes, 0);
    PKCS7* certPart = sk_PKCS7_value(safes, 1);
    ASSERT_EQ(OBJ_obj2nid(keyPart->type), NID_pkcs7_data) << "key part first";
    ASSERT_EQ(OBJ_obj2nid(certPart->type), NID_pkcs7_encrypted);

    // This part is plain data and can be unpacked without a password. The key's protection is in
    // the shrouded bag itself, whereas the certificate part is encrypted as a whole.
    STACK_OF(PKCS12_SAFEBAG)* keyBags = PKCS12_unpack_p7data(keyPart);
    ASSERT_EQ(sk_PKCS12_SAFEBAG_num(keyBags), 1);
    const PKCS12_SAFEBAG* keyBag = sk_PKCS12_SAFEBAG_value(keyBags, 0);
    EXPECT_EQ(PKCS12_SAFEBAG_get_nid(keyBag), NID_pkcs8ShroudedKeyBag);
    // The certificate bag is checked for the same id further down. The shared value is how a
    // PKCS#12 reader matches a key to its certificate.
    EXPECT_EQ(keyIdOf(keyBag), serialContent);
    const X509_ALGOR* keyAlg = nullptr;
    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(keyBag), &keyAlg, nullptr);
    int nid = 0;
    long saltLen = 0, iterations = 0;
    pbeOf(keyAlg, &nid, &saltLen, &iterations);
    EXPECT_EQ(nid, NID_pbe_WithSHA1And3_Key_TripleDES_CBC);
    EXPECT_EQ(saltLen, 8);
    EXPECT_EQ(iterations, 2000);
    PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(keyBag, "pass word", -1);
    ASSERT_NE(p8, nullptr);
    // The conversion creates a new key object and does not take over p8, so both are freed.
    EVP_PKEY* key = EVP_PKCS82PKEY(p8);
    EXPECT_EQ(EVP_PKEY_eq(key, RsaKey()), 1);
    EVP_PKEY_free(key);
    PKCS8_PRIV_KEY_INFO_free(p8);

    pbeOf(certPart->d.encrypted->enc_data->algorithm, &nid, &saltLen, &iterations);
    // OpenSSL's own default context needs its legacy provider for 40-bit RC2.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading any provider explicitly turns off OpenSSL's automatic fallback to the default one,
    // so it has to be loaded by name as well. Both loads come before the certificate part is
    // decrypted, and the static variables make them happen once per process.
    static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    ASSERT_NE(legacy, nullptr);
    ASSERT_NE(standard, nullptr);
    EXPECT_EQ(nid, NID_pbe_WithSHA1And40BitRC2_CBC);
    EXPECT_EQ(saltLen, 8);
    EXPECT_EQ(iterations, 2000);
    EXPECT_EQ(ASN1_INTEGER_get(certPart->d.encrypted->version), 0);
    STACK_OF(PKCS12_SAFEBAG)* certBags = PKCS12_unpack_p7encdata(certPart, "pass word", -1);
    ASSERT_NE(certBags, nullptr);
    ASSERT_EQ(sk_PKCS12_SAFEBAG_num(certBags), 1);
    const PKCS12_SAFEBAG* certBag = sk_PKCS12_SAFEBAG_value(certBags, 0);
    EXPECT_EQ(PKCS12_SAFEBAG_get_nid(certBag), NID_certBag);
    EXPECT_EQ(keyIdOf(certBag), serialContent);

    // The bag pointers used above lead into these stacks, so the stacks are released only after
    // the last check.
    sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    PKCS12_free(p12);
}

TEST(PfxFile, OpensslCommandOpensOursAndOursOpensOpenssls)
{
    PfxFixture f;
    fs::path dir = TempDir();
    WriteFile(dir / "ours.pfx", f.Make("Abc123"));
    // The -legacy option is needed for the certificate's 40-bit RC2, and -nodes writes the key
    // unencrypted so that it can be read below without a password.
    ASSERT_EQ(OpenSsl({"pkcs12", "-legacy", "-in", (dir / "ours.pfx").string(), "-passin", "pass:Abc123", "-nodes",
                       "-out", (dir / "ours.pem").string()}),
              0);
    FILE* pem = fopen((dir / "ours.pem").string().c_str(), "r");
    ASSERT_NE(pem, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr);
    // Each PEM read skips blocks of other kinds while moving forward. Going back to the start
    // makes the certificate found whether it stands before or after the key.
    rewind(pem);
    X509* x = PEM_read_X509(pem, nullptr, nullptr, nullptr);
    fclose(pem);
    ASSERT_NE(key, nullptr);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(key, RsaKey()), 1);
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    EXPECT_EQ(Bytes(der, der + n), f.cert);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    // Only the case of the first letter differs from the real password, and the program must
    // report failure.
    EXPECT_NE(OpenSsl({"pkcs12", "-legacy", "-in", (dir / "ours.pfx").string(), "-passin", "pass:abc123", "-nodes",
                       "-out", (dir / "wrong.pem").string()}),
              0);

    // A PFX made by the openssl program in its legacy form.
    std::ofstream(dir / "cert.pem") << Pem(f.cert, "CERTIFICATE");
    {
        FILE* k = fopen((dir / "key.pem").string().c_str(), "w");
        PEM_write_PrivateKey(k, RsaKey(), nullptr, nullptr, 0, nullptr, nullptr);
        // Closing the file flushes it, which has to happen before the openssl program opens it.
        fclose(k);
    }
    ASSERT_EQ(OpenSsl({"pkcs12", "-export", "-legacy", "-in", (dir / "cert.pem").string(), "-inkey",
                       (dir / "key.pem").string(), "-passout", "pass:Abc123", "-out", (dir / "theirs.pfx").string()}),
              0);
    Bytes theirs = ReadFile(dir / "theirs.pfx");
    fs::remove_all(dir);
    C_QOR_FILE_PFX pfx;
    pfx.SetPassWord(const_cast<char*>("Abc123"));
    ASSERT_EQ(DecodeBytes(pfx, theirs), 0);
    ASSERT_NE(pfx.GetPrivateKey(), nullptr);
    EXPECT_EQ(pfx.GetPrivateKey()->keyType, 2);
    // The key in a PFX is wrapped in PKCS#8, yet the class returns the inner RSA structure, so it
    // equals f.key even for a file it did not write.
    EXPECT_EQ(Of(pfx.GetPrivateKey()->keyValue), f.key);
    EXPECT_EQ(Of(pfx.GetCertCode()), f.cert);
    // The object that has just decoded the file is used again with a shorter password, so a
    // success left over from the first call would be noticed.
    pfx.SetPassWord(const_cast<char*>("Abc12"));
    EXPECT_EQ(DecodeBytes(pfx, theirs), -1);
}

TEST(PfxFile, EncodeRefusals)
{
    PfxFixture f;
    buffer_struct kb = View(f.key), cb = View(f.cert);
    // One combination of key code and certificate, with the code Encode must return: -5 for a
    // missing part, -2 for a key type that is held but cannot be written.
    struct Case {
        const char* what;
        int32_t keyType;  // 0: no key
        bool withCert;
        long expected;
    };
    const Case cases[] = {
        {"no key", 0, true, -5},
        {"no certificate", 2, false, -5},
        {"kept but not encoded: 2048", 2048, true, -2},
        {"kept but not encoded: 8192", 8192, true, -2},
    };
    for (const auto& c : cases) {
        C_QOR_FILE_PFX pfx;
        pfx.SetPassWord(const_cast<char*>("x"));
        if (c.keyType) {
            key_struct k{};
            k.keyType = c.keyType;
            k.keyValue = &kb;
            // For 2048 and 8192 the setter succeeds and the key is held, so the refusal appears
            // only when Encode is called.
            EXPECT_EQ(pfx.SetPrivateKey(&k), 0);
            ASSERT_NE(pfx.GetPrivateKey(), nullptr) << c.what;
        }
        if (c.withCert) pfx.SetCertCode(&cb);
        EXPECT_EQ(pfx.Encode(nullptr), c.expected) << c.what;
    }
    C_QOR_FILE_PFX pfx;
    key_struct other{};
    other.keyType = 1;
    other.keyValue = &kb;
    // A result of 0 does not prove that a key was stored: code 1 is accepted without error and
    // GetPrivateKey still gives null.
    EXPECT_EQ(pfx.SetPrivateKey(&other), 0);
    EXPECT_EQ(pfx.GetPrivateKey(), nullptr) << "other codes are ignored";
    EXPECT_EQ(pfx.SetPrivateKey(nullptr), -5);
    EXPECT_EQ(pfx.Decode(0, nullptr), -5);

    // A DSA key of code 8 is written with id-dsa and read back.
    C_QOR_FILE_PFX dsa;
    dsa.SetPassWord(const_cast<char*>("d"));
    // The key value is just the INTEGER 5, and the certificate used with it holds an RSA key. The
    // round trip therefore shows that the class does not check whether key and certificate belong
    // together.
    Bytes dsaKey{0x02, 0x01, 0x05};
    buffer_struct db = View(dsaKey);
    key_struct dk{};
    dk.keyType = 8;
    dk.keyValue = &db;
    dsa.SetPrivateKey(&dk);
    dsa.SetCertCode(&cb);
    Bytes der = Encoded(dsa);
    C_QOR_FILE_PFX back;
    back.SetPassWord(const_cast<char*>("d"));
    ASSERT_EQ(DecodeBytes(back, der), 0);
    EXPECT_EQ(back.GetPrivateKey()->keyType, 8);
    EXPECT_EQ(Of(back.GetPrivateKey()->keyValue), dsaKey);
}

TEST(PfxFile, CertificateThatIsNotX509IsWrittenWithoutKeyIds)
{
    PfxFixture f;
    // An OCTET STRING has no serial number to take a localKeyID from.
    Bytes notCert{0x04, 0x02, 0xAB, 0xCD};
    C_QOR_FILE_PFX pfx;
    pfx.SetPassWord(const_cast<char*>("k"));
    buffer_struct kb = View(f.key), cb = View(notCert);
    key_struct k{};
    k.keyType = 2;
    k.keyValue = &kb;
    pfx.SetPrivateKey(&k);
    pfx.SetCertCode(&cb);
    Bytes der = Encoded(pfx);
    ASSERT_FALSE(der.empty());
    const unsigned char* p = der.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(p12, nullptr);
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    STACK_OF(PKCS12_SAFEBAG)* keyBags = PKCS12_unpack_p7data(sk_PKCS7_value(safes, 0));
    // The attribute set is left out entirely, not written as an empty set.
    EXPECT_EQ(PKCS12_SAFEBAG_get0_attrs(sk_PKCS12_SAFEBAG_value(keyBags, 0)), nullptr);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    PKCS12_free(p12);
    C_QOR_FILE_PFX back;
    back.SetPassWord(const_cast<char*>("k"));
    ASSERT_EQ(DecodeBytes(back, der), 0);
    // The reader does not insist on X.509 either and returns the content of the certificate bag
    // unchanged.
    EXPECT_EQ(Of(back.GetCertCode()), notCert);
}

TEST(PfxFile, KeyPartWithTwoBagsIsRefused)
{
    // Built with OpenSSL: a data ContentInfo holding two shrouded key bags.
    PfxFixture f;
    const unsigned char* kp = f.key.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(f.key.size()));
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    // Starting from null lets the first PKCS12_add_key call create the stack; the second call
    // appends to it.
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    for (int i = 0; i < 2; ++i)
        PKCS12_add_key(&bags, key, 0, 2000, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, "two");
    STACK_OF(PKCS7)* safes = sk_PKCS7_new_null();
    sk_PKCS7_push(safes, PKCS12_pack_p7data(bags));
    // A type of 0 makes OpenSSL store the outer content as plain data.
    PKCS12* p12 = PKCS12_add_safes(safes, 0);
    // The MAC covers the packed parts, so it is set after them. It uses the password given to the
    // reader below, so the expected -1 does not come from a wrong password.
    PKCS12_set_mac(p12, "two", -1, nullptr, 8, 2000, EVP_sha1());
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    Bytes bytes(der, der + n);
    OPENSSL_free(der);
    PKCS12_free(p12);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    PKCS8_PRIV_KEY_INFO_free(p8);
    EVP_PKEY_free(key);

    C_QOR_FILE_PFX pfx;
    pfx.SetPassWord(const_cast<char*>("two"));
    EXPECT_EQ(DecodeBytes(pfx, bytes), -1);
}

TEST(PfxFile, DecoderStaysInsideDamagedInput)
{
    PfxFixture f;
    Bytes der = f.Make("fz");
    Fuzz(der, [](const Bytes& b) {
        C_QOR_FILE_PFX r;
        // The right password is set so that a variant is not refused merely for its password and
        // the damage itself decides the result.
        r.SetPassWord(const_cast<char*>("fz"));
        Bytes copy = b;
        long rc = r.Decode(static_cast<long>(copy.size()), copy.empty() ? nullptr : copy.data());
        // -2: a damaged byte turned the cipher or MAC digest OID into one the class does not read.
        EXPECT_TRUE(rc == 0 || rc == -1 || rc == -2 || rc == -5 || rc == -3) << rc;
    }, 200);
}
