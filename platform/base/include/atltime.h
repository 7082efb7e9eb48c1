// The class library's CTime (seconds since 1970-01-01 UTC, broken down in local time) and
// CTimeSpan (a signed count of seconds).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "vort/win/Time.h"

class CTimeSpan {
public:
    CTimeSpan() noexcept : m_timeSpan(0) {}
    CTimeSpan(int64_t seconds) noexcept : m_timeSpan(seconds) {}  // NOLINT: implicit as in the class library
    CTimeSpan(LONG lDays, int nHours, int nMins, int nSecs) noexcept;

    int64_t GetDays() const noexcept { return m_timeSpan / 86400; }
    int64_t GetTotalHours() const noexcept { return m_timeSpan / 3600; }
    LONG GetHours() const noexcept { return static_cast<LONG>(GetTotalHours() - GetDays() * 24); }
    int64_t GetTotalMinutes() const noexcept { return m_timeSpan / 60; }
    LONG GetMinutes() const noexcept { return static_cast<LONG>(GetTotalMinutes() - GetTotalHours() * 60); }
    int64_t GetTotalSeconds() const noexcept { return m_timeSpan; }
    LONG GetSeconds() const noexcept { return static_cast<LONG>(GetTotalSeconds() - GetTotalMinutes() * 60); }
    int64_t GetTimeSpan() const noexcept { return m_timeSpan; }

    CTimeSpan operator+(CTimeSpan s) const noexcept { return CTimeSpan(m_timeSpan + s.m_timeSpan); }
    CTimeSpan operator-(CTimeSpan s) const noexcept { return CTimeSpan(m_timeSpan - s.m_timeSpan); }
    CTimeSpan& operator+=(CTimeSpan s) noexcept { m_timeSpan += s.m_timeSpan; return *this; }
    CTimeSpan& operator-=(CTimeSpan s) noexcept { m_timeSpan -= s.m_timeSpan; return *this; }
    bool operator==(CTimeSpan s) const noexcept { return m_timeSpan == s.m_timeSpan; }
    bool operator!=(CTimeSpan s) const noexcept { return m_timeSpan != s.m_timeSpan; }
    bool operator<(CTimeSpan s) const noexcept { return m_timeSpan < s.m_timeSpan; }
    bool operator>(CTimeSpan s) const noexcept { return m_timeSpan > s.m_timeSpan; }
    bool operator<=(CTimeSpan s) const noexcept { return m_timeSpan <= s.m_timeSpan; }
    bool operator>=(CTimeSpan s) const noexcept { return m_timeSpan >= s.m_timeSpan; }

    // %D days, %H hours (0-23), %M minutes, %S seconds, %% a percent sign.
    std::string Format(const char* pFormat) const;

private:
    int64_t m_timeSpan;
};

class CTime {
public:
    // Now, from the (possibly simulated) system clock.
    static CTime GetCurrentTime() noexcept;
    static bool IsValidFILETIME(const FILETIME& ft) noexcept;

    CTime() noexcept : m_time(0) {}
    CTime(time_t time) noexcept : m_time(time) {}  // NOLINT: implicit as in the class library
    // Local broken-down fields through mktime, which carries out-of-range fields into the next
    // larger ones (day 30 of February is 2 March). nDST < 0 lets mktime decide. -1 if mktime fails.
    CTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec, int nDST = -1) noexcept;
    // The fields as local time; a year before 1900 gives the value 0.
    CTime(const SYSTEMTIME& st, int nDST = -1) noexcept;
    // The file time read as UTC. An invalid file time gives the value 0 and the last error of the
    // failed conversion.
    CTime(const FILETIME& ft, int nDST = -1) noexcept;

    CTime& operator=(time_t time) noexcept { m_time = time; return *this; }
    CTime& operator+=(CTimeSpan s) noexcept { m_time += s.GetTimeSpan(); return *this; }
    CTime& operator-=(CTimeSpan s) noexcept { m_time -= s.GetTimeSpan(); return *this; }
    CTimeSpan operator-(CTime t) const noexcept { return CTimeSpan(m_time - t.m_time); }
    CTime operator-(CTimeSpan s) const noexcept { return CTime(static_cast<time_t>(m_time - s.GetTimeSpan())); }
    CTime operator+(CTimeSpan s) const noexcept { return CTime(static_cast<time_t>(m_time + s.GetTimeSpan())); }
    bool operator==(CTime t) const noexcept { return m_time == t.m_time; }
    bool operator!=(CTime t) const noexcept { return m_time != t.m_time; }
    bool operator<(CTime t) const noexcept { return m_time < t.m_time; }
    bool operator>(CTime t) const noexcept { return m_time > t.m_time; }
    bool operator<=(CTime t) const noexcept { return m_time <= t.m_time; }
    bool operator>=(CTime t) const noexcept { return m_time >= t.m_time; }

    // NULL when the value cannot be broken down.
    struct tm* GetGmtTm(struct tm* ptm) const noexcept;
    struct tm* GetLocalTm(struct tm* ptm) const noexcept;
    // Local fields, day of week filled in, milliseconds 0; false when they do not fit.
    bool GetAsSystemTime(SYSTEMTIME& st) const noexcept;

    time_t GetTime() const noexcept { return m_time; }
    // Local fields; -1 when the value cannot be broken down. GetDayOfWeek: 1 = Sunday .. 7.
    int GetYear() const noexcept;
    int GetMonth() const noexcept;
    int GetDay() const noexcept;
    int GetHour() const noexcept;
    int GetMinute() const noexcept;
    int GetSecond() const noexcept;
    int GetDayOfWeek() const noexcept;

    // strftime codes on the local (Format) or UTC (FormatGmt) fields.
    std::string Format(const char* pFormat) const;
    std::string FormatGmt(const char* pFormat) const;

private:
    time_t m_time;
};
