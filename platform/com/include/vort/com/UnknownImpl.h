// IUnknown of a small heap object with one interface (and, for event sinks, the outgoing
// interface it stands for): counted on its one thread and deleted at zero.
#pragma once

#include "vort/com/Com.h"

namespace vort::com {

template <class I>
class UnknownImpl : public I {
public:
    explicit UnknownImpl(REFIID iid, REFIID alias = GUID_NULL) : iid_(iid), alias_(alias) {}
    virtual ~UnknownImpl() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, iid_) ||
            (!IsEqualGUID(alias_, GUID_NULL) && IsEqualGUID(riid, alias_))) {
            *ppv = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG r = --refs_;
        if (r == 0) delete this;
        return r;
    }

private:
    ULONG refs_ = 1;
    IID iid_;
    IID alias_;
};

}  // namespace vort::com
