// The launcher: run as a child process for its hand-over and the client's start, and as a window
// in the test program to follow the downloader's broadcasts.
#include <windows.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "update/common/UpdaterVort.h"
#include "update/starter/StarterDlg.h"
#include "testsupport/ChainTest.h"
#include "update/tests/QtApp.h"
#include "vort/ui/UiService.h"

namespace {

namespace fs = std::filesystem;
using vort::test::CopyEntry;
using vort::test::Md5Hex;

const std::string kCopierRun = "./update.exe -nvort -wupdate/vortmain.xml";

class StarterTest : public vort::test::ChainTest {
protected:
    int Start(std::map<std::string, std::string> env = {}) { return RunInstalled("starter.exe", {}, std::move(env), 30000); }
};

TEST_F(StarterTest, HandsOverToAVerifiedNewCopier) {
    const std::string installed = StubBytes(), fresh = StubBytes() + "new copier";
    const auto& pki = vort::test::TestPki::Get();
    struct {
        const char* why;
        std::string sig;
        std::string listedHash;  // empty: the lists have no update.exe entry
        std::string signedHash;  // the signed list's MD5 of update.exe (empty: the copy list's)
        const vort::test::PkiEntity* listSigner;  // null: the publisher
        bool taken;
    } cases[] = {
        {"listed and signed", Sign(fresh, Publisher()), Md5Hex(fresh), "", nullptr, true},
        {"not listed, signed", Sign(fresh, Publisher()), "", "", nullptr, false},
        {"tampered twin", Sign(installed, Publisher()), Md5Hex(fresh), "", nullptr, false},
        {"foreign signer", Sign(fresh, pki.bmpName), Md5Hex(fresh), "", nullptr, false},
        {"missing signature", "", Md5Hex(fresh), "", nullptr, false},
        {"MD5 not the list's", Sign(fresh, Publisher()), Md5Hex("other"), "", nullptr, false},
        {"the copy list's MD5, not the signed list's", Sign(fresh, Publisher()), Md5Hex(fresh), Md5Hex("other"), nullptr,
         false},
        {"signed list by someone else", Sign(fresh, Publisher()), Md5Hex(fresh), "", &pki.bmpName, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove(root() / "stub-runs.log");
        fs::remove(inst_ / "update.exe.p7s");
        fs::remove_all(inst_ / "update/vort");
        Put("update.exe", installed);
        Put("Log/starter.log", "");
        PutTemporary("", "update.exe", fresh, c.sig);
        auto entries = [&](const std::string& hash) {
            return (hash.empty() ? "" : CopyEntry("update.exe", "", hash, "1")) + CopyEntry("a.txt", "", Md5Hex("a"), "1");
        };
        PutCopyList(entries(c.listedHash), entries(c.signedHash.empty() ? c.listedHash : c.signedHash), c.listSigner);
        EXPECT_EQ(Start(), 0);
        EXPECT_EQ(Lines("stub-runs.log"), std::vector<std::string>{kCopierRun});  // the client is not started
        EXPECT_EQ(Get("update.exe"), c.taken ? fresh : installed);
        EXPECT_EQ(Has("update.exe.p7s"), c.taken);
        EXPECT_EQ(Has("update/vort/update.exe.tmp"), !c.taken);  // an unverified one is left aside
        std::string log = Get("Log/starter.log");
        for (const char* line : {"MainFunc()", "vortmain.xml is have", "EndDialog"})
            EXPECT_NE(log.find(std::string("\t\t\t") + line + "\r\n"), std::string::npos) << line;
        EXPECT_NE(log.find("\t\t\tRunExe:" + kCopierRun + "\r\n"), std::string::npos);
        EXPECT_EQ(log.find("z==0") != std::string::npos, c.taken);
        EXPECT_TRUE(Shown().empty());
    }
}

// An installed copier that is a link to a file elsewhere is replaced by the verified new one;
// the link's target keeps its bytes.
TEST_F(StarterTest, ANewCopierReplacesALinkInsteadOfWritingThroughIt) {
    const std::string installed = StubBytes(), fresh = StubBytes() + "new copier";
    const fs::path outside = root() / "outside";
    for (const std::string& file : {std::string("update.exe"), std::string("update.exe.p7s")}) {
        vort::test::WriteFileBytes(outside / file, file == "update.exe" ? installed : "outside signature");
        fs::permissions(outside / file, fs::perms::owner_all);
        fs::remove(inst_ / file);
        fs::create_symlink(outside / file, inst_ / file);
    }
    const std::string sig = Sign(fresh, Publisher());
    PutTemporary("", "update.exe", fresh, sig);
    const std::string entries = CopyEntry("update.exe", "", Md5Hex(fresh), "1");
    PutCopyList(entries);
    EXPECT_EQ(Start(), 0);
    EXPECT_EQ(Lines("stub-runs.log"), std::vector<std::string>{kCopierRun});
    for (const char* file : {"update.exe", "update.exe.p7s"}) {
        EXPECT_FALSE(fs::is_symlink(inst_ / file)) << file;
        EXPECT_TRUE(fs::is_regular_file(inst_ / file)) << file;
    }
    EXPECT_EQ(Get("update.exe"), fresh);
    EXPECT_EQ(Get("update.exe.p7s"), sig);
    EXPECT_EQ(vort::test::ReadFileBytes(outside / "update.exe"), installed);
    EXPECT_EQ(vort::test::ReadFileBytes(outside / "update.exe.p7s"), "outside signature");
}

TEST_F(StarterTest, NoNewCopierRunsTheInstalledOne) {
    Put("update.exe", StubBytes());
    Put("update/vortmain.xml", "<Files>\r\n\r\n</Files>");
    Put("Log/starter.log", "");
    EXPECT_EQ(Start(), 0);
    EXPECT_EQ(Lines("stub-runs.log"), std::vector<std::string>{kCopierRun});
    std::string log = Get("Log/starter.log");
    EXPECT_NE(log.find("\t\t\tz==2\r\n"), std::string::npos);
    EXPECT_NE(log.find("\t\t\t./update/vort/update.exe.tmp no have\r\n"), std::string::npos);
}

// A client that keeps running counts as started after the settle time (the default 1.5 s here):
// the launcher ends, never waiting for a readiness that does not come.
TEST_F(StarterTest, AClientThatKeepsRunningCountsAsStarted) {
    SetSettleMs(1500);
    EXPECT_EQ(Start({{"VORT_STUB_STAY", "1"}}), 0);
    EXPECT_EQ(Lines("stub-runs.log"), std::vector<std::string>{"keyclient.exe"});
    EXPECT_TRUE(Shown().empty());
    EXPECT_TRUE(fs::is_directory(inst_ / "Log"));  // made, though nothing is logged
    EXPECT_FALSE(Has("Log/starter.log"));
    EXPECT_TRUE(Has("update"));
}

class StarterWindowTest : public vort::test::ChainTest {
protected:
    void SetUp() override {
        ChainTest::SetUp();
        vort::test::TestApp();
        fs::current_path(inst_);
    }
    void TearDown() override {
        fs::current_path(root());
        ChainTest::TearDown();
    }
    // Runs the event loop until done() or 30 s have passed.
    bool Pump(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            if (done()) return true;
            usleep(10000);
        }
        return done();
    }
    static QString U(const char* utf8) { return QString::fromUtf8(utf8); }
};

// The client ends at once: the repair question; Yes runs the downloader against the update
// server of data/network.ini, and the window follows its broadcasts.
TEST_F(StarterWindowTest, RepairRunsTheDownloaderAndFollowsItsBroadcasts) {
    std::string url = server_->Url("/");
    std::string port = url.substr(url.rfind(':') + 1);
    port.pop_back();
    Put("data/network.ini", "[SERVICE2]\r\nURL=127.0.0.1\r\nPORT=" + port + "\r\n");
    Put("a.txt", "a");
    vort::test::WriteFileBytes(site_ / "keyclient/keyclientFileList.xml",
                               "<Files><File><NAME>a.txt</NAME><PATH></PATH><HASH>" + Md5Hex("a") + "</HASH><ACTION>1</ACTION></File></Files>");
    vort::ui::ScriptedUiScope ui;
    ui.AnswerButton(IDYES);
    CStarterDlg dlg;
    dlg.Start();
    ASSERT_TRUE(Pump([&] { return dlg.Text() == U("目前已经是最新版本了!"); })) << dlg.Text().toStdString();
    ASSERT_EQ(ui.Shown().size(), 1u);
    EXPECT_EQ(ui.Shown()[0].text, "无法开启Vivevuva客户端，可通过升级修复");
    EXPECT_EQ(ui.Shown()[0].caption, "客户端问题");
    EXPECT_EQ(Lines("stub-runs.log"), std::vector<std::string>{"keyclient.exe"});
    EXPECT_EQ(Get("data/keyclientFileList.xml"), vort::test::ReadFileBytes(site_ / "keyclient/keyclientFileList.xml"));
    EXPECT_EQ(server_->RequestsFor("/keyclient/keyclientFileList.xml").size(), 1u);
    EXPECT_FALSE(dlg.Ended());
}

TEST_F(StarterWindowTest, BroadcastsChangeTheTextAndA31027HandsOver) {
    Put("update.exe", StubBytes());
    Put("update/vortmain.xml", "<Files>\r\n\r\n</Files>");  // left by the download, before the answer
    vort::ui::ScriptedUiScope ui;
    CStarterDlg dlg;
    // The client (the stub, ending at once) fails; No to the repair.
    ui.AnswerButton(IDNO);
    fs::rename(inst_ / "update/vortmain.xml", inst_ / "pending.xml");
    dlg.Start();
    ASSERT_TRUE(Pump([&] { return ui.Shown().size() == 1; }));
    fs::rename(inst_ / "pending.xml", inst_ / "update/vortmain.xml");
    struct {
        WPARAM code;
        const char* text;
    } cases[] = {
        {WM_UPDATER_VORT_LIST_READY, "正在进行下载更新包"},
        {WM_UPDATER_VORT_FAIL, "下载更新包失败，您可以稍后再次尝试"},
        {WM_UPDATER_VORT_SUCCESS, "目前已经是最新版本了!"},
    };
    for (const auto& c : cases) {
        vort::update::BroadcastUpdater(c.code);
        EXPECT_TRUE(Pump([&] { return dlg.Text() == U(c.text); })) << c.code;
    }
    // Codes the launcher does not handle change nothing; a 31027 answered No only shows its text.
    ui.AnswerButton(IDNO);
    for (WPARAM ignored : {WPARAM(31028), WPARAM(WM_UPDATER_VORT_COPYOVER), WPARAM(WM_UPDATER_VORT_PROMPT_OVERWRITE)})
        vort::update::BroadcastUpdater(ignored);
    ASSERT_TRUE(Pump([&] { return ui.Shown().size() == 2; }));
    EXPECT_EQ(ui.Shown()[1].text, "是否退出本客户端完成系统更新");
    EXPECT_EQ(ui.Shown()[1].caption, "更新");
    EXPECT_EQ(dlg.Text(), U("更新包下载结束, 进行更新中"));
    EXPECT_FALSE(dlg.Ended());
    // Yes hands over and ends the launcher.
    ui.AnswerButton(IDYES);
    vort::update::BroadcastUpdater(WM_UPDATER_VORT_PROMPT_OVERWRITE);
    ASSERT_TRUE(Pump([&] { return dlg.Ended(); }));
    EXPECT_EQ(Lines("stub-runs.log"), (std::vector<std::string>{"keyclient.exe", kCopierRun}));
}

}  // namespace
