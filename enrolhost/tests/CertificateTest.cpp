// The certificate object: loading forms and their codes, getters against `openssl x509`, key-provider
// property, comparison, validity, issuer signature and chain.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "enrolhost/CallTracer.h"
#include "enrolhost/Certificate.h"
#include "CertTestSupport.h"

using namespace enrolhost;
using enrolhost::test::Narrow;
using enrolhost::test::Wide;
using vort::test::PkiEntity;
using vort::test::RunProgram;
using vort::test::TestPki;

namespace {

// Puts the certificate object through its loading, reading, comparing and checking calls, with the
// openssl program as the second opinion. The fixture writes test PKI certificates to files with
// Der, runs openssl through OpenSsl and makes certificates with special keys or serial numbers
// through MakeCert. Most tests load one certificate and compare the getters with openssl's
// printout or with the DER bytes. The chain test also changes the system stores, and the tracing
// test switches on a shared tracer that it must switch off again, so the order of steps matters in
// both.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;


// Strips line ends from the tail only; the line breaks inside wrapped Base64 output stay, and
// LoadForms relies on them.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

class CertificateTest : public enrolhost::test::CertFixture {
protected:
    // Writes the certificate as DER and returns its path.
    std::string Der(const PkiEntity& e) {
        auto p = Dir() / (e.label + ".der");
        vort::test::WriteFileBytes(p, std::string(e.der.begin(), e.der.end()));
        return p.string();
    }
    std::string OpenSsl(std::vector<std::string> argv) {
        // With the program name in front, argv[1] is the openssl subcommand, which the failure
        // message prints.
        argv.insert(argv.begin(), "openssl");
        std::string out;
        EXPECT_EQ(RunProgram(argv, &out), 0) << argv[1];
        return Trim(out);
    }
    // A self-signed certificate made by openssl; keyArgs choose the key.
    std::string MakeCert(const std::string& name, std::vector<std::string> keyArgs, std::vector<std::string> extra = {}) {
        auto key = (Dir() / (name + ".key")).string();
        auto der = (Dir() / (name + ".der")).string();
        // The -nodes option leaves the key file unencrypted, so openssl does not stop to ask for a
        // passphrase.
        std::vector<std::string> argv = {"openssl", "req", "-x509", "-nodes", "-keyout", key, "-out", der, "-outform",
                                         "DER", "-subj", "/CN=" + name + "/O=Vort/C=CN", "-days", "30"};
        argv.insert(argv.end(), keyArgs.begin(), keyArgs.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        EXPECT_EQ(RunProgram(argv), 0) << name;
        return der;
    }
};

TEST_F(CertificateTest, LoadForms) {
    const PkiEntity& e = pki.sign;
    std::string der = Der(e);
    std::string pemPath = (pki.WriteFiles(Dir(), e)).string();
    // UTF-16LE Base64 file, with a byte-order mark and line breaks.
    std::string b64 = OpenSsl({"base64", "-in", der});
    std::string utf16 = "\xFF\xFE";
    // Widens each ASCII character to two bytes, low byte first: 'M' becomes 4D 00. The braces
    // matter, because a string built from a character literal would end at the zero.
    for (char c : b64) utf16 += std::string{c, '\0'};
    vort::test::WriteFileBytes(Dir() / "u16.txt", utf16);
    // PKCS#7 bundle: the certificate first, then the chain.
    OpenSsl({"crl2pkcs7", "-nocrl", "-certfile", pemPath, "-certfile", (Dir() / "chain.pem").string(), "-outform", "DER",
             "-out", (Dir() / "bundle.p7b").string()});
    vort::test::WriteFileBytes(Dir() / "empty", "");
    // The explicit length of 4 keeps the zero byte inside the literal. The header announces 0x40,
    // that is 64, content bytes and 64 follow, so the outer length is consistent and just the
    // content is wrong.
    vort::test::WriteFileBytes(Dir() / "garbage", std::string("\x30\x82\x00\x40", 4) + std::string(64, 'Q'));
    vort::test::WriteFileBytes(Dir() / "two", std::string("\x30\x82", 2));

    struct Case {
        std::string path;
        uint32_t code;
        const char* why;
    } cases[] = {
        {der, 0, "DER"},
        {(Dir() / "u16.txt").string(), 0, "UTF-16 Base64"},
        {(Dir() / "bundle.p7b").string(), 0, "PKCS#7 bundle: its first certificate"},
        {pemPath, CERTOBJ_E_ARGUMENT, "narrow PEM read as UTF-16 decodes to nothing usable"},
        {(Dir() / "two").string(), CERTOBJ_E_ARGUMENT, "2 bytes"},
        {(Dir() / "garbage").string(), CERTOBJ_E_NO_CERT, "garbage"},
        {(Dir() / "empty").string(), CERTOBJ_E_NO_CERT, "empty file"},
        {(Dir() / "missing").string(), CERTOBJ_E_FILE_NOT_FOUND, "missing file"},
    };
    for (const Case& c : cases) {
        // A new object for each case, since a failed load keeps the earlier certificate and could
        // hide the failure.
        CCertificate cert;
        EXPECT_EQ(cert.LoadFromFile(Wide(c.path).c_str(), nullptr), c.code) << c.why;
        if (c.code == 0) {
            ASSERT_TRUE(cert.IsLoaded()) << c.why;
            // A null buffer asks for the size of the encoding, which must be the same whatever
            // form the certificate was loaded from.
            EXPECT_EQ(cert.GetEncoded(nullptr, 0), e.der.size()) << c.why;
        }
    }
    // A failed load keeps what was held.
    CCertificate cert;
    ASSERT_EQ(cert.LoadFromBlob(e.der.data(), static_cast<uint32_t>(e.der.size()), nullptr), 0u);
    EXPECT_EQ(cert.LoadFromFile(Wide((Dir() / "garbage").string()).c_str(), nullptr), CERTOBJ_E_NO_CERT);
    EXPECT_TRUE(cert.IsLoaded());
    // A blob of 2 bytes is refused as a bad argument, like the file of 2 bytes above, and again
    // the held certificate stays.
    EXPECT_EQ(cert.LoadFromBlob(e.der.data(), 2, nullptr), CERTOBJ_E_ARGUMENT);
    EXPECT_EQ(cert.LoadFromFile(u"", nullptr), CERTOBJ_E_ARGUMENT);
    EXPECT_TRUE(cert.IsLoaded());
}

TEST_F(CertificateTest, PfxInBothOpenSslForms) {
    const PkiEntity& e = pki.enc;
    std::string cert = pki.WriteFiles(Dir(), e).string();
    std::string key = (Dir() / (e.label + ".key")).string();
    // Each form adds its own options to the same openssl command. The first must stay first: its
    // file, f0.pfx, is used again after the loop.
    struct Form {
        std::vector<std::string> extra;
        std::string password;
        const char* why;
    } forms[] = {
        {{"-legacy"}, "pw", "SHA-1 and 3DES family"},
        {{}, "pw", "OpenSSL 3 default: PBES2 with AES"},
        {{}, "", "empty password"},
    };
    int i = 0;
    for (const Form& f : forms) {
        std::string pfx = (Dir() / ("f" + std::to_string(i++) + ".pfx")).string();
        std::vector<std::string> argv = {"pkcs12", "-export", "-in", cert, "-inkey", key, "-certfile",
                                         (Dir() / "chain.pem").string(), "-out", pfx, "-passout", "pass:" + f.password};
        argv.insert(argv.end(), f.extra.begin(), f.extra.end());
        OpenSsl(argv);

        // Starts with the root certificate loaded, so a failed import that dropped or replaced it
        // would show in the size.
        CCertificate held(pki.root.der.data(), static_cast<uint32_t>(pki.root.der.size()), nullptr);
        if (!f.password.empty()) {
            EXPECT_EQ(held.LoadFromFile(Wide(pfx).c_str(), u"wrong"), CERTOBJ_E_PASSWORD) << f.why;
            EXPECT_EQ(held.GetEncoded(nullptr, 0), pki.root.der.size()) << "the held certificate stays";
        }
        // A file with an empty password must open with an empty string as well as with a null
        // pointer, so that form is loaded twice.
        for (const char16_t* pw : f.password.empty() ? std::vector<const char16_t*>{u"", nullptr}
                                                     : std::vector<const char16_t*>{u"pw"}) {
            CCertificate c;
            ASSERT_EQ(c.LoadFromFile(Wide(pfx).c_str(), pw), 0u) << f.why;
            std::vector<BYTE> der(c.GetEncoded(nullptr, 0));
            c.GetEncoded(der.data(), static_cast<uint32_t>(der.size()));
            // The file also holds the chain, so this shows that the certificate belonging to the
            // key was taken and not one of its issuers.
            EXPECT_EQ(der, e.der) << f.why;
            EXPECT_NE(Narrow(c.GetKeyContainerName()), "") << f.why;
            RSAPrivateKeyParts parts{};
            // The export succeeds only if the import stored the private key, linked it to the
            // certificate and marked it exportable.
            EXPECT_EQ(c.ExportPrivateKey(&parts), 0u) << "imported exportable: " << f.why;
        }
    }
    // The platform's own answer to a wrong password: nothing imported.
    std::string bytes = vort::test::ReadFileBytes(Dir() / "f0.pfx");
    // The blob points into bytes without copying, so the string has to outlive it.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
    EXPECT_TRUE(PFXIsPFXBlob(&blob));
    EXPECT_EQ(PFXImportCertStore(&blob, reinterpret_cast<LPCWSTR>(u"nope"), CRYPT_EXPORTABLE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PASSWORD));
    // The blob structure has no const pointer, hence the cast. A plain DER certificate must not be
    // taken for a PFX.
    CRYPT_DATA_BLOB notPfx{static_cast<DWORD>(e.der.size()), const_cast<BYTE*>(e.der.data())};
    EXPECT_FALSE(PFXIsPFXBlob(&notPfx));
}

TEST_F(CertificateTest, Base64BufferIsReadWithinItsLength) {
    const PkiEntity& e = pki.root;
    // The -A option writes the Base64 on one line, so the buffer holds no line breaks.
    std::string b64 = OpenSsl({"base64", "-A", "-in", Der(e)});
    // Exactly the characters, no terminator, on the heap so that the sanitizer sees any overread.
    auto* text = new char16_t[b64.size()];
    for (size_t i = 0; i < b64.size(); ++i) text[i] = static_cast<char16_t>(b64[i]);
    CCertificate cert;
    // The length counts bytes, not characters, hence the factor of two for UTF-16.
    EXPECT_EQ(cert.LoadFromBlob(reinterpret_cast<const BYTE*>(text), static_cast<uint32_t>(b64.size() * 2), nullptr), 0u);
    EXPECT_EQ(cert.GetEncoded(nullptr, 0), e.der.size());
    delete[] text;
    // Base64 of 2 bytes.
    std::u16string two = u"MII=";
    // 8 bytes are the 4 characters. They decode to fewer bytes than a certificate needs, which is
    // an argument error.
    EXPECT_EQ(cert.LoadFromBlob(reinterpret_cast<const BYTE*>(two.c_str()), 8, nullptr), CERTOBJ_E_ARGUMENT);
}

TEST_F(CertificateTest, GettersAgreeWithOpenSsl) {
    const PkiEntity& e = pki.sign;
    std::string der = Der(e);
    CCertificate cert;
    ASSERT_EQ(cert.LoadFromFile(Wide(der).c_str(), nullptr), 0u);

    // openssl leaves out the sign byte that the encoding may carry.
    std::string serial = Narrow(cert.GetSerialNumberText(0));
    // Skips the 7 characters of "serial=".
    std::string theirs = OpenSsl({"x509", "-inform", "DER", "-in", der, "-noout", "-serial"}).substr(7);
    EXPECT_TRUE(serial == theirs || serial == "00" + theirs) << serial << " " << theirs;
    std::string sha1 = OpenSsl({"x509", "-inform", "DER", "-in", der, "-noout", "-fingerprint", "-sha1"});
    // Everything up to the equals sign is openssl's label. The colon is passed as separator to
    // match openssl's way of writing fingerprints.
    EXPECT_EQ(sha1.substr(sha1.find('=') + 1), Narrow(cert.GetThumbprintText(u':', CALG_SHA1)));
    std::string md5 = OpenSsl({"x509", "-inform", "DER", "-in", der, "-noout", "-fingerprint", "-md5"});
    EXPECT_EQ(md5.substr(md5.find('=') + 1), Narrow(cert.GetThumbprintText(u':', CALG_MD5)));
    EXPECT_EQ(cert.GetThumbprint(nullptr, 0, CALG_SHA1), 20u);
    EXPECT_EQ(cert.GetThumbprint(nullptr, 0, CALG_MD5), 16u);
    // SHA-256 is not offered for thumbprints; the answer is a length of 0 rather than an error
    // code.
    EXPECT_EQ(cert.GetThumbprint(nullptr, 0, CALG_SHA_256), 0u);
    BYTE ten[10];
    // A short buffer gets the leading bytes of the digest, and the return value is the number
    // copied, here 10 of 20.
    EXPECT_EQ(cert.GetThumbprint(ten, 10, CALG_SHA1), 10u);
    unsigned char full[20];
    EVP_Digest(e.der.data(), e.der.size(), full, nullptr, EVP_sha1(), nullptr);
    EXPECT_EQ(0, std::memcmp(ten, full, 10));

    // The version counts from zero as in the encoding, so 2 means X.509 version 3.
    EXPECT_EQ(cert.GetVersion(), 2u);
    EXPECT_EQ(Narrow(cert.GetKeyAlgorithmName()), "RSA");
    EXPECT_EQ(Narrow(cert.GetKeyAlgorithmOID()), "1.2.840.113549.1.1.1");
    EXPECT_EQ(Narrow(cert.GetSignatureAlgorithmOID()), "1.2.840.113549.1.1.11");
    EXPECT_EQ(Narrow(cert.GetSignatureAlgorithmName()), "sha256RSA");
    EXPECT_EQ(cert.GetPublicKeyLength(), 2048u);
    // 0x80 for digital signature plus 0x40 for non-repudiation. Neither encipherment bit is set,
    // which fits the answer of IsEncryptionCert below.
    EXPECT_EQ(cert.GetKeyUsage(), 0xC0);
    EXPECT_TRUE(cert.IsSignatureCert());
    EXPECT_FALSE(cert.IsEncryptionCert());
    EXPECT_EQ(std::u16string(cert.GetSubjectName()), u"张三");
    CCertificate issuer(pki.intermediate.der.data(), static_cast<uint32_t>(pki.intermediate.der.size()), nullptr);
    EXPECT_EQ(std::u16string(cert.GetIssuerName()), std::u16string(issuer.GetSubjectName()));
    EXPECT_NE(std::u16string(cert.GetIssuerName()), u"");

    // DNs in both orders hold the same attributes.
    std::u16string forward = cert.GetSubjectDN(0);
    std::u16string reverse = cert.GetSubjectDN(1);
    // Works on its own copy and cuts it at each comma and space: "CN=a, O=b" gives "CN=a" and
    // "O=b". The last piece has no separator behind it and is added after the loop.
    auto split = [](std::u16string s) {
        std::vector<std::u16string> parts;
        for (size_t p; (p = s.find(u", ")) != std::u16string::npos; s.erase(0, p + 2)) parts.push_back(s.substr(0, p));
        parts.push_back(s);
        return parts;
    };
    std::vector<std::u16string> a = split(forward), b = split(reverse);
    // With a single attribute both orders would be equal and the comparison would prove nothing.
    ASSERT_GT(a.size(), 1u);
    std::reverse(b.begin(), b.end());
    EXPECT_EQ(a, b);
    EXPECT_NE(forward.find(u"CN=张三"), std::u16string::npos);

    // Encoded fields against the DER itself.
    std::vector<BYTE> all(e.der.size());
    EXPECT_EQ(cert.GetEncoded(all.data(), static_cast<uint32_t>(all.size())), e.der.size());
    EXPECT_EQ(all, e.der);
    // The modulus of a 2048-bit key alone takes 256 bytes, so the encoded key with its exponent
    // must be longer.
    EXPECT_GT(cert.GetPublicKey(nullptr, 0), 256u);
    std::string b64 = OpenSsl({"base64", "-A", "-in", der});
    EXPECT_EQ(Narrow(cert.GetBase64()), b64);
    // Base64 turns every started group of 3 bytes into 4 characters: 1000 bytes give 334 groups
    // and 1336 characters. Equality also means that there are no line breaks.
    EXPECT_EQ(std::u16string(cert.GetBase64()).size(), (e.der.size() + 2) / 3 * 4);
}

TEST_F(CertificateTest, SerialMostSignificantFirst) {
    // 0xC3 has its top bit set, so DER puts a zero byte in front to keep the number positive. The
    // serial therefore has two bytes and reads 00C3.
    std::string der = MakeCert("serial", {"-newkey", "rsa:1024"}, {"-set_serial", "0xC3"});
    CCertificate cert;
    ASSERT_EQ(cert.LoadFromFile(Wide(der).c_str(), nullptr), 0u);
    EXPECT_EQ(Narrow(cert.GetSerialNumberText(0)), "00C3");
    EXPECT_EQ(Narrow(cert.GetSerialNumberText(u' ')), "00 C3");
    // Filled with a marker so that the leading zero checked below must have been written by the
    // call.
    BYTE two[2] = {0xEE, 0xEE};
    EXPECT_EQ(cert.GetSerialNumber(nullptr, 0), 2u);
    EXPECT_EQ(cert.GetSerialNumber(two, 2), 2u);
    EXPECT_EQ(two[0], 0x00);
    EXPECT_EQ(two[1], 0xC3);
    // The thumbprint getter fills a short buffer from the front; the serial getter keeps the least
    // significant end, so one byte gets C3 and not 00.
    BYTE one = 0;
    EXPECT_EQ(cert.GetSerialNumber(&one, 1), 1u);
    EXPECT_EQ(one, 0xC3) << "a short buffer receives the low bytes, reversed";
}

TEST_F(CertificateTest, KeyAlgorithmsValidityAndUsage) {
    struct Case {
        std::vector<std::string> key;
        const char* name;
        uint32_t bits;
    } cases[] = {
        {{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:SM2"}, "SM2", 256},
        {{"-newkey", "rsa:1024"}, "RSA", 1024},
        {{"-newkey", "ed25519"}, "UNKNOWN", 256},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string der = MakeCert("alg" + std::to_string(i++), c.key,
                                   {"-addext", "keyUsage=digitalSignature,keyEncipherment"});
        CCertificate cert;
        ASSERT_EQ(cert.LoadFromFile(Wide(der).c_str(), nullptr), 0u) << c.name;
        EXPECT_EQ(Narrow(cert.GetKeyAlgorithmName()), c.name);
        EXPECT_EQ(Narrow(cert.GetKeyAlgorithmName()), c.name) << "asking twice";
        if (std::string(c.name) != "UNKNOWN") {
            EXPECT_EQ(cert.GetPublicKeyLength(), c.bits) << c.name;
        }
        // 0x80 for digital signature plus 0x20 for key encipherment: one certificate can count as
        // both a signature and an encryption certificate.
        EXPECT_EQ(cert.GetKeyUsage(), 0xA0);
        EXPECT_TRUE(cert.IsSignatureCert());
        EXPECT_TRUE(cert.IsEncryptionCert());
    }

    // Validity in local time: Asia/Shanghai is UTC+8.
    std::string der = Der(pki.root);
    CCertificate cert;
    ASSERT_EQ(cert.LoadFromFile(Wide(der).c_str(), nullptr), 0u);
    std::string start = OpenSsl({"x509", "-inform", "DER", "-in", der, "-noout", "-startdate", "-dateopt", "iso_8601"});
    // notBefore=2026-12-17 16:25:46Z
    start = start.substr(start.find('=') + 1);
    struct tm tm {};
    strptime(start.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    // timegm reads the fields as UTC and eight hours are added by hand, so the expected text does
    // not depend on the C library's time zone. For example, 16:25:46 on 17 December becomes
    // 00:25:46 on 18 December.
    time_t t = timegm(&tm) + 8 * 3600;
    gmtime_r(&t, &tm);
    char expected[32];
    strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_EQ(Narrow(cert.GetNotBeforeText()), expected);
    SYSTEMTIME st{};
    EXPECT_TRUE(cert.GetNotAfter(&st));
    // A null output pointer is answered with false.
    EXPECT_FALSE(cert.GetNotAfter(nullptr));

    // Still the root loaded above: 0x04 for certificate signing plus 0x02 for CRL signing.
    EXPECT_EQ(cert.GetKeyUsage(), 0x06) << "keyCertSign|cRLSign";
    CCertificate none;
    ASSERT_EQ(none.LoadFromBlob(pki.noKeyUsage.der.data(), static_cast<uint32_t>(pki.noKeyUsage.der.size()), nullptr), 0u);
    // A missing extension gives 0, and the certificate then does not count as a signature
    // certificate either.
    EXPECT_EQ(none.GetKeyUsage(), 0);
    EXPECT_FALSE(none.IsSignatureCert());
}

TEST_F(CertificateTest, EmptyObject) {
    CCertificate cert;
    ASSERT_EQ(cert.LoadFromBlob(pki.sign.der.data(), static_cast<uint32_t>(pki.sign.der.size()), nullptr), 0u);
    // These two calls come before Free on purpose: a text kept from them would show up in the
    // checks after it.
    cert.GetSubjectName();
    cert.GetNotAfterText();
    // The context passed in is the one already held, so releasing the old one before taking the
    // new could destroy it.
    EXPECT_EQ(cert.Attach(cert.GetContext()), 0u) << "attaching its own context";
    EXPECT_TRUE(cert.IsLoaded());
    // The copy has to stay usable after the original is freed, since it is assigned back at the
    // end.
    CCertificate copy(cert);
    EXPECT_TRUE(copy.Compare(cert.GetContext(), 0));
    cert.Free();
    EXPECT_FALSE(cert.IsLoaded());
    EXPECT_EQ(Narrow(cert.GetSubjectName()), "");
    EXPECT_EQ(Narrow(cert.GetNotAfterText()), "");
    EXPECT_EQ(Narrow(cert.GetSerialNumberText(0)), "");
    EXPECT_EQ(Narrow(cert.GetBase64()), "");
    EXPECT_EQ(Narrow(cert.GetKeyAlgorithmName()), "UNKNOWN");
    EXPECT_EQ(cert.GetEncoded(nullptr, 0), 0u);
    EXPECT_EQ(cert.GetKeyUsage(), 0);
    // An empty object gives the same 0 as a certificate within its validity period, so the result
    // means something only when IsLoaded is true. VerifyChain, by contrast, reports an error.
    EXPECT_EQ(cert.VerifyTime(), 0u);
    EXPECT_FALSE(cert.IsSelfSigned());
    EXPECT_NE(cert.VerifyChain(), 0u);
    EXPECT_EQ(cert.Attach(nullptr), CERTOBJ_E_ARGUMENT);
    auto path = Dir() / "saved.der";
    EXPECT_EQ(cert.SaveToFile(Wide(path.string()).c_str()), CERTOBJ_E_ARGUMENT);
    // The refused save must not leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(path));
    cert = copy;
    EXPECT_EQ(cert.SaveToFile(Wide(path.string()).c_str()), 0u);
    EXPECT_EQ(vort::test::ReadFileBytes(path), std::string(pki.sign.der.begin(), pki.sign.der.end()));
}

TEST_F(CertificateTest, KeyProviderProperty) {
    PCCERT_CONTEXT my = vort::test::InstallInMy(pki.enc, "enrol-enc", AT_KEYEXCHANGE);
    ASSERT_NE(my, nullptr);
    // The context from the store carries the key-provider property, and the object reads
    // container, provider and key spec from it.
    CCertificate cert(my);
    EXPECT_EQ(Narrow(cert.GetKeyContainerName()), "enrol-enc");
    EXPECT_NE(Narrow(cert.GetKeyProviderName()), "");
    EXPECT_EQ(cert.GetKeySpec(), static_cast<uint32_t>(AT_KEYEXCHANGE));
    CertFreeCertificateContext(my);

    // The same certificate from its DER bytes: the property belongs to the store context and not
    // to the encoding, so the names are empty and the key spec is 0.
    CCertificate der(pki.enc.der.data(), static_cast<uint32_t>(pki.enc.der.size()), nullptr);
    ASSERT_TRUE(der.IsLoaded());
    EXPECT_EQ(Narrow(der.GetKeyContainerName()), "");
    EXPECT_EQ(Narrow(der.GetKeyProviderName()), "");
    EXPECT_EQ(der.GetKeySpec(), 0u);
}

TEST_F(CertificateTest, ComparisonAndValidation) {
    auto load = [](const PkiEntity& e) {
        return CCertificate(e.der.data(), static_cast<uint32_t>(e.der.size()), nullptr);
    };
    CCertificate sign = load(pki.sign), enc = load(pki.enc), root = load(pki.root);
    CCertificate sign2 = load(pki.sign);
    // With 0 as second argument the whole certificate must match; with 1 the same subject is
    // enough, as for the signing and encryption certificates of one holder.
    EXPECT_TRUE(sign.Compare(sign2.GetContext(), 0));
    EXPECT_FALSE(sign.Compare(enc.GetContext(), 0));
    EXPECT_TRUE(sign.Compare(enc.GetContext(), 1)) << "same subject";

    // Expired and not yet valid give the same 1, so the result does not tell which end of the
    // period was missed.
    EXPECT_EQ(load(pki.expired).VerifyTime(), 1u);
    EXPECT_EQ(load(pki.notYetValid).VerifyTime(), 1u);
    EXPECT_EQ(sign.VerifyTime(), 0u);

    EXPECT_EQ(root.VerifyIssuerSignature(root.GetContext()), 1u);
    EXPECT_TRUE(root.IsSelfSigned());
    // 1 means the signature verifies with the given issuer. The signing certificate was issued by
    // the intermediate, so the root's key does not verify it.
    EXPECT_EQ(sign.VerifyIssuerSignature(root.GetContext()), 0u);
    EXPECT_FALSE(sign.IsSelfSigned());

    // The signing certificate's issuer goes into the "CA" store, where chain building can find it
    // on the way to the root.
    HCERTSTORE ca = CertOpenSystemStoreA(0, "CA");
    ASSERT_TRUE(CertAddEncodedCertificateToStore(ca, kEnc, pki.intermediate.der.data(),
                                                 static_cast<DWORD>(pki.intermediate.der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(ca, 0);
    // Must run before the root is added below. The mask picks out the untrusted-root bit, so other
    // status bits do not disturb the check.
    EXPECT_NE(root.VerifyChain() & CERT_TRUST_IS_UNTRUSTED_ROOT, 0u);
    EXPECT_NE(sign.VerifyChain(), 0u) << "the chain ends short of a trusted root";
    // Trusting the root is the single change between the failing and the passing chain checks, so
    // it must be what makes both results 0.
    ASSERT_TRUE(vort::test::AddToRootStore(pki.root.der));
    EXPECT_EQ(sign.VerifyChain(), 0u);
    EXPECT_EQ(root.VerifyChain(), 0u);
}

TEST_F(CertificateTest, CallsAreTraced) {
    EnableCallTracing();
    // Empties the shared tracer, so that the text read below comes from the calls in this test.
    CCallTracer::Instance().Clear();
    CCertificate cert(pki.sign.der.data(), static_cast<uint32_t>(pki.sign.der.size()), nullptr);
    cert.GetPublicKeyLength();
    std::u16string text = CCallTracer::Instance().GetText();
    EXPECT_NE(text.find(u"[Certificate.cpp("), std::u16string::npos);
    // Each argument is logged with its position and type. 65537 is 0x10001, the two encoding flags
    // combined in kEnc.
    EXPECT_NE(text.find(u"CertGetPublicKeyLength(1[INT]=65537, 2[void*]=0x"), std::u16string::npos);
    EXPECT_NE(text.find(u"CertGetPublicKeyLength(retval[INT]=2048);"), std::u16string::npos);
    // The tracer is one shared instance, so tracing is turned off for the tests that follow. The
    // checks above are EXPECTs, which lets a failing test still get here.
    CCallTracer::Instance().m_Enabled = 0;
    ClearLogMessages();
}

}  // namespace
