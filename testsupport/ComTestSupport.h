// What the tests of COM servers share: an apartment per test on a fresh machine root, regsvr32 run
// as a child process, registration of a control library (cached per build), registry dumps, and
// owners for BSTR and VARIANT. A test program that includes it defines VORT_REGSVR32 and
// VORT_COM_RUNTIME (the paths of regsvr32 and of the runtime library).
#pragma once

#include <objbase.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/MachineRoot.h"

extern char** environ;

namespace vort::comtest {

// A BSTR owned by the test.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const char16_t* s) : b_(SysAllocString(s)) {}
    ~Bstr() { SysFreeString(b_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return b_; }
    BSTR* out() {
        SysFreeString(b_);
        b_ = nullptr;
        return &b_;
    }
    std::u16string text() const { return std::u16string(b_ != nullptr ? b_ : u"", SysStringLen(b_)); }

private:
    BSTR b_ = nullptr;
};

// A VARIANT owned by the test.
struct Var : VARIANT {
    Var() { VariantInit(this); }
    ~Var() { VariantClear(this); }
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
    static void I2(VARIANT& v, SHORT x) { v.vt = VT_I2, v.iVal = x; }
};

class ComTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
    void TearDown() override { CoUninitialize(); }

    // Runs regsvr32 with the arguments in a child process; its exit code.
    static int Regsvr32(const std::vector<std::string>& args) {
        std::vector<std::string> all = {VORT_REGSVR32};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The leak check stays off in the child: GCC 12's sanitizer runtime reads a dynamic TLS
        // block at some heap addresses as an old glibc header and crashes in its thread walk,
        // which would fail the registration, not show a leak.
        std::vector<std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string_view(*e).starts_with("ASAN_OPTIONS=")) continue;
            vars.emplace_back(*e);
        }
        const char* asan = std::getenv("ASAN_OPTIONS");
        vars.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                       "detect_leaks=0");
        std::vector<char*> envp;
        for (std::string& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    // Registers a control library machine-wide (or per user) as regsvr32 does. Registration is slow (each registry write reaches the disk) and every test runs in a
    // process of its own, so the hive that regsvr32 writes in a scratch root is kept in the build
    // tree, named after the control and the sizes and times of the control, the runtime and
    // regsvr32, and put in place by later calls: that hive of the test's root is replaced.
    void RegisterControl(bool perUser, const std::string& control) {
        const char* hive = perUser ? "HKCU.reg" : "HKLM.reg";
        std::string stamp = std::filesystem::path(control).stem().string() + "-";
        for (const std::string& file : {control, std::string(VORT_COM_RUNTIME), std::string(VORT_REGSVR32)}) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
            stamp += std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) + "." +
                     std::to_string(st.st_mtim.tv_nsec) + "-";
        }
        std::filesystem::path cache = std::filesystem::path(VORT_BINARY_DIR) / "com-testdata" / (stamp + hive);
        if (!std::filesystem::exists(cache)) {
            vort::test::ScopedMachineRoot scratch;
            ASSERT_EQ(Regsvr32({"/s", perUser ? "/i:user" : "/i:users", control}), 0);
            std::filesystem::create_directories(cache.parent_path());
            std::filesystem::path temp = cache.string() + "." + std::to_string(::getpid());
            std::filesystem::copy_file(scratch.path() / "registry" / hive, temp);
            std::filesystem::rename(temp, cache);  // parallel tests may race; each writes the same bytes
        }
        vort::test::WriteFileBytes(root() / "registry" / hive, vort::test::ReadFileBytes(cache));
    }

    // Every key and value under a root, one line each: "key" or "key | name = data".
    static std::set<std::string> Dump(HKEY root, const std::string& path = "") {
        std::set<std::string> out;
        HKEY k = nullptr;
        if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
        if (!path.empty()) out.insert(path);
        for (DWORD i = 0;; ++i) {
            char name[512];
            DWORD n = sizeof name, type = 0;
            BYTE data[2048];
            DWORD size = sizeof data;
            if (RegEnumValueA(k, i, name, &n, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
            std::string text;
            if (type == REG_SZ) text = std::string(reinterpret_cast<char*>(data), size > 0 ? size - 1 : 0);
            else if (type == REG_DWORD) text = "dword:" + std::to_string(*reinterpret_cast<DWORD*>(data));
            else text = "type " + std::to_string(type);
            out.insert(path + " | " + std::string(name, n) + " = " + text);
        }
        std::vector<std::string> subkeys;
        for (DWORD i = 0;; ++i) {
            char name[256];
            DWORD n = sizeof name;
            if (RegEnumKeyExA(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            subkeys.emplace_back(name, n);
        }
        RegCloseKey(k);
        for (const std::string& s : subkeys) {
            std::set<std::string> sub = Dump(root, path.empty() ? s : path + "\\" + s);
            out.insert(sub.begin(), sub.end());
        }
        return out;
    }
};

inline std::string GuidText(REFGUID g) {
    OLECHAR buf[40];
    StringFromGUID2(g, buf, 40);
    return std::string(buf, buf + 38);
}

}  // namespace vort::comtest
