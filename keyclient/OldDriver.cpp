// The uninstaller of an older key driver.
#include "keyclient/OldDriver.h"

#include <windows.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "vort/MachineRoot.h"
#include "vort/win/Process.h"
#include "vort/win/Registry.h"

namespace keyclient {

namespace {

// "华大USBKey" in the system code page.
constexpr char kSingleDriverName[] = "\xbb\xaa\xb4\xf3USBKey";
constexpr char kUninstallerName[] = "GP_UNI_VORT.exe";

bool ReadValue(HKEY key, const char* name, std::string& out) {
    char buffer[257] = {};
    DWORD type = 0, size = sizeof buffer - 1;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    out.assign(buffer, strnlen(buffer, size));
    return true;
}

}  // namespace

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
    if (records.size() == 1 && std::string(records[0].Name) == kSingleDriverName) {
        const std::string path = std::string("C:\\Windows\\") + (osBits == 64 ? "SysWOW64" : "system32") + "\\" + kUninstallerName;
        out.argv = {vort::MapPath(path), path};
        out.waitPath = path;
        out.why = "uninstaller " + path;
        return out;
    }
    for (const UninstallEntry& record : records) {
        const std::string keyPath = UninstallKeyOf(osBits) + record.ProviderPath;
        HKEY key = nullptr;
        if (record.ProviderPath[0] == '\0' ||
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            continue;
        std::string displayName, uninstall;
        const bool read = ReadValue(key, "DisplayName", displayName) && ReadValue(key, "UninstallString", uninstall);
        RegCloseKey(key);
        if (!read || displayName != record.DisplayName) continue;
        std::vector<std::string> argv = vort::SplitCommandLine(uninstall);
        if (argv.empty()) continue;
        argv[0] = vort::MapPath(argv[0]);
        out.argv = std::move(argv);
        out.waitPath = keyPath;
        out.why = "uninstall key " + keyPath;
        return out;
    }
    out.why = "no uninstall key matches the records";
    return out;
}

bool IsOldDriverRemoved(const std::string& waitPath) {
    if (waitPath.find(kUninstallerName) != std::string::npos)
        return GetFileAttributesA(waitPath.c_str()) == INVALID_FILE_ATTRIBUTES;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, waitPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return true;
    RegCloseKey(key);
    return false;
}

std::vector<UninstallEntry> ReadUninstallRecords(const std::string& path, const std::string& keyName) {
    std::vector<UninstallEntry> records;
    std::ifstream in(vort::MapPath(path), std::ios::binary);
    if (!in) return records;
    std::string text(8192, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.gcount() > 8191) return records;  // cut short it would be another document
    text.resize(static_cast<size_t>(in.gcount()));
    ParseUninstallList(text.c_str(), keyName.c_str(), records);
    return records;
}

}  // namespace keyclient
