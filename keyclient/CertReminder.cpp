// The reminder's lines. days is the distance to the end of validity in whole days, truncated
// toward zero, so it is 0 on both sides of the end: a certificate still valid for some hours is
// told "还有0天过期", one that ended less than a day ago "已经过期".
#include "keyclient/CertReminder.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long kRemindDays = 15;

// The record's "%d-%d-%d %02d:%02d:%02d" local time as a time_t; false when it is not one.
bool ReadLocalTime(const char* text, time_t* out) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return false;
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    *out = mktime(&t);
    return *out != static_cast<time_t>(-1);
}

}  // namespace

time_t ReminderNow() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const unsigned long long ticks = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // 100-ns ticks since 1601 to seconds since 1970.
    return static_cast<time_t>(ticks / 10000000ULL) - 11644473600LL;
}

std::string CertReminderText(const std::vector<ReminderCertItem>& items, time_t now) {
    std::string message;
    char number[32];
    for (const ReminderCertItem& item : items) {
        time_t end = 0;
        if (!ReadLocalTime(item.record.validTo, &end)) continue;
        const long long seconds = static_cast<long long>(end) - static_cast<long long>(now);
        const long long days = seconds / 86400;
        if (days > kRemindDays) continue;
        message.append(item.subject, strnlen(item.subject, sizeof item.subject));
        message += "  ";
        if (days > 0 || (days == 0 && seconds > 0)) {
            std::snprintf(number, sizeof number, "%lld", days);
            message += std::string("还有") + number + "天过期\r\n";
        } else if (days == 0) {
            message += "已经过期\r\n";
        } else {
            std::snprintf(number, sizeof number, "%lld", -days);
            message += std::string("已经过期") + number + "天\r\n";
        }
    }
    return message;
}
