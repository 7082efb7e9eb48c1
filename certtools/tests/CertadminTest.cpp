// certadmin: the list of the authority's certificates of "MY" (signing first, roots left out),
// the displayed fields, the view of a certificate written into the program's private folder, the
// keys that do not close the window, the owner-drawn button, one copy at a time, and its window
// under Xvfb.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QKeyEvent>

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <set>

#include "ToolTestSupport.h"
#include "certtools/certadmin/CertAdminWindow.h"
#include "pfxctl/tests/PfxTestSupport.h"
#include "testsupport/BridgeTestSupport.h"
#include "vort/ui/UiService.h"

namespace certtoolstest {
namespace {

using pfxtest::AuthorityCa;
using pfxtest::Utf8String;
using pfxtest::VortUser;
using vort::ui::DialogAnswer;
using vort::ui::DialogRequest;
using vort::ui::ScriptedUiScope;

// Checks certadmin both from inside and from outside: some tests build its window, button or list
// entries in the test process, others start the program and follow the lines it reports. The store
// "MY" is filled first, because the list is read from it by Load or at the program's start.
// ScriptedUiScope takes the dialog service's place and records each request, so a test can count
// boxes and read their texts. The About boxes at the end are real modal dialogs and need a closer
// armed beforehand.
class CertadminTest : public ToolTest {
protected:
    // Widgets cannot be built without a QApplication, so it is made before the suite's first test.
    static void SetUpTestSuite() { vort::comtest::EnsureQApplication(); }
    // A signing certificate of serial 0A 1B valid from 5 August 2016 (Beijing time) with a tax
    // number, an encryption one added before it, the authority's root, and a signing one whose
    // tax-number extension claims more bytes than it has.
    void FillMy() {
        vort::test::CertSpec sign;
        sign.label = "签名用户";
        sign.subject = {{"O", "Vort"}, {"CN", "签名用户"}};
        sign.serial = {0x0A, 0x1B};
        sign.notBeforeAt = 1470369600;  // 2016-08-05 12:00 Beijing time
        sign.notAfterAt = 2101521600;   // 2036-08-05 12:00 Beijing time
        sign.keyUsage = "critical,digitalSignature";
        sign.rawExtensions = {{"1.2.86.11.7.5", Utf8String("110101199001011234")}};
        sign_ = AuthorityCa::Get().Issue(sign, AuthorityCa::Get().root);
        enc_ = VortUser("enc-user", {}, "critical,keyEncipherment,dataEncipherment");
        // The length octet 0x20 promises 32 bytes of text where only two follow.
        broken_ = VortUser("broken-tax", {{"1.2.86.11.7.5", {0x0C, 0x20, 'a', 'b'}}});
        // The order matters: with the encryption certificate added first, a list in plain store
        // order would fail the test that expects signing certificates on top.
        for (const vort::test::PkiEntity* e : std::initializer_list<const vort::test::PkiEntity*>{&enc_, &sign_, &AuthorityCa::Get().root, &broken_}) AddToStore("MY", e->der);
    }
    vort::test::PkiEntity sign_, enc_, broken_;
};

// Of the four certificates in the store three are listed. The two signing ones keep the order in
// which they were added, and the encryption one moves from first to last.
TEST_F(CertadminTest, SigningFirstWithTheirFields) {
    FillMy();
    certadmin::CertAdminWindow window;
    ScriptedUiScope ui;
    ASSERT_TRUE(window.Info()->Load());
    // A list with entries must load without a box; the empty list is the next test's case.
    EXPECT_TRUE(ui.Shown().empty());
    QComboBox* owners = window.Info()->Owners();
    ASSERT_EQ(owners->count(), 3) << "the root in MY is not listed";
    EXPECT_EQ(owners->itemText(0).toStdString(), "签名用户");
    EXPECT_EQ(owners->itemText(1).toStdString(), "broken-tax");
    EXPECT_EQ(owners->itemText(2).toStdString(), "enc-user") << "encryption after signing";
    struct {
        int index;
        std::vector<std::string> values;  // 1008 .. 1012
        const char* why;
    } rows[] = {
        {0, {"2016年08月05日--2036年08月05日", "VORT", "0A 1B ", "签名证书", "110101199001011234"},
         "dates in Beijing time, serial bytes with a space after each"},
        {1, {"", "VORT", "", "签名证书", "无"}, "a DER length past the extension's end gives no tax number"},
        {2, {"", "VORT", "", "加密证书", "无"}, "no extension"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        owners->setCurrentIndex(r.index);
        // The field ids run without a gap, so id - 1008 is the place in values: the tax number,
        // 1012, is values[4]. An empty expected text means that the field is not compared in that
        // row.
        for (int id = 1008; id <= 1012; ++id) {
            if (r.values[id - 1008].empty()) continue;
            EXPECT_EQ(window.Info()->Value(id).toStdString(), r.values[id - 1008]) << id;
        }
    }
    // The hyphens turn into the Chinese date signs and the leading zeros stay.
    EXPECT_EQ(certadmin::DateChinese("2016-08-05"), "2016年08月05日");
}

// A store that holds nothing but the authority's root counts as empty. Load fails with one box,
// and asking for the view with nothing listed brings a second box with the same text.
TEST_F(CertadminTest, NothingListedSaysTheDeviceDidNotLoad) {
    AddToStore("MY", AuthorityCa::Get().root.der);
    certadmin::CertAdminWindow window;
    ScriptedUiScope ui;
    EXPECT_FALSE(window.Info()->Load());
    ASSERT_EQ(ui.Shown().size(), 1u);
    EXPECT_EQ(ui.Shown()[0].text, "设备加载失败！");
    EXPECT_EQ(ui.Shown()[0].caption, "KestraMirelon证书管理工具");
    window.OnViewCertificate();
    ASSERT_EQ(ui.Shown().size(), 2u);
    EXPECT_EQ(ui.Shown()[1].text, "设备加载失败！");
    // The mask leaves out the button bits, so only the icon is compared.
    EXPECT_EQ(ui.Shown()[1].flags & MB_ICONERROR, static_cast<uint32_t>(MB_ICONERROR));
}

// The view: the whole DER in a file named after the owner inside a private folder (0700), shown
// by the platform's certificate view; no process is started.
TEST_F(CertadminTest, TheViewOpensTheWrittenFileInAPrivateFolder) {
    vort::test::CertSpec spec;
    spec.label = "slash";
    // The name carries characters that would break or redirect a path. They are dropped for the
    // file name, which turns a/b\c:d*e into the abcde.cer read below.
    spec.subject = {{"CN", "a/b\\c:d*e"}};
    spec.keyUsage = "critical,digitalSignature";
    spec.serial = {0x5C, 0x3D, 0x1E, 0x7F};
    // Sixty extensions with 100 characters each make 6000 bytes of text, which alone takes the DER
    // past the 4096 bytes asserted below.
    for (int i = 0; i < 60; ++i) spec.rawExtensions.push_back({"1.2.3.4." + std::to_string(i), Utf8String(std::string(100, 'x'))});
    const vort::test::PkiEntity big = AuthorityCa::Get().Issue(spec, AuthorityCa::Get().root);
    ASSERT_GT(big.der.size(), 4096u) << "past the old fixed buffer";
    AddToStore("MY", big.der);
    certadmin::CertAdminWindow window;
    ASSERT_TRUE(window.Info()->Load());
    std::string folder, seen;
    mode_t mode = 0;
    ScriptedUiScope ui;
    // The answer runs while the view is being requested, so the folder and the file are examined
    // at the moment they are needed, whatever happens to them afterwards.
    ui.Answer([&](const DialogRequest& r) {
        folder = window.PrivateFolder();
        struct stat st {};
        // If stat fails, mode stays 0 and the comparison with 0700 fails too.
        if (::stat(folder.c_str(), &st) == 0) mode = st.st_mode & 0777;
        seen = vort::test::ReadFileBytes(fs::path(folder) / "abcde.cer");
        return DialogAnswer::Button(IDOK);
    });
    window.OnViewCertificate();
    ASSERT_EQ(ui.Shown().size(), 1u);
    EXPECT_EQ(ui.Shown()[0].kind, vort::ui::kViewCertificate);
    EXPECT_EQ(seen, std::string(big.der.begin(), big.der.end()));
    // The certificate shown is the written one: its serial and subject as OpenSSL reads the file.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(seen.data());
    // d2i_X509 moves the pointer it is given, hence the separate p. The result belongs to the test
    // and is freed once the serial and the name have been copied out.
    X509* written = d2i_X509(nullptr, &p, static_cast<long>(seen.size()));
    ASSERT_NE(written, nullptr);
    BIGNUM* sn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(written), nullptr);
    // BN_bn2hex allocates its text, so it is copied into a string before OPENSSL_free. The bytes
    // 5C 3D 1E 7F come out as "5C3D1E7F", without the blanks of the window's serial field.
    char* snHex = BN_bn2hex(sn);
    const std::string writtenSerial = snHex;
    OPENSSL_free(snHex);
    BN_free(sn);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(written), NID_commonName, cn, sizeof cn);
    X509_free(written);
    EXPECT_EQ(writtenSerial, "5C3D1E7F");
    EXPECT_EQ(ui.Shown()[0].Field("serial"), writtenSerial);
    EXPECT_EQ(ui.Shown()[0].Field("subject"), "CN=" + std::string(cn));
    EXPECT_FALSE(ui.Shown()[0].Field("issuer").empty());
    EXPECT_EQ(mode, 0700u);
    EXPECT_EQ(fs::path(folder).parent_path(), (root() / "temp"));
}

TEST_F(CertadminTest, EnterAndEscDoNotCloseTheWindow) {
    FillMy();
    certadmin::CertAdminWindow window;
    window.show();
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&window, &press);
        // Pending events are handled first, so a close that was merely queued would also show in
        // the check.
        QApplication::processEvents();
        EXPECT_TRUE(window.isVisible()) << key;
    }
    window.close();
    EXPECT_FALSE(window.isVisible()) << "the close box still closes it";
}

TEST_F(CertadminTest, TheButtonIsPaintedAsDrawn) {
    certadmin::OwnerButton button(QStringLiteral("查看证书"), certadmin::ButtonIcon(32), nullptr);
    button.resize(150, 52);
    auto paint = [&button](bool hovered) {
        button.SetHovered(hovered);
        // The format has no alpha channel, so the pixels can be compared directly with qRgb
        // values.
        QImage image(button.size(), QImage::Format_RGB32);
        image.fill(Qt::black);
        button.render(&image);
        return image;
    };
    const QRect outline = button.Outline();
    // Half the height keeps the samples on the straight sides, away from the corners.
    const int midY = button.height() / 2;
    const QImage plain = paint(false), hovered = paint(true);
    EXPECT_EQ(plain.pixel(outline.left(), midY), qRgb(0, 60, 116)) << "the outline";
    EXPECT_EQ(plain.pixel(outline.left() + 3, midY), qRgb(255, 255, 255)) << "filled white";
    EXPECT_NE(plain.pixel(outline.left() - 1, midY), qRgb(48, 179, 48)) << "no frame without the mouse";
    EXPECT_EQ(hovered.pixel(outline.left() - 1, midY), qRgb(48, 179, 48)) << "the hover frame one pixel outside";
    EXPECT_EQ(hovered.pixel(outline.right() + 1, midY), qRgb(48, 179, 48));
    // The height of 52 less 20 gives the 32 the button's icon was made with, which leaves ten
    // pixels above and below it.
    const QImage icon = certadmin::ButtonIcon(button.height() - 20).toImage();
    EXPECT_EQ(plain.pixel(10, 10), icon.pixel(0, 0)) << "the icon ten pixels from the left and top";
    EXPECT_NE(plain.pixel(9, 10), icon.pixel(0, 0));
    // The opposite corner is compared as well, so an icon that was scaled or cut would be noticed;
    // one 32 pixels wide ends at pixel 41.
    EXPECT_EQ(plain.pixel(10 + icon.width() - 1, 10 + icon.height() - 1), icon.pixel(icon.width() - 1, icon.height() - 1));
}

// The tax number's DER string header, read against the bytes the extension has.
TEST_F(CertadminTest, TaxNumberHeaders) {
    // A value is a tag, a length and the text. A length octet below 0x80 is the length itself;
    // above it, the low bits count the length octets that follow. So 0x81 0x03 means three bytes,
    // 0x82 0x01 announces two octets and has one, and 0x85 announces five. 0x80 is the indefinite
    // form, which DER does not allow.
    struct {
        std::vector<uint8_t> value;
        const char* text;
        const char* why;
    } cases[] = {
        {{0x0C, 0x03, 'a', 'b', 'c'}, "abc", "short form"},
        {{0x13, 0x81, 0x03, 'a', 'b', 'c'}, "abc", "long form, any string type"},
        {{0x0C, 0x03, 'a', 0, 'c'}, "a", "up to the first zero byte"},
        {{0x0C, 0x05, 'a', 'b'}, "", "a length past the end"},
        {{0x0C, 0x82, 0x01}, "", "length octets cut off"},
        {{0x0C, 0x80, 'a', 0, 0}, "", "an indefinite length"},
        {{0x0C, 0x85, 1, 0, 0, 0, 0}, "", "five length octets"},
        {{0x0C}, "", "a tag alone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The value goes into a real certificate and is read back through a certificate context,
        // so MakeEntry finds it the way it would in a store.
        const vort::test::PkiEntity e = VortUser("tax", {{"1.2.86.11.7.5", c.value}});
        PCCERT_CONTEXT cert =
            CertCreateCertificateContext(X509_ASN_ENCODING, e.der.data(), static_cast<DWORD>(e.der.size()));
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(certadmin::MakeEntry(cert).taxNumber, c.text);
        CertFreeCertificateContext(cert);
    }
}

// The limit holds for each kind by itself. Of user0 to user32 the last is dropped, and the
// encryption certificate, added after all 33, still gets index 32.
TEST_F(CertadminTest, AtMost32OfAKind) {
    for (int i = 0; i < 33; ++i) AddToStore("MY", VortUser("user" + std::to_string(i)).der);
    AddToStore("MY", VortUser("enc", {}, "critical,keyEncipherment").der);
    certadmin::CertAdminWindow window;
    ASSERT_TRUE(window.Info()->Load());
    ASSERT_EQ(window.Info()->Owners()->count(), 33) << "32 signing and the encryption one";
    EXPECT_EQ(window.Info()->Owners()->itemText(31).toStdString(), "user31") << "the first ones found";
    EXPECT_EQ(window.Info()->Owners()->itemText(32).toStdString(), "enc");
}

// One copy at a time: a second start says so and ends.
TEST_F(CertadminTest, ASecondStartShowsItIsRunningAndEnds) {
    FillMy();
    const pid_t first = Start(VORT_CERTADMIN);
    // The second start has to wait for this line, or the two copies could be starting at the same
    // time. The 3 agrees with the entries listed from FillMy's four certificates.
    ASSERT_EQ(WaitFor("shown\t"), "shown\t3");
    ASSERT_EQ(Run(VORT_CERTADMIN), 0);
    EXPECT_EQ(Shown(), std::vector<std::string>{"MessageBox\tKestraMirelon证书管理工具\t程序已经启动"});
    Stop(first);
}

// GoogleTest names a suite after its fixture, so this empty class lets the test that needs a
// display be selected by itself.
class CertadminXvfb : public CertadminTest {};

TEST_F(CertadminXvfb, ScreenshotOfTheWindowIsNotBlank) {
    if (!std::getenv("VORT_TEST_XVFB")) GTEST_SKIP() << "runs under xvfb-run (CTest entry certtools.WindowsOnXvfb)";
    FillMy();
    const fs::path png = root() / "certadmin.png";
    const pid_t pid = Start(VORT_CERTADMIN, {{"VORT_TEST_CERTTOOLS_GRAB", png.string()}});
    // The line is written after the picture has been saved, so the file is complete when it is
    // opened below.
    ASSERT_EQ(WaitFor("grabbed", 30000), "grabbed\t1");
    Stop(pid);
    QImage image(QString::fromStdString(png.string()));
    ASSERT_FALSE(image.isNull());
    EXPECT_GE(image.width(), 400);
    // Every third pixel in both directions is enough: a blank window would give one colour or very
    // few, while the drawn one must give more than eight.
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 8u) << "banner, frames, text and the button";
    KeepScreenshot(png);
}

}  // namespace
}  // namespace certtoolstest

#include "certtools/certfetch/CertfetchDlg.h"
#include "certtools/taxkeytool/TaxKeyToolDlg.h"

namespace certtoolstest {
namespace {

// The system menu's command 16 opens each program's About box; other commands do nothing.
TEST_F(CertadminTest, AboutBoxesOfTheSystemMenu) {
    certadmin::CertAdminWindow admin;
    taxkeytool::TaxKeyToolDlg tax;
    // An empty address is enough here, since no page is needed for the About box.
    certfetch::CertfetchDlg fetch("");
    struct {
        std::function<void(int)> command;
        std::vector<std::string> texts;
    } rows[] = {
        {[&](int id) { admin.SystemCommand(id); },
         {"关于KestraMirelon证书管理工具", "KestraMirelon证书管理工具 1.0 版", "Vort 数字证书认证中心"}},
        {[&](int id) { tax.SystemCommand(id); }, {"关于 taxkeytool", "taxkeytool，1.0 版", "VORT国税文件证书安装工具"}},
        {[&](int id) { fetch.SystemCommand(id); }, {"关于 certfetch", "certfetch，1.0 版", "卫生制证系统管理平台"}},
    };
    for (const auto& r : rows) {
        // The closer must be armed before the command, because the About box blocks in exec until
        // something closes it. The test owns the returned list of texts.
        std::unique_ptr<std::vector<std::string>> texts(CloseNextModal());
        r.command(16);
        EXPECT_EQ(*texts, r.texts);
        std::unique_ptr<std::vector<std::string>> none(CloseNextModal());
        // 32 is the first number past the range 16 to 31 that opens a box in taxkeytool.
        r.command(32);
        // Events are handled once while the list still exists, so a box that did appear would have
        // its chance to be recorded.
        QApplication::processEvents();
        EXPECT_TRUE(none->empty());
    }
}

}  // namespace
}  // namespace certtoolstest
