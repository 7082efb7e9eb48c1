// What the machine facts read from Linux itself, shared with the registry (which serves the
// processor's name under HKLM\HARDWARE without calling back into the registry).
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vort::sysinfo {

// The first "model name" of /proc/cpuinfo, blanks around it dropped; empty when there is none.
std::string CpuModelName();

// The seams under HKLM\SOFTWARE\Vort\Test: a value's type and bytes, a REG_DWORD or REG_QWORD
// number, a REG_SZ text; nothing when the value is not set (or of another type).
std::optional<std::pair<DWORD, std::string>> Seam(const char* name);
std::optional<uint64_t> SeamNumber(const char* name);
std::optional<std::string> SeamText(const char* name);

}  // namespace vort::sysinfo
