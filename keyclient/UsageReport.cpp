// The usage report. The thread touches nothing of the window but the shared online-pages flag,
// so a window closed before the report is sent is never reached.
#include "keyclient/UsageReport.h"

#include <QGuiApplication>
#include <QScreen>
#include <QString>

#include <algorithm>
#include <cstring>

#include "keyclient/VORTPLF.h"
#include "keyclient/check/HttpFunctions.h"
#include "keyclient/check/KeyClientCheck.h"
#include "keyclient/check/KeyDriverTable.h"
#include "vort/Sync.h"
#include "vort/ui/UiService.h"

namespace keyclient {

namespace {

constexpr char kUnknown[] = "unkown";

// "ProcessorNameString" read as wide text into 100 bytes; "unkown" when it cannot be read or
// does not fit.
std::string ProcessorName() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return kUnknown;
    char16_t buffer[50] = {};
    // The size goes in as the buffer's 100 bytes and comes back as the bytes stored. A longer name
    // makes the query fail, which gives the unknown text rather than a cut name.
    DWORD type = 0, size = sizeof buffer;
    const LSTATUS status =
        RegQueryValueExW(key, u"ProcessorNameString", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return kUnknown;
    // Registry strings need not end in a zero, so the scan is bounded by the units stored. For
    // "ABC" with its zero the size is 8, units is 4 and n ends at 3.
    const size_t units = std::min<size_t>(size / 2, 50);
    size_t n = 0;
    while (n < units && buffer[n] != 0) ++n;
    return QString::fromUtf16(buffer, static_cast<int>(n)).toStdString();
}

// Decimal gigabytes, cut down at each division: 17179869184 bytes become 17179869, 17179 and then
// 17, giving "17G". A failed query gives "0G".
std::string MemoryText() {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    const ULONGLONG total = GlobalMemoryStatusEx(&m) ? m.ullTotalPhys : 0;
    return std::to_string(total / 1000 / 1000 / 1000) + "G";
}

// The service pack text follows the name after a space, and the space stays when there is no
// service pack.
std::string OsText() {
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (!GetVersionExA(&v)) return kUnknown;
    SYSTEM_INFO si{};
    // The native call reports the machine's real architecture even to a 32-bit process, which the
    // x64 case in OsName depends on.
    GetNativeSystemInfo(&si);
    // This system knows no server editions: every machine is a workstation.
    const std::string name = OsName(v.dwMajorVersion, v.dwMinorVersion, v.dwPlatformId, true, si.wProcessorArchitecture);
    return name + " " + std::string(v.szCSDVersion, strnlen(v.szCSDVersion, sizeof v.szCSDVersion));
}

// A failed search and a record with lID 0 both count as no key. The provider field is read with a
// bound, since it may fill its array without a zero, and is converted from ANSI because the report
// is UTF-8.
std::string CspText() {
    KeyDriverEntry record{};
    int code = 0;
    if (!findKeyDriver(&record, &code) || record.lID == 0) return kUnknown;
    return vort::ui::FromAnsi(std::string(record.provider, strnlen(record.provider, sizeof record.provider)));
}

}  // namespace

AdminQuery ShellAdminQuery() {
    // A static's initializer runs once even when threads race for it. The library is not freed, as
    // the pointer into it stays in use.
    static const AdminQuery query = [] {
        HMODULE shell = LoadLibraryA("shell32.dll");
        return shell != nullptr ? reinterpret_cast<AdminQuery>(GetProcAddress(shell, "IsUserAnAdmin")) : nullptr;
    }();
    return query;
}

// One version pair can stand for several systems, which the other arguments tell apart: 4.0 by
// platform, 6.0 and 6.1 by workstation. So 6.1 gives "Windows 7" for a workstation and "Windows
// Server 2008 R2" otherwise, while 10.0 falls to the unknown text.
std::string OsName(DWORD major, DWORD minor, DWORD platform, bool workstation, WORD architecture) {
    constexpr DWORD kWin32Windows = 1;
    switch (major) {
    case 4:
        if (minor == 0) return platform == kWin32Windows ? "Windows 95" : "Windows NT 4.0";
        if (minor == 10) return "Windows 98";
        if (minor == 90) return "Windows Me";
        return "";
    case 5:
        if (minor == 0) return "Windows 2000";
        if (minor == 1) return "Windows XP";
        if (minor == 2) {
            // Version 5.2 is shared by the x64 edition of XP and Server 2003, so both conditions
            // are needed.
            if (workstation && architecture == PROCESSOR_ARCHITECTURE_AMD64) return "Windows XP Professional x64 Edition";
            return "Windows Server 2003";  // the R2 release is never reported here
        }
        return kUnknown;
    case 6:
        if (minor == 0) return workstation ? "Windows Vista" : "Windows Server 2008";
        if (minor == 1) return workstation ? "Windows 7" : "Windows Server 2008 R2";
        if (minor == 2) return "Windows 7";
        return kUnknown;
    default: return kUnknown;
    }
}

std::string UsageReportText(int screenWidth, int screenHeight, AdminQuery isUserAnAdmin) {
    char base[1024] = {};
    // The path is relative to the current directory. With no file or key the default is empty and
    // the report begins at "&cpu=".
    GetPrivateProfileStringA("BAR", "COUTSERVER", "", base, sizeof base, "./data/keyclient.ini");
    std::string text = vort::ui::FromAnsi(std::string(base, strnlen(base, sizeof base)));
    text += "&cpu=" + ProcessorName();
    text += "&mem=" + MemoryText();
    text += "&os=" + OsText();
    text += "&Resolution=" + std::to_string(screenWidth) + "*" + std::to_string(screenHeight);
    // A query that cannot be made proves nothing: the user counts as an ordinary one.
    text += std::string("&user=") + (isUserAnAdmin != nullptr && isUserAnAdmin() ? "Administrators" : "Users");
    text += "&csp=" + CspText();
    return text;
}

// The check's codes and the server's answer are dropped. The flag is cleared whatever the check
// found, and before sending, so that a slow server does not delay it. A null flag is allowed.
void RunUsageReport(const std::shared_ptr<std::atomic<bool>>& onlinePages, int screenWidth, int screenHeight) {
    int errorCode = 0, statusCode = 0;
    CheckNetWork(&errorCode, &statusCode);
    if (onlinePages) *onlinePages = false;
    std::string answer;
    SendUsageReport(answer, UsageReportText(screenWidth, screenHeight, ShellAdminQuery()));
}

void StartUsageReport(VORTPLF* window) {
    QSize size;
    // Without a primary screen the size stays at QSize's default of -1 by -1, and the report
    // carries "-1*-1".
    if (QScreen* screen = QGuiApplication::primaryScreen()) size = screen->size();
    // Holding a share of the flag keeps it alive after the window is gone; the thread is given
    // this and two plain numbers, never the window pointer.
    std::shared_ptr<std::atomic<bool>> flag = window->onlinePagesFlag();
    const int width = size.width(), height = size.height();
    vort::Thread::RunDetached([flag, width, height] { RunUsageReport(flag, width, height); });
}

}  // namespace keyclient
