// The key library's debug log: one fixed text file to which each step appends one line, for
// support staff; nothing reads it back. A line is
//   <local time "%Y-%m-%d %H:%M:%S"> 7 blanks <tag> " on line " <line> 4 tabs ">>" <text> LF
// A file that cannot be opened loses the line silently; logging never changes a result.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

class CKeyDebugLog {
public:
    // The entry's text is the format filled with the arguments.
    static void WriteLog1(const char* tag, long line, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static void WriteLog1V(const char* tag, long line, const char* format, va_list args);

    // The entry's text is the format text itself followed, when it is not empty, by the first
    // argument as text (a const char*, null for none).
    static void WriteLog(const char* tag, long line, const char* format, ...);
    static void WriteLogV(const char* tag, long line, const char* format, va_list args);

    // The local time as "%Y-%m-%d %H:%M:%S".
    static std::string GetFormatTime();

    // The file "D:\tokenapidebug.log" as a path of this machine.
    static std::string LogFilePath();
};

// Keeps a secret (a PIN, a password, key bytes in the form they could be logged) out of the log
// while the object lives: wherever an entry's text would hold it, "******" is written instead.
// Callers never log such values on purpose; this guards the entries that format whole argument
// lists or texts received from a driver.
class CDebugLogSecret {
public:
    explicit CDebugLogSecret(const char* secret);
    CDebugLogSecret(const void* bytes, size_t length);
    ~CDebugLogSecret();
    CDebugLogSecret(const CDebugLogSecret&) = delete;
    CDebugLogSecret& operator=(const CDebugLogSecret&) = delete;

private:
    unsigned long m_id = 0;
};
