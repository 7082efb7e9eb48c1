// The debug output sink: OutputDebugString texts are dropped unless the machine setting
// HKLM\SOFTWARE\Vort\Diagnostics "DebugOutput" (REG_DWORD, non-zero) switches the sink on;
// then each text is appended as it is to <root>/debug/OutputDebugString.log.
#pragma once

#include "vort/win/Types.h"

void OutputDebugStringA(LPCSTR lpOutputString);
void OutputDebugStringW(LPCWSTR lpOutputString);

namespace vort {
// The file the sink appends to.
const char* DebugSinkFileName();
}  // namespace vort
