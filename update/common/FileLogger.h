// The tab-separated log of the update programs and the client: one line per message holding the
// local time, the logger's name, the level and the text, each followed by three tabs, the line
// ended by CR LF. Either one file a day (Log/<yyyy-mm-dd>.log beside the program) or one fixed
// file below the working folder that is written only when it already exists.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>

namespace vort::update {

class FileLogger {
public:
    // The three programs' variants.
    enum class Variant {
        Updcopy,    // "%Y-%m-%d %X", daily file only, on when key WRITE of [LOG] in Data\keyclient.ini is not 0
        Starter,    // "%Y-%m-%d %H:%M:%S", makes the working folder's Log folder at construction
        Keyclient,  // "%Y-%m-%d %H:%M:%S", always on
    };

    // path empty: the daily file; otherwise a fixed file relative to the working folder (not
    // offered by the Updcopy variant, which ignores it). programFolder empty: the folder of the
    // running program.
    FileLogger(Variant variant, std::string name, std::string path = std::string(),
               std::string programFolder = std::string());

    bool enabled() const { return enabled_; }

    // Each formats the whole message and appends one line; false when disabled or not written.
    bool LogVerbose(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool LogDebug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool LogInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool LogWarn(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool LogError(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The daily file for today.
    std::string DailyFileName() const;

private:
    bool Write(const char* level, const char* format, va_list args);

    Variant variant_;
    std::string name_, path_, programFolder_;
    bool enabled_ = true;
    std::mutex lock_;
};

}  // namespace vort::update
