// The class library's COleDateTime (an OLE Automation date: days since 1899-12-30 as a double,
// the fraction being the time of day, with a status) and COleDateTimeSpan (days as a double).
#pragma once

#include <ctime>
#include <string>

#include "atltime.h"
#include "vort/win/Time.h"

class COleDateTimeSpan {
public:
    enum DateTimeSpanStatus { error = -1, valid = 0, invalid = 1, null = 2 };

    COleDateTimeSpan() noexcept : m_span(0), m_status(valid) {}
    COleDateTimeSpan(double dblSpanSrc) noexcept : m_span(dblSpanSrc), m_status(valid) {}  // NOLINT
    COleDateTimeSpan(LONG lDays, int nHours, int nMins, int nSecs) noexcept;

    DateTimeSpanStatus GetStatus() const noexcept { return m_status; }
    void SetStatus(DateTimeSpanStatus status) noexcept { m_status = status; }

    // The span rounded to the nearest second, then cut toward zero to whole units.
    double GetTotalDays() const noexcept;
    double GetTotalHours() const noexcept;
    double GetTotalMinutes() const noexcept;
    double GetTotalSeconds() const noexcept;
    // The parts of the rounded span: whole days, then hours 0-23, minutes and seconds 0-59
    // (negative for a negative span).
    LONG GetDays() const noexcept;
    LONG GetHours() const noexcept;
    LONG GetMinutes() const noexcept;
    LONG GetSeconds() const noexcept;

    operator double() const noexcept { return m_span; }
    void SetDateTimeSpan(LONG lDays, int nHours, int nMins, int nSecs) noexcept;

    COleDateTimeSpan operator+(const COleDateTimeSpan& s) const noexcept;
    COleDateTimeSpan operator-(const COleDateTimeSpan& s) const noexcept;
    COleDateTimeSpan& operator+=(const COleDateTimeSpan& s) noexcept { return *this = *this + s; }
    COleDateTimeSpan& operator-=(const COleDateTimeSpan& s) noexcept { return *this = *this - s; }
    COleDateTimeSpan operator-() const noexcept;
    bool operator==(const COleDateTimeSpan& s) const noexcept { return m_status == s.m_status && m_span == s.m_span; }
    bool operator!=(const COleDateTimeSpan& s) const noexcept { return !(*this == s); }
    bool operator<(const COleDateTimeSpan& s) const noexcept { return m_span < s.m_span; }
    bool operator>(const COleDateTimeSpan& s) const noexcept { return m_span > s.m_span; }
    bool operator<=(const COleDateTimeSpan& s) const noexcept { return m_span <= s.m_span; }
    bool operator>=(const COleDateTimeSpan& s) const noexcept { return m_span >= s.m_span; }

    double m_span;
    DateTimeSpanStatus m_status;
};

class COleDateTime {
public:
    enum DateTimeStatus { error = -1, valid = 0, invalid = 1, null = 2 };

    // Now in local time, from the (possibly simulated) system clock.
    static COleDateTime GetCurrentTime() noexcept;

    COleDateTime() noexcept : m_dt(0), m_status(valid) {}
    COleDateTime(DATE dtSrc) noexcept : m_dt(dtSrc), m_status(valid) { *this = dtSrc; }  // NOLINT
    COleDateTime(time_t timeSrc) noexcept;                                // NOLINT: local time
    COleDateTime(const SYSTEMTIME& st) noexcept;                          // NOLINT: the fields
    COleDateTime(const FILETIME& ft) noexcept;                            // NOLINT: UTC, made local
    COleDateTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec) noexcept;

    COleDateTime& operator=(DATE dtSrc) noexcept;
    COleDateTime& operator=(time_t timeSrc) noexcept;
    COleDateTime& operator=(const SYSTEMTIME& st) noexcept;
    COleDateTime& operator=(const FILETIME& ft) noexcept;

    DateTimeStatus GetStatus() const noexcept { return m_status; }
    void SetStatus(DateTimeStatus status) noexcept { m_status = status; }

    // The fields rounded to the second, milliseconds 0; false unless valid and in range.
    bool GetAsSystemTime(SYSTEMTIME& st) const noexcept;

    // -1 unless valid. GetDayOfWeek: 1 = Sunday .. 7; GetDayOfYear: 1 .. 366.
    int GetYear() const noexcept;
    int GetMonth() const noexcept;
    int GetDay() const noexcept;
    int GetHour() const noexcept;
    int GetMinute() const noexcept;
    int GetSecond() const noexcept;
    int GetDayOfWeek() const noexcept;
    int GetDayOfYear() const noexcept;

    // Years 100-9999, month 1-12, a day of that month, hour 0-23, minute and second 0-59; else
    // the status becomes invalid (and the value 0). Returns the new status.
    int SetDateTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec) noexcept;
    int SetDate(int nYear, int nMonth, int nDay) noexcept { return SetDateTime(nYear, nMonth, nDay, 0, 0, 0); }
    int SetTime(int nHour, int nMin, int nSec) noexcept { return SetDateTime(1899, 12, 30, nHour, nMin, nSec); }

    operator DATE() const noexcept { return m_dt; }

    // Differences and moves work on the time line (a negative OLE date keeps its time of day as
    // a positive fraction); a result outside the representable range is invalid.
    COleDateTimeSpan operator-(const COleDateTime& date) const noexcept;
    COleDateTime operator+(const COleDateTimeSpan& span) const noexcept;
    COleDateTime operator-(const COleDateTimeSpan& span) const noexcept;
    COleDateTime& operator+=(const COleDateTimeSpan& span) noexcept { return *this = *this + span; }
    COleDateTime& operator-=(const COleDateTimeSpan& span) noexcept { return *this = *this - span; }

    bool operator==(const COleDateTime& d) const noexcept { return m_status == d.m_status && m_dt == d.m_dt; }
    bool operator!=(const COleDateTime& d) const noexcept { return !(*this == d); }
    bool operator<(const COleDateTime& d) const noexcept;
    bool operator>(const COleDateTime& d) const noexcept { return d < *this; }
    bool operator<=(const COleDateTime& d) const noexcept { return !(d < *this); }
    bool operator>=(const COleDateTime& d) const noexcept { return !(*this < d); }

    // strftime codes on the fields. A null date gives an empty text, an invalid one
    // "Invalid DateTime".
    std::string Format(const char* pFormat) const;

    DATE m_dt;
    DateTimeStatus m_status;
};
