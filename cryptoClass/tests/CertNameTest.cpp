// stdCertBasic name attributes and DN items: attribute getters on certificates with Chinese and
// multi-valued names, the special units, DN item lookups and blank items, field comparison.
#include "cryptoClass/stdCertBasic.h"
#include "cryptoClass/stdCertCollection.h"

#include "CertTestUtil.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace certtest;
using vort::test::TestPki;

namespace {

// Unsigned form of the -6002 code, for comparison with GetErrorCode. GetValueInCertDN, GetDNValue
// and GetDNBlankItemName return the same code as a signed number.
constexpr std::uint32_t kParam = static_cast<std::uint32_t>(-6002);

class CertNameTest : public vort::test::MachineRootTest {
protected:
    const TestPki& pki = TestPki::Get();
};

// Attribute getters return the bare value without its "CN=" or "O=" prefix. Where an attribute
// occurs twice they follow the encoding and not the DN text: the text shows OU=y before OU=x, yet
// the getter gives x.
TEST_F(CertNameTest, AttributeGettersOfSubjectAndIssuer) {
    CertSpec spec;
    spec.subject = {{"C", "CN", V_ASN1_PRINTABLESTRING},
                    {"ST", "广东"},
                    {"L", "深圳", V_ASN1_BMPSTRING},
                    {"O", "Vort测试单位"},
                    {"OU", "x"},
                    {"OU", "y"},
                    {"CN", "王五"},
                    {"emailAddress", "wang@vort.cn", V_ASN1_IA5STRING}};
    Context c(MakeCert(spec));
    Reader r;
    EXPECT_EQ("王五", r.GetCertSubject_CN(c));
    EXPECT_EQ("x", r.GetCertSubject_OU(c));  // the first unit in encoding order
    EXPECT_EQ("E=wang@vort.cn, CN=王五, OU=y, OU=x, O=Vort测试单位, L=深圳, S=广东, C=CN", r.GetCertSubject(c));
    EXPECT_EQ("Vort测试单位", r.GetCertSubject_O(c));
    EXPECT_EQ("深圳", r.GetCertSubject_L(c));
    EXPECT_EQ("广东", r.GetCertSubject_S(c));
    EXPECT_EQ("CN", r.GetCertSubject_C(c));
    EXPECT_EQ("wang@vort.cn", r.GetCertSubject_E(c));
    EXPECT_EQ("Vort Test Intermediate CA", r.GetCertIssuer_CN(c));
    EXPECT_EQ("Vort Test", r.GetCertIssuer_O(c));
    EXPECT_EQ("CN", r.GetCertIssuer_C(c));
    // The issuer has only CN, O and C. A missing attribute gives an empty text and leaves the code
    // at 0, so it cannot be told from an error by the text alone.
    EXPECT_EQ("", r.GetCertIssuer_OU(c));
    EXPECT_EQ("", r.GetCertIssuer_E(c));
    EXPECT_EQ("", r.GetCertIssuer_L(c));
    EXPECT_EQ("", r.GetCertIssuer_S(c));
    EXPECT_EQ(0u, r.GetErrorCode());
    // UTF8String and BMPString common names of the test PKI in GBK.
    EXPECT_EQ("张三", r.GetCertSubject_CN(Context(pki.sign.der)));
    EXPECT_EQ("李四", r.GetCertSubject_CN(Context(pki.bmpName.der)));
    EXPECT_EQ("Vort测试单位", r.GetCertSubject_O(Context(pki.bmpName.der)));

    // The length is the encoded value length + 1 (UTF-16 bytes of 张三 + 1), also without a buffer.
    Context sign(pki.sign.der);
    char cn[] = "2.5.4.3", absent[] = "2.5.4.7";
    unsigned long length = 0;
    EXPECT_EQ(0, r.GetValueInCertDN(sign, nullptr, &length, cn));
    EXPECT_EQ(5u, length);
    // Presets for the absent attribute. The call returns 0 just as for a found one, and only the
    // unchanged buffer and length show that nothing was there.
    char value[8] = "keep";
    length = 99;
    EXPECT_EQ(0, r.GetValueInCertDN(sign, value, &length, absent));
    EXPECT_STREQ("keep", value);
    EXPECT_EQ(99u, length);
    // A size-aware form cuts at size - 1.
    char small[4];
    // With a size of 4, three characters of "Vort Test Intermediate CA" and the NUL fit.
    EXPECT_EQ(0, r.GetValueInCertIssuer(sign, small, sizeof small, &length, "2.5.4.3"));
    EXPECT_STREQ("Vor", small);
    EXPECT_EQ(-6002, r.GetValueInCertDN(nullptr, value, &length, cn));
    EXPECT_EQ("", r.GetCertSubject_CN(nullptr));
    EXPECT_EQ(kParam, r.GetErrorCode());
}

// A subject that does not decode gives "" and the decoder's code, in both certificate classes.
TEST_F(CertNameTest, DamagedSubjectGivesTheDecodeCode) {
    Context sign(pki.sign.der);
    // Shallow copies, so that Subject can be redirected without touching the real certificate. The
    // other fields still point into sign, which has to outlive ctx.
    CERT_INFO info = *sign.get()->pCertInfo;
    CERT_CONTEXT ctx = *sign.get();
    ctx.pCertInfo = &info;
    // In the second case the header 30 05 announces five content bytes and only two follow. Each
    // kind of damage has its own decoder code, and the code must reach the caller unchanged.
    struct {
        const char* why;
        std::vector<BYTE> der;
        unsigned long code;
    } cases[] = {
        {"a SET where the SEQUENCE goes", {0x31, 0x00}, static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
        {"cut", {0x30, 0x05, 0x31, 0x03}, static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT)},
        {"no bytes", {}, static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
    };
    for (auto& c : cases) {
        // The blob only points at the bytes of the case, which is enough because c lives through
        // all the calls below.
        info.Subject = {static_cast<DWORD>(c.der.size()), c.der.data()};
        Reader r;
        EXPECT_EQ("", r.GetCertSubject(&ctx)) << c.why;
        EXPECT_EQ(c.code, r.GetErrorCode()) << c.why;
        EXPECT_NE("", r.GetCertIssuer(&ctx)) << c.why;  // the issuer still reads
        // The successful issuer read has cleared the code left by the damaged subject.
        EXPECT_EQ(0u, r.GetErrorCode()) << c.why;
        stdCertCollection list;
        EXPECT_EQ("", list.GetCertSubject(&ctx)) << c.why;
        EXPECT_EQ(c.code, list.GetErrorCode()) << c.why;
    }
}

// A unit beginning with "@" belongs to GetCertSubject_OUa and one beginning with "!" to
// GetCertSubject_OUi, both returned without the mark. GetCertSubject_OU passes over the two kinds,
// so with only "@123" present it gives an empty text.
TEST_F(CertNameTest, SpecialUnitsAtAnyPositionOfTheDn) {
    struct Case {
        const char* why;
        std::vector<NameEntry> subject;
        const char* ou;
        const char* ouA;
        const char* ouI;
    } cases[] = {
        {"unit between other items", {{"O", "c"}, {"OU", "@123"}, {"CN", "a"}}, "", "123", ""},
        {"unit last in the DN text", {{"OU", "@123"}, {"CN", "a"}}, "", "123", ""},
        {"unit first in the DN text", {{"CN", "a"}, {"OU", "!456"}}, "", "", "456"},
        {"ordinary unit before special ones", {{"OU", "dev"}, {"OU", "@1"}, {"OU", "!2"}}, "dev", "1", "2"},
    };
    Reader r;
    for (const Case& k : cases) {
        CertSpec spec;
        spec.subject = k.subject;
        Context c(MakeCert(spec));
        EXPECT_EQ(k.ou, r.GetCertSubject_OU(c)) << k.why;
        EXPECT_EQ(k.ouA, r.GetCertSubject_OUa(c)) << k.why;
        EXPECT_EQ(k.ouI, r.GetCertSubject_OUi(c)) << k.why;
        // The compact form has no blank behind the comma, and the lookup must find the unit with
        // either separator. The type is set back below because all cases share this Reader.
        r.SetRDNType(1);
        EXPECT_EQ(k.ouA, r.GetCertSubject_OUa(c)) << k.why << " (compact form)";
        r.SetRDNType(0);
        EXPECT_EQ("", r.GetCertIssuer_OUa(c)) << k.why;
    }
}

// GetDNValue returns 0 when the item is found and -1 when it is not, and a missing item is no
// error. A name has to match from the start of an item, so "N=" does not hit "CN=". Only the name
// is upper-cased: "ou=@" finds "OU=@b", but a DN written "cn=a" is not found by "CN=".
TEST_F(CertNameTest, DnValueMatchesWholeItemsAnywhere) {
    struct Case {
        const char* dn;
        const char* name;
        long result;
        const char* value;
        const char* why;
    } cases[] = {
        {"CN=a, OU=@b, C=c", "ou=@", 0, "b", "name upper-cased on a copy"},
        {"CN=a, O=b, C=c", "CN=", 0, "a", "first item"},
        {"CN=a, O=b, C=c", "C=", 0, "c", "last item"},
        {"CN=a, O=b, C=c", "O=", 0, "b", "middle item"},
        {"CN=a, O=b, C=c", "X=", -1, "", "absent"},
        {"L=x, CN=a, C=c", "N=", -1, "", "no match inside CN="},
        {"cn=a, O=b", "CN=", -1, "", "the DN text is compared as it stands"},
        {"CN=a,OU=b,ST=e,C=f", "ST=", 0, "e", "compact form"},
        {"CN=a + E=a@b.cn, DC=cn", "E=", 0, "a@b.cn", "attribute of a multi-valued RDN"},
        {"CN=  padded  , C=c", "CN=", 0, "padded", "blanks trimmed"},
        {"CN=a, O=x, y, C=c", "O=", 0, "x", "a value with a comma ends there"},
        {"CN=", "CN=", 0, "", "empty value"},
    };
    Reader r;
    for (const Case& k : cases) {
        std::string dn = k.dn, name = k.name;
        char value[64];
        // Cleared for each case, since the absent rows expect an empty text.
        std::memset(value, 0, sizeof value);
        EXPECT_EQ(k.result, r.GetDNValue(dn.data(), name.data(), value)) << k.why;
        EXPECT_STREQ(k.value, value) << k.why;
        EXPECT_EQ(k.dn, dn) << k.why;
        EXPECT_EQ(k.name, name) << k.why;  // the caller's texts are never modified
        EXPECT_EQ(0u, r.GetErrorCode()) << k.why;
    }
    char value[8];
    char dn[] = "CN=abcdef", name[] = "CN=", empty[] = "";
    // The size counts the NUL, so 4 leaves room for "abc" out of "abcdef".
    EXPECT_EQ(0, r.GetDNValue(dn, name, value, 4));
    EXPECT_STREQ("abc", value);
    EXPECT_EQ(-6002, r.GetDNValue(empty, name, value));
    EXPECT_EQ(-6002, r.GetDNValue(dn, nullptr, value));
    EXPECT_EQ(kParam, r.GetErrorCode());
}

// Names are appended to what the buffer already holds, joined by " | ", so "Q" becomes "Q | OU".
// The result is -1 only where the last item is blank: "CN=a, OU=, O=b, C=c" returns 0 although OU
// is listed. To learn whether there is a blank item, look at the names and not at the result.
TEST_F(CertNameTest, BlankItemNames) {
    struct Case {
        const char* dn;
        const char* before;
        long result;
        const char* names;
    } cases[] = {
        {"CN=a, O=b, OU=", "", -1, "OU"},
        {"CN=a, OU=, O=b, C=c", "", 0, "OU"},
        {"CN=a, O=x, y, C=c", "", 0, "O"},  // the piece y has no "=": O's value goes on blank
        {"CN=a, O=b, OU=", "Q", -1, "Q | OU"},
        {"CN=, OU=  , C=c,", "", 0, "CN | OU"},
        {"CN=a", "", 0, ""},
    };
    Reader r;
    for (const Case& k : cases) {
        std::string dn = k.dn;
        char names[64] = {0};
        // The buffer has to hold a terminated string before the call, because its content is kept.
        std::strcpy(names, k.before);
        EXPECT_EQ(k.result, r.GetDNBlankItemName(dn.data(), names)) << k.dn;
        EXPECT_STREQ(k.names, names) << k.dn;
    }
    char dn[] = "A=, B=, C=", names[6] = {0};
    // The full text "A | B | C" has nine characters. A size of 6 keeps five of them and the NUL.
    EXPECT_EQ(-1, r.GetDNBlankItemName(dn, names, sizeof names));
    EXPECT_STREQ("A | B", names);  // cut at size - 1
    EXPECT_EQ(-6002, r.GetDNBlankItemName(nullptr, names));
}

// The kind selects the field: 1 serial number, 2 common name, 3 subject, 4 Base64 subject digest,
// 5 issuer. Letter case is ignored, but the whole value has to match, so a serial number with one
// more digit fails. A mismatch or an unknown kind such as 9 returns 0 with code 0.
TEST_F(CertNameTest, VerifyCertInfoKinds) {
    Context sign(pki.sign.der);
    Reader r;
    std::string sn = r.GetCertSN(sign);
    std::string lower = stdCertBasic::StrToLower(sn);
    std::string hash = r.GetCertSubjectHash(sign, nullptr, 0);
    struct Case {
        unsigned long kind;
        std::string value;
        int result;
    } cases[] = {
        {1, lower, 1},
        {1, sn + "0", 0},
        {2, "张三", 1},
        {3, "cn=张三, o=vort测试单位, c=cn", 1},
        {4, hash, 1},
        {4, stdCertBasic::StrToLower(hash), 1},  // Base64 compared without case, as the system does
        {5, "CN=Vort Test Intermediate CA, O=Vort Test, C=CN", 1},
        {5, "CN=Vort Test Root CA, O=Vort Test, C=CN", 0},
        {9, "anything", 0},
    };
    for (Case& k : cases) {
        EXPECT_EQ(k.result, r.VerifyCertInfo(sign, k.value.data(), k.kind)) << k.kind << " " << k.value;
        EXPECT_EQ(0u, r.GetErrorCode()) << k.kind;
    }
    // Kind 3 compares with the subject in the Reader's current form, so the compact text matches
    // only after the type is changed.
    r.SetRDNType(1);
    char compact[] = "CN=张三,O=Vort测试单位,C=CN";
    EXPECT_EQ(1, r.VerifyCertInfo(sign, compact, 3));
    char empty[] = "";
    EXPECT_EQ(0, r.VerifyCertInfo(sign, empty, 1));
    EXPECT_EQ(kParam, r.GetErrorCode());
    // A null context also returns 0, like a mismatch. Only the code tells the two apart.
    EXPECT_EQ(0, r.VerifyCertInfo(nullptr, compact, 1));
    EXPECT_EQ(kParam, r.GetErrorCode());
}

TEST(CertNameText, StrToLowerChangesAsciiLettersOnly) {
    EXPECT_EQ("", stdCertBasic::StrToLower(""));
    EXPECT_EQ("cn=张三, o=abc", stdCertBasic::StrToLower("CN=张三, O=AbC"));
    // GBK characters whose second byte looks like an upper-case letter stay whole.
    EXPECT_EQ("\x81\x41z", stdCertBasic::StrToLower("\x81\x41Z"));
}

}  // namespace
