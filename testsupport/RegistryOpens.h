// The registry keys a test program opens, with the access each open asked for: the program's
// own RegOpenKeyExA (and so RegOpenKeyExW) records the call and passes it on. Programs that link
// vort_testregistryopens have it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace vort::test {

struct RegistryOpen {
    std::string subKey;  // as given
    REGSAM access = 0;
};

// The opens since the last call, oldest first; the record is emptied.
std::vector<RegistryOpen> TakeRegistryOpens();

// The access asked for by the opens of subKey (compared without regard to case) in opens.
std::vector<REGSAM> AccessOf(const std::vector<RegistryOpen>& opens, const std::string& subKey);

// Whether access asks for any right to change the key (set a value, make a subkey, delete it,
// change its security).
bool AsksToChange(REGSAM access);

}  // namespace vort::test
