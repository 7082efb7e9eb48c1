// The environment page against a real installation: the check library's checks over a loopback
// update server, a simulated key with its Driver.ini record, registered controls, the root
// library's stand-in; the recording page shows every statement exactly; the administrator test
// through the platform's token; and under Xvfb a screenshot of the page after a full check.
#include "keyclient/EnvIns.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QScreen>
#include <QWebElement>
#include <QWindow>

#include <QDesktopServices>
#include <QUrl>

#include <cstdlib>
#include <set>

#include "keyclient/EnvInsScript.h"
#include "keyclient/OldDriver.h"
#include "keyclient/VORTPLF.h"
#include "keyclient/check/SystemServices.h"
#include "keyclient/tests/EnvTestUtil.h"
#include "update/common/UpdaterVort.h"
#include "vort/ui/UiService.h"

namespace {

namespace fs = std::filesystem;
using keyclient_test::EnvTest;
using keyclient_test::WaitUntil;
using Lines = std::vector<std::string>;

// The stand-in program has written its whole line into its record (the file exists before it is
// written).
bool RunRecorded(const fs::path& runs) {
    const std::string text = vort::test::ReadFileBytes(runs);
    // The closing line end marks a complete record. An empty or half-written text answers false,
    // and the caller's wait simply asks again. In a log with several runs the first line already
    // satisfies this, so such tests search for the program's name instead.
    return !text.empty() && text.back() == '\n';
}

TEST(EnvInsScript, StatementsAndLiterals) {
    // The escapes keep a text inside its string literal. "<\/script>" reads as "</script>" to the
    // script but does not end the element for the HTML parser, and U+2028 counts as a line end in
    // older script engines, which would break the literal. The last row guards against building
    // statements by replacing place markers, where a "%1" in the text would be filled in.
    const struct {
        QString statement;
        const char* expected;
        const char* why;
    } rows[] = {
        {keyclient::SetIconStatement(1, "images/EnvIns/File-safe.png"), "setIconFromQt(1,\"images/EnvIns/File-safe.png\");", "icon"},
        {keyclient::ShowDesStatement(1, QString::fromUtf8("文件完整!")), "showDesFromQt(1,\"文件完整!\");", "Chinese as it is"},
        {keyclient::ShowRepairStatement(4, false), "showRepairFromQt(4,0);", "hide"},
        {keyclient::ShowRepairStatement(2, true), "showRepairFromQt(2,1);", "show"},
        {keyclient::CheckEnableStatement(true), "checkEnable(1);", "enable"},
        {keyclient::ShowDesStatement(3, "a\"b\\c"), "showDesFromQt(3,\"a\\\"b\\\\c\");", "quote and backslash"},
        {keyclient::ShowDesStatement(3, "x</script><b>"), "showDesFromQt(3,\"x<\\/script><b>\");", "end of a script element"},
        {keyclient::ShowDesStatement(3, "1\r\n2"), "showDesFromQt(3,\"1\\r\\n2\");", "line ends"},
        {keyclient::ShowDesStatement(3, QString::fromUtf8("a\xE2\x80\xA8" "b")), "showDesFromQt(3,\"a\\u2028b\");", "script line separator"},
        {keyclient::ShowDesStatement(3, "%1 %2"), "showDesFromQt(3,\"%1 %2\");", "place markers stay text"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.expected, r.statement.toStdString()) << r.why;
}

class EnvInsTest : public EnvTest {
protected:
    // A widget over the recording page, loaded.
    std::unique_ptr<EnvIns> Widget(keyclient::EnvironmentParts parts = {}) {
        // The recording page has to be in place before the widget is built, because the widget
        // starts loading its page by itself; nothing here asks for the load.
        UseRecordingPage();
        auto env = std::make_unique<EnvIns>(std::move(parts), nullptr, app_.string());
        EXPECT_TRUE(WaitUntil([&] { return PageReady(*env); }));
        return env;
    }
    // Everything well: files current, network up, key with its driver, controls registered, roots.
    void AllWell() {
        // Tests begin from this state and then break one part, so a change in the recorded
        // statements can be traced to that part.
        ClientFiles();
        Key(true, true);
        Controls(true);
        Root(true);
    }
};

TEST_F(EnvInsTest, FullCheckShowsItemsOneThreeTwoFourFive) {
    AllWell();
    auto env = Widget();
    // The folders are there before any check has run, so building the widget is what creates them.
    for (const char* folder : {"cert", "driver", "activex", "files", "Update", "Update/vort"})
        EXPECT_TRUE(fs::is_directory(app_ / folder)) << folder;
    env->onCheck();
    // A good result writes two statements, an icon and a text. Item 4 adds a third that hides its
    // button, which makes 11 in all. The order 1, 3, 2, 4, 5 is part of what is compared, and
    // other tests take their slices from these positions.
    const Lines expected = {
        "setIconFromQt(1,\"images/EnvIns/File-safe.png\");",  "showDesFromQt(1,\"文件完整!\");",
        "setIconFromQt(3,\"images/EnvIns/Driver-safe.png\");", "showDesFromQt(3,\"驱动程序正常!\");",
        "setIconFromQt(2,\"images/EnvIns/Net-safe.png\");",    "showDesFromQt(2,\"网络正常!\");",
        "setIconFromQt(4,\"images/EnvIns/ocx-safe.png\");",    "showDesFromQt(4,\"插件完整!\");",
        "showRepairFromQt(4,0);",
        "setIconFromQt(5,\"images/EnvIns/Cert-safe.png\");",   "showDesFromQt(5,\"根证书正常!\");",
    };
    EXPECT_EQ(expected, Recorded(*env));
    EXPECT_TRUE(env->oldDriver());
    // The answer is 1 when no repair is on offer after the automatic check, otherwise 0.
    EXPECT_EQ(1, env->autoCheck());
    EXPECT_TRUE(fs::exists(app_ / "files/keyclientFileList.xml")) << "the signed list is kept";
    EXPECT_TRUE(fs::exists(app_ / "files/keyclientFileList.xml.p7s"));
}

TEST_F(EnvInsTest, FailingClientFilesEndTheFullCheck) {
    AllWell();
    // The signed list still names the file's former content, so the installed file and the list
    // now disagree.
    vort::test::WriteFileBytes(app_ / "a.dll", "changed");
    auto env = Widget();
    env->onCheck();
    const Lines expected = {"setIconFromQt(1,\"images/EnvIns/File-waring.png\");",
                            "showDesFromQt(1,\"文件不完整或非最新版本，请关闭并重新启动本软件!\");",
                            "showRepairFromQt(1,1);"};
    EXPECT_EQ(expected, Recorded(*env)) << "items 2 to 5 untouched";
    EXPECT_TRUE(env->repairOffered(1));
    // The automatic check leaves item 1 out altogether. It neither repeats the file check nor
    // hides the button, so the offer made by the full check still counts and the answer is 0.
    EXPECT_EQ(0, env->autoCheck()) << "item 1's offer stays";
}

TEST_F(EnvInsTest, NoKeyShowsNoRepair) {
    AllWell();
    Key(false, true);
    auto env = Widget();
    env->onCheck();
    const Lines rec = Recorded(*env);
    // Item 1 writes two statements and item 3 comes next, so its three statements lie at positions
    // 2 to 4.
    const Lines item3(rec.begin() + 2, rec.begin() + 5);
    EXPECT_EQ((Lines{"setIconFromQt(3,\"images/EnvIns/Driver-waring.png\");", "showDesFromQt(3,\"UsbKey没插入!\");",
                     "showRepairFromQt(3,0);"}),
              item3);
    // Without a key there is no telling which driver to install, so the button is hidden and no
    // setup name is kept.
    EXPECT_FALSE(env->repairOffered(3));
    EXPECT_FALSE(env->oldDriver());
    EXPECT_EQ("", env->setupName());
    // The key is there but its driver is not: a repair is offered and the setup name kept.
    Key(true, false);
    EXPECT_EQ(0, env->autoCheck());
    const Lines automatic = Recorded(*env);
    // The automatic check begins with four statements that hide the buttons 2 to 5. Item 3 follows
    // with its icon at 4, its text at 5 and its button at 6.
    EXPECT_EQ("showDesFromQt(3,\"驱动程序出错!\");", automatic.at(5));
    EXPECT_EQ("showRepairFromQt(3,1);", automatic.at(6));
    EXPECT_EQ("vortsetup.exe", env->setupName());
}

TEST_F(EnvInsTest, OutdatedControlWithTheNetworkDownOffersNoRepair) {
    AllWell();
    OutdatedControl();
    auto env = Widget();
    struct Case {
        bool networkUp;
        Lines item4;
        bool offered;
    };
    // With the network up, item 4 first reports the registered control as complete and then
    // replaces that with the notice of an update. With the network down it stays at the first
    // report, since an update could not be fetched anyway.
    const std::vector<Case> cases = {
        {false,
         {"setIconFromQt(4,\"images/EnvIns/ocx-safe.png\");", "showDesFromQt(4,\"插件完整!\");", "showRepairFromQt(4,0);"},
         false},
        {true,
         {"setIconFromQt(4,\"images/EnvIns/ocx-safe.png\");", "showDesFromQt(4,\"插件完整!\");",
          "setIconFromQt(4,\"images/EnvIns/ocx-waring.png\");", "showDesFromQt(4,\"网页插件有更新,点修复按钮更新!\");",
          "showRepairFromQt(4,1);"},
         true},
    };
    for (const Case& c : cases) {
        Network(c.networkUp);
        env->onCheck();
        const Lines rec = Recorded(*env);
        // Guards the slice below: items 1, 3 and 2 write two statements each, so item 4 starts at
        // position 6, and a shorter record would put the iterators past its end. Item 2 writes two
        // even when the network is down, because the full check does not touch its button.
        ASSERT_GE(rec.size(), 6u + c.item4.size());
        EXPECT_EQ(c.item4, Lines(rec.begin() + 6, rec.begin() + 6 + static_cast<long>(c.item4.size()))) << c.networkUp;
        EXPECT_EQ(c.offered, env->repairOffered(4));
    }
    // Controls not registered at all.
    RegDeleteTreeA(HKEY_CLASSES_ROOT, "enrolhost.MR_Enroll.1");
    RegDeleteKeyA(HKEY_CLASSES_ROOT, "enrolhost.MR_Enroll.1");
    // The network is still up from the last case, so only the missing registration decides. The
    // report of a complete control, which came first for an outdated one, no longer appears.
    env->onCheck();
    const Lines rec = Recorded(*env);
    EXPECT_EQ((Lines{"setIconFromQt(4,\"images/EnvIns/ocx-waring.png\");",
                     "showDesFromQt(4,\"系统缺少插件或者插件不是最新版本!\");", "showRepairFromQt(4,1);"}),
              Lines(rec.begin() + 6, rec.begin() + 9));
}

TEST_F(EnvInsTest, RootFailureOffersARepairOnlyInTheFullCheck) {
    AllWell();
    Root(false);
    auto env = Widget();
    env->onCheck();
    Lines rec = Recorded(*env);
    EXPECT_EQ((Lines{"setIconFromQt(5,\"images/EnvIns/Cert-waring.png\");", "showDesFromQt(5,\"根证书读取失败!\");",
                     "showRepairFromQt(5,1);"}),
              Lines(rec.end() - 3, rec.end()));
    // Both checks see the same failing root library. The automatic one only changes the icon and
    // text and leaves its button hidden, so its answer stays 1.
    EXPECT_EQ(1, env->autoCheck()) << "the full check's offer is hidden first, then not made again";
    rec = Recorded(*env);
    EXPECT_EQ((Lines{"showRepairFromQt(2,0);", "showRepairFromQt(3,0);", "showRepairFromQt(4,0);", "showRepairFromQt(5,0);"}),
              Lines(rec.begin(), rec.begin() + 4));
    // The last statement is a hide, so no offer followed the failure text.
    EXPECT_EQ("showRepairFromQt(5,0);", rec.back());
    EXPECT_FALSE(env->repairOffered(5));
}

TEST_F(EnvInsTest, AutomaticCheckAnswersOneOnlyWithoutOffers) {
    AllWell();
    auto env = Widget();
    EXPECT_EQ(1, env->autoCheck());
    Lines rec = Recorded(*env);
    EXPECT_EQ("showRepairFromQt(2,0);", rec.at(0));
    // Four statements hide buttons first, and the fifth already belongs to item 3. A file check of
    // item 1 would show up at this position.
    EXPECT_EQ("setIconFromQt(3,\"images/EnvIns/Driver-safe.png\");", rec.at(4)) << "item 1 is left out";
    Root(false);
    EXPECT_EQ(1, env->autoCheck()) << "a root failure alone offers nothing here";
    Network(false);
    // In the full check a network failure offers no repair, in the automatic one it does. This is
    // the opposite of how the two treat a root failure.
    EXPECT_EQ(0, env->autoCheck()) << "a network failure offers a repair here";
    EXPECT_TRUE(env->repairOffered(2));
    env->onCheck();
    EXPECT_TRUE(env->repairOffered(2)) << "the full check leaves item 2's button alone";
    Network(true);
    // The button of item 2 is hidden before the network is checked again, so the offer from the
    // failure does not linger.
    EXPECT_EQ(1, env->autoCheck());
    // Switches of items 3 and 4 off: neither check touches them.
    env->setCheckSwitch(3, false);
    env->setCheckSwitch(4, false);
    // Drops what the earlier checks recorded, so the loop below sees only statements made after
    // the switches were turned off.
    Recorded(*env);
    env->onCheck();
    env->autoCheck();
    // "(3," also matches the statement that hides a button, so a switch that is off must suppress
    // the hiding at the start of the automatic check too.
    for (const std::string& s : Recorded(*env)) {
        EXPECT_EQ(std::string::npos, s.find("(3,")) << s;
        EXPECT_EQ(std::string::npos, s.find("(4,")) << s;
    }
}

TEST_F(EnvInsTest, StartUpFileCheck) {
    AllWell();
    auto env = Widget();
    EXPECT_EQ(0, env->checkStartFiles()) << "a fresh installation";
    EXPECT_EQ(vort::test::ReadFileBytes(site_ / "keyclient/keyclientFileList.xml"),
              vort::test::ReadFileBytes(app_ / "files/keyclientFileList.xml"))
        << "kept byte for byte, so its signature still holds";
    EXPECT_EQ((Lines{"setIconFromQt(1,\"images/EnvIns/File-safe.png\");", "showDesFromQt(1,\"文件完整!\");"}), Recorded(*env));
    vort::test::WriteFileBytes(app_ / "a.dll", "changed");
    EXPECT_EQ(-1, env->checkStartFiles()) << "a changed file";
    // The text differs from the one of the full check by its missing exclamation mark, and no
    // button statement follows. Both are compared exactly, so the two messages cannot be merged
    // without this test noticing.
    EXPECT_EQ((Lines{"setIconFromQt(1,\"images/EnvIns/File-waring.png\");",
                     "showDesFromQt(1,\"文件不完整或非最新版本，请关闭并重新启动本软件\");"}),
              Recorded(*env))
        << "no repair button at start";
    // Restores the content the list was made for. From here on the installed files are right, and
    // each failure comes from the list or its signature.
    vort::test::WriteFileBytes(app_ / "a.dll", "aaa");
    const struct {
        std::function<void()> serve;
        const char* why;
    } failures[] = {
        {[&] { server_->Script("/keyclient/keyclientFileList.xml", {404}); }, "no reply"},
        {[&] { PutSite("keyclient/keyclientFileList.xml", ""); }, "an empty reply"},
        {[&] {
             // Puts the good list back that the case before replaced by an empty one. The
             // signature written next is the publisher's own but covers another text.
             ClientFiles();
             PutSite("keyclient/keyclientFileList.xml.p7s",
                     keyclient_test::SignAs("<Files count=\"0\"></Files>", keyclient_test::PublisherEntity()));
         },
         "a signature over other bytes"},
        {[&] {
             // The list restored by the case before is still served, so this signature covers the
             // right bytes and fails only because of who signed them.
             PutSite("keyclient/keyclientFileList.xml.p7s",
                     keyclient_test::SignAs(vort::test::ReadFileBytes(site_ / "keyclient/keyclientFileList.xml"),
                                            vort::test::TestPki::Get().enc));
         },
         "signed by someone else"},
    };
    for (const auto& f : failures) {
        f.serve();
        EXPECT_EQ(-1, env->checkStartFiles()) << f.why;
        // The first call of this test kept a good copy. A failed check must remove that copy
        // together with its signature, so later steps cannot work from a list that was not
        // confirmed this time.
        EXPECT_FALSE(fs::exists(app_ / "files/keyclientFileList.xml")) << f.why;
        EXPECT_FALSE(fs::exists(app_ / "files/keyclientFileList.xml.p7s")) << f.why;
        Recorded(*env);
    }
}

TEST_F(EnvInsTest, RepairRequestsReachTheHooks) {
    std::vector<int> repairs;
    keyclient::EnvironmentParts parts;
    parts.repair = [&](int item) { repairs.push_back(item); };
    auto env = Widget(parts);
    // Numbers below, above and between the repairable items are mixed in before the valid ones, so
    // the recorded order also shows that a rejected number does not disturb those after it.
    for (int index : {0, 6, -1, 1, 2, 3, 4, 5}) env->onRepair(index);
    EXPECT_EQ((std::vector<int>{1, 3, 4, 5}), repairs) << "0, 6 and -1 do nothing; 2 only writes a trace";
    EXPECT_TRUE(Recorded(*env).empty());
    // Without hooks a request of no item does nothing at all.
    auto plain = Widget();
    // Only numbers that start no repair are used here, since without a hook 1, 3, 4 and 5 would
    // run the widget's own repairs.
    for (int index : {0, 2, 6}) plain->onRepair(index);
    EXPECT_TRUE(Recorded(*plain).empty());
}

// Item 4 runs "setup.exe" of the working folder only when the publisher signed it; item 5 asks the
// outside library, whose absence is a failure.
TEST_F(EnvInsTest, ControlAndRootRepairsWithoutHooks) {
    auto env = Widget();
    Recorded(*env);
    fs::copy_file(VORT_UPDSTUB, app_ / "setup.exe");
    // The program is there but has no signature beside it. The button is hidden and the hint shown
    // before the signature is checked, so the failure texts come after them.
    env->onRepair(4);
    EXPECT_EQ(Recorded(*env), (std::vector<std::string>{"showRepairFromQt(4,0);", "showDesFromQt(4,\"修复完成后，请重新检测！\");",
                                                        "setIconFromQt(4,\"images/EnvIns/ocx-waring.png\");",
                                                        "showDesFromQt(4,\"控件修复失败!\");"}));
    const std::string stub = vort::test::ReadFileBytes(app_ / "setup.exe");
    // The signature is made over the program's own bytes as they lie in the folder, which is what
    // the widget compares before it starts anything.
    vort::test::WriteFileBytes(app_ / "setup.exe.p7s", keyclient_test::SignAs(stub, keyclient_test::PublisherEntity()));
    env->onRepair(4);
    const fs::path runs = root() / "stub-runs.log";
    EXPECT_TRUE(WaitUntil([&] { return RunRecorded(runs); }));
    // Exactly one line is expected: a run started by the unsigned attempt above would have left a
    // second one.
    EXPECT_EQ(vort::test::ReadFileBytes(runs), "setup.exe\n");
    Recorded(*env);

    env->onRepair(5);
    EXPECT_EQ(Recorded(*env), (std::vector<std::string>{"setIconFromQt(5,\"images/EnvIns/Cert-waring.png\");",
                                                        "showDesFromQt(5,\"根证书安装异常\");"}))
        << "no VORTRootCerts.dll";
    Root(true);
    vort::test::WriteFileBytes(root() / "devices/VORTRootCerts.txt", "fix=0\n");
    env->onRepair(5);
    // On success the button is hidden as the last step; after the failure above no button
    // statement was written at all.
    EXPECT_EQ(Recorded(*env), (std::vector<std::string>{"setIconFromQt(5,\"images/EnvIns/Cert-safe.png\");",
                                                        "showDesFromQt(5,\"根证书安装完成\");", "showRepairFromQt(5,0);"}));
}

// Without hooks item 1 runs the client-file task of the queue: a downloader that cannot be
// started fails the task at once and gives the check back.
TEST_F(EnvInsTest, FileRepairRunsTheQueuesTaskAndFailsWhenTheDownloaderCannotStart) {
    auto env = Widget();
    Recorded(*env);
    env->onRepair(1);
    // The task has already ended when the call returns. A downloader that does not start sends no
    // status code, so the queue must finish the task itself or the check button would stay
    // disabled.
    EXPECT_FALSE(env->repairQueue().running());
    EXPECT_EQ(Recorded(*env), (std::vector<std::string>{
                                  "checkEnable(0);",
                                  "setIconFromQt(1,\"images/EnvIns/fileRepairing.gif\");",
                                  "showDesFromQt(1,\"下载客户端程序中!\");",
                                  "setIconFromQt(1,\"images/EnvIns/File-waring.png\");",
                                  "showDesFromQt(1,\"基本文件修复失败! 下载程序 updfetch.exe 无法启动\");",
                                  "checkEnable(1);",
                                  "showRepairFromQt(1,0);",
                              }));
    // A status code with nothing running changes nothing.
    env->OnUpdaterMsg(31026, 1);
    EXPECT_TRUE(Recorded(*env).empty());

    // The downloader in place: it gets the task's arguments one by one, the server's host inside.
    fs::copy_file(VORT_UPDSTUB, app_ / "updfetch.exe");
    env->onRepair(1);
    // The downloader has been started but has not reported back, so the task stays open until a
    // status code arrives.
    EXPECT_EQ(env->repairQueue().runningTask(), 1);
    const fs::path runs = root() / "stub-runs.log";
    EXPECT_TRUE(WaitUntil([&] { return RunRecorded(runs); }));
    const std::string server = "http://127.0.0.1:" + std::to_string(port_);
    // The whole line is compared, program name included, so a change in the order of the arguments
    // or in the way the addresses are built fails here.
    EXPECT_EQ(vort::test::ReadFileBytes(runs), "updfetch.exe -nvort -w" + server + "/keyclient/keyclientFileList.xml -b" +
                                                   server + "/keyclient/ -tfiles/keyclientFileList.xml -fupdate/vortmain.xml\n");
    // The same code that was ignored with an idle queue now ends the running task.
    env->OnUpdaterMsg(31026, 1);
    EXPECT_FALSE(env->repairQueue().running());
}

// Takes the URLs the widget opens in the default browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> urls;
public slots:
    // QDesktopServices finds this slot by the name "open" given as text, so renaming it would only
    // fail at run time. The full encoding keeps "%20" and "%3F" visible; a decoded form would hide
    // whether the widget escaped them. The meta-object code comes from the .moc include at the
    // end.
    void open(const QUrl& url) { urls.push_back(url.toString(QUrl::FullyEncoded).toStdString()); }
};

// Item 3 opens the authority's driver download page with the key's setup program.
TEST_F(EnvInsTest, DriverRepairOpensTheDownloadPage) {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("http", &catcher, "open");
    // The full check stops at item 1 when the client files fail, so they have to be right for item
    // 3 to be reached and the setup name to be kept.
    ClientFiles();
    Key(true, false, "vort setup?.exe");
    auto env = Widget();
    // No check has run yet, so the widget knows no setup name and opens the folder page without
    // one.
    env->onRepair(3);
    env->onCheck();  // the driver check keeps the key's SETUPNAME
    EXPECT_TRUE(env->repairOffered(3));
    Recorded(*env);
    env->onRepair(3);
    // The handler must be taken back before the catcher leaves its scope, or a later open would go
    // to a destroyed object.
    QDesktopServices::unsetUrlHandler("http");
    EXPECT_EQ(Recorded(*env), (std::vector<std::string>{"showRepairFromQt(3,0);", "showDesFromQt(3,\"修复完成后，请重新检测！\");"}));
    EXPECT_FALSE(env->repairOffered(3));
    const std::string page = "http://127.0.0.1:" + std::to_string(port_) + "/download/EXEdownload/";
    // The name "vort setup?.exe" has to arrive as "vort%20setup%3F.exe". Left as it is, the
    // question mark would start the query and cut the file name short at "vort setup".
    EXPECT_EQ(catcher.urls, (std::vector<std::string>{page, page + "vort%20setup%3F.exe"}))
        << "no key known: the page itself; the name as one path segment";
}

// The wait for an older driver's removal on its thread: ten texts on item 3, one a step, then the
// question; Yes goes on waiting, and once the uninstaller's file is gone the copier installs; No
// stops, deletes the downloaded driver and fails the task with 31026.
TEST_F(EnvInsTest, OlderDriverRemovalWaitsOnItsThread) {
    Key(true, true);
    fs::copy_file(VORT_UPDSTUB, app_ / "update.exe");
    auto env = Widget();
    env->isDriverDownloadCurrent();  // finds the key's record
    ASSERT_EQ(env->keyName(), "KeyA");
    // Ten steps pass before the question, so the short step keeps each round of waiting to a
    // fraction of a second.
    env->removalTickMs_ = 5;
    vort::test::WriteFileBytes(app_ / "UninstallDrivers.xml", "<Drivers><KeyA><Name>\xbb\xaa\xb4\xf3USBKey</Name></KeyA></Drivers>");
    // On a 64-bit system the uninstaller is looked for in SysWOW64, otherwise in the system
    // directory. The test needs both spellings of that path: the host's, to place and remove the
    // file, and the Windows one, which the uninstaller gets as its argument.
    const bool wow = GetOsBits() == 64;
    const fs::path uninstaller = fs::path(wow ? vort::WindowsDirectory() + "/SysWOW64" : vort::SystemDirectory()) / "GP_UNI_VORT.exe";
    const std::string windowsName = std::string("C:\\Windows\\") + (wow ? "SysWOW64" : "system32") + "\\GP_UNI_VORT.exe";
    const std::string entry = "<File><NAME>vortsetup.exe</NAME><PATH>Driver\\</PATH><HASH>0</HASH><ACTION>3</ACTION></File>";
    vort::BroadcastListener ear;
    ASSERT_TRUE(ear.ok());
    std::vector<std::string> texts;
    // The first text ends in one dot and the tenth in ten, because the prefix already has one and
    // i runs from 0 to 9.
    for (int i = 0; i < 10; ++i) texts.push_back("showDesFromQt(3,\"卸载驱动中." + std::string(i, '.') + "\");");

    for (bool goOn : {false, true}) {
        SCOPED_TRACE(goOn ? "Yes, then the file is gone" : "No");
        fs::remove(root() / "stub-runs.log");
        fs::create_directories(uninstaller.parent_path());
        // Both passes set up all files again: the first leaves the uninstaller in place but loses
        // the downloaded driver, and overwriting lets the second start from the same state.
        fs::copy_file(VORT_UPDSTUB, uninstaller, fs::copy_options::overwrite_existing);
        vort::test::WriteFileBytes(app_ / "update/vortdriver.xml", "<Files>" + entry + "</Files>");
        vort::test::WriteFileBytes(app_ / "Update/vort/Driver_vortsetup.exe.tmp", "driver");
        vort::test::WriteFileBytes(app_ / "Update/vort/Driver_vortsetup.exe.tmp.p7s", "signature");
        vort::ui::ScriptedUiScope ui;
        ui.Answer([&](const vort::ui::DialogRequest&) {
            // The file vanishes only after the ten steps have passed and the question is up. The
            // wait therefore cannot end early, and the second round is certain to take place.
            if (goOn) fs::remove(uninstaller);  // the uninstaller ends while the user is asked
            return vort::ui::DialogAnswer::Button(goOn ? IDYES : IDNO);
        });
        Recorded(*env);
        env->removeOldDriver();
        ASSERT_NE(env->removalWait(), nullptr);
        EXPECT_TRUE(WaitUntil([&] { return env->removalWait()->isFinished(); }));
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].caption, "waring");
        EXPECT_EQ(ui.Shown()[0].text, "检测到缷载没有完!点击\"yes\"继续等待，点击\"no\"取消等待");
        std::vector<std::string> expected = texts;
        std::vector<WPARAM> codes;
        vort::BroadcastMessage m;
        // Collects updater codes until the channel stays quiet for a while. That lets the test
        // also prove that no code was sent when the user said Yes.
        while (ear.Receive(m, 300))
            if (m.message == vort::update::UpdaterMessage()) codes.push_back(m.wParam);
        const std::string uninstallerRun = uninstaller.string() + " " + windowsName;
        if (!goOn) {
            expected.push_back("showDesFromQt(3,\"更新驱动过程中断,建议重启KestraMirelon客户端后再次尝试!\");");
            EXPECT_EQ(Recorded(*env), expected);
            EXPECT_EQ(codes, (std::vector<WPARAM>{WM_UPDATER_VORT_FAIL}));
            EXPECT_FALSE(fs::exists(app_ / "Update/vort/Driver_vortsetup.exe.tmp")) << "the downloaded driver deleted";
            EXPECT_FALSE(fs::exists(app_ / "Update/vort/Driver_vortsetup.exe.tmp.p7s"));
            // Only the uninstaller has run: after a No the copier must not start, as its driver
            // files are deleted.
            EXPECT_EQ(vort::test::ReadFileBytes(root() / "stub-runs.log"), uninstallerRun + "\n");
            continue;
        }
        // The dots go on from 11 to 20 instead of starting over. The file is already gone when the
        // second round begins, yet all ten texts appear, so the check for the end comes after a
        // round and not at each step.
        for (int i = 10; i < 20; ++i) expected.push_back("showDesFromQt(3,\"卸载驱动中." + std::string(i, '.') + "\");");
        expected.push_back("showDesFromQt(3,\"开始安装...\");");
        EXPECT_EQ(Recorded(*env), expected);
        EXPECT_TRUE(codes.empty());
        // The log already holds the uninstaller's complete line, so a wait for any finished line
        // would return too early. The copier's name is searched for instead.
        EXPECT_TRUE(WaitUntil([&] { return vort::test::ReadFileBytes(root() / "stub-runs.log").find("update.exe") != std::string::npos; }));
        EXPECT_EQ(vort::test::ReadFileBytes(root() / "stub-runs.log"),
                  uninstallerRun + "\n./update.exe -nvort -wupdate/vortdriver.xml -ssilent\n");
    }
}

// A registry record's uninstall string starts with its own arguments, and the wait ends once the
// driver's uninstall key is gone; with no matching record the new driver is installed at once.
TEST_F(EnvInsTest, OlderDriverFromTheRegistryAndWithoutARecord) {
    Key(true, true);
    fs::copy_file(VORT_UPDSTUB, app_ / "update.exe");
    fs::copy_file(VORT_UPDSTUB, app_ / "uninst.exe");
    auto env = Widget();
    env->isDriverDownloadCurrent();
    env->removalTickMs_ = 5;
    vort::test::WriteFileBytes(app_ / "UninstallDrivers.xml",
                               "<Drivers><KeyA><Name>KeyA</Name><ProviderPath>{KEYA}</ProviderPath>"
                               "<DisplayName>KeyA driver</DisplayName></KeyA></Drivers>");
    // The ProviderPath of the record is the name of the driver's subkey, and the branch above it
    // depends on the system's bits. DisplayName below has to agree with the record as well for the
    // driver to be found.
    const std::string key = keyclient::UninstallKeyOf(GetOsBits()) + "{KEYA}";
    // The quotes group and then disappear: the program's path stays whole, "/mode=a b" becomes one
    // argument with a blank inside, and /v"/qn" becomes /v/qn.
    const std::string command = "\"" + (app_ / "uninst.exe").string() + "\" /S \"/mode=a b\" /v\"/qn\"";
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr));
    // The size counts the terminator: "KeyA driver" has 11 characters, so 12 bytes are stored.
    RegSetValueExA(h, "DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>("KeyA driver"), 12);
    RegSetValueExA(h, "UninstallString", 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>(command.size() + 1));
    RegCloseKey(h);
    vort::ui::ScriptedUiScope ui;
    ui.Answer([&](const vort::ui::DialogRequest&) {
        // Deleting the key stands for the end of the uninstaller. In this variant the wait looks
        // at the registry and not at a program file, so uninst.exe can stay where it is.
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, key.c_str());  // the uninstaller removed the driver meanwhile
        return vort::ui::DialogAnswer::Button(IDYES);
    });
    const fs::path runs = root() / "stub-runs.log";
    env->removeOldDriver();
    ASSERT_NE(env->removalWait(), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return env->removalWait()->isFinished(); }));
    EXPECT_EQ(ui.Shown().size(), 1u);
    // Tells this end apart from the user's No and from a wait that was stopped, as all three leave
    // the thread finished.
    EXPECT_EQ(env->removalWait()->end(), keyclient::OldDriverWait::End::Removed);
    EXPECT_TRUE(WaitUntil([&] { return vort::test::ReadFileBytes(runs).find("update.exe") != std::string::npos; }));
    EXPECT_EQ(vort::test::ReadFileBytes(runs), (app_ / "uninst.exe").string() + " /S /mode=a b /v/qn\n" +
                                                   "./update.exe -nvort -wupdate/vortdriver.xml -ssilent\n");

    // The record's key is gone now: nothing to wait for, the copier runs at once.
    fs::remove(runs);
    // The driver's record in the XML file is still there, but it no longer matches anything in the
    // registry. So no uninstaller line may appear in the fresh log, only the copier's.
    env->removeOldDriver();
    EXPECT_TRUE(WaitUntil([&] { return RunRecorded(runs); }));
    EXPECT_EQ(vort::test::ReadFileBytes(runs), "./update.exe -nvort -wupdate/vortdriver.xml -ssilent\n");
    EXPECT_EQ(ui.Shown().size(), 1u) << "no question";
}

// A widget that goes away while its wait shows a text or sleeps stops the wait and does not hang.
TEST_F(EnvInsTest, OlderDriverWaitEndsWithItsWidget) {
    Key(true, true);
    const fs::path uninstaller = fs::path(GetOsBits() == 64 ? vort::WindowsDirectory() + "/SysWOW64" : vort::SystemDirectory()) /
                                 "GP_UNI_VORT.exe";
    fs::create_directories(uninstaller.parent_path());
    // The uninstaller's file stays for the whole test, so the wait has no reason of its own to
    // report the driver as removed.
    fs::copy_file(VORT_UPDSTUB, uninstaller, fs::copy_options::overwrite_existing);
    vort::BroadcastListener ear;
    ASSERT_TRUE(ear.ok());
    // With 0 the widget is destroyed while texts follow each other without a pause; with 60000 it
    // is destroyed in the middle of a step that would last a minute if nothing woke the thread.
    for (int stepMs : {0, 60000}) {
        auto env = Widget();
        env->isDriverDownloadCurrent();
        env->removalTickMs_ = stepMs;
        vort::test::WriteFileBytes(app_ / "UninstallDrivers.xml", "<Drivers><KeyA><Name>\xbb\xaa\xb4\xf3USBKey</Name></KeyA></Drivers>");
        env->removeOldDriver();
        ASSERT_NE(env->removalWait(), nullptr);
        if (stepMs != 0) QTest::qWait(100);  // the first text shown, the step begun
        env.reset();
        vort::BroadcastMessage m;
        std::vector<WPARAM> codes;
        while (ear.Receive(m, 200))
            if (m.message == vort::update::UpdaterMessage()) codes.push_back(m.wParam);
        // A failure code sent from here would reach other listeners and end a task that nobody
        // cancelled, so going away with the widget has to stay silent.
        EXPECT_TRUE(codes.empty()) << "stopped, not failed: " << stepMs;
    }
}

// The page itself calls the widget; texts reach it as one intact string.
TEST_F(EnvInsTest, PageCallsAndIntactTexts) {
    AllWell();
    auto env = Widget();
    QWebFrame* frame = env->webView()->page()->mainFrame();
    frame->evaluateJavaScript("EnvInsObject.onCheck();");
    // The same 11 statements as for a call from C++, so the object offered to the page leads into
    // the same check.
    EXPECT_EQ(11u, Recorded(*env).size());
    const QString setupName = QString::fromUtf8("setup\"名\\x.exe");
    // If the text were not escaped, the embedded script would add an "injected" entry of its own
    // and the count below would be 3 instead of 2. The quotes, the backslash and the line end
    // would each break the string literal in another way.
    const QString tricky = "</script><script>recorded.push(['injected']);</script>\r\n" + setupName + "'";
    env->runStatement(keyclient::ShowDesStatement(3, tricky));
    QMetaObject::invokeMethod(env.get(), "lblsettext", Q_ARG(QString, setupName));
    // Reads the page's own array and not the statements rebuilt from it, so the texts are compared
    // as the script received them. Each entry holds the function's name, the item and the text, in
    // that order.
    const QString json = frame->evaluateJavaScript("JSON.stringify(recorded)").toString();
    const QJsonArray calls = QJsonDocument::fromJson(json.toUtf8()).array();
    ASSERT_EQ(2, calls.size()) << json.toStdString();
    EXPECT_EQ(tricky, calls[0].toArray()[2].toString());
    EXPECT_EQ(setupName, calls[1].toArray()[2].toString());
    EXPECT_EQ(3, calls[1].toArray()[1].toInt()) << "lblsettext writes item 3's description";
}

TEST_F(EnvInsTest, MessageBoxAnswersWithQtButtons) {
    auto env = Widget();
    vort::ui::ScriptedUiScope ui;
    ui.AnswerButton(IDYES);
    // The answers are used up in the order given: Yes for the first box and No for the second.
    ui.AnswerButton(IDNO);
    int answer = 0;
    QMetaObject::invokeMethod(env.get(), "msgbox", Q_RETURN_ARG(int, answer), Q_ARG(QString, QString::fromUtf8("标题")),
                              Q_ARG(QString, QString::fromUtf8("正文")));
    // The page gets Qt's values, 16384 for Yes and 65536 for No, and not the platform's IDYES and
    // IDNO, so scripts that compare against Qt's buttons keep working.
    EXPECT_EQ(16384, answer);
    QMetaObject::invokeMethod(env.get(), "msgbox", Q_RETURN_ARG(int, answer), Q_ARG(QString, "t"), Q_ARG(QString, "x"));
    EXPECT_EQ(65536, answer);
    const auto shown = ui.Shown();
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ("标题", shown[0].caption);
    EXPECT_EQ("正文", shown[0].text);
    EXPECT_EQ(static_cast<uint32_t>(MB_YESNO | MB_ICONINFORMATION), shown[0].flags);
}

TEST_F(EnvInsTest, AdministratorThroughTheToken) {
    // Sets the registry value from which the platform's token takes its answer, so the test does
    // not depend on the rights of the account that runs it.
    auto seam = [](DWORD v) {
        HKEY h = nullptr;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Test", 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr);
        RegSetValueExA(h, "Admin", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        RegCloseKey(h);
    };
    seam(1);
    EXPECT_TRUE(EnvIns::isAdministrator());
    // The value still says administrator at this point, so the false comes from the token that
    // cannot be opened and not from the setting.
    EXPECT_FALSE(EnvIns::isAdministrator(nullptr)) << "a token that cannot be opened";
    seam(0);
    EXPECT_FALSE(EnvIns::isAdministrator());
}

// Under Xvfb: the window showing the environment page after a full check.
class KeyclientXvfbEnvIns : public EnvTest {};

TEST_F(KeyclientXvfbEnvIns, ScreenshotOfTheEnvironmentPage) {
    // The test needs a real display to grab from and is skipped where the variables do not
    // announce one, so an ordinary run does not fail for lack of a screen.
    if (std::getenv("VORT_TEST_XVFB") == nullptr || std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "runs in the CTest entry under xvfb-run";
    ClientFiles();
    Key(true, false);
    Controls(true);
    Root(true);
    Network(false);
    VORTPLF w(RecordingParts());
    keyclient::ShowMainWindow(w);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.on_toolbtn_clicked("envchk");
    // A loaded page is not enough: the checks write into its elements, so the wait lasts until the
    // element of the last item exists.
    ASSERT_TRUE(WaitUntil([&] {
        return w.envPage()->pageLoaded() &&
               !w.envPage()->webView()->page()->mainFrame()->documentElement().findFirst("#des5").isNull();
    }));
    w.envPage()->onCheck();
    // The key is plugged in without its driver, so item 3 must show the failure text. Reading it
    // from the document first separates a wrong text from a page that was not painted.
    EXPECT_EQ("驱动程序出错!",
              w.envPage()->webView()->page()->mainFrame()->documentElement().findFirst("#des3").toPlainText().toStdString());
    // The document changes at once but painting follows in the event loop, which has to run for a
    // while before the screen is grabbed.
    QTest::qWait(1000);
    const QImage image = w.windowHandle()->screen()->grabWindow(w.winId()).toImage();
    ASSERT_EQ(QSize(920, 580), image.size());
    const std::string png = (root() / "envins.png").string();
    ASSERT_TRUE(image.save(QString::fromStdString(png)));
    if (const char* keep = std::getenv("VORT_ENVINS_SCREENSHOT")) fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
    std::set<QRgb> page;
    // Every second pixel in both directions is enough: 205 rows of 460 samples, taken from the
    // band between y 40 and 450. An unpainted page would give hardly more than its background
    // colour, well under the 20 required.
    for (int y = 40; y < 450; y += 2)
        for (int x = 0; x < 920; x += 2) page.insert(image.pixel(x, y));
    EXPECT_GT(page.size(), 20u) << "the environment page is not painted";
}

}  // namespace

#include "EnvInsTest.moc"
