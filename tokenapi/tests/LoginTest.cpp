// Login on both families, the 30 certificate texts, the identity numbers, the PEM helpers, the
// selection dialog's choices and its viewer file.
#include "TokenApiTestUtil.h"

#include "tokenapi/CDlg_SelectCert.h"
#include "tokenapi/keyaccess/GM_KeyApi.h"
#include "vort/ui/UiService.h"

#include <openssl/asn1.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <ctime>

using namespace tokenapi_test;
using vort::ui::DialogAnswer;

namespace {

// A local date (TZ=Asia/Shanghai) of an OpenSSL time, as the record writes it.
std::string LocalDate(const ASN1_TIME* t) {
    struct tm tm {};
    ASN1_TIME_to_tm(t, &tm);
    // timegm reads the fields as UTC, which is what ASN1_TIME_to_tm delivers, and localtime_r then
    // moves them to local time. The day can change on the way: 18:00 UTC on 1 January is 02:00 on
    // 2 January in Shanghai.
    const time_t secs = timegm(&tm);
    struct tm local {};
    localtime_r(&secs, &local);
    char text[16];
    strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

X509* Parse(const std::vector<uint8_t>& der) {
    // d2i_X509 advances the pointer it is given, so it gets a copy. The result is null for bytes
    // that do not decode, and the caller must release it with X509_free.
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

std::string PlatformDn(const std::vector<uint8_t>& der) {
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    // The name is converted while the context is alive, because Subject points into it. The text
    // is in the ANSI code page, so it is compared with the getters byte for byte and goes through
    // FromAnsi before it is compared with a literal.
    char dn[4100] = {};
    CertNameToStrA(X509_ASN_ENCODING, &c->pCertInfo->Subject, 0x12000003, dn, sizeof dn);
    CertFreeCertificateContext(c);
    return dn;
}

// Makes one scripted answer: the actions are played in order, then the button is pressed. With
// button 0 the actions decide the outcome: "dblclick 0" closes the dialog with IDOK, while "view"
// leaves it to be shown again and to need another answer.
DialogAnswer Actions(std::vector<std::string> actions, int button) {
    DialogAnswer a;
    a.button = button;
    a.texts = std::move(actions);
    return a;
}

class LoginTest : public vort::test::MachineRootTest {
protected:
    // An RSA signing certificate with every DN part and the six identity extensions, and an
    // encryption certificate of the same subject.
    void SetUpRsa() {
        CertSpec s;
        // Encoded so that the reversed DN text reads C, S, L, O, OU=@, OU=!, CN.
        s.dn = {{"CN", "张三"}, {"OU", "!91110000"}, {"OU", "@ABC123"}, {"O", "Vort Corp"},
                {"L", "Haidian"}, {"S", "Beijing"}, {"C", "CN"}};
        // Each OID has a different value, so a getter that reads the wrong extension fails. Note
        // the order of the last arcs: 4.1.4 feeds GetZZJGNum and 4.1.3 feeds GetGSZCNum.
        s.identities = {{"1.2.86.11.7.1", "110101199001011234"}, {"1.2.86.11.7.2", "SB0002"},
                        {"1.2.156.10260.4.1.4", "ZZJG0003"},       {"1.2.156.10260.4.1.3", "GSZC0004"},
                        {"1.2.86.11.7.5", "GS0005"},               {"1.2.86.77.1", "DS0006"}};
        sign_ = MakeCert(s);
        CertFreeCertificateContext(AddToMy(sign_.der));
    }
    Issued sign_;
};

}  // namespace

// Both passes expect the same texts from a fresh object, so the route with the dialog and the one
// without must fill the record alike.
TEST_F(LoginTest, RsaLoginFillsTheTextsWithAndWithoutTheDialog) {
    SetUpRsa();
    for (bool dialog : {false, true}) {
        CUSBKeyInterface k;
        CUSBKeyInterfaceTestAccess a{k};
        // The family has to be chosen before Init, because Init loads the certificates according
        // to it and Login works on what was loaded.
        k.SetUSBKeyRSAType();
        k.SetLoginOption(dialog);
        ASSERT_EQ(0, k.Init(true));
        ASSERT_EQ(1, a.SignCertCount());
        vort::ui::ScriptedUiScope ui;
        // The answer is scripted in both passes. Without the dialog nothing uses it, and the count
        // of shown dialogs below checks that none appeared.
        ui.Answer(DialogAnswer::Button(IDOK));
        ASSERT_EQ(0, k.Login()) << dialog;
        EXPECT_EQ(dialog ? 1u : 0u, ui.Shown().size());
        X509* x = Parse(sign_.der);
        // The expected DN comes from the platform and is then pinned to a literal, so a change in
        // the platform's order or separators shows up here rather than as a fault in the getter.
        const std::string dn = PlatformDn(sign_.der);
        EXPECT_EQ("C=CN, S=Beijing, L=Haidian, O=Vort Corp, OU=@ABC123, OU=!91110000, CN=张三",
                  vort::ui::FromAnsi(dn));
        EXPECT_EQ(dn, k.GetSignCertDN());
        EXPECT_EQ("张三", vort::ui::FromAnsi(k.GetSignCertCN()));
        EXPECT_EQ("张三", vort::ui::FromAnsi(k.GetCertCN()));
        EXPECT_STREQ("CN", k.GetSignCertDN_C());
        EXPECT_STREQ("", k.GetSignCertDN_E());
        EXPECT_STREQ("Haidian", k.GetSignCertDN_L());
        EXPECT_STREQ("Vort Corp", k.GetSignCertDN_O());
        // The subject has two OU parts. The plain getter gives the first one in the DN text with
        // its mark, while OUa and OUi pick the part by its leading "@" or "!" and return it
        // without that mark.
        EXPECT_STREQ("@ABC123", k.GetSignCertDN_OU());
        EXPECT_STREQ("ABC123", k.GetSignCertDN_OUa());
        EXPECT_STREQ("91110000", k.GetSignCertDN_OUi());
        EXPECT_STREQ("Beijing", k.GetSignCertDN_S());
        EXPECT_STREQ("01a2", k.GetSignCertSN());
        EXPECT_STREQ("01a2", k.GetCertSN()) << "the serial member follows the chosen certificate";
        EXPECT_STREQ("VORT", k.GetSignCertIssuer());
        EXPECT_EQ(LocalDate(X509_get0_notBefore(x)), k.GetSignCertBeginValidityTime());
        EXPECT_EQ(LocalDate(X509_get0_notAfter(x)), k.GetSignCertEndValidityTime());
        EXPECT_STREQ("", k.GetSignCertExtension());
        EXPECT_EQ(Base64(sign_.der), k.GetSignCert());
        // The algorithm is given as an OID, here RSA with SHA-256, and not as a name.
        EXPECT_STREQ("1.2.840.113549.1.1.11", k.GetSignAlgo());
        EXPECT_EQ(0, a.KeyType()) << "an RSA certificate keeps the RSA family";
        EXPECT_STREQ("", k.GetEncCert()) << "RSA keys have no encryption certificate member";
        EXPECT_STREQ("110101199001011234", k.GetSFZNum());
        EXPECT_STREQ("SB0002", k.GetSHBXNum());
        EXPECT_STREQ("ZZJG0003", k.GetZZJGNum());
        EXPECT_STREQ("GSZC0004", k.GetGSZCNum());
        EXPECT_STREQ("GS0005", k.GetGSNum());
        EXPECT_STREQ("DS0006", k.GetDSNum());
        X509_free(x);

        // Exit keeps the 30 texts and empties the session members.
        k.Exit();
        EXPECT_STREQ("Vort Corp", k.GetSignCertDN_O());
        EXPECT_STREQ("", k.GetSignCert());
        EXPECT_STREQ("", k.GetCertCN());
        EXPECT_STREQ("", k.GetCertSN());
        EXPECT_STREQ("", k.GetSFZNum());
        EXPECT_STREQ("", k.GetSignAlgo());
    }
}

TEST_F(LoginTest, CancelGivesTwoAndChangesNothing) {
    SetUpRsa();
    CUSBKeyInterface k;
    // SetLoginOption is not called, yet the scripted Cancel takes effect, so a new object shows
    // the dialog by default.
    k.SetUSBKeyRSAType();
    ASSERT_EQ(0, k.Init(true));
    vort::ui::ScriptedUiScope ui;
    ui.Answer(DialogAnswer::Button(IDCANCEL));
    EXPECT_EQ(USBKEY_LOGIN_CANCELLED, k.Login());
    EXPECT_STREQ("", k.GetSignCertCN());
    EXPECT_STREQ("", k.GetSignCert());
    EXPECT_STREQ("", k.GetCertSN());
}

// Two orders matter here. Records follow the array passed in, so A comes before B, while rows are
// listed newest first, so B is row 0 and A is row 1. The expired and the encryption certificate
// get no row.
TEST_F(LoginTest, SelectionDialogRowsChoicesAndViewer) {
    // Two current signing certificates A then B, an expired one and an encryption certificate.
    auto make = [](const char* cn, int usage, long from, long to, uint8_t sn) {
        // The dates are offsets in days from now, so -60 to -2 has already run out. Usages 0x80
        // and 0xC0 both include the digital-signature bit and 0x30 does not, which is why only A
        // and B can be offered for signing.
        CertSpec s;
        s.dn = {{"CN", cn}};
        s.keyUsage = usage;
        s.notBeforeDays = from;
        s.notAfterDays = to;
        s.serial = {sn};
        return MakeCert(s);
    };
    const Issued A = make("A", 0x80, -1, 30, 1), B = make("B", 0xC0, -1, 30, 2), old = make("Old", 0x80, -60, -2, 3),
                 enc = make("Enc", 0x30, -1, 30, 4);
    // The dialogs receive a pointer into this vector, so the contexts are freed only at the end of
    // the test, after the last dialog is gone.
    std::vector<PCCERT_CONTEXT> ctx;
    for (const Issued* i : {&A, &B, &old, &enc})
        ctx.push_back(CertCreateCertificateContext(X509_ASN_ENCODING, i->der.data(), static_cast<DWORD>(i->der.size())));
    // Runs one dialog with one scripted answer and returns the subject of the signing record it
    // ends with. Each call builds a new dialog, so a selection cannot carry over from one check to
    // the next.
    auto chosen = [&](DialogAnswer answer, int* result, std::vector<vort::ui::DialogRequest>* shown = nullptr) {
        CDlg_SelectCert dlg(ctx.data(), 0, static_cast<int>(ctx.size()));
        dlg.SetKeyType(0);
        vort::ui::ScriptedUiScope ui;
        ui.Answer(answer);
        *result = dlg.DoModal();
        auto rec = std::make_unique<_tagCERT_OBJECT>();
        dlg.GetSignCertObject(rec.get());
        auto encRec = std::make_unique<_tagCERT_OBJECT>();
        dlg.GetEncCertObject("", encRec.get());
        EXPECT_STREQ("Enc", encRec->szSubject) << "the encryption certificate is kept without a row";
        if (shown) *shown = ui.Shown();
        return std::string(rec->szSubject);
    };
    int r = 0;
    std::vector<vort::ui::DialogRequest> shown;
    // The default is A although B is the top row: without a click the choice follows the order of
    // the records, not that of the rows.
    EXPECT_EQ("A", chosen(DialogAnswer::Button(IDOK), &r, &shown)) << "OK without a click: the first signing record";
    EXPECT_EQ(IDOK, r);
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ("选择签名证书", shown[0].caption);
    ASSERT_EQ(2u, shown[0].items.size()) << "rows only for current signing certificates";
    // rfind with position 0 tests only the beginning of the row, so the columns after the issuer
    // are left open.
    EXPECT_EQ(0u, shown[0].items[0].rfind("B\tVORT\t", 0)) << "the newest on top";
    EXPECT_EQ(0u, shown[0].items[1].rfind("A\tVORT\t", 0));
    EXPECT_EQ("0", shown[0].Field("viewEnabled"));
    EXPECT_EQ("A", chosen(Actions({"click 1"}, IDOK), &r));
    // The double click both moves the choice from row 1 to row 0 and closes the dialog, so the
    // result is IDOK although the answer names no button.
    EXPECT_EQ("B", chosen(Actions({"click 1", "dblclick 0"}, 0), &r));
    EXPECT_EQ(IDOK, r);
    // A click on the empty part disables OK: pressing it leaves the dialog open.
    chosen(Actions({"click 0", "click -1"}, IDOK), &r, &shown);
    // Pressing the disabled OK uses up the only answer, the dialog appears a second time and, with
    // nothing scripted, ends as cancelled. The second entry in Shown therefore holds the state
    // after the click on the empty part.
    EXPECT_EQ(IDCANCEL, r) << "no answer left for the dialog shown again";
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ("0", shown[1].Field("okEnabled"));
    EXPECT_EQ("0", shown[1].Field("viewEnabled"));
    EXPECT_EQ("-1", shown[1].Field("selection"));

    // The viewer's file: private, holding the DER, handed to the open request.
    {
        // This dialog is not run through the helper because it needs three answers: click A and
        // view it, answer the open request, then press OK in the dialog that is shown again. Shown
        // lists them in that order, with the open request at index 1.
        CDlg_SelectCert dlg(ctx.data(), 0, static_cast<int>(ctx.size()));
        dlg.SetKeyType(0);
        vort::ui::ScriptedUiScope ui;
        ui.Answer(Actions({"click 1", "view"}, 0));
        ui.Answer(DialogAnswer::Button(IDOK));  // the open request
        ui.Answer(DialogAnswer::Button(IDOK));
        EXPECT_EQ(IDOK, dlg.DoModal());
        auto s = ui.Shown();
        ASSERT_EQ(3u, s.size());
        EXPECT_EQ(vort::ui::kOpenDocument, s[1].kind);
        const std::string path = s[1].text;
        struct stat st {};
        // The file must still exist once DoModal has returned, since the test finds it only
        // through the path in the open request.
        ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
        EXPECT_EQ(0600u, st.st_mode & 0777);
        EXPECT_EQ(".cer", path.substr(path.size() - 4));
        const std::string bytes = vort::test::ReadFileBytes(path);
        EXPECT_EQ(std::string(A.der.begin(), A.der.end()), bytes);
    }
    for (PCCERT_CONTEXT c : ctx) CertFreeCertificateContext(c);
}

TEST_F(LoginTest, PemHelpersSerialTextAndExtensionReaders) {
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    std::string pem;
    // 65 characters are one more than a line holds, so the last one gets a line of its own. Lines
    // end in CR LF, and nothing follows the END line.
    a.FormatConversionFunction(std::string(65, 'A'), pem);
    EXPECT_EQ("-----BEGIN CERTIFICATE-----\r\n" + std::string(64, 'A') + "\r\nA\r\n-----END CERTIFICATE-----", pem);
    a.FormatConversionFunction("", pem);
    EXPECT_EQ("-----BEGIN CERTIFICATE-----\r\n\r\n-----END CERTIFICATE-----", pem);
    std::string b64;
    // Both CR LF and a bare LF are removed; further down the same call also strips the BEGIN and
    // END lines of a whole PEM text.
    a.UnFormatCert("AB\r\nCD\nE", b64);
    EXPECT_EQ("ABCDE", b64);

    CertSpec s;
    s.dn = {{"CN", "x"}};
    // The first byte is below 0x10 to check that every byte is written as two lower-case digits:
    // 01 A2 03 becomes "01a203", not "1a203".
    s.serial = {0x01, 0xA2, 0x03};
    s.identities = {{"1.2.156.10260.4.1.4", "ORG-1"}};
    const Issued c = MakeCert(s);
    a.UnFormatCert(Pem(c.der), b64);
    EXPECT_EQ(Base64(c.der), b64);
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, c.der.data(), static_cast<DWORD>(c.der.size()));
    char sn[16] = {};
    a.GetCertSN(sn, ctx);
    EXPECT_STREQ("01a203", sn);
    CertFreeCertificateContext(ctx);

    // Whole PEM text is accepted here and bare Base64 in the next checks. A certificate that lacks
    // some of the numbers still gives 0, and the missing ones read as empty text.
    EXPECT_EQ(0, k.GetCertExternItem(Pem(c.der)));
    EXPECT_STREQ("ORG-1", k.GetZZJGNum());
    EXPECT_STREQ("", k.GetSFZNum());
    // These bytes are well-formed DER, a SEQUENCE holding the integer 1, so Base64 decoding
    // succeeds and the failure comes from their not being a certificate.
    EXPECT_EQ(-1, k.GetCertExternItem(Base64({0x30, 0x03, 0x02, 0x01, 0x01}))) << "no certificate";
    EXPECT_EQ(-1, k.GetCertExternItemX("x"));

    // The starting value 5 is neither 0 nor -1, so any write to the status on success would show.
    int32_t status = 5;
    // "ORG-1" is stored as 30 09, 30 07, 13 05 and then its five characters. GetCertExtensionByID
    // drops only the outer 30 09, so the caller still sees the two inner headers, whereas
    // GetZZJGNum above returns the bare text.
    const std::string b = Base64(c.der);
    // The value after its two header bytes: the outer SEQUENCE's content.
    EXPECT_EQ(std::string("\x30\x07\x13\x05ORG-1"), k.GetCertExtensionByID(b.c_str(), "1.2.156.10260.4.1.4", &status));
    EXPECT_EQ(5, status) << "the status is written only on failure";
    EXPECT_STREQ("", k.GetCertExtensionByID(b.c_str(), "1.2.3.4", &status));
    EXPECT_EQ(-1, status);

    // SetMemberVariables from a PEM file: serial, CN, DN and identity numbers.
    const auto path = root() / "cert.pem";
    vort::test::WriteFileBytes(path, Pem(c.der));
    k.SetMemberVariables(path.c_str());
    EXPECT_STREQ("01a203", k.GetSignCertSN());
    EXPECT_STREQ("x", k.GetSignCertCN());
    EXPECT_STREQ("CN=x", k.GetSignCertDN());
    // A file that cannot be found leaves the members as the previous call filled them.
    k.SetMemberVariables((root() / "missing.pem").c_str());
    EXPECT_STREQ("x", k.GetSignCertCN());
}

// Odd extension values give empty text, never a read past the value.
TEST_F(LoginTest, IdentityValuesOfOddShapes) {
    // In the first row the lengths agree: 6 bytes outside, 4 inside and 2 characters, giving "AB".
    // The second claims 9 characters where 2 remain, the third ends before any length, and in the
    // fourth 0x84 announces four length bytes that do not follow.
    struct Case {
        const char* why;
        std::vector<uint8_t> value;
        std::string text;
    } cases[] = {
        {"authority layout", {0x30, 0x06, 0x30, 0x04, 0x13, 0x02, 'A', 'B'}, "AB"},
        {"length past the value", {0x30, 0x06, 0x30, 0x04, 0x13, 0x09, 'A', 'B'}, ""},
        {"too short", {0x30}, ""},
        {"long-form header without its bytes", {0x30, 0x84}, ""},
    };
    for (const Case& c : cases) {
        CertSpec s;
        s.dn = {{"CN", "x"}};
        const Issued base = MakeCert(s);
        // Re-sign with a raw extension value.
        X509* x = Parse(base.der);
        ASN1_OBJECT* obj = OBJ_txt2obj("1.2.86.11.7.1", 1);
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        // The bytes go into the octet string unchecked, so the certificate itself stays well
        // formed and only the extension's content is odd. That is why GetCertExternItem returns 0
        // in every case and the effect shows in the number alone.
        ASN1_OCTET_STRING_set(os, c.value.data(), static_cast<int>(c.value.size()));
        X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
        // X509_add_ext appends a copy, so the extension created here is still the test's to free.
        X509_add_ext(x, e, -1);
        // Signing comes after the extension is added, because the signature covers the extensions.
        X509_sign(x, Authority(false).key.get(), EVP_sha256());
        // With a null pointer i2d_X509 allocates the buffer itself; it is copied and then has to
        // be released with OPENSSL_free.
        unsigned char* p = nullptr;
        const int n = i2d_X509(x, &p);
        std::vector<uint8_t> der(p, p + n);
        OPENSSL_free(p);
        X509_EXTENSION_free(e);
        ASN1_OCTET_STRING_free(os);
        ASN1_OBJECT_free(obj);
        X509_free(x);
        // A new object for each case keeps the "AB" of the first row from passing for a later
        // result.
        CUSBKeyInterface k;
        EXPECT_EQ(0, k.GetCertExternItem(Base64(der))) << c.why;
        EXPECT_EQ(c.text, k.GetSFZNum()) << c.why;
    }
}

// The provider name of the key that belongs to the signing certificate member.
TEST_F(LoginTest, CspNameOfTheSigningCertificate) {
    const vort::test::PkiEntity& e = vort::test::TestPki::Get().bmpName;
    PCCERT_CONTEXT held = vort::test::InstallInMy(e, "tokenapi-csp", AT_SIGNATURE);
    ASSERT_NE(nullptr, held);
    // This frees only the returned context. The certificate stays in "MY" with its link to the
    // key, which CspName needs to find the provider.
    CertFreeCertificateContext(held);
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    // The member is set directly, so CspName is tested without Init or Login. It expects the
    // Base64 of the DER, the form GetSignCert returns after a login.
    a.SignCertMember() = Base64(e.der);
    EXPECT_EQ(MS_ENHANCED_PROV_A, a.CspName());
    CertSpec s;
    s.dn = {{"CN", "no key"}};
    // This certificate is made but not put into "MY", and no key is installed for it, so there is
    // no provider to name.
    a.SignCertMember() = Base64(MakeCert(s).der);
    EXPECT_EQ("", a.CspName()) << "a certificate without a key";
    // Text that is not Base64 yields no certificate, and the answer is again empty text.
    a.SignCertMember() = "%%%";
    EXPECT_EQ("", a.CspName());
}
