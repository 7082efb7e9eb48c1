// The certificate information texts (one certificate, a list) and the certificate view with its
// title by key usage, as the scripted dialog service records it.
#include "EngineTestUtil.h"

#include "stdCertXP.h"

#include "cryptoClass/stdCert.h"

namespace cryptoctl_test {
namespace {

using vort::test::CertSpec;
using vort::ui::ScriptedUiScope;

// Issues certificates from the test CA and checks the texts and dialogs made from them. Make
// serves the text tests; the view test needs its own key usage and issues its certificates
// directly.
class CertInfoTextTest : public EngineTest {
protected:
    PkiEntity Make(const char* cn, std::vector<uint8_t> serial) {
        CertSpec s;
        s.label = cn;
        // The subject is given as O, then CN, while the expected texts read CN first: the names
        // print in the reverse of the order given here.
        s.subject = {{"O", "Org"}, {"CN", cn}};
        s.serial = std::move(serial);
        return Ca().Issue(s, Ca().root);
    }
};

TEST_F(CertInfoTextTest, OneCertificateAndAList) {
    // The second serial starts with a zero byte that must stay in the text: 00 A2 01 prints as
    // 00A201, just as 01 02 prints as 0102.
    const PkiEntity a = Make("Li Si", {0x01, 0x02}), b = Make("Wang Wu", {0x00, 0xA2, 0x01});
    stdCertCollection list;
    ASSERT_EQ(list.Add(const_cast<unsigned char*>(a.der.data()), static_cast<unsigned long>(a.der.size()), 0), 0);
    stdCert cert;
    const std::string one = "DN==CN=Li Si, O=Org||SN==0102||ISSUER==CN=VORT, O=VORT, C=CN";
    // The fields are joined by || whether the second argument is "||", as here, or ";", as below,
    // so these texts do not depend on it.
    EXPECT_EQ(cert.CertInfoParse(list.GetItem(0), const_cast<char*>("||")), one);
    EXPECT_EQ(cert.CertInfoParse(&list, const_cast<char*>(";")), one) << "a list of one: no \"&&\"";
    ASSERT_EQ(list.Add(const_cast<unsigned char*>(b.der.data()), static_cast<unsigned long>(b.der.size()), 0), 0);
    EXPECT_EQ(cert.CertInfoParse(&list, const_cast<char*>(";")),
              one + "&&DN==CN=Wang Wu, O=Org||SN==00A201||ISSUER==CN=VORT, O=VORT, C=CN");
    EXPECT_EQ(cert.GetErrorCode(), 0u);
}

TEST_F(CertInfoTextTest, NamesAreWrittenAsTheyAre) {
    // A name holding both separators comes out unescaped, so splitting the text at || or && would
    // cut inside this name.
    const PkiEntity odd = Make("a||b&&c", {0x05});
    stdCertCollection list;
    list.Add(const_cast<unsigned char*>(odd.der.data()), static_cast<unsigned long>(odd.der.size()), 0);
    stdCert cert;
    EXPECT_EQ(cert.CertInfoParse(&list, nullptr), "DN==CN=a||b&&c, O=Org||SN==05||ISSUER==CN=VORT, O=VORT, C=CN");
}

TEST_F(CertInfoTextTest, EmptyListOrNoCertificate) {
    stdCert cert;
    stdCertCollection empty;
    EXPECT_EQ(cert.CertInfoParse(&empty, const_cast<char*>("&&")), "");
    EXPECT_EQ(static_cast<std::int32_t>(cert.GetErrorCode()), -6002);
    // An empty list and a null certificate share the code -6002, so the message is what tells them
    // apart.
    EXPECT_EQ(cert.GetErrorMsg(), "输入证书集合为空!");
    EXPECT_EQ(cert.CertInfoParse(static_cast<stdCertCollection*>(nullptr), nullptr), "");
    EXPECT_EQ(cert.CertInfoParse(static_cast<const CERT_CONTEXT*>(nullptr), const_cast<char*>("||")), "");
    EXPECT_EQ(static_cast<std::int32_t>(cert.GetErrorCode()), -6002);
    EXPECT_EQ(cert.GetErrorMsg(), "输入证书对象为空!");
}

TEST_F(CertInfoTextTest, ViewTitleTellsTheKeyUsage) {
    struct Case {
        const char* usage;
        std::string title;
        const char* why;
    } cases[] = {
        {"critical,digitalSignature", U8(u8"VivevuVA-签名证书"), "signing"},
        {"critical,keyEncipherment,dataEncipherment", U8(u8"VivevuVA-加密证书"), "encryption"},
        {"critical,digitalSignature,nonRepudiation", U8(u8"VivevuVA-查看证书"), "0xC0"},
        {nullptr, U8(u8"VivevuVA-查看证书"), "no key usage"},
    };
    for (const Case& c : cases) {
        CertSpec s;
        s.label = "view";
        s.subject = {{"CN", "Li Si"}};
        s.keyUsage = c.usage;
        const PkiEntity e = Ca().Issue(s, Ca().root);
        ASSERT_EQ(engine().SetCert(e.der.data(), static_cast<std::uint32_t>(e.der.size()), 4), 0);
        // A new scope for each case starts without recorded dialogs, so the single dialog expected
        // below belongs to this case.
        ScriptedUiScope ui;
        EXPECT_EQ(engine().ViewCert(4), 0) << c.why;
        ASSERT_EQ(ui.Shown().size(), 1u) << c.why;
        EXPECT_EQ(ui.Shown()[0].kind, vort::ui::kViewCertificate);
        EXPECT_EQ(ui.Shown()[0].caption, c.title) << c.why;
        EXPECT_EQ(ui.Shown()[0].Field("serial"), SerialText(e.der)) << c.why;
        EXPECT_EQ(ui.Shown()[0].flags, 0u);
    }
}

TEST_F(CertInfoTextTest, ViewWithoutCertificate) {
    ScriptedUiScope ui;
    EXPECT_EQ(stdCertXP::ViewCert(nullptr, 0), -6002);
    // The two numbers fail with different codes, -6038 for 5 and -6002 for 11, and neither may
    // open a dialog.
    EXPECT_EQ(engine().ViewCert(5), -6038);
    EXPECT_EQ(engine().ViewCert(11), -6002);
    EXPECT_TRUE(ui.Shown().empty());
}

}  // namespace
}  // namespace cryptoctl_test
