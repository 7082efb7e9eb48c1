// Opening the library's log files.
#include "cryptoClass/QV_LogFile.h"

#include <vort/MachineRoot.h>

// Maps the Windows path and opens the result; an empty mapping gives null without calling fopen.
std::FILE* QV_OpenLogFile(const std::string& windowsPath, const char* mode) {
    const std::string path = vort::MapPath(windowsPath);
    if (path.empty()) return nullptr;
    return std::fopen(path.c_str(), mode);
}
