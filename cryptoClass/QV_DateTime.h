// One point in time, converted between SYSTEMTIME, FILETIME, CTime, COleDateTime and text, with
// date arithmetic, the computer's clock, a stopwatch and a millisecond countdown; also the
// library's static text helpers Trim and FindStr_Left_Right.
#pragma once

#include <windows.h>
#include <atltime.h>
#include <ATLComTime.h>

#include <string>

class CQV_DateTime {
public:
    CQV_DateTime();
    CQV_DateTime(const CQV_DateTime& other) = default;
    CQV_DateTime& operator=(const CQV_DateTime& other) = default;
    virtual ~CQV_DateTime();

    DWORD getErrorCode() const;
    std::string getErrorMsg() const;

    // sprintf format receiving year, month, day, hour, minute, second as ints.
    void setFormatString(std::string format);
    std::string getFormatString() const;
    // Five separators: after the year, the month, the day, the hour and the minute.
    void setSeparatorString(std::string separators);
    std::string getSeparatorString() const;

    int strToTime(std::string text, SYSTEMTIME& out);
    int strToTime(std::string text, FILETIME& out);
    int strToTime(std::string text, CTime& out);
    int strToTime(std::string text, COleDateTime& out);

    std::string timeToStr(SYSTEMTIME value);
    std::string timeToStr(FILETIME value);
    std::string timeToStr(CTime value);
    std::string timeToStr(COleDateTime value);

    int changeTimeType(SYSTEMTIME& source, COleDateTime& destination);
    int changeTimeType(COleDateTime& source, SYSTEMTIME& destination);
    int changeTimeType(FILETIME& source, COleDateTime& destination);
    int changeTimeType(COleDateTime& source, FILETIME& destination);
    int changeTimeType(SYSTEMTIME& source, CTime& destination);
    int changeTimeType(CTime& source, SYSTEMTIME& destination);
    int changeTimeType(FILETIME& source, CTime& destination);
    int changeTimeType(CTime& source, FILETIME& destination);

    int setTime(FILETIME* value);
    int setTime(SYSTEMTIME* value);
    int setTime(CTime value);
    int setTime(COleDateTime value);
    int setTime(std::string text);
    int setTime(int year, int month, int day, int hour, int minute, int second);
    int setTime(int year, int month, int day, int hour, int minute, int second, int millisecond);

    int getFileTime(FILETIME* out);
    int getSysTime(SYSTEMTIME* out);
    CTime getCTime();
    COleDateTime getOleTime();
    std::string getTimeStr();

    // mode 0: the time broken down as it is; 1: through a CTime; other: through a COleDateTime
    // (both reading the time as UTC and showing it in local time).
    int getYear(int mode);
    int getMonth(int mode);
    int getDay(int mode);
    int getHour(int mode);
    int getMinute(int mode);
    int getSecond(int mode);
    int getDayOfWeek(int mode);
    int getMillisecond();
    int getUTCDayOfYear();

    // part: 0 year, 1 month, 2 day, 3 hour, 4 minute, 5 second, 6 millisecond.
    int modifyTimeSubValue(int part, int value);
    // part: 0 year, 1 month, 2 day, 3 hour, 4 minute, 5 second, other millisecond.
    int addTimeSubValue(int part, int delta);

    // Move the date by whole days; all four change the object.
    int operator+(LONG days);
    int operator+=(LONG days);
    int operator-(LONG days);
    int operator-=(LONG days);

    // 1 when other is later, -1 when earlier, 0 when equal; out the size of the difference in
    // unit 0 years, 1 months, 2 days, 3 hours, 4 minutes, 5 seconds, other milliseconds.
    int getTimeDiffer(LONG& out, FILETIME* other, int unit);
    int getTimeDiffer(LONG& out, SYSTEMTIME* other, int unit);

    DWORD setOperatorLocalTime(SYSTEMTIME* value);
    DWORD setOperatorSystemTime(SYSTEMTIME* value);
    std::string getOperatorLocalTime(SYSTEMTIME* out);
    std::string getOperatorSystemTime(SYSTEMTIME* out);

    void setBeginRecordTime();
    void setEndRecordTime();
    std::string getBeginRecordTime(FILETIME* out);
    std::string getEndRecordTime(FILETIME* out);
    LONG getRecordTimeLength();
    double getRecordTimeLength(int unit);
    LONG getRecordTimeLength2(int unit);

    void setDownCountBegin(DWORD milliseconds);
    void setDownCountEnd(DWORD& elapsed);
    LONG getDownCountValue();

    int stringToTime(std::string& start, std::string& end, CTime unused, LONG& days);
    int timeToString(CTime time, LONG days, std::string& text, std::string& later);
    std::string ConvertTime(int milliseconds);

    static std::string Trim(std::string text);
    static std::string TrimLeft(std::string text, char c = ' ');
    static std::string TrimRight(std::string text, char c = ' ');
    static int FindStr_Left_Right(std::string text, std::string separator, std::string& left,
                                  std::string& right, int fromEnd);

protected:
    void Free();
    LONG StrToTime(std::string text, SYSTEMTIME* out);

private:
    void ClearError();
    int SetErrorCode(DWORD code, const char* text = nullptr);
    int SetLastErrorCode();
    int StoreFields(const SYSTEMTIME& fields);
    int FieldsToFileTime(const SYSTEMTIME& fields, FILETIME& destination);
    template <class Time>
    int BreakDown(const Time& source, SYSTEMTIME& destination);
    int TakeOleTime(const COleDateTime& value, COleDateTime& destination);
    DWORD SetClock(SYSTEMTIME* value, BOOL (*set)(const SYSTEMTIME*));
    std::string ReadClock(SYSTEMTIME* out, void (*get)(LPSYSTEMTIME));
    std::string FormatFileTime(const FILETIME& value);
    int MoveDays(LONG days);
    std::string FormatFields(int year, int month, int day, int hour, int minute, int second) const;
    std::string FormatSystemTime(const SYSTEMTIME& fields) const;
    int ReadField(int mode, int which);

    DWORD m_errorCode;
    std::string m_errorMsg;
    FILETIME m_time;
    SYSTEMTIME m_fields;
    FILETIME m_recordBegin;
    FILETIME m_recordEnd;
    DWORD m_downCountTotal;
    DWORD m_downCountStart;
    DWORD m_downCountLast;
    std::string m_format;
    std::string m_separators;
};
