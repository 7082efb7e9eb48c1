/*
 * Appends log lines to a file named by a per-user registry value, and does nothing when that value
 * gives no path. Construction reads the value into path_, whose emptiness is the on/off switch
 * that LogV tests before it formats anything. Log only wraps LogV, which builds the message and
 * hands the line to Append piece by piece. FormatLogLine gives the same layout as a single string,
 * though LogV does not call it.
 */
#include "FileLogger.h"

#include <windows.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "PathText.h"
#include "vort/win/Registry.h"

namespace keyctl {

namespace {

constexpr const char* kLevel = "WARN";
constexpr const char* kTabs = "\t\t\t";

std::string LocalTime() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

std::string FormatLogLine(const std::string& time, const char* loggerTag, const char* level, const std::string& text) {
    return time + kTabs + loggerTag + kTabs + level + kTabs + text + "\n";
}

FileLogger::FileLogger(const char* tag) : tag_(tag) { ReadSwitch(); }

// The logger is built on the first call, so that call is also when the registry is read.
FileLogger& FileLogger::Instance() {
    static FileLogger logger("TAG");
    return logger;
}

void FileLogger::ReadSwitch() {
    path_.clear();
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\keyctl", 0,
                      KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return;
    // The query is offered 1024 of the 1025 bytes because a registry string may be stored without
    // a terminator. The last byte leaves room to add one at index size.
    char value[1025] = {};
    DWORD size = 1024;
    DWORD type = 0;
    if (RegQueryValueExA(key, "logfile", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        value[size < 1024 ? size : 1024] = '\0';
        if (value[0] != '\0') path_ = FileSystemPath(value);
    }
    RegCloseKey(key);
}

void FileLogger::Append(const std::string& piece) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st {};
    // The mode given to open counts only when the file is created, so an existing file with mode
    // 0644, say, is narrowed to 0600 here. The S_ISREG test leaves devices and pipes with the mode
    // they have.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
    // write may take only part of the piece, so the loop goes on from done. An interrupted call is
    // retried, and any other failure drops the rest.
    for (size_t done = 0; done < piece.size();) {
        const ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

void FileLogger::Log(const char* tag, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogV(tag, line, format, args);
    va_end(args);
}

void FileLogger::LogV(const char* tag, int line, const char* format, va_list args) {
    if (!Enabled()) return;
    std::vector<char> message(102400);
    for (;;) {
        // vsnprintf uses up the list it is given, so each attempt works on a fresh copy and args
        // stays usable for a retry.
        va_list copy;
        va_copy(copy, args);
        int n = std::vsnprintf(message.data(), message.size(), format != nullptr ? format : "", copy);
        va_end(copy);
        if (n < 0) return;
        if (static_cast<size_t>(n) < message.size()) break;
        // n excludes the terminator, so a message fits only when n is below the size. From 102400
        // bytes, n = 150000 doubles the buffer to 204800, while n = 300000 gives 300001.
        message.resize(message.size() * 2 > static_cast<size_t>(n) ? message.size() * 2 : static_cast<size_t>(n) + 1);
    }
    std::string text = std::string(tag != nullptr ? tag : "") + " line=" + std::to_string(line) + " " + message.data();
    Append(LocalTime());
    Append(kTabs);
    Append(tag_);
    Append(kTabs);
    Append(kLevel);
    Append(kTabs);
    Append(text);
    Append("\n");
}

}  // namespace keyctl
