// What the control's tests share: the COM test base with keyctl registered, and calls by name.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/ComTestSupport.h"
#include "KeyCtlInterfaces.h"

namespace keyctl_test {

using vort::comtest::Bstr;
using vort::comtest::Var;

// Lets tests reach the control the way an outside client does: registered from its library file,
// created through COM and called through IDispatch. RegisterKeyCtl has to run before Create, which
// finds the class through its registration. IdOf turns a member's name into the DISPID that Call
// takes, and Text and Long build the arguments that Call consumes. U16 converts UTF-8 literals to
// the UTF-16 in which results come back.
class KeyCtlTest : public vort::comtest::ComTest {
protected:
    static std::string KeyCtlPath() { return VORT_KEYCTL; }
    void RegisterKeyCtl() { RegisterControl(false, KeyCtlPath()); }

    // Creates a class of the control through the registry.
    template <class I>
    I* Create(REFCLSID clsid, REFIID iid) {
        I* p = nullptr;
        // A failure is only recorded and null is returned, so callers check the pointer; otherwise
        // they own one reference.
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&p));
        EXPECT_EQ(hr, S_OK);
        return p;
    }

    static DISPID IdOf(IDispatch* d, const char16_t* name) {
        DISPID id = DISPID_UNKNOWN;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << "no member by that name";
        return id;
    }

    // Invokes a member with arguments in declared order; the result.
    static HRESULT Call(IDispatch* d, DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
        // DISPPARAMS holds arguments last first, so {a, b} is passed on as {b, a}.
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        HRESULT hr = d->Invoke(id, IID_NULL, 1024, flags, &params, result, nullptr, nullptr);
        // The reversed vector holds bitwise copies of these VARIANTs, so only args is cleared, and
        // only after Invoke. A vector with a BSTR in it is therefore used up by one call.
        for (VARIANT& v : args) VariantClear(&v);
        return hr;
    }
    static VARIANT Text(const char16_t* s) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = s != nullptr ? SysAllocString(s) : nullptr;
        return v;
    }
    static VARIANT Long(LONG x) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = x;
        return v;
    }
};

inline std::u16string U16(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t cp;
        int n;
        if (c < 0x80) cp = c, n = 1;
        else if (c < 0xE0) cp = c & 0x1F, n = 2;
        else if (c < 0xF0) cp = c & 0x0F, n = 3;
        else cp = c & 0x07, n = 4;
        for (int k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += static_cast<size_t>(n);
        if (cp >= 0x10000) {
            // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, whose upper bits
            // 0x3D give D83D and lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

}  // namespace keyctl_test
