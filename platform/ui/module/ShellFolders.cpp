// SHGetFolderPathA and the folder browser (SHBrowseForFolderA, SHGetPathFromIDListA), offered as
// exports of the "shell32" system module. Built into every module that uses the UI service, as the
// certificate dialogs' exports are. An item list here holds one item: the path in the system code
// page, zero-ended, followed by the list's zero terminator; it is allocated as CoTaskMemAlloc does.
#include <shlobj.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "vort/MachineRoot.h"
#include "ModuleExports.h"
#include "vort/ui/UiService.h"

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

PIDLIST_ABSOLUTE WINAPI BrowseForFolder(LPBROWSEINFOA info) {
    if (info == nullptr) return nullptr;
    vort::ui::DialogRequest request;
    request.kind = vort::ui::kBrowseForFolder;
    if (info->lpszTitle != nullptr) request.caption = vort::ui::FromAnsi(info->lpszTitle);
    request.flags = info->ulFlags;
    const vort::ui::DialogAnswer answer = vort::ui::UiService::Instance().Show(request);
    if (answer.button != IDOK || answer.texts.empty() || answer.texts[0].empty()) return nullptr;
    const std::string path = vort::ui::ToAnsi(answer.texts[0]);
    // cb counts itself, the path and its terminator; two zero bytes end the list.
    const size_t itemSize = sizeof(USHORT) + path.size() + 1;
    if (path.size() >= MAX_PATH || itemSize > 0xffff) return nullptr;
    auto* list = static_cast<unsigned char*>(std::calloc(1, itemSize + sizeof(USHORT)));
    if (list == nullptr) return nullptr;
    const USHORT cb = static_cast<USHORT>(itemSize);
    std::memcpy(list, &cb, sizeof cb);
    std::memcpy(list + sizeof cb, path.c_str(), path.size() + 1);
    if (info->pszDisplayName != nullptr) {
        const size_t slash = path.find_last_of("\\/");
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        std::memcpy(info->pszDisplayName, name.c_str(), name.size() + 1);
    }
    return reinterpret_cast<PIDLIST_ABSOLUTE>(list);
}

BOOL WINAPI PathFromIDList(PCIDLIST_ABSOLUTE list, LPSTR path) {
    if (path == nullptr) return FALSE;
    path[0] = '\0';
    if (list == nullptr) return FALSE;
    const auto* bytes = reinterpret_cast<const unsigned char*>(list);
    USHORT cb = 0;
    std::memcpy(&cb, bytes, sizeof cb);
    if (cb <= sizeof cb + 1) return FALSE;
    const size_t length = strnlen(reinterpret_cast<const char*>(bytes + sizeof cb), cb - sizeof cb);
    if (length == 0 || length >= MAX_PATH) return FALSE;
    std::memcpy(path, bytes + sizeof cb, length);
    path[length] = '\0';
    return TRUE;
}

const vort::ui::module::ModuleExports g_exports({
    {"shell32", "SHBrowseForFolderA", reinterpret_cast<FARPROC>(&BrowseForFolder)},
    {"shell32", "SHGetPathFromIDListA", reinterpret_cast<FARPROC>(&PathFromIDList)},
    {"shell32", "SHGetFolderPathA", reinterpret_cast<FARPROC>(&GetFolderPath)},
});

}  // namespace
