// certbrowser as a child process: start modes and the registry flag, settings and addresses,
// one copy at a time. The window itself is tested in BrowserDialogTest.
#include "keycd/tests/CertbrowserTest.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <windows.h>

#include <QImage>

#include <chrono>
#include <cstring>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

#include "testsupport/Processes.h"

// Qt's platform plug-ins, QtWebKit and fontconfig keep caches for the life of the process (the
// window tests of this program show pages), which the leak checker reports at exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libqoffscreen.so\nleak:libQt5Gui.so\nleak:libQt5Core.so\nleak:libQt5WebKit.so\nleak:libfontconfig.so\n";
}

namespace keycdtest {

namespace fs = std::filesystem;
using vort::test::ReadFileBytes;
using vort::test::WriteFileBytes;

std::string RegValue(const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\VortUsbKeyDrvWnd", 0, KEY_READ, &key) != 0) return "<no key>";
    char data[256] = {};
    DWORD size = sizeof data - 1;
    LSTATUS st = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    return st == 0 ? std::string(data) : "<none>";
}

void CertbrowserTest::SetUp() {
    app_ = root() / "drive_e" / "certbrowser";
    fs::create_directories(app_);
    report_ = (root() / "report.txt").string();
}

void CertbrowserTest::TearDown() {
    for (pid_t pid : started_) Stop(pid);
}

void CertbrowserTest::Install(const std::string& ini) {
    // A program that keeps files beside itself is copied, not linked. The copy replaces the one
    // before by a rename: a process forked by an earlier copy may still map that file, and writing
    // over it would then fail with ETXTBSY.
    fs::copy_file(VORT_CERTBROWSER, app_ / "certbrowser.new", fs::copy_options::overwrite_existing);
    fs::rename(app_ / "certbrowser.new", app_ / "certbrowser");
    fs::copy_file(fs::path(VORT_KEYCD_CDIMAGE) / "help.html", app_ / "help.html", fs::copy_options::overwrite_existing);
    if (!ini.empty()) WriteFileBytes(app_ / "certbrowser.ini", ini);
}

pid_t CertbrowserTest::Start(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
    std::vector<std::string> argv{(app_ / "certbrowser").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace("VORT_TEST_CERTBROWSER_REPORT", report_);
    env.emplace("VORT_UI_SCRIPT", (root() / "ui-script.txt").string());
    if (!std::getenv("VORT_TEST_XVFB")) env.emplace("QT_QPA_PLATFORM", "offscreen");
    pid_t pid = vort::test::StartProgram(argv, app_.string(), env);
    if (pid > 0) started_.push_back(pid);
    return pid;
}

int CertbrowserTest::Run(const std::vector<std::string>& args) {
    pid_t pid = Start(args);
    int code = vort::test::WaitProgram(pid, 30000);
    std::erase(started_, pid);
    return code;
}

std::vector<std::string> CertbrowserTest::ReportLines() const {
    std::vector<std::string> lines;
    if (!fs::exists(report_)) return lines;
    // Only whole lines: a long line may be read while the program is still writing it.
    const std::string text = ReadFileBytes(report_);
    std::istringstream in(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string CertbrowserTest::WaitFor(const std::string& what, int timeoutMs) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        for (const std::string& line : ReportLines())
            if (line.rfind(what, 0) == 0) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return std::string();
}

Shown CertbrowserTest::WaitShown(int timeoutMs) const {
    Shown s;
    std::string line = WaitFor("shown\t", timeoutMs);
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string part; std::getline(in, part, '\t');) f.push_back(part);
    if (f.size() < 6) return s;
    s.title = f[1];
    s.size = f[2];
    s.requested = f[3];
    s.address = f[4];
    s.checked = f[5] == "1";
    return s;
}

void CertbrowserTest::Stop(pid_t pid) {
    kill(pid, SIGTERM);
    vort::test::WaitProgram(pid, 10000);
    std::erase(started_, pid);
}

namespace {

const std::string kIni =
    "[VortWebConfig]\r\nAppName=Vort \xD6\xA4\xCA\xE9\xD6\xFA\xCA\xD6\r\nAppVersion=2.0.1.0\r\nWndWidth=700\r\n"
    "WndHeight=400\r\n";  // AppName "Vort 证书助手" in GBK

void SetFlag(const char* value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\VortUsbKeyDrvWnd", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr), 0);
    RegSetValueExA(key, "RegFlag", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), static_cast<DWORD>(strlen(value) + 1));
    RegCloseKey(key);
}

}  // namespace

TEST_F(CertbrowserTest, CheckRegEndsWithoutAWindowOnceTheUserSaidSo) {
    Install(kIni);
    for (const char* option : {"-checkReg", "-CHECKREG"}) {
        SCOPED_TRACE(option);
        SetFlag("1");
        EXPECT_EQ(Run({option}), 0);
        EXPECT_TRUE(ReportLines().empty());
    }
    for (const char* flag : {"0", ""}) {
        SCOPED_TRACE(std::string("RegFlag ") + flag);
        fs::remove(report_);
        if (*flag != 0) SetFlag(flag);
        else RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\VortUsbKeyDrvWnd");
        pid_t pid = Start({"-checkReg"});
        Shown s = WaitShown();
        EXPECT_EQ(s.title, "Vort 证书助手 v2.0.1.0");
        EXPECT_FALSE(s.checked);
        Stop(pid);
    }
}

TEST_F(CertbrowserTest, UnRegForgetsTheChoice) {
    Install(kIni);
    SetFlag("1");
    EXPECT_EQ(Run({"-unReg"}), 0);
    EXPECT_EQ(RegValue("RegFlag"), "<no key>");
    EXPECT_TRUE(ReportLines().empty());
    EXPECT_EQ(Run({"-UNREG"}), 0);  // nothing there: still ends quietly
    // Three arguments are ignored: the window opens with the configured page.
    SetFlag("1");
    pid_t pid = Start({"-unReg", "-checkReg", "x.html"});
    Shown s = WaitShown();
    EXPECT_EQ(s.address, "about:blank");
    EXPECT_TRUE(s.checked);
    EXPECT_EQ(RegValue("RegFlag"), "1");
    Stop(pid);
}

TEST_F(CertbrowserTest, SettingsAndAddresses) {
    const std::string helpUrl = "file://" + (app_ / "help.html").string();
    struct {
        std::string ini;  // empty: no settings file
        std::vector<std::string> args;
        std::string address, requested, title;
        const char* why;
    } cases[] = {
        {kIni + "VortWebPage=other.html\r\n", {"help.html"}, helpUrl, "700x431", "Vort 证书助手 v2.0.1.0",
         "the help page of the program folder, width x (height + 31)"},
        {"[VortWebConfig]\r\nWndWidth=0\r\n", {}, "about:blank", "800x631", "VivevuVA-浏览器 v1.0.0.0",
         "WndWidth 0 keeps 800; no address"},
        {"", {"help.html"}, helpUrl, "800x631", "VivevuVA-浏览器 v1.0.0.0", "no settings file: the address is shown"},
        {"", {"https://ca.example/x"}, "https://ca.example/x", "800x631", "VivevuVA-浏览器 v1.0.0.0", "https"},
        {"", {"C:\\help\\a.html"}, "file://" + (root() / "drive_c/help/a.html").string(), "800x631",
         "VivevuVA-浏览器 v1.0.0.0", "a drive path"},
        {"[VortWebConfig]\r\nWndWidth=abc\r\nWndHeight=9", {}, "about:blank", "800x40", "VivevuVA-浏览器 v1.0.0.0",
         "non-numeric, cut in the middle of a line"},
        {"", {std::string(4000, 'a')}, "file://" + (app_ / std::string(4000, 'a')).string(), "800x631",
         "VivevuVA-浏览器 v1.0.0.0", "an address of 4,000 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove(app_ / "certbrowser.ini");
        fs::remove(report_);
        Install(c.ini);
        pid_t pid = Start(c.args);
        Shown s = WaitShown();
        EXPECT_EQ(s.address, c.address);
        EXPECT_EQ(s.requested, c.requested);
        EXPECT_EQ(s.title, c.title);
        // The offscreen screen is 800 x 600: the height is kept to 574, the smallest size is 640 x 360.
        int w = 0, h = 0;
        sscanf(s.size.c_str(), "%dx%d", &w, &h);
        EXPECT_GE(w, 640);
        EXPECT_GE(h, 360);
        EXPECT_LE(h, 574);
        Stop(pid);
    }
}

TEST_F(CertbrowserTest, ASecondStartBringsTheFirstForward) {
    // The settings give another application name: the title is no way to find the first copy.
    Install(kIni);
    pid_t first = Start({});
    ASSERT_FALSE(WaitShown().title.empty());
    EXPECT_EQ(Run({"help.html"}), 0);
    EXPECT_EQ(WaitFor("raised", 10000), "raised");
    int shown = 0;
    for (const std::string& line : ReportLines()) shown += line.rfind("shown\t", 0) == 0;
    EXPECT_EQ(shown, 1);  // no second window

    // A copy that was killed leaves its lock behind; the next start is not blocked by it.
    kill(first, SIGKILL);
    vort::test::WaitProgram(first, 10000);
    std::erase(started_, first);
    fs::remove(report_);
    pid_t next = Start({});
    EXPECT_FALSE(WaitShown().title.empty());
    Stop(next);
}

// Under a real X server (the CTest entry runs this program inside xvfb-run with the xcb
// platform): the window as the screen shows it is not blank, at 800 x 631 without a settings file.
class CertbrowserXvfb : public CertbrowserTest {};

TEST_F(CertbrowserXvfb, ScreenshotOfTheWindowIsNotBlank) {
    if (std::getenv("VORT_TEST_XVFB") == nullptr || std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "runs in the CTest entry under xvfb-run";
    Install("");
    const std::string png = (root() / "certbrowser.png").string();
    pid_t pid = Start({"help.html"}, {{"VORT_TEST_CERTBROWSER_GRAB", png}, {"QT_QPA_PLATFORM", "xcb"}});
    Shown s = WaitShown();
    EXPECT_EQ(s.size, "800x631");
    EXPECT_EQ(s.address, "file://" + (app_ / "help.html").string());
    ASSERT_EQ(WaitFor("grabbed", 30000), "grabbed\t1");
    QImage image(QString::fromStdString(png));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 800);
    EXPECT_EQ(image.height(), 631);
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 20u) << "the picture is blank";
    if (const char* keep = std::getenv("VORT_KEYCD_SCREENSHOT")) fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
    Stop(pid);
}

}  // namespace keycdtest
