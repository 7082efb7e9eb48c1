// The test control library's identifiers and interfaces, shared with the tests that call the
// vtable directly. Classes: Widget (dual interface, default IObjectSafety, an event), Gadget
// (dispatch map, safe-for-scripting category), Plain (no safety marking) and Inner (created only
// inside an outer object). Each load and construction appends a line to the file
// kTestControlLog under the machine root.
#pragma once

#include <objbase.h>

inline constexpr const char* kTestControlLog = "testctl-log.txt";

inline constexpr GUID LIBID_VortTestLib = {0x5A1C0000, 0x7E57, 0x4C71, {0x90, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr IID IID_ITestWidget = {0x5A1C0001, 0x7E57, 0x4C71, {0x90, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr IID DIID_ITestWidgetEvents = {0x5A1C0002, 0x7E57, 0x4C71, {0x90, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr IID DIID_DGadget = {0x5A1C0003, 0x7E57, 0x4C71, {0x90, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr IID DIID_DPlain = {0x5A1C0004, 0x7E57, 0x4C71, {0x90, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr IID IID_ITestInner = {0x5A1C0005, 0x7E57, 0x4C71, {0x90, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr CLSID CLSID_Widget = {0x5A1C0101, 0x7E57, 0x4C71, {0x90, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr CLSID CLSID_Gadget = {0x5A1C0102, 0x7E57, 0x4C71, {0x90, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr CLSID CLSID_Plain = {0x5A1C0103, 0x7E57, 0x4C71, {0x90, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr CLSID CLSID_Inner = {0x5A1C0104, 0x7E57, 0x4C71, {0x90, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
// Named in the library's object map but not served: asking for it gives CLASS_E_CLASSNOTAVAILABLE.
inline constexpr CLSID CLSID_Retired = {0x5A1C0105, 0x7E57, 0x4C71, {0x90, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

enum WidgetDispid : DISPID {
    kAdd = 1,
    kEcho = 2,
    kSum = 3,
    kNegate = 4,
    kBytes = 5,
    kLength = 6,
    kKind = 7,
    kName = 10,
    kMaybe = 20,
    kCheck = 21,
    kFire = 22,
    kCallOther = 23,
    kCallEcho = 24,
};
inline constexpr DISPID kChangedEvent = 1;

struct ITestWidget : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE Add(SHORT a, SHORT b, SHORT* sum) = 0;
    virtual HRESULT STDMETHODCALLTYPE Echo(BSTR text, BSTR* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE Sum(LONG i4, USHORT ui2, ULONG ui4, INT i, UINT u, LONG* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE Negate(VARIANT_BOOL b, VARIANT_BOOL* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE Bytes(SAFEARRAY* data, SAFEARRAY** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE Length(SAFEARRAY* data, LONG* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE Kind(VARIANT value, IUnknown* object, LONG* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Name(BSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE Maybe(LONG x, LONG* result) = 0;  // S_FALSE for a negative x
    virtual HRESULT STDMETHODCALLTYPE Check(LONG x) = 0;                // E_INVALIDARG for 0
    virtual HRESULT STDMETHODCALLTYPE Fire(BSTR text) = 0;              // Changed(text, length) to every sink
    // Creates the class that clsidOrProgId names and calls its method by name with arg.
    virtual HRESULT STDMETHODCALLTYPE CallOther(BSTR clsidOrProgId, BSTR method, BSTR arg, BSTR* result) = 0;
    // Calls Echo(text) on another object through its IDispatch.
    virtual HRESULT STDMETHODCALLTYPE CallEcho(IDispatch* other, BSTR text, BSTR* result) = 0;
};

struct ITestInner : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE Twice(LONG x, LONG* result) = 0;
};
