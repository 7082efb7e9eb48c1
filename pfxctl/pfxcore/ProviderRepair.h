// The CSP registration repair: deletes, under HKEY_LOCAL_MACHINE, every direct subkey of the
// provider key whose name no whitelist entry admits. The provider key is the 32-bit view's
// ("SOFTWARE\Wow6432Node\...") on a 64-bit machine (GetNativeSystemInfo, found by name in
// kernel32), else the native one. Nothing is deleted recursively: a registration with subkeys of
// its own stops the repair with 2.
#pragma once

#include <string>
#include <vector>

namespace pfxcore {

struct WhitelistEntry {
    const char* text;
    bool exact;  // the name equals it; otherwise the name contains it (case-sensitive)
};

enum RepairStatus : long { kRepaired = 0, kProviderKeyNotOpened = 1, kDeleteFailed = 2 };

// The file-certificate control's list and the tax PFX installer's.
const std::vector<WhitelistEntry>& PfxctlWhitelist();
const std::vector<WhitelistEntry>& TaxKeyToolWhitelist();

bool Whitelisted(const std::string& name, const std::vector<WhitelistEntry>& list);
std::string ProviderKeyPath();
long RepairProviderKeys(const std::vector<WhitelistEntry>& list);

}  // namespace pfxcore
