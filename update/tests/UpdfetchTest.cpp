// updfetch run as a child process in a fresh installation folder against the loopback update
// server, with a broadcast listener in the test process.
#include <windows.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "testsupport/ScriptedHttpServer.h"
#include "testsupport/TestPki.h"
#include "testsupport/UpdateServer.h"
#include "testsupport/ChainTest.h"
#include "update/common/UpdateList.h"
#include "update/common/UpdaterVort.h"
#include "update/updfetch/DownloadMgr.h"
#include "update/updfetch/HttpDownload.h"

namespace {

namespace fs = std::filesystem;
using vort::test::Md5Hex;
using vort::test::ReadFileBytes;
using vort::test::WriteFileBytes;

// Pastes its arguments into the XML unescaped, so a name with a special character must come in
// already escaped, as "c&amp;x.bin" does below. REG stays empty and there is no SIZE; tests that
// need either write the element by hand.
std::string Entry(const std::string& name, const std::string& path, const std::string& hash,
                  const std::string& action = "1", const std::string& urlpath = "") {
    return "<File><NAME>" + name + "</NAME><PATH>" + path + "</PATH><URLPATH>" + urlpath + "</URLPATH><HASH>" + hash +
           "</HASH><ACTION>" + action + "</ACTION><REG></REG><TYPE>1</TYPE></File>";
}

// Gives each test its own installation and web site below root(), a started server and a listener.
// A typical test puts files into inst_ and site_, calls Run, then checks three things: the files
// left in inst_, the requests the server counted, and the broadcasts Heard returns.
class UpdfetchTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        inst_ = root() / "inst";
        site_ = root() / "site";
        fs::create_directories(inst_ / "files");
        fs::create_directories(inst_ / "update");
        fs::create_directories(site_ / "keyclient");
        // The downloader as installed: it takes the folder it was started from as working folder.
        fs::create_symlink(VORT_UPDFETCH, inst_ / "updfetch.exe");
        const auto& pki = vort::test::TestPki::Get();
        // The certificate that list and program signatures are checked against. Tests that need a
        // refusal sign with another entity and leave this file as it is.
        WriteFileBytes(inst_ / "data/publisher.cer", std::string(pki.sign.der.begin(), pki.sign.der.end()));
        server_ = std::make_unique<vort::test::UpdateServer>(site_);
        server_->SignListsWith(pki.sign.der, pki.sign.key);  // the publisher signs its lists
        ASSERT_TRUE(server_->Start());
        // Created before any Run, because the codes a child broadcasts are read only after it has
        // ended and must be waiting here by then.
        ear_ = std::make_unique<vort::BroadcastListener>();
        ASSERT_TRUE(ear_->ok());
    }

    // Signs bytes with a test PKI entity as a detached DER PKCS#7 (OpenSSL CMS).
    std::string Sign(const std::string& bytes, const vort::test::PkiEntity& who) {
        return vort::test::SignDetached(bytes, who);
    }
    // An empty update folder, as a fresh installation has it.
    void FreshUpdateFolder() {
        // Both spellings go, since they are two folders on a case-sensitive file system.
        // Recreating the lower-case one matters: tests that start with "update" look for the
        // temporary files there, while the local-list test, which removes both, finds them under
        // "Update".
        fs::remove_all(inst_ / "update");
        fs::remove_all(inst_ / "Update");
        fs::create_directories(inst_ / "update");
    }
    // Today's daily log of the installation, empty when there is none.
    std::string DailyLog() const { return vort::test::DailyLog(inst_); }

    // The path below site_ is also the URL path: "keyclient/a.txt" is requested as
    // "/keyclient/a.txt". Folders such as b1 or keyclient/Driver are not made in SetUp, so this
    // leans on WriteFileBytes to create them.
    void Serve(const std::string& rel, const std::string& bytes) { WriteFileBytes(site_ / rel, bytes); }

    // Runs the installation's updfetch in the installation folder; returns its exit status.
    int Run(std::vector<std::string> args, const fs::path& folder = fs::path()) {
        // Everything the child needs is made before the fork: the update server's threads may
        // hold the allocator's lock at that moment, and the child may only chdir and exec.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // A full path, so that execv finds the program after the chdir even when folder is not the
        // installation.
        std::vector<std::string> all = {(inst_ / "updfetch.exe").string()};
        all.insert(all.end(), args.begin(), args.end());
        // Holds pointers into the strings of all, so all must not be changed from here on: growing
        // the vector would move its strings and leave these pointers dangling. The closing null is
        // what execv stops at.
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string dir = folder.empty() ? inst_.string() : folder.string();
        pid_t pid = fork();
        if (pid == 0) {
            // _exit ends the child without running the exit handlers or flushing the stdio buffers
            // it inherited from the test process. The codes 120 and 121 tell a failed chdir from a
            // failed exec; both differ from the 0 the tests expect.
            if (chdir(dir.c_str()) != 0) _exit(120);
            execv(argv[0], argv.data());
            _exit(121);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal gives -1, which no exit status can equal. A status of 0 does
        // not mean the update worked: runs that fail are expected to return 0 too, and only the
        // broadcast and the files tell the outcome.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The -t and -f paths are relative and land in inst_, because Run starts the child there by
    // default. The list is therefore kept as files/keyclientFileList.xml and the copy list becomes
    // update/vortmain.xml.
    std::vector<std::string> KeyclientArgs(const std::string& listPath = "/keyclient/keyclientFileList.xml") {
        return {"-nvort", "-w" + server_->Url(listPath), "-b" + server_->Url("/keyclient/"),
                "-tfiles/keyclientFileList.xml", "-fupdate/vortmain.xml"};
    }

    // Empties the listener, so each call returns what was broadcast since the call before. A test
    // that runs updfetch several times has to call it after each run if it wants that run's codes
    // alone. Callers that take back() count on at least one code having been sent.
    std::vector<WPARAM> Heard() {
        std::vector<WPARAM> codes;
        vort::BroadcastMessage m;
        while (ear_->Receive(m, 200)) {
            // The listener may pick up other broadcasts as well; only the updater's registered
            // message counts.
            if (m.message != vort::update::UpdaterMessage()) continue;
            EXPECT_EQ(m.lParam, 1);
            codes.push_back(m.wParam);
        }
        return codes;
    }

    // inst_ is the installation the child works in and site_ is the folder the server publishes.
    // Members are destroyed in reverse order, so the listener and the server go before the paths.
    fs::path inst_, site_;
    std::unique_ptr<vort::test::UpdateServer> server_;
    std::unique_ptr<vort::BroadcastListener> ear_;
};

// One entry for each state an installed file can be in: a.txt matches its hash, Driver/b.dll has
// other contents, and c&x.bin is absent. Only the last two may be requested, stored and named in
// the copy list.
TEST_F(UpdfetchTest, DownloadsWhatIsMissingOrChangedAndWritesTheCopyList) {
    const std::string current = "current bytes", changedNew = "changed, new version", missing = std::string(20000, 'm');
    WriteFileBytes(inst_ / "a.txt", current);
    WriteFileBytes(inst_ / "Driver/b.dll", "changed, old version");
    Serve("keyclient/a.txt", current);
    Serve("keyclient/Driver/b.dll", changedNew);
    Serve("keyclient/sub/c&x.bin", missing);
    // b.dll has an empty URLPATH, so its URL is built from PATH, with the backslash turned into a
    // slash. The escaped name of the third entry is decoded for the URL and the temporary file and
    // escaped again in the copy list.
    const std::string list = "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<Files count=\"3\">" +
                             Entry("a.txt", "", Md5Hex(current)) + Entry("b.dll", "Driver\\", Md5Hex(changedNew)) +
                             Entry("c&amp;x.bin", "sub/", Md5Hex(missing), "1", "sub/") + "</Files>";
    Serve("keyclient/keyclientFileList.xml", list);

    EXPECT_EQ(Run(KeyclientArgs("/keyclient/keyclientFileList.xml?v=1")), 0);
    EXPECT_EQ(ReadFileBytes(inst_ / "files/keyclientFileList.xml"), list);
    // The list's signature is fetched beside it (before the query) and kept with it, and the
    // signed list goes beside the copy list.
    ASSERT_EQ(server_->RequestsFor("/keyclient/keyclientFileList.xml.p7s").size(), 1u);
    EXPECT_TRUE(fs::exists(inst_ / "files/keyclientFileList.xml.p7s"));
    EXPECT_EQ(ReadFileBytes(inst_ / "update/vortmain.xml.signed"), list);
    EXPECT_EQ(ReadFileBytes(inst_ / "update/vortmain.xml.signed.p7s"), ReadFileBytes(inst_ / "files/keyclientFileList.xml.p7s"));
    EXPECT_FALSE(fs::exists(inst_ / "Log"));  // nothing to report
    // A temporary file's name joins PATH and NAME with an underscore, so "Driver\" and "b.dll"
    // give Driver_b.dll.tmp. Files of different folders can thus share one flat folder.
    EXPECT_EQ(ReadFileBytes(inst_ / "update/vort/Driver_b.dll.tmp"), changedNew);
    EXPECT_EQ(ReadFileBytes(inst_ / "update/vort/sub_c&x.bin.tmp"), missing);
    EXPECT_FALSE(fs::exists(inst_ / "update/vort/a.txt.tmp"));
    // Compared byte for byte, so line breaks, element order and the spelling of PATH are all fixed
    // here. TYPE is in the served entries but not in the copy list.
    EXPECT_EQ(ReadFileBytes(inst_ / "update/vortmain.xml"),
              "<Files>\r\n"
              "<File><NAME>b.dll</NAME>\r\n<PATH>Driver\\</PATH>\r\n<URLPATH></URLPATH>\r\n<HASH>" + Md5Hex(changedNew) +
                  "</HASH>\r\n<ACTION>1</ACTION>\r\n<REG></REG></File>"
                  "<File><NAME>c&amp;x.bin</NAME>\r\n<PATH>sub/</PATH>\r\n<URLPATH>sub/</URLPATH>\r\n<HASH>" +
                  Md5Hex(missing) + "</HASH>\r\n<ACTION>1</ACTION>\r\n<REG></REG></File>\r\n</Files>");
    // The whole sequence is compared, so an extra or repeated code fails as well as a missing one.
    EXPECT_EQ(Heard(), (std::vector<WPARAM>{WM_UPDATER_VORT_LIST_READY, WM_UPDATER_VORT_PROMPT_OVERWRITE}));
    auto listRequests = server_->RequestsFor("/keyclient/keyclientFileList.xml");
    ASSERT_EQ(listRequests.size(), 1u);
    EXPECT_EQ(listRequests[0].query, "");  // the query is not sent
    EXPECT_TRUE(server_->RequestsFor("/keyclient/a.txt").empty());
    // Covers the list, its signature and the files alike; the path printed on failure tells which
    // request differed.
    for (const auto& r : server_->Requests()) {
        EXPECT_EQ(r.Header("authorization"), "") << r.path;
        EXPECT_EQ(r.Header("user-agent"), "Mozilla/4.0") << r.path;
    }
    auto b = server_->RequestsFor("/keyclient/Driver/b.dll");
    ASSERT_EQ(b.size(), 1u);
    // The range header is sent even when there is nothing to resume, and then starts at 0.
    EXPECT_EQ(b[0].Header("range"), "bytes=0-");
}

TEST_F(UpdfetchTest, ResumesAPartialTemporaryFile) {
    // 50003 bytes in all. With 12345 of them already on disk the server has 37658 left to send,
    // and the file matches its MD5 only if these are appended exactly behind the first part.
    const std::string body = std::string(50000, 'r') + "end";
    Serve("keyclient/big.bin", body);
    Serve("keyclient/keyclientFileList.xml", "<Files>" + Entry("big.bin", "", Md5Hex(body)) + "</Files>");
    WriteFileBytes(inst_ / "update/vort/big.bin.tmp", body.substr(0, 12345));
    EXPECT_EQ(Run(KeyclientArgs()), 0);
    auto reqs = server_->RequestsFor("/keyclient/big.bin");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("range"), "bytes=12345-");
    EXPECT_EQ(ReadFileBytes(inst_ / "update/vort/big.bin.tmp"), body);
    EXPECT_EQ(Heard().back(), static_cast<WPARAM>(WM_UPDATER_VORT_PROMPT_OVERWRITE));
}

TEST_F(UpdfetchTest, ServerIgnoringRangeStillYieldsTheFileInOneAttempt) {
    // 30006 bytes. The server answers the range request with the whole body, so the 1000 bytes on
    // disk must be dropped: appending to them would give 31006 bytes and a wrong MD5. The request
    // count shows that this is handled within the same reply, without asking again.
    const std::string body = std::string(30000, 'i') + "gnored";
    Serve("keyclient/f.bin", body);
    Serve("keyclient/keyclientFileList.xml", "<Files>" + Entry("f.bin", "", Md5Hex(body)) + "</Files>");
    WriteFileBytes(inst_ / "update/vort/f.bin.tmp", body.substr(0, 1000));
    server_->IgnoreRange(true);
    EXPECT_EQ(Run(KeyclientArgs()), 0);
    EXPECT_EQ(server_->RequestsFor("/keyclient/f.bin").size(), 1u);
    EXPECT_EQ(ReadFileBytes(inst_ / "update/vort/f.bin.tmp"), body);
}

// The download layer alone: a complete temporary file gets 416 and stays as it is.
TEST_F(UpdfetchTest, CompleteTemporaryFileGets416) {
    Serve("keyclient/d.bin", "0123456789");
    // Download runs inside the test process here and takes a relative temporary folder, so the
    // process itself must move to inst_. The checks after this are EXPECTs, which carry on after a
    // failure, so the move back to root() at the end is still reached.
    fs::current_path(inst_);
    WriteFileBytes(inst_ / "update/vort/d.bin.tmp", "0123456789");
    vort::updfetch::DownloadTask task;
    task.name = "d.bin";
    // Spelled "Update" although the file was laid under "update": the download layer has to find
    // the existing folder whatever its case.
    task.tempFolder = "./Update/vort";
    task.serverUrl = server_->Url("/keyclient/");
    EXPECT_EQ(vort::updfetch::Download(task), 1);
    EXPECT_EQ(task.state.load(), vort::updfetch::kTaskFinished);
    EXPECT_EQ(task.totalSize, 10u);
    EXPECT_EQ(ReadFileBytes(inst_ / "update/vort/d.bin.tmp"), "0123456789");
    // The ten bytes have offsets 0 to 9, so a range from 10 begins past the end, which the server
    // can only refuse. That refusal counts as finished because the size on disk equals the total.
    EXPECT_EQ(server_->RequestsFor("/keyclient/d.bin")[0].Header("range"), "bytes=10-");
    // A 404 refuses the task and leaves the file alone.
    task.name = "none.bin";
    EXPECT_EQ(vort::updfetch::Download(task), 0);
    // Refused is the state for an error status from the server; a transfer that breaks off gives
    // kTaskInterrupted instead, as the next test shows.
    EXPECT_EQ(task.state.load(), vort::updfetch::kTaskRefused);
    fs::current_path(root());
}

// Replies a server library would not send: a body that ends before its announced length, and a
// 500 with an error page. Neither reaches the temporary file or the list as if it were whole.
TEST_F(UpdfetchTest, CutShortOrErrorRepliesAreNotTakenAsWhole) {
    // The error page is exactly the 11 bytes it announces, so only the status 500 shows that it is
    // not the file. The other reply has a good status but stops after 40 of 100 bytes, so only the
    // length gives it away.
    vort::test::ScriptedHttpServer raw([](const vort::test::ScriptedRequest& req, vort::test::ScriptedHttpServer::Conn& c) {
        if (req.path.find("error") != std::string::npos) {
            c.Write("HTTP/1.0 500 Internal Server Error\r\nContent-Length: 11\r\n\r\n<html></ht>");
            return;
        }
        c.Write("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'c'));
    });
    ASSERT_TRUE(raw.Start());
    fs::current_path(inst_);
    // A failed fetch must not leave a partial document under the target name, where a later step
    // could take it for a list.
    EXPECT_FALSE(vort::updfetch::FetchDocument(raw.Url("/list.xml"), "cut.xml", 2, 10));
    EXPECT_FALSE(fs::exists(inst_ / "cut.xml"));
    vort::updfetch::DownloadTask task;
    task.tempFolder = ".";
    task.serverUrl = raw.Url("/");
    // One task object serves both names. Only the name changes between the calls, so Download has
    // to set the state anew each time; otherwise the second check would see the state of the
    // first.
    for (const char* name : {"cut.bin", "error.bin"}) {
        SCOPED_TRACE(name);
        WriteFileBytes(inst_ / (std::string(name) + ".tmp"), "partial");
        task.name = name;
        EXPECT_EQ(vort::updfetch::Download(task), 0);
        if (std::string(name) == "error.bin") {
            EXPECT_EQ(task.state.load(), vort::updfetch::kTaskRefused);
            EXPECT_EQ(ReadFileBytes(inst_ / "error.bin.tmp"), "partial");  // nothing written
        } else {
            // The contents of cut.bin.tmp are not checked, since part of a body may remain there.
            // What counts is that the result is not reported as finished.
            EXPECT_EQ(task.state.load(), vort::updfetch::kTaskInterrupted);
        }
    }
    fs::current_path(root());
    raw.Stop();
}

TEST_F(UpdfetchTest, AllCurrentEndsWithSuccessAndNoCopyList) {
    WriteFileBytes(inst_ / "a.txt", "same");
    // An installed file whose entry has an empty hash counts as current whatever it contains, so
    // it is not requested.
    WriteFileBytes(inst_ / "nohash.txt", "anything");
    Serve("keyclient/keyclientFileList.xml",
          "<Files>" + Entry("a.txt", "", Md5Hex("same")) + Entry("nohash.txt", "", "") + "</Files>");
    EXPECT_EQ(Run(KeyclientArgs()), 0);
    // With nothing downloaded there is nothing to copy. The run then ends with the success code,
    // not with the prompt to overwrite.
    EXPECT_FALSE(fs::exists(inst_ / "update/vortmain.xml"));
    EXPECT_TRUE(server_->RequestsFor("/keyclient/nohash.txt").empty());
    EXPECT_EQ(Heard(), (std::vector<WPARAM>{WM_UPDATER_VORT_LIST_READY, WM_UPDATER_VORT_SUCCESS}));
}

// An entry's installed file is PATH and NAME joined as the copier joins them: "Driver" and
// "b.dll" are "Driver/b.dll", never "Driverb.dll".
TEST_F(UpdfetchTest, TheInstalledFileIsLookedForWhereTheCopierPutsIt) {
    const std::string b = "b current", c = "c current";
    WriteFileBytes(inst_ / "Driver/b.dll", b);
    // Holds exactly the contents the list asks for. A join without a separator would find it, take
    // c.dll as current and skip the download, and the check on the requests for c.dll would fail.
    WriteFileBytes(inst_ / "Driverc.dll", c);  // where a join without a separator would look
    Serve("keyclient/Driver/b.dll", b);
    Serve("keyclient/Driver/c.dll", c);
    Serve("keyclient/keyclientFileList.xml",
          "<Files>" + Entry("b.dll", "Driver", Md5Hex(b)) + Entry("c.dll", "Driver", Md5Hex(c)) + "</Files>");
    EXPECT_EQ(Run(KeyclientArgs()), 0);
    EXPECT_TRUE(server_->RequestsFor("/keyclient/Driver/b.dll").empty()) << "installed and current";
    EXPECT_FALSE(server_->RequestsFor("/keyclient/Driver/c.dll").empty()) << "not installed where the copier puts it";
    EXPECT_EQ(ReadFileBytes(inst_ / "update/vort/Driver_c.dll.tmp"), c);
    // A current file must be missing in three places: the requests, the temporary folder and the
    // copy list.
    EXPECT_FALSE(fs::exists(inst_ / "update/vort/Driver_b.dll.tmp"));
    const std::string copyList = ReadFileBytes(inst_ / "update/vortmain.xml");
    EXPECT_EQ(std::string::npos, copyList.find("<NAME>b.dll</NAME>")) << copyList;
    EXPECT_NE(std::string::npos, copyList.find("<NAME>c.dll</NAME>")) << copyList;
}

// What the downloader writes into the installation (the kept list and its signature, the copy
// list, the signed list beside it, a temporary file) replaces a link of that name by a file of
// its own; the link's target stays as it was.
TEST_F(UpdfetchTest, ALinkInTheInstallationIsReplacedNotWrittenThrough) {
    const std::string b = "b new version";
    Serve("keyclient/Driver/b.dll", b);
    const std::string list = "<Files>" + Entry("b.dll", "Driver", Md5Hex(b)) + "</Files>";
    Serve("keyclient/keyclientFileList.xml", list);
    const fs::path outside = root() / "outside";
    const std::vector<std::string> linked = {"files/keyclientFileList.xml", "files/keyclientFileList.xml.p7s",
                                             "update/vortmain.xml", "update/vortmain.xml.signed",
                                             "update/vortmain.xml.signed.p7s", "update/vort/Driver_b.dll.tmp"};
    // Made ahead of the run so that a link can stand where the temporary file will go.
    fs::create_directories(inst_ / "update/vort");
    // The targets are named by file name alone, which works because the six names differ; two
    // equal names in different folders would share one target and hide which link was written
    // through.
    for (const std::string& file : linked) {
        const fs::path target = outside / fs::path(file).filename();
        // Not empty on purpose. If the temporary file's link were followed, these 7 bytes would
        // look like a partial download and the request would start at offset 7.
        WriteFileBytes(target, "outside");
        fs::create_symlink(target, inst_ / file);
    }
    EXPECT_EQ(Run(KeyclientArgs()), 0);
    EXPECT_EQ(Heard().back(), static_cast<WPARAM>(WM_UPDATER_VORT_PROMPT_OVERWRITE));
    for (const std::string& file : linked) {
        SCOPED_TRACE(file);
        // Both checks are needed: is_regular_file follows links, so it would be true for a link to
        // a regular file as well.
        EXPECT_FALSE(fs::is_symlink(inst_ / file));
        EXPECT_TRUE(fs::is_regular_file(inst_ / file));
        EXPECT_EQ(ReadFileBytes(outside / fs::path(file).filename()), "outside");
    }
    EXPECT_EQ(ReadFileBytes(inst_ / "files/keyclientFileList.xml"), list);
    EXPECT_EQ(ReadFileBytes(inst_ / "update/vortmain.xml.signed"), list);
    EXPECT_EQ(ReadFileBytes(inst_ / "update/vort/Driver_b.dll.tmp"), b) << "downloaded afresh, not resumed";
    EXPECT_NE(std::string::npos, ReadFileBytes(inst_ / "update/vortmain.xml").find("<NAME>b.dll</NAME>"));
}

// The old copy list must survive a failed run, whether the file that cannot be fetched is
// installed or not, and also when the list itself cannot be parsed.
TEST_F(UpdfetchTest, FailuresEndWith31026AndLeaveTheOldCopyList) {
    struct {
        const char* why;
        std::string list;
        bool existing;
    } cases[] = {
        {"an existing file that cannot be downloaded", Entry("gone.dll", "", Md5Hex("new")) + Entry("later.dll", "", Md5Hex("l")), true},
        {"a new file that cannot be downloaded", Entry("gone.dll", "", Md5Hex("new")), false},
        {"a malformed list", "<File><NAME>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        WriteFileBytes(inst_ / "update/vortmain.xml", "old copy list");
        if (c.existing) WriteFileBytes(inst_ / "gone.dll", "old");
        else fs::remove(inst_ / "gone.dll");
        Serve("keyclient/keyclientFileList.xml", "<Files>" + c.list + "</Files>");
        // The server's request log runs on through all cases, so each case counts from where it
        // started.
        auto before = server_->RequestsFor("/keyclient/gone.dll").size();
        EXPECT_EQ(Run(KeyclientArgs()), 0);
        EXPECT_EQ(ReadFileBytes(inst_ / "update/vortmain.xml"), "old copy list");
        EXPECT_EQ(Heard().back(), static_cast<WPARAM>(WM_UPDATER_VORT_FAIL));
        if (c.list.find("gone") != std::string::npos) {
            // A file that cannot be fetched is asked for four times before the run gives up. The
            // malformed list names no file at all, hence the condition.
            EXPECT_EQ(server_->RequestsFor("/keyclient/gone.dll").size() - before, 4u);
        }
        // later.dll follows gone.dll in the first list. The first file that fails ends the run, so
        // entries behind it are not tried.
        EXPECT_TRUE(server_->RequestsFor("/keyclient/later.dll").empty());
    }
}

TEST_F(UpdfetchTest, ListRetriesFiveTimes) {
    Serve("keyclient/keyclientFileList.xml", "<Files></Files>");
    // One status for each request in turn: four refusals, then the list. The fifth attempt is the
    // last one allowed, so this is the longest series that still succeeds.
    server_->Script("/keyclient/keyclientFileList.xml", {404, 404, 404, 404, 200});
    EXPECT_EQ(Run(KeyclientArgs()), 0);
    EXPECT_EQ(server_->RequestsFor("/keyclient/keyclientFileList.xml").size(), 5u);
    EXPECT_EQ(ReadFileBytes(inst_ / "files/keyclientFileList.xml"), "<Files></Files>");
    EXPECT_EQ(Heard(), (std::vector<WPARAM>{WM_UPDATER_VORT_LIST_READY, WM_UPDATER_VORT_SUCCESS}));

    // One refusal more than before. The run gives up after the fifth, so the 200 in sixth place is
    // not reached.
    server_->Script("/keyclient/keyclientFileList.xml", {404, 404, 404, 404, 404, 200});
    // The first run kept its list here; unless it is removed, the check below would find that one.
    fs::remove(inst_ / "files/keyclientFileList.xml");
    EXPECT_EQ(Run(KeyclientArgs()), 0);
    EXPECT_FALSE(fs::exists(inst_ / "files/keyclientFileList.xml"));
    // No list-ready code precedes the failure, since there was no list to announce.
    EXPECT_EQ(Heard(), (std::vector<WPARAM>{WM_UPDATER_VORT_FAIL}));
}

TEST_F(UpdfetchTest, RefusedPathsWriteNothingOutside) {
    // The entries try a parent folder, an absolute path, a drive, dots in the middle of a path,
    // dots as the name and an overlong hash. Joined to inst_, the first would give root()/x, so
    // anything that got through there would show up in the scan of root() below.
    Serve("keyclient/x", "evil");
    Serve("keyclient/keyclientFileList.xml", "<Files>" + Entry("x", "../", Md5Hex("evil")) + Entry("x", "/etc/", Md5Hex("evil")) +
                                                 Entry("x", "C:\\", Md5Hex("evil")) + Entry("b", "a/../../", Md5Hex("evil")) +
                                                 Entry("x", "a/..", Md5Hex("evil")) + Entry("..", "", Md5Hex("evil")) +
                                                 "<File><NAME>n</NAME><PATH></PATH><HASH>" + std::string(300, 'h') +
                                                 "</HASH></File></Files>");
    WriteFileBytes(root() / "sentinel", "s");
    EXPECT_EQ(Run({"-nvort", "-w" + server_->Url("/keyclient/keyclientFileList.xml"), "-b" + server_->Url("/keyclient/"),
                   "-fupdate/vortmain.xml"}),
              0);
    // The list without -t is kept in the temporary folder.
    EXPECT_TRUE(fs::exists(inst_ / "update/vort/serverlist.xml"));
    EXPECT_EQ(Heard().back(), static_cast<WPARAM>(WM_UPDATER_VORT_FAIL));
    EXPECT_TRUE(server_->RequestsFor("/keyclient/x").empty());
    std::vector<std::string> outside;
    // Looks for anything new beside the two test folders. The names let through are the sentinel,
    // dot files, and the windows and drive_c folders.
    for (const auto& e : fs::directory_iterator(root()))
        if (e.path().filename() != "inst" && e.path().filename() != "site") outside.push_back(e.path().filename());
    for (const auto& n : outside) EXPECT_TRUE(n == "sentinel" || n[0] == '.' || n == "windows" || n == "drive_c") << n;
    EXPECT_EQ(ReadFileBytes(root() / "sentinel"), "s");
}

// Decides how -w is taken: a URL is fetched, together with its signature, and kept, while anything
// else names a local file that is read where it lies.
TEST(UpdfetchCommandLine, ListSourceIsAUrlWhenItNamesHttp) {
    struct {
        const char* w;
        bool url;
        const char* why;
    } cases[] = {
        {"http://h/keyclient/list.xml", true, "plain"},
        {"Http://h/list.xml", true, "mixed-case scheme"},
        {"files/keyclientFileList.xml", false, "local file"},
        {"https://h/list.xml", false, "\"HTTPS:\" does not contain \"HTTP:\""},
    };
    for (const auto& c : cases) EXPECT_EQ(vort::updfetch::IsUrl(c.w), c.url) << c.why;
}

// Server order: the list's base, then -b, then update.ini; the list's id names the temporary
// folder; a local list is read in place and -t is ignored.
TEST_F(UpdfetchTest, ServerOrderAndTemporaryFolderFromALocalList) {
    const std::string body = "payload";
    // The same bytes lie in all three folders, so the hash fits whichever server is used and only
    // the request counts tell which one was chosen.
    for (const char* dir : {"b1", "b2", "b3"}) Serve(std::string(dir) + "/p.bin", body);
    struct {
        bool base, dashB, ini;
        const char* served;
        const char* why;
    } cases[] = {
        {true, true, true, "/b1/p.bin", "base wins"},
        {false, true, true, "/b2/p.bin", "-b over update.ini"},
        {false, false, true, "/b3/p.bin", "update.ini last"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A complete p.bin.tmp left by the case before could otherwise be taken up again, and the
        // check would not show a fresh download.
        fs::remove_all(inst_ / "update");
        fs::remove_all(inst_ / "Update");
        fs::remove(inst_ / "update.ini");
        // This string hides the fixture's root() for the rest of the loop body, so paths in here
        // have to start from inst_.
        std::string root = std::string("<Files id=\"other\"") + (c.base ? " base=\"" + server_->Url("/b1/") + "\"" : "") + ">";
        const std::string list = root + Entry("p.bin", "", Md5Hex(body)) + "</Files>";
        WriteFileBytes(inst_ / "list.xml", list);
        // The test server signs only what it serves. A list read from disk needs its own signature
        // file beside it, or the run is refused.
        WriteFileBytes(inst_ / "list.xml.p7s", Sign(list, vort::test::TestPki::Get().sign));
        if (c.ini) WriteFileBytes(inst_ / "update.ini", "[HTTPSDOWNLOAD]\r\nSERVER=" + server_->Url("/b3/") + "\r\n");
        std::vector<std::string> args = {"-nvort", "-wlist.xml", "-tfiles/never.xml", "-fcopy.xml"};
        if (c.dashB) args.push_back("-b" + server_->Url("/b2/"));
        auto before = server_->RequestsFor(c.served).size();
        EXPECT_EQ(Run(args), 0);
        EXPECT_EQ(server_->RequestsFor(c.served).size() - before, 1u);
        // The list's id "other" beats the "vort" given with -n, so nothing may appear in the vort
        // folder.
        EXPECT_EQ(ReadFileBytes(inst_ / "Update/other/p.bin.tmp"), body);
        EXPECT_FALSE(fs::exists(inst_ / "Update/vort/p.bin.tmp"));
        EXPECT_FALSE(fs::exists(inst_ / "files/never.xml"));
        EXPECT_EQ(Heard(), (std::vector<WPARAM>{WM_UPDATER_VORT_LIST_READY, WM_UPDATER_VORT_PROMPT_OVERWRITE}));
    }
}

// Started from another folder, as from a shell there, the downloader works in its installation
// folder; the lists its command line names relative to the caller are the caller's files, and
// nothing else lands in the caller's folder.
TEST_F(UpdfetchTest, StartedElsewhereWorksInItsInstallationWithTheCallersPaths) {
    const std::string body = "payload";
    Serve("b1/p.bin", body);
    const fs::path caller = root() / "caller";
    // Starts empty apart from the two files written below, so whatever else appears came from the
    // run.
    fs::create_directories(caller);
    const std::string list =
        "<Files id=\"other\" base=\"" + server_->Url("/b1/") + "\">" + Entry("p.bin", "", Md5Hex(body)) + "</Files>";
    WriteFileBytes(caller / "list.xml", list);
    WriteFileBytes(caller / "list.xml.p7s", Sign(list, vort::test::TestPki::Get().sign));
    EXPECT_EQ(Run({"-nvort", "-wlist.xml", "-fcopy.xml"}, caller), 0);
    EXPECT_EQ(ReadFileBytes(inst_ / "update/other/p.bin.tmp"), body);
    EXPECT_NE(ReadFileBytes(caller / "copy.xml").find("p.bin"), std::string::npos);
    // rfind with position 0 tests for a prefix. That lets through the signatures and the signed
    // list, which are written beside the list and the copy list under longer names such as
    // copy.xml.signed.
    for (const auto& entry : fs::directory_iterator(caller)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.rfind("list.xml", 0) == 0 || name.rfind("copy.xml", 0) == 0) << name;
    }
    EXPECT_FALSE(fs::exists(caller / "Update"));
    EXPECT_FALSE(fs::exists(caller / "Log"));
}

// Adds nothing to the fixture; it gives the signature tests a suite name of their own.
class UpdfetchSignatureTest : public UpdfetchTest {};

TEST_F(UpdfetchSignatureTest, ProgramsToRunNeedAValidSignature) {
    const auto& pki = vort::test::TestPki::Get();
    WriteFileBytes(inst_ / "data/publisher.cer", std::string(pki.sign.der.begin(), pki.sign.der.end()));
    const std::string prog = "program bytes";
    Serve("keyclient/run.exe", prog);
    // Action "3" marks a file the update will run, and that is what makes the separate signature
    // necessary here. The list itself is signed by the server in every case.
    Serve("keyclient/keyclientFileList.xml", "<Files>" + Entry("run.exe", "", Md5Hex(prog), "3") + "</Files>");
    const std::string good = Sign(prog, pki.sign);
    // An empty sig means that none is served. The tampered case has the right signer and the
    // foreign case the right content, so each one breaks a single condition.
    struct {
        const char* why;
        std::string sig;
        bool ok;
    } cases[] = {
        {"missing", "", false},
        {"tampered content", Sign("other bytes", pki.sign), false},
        {"foreign signer", Sign(prog, pki.bmpName), false},
        {"valid", good, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Takes away the signature of the case before; removing a file that is not there is no
        // error.
        fs::remove(site_ / "keyclient/run.exe.p7s");
        if (!c.sig.empty()) Serve("keyclient/run.exe.p7s", c.sig);
        EXPECT_EQ(Run(KeyclientArgs()), 0);
        // Program and signature stay together or not at all. After a refusal the program must not
        // remain, although its MD5 matches the list, because a later step could run it.
        EXPECT_EQ(fs::exists(inst_ / "update/vort/run.exe.tmp"), c.ok);
        EXPECT_EQ(fs::exists(inst_ / "update/vort/run.exe.tmp.p7s"), c.ok);
        EXPECT_EQ(Heard().back(), static_cast<WPARAM>(c.ok ? WM_UPDATER_VORT_PROMPT_OVERWRITE : WM_UPDATER_VORT_FAIL));
    }
}

}  // namespace

namespace {

// The list is authenticated before any entry is used: its signature must verify against the
// installation's publisher, else the run fails, nothing is downloaded, the list kept before stays
// and the daily log says why.
TEST_F(UpdfetchSignatureTest, ListsWithoutAValidSignatureFailTheRun) {
    const auto& pki = vort::test::TestPki::Get();
    // Four signers around the publisher's certificate. The first is issued by it for code signing
    // and must be accepted. The others each miss one condition: lookalike brings in another
    // entity's key, so a check that compares names alone would accept it; noEku lacks the code
    // signing usage; expired has a validity that already ended.
    const vort::test::PkiEntity issued = vort::test::IssueCodeSigner(pki.sign, {"issued"});
    const vort::test::PkiEntity lookalike =
        vort::test::IssueCodeSigner(pki.sign, {"lookalike", "codeSigning", false, -1, 365, pki.bmpName.key.get()});
    const vort::test::PkiEntity noEku = vort::test::IssueCodeSigner(pki.sign, {"noeku", nullptr});
    const vort::test::PkiEntity expired = vort::test::IssueCodeSigner(pki.sign, {"expired", "codeSigning", false, -30, -1});
    const std::string list = "<Files>" + Entry("p.bin", "", Md5Hex("payload")) + "</Files>";
    Serve("keyclient/keyclientFileList.xml", list);
    Serve("keyclient/p.bin", "payload");
    struct {
        const char* why;
        std::optional<std::string> sig;  // nothing: the list is served unsigned
        const char* logged;              // in the daily log ("" when accepted)
    } cases[] = {
        {"unsigned", std::nullopt, "no readable signature (0x800B0100)"},
        {"signature of other bytes", Sign(list + " ", pki.sign), "signature does not match the list (0x80096010)"},
        {"foreign signer", Sign(list, pki.bmpName), "signer is not the publisher nor issued by it (0x800B0109)"},
        {"the publisher's name, another key", Sign(list, lookalike), "not the publisher nor issued by it (0x800B0109)"},
        {"issued by the publisher without code signing", Sign(list, noEku), "not meant for code signing (0x800B0110)"},
        {"issued by the publisher, expired", Sign(list, expired), "outside its validity (0x800B0101)"},
        {"issued by the publisher for code signing", Sign(list, issued), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Cleared for each case, so that the text searched for below can only come from this run.
        fs::remove_all(inst_ / "Log");
        FreshUpdateFolder();
        // Stands for the list kept by an earlier run. A refused list must leave it alone, so the
        // fetched one may take its place only after its signature has been checked.
        WriteFileBytes(inst_ / "files/keyclientFileList.xml", "old list");
        fs::remove(site_ / "keyclient/keyclientFileList.xml.p7s");
        if (c.sig) Serve("keyclient/keyclientFileList.xml.p7s", *c.sig);
        // Stops the server from signing lists itself. Without this the unsigned case would get a
        // good signature, and the .p7s files laid into site_ would not decide the outcome.
        server_->SignListsWith({}, nullptr);
        const bool accepted = *c.logged == 0;
        EXPECT_EQ(Run(KeyclientArgs()), 0);
        // This count runs on over all cases and is not reset, so it holds only while the one
        // accepted case comes last. A refusing case added behind it would already see one request.
        EXPECT_EQ(server_->RequestsFor("/keyclient/p.bin").size(), accepted ? 1u : 0u);
        EXPECT_EQ(fs::exists(inst_ / "update/vortmain.xml"), accepted);
        EXPECT_EQ(ReadFileBytes(inst_ / "files/keyclientFileList.xml"), accepted ? list : "old list");
        // The name with .new is expected to be gone after an accepted list as well as after a
        // refused one.
        EXPECT_FALSE(fs::exists(inst_ / "files/keyclientFileList.xml.new"));
        EXPECT_EQ(Heard().back(), static_cast<WPARAM>(accepted ? WM_UPDATER_VORT_PROMPT_OVERWRITE : WM_UPDATER_VORT_FAIL));
        if (!accepted) EXPECT_NE(DailyLog().find(c.logged), std::string::npos) << DailyLog();
    }
    // A local list is taken only with its signature beside it.
    WriteFileBytes(inst_ / "local.xml", list);
    // No local.xml.p7s has been written, so the run must fail although the same list was accepted
    // a moment ago with its signature.
    EXPECT_EQ(Run({"-nvort", "-wlocal.xml", "-b" + server_->Url("/keyclient/"), "-fcopy.xml"}), 0);
    EXPECT_EQ(Heard().back(), static_cast<WPARAM>(WM_UPDATER_VORT_FAIL));
    EXPECT_NE(DailyLog().find("list local.xml refused: no readable signature"), std::string::npos);
}

// What the chain runs or registers needs its own signature besides the signed list's MD5; the
// publisher certificate is never an update's target.
TEST_F(UpdfetchSignatureTest, ProgramsOfTheChainNeedTheirSignatureAndThePublisherStays) {
    const auto& pki = vort::test::TestPki::Get();
    const std::string prog = "client v2";
    Serve("keyclient/keyclient.exe", prog);
    Serve("keyclient/ctl.dll", "control");
    Serve("keyclient/data/publisher.cer", std::string(pki.bmpName.der.begin(), pki.bmpName.der.end()));
    // The entries differ in one point at a time. keyclient.exe has the same action and empty REG
    // as the plain file, so its name alone makes the signature necessary. ctl.dll needs one with
    // REG 1 and none with REG empty.
    struct {
        const char* why;
        std::string entry;
        bool ok;
    } cases[] = {
        {"the client without its signature", Entry("keyclient.exe", "", Md5Hex(prog)), false},
        {"a control to register without its signature",
         "<File><NAME>ctl.dll</NAME><PATH></PATH><HASH>" + Md5Hex("control") + "</HASH><ACTION>1</ACTION><REG>1</REG></File>",
         false},
        {"the publisher certificate", Entry("publisher.cer", "data/", Md5Hex(std::string(pki.bmpName.der.begin(), pki.bmpName.der.end()))), false},
        {"the publisher certificate, another spelling", Entry("Publisher.CER", "DATA", Md5Hex("x")), false},
        {"a plain file", Entry("ctl.dll", "", Md5Hex("control")), true},
    };
    const std::string original = ReadFileBytes(inst_ / "data/publisher.cer");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FreshUpdateFolder();
        Serve("keyclient/keyclientFileList.xml", "<Files>" + c.entry + "</Files>");
        EXPECT_EQ(Run(KeyclientArgs()), 0);
        EXPECT_EQ(Heard().back(), static_cast<WPARAM>(c.ok ? WM_UPDATER_VORT_PROMPT_OVERWRITE : WM_UPDATER_VORT_FAIL));
        EXPECT_EQ(fs::exists(inst_ / "update/vortmain.xml"), c.ok);
    }
    // The refusal comes before any download, so the certificate served by the site is not even
    // requested.
    EXPECT_TRUE(server_->RequestsFor("/keyclient/data/publisher.cer").empty());
    EXPECT_EQ(ReadFileBytes(inst_ / "data/publisher.cer"), original);
    EXPECT_NE(DailyLog().find("data/publisher.cer refused: an update never replaces the publisher certificate"),
              std::string::npos);
    // With its signature, the client is taken.
    Serve("keyclient/keyclient.exe.p7s", Sign(prog, pki.sign));
    // The same entry that was refused in the first case; only the .p7s served beside the program
    // is new.
    Serve("keyclient/keyclientFileList.xml", "<Files>" + Entry("keyclient.exe", "", Md5Hex(prog)) + "</Files>");
    EXPECT_EQ(Run(KeyclientArgs()), 0);
    EXPECT_EQ(Heard().back(), static_cast<WPARAM>(WM_UPDATER_VORT_PROMPT_OVERWRITE));
    EXPECT_TRUE(fs::exists(inst_ / "update/vort/keyclient.exe.tmp.p7s"));
}

// Bodies are bounded: the list at 4 MiB, a file at the list's SIZE, else at the machine setting.
TEST_F(UpdfetchTest, BodiesPastTheirBoundFail) {
    const std::string body(5000, 'b');
    Serve("keyclient/b.bin", body);
    // Entry has no SIZE element, so these entries are written out here. The value is text, which
    // lets one case pass something that is not a number.
    auto sized = [&](const std::string& size) {
        return "<File><NAME>b.bin</NAME><PATH></PATH><HASH>" + Md5Hex(body) + "</HASH><ACTION>1</ACTION><SIZE>" + size +
               "</SIZE></File>";
    };
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Update", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // Well below the 5000-byte body, so an entry without SIZE has to fail, and the last case can
    // only pass if its SIZE takes precedence over this value.
    DWORD bound = 1000;
    ASSERT_EQ(RegSetValueExA(key, "MaxDownloadBytes", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&bound), sizeof bound),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The bound is inclusive: 4999 refuses the 5000-byte body by a single byte and 5000 lets it
    // through. An unreadable SIZE fails the run.
    struct {
        const char* why;
        std::string entry;
        bool ok;
    } cases[] = {
        {"no SIZE: the setting (1000) bounds it", Entry("b.bin", "", Md5Hex(body)), false},
        {"SIZE below the body", sized("4999"), false},
        {"SIZE not a number", sized("5000x"), false},
        {"SIZE of the body wins over the setting", sized("5000"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Without this, a partial b.bin.tmp from one case could be resumed in the next.
        FreshUpdateFolder();
        Serve("keyclient/keyclientFileList.xml", "<Files>" + c.entry + "</Files>");
        EXPECT_EQ(Run(KeyclientArgs()), 0);
        EXPECT_EQ(Heard().back(), static_cast<WPARAM>(c.ok ? WM_UPDATER_VORT_PROMPT_OVERWRITE : WM_UPDATER_VORT_FAIL));
        EXPECT_EQ(fs::exists(inst_ / "update/vort/b.bin.tmp"), c.ok);
    }
    // A list past 4 MiB is not taken.
    Serve("keyclient/keyclientFileList.xml", "<Files>" + std::string(4u << 20, ' ') + "</Files>");
    WriteFileBytes(inst_ / "files/keyclientFileList.xml", "old list");
    EXPECT_EQ(Run(KeyclientArgs()), 0);
    EXPECT_EQ(Heard().back(), static_cast<WPARAM>(WM_UPDATER_VORT_FAIL));
    EXPECT_EQ(ReadFileBytes(inst_ / "files/keyclientFileList.xml"), "old list");
    EXPECT_NE(DailyLog().find("longer than 4194304 bytes"), std::string::npos);
}

// The download layer stops at the bound: an announced length past it writes nothing, and a body
// without a length is cut where the bound is reached.
TEST_F(UpdfetchTest, DownloadStopsAtItsBound) {
    // "nolength" is tested for because both names contain "length". That reply has no
    // Content-Length, so its end shows only when the connection closes and the client has to count
    // the bytes itself.
    vort::test::ScriptedHttpServer raw([](const vort::test::ScriptedRequest& req, vort::test::ScriptedHttpServer::Conn& c) {
        if (req.path.find("nolength") != std::string::npos) {
            c.Write("HTTP/1.0 200 OK\r\n\r\n" + std::string(20000, 'n'));
            return;
        }
        c.Write("HTTP/1.0 200 OK\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'l'));
    });
    ASSERT_TRUE(raw.Start());
    fs::current_path(inst_);
    for (const char* name : {"length.bin", "nolength.bin"}) {
        SCOPED_TRACE(name);
        vort::updfetch::DownloadTask task;
        task.tempFolder = ".";
        task.serverUrl = raw.Url("/");
        task.name = name;
        // Half of what the server sends. The announced length is refused up front, while the other
        // body has to be cut off as it arrives; both end as interrupted.
        task.maxBytes = 10000;
        EXPECT_EQ(vort::updfetch::Download(task), 0);
        EXPECT_EQ(task.state.load(), vort::updfetch::kTaskInterrupted);
        // The size is compared with "at most" because the two cases leave different amounts.
        // file_size throws when the file is missing, so a temporary file is expected to exist even
        // where nothing was written to it.
        EXPECT_LE(fs::file_size(inst_ / (std::string(name) + ".tmp")), 10000u);
        task.maxBytes = 20000;
        // With the file left in place, the second call would ask to resume, which this scripted
        // server does not heed. A bound equal to the body's 20000 bytes must let it through.
        fs::remove(inst_ / (std::string(name) + ".tmp"));
        EXPECT_EQ(vort::updfetch::Download(task), 1);
        EXPECT_EQ(fs::file_size(inst_ / (std::string(name) + ".tmp")), 20000u);
    }
    // The last argument is the bound, and the same rule holds for documents: 10000 fails and
    // leaves no file, 20000 succeeds.
    EXPECT_FALSE(vort::updfetch::FetchDocument(raw.Url("/length.xml"), "list.xml", 1, 0, 10000));
    EXPECT_FALSE(fs::exists(inst_ / "list.xml"));
    EXPECT_TRUE(vort::updfetch::FetchDocument(raw.Url("/length.xml"), "list.xml", 1, 0, 20000));
    fs::current_path(root());
    raw.Stop();
}

// A list's id names the temporary folder below Update; one that would lead out of it, ".." too,
// is ignored (".." would make the installation folder the temporary folder).
TEST_F(UpdfetchTest, AnIdLeavingTheUpdateFolderIsIgnored) {
    const std::string body = "payload";
    Serve("keyclient/p.bin", body);
    // Below the update folder, ".." leads to the installation, "../.." above it, "a/.." back to
    // the update folder itself, and "/tmp" is absolute.
    for (const char* id : {"..", "../..", "a/..", "/tmp"}) {
        SCOPED_TRACE(id);
        FreshUpdateFolder();
        Serve("keyclient/keyclientFileList.xml",
              std::string("<Files id=\"") + id + "\">" + Entry("p.bin", "", Md5Hex(body)) + "</Files>");
        EXPECT_EQ(Run(KeyclientArgs()), 0);
        // An unusable id does not fail the run. The files go to the vort folder, as for a list
        // without an id.
        EXPECT_EQ(Heard().back(), static_cast<WPARAM>(WM_UPDATER_VORT_PROMPT_OVERWRITE));
        EXPECT_EQ(ReadFileBytes(inst_ / "update/vort/p.bin.tmp"), body);
        // Where ".." would have put the file; the next check is the same for "a/..".
        EXPECT_FALSE(fs::exists(inst_ / "p.bin.tmp"));
        EXPECT_FALSE(fs::exists(inst_ / "update/p.bin.tmp"));
    }
}

}  // namespace
