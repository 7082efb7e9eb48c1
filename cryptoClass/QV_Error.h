// Error object of the key-blob decoders: keeps code, text and where the error arose, reports it
// by a mode (nothing, message box, log file, or both) and writes a plain-text log file.
#pragma once

#include <cstdint>
#include <string>

// Report modes.
inline constexpr std::uint32_t QV_REPORT_NONE = 0;
inline constexpr std::uint32_t QV_REPORT_MESSAGEBOX = 1;
inline constexpr std::uint32_t QV_REPORT_LOGFILE = 2;
inline constexpr std::uint32_t QV_REPORT_LOGFILE_AND_BOX = 3;

// Error types.
inline constexpr std::uint32_t QV_ERRTYPE_NONE = 0;
inline constexpr std::uint32_t QV_ERRTYPE_SYSTEM = 1;
inline constexpr std::uint32_t QV_ERRTYPE_USER = 2;

// Default log file; a Windows path, placed under the machine root by the platform.
inline constexpr const char QV_DEFAULT_ERROR_LOG[] = "c:/QV_Crypto_ErrorLog.txt";

class CQV_Error {
public:
    CQV_Error();
    CQV_Error(const CQV_Error& other) = default;
    CQV_Error& operator=(const CQV_Error& other) = default;
    virtual ~CQV_Error();

    // Clears error type, code, text, function name, line number and output text.
    void Free();

    // 0 none, 1 message box, 2 log file, 3 log file and message box; others set 0.
    void SetErrorReturnType(std::uint32_t mode);
    std::uint32_t GetErrorReturnType() const;
    void SetCanLogInfo(int canLogInfo);
    int GetCanLogInfo() const;
    void SetErrorOutputFile(const char* path);
    std::string GetErrorOutputFile() const;

    std::uint32_t GetErrorType() const;
    std::uint32_t GetErrorCode() const;
    std::uint32_t GetErrorNumber() const;  // source line, 0 for none
    std::string GetErrorMsg() const;
    std::string GetErrorFuncName() const;
    std::string GetErrorFile() const;
    std::string GetOutputInfo() const;

    // Starts a new log file with the head and a separator line.
    void WriteLogHead(std::string head);
    // Writes an informational entry when the can-log-info flag is set. The build stamp is
    // accepted and not written.
    void WriteLogInfo(std::string function, std::uint32_t line, std::string file,
                      std::string buildStamp);
    // Records and reports an application error; returns the code (or the log writer's code).
    std::uint32_t GetUserLastError(const char* text, std::uint32_t code, const char* function,
                                   std::uint32_t line, const char* file, const char* buildStamp);
    // Records and reports a system error; code 0 takes the thread's last error and its message.
    std::uint32_t GetSystemLastError(const char* text, std::uint32_t code, const char* function,
                                     std::uint32_t line, const char* file,
                                     const char* buildStamp);
    // The platform's message for a code (88888888: the thread's last error), without line end.
    std::string GetSystemErrorMessage(std::uint32_t code);
    std::string ChangeHex(std::uint32_t value);

private:
    // The single writer: mode 0 truncates, 1 appends; addLineEnds 1 adds count CR LF.
    std::uint32_t WriteLogFile(std::string text, std::string path, int mode, int addLineEnds,
                               int count);
    // Keeps the entry as the output and appends it to the log file, when there is one.
    void LogEntry(const std::string& entry);
    // Records where an error arose and starts its entry: time, location and line.
    std::string RecordLocation(const char* function, std::uint32_t line, const char* file);

    std::uint32_t m_returnType;
    int m_canLogInfo;
    std::string m_logFilePath;
    std::uint32_t m_errorType;
    std::uint32_t m_errorCode;
    std::string m_errorMsg;
    std::string m_funcName;
    std::uint32_t m_lineNumber;
    std::string m_fileName;
    std::string m_outputInfo;
};

// Records an application error with the calling function, file and line.
#define QV_USER_ERROR(err, text, code) \
    (err).GetUserLastError((text), (code), __FUNCTION__, __LINE__, __FILE__, __DATE__ " " __TIME__)
// Records a system error (code 0: the thread's last error) with the calling function, file and line.
#define QV_SYSTEM_ERROR(err, text, code) \
    (err).GetSystemLastError((text), (code), __FUNCTION__, __LINE__, __FILE__, __DATE__ " " __TIME__)
