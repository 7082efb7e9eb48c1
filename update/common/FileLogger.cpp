// The daily log. A line is formatted whole, with the date taken once, and appended in one write
// under the logger's lock, so lines of concurrent threads never mix and a line never straddles
// two days' files.
#include "update/common/FileLogger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include <windows.h>

#include "vort/MachineRoot.h"

namespace vort::update {
namespace {

std::string FolderOfProgram() {
    char buf[4096];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    if (n == 0 || n >= sizeof buf) return ".";
    std::string p(buf, n);
    size_t slash = p.find_last_of("/\\");
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string FormatArgs(const char* format, va_list args) {
    // Starts at 1024 bytes and grows until the whole text fits.
    std::vector<char> buf(1024);
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        int n = std::vsnprintf(buf.data(), buf.size(), format, copy);
        va_end(copy);
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(static_cast<size_t>(n) + 1);
    }
}

bool AppendText(const std::string& file, const std::string& line) {
    FILE* f = std::fopen(file.c_str(), "ab");
    if (f == nullptr) return false;
    bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    return (std::fclose(f) == 0) && ok;
}

}  // namespace

FileLogger::FileLogger(Variant variant, std::string name, std::string path, std::string programFolder)
    : variant_(variant), name_(std::move(name)), path_(variant == Variant::Updcopy ? std::string() : std::move(path)),
      programFolder_(programFolder.empty() ? FolderOfProgram() : std::move(programFolder)) {
    if (variant_ == Variant::Updcopy)
        enabled_ = GetPrivateProfileIntA("LOG", "WRITE", 0, "Data\\keyclient.ini") != 0;
    if (variant_ == Variant::Starter) ::mkdir(vort::MapPath("Log").c_str(), 0777);
}

std::string FileLogger::DailyFileName() const {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d", &local);
    return programFolder_ + "/Log/" + date + ".log";
}

bool FileLogger::Write(const char* level, const char* format, va_list args) {
    if (!enabled_) return false;
    std::string message = FormatArgs(format, args);
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char stamp[64];
    strftime(stamp, sizeof stamp, variant_ == Variant::Updcopy ? "%Y-%m-%d %X" : "%Y-%m-%d %H:%M:%S", &local);
    // Text mode: the line feed is stored as CR LF; the message's own line feeds are kept as given.
    std::string line = std::string(stamp) + "\t\t\t" + name_ + "\t\t\t" + level + "\t\t\t" + message + "\r\n";

    std::lock_guard<std::mutex> hold(lock_);
    if (!path_.empty()) {
        std::string file = vort::MapPath(path_);
        if (::access(file.c_str(), F_OK) != 0) return false;  // only into an existing file
        return AppendText(file, line);
    }
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::string dir = programFolder_ + "/Log";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return AppendText(dir + "/" + date + ".log", line);
}

#define VORT_LOG_LEVEL(fn, text)                  \
    bool FileLogger::fn(const char* format, ...) { \
        va_list args;                             \
        va_start(args, format);                   \
        bool ok = Write(text, format, args);      \
        va_end(args);                             \
        return ok;                                \
    }
VORT_LOG_LEVEL(LogVerbose, "VERBOSE")
VORT_LOG_LEVEL(LogDebug, "DEBUG")
VORT_LOG_LEVEL(LogInfo, "INFO")
VORT_LOG_LEVEL(LogWarn, "WARN")
VORT_LOG_LEVEL(LogError, "ERROR")
#undef VORT_LOG_LEVEL

}  // namespace vort::update
