// The switches of keyctl's logs in the test machine's registry: the user's log file and the
// machine's debug output.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace keyctl_test {

inline constexpr char kLogSwitchKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\keyctl";

// HKCU\...\keyctl "logfile" set to value (for null the key is made without the value).
inline void SetLogFile(const std::string* value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kLogSwitchKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    if (value != nullptr) {
        ASSERT_EQ(RegSetValueExA(k, "logfile", 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                                 static_cast<DWORD>(value->size() + 1)),
                  ERROR_SUCCESS);
    }
    RegCloseKey(k);
}
inline void SetLogFile(const std::string& value) { SetLogFile(&value); }

// Removes the user's switch again.
inline void ClearLogFile() { RegDeleteKeyA(HKEY_CURRENT_USER, kLogSwitchKey); }

// HKLM\SOFTWARE\Vort\Diagnostics "DebugOutput" = 1: the debug sink on.
inline void EnableDebugOutput() {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Diagnostics", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    DWORD on = 1;
    RegSetValueExA(k, "DebugOutput", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
    RegCloseKey(k);
}

}  // namespace keyctl_test
