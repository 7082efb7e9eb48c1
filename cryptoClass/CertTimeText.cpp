/*
 * Turns a date and time text into a FILETIME by cutting off one field after another at its
 * separator, checking each field's range as it goes. Ranges alone let through days that a month
 * lacks, so the finished time is also converted back and compared. Now gives the current time in
 * the same form.
 */
#include "cryptoClass/CertTimeText.h"

#include "cryptoClass/QV_DateTime.h"
#include "cryptoClass/QV_ErrorCode.h"

#include <cstdlib>

namespace certtime {

namespace {

// atoi stops at the first character that is not a digit and gives 0 when there is none, so "05x"
// reads as 5 and a month "ab" fails its range check as 0.
int Leading(const std::string& s) { return atoi(s.c_str()); }

}  // namespace

std::int32_t ParseDateTime(const char* text, FILETIME& result, std::string* message) {
    auto fail = [&](const char* why) {
        if (message) *message = why;
        return static_cast<std::int32_t>(QVERR_PARAM);
    };
    if (text == nullptr) return fail("输入时间字符串为空!");
    std::string rest = CQV_DateTime::Trim(text);
    std::string field, after;
    if (CQV_DateTime::FindStr_Left_Right(rest, "-", field, after, 0) != 0) return fail("输入日期和时间中：年错误!");
    if (field.empty() || field.size() < 4) return fail("输入日期和时间中：年无效!");
    const int year = Leading(field);
    rest = after;
    if (CQV_DateTime::FindStr_Left_Right(rest, "-", field, after, 0) != 0) return fail("输入日期和时间中：月错误!");
    const int month = Leading(field);
    if (field.empty() || month < 1 || month > 12) return fail("输入日期和时间中：月份无效!");
    rest = after;
    if (CQV_DateTime::FindStr_Left_Right(rest, " ", field, after, 0) != 0) return fail("输入日期和时间中：日错误!");
    const int day = Leading(field);
    if (field.empty() || day < 1 || day > 31) return fail("输入日期和时间中：日无效!");
    rest = after;
    if (CQV_DateTime::FindStr_Left_Right(rest, ":", field, after, 0) != 0) return fail("输入日期和时间中：小时错误!");
    const int hour = Leading(field);
    if (field.empty() || hour < 0 || hour > 23) return fail("输入日期和时间中：小时无效!");
    rest = after;
    if (CQV_DateTime::FindStr_Left_Right(rest, ":", field, after, 0) != 0) return fail("输入日期和时间中：分钟错误!");
    const int minute = Leading(field);
    if (minute < 0 || minute > 59) return fail("输入日期和时间中：分钟无效!");
    // No separator is looked for after the seconds, so the whole rest is read: "30.5" gives 30.
    const int second = Leading(after);
    if (after.empty() || second < 0 || second > 59) return fail("输入日期和时间中：秒钟错误!");
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    FILETIME ft;
    // A day its month does not have (or a year the platform cannot convert) gives no time.
    if (year < 1601 || year > 30827 || !SystemTimeToFileTime(&st, &ft)) return fail("输入日期和时间中：日无效!");
    // Should the conversion accept 30 February by rolling it into March, the day and month that
    // come back differ and the text is refused.
    SYSTEMTIME back{};
    if (!FileTimeToSystemTime(&ft, &back) || back.wDay != st.wDay || back.wMonth != st.wMonth)
        return fail("输入日期和时间中：日无效!");
    result = ft;
    return 0;
}

FILETIME Now() {
    SYSTEMTIME st;
    GetSystemTime(&st);
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return ft;
}

}  // namespace certtime
