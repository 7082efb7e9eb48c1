// Helpers for in-process servers: the module (lock count, object map, class factories, the
// exports and their registration), objects with IUnknown and aggregation, IDispatch over the
// type table, the default IObjectSafety rule, connection points and do-nothing persistence.
//
// A server library links vort_comserver (one copy per library: each library has its own lock
// count and factories) and the runtime vort_com (one per process); vort_com_server() in CMake
// does both.
#pragma once

#include <atomic>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "vort/com/Com.h"
#include "vort/com/Registrar.h"
#include "vort/com/TypeInfo.h"

namespace vort::com {

// How a class may be created.
enum class Aggregation { Allowed, Never, Only };

// One class of the object map.
struct ClassEntry {
    CLSID clsid;
    HRESULT (*create)(IUnknown* outer, REFIID riid, void** ppv);
    int registryResource;  // the class's registrar script (REGISTRY resource), 0 for none
    std::vector<CATID> implementedCategories;
};

// The library's module object: one per server library.
class Module {
public:
    static Module& Instance();

    // The object map, the type table, the module script (REGISTRY resource, 0 for none) and the
    // replacements that the scripts use beside %MODULE%.
    void Init(std::vector<ClassEntry> classes, const TypeLibInfo* typeLib, int moduleScript = 0,
              std::map<std::string, std::string> replacements = {});

    LONG Lock() { return ++locks_; }
    LONG Unlock() { return --locks_; }
    LONG LockCount() const { return locks_.load(); }

    HMODULE Handle() const;
    std::string FileName() const;  // the library's absolute path
    const TypeLibInfo* TypeLib() const { return typeLib_; }

    // The bodies of the exports.
    HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
    HRESULT CanUnloadNow() const { return locks_.load() == 0 ? S_OK : S_FALSE; }
    HRESULT RegisterServer();
    HRESULT UnregisterServer();
    // "user" (any case) switches to per-user registration for the rest of the process; a failed
    // registration is undone.
    HRESULT Install(BOOL install, LPCWSTR cmdLine);
    bool PerUser() const { return perUser_; }

private:
    HRESULT RunScript(int resource, bool reg) const;
    HRESULT RegisterTypeLibrary(bool reg) const;

    std::atomic<LONG> locks_{0};
    std::vector<ClassEntry> classes_;
    std::vector<IClassFactory*> factories_;
    const TypeLibInfo* typeLib_ = nullptr;
    int moduleScript_ = 0;
    std::map<std::string, std::string> replacements_;
    bool perUser_ = false;
};

// Registration runs with the thread locale of the system (LOCALE_SYSTEM_DEFAULT); the caller's
// is restored after. A server's registration exports hold one for their whole run.
class SystemLocaleScope {
public:
    SystemLocaleScope() : saved_(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    ~SystemLocaleScope() { SetThreadLocale(saved_); }
    SystemLocaleScope(const SystemLocaleScope&) = delete;
    SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

private:
    LCID saved_;
};

#define VORT_COM_EXPORT extern "C" __attribute__((visibility("default")))

// Defines DllGetClassObject and DllCanUnloadNow over the module.
#define VORT_COM_CLASS_OBJECT_EXPORTS                                                  \
    VORT_COM_EXPORT HRESULT DllGetClassObject(REFCLSID c, REFIID i, void** p) {         \
        return vort::com::Module::Instance().GetClassObject(c, i, p);                  \
    }                                                                                  \
    VORT_COM_EXPORT HRESULT DllCanUnloadNow() { return vort::com::Module::Instance().CanUnloadNow(); }

// Defines DllGetClassObject, DllCanUnloadNow, DllRegisterServer, DllUnregisterServer and DllInstall.
#define VORT_COM_SERVER_EXPORTS                                                                        \
    VORT_COM_CLASS_OBJECT_EXPORTS                                                                      \
    VORT_COM_EXPORT HRESULT DllRegisterServer() { return vort::com::Module::Instance().RegisterServer(); } \
    VORT_COM_EXPORT HRESULT DllUnregisterServer() {                                                    \
        return vort::com::Module::Instance().UnregisterServer();                                       \
    }                                                                                                  \
    VORT_COM_EXPORT HRESULT DllInstall(BOOL b, LPCWSTR cmd) { return vort::com::Module::Instance().Install(b, cmd); }

// The same five exports for a server whose registration runs with the thread locale of the
// system: each registration export holds a SystemLocaleScope while it evaluates its expression
// (the install expression may use the export's arguments `install` and `cmdLine`).
#define VORT_COM_SYSTEM_LOCALE_SERVER_EXPORTS_WITH(registerServer, unregisterServer, installServer)     \
    VORT_COM_CLASS_OBJECT_EXPORTS                                                                      \
    VORT_COM_EXPORT HRESULT DllRegisterServer() {                                                      \
        vort::com::SystemLocaleScope locale;                                                           \
        return registerServer;                                                                         \
    }                                                                                                  \
    VORT_COM_EXPORT HRESULT DllUnregisterServer() {                                                    \
        vort::com::SystemLocaleScope locale;                                                           \
        return unregisterServer;                                                                       \
    }                                                                                                  \
    VORT_COM_EXPORT HRESULT DllInstall([[maybe_unused]] BOOL install, [[maybe_unused]] LPCWSTR cmdLine) { \
        vort::com::SystemLocaleScope locale;                                                           \
        return installServer;                                                                          \
    }

// Those of a server that registers through its module (its scripts, type library and categories).
#define VORT_COM_SYSTEM_LOCALE_SERVER_EXPORTS                                                        \
    VORT_COM_SYSTEM_LOCALE_SERVER_EXPORTS_WITH(vort::com::Module::Instance().RegisterServer(),       \
                                               vort::com::Module::Instance().UnregisterServer(),     \
                                               vort::com::Module::Instance().Install(install, cmdLine))

// Reference count, aggregation and the module lock of one object. A class derives from it and
// from its interfaces, puts VORT_COM_UNKNOWN in its body and answers FindInterface.
class ObjectBase {
public:
    ObjectBase() {
        inner_.owner = this;
        Module::Instance().Lock();
    }
    virtual ~ObjectBase() { Module::Instance().Unlock(); }
    ObjectBase(const ObjectBase&) = delete;
    ObjectBase& operator=(const ObjectBase&) = delete;

    // The object's interface for an IID (IUnknown included), not yet AddRef'ed, or null.
    virtual void* FindInterface(REFIID riid) = 0;

    // Creates an object of T; the rules of aggregation: an outer object asks for IUnknown only
    // (else CLASS_E_NOAGGREGATION); a class that is never aggregated refuses an outer object, a
    // class that only is aggregated fails alone with E_FAIL.
    template <class T>
    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv, Aggregation rule = Aggregation::Allowed) {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr && (rule == Aggregation::Never || !IsEqualGUID(riid, IID_IUnknown)))
            return CLASS_E_NOAGGREGATION;
        if (outer == nullptr && rule == Aggregation::Only) return E_FAIL;
        T* object = new (std::nothrow) T();
        if (object == nullptr) return E_OUTOFMEMORY;
        object->outer_ = outer;
        object->inner_.AddRef();
        HRESULT hr = object->inner_.QueryInterface(riid, ppv);
        object->inner_.Release();
        return hr;
    }

protected:
    HRESULT ControllingQueryInterface(REFIID riid, void** ppv) {
        return outer_ != nullptr ? outer_->QueryInterface(riid, ppv) : inner_.QueryInterface(riid, ppv);
    }
    ULONG ControllingAddRef() { return outer_ != nullptr ? outer_->AddRef() : inner_.AddRef(); }
    ULONG ControllingRelease() { return outer_ != nullptr ? outer_->Release() : inner_.Release(); }
    // The controlling unknown (the outer object's when aggregated).
    IUnknown* Controlling() { return outer_ != nullptr ? outer_ : &inner_; }

private:
    // The non-delegating IUnknown, which an outer object holds.
    struct Inner : IUnknown {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
        ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
        ULONG STDMETHODCALLTYPE Release() override;
        ObjectBase* owner = nullptr;
        ULONG refs = 0;  // objects live on one thread
    };
    friend struct Inner;
    IUnknown* outer_ = nullptr;
    Inner inner_;
};

#define VORT_COM_UNKNOWN                                                                                        \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {                                \
        return ControllingQueryInterface(riid, ppv);                                                            \
    }                                                                                                           \
    ULONG STDMETHODCALLTYPE AddRef() override { return ControllingAddRef(); }                                   \
    ULONG STDMETHODCALLTYPE Release() override { return ControllingRelease(); }

// IDispatch over the interface table that T::DispatchTable() names. Iface is the interface the
// object derives from (IDispatch itself for a dispatch map); the table's members belong to
// Target (Iface for a dual interface, T for a dispatch map).
template <class T, class Iface, class Target = Iface>
class DispatchImpl : public Iface {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
        if (pctinfo == nullptr) return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) override {
        if (ppTInfo == nullptr) return E_POINTER;
        *ppTInfo = nullptr;
        if (iTInfo != 0) return DISP_E_BADINDEX;
        return VortCreateTypeInfo(Module::Instance().TypeLib(), &T::DispatchTable(), static_cast<Iface*>(this), ppTInfo);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID,
                                            DISPID* rgDispId) override {
        if (!IsEqualGUID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        return VortIdsOfNames(&T::DispatchTable(), rgszNames, cNames, rgDispId);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                                     VARIANT* pVarResult, EXCEPINFO*, UINT* puArgErr) override {
        if (!IsEqualGUID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        Target* target = static_cast<Target*>(static_cast<T*>(this));
        return VortInvokeTable(&T::DispatchTable(), target, dispIdMember, wFlags, pDispParams, pVarResult, puArgErr);
    }
};

// The default IObjectSafety rule; a class with another rule overrides the two methods.
// Get: E_POINTER for a null out pointer, E_NOINTERFACE for an interface the object does not
// answer. Set: the same E_NOINTERFACE, E_FAIL for a mask bit that is not supported, else
// enabled = (enabled & ~mask) | (options & mask).
template <class T>
class ObjectSafetyImpl : public IObjectSafety {
public:
    explicit ObjectSafetyImpl(DWORD supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER) : supported_(supported) {}
    HRESULT STDMETHODCALLTYPE GetInterfaceSafetyOptions(REFIID riid, DWORD* pdwSupportedOptions,
                                                        DWORD* pdwEnabledOptions) override {
        if (pdwSupportedOptions == nullptr || pdwEnabledOptions == nullptr) return E_POINTER;
        *pdwSupportedOptions = 0;
        *pdwEnabledOptions = 0;
        if (static_cast<T*>(this)->FindInterface(riid) == nullptr) return E_NOINTERFACE;
        *pdwSupportedOptions = supported_;
        *pdwEnabledOptions = enabled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetInterfaceSafetyOptions(REFIID riid, DWORD dwOptionSetMask,
                                                        DWORD dwEnabledOptions) override {
        if (static_cast<T*>(this)->FindInterface(riid) == nullptr) return E_NOINTERFACE;
        if ((dwOptionSetMask & ~supported_) != 0) return E_FAIL;
        enabled_ = (enabled_ & ~dwOptionSetMask) | (dwEnabledOptions & dwOptionSetMask);
        return S_OK;
    }

private:
    DWORD supported_;
    DWORD enabled_ = 0;
};

// A scriptable class with one dual interface over the module's type table: its reference count
// and aggregation (ObjectBase), IDispatch, and IObjectSafety with INTERFACESAFE_FOR_UNTRUSTED_CALLER
// only. It answers IUnknown, IDispatch and its interface, and IObjectSafety when SafeForScripting;
// a class that is not safe for scripting refuses IObjectSafety with E_NOINTERFACE.
template <class T, class Iface, const IID& Iid, bool SafeForScripting = true>
class ScriptableObject : public ObjectBase, public DispatchImpl<T, Iface>, public ObjectSafetyImpl<T> {
public:
    static const InterfaceInfo& DispatchTable() { return *Module::Instance().TypeLib()->FindInterface(Iid); }
    void* FindInterface(REFIID riid) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch) || IsEqualGUID(riid, Iid))
            return static_cast<Iface*>(this);
        if (SafeForScripting && IsEqualGUID(riid, IID_IObjectSafety)) return static_cast<IObjectSafety*>(this);
        return nullptr;
    }
};

// One connection point of an object, for one outgoing interface whose sinks are dispatch
// interfaces. It lives inside its object and shares the object's lifetime.
class ConnectionPoint : public IConnectionPoint {
public:
    ConnectionPoint(IConnectionPointContainer* container, REFIID iid) : container_(container), iid_(iid) {}
    ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return container_->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return container_->Release(); }
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) override;
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
    // The sink must answer the point's IID (else CONNECT_E_CANNOTCONNECT); cookies start at 1.
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    // CONNECT_E_NOCONNECTION for a cookie that is not advised.
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) override;
    HRESULT STDMETHODCALLTYPE EnumConnections(void**) override { return E_NOTIMPL; }

    REFIID iid() const { return iid_; }
    // Calls the event on every sink, with the arguments in declared order; the count of sinks called.
    int Fire(DISPID id, std::vector<VARIANT> args);

private:
    IConnectionPointContainer* container_;
    IID iid_;
    DWORD next_ = 1;
    std::map<DWORD, IDispatch*> sinks_;
};

// The container side: the object owns its points and lists them here.
class ConnectionPointContainerImpl : public IConnectionPointContainer {
public:
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

protected:
    void AddPoint(ConnectionPoint* point) { points_.push_back(point); }

private:
    std::vector<ConnectionPoint*> points_;
};

// Persistence that keeps nothing: a control that has no persistent state answers with it.
template <class T>
class PersistStreamInitImpl : public IPersistStreamInit {
public:
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) override {
        if (pClassID == nullptr) return E_POINTER;
        *pClassID = T::ClassId();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsDirty() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE Load(IStream*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Save(IStream*, BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* pCbSize) override {
        if (pCbSize == nullptr) return E_POINTER;
        pCbSize->QuadPart = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE InitNew() override { return S_OK; }
};

}  // namespace vort::com
