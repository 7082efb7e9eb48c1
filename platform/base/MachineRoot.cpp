// The machine root and the mapping of Windows-style paths into it.
#include "vort/MachineRoot.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "vort/win/Error.h"
#include "vort/win/Types.h"
#include "winerror.h"

#include <direct.h>
#include <fcntl.h>
#include <io.h>

#include "PathInternal.h"
#include "vort/StateFile.h"

namespace vort {
namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

bool Exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// The root's own folders (the Windows and system directories, drive C) are the user's alone.
void MakeDirs(const std::string& p) { MakePrivateFolders(p); }

}  // namespace

namespace pathimpl {

// The entry of dir whose name equals name without regard to ASCII case; an exact match wins.
std::string FindNoCase(const std::string& dir, const std::string& name) {
    if (Exists(dir + "/" + name)) return name;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::string();
    std::string found;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (EqualNoCase(n, name)) {
            found = n;
            break;
        }
    }
    ::closedir(d);
    return found;
}

DWORD ErrorFromErrno(int err, const std::string& path) {
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: {
        std::string folder = Folder(path);
        return (!folder.empty() && !Exists(folder)) ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    }
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBUSY: return ERROR_BUSY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return ERROR_GEN_FAILURE;
    }
}

std::vector<std::string> SplitOn(const std::string& path, char separator) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == separator) {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

std::string Folder(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool WriteFileAtomically(const std::string& path, const std::string& bytes, unsigned newFileMode) {
    return WriteFileAtomic(path, bytes, newFileMode);
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bytes.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace pathimpl

using pathimpl::FindNoCase;

std::string MachineRoot() { return CheckedMachineRoot(); }

namespace pathimpl {

std::string MachineRootKey() {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : MachineRoot()) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(h));
    return key;
}

}  // namespace pathimpl

std::string WindowsDirectory() {
    std::string dir = MachineRoot() + "/windows";
    MakeDirs(dir);
    return dir;
}

std::string SystemDirectory() {
    std::string dir = MachineRoot() + "/windows/system32";
    MakeDirs(dir);
    return dir;
}

std::string MapPath(const std::string& windowsPath) {
    std::string p = windowsPath;
    for (char& c : p)
        if (c == '\\') c = '/';
    const bool hasDrive = p.size() >= 2 && p[1] == ':' &&
                          ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
    if (!hasDrive && (p.empty() || p[0] == '/')) {
        // An absolute plain path: only the separators change; runs of them collapse.
        std::string out;
        for (char c : p) {
            if (c == '/' && !out.empty() && out.back() == '/') continue;
            out += c;
        }
        return out;
    }
    if (!hasDrive) {
        // A path relative to the working folder, as programs write "files\x" or "Update/vort":
        // existing components are matched without regard to case, new ones keep the case given.
        std::string out;
        bool lookUp = true;
        for (const std::string& part : pathimpl::SplitOn(p, '/')) {
            std::string name = part;
            if (lookUp && part != "." && part != "..") {
                std::string found = FindNoCase(out.empty() ? "." : out, part);
                if (found.empty())
                    lookUp = false;
                else
                    name = found;
            }
            out += (out.empty() ? "" : "/") + name;
        }
        if (p.back() == '/') out += "/";
        return out;
    }

    // Drive paths: "." and ".." are resolved here and never climb above the drive folder, so
    // that no Windows path reaches outside the machine root.
    std::string driveDir = MachineRoot() + "/drive_" + AsciiLower(p[0]);
    // Drive C always exists, as on Windows; other drives exist when their folder does.
    if (AsciiLower(p[0]) == 'c' && !Exists(driveDir)) MakeDirs(driveDir);
    std::vector<std::string> parts;
    for (const std::string& part : pathimpl::SplitOn(p.substr(2), '/')) {
        if (part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out = driveDir;
    // "C:\Windows" is the Windows directory, and its "system32" the system directory, so that a
    // path written either way names one file.
    size_t first = 0;
    if (AsciiLower(p[0]) == 'c' && !parts.empty() && EqualNoCase(parts[0], "windows")) {
        out = WindowsDirectory();
        first = 1;
        if (parts.size() > 1 && EqualNoCase(parts[1], "system32")) {
            out = SystemDirectory();
            first = 2;
        }
    }
    bool lookUp = true;
    for (size_t i = first; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        std::string name = part;
        if (lookUp) {
            std::string found = FindNoCase(out, part);
            if (found.empty())
                lookUp = false;  // nothing below a missing folder exists either
            else
                name = found;
        }
        out += "/" + name;
    }
    if (parts.empty()) out += "/";
    else if (!p.empty() && p.back() == '/') out += "/";
    return out;
}

namespace {

// The path with every link resolved; empty when it cannot be resolved (a dangling link).
std::string RealPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::string();
    std::string out = real;
    std::free(real);
    return out;
}

// path is folder itself or lies below it (both resolved).
bool Within(const std::string& path, const std::string& folder) {
    if (folder.empty()) return false;
    if (path == folder) return true;
    const std::string prefix = folder == "/" ? folder : folder + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

bool RefusePagePath(std::string& hostPath) {
    hostPath.clear();
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
}

}  // namespace

bool MapPageFilePath(const std::string& pagePath, std::string& hostPath) {
    const std::string& p = pagePath;
    // "X:\" or "X:/" and something after it: nothing else is a path a page may name.
    const char letter = p.size() > 3 ? AsciiLower(p[0]) : '\0';
    if (letter < 'a' || letter > 'z' || p[1] != ':' || (p[2] != '\\' && p[2] != '/')) return RefusePagePath(hostPath);
    std::string rest = p.substr(3);
    for (char& c : rest)
        if (c == '\\') c = '/';
    std::vector<std::string> parts;
    for (const std::string& part : pathimpl::SplitOn(rest, '/')) {
        if (part == ".") continue;
        if (part == ".." || part.find(':') != std::string::npos) return RefusePagePath(hostPath);
        parts.push_back(part);
    }
    if (parts.empty()) return RefusePagePath(hostPath);
    if (letter == 'c' && EqualNoCase(parts.front(), "windows")) return RefusePagePath(hostPath);

    const std::string root = RealPath(MachineRoot());
    const std::string driveDir = MachineRoot() + "/drive_" + letter;
    if (letter == 'c' && !Exists(driveDir)) MakeDirs(driveDir);
    const std::string drive = RealPath(driveDir);
    if (root.empty() || drive.empty()) return RefusePagePath(hostPath);

    // The deepest part that exists, resolved; what follows it does not exist, so holds no link.
    std::string mapped = drive;
    size_t existing = 0;
    for (const std::string& part : parts) {
        const std::string found = FindNoCase(mapped, part);
        if (found.empty()) break;
        const std::string real = RealPath(mapped + "/" + found);
        if (real.empty()) return RefusePagePath(hostPath);
        mapped = real;
        ++existing;
    }
    // Inside the drive's folder, and when that is below the root, inside the drive's own entry
    // of it (a drive folder that is a link to the registry or a store is no drive).
    if (!Within(mapped, drive)) return RefusePagePath(hostPath);
    if (Within(mapped, root) && !Within(mapped, root + "/drive_" + letter)) return RefusePagePath(hostPath);
    for (const std::string& folder : {RealPath(WindowsDirectory()), RealPath(SystemDirectory())})
        if (Within(mapped, folder)) return RefusePagePath(hostPath);
    for (size_t i = existing; i < parts.size(); ++i) mapped += "/" + parts[i];
    hostPath = mapped;
    return true;
}

uint32_t ErrorFromErrno(int err, const std::string& path) { return pathimpl::ErrorFromErrno(err, path); }

bool WriteFileWhole(const std::string& path, const std::string& bytes, unsigned newFileMode) {
    if (pathimpl::WriteFileAtomically(path, bytes, newFileMode)) return true;
    const int err = errno;
    // An input/output error while writing is a write fault; the rest as for any file call.
    SetLastError(err == EIO ? static_cast<DWORD>(ERROR_WRITE_FAULT) : pathimpl::ErrorFromErrno(err, path));
    return false;
}

}  // namespace vort

int _access(const char* path, int mode) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int m = F_OK;
    if (mode & 2) m |= W_OK;
    if (mode & 4) m |= R_OK;
    return ::access(vort::MapPath(path).c_str(), m);
}

int _mkdir(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return ::mkdir(vort::MapPath(path).c_str(), 0777);
}

int _rmdir(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return ::rmdir(vort::MapPath(path).c_str());
}
