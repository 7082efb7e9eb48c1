/*
 * Checks the Win32 time calls, the switchable clock and the ATL date classes against fixed dates,
 * often by converting a value and then converting it back. St, Value and Ft build the inputs and
 * turn a FILETIME into a plain 64-bit count of 100 ns ticks since 1601. One instant recurs in
 * several forms: 2015-10-13 08:44:06 UTC is 130891994460000000 ticks, Unix time 1444725846, and
 * 16:44:06 local time. The local-time expectations therefore need a zone eight hours ahead of UTC.
 * Tests that change the clock or shorten sleeps put the earlier state back, by hand or by leaving
 * a scope.
 */
#include <ATLComTime.h>
#include <atltime.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "vort/Clock.h"

namespace {

// Does no range check, so impossible dates reach the function under test unchanged. wDayOfWeek
// stays 0 whatever the date is.
SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    st.wSecond = static_cast<WORD>(s);
    st.wMilliseconds = static_cast<WORD>(ms);
    return st;
}

// The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
uint64_t Value(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

// The inverse of Value: the cast to DWORD keeps the low 32 bits and the shift brings down the high
// ones.
FILETIME Ft(uint64_t v) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(v);
    ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
    return ft;
}

// One row of the table: the fields handed to St and whether the conversion should accept them.
struct DateCase {
    int y, mo, d, h, mi, s, ms;
    bool valid;
};

class SystemTimeToFileTimeTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(SystemTimeToFileTimeTest, ValidatesEveryField) {
    const DateCase& c = GetParam();
    SYSTEMTIME st = St(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
    FILETIME ft{123, 456};
    // Clears the error first, so that the code checked below must come from this conversion.
    SetLastError(0);
    BOOL ok = SystemTimeToFileTime(&st, &ft);
    EXPECT_EQ(ok != FALSE, c.valid);
    if (!c.valid) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    } else {
        // An accepted date must survive the way back field by field. wDayOfWeek is left out,
        // because St sets it to 0 while the way back computes it.
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(back.wYear, st.wYear);
        EXPECT_EQ(back.wMonth, st.wMonth);
        EXPECT_EQ(back.wDay, st.wDay);
        EXPECT_EQ(back.wHour, st.wHour);
        EXPECT_EQ(back.wMinute, st.wMinute);
        EXPECT_EQ(back.wSecond, st.wSecond);
        EXPECT_EQ(back.wMilliseconds, st.wMilliseconds);
    }
}

// The year rows pin both ends of the range, 1601 to 30827. The later refused rows each step just
// past one limit, such as hour 24, minute 60 or millisecond 1000, while the other fields stay
// valid.
INSTANTIATE_TEST_SUITE_P(Table, SystemTimeToFileTimeTest,
                         ::testing::Values(DateCase{1600, 2, 29, 0, 0, 0, 0, false},  // before 1601
                                           DateCase{1600, 12, 31, 23, 59, 59, 999, false},
                                           DateCase{1601, 1, 1, 0, 0, 0, 0, true},
                                           DateCase{2000, 2, 29, 0, 0, 0, 0, true},   // 400-year rule
                                           DateCase{1900, 2, 29, 0, 0, 0, 0, false},  // 100-year rule
                                           DateCase{2024, 2, 29, 12, 0, 0, 0, true},
                                           DateCase{2023, 2, 29, 12, 0, 0, 0, false},
                                           DateCase{2015, 2, 30, 0, 0, 0, 0, false},
                                           DateCase{2015, 4, 31, 0, 0, 0, 0, false},
                                           DateCase{2015, 13, 1, 0, 0, 0, 0, false},
                                           DateCase{2015, 0, 1, 0, 0, 0, 0, false},
                                           DateCase{2015, 1, 0, 0, 0, 0, 0, false},
                                           DateCase{2015, 1, 1, 24, 0, 0, 0, false},
                                           DateCase{2015, 1, 1, 0, 60, 0, 0, false},
                                           DateCase{2015, 1, 1, 0, 0, 60, 0, false},
                                           DateCase{2015, 1, 1, 0, 0, 0, 1000, false},
                                           DateCase{2015, 10, 13, 16, 44, 6, 123, true},
                                           DateCase{30827, 12, 31, 23, 59, 59, 999, true},
                                           DateCase{30828, 1, 1, 0, 0, 0, 0, false}));

TEST(FileTime, KnownValuesAndDayOfWeek) {
    SYSTEMTIME st = St(2015, 10, 13, 8, 44, 6);
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    // 1601 lies 11644473600 seconds before 1970, so the value is (1444725846 + 11644473600) *
    // 10000000.
    EXPECT_EQ(Value(ft), 130891994460000000ull);
    st = St(1601, 1, 1);
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    EXPECT_EQ(Value(ft), 0ull);

    SYSTEMTIME back{};
    ft = Ft(130891994460000000ull + 1234567);  // 123.4567 ms later: milliseconds truncate
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wDayOfWeek, 2);  // a Tuesday
    EXPECT_EQ(back.wMilliseconds, 123);
    ft = Ft(0);
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wDayOfWeek, 1);  // 1601-01-01 was a Monday

    // With the top bit set the count is negative when read as a signed 64-bit number, and the
    // conversion refuses it.
    ft = Ft(0x8000000000000000ull);
    SetLastError(0);
    EXPECT_FALSE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(FileTime, RoundTripsOverTheWholeRange) {
    uint64_t v = 0;
    for (int i = 0; i < 2000; ++i) {
        // Unsigned arithmetic wraps modulo 2^64, which is well defined. The start value is fixed,
        // so each run tests the same 2000 values and a failure can be repeated from the printed
        // ticks.
        v = v * 6364136223846793005ull + 1442695040888963407ull;
        uint64_t ticks = (v >> 2) % 0x7FFF35F4F06C58F0ull;  // up to 30827-12-31
        ticks -= ticks % 10000;                              // SYSTEMTIME keeps milliseconds
        FILETIME ft = Ft(ticks), again;
        SYSTEMTIME st;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << ticks;
        ASSERT_TRUE(SystemTimeToFileTime(&st, &again)) << ticks;
        ASSERT_EQ(Value(again), ticks);
    }
}

TEST(LocalTime, ShanghaiIsEightHoursAhead) {
    FILETIME utc = Ft(130891994460000000ull), local, back;
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    // Eight hours are 28800 seconds, or 288000000000 ticks.
    EXPECT_EQ(Value(local) - Value(utc), 8ull * 3600 * 10000000);
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(Value(back), Value(utc));

    SYSTEMTIME sys, loc;
    GetSystemTime(&sys);
    GetLocalTime(&loc);
    FILETIME a, b;
    ASSERT_TRUE(SystemTimeToFileTime(&sys, &a));
    ASSERT_TRUE(SystemTimeToFileTime(&loc, &b));
    // One hour is 3.6e10 ticks. Going through double avoids an unsigned wrap if local time were
    // behind, and the rounding at this size is a few ticks.
    double hours = (static_cast<double>(Value(b)) - static_cast<double>(Value(a))) / 36e9;
    // The two clocks are read one after the other, so a gap of up to 0.01 hours, 36 seconds, is
    // allowed.
    EXPECT_NEAR(hours, 8.0, 0.01);
}

TEST(Clock, RefusedByDefaultWithPrivilegeNotHeld) {
    // The mode outlives the test, so it is saved here and put back at the end. The checks between
    // are EXPECTs, which do not return early and so cannot skip the restore.
    vort::ClockMode old = vort::GetClockMode();
    vort::SetClockMode(vort::ClockMode::Refused);
    SYSTEMTIME st = St(2030, 1, 2, 3, 4, 5);
    SetLastError(0);
    EXPECT_FALSE(SetSystemTime(&st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    EXPECT_FALSE(SetLocalTime(&st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    st = St(2030, 2, 30);  // invalid fields are refused first
    EXPECT_FALSE(SetSystemTime(&st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    vort::SetClockMode(old);
}

TEST(Clock, SimulatedClockMovesEveryGetter) {
    SYSTEMTIME before;
    GetSystemTime(&before);
    {
        // The simulation ends with this scope, also when an ASSERT leaves the test early.
        vort::ScopedSimulatedClock clock;
        SYSTEMTIME st = St(2030, 1, 2, 3, 4, 5);
        ASSERT_TRUE(SetLocalTime(&st));
        SYSTEMTIME loc, sys;
        GetLocalTime(&loc);
        GetSystemTime(&sys);
        EXPECT_EQ(loc.wYear, 2030);
        EXPECT_EQ(loc.wDay, 2);
        EXPECT_EQ(loc.wHour, 3);
        // 03:04:05 on 2 January local time is 19:04:05 on 1 January in UTC, so the day differs as
        // well as the hour.
        EXPECT_EQ(sys.wDay, 1);
        EXPECT_EQ(sys.wHour, 19);
        // The ATL classes must read the same simulated clock as the Win32 getters.
        EXPECT_EQ(CTime::GetCurrentTime().GetYear(), 2030);
        EXPECT_EQ(COleDateTime::GetCurrentTime().GetMonth(), 1);

        st = St(2031, 6, 1, 0, 0, 0);
        ASSERT_TRUE(SetSystemTime(&st));
        GetLocalTime(&loc);
        EXPECT_EQ(loc.wYear, 2031);
        // SetSystemTime takes UTC: midnight there is 08:00 local time.
        EXPECT_EQ(loc.wHour, 8);
    }
    SYSTEMTIME after;
    GetSystemTime(&after);
    EXPECT_EQ(after.wYear, before.wYear);  // the real clock was never touched
}

TEST(Clock, TickCountAdvances) {
    DWORD a = GetTickCount();
    ULONGLONG b = GetTickCount64();
    // Both sides are cut to 32 bits, so the unsigned difference stays right when GetTickCount
    // wraps after about 49.7 days. The two counters must agree to within a second.
    EXPECT_EQ(static_cast<DWORD>(b) - a < 1000u, true);
}

TEST(Clock, ShortSleepCountsWhatWasAskedFor) {
    {
        vort::ScopedShortSleep shortSleep;
        Sleep(100);
        Sleep(0);
        Sleep(INFINITE - 1);  // capped: returns at once
        // The sum is 100 + 4294967294 = 4294967394, just past 2^32, so a 32-bit counter would show
        // 98.
        EXPECT_EQ(uint64_t{100} + (INFINITE - 1), shortSleep.RequestedMs());  // counted in 64 bits
    }
    {
        vort::ScopedShortSleep again(1);
        EXPECT_EQ(0u, again.RequestedMs());  // a new scope starts from nothing
        Sleep(250);
        EXPECT_EQ(250u, again.RequestedMs());
    }
}

TEST(CTimeClass, FieldsAndConversions) {
    CTime t(2015, 10, 13, 16, 44, 6);
    EXPECT_EQ(t.GetTime(), 1444725846);  // 08:44:06 UTC
    EXPECT_EQ(t.GetYear(), 2015);
    EXPECT_EQ(t.GetHour(), 16);
    EXPECT_EQ(t.GetDayOfWeek(), 3);  // Tuesday, counted from Sunday = 1
    EXPECT_EQ(t.Format("%Y-%m-%d %H:%M:%S"), "2015-10-13 16:44:06");
    EXPECT_EQ(t.FormatGmt("%H"), "08");

    // February 2015 has 28 days, so day 30 becomes 2 March. COleDateTime refuses the same date.
    CTime carried(2015, 2, 30, 0, 0, 0);  // mktime carries the surplus days
    EXPECT_EQ(carried.GetMonth(), 3);
    EXPECT_EQ(carried.GetDay(), 2);

    // A SYSTEMTIME from before 1900 gives time 0 rather than a negative time.
    EXPECT_EQ(CTime(St(1899, 12, 31)).GetTime(), 0);
    EXPECT_EQ(CTime(St(2015, 10, 13, 16, 44, 6)).GetTime(), 1444725846);

    FILETIME ft = Ft(130891994460000000ull);  // UTC
    EXPECT_EQ(CTime(ft).GetTime(), 1444725846);
    SetLastError(0);
    // A FILETIME that cannot be converted also gives 0; only the last error tells it from a real
    // 1970-01-01.
    EXPECT_EQ(CTime(Ft(0x8000000000000001ull)).GetTime(), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    SYSTEMTIME st{};
    ASSERT_TRUE(t.GetAsSystemTime(st));
    EXPECT_EQ(st.wHour, 16);
    // SYSTEMTIME counts days from Sunday = 0 and GetDayOfWeek from Sunday = 1, so the same Tuesday
    // is 2 here and 3 above.
    EXPECT_EQ(st.wDayOfWeek, 2);
    EXPECT_EQ(st.wMilliseconds, 0);

    CTimeSpan span = CTime(2015, 10, 14, 18, 45, 7) - t;
    // From 16:44:06 to 18:45:07 the next day is one day, two hours, one minute and one second:
    // 93661 seconds.
    EXPECT_EQ(span.GetTotalSeconds(), 86400 + 7200 + 61);
    EXPECT_EQ(span.GetDays(), 1);
    EXPECT_EQ(span.GetHours(), 2);
    EXPECT_EQ(span.GetMinutes(), 1);
    EXPECT_EQ(span.GetSeconds(), 1);
    EXPECT_EQ(span.Format("%D:%H:%M:%S"), "1:02:01:01");
    EXPECT_EQ((t + CTimeSpan(1, 0, 0, 0)).GetDay(), 14);
    // 16:44:06 less 17 hours is 23:44:06 on the day before.
    EXPECT_EQ((t - CTimeSpan(0, 17, 0, 0)).GetDay(), 12);
}

TEST(COleDateTimeClass, OleDatesAndFields) {
    COleDateTime d(2015, 10, 13, 16, 44, 6);
    ASSERT_EQ(d.GetStatus(), COleDateTime::valid);
    // An OLE date counts days from 1899-12-30, with the time as a fraction: 16:44:06 is 60246
    // seconds, and 60246 / 86400 is 0.697291667.
    EXPECT_NEAR(d.m_dt, 42290.697291666664, 1e-9);
    EXPECT_EQ(d.GetYear(), 2015);
    EXPECT_EQ(d.GetSecond(), 6);
    EXPECT_EQ(d.GetDayOfWeek(), 3);
    EXPECT_EQ(d.GetDayOfYear(), 286);
    EXPECT_EQ(d.Format("%Y.%m.%d-%H:%M:%S"), "2015.10.13-16:44:06");

    EXPECT_EQ(COleDateTime(1899, 12, 30, 0, 0, 0).m_dt, 0.0);
    COleDateTime before(1899, 12, 29, 6, 0, 0);  // the fraction counts forward from midnight
    // The whole part is day -1 and 06:00 is a quarter of a day, written as -1.25 although the
    // moment lies 0.75 days before the epoch.
    EXPECT_DOUBLE_EQ(before.m_dt, -1.25);
    EXPECT_EQ(before.GetDay(), 29);
    EXPECT_EQ(before.GetHour(), 6);
    // Subtraction must first turn -1.25 into its true position, -0.75; subtracting the raw values
    // would add 1.25 instead.
    EXPECT_NEAR((d - before).m_span, 42290.697291666664 + 0.75, 1e-9);

    COleDateTime fromFile(Ft(130891994460000000ull));  // UTC 08:44:06, shown in local time
    EXPECT_EQ(fromFile.GetHour(), 16);
    SYSTEMTIME st{};
    ASSERT_TRUE(fromFile.GetAsSystemTime(st));
    EXPECT_EQ(st.wDay, 13);
    EXPECT_EQ(st.wDayOfWeek, 2);
    EXPECT_EQ(COleDateTime(static_cast<time_t>(1444725846)).GetHour(), 16);
}

TEST(COleDateTimeClass, InvalidDatesAndStatus) {
    struct {
        int y, mo, d, h, mi, s;
    } bad[] = {{2015, 2, 29, 0, 0, 0}, {2015, 4, 31, 0, 0, 0}, {2015, 13, 1, 0, 0, 0}, {99, 1, 1, 0, 0, 0},
               {10000, 1, 1, 0, 0, 0}, {2015, 1, 1, 24, 0, 0}, {2015, 1, 1, 0, 60, 0},  {2015, 1, 1, 0, 0, 60}};
    // The rows include the years 99 and 10000, which lie just outside the accepted 100 to 9999.
    // After a refusal the object answers with -1 or a fixed text and converts to nothing.
    for (const auto& b : bad) {
        COleDateTime d;
        EXPECT_EQ(d.SetDateTime(b.y, b.mo, b.d, b.h, b.mi, b.s), COleDateTime::invalid) << b.y << "-" << b.mo;
        EXPECT_EQ(d.GetYear(), -1);
        EXPECT_EQ(d.Format("%Y"), "Invalid DateTime");
        SYSTEMTIME st;
        EXPECT_FALSE(d.GetAsSystemTime(st));
    }
    COleDateTime fromSt(St(2015, 2, 30));
    EXPECT_EQ(fromSt.GetStatus(), COleDateTime::invalid);
    COleDateTime n;
    n.SetStatus(COleDateTime::null);
    EXPECT_EQ(n.Format("%Y"), "");
    // Null carries over into the span, so a missing date does not turn into a number.
    EXPECT_EQ((n - COleDateTime(2015, 1, 1, 0, 0, 0)).GetStatus(), COleDateTimeSpan::null);
    // A billion days is far beyond the year 9999, so a raw number is range-checked too.
    EXPECT_EQ(COleDateTime(1e9).GetStatus(), COleDateTime::invalid);
}

TEST(COleDateTimeClass, SpansRoundToTheSecondAndTruncate) {
    COleDateTime a(2015, 10, 13, 0, 0, 0);
    COleDateTime b(2015, 10, 14, 23, 59, 59);
    COleDateTimeSpan s = b - a;
    // The span is 172799 seconds, 1.99999 days, and totals are cut toward zero: 1 day, 47 hours.
    EXPECT_EQ(s.GetTotalDays(), 1.0);
    EXPECT_EQ(s.GetTotalHours(), 47.0);
    EXPECT_EQ(s.GetTotalSeconds(), 172799.0);
    EXPECT_EQ(s.GetDays(), 1);
    EXPECT_EQ(s.GetHours(), 23);
    EXPECT_EQ(s.GetMinutes(), 59);
    EXPECT_EQ(s.GetSeconds(), 59);
    COleDateTimeSpan neg = a - b;
    // Cutting toward zero gives -1 for -1.99999 days, where rounding down would give -2. The
    // single fields carry the sign as well.
    EXPECT_EQ(neg.GetTotalDays(), -1.0);
    EXPECT_EQ(neg.GetSeconds(), -59);
    // A span just under a second short of a day rounds up to the day.
    COleDateTimeSpan almost(1.0 - 0.4 / 86400);
    EXPECT_EQ(almost.GetTotalDays(), 1.0);

    COleDateTime c = a + COleDateTimeSpan(0, 36, 0, 0);
    EXPECT_EQ(c.GetDay(), 14);
    EXPECT_EQ(c.GetHour(), 12);
    COleDateTime d = COleDateTime(1899, 12, 30, 3, 0, 0) - COleDateTimeSpan(0, 6, 0, 0);
    // Three hours less six is 0.125 - 0.25 = -0.125 days, which is 21:00 on 29 December, stored as
    // -1.875.
    EXPECT_EQ(d.GetDay(), 29);
    EXPECT_EQ(d.GetHour(), 21);
    EXPECT_TRUE(d < a);
    // The stored values are about -1.04 and -1.25, so comparing them as plain numbers would put
    // 01:00 after 06:00.
    EXPECT_TRUE(COleDateTime(1899, 12, 29, 1, 0, 0) < COleDateTime(1899, 12, 29, 6, 0, 0));
}

}  // namespace
