// stdCertBasic fields: serial number, names, subject digest, validity, durations, key usage,
// public key and algorithms, compared with what OpenSSL reads from the same certificates; the
// checks on time, signature, stores and pairs; a null context everywhere.
#include "cryptoClass/stdCertBasic.h"

#include "CertTestUtil.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>

using namespace certtest;
using vort::test::PkiEntity;
using vort::test::TestPki;

namespace {

// The -6002 code as its 32-bit pattern, 4294961294. GetErrorCode and getters with an unsigned
// result are compared with this constant, and members returning a signed number with -6002 itself.
constexpr std::uint32_t kParam = static_cast<std::uint32_t>(-6002);

class CertFieldTest : public vort::test::MachineRootTest {
protected:
    const TestPki& pki = TestPki::Get();
};

// Decodes DER into an OpenSSL object that the caller must release with X509_free. d2i_X509 moves
// the pointer it is given past the bytes it read, so it gets the local p. The result is null when
// the bytes do not decode.
X509* Parse(const Bytes& der) {
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Gives the certificate time in the process time zone. ASN1_TIME_to_tm yields UTC fields, timegm
// reads them as UTC (mktime would take them for local time and shift twice), and localtime_r then
// applies the zone. With Asia/Shanghai, 00:00:00 UTC becomes 08:00:00 on the same day.
std::string LocalText(const ASN1_TIME* t) {
    struct tm tm {};
    ASN1_TIME_to_tm(t, &tm);
    time_t utc = timegm(&tm);
    struct tm local {};
    localtime_r(&utc, &local);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

// OpenSSL's RFC 2253 text (reverse order, "," between items, "+" inside an RDN, UTF-8 kept) in the
// compact form of RDN type 1: e-mail is "E=", and the attributes of a multi-valued RDN keep their
// encoded order, joined by " + " (OpenSSL reverses them with the RDNs). Values hold no "," or "+".
std::string OpenSslCompact(const std::filesystem::path& dir, const Bytes& der, const char* which) {
    std::string line = OpenSslX509(dir, der, {which, "-nameopt", "RFC2253,-esc_msb"});
    // The first "=" belongs to the label in front of the name, so "subject=CN=a,O=c" becomes
    // "CN=a,O=c" and the "=" of each attribute stays.
    line = line.substr(line.find('=') + 1);
    std::string out;
    size_t start = 0;
    // The bound is "<=" because a line without a further comma sets end to line.size(). After that
    // last item start is size + 1, which ends the loop.
    while (start <= line.size()) {
        size_t end = line.find(',', start);
        if (end == std::string::npos) end = line.size();
        std::vector<std::string> parts;
        std::string rdn = line.substr(start, end - start);
        for (size_t p = 0, q; p <= rdn.size(); p = q + 1) {
            q = rdn.find('+', p);
            if (q == std::string::npos) q = rdn.size();
            std::string part = rdn.substr(p, q - p);
            // 13 is the length of "emailAddress=" with its equals sign, so only the value is kept
            // behind "E=".
            if (part.compare(0, 13, "emailAddress=") == 0) part = "E=" + part.substr(13);
            parts.insert(parts.begin(), part);
        }
        if (!out.empty()) out += ",";
        for (size_t i = 0; i < parts.size(); ++i) out += (i ? " + " : "") + parts[i];
        start = end + 1;
    }
    // The conversion comes last, so all searching runs on UTF-8, where the bytes of a non-ASCII
    // character are 0x80 or above and cannot be taken for a comma, plus or equals sign.
    return Gbk(out);
}

// Listed in encoding order. The DN text runs the other way, so this name reads "CN=a, OU=b, O=c,
// L=d, S=e, C=f", and the six letters show at once if an item is out of place.
const std::vector<NameEntry> kSixItems = {
    {"C", "f", V_ASN1_PRINTABLESTRING}, {"ST", "e"}, {"L", "d"}, {"O", "c"}, {"OU", "b"}, {"CN", "a"}};

// Reads each certificate twice, through OpenSSL and through one Reader, and compares field by
// field. OpenSSL supplies the expected values, so a new certificate only needs a row in certs.
// Only the system DN form is derived here, from the compact one.
TEST_F(CertFieldTest, FieldsEqualWhatOpenSslReads) {
    CertSpec multi;
    // The last argument, true, puts the e-mail address into the RDN of the common name before it,
    // so the text has to show the two joined by " + " and not as separate items.
    multi.subject = {{"C", "CN", V_ASN1_PRINTABLESTRING},
                     {"O", "Vort测试单位"},
                     {"OU", "开发部", V_ASN1_BMPSTRING},
                     {"CN", "王五"},
                     {"emailAddress", "wang@vort.cn", V_ASN1_IA5STRING, true},
                     {"DC", "vort", V_ASN1_IA5STRING}};
    CertSpec plain;
    plain.subject = kSixItems;
    plain.serial = {0x00, 0xA2};
    const std::vector<std::pair<const char*, Bytes>> certs = {
        {"sign (UTF8String)", pki.sign.der},       {"bmpName (BMPString)", pki.bmpName.der},
        {"root (self-signed)", pki.root.der},      {"multi-valued RDN, e-mail, DC", MakeCert(multi)},
        {"C, ST, L, O, OU, CN", MakeCert(plain)},
    };
    for (const auto& [why, der] : certs) {
        Context c(der);
        // ASSERT leaves the whole test. It stands before Parse, so no X509 is left unreleased, and
        // the checks after Parse use EXPECT for the same reason.
        ASSERT_NE(nullptr, c.get()) << why;
        X509* x = Parse(der);
        Reader r;
        EXPECT_EQ(3u, r.GetVersion(c)) << why;
        // Serial: OpenSSL drops the zero byte that keeps the number positive.
        std::string sn = r.GetCertSN(c);
        // Drops the seven characters of "serial=".
        std::string expectedSn = OpenSslX509(root(), der, {"-serial"}).substr(7);
        // Only the tail is compared, because GetCertSN keeps the zero byte: for serial 00 A2 it
        // gives "00A2" where OpenSSL prints "A2". The Reader's text must be at least as long as
        // OpenSSL's, otherwise the subtraction wraps and substr throws.
        EXPECT_EQ(expectedSn, sn.substr(sn.size() - expectedSn.size())) << why;
        EXPECT_EQ(0u, r.GetErrorCode());
        // Names: compact form against OpenSSL's RFC 2253 text, system form from it.
        r.SetRDNType(1);
        const std::string compact = OpenSslCompact(root(), der, "-subject");
        EXPECT_EQ(compact, r.GetCertSubject(c)) << why;
        EXPECT_EQ(OpenSslCompact(root(), der, "-issuer"), r.GetCertIssuer(c)) << why;
        r.SetRDNType(0);
        std::string system = compact;
        // Removes the T of each "ST=", so "ST=e" becomes "S=e". The search may resume at the same
        // position, because no "ST=" begins there any more.
        for (size_t at = 0; (at = system.find("ST=", at)) != std::string::npos;) system.erase(at + 1, 1);
        // Puts a blank behind each comma. Stepping by 2 passes the comma and the new blank, so
        // "CN=a,O=c" becomes "CN=a, O=c".
        for (size_t at = 0; (at = system.find(',', at)) != std::string::npos; at += 2) system.insert(at + 1, " ");
        EXPECT_EQ(system, r.GetCertSubject(c)) << why;
        EXPECT_EQ(system, r.TextResult());
        // Subject digest: SHA-1 of the DER subject name.
        unsigned char* name = nullptr;
        // With a null output pointer i2d_X509_NAME allocates the buffer itself, which is why
        // OPENSSL_free has to follow once the digest is taken.
        int nameLen = i2d_X509_NAME(X509_get_subject_name(x), &name);
        unsigned char sha1[20];
        SHA1(name, static_cast<size_t>(nameLen), sha1);
        OPENSSL_free(name);
        char hex[41];
        // Each snprintf writes two digits and a NUL, and the next call overwrites that NUL. 20
        // bytes need 40 digits and the final NUL, hence hex[41].
        for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02X", sha1[i]);
        unsigned char b64[64];
        EVP_EncodeBlock(b64, sha1, 20);
        // The last argument selects the text form: 1 gives upper-case hex, 0 gives Base64. A null
        // digest OID means SHA-1 here.
        EXPECT_EQ(hex, r.GetCertSubjectHash(c, nullptr, 1)) << why;
        char empty[] = "";
        EXPECT_EQ(reinterpret_cast<char*>(b64), r.GetCertSubjectHash(c, empty, 0)) << why;
        // 20 bytes make seven Base64 groups of three bytes, the last one padded, so 7 * 4 = 28
        // characters.
        EXPECT_EQ(28u, r.GetCertSubjectHash(c, nullptr, 0).size());
        // Validity in local time (Asia/Shanghai), and the UTC FILETIMEs unchanged.
        EXPECT_EQ(LocalText(X509_get0_notBefore(x)), r.GetCertBeginValidityTime(c)) << why;
        EXPECT_EQ(LocalText(X509_get0_notAfter(x)), r.GetCertEndValidityTime(c)) << why;
        FILETIME ft{};
        EXPECT_EQ(0, r.GetCertEndValidityTime(c, ft));
        EXPECT_EQ(0, std::memcmp(&ft, &c.get()->pCertInfo->NotAfter, sizeof ft));
        // Public key and algorithms.
        const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(x);
        std::string keyHex;
        // The data of an OpenSSL bit string does not include the leading DER byte that counts
        // unused bits. The Reader's key must leave it out too and report the count separately.
        for (int i = 0; i < key->length; ++i) {
            char b[3];
            snprintf(b, sizeof b, "%02X", key->data[i]);
            keyHex += b;
        }
        EXPECT_EQ(keyHex, r.GetCertPublicKey(c)) << why;
        // unused starts at 9, so the 0 expected below shows that the call wrote it.
        unsigned long keyLen = 0, unused = 9;
        EXPECT_NE(nullptr, r.GetCertPublicKey(c, &keyLen, &unused));
        EXPECT_EQ(static_cast<unsigned long>(key->length), keyLen);
        EXPECT_EQ(0u, unused);
        char oid[64];
        // The final 1 asks for the dotted number in place of OpenSSL's name for the algorithm, to
        // match the form the Reader returns.
        OBJ_obj2txt(oid, sizeof oid, X509_get0_tbs_sigalg(x)->algorithm, 1);
        EXPECT_EQ(oid, r.GetCertSignAlgoStr(c));
        // This OID is rsaEncryption, so a certificate added to certs has to carry an RSA key.
        EXPECT_EQ("1.2.840.113549.1.1.1", r.GetCertPublicKeyAlgoStr(c));
        unsigned long derLen = 0;
        EXPECT_EQ(0, std::memcmp(der.data(), r.GetCert(c, &derLen), der.size()));
        EXPECT_EQ(der.size(), derLen);
        X509_free(x);
    }
}

// Fixes both DN forms as literal texts, with the subjects given in encoding order. Values are not
// quoted, so "x, y" cannot be told from two items. The compact form is expected to differ inside
// values as well: "x, y" loses its blank and the value "S=1" turns into "ST=1". Texts read with
// GetCertSubject are therefore not safe to split back into attributes.
TEST_F(CertFieldTest, DnTextsInBothForms) {
    struct Case {
        const char* why;
        std::vector<NameEntry> subject;
        const char* system;
        const char* compact;
    } cases[] = {
        {"six items in reverse order", kSixItems, "CN=a, OU=b, O=c, L=d, S=e, C=f", "CN=a,OU=b,O=c,L=d,ST=e,C=f"},
        {"comma and blank in a value, unquoted",
         {{"C", "CN", V_ASN1_PRINTABLESTRING}, {"O", "x, y"}, {"CN", "S=1"}},
         "CN=S=1, O=x, y, C=CN",
         "CN=ST=1,O=x,y,C=CN"},
        {"UTF8String and BMPString as GBK",
         {{"O", "测试", V_ASN1_BMPSTRING}, {"CN", "张三"}},
         "CN=张三, O=测试",
         "CN=张三,O=测试"},
        {"e-mail, DC and a multi-valued RDN",
         {{"DC", "cn", V_ASN1_IA5STRING}, {"CN", "a"}, {"emailAddress", "a@b.cn", V_ASN1_IA5STRING, true}},
         "CN=a + E=a@b.cn, DC=cn",
         "CN=a + E=a@b.cn,DC=cn"},
    };
    for (const Case& k : cases) {
        CertSpec spec;
        spec.subject = k.subject;
        Context c(MakeCert(spec));
        // A new Reader for each case starts in the system form. A shared one would carry RDN type
        // 1 over from the case before and fail the first comparison.
        Reader r;
        EXPECT_EQ(k.system, r.GetCertSubject(c)) << k.why;
        r.SetRDNType(1);
        EXPECT_EQ(k.compact, r.GetCertSubject(c)) << k.why;
        EXPECT_EQ("CN=Vort Test Intermediate CA,O=Vort Test,C=CN", r.GetCertIssuer(c)) << k.why;
        // Three DN reads leave no scratch buffer behind, whereas GetCertExtension does set one, as
        // the copy test at the end relies on.
        EXPECT_EQ(nullptr, r.Temp());
    }
}

// The two overloads run in opposite directions. CryptoAPI stores a serial number least significant
// byte first, and the byte form hands it out like that; the text form turns it round.
TEST_F(CertFieldTest, SerialTextIsMostSignificantByteFirst) {
    CertSpec spec;
    Context c(MakeCert(spec));  // 01 00 A2
    Reader r;
    unsigned long n = 0;
    const char* lsb = r.GetCertSN(c, &n);
    // ASSERT, because the memcmp below reads three bytes. It must be memcmp, as the zero in the
    // middle would end a string comparison early.
    ASSERT_EQ(3u, n);
    EXPECT_EQ(0, std::memcmp("\xA2\x00\x01", lsb, 3));
    EXPECT_EQ("0100A2", r.GetCertSN(c));
    spec.serial = {0xA2, 0x00, 0x01};  // top bit set: the INTEGER carries a leading zero byte
    Context c2(MakeCert(spec));
    EXPECT_EQ("00A20001", r.GetCertSN(c2));
}

// Results are cut toward zero, and the two members share the unit numbers 0 for days and 1 for
// hours. Minutes are read with 7 in GetCertTimeCount and with 2 in GetCertTimeDiffer.
TEST_F(CertFieldTest, DurationsAndRemainingTime) {
    CertSpec spec;
    spec.notBefore = -3600;
    spec.notAfter = spec.notBefore + 365LL * 86400 + 12 * 3600;  // 365 days and 12 hours
    Context c(MakeCert(spec));
    Reader r;
    // 365 days and 12 hours drop the half day. In hours that is 365 * 24 + 12 = 8772, and in
    // minutes 8772 * 60 = 526320.
    EXPECT_EQ(365u, r.GetCertTimeCount(c, 0));
    EXPECT_EQ(8772u, r.GetCertTimeCount(c, 1));
    EXPECT_EQ(526320u, r.GetCertTimeCount(c, 7));
    // The certificate began an hour ago, so 365 days and 11 hours remain, cut to 365. The result
    // type is unsigned and has to be cast before a negative answer can be read.
    EXPECT_EQ(365, static_cast<std::int32_t>(r.GetCertTimeDiffer(c, 0)));
    spec.notBefore = -10 * 86400;
    // Ten seconds beyond the full 36 hours keep the results off a boundary. -1.5 days becomes -1,
    // where rounding down would give -2, and hours and minutes stay at -36 and -36 * 60 = -2160
    // while the test runs.
    spec.notAfter = -36 * 3600 - 10;  // expired 36 hours ago
    Context old(MakeCert(spec));
    EXPECT_EQ(-1, static_cast<std::int32_t>(r.GetCertTimeDiffer(old, 0)));
    EXPECT_EQ(-36, static_cast<std::int32_t>(r.GetCertTimeDiffer(old, 1)));
    EXPECT_EQ(-2160, static_cast<std::int32_t>(r.GetCertTimeDiffer(old, 2)));
    // A negative remainder is an answer, so the error code stays 0.
    EXPECT_EQ(0u, r.GetErrorCode());
}

// Checks the key usage byte as number, as text and as a yes or no for signing (kind 0) and
// encryption (kind 1). 0xC0 is 0x80 + 0x40, and 0x30 is 0x20 + 0x10. A certificate without the
// extension reports 255.
TEST_F(CertFieldTest, KeyUsageTables) {
    struct Row {
        const PkiEntity* e;
        unsigned long asInt;
        const char* text;
        int sign, encrypt;
    } rows[] = {
        {&pki.sign, 0xC0, "", 1, 0},  // a combination other than 0x30 has no name
        {&pki.enc, 0x30, "Key Encipherment, Data Encipherment(30)", 0, 1},
        {&pki.expired, 0x80, "Digital Signature(80)", 1, 0},
        {&pki.noKeyUsage, 255, "", 1, 1},  // no extension: every usage passes
    };
    Reader r;
    for (const Row& row : rows) {
        Context c(row.e->der);
        EXPECT_EQ(row.asInt, r.GetCertKeyUsageInt(c)) << row.e->label;
        EXPECT_EQ(row.text, r.GetCertKeyUsageStr(c)) << row.e->label;
        EXPECT_EQ(row.sign, r.VerifyKeyUsage(c, 0)) << row.e->label;
        EXPECT_EQ(row.encrypt, r.VerifyKeyUsage(c, 1)) << row.e->label;
        // An unknown kind is refused even for the certificate without the extension, which passes
        // kinds 0 and 1.
        EXPECT_EQ(0, r.VerifyKeyUsage(c, 2)) << row.e->label;
    }
    // Single bits by name; the byte is compared as a whole.
    const std::pair<const char*, const char*> named[] = {
        {"critical,nonRepudiation", "CERT_NON_REPUDIATION_KEY_USAGE(0x40)"},
        {"critical,keyEncipherment", "CERT_KEY_ENCIPHERMENT_KEY_USAGE(0x20)"},
        {"critical,keyAgreement", "CERT_KEY_AGREEMENT_KEY_USAGE(0x8)"},
        {"critical,cRLSign", "CERT_OFFLINE_CRL_SIGN_KEY_USAGE | CERT_CRL_SIGN_KEY_USAGE(0x2)"},
        {"critical,keyAgreement,encipherOnly", ""},
    };
    for (const auto& [usage, text] : named) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, usage);
        // The returned pointer belongs to ext. The bytes are copied into the spec before
        // X509_EXTENSION_free, and moving that call up would leave v dangling.
        ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
        CertSpec spec;
        spec.exts = {{"2.5.29.15", true, Bytes(v->data, v->data + v->length)}};
        X509_EXTENSION_free(ext);
        Context c(MakeCert(spec));
        EXPECT_EQ(text, r.GetCertKeyUsageStr(c)) << usage;
    }
}

// The time check answers through two values: the return is 1 only inside the validity period, and
// result tells the side, -1 before, 0 inside and 1 after.
TEST_F(CertFieldTest, TimeSignatureAndIssuerChecks) {
    Context sign(pki.sign.der), inter(pki.intermediate.der), root(pki.root.der);
    Context expired(pki.expired.der), future(pki.notYetValid.der);
    Reader r;
    // 9 is none of the three possible answers, so a result left unwritten would show.
    long result = 9;
    FILETIME t = sign.get()->pCertInfo->NotBefore;
    // A FILETIME counts units of 100 ns, so 10000000 is one second, and the time lies one second
    // before NotBefore. The halves are joined to 64 bits first, because the subtraction may borrow
    // from the high half.
    uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime) - 10000000;
    t.dwLowDateTime = static_cast<DWORD>(ticks);
    t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    EXPECT_EQ(0, r.VerifyCertTimeValidity(sign, &result, &t));
    EXPECT_EQ(-1, result);
    // The exact moment of NotAfter still counts as valid.
    t = sign.get()->pCertInfo->NotAfter;
    EXPECT_EQ(1, r.VerifyCertTimeValidity(sign, &result, &t));
    EXPECT_EQ(0, result);
    EXPECT_EQ(0, r.VerifyCertTimeValidity(expired, &result, nullptr));
    EXPECT_EQ(1, result);
    EXPECT_EQ(0, r.VerifyCertTimeValidity(future, &result, nullptr));
    EXPECT_EQ(-1, result);
    EXPECT_EQ(0u, r.GetErrorCode());  // answers, not failures

    EXPECT_EQ(1, r.VerifyCertSign(sign, inter));
    EXPECT_EQ(0u, r.GetErrorCode());
    // Unlike a time outside the period, a signature that does not fit the issuer sets an error
    // code. Which code it is stays open here.
    EXPECT_EQ(0, r.VerifyCertSign(sign, root));
    EXPECT_NE(0u, r.GetErrorCode());
    // 1 means that subject and issuer name are equal, as in the self-signed root.
    EXPECT_EQ(1, r.CompareCertName(root));
    EXPECT_EQ(0, r.CompareCertName(sign));
}

TEST_F(CertFieldTest, StoresAndPairedCertificates) {
    Reader r;
    Context mine(vort::test::InstallInMy(pki.sign, "field-sign"));
    ASSERT_NE(nullptr, mine.get());
    char my[] = "MY", ca[] = "CA";
    EXPECT_EQ(1, r.IsInStore(mine, my));
    // Not being in the store is an answer too, so the code checked next stays 0.
    EXPECT_EQ(0, r.IsInStore(mine, ca));
    EXPECT_EQ(0u, r.GetErrorCode());

    // Same issuer, subject and validity with another serial number: a pair. Another validity: not.
    CertSpec spec;
    spec.subject = {{"CN", "双证书"}};
    // One fixed base time for the three certificates. The first and second must agree in validity
    // to the second, even if the clock moves on between the MakeCert calls.
    spec.base = time(nullptr);
    const Bytes first = MakeCert(spec);
    spec.serial = {0x03};
    // One day longer for the renewal only; the day is taken off again before the second
    // certificate is made.
    spec.notAfter += 86400;
    const Bytes renewed = MakeCert(spec);
    spec.serial = {0x02};
    spec.notAfter -= 86400;
    const Bytes second = MakeCert(spec);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    // Adds a certificate and returns the context that the store call hands out. That reference
    // belongs to the caller and has to be released, which does not remove the certificate from the
    // store.
    auto add = [store](const Bytes& der) {
        PCCERT_CONTEXT c = nullptr;
        EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, &c));
        return c;
    };
    Context held(add(first));
    EXPECT_EQ(0, r.IsHaveDoubleCert(held, nullptr));  // alone in its store
    CertFreeCertificateContext(add(renewed));
    EXPECT_EQ(0, r.IsHaveDoubleCert(held, store));  // a renewal does not count
    CertFreeCertificateContext(add(second));
    // With a null store the search runs in the store the context itself came from, so both calls
    // find the same partner.
    EXPECT_EQ(1, r.IsHaveDoubleCert(held, nullptr));
    EXPECT_EQ(1, r.IsHaveDoubleCert(held, store));
    EXPECT_EQ(0u, r.GetErrorCode());
    Context other(pki.sign.der);
    EXPECT_EQ(0, r.IsHaveDoubleCert(other, store));
    // held still refers to a certificate of this store. Flag 0 permits that: the memory stays
    // until the last context is released.
    CertCloseStore(store, 0);
}

// Every member that takes a context: -6002 and the documented empty result; out-arguments untouched.
TEST_F(CertFieldTest, NullContextGivesParamCodeAndChangesNothing) {
    Reader r;
    Context sign(pki.sign.der);
    EXPECT_EQ("0100A2", r.GetCertSN(Context(MakeCert(CertSpec())).get()));
    // Sentinel values. The lambdas capture these variables by reference, so a write by any one of
    // the calls shows in the checks after the loop.
    unsigned long len = 77, unused = 77;
    FILETIME ft{1, 2};
    long result = 77;
    char store[] = "MY";
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"GetCert", [&] { return r.GetCert(nullptr, &len) == nullptr; }},
        {"GetVersion", [&] { return r.GetVersion(nullptr) == kParam; }},
        {"GetCertSN bytes", [&] { return r.GetCertSN(nullptr, &len) == nullptr; }},
        {"GetCertSN text", [&] { return r.GetCertSN(nullptr).empty(); }},
        {"GetCertSignAlgo", [&] { return r.GetCertSignAlgo(nullptr) == nullptr; }},
        {"GetCertSignAlgoStr", [&] { return r.GetCertSignAlgoStr(nullptr).empty(); }},
        {"GetCertSubject", [&] { return r.GetCertSubject(nullptr).empty() && !r.GetCertSubject(nullptr, &len); }},
        {"GetCertIssuer", [&] { return r.GetCertIssuer(nullptr).empty() && !r.GetCertIssuer(nullptr, &len); }},
        {"GetCertSubjectHash", [&] { return r.GetCertSubjectHash(nullptr, nullptr, 1).empty(); }},
        {"GetCertSubjectHash with a digest OID that has no algorithm",
         [&] {
             // The context is valid here. An unknown digest OID must give the same code as a null
             // context.
             char unknown[] = "1.2.3.4";
             return r.GetCertSubjectHash(sign, unknown, 1).empty();
         }},
        {"GetCertBeginValidityTime", [&] { return r.GetCertBeginValidityTime(nullptr, ft) == -6002; }},
        {"GetCertEndValidityTime", [&] { return r.GetCertEndValidityTime(nullptr).empty(); }},
        {"GetCertTimeCount", [&] { return r.GetCertTimeCount(nullptr, 0) == kParam; }},
        {"GetCertTimeDiffer", [&] { return r.GetCertTimeDiffer(nullptr, 1) == kParam; }},
        {"GetCertKeyUsageInt", [&] { return r.GetCertKeyUsageInt(nullptr) == kParam; }},
        {"GetCertKeyUsageStr", [&] { return r.GetCertKeyUsageStr(nullptr).empty(); }},
        {"GetCertPublicKey", [&] { return r.GetCertPublicKey(nullptr, &len, &unused) == nullptr; }},
        {"GetCertPublicKeyAlgoStr", [&] { return r.GetCertPublicKeyAlgoStr(nullptr).empty(); }},
        {"CompareCertName", [&] { return r.CompareCertName(nullptr) == 0; }},
        {"IsHaveDoubleCert", [&] { return r.IsHaveDoubleCert(nullptr, nullptr) == 0; }},
        {"IsInStore", [&] { return r.IsInStore(nullptr, store) == 0; }},
        {"VerifyKeyUsage", [&] { return r.VerifyKeyUsage(nullptr, 0) == 0; }},
        {"VerifyCertTimeValidity", [&] { return r.VerifyCertTimeValidity(nullptr, &result, &ft) == 0; }},
        {"VerifyCertSign without issuer", [&] { return r.VerifyCertSign(sign, nullptr) == 0; }},
    };
    for (const auto& [name, call] : calls) {
        // Without this successful call, the -6002 left by one entry would satisfy the check of the
        // next even if that one set no code.
        r.GetCertSN(sign.get());  // code 0 and a text result before each call
        EXPECT_TRUE(call()) << name;
        EXPECT_EQ(kParam, r.GetErrorCode()) << name;
    }
    EXPECT_EQ(77u, len);
    EXPECT_EQ(77u, unused);
    EXPECT_EQ(77, result);
    EXPECT_EQ(1u, ft.dwLowDateTime);
    // Releasing null must be harmless.
    r.FreeCert(nullptr);
    r.FreeStore(nullptr);
}

// A copy takes over the error code, the last text and the RDN type, but starts without a scratch
// buffer, both on construction and on assignment.
TEST_F(CertFieldTest, CopiesKeepCodeTypeAndTextButNotTheScratchBuffer) {
    Reader a;
    Context sign(pki.sign.der);
    a.SetRDNType(1);
    ASSERT_EQ("CN=张三,O=Vort测试单位,C=CN", a.GetCertSubject(sign));
    // The source must really hold a buffer, otherwise a null Temp() in the copy would prove
    // nothing.
    ASSERT_NE(nullptr, a.GetCertExtension(nullptr, sign, szOID_KEY_USAGE, 0));
    // Sets the error code to -6002 and leaves the last text alone, so the copy has both to show.
    a.GetVersion(nullptr);
    Reader b(a);
    EXPECT_EQ(kParam, b.GetErrorCode());
    EXPECT_EQ("CN=张三,O=Vort测试单位,C=CN", b.TextResult());
    EXPECT_EQ(nullptr, b.Temp());
    EXPECT_EQ("CN=张三,O=Vort测试单位,C=CN", b.GetCertSubject(sign));  // the RDN type came along
    Reader c;
    ASSERT_NE(nullptr, c.GetCertExtension(nullptr, sign, szOID_KEY_USAGE, 0));
    // Here the target has a buffer of its own, which the assignment has to drop while that of the
    // source stays.
    c = a;
    EXPECT_EQ(nullptr, c.Temp());
    EXPECT_NE(nullptr, a.Temp());
}

}  // namespace
