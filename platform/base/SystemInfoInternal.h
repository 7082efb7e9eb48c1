// What the machine facts read from Linux itself, shared with the registry (which serves the
// processor's name under HKLM\HARDWARE without calling back into the registry).
#pragma once

#include <string>

namespace vort::sysinfo {

// The first "model name" of /proc/cpuinfo, blanks around it dropped; empty when there is none.
std::string CpuModelName();

}  // namespace vort::sysinfo
