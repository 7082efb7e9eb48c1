// The CSP registration repair. Names are compared as system-code-page text: a whitelist entry
// matches only from a character boundary, never from the trail byte of a double-byte character.
#include "ProviderRepair.h"

#include <windows.h>

#include <cstring>

namespace pfxcore {

namespace {

// Both paths are relative to HKEY_LOCAL_MACHINE and end without a backslash, because the repair
// opens the path as it is and appends "\\" plus a subkey name when it deletes.
constexpr const char* kNativeKey = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
constexpr const char* kWow64Key = "SOFTWARE\\Wow6432Node\\Microsoft\\Cryptography\\Defaults\\Provider";
constexpr DWORD kNameBuffer = 260;

// 0x81 to 0xFE is the range of GBK lead bytes. ASCII lies below it, so an ASCII character counts
// as one byte in ContainsText's walk.
bool LeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

// strstr over GBK text: candidate positions are the starts of characters.
bool ContainsText(const std::string& name, const char* part) {
    const size_t n = std::strlen(part);
    // Written as i + n <= size because size - n would wrap around for an entry longer than the
    // name.
    for (size_t i = 0; i + n <= name.size();) {
        if (name.compare(i, n, part) == 0) return true;
        // A trail byte may equal an ASCII letter: in the bytes 81 4C the second is 'L', and
        // stepping from 0 to 2 keeps "Longmai" from matching there. A lead byte that ends the name
        // has no partner and counts as one.
        i += LeadByte(static_cast<unsigned char>(name[i])) && i + 1 < name.size() ? 2 : 1;
    }
    return n == 0;
}

}  // namespace

const std::vector<WhitelistEntry>& PfxctlWhitelist() {
    static const std::vector<WhitelistEntry> list = {
        {"Microsoft", false},
        {"Tendyron OnKey", false},
        {"HengBao UranuSafe", false},
        {"Tianyu Cryptographic", false},
        {"M&W eKey", false},
        {"WatchData Cryptographic", false},
        {"HaiTai Cryptographic", false},
        {"eSafe Cryptographic", false},
        {"Longmai", false},
        {"ZGHD Cryptographic Service Provider v1.0 For VORT", true},
    };
    return list;
}

const std::vector<WhitelistEntry>& TaxKeyToolWhitelist() {
    static const std::vector<WhitelistEntry> list = {
        {"Microsoft", false},          {"Tendyron OnKey", false},       {"HengBao UranuSafe", false},
        {"Tianyu Cryptographic", false}, {"M&W eKey", false},           {"WatchData Cryptographic", false},
        {"ZGHD Cryptographic", false}, {"HaiTai Cryptographic", false}, {"eSafe Cryptographic", false},
        {"Longmai", false},
    };
    return list;
}

// One admitting entry is enough, so the order of the list has no effect. An empty list admits
// nothing, and RepairProviderKeys would then try to delete every registration.
bool Whitelisted(const std::string& name, const std::vector<WhitelistEntry>& list) {
    for (const WhitelistEntry& e : list)
        if (e.exact ? name == e.text : ContainsText(name, e.text)) return true;
    return false;
}

std::string ProviderKeyPath() {
    using NativeInfo = void (*)(LPSYSTEM_INFO);
    SYSTEM_INFO si{};
    HMODULE kernel32 = GetModuleHandleA("kernel32");
    auto native = kernel32 != nullptr ? reinterpret_cast<NativeInfo>(GetProcAddress(kernel32, "GetNativeSystemInfo")) : nullptr;
    if (native != nullptr) native(&si);
    else GetSystemInfo(&si);
    const WORD arch = si.wProcessorArchitecture;
    return arch == PROCESSOR_ARCHITECTURE_AMD64 || arch == PROCESSOR_ARCHITECTURE_IA64 ? kWow64Key : kNativeKey;
}

long RepairProviderKeys(const std::vector<WhitelistEntry>& list) {
    const std::string path = ProviderKeyPath();
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return kProviderKeyNotOpened;
    // The index grows only past kept names. With Bank A, Bank B, Microsoft, index 0 deletes Bank
    // A, then Bank B, which moved down to 0, then keeps Microsoft and goes to 1.
    for (DWORD index = 0;;) {
        char name[kNameBuffer] = {};
        // RegEnumKeyExA overwrites length with the length of the name found, so the full buffer
        // size must be set again in each round.
        DWORD length = kNameBuffer;
        if (RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::string text(name, length);
        if (Whitelisted(text, list)) {
            ++index;
            continue;
        }
        // The next registration moves into the freed position: the index stays.
        if (RegDeleteKeyA(HKEY_LOCAL_MACHINE, (path + "\\" + text).c_str()) != ERROR_SUCCESS) {
            // Registrations deleted earlier in the loop stay deleted; there is no rollback.
            RegCloseKey(key);
            return kDeleteFailed;
        }
    }
    RegCloseKey(key);
    return kRepaired;
}

}  // namespace pfxcore
