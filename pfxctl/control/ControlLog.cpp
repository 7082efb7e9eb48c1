/*
 * Appends time-stamped entries to the control's log and gives up silently when it cannot, so a
 * logging failure never reaches the caller.
 */
#include "ControlLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "vort/MachineRoot.h"

namespace pfxctl {

std::string ControlLogPath() { return vort::MapPath("E:\\Pfxctl.log"); }

void WriteControlLog(const char* method, int entry, const std::string& text) {
    const std::string path = ControlLogPath();
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable folder from throwing; either way
    // nothing is written.
    if (!std::filesystem::is_directory(std::filesystem::path(path).parent_path(), ec)) return;
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const std::string line = std::string(stamp) + "  >>  " + method + ":" + std::to_string(entry) + "  " + text + "\r\n";
    // O_NOFOLLOW makes the open fail when the log's name is a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

}  // namespace pfxctl
