// The program's own folder as its working folder. The file a program was started from is the
// path given to execve (the auxiliary vector's AT_EXECFN), taken as given: a link in an
// installation folder names that folder, as a shortcut does. /proc/self/exe, which follows
// links, is the fall-back only.
#include "vort/ProgramFolder.h"

#include <windows.h>
#include <limits.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "vort/MachineRoot.h"

namespace vort {

namespace {

std::string WorkingFolder() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// The working folder at the first call, which a program makes as it starts.
const std::string& StartFolder() {
    static const std::string folder = WorkingFolder();
    return folder;
}

bool IsRelative(const std::string& path) {
    if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return false;
    return path.find("://") == std::string::npos;
}

}  // namespace

std::string FolderOfFile(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return WorkingFolder();
    std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    if (folder[0] != '/') folder = WorkingFolder() + "/" + folder;
    return folder;
}

std::string StartedFolder() {
    const char* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (started != nullptr && *started != 0) {
        std::string path = started;
        if (path[0] != '/' && path.find('/') != std::string::npos) {
            // Relative to the folder the program was started in.
            const std::string& here = StartFolder();
            size_t slash = path.rfind('/');
            return here + "/" + path.substr(0, slash);
        }
        if (path[0] == '/') return FolderOfFile(path);
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return WorkingFolder();
    return FolderOfFile(std::string(buf, static_cast<size_t>(n)));
}

std::string CallerPath(const std::string& path) {
    if (!IsRelative(path)) return path;
    std::string here = WorkingFolder();
    return here.empty() ? path : here + "/" + path;
}

bool EnterFolder(const std::string& folder, std::initializer_list<std::string*> callerPaths) {
    std::error_code ec;
    const bool elsewhere = !std::filesystem::equivalent(folder, ".", ec);
    std::vector<std::string> rewritten;
    for (std::string* p : callerPaths)
        rewritten.push_back(elsewhere && p != nullptr && !p->empty() ? CallerPath(*p) : (p ? *p : std::string()));
    if (::chdir(folder.c_str()) != 0) {
        SetLastError(ErrorFromErrno(errno, folder));
        return false;
    }
    size_t i = 0;
    for (std::string* p : callerPaths) {
        if (p != nullptr) *p = rewritten[i];
        ++i;
    }
    return true;
}

}  // namespace vort
