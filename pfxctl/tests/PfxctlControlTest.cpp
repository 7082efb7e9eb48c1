// The control's methods in process: PFX import with its failures and the CSP repair, extension
// reads, the selection list, signing checked by OpenSSL, the deletions, and the machine
// identifiers on a fake machine. Texts are compared in GBK, as the control speaks them.
#include <sys/stat.h>
#include <unistd.h>
#include <pwd.h>

#include <gtest/gtest.h>

#include <set>

#include "ControlLog.h"
#include "MachineId.h"
#include "PfxImport.h"
#include "PfxTestSupport.h"
#include "PfxctlCtrl.h"
#include "ProviderRepair.h"
#include "vort/com/TypeInfo.h"
#include "vort/crypt/ProviderRegistry.h"
#include "vort/ui/UiService.h"

namespace {

using namespace pfxtest;
using vort::ui::DialogAnswer;
using vort::ui::DialogRequest;
using vort::ui::ScriptedUiScope;

// Takes over the string: it is converted to system-code-page text and then freed, so a getter's
// result may pass through here once and must not be used afterwards. A null result is recorded as
// a failure without stopping the test.
std::string Str(BSTR b) {
    EXPECT_NE(b, nullptr) << "a getter returns a string, never null";
    std::string s = vort::com::AnsiFromBstr(b);
    SysFreeString(b);
    return s;
}

// Gives each test a newly created control and the means to look at its effects from outside: the
// subjects in the user's "MY" store, the files in the key container folder and the text of the
// log. The control's answers are thus checked against what it really left on the machine.
class PfxctlTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        CPfxctlCtrl::Create(nullptr, IID_IDispatch, reinterpret_cast<void**>(&disp_));
        ASSERT_NE(disp_, nullptr);
        ctl_ = static_cast<CPfxctlCtrl*>(disp_);
    }
    void TearDown() override { disp_->Release(); }

    // Lists the display names in the store's enumeration order, which several tests compare
    // directly. A store that cannot be opened gives the same empty list as an empty store.
    static std::vector<std::string> MySubjects() {
        std::vector<std::string> out;
        HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
        if (my == nullptr) return out;
        PCCERT_CONTEXT c = nullptr;
        // CertEnumCertificatesInStore frees the context handed back to it, so the loop must not
        // free c itself. After the final null nothing is left to release before the store is
        // closed.
        while ((c = CertEnumCertificatesInStore(my, c)) != nullptr) {
            char name[256] = {};
            CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
            out.push_back(name);
        }
        CertCloseStore(my, 0);
        return out;
    }
    fs::path ContainerFolder() const { return root() / "users" / getpwuid(geteuid())->pw_name / "Crypto" / "RSA"; }
    // Counts the regular files of the folder, leaving out names that start with a dot and ".lock"
    // files, which are not counted as containers. Because of the error code a missing folder gives
    // 0 instead of an exception, so this works before any key was imported.
    size_t ContainerCount() const {
        std::error_code ec;
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(ContainerFolder(), ec))
            if (e.is_regular_file() && e.path().filename().string()[0] != '.' &&
                e.path().extension() != ".lock")
                ++n;
        return n;
    }
    // Reads the log from its start on every call. A missing file gives an empty text, so a check
    // that something is not in the log says nothing unless the log is being written.
    std::string Log() const {
        std::ifstream f(pfxctl::ControlLogPath());
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }

    // disp_ holds the reference that TearDown releases; ctl_ is the same object seen as its class
    // and must not be released on its own.
    IDispatch* disp_ = nullptr;
    CPfxctlCtrl* ctl_ = nullptr;
};

// ---- Import ---------------------------------------------------------------------------------------

TEST_F(PfxctlTest, ImportsBothOpensslFormsWithOnlyTheUserCertificateAndAPrivateKey) {
    const PkiEntity user = VortUser("pfx-user");
    // The control writes its log only when this folder exists. Without it the two checks below for
    // Base64 text and password in the log would pass on an empty text.
    fs::create_directories(root() / "drive_e");
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "-legacy" : "default");
        std::string text = B64(OpensslPfx(root() / "tmp", user, AuthorityCa::Get().root, legacy));
        // Line breaks and blanks inside the Base64 are skipped.
        for (size_t at = 64; at < text.size(); at += 66) text.insert(at, "\r\n");
        // Position 10 lies inside the third group of four characters (8 to 11), so the reader also
        // has to carry a half-read group across skipped bytes.
        text.insert(10, " \t");
        ScriptedUiScope ui;
        ui.AnswerButton(IDOK);
        EXPECT_EQ(ctl_->ImportPfx(text.c_str()), 0);
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].text, vort::ui::FromAnsi("已经成功安装证书"));
        EXPECT_EQ(ui.Shown()[0].caption, vort::ui::FromAnsi("正确"));
        // In the second round the same certificate is already in the store from the first, so one
        // name here also shows that the import does not add a duplicate.
        EXPECT_EQ(MySubjects(), std::vector<std::string>{"pfx-user"}) << "the CA certificate is not installed";
        EXPECT_EQ(Log().find(text.substr(0, 40)), std::string::npos);
        EXPECT_EQ(Log().find("739426"), std::string::npos);
    }
    // The key lives in the user's containers, readable by the user alone, and signs.
    ASSERT_GE(ContainerCount(), 1u);
    for (const auto& e : fs::directory_iterator(ContainerFolder())) {
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        // The mask leaves the permission bits alone: 0600 is read and write for the owner and
        // nothing for group and others. Lock files in the folder are held to the same rule.
        if (e.is_regular_file()) EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    }
    // SignData receives just the certificate, without a key. Success therefore means that it found
    // the installed copy and could use the private key the import stored.
    EXPECT_EQ(ctl_->SignData(B64(user.der).c_str(), "abc"), 0);
}

// Runs the ways an import can fail and then checks that neither the store nor the container folder
// has gained anything. The order matters: the log checks need the drive folder, which is removed
// at the end to show that the import still answers without a log.
TEST_F(PfxctlTest, FailuresReportTheirCodesTextsAndLeaveNothingBehind) {
    const PkiEntity user = VortUser("pfx-fail");
    const std::vector<uint8_t> good = OpensslPfx(root() / "tmp", user, AuthorityCa::Get().root, false);
    const std::vector<uint8_t> otherPass = OpensslPfx(root() / "tmp2", user, AuthorityCa::Get().root, false, "123456");
    // With no keys given, the PFX opens under the right password but holds certificates alone.
    // That separates code 103 from 106, where the PFX does not open at all.
    const std::vector<uint8_t> certsOnly = OrderedPfx({&AuthorityCa::Get().root, &user}, {});
    struct Case {
        std::string text;
        long code;
        const char* message;
        const char* why;
    } cases[] = {
        {B64(otherPass), 106, "文件格式错误或密码错误", "another password"},
        {"!!!not base64???", 106, "文件格式错误或密码错误", "not Base64"},
        {"", 106, "文件格式错误或密码错误", "empty"},
        {B64(certsOnly), 103, "未找到可用vort证书", "no keyed certificate"},
    };
    fs::create_directories(root() / "drive_e");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedUiScope ui;
        ui.AnswerButton(IDOK);
        EXPECT_EQ(ctl_->ImportPfx(c.text.c_str()), c.code);
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].text, vort::ui::FromAnsi(c.message));
        EXPECT_EQ(ui.Shown()[0].caption, vort::ui::FromAnsi("错误"));
        EXPECT_NE(Log().find("ImportPfx:294  导入失败,返回值 = " + std::to_string(c.code) + "\r\n"), std::string::npos);
    }
    EXPECT_NE(Log().find("  >>  ImportPfx:219  开始导入\r\n"), std::string::npos);
    // Cut at every tenth length, and a 10 MB body: 106 or 103, nothing added, no container.
    const std::string whole = B64(good);
    // n stays below the full length, so the complete PFX is never imported here. Steps of ten also
    // give lengths that are no multiple of four, such as 10 and 14 characters past a group border,
    // so cuts fall inside Base64 groups as well as between them.
    for (size_t n = 10; n < whole.size(); n += 10) {
        ScriptedUiScope ui;
        // No answer is scripted, and a dialog without one counts as cancelled. The message box of
        // each failure therefore does not hold up the loop.
        const long r = ctl_->ImportPfx(whole.substr(0, n).c_str());
        EXPECT_TRUE(r == 106 || r == 103) << n << " gave " << r;
    }
    {
        ScriptedUiScope ui;
        // 'Q' belongs to the Base64 alphabet, so this is not rejected as text: each "QQQQ" stands
        // for the bytes 41 04 10, and the 10485760 characters make 7864320 bytes. They do not
        // begin with 30, the DER SEQUENCE tag a PFX needs, hence 106.
        EXPECT_EQ(ctl_->ImportPfx(std::string(10 * 1024 * 1024, 'Q').c_str()), 106);
    }
    EXPECT_TRUE(MySubjects().empty());
    EXPECT_EQ(ContainerCount(), 0u);
    // Without the folder of drive E no log is written.
    fs::remove_all(root() / "drive_e");
    ScriptedUiScope ui;
    EXPECT_EQ(ctl_->ImportPfx("x"), 106);
    EXPECT_FALSE(fs::exists(pfxctl::ControlLogPath()));
}

// Both certificates have their key in the PFX, so a container is made for each while only the
// first keyed certificate is installed. The container of the second has no owner and must go.
TEST_F(PfxctlTest, TwoKeyedCertificatesLeaveOneContainer) {
    const PkiEntity a = VortUser("pfx-a"), b = VortUser("pfx-b");
    ScriptedUiScope ui;
    ui.AnswerButton(IDOK);
    EXPECT_EQ(ctl_->ImportPfx(B64(OrderedPfx({&a, &b}, {a.key.get(), b.key.get()})).c_str()), 0);
    EXPECT_EQ(MySubjects(), std::vector<std::string>{"pfx-a"});
    EXPECT_EQ(ContainerCount(), 1u) << "the container made for pfx-b is deleted again";
}

// Each import brings its own copy of the key: the copy the replaced certificate named goes, in
// both PFX forms; a container that another certificate of "MY" still names stays.
TEST_F(PfxctlTest, ImportingOnePfxThreeTimesLeavesOneCertificateAndOneContainer) {
    const PkiEntity user = VortUser("pfx-again");
    for (bool legacy : {false, true}) {
        const std::string pfx = B64(OpensslPfx(root() / "tmp", user, AuthorityCa::Get().root, legacy));
        for (int i = 0; i < 3; ++i) {
            ScriptedUiScope ui;
            ui.AnswerButton(IDOK);
            EXPECT_EQ(ctl_->ImportPfx(pfx.c_str()), 0);
        }
        EXPECT_EQ(MySubjects(), std::vector<std::string>{"pfx-again"}) << legacy;
        // In the legacy round the store still holds the certificate from the default round. A
        // count of 1 therefore shows that a copy of the key is also cleared away when the next
        // import uses the other PFX form.
        EXPECT_EQ(ContainerCount(), 1u) << legacy;
    }
    // The installed certificate's key opens from the one container that is left.
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(my, nullptr);
    ASSERT_NE(c, nullptr);
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL mustFree = FALSE;
    // The silent flag forbids any prompt, so the key has to open without the user. mustFree tells
    // whether the handle belongs to the caller; releasing it when it is FALSE would take it from
    // its owner.
    EXPECT_TRUE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &prov, &spec, &mustFree));
    if (mustFree) CryptReleaseContext(prov, 0);

    // A second certificate that names the same container keeps it through the next import.
    const PkiEntity other = VortUser("pfx-shares");
    PCCERT_CONTEXT shares = vort::test::InstallInMy(other, "pfx-shares");
    ASSERT_NE(shares, nullptr);
    DWORD size = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    // The property is a CRYPT_KEY_PROV_INFO with pointers into the same block, so the buffer needs
    // pointer alignment, which 64-bit elements give. The size is rounded up: 180 bytes become (180
    // + 7) / 8 = 23 elements, or 184 bytes. The buffer must live until the property is set on the
    // other certificate.
    std::vector<uint64_t> info((size + 7) / 8);
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &size));
    ASSERT_TRUE(CertSetCertificateContextProperty(shares, CERT_KEY_PROV_INFO_PROP_ID, 0, info.data()));
    CertFreeCertificateContext(shares);
    CertFreeCertificateContext(c);
    CertCloseStore(my, 0);
    // One container came with the import and one with InstallInMy. From here on both certificates
    // name the imported one, and the container made for pfx-shares is named by neither.
    ASSERT_EQ(ContainerCount(), 2u);
    {
        ScriptedUiScope ui;
        ui.AnswerButton(IDOK);
        EXPECT_EQ(ctl_->ImportPfx(B64(OpensslPfx(root() / "tmp", user, AuthorityCa::Get().root, false)).c_str()), 0);
    }
    EXPECT_EQ(MySubjects().size(), 2u);
    // The three are the shared container, the unnamed one of pfx-shares and the copy just
    // imported. Deleting the shared one because its first certificate was replaced would leave
    // pfx-shares without its key.
    EXPECT_EQ(ContainerCount(), 3u) << "the container the other certificate names stays beside the new copy";
}

// A registration of another vendor's provider that the PFX's key lands in and that then answers
// NTE_BAD_PROV_TYPE: the question, and the repair that deletes it.
class PfxctlRepairTest : public PfxctlTest {
protected:
    void SetUp() override {
        PfxctlTest::SetUp();
        // The name is on no whitelist, so the repair will delete this registration. It must exist
        // before an import, because the PFX names it as the provider for its key.
        ASSERT_EQ(vort::crypt::RegisterProvider("Bank Token CSP", PROV_RSA_FULL, VORT_BADPROV_CSP), 0u);
        // The -CSP argument writes the provider's name into the PFX beside the key. That name
        // leads the import to the registered provider, and the import fails there rather than in a
        // Microsoft one.
        pfx_ = B64(OpensslPfx(root() / "tmp", VortUser("pfx-bank"), AuthorityCa::Get().root, false, "739426",
                              {"-CSP", "Bank Token CSP"}));
    }
    // Looks under the same path that the repair works on, so both see the same view of the
    // registry on a 64-bit machine.
    static bool Registered(const std::string& name) {
        HKEY k = nullptr;
        const std::string path = pfxcore::ProviderKeyPath() + "\\" + name;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
        RegCloseKey(k);
        return true;
    }
    std::string pfx_;
};

// The first round must come before the second: answering No leaves the registration in place, so
// the same PFX raises the question again. Yes then needs two answers, one for the question and one
// for the message after the repeated import.
TEST_F(PfxctlRepairTest, NoEndsWithMinus5AndYesRepairsAndImports) {
    {
        ScriptedUiScope ui;
        ui.AnswerButton(IDNO);
        EXPECT_EQ(ctl_->ImportPfx(pfx_.c_str()), -5);
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].text,
                  vort::ui::FromAnsi("导入证书失败,是否修复系统，并重新导入?\r\n按\"是\"继续,按\"否\"退出"));
        // The low four bits hold the kind of buttons. Masking them out leaves icon and
        // default-button flags out of the comparison.
        EXPECT_EQ(ui.Shown()[0].flags & 0xF, static_cast<uint32_t>(MB_YESNO));
        EXPECT_TRUE(Registered("Bank Token CSP"));
    }
    ScriptedUiScope ui;
    ui.AnswerButton(IDYES);
    ui.AnswerButton(IDOK);
    EXPECT_EQ(ctl_->ImportPfx(pfx_.c_str()), 0);
    EXPECT_FALSE(Registered("Bank Token CSP"));
    EXPECT_TRUE(Registered("Microsoft Enhanced Cryptographic Provider v1.0"));
    EXPECT_EQ(MySubjects(), std::vector<std::string>{"pfx-bank"});
}

TEST_F(PfxctlRepairTest, RepairFailuresGiveMinus1AndMinus2WithTheirTexts) {
    {
        // A registration with a subkey of its own cannot be deleted: 2.
        HKEY k = nullptr;
        // Creating the path down to Sub also creates "Aaa Banking CSP" as its parent. The name
        // matters: it sorts ahead of "Bank Token CSP", so the repair stops on it first and the
        // bank's registration is still there to raise the question in the second half.
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (pfxcore::ProviderKeyPath() + "\\Aaa Banking CSP\\Sub").c_str(), 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(k);
        ScriptedUiScope ui;
        ui.AnswerButton(IDYES);
        ui.AnswerButton(IDOK);
        EXPECT_EQ(ctl_->ImportPfx(pfx_.c_str()), -2);
        ASSERT_EQ(ui.Shown().size(), 2u);
        EXPECT_EQ(ui.Shown()[1].text, vort::ui::FromAnsi("删除子项失败(可能杀毒软件或应用程序没权限)"));
        EXPECT_TRUE(Registered("Aaa Banking CSP"));
        // Called directly, the repair gives its own status 2, which ImportPfx reports as -2; the
        // second half shows the same for 1 and -1.
        EXPECT_EQ(ctl_->DeleteProviders(), 2);
        // Removes the key together with its subkey, which the repair itself does not do. Left in
        // place, it would block any further repair with 2.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, (pfxcore::ProviderKeyPath() + "\\Aaa Banking CSP").c_str());
    }
    // The provider key gone by the time the user answers: 1.
    ScriptedUiScope ui;
    // The callback runs while the question is open, that is, after the import has failed and
    // before the repair starts. Deleting the provider key earlier would change the import itself,
    // and the question might not come.
    ui.Answer([](const DialogRequest&) {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, pfxcore::ProviderKeyPath().c_str());
        return DialogAnswer::Button(IDYES);
    });
    ui.AnswerButton(IDOK);
    EXPECT_EQ(ctl_->ImportPfx(pfx_.c_str()), -1);
    ASSERT_EQ(ui.Shown().size(), 2u);
    EXPECT_EQ(ui.Shown()[1].text, vort::ui::FromAnsi("打开注册表路径失败!"));
    EXPECT_EQ(ctl_->DeleteProviders(), 1);
}

// Registers names on both sides of each whitelist rule, runs the repair and compares the outcome
// with what CryptEnumProvidersA lists. That ties the path the repair edits to the table that the
// crypto functions really use.
TEST_F(PfxctlTest, RepairKeepsTheWhitelistDeletesTheRestAndIsTheTableCryptReads) {
    struct Row {
        const char* name;
        bool kept;
        const char* why;
    } rows[] = {
        {"ZGHD Cryptographic Service Provider v1.0", false, "only the exact name For VORT is kept"},
        {"ZGHD Cryptographic Service Provider v1.0 For VORT", true, "the exact entry"},
        {"Watchdata Cryptographic Service Provider", false, "case-sensitive"},
        {"WatchData Cryptographic CSP v3", true, "contains the entry"},
        {"Bank A CSP", false, "adjacent deletions"},
        {"Bank B CSP", false, "adjacent deletions"},
        {"Longmai mToken CSP", true, "contains Longmai"},
    };
    // The library path points to no file. Enumeration needs the registration alone, so these
    // providers are never loaded.
    for (const Row& r : rows) ASSERT_EQ(vort::crypt::RegisterProvider(r.name, PROV_RSA_FULL, "/nonexistent/x.dll"), 0u);
    EXPECT_EQ(pfxcore::ProviderKeyPath(), "SOFTWARE\\Wow6432Node\\Microsoft\\Cryptography\\Defaults\\Provider");
    EXPECT_EQ(ctl_->DeleteProviders(), 0);
    std::set<std::string> listed;
    for (DWORD i = 0;; ++i) {
        char name[512];
        // CryptEnumProvidersA writes the length of the name into n, so the buffer size is set
        // again in every round.
        DWORD n = sizeof name, type = 0;
        if (!CryptEnumProvidersA(i, nullptr, 0, &type, name, &n)) break;
        listed.insert(name);
    }
    std::string all;
    for (const std::string& name : listed) all += name + "; ";
    for (const Row& r : rows) EXPECT_EQ(listed.count(r.name), r.kept ? 1u : 0u) << r.name << ": " << r.why << " in " << all;
    EXPECT_EQ(listed.count("Microsoft Strong Cryptographic Provider"), 1u);
    // The tax installer's list keeps every name with "ZGHD Cryptographic".
    EXPECT_TRUE(pfxcore::Whitelisted("ZGHD Cryptographic Service Provider v1.0", pfxcore::TaxKeyToolWhitelist()));
    // The same name is admitted by one list and refused by the other: "ZGHD Cryptographic" is
    // contained in it, while the control's entry must equal the whole name including "For VORT".
    EXPECT_FALSE(pfxcore::Whitelisted("ZGHD Cryptographic Service Provider v1.0", pfxcore::PfxctlWhitelist()));
}

// ---- Extensions -------------------------------------------------------------------------------------

TEST_F(PfxctlTest, GetExtentionReadsTheStringValueWholeAndCutsAt255) {
    // 300 characters need the long DER length: the value starts with 0C 82 01 2C, as 0x012C is
    // 300. The length also passes the limit of 255, so one value tests both the reading of the
    // header and the cut.
    const std::string longValue(300, 'L');
    const PkiEntity user = VortUser("pfx-ext", {{"1.2.86.11.7.5", Utf8String("91110000TAX01")},
                                                {"1.2.3.4.5", Utf8String(longValue)}});
    const std::string pfx = B64(OpensslPfx(root() / "tmp", user, AuthorityCa::Get().root, false));
    fs::create_directories(root() / "drive_e");
    struct Case {
        std::string text, oid, want;
        const char* why;
    } cases[] = {
        {pfx, "1.2.86.11.7.5", "91110000TAX01", "the tax number"},
        {pfx, "1.2.86.11.7.6", "", "an absent OID"},
        {pfx, "1.2.3.4.5", longValue.substr(0, 255), "a long-form value, cut at 255"},
        {B64(user.der), "1.2.86.11.7.5", "", "a certificate, not a PFX"},
    };
    // Both methods must give the same text for the same input, and an empty string rather than an
    // error code when the PFX does not open or lacks the extension.
    for (const Case& c : cases) {
        EXPECT_EQ(Str(ctl_->GetExtention(c.text.c_str(), c.oid.c_str())), c.want) << c.why;
        EXPECT_EQ(Str(ctl_->GetExtentionByID(c.text.c_str(), c.oid.c_str())), c.want) << c.why;
    }
    EXPECT_NE(Log().find("GetExtentionByID:363  91110000TAX01\r\n"), std::string::npos);
    EXPECT_EQ(ContainerCount(), 0u) << "reading a PFX keeps no key";
    EXPECT_TRUE(MySubjects().empty());
}

// ---- Machine identifiers ----------------------------------------------------------------------------

class MachineIdTest : public PfxctlTest {
protected:
    // The base class comes first because the fake machine is built under its root directory. The
    // registry value then points the identifier code at those files instead of the real disks and
    // interfaces.
    void SetUp() override {
        PfxctlTest::SetUp();
        MakeFakeMachine(root() / "fake");
        SetFactsRoot(root() / "fake");
    }
};

TEST_F(MachineIdTest, SerialAndAddressOfTheFakeMachine) {
    fs::create_directories(root() / "drive_e");
    EXPECT_EQ(Str(ctl_->GetHardSerial()), "WDWX1234") << "removable and '-' serials passed over, spaces removed";
    // eth1's address 1c:6f:65:12:ab:cd without colons and in capitals. The line feed belongs to
    // the value, which is why the log check below expects it in front of the log's own line end.
    EXPECT_EQ(Str(ctl_->GetMacAddr()), "1C6F6512ABCD\n");
    EXPECT_NE(Log().find("GetHardSerial:319  WDWX1234\r\n"), std::string::npos);
    EXPECT_NE(Log().find("GetMacAddr:334  1C6F6512ABCD\n\r\n"), std::string::npos);
    MakeFakeMachine(root() / "virt", true);
    // The control already exists and is not created again, so it has to look up the root on each
    // call for the new machine to take effect.
    SetFactsRoot(root() / "virt");
    EXPECT_EQ(Str(ctl_->GetMacAddr()), "") << "only virtual adapters";
}

TEST_F(MachineIdTest, AShortSerialIsReadWithoutOverRead) {
    // With sdc gone, sdb is the remaining fixed disk. Opening its record for writing replaces the
    // serial that began with '-', so the disk now qualifies, with a serial of just five
    // characters.
    fs::remove_all(root() / "fake/sys/block/sdc");
    std::ofstream(root() / "fake/run/udev/data/b8:16") << "E:ID_SERIAL_SHORT=AB123\n";
    EXPECT_EQ(Str(ctl_->GetHardSerial()), "AB123");
}

TEST(DecodeStorageText, HexPairsPlainTextAndBounds) {
    // Builds a block of 40 zero bytes, the text and a closing zero. The text thus starts at offset
    // 40, the number passed to DecodeStorageText below.
    auto descriptor = [](const std::string& text) {
        std::vector<BYTE> d(40, 0);
        d.insert(d.end(), text.begin(), text.end());
        d.push_back(0);
        return d;
    };
    // The first row traced: the pairs 20 20 44 57 58 57 20 20 read as "DWXW" between blanks,
    // exchanging the two characters of each pair makes it "WDWX", and the blanks are trimmed. The
    // second row skips the exchange and keeps "DWXW".
    struct Case {
        std::string stored;
        bool swap;
        std::string want;
        const char* why;
    } cases[] = {
        {"2020445758572020", true, "WDWX", "hex pairs decoded, pair-swapped, trimmed"},
        {"2020445758572020", false, "DWXW", "hex pairs without the swap"},
        {"  S3Z9NB0K  ", false, "S3Z9NB0K", "plain text, trimmed"},
        {"5a\x01", false, "", "a non-printable character empties the text"},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> d = descriptor(c.stored);
        EXPECT_EQ(pfxctl::DecodeStorageText(40, d.data(), static_cast<DWORD>(d.size()), c.swap), c.want) << c.why;
    }
    std::vector<BYTE> d = descriptor("4142");
    EXPECT_EQ(pfxctl::DecodeStorageText(0, d.data(), static_cast<DWORD>(d.size()), false), "") << "offset 0";
    EXPECT_EQ(pfxctl::DecodeStorageText(400, d.data(), static_cast<DWORD>(d.size()), false), "") << "past the end";
    // No terminator inside the bytes returned: the read stops at their end.
    std::vector<BYTE> cut(d.begin(), d.end() - 1);
    EXPECT_EQ(pfxctl::DecodeStorageText(40, cut.data(), static_cast<DWORD>(cut.size()), false), "AB");
}

// ---- Store certificates -----------------------------------------------------------------------------

std::vector<uint8_t> Serial(uint8_t first, uint8_t last) { return {first, 0x11, 0x22, 0x33, last}; }

// The certificates below are bound to the fake machine's disk serial and address, so the store
// tests need the same setup as the identifier tests.
class StoreTest : public MachineIdTest {};

// Installs one certificate for each reason to offer or refuse, then marks the first entry and
// reads it back through the getters. Later it reopens the list without a choice, which must clear
// what the first choice left behind.
TEST_F(StoreTest, TheListOffersBoundSoftwareCertificatesAndTheGettersGiveTheChoice) {
    const std::string tax = "91110000TAX02";
    struct Row {
        PkiEntity e;
        const char* provider;
        bool offered;
        const char* why;
    };
    std::vector<Row> rows = {
        {VortUser("bound-disk", {{"1.2.156.20160701", Utf8String("WDWX1234")}, {"1.2.86.11.7.5", Utf8String(tax)}},
                  "critical,digitalSignature", 365, 0, Serial(0x91, 1)),
         nullptr, true, "this disk's serial"},
        {VortUser("bound-mac", {{"1.2.156.20160702", Utf8String("1C6F6512ABCD\n")}}), nullptr, true, "this address"},
        {VortUser("unbound"), nullptr, true, "bound to nothing"},
        {VortUser("other-disk", {{"1.2.156.20160701", Utf8String("OTHERDISK")}}), nullptr, false, "another machine"},
        {VortUser("enc-only", {}, "critical,keyEncipherment"), nullptr, false, "no digital signature"},
        {VortUser("vendor"), vort::test::kVendorTokenProvider, false, "not a Microsoft CSP"},
        {AuthorityCa::Get().root, nullptr, false, "self-signed"},
        {vort::test::TestPki::Get().sign, nullptr, false, "not issued by CN=VORT"},
    };
    // The token has to be set up before the loop, because the row with the vendor's provider is
    // installed on it under the same PIN. The other rows pass no provider and no PIN.
    ASSERT_TRUE(vort::test::ProvisionVendorToken("1234"));
    int n = 0;
    for (const Row& r : rows) {
        PCCERT_CONTEXT c = vort::test::InstallInMy(r.e, ("c" + std::to_string(n++)).c_str(), AT_SIGNATURE, r.provider,
                                                   PROV_RSA_FULL, r.provider != nullptr ? "1234" : nullptr);
        ASSERT_NE(c, nullptr) << r.e.label;
        CertFreeCertificateContext(c);
    }
    ScriptedUiScope ui;
    // OK alone does not choose anything; the index names the marked row. Index 0 is bound-disk,
    // the first certificate offered, so the getters can be compared with rows[0].
    ui.Answer([](const DialogRequest&) {
        DialogAnswer a = DialogAnswer::Button(IDOK);
        a.index = 0;
        return a;
    });
    EXPECT_EQ(ctl_->ShowCertList(), 0);
    const std::vector<DialogRequest> shown = ui.Shown();
    ASSERT_EQ(shown.size(), 1u);
    std::vector<std::string> names;
    // An entry holds its columns in one text separated by tabs, and the part before the first tab
    // is the certificate's name.
    for (const std::string& item : shown[0].items) names.push_back(item.substr(0, item.find('\t')));
    EXPECT_EQ(names, (std::vector<std::string>{"bound-disk", "bound-mac", "unbound"}));
    EXPECT_NE(shown[0].items[0].find("Microsoft"), std::string::npos) << "the CSP column";
    // The serial is 91 11 22 33 01. Its first byte has the high bit set, so DER puts a 00 in front
    // to keep the number positive, and the text shows that byte too.
    EXPECT_EQ(Str(ctl_->GetSelectSN()), "009111223301") << "the leading zero byte of a high first byte stays";
    EXPECT_EQ(Str(ctl_->GetSelectGSNum()), tax);
    EXPECT_EQ(Str(ctl_->GetSelectCert()), B64(rows[0].e.der));
    EXPECT_NE(Str(ctl_->GetSelectSubject()).find("CN=bound-disk"), std::string::npos);
    EXPECT_EQ(Str(ctl_->GetSelectExtenByID("1.2.156.20160701")), "WDWX1234");
    // The dates depend on the day the test runs, so the length of the text is checked instead of
    // its value.
    EXPECT_EQ(Str(ctl_->GetSelectNotBefore()).size(), 10u);
    EXPECT_EQ(Str(ctl_->GetSelectNotAfter()).size(), 10u);

    // Cancel, and OK without a mark, leave every getter empty.
    for (int how : {0, 1}) {
        ScriptedUiScope again;
        if (how == 1) again.AnswerButton(IDOK);  // index -1: no row marked
        EXPECT_EQ(ctl_->ShowCertList(), 0);
        // The getters have already run when the loop starts, and each string is freed by its pass
        // through Str.
        for (BSTR b : {ctl_->GetSelectSN(), ctl_->GetSelectGSNum(), ctl_->GetSelectCert(), ctl_->GetSelectSubject(),
                       ctl_->GetSelectNotBefore(), ctl_->GetSelectNotAfter(), ctl_->GetSelectExtenByID("1.2.3")})
            EXPECT_EQ(Str(b), "") << (how ? "OK without a mark" : "cancelled");
    }
}

// The 25 certificates are bound to no machine and would each qualify alone, so the 19 entries come
// from the limit of the list and not from its filter.
TEST_F(StoreTest, AtMost19Of25AreOffered) {
    for (int i = 0; i < 25; ++i) {
        PCCERT_CONTEXT c = vort::test::InstallInMy(VortUser("many-" + std::to_string(i)), ("m" + std::to_string(i)).c_str());
        ASSERT_NE(c, nullptr);
        CertFreeCertificateContext(c);
    }
    ScriptedUiScope ui;
    EXPECT_EQ(ctl_->ShowCertList(), 0);
    ASSERT_EQ(ui.Shown().size(), 1u);
    EXPECT_EQ(ui.Shown()[0].items.size(), 19u);
}

// Two certificates share the serial 42 11 22 33 07 under different issuers. The impostor is
// installed first, so a search by serial alone would meet it before the signer and sign with the
// wrong key.
TEST_F(StoreTest, SignDataUsesTheCertificateOfTheSameIssuerAndSerialAndOpensslVerifies) {
    // A certificate of another issuer with the same serial, installed first.
    CertSpec spec;
    spec.label = "impostor";
    spec.subject = {{"CN", "impostor"}};
    spec.keyUsage = "critical,digitalSignature";
    spec.serial = Serial(0x42, 7);
    const PkiEntity impostor = AuthorityCa::Get().Issue(spec, AuthorityCa::Get().secondRoot);
    const PkiEntity signer = VortUser("signer", {}, "critical,digitalSignature", 365, 0, Serial(0x42, 7));
    for (const PkiEntity* e : {&impostor, &signer}) {
        PCCERT_CONTEXT c = vort::test::InstallInMy(*e, e->label.c_str());
        ASSERT_NE(c, nullptr);
        CertFreeCertificateContext(c);
    }
    const std::string source = "签名原文 abc";  // GBK bytes
    ASSERT_EQ(ctl_->SignData(B64(signer.der).c_str(), source.c_str()), 0);
    const std::string signature = Str(ctl_->GetSignData());
    ASSERT_FALSE(signature.empty());
    const fs::path dir = root() / "cms";
    fs::create_directories(dir);
    std::ofstream(dir / "sig.b64") << signature << "\n";
    std::ofstream(dir / "ca.pem") << AuthorityCa::Get().root.Pem();
    std::string out;
    // The steps are joined by &&, so a signature that does not verify fails the whole command. The
    // first cms call checks the chain up to the root and writes out the signed content; the second
    // prints the structure, which ends up in out for the checks on digest and certificates.
    ASSERT_EQ(vort::test::RunProgram({"sh", "-c",
                                      "openssl base64 -d -A -in " + (dir / "sig.b64").string() + " > " +
                                          (dir / "sig.der").string() + " && openssl cms -verify -inform DER -in " +
                                          (dir / "sig.der").string() + " -CAfile " + (dir / "ca.pem").string() +
                                          " -purpose any -out " + (dir / "content").string() + " && openssl cms -cmsout -print -inform DER -in " +
                                          (dir / "sig.der").string()},
                                     &out),
              0)
        << out;
    const std::vector<uint8_t> content = ReadBytes(dir / "content");
    EXPECT_EQ(std::string(content.begin(), content.end()), source);
    EXPECT_NE(out.find("md5"), std::string::npos);
    EXPECT_NE(out.find("CN=signer"), std::string::npos) << "the signer certificate is inside";
    EXPECT_EQ(out.find("CN=impostor"), std::string::npos);

    // Not in MY: -1 and the last signature kept; an empty text: -3.
    EXPECT_EQ(ctl_->SignData(B64(VortUser("absent").der).c_str(), "x"), -1);
    // A certificate that is not found leaves the earlier signature readable, while the empty text
    // below clears it. Callers must therefore go by the return code, not by GetSignData being
    // filled.
    EXPECT_EQ(Str(ctl_->GetSignData()), signature);
    EXPECT_EQ(ctl_->SignData(B64(signer.der).c_str(), ""), -3);
    EXPECT_EQ(Str(ctl_->GetSignData()), "");
}

// Each deletion is followed by a comparison of the names left in the store, so removing one
// certificate too many shows up as well as removing none.
TEST_F(StoreTest, DeletionsTakeOnlyWhatTheyName) {
    const time_t now = time(nullptr);
    const PkiEntity expired = VortUser("expired", {}, "critical,digitalSignature", 0, now - 3600);
    // Twelve hours are less than a day, so a check that counts whole days could take this
    // certificate for ended. It has to stay until its exact time.
    const PkiEntity hours = VortUser("hours-left", {}, "critical,digitalSignature", 0, now + 12 * 3600);
    const PkiEntity tagged = VortUser("tagged", {{"1.2.86.11.7.5", Utf8String("T1")}});
    const PkiEntity plain = VortUser("plain");
    const PkiEntity bySerial = VortUser("by-serial", {}, "critical,digitalSignature", 365, 0, Serial(0x05, 9));
    // Ended certificates of other issuers are not the authority's to delete: one whose issuer's
    // CN only contains "VORT", one of another PKI.
    CertSpec ended;
    ended.label = "ended-elsewhere";
    ended.subject = {{"CN", ended.label}};
    ended.keyUsage = "critical,digitalSignature";
    ended.notAfterAt = now - 3600;
    const PkiEntity endedElsewhere = AuthorityCa::Get().Issue(ended, AuthorityCa::Get().secondRoot);
    const PkiEntity& endedForeign = vort::test::TestPki::Get().expired;
    for (const PkiEntity* e : {&expired, &hours, &tagged, &plain, &bySerial, &endedElsewhere, &endedForeign}) {
        PCCERT_CONTEXT c = vort::test::InstallInMy(*e, e->label.c_str());
        ASSERT_NE(c, nullptr);
        CertFreeCertificateContext(c);
    }
    // The foreign certificate was installed last, so its display name is the last in the list. It
    // is read from the store because its subject is set elsewhere.
    const std::vector<std::string> others = {"ended-elsewhere", MySubjects().back()};
    EXPECT_EQ(ctl_->DeleteVORTOutDateCert(), 0);
    EXPECT_EQ(MySubjects(), (std::vector<std::string>{"hours-left", "tagged", "plain", "by-serial", others[0], others[1]}));

    EXPECT_EQ(ctl_->CertpurgeByExtention("1.2.86.11.7.5", ""), -1) << "an empty value deletes nothing";
    EXPECT_EQ(ctl_->CertpurgeByExtention("", "T1"), -1);
    EXPECT_EQ(MySubjects().size(), 6u);
    EXPECT_EQ(ctl_->CertpurgeByExtention("1.2.86.11.7.5", "T1"), 0);
    // The serial is given as hexadecimal text: 05 11 22 33 09 becomes "0511223309". The first byte
    // is below 80, so no 00 stands in front, unlike the serial in the list test.
    EXPECT_EQ(ctl_->CertpurgeBySN("0511223309"), 0);
    EXPECT_EQ(ctl_->CertpurgeBySN(""), -1);
    EXPECT_EQ(MySubjects(), (std::vector<std::string>{"hours-left", "plain", others[0], others[1]}));
}

TEST_F(PfxctlTest, AnUnopenableStoreAsksAndAnswersOneOrMinus3) {
    // A directory now stands at the path of the user's "MY" store, so the store cannot be opened.
    // The assertion after it confirms this before the control is asked.
    fs::create_directories(root() / "users" / getpwuid(geteuid())->pw_name / "SystemCertificates" / "MY.store");
    ASSERT_EQ(CertOpenSystemStoreA(0, "MY"), nullptr);
    // The outdated-certificate deletion leaves the decision to the user: Yes gives 1 so that the
    // caller goes on, No gives -3. The calls after the loop run without a scripted answer and
    // report the unopened store by code, 1 and 768.
    for (auto [button, result] : {std::pair{IDYES, 1L}, std::pair{IDNO, -3L}}) {
        ScriptedUiScope ui;
        ui.AnswerButton(button);
        EXPECT_EQ(ctl_->DeleteVORTOutDateCert(), result);
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].text, vort::ui::FromAnsi("存储区打开失败!\r\n按\"是\"继续下一步,按\"否\"退出"));
    }
    EXPECT_EQ(ctl_->CertpurgeByExtention("1.2.3", "x"), 1);
    EXPECT_EQ(ctl_->SignData(B64(VortUser("x").der).c_str(), "x"), 768);
}

// Nothing has been signed or chosen on this new control, and its getters must still return an
// empty string rather than null, which Str would report.
TEST_F(PfxctlTest, VersionAndEmptyGetters) {
    EXPECT_EQ(Str(ctl_->GetVersion()), "0.100.0.1");
    EXPECT_EQ(Str(ctl_->GetSignData()), "");
    EXPECT_EQ(Str(ctl_->GetSelectSN()), "");
}

}  // namespace
