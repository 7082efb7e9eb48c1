// Every state file that the platform and the software stand-ins write (registry hives, INI files,
// certificate stores, key containers, the data-protection key, the vendor token's files and the
// software SKF token's files) is readable by the user alone (0600) in folders only the user can
// enter (0700), whatever the process's umask: the machine root is walked after they are made.
#include "CryptTestUtil.h"

#include "testsupport/MachineRoot.h"
#include "testsupport/Processes.h"
#include "testsupport/TestPki.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace crypttest;
namespace fs = std::filesystem;

namespace {

// Files not 0600 and folders not 0700 under root (the root itself included), as "mode path".
std::vector<std::string> WrongModes(const fs::path& root) {
    std::vector<std::string> out;
    auto check = [&out](const fs::path& p) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) return;
        const mode_t mode = st.st_mode & 07777;
        const bool dir = S_ISDIR(st.st_mode);
        if (S_ISLNK(st.st_mode)) return;
        if ((dir && mode != 0700) || (!dir && mode != 0600)) {
            char text[8];
            std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
            out.push_back(std::string(text) + " " + p.string());
        }
    };
    check(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) check(e.path());
    return out;
}

class StateFileModeTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override { old_ = umask(022); }  // the usual umask: files 0644 unless the code says otherwise
    void TearDown() override { umask(old_); }
    mode_t old_ = 0;
};

int RunSkfProv(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = {std::string(VORT_BINARY_DIR) + "/bin/skfprov"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = vort::test::StartProgram(argv, fs::temp_directory_path().string(), env);
    return pid < 0 ? -1 : vort::test::WaitProgram(pid, 60000);
}

TEST_F(StateFileModeTest, EveryStateFileIsTheUsersAlone) {
    // Registry hives, machine and user.
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        HKEY k;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(hive, "SOFTWARE\\Vort\\ModeTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 &k, nullptr));
        DWORD v = 1;
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, "Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v));
        RegCloseKey(k);
    }
    // INI files in the system and the Windows directories.
    char system[MAX_PATH] = {}, windows[MAX_PATH] = {};
    ASSERT_GT(GetSystemDirectoryA(system, sizeof system), 0u);
    ASSERT_GT(GetWindowsDirectoryA(windows, sizeof windows), 0u);
    ASSERT_TRUE(WritePrivateProfileStringA("Section", "Key", "Value", (std::string(system) + "\\mode.ini").c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("Section", "Key", "Value", (std::string(windows) + "\\mode.ini").c_str()));
    // Stores with a certificate and a CRL, and key containers of the user and of the machine.
    const vort::test::TestPki& pki = vort::test::TestPki::Get();
    PCCERT_CONTEXT mine = vort::test::InstallInMy(pki.sign, "mode-test");
    ASSERT_NE(nullptr, mine) << std::hex << GetLastError();
    CertFreeCertificateContext(mine);
    HCRYPTPROV p = 0;
    ASSERT_TRUE(CryptAcquireContextA(&p, "mode-machine", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(p, AT_SIGNATURE, 1024u << 16, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(p, 0);
    // The user's data-protection key.
    BYTE secret[] = {1, 2, 3};
    DATA_BLOB in{sizeof secret, secret}, sealed{};
    ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &sealed));
    LocalFree(sealed.pbData);
    // The vendor token and a container on it.
    ASSERT_TRUE(vort::test::ProvisionVendorToken("123456"));
    ASSERT_TRUE(CryptAcquireContextA(&p, nullptr, vort::test::kVendorTokenProvider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    ASSERT_TRUE(CryptSetProvParam(p, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("123456"), 0));
    CryptReleaseContext(p, 0);
    ASSERT_TRUE(CryptAcquireContextA(&p, "mode-token", vort::test::kVendorTokenProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    ASSERT_TRUE(CryptGenKey(p, AT_SIGNATURE, 1024u << 16, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(p, 0);
    // The software SKF token: a device, an application and a file in it, made by its tool.
    const std::map<std::string, std::string> pins = {{"SKFPROV_ADMIN_PIN", "88888888"}, {"SKFPROV_USER_PIN", "12345678"}};
    ASSERT_EQ(0, RunSkfProv({"device", "add", "ModeKey", "--serial", "MODE0001"}));
    ASSERT_EQ(0, RunSkfProv({"app", "add", "ModeKey", "APP"}, pins));
    ASSERT_EQ(0, RunSkfProv({"file", "add", "ModeKey", "APP", "note", "--text", "hello"}, pins));
    ASSERT_TRUE(fs::exists(root() / "skfsoft"));

    EXPECT_EQ(std::vector<std::string>{}, WrongModes(root()));
}

// The walk catches what it is there for: a state file written 0644, a folder made 0755.
TEST_F(StateFileModeTest, TheWalkCatchesAWrongMode) {
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Vort\\ModeTest", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &k, nullptr));
    RegCloseKey(k);
    ASSERT_EQ(std::vector<std::string>{}, WrongModes(root()));
    const fs::path planted = root() / "planted.ini";
    std::ofstream(planted) << "[a]\n";
    chmod(planted.c_str(), 0644);
    const fs::path folder = root() / "open";
    fs::create_directory(folder);
    chmod(folder.c_str(), 0755);
    std::vector<std::string> wrong = WrongModes(root());
    std::sort(wrong.begin(), wrong.end());
    EXPECT_EQ((std::vector<std::string>{"0644 " + planted.string(), "0755 " + folder.string()}), wrong);
}

}  // namespace
