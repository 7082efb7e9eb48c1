// SHGetFolderPathA, offered as an export of the "shell32" system module. Built into every module
// that uses the UI service, as the certificate dialogs' exports are.
#include <shlobj.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "vort/MachineRoot.h"
#include "ModuleExports.h"

namespace {

std::string UserName() {
    const char* user = std::getenv("USER");
    if (user != nullptr && user[0] != '\0' && std::strpbrk(user, "\\/:") == nullptr) return user;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
    return "user";
}

HRESULT WINAPI GetFolderPath(HWND, int csidl, HANDLE, DWORD, LPSTR path) {
    if (path == nullptr) return E_INVALIDARG;
    path[0] = '\0';
    std::string folder = "C:\\Users\\" + UserName() + "\\AppData\\";
    switch (csidl & ~CSIDL_FLAG_CREATE) {
        case CSIDL_APPDATA: folder += "Roaming"; break;
        case CSIDL_LOCAL_APPDATA: folder += "Local"; break;
        default: return E_INVALIDARG;
    }
    if (folder.size() >= MAX_PATH) return E_FAIL;
    std::error_code ec;
    std::filesystem::create_directories(vort::MapPath(folder), ec);
    std::memcpy(path, folder.c_str(), folder.size() + 1);
    return S_OK;
}

const vort::ui::module::ModuleExports g_exports({
    {"shell32", "SHGetFolderPathA", reinterpret_cast<FARPROC>(&GetFolderPath)},
});

}  // namespace
