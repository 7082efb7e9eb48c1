// The uninstaller of an older key driver.
#include "keyclient/OldDriver.h"

#include <windows.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "update/common/UpdateList.h"
#include "update/common/UpdaterVort.h"
#include "vort/MachineRoot.h"
#include "vort/win/Process.h"
#include "vort/win/Registry.h"

namespace keyclient {

namespace {

// "华大USBKey" in the system code page.
constexpr char kSingleDriverName[] = "\xbb\xaa\xb4\xf3USBKey";
// Has two uses that must agree: FindOldDriverUninstaller builds the file path from it, and
// IsOldDriverRemoved looks for it to tell a file path from a registry key path.
constexpr char kUninstallerName[] = "GP_UNI_VORT.exe";

// Reads a text value of at most 256 bytes. A longer one makes the query fail, and a value of
// another type is refused; in both cases out keeps its old content.
bool ReadValue(HKEY key, const char* name, std::string& out) {
    char buffer[257] = {};
    DWORD type = 0, size = sizeof buffer - 1;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    // Registry text may be stored with or without a closing zero. strnlen stops at the first zero
    // or at the returned size, so neither form adds stray bytes.
    out.assign(buffer, strnlen(buffer, size));
    return true;
}

}  // namespace

// Ends in a backslash so that a record's ProviderPath can be appended directly.
std::string UninstallKeyOf(int osBits) {
    return std::string("SOFTWARE\\") + (osBits == 64 ? "Wow6432Node\\" : "") +
           "Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
}

OldDriverRemoval FindOldDriverUninstaller(const std::vector<UninstallEntry>& records, int osBits) {
    OldDriverRemoval out;
    if (records.empty()) {
        out.why = "no uninstall record for the key";
        return out;
    }
    // The special case needs exactly one record. With two records, even one of this name goes
    // through the registry search below.
    if (records.size() == 1 && std::string(records[0].Name) == kSingleDriverName) {
        const std::string path = std::string("C:\\Windows\\") + (osBits == 64 ? "SysWOW64" : "system32") + "\\" + kUninstallerName;
        // The program to start is the mapped path, while its argument and waitPath keep the
        // Windows form.
        out.argv = {vort::MapPath(path), path};
        out.waitPath = path;
        out.why = "uninstaller " + path;
        return out;
    }
    for (const UninstallEntry& record : records) {
        const std::string keyPath = UninstallKeyOf(osBits) + record.ProviderPath;
        HKEY key = nullptr;
        // An empty ProviderPath would open the Uninstall key itself, so such a record is skipped
        // before the registry is asked.
        if (record.ProviderPath[0] == '\0' ||
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            continue;
        std::string displayName, uninstall;
        const bool read = ReadValue(key, "DisplayName", displayName) && ReadValue(key, "UninstallString", uninstall);
        RegCloseKey(key);
        // The key was closed before this test, so no way out of the loop leaks it. The names must
        // match byte for byte.
        if (!read || displayName != record.DisplayName) continue;
        std::vector<std::string> argv = vort::SplitCommandLine(uninstall);
        if (argv.empty()) continue;
        // Only the program is mapped to this system; the arguments stay as the registry gave them.
        argv[0] = vort::MapPath(argv[0]);
        out.argv = std::move(argv);
        out.waitPath = keyPath;
        out.why = "uninstall key " + keyPath;
        return out;
    }
    out.why = "no uninstall key matches the records";
    return out;
}

bool isRegistryKeyGone(const std::string& keyPath) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return true;
    RegCloseKey(key);
    return false;
}

bool IsOldDriverRemoved(const std::string& waitPath) {
    // waitPath carries no kind of its own. The uninstaller's file name in it means a file to look
    // for; otherwise it is a key path.
    if (waitPath.find(kUninstallerName) != std::string::npos)
        return GetFileAttributesA(waitPath.c_str()) == INVALID_FILE_ATTRIBUTES;
    return isRegistryKeyGone(waitPath);
}

std::vector<UninstallEntry> ReadUninstallRecords(const std::string& path, const std::string& keyName) {
    std::vector<UninstallEntry> records;
    std::ifstream in(vort::MapPath(path), std::ios::binary);
    if (!in) return records;
    // One byte more than is accepted: a read of 8192 bytes shows that the file is too long, while
    // 8191 still pass.
    std::string text(8192, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.gcount() > 8191) return records;  // cut short it would be another document
    text.resize(static_cast<size_t>(in.gcount()));
    ParseUninstallList(text.c_str(), keyName.c_str(), records);
    return records;
}

OldDriverWait::OldDriverWait(std::string waitPath, std::string setupName, int stepMs, std::function<bool()> install,
                             std::function<void(const std::string&)> log, QObject* parent)
    : QThread(parent),
      waitPath_(std::move(waitPath)),
      setupName_(std::move(setupName)),
      stepMs_(stepMs),
      install_(std::move(install)),
      log_(std::move(log)) {}

// run() uses the paths and callbacks held here, so the thread must have ended before they are
// destroyed. A running install_() is waited for as well.
OldDriverWait::~OldDriverWait() {
    requestInterruption();
    wait();
}

// With stepMs_ 120 it sleeps 50, 50 and 20 ms and looks for a stop request before each slice and
// once after the last.
bool OldDriverWait::sleepStep() {
    // In slices, so that a widget going away does not wait a whole step.
    for (int left = stepMs_; left > 0; left -= 50) {
        if (isInterruptionRequested()) return false;
        QThread::msleep(static_cast<unsigned long>(left < 50 ? left : 50));
    }
    return !isInterruptionRequested();
}

void OldDriverWait::run() {
    constexpr int kQtYes = 0x4000;
    QString text = QString::fromUtf8("卸载驱动中.");
    // elapsed counts 1000 for each step whatever stepMs_ is, so a shortened step still gives a
    // check at every tenth step.
    for (int elapsed = 0;;) {
        emit lblsettext_signal(text);
        if (!sleepStep()) {
            end_ = End::Stopped;
            return;
        }
        text += '.';
        elapsed += 1000;
        if (elapsed % 10000 != 0) continue;
        if (IsOldDriverRemoved(waitPath_)) {
            end_ = End::Removed;
            break;
        }
        log_("检测驱动是否卸载完成的线程没有检测到注册表内的驱动被卸载等待10秒继承检测");
        if (isInterruptionRequested()) {
            end_ = End::Stopped;
            return;
        }
        const int answer = emit msgbox_signal("waring", QString::fromUtf8("检测到缷载没有完!点击\"yes\"继续等待，点击\"no\"取消等待"));
        // Without this test, a default answer of 0 would count as "no" and delete the downloaded
        // driver.
        if (isInterruptionRequested()) {  // the widget went away meanwhile: nobody answered
            end_ = End::Stopped;
            return;
        }
        if (answer == kQtYes) continue;
        emit lblsettext_signal(QString::fromUtf8("更新驱动过程中断,建议重启KestraMirelon客户端后再次尝试!"));
        end_ = End::Cancelled;
        break;
    }
    // The loop is left by break only with Removed or Cancelled; Stopped has returned already, with
    // no broadcast and nothing deleted.
    if (end_ == End::Cancelled) {
        log_("用户取消了驱动卸载等待!");
        DeleteDownloadedDriver("update/vortdriver.xml", setupName_);
        vort::update::BroadcastUpdater(WM_UPDATER_VORT_FAIL);
        return;
    }
    log_("驱动卸载完毕,开始安装!");
    emit lblsettext_signal(QString::fromUtf8("开始安装..."));
    // Only a failed start is broadcast here, which lets RepairQueue::onUpdaterMsg end the task.
    // end_ stays Removed even then.
    if (!install_()) vort::update::BroadcastUpdater(WM_UPDATER_VORT_FAIL);
}

void DeleteDownloadedDriver(const std::string& copyList, const std::string& setupName) {
    const vort::update::ServerList list = vort::update::ReadServerList(copyList);
    for (const vort::update::UpdateFileItem& entry : list.entries) {
        if (!vort::update::IsAcceptableEntry(entry)) continue;
        const std::string temp = vort::update::TemporaryFileName("Update/vort", entry);
        DeleteFileA(temp.c_str());
        DeleteFileA((temp + ".p7s").c_str());
    }
    // Only a plain file name is joined to the folder: "setup.exe" deletes
    // "update/vort/setup.exe.tmp", while a name with a slash, a backslash or ".." deletes nothing.
    if (!setupName.empty() && setupName.find_first_of("/\\") == std::string::npos &&
        setupName.find("..") == std::string::npos)
        DeleteFileA(("update/vort/" + setupName + ".tmp").c_str());
}

}  // namespace keyclient
