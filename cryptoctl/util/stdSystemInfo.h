// stdSystemInfo: answers questions about the machine (folders, computer name, memory, drives and
// disk space, Windows version, system language, processor name and load) through the platform's
// Windows calls. Texts are in the system code page. Like the crypto class library's objects it
// keeps the last error as a code and a text for the operations that record one.
#pragma once

#include <cstdint>
#include <string>

class stdSystemInfo {
public:
    stdSystemInfo() = default;
    virtual ~stdSystemInfo() = default;

    std::int32_t GetErrorCode() const { return m_nErrorCode; }
    const std::string& GetErrorMsg() const { return m_strErrorMsg; }

    // The last component with its leading backslash, after every "/" became "\"; empty without a
    // backslash; an empty path records -6002.
    std::string GetFileName(const std::string& path);
    // The running program's folder, without the trailing separator.
    std::string GetAppDir();
    std::string GetSystemDir();
    std::string GetTempDir();
    std::string GetComputerName();
    // Kind 0..5 (total, available physical; total, available virtual; load; 100 - load); unit 1 KB,
    // 2 MB, 3 GB, else bytes (kinds 0..3 only).
    double GetMemoryInfo(std::int32_t kind, std::int32_t unit);
    std::int32_t GetDiskSpace(const std::string& path, std::uint64_t* freeToCaller = nullptr,
                              std::uint64_t* total = nullptr, std::uint64_t* totalFree = nullptr);
    // All drives of a known type, fixed, CD-ROM, removable, remote, RAM disk, unknown or without a
    // root folder.
    void CountDrives(std::int32_t* all, std::int32_t* fixed, std::int32_t* cdrom, std::int32_t* removable,
                     std::int32_t* remote, std::int32_t* ramdisk, std::int32_t* unknown);
    void ListDrives(std::string* all, std::string* fixed, std::string* cdrom, std::string* removable,
                    std::string* remote, std::string* ramdisk, std::string* unknown);
    // 0 with the free bytes for the caller, the total and the used and free shares in percent; a
    // failure (the system's code, or -6001 for a volume whose total is 0) sets all four to 0.
    std::int32_t GetDiskUsage(const std::string& path, std::uint64_t* freeToCaller, std::uint64_t* total,
                              std::int32_t* usedPercent, std::int32_t* freePercent);
    // Form 1 the name, 2 "major.minor", 3 the service-pack text, else all of them with the build.
    std::string GetWindowsVersion(std::int32_t form);
    std::string GetSystemLanguage();
    std::string GetProcessorName();
    // Load in percent over the time since the previous call (40 at the first call), or 2..4 when
    // the processor count, the time or the idle time cannot be read.
    std::int32_t GetCpuUsage();
    std::int32_t IsWindowsNT();

private:
    void SetError(std::int32_t code, const char* text);
    void ClearError() { SetError(0, ""); }

    std::int32_t m_nErrorCode = 0;
    std::string m_strErrorMsg;
    std::int32_t m_nCpuUsage = 40;
    std::int32_t m_nSampleInterval = 40;
    std::uint64_t m_liOldIdleTime = 0;
    std::uint64_t m_liOldSystemTime = 0;
};
