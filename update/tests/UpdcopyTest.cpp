// The copier (update.exe) run as a child process in a fresh installation: files put in place or
// deleted, controls unregistered and registered through the real regsvr32, marked programs run,
// every one checked (MD5 and signature) first, and the faults of a copy injected through the
// platform's copy seam.
#include <windows.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/Processes.h"
#include "update/common/UpdaterVort.h"
#include "update/tests/ChainTest.h"

namespace {

namespace fs = std::filesystem;
using vort::test::CopyEntry;
using vort::test::Count;
using vort::test::Gbk;
using vort::test::Md5Hex;

const std::vector<WPARAM> kOver = {WM_UPDATER_VORT_COPYOVER};
const std::vector<WPARAM> kFail = {WM_UPDATER_VORT_FAIL};

class UpdcopyTest : public vort::test::ChainTest {
protected:
    void List(const std::string& entries) { Put("update/vortmain.xml", "<Files>\r\n" + entries + "\r\n</Files>"); }
    int Copy(const std::string& mode = "silent", std::map<std::string, std::string> env = {}) {
        return RunInstalled("update.exe", {"-nvort", "-wupdate/vortmain.xml", "-s" + mode}, std::move(env));
    }
    void LogOn() { Put("data/keyclient.ini", "[LOG]\r\nWRITE=1\r\n"); }
};

// The downloader fetches a client list from the loopback server; the copier then places what it
// got, with the list's REG values (the client's own lists carry them) and a deletion added.
TEST_F(UpdcopyTest, DownloadedFilesArePlacedRegisteredAndRunInOrder) {
    const std::string a = "a v2", b = "b v2", c = "c v2", ctl = CtlBytes(), prog = StubBytes();
    auto serve = [&](const std::string& rel, const std::string& bytes, bool sign) {
        vort::test::WriteFileBytes(site_ / "keyclient" / rel, bytes);
        if (sign) vort::test::WriteFileBytes(site_ / "keyclient" / (rel + ".p7s"), Sign(bytes, Publisher()));
    };
    serve("a.txt", a, false);
    serve("Driver/b.dll", b, false);
    serve("Driver/c.dll", c, false);
    serve("ctl/new.dll", ctl, true);
    serve("bin/run1.exe", prog, true);
    serve("run2.exe", prog, true);
    auto e = [](const std::string& n, const std::string& p, const std::string& bytes, const std::string& action) {
        return "<File><NAME>" + n + "</NAME><PATH>" + p + "</PATH><HASH>" + Md5Hex(bytes) + "</HASH><ACTION>" + action +
               "</ACTION></File>";
    };
    vort::test::WriteFileBytes(site_ / "keyclient/keyclientFileList.xml",
                               "<Files>" + e("a.txt", "", a, "1") + e("b.dll", "Driver", b, "1") + e("c.dll", "Driver/", c, "1") +
                                   e("new.dll", "ctl/", ctl, "1") + e("run1.exe", "bin\\", prog, "3") +
                                   e("run2.exe", "", prog, "3") + "</Files>");
    fs::create_directories(inst_ / "files");
    ASSERT_EQ(RunInstalled("updfetch.exe", {"-nvort", "-w" + server_->Url("/keyclient/keyclientFileList.xml"),
                                            "-b" + server_->Url("/keyclient/"), "-tfiles/keyclientFileList.xml",
                                            "-fupdate/vortmain.xml"}),
              0);
    ASSERT_EQ(Heard().back(), static_cast<WPARAM>(WM_UPDATER_VORT_PROMPT_OVERWRITE));

    // The copy list as the downloader wrote it, with REG values and two entries of the client's.
    Put("gone.txt", "old");
    Put("ctl/old.dll", ctl);
    std::string list = Get("update/vortmain.xml");
    size_t at = list.find("<NAME>new.dll</NAME>");
    ASSERT_NE(at, std::string::npos);
    list.replace(list.find("<REG></REG>", at), 11, "<REG>1</REG>");
    list.replace(list.rfind("</Files>"), 8,
                 CopyEntry("gone.txt", "", "", "2") + CopyEntry("old.dll", "ctl/", Md5Hex(ctl), "", "2") + "\r\n</Files>");
    Put("update/vortmain.xml", list);

    EXPECT_EQ(Copy(), 0);
    EXPECT_EQ(Get("a.txt"), a);
    EXPECT_EQ(Get("Driver/b.dll"), b);  // "Driver" and "Driver/" alike
    EXPECT_EQ(Get("Driver/c.dll"), c);
    EXPECT_EQ(Get("ctl/new.dll"), ctl);
    EXPECT_EQ(Get("bin/run1.exe"), prog);
    EXPECT_TRUE(Has("bin/run1.exe.p7s"));  // the signature travels with its file
    EXPECT_FALSE(Has("gone.txt"));
    // Unregistrations before registrations, whatever the list order.
    EXPECT_EQ(Lines("stubctl.log"), (std::vector<std::string>{"unregister old.dll", "register new.dll"}));
    EXPECT_EQ(Lines("stub-runs.log"), (std::vector<std::string>{"./bin\\run1.exe", "./run2.exe"}));
    EXPECT_EQ(Heard(), kOver);
    EXPECT_TRUE(Has("update/vortmain.xml"));  // silent mode keeps the list
    EXPECT_TRUE(Shown().empty());
    EXPECT_FALSE(Has("Log"));  // no WRITE in Data\keyclient.ini: no log
}

TEST_F(UpdcopyTest, WhatFailsItsChecksIsNeitherRegisteredNorRun) {
    const std::string ctl = CtlBytes(), prog = StubBytes();
    const std::string tamperedCtl = ctl + "tampered", tamperedProg = prog + "tampered";
    struct Case {
        const char* name;
        std::string bytes, sig, hash, action, reg;
        const char* why;
    } cases[] = {
        {"good.dll", ctl, Sign(ctl, Publisher()), Md5Hex(ctl), "1", "1", "verifies"},
        {"twin.dll", tamperedCtl, Sign(ctl, Publisher()), Md5Hex(tamperedCtl), "1", "1", "tampered twin"},
        {"foreign.dll", ctl, Sign(ctl, vort::test::TestPki::Get().bmpName), Md5Hex(ctl), "1", "1", "foreign signer"},
        {"nosig.dll", ctl, "", Md5Hex(ctl), "1", "1", "missing signature"},
        {"badmd5.dll", ctl, Sign(ctl, Publisher()), Md5Hex("other"), "1", "1", "MD5 not the list's"},
        {"twin.exe", tamperedProg, Sign(prog, Publisher()), Md5Hex(tamperedProg), "3", "", "tampered program"},
        {"good.exe", prog, Sign(prog, Publisher()), Md5Hex(prog), "3", "", "verifies"},
        {"plain.txt", "text", "", Md5Hex("text"), "1", "", "neither registered nor run: no signature needed"},
        {"goodun.dll", ctl, Sign(ctl, Publisher()), Md5Hex(ctl), "1", "2", "put in place and verified: unregistered"},
        {"twinun.dll", tamperedCtl, Sign(ctl, Publisher()), Md5Hex(tamperedCtl), "1", "2",
         "tampered twin put in place: not even unregistered"},
    };
    std::string entries;
    for (const Case& c : cases) {
        PutTemporary("c/", c.name, c.bytes, c.sig);
        entries += CopyEntry(c.name, "c/", c.hash, c.action, c.reg);
    }
    List(entries);
    EXPECT_EQ(Copy(), 0);
    EXPECT_EQ(Lines("stubctl.log"), (std::vector<std::string>{"unregister goodun.dll", "register good.dll"}));
    EXPECT_EQ(Lines("stub-runs.log"), (std::vector<std::string>{"./c/good.exe"}));
    EXPECT_EQ(Heard(), kFail);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Only a temporary file whose MD5 is not the list's stays out of the installation.
        EXPECT_EQ(Has(std::string("c/") + c.name), std::string(c.name) != "badmd5.dll");
    }
}

TEST_F(UpdcopyTest, EntriesWithoutTemporaryFile) {
    const std::string prog = StubBytes();
    struct {
        const char* why;
        std::string entry;
        bool installedOk;  // the installed run.exe is the listed one and signed
        std::vector<std::string> runs;
        std::vector<WPARAM> end;
    } cases[] = {
        {"program in place and verified: run", CopyEntry("run.exe", "", Md5Hex(prog), "3"), true, {"./run.exe"}, kOver},
        {"program in place but not the listed one", CopyEntry("run.exe", "", Md5Hex("new"), "3"), true, {}, kFail},
        {"program in place without signature", CopyEntry("run.exe", "", Md5Hex(prog), "3"), false, {}, kFail},
        {"plain file in place is fine", CopyEntry("same.txt", "", Md5Hex("same"), "1"), true, {}, kOver},
        {"plain file missing and not in place", CopyEntry("none.txt", "", Md5Hex("x"), "1"), true, {}, kFail},
        {"update.exe is skipped", CopyEntry("update.exe", "", Md5Hex("new copier"), "1"), true, {}, kOver},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove(root() / "stub-runs.log");
        Put("run.exe", prog);
        Put("same.txt", "same");
        fs::remove(inst_ / "run.exe.p7s");
        if (c.installedOk) Put("run.exe.p7s", Sign(prog, Publisher()));
        List(c.entry);
        EXPECT_EQ(Copy(), 0);
        EXPECT_EQ(Lines("stub-runs.log"), c.runs);
        EXPECT_EQ(Heard(), c.end);
    }
}

// A file in use: 20 waits, then the question to close the client. Yes ends a stub of the same
// user named keyclient.exe and the copy goes on; No closes the copier with the run failed.
TEST_F(UpdcopyTest, FileInUseAsksToCloseTheClient) {
    for (int button : {IDYES, IDNO}) {
        SCOPED_TRACE(button == IDYES ? "yes" : "no");
        fs::remove_all(inst_ / "Log");
        fs::remove(inst_ / "a.txt");
        fs::remove(inst_ / "b.txt");
        LogOn();
        PutTemporary("", "a.txt", "new a");
        PutTemporary("", "b.txt", "new b");
        List(CopyEntry("a.txt", "", Md5Hex("new a"), "1") + CopyEntry("b.txt", "", Md5Hex("new b"), "1"));
        pid_t client = StartInstalled("keyclient.exe", {}, {{"VORT_STUB_STAY", "1"}});
        Answer({button});
        EXPECT_EQ(Copy("silent", {{"VORT_TEST_COPYFILE_FAULT", "32:21:a.txt"}}), 0);
        std::vector<std::string> shown = Shown();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), "MessageBox\t\t强制结束Mirelon客户端以便更新程序能够继续运行么");
        std::string log = CopierLog();
        EXPECT_EQ(Count(log, "nLasterr==ERROR_SHARING_VIOLATION"), 21);
        EXPECT_EQ(Count(log, Gbk("被占用, 稍后会再重试")), 20);
        EXPECT_EQ(Count(log, Gbk("请关闭Mirelon客户端服务程序, 以便更新程序继续")), 1);
        if (button == IDYES) {
            EXPECT_NE(vort::test::WaitProgram(client, 10000), -2);  // ended by the copier
            EXPECT_EQ(Get("a.txt"), "new a");
            EXPECT_EQ(Get("b.txt"), "new b");
            EXPECT_EQ(Heard(), kOver);
        } else {
            EXPECT_EQ(vort::test::WaitProgram(client, 200), -2);  // still running, ended by the test
            EXPECT_FALSE(Has("a.txt"));
            EXPECT_FALSE(Has("b.txt"));
            EXPECT_EQ(Heard(), kFail);
        }
        fs::remove(script_ + ".shown");
    }
}

TEST_F(UpdcopyTest, FullDiskIsRetriedAFewTimesThenGivenUp) {
    LogOn();
    PutTemporary("", "a.txt", "new a");
    PutTemporary("", "b.txt", "new b");
    List(CopyEntry("a.txt", "", Md5Hex("new a"), "1") + CopyEntry("b.txt", "", Md5Hex("new b"), "1"));
    EXPECT_EQ(Copy("silent", {{"VORT_TEST_COPYFILE_FAULT", "112:1000:a.txt"}}), 0);
    std::string log = CopierLog();
    EXPECT_EQ(Count(log, Gbk("nLasterr==ERROR_DISK_FULL 磁盘空间满了")), 11);  // the first copy and 10 retries
    EXPECT_EQ(Count(log, "cleanmgr.exe /dC: no disk clean-up program on this system, skipped"), 11);
    std::vector<std::string> shown = Shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0], "MessageBox\t\t磁盘空间不够，启动磁盘清理程序");
    EXPECT_FALSE(Has("a.txt"));
    EXPECT_EQ(Get("b.txt"), "new b");  // the other entries complete
    EXPECT_EQ(Heard(), kFail);
}

TEST_F(UpdcopyTest, OtherCopyErrorsAreRetriedAFewTimesThenGivenUp) {
    LogOn();
    PutTemporary("", "a.txt", "new a");
    List(CopyEntry("a.txt", "", Md5Hex("new a"), "1"));
    EXPECT_EQ(Copy("silent", {{"VORT_TEST_COPYFILE_FAULT", "5:1000"}}), 0);  // access denied
    EXPECT_EQ(Count(CopierLog(), Gbk("while(!CopyFile(szSrc, szDst...  失败!")), 11);
    EXPECT_FALSE(Has("a.txt"));
    EXPECT_EQ(Heard(), kFail);
}

TEST_F(UpdcopyTest, ClosingMidRunReportsFailure) {
    LogOn();
    PutTemporary("", "a.txt", "new a");
    List(CopyEntry("a.txt", "", Md5Hex("new a"), "1"));
    pid_t copier = StartInstalled("update.exe", {"-nvort", "-wupdate/vortmain.xml", "-ssilent"},
                                  {{"VORT_TEST_COPYFILE_FAULT", "32:100000"}, {"VORT_TEST_UPDCOPY_DELAY_MS", "200"}});
    for (int i = 0; i < 1000 && Count(CopierLog(), "nLasterr==ERROR_SHARING_VIOLATION") == 0; ++i) usleep(10000);
    ASSERT_GT(Count(CopierLog(), "nLasterr==ERROR_SHARING_VIOLATION"), 0);
    ::kill(copier, SIGTERM);
    EXPECT_EQ(vort::test::WaitProgram(copier, 10000), 0);
    EXPECT_EQ(Heard(), kFail);
}

TEST_F(UpdcopyTest, PathsLeavingTheInstallationAreRefused) {
    const std::string outside = (root() / "outside").string() + "/";
    struct {
        std::string path;
        const char* why;
    } refused[] = {{"../", "parent folder"}, {outside, "absolute path"}, {"C:\\", "drive"}, {"a/../../", "'..' inside"}};
    std::string entries;
    for (const auto& r : refused) {
        SCOPED_TRACE(r.why);
        PutTemporary(r.path, "x", "evil");  // its temporary name stays in update/vort
        entries += CopyEntry("x", r.path, Md5Hex("evil"), "1");
    }
    PutTemporary("", "ok.txt", "fine");
    List(entries + CopyEntry("ok.txt", "", Md5Hex("fine"), "1") + CopyEntry("sentinel", "../", "", "2"));
    vort::test::WriteFileBytes(root() / "sentinel", "s");
    EXPECT_EQ(Copy(), 0);
    EXPECT_EQ(Heard(), kFail);
    EXPECT_EQ(Get("ok.txt"), "fine");
    EXPECT_EQ(vort::test::ReadFileBytes(root() / "sentinel"), "s");
    EXPECT_FALSE(fs::exists(root() / "x"));
    EXPECT_FALSE(fs::exists(root() / "outside"));
    EXPECT_FALSE(fs::exists(root() / "drive_c/x"));
}

TEST_F(UpdcopyTest, ActiveModeOffersToRestartTheClientAndDeletesTheList) {
    for (int button : {IDYES, IDNO}) {
        SCOPED_TRACE(button == IDYES ? "yes" : "no");
        fs::remove(root() / "stub-runs.log");
        fs::remove(script_ + ".shown");
        PutTemporary("", "a.txt", "new a");
        List(CopyEntry("a.txt", "", Md5Hex("new a"), "1"));
        Answer({button});
        EXPECT_EQ(Copy("active"), 0);
        EXPECT_EQ(Shown(), (std::vector<std::string>{"MessageBox\t更新\t更新完成, 是否重新开启主程序"}));
        EXPECT_FALSE(Has("update/vortmain.xml"));
        EXPECT_EQ(Heard(), kOver);
        std::vector<std::string> runs;
        for (int i = 0; i < 500 && (runs = Lines("stub-runs.log")).empty() && button == IDYES; ++i) usleep(10000);
        EXPECT_EQ(runs, button == IDYES ? std::vector<std::string>{"keyclient.exe"} : std::vector<std::string>{});
    }
}

// Without -n the sources lie in "./update/" itself (the doubled slash counts as one).
TEST_F(UpdcopyTest, WithoutAnIdTheSourcesLieInTheUpdateFolder) {
    Put("update/a.txt.tmp", "new a");
    PutTemporary("", "a.txt", "not this one");
    List(CopyEntry("a.txt", "", Md5Hex("new a"), "1"));
    EXPECT_EQ(RunInstalled("update.exe", {"-wupdate/vortmain.xml", "-ssilent"}), 0);
    EXPECT_EQ(Get("a.txt"), "new a");
    EXPECT_EQ(Heard(), kOver);
}

TEST_F(UpdcopyTest, FewerThanTwoArgumentsCloseAndStillReportTheEnd) {
    EXPECT_EQ(RunInstalled("update.exe", {}), 0);
    EXPECT_EQ(Heard(), kOver);
    EXPECT_TRUE(Shown().empty());
}

}  // namespace
