// The repair and update task queue with a recording host: the order the tasks run in, how their
// codes end them, the programs they start (as argument vectors) and the root certificates they
// install into the machine's "Root".
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cryptoClass/BuiltinCerts.h"
#include "keyclient/RepairQueue.h"
#include "keyclient/tests/RepairTestHost.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "update/common/UpdaterVort.h"

namespace fs = std::filesystem;
using keyclient::RepairQueue;

namespace {

using keyclient_test::RecordingHost;

// Fixture that gives each test its own app folder under root() and makes it the working directory.
// The queue names its files by relative path ("update/vortmain.xml", "cert/cert.xml"), so a test
// that ran elsewhere would find none of the files it had written.
class RepairQueueTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        char cwd[4096];
        // With "/" as the fallback, TearDown has a directory to go back to even when getcwd fails.
        oldCwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
        app_ = root() / "app";
        fs::create_directories(app_ / "update" / "vort");
        fs::create_directories(app_ / "cert");
        // A fatal check: if it fails, the test body is not run, so no test works in whatever
        // directory the process happened to be in.
        ASSERT_EQ(0, chdir(app_.c_str()));
    }
    // The working directory belongs to the whole process, so it must be put back or the next test
    // would start inside this one's app folder.
    void TearDown() override { (void)chdir(oldCwd_.c_str()); }

    std::string oldCwd_;
    fs::path app_;
};

// Reads the started tasks from the list threads: task 4 begins with "driver list" and task 3 with
// "control list". Tasks 1 and 2 begin with a program instead, so they do not appear in the result
// and have to be checked through host.programs.
std::vector<int> Started(const RecordingHost& h) {
    std::vector<int> tasks;
    for (const std::string& e : h.events) {
        if (e == "driver list") tasks.push_back(4);
        if (e == "control list") tasks.push_back(3);
    }
    return tasks;
}

TEST_F(RepairQueueTest, RepairAllRunsClientFilesRootDriverControlsInTurn) {
    RecordingHost host;
    RepairQueue queue(host, "update.example.cn:8080");
    // Asked as 3, 4, 2, 1 but run as 1, 2, 4, 3: the queue sets its own order, whatever the caller
    // passes.
    queue.requestAll({3, 4, 2, 1});
    // Task 1 has started by the time requestAll returns; no updater message is needed to set the
    // queue going.
    EXPECT_EQ(queue.runningTask(), 1);
    ASSERT_EQ(host.programs.size(), 1u);
    EXPECT_EQ(host.programs[0], (std::vector<std::string>{"updfetch.exe", "-nvort",
                                                          "-whttp://update.example.cn:8080/keyclient/keyclientFileList.xml",
                                                          "-bhttp://update.example.cn:8080/keyclient/",
                                                          "-tfiles/keyclientFileList.xml", "-fupdate/vortmain.xml"}));
    // The host also records "start updfetch.exe" in events, so finding this entry at the front
    // shows that checking is disabled before the first program starts.
    EXPECT_EQ(host.events.front(), "checkEnable 0");

    // Current files: nothing to copy, task 2 starts.
    queue.onUpdaterMsg(WM_UPDATER_VORT_SUCCESS);
    EXPECT_TRUE(host.saw("text 1 目前已经是最新版本了!"));
    EXPECT_TRUE(host.saw("good 1"));
    // One message both finishes a task and starts the next: task 2's fetch is already recorded
    // when onUpdaterMsg returns.
    EXPECT_EQ(queue.runningTask(), 2);
    ASSERT_EQ(host.programs.size(), 2u);
    EXPECT_EQ(host.programs[1].at(2), "-whttp://update.example.cn:8080/Cert/keyclientCert.xml");

    // 31025 during task 2 writes on item 1 and runs task 2's completion: no cert/cert.xml fails it.
    host.events.clear();
    queue.onUpdaterMsg(WM_UPDATER_VORT_SUCCESS);
    EXPECT_TRUE(host.saw("text 1 目前已经是最新版本了!"));
    EXPECT_TRUE(host.saw("message 无法完成更新证书"));
    EXPECT_TRUE(host.saw("text 5 根证书修复失败!"));
    EXPECT_EQ(queue.runningTask(), 4);
    // The events were cleared before the message, so {4} means that only the driver list was
    // started by it and that task 3 is still waiting.
    EXPECT_EQ(Started(host), (std::vector<int>{4}));

    // Task 4 fails, task 3 runs, then the queue ends with the full check.
    queue.onUpdaterMsg(WM_UPDATER_VORT_FAIL);
    EXPECT_TRUE(host.saw("text 3 驱动修复失败!"));
    EXPECT_EQ(queue.runningTask(), 3);
    // For the control task this code starts the copier without asking the user, and the task stays
    // open until the copier's own message arrives.
    queue.onUpdaterMsg(WM_UPDATER_VORT_PROMPT_OVERWRITE);
    ASSERT_FALSE(host.programs.empty());
    // Programs pile up over the whole test, so the copier just started is the last entry.
    EXPECT_EQ(host.programs.back(), (std::vector<std::string>{"./update.exe", "-nvort", "-wupdate/vortactivex.xml", "-ssilent"}));
    queue.onUpdaterMsg(WM_UPDATER_VORT_COPYOVER);
    EXPECT_FALSE(queue.running());
    EXPECT_TRUE(host.saw("text 4 控件修复完毕!"));
    // Enabling the checks again is the last event, so the full check is recorded before it.
    EXPECT_EQ(host.events.back(), "checkEnable 1");
    EXPECT_TRUE(host.saw("full check"));
}

// Task 1 is the one that asks before copying. Either answer ends the whole queue: with tasks 1, 2
// and 3 requested, neither 2 nor 3 gets to run, unlike after a task that merely fails.
TEST_F(RepairQueueTest, ClientFilesToCopyAskFirst) {
    // The recording host starts nothing, so the test itself supplies the list that updfetch.exe
    // and update.exe are both given by name.
    vort::test::WriteFileBytes(app_ / "update" / "vortmain.xml", "<Files></Files>");
    for (bool yes : {false, true}) {
        RecordingHost host;
        host.answerYes = yes;
        RepairQueue queue(host, "127.0.0.1");
        queue.requestAll({3, 2, 1});
        queue.onUpdaterMsg(WM_UPDATER_VORT_PROMPT_OVERWRITE);
        EXPECT_TRUE(host.saw("ask 是否退出本客户端完成系统更新"));
        EXPECT_FALSE(queue.running()) << "the rest of the queue is dropped";
        EXPECT_TRUE(host.saw("checkEnable 1"));
        if (!yes) {
            EXPECT_TRUE(host.saw("text 1 更新动作被用户终止!"));
            EXPECT_FALSE(host.saw("quit"));
            // The one program is task 1's updfetch.exe; a refusal must not start the copier.
            EXPECT_EQ(host.programs.size(), 1u);
        } else {
            // Here the copier gets "-sactive", where the driver, control and certificate tasks
            // pass "-ssilent".
            EXPECT_EQ(host.programs.back(), (std::vector<std::string>{"./update.exe", "-nvort", "-wupdate/vortmain.xml", "-sactive"}));
            // Quitting comes last, after the copier's start and after checks are enabled again.
            // Were it to come earlier, the client could be gone before the copier was running.
            EXPECT_EQ(host.events.back(), "quit");
        }
    }
}

// An unverifiable new copier is left aside: the installed one runs.
TEST_F(RepairQueueTest, UnverifiedNewCopierIsNotUsed) {
    vort::test::WriteFileBytes(app_ / "update" / "vort" / "update.exe.tmp", "not signed");
    RecordingHost host;
    RepairQueue queue(host, "127.0.0.1");
    // Called directly with no task running. The result is true because the installed copier starts
    // (startWorks is true by default), not because the new one was accepted.
    EXPECT_TRUE(queue.handOffToCopier("update/vortdriver.xml", false));
    EXPECT_EQ(host.programs.back().at(0), "./update.exe");
    // The rejected file stays where it was, neither moved over the installed copier nor deleted.
    EXPECT_TRUE(fs::exists(app_ / "update" / "vort" / "update.exe.tmp"));
}

TEST_F(RepairQueueTest, RepairAskedWhileATaskRunsWaitsForIt) {
    RecordingHost host;
    RepairQueue queue(host, "127.0.0.1");
    queue.request(4);
    queue.request(1);
    queue.request(4);  // queued already
    // Three requests leave two entries, as a task is listed once, and 1 stands before 4 although 4
    // was asked for first.
    EXPECT_EQ(queue.taskQueue(), (std::vector<int>{1, 4}));
    // Task 4 opens with the driver list thread and no program, so an updfetch.exe recorded here
    // could only come from task 1 starting too early.
    EXPECT_TRUE(host.programs.empty()) << "task 1 waits";
    queue.onUpdaterMsg(WM_UPDATER_VORT_FAIL);
    EXPECT_EQ(queue.runningTask(), 1);
    EXPECT_EQ(host.programs.size(), 1u);
}

TEST_F(RepairQueueTest, ProgramsThatCannotStartFailTheirTask) {
    // The page's failure text carries the reason the log was given.
    struct {
        const char* host;
        bool startWorks;
        // Start attempts, not successes: the host records a program before it reports failure. A
        // start that fails therefore counts 1, while a host refused beforehand counts 0.
        size_t started;
        const char* reason;
        const char* why;
    } cases[] = {
        {"127.0.0.1:80", false, 1, "下载程序 updfetch.exe 无法启动", "updfetch cannot be started"},
        {"a;b", true, 0, "升级服务器地址不可用: a;b", "a host with ';'"},
        {"a b", true, 0, "升级服务器地址不可用: a b", "a host with a blank"},
        {"host:8x", true, 0, "升级服务器地址不可用: host:8x", "a port that is not digits"},
        {"", true, 0, "未配置升级服务器", "no host"},
        {":80", true, 0, "未配置升级服务器", "a port without a server (data\\NetWork.ini names none)"},
    };
    for (const auto& c : cases) {
        RecordingHost host;
        host.startWorks = c.startWorks;
        RepairQueue queue(host, c.host);
        queue.request(1);
        // These failures end the task inside request(1) itself. No updater message will ever come
        // from a program that did not start, so waiting for one would leave the queue running for
        // good.
        EXPECT_FALSE(queue.running()) << c.why;
        EXPECT_EQ(host.programs.size(), c.started) << c.why;
        EXPECT_TRUE(host.saw(std::string("text 1 基本文件修复失败! ") + c.reason)) << c.why;
        // logged() compares whole lines, so the log must hold exactly the reason, without the
        // "基本文件修复失败!" that precedes it on the page.
        EXPECT_TRUE(host.logged(c.reason)) << c.why;
        EXPECT_EQ(host.events.back(), "checkEnable 1") << c.why;
    }
    // The copier that cannot start fails the control task.
    RecordingHost host;
    RepairQueue queue(host, "127.0.0.1");
    queue.request(3);
    // Switched off only after the request, because task 3 first starts its list thread. The
    // failure then falls on the copier, the first program this task starts.
    host.startWorks = false;
    queue.onUpdaterMsg(WM_UPDATER_VORT_PROMPT_OVERWRITE);
    EXPECT_FALSE(queue.running());
    EXPECT_TRUE(host.saw("text 4 控件修复失败!"));
}

TEST_F(RepairQueueTest, CodesWithoutARunningTaskOrOutsideTheTableChangeNothing) {
    RecordingHost host;
    RepairQueue queue(host, "127.0.0.1");
    // With no task running, even codes that matter during a task must leave no trace: no text, no
    // program and no change to the check button.
    for (WPARAM code : {31026, 31027, 31031, 31025, 31033, 31032, 31028, 31030, 12345}) queue.onUpdaterMsg(code);
    EXPECT_TRUE(host.events.empty());
    queue.request(4);
    // Drops what starting task 4 recorded, so that the next check sees only what the ignored codes
    // do.
    host.events.clear();
    for (WPARAM code : {31028, 31030, 12345}) queue.onUpdaterMsg(code);
    EXPECT_TRUE(host.events.empty());
    // The same running task still answers a code it knows, which shows that the ignored ones did
    // not end it or leave it stuck.
    queue.onUpdaterMsg(WM_UPDATER_VORT_DRIVER_MISSING);
    EXPECT_TRUE(host.saw("inform 驱动问题 驱动未安装，现在安装驱动程序!"));
    EXPECT_EQ(host.programs.back(), (std::vector<std::string>{"./update.exe", "-nvort", "-wupdate/vortdriver.xml", "-ssilent"}));
}

// The encoded bytes of the certificates in the machine's "Root", in store order. They are copied
// because a context's buffer does not outlive the context.
std::vector<std::vector<uint8_t>> MachineRoots() {
    std::vector<std::vector<uint8_t>> out;
    HCERTSTORE st = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
    PCCERT_CONTEXT c = nullptr;
    // Each call frees the context passed in, so running the loop until it yields null leaves
    // nothing to free. Leaving it early would require CertFreeCertificateContext on the current
    // one.
    while ((c = CertEnumCertificatesInStore(st, c)) != nullptr)
        out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    CertCloseStore(st, 0);
    return out;
}

// Root certificates land in the machine's "Root" only when a built-in certificate vouches for
// them, and the task succeeds only when every one was added.
TEST_F(RepairQueueTest, RootTaskInstallsOnlyVouchedCertificatesWhenTheCopierIsDone) {
    const vort::builtin::BuiltinCert& b = vort::builtin::VortTestPublicRootCert;
    const std::vector<uint8_t> builtin(b.data, b.data + b.length);
    vort::test::WriteFileBytes(app_ / "cert" / "VortRoot.cer", std::string(builtin.begin(), builtin.end()));
    const vort::test::TestPki& pki = vort::test::TestPki::Get();
    vort::test::WriteFileBytes(app_ / "cert" / "foreign.cer", std::string(pki.root.der.begin(), pki.root.der.end()));
    // Present so that no row fails merely for want of this file, as task 2 does in the first test.
    vort::test::WriteFileBytes(app_ / "cert" / "cert.xml", "<Files/>");
    // Left without "</Files>" so that a row can append further entries and close the list itself.
    const std::string good = "<Files><File><NAME>VortRoot.cer</NAME><PATH>cert/</PATH><URLPATH>VortRoot.cer</URLPATH>"
                             "<HASH>0</HASH><ACTION>0</ACTION><REG></REG></File>\n";
    const std::string foreign = "<File><NAME>foreign.cer</NAME><PATH>cert/</PATH><URLPATH>foreign.cer</URLPATH>"
                                "<HASH>0</HASH><ACTION>0</ACTION><REG></REG></File>\n";
    // A CA named as issued by the built-in root: once signed by another key, once by the root.
    const vort::test::AuthorityCa& ca = vort::test::AuthorityCa::Get();
    // A copy of the built-in root with its key swapped. What it issues carries the right issuer
    // name but a signature by secondRoot's key, so a check that compares names alone would accept
    // it.
    vort::test::PkiEntity namedOnly = ca.builtinRoot;
    namedOnly.key = ca.secondRoot.key;
    vort::test::CertSpec spec;
    spec.subject = {{"CN", "VORT Sub"}};
    spec.ca = true;
    spec.label = "named-only";
    const vort::test::PkiEntity impostor = ca.Issue(spec, namedOnly);
    spec.label = "issued";
    const vort::test::PkiEntity issued = ca.Issue(spec, ca.builtinRoot);
    vort::test::WriteFileBytes(app_ / "cert" / "impostor.cer", std::string(impostor.der.begin(), impostor.der.end()));
    vort::test::WriteFileBytes(app_ / "cert" / "issued.cer", std::string(issued.der.begin(), issued.der.end()));
    // The built-in certificate outside the installation folder.
    vort::test::WriteFileBytes(app_.parent_path() / "VortRoot.cer", std::string(builtin.begin(), builtin.end()));
    // Path and name stay apart in an entry. "../" with "VortRoot.cer" leads to the real built-in
    // certificate written just above the app folder, so that row has to fail because of its path,
    // not because the file is missing or unknown.
    auto entry = [](const std::string& path, const std::string& name) {
        return "<File><NAME>" + name + "</NAME><PATH>" + path + "</PATH><URLPATH>" + name +
               "</URLPATH><HASH>0</HASH><ACTION>0</ACTION><REG></REG></File>\n";
    };
    struct {
        std::string list;
        const char* text;
        // Certificates expected afterwards, counted apart from the outcome. In the foreign row the
        // task fails and yet the count is 1: the vouched certificate listed before it is installed
        // and stays.
        size_t roots;
        const char* why;
    } cases[] = {
        {good + "</Files>", "text 5 根证书修复完毕!", 1, "the built-in certificate itself"},
        {good + foreign + "</Files>", "text 5 根证书修复失败!", 1, "a foreign self-signed certificate"},
        {good + entry("cert/", "impostor.cer") + "</Files>", "text 5 根证书修复失败!", 1,
         "named as issued by the built-in root, signed by another key"},
        {good + entry("cert/", "issued.cer") + "</Files>", "text 5 根证书修复完毕!", 2, "issued by the built-in root"},
        {"<Files><File><NAME>x.cer</NAME><PATH>../</PATH><HASH>0</HASH></File></Files>", "text 5 根证书修复失败!", 0,
         "an entry leaving the folder"},
        {"<Files>" + entry("../", "VortRoot.cer") + "</Files>", "text 5 根证书修复失败!", 0,
         "an entry leaving the folder for a built-in certificate"},
        {"not xml", "text 5 根证书修复失败!", 0, "a list that is not XML"},
    };
    for (const auto& c : cases) {
        // Each row needs an empty store, or a certificate left by the row before would be counted
        // again. Removing a file that does not exist is no error, which covers the first row.
        fs::remove(root() / "machine" / "stores" / "ROOT.store");
        vort::test::WriteFileBytes(app_ / "update" / "vortcert.xml", c.list);
        RecordingHost host;
        RepairQueue queue(host, "127.0.0.1");
        queue.request(2);
        queue.onUpdaterMsg(WM_UPDATER_VORT_PROMPT_OVERWRITE);
        EXPECT_EQ(host.programs.back(), (std::vector<std::string>{"./update.exe", "-nvort", "-wupdate/vortcert.xml", "-ssilent"}));
        // Starting the copier must not install anything yet, since the certificate files are only
        // in place once it reports that it is done.
        EXPECT_TRUE(MachineRoots().empty()) << "nothing before the copier is done: " << c.why;
        // The copier put the file in place again (the task deleted the old one first).
        vort::test::WriteFileBytes(app_ / "cert" / "VortRoot.cer", std::string(builtin.begin(), builtin.end()));
        queue.onUpdaterMsg(WM_UPDATER_VORT_COPYOVER);
        EXPECT_TRUE(host.saw(c.text)) << c.why;
        EXPECT_FALSE(queue.running()) << c.why;
        const auto roots = MachineRoots();
        EXPECT_EQ(roots.size(), c.roots) << c.why;
        // The issued certificate is searched for, so the test does not depend on the order in
        // which the store lists the two.
        if (c.roots == 2) EXPECT_NE(std::find(roots.begin(), roots.end(), issued.der), roots.end()) << c.why;
        // The comparison below needs exactly one certificate; rows with 0 or 2 are finished here.
        if (c.roots != 1) continue;
        EXPECT_EQ(roots[0], builtin) << c.why;
        // The machine's certificate shows in the user's "ROOT".
        HCERTSTORE user = CertOpenSystemStoreA(0, "ROOT");
        PCCERT_CONTEXT shown = CertEnumCertificatesInStore(user, nullptr);
        // Not a fatal check, so that the store is still closed when nothing is shown.
        EXPECT_NE(shown, nullptr) << c.why;
        if (shown != nullptr) {
            EXPECT_EQ(std::vector<uint8_t>(shown->pbCertEncoded, shown->pbCertEncoded + shown->cbCertEncoded), builtin);
            // The enumeration stops after its first certificate, so no later call frees this
            // context and the test has to.
            CertFreeCertificateContext(shown);
        }
        CertCloseStore(user, 0);
    }
}

TEST(RepairHostTest, AcceptableHosts) {
    // The port is optional and may be a single digit, as in "h:1"; letters, digits, dots and
    // hyphens pass in the name.
    for (const char* good : {"127.0.0.1", "update.example.cn", "a-b.c:8080", "h:1"}) EXPECT_TRUE(RepairQueue::IsAcceptableHost(good)) << good;
    // The host becomes part of the URLs on updfetch.exe's command line, so blanks, tabs, "/", ";"
    // and "$(" are refused. So are a missing server (":80"), a colon without digits ("a:") and a
    // port of six digits.
    for (const char* bad : {"", ":80", "a;b", "a b", "a/b", "a:", "a:80x", "a:123456", "a$(x)", "a\tb"})
        EXPECT_FALSE(RepairQueue::IsAcceptableHost(bad)) << bad;
}

}  // namespace
