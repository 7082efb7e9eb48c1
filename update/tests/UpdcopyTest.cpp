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
#include <optional>
#include <string>
#include <vector>

#include "testsupport/Processes.h"
#include "update/common/UpdaterVort.h"
#include "testsupport/ChainTest.h"
#include "update/updcopy/CopyThread.h"
#include "vort/Clock.h"

namespace {

namespace fs = std::filesystem;
using vort::test::CopyEntry;
using vort::test::Count;
using vort::test::Gbk;
using vort::test::Md5Hex;

// A run's messages are compared as a whole list, so one extra or missing message fails the test as
// surely as a wrong one. The looping tests expect a single message per run and so count on Heard()
// giving what came since its last call.
const std::vector<WPARAM> kOver = {WM_UPDATER_VORT_COPYOVER};
const std::vector<WPARAM> kFail = {WM_UPDATER_VORT_FAIL};

// Most tests prepare temporary files and a copy list, run the copier once, then compare files,
// stub logs and the messages heard. Copy() runs it as a child process, which environment variables
// can inject faults into. RunCopierHere() runs the same work in the test's own process.
class UpdcopyTest : public vort::test::ChainTest {
protected:
    // Writes the copy list and leaves the signed list beside it to PutCopyList's defaults. Tests
    // that vary the signed list or its signer call PutCopyList directly.
    void List(const std::string& entries) { PutCopyList(entries); }
    // Returns the exit code, which is 0 for a failed copy too: the tests expect 0 together with
    // kFail. Success or failure has to be read from Heard(), not from this value.
    int Copy(const std::string& mode = "silent", std::map<std::string, std::string> env = {}) {
        return RunInstalled("update.exe", {"-nvort", "-wupdate/vortmain.xml", "-s" + mode}, std::move(env));
    }
    // Must come before the copier starts in a test that reads CopierLog(); without WRITE=1 no Log
    // folder appears and the counts would find nothing.
    void LogOn() { Put("data/keyclient.ini", "[LOG]\r\nWRITE=1\r\n"); }
    // The copy thread run in this process, in the installation folder (the working folder).
    void RunCopierHere() {
        // Drops what the thread posts to its window. The test that uses it still expects the end
        // of the run from Heard(), so that report does not depend on Post().
        struct NoWindow : vort::updcopy::CopyWindow {
            void Post(UINT, WPARAM) override {}
            void SetProgressRange(int, int) override {}
            void SetProgressPos(int) override {}
        } window;
        // These locals are used by reference during the run. CopyThread is called directly, not on
        // a thread of its own, so they live until it returns.
        vort::updcopy::CopyShared shared;
        vort::update::FileLogger log(vort::update::FileLogger::Variant::Updcopy, "update.exe", "", inst_.string());
        vort::updcopy::CopyOptions options;
        // Set by hand because no command line is parsed here. The values match what Copy() passes:
        // -nvort, -wupdate/vortmain.xml and -ssilent.
        options.enoughArguments = true;
        options.id = "vort";
        // Relative, so the caller has to make the installation folder the working folder first and
        // leave it again afterwards.
        options.listPath = "update/vortmain.xml";
        options.mode = "silent";
        vort::updcopy::CopyThread(options, shared, window, log);
    }
};

// The downloader fetches a client list from the loopback server; the copier then places what it
// got, with the list's REG values (the client's own lists carry them) and a deletion added.
TEST_F(UpdcopyTest, DownloadedFilesArePlacedRegisteredAndRunInOrder) {
    // The three texts differ so that a file placed under the wrong name would show. The control
    // and the programs are real stubs, because they have to load or run and leave a line in their
    // logs.
    const std::string a = "a v2", b = "b v2", c = "c v2", ctl = CtlBytes(), prog = StubBytes();
    // Puts a file under the served folder, with its signature beside it as .p7s when asked. The
    // plain texts go without one, since they are neither registered nor run.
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
    // Builds an entry as the server lists it, without a REG element. The downloader adds an empty
    // one to its copy list, which is what the edit further down fills in.
    auto e = [](const std::string& n, const std::string& p, const std::string& bytes, const std::string& action) {
        return "<File><NAME>" + n + "</NAME><PATH>" + p + "</PATH><HASH>" + Md5Hex(bytes) + "</HASH><ACTION>" + action +
               "</ACTION></File>";
    };
    // PATH is spelled on purpose with no separator, with a slash and with a backslash, so that one
    // run covers the three ways of joining it to NAME.
    vort::test::WriteFileBytes(site_ / "keyclient/keyclientFileList.xml",
                               "<Files>" + e("a.txt", "", a, "1") + e("b.dll", "Driver", b, "1") + e("c.dll", "Driver/", c, "1") +
                                   e("new.dll", "ctl/", ctl, "1") + e("run1.exe", "bin\\", prog, "3") +
                                   e("run2.exe", "", prog, "3") + "</Files>");
    fs::create_directories(inst_ / "files");
    // The argument -w gives the list's address, -b the folder its files are fetched from, -t where
    // the list is kept and -f the copy list to write for the copier.
    ASSERT_EQ(RunInstalled("updfetch.exe", {"-nvort", "-w" + server_->Url("/keyclient/keyclientFileList.xml"),
                                            "-b" + server_->Url("/keyclient/"), "-tfiles/keyclientFileList.xml",
                                            "-fupdate/vortmain.xml"}),
              0);
    // Just the last message is checked, so progress messages before it do not matter. It also
    // takes the downloader's messages out of the way of the copier's comparison below.
    ASSERT_EQ(Heard().back(), static_cast<WPARAM>(WM_UPDATER_VORT_PROMPT_OVERWRITE));

    // The copy list as the downloader wrote it, with REG values and two entries of the client's.
    Put("gone.txt", "old");
    Put("ctl/old.dll", ctl);
    std::string list = Get("update/vortmain.xml");
    // The search for the empty REG starts at new.dll's name; from the start of the text it would
    // hit the entry of a.txt. The 11 characters replaced are the length of "<REG></REG>".
    size_t at = list.find("<NAME>new.dll</NAME>");
    ASSERT_NE(at, std::string::npos);
    list.replace(list.find("<REG></REG>", at), 11, "<REG>1</REG>");
    // Replaces the closing tag, 8 characters long, by two more entries and the tag again. old.dll
    // with REG 2 thus comes after new.dll with REG 1, the reverse of the order expected in
    // stubctl.log.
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
    // The program path is "./" followed by PATH and NAME as the list spells them, so the backslash
    // of "bin\" survives in the log although the file lies at bin/run1.exe. The programs run in
    // list order.
    EXPECT_EQ(Lines("stub-runs.log"), (std::vector<std::string>{"./bin\\run1.exe", "./run2.exe"}));
    EXPECT_EQ(Heard(), kOver);
    EXPECT_TRUE(Has("update/vortmain.xml"));  // silent mode keeps the list
    EXPECT_TRUE(Shown().empty());
    EXPECT_FALSE(Has("Log"));  // no WRITE in Data\keyclient.ini: no log
}

// Ten entries go through a single run, so it also shows that an entry which fails does not stop
// the others. Four are placed and six are not.
TEST_F(UpdcopyTest, WhatFailsItsChecksIsNeitherRegisteredNorRun) {
    const std::string ctl = CtlBytes(), prog = StubBytes();
    // The list carries the MD5 of the tampered bytes while the signature belongs to the untouched
    // ones. The MD5 check therefore passes, and the signature alone has to stop the file.
    const std::string tamperedCtl = ctl + "tampered", tamperedProg = prog + "tampered";
    struct Case {
        const char* name;
        std::string bytes, sig, hash, action, reg;
        bool placed;  // put in place: only what passes every check
        const char* why;
    } cases[] = {
        {"good.dll", ctl, Sign(ctl, Publisher()), Md5Hex(ctl), "1", "1", true, "verifies"},
        {"twin.dll", tamperedCtl, Sign(ctl, Publisher()), Md5Hex(tamperedCtl), "1", "1", false, "tampered twin"},
        {"foreign.dll", ctl, Sign(ctl, vort::test::TestPki::Get().bmpName), Md5Hex(ctl), "1", "1", false, "foreign signer"},
        {"nosig.dll", ctl, "", Md5Hex(ctl), "1", "1", false, "missing signature"},
        {"badmd5.dll", ctl, Sign(ctl, Publisher()), Md5Hex("other"), "1", "1", false, "MD5 not the list's"},
        {"twin.exe", tamperedProg, Sign(prog, Publisher()), Md5Hex(tamperedProg), "3", "", false, "tampered program"},
        {"good.exe", prog, Sign(prog, Publisher()), Md5Hex(prog), "3", "", true, "verifies"},
        {"plain.txt", "text", "", Md5Hex("text"), "1", "", true, "neither registered nor run: no signature needed"},
        {"goodun.dll", ctl, Sign(ctl, Publisher()), Md5Hex(ctl), "1", "2", true, "put in place and verified: unregistered"},
        {"twinun.dll", tamperedCtl, Sign(ctl, Publisher()), Md5Hex(tamperedCtl), "1", "2", false,
         "tampered twin: not put in place, not even unregistered"},
    };
    std::string entries;
    for (const Case& c : cases) {
        // The files are laid out as temporaries, so c.placed can be read from whether the final
        // name exists after the run.
        PutTemporary("c/", c.name, c.bytes, c.sig);
        entries += CopyEntry(c.name, "c/", c.hash, c.action, c.reg);
    }
    List(entries);
    EXPECT_EQ(Copy(), 0);
    // goodun.dll is the ninth entry and good.dll the first, yet the unregistration comes first.
    // Comparing the full log also proves that none of the refused controls was touched.
    EXPECT_EQ(Lines("stubctl.log"), (std::vector<std::string>{"unregister goodun.dll", "register good.dll"}));
    EXPECT_EQ(Lines("stub-runs.log"), (std::vector<std::string>{"./c/good.exe"}));
    // One failed entry is enough to make the whole run report failure, although four entries went
    // through.
    EXPECT_EQ(Heard(), kFail);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(Has(std::string("c/") + c.name), c.placed);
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
        {"plain file in place but not the one the list names (another MD5)", CopyEntry("same.txt", "", Md5Hex("other"), "1"),
         true, {}, kFail},
        {"plain file missing and not in place", CopyEntry("none.txt", "", Md5Hex("x"), "1"), true, {}, kFail},
        {"update.exe is skipped", CopyEntry("update.exe", "", Md5Hex("new copier"), "1"), true, {}, kOver},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The stub adds lines to this log, so a run from the case before would be counted again.
        fs::remove(root() / "stub-runs.log");
        Put("run.exe", prog);
        Put("same.txt", "same");
        // Taken away first, or the case without a signature would find the one left by the case
        // before it.
        fs::remove(inst_ / "run.exe.p7s");
        // The flag decides just whether the signature is there. Whether the MD5 fits comes from
        // the entry: the second case has the flag set and still fails, because its list names the
        // MD5 of "new".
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
        // The log grows from run to run. The counts 21, 20 and 1 below hold for one run, so the
        // second pass needs an empty start.
        fs::remove_all(inst_ / "Log");
        // The first pass places both files; left there, they would break the check of the second
        // pass that nothing was placed.
        fs::remove(inst_ / "a.txt");
        fs::remove(inst_ / "b.txt");
        LogOn();
        PutTemporary("", "a.txt", "new a");
        PutTemporary("", "b.txt", "new b");
        List(CopyEntry("a.txt", "", Md5Hex("new a"), "1") + CopyEntry("b.txt", "", Md5Hex("new b"), "1"));
        // The variable keeps the stub running instead of ending at once, so there is a client for
        // the copier to end.
        pid_t client = StartInstalled("keyclient.exe", {}, {{"VORT_STUB_STAY", "1"}});
        // The answer has to be scripted before the copier starts, since the message box is
        // answered while Copy() is still waiting for the process.
        Answer({button});
        // Error 32 is ERROR_SHARING_VIOLATION, returned for the first 21 copies of a.txt. Twenty
        // of them lead to a wait and the 21st to the question. After Yes the 22nd try succeeds,
        // which gives the log counts of 21, 20 and 1.
        EXPECT_EQ(Copy("silent", {{"VORT_TEST_COPYFILE_FAULT", "32:21:a.txt"}}), 0);
        std::vector<std::string> shown = Shown();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), "MessageBox\t\t强制结束Mirelon客户端以便更新程序能够继续运行么");
        std::string log = CopierLog();
        EXPECT_EQ(Count(log, "nLasterr==ERROR_SHARING_VIOLATION"), 21);
        EXPECT_EQ(Count(log, Gbk("被占用, 稍后会再重试")), 20);
        EXPECT_EQ(Count(log, Gbk("请关闭Mirelon客户端服务程序, 以便更新程序继续")), 1);
        if (button == IDYES) {
            // WaitProgram gives -2 when the program is still running at the end of the time
            // allowed, so any other value means that the client has ended.
            EXPECT_NE(vort::test::WaitProgram(client, 10000), -2);  // ended by the copier
            EXPECT_EQ(Get("a.txt"), "new a");
            EXPECT_EQ(Get("b.txt"), "new b");
            EXPECT_EQ(Heard(), kOver);
        } else {
            EXPECT_EQ(vort::test::WaitProgram(client, 200), -2);  // still running, ended by the test
            EXPECT_FALSE(Has("a.txt"));
            // The fault is set for a.txt alone, but No ends the run as a whole, so b.txt is not
            // placed either. This differs from a full disk, where the remaining entries still
            // complete.
            EXPECT_FALSE(Has("b.txt"));
            EXPECT_EQ(Heard(), kFail);
        }
        // Shown() reads this file, so the box of the first pass must not be left for the second
        // one to find.
        fs::remove(script_ + ".shown");
    }
}

TEST_F(UpdcopyTest, FullDiskIsRetriedAFewTimesThenGivenUp) {
    LogOn();
    PutTemporary("", "a.txt", "new a");
    PutTemporary("", "b.txt", "new b");
    List(CopyEntry("a.txt", "", Md5Hex("new a"), "1") + CopyEntry("b.txt", "", Md5Hex("new b"), "1"));
    // Error 112 is ERROR_DISK_FULL. A thousand failures are far more than the copier tries, so it
    // is the limit on retries that ends the loop, not a copy that finally works.
    EXPECT_EQ(Copy("silent", {{"VORT_TEST_COPYFILE_FAULT", "112:1000:a.txt"}}), 0);
    std::string log = CopierLog();
    EXPECT_EQ(Count(log, Gbk("nLasterr==ERROR_DISK_FULL 磁盘空间满了")), 11);  // the first copy and 10 retries
    // The clean-up is attempted at each of the 11 failures, not once per file. The text holds on a
    // system without cleanmgr.exe; one that has it would log something else.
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
    // The fault names no file here, which is enough with a single entry in the list. As with the
    // full disk, the 11 log lines are one first copy and 10 retries.
    EXPECT_EQ(Copy("silent", {{"VORT_TEST_COPYFILE_FAULT", "5:1000"}}), 0);  // access denied
    EXPECT_EQ(Count(CopierLog(), Gbk("while(!CopyFile(szSrc, szDst...  失败!")), 11);
    EXPECT_FALSE(Has("a.txt"));
    EXPECT_EQ(Heard(), kFail);
}

TEST_F(UpdcopyTest, ClosingMidRunReportsFailure) {
    LogOn();
    PutTemporary("", "a.txt", "new a");
    List(CopyEntry("a.txt", "", Md5Hex("new a"), "1"));
    // Started without waiting, because the test needs the process id while the copier is still at
    // work. The fault lasts far longer than the test, so the run cannot finish by itself before
    // the signal.
    pid_t copier = StartInstalled("update.exe", {"-nvort", "-wupdate/vortmain.xml", "-ssilent"},
                                  {{"VORT_TEST_COPYFILE_FAULT", "32:100000"}, {"VORT_TEST_UPDCOPY_DELAY_MS", "200"}});
    // Waits up to about 10 seconds, in steps of 10 ms, for the first failed copy in the log. A
    // signal sent earlier might reach the copier before it had begun, and the test would then not
    // be about closing in mid-run.
    for (int i = 0; i < 1000 && Count(CopierLog(), "nLasterr==ERROR_SHARING_VIOLATION") == 0; ++i) usleep(10000);
    ASSERT_GT(Count(CopierLog(), "nLasterr==ERROR_SHARING_VIOLATION"), 0);
    ::kill(copier, SIGTERM);
    // An exit code of 0 shows that the copier closes in its normal way on SIGTERM, which is also
    // what lets it report the failure.
    EXPECT_EQ(vort::test::WaitProgram(copier, 10000), 0);
    EXPECT_EQ(Heard(), kFail);
}

// Each refused entry carries the right MD5 for its bytes, so nothing but its path or name can be
// the reason for refusing it.
TEST_F(UpdcopyTest, PathsLeavingTheInstallationAreRefused) {
    const std::string outside = (root() / "outside").string() + "/";
    struct {
        std::string path;
        const char* why;
        const char* name;
    } refused[] = {{"../", "parent folder", "x"},  {outside, "absolute path", "x"},   {"C:\\", "drive", "x"},
                   {"a/../../", "'..' inside", "x"}, {"a/..", "'..' as the last component of PATH", "x"},
                   {"", "NAME '..'", ".."}};
    std::string entries;
    for (const auto& r : refused) {
        SCOPED_TRACE(r.why);
        PutTemporary(r.path, r.name, "evil");  // its temporary name stays in update/vort
        entries += CopyEntry(r.name, r.path, Md5Hex("evil"), "1");
    }
    PutTemporary("", "ok.txt", "fine");
    // ok.txt comes after the refused entries and must still be placed. The last entry asks for a
    // deletion through "../", so the rule is tested for deleting as well as for copying.
    List(entries + CopyEntry("ok.txt", "", Md5Hex("fine"), "1") + CopyEntry("sentinel", "../", "", "2"));
    vort::test::WriteFileBytes(root() / "sentinel", "s");
    EXPECT_EQ(Copy(), 0);
    EXPECT_EQ(Heard(), kFail);
    EXPECT_EQ(Get("ok.txt"), "fine");
    EXPECT_EQ(vort::test::ReadFileBytes(root() / "sentinel"), "s");
    // The checks look where each path would have led if followed, since kFail alone would not show
    // that nothing was written there.
    EXPECT_FALSE(fs::exists(root() / "x"));
    EXPECT_FALSE(Has("x"));  // "a/.." would have put it in the installation folder itself
    EXPECT_FALSE(fs::exists(root() / "outside"));
    EXPECT_FALSE(fs::exists(root() / "drive_c/x"));
}

// Someone who answers the update server: (1) an unsigned list replacing the client and the
// publisher certificate, (2) a list signed by a key the publisher did not issue, (3) a list the
// publisher signed with a client signed by the attacker's own key. Each run ends with 31026, no
// installed byte changes and nothing served runs, not even through the launcher.
TEST_F(UpdcopyTest, AnAttackerAnsweringTheUpdateServerChangesNothing) {
    const auto& pki = vort::test::TestPki::Get();
    // Carries the publisher's name as issuer but is signed with another key, so a check that
    // compares names without verifying the signature would accept it.
    const vort::test::PkiEntity lookalike =
        vort::test::IssueCodeSigner(Publisher(), {"lookalike", "codeSigning", false, -1, 365, pki.bmpName.key.get()});
    // The added text makes the served client differ from the installed stub; with equal bytes a
    // replacement would go unnoticed.
    const std::string evil = StubBytes() + "evil", evilCert(pki.bmpName.der.begin(), pki.bmpName.der.end());
    vort::test::WriteFileBytes(site_ / "keyclient/keyclient.exe", evil);
    vort::test::WriteFileBytes(site_ / "keyclient/keyclient.exe.p7s", Sign(evil, pki.bmpName));
    vort::test::WriteFileBytes(site_ / "keyclient/data/publisher.cer", evilCert);
    auto e = [](const std::string& n, const std::string& p, const std::string& bytes) {
        return "<File><NAME>" + n + "</NAME><PATH>" + p + "</PATH><HASH>" + Md5Hex(bytes) + "</HASH><ACTION>1</ACTION></File>";
    };
    const std::string both = "<Files>" + e("keyclient.exe", "", evil) + e("publisher.cer", "data/", evilCert) + "</Files>";
    const std::string client = "<Files>" + e("keyclient.exe", "", evil) + "</Files>";
    struct {
        const char* why;
        std::string list;
        const vort::test::PkiEntity* signer;  // null: unsigned
    } cases[] = {
        {"(1) unsigned list", both, nullptr},
        {"(2) list signed by a key the publisher did not issue", both, &lookalike},
        {"(3) signed list, client signed by its own key", client, &Publisher()},
        {"(3) signed list naming the publisher certificate", both, &Publisher()},
    };
    // Taken once, before the first case, so whatever any case leaves behind shows up in the
    // comparison at its end.
    const auto before = Installed();
    // Stops the server from signing the lists itself, so the signature found is the one this test
    // puts there, or none.
    server_->SignListsWith({}, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        vort::test::WriteFileBytes(site_ / "keyclient/keyclientFileList.xml", c.list);
        // Removes the signature of the case before, which would otherwise be served beside a list
        // it was not made for.
        fs::remove(site_ / "keyclient/keyclientFileList.xml.p7s");
        if (c.signer) vort::test::WriteFileBytes(site_ / "keyclient/keyclientFileList.xml.p7s", Sign(c.list, *c.signer));
        EXPECT_EQ(RunInstalled("updfetch.exe", {"-nvort", "-w" + server_->Url("/keyclient/keyclientFileList.xml"),
                                                "-b" + server_->Url("/keyclient/"), "-tdata/keyclientFileList.xml",
                                                "-fupdate/vortmain.xml"}),
                  0);
        EXPECT_EQ(Heard().back(), static_cast<WPARAM>(WM_UPDATER_VORT_FAIL));
        EXPECT_FALSE(Has("update/vortmain.xml"));
        // True for the last two cases, where the list is genuine and the refusal has to come from
        // the files it names. The kept list and its signature are removed because Installed() is
        // then compared with a snapshot that has neither.
        if (c.signer == &Publisher()) {
            // The list itself is the publisher's and is kept; nothing it names is.
            EXPECT_EQ(Get("data/keyclientFileList.xml"), c.list);
            fs::remove(inst_ / "data/keyclientFileList.xml");
            fs::remove(inst_ / "data/keyclientFileList.xml.p7s");
        }
        EXPECT_EQ(Installed(), before);
        // The launcher finds nothing to hand over and starts the installed client.
        EXPECT_EQ(RunInstalled("starter.exe", {}, {{"VORT_STUB_STAY", "1"}}, 30000), 0);
        EXPECT_EQ(Lines("stub-runs.log"), std::vector<std::string>{"keyclient.exe"});
        EXPECT_EQ(Get("keyclient.exe"), StubBytes());
        EndStubs();
        fs::remove(root() / "stub-runs.log");
    }
    // Three of the four lists name the certificate and it is not even requested: the first two
    // lists are refused as a whole, and the last is refused before anything is fetched for that
    // entry.
    EXPECT_TRUE(server_->RequestsFor("/keyclient/data/publisher.cer").empty());
}

// The copy list alone proves nothing: every file is checked against the signed list beside it.
TEST_F(UpdcopyTest, TheSignedListDecidesWhatIsCopied) {
    // The copy list is the same in each case and correct for both temporaries. What changes is the
    // signed list beside it, so any difference in the result comes from there.
    const std::string copy = CopyEntry("a.txt", "", Md5Hex("new a"), "1") + CopyEntry("b.txt", "", Md5Hex("new b"), "1");
    const auto& pki = vort::test::TestPki::Get();
    const vort::test::PkiEntity lookalike =
        vort::test::IssueCodeSigner(Publisher(), {"lookalike", "codeSigning", false, -1, 365, pki.bmpName.key.get()});
    struct {
        const char* why;
        std::optional<std::string> signedEntries;  // nothing: no signed list at all
        // Null leaves the choice of signer to PutCopyList, whose default is one the copier
        // accepts, as the first case shows.
        const vort::test::PkiEntity* signer;
        bool tamper;  // the signed list changed after signing
        bool aPlaced, bPlaced;
    } cases[] = {
        {"both named with their MD5", copy, nullptr, false, true, true},
        {"a named with another MD5", CopyEntry("a.txt", "", Md5Hex("old a"), "1") + CopyEntry("b.txt", "", Md5Hex("new b"), "1"),
         nullptr, false, false, true},
        {"a not named", CopyEntry("b.txt", "", Md5Hex("new b"), "1"), nullptr, false, false, true},
        {"no signed list: nothing is done", std::nullopt, nullptr, false, false, false},
        {"signed list changed after signing", copy, nullptr, true, false, false},
        {"signed by someone else", copy, &pki.bmpName, false, false, false},
        {"signed with the publisher's name by another key", copy, &lookalike, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove(inst_ / "a.txt");
        fs::remove(inst_ / "b.txt");
        PutTemporary("", "a.txt", "new a");
        PutTemporary("", "b.txt", "new b");
        PutCopyList(copy, c.signedEntries.value_or(""), c.signer);
        // PutCopyList has just written a signed list, so the case without one has to remove it
        // afterwards.
        if (!c.signedEntries) fs::remove(inst_ / "update/vortmain.xml.signed");
        // The entries stay the same and just an XML comment is added. The list still reads alike,
        // but its bytes no longer fit the signature, so it must be refused as a whole.
        if (c.tamper) Put("update/vortmain.xml.signed", "<Files>" + copy + "<!-- -->" + "</Files>");
        LogOn();
        EXPECT_EQ(Copy(), 0);
        EXPECT_EQ(Has("a.txt"), c.aPlaced);
        EXPECT_EQ(Has("b.txt"), c.bPlaced);
        // Success needs both files. With a refused and b placed, as in the second and third cases,
        // the run still reports failure.
        EXPECT_EQ(Heard(), c.aPlaced && c.bPlaced ? kOver : kFail);
    }
    // The log is kept across the cases, so this asks that the refusal was written at least once,
    // not how often.
    EXPECT_NE(CopierLog().find("signed list update/vortmain.xml.signed refused"), std::string::npos);
}

// The publisher certificate comes with the installation: no entry replaces or deletes it, in
// any spelling of its path.
TEST_F(UpdcopyTest, ThePublisherCertificateIsNeverReplaced) {
    const std::string original = Get("data/publisher.cer");
    const auto& pki = vort::test::TestPki::Get();
    const std::string evil(pki.bmpName.der.begin(), pki.bmpName.der.end());
    // A second way to the same folder, which comparing the text of the path cannot detect.
    fs::create_directory_symlink(inst_ / "data", inst_ / "lnk");
    // Comparing PATH and NAME letter by letter with the first spelling would miss the five that
    // follow it. The last two cases return to the plain spelling with other actions.
    struct {
        const char* path;
        const char* name;
        const char* action;
        const char* why;
    } cases[] = {
        {"data/", "publisher.cer", "1", "as the installation names it"},
        {"data", "publisher.cer", "1", "PATH without its separator"},
        {"Data\\", "PUBLISHER.CER", "1", "another case, backslash"},
        {"./data//", "publisher.cer", "1", "'.' and a doubled separator"},
        {"data/", "publisher.cer.", "1", "a trailing dot"},
        {"lnk/", "publisher.cer", "1", "through a link to the folder"},
        {"data/", "publisher.cer", "3", "as a program to run"},
        {"data/", "publisher.cer", "2", "deleted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The replacement is signed by the publisher and listed with its right MD5, so it would
        // pass the other checks. Its destination is the one thing left to refuse it for.
        PutTemporary(c.path, c.name, evil, Sign(evil, Publisher()));
        const std::string entry = CopyEntry(c.name, c.path, Md5Hex(evil), c.action);
        PutCopyList(entry);
        EXPECT_EQ(Copy(), 0);
        EXPECT_EQ(Heard(), kFail);
        EXPECT_EQ(Get("data/publisher.cer"), original);
        EXPECT_TRUE(Lines("stub-runs.log").empty());
    }
}

// The copier's work run in this process, so that the simulated clock moves for it: a program and
// a control signed by a signer the publisher issued are run and registered; a look-alike signer,
// an expired signer and an expired publisher get nothing run or registered.
// A file of the installation that is a link to a file elsewhere is replaced by a file of its
// own: the link's target keeps its bytes and its mode, also for the chain's own programs and the
// signatures beside them.
TEST_F(UpdcopyTest, ALinkInTheInstallationIsReplacedNotWrittenThrough) {
    const fs::path outside = root() / "outside";
    fs::create_directories(outside);
    const std::string fresh = StubBytes() + "new version";
    struct Case {
        std::string name;
        std::string bytes;
        bool signedFile;
        const char* why;
    } cases[] = {
        {"tool.txt", "new text", false, "a data file"},
        {"updfetch.exe", fresh, true, "the downloader, a program of the chain"},
        {"starter.exe", fresh, true, "the launcher"},
    };
    // A known mode on the targets, so that a change of permissions made through the link would be
    // seen as well as a change of bytes.
    const auto kMode = fs::perms::owner_read | fs::perms::owner_write;
    std::string entries;
    std::map<std::string, std::string> signatures;
    for (const Case& c : cases) {
        // The signature's name is linked for tool.txt too, although no signature comes with that
        // file; its target has to stay unchanged all the same.
        for (const std::string& file : {c.name, c.name + ".p7s"}) {
            vort::test::WriteFileBytes(outside / file, "outside " + file);
            fs::permissions(outside / file, kMode);
            // The installed file has to go first, because a link cannot be created under a name
            // that exists.
            fs::remove(inst_ / file);
            fs::create_symlink(outside / file, inst_ / file);
        }
        // Kept so that the installed .p7s can be compared with the very bytes that were delivered.
        if (c.signedFile) signatures[c.name] = Sign(c.bytes, Publisher());
        PutTemporary("", c.name, c.bytes, c.signedFile ? signatures[c.name] : std::string());
        entries += CopyEntry(c.name, "", Md5Hex(c.bytes), "1");
    }
    PutCopyList(entries);
    EXPECT_EQ(Copy(), 0);
    EXPECT_EQ(Heard(), kOver);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Both checks are needed: is_regular_file() follows links and would also be true for a
        // link to the outside file.
        EXPECT_FALSE(fs::is_symlink(inst_ / c.name));
        EXPECT_TRUE(fs::is_regular_file(inst_ / c.name));
        EXPECT_EQ(Get(c.name), c.bytes);
        if (c.signedFile) {
            EXPECT_FALSE(fs::is_symlink(inst_ / (c.name + ".p7s")));
            EXPECT_EQ(Get(c.name + ".p7s"), signatures[c.name]);
        }
        for (const std::string& file : {c.name, c.name + ".p7s"}) {
            EXPECT_EQ(vort::test::ReadFileBytes(outside / file), "outside " + file) << file;
            EXPECT_EQ(fs::status(outside / file).permissions(), kMode) << file << ": the target's mode stays";
        }
    }
}

// Each case signs a program and a control with the signer under test, moves the clock, and expects
// both to be accepted or both refused. Has("run.exe") shows that a refused file is not even
// placed.
TEST_F(UpdcopyTest, CodeSignersTheChainAccepts) {
    const auto& pki = vort::test::TestPki::Get();
    const vort::test::PkiEntity issued = vort::test::IssueCodeSigner(Publisher(), {"issued"});
    const vort::test::PkiEntity lookalike =
        vort::test::IssueCodeSigner(Publisher(), {"lookalike", "codeSigning", false, -1, 365, pki.bmpName.key.get()});
    // Valid for one day, so the two days by which its case moves the clock are enough to expire
    // it.
    const vort::test::PkiEntity shortLived = vort::test::IssueCodeSigner(Publisher(), {"shortlived", "codeSigning", false, -1, 1});
    // Issued by the publisher like the first, but without the code signing usage; a correct issuer
    // is not sufficient.
    const vort::test::PkiEntity noEku = vort::test::IssueCodeSigner(Publisher(), {"noeku", nullptr});
    const std::string prog = StubBytes(), ctl = CtlBytes();
    struct {
        const char* why;
        const vort::test::PkiEntity* signer;
        int days;  // the clock moved by, after signing
        bool accepted;
    } cases[] = {
        {"issued and signed by the publisher", &issued, 0, true},
        {"the publisher's name as issuer, another key", &lookalike, 0, false},
        {"issued without code signing", &noEku, 0, false},
        {"issued, expired", &shortLived, 2, false},
        {"the publisher itself, expired", &Publisher(), 400, false},
    };
    vort::ScopedSimulatedClock clock;
    LogOn();
    // RunCopierHere() uses a relative list path, and the runs are logged as "./run.exe", so the
    // working folder has to be the installation.
    fs::current_path(inst_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove(root() / "stub-runs.log");
        fs::remove(root() / "stubctl.log");
        fs::remove(inst_ / "run.exe");
        fs::remove(inst_ / "ctl.dll");
        // Back to the present before signing, since the case before may have left the clock days
        // ahead. The signatures are made while the signer is valid and checked after the move.
        vort::SetClockOffset(0);
        PutTemporary("", "run.exe", prog, Sign(prog, *c.signer));
        PutTemporary("", "ctl.dll", ctl, Sign(ctl, *c.signer));
        PutCopyList(CopyEntry("run.exe", "", Md5Hex(prog), "3") + CopyEntry("ctl.dll", "", Md5Hex(ctl), "1", "1"));
        // The offset counts in units of 100 ns: a day is 86,400 seconds times 10,000,000, or
        // 864,000,000,000. Two days give 1,728,000,000,000; the cast keeps the product in 64 bits.
        vort::SetClockOffset(static_cast<int64_t>(c.days) * 864000000000LL);
        RunCopierHere();
        EXPECT_EQ(Lines("stub-runs.log"), c.accepted ? std::vector<std::string>{"./run.exe"} : std::vector<std::string>{});
        EXPECT_EQ(Lines("stubctl.log"), c.accepted ? std::vector<std::string>{"register ctl.dll"} : std::vector<std::string>{})
            << CopierLog();
        EXPECT_EQ(Has("run.exe"), c.accepted);
        EXPECT_EQ(Heard(), c.accepted ? kOver : kFail);
    }
    // The working folder belongs to the whole test process, so it must not stay inside the
    // installation when the test ends.
    fs::current_path(root());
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
        // Active mode removes the copy list, the signed list and its signature, whichever button
        // is pressed; silent mode keeps the copy list.
        EXPECT_FALSE(Has("update/vortmain.xml"));
        EXPECT_FALSE(Has("update/vortmain.xml.signed"));
        EXPECT_FALSE(Has("update/vortmain.xml.signed.p7s"));
        // The answer decides just whether the client is started again. The update itself is
        // complete, so No is not a failure here, unlike the question about a file in use.
        EXPECT_EQ(Heard(), kOver);
        std::vector<std::string> runs;
        // The client may write its line after the copier has ended, so Yes is given up to about 5
        // seconds in steps of 10 ms. For No the log is read once and the loop stops.
        for (int i = 0; i < 500 && (runs = Lines("stub-runs.log")).empty() && button == IDYES; ++i) usleep(10000);
        EXPECT_EQ(runs, button == IDYES ? std::vector<std::string>{"keyclient.exe"} : std::vector<std::string>{});
    }
}

// Without -n the sources lie in "./update/" itself (the doubled slash counts as one).
TEST_F(UpdcopyTest, WithoutAnIdTheSourcesLieInTheUpdateFolder) {
    Put("update/a.txt.tmp", "new a");
    // A second temporary under the folder for the id, with other bytes than the list's MD5. Taking
    // it by mistake would fail the run instead of passing unnoticed.
    PutTemporary("", "a.txt", "not this one");
    List(CopyEntry("a.txt", "", Md5Hex("new a"), "1"));
    // Copy() passes -nvort each time, so this run gives its arguments directly.
    EXPECT_EQ(RunInstalled("update.exe", {"-wupdate/vortmain.xml", "-ssilent"}), 0);
    EXPECT_EQ(Get("a.txt"), "new a");
    EXPECT_EQ(Heard(), kOver);
}

TEST_F(UpdcopyTest, FewerThanTwoArgumentsCloseAndStillReportTheEnd) {
    // With no arguments there is no list and nothing is copied, yet the end is reported as for a
    // finished run, so whoever waits for the message is not left waiting. No message box appears
    // either.
    EXPECT_EQ(RunInstalled("update.exe", {}), 0);
    EXPECT_EQ(Heard(), kOver);
    EXPECT_TRUE(Shown().empty());
}

}  // namespace
