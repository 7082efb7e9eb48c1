// Module-wide settings read at load.
#include "ModuleSettings.h"

#include <windows.h>

#include <cstring>

namespace keyctl {

namespace {

std::vector<std::string> g_authorityKeyIds;

}  // namespace

const std::vector<std::string>& AuthorityKeyIds() { return g_authorityKeyIds; }

void ReadAuthorityKeyIds() {
    g_authorityKeyIds.clear();
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\keyctl", 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, "AuthorityKeyIds", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_MULTI_SZ && size > 0) {
        std::vector<char> data(size + 2, '\0');
        if (RegQueryValueExA(key, "AuthorityKeyIds", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) ==
            ERROR_SUCCESS) {
            for (const char* p = data.data(); p < data.data() + size && *p != '\0'; p += std::strlen(p) + 1)
                if (std::strlen(p) == 28) g_authorityKeyIds.emplace_back(p);
        }
    }
    RegCloseKey(key);
}

}  // namespace keyctl
