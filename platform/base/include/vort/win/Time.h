// Time forms and clock calls. FILETIME counts 100-ns intervals since 1601-01-01 UTC; local time
// follows the TZ environment variable. The clock can be simulated for tests: see vort/Clock.h.
#pragma once

#include "vort/win/Types.h"

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;  // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

void GetSystemTime(LPSYSTEMTIME lpSystemTime);
void GetLocalTime(LPSYSTEMTIME lpSystemTime);
void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);

// Fails with ERROR_INVALID_PARAMETER unless every field forms a real date and time in the years
// 1601 to 30827 (the day of week is ignored).
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
// Fails with ERROR_INVALID_PARAMETER for values of 0x8000000000000000 and above.
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
// Both use the zone's offset from UTC in force now (not at the converted instant), as Windows does.
BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);

// Setting the clock needs the right to do so; see vort/Clock.h for who has it. Without it the
// calls fail with ERROR_PRIVILEGE_NOT_HELD; invalid fields fail with ERROR_INVALID_PARAMETER.
BOOL SetSystemTime(const SYSTEMTIME* lpSystemTime);
BOOL SetLocalTime(const SYSTEMTIME* lpSystemTime);

// Suspends the calling thread for at least dwMilliseconds (INFINITE: for ever; 0: gives up the
// rest of its time slice). Tests shorten the pauses with vort::ScopedShortSleep (vort/Clock.h).
#ifndef INFINITE
#define INFINITE 0xFFFFFFFF
#endif
void Sleep(DWORD dwMilliseconds);

// Milliseconds since the system started, wrapping at 32 bits.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
