// stdCert::CertParse: the report of a certificate issued by the built-in root stand-in, its
// values read with OpenSSL and its layout pinned by a GBK file with CR LF lines.
#include "cryptoClass/stdCert.h"

#include "CertObjTestUtil.h"
#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

using namespace certobj;
using certtest::Context;

namespace {

class CertParseTest : public vort::test::MachineRootTest {};

// Two upper-case digits for each byte, with a leading zero where needed: 0x0A gives "0A". The
// result is therefore always twice n characters long.
std::string Hex(const unsigned char* p, size_t n) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02X", p[i]);
        out += b;
    }
    return out;
}

// Formats in the machine's local time zone, so the expected report follows whatever zone the test
// runs in.
std::string LocalText(time_t t) {
    struct tm local {};
    localtime_r(&t, &local);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

// Replaces the first occurrence only. The braces belong to the key, so "{KEY}" does not match
// inside "{KEY_LENGTH}". The function returns void because ASSERT_NE needs that; a missing key
// ends this helper, and the calling test goes on.
void Replace(std::string& text, const std::string& key, const std::string& value) {
    const size_t at = text.find(key);
    ASSERT_NE(std::string::npos, at) << key;
    text.replace(at, key.size(), value);
}

TEST_F(CertParseTest, ReportAgreesWithOpenSsl) {
    // Read once and used both as the certificate's base time and for the expected texts, so a
    // second passing in between cannot make them differ.
    const time_t now = time(nullptr);
    Spec s;
    s.subject = Dn("报告", "report@vort.example");
    s.serial = {0x00, 0xC4, 0x5E, 0x10};
    s.keyUsage = kSignUsage;
    s.base = now;
    s.notBefore = -365LL * 86400 + 3600;
    s.notAfter = 365LL * 86400 + 3600;
    // An extension value is itself DER: 0x04 0x14 is the header of an octet string of 20 bytes,
    // followed by the identifier.
    const Bytes ski = {0x04, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    Bytes der = Issue(s, BuiltinRoot());
    // Add the subject key identifier with OpenSSL and sign again.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, ski.data(), static_cast<int>(ski.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_subject_key_identifier, 0, os);
    X509_add_ext(x, ext, -1);
    // The new extension is part of the signed content, so the signature made by Issue no longer
    // fits and must be made after the extension is added.
    X509_sign(x, BuiltinRoot().key.get(), EVP_sha256());
    unsigned char* out = nullptr;
    int n = i2d_X509(x, &out);
    der.assign(out, out + n);
    OPENSSL_free(out);
    // X509_add_ext stored a copy, so the extension and its octet string can be freed while x is
    // still in use.
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(os);

    // Values as OpenSSL reads them.
    unsigned char* name = nullptr;
    // The subject hash is the Base64 text of the SHA-1 over the DER-encoded subject name: 20 bytes
    // become 28 characters, which fit the 64-byte buffer with the closing zero.
    int nameLen = i2d_X509_NAME(X509_get_subject_name(x), &name);
    unsigned char sha1[SHA_DIGEST_LENGTH];
    SHA1(name, static_cast<size_t>(nameLen), sha1);
    OPENSSL_free(name);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, sha1, sizeof sha1);
    unsigned char* rsaKey = nullptr;
    // For an RSA key this gives the bare public key structure, without the algorithm identifier
    // that surrounds it in the certificate.
    int keyLen = i2d_PublicKey(X509_get0_pubkey(x), &rsaKey);
    const std::string keyHex = Hex(rsaKey, static_cast<size_t>(keyLen));
    OPENSSL_free(rsaKey);
    // Points into x, so the text is taken before X509_free. OpenSSL has already removed the inner
    // header, leaving the 20 identifier bytes.
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(x);
    const std::string skiHex = Hex(id->data, static_cast<size_t>(id->length));
    const std::string serialText = certtest::OpenSslX509(root() / "x", der, {"-serial"});
    const std::string issuerSki = certtest::OpenSslX509(root() / "y", BuiltinRoot().der, {"-ext", "subjectKeyIdentifier"});
    X509_free(x);

    std::string expected = vort::test::ReadFileBytes(std::filesystem::path(VORT_SOURCE_DIR) /
                                                     "cryptoClass/tests/data/CertParseReport.txt");
    // The serial number as its DER content: a leading zero byte stays where the sign needs it.
    std::string sn = serialText.substr(serialText.find('=') + 1);
    // Padding to whole bytes comes before the sign test: "8F1" becomes "08F1" and needs no zero
    // byte, while C45E10 starts with a digit of 8 or more and becomes "00C45E10".
    if (sn.size() % 2 == 1) sn = "0" + sn;
    if (sn[0] >= '8') sn = "00" + sn;
    Replace(expected, "{SN}", sn);
    // The report lists the name in reverse of the order Dn builds it, and writes ST as S and
    // emailAddress as E.
    Replace(expected, "{SUBJECT}", "E=report@vort.example, CN=报告, O=Vort, S=Beijing, C=CN");
    Replace(expected, "{SUBJECT_HASH}", reinterpret_cast<char*>(b64));
    Replace(expected, "{ISSUER}", "CN=VORT, OU=VORT CA, O=VORT Certificate Authority, L=Beijing, S=Beijing, C=CN");
    Replace(expected, "{BEGIN}", LocalText(now + static_cast<time_t>(s.notBefore)));
    Replace(expected, "{END}", LocalText(now + static_cast<time_t>(s.notAfter)));
    Replace(expected, "{KEY}", keyHex);
    Replace(expected, "{KEY_LENGTH}", std::to_string(keyHex.size() / 2));
    // No authority key identifier in this certificate.
    Replace(expected, "{AKI}", "");
    Replace(expected, "{SKI}", skiHex);

    Context cert(der);
    stdCert c;
    const std::string report = c.CertParse(cert);
    EXPECT_EQ(expected, report);
    EXPECT_EQ(0u, c.GetErrorCode());
    EXPECT_EQ(std::string::npos, report.find("\n\n"));
    // The issuer does have a key identifier, yet the authority field is expected empty: the report
    // must not fill it in from the issuer.
    EXPECT_NE(std::string::npos, issuerSki.find("Subject Key Identifier"));
    EXPECT_EQ("", c.CertParse(nullptr));
    EXPECT_EQ("输入证书对象为空!", c.GetErrorMsg());
}

TEST_F(CertParseTest, LongValuesAreNotCut) {
    // Fifty units of 60 characters: a subject line far longer than 2,048 bytes.
    Spec s;
    std::string units;
    // Two digits and 58 letters make 60 characters, below the limit of 64 for an OU, and the
    // number keeps the units distinct.
    for (int i = 0; i < 50; ++i) {
        const std::string unit = std::to_string(10 + i) + std::string(58, 'U');
        s.subject.push_back({"OU", unit});
        // Each unit goes in front because the report reverses the name. Fifty entries of 63
        // characters and 49 separators of two make 3,248 bytes.
        units = "OU=" + unit + (units.empty() ? "" : ", ") + units;
    }
    s.subject.push_back({"CN", "长"});
    s.keyUsage = kEncUsage;
    Context cert(Issue(s, BuiltinRoot()));
    stdCert c;
    const std::string report = c.CertParse(cert);
    // The closing bracket and line end are part of the search, so a value cut short anywhere
    // fails.
    EXPECT_NE(std::string::npos, report.find("证书主题=[CN=长, " + units + "]\r\n"));
}

}  // namespace
