/*
 * Converts text from the system code page to UTF-8 by way of UTF-16, then maps paths to host paths
 * through vort. The two path functions differ only in the mapping they call, and PageFilePath can
 * refuse.
 */
#include "PathText.h"

#include <windows.h>

#include <vector>

#include "vort/MachineRoot.h"

namespace keyctl {

std::string Utf8FromAnsi(const std::string& ansi) {
    if (ansi.empty()) return {};
    // The explicit length means no terminator is counted or written, so n and m are exact text
    // sizes.
    int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    if (n <= 0) return {};
    std::vector<WCHAR> wide(static_cast<size_t>(n));
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(), n);
    int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
    if (m <= 0) return {};
    std::string out(static_cast<size_t>(m), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
    return out;
}

std::string FileSystemPath(const std::string& ansiPath) { return vort::MapPath(Utf8FromAnsi(ansiPath)); }

bool PageFilePath(const std::string& ansiPath, std::string& hostPath) {
    return vort::MapPageFilePath(Utf8FromAnsi(ansiPath), hostPath);
}

}  // namespace keyctl
