// CTime, CTimeSpan, COleDateTime and COleDateTimeSpan.
#include <ATLComTime.h>
#include <atltime.h>
#include <windows.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "TimeInternal.h"

using namespace vort::timeimpl;

namespace {

// Implements the ATL date and time classes over the C library and a set of calendar helpers. CTime
// holds seconds since 1970 and splits them through localtime_r or gmtime_r whenever a field is
// asked for. COleDateTime holds an OLE date with a status: parts enter through FieldsToOle and
// leave through OleToFields, while differences, sums and comparisons first pass through the linear
// form. Arithmetic on dates and spans merges the operands' statuses, so a bad operand marks the
// result, and formatting of both date classes ends in Strftime.
std::string Strftime(const char* format, const struct tm& tmv) {
    // An empty format would make strftime return 0 at every size, so it leaves before the retries.
    if (format == nullptr || format[0] == 0) return std::string();
    // A return of 0 means either that the buffer was too small or that the output is empty, and
    // the two cannot be told apart. The buffer therefore grows from 256 to 65536 by fours before
    // an empty string is the answer.
    for (size_t size = 256; size <= 65536; size *= 4) {
        std::vector<char> buf(size);
        size_t n = std::strftime(buf.data(), buf.size(), format, &tmv);
        if (n > 0) return std::string(buf.data(), n);
    }
    return std::string();
}

// --- OLE Automation dates -------------------------------------------------------------------
// An OLE date counts days from 1899-12-30; before that day the integer part is negative but the
// fraction still counts forward from midnight (-1.25 is 1899-12-29 06:00). The "linear" form
// used for arithmetic is a plain count of days (-1.25 -> -0.75).

constexpr double kMinDate = -657434.0;             // 0100-01-01
constexpr double kMaxDate = 2958465.99999999;      // 9999-12-31 23:59:59
// Day number of OLE day zero in the count DaysFromCivil uses: subtract it to get OLE days, add it
// to get back to the calendar.
const int64_t kOleEpochDays = DaysFromCivil(1899, 12, 30);

double OleToLinear(double dt) {
    if (dt >= 0) return dt;
    // For -2.75 the day is -2 and the fraction 0.75, giving -1.25. Between -1 and 0 the day is
    // zero, so -0.25 and 0.25 are the same moment.
    double day = std::trunc(dt);
    return day + (day - dt);
}

double LinearToOle(double l) {
    if (l >= 0) return l;
    // Rounds down rather than towards zero, because the fraction must count forward from midnight:
    // -1.25 gives day -2 and fraction 0.75, hence -2.75.
    double day = std::floor(l);
    double frac = l - day;
    return frac == 0 ? day : day - frac;
}

// NaN fails both comparisons and so counts as out of range.
bool InRange(double dt) { return dt >= kMinDate && dt <= kMaxDate; }

// Month, dayOfWeek and dayOfYear start at 1, so code filling a struct tm or SYSTEMTIME has to
// subtract one where the target counts from 0.
struct Fields {
    int year, month, day, hour, minute, second, dayOfWeek, dayOfYear;
};

bool FieldsToOle(int y, int mo, int d, int h, int mi, int s, double& dt) {
    // The month is tested before DaysInMonth is called with it. Nothing is normalised: 31 April or
    // second 60 is refused, and dt is then left untouched.
    if (y < 100 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h < 0 || h > 23 || mi < 0 ||
        mi > 59 || s < 0 || s > 59)
        return false;
    double days = static_cast<double>(DaysFromCivil(y, mo, d) - kOleEpochDays);
    double frac = (h * 3600 + mi * 60 + s) / 86400.0;
    // Before day zero the fraction is subtracted: 1899-12-28 18:00 has days -2 and fraction 0.75,
    // so it is stored as -2.75.
    dt = days >= 0 ? days + frac : days - frac;
    return true;
}

bool OleToFields(double dt, Fields& f) {
    // Must precede the cast to int64_t below, which is undefined for NaN or a huge value.
    if (!InRange(dt)) return false;
    // Rounded to the nearest second (half a second rounds up).
    int64_t secs = static_cast<int64_t>(std::floor(OleToLinear(dt) * 86400.0 + 0.5));
    // Division rounding down, so that the rest is never negative. For -64800 seconds this gives
    // day -1 and rest 21600, which is 06:00; plain division would give day 0 and a negative time.
    int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    int64_t rest = secs - days * 86400;
    int64_t y;
    int m, d;
    CivilFromDays(days + kOleEpochDays, y, m, d);
    // Rounding can push the last half second of 9999 into year 10000, which passed the range check
    // above but is refused here.
    if (y < 100 || y > 9999) return false;
    f.year = static_cast<int>(y);
    f.month = m;
    f.day = d;
    f.hour = static_cast<int>(rest / 3600);
    f.minute = static_cast<int>((rest / 60) % 60);
    f.second = static_cast<int>(rest % 60);
    f.dayOfWeek = WeekdayFromDays(days + kOleEpochDays) + 1;
    f.dayOfYear = static_cast<int>(days + kOleEpochDays - DaysFromCivil(y, 1, 1)) + 1;
    return true;
}

}  // namespace

// --- CTimeSpan --------------------------------------------------------------------------------

CTimeSpan::CTimeSpan(LONG lDays, int nHours, int nMins, int nSecs) noexcept
    : m_timeSpan(nSecs + 60 * (nMins + 60 * (nHours + static_cast<int64_t>(24) * lDays))) {}

std::string CTimeSpan::Format(const char* pFormat) const {
    std::string out;
    if (pFormat == nullptr) return out;
    char buf[32];
    for (const char* p = pFormat; *p != 0; ++p) {
        // A percent sign that ends the format is copied as it is, so the step below never moves
        // past the terminator.
        if (*p != '%' || p[1] == 0) {
            out += *p;
            continue;
        }
        ++p;
        switch (*p) {
        case 'D': std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(GetDays())); out += buf; break;
        case 'H': std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(GetHours())); out += buf; break;
        case 'M': std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(GetMinutes())); out += buf; break;
        case 'S': std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(GetSeconds())); out += buf; break;
        case '%': out += '%'; break;
        // An unknown code stays in the output together with its percent sign.
        default: out += '%'; out += *p; break;
        }
    }
    return out;
}

// --- CTime ------------------------------------------------------------------------------------

CTime CTime::GetCurrentTime() noexcept {
    int64_t ticks = NowAsFileTime() - kUnixEpochAsFileTime;
    // Rounds down on both sides of 1970: one tick before the epoch is second -1, not 0.
    return CTime(static_cast<time_t>(ticks >= 0 ? ticks / kTicksPerSecond : -((-ticks + kTicksPerSecond - 1) / kTicksPerSecond)));
}

// The top bit would make the 64-bit tick count negative once it is read as signed, as the FILETIME
// constructor does.
bool CTime::IsValidFILETIME(const FILETIME& ft) noexcept { return (ft.dwHighDateTime & 0x80000000u) == 0; }

CTime::CTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec, int nDST) noexcept {
    ::tzset();
    struct tm tmv{};
    tmv.tm_year = nYear - 1900;
    tmv.tm_mon = nMonth - 1;
    tmv.tm_mday = nDay;
    tmv.tm_hour = nHour;
    tmv.tm_min = nMin;
    tmv.tm_sec = nSec;
    tmv.tm_isdst = nDST;
    // mktime normalises instead of refusing, so day 31 of month 4 becomes 1 May, unlike
    // FieldsToOle. It reads the fields as local time and gives -1 for a time it cannot represent.
    m_time = ::mktime(&tmv);
}

CTime::CTime(const SYSTEMTIME& st, int nDST) noexcept : m_time(0) {
    // Leaves the time at 0, so a zeroed SYSTEMTIME yields the epoch.
    if (st.wYear < 1900) return;
    *this = CTime(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, nDST);
}

CTime::CTime(const FILETIME& ft, int nDST) noexcept : m_time(0) {
    if (!IsValidFILETIME(ft)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    int64_t unixTicks = ticks - kUnixEpochAsFileTime;
    m_time = static_cast<time_t>(unixTicks >= 0 ? unixTicks / kTicksPerSecond
                                                : -((-unixTicks + kTicksPerSecond - 1) / kTicksPerSecond));
}

struct tm* CTime::GetGmtTm(struct tm* ptm) const noexcept {
    if (ptm == nullptr) return nullptr;
    time_t t = m_time;
    return ::gmtime_r(&t, ptm);
}

// The local getters, GetAsSystemTime and Format all come through here. POSIX does not require
// localtime_r to read the TZ setting, hence the explicit tzset first.
struct tm* CTime::GetLocalTm(struct tm* ptm) const noexcept {
    if (ptm == nullptr) return nullptr;
    ::tzset();
    time_t t = m_time;
    return ::localtime_r(&t, ptm);
}

bool CTime::GetAsSystemTime(SYSTEMTIME& st) const noexcept {
    struct tm tmv{};
    if (GetLocalTm(&tmv) == nullptr) return false;
    int64_t year = static_cast<int64_t>(tmv.tm_year) + 1900;
    // The year range of SYSTEMTIME; st is not touched when the result is false.
    if (year < 1 || year > 30827) return false;
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(tmv.tm_mon + 1);
    st.wDayOfWeek = static_cast<WORD>(tmv.tm_wday);
    st.wDay = static_cast<WORD>(tmv.tm_mday);
    st.wHour = static_cast<WORD>(tmv.tm_hour);
    st.wMinute = static_cast<WORD>(tmv.tm_min);
    st.wSecond = static_cast<WORD>(tmv.tm_sec);
    st.wMilliseconds = 0;
    return true;
}

// Like the getters below, converts afresh on each call and gives -1 when the conversion fails.
int CTime::GetYear() const noexcept {
    struct tm tmv{};
    return GetLocalTm(&tmv) != nullptr ? tmv.tm_year + 1900 : -1;
}
int CTime::GetMonth() const noexcept {
    struct tm tmv{};
    return GetLocalTm(&tmv) != nullptr ? tmv.tm_mon + 1 : -1;
}
int CTime::GetDay() const noexcept {
    struct tm tmv{};
    return GetLocalTm(&tmv) != nullptr ? tmv.tm_mday : -1;
}
int CTime::GetHour() const noexcept {
    struct tm tmv{};
    return GetLocalTm(&tmv) != nullptr ? tmv.tm_hour : -1;
}
int CTime::GetMinute() const noexcept {
    struct tm tmv{};
    return GetLocalTm(&tmv) != nullptr ? tmv.tm_min : -1;
}
int CTime::GetSecond() const noexcept {
    struct tm tmv{};
    return GetLocalTm(&tmv) != nullptr ? tmv.tm_sec : -1;
}
// tm_wday counts from Sunday as 0, so the result runs from 1 for Sunday to 7 for Saturday.
int CTime::GetDayOfWeek() const noexcept {
    struct tm tmv{};
    return GetLocalTm(&tmv) != nullptr ? tmv.tm_wday + 1 : -1;
}

std::string CTime::Format(const char* pFormat) const {
    struct tm tmv{};
    if (GetLocalTm(&tmv) == nullptr) return std::string();
    return Strftime(pFormat, tmv);
}

std::string CTime::FormatGmt(const char* pFormat) const {
    struct tm tmv{};
    if (GetGmtTm(&tmv) == nullptr) return std::string();
    return Strftime(pFormat, tmv);
}

// --- COleDateTimeSpan -------------------------------------------------------------------------

namespace {
int64_t RoundedSeconds(double span) {
    // Rounds the magnitude and then restores the sign, so a span and its negation give opposite
    // counts. Without rounding, a span built from fractions such as 1/24 could fall just short of
    // a whole second and be cut.
    double s = std::floor(std::fabs(span) * 86400.0 + 0.5);
    return span < 0 ? -static_cast<int64_t>(s) : static_cast<int64_t>(s);
}

template <class S>
S CombineStatus(S a, S b) {
    // An error in either operand turns into invalid, which in turn outranks null; valid needs both
    // operands valid.
    if (a == S::invalid || b == S::invalid || a == S::error || b == S::error) return S::invalid;
    if (a == S::null || b == S::null) return S::null;
    return S::valid;
}
}  // namespace

COleDateTimeSpan::COleDateTimeSpan(LONG lDays, int nHours, int nMins, int nSecs) noexcept : m_span(0), m_status(valid) {
    SetDateTimeSpan(lDays, nHours, nMins, nSecs);
}

void COleDateTimeSpan::SetDateTimeSpan(LONG lDays, int nHours, int nMins, int nSecs) noexcept {
    // The parts are summed without range checks: 25 hours is one day and one hour, and parts may
    // be negative.
    m_span = lDays + nHours / 24.0 + nMins / 1440.0 + nSecs / 86400.0;
    m_status = valid;
}

// The integer division cuts towards zero before the cast, so 1.5 days is 1 total day but 36 total
// hours.
double COleDateTimeSpan::GetTotalDays() const noexcept { return static_cast<double>(RoundedSeconds(m_span) / 86400); }
double COleDateTimeSpan::GetTotalHours() const noexcept { return static_cast<double>(RoundedSeconds(m_span) / 3600); }
double COleDateTimeSpan::GetTotalMinutes() const noexcept { return static_cast<double>(RoundedSeconds(m_span) / 60); }
double COleDateTimeSpan::GetTotalSeconds() const noexcept { return static_cast<double>(RoundedSeconds(m_span)); }
LONG COleDateTimeSpan::GetDays() const noexcept { return static_cast<LONG>(RoundedSeconds(m_span) / 86400); }
// The remainder keeps the sign of the span: -1.5 days reads as -1 day and -12 hours.
LONG COleDateTimeSpan::GetHours() const noexcept { return static_cast<LONG>((RoundedSeconds(m_span) / 3600) % 24); }
LONG COleDateTimeSpan::GetMinutes() const noexcept { return static_cast<LONG>((RoundedSeconds(m_span) / 60) % 60); }
LONG COleDateTimeSpan::GetSeconds() const noexcept { return static_cast<LONG>(RoundedSeconds(m_span) % 60); }

COleDateTimeSpan COleDateTimeSpan::operator+(const COleDateTimeSpan& s) const noexcept {
    COleDateTimeSpan r(m_span + s.m_span);
    // Set after construction, since the constructor sees only the number and not the operands'
    // statuses.
    r.m_status = CombineStatus(m_status, s.m_status);
    return r;
}

COleDateTimeSpan COleDateTimeSpan::operator-(const COleDateTimeSpan& s) const noexcept {
    COleDateTimeSpan r(m_span - s.m_span);
    r.m_status = CombineStatus(m_status, s.m_status);
    return r;
}

COleDateTimeSpan COleDateTimeSpan::operator-() const noexcept {
    COleDateTimeSpan r(-m_span);
    r.m_status = m_status;
    return r;
}

// --- COleDateTime -----------------------------------------------------------------------------

COleDateTime COleDateTime::GetCurrentTime() noexcept { return COleDateTime(CTime::GetCurrentTime().GetTime()); }

COleDateTime::COleDateTime(time_t timeSrc) noexcept : m_dt(0), m_status(valid) { *this = timeSrc; }

COleDateTime::COleDateTime(const SYSTEMTIME& st) noexcept : m_dt(0), m_status(valid) { *this = st; }

COleDateTime::COleDateTime(const FILETIME& ft) noexcept : m_dt(0), m_status(valid) { *this = ft; }

COleDateTime::COleDateTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec) noexcept
    : m_dt(0), m_status(valid) {
    SetDateTime(nYear, nMonth, nDay, nHour, nMin, nSec);
}

COleDateTime& COleDateTime::operator=(DATE dtSrc) noexcept {
    m_dt = dtSrc;
    // The value is stored even when it is out of range; only the status tells.
    m_status = InRange(dtSrc) ? valid : invalid;
    return *this;
}

COleDateTime& COleDateTime::operator=(time_t timeSrc) noexcept {
    ::tzset();
    struct tm tmv{};
    time_t t = timeSrc;
    if (::localtime_r(&t, &tmv) == nullptr) {
        m_dt = 0;
        m_status = invalid;
        return *this;
    }
    // The date holds local wall-clock time. A year outside 100 to 9999 makes SetDateTime mark the
    // result invalid.
    SetDateTime(tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return *this;
}

COleDateTime& COleDateTime::operator=(const SYSTEMTIME& st) noexcept {
    SetDateTime(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
    return *this;
}

COleDateTime& COleDateTime::operator=(const FILETIME& ft) noexcept {
    FILETIME local;
    SYSTEMTIME st;
    // The shift to local time has to come before the split into fields, and st is used only if
    // both calls succeed.
    if (!FileTimeToLocalFileTime(&ft, &local) || !FileTimeToSystemTime(&local, &st)) {
        m_dt = 0;
        m_status = invalid;
        return *this;
    }
    return *this = st;
}

int COleDateTime::SetDateTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec) noexcept {
    double dt = 0;
    if (FieldsToOle(nYear, nMonth, nDay, nHour, nMin, nSec, dt)) {
        m_dt = dt;
        m_status = valid;
    } else {
        // A refused date also loses its previous value.
        m_dt = 0;
        m_status = invalid;
    }
    return m_status;
}

bool COleDateTime::GetAsSystemTime(SYSTEMTIME& st) const noexcept {
    Fields f;
    if (m_status != valid || !OleToFields(m_dt, f)) return false;
    st.wYear = static_cast<WORD>(f.year);
    st.wMonth = static_cast<WORD>(f.month);
    st.wDayOfWeek = static_cast<WORD>(f.dayOfWeek - 1);
    st.wDay = static_cast<WORD>(f.day);
    st.wHour = static_cast<WORD>(f.hour);
    st.wMinute = static_cast<WORD>(f.minute);
    st.wSecond = static_cast<WORD>(f.second);
    st.wMilliseconds = 0;
    return true;
}

// Each getter defined here gives -1 for a null or invalid date, testing the status before the
// value is split.
#define VORT_OLE_FIELD(getter, member)                           \
    int COleDateTime::getter() const noexcept {                  \
        Fields f;                                                \
        if (m_status != valid || !OleToFields(m_dt, f)) return -1; \
        return f.member;                                         \
    }
VORT_OLE_FIELD(GetYear, year)
VORT_OLE_FIELD(GetMonth, month)
VORT_OLE_FIELD(GetDay, day)
VORT_OLE_FIELD(GetHour, hour)
VORT_OLE_FIELD(GetMinute, minute)
VORT_OLE_FIELD(GetSecond, second)
VORT_OLE_FIELD(GetDayOfWeek, dayOfWeek)
VORT_OLE_FIELD(GetDayOfYear, dayOfYear)
#undef VORT_OLE_FIELD

COleDateTimeSpan COleDateTime::operator-(const COleDateTime& date) const noexcept {
    // From -1.25 (06:00) to 0.25 (06:00 the next day) the linear forms -0.75 and 0.25 differ by
    // exactly 1, whereas the raw values differ by 1.5.
    COleDateTimeSpan r(OleToLinear(m_dt) - OleToLinear(date.m_dt));
    // The cast needs both status enums to give the same number to the same name.
    r.m_status = static_cast<COleDateTimeSpan::DateTimeSpanStatus>(
        CombineStatus(m_status, date.m_status));
    return r;
}

COleDateTime COleDateTime::operator+(const COleDateTimeSpan& span) const noexcept {
    COleDateTime r;
    // Adding half a day to -1.25: -0.75 + 0.5 is -0.25, which converts back to -1.75, 18:00 on the
    // same day.
    r.m_dt = LinearToOle(OleToLinear(m_dt) + span.m_span);
    r.m_status = CombineStatus(m_status, static_cast<DateTimeStatus>(span.m_status));
    // Only a valid result is range-checked, so null stays null.
    if (r.m_status == valid && !InRange(r.m_dt)) r.m_status = invalid;
    return r;
}

COleDateTime COleDateTime::operator-(const COleDateTimeSpan& span) const noexcept { return *this + (-span); }

// Raw values would misorder times within a day before day zero: -1.75 is 18:00 and -1.25 is 06:00.
bool COleDateTime::operator<(const COleDateTime& d) const noexcept { return OleToLinear(m_dt) < OleToLinear(d.m_dt); }

std::string COleDateTime::Format(const char* pFormat) const {
    // Null formats as an empty string, while other dates without usable fields give the fixed text
    // below.
    if (m_status == null) return std::string();
    Fields f;
    if (m_status != valid || !OleToFields(m_dt, f)) return "Invalid DateTime";
    struct tm tmv{};
    tmv.tm_year = f.year - 1900;
    tmv.tm_mon = f.month - 1;
    tmv.tm_mday = f.day;
    tmv.tm_hour = f.hour;
    tmv.tm_min = f.minute;
    tmv.tm_sec = f.second;
    // strftime does not work out the weekday or day of the year itself, so codes such as %a and %j
    // need both filled in.
    tmv.tm_wday = f.dayOfWeek - 1;
    tmv.tm_yday = f.dayOfYear - 1;
    tmv.tm_isdst = -1;
    return Strftime(pFormat, tmv);
}
