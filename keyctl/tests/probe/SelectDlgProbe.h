// A server library for the tests, built as keyctl.dll is (the static platform libraries built in
// and bound to themselves): its one object shows keyctl's certificate selection dialog from
// inside the library, so that a test can answer it from its own process.
#pragma once

#include <objbase.h>

namespace keyctl_test {

// {6F1D2C4B-8E3A-4D57-9B61-2A7C0E9F4B13}
inline constexpr CLSID CLSID_SelectDlgProbe = {0x6F1D2C4B, 0x8E3A, 0x4D57, {0x9B, 0x61, 0x2A, 0x7C, 0x0E, 0x9F, 0x4B, 0x13}};
// {0B7E4A2D-31C6-4F88-A5D2-6C19E8B7F340}
inline constexpr IID IID_ISelectDlgProbe = {0x0B7E4A2D, 0x31C6, 0x4F88, {0xA5, 0xD2, 0x6C, 0x19, 0xE8, 0xB7, 0xF3, 0x40}};

struct ISelectDlgProbe : IUnknown {
    // Shows the dialog over three rows of which the first is an encryption certificate (filtered
    // out with SigEnc 1); the dialog's result, the selection value and the chosen table index.
    virtual HRESULT STDMETHODCALLTYPE Choose(LONG* result, LONG* selection, LONG* tableIndex) = 0;
};

}  // namespace keyctl_test
