// Certificate store access over certificates of the authority's test CA in "MY": the records'
// texts (times checked against OpenSSL's reading of the certificate), the usage filter, the
// self-issued rule, the silent key, a store that cannot be opened and records of hostile
// certificates cut within their fields.
#include "keyclient/CertStoreAccess.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "vort/ui/UiService.h"

namespace {

namespace fs = std::filesystem;
using vort::test::AuthorityCa;
using vort::test::CertSpec;
using vort::test::PkiEntity;
using vort::ui::FromAnsi;

class CertStoreAccessTest : public vort::test::MachineRootTest {
protected:
    // Adds a certificate to "MY" without a key.
    void AddToMy(const PkiEntity& e) { CertFreeCertificateContext(vort::test::AddToMyWithoutKey(e)); }
};

// The certificate's end or start of validity as OpenSSL reads it, in local time, in the
// record's form.
std::string OpenSslLocalTime(const PkiEntity& e, bool end) {
    const unsigned char* p = e.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(e.der.size()));
    tm t{};
    ASN1_TIME_to_tm(end ? X509_get0_notAfter(x) : X509_get0_notBefore(x), &t);
    X509_free(x);
    const time_t utc = timegm(&t);
    tm local{};
    localtime_r(&utc, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%d-%d-%d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

CertSpec Spec(const std::string& label, const std::string& cn, const char* keyUsage = "critical,digitalSignature") {
    CertSpec s;
    s.label = label;
    s.subject = {{"C", "CN", 19}, {"O", "Vort测试单位"}, {"CN", cn}};
    s.keyUsage = keyUsage;
    return s;
}

TEST(GetDnValue, TakesTheFirstLineOfThePrefix) {
    const char* name = "C=CN\r\nO=Vort\r\nOU=Unit\r\nCN=张三\r\nCN=second";
    const struct {
        const char* why;
        const char* prefix;
        size_t size;
        const char* value;
    } rows[] = {
        {"first line", "C=", 260, "CN"},
        {"O= is not the start of OU=", "O=", 260, "Vort"},
        {"a middle line", "OU=", 260, "Unit"},
        {"the first of two", "CN=", 260, "张三"},
        {"not there", "E=", 260, ""},
        {"cut to the output's size", "OU=", 3, "Un"},
        {"no room at all but the terminator", "OU=", 1, ""},
    };
    for (const auto& r : rows) {
        char out[260];
        std::memset(out, 'x', sizeof out);
        GetDnValue(name, r.prefix, out, r.size);
        EXPECT_STREQ(r.value, out) << r.why;
        if (r.size < sizeof out) {
            EXPECT_EQ('x', out[r.size]) << r.why << ": written past the output";
        }
    }
}

// A pair of the authority gives one signing record; the encryption certificate, met first, is
// overwritten, and the place after the counted record stays untouched.
TEST_F(CertStoreAccessTest, PairGivesOneSigningRecord) {
    const AuthorityCa& ca = AuthorityCa::Get();
    CertFreeCertificateContext(vort::test::InstallInMy(ca.enc, "kc-enc", AT_KEYEXCHANGE));
    CertFreeCertificateContext(vort::test::InstallInMy(ca.sign, "kc-sign", AT_SIGNATURE));
    StoreCertRecord records[2];
    std::memset(records, 0x5A, sizeof records);
    int code = -1, count = -1;
    ASSERT_TRUE(EnumVortCertsByUsage(kSigningUsage, records, 2, &code, &count));
    EXPECT_EQ(0, code);
    ASSERT_EQ(1, count);
    const StoreCertRecord& r = records[0];
    EXPECT_EQ("签名证书", FromAnsi(r.usage));
    EXPECT_EQ("王五", FromAnsi(r.commonName));
    EXPECT_EQ("Vort测试单位", FromAnsi(r.organisation));
    EXPECT_EQ("CN", FromAnsi(r.country));
    EXPECT_STREQ("", r.unit);
    EXPECT_STREQ("VORT", r.issuerCommonName);
    EXPECT_STREQ("1.2.840.113549.1.1.11", r.signatureAlgorithm);
    EXPECT_STREQ("RSA", r.algorithm);
    EXPECT_EQ(OpenSslLocalTime(ca.sign, true), r.validTo);
    EXPECT_EQ(OpenSslLocalTime(ca.sign, false), r.validFrom);
    EXPECT_NE('\0', r.cspName[0]) << "the key opens silently";
    const StoreCertRecord untouched = [] {
        StoreCertRecord u;
        std::memset(&u, 0x5A, sizeof u);
        return u;
    }();
    EXPECT_EQ(0, std::memcmp(&records[1], &untouched, sizeof untouched));

    ASSERT_TRUE(EnumVortCertsByUsage(kEncryptionUsage, records, 2, &code, &count));
    ASSERT_EQ(1, count);
    EXPECT_EQ("加密证书", FromAnsi(records[0].usage));
    // A full array takes no more.
    ASSERT_TRUE(EnumVortCertsByUsage(kSigningUsage, records, 0, &code, &count));
    EXPECT_EQ(0, count);
}

// The provider's name is written only when the key opens without any user interface.
TEST_F(CertStoreAccessTest, CspNameOnlyWhenTheKeyOpensSilently) {
    const AuthorityCa& ca = AuthorityCa::Get();
    PCCERT_CONTEXT withKey = vort::test::InstallInMy(ca.signAlone, "kc-silent", AT_SIGNATURE);
    ASSERT_NE(withKey, nullptr);
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "kc-silent", nullptr, PROV_RSA_FULL, CRYPT_SILENT));
    char name[512] = {};
    DWORD size = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0));
    CryptReleaseContext(prov, 0);
    StoreCertRecord r;
    ASSERT_EQ(1, FillStoreCertRecord(withKey, &r));
    EXPECT_STREQ(name, r.cspName);
    CertFreeCertificateContext(withKey);

    // Linked to a container that is not there.
    PCCERT_CONTEXT linked = vort::test::AddToMyWithoutKey(ca.both);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<LPWSTR>(u"kc-missing");
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(linked, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    ASSERT_EQ(1, FillStoreCertRecord(linked, &r));
    EXPECT_STREQ("", r.cspName);
    CertFreeCertificateContext(linked);
    // No key at all.
    PCCERT_CONTEXT bare = vort::test::AddToMyWithoutKey(ca.noKeyUsage);
    ASSERT_EQ(1, FillStoreCertRecord(bare, &r));
    EXPECT_STREQ("", r.cspName);
    EXPECT_EQ("签名证书", FromAnsi(r.usage)) << "no key usage counts as signing";
    CertFreeCertificateContext(bare);
}

TEST_F(CertStoreAccessTest, SerialAlgorithmAndIssuerRules) {
    const AuthorityCa& ca = AuthorityCa::Get();
    CertSpec serial = Spec("kc-serial", "序列号");
    serial.serial = {0x01, 0xA0};
    AddToMy(ca.Issue(serial, ca.root));
    AddToMy(ca.root);  // self-issued: CN=VORT by CN=VORT
    CertSpec gm = Spec("kc-sm2", "国密");
    AddToMy(ca.Issue(gm, ca.sm2Root));
    AddToMy(vort::test::TestPki::Get().sign);  // another CA's

    StoreCertRecord records[8];
    int code = -1, count = -1;
    ASSERT_TRUE(EnumVortCertsByUsage(kSigningUsage, records, 8, &code, &count));
    ASSERT_EQ(2, count) << "the self-issued root and the other CA's certificate are skipped";
    EXPECT_STREQ("01 A0 ", records[0].serial);
    EXPECT_EQ(6u, std::strlen(records[0].serial)) << "01, blank, A0, blank";
    EXPECT_STREQ("RSA", records[0].algorithm);
    EXPECT_EQ("国密", FromAnsi(records[1].commonName));
    EXPECT_STREQ("1.2.156.10197.1.501", records[1].signatureAlgorithm);
    EXPECT_STREQ("SM2", records[1].algorithm);

    // The reminder's list keeps the self-issued root (its usage reads as signing).
    const std::vector<ReminderCertItem> items = ListVortSigningCerts();
    ASSERT_EQ(3u, items.size());
    EXPECT_STREQ("VORT", items[1].record.commonName);
    for (const ReminderCertItem& item : items) {
        EXPECT_NE(nullptr, std::strstr(item.issuer, "CN=VORT"));
        EXPECT_EQ('\0', item.reserved[0]);
    }
    EXPECT_NE(nullptr, std::strstr(items[0].subject, "CN=")) << items[0].subject;
}

TEST_F(CertStoreAccessTest, ReleaseClosesWhatIsGiven) {
    HCERTSTORE a = CertOpenSystemStoreA(0, "MY"), b = CertOpenSystemStoreA(0, "CA"), c = CertOpenSystemStoreA(0, "MY");
    PCCERT_CONTEXT cert = vort::test::AddToMyWithoutKey(AuthorityCa::Get().sign);
    ReleaseStoreObjects(a, cert, b, c);
    ReleaseStoreObjects(nullptr, nullptr, nullptr, nullptr);
    SUCCEED();
}

// "MY" cannot be opened when its file is not a store.
TEST_F(CertStoreAccessTest, StoreThatCannotBeOpened) {
    const passwd* pw = getpwuid(getuid());
    vort::test::WriteFileBytes(root() / "users" / (pw ? pw->pw_name : "user") / "SystemCertificates" / "MY.store",
                               "this is not a certificate store");
    ASSERT_EQ(nullptr, CertOpenSystemStoreA(0, "MY"));
    StoreCertRecord records[1];
    int code = -1, count = -1;
    EXPECT_FALSE(EnumVortCertsByUsage(kSigningUsage, records, 1, &code, &count));
    EXPECT_EQ(118, code);
    EXPECT_EQ(0, count);
    EXPECT_TRUE(ListVortSigningCerts().empty());
}

// An empty subject, a 300-byte common name and unit, and a long serial: every text is cut within
// its field and the fields after it keep their own values.
TEST_F(CertStoreAccessTest, HostileCertificatesAreCutWithinTheirFields) {
    const AuthorityCa& ca = AuthorityCa::Get();
    CertSpec empty;
    empty.label = "kc-empty";
    empty.keyUsage = "critical,digitalSignature";
    AddToMy(ca.Issue(empty, ca.root));
    CertSpec longName = Spec("kc-long", std::string(300, 'N'));
    longName.subject.insert(longName.subject.begin() + 2, vort::test::CertName{"OU", std::string(300, 'U')});
    AddToMy(ca.Issue(longName, ca.root));
    // A 100-byte serial never reaches a record: the platform refuses serials over 64 bytes, so
    // the longest that "MY" holds is given, and its text stays whole.
    CertSpec longSerial = Spec("kc-serial100", "长序列号");
    longSerial.serial.assign(100, 0x11);
    EXPECT_EQ(nullptr, vort::test::AddToMyWithoutKey(ca.Issue(longSerial, ca.root)));
    longSerial.serial.assign(64, 0x11);
    AddToMy(ca.Issue(longSerial, ca.root));

    StoreCertRecord records[3];
    int code = -1, count = -1;
    ASSERT_TRUE(EnumVortCertsByUsage(kSigningUsage, records, 3, &code, &count));
    ASSERT_EQ(3, count);
    EXPECT_STREQ("", records[0].commonName);
    EXPECT_STREQ("", records[0].country);
    EXPECT_STREQ("VORT", records[0].issuerCommonName);
    EXPECT_EQ(std::string(259, 'N'), records[1].commonName);
    EXPECT_EQ(std::string(259, 'U'), records[1].unit);
    EXPECT_EQ("Vort测试单位", FromAnsi(records[1].organisation));
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    EXPECT_EQ(6, std::sscanf(records[1].validFrom, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec))
        << "the field after the common name keeps its time";
    std::string serial;
    for (int i = 0; i < 64; ++i) serial += "11 ";
    EXPECT_EQ(serial, records[2].serial);
    EXPECT_STREQ("1.2.840.113549.1.1.11", records[2].signatureAlgorithm);
    EXPECT_STREQ("RSA", records[2].algorithm);
    for (const StoreCertRecord& r : records) {
        EXPECT_LT(strnlen(r.commonName, sizeof r.commonName), sizeof r.commonName);
        EXPECT_LT(strnlen(r.serial, sizeof r.serial), sizeof r.serial);
    }
    const std::vector<ReminderCertItem> items = ListVortSigningCerts();
    ASSERT_EQ(3u, items.size());
    EXPECT_STREQ("", items[0].subject);
    EXPECT_EQ(259u, strnlen(items[1].subject, sizeof items[1].subject)) << "cut at the text's width";
    EXPECT_EQ('\0', items[1].reserved[0]);
}

}  // namespace
