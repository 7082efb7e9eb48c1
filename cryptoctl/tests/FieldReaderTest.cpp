// The engine's field readers: serial number, names in both RDN forms, DN components, key usage,
// Base64, extensions read by their DER header, the comparison table, validity times and
// durations; bad and unusual certificates give empty texts and codes, never a crash.
#include "EngineTestUtil.h"

#include "CryptoCtrlErrors.h"
#include "testsupport/TestKmc.h"

#include <openssl/evp.h>

#include <ctime>

namespace cryptoctl_test {
namespace {

using vort::test::CertName;
using vort::test::CertSpec;

// Issues certificates with chosen names, usages, extensions and dates, loads them into an engine
// and compares what its field readers return with known values. Load signs a CertSpec under the
// test root and passes the DER to SetCert; the helpers then read slot 10 and copy the result at
// once, so later calls cannot change what is compared. A null text becomes "(null)" and so stays
// distinct from an empty one. The error record holds the outcome of the latest call, so an
// ErrorCode() check has to follow directly on the read it judges. Loading slot 10 again replaces
// its certificate, and slots left unloaded serve as the empty ones.
class FieldReaderTest : public EngineTest {
protected:
    // Issues the spec under the authority's root and puts it into slot 10.
    void Load(const CertSpec& spec, int slot = 10) {
        const PkiEntity e = Ca().Issue(spec, Ca().root);
        ASSERT_EQ(engine().SetCert(e.der.data(), static_cast<std::uint32_t>(e.der.size()), slot), 0);
    }
    std::string Text(char* p) const { return p != nullptr ? std::string(p) : std::string("(null)"); }
    std::string Sn(int slot = 10) {
        std::uint32_t n = 0;
        return Text(engine().GetSlotSN(&n, slot));
    }
    std::string Dn(int slot = 10) {
        std::uint32_t n = 0;
        return Text(engine().GetSlotDN(&n, slot));
    }
    std::string Cn(int slot = 10) {
        std::uint32_t n = 0;
        return Text(engine().GetSlotCN(&n, slot));
    }
    std::vector<uint8_t> Extension(const char* oid, bool* present = nullptr) {
        std::uint32_t n = 0;
        unsigned char* p = engine().GetSlotExtension(&n, 10, oid);
        // A null pointer and an empty value both come back as an empty vector, so a caller that
        // must tell them apart passes `present`.
        if (present != nullptr) *present = p != nullptr;
        return p != nullptr ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
    }
};

CertSpec Named(std::vector<CertName> subject) {
    CertSpec s;
    s.label = "reader";
    s.subject = std::move(subject);
    // Signing is the default usage; tests about other usages overwrite this field before Load.
    s.keyUsage = "critical,digitalSignature";
    return s;
}

// Listed from country to common name, the order in the certificate. The engine's DN texts run the
// other way, starting with CN.
const std::vector<CertName> kFullName = {{"C", "CN", 19}, {"ST", "Prov"}, {"L", "City"},
                                         {"O", "Org"},    {"OU", "Dept"}, {"CN", "Li Si"}};

TEST_F(FieldReaderTest, SerialNumberMostSignificantFirstWithLeadingZero) {
    CertSpec s = Named(kFullName);
    // The leading zero is needed because 0xA2 has its top bit set and a DER INTEGER without the
    // zero would be negative. The reader goes through the context's bytes from last to first: 00,
    // A2, 01.
    s.serial = {0x00, 0xA2, 0x01};  // kept as 01 A2 00 by the context
    Load(s);
    ASSERT_EQ(engine().UserCertSlots[10]->pCertInfo->SerialNumber.cbData, 3u);
    EXPECT_EQ(engine().UserCertSlots[10]->pCertInfo->SerialNumber.pbData[0], 0x01);
    std::uint32_t n = 0;
    EXPECT_EQ(Text(engine().GetSlotSN(&n, 10)), "00A201");
    // Two digits for each of the three bytes; the terminator is not counted.
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(engine().GetResultLength(), 6u);
}

TEST_F(FieldReaderTest, NamesInBothRdnForms) {
    Load(Named(kFullName));
    // The default form puts a comma and a space between parts and writes the state as S. Type 1,
    // set below, uses a bare comma and ST, so texts of the two forms do not compare equal.
    EXPECT_EQ(Dn(), "CN=Li Si, OU=Dept, O=Org, L=City, S=Prov, C=CN");
    std::uint32_t n = 0;
    EXPECT_EQ(Text(engine().GetSlotIssuer(&n, 10)), "CN=VORT, O=VORT, C=CN");
    EXPECT_EQ(Cn(), "Li Si");
    engine().SetRDNType(1);
    EXPECT_EQ(Dn(), "CN=Li Si,OU=Dept,O=Org,L=City,ST=Prov,C=CN");
    EXPECT_EQ(Text(engine().GetSlotIssuer(&n, 10)), "CN=VORT,O=VORT,C=CN");
    EXPECT_EQ(n, std::string("CN=VORT,O=VORT,C=CN").size());
}

TEST_F(FieldReaderTest, ChineseNamesComeInTheSystemCodePage) {
    // Names are UTF8String in the certificate (UTF-8 here); the readers give GBK.
    Load(Named({{"O", U8(u8"Vort测试单位")}, {"CN", U8(u8"王五")}}));
    // Literals in this source are in the system code page, so a plain comparison checks the
    // converted bytes. The two characters take six bytes in UTF-8 and four in GBK.
    EXPECT_EQ(Cn(), "王五");
    EXPECT_EQ(Dn(), "CN=王五, O=Vort测试单位");
}

TEST_F(FieldReaderTest, DnComponents) {
    Load(Named({{"C", "CN", 19},
                {"ST", "Beijing"},
                {"L", "Haidian"},
                {"O", "Org"},
                {"OU", "@123456"},
                {"OU", "!987"},
                {"CN", "Li Si"},
                {"emailAddress", "li@example.cn", 22}}));
    // Member pointers let one loop run every reader in the table against the same certificate, and
    // later against an empty slot and a slot out of range.
    struct Case {
        std::string (CVORT_CryptoCtrl::*read)(int);
        const char* expected;
        const char* why;
    } cases[] = {
        {&CVORT_CryptoCtrl::GetSlotDN_OU, "", "a unit beginning with @ is no unit name"},
        {&CVORT_CryptoCtrl::GetSlotDN_OUa, "123456", "the text after OU=@"},
        {&CVORT_CryptoCtrl::GetSlotDN_OUi, "987", "the text after OU=!"},
        {&CVORT_CryptoCtrl::GetSlotDN_O, "Org", "organisation"},
        {&CVORT_CryptoCtrl::GetSlotDN_L, "Haidian", "locality"},
        {&CVORT_CryptoCtrl::GetSlotDN_S, "Beijing", "state"},
        {&CVORT_CryptoCtrl::GetSlotDN_C, "CN", "country"},
        {&CVORT_CryptoCtrl::GetSlotDN_E, "li@example.cn", "e-mail address"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((engine().*c.read)(10), c.expected) << c.why;
        // A component that is missing, like the plain unit name here, is an empty text with code 0
        // and not an error.
        EXPECT_EQ(ErrorCode(), 0) << c.why;
    }
    // The compact form has no space after the comma, so the search for the marked unit has to work
    // with either separator.
    engine().SetRDNType(1);
    EXPECT_EQ(engine().GetSlotDN_OUa(10), "123456") << "compact form";
    // The text is empty in both failing situations; only the code tells an unloaded slot (-6038)
    // from a bad index (-6002).
    for (const Case& c : cases) {
        EXPECT_EQ((engine().*c.read)(3), "") << c.why;
        EXPECT_EQ(ErrorCode(), -6038) << c.why;
        EXPECT_EQ((engine().*c.read)(11), "") << c.why;
        EXPECT_EQ(ErrorCode(), -6002) << c.why;
    }
}

TEST_F(FieldReaderTest, EmptySubjectAndNoCommonNameGiveEmptyTexts) {
    Load(Named({}));
    EXPECT_EQ(Dn(), "");
    EXPECT_EQ(Cn(), "");
    EXPECT_EQ(engine().GetSlotDN_OU(10), "");
    EXPECT_EQ(engine().GetSlotDN_OUa(10), "");
    EXPECT_EQ(engine().GetSlotDN_E(10), "");
    // This second load replaces the certificate without a subject. The DN now has two parts and no
    // CN, and the absent parts still read as empty.
    Load(Named({{"C", "CN", 19}, {"L", "City"}}));
    EXPECT_EQ(Dn(), "L=City, C=CN");
    EXPECT_EQ(engine().GetSlotDN_O(10), "");
    EXPECT_EQ(engine().GetSlotDN_OU(10), "");
    EXPECT_EQ(ErrorCode(), 0);
}

TEST_F(FieldReaderTest, KeyUsage) {
    struct Case {
        const char* usage;
        std::int32_t expected;
        const char* why;
    } cases[] = {
        {"critical,digitalSignature", 0x80, "signing"},
        {"critical,keyEncipherment,dataEncipherment", 0x30, "encryption"},
        {"critical,digitalSignature,nonRepudiation", 0xC0, "both"},
        {nullptr, 255, "no extension"},
    };
    // The values are sums of usage bits: 0x20 and 0x10 make 0x30, and 0x80 and 0x40 make 0xC0. A
    // certificate without the extension gives 255, which has all these bits set, so callers must
    // test for 255 before testing single bits.
    for (const Case& c : cases) {
        CertSpec s = Named(kFullName);
        s.keyUsage = c.usage;
        Load(s);
        EXPECT_EQ(engine().GetSlotUsage(10), c.expected) << c.why;
    }
    // The number reader returns the negative error code itself, while the text reader below can
    // only return an empty string.
    EXPECT_EQ(engine().GetSlotUsage(4), -6038);
    Load(Named(kFullName));
    EXPECT_EQ(engine().GetSlotUsageStr(10), "Digital Signature(80)");
    EXPECT_EQ(engine().GetSlotUsageStr(12), "");
}

TEST_F(FieldReaderTest, Base64IsTheDerInLinesOf64) {
    Load(Named(kFullName));
    std::uint32_t n = 0;
    const std::string text = Text(engine().GetSlotBase64(&n, 10));
    const std::vector<uint8_t> der = DerOf(engine().UserCertSlots[10]);
    // Base64 gives four characters for every three bytes begun, and EVP_EncodeBlock adds a
    // terminating zero. For 100 bytes that is 4 * 34 + 1 = 137.
    std::vector<unsigned char> b64(4 * ((der.size() + 2) / 3) + 1);
    const int m = EVP_EncodeBlock(b64.data(), der.data(), static_cast<int>(der.size()));
    std::string expected;
    // Line breaks go between lines only, with none after the last. For example, 136 characters
    // make lines of 64, 64 and 8.
    for (int i = 0; i < m; i += 64) {
        if (i > 0) expected += "\r\n";
        expected.append(reinterpret_cast<char*>(b64.data()) + i, static_cast<size_t>(std::min(64, m - i)));
    }
    EXPECT_EQ(text, expected);
    EXPECT_EQ(n, expected.size());
    // The length pointer is required: without it the call returns null and an error, even for a
    // filled slot.
    EXPECT_EQ(engine().GetSlotBase64(nullptr, 10), nullptr);
    EXPECT_EQ(ErrorCode(), -6002);
    EXPECT_EQ(ErrorText(), "参数错误");
    EXPECT_EQ(engine().GetSlotBase64(&n, 5), nullptr);
    EXPECT_EQ(ErrorCode(), -6038);
}

// A UTF8String value (definite length in its shortest form).
std::vector<uint8_t> Utf8Value(const std::string& text) {
    return vort::test::TestKmc::Der(0x0C, std::vector<uint8_t>(text.begin(), text.end()));
}

TEST_F(FieldReaderTest, ExtensionContentIsReadByItsDerHeader) {
    // The sizes select the three length forms: 18 fits in the length byte itself, 200 needs one
    // further byte (81 C8) and 296 needs two (82 01 28). With its four header bytes the last value
    // is 300 bytes long.
    const std::string shortText = "123456789012345678", mid(200, 'm'), longText(296, 'x');
    CertSpec s = Named(kFullName);
    // The last three entries carry broken headers. The first of them announces 16 bytes where
    // three follow.
    s.rawExtensions = {{"1.2.86.11.7.1", Utf8Value(shortText)},
                       {"1.2.3.4.5.2", Utf8Value(mid)},
                       {"1.2.3.4.5.3", Utf8Value(longText)},
                       {"1.2.3.4.5.4", {0x0C, 0x10, 'a', 'b', 'c'}},
                       {"1.2.3.4.5.5", {0x0C, 0x80, 'a', 0, 0}},
                       {"1.2.3.4.5.6", {0x0C, 0x85, 1, 0, 0, 0, 0}}};
    Load(s);
    struct Case {
        const char* oid;
        std::string expected;
        bool present;
        std::int32_t code;
        const char* why;
    } cases[] = {
        {"1.2.86.11.7.1", shortText, true, 0, "short value: the same as two bytes skipped"},
        {"1.2.3.4.5.2", mid, true, 0, "200 bytes under a one-byte long-form length"},
        {"1.2.3.4.5.3", longText, true, 0, "a 300-byte value read whole"},
        {"1.2.3.4.5.4", "", false, -6001, "length runs past the value"},
        {"1.2.3.4.5.5", "", false, -6001, "indefinite length"},
        {"1.2.3.4.5.6", "", false, -6001, "a length of more than four bytes"},
        {"1.2.3.4.5.9", "", false, 0, "no such extension: no error"},
        {"1.2.86.11.7", "", false, 0, "an OID prefix is not the OID"},
    };
    for (const Case& c : cases) {
        bool present = false;
        const std::vector<uint8_t> got = Extension(c.oid, &present);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.expected) << c.why;
        EXPECT_EQ(present, c.present) << c.why;
        // Null with code 0 means that the certificate lacks the extension; null with -6001 means
        // that it is there but cannot be read.
        EXPECT_EQ(ErrorCode(), c.code) << c.why;
        if (c.code != 0) {
            EXPECT_EQ(ErrorText(), "证书扩展域数据格式错误") << c.why;
        }
    }
    std::uint32_t n = 0;
    EXPECT_EQ(engine().GetSlotExtension(&n, 1, "1.2.86.11.7.1"), nullptr);
    EXPECT_EQ(ErrorCode(), -6038);
}

TEST_F(FieldReaderTest, TruncatedAndMutatedExtensionHeadersNeverOverRead) {
    const std::vector<uint8_t> valid = Utf8Value(std::string(296, 'x'));
    std::vector<std::vector<uint8_t>> inputs;
    // Cuts of 1 to 3 end inside the four-byte header, 4 leaves the header alone, 5 keeps one
    // content byte and 299 lacks just the last.
    for (size_t cut : {1u, 2u, 3u, 4u, 5u, 299u}) inputs.emplace_back(valid.begin(), valid.begin() + static_cast<long>(cut));
    // Each header byte is changed in three ways, giving twelve more inputs. Changing 0x28 to 0x29
    // announces 297 bytes where 296 follow and must be refused. A changed tag leaves the length
    // correct, so the test allows either outcome as long as the result is consistent.
    for (size_t at = 0; at < 4; ++at)
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
            std::vector<uint8_t> v = valid;
            v[at] ^= flip;
            inputs.push_back(v);
        }
    for (const auto& input : inputs) {
        CertSpec s = Named(kFullName);
        s.rawExtensions = {{"1.2.3.4.5.3", input}};
        Load(s);
        bool present = false;
        const std::vector<uint8_t> got = Extension("1.2.3.4.5.3", &present);
        if (present) {
            // Accepted only when the header describes exactly the bytes that follow it.
            ASSERT_LE(got.size(), input.size());
            // Comparing from the back shows that the result is the tail of the input, whatever
            // header length was skipped. The size check before it keeps this comparison inside the
            // input.
            EXPECT_TRUE(std::equal(got.rbegin(), got.rend(), input.rbegin()));
            EXPECT_EQ(ErrorCode(), 0);
        } else {
            // The extension is in the certificate, so a refusal must carry the format error; code
            // 0 would claim that it was not found.
            EXPECT_EQ(ErrorCode(), -6001);
        }
    }
}

TEST_F(FieldReaderTest, ExtensionTableAndCount) {
    engine().AddCompareCertExt("1.2.86.11.7.1");  // already there
    engine().AddCompareCertExt("");
    // A new engine's table has six entries, so neither the OID already listed nor the empty one
    // was added.
    EXPECT_EQ(engine().m_pCertExt->GetCompareCertExtSize(), 6);
    engine().AddCompareCertExt("1.2.3.4.5.7");
    engine().AddCompareCertExt("1.2.3.4.5.8");
    engine().AddCompareCertExt("1.2.3.4.5.8");
    ASSERT_EQ(engine().m_pCertExt->GetCompareCertExtSize(), 8);
    // An added OID is named "define" plus its zero-based position, so the seventh entry is
    // "define6".
    EXPECT_EQ(engine().m_pCertExt->GetCompareCertExtName(6), "define6");
    EXPECT_EQ(engine().m_pCertExt->GetCompareCertExtName(7), "define7");
    EXPECT_EQ(engine().m_pCertExt->GetCompareCertExtOid(7), "1.2.3.4.5.8");

    CertSpec s = Named(kFullName);
    s.rawExtensions = {{"1.2.86.11.7.1", Utf8Value("110101199001011234")}, {"1.2.3.4.5.8", Utf8Value("eight")},
                       {"1.2.3.4.5.9", Utf8Value("not listed")}};
    Load(s);
    // The certificate has three of these extensions but only two are in the table, and only those
    // are counted.
    EXPECT_EQ(engine().GetSlotExtensionCount(10), 2);
    EXPECT_EQ(engine().ExtensionCount, 2);
    // These readers take no slot number; here they follow the count made for slot 10, so the count
    // comes first.
    EXPECT_EQ(engine().GetSlotExtensionOID(0), "1.2.86.11.7.1");
    EXPECT_EQ(engine().GetSlotExtensionOID(1), "1.2.3.4.5.8");
    EXPECT_EQ(engine().GetSlotExtensionValue("1.2.3.4.5.8"), "eight");
    EXPECT_EQ(engine().GetSlotExtensionCount(2), 0);
    // An empty slot counts as zero with code 0, so only the message shows that no certificate was
    // there.
    EXPECT_EQ(ErrorCode(), 0);
    EXPECT_EQ(ErrorText(), "证书未初始化");
}

TEST_F(FieldReaderTest, ValidityTimesAreTheStoredUtc) {
    CertSpec s = Named(kFullName);
    auto utc = [](int year, int month, int day, int hour, int minute, int second) {
        struct tm t = {};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        // timegm takes the fields as UTC, where mktime would apply the time zone of the test. The
        // year is counted from 1900 and the month from 0, so December 2029 is 129 and 11.
        return timegm(&t);
    };
    s.notAfterAt = utc(2029, 12, 31, 15, 59, 59);
    s.notBeforeAt = utc(2019, 1, 1, 0, 0, 5);
    Load(s);
    // The zone must differ from UTC for this test to prove anything: at eight hours ahead, a
    // reader that converted to local time would give 23:59:59 for the end.
    ASSERT_STREQ(getenv("TZ"), "Asia/Shanghai");
    std::uint32_t n = 0;
    EXPECT_EQ(Text(engine().GetSlotValidityTime(&n, 10, 1)), "2029-12-31 15:59:59");
    EXPECT_EQ(n, 19u);
    EXPECT_EQ(Text(engine().GetSlotValidityTime(&n, 10, 0)), "2019-01-01 00:00:05");
    EXPECT_EQ(engine().GetSlotValidityTime(&n, 6, 0), nullptr);
    EXPECT_EQ(ErrorCode(), -6038);
}

TEST_F(FieldReaderTest, Durations) {
    CertSpec s = Named(kFullName);
    const time_t now = time(nullptr);
    // The extra hour at each end makes the whole span 30 days and 2 hours: 30 in full days, 722 in
    // hours.
    s.notBeforeAt = now - 10 * 86400 - 3600;
    s.notAfterAt = now + 20 * 86400 + 3600;
    Load(s);
    EXPECT_EQ(engine().GetSlotTimeCount(10, 0), 30);
    EXPECT_EQ(engine().GetSlotTimeCount(10, 1), 30 * 24 + 2);
    // The hour beyond 20 days absorbs the time that passes between taking `now` and this call;
    // without it the result could fall to 19.
    EXPECT_EQ(engine().GetSlotTimeDiffer(10, 0), 20);
    s.notBeforeAt = now - 10 * 86400;
    // The end lies two days and a minute back. The expected -2 shows that the part of a day is
    // dropped toward zero; rounding down would give -3.
    s.notAfterAt = now - 2 * 86400 - 60;
    Load(s);
    EXPECT_EQ(engine().GetSlotTimeDiffer(10, 0), -2) << "negative once the end has passed";
    // Zero is also what an unloaded slot returns, with code 0, so the message is the only sign of
    // it.
    EXPECT_EQ(engine().GetSlotTimeCount(7, 0), 0);
    EXPECT_EQ(ErrorCode(), 0);
    EXPECT_EQ(ErrorText(), "证书未初始化");
}

TEST(BytesToHex, UpperCaseDigitsAndAZero) {
    // The values cover the lowest and highest digit and the step from 9 to A, where the character
    // range changes.
    const unsigned char bytes[] = {0x00, 0x9F, 0xA0, 0xFF};
    char out[2 * sizeof bytes + 1];
    // Filling the buffer first means that a zero found at the end was written by the function.
    memset(out, 'z', sizeof out);
    CVORT_CryptoCtrl::BytesToHex(sizeof bytes, bytes, out);
    EXPECT_STREQ(out, "009FA0FF");
    // With no bytes the function must still write the terminator, or the digits of the first call
    // would remain.
    CVORT_CryptoCtrl::BytesToHex(0, bytes, out);
    EXPECT_STREQ(out, "");
}

}  // namespace
}  // namespace cryptoctl_test
