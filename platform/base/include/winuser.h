// Text formatting of the user interface library, beside the message boxes of vort/win/User.h
// that windows.h offers; defined in vort_base.
#pragma once

#include <cstdarg>

#include "vort/win/User.h"

// Formats into lpOutput, which holds at most 1024 bytes: a longer text is cut to 1023 bytes and
// its zero. Returns the count of bytes stored without the zero (below the text's length when it
// was cut). The conversions are those of the C library's printf (floating point included, which
// the system's own function lacks). A null format stores the empty text; both give 0.
int wvsprintfA(LPSTR lpOutput, LPCSTR lpFmt, va_list arglist) __attribute__((format(printf, 2, 0)));
