// Finding the uninstaller of the key's older driver, and telling when its removal is over. The
// uninstall records come from "UninstallDrivers.xml" (system code page).
#pragma once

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

// Whether the removal waited on is over: the uninstaller file no longer exists, or the key can no
// longer be opened.
bool IsOldDriverRemoved(const std::string& waitPath);

// The records of "UninstallDrivers.xml" for the key's NAME: at most 8191 bytes are read; a
// longer file, like a missing one, gives none.
std::vector<UninstallEntry> ReadUninstallRecords(const std::string& path, const std::string& keyName);

}  // namespace keyclient
