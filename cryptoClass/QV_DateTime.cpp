// Date and time conversions, parsing and formatting, arithmetic, clock, stopwatch and countdown.
#include "cryptoClass/QV_DateTime.h"

#include "cryptoClass/QV_ErrorCode.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Filled by FormatFields in the order year, month, day, hour, minute, second, for example
// 2024.03.05-07:08:09.
constexpr char kDefaultFormat[] = "%04d.%02d.%02d-%02d:%02d:%02d";
// Character k ends field k when StrToTime splits a text. These five match the punctuation of
// kDefaultFormat, so text written with the defaults can be parsed again; a change to one needs the
// same change in the other.
constexpr char kDefaultSeparators[] = "..-::";
// Includes the terminating null, so FormatFields cuts a longer text to 99 characters.
constexpr std::size_t kFormatBufferSize = 100;

// 100-ns counts of the units of getTimeDiffer and the stopwatch.
constexpr ULONGLONG kTicksPerMillisecond = 10000ULL;
constexpr ULONGLONG kTicksPerSecond = 10000000ULL;
constexpr ULONGLONG kTicksPerMinute = 600000000ULL;
constexpr ULONGLONG kTicksPerHour = 36000000000ULL;
constexpr ULONGLONG kTicksPerDay = 864000000000ULL;
// Leap days are not allowed for: 2020-01-01 to 2020-12-31 is 365 days and already counts as one
// year.
constexpr ULONGLONG kTicksPerYear = 315360000000000ULL;  // 365 days

// Signed, unlike the tick counts above, because addTimeSubValue works with negative deltas and
// with moments before 1970.
constexpr long long kMsPerSecond = 1000;
constexpr long long kMsPerMinute = 60 * kMsPerSecond;
constexpr long long kMsPerHour = 60 * kMsPerMinute;
constexpr long long kMsPerDay = 24 * kMsPerHour;

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined. The
// result can be compared and subtracted as one number.
ULONGLONG ToTicks(const FILETIME& value) {
    return (static_cast<ULONGLONG>(value.dwHighDateTime) << 32) | value.dwLowDateTime;
}

// Low 32 bits of a count, read as signed: the system keeps these lengths in a 32-bit long.
LONG Low32(long long value) { return static_cast<LONG>(static_cast<DWORD>(value)); }

// The C library's atoi, without its undefined behaviour on overflow.
int AtoI(const std::string& text) {
    // Reading stops at the first character that is not part of the number, and a text without
    // digits gives 0, so "09.250" reads as 9. Callers check the range themselves.
    return static_cast<int>(static_cast<LONG>(std::strtol(text.c_str(), nullptr, 10)));
}

// Widest field width or precision a format may ask for: the text goes into a buffer of
// kFormatBufferSize bytes, and a larger number would only make sprintf write padding.
constexpr int kMaxFieldWidth = 99;

// Reads the digits at i (advancing past them); false when their value passes kMaxFieldWidth.
bool ReadFieldWidth(const std::string& format, std::size_t& i) {
    // No digits at all leave 0 and pass, which is how a plain "%d" gets through.
    int value = 0;
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
        value = value * 10 + (format[i] - '0');
        // Tested after every digit, so value is at most 99 before the next multiplication and a
        // long run of digits cannot overflow it.
        if (value > kMaxFieldWidth) return false;
    }
    return true;
}

// The format is the caller's: it must take no more than six int conversions (flags, width and
// precision up to kMaxFieldWidth allowed, no '*', no length modifiers), or it is not used.
bool IsSafeFormat(const std::string& format) {
    // Fewer than six conversions are fine, because printf ignores surplus arguments; a seventh
    // would read an argument that FormatFields does not pass.
    int conversions = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        ++i;
        // "%%" prints a percent sign and takes no argument, so it is skipped without being
        // counted.
        if (i < format.size() && format[i] == '%') continue;
        while (i < format.size() && std::strchr("-+ #0", format[i]) != nullptr) ++i;
        if (!ReadFieldWidth(format, i)) return false;
        if (i < format.size() && format[i] == '.') {
            ++i;
            if (!ReadFieldWidth(format, i)) return false;
        }
        // A format that ends inside a conversion, such as "%02", is refused here along with
        // letters that do not take an int.
        if (i >= format.size() || std::strchr("diouxX", format[i]) == nullptr) return false;
        if (++conversions > 6) return false;
    }
    return true;
}

// Proleptic Gregorian day numbers (0 = 1970-01-01), for carries across months and years.
long long DaysFromCivil(long long year, int month, int day) {
    // The year is counted from March, which puts the leap day at its very end; January and
    // February therefore belong to the year before.
    year -= month <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
    // negative years, so yoe stays within 0 to 399.
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yoe = year - era * 400;
    // The month is renumbered from March = 0, and (153 * m + 2) / 5 gives the days before it: 0
    // for March, 31 for April, 61 for May.
    const long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the distance from 0000-03-01 to 1970-01-01. For 1970-01-01 itself, era is 4, yoe
    // 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, using the same eras and the same year from March; the two must be
// changed together.
void CivilFromDays(long long days, long long& year, int& month, int& day) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    // Takes the leap days out of doe before dividing by 365; without that, the last days of a long
    // run of years would fall into the next one.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // Back from March = 0 to calendar months: 0 to 9 become March to December, 10 and 11 become
    // January and February.
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the year that began in March, so their calendar year is one
    // higher.
    year = yoe + era * 400 + (month <= 2);
}

// Rounds down where C++ division rounds toward zero: -1 / 12 gives -1 instead of 0, while the
// exact -12 / 12 stays -1. The remainder a - q * b is then not negative for a positive b, which
// the month and day carries rely on.
long long FloorDiv(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// A field value that does not fit the 16-bit field becomes one no date accepts.
WORD ToWord(long long value) {
    // A plain cast would wrap, turning year 67560 into 2024. With 0xFFFF, SystemTimeToFileTime
    // refuses the fields and StoreFields reports the failure.
    return value >= 0 && value <= 0xFFFF ? static_cast<WORD>(value) : static_cast<WORD>(0xFFFF);
}

int Clamp(int value, int low, int high) { return value < low ? low : (value > high ? high : value); }

// The date of a CTime at local midnight moved by days × 86400 seconds, counted in 64 bits (a
// 32-bit product would wrap beyond ±24855 days and name another date).
CTime MoveMidnight(int year, int month, int day, LONG days) {
    // Both callers read just the year, month and day of the result and take the time of day from
    // their own fields.
    CTime midnight(year, month, day, 0, 0, 0);
    return midnight + CTimeSpan(static_cast<int64_t>(days) * 86400);
}

// Seconds of a COleDateTime difference, rounded to the nearest second.
long long RoundedSeconds(const COleDateTime& later, const COleDateTime& earlier) {
    COleDateTimeSpan span = later - earlier;
    // A COleDateTime counts days in a double, so a whole number of seconds can come back slightly
    // low; truncating would then lose a second.
    return std::llround(span.GetTotalSeconds());
}

}  // namespace

// ---- construction and error state ------------------------------------------------------------

CQV_DateTime::CQV_DateTime()
    : m_errorCode(0),
      m_time{},
      m_fields{},
      m_recordBegin{},
      m_recordEnd{},
      m_downCountTotal(0),
      m_downCountStart(0),
      m_downCountLast(0),
      m_format(kDefaultFormat),
      m_separators(kDefaultSeparators) {
    // m_time holds wall-clock fields encoded directly as a file time, with no shift to UTC.
    // Converting back gives m_fields the same content as m_time, and both stopwatch marks start at
    // this moment, so the recorded length begins at 0.
    GetLocalTime(&m_fields);
    SystemTimeToFileTime(&m_fields, &m_time);
    FileTimeToSystemTime(&m_time, &m_fields);
    m_recordBegin = m_time;
    m_recordEnd = m_time;
}

CQV_DateTime::~CQV_DateTime() { Free(); }

// The object owns nothing beyond its members.
void CQV_DateTime::Free() {}

// Called on entry by methods that report errors, so that getErrorCode tells about the latest such
// call rather than an earlier one.
void CQV_DateTime::ClearError() { QV_ClearError(m_errorCode, m_errorMsg); }

// Returns the code so that a caller can record and return it in one statement. A negative code is
// kept as a DWORD and comes back negative through the cast: 0xFFFFFFFF is returned as -1.
int CQV_DateTime::SetErrorCode(DWORD code, const char* text) {
    QV_SetError(m_errorCode, m_errorMsg, code, text);
    return static_cast<int>(code);
}

// A platform call just failed: keep its last-error value, without a text.
int CQV_DateTime::SetLastErrorCode() { return SetErrorCode(GetLastError()); }

DWORD CQV_DateTime::getErrorCode() const { return m_errorCode; }
std::string CQV_DateTime::getErrorMsg() const { return m_errorMsg; }
// Stored unchecked. FormatFields tests the format at each use and returns an empty string if it
// does not pass.
void CQV_DateTime::setFormatString(std::string format) { m_format = std::move(format); }
std::string CQV_DateTime::getFormatString() const { return m_format; }
// One character for each boundary between two fields. With fewer than five, StrToTime fails at the
// first field that has no separator; characters after the fifth are not used.
void CQV_DateTime::setSeparatorString(std::string separators) { m_separators = std::move(separators); }
std::string CQV_DateTime::getSeparatorString() const { return m_separators; }

// Stores local wall-clock fields as the object's time (no zone conversion) and refreshes the
// broken-down copy. On failure the time stays as it was.
int CQV_DateTime::StoreFields(const SYSTEMTIME& fields) {
    const int result = FieldsToFileTime(fields, m_time);
    // Reading the fields back fills in the day of the week, which SystemTimeToFileTime ignores in
    // its input. MoveDays works from m_fields, so it must keep matching m_time.
    if (result == 0) FileTimeToSystemTime(&m_time, &m_fields);
    return result;
}

// Fields to a file time; the destination is written only on success.
int CQV_DateTime::FieldsToFileTime(const SYSTEMTIME& fields, FILETIME& destination) {
    FILETIME value;
    // This is where dates their month does not have, such as 30 February, are refused, and also
    // years before 1601, where file times begin.
    if (!SystemTimeToFileTime(&fields, &value)) return SetLastErrorCode();
    destination = value;
    return 0;
}

// A CTime or a COleDateTime broken down into its local fields (no milliseconds: neither keeps
// them); the destination is written only on success.
template <class Time>
int CQV_DateTime::BreakDown(const Time& source, SYSTEMTIME& destination) {
    ClearError();
    SYSTEMTIME value;
    if (!source.GetAsSystemTime(value)) return SetErrorCode(QVERR_DT_NULL_OR_BREAKDOWN);
    value.wMilliseconds = 0;
    destination = value;
    return 0;
}

// A converted COleDateTime is kept only when it is valid; otherwise its status is the error.
int CQV_DateTime::TakeOleTime(const COleDateTime& value, COleDateTime& destination) {
    ClearError();
    // The valid status is 0, so a status that gets here works as a nonzero error code. The
    // destination keeps its old value.
    if (value.GetStatus() != COleDateTime::valid) return SetErrorCode(value.GetStatus());
    destination = value;
    return 0;
}

// The object's time as text through the format; empty where it cannot be broken down.
std::string CQV_DateTime::FormatFileTime(const FILETIME& value) {
    // Breaks the value down as it stands, without a zone shift, which suits m_time and the
    // stopwatch marks because they already hold wall-clock fields.
    SYSTEMTIME fields;
    if (!FileTimeToSystemTime(&value, &fields)) {
        SetLastErrorCode();
        return std::string();
    }
    return FormatSystemTime(fields);
}

// ---- formatting -------------------------------------------------------------------------------

std::string CQV_DateTime::FormatFields(int year, int month, int day, int hour, int minute,
                                       int second) const {
    // A refused format gives an empty string and sets no error code, as this method is const.
    if (!IsSafeFormat(m_format)) return std::string();
    char buffer[kFormatBufferSize] = {};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(buffer, sizeof(buffer), m_format.c_str(), year, month, day, hour, minute, second);
#pragma GCC diagnostic pop
    return buffer;
}

std::string CQV_DateTime::FormatSystemTime(const SYSTEMTIME& f) const {
    return FormatFields(f.wYear, f.wMonth, f.wDay, f.wHour, f.wMinute, f.wSecond);
}

std::string CQV_DateTime::timeToStr(SYSTEMTIME value) {
    ClearError();
    // Goes through COleDateTime, so fields that make no valid date come out as the -1 text of that
    // overload rather than as an error.
    return timeToStr(COleDateTime(value));
}

std::string CQV_DateTime::timeToStr(FILETIME value) {
    ClearError();
    return timeToStr(COleDateTime(value));
}

std::string CQV_DateTime::timeToStr(CTime value) {
    ClearError();
    return FormatFields(value.GetYear(), value.GetMonth(), value.GetDay(), value.GetHour(),
                        value.GetMinute(), value.GetSecond());
}

std::string CQV_DateTime::timeToStr(COleDateTime value) {
    ClearError();
    // An invalid date still gives a text, with -1 in each field; the default format prints it as
    // -001.-1.-1--1:-1:-1.
    if (value.GetStatus() != COleDateTime::valid) return FormatFields(-1, -1, -1, -1, -1, -1);
    return FormatFields(value.GetYear(), value.GetMonth(), value.GetDay(), value.GetHour(),
                        value.GetMinute(), value.GetSecond());
}

std::string CQV_DateTime::ConvertTime(int milliseconds) {
    int hours = 0, minutes = 0, seconds = 0;
    int rest = milliseconds;
    // Each loop moves whole units out of rest: 3723004 ms leaves 123004 after 1 hour, 3004 after 2
    // minutes and 4 after 3 seconds, giving 1:02:03:004. Hours are not folded into days, and a
    // negative input skips all three loops and shows up in the last part.
    while (rest >= kMsPerHour) {
        ++hours;
        rest -= static_cast<int>(kMsPerHour);
    }
    while (rest >= kMsPerMinute) {
        ++minutes;
        rest -= static_cast<int>(kMsPerMinute);
    }
    while (rest >= kMsPerSecond) {
        ++seconds;
        rest -= static_cast<int>(kMsPerSecond);
    }
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%d:%02d:%02d:%03d", hours, minutes, seconds, rest);
    return buffer;
}

// ---- parsing ---------------------------------------------------------------------------------

LONG CQV_DateTime::StrToTime(std::string text, SYSTEMTIME* out) {
    struct Field {
        const char* missing;
        const char* invalid;
        int low, high;
    };
    // Row k belongs to field k and to error code -(k + 1), so the order matters. Seconds have no
    // row because no separator follows them; they are whatever is left at the end.
    static const Field kFields[5] = {
        {QVTXT_DT_YEAR_MISSING, QVTXT_DT_YEAR_INVALID, 0, 0},
        {QVTXT_DT_MONTH_MISSING, QVTXT_DT_MONTH_INVALID, 1, 12},
        {QVTXT_DT_DAY_MISSING, QVTXT_DT_DAY_INVALID, 1, 31},
        {QVTXT_DT_HOUR_MISSING, QVTXT_DT_HOUR_INVALID, 0, 23},
        {QVTXT_DT_MINUTE_MISSING, QVTXT_DT_MINUTE_INVALID, 0, 59},
    };
    ClearError();
    if (text.empty()) return SetErrorCode(QVERR_DATA_INVALID, QVTXT_DT_PARAM_EMPTY);

    std::string rest = Trim(text);
    int values[6] = {};
    for (std::size_t k = 0; k < 5; ++k) {
        // Year gives -1, month -2, and so on to minute with -5.
        const DWORD code = static_cast<DWORD>(-static_cast<int>(k + 1));
        std::string field, remaining;
        // The size test must come first, because substr throws once k is past the end.
        // FindStr_Left_Right also fails when nothing stands before or after the separator, so
        // "2024.03" passes the year and is then reported as a missing month.
        if (m_separators.size() <= k ||
            FindStr_Left_Right(rest, m_separators.substr(k, 1), field, remaining, 0) != 0)
            return SetErrorCode(code, kFields[k].missing);
        const int value = AtoI(field);
        // The year is only checked for its length.
        const bool bad = k == 0 ? field.size() < 4 : (value < kFields[k].low || value > kFields[k].high);
        if (bad) return SetErrorCode(code, kFields[k].invalid);
        values[k] = value;
        rest = remaining;
    }
    // The last split left a nonempty rest, but it need not hold digits; text without a leading
    // number counts as 0 seconds.
    values[5] = AtoI(rest);
    if (values[5] < 0 || values[5] > 59) return SetErrorCode(QVERR_DT_SECOND, QVTXT_DT_SECOND_INVALID);

    // Written after every check has passed, so a failed parse leaves the caller's value alone, and
    // a null pointer makes this a pure check. The day has been compared with 31 and not with its
    // month, so 31 April gets this far and is left to the later conversion.
    if (out != nullptr) {
        SYSTEMTIME parsed = {};
        parsed.wYear = static_cast<WORD>(values[0]);
        parsed.wMonth = static_cast<WORD>(values[1]);
        parsed.wDay = static_cast<WORD>(values[2]);
        parsed.wHour = static_cast<WORD>(values[3]);
        parsed.wMinute = static_cast<WORD>(values[4]);
        parsed.wSecond = static_cast<WORD>(values[5]);
        *out = parsed;
    }
    return 0;
}

int CQV_DateTime::strToTime(std::string text, SYSTEMTIME& out) {
    return static_cast<int>(StrToTime(std::move(text), &out));
}

int CQV_DateTime::strToTime(std::string text, FILETIME& out) {
    SYSTEMTIME fields;
    LONG result = StrToTime(std::move(text), &fields);
    if (result != 0) return static_cast<int>(result);
    // The fields are stored without a zone shift. A day its month does not have fails here, with
    // the platform's error code and out unchanged.
    return FieldsToFileTime(fields, out);
}

int CQV_DateTime::strToTime(std::string text, CTime& out) {
    SYSTEMTIME fields;
    LONG result = StrToTime(std::move(text), &fields);
    if (result != 0) return static_cast<int>(result);
    // CTime takes the fields as local time and keeps whole seconds.
    out = CTime(fields);
    return 0;
}

int CQV_DateTime::strToTime(std::string text, COleDateTime& out) {
    SYSTEMTIME fields;
    LONG result = StrToTime(std::move(text), &fields);
    if (result != 0) return static_cast<int>(result);
    // An impossible date leaves the status invalid; the parse itself succeeded.
    out = fields;
    return 0;
}

// ---- conversions -----------------------------------------------------------------------------

int CQV_DateTime::changeTimeType(SYSTEMTIME& source, COleDateTime& destination) {
    return TakeOleTime(COleDateTime(source), destination);
}

int CQV_DateTime::changeTimeType(COleDateTime& source, SYSTEMTIME& destination) {
    return BreakDown(source, destination);
}

int CQV_DateTime::changeTimeType(FILETIME& source, COleDateTime& destination) {
    return TakeOleTime(COleDateTime(source), destination);
}

int CQV_DateTime::changeTimeType(COleDateTime& source, FILETIME& destination) {
    SYSTEMTIME fields;
    const int result = BreakDown(source, fields);
    // The local fields become the file time directly, the same wall-clock form that m_time uses.
    return result != 0 ? result : FieldsToFileTime(fields, destination);
}

int CQV_DateTime::changeTimeType(SYSTEMTIME& source, CTime& destination) {
    ClearError();
    // No validity check is made and the result is 0 whatever the fields hold, so the caller must
    // pass a valid date.
    destination = CTime(source);
    return 0;
}

int CQV_DateTime::changeTimeType(CTime& source, SYSTEMTIME& destination) {
    return BreakDown(source, destination);
}

int CQV_DateTime::changeTimeType(FILETIME& source, CTime& destination) {
    ClearError();
    // Read as UTC: the local breakdown goes through the local file time.
    FILETIME local;
    SYSTEMTIME fields;
    // A trial run: the converted values are not used, they just show whether the source can be
    // broken down before CTime is built from it.
    if (!FileTimeToLocalFileTime(&source, &local) || !FileTimeToSystemTime(&local, &fields)) {
        // The last-error value is fetched first, before another call can change it. Unlike the
        // other conversions, a failure here overwrites the destination, with time 0.
        int code = SetLastErrorCode();
        destination = CTime(static_cast<time_t>(0));
        return code;
    }
    destination = CTime(source);
    return 0;
}

int CQV_DateTime::changeTimeType(CTime& source, FILETIME& destination) {
    SYSTEMTIME fields;
    const int result = BreakDown(source, fields);
    return result != 0 ? result : FieldsToFileTime(fields, destination);
}

// ---- setting and reading the object's time ---------------------------------------------------

int CQV_DateTime::setTime(FILETIME* value) {
    ClearError();
    if (value == nullptr) return SetErrorCode(QVERR_DT_NULL_OR_BREAKDOWN, QVTXT_DT_PARAM_EMPTY);
    SYSTEMTIME fields;
    // Broken down before anything is stored, so a value without a calendar date leaves both m_time
    // and m_fields as they were.
    if (!FileTimeToSystemTime(value, &fields)) return SetLastErrorCode();
    m_time = *value;
    m_fields = fields;
    return 0;
}

int CQV_DateTime::setTime(SYSTEMTIME* value) {
    ClearError();
    if (value == nullptr) return SetErrorCode(QVERR_DT_NULL_OR_BREAKDOWN, QVTXT_DT_PARAM_EMPTY);
    return StoreFields(*value);
}

int CQV_DateTime::setTime(CTime value) {
    SYSTEMTIME fields;
    const int result = BreakDown(value, fields);
    // BreakDown has set the milliseconds to 0, so a time set from a CTime or COleDateTime falls on
    // a whole second.
    return result != 0 ? result : StoreFields(fields);
}

int CQV_DateTime::setTime(COleDateTime value) {
    SYSTEMTIME fields;
    const int result = BreakDown(value, fields);
    return result != 0 ? result : StoreFields(fields);
}

int CQV_DateTime::setTime(std::string text) {
    // Text goes through StrToTime to a CTime and then through setTime(CTime); an error at either
    // step leaves the object's time unchanged.
    CTime value;
    int result = strToTime(std::move(text), value);
    if (result != 0) return result;
    return setTime(value);
}

int CQV_DateTime::setTime(int year, int month, int day, int hour, int minute, int second) {
    ClearError();
    COleDateTime value(year, month, day, hour, minute, second);
    // COleDateTime does the validation here, and its status becomes the error code. The overload
    // with milliseconds leaves the check to StoreFields instead.
    if (value.GetStatus() != COleDateTime::valid) return SetErrorCode(value.GetStatus());
    return setTime(value);
}

int CQV_DateTime::setTime(int year, int month, int day, int hour, int minute, int second,
                          int millisecond) {
    ClearError();
    SYSTEMTIME fields = {};
    // ToWord keeps a negative or oversized argument from wrapping into a believable date;
    // StoreFields then refuses it.
    fields.wYear = ToWord(year);
    fields.wMonth = ToWord(month);
    fields.wDay = ToWord(day);
    fields.wHour = ToWord(hour);
    fields.wMinute = ToWord(minute);
    fields.wSecond = ToWord(second);
    fields.wMilliseconds = ToWord(millisecond);
    return StoreFields(fields);
}

int CQV_DateTime::getFileTime(FILETIME* out) {
    if (out != nullptr) *out = m_time;
    return 0;
}

int CQV_DateTime::getSysTime(SYSTEMTIME* out) {
    ClearError();
    SYSTEMTIME fields;
    if (!FileTimeToSystemTime(&m_time, &fields)) return SetLastErrorCode();
    // Also refreshes the object's own copy, even when out is null.
    m_fields = fields;
    if (out != nullptr) *out = m_fields;
    return 0;
}

CTime CQV_DateTime::getCTime() {
    ClearError();
    CTime value;
    // m_time is read as UTC on this path, so the result differs from getTimeStr by the zone
    // offset. If the conversion fails, the error is recorded and time 0 is returned.
    changeTimeType(m_time, value);
    return value;
}

COleDateTime CQV_DateTime::getOleTime() {
    ClearError();
    // An unusable time is reported by the status of the returned value and not by getErrorCode.
    return COleDateTime(m_time);
}

std::string CQV_DateTime::getTimeStr() {
    ClearError();
    return FormatFileTime(m_time);
}

// which: 0 year, 1 month, 2 day, 3 hour, 4 minute, 5 second, 6 day of week.
int CQV_DateTime::ReadField(int mode, int which) {
    ClearError();
    // Mode 0 gives the fields as stored, mode 1 goes through CTime, which reads m_time as UTC, and
    // other modes go through COleDateTime. The day of the week starts at Sunday = 0 in mode 0 but
    // at Sunday = 1 in the others. The index which is not checked and must lie within 0 to 6.
    if (mode == 0) {
        SYSTEMTIME f;
        // A failure returns the last-error value through the same int as a field, so callers
        // should look at getErrorCode to tell them apart.
        if (!FileTimeToSystemTime(&m_time, &f)) return SetLastErrorCode();
        const WORD values[7] = {f.wYear, f.wMonth, f.wDay, f.wHour, f.wMinute, f.wSecond, f.wDayOfWeek};
        return values[which];
    }
    if (mode == 1) {
        CTime t(m_time);
        const int values[7] = {t.GetYear(), t.GetMonth(), t.GetDay(), t.GetHour(),
                               t.GetMinute(), t.GetSecond(), t.GetDayOfWeek()};
        return values[which];
    }
    COleDateTime t(m_time);
    // Returns -1 without recording an error code.
    if (t.GetStatus() != COleDateTime::valid) return -1;
    const int values[7] = {t.GetYear(), t.GetMonth(), t.GetDay(), t.GetHour(),
                           t.GetMinute(), t.GetSecond(), t.GetDayOfWeek()};
    return values[which];
}

int CQV_DateTime::getYear(int mode) { return ReadField(mode, 0); }
int CQV_DateTime::getMonth(int mode) { return ReadField(mode, 1); }
int CQV_DateTime::getDay(int mode) { return ReadField(mode, 2); }
int CQV_DateTime::getHour(int mode) { return ReadField(mode, 3); }
int CQV_DateTime::getMinute(int mode) { return ReadField(mode, 4); }
int CQV_DateTime::getSecond(int mode) { return ReadField(mode, 5); }
int CQV_DateTime::getDayOfWeek(int mode) { return ReadField(mode, 6); }

// Has no mode, because CTime and COleDateTime do not keep milliseconds.
int CQV_DateTime::getMillisecond() {
    ClearError();
    SYSTEMTIME f;
    if (!FileTimeToSystemTime(&m_time, &f)) return SetLastErrorCode();
    return f.wMilliseconds;
}

int CQV_DateTime::getUTCDayOfYear() {
    COleDateTime t(m_time);
    if (t.GetStatus() != COleDateTime::valid) return -1;
    // Counts from 1 for 1 January; -1 above stands for a time COleDateTime cannot hold.
    return t.GetDayOfYear();
}

// ---- arithmetic ------------------------------------------------------------------------------

int CQV_DateTime::modifyTimeSubValue(int part, int value) {
    ClearError();
    SYSTEMTIME f;
    if (!FileTimeToSystemTime(&m_time, &f)) return SetLastErrorCode();
    // Year is checked and the other parts are clamped to their general range, not to the month:
    // day 31 in April, or month 2 on the 30th, is refused by StoreFields and nothing changes.
    // Years 1000 to 1600 pass here but fail there too. An unknown part stores the same time again.
    switch (part) {
    case 0:
        if (value < 1000) return SetErrorCode(QVERR_DT_YEAR_TOO_SMALL);
        if (value > 9999) return SetErrorCode(QVERR_DT_YEAR_TOO_LARGE);
        f.wYear = static_cast<WORD>(value);
        break;
    case 1: f.wMonth = static_cast<WORD>(Clamp(value, 1, 12)); break;
    case 2: f.wDay = static_cast<WORD>(Clamp(value, 1, 31)); break;
    case 3: f.wHour = static_cast<WORD>(Clamp(value, 0, 23)); break;
    case 4: f.wMinute = static_cast<WORD>(Clamp(value, 0, 59)); break;
    case 5: f.wSecond = static_cast<WORD>(Clamp(value, 0, 59)); break;
    case 6: f.wMilliseconds = static_cast<WORD>(Clamp(value, 0, 999)); break;
    default: break;
    }
    return StoreFields(f);
}

int CQV_DateTime::addTimeSubValue(int part, int delta) {
    ClearError();
    SYSTEMTIME f;
    if (!FileTimeToSystemTime(&m_time, &f)) return SetLastErrorCode();
    if (part == 0) {
        // Only the year changes, so 29 February plus one year names a day that does not exist;
        // StoreFields refuses it and the time stays.
        f.wYear = ToWord(static_cast<long long>(f.wYear) + delta);
    } else if (part == 1) {
        // Months are counted from 0 so that the carry is a plain floor division. January minus 1
        // gives -1, hence one year back and month -1 + 12 + 1 = 12. The day is kept, so 31 January
        // plus one month is refused by StoreFields.
        const long long months = static_cast<long long>(f.wMonth) - 1 + delta;
        f.wYear = ToWord(f.wYear + FloorDiv(months, 12));
        f.wMonth = static_cast<WORD>(months - FloorDiv(months, 12) * 12 + 1);
    } else {
        // Indexed by part. The two zeros fill the places of year and month, which are handled
        // above; any other part counts as milliseconds.
        static const long long kUnits[] = {0, 0, kMsPerDay, kMsPerHour, kMsPerMinute, kMsPerSecond};
        const long long unit = part >= 2 && part <= 5 ? kUnits[part] : 1;
        // Everything becomes one count of milliseconds since 1970, so carries run through all
        // fields: 2024-02-28 23:59:30 plus 45 seconds becomes 2024-02-29 00:00:15. Even the
        // largest int delta in days fits in 64 bits.
        long long total = DaysFromCivil(f.wYear, f.wMonth, f.wDay) * kMsPerDay +
                          f.wHour * kMsPerHour + f.wMinute * kMsPerMinute +
                          f.wSecond * kMsPerSecond + f.wMilliseconds + unit * delta;
        // Rounding down keeps ms within 0 to 86399999 before 1970 as well: a total of -1 gives day
        // -1 and 86399999 ms, that is 1969-12-31 23:59:59.999.
        const long long days = FloorDiv(total, kMsPerDay);
        long long ms = total - days * kMsPerDay;
        long long year;
        int month, day;
        CivilFromDays(days, year, month, day);
        f.wYear = ToWord(year);
        f.wMonth = static_cast<WORD>(month);
        f.wDay = static_cast<WORD>(day);
        f.wHour = static_cast<WORD>(ms / kMsPerHour);
        ms %= kMsPerHour;
        f.wMinute = static_cast<WORD>(ms / kMsPerMinute);
        ms %= kMsPerMinute;
        f.wSecond = static_cast<WORD>(ms / kMsPerSecond);
        f.wMilliseconds = static_cast<WORD>(ms % kMsPerSecond);
    }
    return StoreFields(f);
}

int CQV_DateTime::MoveDays(LONG days) {
    ClearError();
    CTime moved = MoveMidnight(m_fields.wYear, m_fields.wMonth, m_fields.wDay, days);
    // Starts from the current fields so that the time of day, milliseconds included, survives the
    // move; only the date is replaced.
    SYSTEMTIME f = m_fields;
    f.wYear = ToWord(moved.GetYear());
    f.wMonth = ToWord(moved.GetMonth());
    f.wDay = ToWord(moved.GetDay());
    return StoreFields(f);
}

// Like +=, this changes the object itself and returns an error code, not a new date.
int CQV_DateTime::operator+(LONG days) { return MoveDays(days); }
int CQV_DateTime::operator+=(LONG days) { return MoveDays(days); }
// Negated as unsigned, because negating the smallest LONG would overflow.
int CQV_DateTime::operator-(LONG days) { return MoveDays(static_cast<LONG>(0u - static_cast<DWORD>(days))); }
int CQV_DateTime::operator-=(LONG days) { return MoveDays(static_cast<LONG>(0u - static_cast<DWORD>(days))); }

int CQV_DateTime::getTimeDiffer(LONG& out, FILETIME* other, int unit) {
    // A missing other time is refused rather than read.
    if (other == nullptr) return SetErrorCode(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    SYSTEMTIME mine, theirs;
    // Both times must have a calendar date, even for units that just divide ticks; the month count
    // below needs the fields.
    if (!FileTimeToSystemTime(&m_time, &mine) || !FileTimeToSystemTime(other, &theirs))
        return SetLastErrorCode();

    const ULONGLONG a = ToTicks(m_time), b = ToTicks(*other);
    if (a == b) {
        out = 0;
        return 0;
    }
    // The sign is in the return value: 1 when the other time is later, -1 when it is earlier, 0
    // when equal. The amount in out is taken as later minus earlier, which also keeps the unsigned
    // subtraction from wrapping.
    const int result = b > a ? 1 : -1;
    const ULONGLONG difference = b > a ? b - a : a - b;
    const SYSTEMTIME& later = b > a ? theirs : mine;
    const SYSTEMTIME& earlier = b > a ? mine : theirs;
    switch (unit) {
    case 0: out = Low32(static_cast<long long>(difference / kTicksPerYear)); break;
    case 1:
        // Counts calendar months and ignores the day, so 31 January to 1 February is 1.
        out = Low32((static_cast<long long>(later.wYear) - earlier.wYear) * 12 + later.wMonth -
                    earlier.wMonth);
        break;
    case 2: out = Low32(static_cast<long long>(difference / kTicksPerDay)); break;
    case 3: out = Low32(static_cast<long long>(difference / kTicksPerHour)); break;
    case 4: out = Low32(static_cast<long long>(difference / kTicksPerMinute)); break;
    case 5: out = Low32(static_cast<long long>(difference / kTicksPerSecond)); break;
    // Milliseconds outgrow a LONG after about 24.8 days: 25 days are 2160000000 ms, which Low32
    // turns into -2134967296. Use a larger unit for long spans.
    default: out = Low32(static_cast<long long>(difference / kTicksPerMillisecond)); break;
    }
    return result;
}

int CQV_DateTime::getTimeDiffer(LONG& out, SYSTEMTIME* other, int unit) {
    if (other == nullptr) return SetErrorCode(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    FILETIME value;
    if (!SystemTimeToFileTime(other, &value)) return SetLastErrorCode();
    // Months count from the other time's own fields; its file time has the same ones.
    return getTimeDiffer(out, &value, unit);
}

// ---- the computer's clock --------------------------------------------------------------------

// Sets the computer's clock through set and, once it took, the object's time to the same fields.
DWORD CQV_DateTime::SetClock(SYSTEMTIME* value, BOOL (*set)(const SYSTEMTIME*)) {
    ClearError();
    if (value == nullptr) return static_cast<DWORD>(SetErrorCode(QVERR_DT_NULL_OR_BREAKDOWN, QVTXT_DT_PARAM_EMPTY));
    // If the platform refuses, the object's time is not touched. On Windows the process needs the
    // privilege to change the system time.
    if (!set(value)) return static_cast<DWORD>(SetLastErrorCode());
    return static_cast<DWORD>(StoreFields(*value));
}

// Reads the computer's clock through get into the object's time and returns it as text.
std::string CQV_DateTime::ReadClock(SYSTEMTIME* out, void (*get)(LPSYSTEMTIME)) {
    ClearError();
    SYSTEMTIME now;
    get(&now);
    // Filled before the object's time is stored, so the caller gets the clock reading even if that
    // step fails.
    if (out != nullptr) *out = now;
    if (StoreFields(now) != 0) return std::string();
    return FormatSystemTime(now);
}

DWORD CQV_DateTime::setOperatorLocalTime(SYSTEMTIME* value) { return SetClock(value, SetLocalTime); }
DWORD CQV_DateTime::setOperatorSystemTime(SYSTEMTIME* value) { return SetClock(value, SetSystemTime); }
std::string CQV_DateTime::getOperatorLocalTime(SYSTEMTIME* out) { return ReadClock(out, GetLocalTime); }
// The object then holds UTC fields, whereas getOperatorLocalTime leaves local ones; nothing in the
// object records which it is.
std::string CQV_DateTime::getOperatorSystemTime(SYSTEMTIME* out) { return ReadClock(out, GetSystemTime); }

// ---- stopwatch and countdown -----------------------------------------------------------------

void CQV_DateTime::setBeginRecordTime() {
    // Replaces the object's current time with the clock's as a side effect; a time set earlier is
    // lost. The marks follow the wall clock, so setting the clock between them changes the
    // measured length.
    getOperatorLocalTime(nullptr);
    m_recordBegin = m_time;
}

void CQV_DateTime::setEndRecordTime() {
    getOperatorLocalTime(nullptr);
    m_recordEnd = m_time;
}

std::string CQV_DateTime::getBeginRecordTime(FILETIME* out) {
    ClearError();
    if (out != nullptr) *out = m_recordBegin;
    return FormatFileTime(m_recordBegin);
}

std::string CQV_DateTime::getEndRecordTime(FILETIME* out) {
    ClearError();
    if (out != nullptr) *out = m_recordEnd;
    return FormatFileTime(m_recordEnd);
}

LONG CQV_DateTime::getRecordTimeLength() {
    CTime begin(m_recordBegin), end(m_recordEnd);
    // Each mark loses its milliseconds before the subtraction: 10.9 s to 12.1 s gives 2, where
    // getRecordTimeLength2(0) gives 1. Negative when the end lies before the beginning.
    return Low32(static_cast<long long>(end.GetTime() - begin.GetTime()));
}

double CQV_DateTime::getRecordTimeLength(int unit) {
    const long long seconds = RoundedSeconds(COleDateTime(m_recordEnd), COleDateTime(m_recordBegin));
    // Units are 0 seconds, 1 minutes, 2 hours, otherwise days. The division is done on integers,
    // so 90 seconds are 1.0 minutes and not 1.5.
    switch (unit) {
    case 0: return static_cast<double>(seconds);
    case 1: return static_cast<double>(seconds / 60);
    case 2: return static_cast<double>(seconds / 3600);
    default: return static_cast<double>(seconds / 86400);
    }
}

LONG CQV_DateTime::getRecordTimeLength2(int unit) {
    const ULONGLONG a = ToTicks(m_recordBegin), b = ToTicks(m_recordEnd);
    // Works on exact ticks and drops the sign, so the order of the marks does not matter here.
    const ULONGLONG difference = a > b ? a - b : b - a;
    switch (unit) {
    case 0: return Low32(static_cast<long long>(difference / kTicksPerSecond));
    case 1: return Low32(static_cast<long long>(difference / kTicksPerMinute));
    case 2: return Low32(static_cast<long long>(difference / kTicksPerHour));
    default: return Low32(static_cast<long long>(difference / kTicksPerDay));
    }
}

void CQV_DateTime::setDownCountBegin(DWORD milliseconds) {
    m_downCountTotal = milliseconds;
    m_downCountStart = GetTickCount();
    // Makes getDownCountValue return the full total until setDownCountEnd takes a new reading.
    m_downCountLast = m_downCountStart;
}

void CQV_DateTime::setDownCountEnd(DWORD& elapsed) {
    m_downCountLast = GetTickCount();
    // The tick counter wraps after about 49.7 days. Unsigned subtraction stays right across one
    // wrap: 0x100 - 0xFFFFFF00 is 0x200, or 512 ms.
    elapsed = m_downCountLast - m_downCountStart;
}

LONG CQV_DateTime::getDownCountValue() {
    // The time left at the last setDownCountEnd, not at this moment, so call that first. It goes
    // negative once the time has run out: 1000 ms with 1500 elapsed gives -500.
    return static_cast<LONG>(m_downCountTotal + m_downCountStart - m_downCountLast);
}

// ---- texts and day counts --------------------------------------------------------------------

int CQV_DateTime::stringToTime(std::string& start, std::string& end, CTime unused, LONG& days) {
    ClearError();
    COleDateTime first, last;
    // A day that its month does not have (30 February) parses but makes no valid date: it is
    // refused as the day, rather than counted as 0 days.
    int result = strToTime(start, first);
    if (result == 0 && first.GetStatus() != COleDateTime::valid) result = SetErrorCode(QVERR_DT_DAY);
    if (result != 0) {
        // The text now says which of the two inputs was bad, while the code still names the field
        // that failed.
        m_errorMsg = QVTXT_DT_START_INVALID;
        return result;
    }
    result = strToTime(end, last);
    if (result == 0 && last.GetStatus() != COleDateTime::valid) result = SetErrorCode(QVERR_DT_DAY);
    if (result != 0) {
        m_errorMsg = QVTXT_DT_END_INVALID;
        return result;
    }
    // Whole days, cut toward zero: noon on the 1st to 06:00 on the 3rd is 151200 seconds and
    // counts as 1. Negative when end lies before start; days is left alone on errors.
    days = Low32(RoundedSeconds(last, first) / 86400);
    return 0;
}

int CQV_DateTime::timeToString(CTime time, LONG days, std::string& text, std::string& later) {
    ClearError();
    text = timeToStr(time);
    CTime moved = MoveMidnight(time.GetYear(), time.GetMonth(), time.GetDay(), days);
    SYSTEMTIME f = {};
    // The date comes from the moved value and the time of day from the original, so later shows
    // the same hour, minute and second as text.
    f.wYear = ToWord(moved.GetYear());
    f.wMonth = ToWord(moved.GetMonth());
    f.wDay = ToWord(moved.GetDay());
    f.wHour = ToWord(time.GetHour());
    f.wMinute = ToWord(time.GetMinute());
    f.wSecond = ToWord(time.GetSecond());
    later = timeToStr(f);
    return 0;
}

// ---- text helpers ----------------------------------------------------------------------------

std::string CQV_DateTime::TrimLeft(std::string text, char c) {
    std::size_t first = text.find_first_not_of(c);
    // Nothing but c, or an empty text, gives an empty string.
    if (first == std::string::npos) return std::string();
    return text.substr(first);
}

std::string CQV_DateTime::TrimRight(std::string text, char c) {
    std::size_t last = text.find_last_not_of(c);
    if (last == std::string::npos) return std::string();
    text.resize(last + 1);
    return text;
}

std::string CQV_DateTime::Trim(std::string text) { return TrimRight(TrimLeft(std::move(text))); }

int CQV_DateTime::FindStr_Left_Right(std::string text, std::string separator, std::string& left,
                                     std::string& right, int fromEnd) {
    try {
        if (text.empty() || separator.empty()) {
            left.clear();
            right.clear();
            // Returned without touching the object's error state; StrToTime records its own code
            // and text instead.
            return static_cast<int>(QVERR_PARAM);
        }
        const std::string trimmed = Trim(text);
        // Zero splits at the first occurrence, other values at the last: "a.b.c" then gives "a.b"
        // and "c".
        const std::size_t at = fromEnd == 0 ? trimmed.find(separator) : trimmed.rfind(separator);
        if (at == std::string::npos) {
            // Returns -1, yet leaves the whole trimmed text in left, so a caller can still use the
            // last piece of a list.
            left = trimmed;
            right.clear();
            return -1;
        }
        // A split counts as successful only with text on both sides. An empty left part clears
        // both outputs, while an empty right part, as in "a.", still delivers "a" in left.
        if (at == 0) {
            left.clear();
            right.clear();
            return -1;
        }
        // One character after the start of the separator: a longer separator leaves its later
        // characters at the head of the right part.
        std::string rightPart = trimmed.substr(at + 1);
        left = trimmed.substr(0, at);
        if (rightPart.empty()) {
            right.clear();
            return -1;
        }
        right = std::move(rightPart);
        return 0;
    } catch (...) {
        // An exception, such as a failed allocation, becomes an error code, and neither output
        // keeps half a result.
        left.clear();
        right.clear();
        return static_cast<int>(QVERR_EXCEPTION);
    }
}
