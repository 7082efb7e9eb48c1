// certpurge: the built-in root into the machine's "Root", the user's ended roots of the authority
// out of "ROOT" (each deletion confirmed), one summary box; and its export, in process and
// loaded by name from a program outside the suite.
#include <gtest/gtest.h>

#include <algorithm>

#include "ToolTestSupport.h"
#include "certtools/certpurge/RootCleanup.h"
#include "certtools/certpurge/RootInstall.h"
#include "cryptoClass/BuiltinCerts.h"
#include "testsupport/Processes.h"
#include "vort/ui/UiService.h"

namespace certtoolstest {
namespace {

constexpr time_t kHour = 3600, kDay = 24 * kHour;

class CertpurgeTest : public ToolTest {
protected:
    // The user's "ROOT": an ended self-signed VORT root, a valid one, one with 12 hours left, an
    // ended certificate issued by VORT that is no root, and an ended root of another name.
    void FillUserRoot() {
        const time_t now = time(nullptr);
        ended_ = MakeCert("VORT", now - 400 * kDay, now - kDay);
        valid_ = MakeCert("VORT", now - kDay, now + 400 * kDay);
        hours_ = MakeCert("VORT", now - 400 * kDay, now + 12 * kHour);
        issued_ = MakeCert("user of VORT", now - 400 * kDay, now - kDay, &valid_);
        other_ = MakeCert("Other Root", now - 400 * kDay, now - kDay);
        for (const auto* e : {&ended_, &valid_, &hours_, &issued_, &other_}) AddToStore("ROOT", e->der);
    }
    static size_t Count(const std::vector<std::string>& names, const std::string& name) {
        return static_cast<size_t>(std::count(names.begin(), names.end(), name));
    }
    static bool InRoot(const std::vector<uint8_t>& der) {
        HCERTSTORE s = CertOpenSystemStoreA(0, "ROOT");
        PCCERT_CONTEXT c = nullptr;
        bool found = false;
        while (!found && (c = CertEnumCertificatesInStore(s, c)) != nullptr)
            found = c->cbCertEncoded == der.size() && std::equal(der.begin(), der.end(), c->pbCertEncoded);
        if (c != nullptr) CertFreeCertificateContext(c);
        CertCloseStore(s, 0);
        return found;
    }
    vort::test::PkiEntity ended_, valid_, hours_, issued_, other_;
};

TEST_F(CertpurgeTest, TheExportDeletesOnlyEndedSelfSignedVortRootsWithConsent) {
    FillUserRoot();
    vort::test::RootStoreConsent yes;
    int error = -1;
    EXPECT_EQ(SYSCSPUSE_DeleteAllVortCersExceptRootCert(&error), 1);
    EXPECT_EQ(error, -1) << "untouched on success";
    EXPECT_EQ(yes.asked(), 1u) << "one confirmation, for the one ended root";
    struct {
        const std::vector<uint8_t>* der;
        bool stays;
        const char* why;
    } rows[] = {
        {&ended_.der, false, "ended self-signed root named VORT"},
        {&valid_.der, true, "a valid root"},
        {&hours_.der, true, "12 hours left is not ended"},
        {&issued_.der, true, "issued by VORT, not self-signed"},
        {&other_.der, true, "another root's name"},
    };
    for (const auto& r : rows) EXPECT_EQ(InRoot(*r.der), r.stays) << r.why;
    EXPECT_EQ(SYSCSPUSE_DeleteAllVortCersExceptRootCert(nullptr), 1) << "a null error pointer is allowed";
}

TEST_F(CertpurgeTest, ARefusedDeletionIsPassedOver) {
    FillUserRoot();
    vort::ui::ScriptedUiScope ui;
    ui.AnswerButton(IDNO);
    EXPECT_EQ(SYSCSPUSE_DeleteAllVortCersExceptRootCert(nullptr), 1);
    ASSERT_EQ(ui.Shown().size(), 1u);
    EXPECT_EQ(ui.Shown()[0].Field("change"), "delete");
    EXPECT_TRUE(InRoot(ended_.der));
}

TEST_F(CertpurgeTest, SummaryLines) {
    EXPECT_EQ(certpurge::SummaryText(true, true), "安装VORT 2004-2029根证书成功\n删除VORT过期证书成功！");
    EXPECT_EQ(certpurge::SummaryText(false, false), "安装VORT 2004-2029根证书失败\n删除VORT过期证书失败！");
}

// The program, twice: the built-in root in the machine's "Root" (and so in the user's view), the
// ended root gone after its confirmation, and the summary box both times.
TEST_F(CertpurgeTest, TheProgramInstallsTheBuiltinRootAndCleansTwice) {
    FillUserRoot();
    Script({"6", "1"});  // Yes to the deletion, OK to the summary
    ASSERT_EQ(Run(VORT_CERTPURGE), 0);
    const std::vector<uint8_t> builtin(vort::builtin::VortPublicRootCert_2004_2029.data,
                                       vort::builtin::VortPublicRootCert_2004_2029.data +
                                           vort::builtin::VortPublicRootCert_2004_2029.length);
    EXPECT_EQ(StoreNames("Root", true).size(), 1u);
    EXPECT_TRUE(InRoot(builtin)) << "the machine's root shows in the user's view";
    EXPECT_FALSE(InRoot(ended_.der));
    EXPECT_TRUE(InRoot(valid_.der) && InRoot(hours_.der) && InRoot(issued_.der));
    const std::string summary = "MessageBox\t提示信息\t安装VORT 2004-2029根证书成功\\n删除VORT过期证书成功！";
    std::vector<std::string> shown = Shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].rfind("MessageBox\t根证书存储\t", 0), 0u) << shown[0];
    EXPECT_EQ(shown[1], summary);
    Script({"1"});
    ASSERT_EQ(Run(VORT_CERTPURGE), 0);
    shown = Shown();
    ASSERT_EQ(shown.size(), 3u) << "nothing left to confirm";
    EXPECT_EQ(shown[2], summary) << "the root already there is replaced: success again";
    EXPECT_EQ(StoreNames("Root", true).size(), 1u);
}

// A program outside the suite loads the library by its path and calls the export by name.
TEST_F(CertpurgeTest, TheExportLoadedByNameFromAnotherProgram) {
    FillUserRoot();
    Script({"6"});
    // The child answers the "ROOT" question from the script file.
    setenv("VORT_UI_SCRIPT", UiScript().c_str(), 1);
    struct Unset {
        ~Unset() { unsetenv("VORT_UI_SCRIPT"); }
    } unset;
    std::string out;
    ASSERT_EQ(vort::test::RunProgram({VORT_CERTPURGE_PROBE, VORT_CERTPURGE_LIB}, &out), 0);
    EXPECT_EQ(out, "1 0\n");
    EXPECT_FALSE(InRoot(ended_.der));
    // The user's "ROOT" cannot be opened (its file is a folder): 0 with 118.
    BreakStore(root(), "ROOT");
    ASSERT_EQ(vort::test::RunProgram({VORT_CERTPURGE_PROBE, VORT_CERTPURGE_LIB}, &out), 0);
    EXPECT_EQ(out, "0 118\n");
}

// Without the machine's "Root" (as without administrator rights): the failing step is named, the
// summary says the installation failed, and the user's store is still cleaned.
TEST_F(CertpurgeTest, AMachineRootThatDoesNotOpenIsReported) {
    FillUserRoot();
    BreakStore(root(), "ROOT", true);
    Script({"1", "6", "1"});
    ASSERT_EQ(Run(VORT_CERTPURGE), 0);
    const std::vector<std::string> shown = Shown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0], "MessageBox\t证书安装\t安装失败！2004-2029\\nerr:-2146885629 Error in 'CertOpenStore' ");
    EXPECT_EQ(shown[2], "MessageBox\t提示信息\t安装VORT 2004-2029根证书失败\\n删除VORT过期证书成功！");
    EXPECT_FALSE(InRoot(ended_.der));
}

}  // namespace
}  // namespace certtoolstest
