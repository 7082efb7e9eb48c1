// Reading "YYYY-MM-DD HH:MM:SS" (UTC) texts into a FILETIME, for the certificate object and the
// CRL collection.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace certtime {

// 0, or -6002 with the text of the defect (GBK) in *message; the result is written only on
// success. A date the calendar does not have is refused with the day text.
std::int32_t ParseDateTime(const char* text, FILETIME& result, std::string* message);

// The current system time as a FILETIME.
FILETIME Now();

}  // namespace certtime
