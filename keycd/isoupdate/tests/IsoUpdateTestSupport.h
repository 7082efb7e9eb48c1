// What isoupdate's tests share: the key maker's CSP registered over the vendor token provider, with
// a token made afresh.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "VendorToken.h"
#include "keycd/isoupdate/VuruR.h"
#include "testsupport/MachineRoot.h"
#include "vort/crypt/ProviderRegistry.h"

namespace isoupdatetest {

// The token's PIN is pin; with answerPrompt, the provider's own PIN prompt is answered with it.
inline void UseKeyMakersCsp(const char* pin, bool answerPrompt) {
    ASSERT_EQ(0u, vort::crypt::RegisterProvider(isoupdate::kProviderName, PROV_RSA_FULL, VORT_VENDORCSP_LIB));
    HMODULE lib = LoadLibraryA(VORT_VENDORCSP_LIB);
    ASSERT_NE(lib, nullptr);
    auto init = reinterpret_cast<VortTokenInitFn>(reinterpret_cast<void*>(GetProcAddress(lib, VORT_TOKEN_INIT_NAME)));
    ASSERT_NE(init, nullptr);
    const std::string folder = vort::crypt::ProviderUserFolder(isoupdate::kProviderName);
    ASSERT_EQ(0u, init(folder.c_str(), pin, 15));
    if (answerPrompt)
        vort::test::WriteFileBytes(std::filesystem::path(folder) / "answers.ini", std::string("PromptPin=") + pin + "\n");
}

}  // namespace isoupdatetest
