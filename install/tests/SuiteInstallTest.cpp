// The installation: `cmake --install` of this build into a folder that is then moved elsewhere;
// its ELF files name nothing of the build, every program starts from the moved folder with no
// library of the build in its process, every control registers from there; the installation
// step's registrations, settings and desktop entries (checked by desktop-file-validate) and
// their removal; the key CD image's certbrowser started from a copy of the image's contents.
#include <windows.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "testsupport/Processes.h"
#include "InstalledPrograms.h"

namespace {

namespace fs = std::filesystem;
using namespace installtest;
using vort::test::ReadFileBytes;
using vort::test::WriteFileBytes;

class SuiteInstallTest : public vort::test::MachineRootTest {
protected:
    // Installs this build into a fresh folder and moves the folder elsewhere; inst_ is where it is now.
    void InstallAndMove() {
        const fs::path first = root() / "first";
        Ran r = RunCaptured({"cmake", "--install", VORT_BINARY_DIR, "--prefix", first.string(), "--strip"}, root(), {},
                            300000);
        ASSERT_EQ(r.code, 0) << r.out;
        inst_ = root() / "elsewhere" / "Program Files" / "Vort";
        fs::create_directories(inst_.parent_path());
        fs::rename(first, inst_);
    }
    fs::path inst_;
};

TEST_F(SuiteInstallTest, MovedInstallationStartsEveryProgramAndRegistersEveryControl) {
    ASSERT_NO_FATAL_FAILURE(InstallAndMove());
    // The layout the update chain and the programs expect.
    for (const char* f : {"keyclient.exe", "update.exe", "updfetch.exe", "starter.exe", "annualcheck.exe", "certadmin.exe",
                          "certfetch.exe", "taxkeytool.exe", "certpurge.exe", "vortpage", "regsvr32.exe", "reg.exe",
                          "keyctl.dll", "cryptoctl.ocx", "pfxctl.dll", "isoupdate.dll", "libenrolhost.so", "libvort_ui.so",
                          "libvort_com.so", "libkeyclientcheck.so", "libtokenapi.so", "libcertpurge.so", "vortsetup", "vort.png",
                          "Res/ClientInfoWeb/propaganda.html", "Res/ClientInfoWeb/EnvIns.html", "annualcheck/p1.html",
                          "res/p1.html", "cdimage/certbrowser.exe", "cdimage/certbrowser.ini", "cdimage/autorun.inf"})
        EXPECT_TRUE(fs::exists(inst_ / f)) << f;
    EXPECT_TRUE(fs::is_directory(inst_ / "data"));
    EXPECT_TRUE(fs::is_directory(inst_ / "annualcheck"));

    // No installed ELF file names the build: its runpath is "$ORIGIN" where it has one.
    const std::vector<fs::path> elves = ElfFiles(inst_);
    EXPECT_GE(elves.size(), 30u);
    for (const fs::path& elf : elves) {
        Ran r = RunCaptured({"readelf", "-d", elf.string()}, root());
        ASSERT_EQ(r.code, 0) << elf;
        EXPECT_EQ(r.out.find(VORT_BINARY_DIR), std::string::npos) << elf << "\n" << r.out;
        EXPECT_EQ(r.out.find(VORT_SOURCE_DIR), std::string::npos) << elf;
        for (const char* kind : {"(RUNPATH)", "(RPATH)"}) {
            size_t at = r.out.find(kind);
            if (at == std::string::npos) continue;
            const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
            EXPECT_NE(line.find("[$ORIGIN]"), std::string::npos) << elf << ": " << line;
        }
    }

    // Every program starts from the moved folder: the windowed ones stay up, the others answer.
    const fs::path shots = root() / "shots";
    for (const char* p : {"update.exe", "updfetch.exe", "annualcheck.exe", "certadmin.exe", "certfetch.exe", "taxkeytool.exe",
                          "certpurge.exe"})
        ExpectStarts(inst_ / p, {}, {}, 0);
    ExpectStarts(inst_ / "regsvr32.exe", {"/s"}, {}, 1);  // no library named: its usage
    ExpectStarts(inst_ / "reg.exe", {"/?"}, {}, 0);
    // The client (and the launcher, which starts it) through its screenshot hook, which ends it.
    ExpectStarts(inst_ / "keyclient.exe", {}, {{"VORT_TEST_KEYCLIENT_GRAB", (shots / "client").string()}}, 0);
    ExpectStarts(inst_ / "starter.exe", {}, {{"VORT_TEST_KEYCLIENT_GRAB", (shots / "starter").string()}}, 0);
    Ran client = RunCaptured({(inst_ / "keyclient.exe").string()}, root(),
                             {{"QT_QPA_PLATFORM", "offscreen"}, {"LD_LIBRARY_PATH", ""},
                              {"VORT_TEST_KEYCLIENT_GRAB", (shots / "again").string()}});
    EXPECT_EQ(client.code, 0) << client.out;
    EXPECT_NE(ReadFileBytes(shots / "again" / "report.txt").find("grabbed\tenvins\t1\n"), std::string::npos);
    // The page host with its screenshot option.
    WriteFileBytes(root() / "page.html", "<html><head><title>t</title></head><body>page</body></html>");
    Ran page = RunCaptured({(inst_ / "vortpage").string(), "--screenshot", (shots / "page.png").string(),
                            "file://" + (root() / "page.html").string()},
                           root(), ProgramEnv());
    EXPECT_EQ(page.code, 0) << page.out;
    EXPECT_TRUE(fs::exists(shots / "page.png"));

    // Every control registers from the moved folder and names its file there.
    for (const char* c : {"keyctl.dll", "cryptoctl.ocx", "pfxctl.dll", "isoupdate.dll", "libenrolhost.so"}) {
        Ran r = RunCaptured({(inst_ / "regsvr32.exe").string(), "/s", (inst_ / c).string()}, root(), ProgramEnv());
        EXPECT_EQ(r.code, 0) << c << "\n" << r.out;
    }
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "PFXCTL.PfxctlCtrl.1\\CLSID", 0, KEY_READ, &k), ERROR_SUCCESS);
    char clsid[64] = {};
    DWORD size = sizeof clsid - 1;
    ASSERT_EQ(RegQueryValueExA(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(clsid), &size), ERROR_SUCCESS);
    RegCloseKey(k);
    const std::string server = std::string("CLSID\\") + clsid + "\\InprocServer32";
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, server.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
    char path[4096] = {};
    size = sizeof path - 1;
    ASSERT_EQ(RegQueryValueExA(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_NE(std::string(path).find((inst_ / "pfxctl.dll").string()), std::string::npos) << path;
}

bool HasKey(HKEY root, const char* path) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

TEST_F(SuiteInstallTest, SetupRegistersImportsAndWritesValidEntriesAndUninstallRemovesThem) {
    ASSERT_NO_FATAL_FAILURE(InstallAndMove());
    const fs::path home = root() / "home";
    const fs::path applications = home / ".local/share/applications";
    WriteFileBytes(root() / "deploy.reg",
                   "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vort\\WebControls]\r\n"
                   "\"AllowedOrigins\"=hex(7):68,00,74,00,74,00,70,00,73,00,3a,00,2f,00,2f,00,63,00,61,00,2e,00,65,00,\\\r\n"
                   "  78,00,2e,00,63,00,6e,00,00,00,00,00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vort\\certtools]\r\n"
                   "\"SealServiceHost\"=\"seal.ex.cn\"\r\n");
    std::map<std::string, std::string> env = ProgramEnv();
    env["HOME"] = home.string();
    env["XDG_DATA_HOME"] = "";
    Ran setup = RunCaptured({(inst_ / "vortsetup").string(), "--settings", (root() / "deploy.reg").string()}, root(), env);
    ASSERT_EQ(setup.code, 0) << setup.out;

    // The controls are registered, the settings imported, the tools linked into the system directory.
    for (const char* progId : {"PFXCTL.PfxctlCtrl.1", "CRYPTOCTL.cryptoctlCtrl.2", "PRYMVuruR.VuruR.1"})
        EXPECT_TRUE(HasKey(HKEY_CLASSES_ROOT, progId)) << progId;
    Ran origins = RunCaptured({(inst_ / "reg.exe").string(), "query", "HKLM\\SOFTWARE\\Vort\\WebControls", "/v", "AllowedOrigins"},
                              root(), env);
    EXPECT_NE(origins.out.find("AllowedOrigins    REG_MULTI_SZ    https://ca.ex.cn\n"), std::string::npos) << origins.out;
    EXPECT_EQ(fs::read_symlink(root() / "windows/system32/regsvr32.exe"), inst_ / "regsvr32.exe");
    EXPECT_EQ(fs::read_symlink(root() / "windows/system32/reg.exe"), inst_ / "reg.exe");

    // One valid entry per windowed program, starting it in the installation folder.
    const std::map<std::string, std::string> titles = {
        {"keyclient", "VORT认证中心"},       {"certadmin", "KestraMirelon证书管理工具"},
        {"certfetch", "卫生制证系统管理平台"}, {"taxkeytool", "VORT国税文件证书安装工具 v1.0"},
        {"annualcheck", "VORT在线年检-V0.100.2"}, {"vortpage", "vortpage"}};
    for (const auto& [name, title] : titles) {
        SCOPED_TRACE(name);
        const fs::path entry = applications / ("vort-" + name + ".desktop");
        ASSERT_TRUE(fs::exists(entry));
        Ran valid = RunCaptured({"desktop-file-validate", entry.string()}, root());
        EXPECT_EQ(valid.code, 0) << valid.out;
        EXPECT_EQ(valid.out, "");
        const std::string text = ReadFileBytes(entry);
        const std::string program = name == "vortpage" ? "vortpage" : name + ".exe";
        EXPECT_NE(text.find("\nName=" + title + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nName[zh_CN]=" + title + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nExec=\"" + (inst_ / program).string() + "\"" + (name == "vortpage" ? " %u" : "") + "\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("\nPath=" + inst_.string() + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nIcon=" + (inst_ / "vort.png").string() + "\n"), std::string::npos) << text;
    }

    // The entry's command started in its Path, as a desktop starts it.
    Ran client = RunCaptured({(inst_ / "keyclient.exe").string()}, inst_,
                             {{"QT_QPA_PLATFORM", "offscreen"}, {"LD_LIBRARY_PATH", ""},
                              {"VORT_TEST_KEYCLIENT_GRAB", (root() / "shots").string()}});
    EXPECT_EQ(client.code, 0) << client.out;
    EXPECT_NE(ReadFileBytes(root() / "shots" / "report.txt").find("grabbed\thome\t1\n"), std::string::npos);

    Ran removed = RunCaptured({(inst_ / "vortsetup").string(), "--uninstall"}, root(), env);
    ASSERT_EQ(removed.code, 0) << removed.out;
    for (const auto& [name, title] : titles) EXPECT_FALSE(fs::exists(applications / ("vort-" + name + ".desktop"))) << name;
    for (const char* progId : {"PFXCTL.PfxctlCtrl.1", "CRYPTOCTL.cryptoctlCtrl.2", "PRYMVuruR.VuruR.1"})
        EXPECT_FALSE(HasKey(HKEY_CLASSES_ROOT, progId)) << progId;
    EXPECT_FALSE(fs::exists(root() / "windows/system32/regsvr32.exe"));
    EXPECT_FALSE(fs::exists(root() / "windows/system32/reg.exe"));
    // The user's state stays: the imported settings, the installation's own files.
    EXPECT_TRUE(HasKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\WebControls"));
    EXPECT_TRUE(fs::exists(inst_ / "keyclient.exe"));
}

// The key CD image's certbrowser and its libraries run from a copy of the image's contents,
// with nothing of the build in reach.
TEST_F(SuiteInstallTest, CdImageBrowserRunsFromACopyOfTheImage) {
    const fs::path disc = root() / "media" / "VORT Tools";
    fs::create_directories(disc.parent_path());
    fs::copy(VORT_KEYCD_CONTENTS, disc, fs::copy_options::recursive);
    for (const char* f : {"certbrowser.exe", "libvort_ui.so", "libvort_charstring.so"}) {
        Ran r = RunCaptured({"readelf", "-d", (disc / f).string()}, root());
        EXPECT_EQ(r.out.find(VORT_BINARY_DIR), std::string::npos) << f;
    }
    const std::string report = (root() / "report.txt").string();
    ExpectStarts(disc / "certbrowser.exe", {}, {{"VORT_TEST_CERTBROWSER_REPORT", report}}, 0, [&] {
        return fs::exists(report) && ReadFileBytes(report).find("shown\t") != std::string::npos;
    });
    EXPECT_NE(ReadFileBytes(report).find("shown\t"), std::string::npos) << ReadFileBytes(report);
}

}  // namespace
