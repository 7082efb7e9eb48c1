// The paths a page may not name, shared by the EFile and KeyStore file tests: each with the file
// that the old, unconfined mapping would have used, so that a test can check nothing was read or
// written there, and a listing of the machine root to check that nothing else changed either.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"

namespace keyctl_test {

struct RefusedPagePath {
    std::string page;
    std::filesystem::path unconfined;  // where "page" led before it was confined
    const char* why;
};

inline std::string Backslashed(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// The folders that a write through the unconfined mapping would have needed are made, so that a
// refusal is what keeps the file from being written.
inline std::vector<RefusedPagePath> RefusedPagePaths(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "windows" / "system32");
    fs::create_directories(root / "registry");
    const fs::path hive = root / "registry" / "HKLM.page";
    return {
        {"/etc/x", "/etc/x", "host-absolute"},
        {"\\x\\y", "/x/y", "rooted"},
        {"\\\\host\\s\\f", "/host/s/f", "UNC"},
        {"a\\..\\..\\b", fs::current_path().parent_path() / "b", "relative, climbing with .."},
        {"C:\\..\\..\\x", root / "drive_c" / "x", ".. above the drive"},
        {"C:\\Windows\\system32\\x.dll", root / "windows" / "system32" / "x.dll", "the Windows folder"},
        {hive.string(), hive, "the root's registry folder"},
        {Backslashed(hive.string()), hive, "the root's registry folder with backslashes"},
    };
}

// Every file below a folder with its bytes.
inline std::map<std::string, std::string> FilesBelow(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file()) files[e.path().string()] = vort::test::ReadFileBytes(e.path());
    return files;
}

}  // namespace keyctl_test
