// The server side of a library: its module object, class factories, registration and the
// shared parts of objects and connection points. Built into each server library on its own, so
// each library keeps its own lock count and factories.
#include "vort/com/Server.h"

#include <dlfcn.h>
#include <strings.h>

#include <climits>
#include <string>

namespace vort::com {

namespace {

// A class factory: one per class, kept by the module; a reference held by a client keeps the
// module locked, as a cached factory does.
class ClassFactory final : public IClassFactory {
public:
    // The entry is held by reference into the module's class list, so the factory is usable only
    // while that list stays unchanged. Module::Init rebuilds the two together.
    explicit ClassFactory(const ClassEntry& entry) : entry_(entry) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        LONG r = ++refs_;
        // Only the step from 0 to 1 locks the module. Three references to one factory cost a
        // single lock, given back when the count returns to 0.
        if (r == 1) Module::Instance().Lock();
        return static_cast<ULONG>(r);
    }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG r = --refs_;
        // Reaching zero does not delete the factory: it belongs to TheFactories() and can be
        // handed out again, taking a new lock then.
        if (r == 0) Module::Instance().Unlock();
        return static_cast<ULONG>(r);
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        return entry_.create(outer, riid, ppv);
    }
    // Uses the same module lock as held factories, so calls with TRUE and FALSE must balance.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) Module::Instance().Lock();
        else Module::Instance().Unlock();
        return S_OK;
    }

private:
    const ClassEntry& entry_;
    std::atomic<LONG> refs_{0};
};

struct Factories {
    // Kept in the order of the module's classes: list[i] makes objects of classes_[i], which
    // Module::GetClassObject relies on.
    std::vector<ClassFactory*> list;
    ~Factories() {
        for (ClassFactory* f : list) delete f;
    }
};

Factories& TheFactories() {
    static Factories f;
    return f;
}

// Does nothing; Module::Handle uses its address to find out which library this copy of the code
// was built into.
void Anchor() {}

}  // namespace

Module& Module::Instance() {
    static Module module;
    return module;
}

void Module::Init(std::vector<ClassEntry> classes, const TypeLibInfo* typeLib, int moduleScript,
                  std::map<std::string, std::string> replacements) {
    classes_ = std::move(classes);
    typeLib_ = typeLib;
    moduleScript_ = moduleScript;
    replacements_ = std::move(replacements);
    // Old factories are deleted whatever their reference counts, so Init must run while no client
    // holds one. The new ones refer to elements of classes_, so they can be made only after the
    // new list is in place.
    for (ClassFactory* f : TheFactories().list) delete f;
    TheFactories().list.clear();
    for (const ClassEntry& e : classes_) TheFactories().list.push_back(new ClassFactory(e));
}

HMODULE Module::Handle() const {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&Anchor), &info) == 0 || info.dli_fname == nullptr) return nullptr;
    // RTLD_NOLOAD finds the library without loading it, but a successful call still adds a
    // reference. Unless dlclose gave it back, each call would pin the library a little more.
    void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);  // still loaded: this code runs in it
    return reinterpret_cast<HMODULE>(handle);
}

std::string Module::FileName() const {
    char path[PATH_MAX];
    DWORD n = GetModuleFileNameA(Handle(), path, sizeof path);
    // A result as large as the buffer means the path was cut off. It is treated like a failure and
    // gives an empty string, not a wrong path.
    return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

HRESULT Module::GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // A linear search; the index found in the class list also picks the factory. QueryInterface
    // adds the reference that the caller receives.
    for (size_t i = 0; i < classes_.size(); ++i)
        if (IsEqualGUID(classes_[i].clsid, clsid)) return TheFactories().list[i]->QueryInterface(riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT Module::RunScript(int resource, bool reg) const {
    // Zero stands for no script, which counts as success, so callers pass their resource number
    // without checking it.
    if (resource == 0) return S_OK;
    HMODULE self = Handle();
    HRSRC res = FindResourceA(self, MAKEINTRESOURCEA(resource), "REGISTRY");
    if (res == nullptr) return SELFREG_E_CLASS;
    // A resource is a run of bytes with a length and need not end in a zero. The copy supplies the
    // terminator that c_str() promises.
    std::string script(static_cast<const char*>(LoadResource(self, res)), SizeofResource(self, res));
    // A flat list of name, value, name, value. With one replacement it holds four pointers and the
    // count passed on is 2. The pointers borrow from file and replacements_, so both must outlive
    // the call.
    std::vector<const char*> table;
    std::string file = FileName();
    table.push_back("MODULE");
    table.push_back(file.c_str());
    for (const auto& [name, value] : replacements_) {
        table.push_back(name.c_str());
        table.push_back(value.c_str());
    }
    return VortRunRegistrarScript(script.c_str(), reg, perUser_, table.data(), table.size() / 2);
}

namespace {

// An export of the OLE automation library, looked up by name at run time; null when it lacks it.
template <class F>
F AutomationExport(const char* name) {
    HMODULE lib = LoadLibraryA("oleaut32.dll");
    if (lib == nullptr) return nullptr;
    F f = reinterpret_cast<F>(GetProcAddress(lib, name));
    FreeLibrary(lib);  // a platform module stays
    return f;
}

}  // namespace

// Per user the type library goes through RegisterTypeLibForUser and UnRegisterTypeLibForUser of
// the OLE automation library; where it has none, the machine-wide functions are used.
HRESULT Module::RegisterTypeLibrary(bool reg) const {
    if (typeLib_ == nullptr) return S_OK;
    using RegisterForUser = HRESULT (*)(ITypeLib*, OLECHAR*, OLECHAR*);
    using UnregisterForUser = HRESULT (*)(REFGUID, WORD, WORD, LCID, SYSKIND);
    // Unregistering works from the library's identifiers alone, so the file does not have to be
    // found or loaded.
    if (!reg) {
        UnregisterForUser forUser = perUser_ ? AutomationExport<UnregisterForUser>("UnRegisterTypeLibForUser") : nullptr;
        return forUser != nullptr ? forUser(typeLib_->libid, typeLib_->major, typeLib_->minor, typeLib_->lcid, SYS_WIN32)
                                  : UnRegisterTypeLib(typeLib_->libid, typeLib_->major, typeLib_->minor, typeLib_->lcid,
                                                      SYS_WIN32);
    }
    std::string file = FileName();
    int n = MultiByteToWideChar(CP_ACP, 0, file.c_str(), -1, nullptr, 0);
    // n includes the terminator. If the conversion fails, the single zero unit still makes a valid
    // empty string.
    std::u16string wide(n > 0 ? static_cast<size_t>(n) : 1, u'\0');
    MultiByteToWideChar(CP_ACP, 0, file.c_str(), -1, wide.data(), n);
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLib(wide.c_str(), &lib);
    if (FAILED(hr)) return hr;
    RegisterForUser forUser = perUser_ ? AutomationExport<RegisterForUser>("RegisterTypeLibForUser") : nullptr;
    hr = forUser != nullptr ? forUser(lib, wide.data(), nullptr) : RegisterTypeLib(lib, wide.c_str(), nullptr);
    // LoadTypeLib handed over a reference, which is released whether or not the registration
    // worked.
    lib->Release();
    return hr;
}

// Runs the module's script, then each class's script and categories, then the type library. The
// first failure stops everything after it, and the steps already done stay in place until Install
// undoes them.
HRESULT Module::RegisterServer() {
    HRESULT hr = RunScript(moduleScript_, true);
    for (size_t i = 0; SUCCEEDED(hr) && i < classes_.size(); ++i) {
        const ClassEntry& e = classes_[i];
        hr = RunScript(e.registryResource, true);
        if (SUCCEEDED(hr) && !e.implementedCategories.empty()) {
            CoInitialize(nullptr);
            ICatRegister* cats = nullptr;
            hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                                  reinterpret_cast<void**>(&cats));
            if (SUCCEEDED(hr)) {
                // A copy, because the category manager takes a pointer to non-const identifiers
                // and the entry is const.
                std::vector<CATID> ids = e.implementedCategories;
                hr = cats->RegisterClassImplCategories(e.clsid, static_cast<ULONG>(ids.size()), ids.data());
                cats->Release();
            }
            CoUninitialize();
        }
    }
    if (SUCCEEDED(hr)) hr = RegisterTypeLibrary(true);
    return hr;
}

// Unlike RegisterServer this carries on after a failure, so one bad entry does not keep the rest
// registered. The first error is the one returned: if two class scripts fail, the second code is
// dropped. Failures to remove categories are not reported.
HRESULT Module::UnregisterServer() {
    HRESULT result = S_OK;
    for (const ClassEntry& e : classes_) {
        if (!e.implementedCategories.empty()) {
            CoInitialize(nullptr);
            ICatRegister* cats = nullptr;
            if (SUCCEEDED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_ICatRegister, reinterpret_cast<void**>(&cats)))) {
                std::vector<CATID> ids = e.implementedCategories;
                cats->UnRegisterClassImplCategories(e.clsid, static_cast<ULONG>(ids.size()), ids.data());
                cats->Release();
            }
            CoUninitialize();
        }
        HRESULT hr = RunScript(e.registryResource, false);
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    HRESULT hr = RegisterTypeLibrary(false);
    // A registry access error from the type library is left out of the result, so unregistering
    // can still return S_OK when that is the only trouble.
    if (FAILED(hr) && hr != TYPE_E_REGISTRYACCESS && SUCCEEDED(result)) result = hr;
    hr = RunScript(moduleScript_, false);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    return result;
}

HRESULT Module::Install(BOOL install, LPCWSTR cmdLine) {
    if (cmdLine != nullptr) {
        std::string cmd;
        // Other characters become '?' and are not cut to eight bits. Cutting would turn U+0175
        // into 0x75, which is 'u', and a different word could then pass for "user".
        for (int i = 0; cmdLine[i] != 0; ++i) cmd += static_cast<char>(cmdLine[i] < 0x80 ? cmdLine[i] : '?');
        // The whole command line must be this word, in any case. The flag has to be set before
        // either branch below, because RunScript and RegisterTypeLibrary read it.
        if (strcasecmp(cmd.c_str(), "user") == 0) perUser_ = true;
    }
    if (!install) return UnregisterServer();
    HRESULT hr = RegisterServer();
    // Removes whatever the failed registration had already written. The caller gets the
    // registration error, not the result of the cleanup.
    if (FAILED(hr)) UnregisterServer();
    return hr;
}

HRESULT STDMETHODCALLTYPE ObjectBase::Inner::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // In an aggregated object, IUnknown must lead to this inner object and its own count; that is
    // the pointer the outer object controls it by. Other interfaces come from FindInterface.
    if (IsEqualGUID(riid, IID_IUnknown) && owner->outer_ != nullptr) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    void* p = owner->FindInterface(riid);
    if (p == nullptr) return E_NOINTERFACE;
    *ppv = p;
    // The reference is added through the returned pointer, so it lands on the count that its later
    // Release will use. FindInterface must return the address of a COM interface, since the void
    // pointer is read directly as IUnknown.
    static_cast<IUnknown*>(p)->AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE ObjectBase::Inner::Release() {
    // The new count is copied to a local, so nothing of the object is read after the delete.
    ULONG r = --refs;
    if (r == 0) delete owner;
    return r;
}

// --- connection points ------------------------------------------------------------------------

ConnectionPoint::~ConnectionPoint() {
    // Each stored sink holds one reference from Advise; those never given back through Unadvise
    // are released here.
    for (auto& [cookie, sink] : sinks_) sink->Release();
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IConnectionPoint)) {
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::GetConnectionInterface(IID* pIID) {
    if (pIID == nullptr) return E_POINTER;
    *pIID = iid_;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
    if (ppCPC == nullptr) return E_POINTER;
    // The container pointer goes out with a reference of its own, which the caller must release.
    container_->AddRef();
    *ppCPC = container_;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
    if (pUnkSink == nullptr || pdwCookie == nullptr) return E_POINTER;
    *pdwCookie = 0;
    IDispatch* sink = nullptr;
    // The sink is asked for the event interface but kept as IDispatch, so that interface must
    // derive from IDispatch. The reference gained here is held until Unadvise or the destructor.
    if (FAILED(pUnkSink->QueryInterface(iid_, reinterpret_cast<void**>(&sink))) || sink == nullptr)
        return CONNECT_E_CANNOTCONNECT;
    *pdwCookie = next_++;
    sinks_[*pdwCookie] = sink;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::Unadvise(DWORD dwCookie) {
    auto it = sinks_.find(dwCookie);
    if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
    IDispatch* sink = it->second;
    // The entry goes before the release, because Release may run the sink's own code; if that
    // calls back in, the cookie is already unknown.
    sinks_.erase(it);
    sink->Release();
    return S_OK;
}

// Takes over the variants in args: they are cleared at the end, so the caller must not clear them
// too. The result is the number of sinks called, whatever their Invoke returned.
int ConnectionPoint::Fire(DISPID id, std::vector<VARIANT> args) {
    // DISPPARAMS lists arguments last to first, so {a, b} is passed as {b, a}. The reversed list
    // is a shallow copy that shares strings and pointers with args and must not be cleared as
    // well.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    // A sink may unadvise while it runs: call the ones advised when the event began.
    std::vector<IDispatch*> sinks;
    for (auto& [cookie, sink] : sinks_) {
        // This extra reference keeps a sink alive until its turn, even if an earlier one makes it
        // unadvise.
        sink->AddRef();
        sinks.push_back(sink);
    }
    for (IDispatch* sink : sinks) {
        sink->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        sink->Release();
    }
    for (VARIANT& v : args) VariantClear(&v);
    return static_cast<int>(sinks.size());
}

HRESULT STDMETHODCALLTYPE ConnectionPointContainerImpl::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    if (ppCP == nullptr) return E_POINTER;
    *ppCP = nullptr;
    for (ConnectionPoint* p : points_)
        if (IsEqualGUID(p->iid(), riid)) {
            // The point is handed out with a reference for the caller.
            p->AddRef();
            *ppCP = p;
            return S_OK;
        }
    return CONNECT_E_NOCONNECTION;
}

}  // namespace vort::com
