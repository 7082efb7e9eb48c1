// Three small services of the client: the key-driver uninstall list, telling a 64-bit system from
// a 32-bit one, and running a program to its end.
#pragma once

#include <windows.h>

#include <vector>

#include "keyclient/check/KeyClientCheckApi.h"

// One record of "UninstallDrivers.xml"; each text zero-terminated, cut to its width - 1.
struct UninstallEntry {
    char Name[128];
    char ProviderPath[256];
    char DisplayName[128];
    char UninstallString[256];
};

// Appends a record for every child of the root whose tag equals driverName exactly, in order.
KEYCLIENTCHECK_API void ParseUninstallList(const char* text, const char* driverName, std::vector<UninstallEntry>& list);
// The native system's information when "kernel32" offers GetNativeSystemInfo, else GetSystemInfo.
KEYCLIENTCHECK_API void GetNativeSysInfo(SYSTEM_INFO* info);
// 64 for an x64 (9) or Itanium (6) native architecture, else 32.
KEYCLIENTCHECK_API int GetOsBits();
// Starts the program (the text is its path, no arguments) and waits until it ends.
KEYCLIENTCHECK_API void RunAndWait(const char* programPath);
