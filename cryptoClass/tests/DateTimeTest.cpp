// CQV_DateTime: parser, formats, conversions, arithmetic, clock, stopwatch and text helpers.
// Local time is Asia/Shanghai (UTC+8, no daylight saving), pinned by the test main.
#include "cryptoClass/QV_DateTime.h"
#include "cryptoClass/QV_ErrorCode.h"

#include <gtest/gtest.h>
#include <vort/Clock.h>

#include <cstdlib>
#include <string>

namespace {

// Builds a SYSTEMTIME without checking it, so the tables can hold dates such as 30 February. Each
// int is cut to a 16-bit WORD, and wDayOfWeek stays 0 whatever the date is.
SYSTEMTIME Fields(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    SYSTEMTIME st = {};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    st.wSecond = static_cast<WORD>(s);
    st.wMilliseconds = static_cast<WORD>(ms);
    return st;
}

// Converts the fields as they stand, with no zone shift. A date the platform refuses records a
// test failure but still returns, with ft at zero, so pass real dates from 1601 on.
FILETIME FileTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    SYSTEMTIME st = Fields(y, mo, d, h, mi, s, ms);
    FILETIME ft = {};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return ft;
}

// Joins the two halves into one count of 100 ns units, which can be compared and subtracted. The
// cast must come before the shift, because shifting a 32-bit DWORD by 32 is undefined. The result
// is unsigned, so subtracting a later time from an earlier one wraps to a huge value.
ULONGLONG Ticks(const FILETIME& ft) {
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The object's time as "yyyy.mm.dd-hh:mm:ss" plus milliseconds, read without zone conversion.
std::string Stamp(CQV_DateTime& dt) {
    // The milliseconds are not padded: 10 ms gives ".10" and 7 ms gives ".7". The expected texts
    // of the arithmetic table are written in this form.
    return dt.getTimeStr() + "." + std::to_string(dt.getMillisecond());
}

// Kept as a DWORD to match getErrorCode. Methods that return the same code as an int need a cast
// in the comparison.
const DWORD kInvalidParameter = ERROR_INVALID_PARAMETER;

}  // namespace

// ---- parser ----------------------------------------------------------------------------------

struct ParseCase {
    // One character for each gap, in the order year-month, month-day, day-hour, hour-minute,
    // minute-second. With nullptr the object keeps its default "..-::".
    const char* separators;
    const char* text;
    // 0 on success. From -1 for the year to -6 for the second, the number names the first field
    // that failed, and empty text has its own code.
    int code;
    // The wording separates two failures of a field: 错误 where the text could not be split there,
    // 无效 where a number was read but is out of range. "2015" gives the first for the year,
    // "15.10.13-16:44:06" the second.
    const char* message;
    // Year, month, day, hour, minute, second. Failing rows leave this as {} because the test does
    // not read it for them.
    int fields[6];
};

class DateTimeParse : public ::testing::TestWithParam<ParseCase> {};

// Each row runs with a fresh object, so no separator string or error carries over from one row to
// the next.
TEST_P(DateTimeParse, ParsesOrNamesTheFailingField) {
    const ParseCase& c = GetParam();
    CQV_DateTime dt;
    if (c.separators != nullptr) dt.setSeparatorString(c.separators);
    // The output starts with values that no row expects, so a field left unwritten on success, or
    // written on failure, shows up.
    SYSTEMTIME out = Fields(1999, 9, 9, 9, 9, 9, 9);
    // Fields leaves the weekday at 0, which is also what a successful parse must give. Without a
    // different start value the weekday check below could not fail.
    out.wDayOfWeek = 5;
    const SYSTEMTIME before = out;

    EXPECT_EQ(dt.strToTime(c.text, out), c.code) << c.text;
    // The error is kept unsigned, so -3 is compared as 0xFFFFFFFD.
    EXPECT_EQ(dt.getErrorCode(), static_cast<DWORD>(c.code)) << c.text;
    EXPECT_EQ(dt.getErrorMsg(), c.message) << c.text;
    if (c.code == 0) {
        EXPECT_EQ(out.wYear, c.fields[0]);
        EXPECT_EQ(out.wMonth, c.fields[1]);
        EXPECT_EQ(out.wDay, c.fields[2]);
        EXPECT_EQ(out.wHour, c.fields[3]);
        EXPECT_EQ(out.wMinute, c.fields[4]);
        EXPECT_EQ(out.wSecond, c.fields[5]);
        // The parser sets the weekday to 0 and does not work it out: 13 October 2015 is a Tuesday,
        // which would be 2. Code that needs the weekday must get it from a conversion.
        EXPECT_EQ(out.wDayOfWeek, 0);
        EXPECT_EQ(out.wMilliseconds, 0);
    } else {
        // The output stays as it was.
        EXPECT_EQ(0, memcmp(&out, &before, sizeof(out))) << c.text;
    }
}

// Fields are judged from left to right and the first bad one decides the code. With the separators
// "..-" the text splits as far as the hour, then no separator is left for it, hence -4. A text
// ending in "16:44:" fails at the minute, not the second, because nothing follows the last
// separator. In "16:44:-1" the sign is read as part of the number, and -1 is below the range,
// hence -6.
INSTANTIATE_TEST_SUITE_P(
    Table, DateTimeParse,
    ::testing::Values(
        ParseCase{nullptr, "2015.10.13-16:44:06", 0, "", {2015, 10, 13, 16, 44, 6}},
        ParseCase{nullptr, "  2015.10.13-16:44:06  ", 0, "", {2015, 10, 13, 16, 44, 6}},
        ParseCase{"-- ::", "2015-10-13 16:44:06", 0, "", {2015, 10, 13, 16, 44, 6}},
        ParseCase{nullptr, "2015.01.01-00:00:00", 0, "", {2015, 1, 1, 0, 0, 0}},
        ParseCase{nullptr, "9999.12.31-23:59:59", 0, "", {9999, 12, 31, 23, 59, 59}},
        // Day is not checked against the month; atoi reads a sign and stops at a non-digit.
        ParseCase{nullptr, "2015.02.31-00:00:00", 0, "", {2015, 2, 31, 0, 0, 0}},
        ParseCase{nullptr, "2015.+3.4x-5:6:7s", 0, "", {2015, 3, 4, 5, 6, 7}},
        ParseCase{nullptr, "", static_cast<int>(QVERR_DATA_INVALID), "输入参数为空", {}},
        ParseCase{nullptr, "15.10.13-16:44:06", -1, "输入日期和时间中：年无效", {}},
        ParseCase{nullptr, "2015", -1, "输入日期和时间中：年错误", {}},
        ParseCase{nullptr, ".10.13-16:44:06", -1, "输入日期和时间中：年错误", {}},
        ParseCase{nullptr, "   ", -1, "输入日期和时间中：年错误", {}},
        ParseCase{nullptr, "2015.10", -2, "输入日期和时间中：月份错误", {}},
        ParseCase{nullptr, "2015.13.01-00:00:00", -2, "输入日期和时间中：月份无效", {}},
        ParseCase{nullptr, "2015.0.01-00:00:00", -2, "输入日期和时间中：月份无效", {}},
        ParseCase{nullptr, "2015.10.13 16:44:06", -3, "输入日期和时间中：日错误", {}},
        ParseCase{nullptr, "2015.10.32-16:44:06", -3, "输入日期和时间中：日无效", {}},
        ParseCase{nullptr, "2015.10.00-16:44:06", -3, "输入日期和时间中：日无效", {}},
        ParseCase{nullptr, "2015.10.13-16", -4, "输入日期和时间中：小时错误", {}},
        ParseCase{nullptr, "2015.10.13-24:00:00", -4, "输入日期和时间中：小时无效", {}},
        ParseCase{"..-", "2015.10.13-16:44:06", -4, "输入日期和时间中：小时错误", {}},
        ParseCase{nullptr, "2015.10.13-16:44", -5, "输入日期和时间中：分钟错误", {}},
        ParseCase{nullptr, "2015.10.13-16:44:", -5, "输入日期和时间中：分钟错误", {}},
        ParseCase{nullptr, "2015.10.13-16:60:00", -5, "输入日期和时间中：分钟无效", {}},
        ParseCase{nullptr, "2015.10.13-16:44:60", -6, "输入日期和时间中：秒钟无效", {}},
        ParseCase{nullptr, "2015.10.13-16:44:-1", -6, "输入日期和时间中：秒钟无效", {}}));

TEST(DateTime, SuccessAfterFailureClearsTheError) {
    CQV_DateTime dt;
    SYSTEMTIME out;
    // The failure comes first on purpose: the object remembers its last error, and the next
    // successful call must reset both the code and the text.
    EXPECT_EQ(dt.strToTime("2015.13.01-00:00:00", out), -2);
    EXPECT_EQ(dt.strToTime("2015.10.13-16:44:06", out), 0);
    EXPECT_EQ(dt.getErrorCode(), 0u);
    EXPECT_EQ(dt.getErrorMsg(), "");
}

TEST(DateTime, ParsedFieldsToOtherForms) {
    CQV_DateTime dt;
    // The fields as a local file time: no zone conversion.
    FILETIME ft = {};
    // This overload parses the text and then converts the fields, so it can fail in two ways: with
    // a parser code or with the platform's own error.
    ASSERT_EQ(dt.strToTime("2015.10.13-16:44:06", ft), 0);
    EXPECT_EQ(Ticks(ft), Ticks(FileTime(2015, 10, 13, 16, 44, 6)));

    // Day 30 of February parses but is not a date.
    FILETIME untouched = FileTime(2000, 1, 1);
    // The parser accepts any day from 1 to 31, so 30 February gets through it and is refused by
    // the conversion. That is why the code is the platform's and the message is empty: the field
    // messages come from the parser.
    EXPECT_EQ(dt.strToTime("2015.02.30-00:00:00", untouched), static_cast<int>(kInvalidParameter));
    EXPECT_EQ(dt.getErrorCode(), kInvalidParameter);
    EXPECT_EQ(dt.getErrorMsg(), "");
    EXPECT_EQ(Ticks(untouched), Ticks(FileTime(2000, 1, 1)));

    CTime t;
    ASSERT_EQ(dt.strToTime("2015.10.13-16:44:06", t), 0);
    // The text is taken as local time, so the epoch value lies eight hours before 16:44:06 UTC.
    // The number holds for the pinned zone and for no zone with another offset.
    EXPECT_EQ(t.GetTime(), 1444725846);  // 08:44:06 UTC

    COleDateTime ole;
    // Here 0 says that the text was parsed, not that the date exists. A caller of this overload
    // has to look at GetStatus as well.
    ASSERT_EQ(dt.strToTime("2015.02.30-00:00:00", ole), 0);
    EXPECT_EQ(ole.GetStatus(), COleDateTime::invalid);
    ASSERT_EQ(dt.strToTime("2015.10.13-16:44:06", ole), 0);
    EXPECT_EQ(ole.GetStatus(), COleDateTime::valid);
    EXPECT_EQ(ole.GetHour(), 16);

    // Through a CTime, mktime carries the surplus days: 2 March.
    ASSERT_EQ(dt.setTime(std::string("2015.02.30-00:00:00")), 0);
    // February 2015 has 28 days, so days 29 and 30 become 1 and 2 March. The same text is refused
    // by the FILETIME overload above and marked invalid by the COleDateTime one.
    EXPECT_EQ(dt.getTimeStr(), "2015.03.02-00:00:00");
    // Parser failures pass through setTime.
    EXPECT_EQ(dt.setTime(std::string("2015.10.13")), -3);
    EXPECT_EQ(dt.getErrorMsg(), "输入日期和时间中：日错误");
    // The failed call left the held time at its earlier value.
    EXPECT_EQ(dt.getTimeStr(), "2015.03.02-00:00:00");
}

// ---- formats and conversions -----------------------------------------------------------------

TEST(DateTime, FormatsEachForm) {
    CQV_DateTime dt;
    // The 999 milliseconds are dropped, not rounded up to second 07.
    EXPECT_EQ(dt.timeToStr(Fields(2015, 10, 13, 16, 44, 6, 999)), "2015.10.13-16:44:06");
    // An impossible date shows -1 in every field.
    EXPECT_EQ(dt.timeToStr(Fields(2015, 2, 30)), "-001.-1.-1--1:-1:-1");
    // A file time is read as UTC and shown in local time.
    EXPECT_EQ(dt.timeToStr(FileTime(2015, 10, 13, 8, 44, 6)), "2015.10.13-16:44:06");
    EXPECT_EQ(dt.timeToStr(CTime(static_cast<time_t>(1444725846))), "2015.10.13-16:44:06");
    EXPECT_EQ(dt.timeToStr(COleDateTime(2015, 10, 13, 16, 44, 6)), "2015.10.13-16:44:06");

    // The six values are passed in the fixed order year to second. A format with fewer conversions
    // shows the first ones and leaves out the rest.
    dt.setFormatString("%04d-%02d-%02d");
    EXPECT_EQ(dt.timeToStr(Fields(2015, 10, 13)), "2015-10-13");
    dt.setFormatString("%d/%d/%d %d.%d.%d");
    EXPECT_EQ(dt.timeToStr(Fields(2015, 1, 2, 3, 4, 5)), "2015/1/2 3.4.5");
    // At most 99 characters.
    dt.setFormatString(std::string(150, 'x') + "%d");
    // The 150 x's alone pass the limit, so the text is cut at 99 and the year never appears.
    EXPECT_EQ(dt.timeToStr(Fields(2015, 1, 2)), std::string(99, 'x'));
}

TEST(DateTime, FormatThatDoesNotTakeSixIntsIsNotUsed) {
    CQV_DateTime dt;
    // Widths and precisions beyond 99 only make padding: refused before sprintf sees them.
    for (const char* format : {"%s", "%n%d", "%*d", "%ld", "%f", "%d%d%d%d%d%d%d", "%",
                               "%2041204140d", "%100d", "%.100d", "%5.2041204140d",
                               "%04d.%0999999999d"}) {
        dt.setFormatString(format);
        // Formatting answers with empty text and not with an error text. Seven %d are refused
        // because six values are supplied, and a lone "%" because the conversion is incomplete.
        EXPECT_EQ(dt.timeToStr(Fields(2015, 10, 13, 16, 44, 6)), "") << format;
        // A refused format is still stored and handed back unchanged. The refusal shows in the
        // empty result of timeToStr.
        EXPECT_EQ(dt.getFormatString(), format);
    }
    // "%%" prints a percent sign and uses up none of the six values, so it does not count as a
    // conversion.
    dt.setFormatString("100%% %d");
    EXPECT_EQ(dt.timeToStr(Fields(2015, 10, 13)), "100% 2015");
    // 99 is the largest width accepted, and it also fills the output limit exactly: 95 spaces and
    // the four digits of the year.
    dt.setFormatString("%99d");
    EXPECT_EQ(dt.timeToStr(Fields(2015, 10, 13)), std::string(95, ' ') + "2015");
    // Precision has the same limit as width, but pads with zeros.
    dt.setFormatString("%.99d");
    EXPECT_EQ(dt.timeToStr(Fields(2015, 10, 13)), std::string(95, '0') + "2015");
}

TEST(DateTime, ConversionsBetweenForms) {
    CQV_DateTime dt;
    SYSTEMTIME st = Fields(2015, 10, 13, 16, 44, 6);
    COleDateTime ole;
    ASSERT_EQ(dt.changeTimeType(st, ole), 0);
    EXPECT_EQ(ole.GetMinute(), 44);

    SYSTEMTIME bad = Fields(2015, 2, 30);
    COleDateTime keep(2001, 1, 1, 0, 0, 0);
    // The return value 1 is COleDateTime's invalid status passed on. In the opposite direction,
    // below, an invalid object gives -1, so test for nonzero and not for one particular value.
    EXPECT_EQ(dt.changeTimeType(bad, keep), 1);
    EXPECT_EQ(dt.getErrorCode(), 1u);
    // The target keeps its date when the conversion fails.
    EXPECT_EQ(keep.GetYear(), 2001);

    SYSTEMTIME back = {};
    COleDateTime invalid;
    invalid.SetStatus(COleDateTime::invalid);
    EXPECT_EQ(dt.changeTimeType(invalid, back), -1);
    ASSERT_EQ(dt.changeTimeType(ole, back), 0);
    EXPECT_EQ(back.wDay, 13);

    // CTime from fields as local time; a year before 1900 gives 0.
    CTime t;
    ASSERT_EQ(dt.changeTimeType(st, t), 0);
    EXPECT_EQ(t.GetTime(), 1444725846);
    SYSTEMTIME old = Fields(1899, 12, 31);
    // The call reports success although the time is not representable here, so the 0 in t is the
    // sole sign of it.
    ASSERT_EQ(dt.changeTimeType(old, t), 0);
    EXPECT_EQ(t.GetTime(), 0);

    CTime ct(static_cast<time_t>(1444725846));
    SYSTEMTIME fromCt = {};
    ASSERT_EQ(dt.changeTimeType(ct, fromCt), 0);
    EXPECT_EQ(fromCt.wHour, 16);
    EXPECT_EQ(fromCt.wDayOfWeek, 2);  // a Tuesday
    EXPECT_EQ(fromCt.wMilliseconds, 0);

    // FILETIME -> CTime reads UTC; CTime -> FILETIME writes local fields: a round trip moves the
    // value by the zone's offset.
    FILETIME ft = FileTime(2015, 10, 13, 8, 44, 6);
    ASSERT_EQ(dt.changeTimeType(ft, t), 0);
    EXPECT_EQ(t.GetTime(), 1444725846);
    FILETIME again = {};
    ASSERT_EQ(dt.changeTimeType(t, again), 0);
    // One hour is 3600 s times 10,000,000 units of 100 ns, or 36,000,000,000. Eight of them are
    // the UTC+8 offset that the round trip adds.
    EXPECT_EQ(Ticks(again) - Ticks(ft), 8ULL * 36000000000ULL);

    // The top bit is set, which puts the value outside the range that the platform converts to a
    // date.
    FILETIME broken = {0, 0x80000000u};
    // Start from 5 so that the 0 below is seen to be written. Unlike the failed conversion to
    // COleDateTime above, this one overwrites its output.
    t = CTime(static_cast<time_t>(5));
    EXPECT_EQ(dt.changeTimeType(broken, t), static_cast<int>(kInvalidParameter));
    EXPECT_EQ(t.GetTime(), 0);

    // The same asymmetry as with CTime: reading the FILETIME turns 08 UTC into 16 local, and
    // writing it back stores 16 with no shift.
    ASSERT_EQ(dt.changeTimeType(ft, ole), 0);
    EXPECT_EQ(ole.GetHour(), 16);
    FILETIME fromOle = {};
    ASSERT_EQ(dt.changeTimeType(ole, fromOle), 0);
    EXPECT_EQ(Ticks(fromOle), Ticks(FileTime(2015, 10, 13, 16, 44, 6)));
}

// ---- setting and reading the time ------------------------------------------------------------

TEST(DateTime, NewObjectHoldsNow) {
    SYSTEMTIME before;
    // Read before the object is built, so it is a lower bound for the time the constructor takes.
    GetLocalTime(&before);
    CQV_DateTime dt;
    SYSTEMTIME fields;
    ASSERT_EQ(dt.getSysTime(&fields), 0);
    FILETIME a, b;
    SystemTimeToFileTime(&before, &a);
    SystemTimeToFileTime(&fields, &b);
    EXPECT_LE(Ticks(a), Ticks(b));
    // Allows five seconds for a slow machine. The order check above matters, because the unsigned
    // difference would wrap if b came before a.
    EXPECT_LT(Ticks(b) - Ticks(a), 5 * 10000000ULL);
    EXPECT_EQ(dt.getTimeStr().size(), 19u);
    // No mark has been set yet, so both stopwatch readings must be 0 and not the distance to some
    // arbitrary time.
    EXPECT_EQ(dt.getRecordTimeLength2(0), 0);
    EXPECT_EQ(dt.getRecordTimeLength(), 0);
    EXPECT_EQ(dt.getFormatString(), "%04d.%02d.%02d-%02d:%02d:%02d");
    EXPECT_EQ(dt.getSeparatorString(), "..-::");
}

TEST(DateTime, SettersAndFieldReaders) {
    CQV_DateTime dt;
    // The cast picks the overload: a bare nullptr would fit both the FILETIME and the SYSTEMTIME
    // pointer.
    EXPECT_EQ(dt.setTime(static_cast<FILETIME*>(nullptr)), -1);
    EXPECT_EQ(dt.getErrorMsg(), "输入参数为空");
    EXPECT_EQ(dt.setTime(static_cast<SYSTEMTIME*>(nullptr)), -1);
    EXPECT_EQ(dt.getErrorCode(), static_cast<DWORD>(-1));

    SYSTEMTIME st = Fields(2015, 10, 13, 16, 44, 6, 250);
    ASSERT_EQ(dt.setTime(&st), 0);
    EXPECT_EQ(dt.getErrorMsg(), "");
    EXPECT_EQ(Stamp(dt), "2015.10.13-16:44:06.250");
    // Mode 0 reads the fields as stored, the other modes read them as UTC shown locally.
    EXPECT_EQ(dt.getHour(0), 16);
    // The stored 16:44 on the 13th is read as UTC. Eight hours more make it 00:44 on the 14th, so
    // the hour and the day both change while minute and second stay.
    EXPECT_EQ(dt.getHour(1), 0);
    EXPECT_EQ(dt.getDay(1), 14);
    EXPECT_EQ(dt.getHour(2), 0);
    // Mode 0 counts weekdays as SYSTEMTIME does, from Sunday = 0, so Tuesday is 2. The other two
    // modes count from Sunday = 1, so a weekday cannot be compared across modes without an
    // adjustment.
    EXPECT_EQ(dt.getDayOfWeek(0), 2);
    EXPECT_EQ(dt.getDayOfWeek(1), 4);  // Wednesday 14th, 1-based
    EXPECT_EQ(dt.getDayOfWeek(2), 4);
    EXPECT_EQ(dt.getYear(0), 2015);
    EXPECT_EQ(dt.getMonth(2), 10);
    EXPECT_EQ(dt.getMinute(1), 44);
    EXPECT_EQ(dt.getSecond(2), 6);
    // 287 is 14 October counted from 1 January = 1. The stored 13th would be 286, so the zone
    // shift applies here too, despite the method's name.
    EXPECT_EQ(dt.getUTCDayOfYear(), 287);
    // 28800 s more than the epoch value of 16:44:06 local time, which is the eight hours of the
    // zone.
    EXPECT_EQ(dt.getCTime().GetTime(), 1444754646);  // 16:44:06 read as UTC
    EXPECT_EQ(dt.getOleTime().GetHour(), 0);
    FILETIME ft;
    EXPECT_EQ(dt.getFileTime(&ft), 0);
    EXPECT_EQ(Ticks(ft), Ticks(FileTime(2015, 10, 13, 16, 44, 6, 250)));
    // A null output is accepted and still reports success, unlike the null inputs at the top of
    // this test.
    EXPECT_EQ(dt.getFileTime(nullptr), 0);

    FILETIME other = FileTime(2020, 2, 29, 1, 2, 3);
    ASSERT_EQ(dt.setTime(&other), 0);
    // The FILETIME is stored and shown as it is. Passing the same value to timeToStr would have
    // added eight hours.
    EXPECT_EQ(dt.getTimeStr(), "2020.02.29-01:02:03");

    ASSERT_EQ(dt.setTime(CTime(static_cast<time_t>(1444725846))), 0);
    EXPECT_EQ(dt.getTimeStr(), "2015.10.13-16:44:06");
    ASSERT_EQ(dt.setTime(COleDateTime(2016, 1, 2, 3, 4, 5)), 0);
    EXPECT_EQ(dt.getTimeStr(), "2016.01.02-03:04:05");

    // Six ints go through a COleDateTime: an impossible date gives its status and changes nothing.
    EXPECT_EQ(dt.setTime(2015, 2, 30, 0, 0, 0), 1);
    EXPECT_EQ(dt.getTimeStr(), "2016.01.02-03:04:05");
    ASSERT_EQ(dt.setTime(2015, 6, 30, 12, 0, 0), 0);
    EXPECT_EQ(dt.getTimeStr(), "2015.06.30-12:00:00");
    // Seven ints as a SYSTEMTIME: the platform refuses a day that does not exist.
    EXPECT_EQ(dt.setTime(2015, 6, 31, 0, 0, 0, 0), static_cast<int>(kInvalidParameter));
    EXPECT_EQ(dt.getErrorCode(), kInvalidParameter);
    EXPECT_EQ(dt.getErrorMsg(), "");
    // 1600 lies before 1601, the first year a FILETIME can hold.
    EXPECT_EQ(dt.setTime(1600, 12, 31, 0, 0, 0, 0), static_cast<int>(kInvalidParameter));
    // 70000 does not fit a WORD. Cut to 16 bits it would be 4464, still above 999, so it is
    // refused either way.
    EXPECT_EQ(dt.setTime(2015, 6, 1, 0, 0, 0, 70000), static_cast<int>(kInvalidParameter));
    EXPECT_EQ(dt.getTimeStr(), "2015.06.30-12:00:00");
    ASSERT_EQ(dt.setTime(2015, 6, 1, 7, 8, 9, 10), 0);
    EXPECT_EQ(Stamp(dt), "2015.06.01-07:08:09.10");
}

// ---- arithmetic ------------------------------------------------------------------------------

struct ArithmeticCase {
    bool add;  // addTimeSubValue, else modifyTimeSubValue
    SYSTEMTIME start;
    // Parts 0 to 5 run from year to second in both methods. The rows reach milliseconds as part 6
    // when setting and part 7 when adding, so the two numberings must not be mixed. Setting part 9
    // changes nothing and returns 0.
    int part, value;
    // 0 on success or a platform error. A year outside the accepted range comes back negated when
    // setting: 999 gives -999 and 10000 gives -10000.
    int result;
    const char* expected;  // yyyy.mm.dd-hh:mm:ss.ms, unchanged on failure
};

class DateTimeArithmetic : public ::testing::TestWithParam<ArithmeticCase> {};

TEST_P(DateTimeArithmetic, MovesOrSetsOnePart) {
    const ArithmeticCase& c = GetParam();
    CQV_DateTime dt;
    SYSTEMTIME start = c.start;
    ASSERT_EQ(dt.setTime(&start), 0);
    int result = c.add ? dt.addTimeSubValue(c.part, c.value) : dt.modifyTimeSubValue(c.part, c.value);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(dt.getErrorCode(), static_cast<DWORD>(c.result));
    EXPECT_EQ(Stamp(dt), c.expected);
    // The fields are refreshed with the time.
    SYSTEMTIME fields;
    ASSERT_EQ(dt.getSysTime(&fields), 0);
    // The expected text is cut to 19 characters to drop the milliseconds. This reads the separate
    // fields, while Stamp reads the time, so a change that updates just one of them fails here.
    EXPECT_EQ(dt.timeToStr(fields), std::string(c.expected).substr(0, 19));
}

// The int form of the platform error, as the table's result column needs it.
const int kInvalid = static_cast<int>(ERROR_INVALID_PARAMETER);

// When setting, values other than years are clamped: month 13 becomes 12, hour 24 becomes 23. The
// day is clamped to 31, not to the month's length, so 31 September is refused. Year 1000 passes
// the year check but lies before 1601. When adding, months and years move on the calendar and keep
// the day, so 31 January plus one month is refused. May 2020 minus 17 months crosses two year ends
// to December 2018. Days and smaller units carry as elapsed time.
INSTANTIATE_TEST_SUITE_P(
    Table, DateTimeArithmetic,
    ::testing::Values(
        ArithmeticCase{false, Fields(2015, 10, 13, 16, 44, 6), 0, 999, -999, "2015.10.13-16:44:06.0"},
        ArithmeticCase{false, Fields(2015, 10, 13, 16, 44, 6), 0, 10000, -10000, "2015.10.13-16:44:06.0"},
        ArithmeticCase{false, Fields(2015, 10, 13, 16, 44, 6), 0, 1000, kInvalid, "2015.10.13-16:44:06.0"},
        ArithmeticCase{false, Fields(2015, 10, 13, 16, 44, 6), 0, 2020, 0, "2020.10.13-16:44:06.0"},
        ArithmeticCase{false, Fields(2015, 10, 13, 16, 44, 6), 1, 13, 0, "2015.12.13-16:44:06.0"},
        ArithmeticCase{false, Fields(2015, 10, 13, 16, 44, 6), 1, -4, 0, "2015.01.13-16:44:06.0"},
        ArithmeticCase{false, Fields(2015, 10, 13, 16, 44, 6), 2, 40, 0, "2015.10.31-16:44:06.0"},
        ArithmeticCase{false, Fields(2015, 9, 13, 16, 44, 6), 2, 31, kInvalid, "2015.09.13-16:44:06.0"},
        ArithmeticCase{false, Fields(2015, 10, 13, 16, 44, 6), 3, 5, 0, "2015.10.13-05:44:06.0"},
        ArithmeticCase{false, Fields(2015, 10, 13, 16, 44, 6), 3, 24, 0, "2015.10.13-23:44:06.0"},
        ArithmeticCase{false, Fields(2015, 10, 13, 16, 44, 6), 4, -1, 0, "2015.10.13-16:00:06.0"},
        ArithmeticCase{false, Fields(2015, 10, 13, 16, 44, 6), 5, 75, 0, "2015.10.13-16:44:59.0"},
        ArithmeticCase{false, Fields(2015, 10, 13, 16, 44, 6), 6, 5000, 0, "2015.10.13-16:44:06.999"},
        ArithmeticCase{false, Fields(2015, 10, 13, 16, 44, 6, 7), 9, 1, 0, "2015.10.13-16:44:06.7"},
        ArithmeticCase{true, Fields(2024, 2, 28, 12), 2, 1, 0, "2024.02.29-12:00:00.0"},
        ArithmeticCase{true, Fields(2023, 2, 28, 12), 2, 1, 0, "2023.03.01-12:00:00.0"},
        ArithmeticCase{true, Fields(2000, 2, 28), 2, 1, 0, "2000.02.29-00:00:00.0"},
        ArithmeticCase{true, Fields(1900 + 200, 2, 28), 2, 1, 0, "2100.03.01-00:00:00.0"},
        ArithmeticCase{true, Fields(2020, 5, 15, 8), 1, 12, 0, "2021.05.15-08:00:00.0"},
        ArithmeticCase{true, Fields(2020, 5, 15, 8), 1, -5, 0, "2019.12.15-08:00:00.0"},
        ArithmeticCase{true, Fields(2020, 5, 15, 8), 1, -17, 0, "2018.12.15-08:00:00.0"},
        ArithmeticCase{true, Fields(2020, 1, 31), 1, 1, kInvalid, "2020.01.31-00:00:00.0"},
        ArithmeticCase{true, Fields(2024, 2, 29), 0, 1, kInvalid, "2024.02.29-00:00:00.0"},
        ArithmeticCase{true, Fields(2024, 2, 29), 0, 4, 0, "2028.02.29-00:00:00.0"},
        ArithmeticCase{true, Fields(2024, 3, 1, 0, 30), 3, -1, 0, "2024.02.29-23:30:00.0"},
        ArithmeticCase{true, Fields(2023, 3, 1, 0, 30), 3, -1, 0, "2023.02.28-23:30:00.0"},
        ArithmeticCase{true, Fields(2015, 12, 31, 23, 59, 59), 5, 1, 0, "2016.01.01-00:00:00.0"},
        ArithmeticCase{true, Fields(2015, 12, 31, 23, 59, 59), 4, 61, 0, "2016.01.01-01:00:59.0"},
        ArithmeticCase{true, Fields(2015, 12, 31, 23, 59, 59, 999), 7, 1, 0, "2016.01.01-00:00:00.0"},
        ArithmeticCase{true, Fields(2016, 1, 1), 2, -366, 0, "2014.12.31-00:00:00.0"},
        ArithmeticCase{true, Fields(1601, 1, 1), 5, -1, kInvalid, "1601.01.01-00:00:00.0"}));

TEST(DateTime, DayOperatorsKeepTheTimeOfDay) {
    CQV_DateTime dt;
    SYSTEMTIME st = Fields(2024, 2, 28, 16, 44, 6);
    ASSERT_EQ(dt.setTime(&st), 0);
    // The + operator changes dt itself and returns an error code, not a new object. Each step
    // below therefore starts from the date the previous one left.
    EXPECT_EQ(dt + 1, 0);
    EXPECT_EQ(dt.getTimeStr(), "2024.02.29-16:44:06");
    EXPECT_EQ(dt += 1, 0);
    EXPECT_EQ(dt.getTimeStr(), "2024.03.01-16:44:06");
    // 366 days and not 365, because 29 February 2024 lies between the two dates.
    EXPECT_EQ(dt - 366, 0);
    EXPECT_EQ(dt.getTimeStr(), "2023.03.01-16:44:06");
    EXPECT_EQ(dt -= -31, 0);
    EXPECT_EQ(dt.getTimeStr(), "2023.04.01-16:44:06");
    // 24855 days are 2,147,472,000 seconds, the last whole day count that fits a signed 32-bit
    // integer (2,147,483,647).
    EXPECT_EQ(dt + 24855, 0);
    EXPECT_EQ(dt.getTimeStr(), "2091.04.19-16:44:06");
}

// Seconds of a day count are 64 bits wide: beyond ±24855 days a 32-bit product would wrap.
TEST(DateTime, DayOperatorsBeyondThirtyTwoBitSeconds) {
    CQV_DateTime dt;
    SYSTEMTIME st = Fields(2023, 4, 1, 16, 44, 6);
    ASSERT_EQ(dt.setTime(&st), 0);
    // 30000 days are 2,592,000,000 seconds. Wrapped to 32 bits that would be -1,702,967,296, and
    // the date would move back by some 19,710 days.
    EXPECT_EQ(dt + 30000, 0);
    EXPECT_EQ(dt.getTimeStr(), "2105.05.21-16:44:06");
    EXPECT_EQ(dt -= 30000, 0);
    EXPECT_EQ(dt.getTimeStr(), "2023.04.01-16:44:06");
    EXPECT_EQ(dt - 30000, 0);
    EXPECT_EQ(dt.getTimeStr(), "1941.02.10-16:44:06");
}

TEST(DateTime, TimeDifferenceByUnit) {
    CQV_DateTime dt;
    SYSTEMTIME st = Fields(2015, 1, 31, 12);
    ASSERT_EQ(dt.setTime(&st), 0);
    LONG out = 99;

    FILETIME later = FileTime(2015, 2, 2, 0);  // 36 hours later
    // The return value gives the direction: 1 when the other time is later, -1 when it is earlier,
    // 0 when equal. The size goes to out without a sign. Units are cut to whole ones, so 36 hours
    // count as 1 day.
    EXPECT_EQ(dt.getTimeDiffer(out, &later, 2), 1);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(dt.getTimeDiffer(out, &later, 3), 1);
    EXPECT_EQ(out, 36);
    EXPECT_EQ(dt.getTimeDiffer(out, &later, 4), 1);
    EXPECT_EQ(out, 36 * 60);
    EXPECT_EQ(dt.getTimeDiffer(out, &later, 5), 1);
    EXPECT_EQ(out, 36 * 3600);
    // 9 falls back to milliseconds, like unit 6 below.
    EXPECT_EQ(dt.getTimeDiffer(out, &later, 9), 1);
    EXPECT_EQ(out, 36 * 3600 * 1000);
    EXPECT_EQ(dt.getTimeDiffer(out, &later, 0), 1);
    // Years are compared by number, and both dates are in 2015.
    EXPECT_EQ(out, 0);

    SYSTEMTIME feb1 = Fields(2015, 2, 1);
    EXPECT_EQ(dt.getTimeDiffer(out, &feb1, 1), 1);
    EXPECT_EQ(out, 1);  // calendar months, days ignored

    FILETIME earlier = FileTime(2013, 1, 31, 12);
    EXPECT_EQ(dt.getTimeDiffer(out, &earlier, 0), -1);
    EXPECT_EQ(out, 2);
    EXPECT_EQ(dt.getTimeDiffer(out, &earlier, 1), -1);
    EXPECT_EQ(out, 24);
    // Milliseconds of two years do not fit 32 bits: the low 32 bits are kept.
    EXPECT_EQ(dt.getTimeDiffer(out, &earlier, 6), -1);
    // 730 days are 63,072,000,000 ms, and the low 32 bits read as a LONG give -1,352,509,440. For
    // spans this long, out is no usable size in milliseconds, though the returned direction is
    // still right.
    EXPECT_EQ(out, static_cast<LONG>(static_cast<DWORD>(730ULL * 86400000ULL)));

    FILETIME same = FileTime(2015, 1, 31, 12);
    EXPECT_EQ(dt.getTimeDiffer(out, &same, 5), 0);
    EXPECT_EQ(out, 0);

    // A missing other time is refused instead of read.
    out = 7;
    EXPECT_EQ(dt.getTimeDiffer(out, static_cast<FILETIME*>(nullptr), 5), static_cast<int>(QVERR_PARAM));
    EXPECT_EQ(dt.getTimeDiffer(out, static_cast<SYSTEMTIME*>(nullptr), 5), static_cast<int>(QVERR_PARAM));
    // On refusal out keeps its value, so the caller must check the return code before using it.
    EXPECT_EQ(out, 7);
}

// ---- clock, stopwatch and countdown ----------------------------------------------------------

TEST(DateTime, ClockSettersNeedTheRight) {
    // Without the right (the default for a process) the platform refuses and nothing changes.
    vort::ClockMode old = vort::GetClockMode();
    // Force the refusing mode so that the result does not depend on the rights of the account
    // running the tests. It also keeps the machine's clock out of reach here.
    vort::SetClockMode(vort::ClockMode::Refused);
    CQV_DateTime dt;
    SYSTEMTIME st = Fields(2015, 10, 13, 16, 44, 6);
    ASSERT_EQ(dt.setTime(&st), 0);
    SYSTEMTIME wanted = Fields(2030, 1, 2, 3, 4, 5);
    EXPECT_EQ(dt.setOperatorLocalTime(&wanted), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    EXPECT_EQ(dt.getErrorCode(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    EXPECT_EQ(dt.setOperatorSystemTime(&wanted), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    // The object takes over the wanted time after the clock was set, not before, so a refusal
    // leaves it as it was.
    EXPECT_EQ(dt.getTimeStr(), "2015.10.13-16:44:06");
    EXPECT_EQ(dt.setOperatorLocalTime(nullptr), static_cast<DWORD>(-1));
    // Put the earlier mode back, since tests that run later use the same setting.
    vort::SetClockMode(old);
}

TEST(DateTime, ClockSettersOnTheSimulatedClock) {
    // Declared before dt, so it outlives it and covers each clock call in the test.
    vort::ScopedSimulatedClock clock;
    CQV_DateTime dt;
    SYSTEMTIME wanted = Fields(2030, 1, 2, 3, 4, 5);
    ASSERT_EQ(dt.setOperatorLocalTime(&wanted), 0u);
    // Setting the clock also stores the new time in the object.
    EXPECT_EQ(dt.getTimeStr(), "2030.01.02-03:04:05");

    SYSTEMTIME now = {};
    std::string text = dt.getOperatorLocalTime(&now);
    EXPECT_EQ(now.wYear, 2030);
    // Compared as far as the hour and its colon, 14 characters, because the clock keeps running
    // between the setter and this read.
    EXPECT_EQ(text.substr(0, 14), "2030.01.02-03:");
    // Reading the clock also replaces the time the object holds.
    EXPECT_EQ(dt.getTimeStr(), text);

    // The UTC clock is eight hours behind.
    text = dt.getOperatorSystemTime(&now);
    EXPECT_EQ(text.substr(0, 14), "2030.01.01-19:");

    ASSERT_EQ(dt.setOperatorSystemTime(&wanted), 0u);
    dt.getOperatorLocalTime(&now);
    // The same fields now count as UTC, so 03 becomes 11 in local time.
    EXPECT_EQ(now.wHour, 11);
}

TEST(DateTime, StopwatchMeasuresBetweenMarks) {
    vort::ScopedSimulatedClock clock;
    CQV_DateTime dt;
    dt.setBeginRecordTime();
    FILETIME begin = {};
    std::string beginText = dt.getBeginRecordTime(&begin);
    EXPECT_EQ(beginText, dt.getTimeStr());

    // Moves the clock on by 2 days, 1 hour, 2 minutes and 3 seconds instead of waiting. The offset
    // is in units of 100 ns, and the LL suffix keeps the product in 64 bits.
    vort::SetClockOffset(vort::GetClockOffset() + 2LL * 86400 * 10000000 + 3723LL * 10000000);
    dt.setEndRecordTime();
    FILETIME end = {};
    dt.getEndRecordTime(&end);
    // The division drops the fraction of a second that really passes between the two marks.
    EXPECT_EQ((Ticks(end) - Ticks(begin)) / 10000000ULL, 2ULL * 86400 + 3723);

    // Whole seconds may differ by one where the real clock crossed a second between the marks.
    const int seconds = 2 * 86400 + 3723;
    EXPECT_NEAR(dt.getRecordTimeLength(), seconds, 1);
    EXPECT_NEAR(dt.getRecordTimeLength(0), seconds, 1);
    // 176,523 seconds are 2942 minutes and 3 seconds. The 3 spare seconds let this be an exact
    // check: one second of drift does not change the minute count. The result is a double but
    // holds whole units.
    EXPECT_EQ(dt.getRecordTimeLength(1), static_cast<double>(seconds / 60));
    EXPECT_EQ(dt.getRecordTimeLength(2), 49.0);
    EXPECT_EQ(dt.getRecordTimeLength(3), 2.0);
    EXPECT_NEAR(dt.getRecordTimeLength2(0), seconds, 1);
    EXPECT_EQ(dt.getRecordTimeLength2(1), seconds / 60);
    EXPECT_EQ(dt.getRecordTimeLength2(2), 49);
    // 7 is treated as days, the same result that unit 3 gives in getRecordTimeLength.
    EXPECT_EQ(dt.getRecordTimeLength2(7), 2);

    // Marks in the other order: the first two are signed, the third absolute.
    dt.setBeginRecordTime();
    vort::SetClockOffset(vort::GetClockOffset() - 100LL * 10000000);
    dt.setEndRecordTime();
    EXPECT_NEAR(dt.getRecordTimeLength(), -100, 1);
    EXPECT_NEAR(dt.getRecordTimeLength(0), -100, 1);
    EXPECT_NEAR(dt.getRecordTimeLength2(0), 100, 1);
}

TEST(DateTime, CountdownLeftAtLastMark) {
    CQV_DateTime dt;
    EXPECT_EQ(dt.getDownCountValue(), 0);
    dt.setDownCountBegin(60000);
    // Exactly the starting value, however long the call took: the remainder changes at the marks
    // and does not tick by itself.
    EXPECT_EQ(dt.getDownCountValue(), 60000);
    // A start value above the limit checked below, so the test fails if setDownCountEnd does not
    // write the elapsed milliseconds.
    DWORD elapsed = 12345;
    dt.setDownCountEnd(elapsed);
    EXPECT_LT(elapsed, 5000u);
    EXPECT_EQ(dt.getDownCountValue(), static_cast<LONG>(60000 - elapsed));
    dt.setDownCountBegin(0);
    EXPECT_EQ(dt.getDownCountValue(), 0);
}

// ---- day counts and texts --------------------------------------------------------------------

TEST(DateTime, WholeDaysBetweenTwoTexts) {
    CQV_DateTime dt;
    dt.setSeparatorString("-- ::");
    // One second short of two full days, so the count is cut to 1 and not rounded to 2.
    std::string start = "2015-10-13 16:44:06", end = "2015-10-15 16:44:05";
    LONG days = 0;
    EXPECT_EQ(dt.stringToTime(start, end, CTime(), days), 0);
    EXPECT_EQ(days, 1);
    end = "2015-10-11 16:44:06";
    EXPECT_EQ(dt.stringToTime(start, end, CTime(), days), 0);
    // This count is signed, unlike getTimeDiffer, which returns the direction separately.
    EXPECT_EQ(days, -2);

    std::string bad = "2015-13-01 00:00:00";
    EXPECT_EQ(dt.stringToTime(bad, end, CTime(), days), -2);
    EXPECT_EQ(dt.getErrorCode(), static_cast<DWORD>(-2));
    // The code says which field failed and the message says which of the two texts it was in. A
    // caller needs both to locate the fault.
    EXPECT_EQ(dt.getErrorMsg(), "起始时间字符串无效");
    EXPECT_EQ(bad, "2015-13-01 00:00:00");
    std::string empty;
    EXPECT_EQ(dt.stringToTime(start, empty, CTime(), days), static_cast<int>(QVERR_DATA_INVALID));
    EXPECT_EQ(dt.getErrorMsg(), "结束时间字符串无效");
}

// A date that parses field by field but does not exist is refused, never counted as 0 days.
TEST(DateTime, WholeDaysRefuseImpossibleDates) {
    struct Case {
        const char* text;
        DWORD code;
        const char* why;
    };
    // The first three rows pass the range checks field by field and fail because the day is not in
    // that month. The last two already fail on range. Callers get the same kind of code for both.
    const Case cases[] = {
        {"2015-02-30 00:00:00", QVERR_DT_DAY, "30 February"},
        {"2015-04-31 00:00:00", QVERR_DT_DAY, "31 April"},
        {"2015-02-29 12:00:00", QVERR_DT_DAY, "29 February of a common year"},
        {"2015-13-01 00:00:00", QVERR_DT_MONTH, "13th month"},
        {"2015-10-13 25:00:00", QVERR_DT_HOUR, "25th hour"},
    };
    CQV_DateTime dt;
    dt.setSeparatorString("-- ::");
    for (const Case& c : cases) {
        std::string good = "2015-10-13 16:44:06", text = c.text;
        // 77 and not 0, because 0 is a valid answer for two times less than a day apart and would
        // hide an unwanted write.
        LONG days = 77;
        EXPECT_EQ(dt.stringToTime(text, good, CTime(), days), static_cast<int>(c.code)) << c.why;
        EXPECT_EQ(dt.getErrorCode(), c.code) << c.why;
        EXPECT_EQ(dt.getErrorMsg(), "起始时间字符串无效") << c.why;
        // The same text in the second place must give the same code, with the message for the end
        // time.
        EXPECT_EQ(dt.stringToTime(good, text, CTime(), days), static_cast<int>(c.code)) << c.why;
        EXPECT_EQ(dt.getErrorMsg(), "结束时间字符串无效") << c.why;
        EXPECT_EQ(days, 77) << c.why;
    }
    std::string leap = "2016-02-29 00:00:00", next = "2016-03-01 00:00:00";
    LONG days = 0;
    EXPECT_EQ(dt.stringToTime(leap, next, CTime(), days), 0);
    // 29 February exists in 2016, so the next day is 1 March and the pair is accepted.
    EXPECT_EQ(days, 1);
}

TEST(DateTime, TextAndTextLaterByDays) {
    CQV_DateTime dt;
    std::string text, later;
    CTime t(2015, 10, 13, 16, 44, 6);
    // The first text shows t itself and the second shows t moved by the day count, both in the
    // object's current format.
    EXPECT_EQ(dt.timeToString(t, 30, text, later), 0);
    EXPECT_EQ(text, "2015.10.13-16:44:06");
    EXPECT_EQ(later, "2015.11.12-16:44:06");
    EXPECT_EQ(dt.timeToString(t, -366, text, later), 0);
    // One day further back than the same date a year earlier, as no 29 February lies between.
    EXPECT_EQ(later, "2014.10.12-16:44:06");
    // Beyond ±24855 days the seconds need 64 bits.
    EXPECT_EQ(dt.timeToString(t, 40000, text, later), 0);
    EXPECT_EQ(later, "2125.04.19-16:44:06");
    EXPECT_EQ(dt.timeToString(t, -25000, text, later), 0);
    EXPECT_EQ(later, "1947.05.03-16:44:06");
}

TEST(DateTime, ConvertTimeSplitsMilliseconds) {
    CQV_DateTime dt;
    EXPECT_EQ(dt.ConvertTime(3600000), "1:00:00:000");
    EXPECT_EQ(dt.ConvertTime(61001), "0:01:01:001");
    EXPECT_EQ(dt.ConvertTime(0), "0:00:00:000");
    // Hours are not carried into days: 90,061,001 ms are 25 hours, 1 minute, 1 second and 1 ms.
    // Minutes and seconds are padded to two digits, milliseconds to three, the hour not at all.
    EXPECT_EQ(dt.ConvertTime(90061001), "25:01:01:001");
    // Integer division cuts towards zero, so -5 leaves 0 in the larger parts. The sign stays with
    // the milliseconds and takes up one of their three places.
    EXPECT_EQ(dt.ConvertTime(-5), "0:00:00:-05");
}

// ---- text helpers ----------------------------------------------------------------------------

TEST(DateTimeText, TrimRemovesSpacesOnly) {
    EXPECT_EQ(CQV_DateTime::TrimLeft("   "), "");
    EXPECT_EQ(CQV_DateTime::TrimLeft("  a b  "), "a b  ");
    EXPECT_EQ(CQV_DateTime::TrimRight("  a b  "), "  a b");
    EXPECT_EQ(CQV_DateTime::Trim("  a b  "), "a b");
    // Tabs are kept at both ends: the trim compares against a single character, a space unless
    // another one is given.
    EXPECT_EQ(CQV_DateTime::Trim("\ta\t"), "\ta\t");
    EXPECT_EQ(CQV_DateTime::Trim(""), "");
    EXPECT_EQ(CQV_DateTime::TrimLeft("xxaxx", 'x'), "axx");
    EXPECT_EQ(CQV_DateTime::TrimRight("xxaxx", 'x'), "xxa");
    EXPECT_EQ(CQV_DateTime::TrimRight("xxxx", 'x'), "");
}

struct SplitCase {
    const char* text;
    const char* separator;
    // 0 splits at the first separator, 1 at the last.
    int fromEnd;
    // -1 when there is no separator or when either side of it is empty. Empty text or an empty
    // separator is a parameter error instead.
    int result;
    // Filled even on -1: if the separator does not occur, it holds the whole text without its
    // outer spaces.
    const char* left;
    const char* right;
};

class DateTimeSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(DateTimeSplit, SplitsAtTheSeparator) {
    const SplitCase& c = GetParam();
    // Both start with old text to show that each outcome, failures included, overwrites them.
    // Callers cannot rely on earlier contents surviving a failed split.
    std::string left = "old-left", right = "old-right";
    EXPECT_EQ(CQV_DateTime::FindStr_Left_Right(c.text, c.separator, left, right, c.fromEnd), c.result)
        << "[" << c.text << "] at [" << c.separator << "]";
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(right, c.right);
}

// The right part starts one character after the start of the match, whatever the separator's
// length. In "a::b::c" searched from the end, the match starts at index 4, so the left part is
// "a::b" and the right part starts at index 5 with ":c".
INSTANTIATE_TEST_SUITE_P(
    Table, DateTimeSplit,
    ::testing::Values(SplitCase{" a,b,c ", ",", 0, 0, "a", "b,c"},
                      SplitCase{" a,b,c ", ",", 1, 0, "a,b", "c"},
                      SplitCase{"abc", ",", 0, -1, "abc", ""},
                      SplitCase{"  abc  ", ",", 0, -1, "abc", ""},
                      SplitCase{",x", ",", 0, -1, "", ""},
                      SplitCase{"x,", ",", 0, -1, "x", ""},
                      SplitCase{"a,b", "", 0, static_cast<int>(QVERR_PARAM), "", ""},
                      SplitCase{"", ",", 0, static_cast<int>(QVERR_PARAM), "", ""},
                      // A longer separator leaves its later characters in the right part.
                      SplitCase{"key::value", "::", 0, 0, "key", ":value"},
                      SplitCase{"a::b::c", "::", 1, 0, "a::b", ":c"}));
