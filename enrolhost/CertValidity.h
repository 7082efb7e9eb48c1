// The validity column of the certificate choice dialogs, and their date filters. The dialogs read
// a certificate's times as its calendar fields (which are UTC) taken as local time, the C library's
// mktime rules with automatic daylight saving; a year before 1900 counts as the start of 1970.
#pragma once

#include <atltime.h>
#include <windows.h>
#include <wincrypt.h>

#include <string>

namespace enrolhost {

// A certificate time's UTC calendar fields read as local time.
CTime CertFieldsAsLocalTime(const FILETIME& certTime);

// NotBefore's fields as "%02d/%02d/%d" (month/day/year); "今天生效" when today's local date reads
// the same; "证书已过期" when whole hours since NotAfter are positive; otherwise, when whole days
// since NotBefore make at least one whole year, "<years>年前生效(<the text so far>)".
std::u16string CertValidityText(PCCERT_CONTEXT cert);

// A "year:month:day" filter date at the given local time of day. False when the text does not
// read as a day (year 1900 or later, month 1 to 12, day 1 to 31).
bool FilterDateAt(const std::u16string& text, int hour, int minute, int second, CTime& at);

}  // namespace enrolhost
