// The vendor token provider for the key and cipher tests: registered under the vendor's name
// and provisioned afresh with a PIN in the current machine root.
#pragma once

#include "testsupport/TestPki.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tokentest {

inline constexpr const char* kVendor = vort::test::kVendorTokenProvider;

// False when the plug-in is not built (the test is then skipped).
inline bool ProvisionVendorToken(const char* pin) { return vort::test::ProvisionVendorToken(pin); }

}  // namespace tokentest
