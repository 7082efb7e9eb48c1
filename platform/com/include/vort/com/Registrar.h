// Registrar scripts, the text form in which a server states its registry keys (see
// Registrar.cpp for the grammar).
#pragma once

#include "vort/com/Com.h"

extern "C" {
// Runs a registrar script: register (true) or remove (false). HKCR means
// HKLM\SOFTWARE\Classes, or HKCU\Software\Classes when perUser; %NAME% is replaced from the
// table ("%%" is a percent sign). The whole script is read before any key is written: a damaged
// one fails with DISP_E_EXCEPTION and writes nothing; a failed registry call stops the run with
// HRESULT_FROM_WIN32 of its error.
HRESULT VortRunRegistrarScript(const char* script, BOOL reg, BOOL perUser, const char* const* replacements,
                               size_t replacementCount);
}
