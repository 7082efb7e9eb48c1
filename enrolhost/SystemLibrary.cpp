/*
 * Turns a bare library name into the full path of a regular file in the system directory. The name
 * is checked before the directory is read, then compared with the entries found there, so the
 * result carries the file's own spelling.
 */
#include "enrolhost/SystemLibrary.h"

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <strings.h>
#include <system_error>
#include <vector>

namespace enrolhost {

namespace {

// A null inside the name is refused because the comparison by c_str() would stop at it.
bool BareName(const std::string& name) {
    return !name.empty() && name.find_first_of("/\\:") == std::string::npos && name.find("..") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

std::string SystemLibraryPath(const std::string& name) {
    if (!BareName(name)) return {};
    char dir[MAX_PATH] = {};
    UINT n = GetSystemDirectoryA(dir, sizeof dir);
    // When the buffer is too small, the call returns the size it needs instead of failing with 0.
    if (n == 0 || n >= sizeof dir) return {};
    std::vector<std::string> wanted = {name};
    // "token" is looked for as it stands through the whole directory, then as "token.dll";
    // "token.drv" gets the first pass alone.
    if (name.find('.') == std::string::npos) wanted.push_back(name + ".dll");
    std::error_code ec;
    for (const std::string& w : wanted) {
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            const std::string file = entry.path().filename().string();
            if (strcasecmp(file.c_str(), w.c_str()) == 0 && entry.is_regular_file(ec)) return entry.path().string();
        }
    }
    return {};
}

}  // namespace enrolhost
