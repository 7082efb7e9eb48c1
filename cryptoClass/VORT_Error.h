// Error holder of the key and cipher classes: keeps the last error record and reports it
// silently, in a message box or as a line of a log file. Several objects may share one holder.
#pragma once

#include <cstdint>
#include <string>

#include "vort/Sync.h"

// One recorded error. The text field keeps texts shorter than 1024 bytes; a longer text is not
// kept (the field stays empty).
struct MY_ERROR {
    std::uint32_t type;      // 0 application error, 1 system error
    std::uint32_t code;      // error code
    char message[1024];      // zero-terminated text
};

// Record types.
inline constexpr std::uint32_t VORT_ERROR_TYPE_USER = 0;
inline constexpr std::uint32_t VORT_ERROR_TYPE_SYSTEM = 1;
inline constexpr std::uint32_t VORT_ERROR_TYPE_NONE = 0xFFFFFFFF;

// Report modes.
inline constexpr std::int32_t VORT_REPORT_SILENT = 0;
inline constexpr std::int32_t VORT_REPORT_MESSAGEBOX = 1;
inline constexpr std::int32_t VORT_REPORT_LOGFILE = 2;

// Results of WriteToLogFile.
inline constexpr std::uint32_t VORT_LOG_NOTHING_TO_WRITE = static_cast<std::uint32_t>(-1);
inline constexpr std::uint32_t VORT_LOG_OPEN_WB_FAILED = static_cast<std::uint32_t>(-2);
inline constexpr std::uint32_t VORT_LOG_OPEN_W_FAILED = static_cast<std::uint32_t>(-3);
inline constexpr std::uint32_t VORT_LOG_OPEN_AB_FAILED = static_cast<std::uint32_t>(-4);
inline constexpr std::uint32_t VORT_LOG_OPEN_A_FAILED = static_cast<std::uint32_t>(-5);
inline constexpr std::uint32_t VORT_LOG_BAD_APPEND = static_cast<std::uint32_t>(-6);
inline constexpr std::uint32_t VORT_LOG_EXCEPTION = static_cast<std::uint32_t>(-9999);

// Codes are 32 bits wide, as the platform's unsigned long and long are. The holder may be shared
// by threads: its record and mode are used under a lock of its own, and a report (box or log line)
// is made after the lock is left. GetLastErrorMessage's text may change when another thread
// records; CopyLastError takes a copy.
class C_VORT_Error {
public:
    C_VORT_Error();
    C_VORT_Error(const C_VORT_Error& other);
    C_VORT_Error& operator=(const C_VORT_Error& other);
    virtual ~C_VORT_Error();

    // Frees the record; the holder then reads as success.
    void FreeError();
    // Takes ownership of a record allocated with new (zero it before filling it in).
    void SetError(MY_ERROR* record);
    // Replaces the record; returns the code, or -6013 when no record can be allocated.
    std::uint32_t SetError(std::uint32_t code, const char* text, int type);

    std::uint32_t GetLastErrorCode() const;
    const char* GetLastErrorMessage() const;
    std::uint32_t GetLastErrorType() const;
    // The record's type, code and text as one copy; false (and nothing set) when it is empty.
    bool CopyLastError(std::uint32_t* type, std::uint32_t* code, std::string* text) const;

    // Records an application error and reports it by the mode; returns the recorded code.
    std::uint32_t GetUserLastError(const char* text, std::uint32_t code);
    // Records a system error (code 0: the thread's last error) and reports it by the mode.
    std::uint32_t GetSystemLastError(const char* text, std::uint32_t code);
    // The platform's message for a code (88888888: the thread's last error), without line end.
    std::string GetSystemErrorMessage(std::uint32_t code);
    std::string ChangeHex(std::uint32_t value);

    // Mode 0 silent, 1 message box, 2 log file (others become 0). A null path selects
    // "LogFile.txt" in the host program's folder.
    void SetErrorReturnType(std::int32_t mode, const char* path);
    std::int32_t GetErrorReturnType() const;
    // Writes the host program's folder (no trailing separator) into out (260 bytes at least).
    int GetRunPath(char* out);
    // append 0 overwrites, 1 appends; textMode 1 adds CR LF after the text.
    std::uint32_t WriteToLogFile(const char* text, int append, int textMode);

private:
    void Report(const char* text, const char* boxCaption, std::int32_t mode, const std::string& logPath);

    mutable vort::CriticalSection lock;
    MY_ERROR* errorRecord;
    std::int32_t returnType;
    std::string logFilePath;
};
