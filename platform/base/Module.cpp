// Files, folders and libraries.
#include <windows.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PathInternal.h"
#include "vort/MachineRoot.h"
#include "vort/SystemModules.h"

using vort::pathimpl::ErrorFromErrno;
using vort::pathimpl::FindNoCase;
using vort::pathimpl::Folder;

namespace {

// Copies a text the way the path getters do: length on success, size needed when too small.
UINT CopyOut(const std::string& s, LPSTR buffer, UINT size) {
    // When the buffer is too small nothing is written and the result counts the terminator: a
    // 20-character path with size 20 returns 21, with size 21 it is copied and returns 20.
    if (buffer == nullptr || size <= s.size()) return static_cast<UINT>(s.size() + 1);
    std::memcpy(buffer, s.c_str(), s.size() + 1);
    return static_cast<UINT>(s.size());
}

std::string ProgramPath() {
    char buf[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length. An empty
    // result means failure, and LoadLibraryA then skips the program's folder.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

std::string RealPath(const std::string& p) {
    char buf[PATH_MAX];
    // A path that cannot be resolved comes back unchanged, so callers still have a name to report.
    if (::realpath(p.c_str(), buf) == nullptr) return p;
    return buf;
}

// Modules loaded through LoadLibraryA, with their paths and load counts.
struct LoadedModule {
    std::string path;
    // Successful loads not yet matched by FreeLibrary. Each load also took one dlopen reference,
    // so the two counts move together.
    int count = 0;
};
std::mutex g_modulesLock;
std::map<void*, LoadedModule>& Modules() {
    static std::map<void*, LoadedModule> modules;
    return modules;
}

// stat follows links, so a link to a regular file counts as a file, while a folder with a
// library's name does not.
bool IsFile(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The names to try for a library name: without an extension ".dll" comes first; a trailing dot
// means "no extension".
std::vector<std::string> NameCandidates(const std::string& name) {
    // Only the last component decides, so a dot in a folder name does not count as an extension.
    // "foo" gives "foo.dll" then "foo", "foo." gives "foo", and "libs.d/foo" gives
    // "libs.d/foo.dll" then "libs.d/foo".
    size_t slash = name.find_last_of('/');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (!last.empty() && last.back() == '.') return {name.substr(0, name.size() - 1)};
    if (last.find('.') == std::string::npos) return {name + ".dll", name};
    return {name};
}

// The platform's own modules: name (lower case, without ".dll") -> exports. A module's handle is
// the address of its entry, which never moves.
struct SystemModule {
    std::map<std::string, FARPROC> exports;
    // Raised by LoadLibraryA and lowered by FreeLibrary, but reaching zero unloads nothing: the
    // entry stays, and so does its handle.
    int count = 0;
};
std::mutex g_systemLock;
// Built on first use, because exports are registered during static initialisation, when a plain
// global map in this file might not be constructed yet.
std::map<std::string, std::unique_ptr<SystemModule>>& SystemModules() {
    static std::map<std::string, std::unique_ptr<SystemModule>> modules;
    return modules;
}

// Brings the spellings of a module to one key: "KERNEL32.DLL", "kernel32." and "Kernel32" all give
// "kernel32". Registration and lookup both go through here, so they must keep using the same rule.
std::string SystemName(const std::string& name) {
    std::string n;
    for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dll") == 0) n.resize(n.size() - 4);
    if (!n.empty() && n.back() == '.') n.pop_back();
    return n;
}

// The caller holds g_systemLock. A name with a separator or a colon asks for a particular file and
// never matches a platform module. The pointer stays good after the lock is released, as entries
// are not removed.
SystemModule* FindSystemModule(const std::string& name) {
    if (name.find_first_of("/\\:") != std::string::npos) return nullptr;
    auto it = SystemModules().find(SystemName(name));
    return it == SystemModules().end() ? nullptr : it->second.get();
}

// The caller holds g_systemLock. The handle is only compared with entry addresses, never followed,
// so handles from dlopen can be passed here too.
SystemModule* SystemModuleOf(HMODULE h) {
    for (auto& [name, module] : SystemModules())
        if (reinterpret_cast<HMODULE>(module.get()) == h) return module.get();
    return nullptr;
}

// What kernel32 (and shell32's administrator test) offers of this layer.
const bool g_kernel32 = [] {
    // The initialiser runs before main for its side effect; the flag's value carries no
    // information. Only functions listed here or registered elsewhere can be found by
    // GetProcAddress on these modules.
    vort::RegisterSystemExport("kernel32", "LoadLibraryA", reinterpret_cast<FARPROC>(&LoadLibraryA));
    vort::RegisterSystemExport("kernel32", "GetProcAddress", reinterpret_cast<FARPROC>(&GetProcAddress));
    vort::RegisterSystemExport("kernel32", "FreeLibrary", reinterpret_cast<FARPROC>(&FreeLibrary));
    vort::RegisterSystemExport("kernel32", "GetModuleHandleA", reinterpret_cast<FARPROC>(&GetModuleHandleA));
    vort::RegisterSystemExport("kernel32", "GetSystemDirectoryA", reinterpret_cast<FARPROC>(&GetSystemDirectoryA));
    vort::RegisterSystemExport("kernel32", "GetWindowsDirectoryA", reinterpret_cast<FARPROC>(&GetWindowsDirectoryA));
    vort::RegisterSystemExport("kernel32", "IsWow64Process", reinterpret_cast<FARPROC>(&IsWow64Process));
    vort::RegisterSystemExport("kernel32", "GetTempPathA", reinterpret_cast<FARPROC>(&GetTempPathA));
    vort::RegisterSystemExport("kernel32", "GetNativeSystemInfo", reinterpret_cast<FARPROC>(&GetNativeSystemInfo));
    vort::RegisterSystemExport("kernel32", "GetVersionExA", reinterpret_cast<FARPROC>(&GetVersionExA));
    vort::RegisterSystemExport("kernel32", "GlobalMemoryStatusEx", reinterpret_cast<FARPROC>(&GlobalMemoryStatusEx));
    vort::RegisterSystemExport("shell32", "IsUserAnAdmin", reinterpret_cast<FARPROC>(&IsUserAnAdmin));
    return true;
}();

}  // namespace

// The first export creates the module, and registering the same name again replaces the function.
// Module names are normalised, but export names stay case-sensitive.
void vort::RegisterSystemExport(const char* module, const char* name, FARPROC proc) {
    std::lock_guard<std::mutex> lock(g_systemLock);
    auto& entry = SystemModules()[SystemName(module)];
    if (!entry) entry = std::make_unique<SystemModule>();
    entry->exports[name] = proc;
}

// The handle is borrowed: no count is raised, so the caller owes no FreeLibrary for it. The two
// locks are taken one after the other, never together, which rules out a deadlock between them.
HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
    if (lpModuleName == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_systemLock);
        if (SystemModule* m = FindSystemModule(lpModuleName)) return reinterpret_cast<HMODULE>(m);
    }
    // A library loaded by LoadLibraryA, by its file name.
    const std::string wanted = SystemName(lpModuleName);
    std::lock_guard<std::mutex> lock(g_modulesLock);
    for (const auto& [handle, module] : Modules()) {
        const size_t slash = module.path.find_last_of('/');
        // Compares the file name without folder, case or ".dll": a library loaded from
        // "/opt/app/Codec.dll" is found as "codec" or "CODEC.DLL".
        if (SystemName(module.path.substr(slash == std::string::npos ? 0 : slash + 1)) == wanted)
            return reinterpret_cast<HMODULE>(handle);
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    std::string path;
    if (hModule == nullptr) {
        path = ProgramPath();
    } else {
        std::lock_guard<std::mutex> lock(g_modulesLock);
        auto it = Modules().find(hModule);
        if (it != Modules().end()) path = it->second.path;
    }
    if (path.empty() && hModule != nullptr) {
        // A library that the dynamic loader brought in by itself: its path from the link map.
        link_map* map = nullptr;
        if (dlinfo(reinterpret_cast<void*>(hModule), RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr)
            path = RealPath(map->l_name);
    }
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Unlike CopyOut, this cuts the path to fit and still terminates it. A 30-character path with
    // nSize 10 leaves 9 characters and a zero, and returns 10 with ERROR_INSUFFICIENT_BUFFER.
    if (path.size() >= nSize) {
        std::memcpy(lpFilename, path.data(), nSize - 1);
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) { return CopyOut(vort::SystemDirectory(), lpBuffer, uSize); }

UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) { return CopyOut(vort::WindowsDirectory(), lpBuffer, uSize); }

DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) {
    const std::string dir = vort::MachineRoot() + "/temp";
    ::mkdir(dir.c_str(), 0700);
    // The path ends in a separator, as callers of GetTempPathA append a file name directly; the
    // length returned includes it.
    return CopyOut(dir + "/", lpBuffer, nBufferLength);
}

// Tries the platform's own modules first, then a file matched without regard to case, then, for
// bare names, the dynamic loader's search. Each success adds one count that a FreeLibrary call
// gives back.
HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
    if (lpLibFileName == nullptr || lpLibFileName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    {
        // The lock is released before any dlopen: a library's initialisers may call
        // RegisterSystemExport or LoadLibraryA, which would otherwise wait on a lock their own
        // thread holds.
        std::lock_guard<std::mutex> lock(g_systemLock);
        if (SystemModule* m = FindSystemModule(lpLibFileName)) {
            ++m->count;
            return reinterpret_cast<HMODULE>(m);
        }
    }
    std::string given = lpLibFileName;
    const bool bare = given.find_first_of("/\\:") == std::string::npos;
    std::string found;
    if (bare) {
        // The system directory comes before the program's folder, but the candidate name is the
        // outer loop: for "foo", a "foo.dll" beside the program wins over a plain "foo" in the
        // system directory.
        std::vector<std::string> folders = {vort::SystemDirectory(), Folder(ProgramPath())};
        for (const std::string& candidate : NameCandidates(given)) {
            for (const std::string& folder : folders) {
                if (folder.empty()) continue;
                std::string entry = FindNoCase(folder, candidate);
                if (!entry.empty() && IsFile(folder + "/" + entry)) {
                    found = folder + "/" + entry;
                    break;
                }
            }
            if (!found.empty()) break;
        }
    } else {
        // MapPath runs before the candidates are made, so the extension is added to the host path:
        // "C:\Tools\foo" is tried as "foo.dll" and then "foo" in the mapped folder.
        for (const std::string& candidate : NameCandidates(vort::MapPath(given))) {
            std::string folder = Folder(candidate);
            std::string entry = FindNoCase(folder.empty() ? "." : folder, candidate.substr(folder.empty() ? 0 : folder.size() + 1));
            std::string path = folder.empty() ? entry : (folder == "/" ? "/" + entry : folder + "/" + entry);
            if (!entry.empty() && IsFile(path)) {
                found = path;
                break;
            }
        }
    }

    void* handle = nullptr;
    if (!found.empty()) {
        // dlopen searches the library path for a name without a slash: make the path explicit.
        if (found.find('/') == std::string::npos) found = "./" + found;
        handle = ::dlopen(found.c_str(), RTLD_NOW | RTLD_LOCAL);
        // A file that was found but will not load ends the search here. Falling through to the
        // loader's search could bring in a different library of the same name.
        if (handle == nullptr) {
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return nullptr;
        }
    } else if (bare) {
        // Last, the dynamic loader's own search (libraries installed with the programs).
        for (const std::string& candidate : NameCandidates(given)) {
            handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle != nullptr) break;
        }
    }
    if (handle == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }

    std::string path = found;
    if (path.empty()) {
        Dl_info info{};
        // The loader's search does not say which file it opened. The given name stands in unless
        // dladdr can name the file that holds the _init symbol.
        path = given;
        if (void* sym = ::dlsym(handle, "_init"); sym != nullptr && ::dladdr(sym, &info) != 0 && info.dli_fname)
            path = info.dli_fname;
    }
    std::lock_guard<std::mutex> lock(g_modulesLock);
    // dlopen returns the same handle for a library already loaded, so repeated loads share one
    // entry. A new entry starts at count 0, which is how the first load is told apart and sets the
    // path.
    LoadedModule& m = Modules()[handle];
    if (m.count == 0) m.path = RealPath(path);
    ++m.count;
    return reinterpret_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    {
        std::lock_guard<std::mutex> lock(g_systemLock);
        if (SystemModule* m = SystemModuleOf(hModule)) {
            // Windows passes ordinals as pointer values below 0x10000, so such a value is no
            // string and must not reach find. Exports have no ordinals here: 42, like null, ends
            // as ERROR_PROC_NOT_FOUND.
            auto it = reinterpret_cast<uintptr_t>(lpProcName) < 0x10000 ? m->exports.end() : m->exports.find(lpProcName);
            if (it == m->exports.end()) {
                SetLastError(ERROR_PROC_NOT_FOUND);
                return nullptr;
            }
            return it->second;
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_modulesLock);
        // Only handles counted in Modules() go on to dlsym. Null must stop here, since glibc's
        // dlsym takes it as RTLD_DEFAULT and would search the whole process.
        if (hModule == nullptr || Modules().find(hModule) == Modules().end()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
    }
    if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* sym = ::dlsym(hModule, lpProcName);
    if (sym == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

BOOL FreeLibrary(HMODULE hLibModule) {
    {
        std::lock_guard<std::mutex> lock(g_systemLock);
        if (SystemModule* m = SystemModuleOf(hLibModule)) {
            // Surplus calls stop at zero and still succeed, as nothing is unloaded for a platform
            // module.
            if (m->count > 0) --m->count;
            return TRUE;
        }
    }
    std::lock_guard<std::mutex> lock(g_modulesLock);
    auto it = Modules().find(hLibModule);
    if (it == Modules().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The last release removes the entry, after which GetProcAddress refuses the handle.
    if (--it->second.count == 0) Modules().erase(it);
    ::dlclose(hLibModule);
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR lpFileName) {
    if (lpFileName == nullptr || lpFileName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    std::string path = vort::MapPath(lpFileName);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        // The path goes along with errno so that ENOENT can be split: a missing parent folder
        // gives ERROR_PATH_NOT_FOUND, a missing last component ERROR_FILE_NOT_FOUND.
        SetLastError(ErrorFromErrno(errno, path));
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attrs = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    // Read-only reflects the owner's write bit, not whether this process could write. A file of
    // mode 0444 reports ARCHIVE and READONLY, a folder of mode 0755 just DIRECTORY.
    if ((st.st_mode & S_IWUSR) == 0) attrs |= FILE_ATTRIBUTE_READONLY;
    return attrs;
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    if (lpPathName == nullptr || lpPathName[0] == 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    std::string path = vort::MapPath(lpPathName);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Creates one level only: a missing parent gives ERROR_PATH_NOT_FOUND and an existing name
    // ERROR_ALREADY_EXISTS. The process umask narrows the mode 0777.
    if (::mkdir(path.c_str(), 0777) != 0) {
        SetLastError(ErrorFromErrno(errno, path));
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFileA(LPCSTR lpFileName) {
    if (lpFileName == nullptr || lpFileName[0] == 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    std::string path = vort::MapPath(lpFileName);
    struct stat st;
    // lstat looks at the name itself, so a link to a folder is not taken for a folder: the unlink
    // below removes the link and leaves its target alone.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (::unlink(path.c_str()) != 0) {
        SetLastError(ErrorFromErrno(errno, path));
        return FALSE;
    }
    return TRUE;
}

// A pseudo-handle with the same value as INVALID_HANDLE_VALUE. It refers to no object and needs no
// closing.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

BOOL IsWow64Process(HANDLE, PBOOL Wow64Process) {
    if (Wow64Process == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The answer is FALSE for any process handle unless this environment variable is exactly "1";
    // it is read anew on each call.
    const char* hook = std::getenv("VORT_TEST_WOW64_PROCESS");
    *Wow64Process = hook != nullptr && std::strcmp(hook, "1") == 0 ? TRUE : FALSE;
    return TRUE;
}
