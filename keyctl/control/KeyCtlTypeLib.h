// keyctl's type table and the parts that every scriptable class of the library shares.
#pragma once

#include "KeyCtlInterfaces.h"
#include "vort/com/Server.h"
#include "vort/com/TypeInfo.h"

#include <string>

namespace keyctl {

// keyctlLib 1.0, the module's TYPELIB 1.
const vort::com::TypeLibInfo& TypeLib();

// A scriptable class of keyctl: its reference count and aggregation, IDispatch over the type
// table, and IObjectSafety with INTERFACESAFE_FOR_UNTRUSTED_CALLER only.
template <class T, class Iface, const IID& Iid>
class ScriptObject : public vort::com::ObjectBase,
                     public vort::com::DispatchImpl<T, Iface>,
                     public vort::com::ObjectSafetyImpl<T> {
public:
    static const vort::com::InterfaceInfo& DispatchTable() { return *TypeLib().FindInterface(Iid); }
    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv) {
        return vort::com::ObjectBase::Create<T>(outer, riid, ppv);
    }
    void* FindInterface(REFIID riid) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch) || IsEqualGUID(riid, Iid))
            return static_cast<Iface*>(this);
        if (IsEqualGUID(riid, IID_IObjectSafety)) return static_cast<IObjectSafety*>(this);
        return nullptr;
    }
};

#define KEYCTL_OBJECT VORT_COM_UNKNOWN

// The [out,retval] value of a method: a text in the system code page, or a number.
inline HRESULT PutText(const std::string& text, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = vort::com::BstrFromAnsi(text.c_str());
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}
inline HRESULT PutLong(LONG value, LONG* out) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
}

// The creators of the object map, one per class, in the order of the map.
HRESULT CreateCert(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateKeyManager(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateKeyStore(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateSealArray(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateSeal(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateUtil(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateGateOper(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateKeyDetector(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateEFile(IUnknown* outer, REFIID riid, void** ppv);

}  // namespace keyctl
