// regsvr32: loads a server library and calls its registration entry.
//   regsvr32 [/s] [/u] [/i[:cmdline]] [/n] file
// /u unregisters; /i calls DllInstall with the command line (before DllRegisterServer, or
// before DllUnregisterServer with /u, so that a per-user choice made there applies to both);
// /n leaves DllRegisterServer and DllUnregisterServer out and needs /i. Results are shown in a
// message box unless /s. Exit codes: 0 done, 1 bad arguments, 3 the library did not load,
// 4 an entry point is missing, 5 an entry failed.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

typedef HRESULT (*RegisterFn)();
typedef HRESULT (*InstallFn)(BOOL, LPCWSTR);

struct Options {
    bool silent = false;
    bool uninstall = false;
    bool install = false;
    bool noRegister = false;
    std::string cmdLine;
    std::string file;
};

bool IsOption(const std::string& a, char letter) {
    return a.size() >= 2 && (a[0] == '/' || a[0] == '-') && (a[1] == letter || a[1] == letter - 'a' + 'A');
}

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.size() == 2 && IsOption(a, 's')) o.silent = true;
        else if (a.size() == 2 && IsOption(a, 'u')) o.uninstall = true;
        else if (a.size() == 2 && IsOption(a, 'n')) o.noRegister = true;
        else if (IsOption(a, 'i') && (a.size() == 2 || a[2] == ':')) {
            o.install = true;
            o.cmdLine = a.size() > 3 ? a.substr(3) : std::string();
        } else if (!a.empty() && o.file.empty()) {
            o.file = a;  // anything that is not an option, so that absolute paths are files
        } else {
            return false;
        }
    }
    return !o.file.empty() && (!o.noRegister || o.install);
}

void Show(const Options& o, const std::string& text, UINT icon) {
    if (!o.silent) MessageBoxA(nullptr, text.c_str(), "RegSvr32", MB_OK | icon);
}

std::string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(hr));
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        Show(o, "Usage: regsvr32 [/u] [/s] [/n] [/i[:cmdline]] dllname", MB_ICONWARNING);
        return 1;
    }
    HMODULE module = LoadLibraryA(o.file.c_str());
    if (module == nullptr) {
        Show(o, "The module \"" + o.file + "\" could not be loaded (error " + std::to_string(GetLastError()) + ").",
             MB_ICONERROR);
        return 3;
    }
    std::vector<std::string> entries;
    if (o.install) entries.push_back("DllInstall");
    if (!o.noRegister) entries.push_back(o.uninstall ? "DllUnregisterServer" : "DllRegisterServer");
    std::vector<FARPROC> procs;
    for (const std::string& name : entries) {
        FARPROC p = GetProcAddress(module, name.c_str());
        if (p == nullptr) {
            Show(o, "The module \"" + o.file + "\" was loaded but the entry point " + name + " was not found.",
                 MB_ICONERROR);
            FreeLibrary(module);
            return 4;
        }
        procs.push_back(p);
    }
    std::u16string cmd(o.cmdLine.begin(), o.cmdLine.end());
    for (size_t i = 0; i < entries.size(); ++i) {
        HRESULT hr = entries[i] == "DllInstall"
                         ? reinterpret_cast<InstallFn>(procs[i])(o.uninstall ? FALSE : TRUE, cmd.c_str())
                         : reinterpret_cast<RegisterFn>(procs[i])();
        if (FAILED(hr)) {
            Show(o, "The call to " + entries[i] + " in \"" + o.file + "\" failed with the code " + Hex(hr) + ".",
                 MB_ICONERROR);
            FreeLibrary(module);
            return 5;
        }
    }
    std::string done;
    for (const std::string& e : entries) done += (done.empty() ? "" : " and ") + e;
    Show(o, done + " in \"" + o.file + "\" succeeded.", MB_ICONINFORMATION);
    FreeLibrary(module);
    return 0;
}
