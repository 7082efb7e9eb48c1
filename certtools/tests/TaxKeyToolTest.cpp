// taxkeytool: the install button's road with the file dialog and boxes answered by the dialog
// service, the PFX import into the user's key set, the CSP repair with the same file imported
// again, and the program run as a child that ends after a successful installation.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <set>

#include <QApplication>
#include <QImage>
#include <QPushButton>

#include "ProviderRepair.h"
#include "ToolTestSupport.h"
#include "certtools/taxkeytool/TaxKeyToolDlg.h"
#include "pfxctl/tests/PfxTestSupport.h"
#include "testsupport/BridgeTestSupport.h"
#include "vort/crypt/ProviderRegistry.h"
#include "vort/ui/UiService.h"

namespace certtoolstest {
namespace {

using pfxtest::AuthorityCa;
using pfxtest::OpensslPfx;
using pfxtest::VortUser;
using vort::ui::DialogAnswer;
using vort::ui::DialogRequest;
using vort::ui::ScriptedUiScope;

// These tests press the install button of taxkeytool with the file dialog and message boxes
// answered in advance, then compare three things: the dialogs shown, the certificates in "MY" and
// the number of key containers. Most build the dialog in process; the last ones start the
// executable as a child. Answers are used in the order in which the handler asks, so each test
// also fixes the order of its steps: clean-up of ended certificates, choice of file, import and,
// if needed, the repair with a second import.
class TaxKeyToolTest : public ToolTest {
protected:
    static void SetUpTestSuite() { vort::comtest::EnsureQApplication(); }
    // The label serves as the certificate's name and as the file name, which is why tests can
    // compare StoreNames directly with it. `extra` passes further options to the openssl call that
    // builds the file.
    fs::path Pfx(const std::string& label, const std::string& pass = "739426", std::vector<std::string> extra = {}) {
        const std::vector<uint8_t> bytes =
            OpensslPfx(root() / "pfx" / label, VortUser(label), AuthorityCa::Get().root, false, pass, std::move(extra));
        const fs::path file = root() / "pfx" / (label + ".pfx");
        vort::test::WriteFileBytes(file, std::string(bytes.begin(), bytes.end()));
        return file;
    }
    // Counts the key files of the effective user. A folder that does not exist sets `ec` and
    // yields an empty iteration, so "no container yet" is 0 and not an exception. Hidden files and
    // lock files are left out, as they are no containers.
    size_t ContainerCount() const {
        const fs::path folder = root() / "users" / getpwuid(geteuid())->pw_name / "Crypto" / "RSA";
        std::error_code ec;
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.is_regular_file() && e.path().filename().string()[0] != '.' && e.path().extension() != ".lock") ++n;
        return n;
    }
    // Presses the button with the file dialog answered by `file` (empty: cancelled) and the
    // boxes by `buttons`; what was shown.
    std::vector<DialogRequest> Install(taxkeytool::TaxKeyToolDlg& dlg, const std::string& file,
                                       std::vector<int> buttons = {IDOK}) {
        // The answers hold for this one press. click() runs the handler before it returns, so
        // Shown() is complete by then.
        ScriptedUiScope ui;
        // The file answer goes in first because the file dialog comes before the boxes. Where a
        // box comes first, as with a store that does not open, this helper does not fit.
        ui.Answer(file.empty() ? DialogAnswer::Cancelled() : DialogAnswer::Text(file));
        for (int b : buttons) ui.AnswerButton(b);
        dlg.InstallButton()->click();
        return ui.Shown();
    }
};

TEST_F(TaxKeyToolTest, CancelAsksForAFileAfterEndedCertificatesAreGone) {
    const time_t now = time(nullptr);
    // The three certificates separate the two conditions for deletion: this one is the authority's
    // and ended an hour ago, the next is the authority's but still valid, the third has ended but
    // is not the authority's.
    const vort::test::PkiEntity ended = VortUser("ended", {}, "critical,digitalSignature", 0, now - 3600);
    const vort::test::PkiEntity hours = VortUser("hours", {}, "critical,digitalSignature", 0, now + 12 * 3600);
    const vort::test::PkiEntity foreign = MakeCert("foreign", now - 86400 * 30, now - 3600);
    for (const auto* e : {&ended, &hours, &foreign}) AddToStore("MY", e->der);
    taxkeytool::TaxKeyToolDlg dlg;
    // Cancelling stops the import but not the clean-up, which has been done by the time the file
    // dialog opens.
    const std::vector<DialogRequest> shown = Install(dlg, "");
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].kind, vort::ui::kOpenFile);
    EXPECT_EQ(shown[0].caption, "Open pdf");
    EXPECT_EQ(shown[0].items, (std::vector<std::string>{"PFX File(*.pfx)", "*.pfx;"}));
    EXPECT_EQ(shown[1].text, "请选择pfx文件!");
    EXPECT_EQ(shown[1].caption, "错误");
    std::vector<std::string> my = StoreNames("MY");
    // Sorted because the order in which the store lists its certificates is not part of the check.
    std::sort(my.begin(), my.end());
    EXPECT_EQ(my, (std::vector<std::string>{"foreign", "hours"}))
        << "only the authority's ended certificate goes; 12 hours left is kept";
    EXPECT_NE(dlg.result(), QDialog::Accepted);
}

TEST_F(TaxKeyToolTest, BadFilesInstallNothing) {
    vort::test::WriteFileBytes(root() / "pfx" / "text.pfx", "not a PFX at all");
    vort::test::WriteFileBytes(root() / "pfx" / "empty.pfx", "");
    vort::test::WriteFileBytes(root() / "pfx" / "big.pfx", "");
    fs::resize_file(root() / "pfx" / "big.pfx", 50u * 1024 * 1024);  // sparse: no 50 MB written
    // The name ends in .pfx like the others, but reading fails, so the message is the one for
    // opening and not the one for format or password.
    fs::create_directories(root() / "pfx" / "folder.pfx");
    const vort::test::PkiEntity user = VortUser("certs-only");
    // Two certificates and an empty list of keys: the file can be read and decoded, and is refused
    // just because no certificate has its key with it.
    const std::vector<uint8_t> certs = pfxtest::OrderedPfx({&AuthorityCa::Get().root, &user}, {});
    const fs::path certsOnly = root() / "pfx" / "certs.pfx";
    vort::test::WriteFileBytes(certsOnly, std::string(certs.begin(), certs.end()));
    struct {
        std::string file;
        const char* text;
        const char* why;
    } cases[] = {
        {Pfx("otherpass", "123456").string(), "文件格式错误或密码错误", "another password"},
        {(root() / "pfx" / "text.pfx").string(), "文件格式错误或密码错误", "not a PFX"},
        {(root() / "pfx" / "empty.pfx").string(), "文件格式错误或密码错误", "an empty file"},
        {(root() / "pfx" / "big.pfx").string(), "文件格式错误或密码错误", "50 MB of zeros"},
        {(root() / "pfx" / "folder.pfx").string(), "文件打开失败", "a folder cannot be read"},
        {(root() / "pfx" / "missing.pfx").string(), "文件打开失败", "gone by the time it is read"},
        {certsOnly.string(), "未找到可用vort证书", "certificates without a key"},
    };
    // One dialog serves all rows, so a failed attempt must leave it open and ready for the next
    // press.
    taxkeytool::TaxKeyToolDlg dlg;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<DialogRequest> shown = Install(dlg, c.file);
        // The file dialog and one error box: a failure is reported once, and no repair question
        // follows.
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[1].text, c.text);
        EXPECT_EQ(shown[1].caption, "错误");
        EXPECT_NE(dlg.result(), QDialog::Accepted);
    }
    // Checked once after all rows, so a certificate or key left behind by any of them fails here.
    EXPECT_TRUE(StoreNames("MY").empty());
    EXPECT_EQ(ContainerCount(), 0u);
}

TEST_F(TaxKeyToolTest, SuccessInstallsIntoTheUsersKeySetAndCloses) {
    taxkeytool::TaxKeyToolDlg dlg;
    const std::vector<DialogRequest> shown = Install(dlg, Pfx("tax-user").string());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].text, "已经成功安装证书,可登录国税系统!");
    EXPECT_EQ(shown[1].caption, "正确");
    // Success accepts the dialog, which closes it; the failing tests check that this result is not
    // set.
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(StoreNames("MY"), std::vector<std::string>{"tax-user"});
    EXPECT_EQ(ContainerCount(), 1u) << "the key is in the user's containers";
    EXPECT_FALSE(fs::exists(root() / "machine" / "Crypto")) << "nothing in the machine's key set";
}

TEST_F(TaxKeyToolTest, TheSameFileThreeTimesLeavesOneCertificateAndOneContainer) {
    const std::string file = Pfx("tax-again").string();
    for (int i = 0; i < 3; ++i) {
        // A new dialog for each round, because a successful import has closed the one before.
        taxkeytool::TaxKeyToolDlg dlg;
        const std::vector<DialogRequest> shown = Install(dlg, file);
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[1].text, "已经成功安装证书,可登录国税系统!");
    }
    EXPECT_EQ(StoreNames("MY"), std::vector<std::string>{"tax-again"});
    EXPECT_EQ(ContainerCount(), 1u) << "each import's copy of the key replaces the one before";
}

// A foreign CSP registration that answers NTE_BAD_PROV_TYPE: the question, Yes, the repair (a
// "ZGHD Cryptographic ..." registration stays) and the same file imported again.
TEST_F(TaxKeyToolTest, RepairAndTheSameFileAgain) {
    // Two foreign registrations are set up: the first points to the library that refuses, the
    // second to a file that does not exist. The repair must remove the first and keep the second,
    // whose library could not be loaded anyway.
    ASSERT_EQ(vort::crypt::RegisterProvider("Bank Token CSP", PROV_RSA_FULL, VORT_BADPROV_CSP), 0u);
    ASSERT_EQ(vort::crypt::RegisterProvider("ZGHD Cryptographic Anything v9", PROV_RSA_FULL, "/nonexistent/x.dll"), 0u);
    // openssl's -CSP option writes a provider name into the file, which leads the import to that
    // registered provider.
    const std::string file = Pfx("bank-user", "739426", {"-CSP", "Bank Token CSP"}).string();
    taxkeytool::TaxKeyToolDlg dlg;
    {
        // Answering No changes nothing, so the next press meets the same refusal and asks the same
        // question again.
        const std::vector<DialogRequest> shown = Install(dlg, file, {IDNO});
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[1].text, "系统内部安装了网银的csp库,是否继续删除!\r\n按\"是\"继续,按\"否\"退出");
        // The low four bits of a message box's flags hold its set of buttons and the icon lies
        // above them: 0x34 & 0xF is 4, which is MB_YESNO.
        EXPECT_EQ(shown[1].flags & 0xF, static_cast<uint32_t>(MB_YESNO));
        EXPECT_NE(dlg.result(), QDialog::Accepted);
    }
    // One file answer has to cover both imports. The four requests are the file dialog, the
    // question, the box about the repair and the box about the installation.
    const std::vector<DialogRequest> shown = Install(dlg, file, {IDYES, IDOK, IDOK});
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const DialogRequest& r) { return r.kind == vort::ui::kOpenFile; }),
              1) << "no second file dialog";
    EXPECT_EQ(shown[2].text, "删除成功!\r\n使用ukey的环节请自行再次安装对应驱动!");
    EXPECT_EQ(shown[2].caption, "正确");
    EXPECT_EQ(shown[3].text, "已经成功安装证书,可登录国税系统!");
    EXPECT_EQ(StoreNames("MY"), std::vector<std::string>{"bank-user"});
    auto registered = [](const std::string& name) {
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (pfxcore::ProviderKeyPath() + "\\" + name).c_str(), 0, KEY_READ, &k) != 0)
            return false;
        RegCloseKey(k);
        return true;
    };
    EXPECT_FALSE(registered("Bank Token CSP"));
    EXPECT_TRUE(registered("ZGHD Cryptographic Anything v9"));
}

// "MY" does not open: the question; No ends the handler, Yes goes on to the file (whose
// certificate then cannot be added).
TEST_F(TaxKeyToolTest, AStoreThatDoesNotOpenAsksFirst) {
    // Broken before the press, since the handler opens the store for its clean-up before it asks
    // for a file.
    BreakStore(root(), "MY");
    const std::string file = Pfx("no-store").string();
    taxkeytool::TaxKeyToolDlg dlg;
    {
        // This scope ends with the block, so the second press starts with its own answers and its
        // own list of shown dialogs.
        ScriptedUiScope ui;
        ui.AnswerButton(IDNO);
        dlg.InstallButton()->click();
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].text, "存储区打开失败!\r\n按\"是\"继续下一步,按\"否\"退出");
        EXPECT_EQ(ui.Shown()[0].caption, "错误");
        EXPECT_EQ(ui.Shown()[0].flags & 0xF, static_cast<uint32_t>(MB_YESNO));
    }
    ScriptedUiScope ui;
    // The question comes ahead of the file dialog here, so Yes is queued before the file and OK
    // after it.
    ui.AnswerButton(IDYES);
    ui.AnswerText(file);
    ui.AnswerButton(IDOK);
    dlg.InstallButton()->click();
    ASSERT_EQ(ui.Shown().size(), 3u);
    EXPECT_EQ(ui.Shown()[1].kind, vort::ui::kOpenFile);
    EXPECT_EQ(ui.Shown()[2].text, "证书注入错误");
    EXPECT_EQ(ContainerCount(), 0u) << "the key of a certificate not installed is not kept";
}

// The program as a child: the button pressed by its test hook, the file chosen through the
// script; success ends it.
TEST_F(TaxKeyToolTest, TheProgramEndsAfterASuccessfulInstallation) {
    // One entry for each dialog in order: "1", a tab and the path accept the file dialog, and the
    // plain "1" is OK for the success box.
    Script({"1\t" + Pfx("child-user").string(), "1"});
    // Run waits for the child to end, so its return already shows that the program closed by
    // itself after the box.
    ASSERT_EQ(Run(VORT_TAXKEYTOOL, {{"VORT_TEST_CERTTOOLS_CLICK", "1"}}), 0);
    const std::vector<std::string> shown = Shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].rfind("OpenFile\tOpen pdf\t", 0), 0u);
    EXPECT_EQ(shown[1], "MessageBox\t正确\t已经成功安装证书,可登录国税系统!");
    EXPECT_EQ(ReportLines().back(), "ended");
    EXPECT_EQ(StoreNames("MY"), std::vector<std::string>{"child-user"});
}

class TaxKeyToolXvfb : public TaxKeyToolTest {};

TEST_F(TaxKeyToolXvfb, ScreenshotOfTheDialogIsNotBlank) {
    // The window has to be really drawn for this test, so it is skipped unless the variable says
    // that a virtual display is there.
    if (!std::getenv("VORT_TEST_XVFB")) GTEST_SKIP() << "runs under xvfb-run (CTest entry certtools.WindowsOnXvfb)";
    const fs::path png = root() / "taxkeytool.png";
    const pid_t pid = Start(VORT_TAXKEYTOOL, {{"VORT_TEST_CERTTOOLS_GRAB", png.string()}});
    ASSERT_EQ(WaitFor("grabbed", 30000), "grabbed\t1");
    Stop(pid);
    QImage image(QString::fromStdString(png.string()));
    ASSERT_FALSE(image.isNull());
    EXPECT_GE(image.width(), 200);
    std::set<QRgb> colours;
    // Every second pixel in each direction is enough here, because the colours are collected in a
    // set and not counted by area.
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
    // An unpainted window would give one colour or very few; borders, shading and smoothed letters
    // bring the number above eight.
    EXPECT_GT(colours.size(), 8u) << "the dialog and its button with its text";
    KeepScreenshot(png);
}

}  // namespace
}  // namespace certtoolstest
