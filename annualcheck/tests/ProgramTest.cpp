// annualcheck as the user starts it: a child process in its installation folder with the test's
// machine root, its page loads reported through the test hook; start pages, USB arrival and
// removal, Exit, and under Xvfb a screenshot of its dialog.
#include <gtest/gtest.h>

#include <signal.h>

#include <QImage>

#include <mutex>
#include <set>
#include <thread>

#include "AnnualcheckTestUtil.h"
#include "testsupport/Processes.h"
#include "testsupport/RemoteOpServer.h"
#include "vort/device/PresentDevices.h"

// Qt's platform plug-ins, QtWebKit and fontconfig keep their screens and caches for the life of
// the process, which the leak checker reports at exit; they are theirs, not the tool's.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this function up by its C name, hence extern "C". Each "leak:" line
    // drops the reports whose stack has a matching library in it, even if the call into that
    // library came from the tool's code.
    return "leak:libqoffscreen.so\nleak:libqxcb.so\nleak:libQt5XcbQpa.so\nleak:libQt5Gui.so\nleak:libQt5Core.so\n"
           "leak:libQt5WebKit.so\nleak:libfontconfig.so\nleak:libdbus-1.so\n";
}

using namespace annualcheck_test;

namespace {

// The test steers the child through its environment, the device list file and the scripted server,
// and learns what it did from the report file. All programs started in one test write to the same
// report.
class ProgramTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Start());
        ASSERT_NO_FATAL_FAILURE(install_.Enter(root(), server_.Base()));
        report_ = (root() / "report.txt").string();
        // Written before any Start, so a program finds this device at its first look unless the
        // test replaces the list beforehand.
        Devices("USB\\VID_1677&PID_0001\n");
    }
    void TearDown() override {
        // The programs are dealt with first, while the server and the folder they run in still
        // exist.
        for (pid_t p : started_) vort::test::WaitProgram(p, 100);
        server_.Stop();
        install_.Leave();
    }
    // Replaces the whole list. A device arrives when the list is written with its line added and
    // leaves when it is written without it.
    static void Devices(const std::string& list) { vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(), list); }

    pid_t Start(std::map<std::string, std::string> env = {}) {
        env["VORT_TEST_ANNUALCHECK_REPORT"] = report_;
        // A platform chosen by the caller wins. Otherwise the program runs offscreen unless
        // VORT_TEST_XVFB is set, in which case Qt picks its usual platform.
        if (!env.count("QT_QPA_PLATFORM") && std::getenv("VORT_TEST_XVFB") == nullptr) env["QT_QPA_PLATFORM"] = "offscreen";
        const pid_t pid = vort::test::StartProgram({(install_.path() / "annualcheck.exe").string()}, install_.path().string(), env);
        // Only a started program is remembered, so TearDown never waits on the result of a failed
        // start.
        if (pid > 0) started_.push_back(pid);
        return pid;
    }
    std::string Report() const {
        std::error_code ec;
        // Before the program has written its first line there is no file; this counts as an empty
        // report, so callers can poll from the beginning.
        return fs::exists(report_, ec) ? vort::test::ReadFileBytes(report_) : std::string();
    }
    bool Reported(const std::string& line, int timeoutMs = 60000) const {
        for (int waited = 0; waited < timeoutMs; waited += 100) {
            // The line break is part of the search, so a line still being written does not match.
            // The whole report is searched each time, so a line that appeared earlier matches at
            // once and a repetition cannot be awaited.
            if (Report().find(line + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    vort::test::RemoteOpServer server_;
    Installation install_;
    std::string report_;
    std::vector<pid_t> started_;
};

TEST_F(ProgramTest, StartPageDialogAndDeviceEvents) {
    ASSERT_GT(Start(), 0);
    ASSERT_TRUE(Reported("dialog\tVORT在线年检-V0.100.2\t798x510")) << Report();
    // Position 0 means the start page was the very first thing reported, ahead of the dialog line
    // awaited above.
    EXPECT_EQ(0u, Report().find("load\tannualcheck\\p1-2.html\n")) << Report();
    EXPECT_EQ(2u, server_.RequestsFor("queryAnnualVersion").size()) << "the script object and the dialog each ask";
    // A USB device arrives, then leaves.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Each change is awaited in the report before the next is written; otherwise the second write
    // could replace the list before the program had seen the first.
    Devices("USB\\VID_1677&PID_0001\nUSB\\VID_0001&PID_0002\n");
    EXPECT_TRUE(Reported("load\tres\\p1-2.html")) << Report();
    // The device from the start is still listed, yet p1.html is expected: the removal alone
    // decides the page.
    Devices("USB\\VID_1677&PID_0001\n");
    EXPECT_TRUE(Reported("load\tres\\p1.html")) << Report();
}

TEST_F(ProgramTest, UnreadableDeviceListStartsOnTheFirstPage) {
    // Replaces the list from SetUp before the program starts, so its first look already fails and
    // p1.html is expected in place of p1-2.html.
    Devices("!unavailable\n");
    ASSERT_GT(Start(), 0);
    EXPECT_TRUE(Reported("load\tannualcheck\\p1.html")) << Report();
}

TEST_F(ProgramTest, UpgradeReplyShowsTheUpgradePage) {
    // Set before Start, since the program asks for its version while starting.
    server_.Script("queryAnnualVersion", R"({"clientver":"1001","url":"http://127.0.0.1/new"})");
    ASSERT_GT(Start(), 0);
    EXPECT_TRUE(Reported("load\tannualcheck\\signId13.html")) << Report();
}

TEST_F(ProgramTest, ExitEndsThisToolAndNotAnotherOfTheSameName) {
    const pid_t other = Start();
    ASSERT_GT(other, 0);
    // Waits until the first program is really up. This has to happen before the second one starts,
    // because both write the same line to the shared report.
    ASSERT_TRUE(Reported("load\tannualcheck\\p1-2.html")) << Report();
    const pid_t tool = Start({{"VORT_TEST_ANNUALCHECK_SCRIPT", "obj_web_view.Exit()"}});
    ASSERT_GT(tool, 0);
    EXPECT_EQ(0, vort::test::WaitProgram(tool, 60000)) << "Exit ends the tool through its event loop";
    // Signal 0 is not delivered; kill only tells whether the process exists.
    EXPECT_EQ(0, ::kill(other, 0)) << "the other program still runs";
}

TEST_F(ProgramTest, BoxesAreAnsweredThroughTheScriptFile) {
    // No key of the table: the key check asks for the key in a box.
    Devices("USB\\VID_0001&PID_0002\n");
    const std::string answers = (root() / "ui-answers.txt").string();
    // One answer for one box. The boxes shown are written beside this file under the added ending
    // ".shown".
    vort::test::WriteFileBytes(answers, "1\n");
    const pid_t tool = Start({{"VORT_UI_SCRIPT", answers},
                              {"VORT_TEST_ANNUALCHECK_SCRIPT", "obj_web_view.CheckedCard(); obj_web_view.Exit();"}});
    ASSERT_GT(tool, 0);
    EXPECT_EQ(0, vort::test::WaitProgram(tool, 60000));
    // Read only after the program has ended, so the record is complete. Comparing the whole
    // content also proves that no second box was shown.
    EXPECT_EQ("MessageBox\t提示\t请确认是否插入KEY?\n", vort::test::ReadFileBytes(answers + ".shown"));
}

// The whole inspection in the running tool against the loopback server: the key check finds the
// key's certificate, the user confirms, new key pairs and requests are made on the vendor token,
// the server issues the renewed certificate for the request it was sent, and the tool installs
// it and deletes the old one. (The key's CD-ROM image update is checked in-process, where the
// simulated CD-ROM lives.)
TEST_F(ProgramTest, WholeInspectionEndToEnd) {
    ASSERT_NO_FATAL_FAILURE(PrepareKeyMachine(root()));
    vort::test::PkiEntity old;
    ASSERT_NO_FATAL_FAILURE(InstallKeyCertificate(&old));
    const auto& ca = vort::test::AuthorityCa::Get();
    // The replies carry the inspection along by their codes: 1, 9 and 4 bring signId1.html,
    // signId9.html and signId4.html, and the finished installation ends on signId12.html.
    server_.Script("apply", R"({"application":[{"name":"网上申报"}],"price":100,
        "certificate":{"certList":[{"effectiveDate":"2026-01-01","expiryDate":"2027-01-01","certTheme":"某公司"}]}})");
    server_.Script("queryStatus", R"({"inspectSign":{"signId":"1"}})");
    server_.Script("applyCert", R"({"inspectSign":{"signId":"9","signMsg":"可以开始年检"}})");
    server_.Script("applyDownload", R"({"inspectSign":{"signId":"4"}})");
    // Guards the serial number, which the reply function writes while it serves a request and the
    // test body reads later.
    std::mutex lock;
    std::string issued;
    // This reply cannot be written in advance: the certificate must carry the public key the tool
    // has just made, which is known only from the p10Str field of its applyDownload request.
    server_.Answer("queryDownload", [&](const vort::test::RemoteOpServer::Logged&) {
        const auto sent = server_.RequestsFor("applyDownload");
        // Without an earlier request there is nothing to certify. The empty reply leaves the
        // serial number empty, and the test stops at the check for it below.
        if (sent.empty()) return vort::test::RemoteOpServer::Reply{""};
        const vort::test::PkiEntity renewed =
            vort::test::IssueForRequest(Unbase64(Field(sent[0].body, "p10Str")), "critical,digitalSignature", "renewed");
        std::lock_guard<std::mutex> g(lock);
        issued = SerialHex(renewed.der);
        // certSN is the serial number of the new certificate, which must be in the store at the
        // end; certificateSN names the old one, which must be gone.
        return vort::test::RemoteOpServer::Reply{
            R"({"downloadApply":{"keyLength":1024,"sessionKeyType":"SM4","signCertificate":")" + Base64(renewed.der) +
            R"(","certSN":")" + issued + R"(","certificateSN":"030201","encryptCertificate":")" + Base64(ca.both.der) +
            R"(","doubleSN":")" + SerialHex(ca.both.der) + R"(","doubleEncryptedSessionKey":"S0VZ","doubleEncryptedPrivateKey":"S0VZ"}})"};
    });
    const std::string answers = (root() / "ui-answers.txt").string();
    vort::test::WriteFileBytes(answers, "6\n");  // Yes to the confirmation
    // The calls follow the order in which a user would go through the pages. Exit comes last, so
    // the program ends by itself and its exit code can be checked.
    const pid_t tool = Start({{"VORT_UI_SCRIPT", answers},
                              {"VORT_TEST_ANNUALCHECK_SCRIPT",
                               "obj_web_view.CheckedCard(); obj_web_view.Yearlyinspection(); "
                               "obj_web_view.Startannualinspection(); obj_web_view.DownLoadCert(); obj_web_view.Exit();"}});
    ASSERT_GT(tool, 0);
    EXPECT_EQ(0, vort::test::WaitProgram(tool, 120000));
    std::vector<std::string> commands;
    for (const auto& r : server_.Requests()) commands.push_back(r.command);
    // An exact comparison, so a repeated, additional or reordered request fails. The two version
    // queries belong to the start-up.
    EXPECT_EQ((std::vector<std::string>{"queryAnnualVersion", "queryAnnualVersion", "apply", "queryStatus", "applyCert",
                                        "applyDownload", "queryDownload", "completeInstall"}),
              commands);
    const std::string report = Report();
    size_t at = 0;
    for (const char* page : {"load\tannualcheck\\p1-2.html", "load\tannualcheck\\signId1.html", "load\tannualcheck\\signId9.html",
                             "load\tannualcheck\\signId4.html", "load\tannualcheck\\signId12.html"}) {
        // Each search begins where the last page was found, which enforces the order but lets
        // other report lines lie between.
        at = report.find(page, at);
        EXPECT_NE(std::string::npos, at) << page << " in order in\n" << report;
        if (at == std::string::npos) break;
    }
    // Only the confirmation is recorded, so the key check found the key and asked nothing.
    EXPECT_EQ("MessageBox\t提示\t请确认是否对此KEY进行年检？\n", vort::test::ReadFileBytes(answers + ".shown"));
    std::lock_guard<std::mutex> g(lock);
    ASSERT_FALSE(issued.empty());
    EXPECT_TRUE(InMy(issued)) << "the renewed certificate is installed";
    EXPECT_FALSE(InMy("030201")) << "the old one is deleted";
    // The renewed certificate's key is on the token: it signs through its link.
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    PCCERT_CONTEXT c = nullptr;
    bool signs = false;
    // Each call frees the context passed in, so the loop runs to the end even after a match;
    // leaving early would mean freeing the context by hand.
    while ((c = CertEnumCertificatesInStore(my, c)) != nullptr) {
        std::vector<uint8_t> der(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        if (SerialHex(der) != issued) continue;
        HCRYPTPROV prov = 0;
        DWORD spec = 0;
        BOOL free = FALSE;
        // The silent flag makes the call fail instead of showing a window, which nobody here could
        // answer.
        signs = CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &prov, &spec, &free);
        // The provider may be released only if the call handed it over. After a failed call the
        // flag is still FALSE and nothing is released.
        if (free) CryptReleaseContext(prov, 0);
    }
    CertCloseStore(my, 0);
    EXPECT_TRUE(signs);
}

// Under Xvfb: the dialog as the X server shows it, its page painted.
TEST(AnnualcheckXvfb, ScreenshotOfTheDialogIsNotBlank) {
    if (std::getenv("VORT_TEST_XVFB") == nullptr || std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "runs in the CTest entry under xvfb-run";
    vort::test::ScopedMachineRoot root;
    vort::test::RemoteOpServer server;
    ASSERT_TRUE(server.Start());
    Installation install;
    ASSERT_NO_FATAL_FAILURE(install.Enter(root.path(), server.Base()));
    vort::test::WriteFileBytes(vort::device::SimulatedDeviceListPath(), "USB\\VID_1677&PID_0001\n");
    const std::string report = (root.path() / "report.txt").string(), png = (root.path() / "annualcheck.png").string();
    const pid_t pid = vort::test::StartProgram({(install.path() / "annualcheck.exe").string()}, install.path().string(),
                                               {{"VORT_TEST_ANNUALCHECK_REPORT", report}, {"VORT_TEST_ANNUALCHECK_GRAB", png}});
    ASSERT_GT(pid, 0);
    bool grabbed = false;
    for (int waited = 0; waited < 90000 && !grabbed; waited += 200) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::error_code ec;
        // The program is asked for its report line, not for the picture file, because that file
        // may exist before it is completely written.
        grabbed = fs::exists(report, ec) && vort::test::ReadFileBytes(report).find("grabbed\t1\n") != std::string::npos;
    }
    // The program and the installation are dealt with before the fatal checks, which would leave
    // the function early.
    vort::test::WaitProgram(pid, 100);
    install.Leave();
    ASSERT_TRUE(grabbed);
    const QImage image(QString::fromStdString(png));
    // An image that could not be read has size 0x0, so this also stops the test before any pixel
    // is taken.
    ASSERT_EQ(QSize(798, 510), image.size());
    if (const char* keep = std::getenv("VORT_ANNUALCHECK_SCREENSHOT"))
        fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
    // Every second pixel in both directions is enough: 399 by 255 samples, from which more than
    // ten colours must come.
    std::set<QRgb> seen;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) seen.insert(image.pixel(x, y));
    EXPECT_GT(seen.size(), 10u) << "the picture is blank";
    // One row near the top is looked at separately, since a painted body alone could satisfy the
    // count above. A single colour there means that nothing was drawn over the background.
    std::set<QRgb> head;
    for (int x = 0; x < 798; x += 2) head.insert(image.pixel(x, 20));
    EXPECT_GT(head.size(), 1u) << "the page's heading strip is not painted";
}

}  // namespace
