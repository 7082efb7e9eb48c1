// The places of the main window that the client's later parts fill: the environment page's
// repairs, the gateway's log-on client, the usage report. Until a part is given, its place does
// nothing (the environment page's checks are its own unless replaced here, a log-out sends
// nothing). Tests give recording parts here.
#pragma once

#include <windows.h>

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class VORTPLF;

namespace keyclient {

// The gateway's log-on client as the window uses it.
class TokenClient {
public:
    virtual ~TokenClient() = default;
    // Logs the token out at the gateway.
    virtual void Logout(const std::string& gatewayUrl, const std::string& token) = 0;
    // The log-on button: logs the user on and brings up the application page.
    virtual void Logon(VORTPLF& window) { (void)window; }
    // A tick of the refresh timer while logged on.
    virtual void Refresh(VORTPLF& window) { (void)window; }
};

// What the environment page does for the main window; an operation not given is the page's own
// check (start-up files, automatic check) or nothing (file update, updater message, repairs).
struct EnvironmentParts {
    std::function<int()> checkStartFiles;                // -1: client files to update
    std::function<void()> startFileUpdate;               // the client-file update task
    std::function<int()> autoCheck;                      // 1: all well
    std::function<void(WPARAM, LPARAM)> onUpdaterMsg;    // the "UPDATER_VORT" message
    std::function<void(int item)> repair;                // the repair of item 1, 3, 4 or 5
    std::function<void()> repairAll;                     // the repair-all operation
};

struct ClientParts {
    EnvironmentParts environment;
    std::shared_ptr<TokenClient> tokenClient;            // null: no gateway client yet
    int tokenRefreshMs = 60000;                          // the refresh timer's interval
    std::function<void(VORTPLF*)> startUsageReport;      // starts the usage report's thread
    std::string programFolder;                           // the daily log's folder; empty: the program's
    // Whether the system offers a tray; unset: as Qt tells.
    std::optional<bool> trayAvailable;
    // Shows the reminder's balloon in place of the tray icon's (tests record it).
    std::function<void(const QString& title, const QString& message)> showBalloon;
};

// The process-wide copy of the gateway log-on token (empty when logged out).
std::string& LogonTokenCopy();

}  // namespace keyclient
