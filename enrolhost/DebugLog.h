// enrolhost's opt-in debug file: a line is appended to "D:\<name>" only while that file exists.
// Creating the file switches logging on, deleting it switches it off; the library never creates,
// rotates or truncates it. "D:\" is the folder drive_d under the machine root.
#pragma once

#include <cstdint>
#include <string>

namespace QORIPC {

class CDebugLog {
public:
    explicit CDebugLog(const char* logName);
    virtual ~CDebugLog();

    CDebugLog(const CDebugLog&) = delete;
    CDebugLog& operator=(const CDebugLog&) = delete;

    // message is written unchanged (not a format); data up to its terminating zero, empty when null.
    void Write(const char* message, const char* data, const char* sourceFile, const char* function, int line);
    // The data part is the number in decimal.
    void WriteNumber(const char* message, int64_t number, const char* sourceFile, const char* function, int line);
    // The data part is exactly length bytes (zero bytes included).
    void WriteData(const char* message, const char* data, size_t length, const char* sourceFile,
                   const char* function, int line);

private:
    std::string m_strPath;  // Windows form: "D:\" followed by the log name
};

}  // namespace QORIPC
