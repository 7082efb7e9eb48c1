// Time forms, clock calls and the clock seam.
#include <windows.h>

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "TimeInternal.h"
#include "vort/Clock.h"

namespace vort {
namespace {

// Turns the Linux real-time clock into the Win32 time forms and back, with a signed 64-bit count
// of 100-ns ticks since 1601 as the common form. Readings start at NowAsFileTime and go on to
// TicksToFields or ToFileTime. Settings are checked, turned into ticks and end in SetClockTo,
// where the mode picks the stored offset, the real clock or a refusal. Mode and offset are
// separate process-wide atomics, so changing both is not one atomic step. The tick counts stay
// outside all this and read the boot-time clock.
std::atomic<int> g_mode{-1};
std::atomic<int64_t> g_offset{0};

ClockMode ModeFromEnvironment() {
    const char* v = std::getenv("VORT_CLOCK");
    if (v != nullptr && std::strcmp(v, "system") == 0) return ClockMode::System;
    if (v != nullptr && std::strcmp(v, "simulated") == 0) return ClockMode::Simulated;
    return ClockMode::Refused;
}

}  // namespace

ClockMode GetClockMode() {
    int m = g_mode.load();
    if (m < 0) {
        int fromEnv = static_cast<int>(ModeFromEnvironment());
        // -1 marks a mode not yet taken from the environment. The exchange stores only over -1, so
        // a SetClockMode that lands after the first load wins, and the reload returns whichever
        // value got in.
        int expected = -1;
        g_mode.compare_exchange_strong(expected, fromEnv);
        m = g_mode.load();
    }
    return static_cast<ClockMode>(m);
}

void SetClockMode(ClockMode mode) { g_mode.store(static_cast<int>(mode)); }

int64_t GetClockOffset() { return g_offset.load(); }

void SetClockOffset(int64_t offset100ns) { g_offset.store(offset100ns); }

// GetClockMode settles an unread mode from the environment first, so the destructor puts back a
// real mode and not the -1 marker. Nested scopes must end in reverse order of creation.
ScopedSimulatedClock::ScopedSimulatedClock() : oldMode_(GetClockMode()), oldOffset_(GetClockOffset()) {
    SetClockMode(ClockMode::Simulated);
    SetClockOffset(0);
}

ScopedSimulatedClock::~ScopedSimulatedClock() {
    SetClockMode(oldMode_);
    SetClockOffset(oldOffset_);
}

namespace timeimpl {

static int64_t RealNowAsFileTime() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return kUnixEpochAsFileTime + static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

int64_t NowAsFileTime() {
    int64_t now = RealNowAsFileTime();
    // An offset left over from simulated mode stays stored but has no effect in the other modes.
    if (GetClockMode() == ClockMode::Simulated) now += GetClockOffset();
    return now;
}

long LocalOffsetAt(time_t t) {
    ::tzset();
    struct tm tmv{};
    // A moment that cannot be broken down counts as UTC.
    if (::localtime_r(&t, &tmv) == nullptr) return 0;
    return tmv.tm_gmtoff;
}

}  // namespace timeimpl
}  // namespace vort

using namespace vort::timeimpl;

namespace {

// A set top bit comes out negative, so the callers reject such file times beforehand.
int64_t FromFileTime(const FILETIME& ft) {
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

void ToFileTime(int64_t v, FILETIME* ft) {
    ft->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) & 0xFFFFFFFFu);
    ft->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) >> 32);
}

// wDayOfWeek is ignored. 30827 is the last whole year that fits a signed 64-bit tick count.
bool FieldsValid(const SYSTEMTIME& st) {
    return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
           st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour <= 23 && st.wMinute <= 59 && st.wSecond <= 59 &&
           st.wMilliseconds <= 999;
}

// Fields (already checked) to 100-ns since 1601.
int64_t FieldsToTicks(const SYSTEMTIME& st) {
    // Both day counts start at 1970, so their difference starts at 1601: 1970-01-01 gives 0 -
    // (-134774) = 134774 days, which in ticks is kUnixEpochAsFileTime.
    int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - DaysFromCivil(1601, 1, 1);
    int64_t secs = days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
    return secs * kTicksPerSecond + static_cast<int64_t>(st.wMilliseconds) * 10000;
}

// Needs ticks of zero or more: division cuts toward zero, so a negative remainder would spoil the
// time of day.
void TicksToFields(int64_t ticks, SYSTEMTIME* st) {
    int64_t days = ticks / kTicksPerDay;
    int64_t rest = ticks % kTicksPerDay;
    int64_t z = days + DaysFromCivil(1601, 1, 1);
    int64_t y;
    int m, d;
    CivilFromDays(z, y, m, d);
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    st->wDayOfWeek = static_cast<WORD>(WeekdayFromDays(z));
    int64_t secs = rest / kTicksPerSecond;
    st->wHour = static_cast<WORD>(secs / 3600);
    st->wMinute = static_cast<WORD>((secs / 60) % 60);
    st->wSecond = static_cast<WORD>(secs % 60);
    // Ticks below a millisecond are dropped: 1234567 ticks into a second give 123.
    st->wMilliseconds = static_cast<WORD>((rest % kTicksPerSecond) / 10000);
}

// The local zone's offset now, in 100-ns units.
int64_t CurrentBias() {
    // The offset is the one in force now, not at the time being converted, so in summer a January
    // time also moves by the summer offset. Both file time conversions use it, so a round trip is
    // exact while the offset holds.
    time_t now = static_cast<time_t>((NowAsFileTime() - kUnixEpochAsFileTime) / kTicksPerSecond);
    return static_cast<int64_t>(LocalOffsetAt(now)) * kTicksPerSecond;
}

// Sets the clock to a UTC file time, by the mode of the clock seam.
BOOL SetClockTo(int64_t ticks) {
    switch (vort::GetClockMode()) {
    case vort::ClockMode::Simulated: {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        int64_t real = kUnixEpochAsFileTime + static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
        // Measured from the raw clock, since NowAsFileTime may already hold an offset. With real
        // 1000, old offset 50 and target 1200 the new offset must be 200, not 150. Time then runs
        // on from the target.
        vort::SetClockOffset(ticks - real);
        return TRUE;
    }
    case vort::ClockMode::System: {
        int64_t unixTicks = ticks - kUnixEpochAsFileTime;
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(unixTicks / kTicksPerSecond);
        // The remainder is in ticks of 100 ns: 12345678 ticks become 1 s and 234567800 ns.
        ts.tv_nsec = static_cast<long>((unixTicks % kTicksPerSecond) * 100);
        if (unixTicks < 0 || ::clock_settime(CLOCK_REALTIME, &ts) != 0) {
            SetLastError(errno == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_PRIVILEGE_NOT_HELD);
            return FALSE;
        }
        return TRUE;
    }
    case vort::ClockMode::Refused:
    default:
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
}

}  // namespace

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    if (lpSystemTime == nullptr) return;
    TicksToFields(NowAsFileTime(), lpSystemTime);
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    if (lpSystemTime == nullptr) return;
    int64_t now = NowAsFileTime();
    // The offset is looked up for this same reading, so a simulated date gets the summer or winter
    // time of its own season.
    time_t t = static_cast<time_t>((now - kUnixEpochAsFileTime) / kTicksPerSecond);
    int64_t local = now + static_cast<int64_t>(LocalOffsetAt(t)) * kTicksPerSecond;
    TicksToFields(local, lpSystemTime);
}

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    if (lpSystemTimeAsFileTime == nullptr) return;
    ToFileTime(NowAsFileTime(), lpSystemTimeAsFileTime);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    if (lpSystemTime == nullptr || lpFileTime == nullptr || !FieldsValid(*lpSystemTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ToFileTime(FieldsToTicks(*lpSystemTime), lpFileTime);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    if (lpFileTime == nullptr || lpSystemTime == nullptr || (lpFileTime->dwHighDateTime & 0x80000000u) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TicksToFields(FromFileTime(*lpFileTime), lpSystemTime);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
    if (lpFileTime == nullptr || lpLocalFileTime == nullptr || (lpFileTime->dwHighDateTime & 0x80000000u) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int64_t v = FromFileTime(*lpFileTime);
    int64_t bias = CurrentBias();
    // The overflow test must come before the sum is formed. A negative result would lie before
    // 1601: file time 0 at UTC-5 is refused.
    if ((bias > 0 && v > INT64_MAX - bias) || v + bias < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ToFileTime(v + bias, lpLocalFileTime);
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime) {
    if (lpLocalFileTime == nullptr || lpFileTime == nullptr || (lpLocalFileTime->dwHighDateTime & 0x80000000u) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int64_t v = FromFileTime(*lpLocalFileTime);
    int64_t bias = CurrentBias();
    // Mirror of the test above: subtracting a negative bias is what can overflow here.
    if ((bias < 0 && v > INT64_MAX + bias) || v - bias < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ToFileTime(v - bias, lpFileTime);
    return TRUE;
}

// Compares unsigned, so times with the top bit set sort last. Both pointers must be non-null.
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
    uint64_t a = (static_cast<uint64_t>(lpFileTime1->dwHighDateTime) << 32) | lpFileTime1->dwLowDateTime;
    uint64_t b = (static_cast<uint64_t>(lpFileTime2->dwHighDateTime) << 32) | lpFileTime2->dwLowDateTime;
    return a < b ? -1 : (a > b ? 1 : 0);
}

BOOL SetSystemTime(const SYSTEMTIME* lpSystemTime) {
    if (lpSystemTime == nullptr || !FieldsValid(*lpSystemTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return SetClockTo(FieldsToTicks(*lpSystemTime));
}

BOOL SetLocalTime(const SYSTEMTIME* lpSystemTime) {
    if (lpSystemTime == nullptr || !FieldsValid(*lpSystemTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The local fields become UTC through the zone rules in force at that local time.
    ::tzset();
    struct tm tmv{};
    tmv.tm_year = lpSystemTime->wYear - 1900;
    tmv.tm_mon = lpSystemTime->wMonth - 1;
    tmv.tm_mday = lpSystemTime->wDay;
    tmv.tm_hour = lpSystemTime->wHour;
    tmv.tm_min = lpSystemTime->wMinute;
    tmv.tm_sec = lpSystemTime->wSecond;
    // Lets mktime decide whether summer time applies.
    tmv.tm_isdst = -1;
    // -1 is also a real result, one second before 1970 UTC, so only errno tells it from a failure
    // and must be cleared first.
    errno = 0;
    time_t t = ::mktime(&tmv);
    if (t == static_cast<time_t>(-1) && errno != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // mktime works in whole seconds, so the milliseconds are added afterwards.
    int64_t ticks = kUnixEpochAsFileTime + static_cast<int64_t>(t) * kTicksPerSecond +
                    static_cast<int64_t>(lpSystemTime->wMilliseconds) * 10000;
    return SetClockTo(ticks);
}

// Counts time spent suspended, and neither setting the clock nor the simulated offset moves it.
ULONGLONG GetTickCount64() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec / 1000000);
}

// Wraps to 0 after 2^32 ms, about 49.7 days; the unsigned difference of two readings stays right
// across one wrap.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }
