// The debug file: every line opens the file for appending, writes once and closes it, so that
// several objects (and processes) share one file without coordination. Windows writes the file in
// text mode; here the CR LF is written explicitly.
#include "enrolhost/DebugLog.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "vort/MachineRoot.h"
#include "vort/win/Time.h"

namespace QORIPC {

CDebugLog::CDebugLog(const char* logName) : m_strPath("D:\\") {
    if (logName) m_strPath += logName;
}

CDebugLog::~CDebugLog() = default;

void CDebugLog::Write(const char* message, const char* data, const char* sourceFile, const char* function,
                      int line) {
    WriteData(message, data, data ? std::strlen(data) : 0, sourceFile, function, line);
}

void CDebugLog::WriteNumber(const char* message, int64_t number, const char* sourceFile, const char* function,
                            int line) {
    char text[32];
    int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(number));
    WriteData(message, text, static_cast<size_t>(n), sourceFile, function, line);
}

void CDebugLog::WriteData(const char* message, const char* data, size_t length, const char* sourceFile,
                          const char* function, int line) {
    if (m_strPath.empty()) return;
    std::string path = vort::MapPath(m_strPath);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return;  // logging is off while the file is missing

    SYSTEMTIME now;
    GetLocalTime(&now);
    std::tm tm{};
    tm.tm_year = now.wYear - 1900;
    tm.tm_mon = now.wMonth - 1;
    tm.tm_mday = now.wDay;
    tm.tm_wday = now.wDayOfWeek;
    tm.tm_hour = now.wHour;
    tm.tm_min = now.wMinute;
    tm.tm_sec = now.wSecond;
    char stamp[64] = {};
    if (!asctime_r(&tm, stamp)) stamp[0] = 0;
    if (size_t n = std::strlen(stamp); n && stamp[n - 1] == '\n') stamp[n - 1] = 0;

    const char* file = sourceFile ? sourceFile : "";
    for (const char* p = file; *p; ++p)
        if (*p == '\\' || *p == '/') file = p + 1;

    std::string text = "时间：";
    text += stamp;
    text += " 文件名：";
    text += file;
    text += " 函数：";
    text += function ? function : "";
    text += " 行号：";
    text += std::to_string(line);
    text += "--";
    text += message ? message : "";
    text += ' ';
    if (data && length) text.append(data, length);
    text += "\r\n";

    std::FILE* f = std::fopen(path.c_str(), "a+");
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

}  // namespace QORIPC
