// The registry's short forms, beside the functions of vort/win/Registry.h that windows.h offers.
#pragma once

#include "vort/win/Registry.h"

// Opens the sub-key, or creates it (with the keys above it) when missing, with full access; a null
// or empty sub-key opens hKey's own key. The registry's error number as RegCreateKeyExA gives it.
LSTATUS RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
