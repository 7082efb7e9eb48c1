// Installing providers in the provider table, as a provider's set-up program does, and where a
// provider keeps the containers of the current user.
#pragma once

#include <wincrypt.h>

#include <string>

namespace vort::crypt {

// Adds (or replaces) the table entry of a provider: its "Image Path" (a library exporting
// VortCspCreate, found as LoadLibraryA finds it) and its "Type". Returns a Win32 error value.
DWORD RegisterProvider(const std::string& name, DWORD type, const std::string& imagePath);
DWORD UnregisterProvider(const std::string& name);

// The folder that holds the current user's containers of the named provider.
std::string ProviderUserFolder(const std::string& name);

}  // namespace vort::crypt
