// Module-wide settings read at load.
#include "ModuleSettings.h"

#include <windows.h>

#include <cstring>

namespace keyctl {

namespace {

std::vector<std::string> g_authorityKeyIds;
size_t g_downloadLimit = kDefaultDownloadLimit;

}  // namespace

// Returns the live list, not a copy: a later ReadAuthorityKeyIds changes it and invalidates
// iterators into it.
const std::vector<std::string>& AuthorityKeyIds() { return g_authorityKeyIds; }

void ReadAuthorityKeyIds() {
    // Cleared before the key is opened, so a reread after the setting was removed leaves no old
    // identifiers.
    g_authorityKeyIds.clear();
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\keyctl", 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, "AuthorityKeyIds", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_MULTI_SZ && size > 0) {
        // The registry may hold the strings without their closing nulls. The two extra zero bytes
        // keep strlen inside the buffer even then.
        std::vector<char> data(size + 2, '\0');
        if (RegQueryValueExA(key, "AuthorityKeyIds", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) ==
            ERROR_SUCCESS) {
            // Each step skips one string and its null; an empty string ends the list.
            for (const char* p = data.data(); p < data.data() + size && *p != '\0'; p += std::strlen(p) + 1)
                if (std::strlen(p) == 28) g_authorityKeyIds.emplace_back(p);
        }
    }
    RegCloseKey(key);
}

size_t DownloadLimit() { return g_downloadLimit; }

void ReadDownloadLimit() {
    // The default is set first, so each failure below, a value of another type and a zero all
    // leave it in force.
    g_downloadLimit = kDefaultDownloadLimit;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\keyctl", 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    DWORD type = 0, value = 0, size = sizeof value;
    if (RegQueryValueExA(key, "MaxDownloadBytes", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof value && value != 0)
        g_downloadLimit = value;
    RegCloseKey(key);
}

}  // namespace keyctl
