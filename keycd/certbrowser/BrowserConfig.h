// certbrowser's settings (certbrowser.ini beside the program, section VortWebConfig), its command
// line, the registry flag that stops the help page from showing, and the rules that turn an
// address into what the view loads. Texts are in the system code page.
#pragma once

#include "keycd/certbrowser/Utility.h"

namespace certbrowser {

inline constexpr const char* kIniName = "certbrowser.ini";
inline constexpr const char* kSection = "VortWebConfig";
inline constexpr const char* kRegKey = "SOFTWARE\\VortUsbKeyDrvWnd\\";
inline constexpr int kTitleBarHeight = 31;  // added to the configured height

enum StartMode { kStartNormal = 0, kStartCheckReg = 1, kStartUnReg = 2 };

struct BrowserConfig {
    CharBuffer iniName;
    CharBuffer appName;
    CharBuffer appVersion;
    int width = 800;
    int height = 600;
    CharBuffer page;            // VortWebPage, or the command-line address
    CharBuffer commandAddress;  // the last address on the command line
    int startMode = kStartNormal;

    BrowserConfig();
    // Application name + " v" + application version.
    CharBuffer Title() const;
    // One or two arguments are read (options ignoring case); none or three and more are ignored.
    void ReadCommandLine(const CommandLine& commandLine);
    // Reads the settings file of the folder (with its separator); false when it is missing. A
    // non-empty command-line address replaces the page address either way.
    bool ReadSettings(const char* folder);
    int WindowWidth() const { return width; }
    int WindowHeight() const { return height + kTitleBarHeight; }
};

// RegFlag of HKLM\SOFTWARE\VortUsbKeyDrvWnd: its text, empty when absent.
CharBuffer ReadRegFlag();
// RegFlag "1", RegVersion = version, RegDate = today ("%04d.%02d.%02d"); false when a write failed.
bool WriteRegFlag(const char* version);
// Deletes the key while RegFlag is present and not empty.
void DeleteRegFlag();

// What an address becomes: a text used as it stands ("http://", "https://", "file:///", "www."),
// a drive path, or a name in the program folder; "http://localhost" when nothing is left.
struct Address {
    enum Kind { kUrl, kDrivePath, kProgramFile } kind = kUrl;
    CharBuffer text;
};
Address ResolveAddress(const char* text, const char* programFolder);

// The window size on a desktop of deskWidth x deskHeight: the width, or the desktop width - 2 on
// a narrower desktop; the smaller of the height and the desktop height - 26.
void FitToDesktop(int width, int height, int deskWidth, int deskHeight, int& outWidth, int& outHeight);

}  // namespace certbrowser
