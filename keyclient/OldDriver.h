// Finding the uninstaller of the key's older driver, and telling when its removal is over. The
// uninstall records come from "UninstallDrivers.xml" (system code page).
#pragma once

#include <QString>
#include <QThread>

#include <functional>
#include <string>
#include <vector>

#include "keyclient/check/SystemServices.h"

namespace keyclient {

struct OldDriverRemoval {
    // The uninstaller to start: its program (a path of this system) first, then its arguments;
    // empty when none was found (the new driver is installed at once).
    std::vector<std::string> argv;
    // What shows the removal is over: the uninstaller file gone ("GP_UNI_VORT.exe"), or the
    // driver's uninstall key under HKEY_LOCAL_MACHINE gone.
    std::string waitPath;
    std::string why;  // for the daily log
};

// The uninstall key of the system: "SOFTWARE\" ["Wow6432Node\"] "Microsoft\Windows\CurrentVersion\Uninstall\".
std::string UninstallKeyOf(int osBits);

// A single record named "华大USBKey": "C:\Windows\SysWOW64\GP_UNI_VORT.exe" (64-bit) or
// "C:\Windows\system32\GP_UNI_VORT.exe", given its own path as its argument. Otherwise the first
// record whose uninstall key holds "DisplayName" equal to the record's and an "UninstallString",
// which is split into program and arguments as Windows programs split a command line.
OldDriverRemoval FindOldDriverUninstaller(const std::vector<UninstallEntry>& records, int osBits);

// True when the key path cannot be opened under HKEY_LOCAL_MACHINE.
bool isRegistryKeyGone(const std::string& keyPath);

// Whether the removal waited on is over: the uninstaller file no longer exists, or the key can no
// longer be opened.
bool IsOldDriverRemoved(const std::string& waitPath);

// The records of "UninstallDrivers.xml" for the key's NAME: at most 8191 bytes are read; a
// longer file, like a missing one, gives none.
std::vector<UninstallEntry> ReadUninstallRecords(const std::string& path, const std::string& keyName);

// The wait for the removal (the driver-install thread): every step (1 s) item 3 shows "卸载驱动中."
// with one more dot; every ten steps the removal is looked for, and while it is not over the user
// is asked whether to go on waiting. Over: "开始安装..." and install() (the silent copier on
// "update/vortdriver.xml"; false: the task fails with 31026). Stopped by the user: the interruption
// text, the downloaded driver deleted, 31026. The page and the question are reached through the
// two signals, which the widget connects over blocking queued connections.
class OldDriverWait : public QThread {
    Q_OBJECT
public:
    // waitPath: see OldDriverRemoval; setupName: the key's SETUPNAME (system code page); stepMs:
    // the length of one step (tests shorten it); log: lines for the daily log (UTF-8, called on
    // this thread).
    OldDriverWait(std::string waitPath, std::string setupName, int stepMs, std::function<bool()> install,
                  std::function<void(const std::string&)> log, QObject* parent = nullptr);
    ~OldDriverWait() override;

    enum class End { None, Removed, Cancelled, Stopped };
    End end() const { return end_; }

signals:
    // The question; the answer is a Qt button (QMessageBox::Yes goes on waiting).
    int msgbox_signal(QString title, QString text);
    void lblsettext_signal(QString text);

protected:
    void run() override;

private:
    bool sleepStep();  // false when asked to stop

    const std::string waitPath_, setupName_;
    const int stepMs_;
    const std::function<bool()> install_;
    const std::function<void(const std::string&)> log_;
    End end_ = End::None;
};

// Deletes the downloaded driver: the temporary files (with their signatures) of the entries of
// the copy list, and "update/vort/<setupName>.tmp".
void DeleteDownloadedDriver(const std::string& copyList, const std::string& setupName);

}  // namespace keyclient
