// updfetch run as a child process in a fresh installation folder against the loopback update
// server, with a broadcast listener in the test process.
#include <windows.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "testsupport/ScriptedHttpServer.h"
#include "testsupport/TestPki.h"
#include "testsupport/UpdateServer.h"
#include "update/tests/ChainTest.h"
#include "update/common/UpdateList.h"
#include "update/common/UpdaterVort.h"
#include "update/updfetch/DownloadMgr.h"
#include "update/updfetch/HttpDownload.h"

namespace {

namespace fs = std::filesystem;
using vort::test::Md5Hex;
using vort::test::ReadFileBytes;
using vort::test::WriteFileBytes;

std::string Entry(const std::string& name, const std::string& path, const std::string& hash,
                  const std::string& action = "1", const std::string& urlpath = "") {
    return "<File><NAME>" + name + "</NAME><PATH>" + path + "</PATH><URLPATH>" + urlpath + "</URLPATH><HASH>" + hash +
           "</HASH><ACTION>" + action + "</ACTION><REG></REG><TYPE>1</TYPE></File>";
}

class UpdfetchTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        inst_ = root() / "inst";
        site_ = root() / "site";
        fs::create_directories(inst_ / "files");
        fs::create_directories(inst_ / "update");
        fs::create_directories(site_ / "keyclient");
        server_ = std::make_unique<vort::test::UpdateServer>(site_);
        ASSERT_TRUE(server_->Start());
        ear_ = std::make_unique<vort::BroadcastListener>();
        ASSERT_TRUE(ear_->ok());
    }

    void Serve(const std::string& rel, const std::string& bytes) { WriteFileBytes(site_ / rel, bytes); }

    // Runs updfetch in the installation folder; returns its exit status.
    int Run(std::vector<std::string> args) {
        // Everything the child needs is made before the fork: the update server's threads may
        // hold the allocator's lock at that moment, and the child may only chdir and exec.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::vector<std::string> all = {VORT_UPDFETCH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string dir = inst_.string();
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(120);
            execv(argv[0], argv.data());
            _exit(121);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> KeyclientArgs(const std::string& listPath = "/keyclient/keyclientFileList.xml") {
        return {"-nvort", "-w" + server_->Url(listPath), "-b" + server_->Url("/keyclient/"),
                "-tfiles/keyclientFileList.xml", "-fupdate/vortmain.xml"};
    }

    std::vector<WPARAM> Heard() {
        std::vector<WPARAM> codes;
        vort::BroadcastMessage m;
        while (ear_->Receive(m, 200)) {
            if (m.message != vort::update::UpdaterMessage()) continue;
            EXPECT_EQ(m.lParam, 1);
            codes.push_back(m.wParam);
        }
        return codes;
    }

    fs::path inst_, site_;
    std::unique_ptr<vort::test::UpdateServer> server_;
    std::unique_ptr<vort::BroadcastListener> ear_;
};

TEST_F(UpdfetchTest, DownloadsWhatIsMissingOrChangedAndWritesTheCopyList) {
    const std::string current = "current bytes", changedNew = "changed, new version", missing = std::string(20000, 'm');
    WriteFileBytes(inst_ / "a.txt", current);
    WriteFileBytes(inst_ / "Driver/b.dll", "changed, old version");
    Serve("keyclient/a.txt", current);
    Serve("keyclient/Driver/b.dll", changedNew);
    Serve("keyclient/sub/c&x.bin", missing);
    const std::string list = "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<Files count=\"3\">" +
                             Entry("a.txt", "", Md5Hex(current)) + Entry("b.dll", "Driver\\", Md5Hex(changedNew)) +
                             Entry("c&amp;x.bin", "sub/", Md5Hex(missing), "1", "sub/") + "</Files>";
    Serve("keyclient/keyclientFileList.xml", list);

    EXPECT_EQ(Run(KeyclientArgs("/keyclient/keyclientFileList.xml?v=1")), 0);
    EXPECT_EQ(ReadFileBytes(inst_ / "files/keyclientFileList.xml"), list);
    EXPECT_EQ(ReadFileBytes(inst_ / "update/vort/Driver_b.dll.tmp"), changedNew);
    EXPECT_EQ(ReadFileBytes(inst_ / "update/vort/sub_c&x.bin.tmp"), missing);
    EXPECT_FALSE(fs::exists(inst_ / "update/vort/a.txt.tmp"));
    EXPECT_EQ(ReadFileBytes(inst_ / "update/vortmain.xml"),
              "<Files>\r\n"
              "<File><NAME>b.dll</NAME>\r\n<PATH>Driver\\</PATH>\r\n<URLPATH></URLPATH>\r\n<HASH>" + Md5Hex(changedNew) +
                  "</HASH>\r\n<ACTION>1</ACTION>\r\n<REG></REG></File>"
                  "<File><NAME>c&amp;x.bin</NAME>\r\n<PATH>sub/</PATH>\r\n<URLPATH>sub/</URLPATH>\r\n<HASH>" +
                  Md5Hex(missing) + "</HASH>\r\n<ACTION>1</ACTION>\r\n<REG></REG></File>\r\n</Files>");
    EXPECT_EQ(Heard(), (std::vector<WPARAM>{WM_UPDATER_VORT_LIST_READY, WM_UPDATER_VORT_PROMPT_OVERWRITE}));
    auto listRequests = server_->RequestsFor("/keyclient/keyclientFileList.xml");
    ASSERT_EQ(listRequests.size(), 1u);
    EXPECT_EQ(listRequests[0].query, "");  // the query is not sent
    EXPECT_TRUE(server_->RequestsFor("/keyclient/a.txt").empty());
    for (const auto& r : server_->Requests()) {
        EXPECT_EQ(r.Header("authorization"), "") << r.path;
        EXPECT_EQ(r.Header("user-agent"), "Mozilla/4.0") << r.path;
    }
    auto b = server_->RequestsFor("/keyclient/Driver/b.dll");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].Header("range"), "bytes=0-");
}

TEST_F(UpdfetchTest, ResumesAPartialTemporaryFile) {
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
    fs::current_path(inst_);
    WriteFileBytes(inst_ / "update/vort/d.bin.tmp", "0123456789");
    vort::updfetch::DownloadTask task;
    task.name = "d.bin";
    task.tempFolder = "./Update/vort";
    task.serverUrl = server_->Url("/keyclient/");
    EXPECT_EQ(vort::updfetch::Download(task), 1);
    EXPECT_EQ(task.state.load(), vort::updfetch::kTaskFinished);
    EXPECT_EQ(task.totalSize, 10u);
    EXPECT_EQ(ReadFileBytes(inst_ / "update/vort/d.bin.tmp"), "0123456789");
    EXPECT_EQ(server_->RequestsFor("/keyclient/d.bin")[0].Header("range"), "bytes=10-");
    // A 404 refuses the task and leaves the file alone.
    task.name = "none.bin";
    EXPECT_EQ(vort::updfetch::Download(task), 0);
    EXPECT_EQ(task.state.load(), vort::updfetch::kTaskRefused);
    fs::current_path(root());
}

// Replies a server library would not send: a body that ends before its announced length, and a
// 500 with an error page. Neither reaches the temporary file or the list as if it were whole.
TEST_F(UpdfetchTest, CutShortOrErrorRepliesAreNotTakenAsWhole) {
    vort::test::ScriptedHttpServer raw([](const vort::test::ScriptedRequest& req, vort::test::ScriptedHttpServer::Conn& c) {
        if (req.path.find("error") != std::string::npos) {
            c.Write("HTTP/1.0 500 Internal Server Error\r\nContent-Length: 11\r\n\r\n<html></ht>");
            return;
        }
        c.Write("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'c'));
    });
    ASSERT_TRUE(raw.Start());
    fs::current_path(inst_);
    EXPECT_FALSE(vort::updfetch::FetchDocument(raw.Url("/list.xml"), "cut.xml", 2, 10));
    EXPECT_FALSE(fs::exists(inst_ / "cut.xml"));
    vort::updfetch::DownloadTask task;
    task.tempFolder = ".";
    task.serverUrl = raw.Url("/");
    for (const char* name : {"cut.bin", "error.bin"}) {
        SCOPED_TRACE(name);
        WriteFileBytes(inst_ / (std::string(name) + ".tmp"), "partial");
        task.name = name;
        EXPECT_EQ(vort::updfetch::Download(task), 0);
        if (std::string(name) == "error.bin") {
            EXPECT_EQ(task.state.load(), vort::updfetch::kTaskRefused);
            EXPECT_EQ(ReadFileBytes(inst_ / "error.bin.tmp"), "partial");  // nothing written
        } else {
            EXPECT_EQ(task.state.load(), vort::updfetch::kTaskInterrupted);
        }
    }
    fs::current_path(root());
    raw.Stop();
}

TEST_F(UpdfetchTest, AllCurrentEndsWithSuccessAndNoCopyList) {
    WriteFileBytes(inst_ / "a.txt", "same");
    WriteFileBytes(inst_ / "nohash.txt", "anything");
    Serve("keyclient/keyclientFileList.xml",
          "<Files>" + Entry("a.txt", "", Md5Hex("same")) + Entry("nohash.txt", "", "") + "</Files>");
    EXPECT_EQ(Run(KeyclientArgs()), 0);
    EXPECT_FALSE(fs::exists(inst_ / "update/vortmain.xml"));
    EXPECT_TRUE(server_->RequestsFor("/keyclient/nohash.txt").empty());
    EXPECT_EQ(Heard(), (std::vector<WPARAM>{WM_UPDATER_VORT_LIST_READY, WM_UPDATER_VORT_SUCCESS}));
}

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
        auto before = server_->RequestsFor("/keyclient/gone.dll").size();
        EXPECT_EQ(Run(KeyclientArgs()), 0);
        EXPECT_EQ(ReadFileBytes(inst_ / "update/vortmain.xml"), "old copy list");
        EXPECT_EQ(Heard().back(), static_cast<WPARAM>(WM_UPDATER_VORT_FAIL));
        if (c.list.find("gone") != std::string::npos) {
            EXPECT_EQ(server_->RequestsFor("/keyclient/gone.dll").size() - before, 4u);
        }
        EXPECT_TRUE(server_->RequestsFor("/keyclient/later.dll").empty());
    }
}

TEST_F(UpdfetchTest, ListRetriesFiveTimes) {
    Serve("keyclient/keyclientFileList.xml", "<Files></Files>");
    server_->Script("/keyclient/keyclientFileList.xml", {404, 404, 404, 404, 200});
    EXPECT_EQ(Run(KeyclientArgs()), 0);
    EXPECT_EQ(server_->RequestsFor("/keyclient/keyclientFileList.xml").size(), 5u);
    EXPECT_EQ(ReadFileBytes(inst_ / "files/keyclientFileList.xml"), "<Files></Files>");
    EXPECT_EQ(Heard(), (std::vector<WPARAM>{WM_UPDATER_VORT_LIST_READY, WM_UPDATER_VORT_SUCCESS}));

    server_->Script("/keyclient/keyclientFileList.xml", {404, 404, 404, 404, 404, 200});
    fs::remove(inst_ / "files/keyclientFileList.xml");
    EXPECT_EQ(Run(KeyclientArgs()), 0);
    EXPECT_FALSE(fs::exists(inst_ / "files/keyclientFileList.xml"));
    EXPECT_EQ(Heard(), (std::vector<WPARAM>{WM_UPDATER_VORT_FAIL}));
}

TEST_F(UpdfetchTest, RefusedPathsWriteNothingOutside) {
    Serve("keyclient/x", "evil");
    Serve("keyclient/keyclientFileList.xml", "<Files>" + Entry("x", "../", Md5Hex("evil")) + Entry("x", "/etc/", Md5Hex("evil")) +
                                                 Entry("x", "C:\\", Md5Hex("evil")) + Entry("b", "a/../../", Md5Hex("evil")) +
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
    for (const auto& e : fs::directory_iterator(root()))
        if (e.path().filename() != "inst" && e.path().filename() != "site") outside.push_back(e.path().filename());
    for (const auto& n : outside) EXPECT_TRUE(n == "sentinel" || n[0] == '.' || n == "windows" || n == "drive_c") << n;
    EXPECT_EQ(ReadFileBytes(root() / "sentinel"), "s");
}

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
        fs::remove_all(inst_ / "update");
        fs::remove_all(inst_ / "Update");
        fs::remove(inst_ / "update.ini");
        std::string root = std::string("<Files id=\"other\"") + (c.base ? " base=\"" + server_->Url("/b1/") + "\"" : "") + ">";
        WriteFileBytes(inst_ / "list.xml", root + Entry("p.bin", "", Md5Hex(body)) + "</Files>");
        if (c.ini) WriteFileBytes(inst_ / "update.ini", "[HTTPSDOWNLOAD]\r\nSERVER=" + server_->Url("/b3/") + "\r\n");
        std::vector<std::string> args = {"-nvort", "-wlist.xml", "-tfiles/never.xml", "-fcopy.xml"};
        if (c.dashB) args.push_back("-b" + server_->Url("/b2/"));
        auto before = server_->RequestsFor(c.served).size();
        EXPECT_EQ(Run(args), 0);
        EXPECT_EQ(server_->RequestsFor(c.served).size() - before, 1u);
        EXPECT_EQ(ReadFileBytes(inst_ / "Update/other/p.bin.tmp"), body);
        EXPECT_FALSE(fs::exists(inst_ / "Update/vort/p.bin.tmp"));
        EXPECT_FALSE(fs::exists(inst_ / "files/never.xml"));
        EXPECT_EQ(Heard(), (std::vector<WPARAM>{WM_UPDATER_VORT_LIST_READY, WM_UPDATER_VORT_PROMPT_OVERWRITE}));
    }
}

class UpdfetchSignatureTest : public UpdfetchTest {
protected:
    // Signs bytes with a test PKI entity as a detached DER PKCS#7 (openssl cms -sign).
    std::string Sign(const std::string& bytes, const vort::test::PkiEntity& who) {
        return vort::test::SignDetached(root() / "pki", bytes, who);
    }
};

TEST_F(UpdfetchSignatureTest, ProgramsToRunNeedAValidSignature) {
    const auto& pki = vort::test::TestPki::Get();
    WriteFileBytes(inst_ / "data/publisher.cer", std::string(pki.sign.der.begin(), pki.sign.der.end()));
    const std::string prog = "program bytes";
    Serve("keyclient/run.exe", prog);
    Serve("keyclient/keyclientFileList.xml", "<Files>" + Entry("run.exe", "", Md5Hex(prog), "3") + "</Files>");
    const std::string good = Sign(prog, pki.sign);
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
        fs::remove(site_ / "keyclient/run.exe.p7s");
        if (!c.sig.empty()) Serve("keyclient/run.exe.p7s", c.sig);
        EXPECT_EQ(Run(KeyclientArgs()), 0);
        EXPECT_EQ(fs::exists(inst_ / "update/vort/run.exe.tmp"), c.ok);
        EXPECT_EQ(fs::exists(inst_ / "update/vort/run.exe.tmp.p7s"), c.ok);
        EXPECT_EQ(Heard().back(), static_cast<WPARAM>(c.ok ? WM_UPDATER_VORT_PROMPT_OVERWRITE : WM_UPDATER_VORT_FAIL));
    }
}

}  // namespace
