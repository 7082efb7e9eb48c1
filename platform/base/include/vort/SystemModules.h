// The platform's own modules. LoadLibraryA and GetModuleHandleA of a system module name
// ("CryptDlg.dll", "cryptui.dll", "kernel32", ...: compared without regard to case or the ".dll"
// extension) resolve to a table of this layer's own exports instead of a file; GetProcAddress on
// such a module finds only what was registered for it (else ERROR_PROC_NOT_FOUND). The layers
// register their exports when they are linked in.
#pragma once

#include "vort/win/Types.h"

namespace vort {

void RegisterSystemExport(const char* module, const char* name, FARPROC proc);

}  // namespace vort
