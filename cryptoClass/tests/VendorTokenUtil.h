// The vendor token provider for the key and cipher tests: registered under the vendor's name
// and provisioned afresh with a PIN in the current machine root.
#pragma once

#include "vort/crypt/ProviderRegistry.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tokentest {

inline constexpr char kVendor[] = "ZGHD Cryptographic Service Provider v1.0 For VORT";

// False when the plug-in is not built (the test is then skipped).
inline bool ProvisionVendorToken(const char* pin) {
    const std::string lib = std::string(VORT_BINARY_DIR) + "/lib/vendorcsp/VortTokenCsp.dll";
    if (!std::filesystem::exists(lib)) return false;
    EXPECT_EQ(0u, vort::crypt::RegisterProvider(kVendor, PROV_RSA_FULL, lib));
    HMODULE h = LoadLibraryA(lib.c_str());
    using InitFn = DWORD (*)(const char*, const char*, DWORD);
    auto init = reinterpret_cast<InitFn>(reinterpret_cast<void*>(GetProcAddress(h, "VortTokenInit")));
    EXPECT_NE(nullptr, init);
    return init && init(vort::crypt::ProviderUserFolder(kVendor).c_str(), pin, 5) == 0;
}

}  // namespace tokentest
