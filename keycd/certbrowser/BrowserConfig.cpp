// Settings, command line, registry flag and address rules of certbrowser (system code page).
#include "keycd/certbrowser/BrowserConfig.h"

#include <cstdio>

namespace certbrowser {

BrowserConfig::BrowserConfig() : iniName(kIniName), appName("VivevuVA-浏览器"), appVersion("1.0.0.0") {}

CharBuffer BrowserConfig::Title() const {
    CharBuffer title(appName);
    title.append(" v").append(appVersion);
    return title;
}

void BrowserConfig::ReadCommandLine(const CommandLine& commandLine) {
    // Arguments are read from index 1, so the count leaves out entry 0.
    int count = commandLine.Count() - 1;
    if (count < 1 || count > 2) return;
    for (int i = 1; i <= count; ++i) {
        CharBuffer arg = commandLine.Argument(i);
        if (arg.compare("-checkReg", true) == 0) {
            startMode = kStartCheckReg;
        } else if (arg.compare("-unReg", true) == 0) {
            // -checkReg wins in either order: it overwrites an earlier -unReg, and a later -unReg
            // is dropped here.
            if (startMode != kStartCheckReg) startMode = kStartUnReg;
        } else {
            commandAddress = arg;
        }
    }
}

bool BrowserConfig::ReadSettings(const char* folder) {
    CharBuffer path(folder);
    path.append(iniName);
    IniReader ini;
    bool found = ini.Open(path.data()) == 0;
    if (found) {
        // A missing or empty value keeps what the constructor set; a size of zero or less likewise
        // keeps 800 x 600.
        if (const CharBuffer& v = ini.ReadString(kSection, "AppName"); !v.empty()) appName = v;
        if (const CharBuffer& v = ini.ReadString(kSection, "AppVersion"); !v.empty()) appVersion = v;
        if (int v = ini.ReadInt(kSection, "WndWidth", 0); v > 0) width = v;
        if (int v = ini.ReadInt(kSection, "WndHeight", 0); v > 0) height = v;
        if (const CharBuffer& v = ini.ReadString(kSection, "VortWebPage"); !v.empty()) page = v;
    }
    // Also without the settings file: an address given on the command line is shown.
    if (!commandAddress.empty()) page = commandAddress;
    return found;
}

CharBuffer ReadRegFlag() {
    RegistryTool reg;
    CharBuffer flag;
    reg.ReadString(HKEY_LOCAL_MACHINE, kRegKey, "RegFlag", flag);
    return flag;
}

bool WriteRegFlag(const char* version) {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    char date[32];
    std::snprintf(date, sizeof date, "%04d.%02d.%02d", now.wYear, now.wMonth, now.wDay);
    RegistryTool reg;
    // Each write stands before "&& ok", so a failed one does not skip the next; the values already
    // written stay when the result is false.
    bool ok = reg.WriteString(HKEY_LOCAL_MACHINE, kRegKey, "RegFlag", "1") == 0;
    ok = reg.WriteString(HKEY_LOCAL_MACHINE, kRegKey, "RegVersion", version) == 0 && ok;
    ok = reg.WriteString(HKEY_LOCAL_MACHINE, kRegKey, "RegDate", date) == 0 && ok;
    return ok;
}

void DeleteRegFlag() {
    if (ReadRegFlag().empty()) return;
    RegistryTool reg;
    // RegVersion and RegDate go with the key, not just the flag.
    reg.DeleteKey(HKEY_LOCAL_MACHINE, kRegKey);
}

Address ResolveAddress(const char* text, const char* programFolder) {
    Address out;
    CharBuffer address(text);
    if (address.find("http://") >= 0 || address.find("https://") >= 0 || address.find("file:///") >= 0 ||
        address.find("www.") >= 0) {
        out.text = address;
    } else if (!address.empty() && !FileTool().DriveOf(address.data()).empty()) {
        out.kind = Address::kDrivePath;
        out.text = address;
    } else if (!address.empty()) {
        out.kind = Address::kProgramFile;
        out.text.assign(programFolder).append(address);
    }
    // Reached with an empty address, since a file name always leaves some text in the branch
    // above.
    if (out.text.empty()) {
        out.kind = Address::kUrl;
        out.text = "http://localhost";
    }
    return out;
}

void FitToDesktop(int width, int height, int deskWidth, int deskHeight, int& outWidth, int& outHeight) {
    // A desktop of 640 x 480 turns 800 x 631 into 638 x 454, while 1024 x 768 leaves it alone. A
    // width equal to the desktop's is not reduced.
    outWidth = deskWidth < width ? deskWidth - 2 : width;
    outHeight = height < deskHeight - 26 ? height : deskHeight - 26;
}

}  // namespace certbrowser
