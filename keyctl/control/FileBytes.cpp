#include "FileBytes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "PathText.h"

namespace keyctl {

FileRead ReadFileBytes(const std::string& ansiPath, std::vector<unsigned char>& bytes, PathFrom from) {
    bytes.clear();
    if (ansiPath.empty()) return FileRead::Missing;
    std::string path;
    if (from == PathFrom::User) path = FileSystemPath(ansiPath);
    else if (!PageFilePath(ansiPath, path)) return FileRead::Refused;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? FileRead::Missing : FileRead::NotOpened;
    if (!S_ISREG(st.st_mode)) return FileRead::NotOpened;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return FileRead::NotOpened;
    bool ok = true;
    if (st.st_size > 0) {
        bytes.resize(static_cast<size_t>(st.st_size));
        ok = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    std::fclose(f);
    if (!ok) {
        bytes.clear();
        return FileRead::NotOpened;
    }
    return FileRead::Ok;
}

bool WriteFileBytes(const std::string& ansiPath, const unsigned char* data, size_t length) {
    std::string path;
    if (ansiPath.empty() || !PageFilePath(ansiPath, path)) return false;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = length == 0 || std::fwrite(data, 1, length, f) == length;
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

}  // namespace keyctl
