// Processes of the update chain: created directly (never through a shell) in the working folder.
#include "update/common/Launch.h"

#include <windows.h>

#include <vector>

namespace vort::update {
namespace {

HANDLE Start(const char* application, const std::string& commandLine) {
    // CreateProcessA takes a writable, zero-ended command line, so it gets a private copy instead
    // of the caller's string.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back(0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION pi{};
    // With an application path the command line stays null, so a blank inside the path splits
    // nothing; without one, the line's first word names the program.
    if (!CreateProcessA(application, application ? nullptr : line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &si, &pi))
        return nullptr;
    return pi.hProcess;
}

// Takes over the handle from Start and closes it whether or not it waited. The exit code is not
// read, so true says only that the process was created.
bool Finish(HANDLE process, bool wait) {
    if (process == nullptr) return false;
    if (wait) WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    return true;
}

}  // namespace

bool StartCommand(const std::string& commandLine) { return Finish(Start(nullptr, commandLine), false); }

bool RunAndWait(const std::string& commandLine) { return Finish(Start(nullptr, commandLine), true); }

bool RunProgramAndWait(const std::string& path) { return Finish(Start(path.c_str(), path), true); }

bool LaunchAndSettle(const std::string& commandLine) {
    HANDLE process = Start(nullptr, commandLine);
    if (process == nullptr) return false;
    WaitForInputIdle(process, INFINITE);
    DWORD code = 0;
    // A program that ended during the wait reports its own exit code here and counts as not
    // launched.
    bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

}  // namespace vort::update
