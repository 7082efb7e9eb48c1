// The repair and update task queue driving the real update chain: updfetch and the copier
// (update.exe) run as child processes in a fresh installation folder against the loopback update
// server, and their "UPDATER_VORT" broadcasts are fed back to the queue as the main window does.
// The list threads of the driver and control tasks are stood in for by writing what they leave
// (the single-entry copy list, the signed list beside it, the file and its signature) and
// broadcasting their code; their own tests are DownloadListsTest.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "keyclient/RepairQueue.h"
#include "keyclient/tests/RepairTestHost.h"
#include "testsupport/ChainTest.h"
#include "update/common/SignedList.h"
#include "update/common/UpdateList.h"
#include "update/common/UpdaterVort.h"

namespace {

namespace fs = std::filesystem;
using keyclient::RepairQueue;
using vort::test::CopyEntry;
using vort::test::Md5Hex;

// Records the page and the user as the queue's tests do, and starts the programs for real.
struct ChainHost : keyclient_test::RecordingHost {
    std::vector<HANDLE> processes;
    std::function<void()> driverList, controlList;

    ~ChainHost() override {
        // Every wait is bounded: a child still running is ended.
        for (HANDLE p : processes) {
            if (WaitForSingleObject(p, 30000) != WAIT_OBJECT_0) TerminateProcess(p, 1);
            CloseHandle(p);
        }
    }
    bool runCommandLine(const std::vector<std::string>& argv) override {
        programs.push_back(argv);
        HANDLE p = keyclient::StartProgramWithArguments(argv);
        events.push_back((p ? "start " : "cannot start ") + argv.at(0));
        if (p != nullptr) processes.push_back(p);
        return p != nullptr;
    }
    void startDriverListThread() override {
        RecordingHost::startDriverListThread();
        if (driverList) driverList();
    }
    void startControlListThread() override {
        RecordingHost::startControlListThread();
        if (controlList) controlList();
    }
    std::vector<std::string> started() const {
        std::vector<std::string> out;
        for (const auto& argv : programs) out.push_back(argv.at(0) + " " + argv.at(2));
        return out;
    }
};

class RepairChainTest : public vort::test::ChainTest {
protected:
    void SetUp() override {
        ChainTest::SetUp();
        if (HasFatalFailure()) return;
        // The programs inherit what the chain's fixture gives its children.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("VORT_UI_SCRIPT", script_.c_str(), 1);
        setenv("VORT_TEST_UPDCOPY_DELAY_MS", "5", 1);
        setenv("VORT_TEST_TASKKILL_SCOPE", inst_.c_str(), 1);
        fs::current_path(inst_);
        // The folders the environment page makes when it starts.
        for (const char* folder : {"cert", "driver", "activex", "files", "Update", "Update\\vort"}) CreateDirectoryA(folder, nullptr);
        const std::string url = server_->Url("/");
        host_ = url.substr(7, url.size() - 8);  // "127.0.0.1:port"
        Put("a.txt", "current");
        Serve("keyclient/a.txt", "current");
        Serve("keyclient/keyclientFileList.xml", "<Files>" + Entry("a.txt", "", Md5Hex("current")) + "</Files>");
    }
    void TearDown() override {
        fs::current_path(root());
        for (const char* name : {"VORT_UI_SCRIPT", "VORT_TEST_UPDCOPY_DELAY_MS", "VORT_TEST_TASKKILL_SCOPE"}) unsetenv(name);
        ChainTest::TearDown();
    }

    static std::string Entry(const std::string& name, const std::string& path, const std::string& hash,
                             const std::string& action = "1") {
        return "<File><NAME>" + name + "</NAME><PATH>" + path + "</PATH><URLPATH></URLPATH><HASH>" + hash +
               "</HASH><ACTION>" + action + "</ACTION><REG></REG><TYPE>1</TYPE></File>";
    }
    void Serve(const std::string& rel, const std::string& bytes) { vort::test::WriteFileBytes(site_ / rel, bytes); }

    // The root-certificate list: the built-in root stand-in and, when given, more certificates.
    void ServeRoots(const std::vector<std::pair<std::string, std::string>>& more = {}) {
        const auto& builtin = vort::test::AuthorityCa::Get().builtinRoot;
        const std::string der(builtin.der.begin(), builtin.der.end());
        std::string list = Entry("VortRoot.cer", "Cert\\", Md5Hex(der));
        Serve("cert/Cert/VortRoot.cer", der);
        for (const auto& [name, bytes] : more) {
            list += Entry(name, "Cert\\", Md5Hex(bytes));
            Serve("cert/Cert/" + name, bytes);
        }
        Serve("Cert/keyclientCert.xml", "<Files>" + list + "</Files>");
    }

    // What a list thread leaves for a program entry: the single-entry copy list, the signed list
    // beside it, the file under its temporary name with its signature; then it broadcasts code.
    std::function<void()> ListThread(const std::string& copyList, const std::string& path, const std::string& name,
                                     const std::string& bytes, WPARAM code, bool signFile = true) {
        return [=, this] {
            const std::string entry = CopyEntry(name, path, Md5Hex(StubBytes()), "3");
            Put(copyList, "<Files>" + entry + "\r\n</Files>");
            const std::string list = "<Files>" + entry + "</Files>";
            Put(vort::update::SignedListOf(copyList), list);
            Put(vort::update::SignedListOf(copyList) + ".p7s", Sign(list, Publisher()));
            PutTemporary(path, name, bytes, signFile ? Sign(StubBytes(), Publisher()) : std::string());
            vort::update::BroadcastUpdater(code);
        };
    }

    // Feeds the broadcasts to the queue until it is idle (or timeoutMs passed); the codes heard.
    std::vector<WPARAM> Drive(RepairQueue& queue, int timeoutMs = 120000) {
        std::vector<WPARAM> codes;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        vort::BroadcastMessage m;
        while (queue.running() && std::chrono::steady_clock::now() < until) {
            if (!ear_->Receive(m, 200) || m.message != vort::update::UpdaterMessage()) continue;
            codes.push_back(m.wParam);
            queue.onUpdaterMsg(m.wParam);
        }
        EXPECT_FALSE(queue.running()) << "the queue did not end in time";
        return codes;
    }

    std::vector<std::vector<uint8_t>> MachineRoots() const {
        std::vector<std::vector<uint8_t>> out;
        HCERTSTORE st = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
        PCCERT_CONTEXT c = nullptr;
        while (st != nullptr && (c = CertEnumCertificatesInStore(st, c)) != nullptr)
            out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        if (st != nullptr) CertCloseStore(st, 0);
        return out;
    }

    std::string host_;
};

// Repair all with current client files: the real downloader and copier run tasks 1, 2, 4, 3 in
// turn; the root certificates land in the machine's "Root" once the copier is done; the signed
// driver setup program and control package are run by the copier.
TEST_F(RepairChainTest, RepairAllRunsTheChainInTurn) {
    const auto& ca = vort::test::AuthorityCa::Get();
    ASSERT_FALSE(ca.builtinRoot.der.empty()) << "the built-in root stand-in is built with the crypto classes";
    vort::test::CertSpec spec;
    spec.label = "issued-by-builtin";
    spec.subject = {{"CN", "VORT Issued"}};
    spec.ca = true;
    spec.keyUsage = "critical,keyCertSign,cRLSign";
    const auto issued = ca.Issue(spec, ca.builtinRoot);
    ServeRoots({{"issued.cer", std::string(issued.der.begin(), issued.der.end())}});

    ChainHost host;
    host.driverList = ListThread("update/vortdriver.xml", "Driver\\", "vortsetup.exe", StubBytes(), WM_UPDATER_VORT_DRIVER_MISSING);
    host.controlList = ListThread("update/vortactivex.xml", "", "setup.exe", StubBytes(), WM_UPDATER_VORT_PROMPT_OVERWRITE);
    RepairQueue queue(host, host_);
    queue.requestAll({3, 4, 2, 1});
    const std::vector<WPARAM> codes = Drive(queue);

    EXPECT_EQ(host.started(), (std::vector<std::string>{
                                  "updfetch.exe -whttp://" + host_ + "/keyclient/keyclientFileList.xml",
                                  "updfetch.exe -whttp://" + host_ + "/Cert/keyclientCert.xml",
                                  "./update.exe -wupdate/vortcert.xml",
                                  "./update.exe -wupdate/vortdriver.xml",
                                  "./update.exe -wupdate/vortactivex.xml",
                              }));
    EXPECT_EQ(codes, (std::vector<WPARAM>{31030, 31025, 31030, 31027, 31031, 31033, 31031, 31027, 31031}));
    for (const char* e : {"text 1 目前已经是最新版本了!", "good 1", "text 5 根证书修复完毕!", "inform 驱动问题 驱动未安装，现在安装驱动程序!",
                          "text 3 驱动修复完毕!", "text 4 开始安装ocx插件包...", "text 4 控件修复完毕!", "full check"})
        EXPECT_TRUE(host.saw(e)) << e;
    EXPECT_EQ(host.events.back(), "checkEnable 1");
    // The certificates the copier put in place, both vouched for by the built-in root.
    const auto roots = MachineRoots();
    EXPECT_EQ(roots.size(), 2u);
    for (const char* file : {"Cert\\VortRoot.cer", "Cert\\issued.cer"})
        EXPECT_NE(GetFileAttributesA(file), INVALID_FILE_ATTRIBUTES) << file;
    // The copier ran the signed programs from their places in the installation.
    EXPECT_EQ(Lines("stub-runs.log"), (std::vector<std::string>{"./Driver\\vortsetup.exe", "./setup.exe"}));
}

// A certificate no built-in one vouches for fails the root task (nothing of it is added); the
// next task still runs.
TEST_F(RepairChainTest, ForeignRootFailsTheRootTaskAndTheDriverTaskStillRuns) {
    const auto& foreign = vort::test::TestPki::Get().root;
    ServeRoots({{"foreign.cer", std::string(foreign.der.begin(), foreign.der.end())}});
    ChainHost host;
    host.driverList = [] { vort::update::BroadcastUpdater(WM_UPDATER_VORT_FAIL); };
    RepairQueue queue(host, host_);
    queue.requestAll({4, 2, 1});
    Drive(queue);
    EXPECT_TRUE(host.saw("text 5 根证书修复失败!"));
    EXPECT_TRUE(host.saw("driver list")) << "task 4 starts after the failed task 2";
    EXPECT_TRUE(host.saw("text 3 驱动修复失败!"));
    const auto roots = MachineRoots();
    ASSERT_EQ(roots.size(), 1u) << "only the built-in root";
    EXPECT_EQ(roots[0], vort::test::AuthorityCa::Get().builtinRoot.der);
}

// Bad input at each program: the task fails without anything being run or installed, and the
// next one starts.
TEST_F(RepairChainTest, BadListsAndFilesFailTheirTaskWithoutRunningAnything) {
    enum Driver { Fails, Unsigned, Tampered, Leaves };
    struct {
        const char* why;
        std::function<void()> prepare;
        Driver driver;
    } cases[] = {
        {"a root list that is not XML", [this] { Serve("Cert/keyclientCert.xml", "not xml <"); }, Fails},
        {"a truncated signature of the root list",
         [this] {
             ServeRoots();
             const std::string list = vort::test::ReadFileBytes(site_ / "Cert/keyclientCert.xml");
             Serve("Cert/keyclientCert.xml.p7s", Sign(list, Publisher()).substr(0, 100));
         },
         Fails},
        {"an unsigned driver setup program", [this] { ServeRoots(); }, Unsigned},
        {"a tampered driver setup program", [this] { ServeRoots(); }, Tampered},
        {"a driver entry leaving the folder", [this] { ServeRoots(); }, Leaves},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove(root() / "stub-runs.log");
        fs::remove(site_ / "Cert/keyclientCert.xml.p7s");
        fs::remove(root() / "machine" / "stores" / "ROOT.store");
        c.prepare();
        std::string stub = StubBytes();
        if (c.driver == Tampered) stub[stub.size() / 2] ^= 1;
        ChainHost host;
        if (c.driver == Fails)
            host.driverList = [] { vort::update::BroadcastUpdater(WM_UPDATER_VORT_FAIL); };
        else
            host.driverList = ListThread("update/vortdriver.xml", c.driver == Leaves ? "..\\" : "Driver\\", "vortsetup.exe",
                                         stub, WM_UPDATER_VORT_DRIVER_MISSING, c.driver != Unsigned);
        RepairQueue queue(host, host_);
        queue.requestAll({4, 2});
        Drive(queue);
        EXPECT_EQ(host.saw("text 5 根证书修复失败!"), c.driver == Fails);
        EXPECT_TRUE(host.saw("text 3 驱动修复失败!"));
        EXPECT_TRUE(host.saw("driver list")) << "task 4 starts after task 2";
        EXPECT_TRUE(Lines("stub-runs.log").empty()) << "nothing run";
        if (c.driver == Fails) EXPECT_TRUE(MachineRoots().empty());
        EXPECT_FALSE(Has("Driver/vortsetup.exe"));
        EXPECT_FALSE(fs::exists(root() / "vortsetup.exe"));
    }
}

// Changed client files: the downloader fetches them and the user is asked. No drops the queue;
// Yes starts the copier in active mode, which puts the files in place, and the client ends.
TEST_F(RepairChainTest, ChangedClientFilesAskAndTheActiveCopierPutsThemInPlace) {
    Serve("keyclient/a.txt", "new version");
    Serve("keyclient/keyclientFileList.xml", "<Files>" + Entry("a.txt", "", Md5Hex("new version")) + "</Files>");
    for (bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        ChainHost host;
        host.answerYes = yes;
        RepairQueue queue(host, host_);
        queue.requestAll({3, 4, 2, 1});
        Drive(queue);
        EXPECT_TRUE(host.saw("ask 是否退出本客户端完成系统更新"));
        EXPECT_TRUE(host.saw("text 1 文件下载完毕!"));
        EXPECT_TRUE(host.saw("checkEnable 1"));
        EXPECT_FALSE(host.saw("driver list")) << "the rest of the queue is dropped";
        if (!yes) {
            EXPECT_TRUE(host.saw("text 1 更新动作被用户终止!"));
            EXPECT_EQ(host.programs.size(), 1u);
            EXPECT_EQ(Get("a.txt"), "current");
            continue;
        }
        EXPECT_EQ(host.events.back(), "quit");
        ASSERT_EQ(host.programs.size(), 2u);
        EXPECT_EQ(host.programs[1], (std::vector<std::string>{"./update.exe", "-nvort", "-wupdate/vortmain.xml", "-sactive"}));
        // The copier ends its run with 31031 once the file is in place.
        std::vector<WPARAM> heard;
        for (int i = 0; i < 300 && std::find(heard.begin(), heard.end(), WM_UPDATER_VORT_COPYOVER) == heard.end(); ++i) {
            auto more = Heard(100);
            heard.insert(heard.end(), more.begin(), more.end());
        }
        EXPECT_NE(std::find(heard.begin(), heard.end(), WM_UPDATER_VORT_COPYOVER), heard.end());
        EXPECT_EQ(Get("a.txt"), "new version");
    }
}

// A copier that cannot be started fails the task and gives the check back.
TEST_F(RepairChainTest, ACopierThatCannotStartFailsTheTask) {
    fs::remove(inst_ / "update.exe");
    ServeRoots();
    ChainHost host;
    RepairQueue queue(host, host_);
    queue.request(2);
    Drive(queue);
    EXPECT_TRUE(host.saw("cannot start ./update.exe"));
    EXPECT_TRUE(host.saw("text 5 根证书修复失败!"));
    EXPECT_EQ(host.events.back(), "checkEnable 1");
    EXPECT_TRUE(MachineRoots().empty());
}

}  // namespace

namespace {

// Current root certificates: the downloader ends task 2 with 31025, which writes on item 1 and
// runs task 2's completion; with nothing to copy the certificates in place are installed.
TEST_F(RepairChainTest, CurrentRootCertificatesEndTheRootTaskWith31025) {
    ServeRoots();
    const auto& builtin = vort::test::AuthorityCa::Get().builtinRoot;
    Put("Cert/VortRoot.cer", std::string(builtin.der.begin(), builtin.der.end()));
    ChainHost host;
    RepairQueue queue(host, host_);
    queue.request(2);
    const std::vector<WPARAM> codes = Drive(queue);
    EXPECT_EQ(codes, (std::vector<WPARAM>{31030, 31025}));
    EXPECT_TRUE(host.saw("text 1 目前已经是最新版本了!"));
    EXPECT_FALSE(host.saw("text 5 目前已经是最新版本了!"));
    EXPECT_TRUE(host.saw("text 5 根证书修复完毕!"));
    EXPECT_EQ(MachineRoots().size(), 1u);
    EXPECT_EQ(host.events.back(), "checkEnable 1");
}

}  // namespace

namespace {

// The certificates the signed list names are installed as they lie only when the entry stays
// inside the installation folder and the file's MD5 is the listed HASH; a list the publisher did
// not sign installs nothing.
TEST_F(RepairChainTest, CurrentRootCertificatesNeedTheirFolderAndTheListedMd5) {
    const auto& builtin = vort::test::AuthorityCa::Get().builtinRoot;
    const std::string der(builtin.der.begin(), builtin.der.end());
    Put("Cert/VortRoot.cer", der);
    vort::test::WriteFileBytes(inst_.parent_path() / "VortRoot.cer", der);
    struct {
        std::string entries;
        const vort::test::PkiEntity* signer;
        bool installed;
        const char* why;
    } cases[] = {
        {Entry("VortRoot.cer", "Cert\\", Md5Hex(der)), nullptr, true, "the listed file"},
        {Entry("VortRoot.cer", "..\\", Md5Hex(der)), nullptr, false, "an entry leaving the folder"},
        {Entry("VortRoot.cer", "Cert\\", Md5Hex(der + "x")), nullptr, false, "an MD5 that is not the listed HASH"},
        {Entry("VortRoot.cer", "Cert\\", Md5Hex(der)), &vort::test::TestPki::Get().enc, false, "a list signed by another"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove(root() / "machine" / "stores" / "ROOT.store");
        const std::string list = "<Files>" + c.entries + "</Files>";
        Put("cert/cert.xml", list);
        Put("cert/cert.xml.p7s", Sign(list, c.signer != nullptr ? *c.signer : Publisher()));
        EXPECT_EQ(RepairQueue::installCurrentRootCertificates("cert/cert.xml"), c.installed);
        const auto roots = MachineRoots();
        EXPECT_EQ(roots.size(), c.installed ? 1u : 0u);
        if (c.installed && !roots.empty()) EXPECT_EQ(roots[0], builtin.der);
    }
}

}  // namespace
