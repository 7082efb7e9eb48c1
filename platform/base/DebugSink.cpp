// The debug output sink. Off unless the machine says otherwise, so that a program's debug texts
// never pile up on a user's disk; the setting is read at each call, so a test or an
// administrator switches it on for processes that already run.
#include <windows.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vort/MachineRoot.h"

namespace {

bool SinkOn() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Diagnostics", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, value = 0, size = sizeof value;
    LSTATUS st = RegQueryValueExA(key, "DebugOutput", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return st == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value != 0;
}

void Append(const std::string& text) {
    DWORD saved = GetLastError();  // the sink never disturbs the caller's last error
    if (!text.empty() && SinkOn()) {
        std::string dir = vort::MachineRoot() + "/debug";
        ::mkdir(dir.c_str(), 0700);
        int fd = ::open((dir + "/" + vort::DebugSinkFileName()).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ssize_t n = ::write(fd, text.data(), text.size());
            (void)n;
            ::close(fd);
        }
    }
    SetLastError(saved);
}

}  // namespace

const char* vort::DebugSinkFileName() { return "OutputDebugString.log"; }

void OutputDebugStringA(LPCSTR lpOutputString) {
    if (lpOutputString != nullptr) Append(lpOutputString);
}

void OutputDebugStringW(LPCWSTR lpOutputString) {
    if (lpOutputString == nullptr) return;
    int n = WideCharToMultiByte(CP_ACP, 0, lpOutputString, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return;
    std::string text(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, lpOutputString, -1, text.data(), n, nullptr, nullptr);
    text.pop_back();
    Append(text);
}
