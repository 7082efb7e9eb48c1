// The usage report sent once per start: the counting server's URL from "./data/keyclient.ini"
// (section BAR, key COUTSERVER) followed by the machine's processor, memory, operating system,
// screen size, whether the user is an administrator and the inserted key's CSP, collected on a
// thread of its own that nobody waits for and sent by SendUsageReport.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

class VORTPLF;

namespace keyclient {

// The shell's administrator query ("shell32.dll" "IsUserAnAdmin"), looked up once per process;
// null when the library or the function cannot be found.
using AdminQuery = BOOL (*)();
AdminQuery ShellAdminQuery();

// The operating system's name from its version numbers, platform, product type and processor
// architecture; "unkown" for versions the table does not know, empty for other minor versions of 4.
std::string OsName(DWORD major, DWORD minor, DWORD platform, bool workstation, WORD architecture);

// The report text (UTF-8): the setting (at most 1023 bytes of it), then "&cpu=", "&mem=", "&os=",
// "&Resolution=", "&user=" and "&csp=" with their values. A missing query counts as not an
// administrator.
std::string UsageReportText(int screenWidth, int screenHeight, AdminQuery isUserAnAdmin);

// The thread's work: the network check, then the flag cleared, then the report sent.
void RunUsageReport(const std::shared_ptr<std::atomic<bool>>& onlinePages, int screenWidth, int screenHeight);

// Takes the primary screen's size on the calling (GUI) thread and starts the report's thread.
void StartUsageReport(VORTPLF* window);

}  // namespace keyclient
