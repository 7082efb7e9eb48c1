// Error object of the key-blob decoders and its log file.
#include "cryptoClass/QV_Error.h"

#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/QV_LogFile.h"

#include <windows.h>

#include <cstdio>

namespace {

// Current UTC time as "year-month-day hour:minute:second", no leading zeros.
std::string NowText() {
    SYSTEMTIME now = {};
    GetSystemTime(&now);
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%d-%d-%d %d:%d:%d", now.wYear, now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond);
    return buffer;
}

// Where the entry arose: function name F and source file P; informational entries say
// "调用文件" for the file when both are given.
std::string LocationText(const std::string& function, const std::string& file, bool infoForm) {
    // With function "f" and file "a.cpp" an error entry gets "信息[f], 文件[a.cpp]". When just one of
    // the two is known, infoForm makes no difference.
    if (!function.empty() && !file.empty())
        return "信息[" + function + (infoForm ? "], 调用文件[" : "], 文件[") + file + "]";
    if (!function.empty()) return "信息[" + function + "]";
    if (!file.empty()) return "文件[" + file + "]";
    return std::string();
}

// The format must hold exactly one %d, because the line number is the single argument. Results
// longer than 63 characters are cut by snprintf.
std::string LineText(const char* format, std::uint32_t line) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), format, static_cast<int>(line));
    return buffer;
}

// "错误代码[-6002(0xffffe88eL)]": decimal read as signed, then eight lower-case hex digits.
std::string CodeText(std::uint32_t code) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "错误代码[%d(0x%08xL)]", static_cast<int>(code), code);
    return buffer;
}

// A std::string must not be built from a null pointer, and callers may pass null for text,
// function, file and path.
std::string OrEmpty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

// With these defaults an error is recorded but not reported, and informational entries are off.
// The log path is set, yet nothing is appended to it until SetErrorReturnType or SetCanLogInfo
// changes the behaviour.
CQV_Error::CQV_Error()
    : m_returnType(QV_REPORT_NONE),
      m_canLogInfo(0),
      m_logFilePath(QV_DEFAULT_ERROR_LOG),
      m_errorType(QV_ERRTYPE_NONE),
      m_errorCode(0),
      m_lineNumber(0) {}

CQV_Error::~CQV_Error() = default;

// The report mode, the informational flag and the log path are settings rather than error state,
// so they survive this call.
void CQV_Error::Free() {
    m_errorType = QV_ERRTYPE_NONE;
    m_errorCode = 0;
    m_errorMsg.clear();
    m_funcName.clear();
    m_lineNumber = 0;
    m_outputInfo.clear();
}

void CQV_Error::SetErrorReturnType(std::uint32_t mode) {
    // An out-of-range mode such as 7 turns reporting off instead of keeping the earlier mode.
    m_returnType = mode <= QV_REPORT_LOGFILE_AND_BOX ? mode : QV_REPORT_NONE;
}

std::uint32_t CQV_Error::GetErrorReturnType() const { return m_returnType; }
void CQV_Error::SetCanLogInfo(int canLogInfo) { m_canLogInfo = canLogInfo; }
int CQV_Error::GetCanLogInfo() const { return m_canLogInfo; }
// A null or empty path switches file logging off: LogEntry then returns at once, and WriteLogHead
// ends with QVERR_PARAM.
void CQV_Error::SetErrorOutputFile(const char* path) { m_logFilePath = OrEmpty(path); }
std::string CQV_Error::GetErrorOutputFile() const { return m_logFilePath; }
std::uint32_t CQV_Error::GetErrorType() const { return m_errorType; }
std::uint32_t CQV_Error::GetErrorCode() const { return m_errorCode; }
std::uint32_t CQV_Error::GetErrorNumber() const { return m_lineNumber; }
std::string CQV_Error::GetErrorMsg() const { return m_errorMsg; }
std::string CQV_Error::GetErrorFuncName() const { return m_funcName; }
std::string CQV_Error::GetErrorFile() const { return m_fileName; }
std::string CQV_Error::GetOutputInfo() const { return m_outputInfo; }

// A non-empty path replaces the stored one for later writes too. Parameter and open failures
// overwrite m_errorCode, which is how GetUserLastError and GetSystemLastError come to return the
// writer's code after a log entry that could not be written.
std::uint32_t CQV_Error::WriteLogFile(std::string text, std::string path, int mode, int addLineEnds,
                                      int count) {
    if (!path.empty()) m_logFilePath = path;
    if (m_logFilePath.empty() || text.empty()) return m_errorCode = QVERR_PARAM;
    if (addLineEnds == 1)
        for (int i = 0; i < count; ++i) text += "\r\n";
    // The mode is settled before the file is opened, so an unknown mode leaves an existing log
    // untouched.
    const char* openMode;
    if (mode == 0)
        openMode = "w";
    else if (mode == 1)
        openMode = "a";
    else
        return m_errorCode = QVERR_PARAM;

    FILE* file = QV_OpenLogFile(m_logFilePath, openMode);
    if (file == nullptr) return m_errorCode = QVERR_LOG_OPEN;
    try {
        std::fputs(text.c_str(), file);
    } catch (...) {
        std::fclose(file);
        return QVERR_EXCEPTION;
    }
    std::fclose(file);
    return 0;
}

void CQV_Error::WriteLogHead(std::string head) {
    if (head.empty()) {
        m_errorCode = QVERR_PARAM;
        return;
    }
    // Mode 0 discards the previous log. The separator has its own line end and the writer adds one
    // more, so a blank line follows it.
    WriteLogFile(head + "\r\n" + std::string(31, '=') + "\r\n", std::string(), 0, 1, 1);
}

// The entry is kept before the write, so GetOutputInfo returns it even if the file cannot be
// opened. Without a log path it is not kept at all.
void CQV_Error::LogEntry(const std::string& entry) {
    if (m_logFilePath.empty()) return;
    m_outputInfo = entry;
    WriteLogFile(entry, std::string(), 1, 0, 0);
}

std::string CQV_Error::RecordLocation(const char* function, std::uint32_t line, const char* file) {
    m_funcName = OrEmpty(function);
    m_lineNumber = line;
    m_fileName = OrEmpty(file);
    std::string entry = "Error -> 时间[" + NowText() + "], " +
                        LocationText(m_funcName, m_fileName, false);
    entry += line > 0 ? LineText(", 出错行[%d]\r\n", line) : std::string("\r\n");
    return entry;
}

void CQV_Error::WriteLogInfo(std::string function, std::uint32_t line, std::string file,
                             std::string buildStamp) {
    // The flag is tested before Free(), so a disabled call leaves the recorded error as it was.
    if (m_canLogInfo == 0) return;
    // An informational entry wipes the last error, so callers must read its code and text first.
    // The report mode plays no part here: the entry goes to the log file even with QV_REPORT_NONE.
    Free();
    std::string entry = "Log -> 时间[" + NowText() + "], " + LocationText(function, file, true);
    entry += line > 0 ? LineText(", 行[%d]\r\n", line) : std::string("\r\n");
    LogEntry(entry);
}

// Replaces the earlier error, builds the entry from location, code and text, then reports it by
// the current mode. Code 0 is accepted and serves as a plain message: the entry gets no code part
// and the box shows the text alone.
std::uint32_t CQV_Error::GetUserLastError(const char* text, std::uint32_t code,
                                          const char* function, std::uint32_t line,
                                          const char* file, const char* buildStamp) {
    Free();
    m_errorType = QV_ERRTYPE_USER;
    m_errorCode = code;
    m_errorMsg = OrEmpty(text);
    std::string entry = RecordLocation(function, line, file);
    if (code != 0) entry += CodeText(code);
    if (!m_errorMsg.empty()) entry += ", 错误信息[" + m_errorMsg + "]\r\n\r\n";

    // A real code shows the whole entry. With code 0 the box shows just the text, and an empty
    // text opens a box only if evenWhenEmpty is set, as in the combined mode.
    auto showBox = [&](bool evenWhenEmpty) {
        if (code != 0)
            MessageBoxA(nullptr, entry.c_str(), "错误信息", MB_OK);
        else if (evenWhenEmpty || !m_errorMsg.empty())
            MessageBoxA(nullptr, m_errorMsg.c_str(), "返回信息", MB_OK);
    };
    // MessageBoxA blocks the calling thread until the user closes it. In the combined mode the
    // entry is therefore logged first and is on file while the box is open.
    switch (m_returnType) {
    case QV_REPORT_MESSAGEBOX:
        showBox(false);
        break;
    case QV_REPORT_LOGFILE:
        LogEntry(entry);
        break;
    case QV_REPORT_LOGFILE_AND_BOX:
        LogEntry(entry);
        showBox(true);
        break;
    default:
        break;
    }
    // This is the member, not the parameter, because LogEntry may have replaced it with the log
    // writer's code.
    return m_errorCode;
}

std::uint32_t CQV_Error::GetSystemLastError(const char* text, std::uint32_t code,
                                            const char* function, std::uint32_t line,
                                            const char* file, const char* buildStamp) {
    // Taken first, before any other platform call can change it.
    const std::uint32_t lastError = GetLastError();
    Free();
    m_errorType = QV_ERRTYPE_SYSTEM;
    // Code 0 means the caller relies on the platform: its last error and message are recorded. Any
    // other code is taken as given, with the caller's text as the message.
    if (code == 0) {
        m_errorCode = lastError;
        m_errorMsg = QV_GetSystemErrorMessage(lastError);
    } else {
        m_errorCode = code;
        m_errorMsg = OrEmpty(text);
    }
    std::string entry = RecordLocation(function, line, file);
    if (m_errorCode != 0) entry += CodeText(m_errorCode);
    if (text != nullptr)
        entry += " 系统错误信息[" + m_errorMsg + "], 错误信息[" + std::string(text) + "]\r\n\r\n";

    // Unlike GetUserLastError, the box here shows the whole entry whatever the code is.
    switch (m_returnType) {
    case QV_REPORT_MESSAGEBOX:
        MessageBoxA(nullptr, entry.c_str(), "系统错误信息", MB_OK);
        break;
    case QV_REPORT_LOGFILE:
        LogEntry(entry);
        break;
    case QV_REPORT_LOGFILE_AND_BOX:
        LogEntry(entry);
        MessageBoxA(nullptr, entry.c_str(), "系统错误信息", MB_OK);
        break;
    default:
        break;
    }
    return m_errorCode;
}

std::string CQV_Error::GetSystemErrorMessage(std::uint32_t code) {
    return QV_GetSystemErrorMessage(code);
}

// Upper-case digits without padding: 255 gives "0xFF" and 0 gives "0x0". The longest result has
// ten characters, which fits the buffer.
std::string CQV_Error::ChangeHex(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "0x%X", value);
    return buffer;
}
