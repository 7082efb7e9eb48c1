// keyctl's log writer. Logging is on only when the user's registry value
// HKCU\SOFTWARE\Microsoft\Windows\CurrentVersion\keyctl "logfile" names a file (read once, at
// load). A line is
//   <local time "%Y-%m-%d %H:%M:%S"> 3 tabs <tag> 3 tabs WARN 3 tabs <tag> " line=" <n> " " <text> LF
// where the first tag is the logger's ("TAG") and the second the caller's; each piece is appended
// by opening the file, writing and closing it. A file that cannot be written loses the line
// silently. No caller logs a PIN, a password or key bytes; the data being signed is logged, so
// the file is made readable by the user alone (0600), an existing one included.
#pragma once

#include <cstdarg>
#include <string>

namespace keyctl {

// The line as the logger writes it, without its time: the pieces after the time stamp.
std::string FormatLogLine(const std::string& time, const char* loggerTag, const char* level, const std::string& text);

class FileLogger {
public:
    explicit FileLogger(const char* tag);

    // The module's logger (tag "TAG").
    static FileLogger& Instance();

    bool Enabled() const { return !path_.empty(); }
    // The message is the format filled with the arguments (of any length); the line text is
    // "<tag> line=<line> <message>", written as it stands.
    void Log(const char* tag, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void LogV(const char* tag, int line, const char* format, va_list args);

    // Reads the registry switch again (the module does so once, at load).
    void ReadSwitch();

private:
    void Append(const std::string& piece) const;

    std::string tag_;
    std::string path_;  // the file as this system names it; empty: logging off
};

}  // namespace keyctl

// Logs through the module's logger with the caller's line number.
#define KEYCTL_LOG(tag, ...) ::keyctl::FileLogger::Instance().Log(tag, __LINE__, __VA_ARGS__)
