// Dispatch over the type tables, ITypeInfo and ITypeLib over them, and type-library loading and
// registration (HKCR\TypeLib\{libid}\<major.minor>\<lcid>\win32 and HKCR\Interface\{iid}).
#include "vort/com/TypeInfo.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "RuntimeInternal.h"
#include "vort/SystemModules.h"
#include "vort/com/UnknownImpl.h"

using vort::com::CoclassInfo;
using vort::com::InterfaceInfo;
using vort::com::MethodInfo;
using vort::com::TypeLibInfo;
using vort::comimpl::GuidText;

namespace {

// The conversion with length -1 counts the closing zero, which pop_back then removes. Null, or a
// text that cannot be converted, gives an empty string.
std::string NarrowName(LPCOLESTR s) {
    if (s == nullptr) return std::string();
    int n = WideCharToMultiByte(CP_ACP, 0, s, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, s, -1, out.data(), n, nullptr, nullptr);
    if (!out.empty()) out.pop_back();
    return out;
}

// Makes a new BSTR; whoever receives it frees it with SysFreeString.
BSTR Bstr(const std::string& s) { return vort::com::BstrFromAnsi(s.c_str()); }

// The member that a call with these flags means.
const MethodInfo* Choose(const InterfaceInfo& iface, DISPID id, WORD flags) {
    // A put flag outweighs the others: with it set, methods and getters are no longer considered,
    // and the two kinds of put stand in for each other.
    bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    for (const MethodInfo& m : iface.methods) {
        if (m.id != id) continue;
        if (put && (m.kind == INVOKE_PROPERTYPUT || m.kind == INVOKE_PROPERTYPUTREF)) return &m;
        // Automation callers often pass DISPATCH_METHOD and DISPATCH_PROPERTYGET together, since
        // their syntax cannot tell the two apart. Both tests run on each entry, so the first
        // fitting one in table order wins.
        if (!put && (flags & DISPATCH_METHOD) && m.kind == INVOKE_FUNC) return &m;
        if (!put && (flags & DISPATCH_PROPERTYGET) && m.kind == INVOKE_PROPERTYGET) return &m;
    }
    return nullptr;
}

// Follows one level of reference only; a null reference is returned as it stands.
const VARIANT& Deref(const VARIANT& v) {
    if (v.vt == (VT_VARIANT | VT_BYREF) && v.pvarVal != nullptr) return *v.pvarVal;
    return v;
}

}  // namespace

// Runs one call in steps: find the member, check the shape of the arguments, bring them into
// declared order and type, call the member's invoke function, then hand over the result. Until
// that call, a refusal leaves result untouched.
extern "C" HRESULT VortInvokeTable(const InterfaceInfo* iface, void* target, DISPID id, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, UINT* argErr) {
    if (iface == nullptr || target == nullptr) return E_UNEXPECTED;
    if (params == nullptr) return E_INVALIDARG;
    const MethodInfo* m = Choose(*iface, id, flags);
    if (m == nullptr) return DISP_E_MEMBERNOTFOUND;
    bool put = m->kind == INVOKE_PROPERTYPUT || m->kind == INVOKE_PROPERTYPUTREF;
    if (put && m->invoke == nullptr) return CTL_E_SETNOTSUPPORTED;  // a read-only property
    // A property put passes its new value as the one named argument DISPID_PROPERTYPUT. Other
    // named arguments are refused, as this table call has no lookup for them.
    if (params->cNamedArgs > 0) {
        if (!put || params->cNamedArgs != 1 || params->rgdispidNamedArgs == nullptr ||
            params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
            return DISP_E_NONAMEDARGS;
    }
    // The count must match exactly, so a caller cannot leave out trailing arguments.
    UINT in = m->InCount();
    if (params->cArgs != in) return DISP_E_BADPARAMCOUNT;
    if (in > 0 && params->rgvarg == nullptr) return E_INVALIDARG;
    // rgvarg holds the arguments last first; args takes them in declared order. A text given as
    // the text the member takes is lent, not copied: an [in] BSTR stays the caller's for the
    // call, and texts (a file's Base64 among them) can be hundreds of megabytes.
    std::vector<VARIANT> args(in);
    // A lent entry is a plain copy of the caller's VARIANT and shares its text, so clearing it
    // would free a string that the caller still owns.
    std::vector<bool> lent(in, false);
    // All entries are initialised before the first conversion, because clear() runs over the whole
    // array even when a conversion fails halfway.
    for (VARIANT& a : args) VariantInit(&a);
    auto clear = [&] {
        for (UINT i = 0; i < in; ++i)
            if (!lent[i]) VariantClear(&args[i]);
    };
    for (UINT i = 0; i < in; ++i) {
        // With three arguments, i = 0 reads rgvarg[2]. The types come from the first entries of
        // params, so a table must list the incoming parameters ahead of the others.
        const VARIANT& src = params->rgvarg[in - 1 - i];
        VARTYPE vt = m->params[i].vt;
        if (vt == VT_BSTR && src.vt == VT_BSTR) {
            args[i] = src;
            lent[i] = true;
            continue;
        }
        // A VT_VARIANT parameter takes the value as it is, through one reference; other types are
        // converted to what the table declares.
        HRESULT hr = vt == VT_VARIANT ? VariantCopy(&args[i], &Deref(src)) : VariantChangeType(&args[i], &src, 0, vt);
        if (FAILED(hr)) {
            clear();
            // The reported position is an index into rgvarg, so it is counted from the end: the
            // first of three declared arguments is 2.
            if (argErr != nullptr) *argErr = in - 1 - i;
            // Overflow keeps its own code; other conversion failures are reported as a type
            // mismatch.
            return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
        }
    }
    VARIANT ret;
    VariantInit(&ret);
    // A put has no value to return, so its invoke function gets a null result even if the caller
    // passed one.
    bool wantResult = result != nullptr && !put;
    HRESULT hr = m->invoke(target, args.data(), *m, wantResult ? &ret : nullptr);
    clear();
    if (wantResult) {
        // The old content of result is released here, so it must be a valid VARIANT on entry. ret
        // is then moved over by plain copy and must not be cleared again. This also happens when
        // the member failed.
        VariantClear(result);
        *result = ret;
    }
    return hr;
}

// The first name is a member and the rest are parameters of that member. Names compare without
// regard to case, and the first member of that name supplies both the id and the parameter list.
extern "C" HRESULT VortIdsOfNames(const InterfaceInfo* iface, LPOLESTR* names, UINT count, DISPID* ids) {
    if (iface == nullptr) return E_UNEXPECTED;
    if (count == 0) return S_OK;
    if (names == nullptr || ids == nullptr) return E_POINTER;
    // Fills in DISPID_UNKNOWN first, so that names left unresolved are marked whichever way the
    // function returns.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    std::string name = NarrowName(names[0]);
    const MethodInfo* found = nullptr;
    for (const MethodInfo& m : iface->methods)
        if (strcasecmp(m.name.c_str(), name.c_str()) == 0) {
            found = &m;
            break;
        }
    if (found == nullptr) return DISP_E_UNKNOWNNAME;
    ids[0] = found->id;
    HRESULT hr = S_OK;
    // A parameter's id is its position, starting at 0. An unknown one sets the error but does not
    // end the loop, so the caller still gets the ids of the others.
    for (UINT i = 1; i < count; ++i) {
        std::string param = NarrowName(names[i]);
        for (size_t p = 0; p < found->params.size(); ++p)
            if (!found->params[p].name.empty() && strcasecmp(found->params[p].name.c_str(), param.c_str()) == 0)
                ids[i] = static_cast<DISPID>(p);
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

namespace {

// Declared early because the two classes refer to each other; the TableTypeInfo methods that need
// the full type are defined after it.
class TableTypeLib;

// ITypeInfo over one interface or coclass of a table.
class TableTypeInfo final : public vort::com::UnknownImpl<ITypeInfo> {
public:
    // Exactly one of iface and coclass is given, and the methods tell the two cases apart by which
    // is null. owner is counted and keeps the table alive.
    TableTypeInfo(const TypeLibInfo* lib, const InterfaceInfo* iface, const CoclassInfo* coclass, IUnknown* owner,
                  TableTypeLib* typeLib)
        : UnknownImpl(IID_ITypeInfo), lib_(lib), iface_(iface), coclass_(coclass), owner_(owner), typeLib_(typeLib) {
        if (owner_ != nullptr) owner_->AddRef();
    }
    ~TableTypeInfo() override {
        if (owner_ != nullptr) owner_->Release();
    }

    // The structure is allocated for the caller, who gives it back through ReleaseTypeAttr.
    HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** out) override {
        if (out == nullptr) return E_INVALIDARG;
        auto* a = new TYPEATTR{};
        a->lcid = lib_->lcid;
        a->wMajorVerNum = lib_->major;
        a->wMinorVerNum = lib_->minor;
        if (iface_ != nullptr) {
            a->guid = iface_->iid;
            a->typekind = TKIND_DISPATCH;
            a->cFuncs = static_cast<WORD>(iface_->methods.size());
            a->wTypeFlags = static_cast<WORD>(TYPEFLAG_FDISPATCHABLE | (iface_->dual ? TYPEFLAG_FDUAL : 0));
        } else {
            a->guid = coclass_->clsid;
            a->typekind = TKIND_COCLASS;
            a->cImplTypes = static_cast<WORD>(ImplTypes().size());
        }
        *out = a;
        return S_OK;
    }
    void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* a) override { delete a; }

    // Describes the table entry at index; a coclass has no members, so each index is refused
    // there. The description is freed by ReleaseFuncDesc.
    HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** out) override {
        if (out == nullptr) return E_INVALIDARG;
        *out = nullptr;
        if (iface_ == nullptr || index >= iface_->methods.size()) return TYPE_E_ELEMENTNOTFOUND;
        const MethodInfo& m = iface_->methods[index];
        auto* f = new FUNCDESC{};
        f->memid = m.id;
        f->funckind = FUNC_DISPATCH;
        f->invkind = m.kind;
        f->cParams = static_cast<SHORT>(m.params.size());
        // One extra element keeps the array from having length zero for a member without
        // parameters.
        f->lprgelemdescParam = new ELEMDESC[m.params.size() + 1];
        for (size_t i = 0; i < m.params.size(); ++i)
            f->lprgelemdescParam[i] = ELEMDESC{TYPEDESC{m.params[i].vt}, PARAMDESC{m.params[i].flags}};
        // Members of a dual interface report HRESULT as their return type and others report void;
        // a returned value is described by the parameter flagged PARAMFLAG_FRETVAL.
        f->elemdescFunc = ELEMDESC{TYPEDESC{iface_->dual ? static_cast<VARTYPE>(VT_HRESULT) : static_cast<VARTYPE>(VT_VOID)},
                                   PARAMDESC{0}};
        *out = f;
        return S_OK;
    }
    void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* f) override {
        if (f == nullptr) return;
        // The parameter array is a separate allocation and has to go before the description that
        // points to it.
        delete[] f->lprgelemdescParam;
        delete f;
    }

    HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* names, UINT max, UINT* got) override {
        if (names == nullptr || got == nullptr) return E_INVALIDARG;
        *got = 0;
        const MethodInfo* m = FindMember(memid);
        if (m == nullptr) return TYPE_E_ELEMENTNOTFOUND;
        // The member's own name comes first, then its parameters in order, without the return
        // value. When max is smaller than the list, the rest is dropped without an error and *got
        // tells how many were written.
        std::vector<std::string> list{m->name};
        for (const auto& p : m->params)
            if (!(p.flags & PARAMFLAG_FRETVAL)) list.push_back(p.name);
        for (UINT i = 0; i < list.size() && i < max; ++i) names[(*got)++] = Bstr(list[i]);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override {
        if (ref == nullptr) return E_INVALIDARG;
        std::vector<std::pair<IID, INT>> impl = ImplTypes();
        if (index >= impl.size()) return TYPE_E_ELEMENTNOTFOUND;
        // The reference handed out is the interface's index in the table, which GetRefTypeInfo
        // takes back. An interface that the coclass names but the table lacks is reported as not
        // found.
        for (size_t i = 0; i < lib_->interfaces.size(); ++i)
            if (IsEqualGUID(lib_->interfaces[i].iid, impl[index].first)) {
                *ref = static_cast<HREFTYPE>(i);
                return S_OK;
            }
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* flags) override {
        if (flags == nullptr) return E_INVALIDARG;
        std::vector<std::pair<IID, INT>> impl = ImplTypes();
        if (index >= impl.size()) return TYPE_E_ELEMENTNOTFOUND;
        *flags = impl[index].second;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE ref, ITypeInfo** out);

    HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
        if (iface_ == nullptr) return DISP_E_UNKNOWNNAME;
        return VortIdsOfNames(iface_, names, count, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(PVOID instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO*, UINT* argErr) override {
        if (iface_ == nullptr) return DISP_E_MEMBERNOTFOUND;
        return VortInvokeTable(iface_, instance, memid, flags, params, result, argErr);
    }
    HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* context,
                                               BSTR* helpFile) override {
        std::string text;
        // -1 asks for the type itself rather than for one of its members.
        if (memid == -1) {
            text = iface_ != nullptr ? iface_->name : coclass_->name;
        } else {
            const MethodInfo* m = FindMember(memid);
            if (m == nullptr) return TYPE_E_ELEMENTNOTFOUND;
            text = m->name;
        }
        if (name != nullptr) *name = Bstr(text);
        if (doc != nullptr) *doc = nullptr;
        if (context != nullptr) *context = 0;
        if (helpFile != nullptr) *helpFile = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** out, UINT* index);

private:
    // Returns the first entry with this id, so a getter and a setter that share an id are both
    // represented by whichever the table lists first.
    const MethodInfo* FindMember(MEMBERID id) const {
        if (iface_ == nullptr) return nullptr;
        for (const MethodInfo& m : iface_->methods)
            if (m.id == id) return &m;
        return nullptr;
    }
    std::vector<std::pair<IID, INT>> ImplTypes() const {
        std::vector<std::pair<IID, INT>> out;
        if (coclass_ == nullptr) return out;
        // Index 0 is the default interface. The event interface follows at index 1, flagged as a
        // source, only when the coclass has one; GUID_NULL stands for none.
        out.push_back({coclass_->defaultInterface, IMPLTYPEFLAG_FDEFAULT});
        if (!IsEqualGUID(coclass_->eventInterface, GUID_NULL))
            out.push_back({coclass_->eventInterface, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE});
        return out;
    }

    const TypeLibInfo* lib_;
    const InterfaceInfo* iface_;
    const CoclassInfo* coclass_;
    // A counted reference: the table may live in a module that stays loaded only through this
    // object.
    IUnknown* owner_;
    // Not counted. Where it is set, owner_ is the same object and holds the reference. It is null
    // for a type info made by VortCreateTypeInfo.
    TableTypeLib* typeLib_;
};

// ITypeLib over a module's table; the module stays loaded while the library lives.
class TableTypeLib final : public vort::com::UnknownImpl<ITypeLib> {
public:
    // module: released when the library goes; owner: an object kept alive instead (the table
    // then lives in the owner's module).
    TableTypeLib(const TypeLibInfo* lib, HMODULE module, IUnknown* owner = nullptr)
        : UnknownImpl(IID_ITypeLib), lib_(lib), module_(module), owner_(owner) {
        if (owner_ != nullptr) owner_->AddRef();
    }
    ~TableTypeLib() override {
        if (owner_ != nullptr) owner_->Release();
        // lib_ may point into this module, so the table must not be used after this. Type infos
        // made by this library hold a reference to it, which delays the unload until they are
        // gone.
        if (module_ != nullptr) FreeLibrary(module_);
    }

    // Interfaces and coclasses share one run of indexes, interfaces first: with three interfaces
    // and two coclasses, index 3 is the first coclass.
    UINT STDMETHODCALLTYPE GetTypeInfoCount() override {
        return static_cast<UINT>(lib_->interfaces.size() + lib_->coclasses.size());
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** out) override {
        if (out == nullptr) return E_INVALIDARG;
        *out = nullptr;
        // The new type info gets this library both as its owner and as its type library, so it
        // keeps the library and the module alive.
        if (index < lib_->interfaces.size()) {
            *out = new TableTypeInfo(lib_, &lib_->interfaces[index], nullptr, this, this);
        } else if (index < GetTypeInfoCount()) {
            *out = new TableTypeInfo(lib_, nullptr, &lib_->coclasses[index - lib_->interfaces.size()], this, this);
        } else {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* kind) override {
        if (kind == nullptr) return E_INVALIDARG;
        if (index >= GetTypeInfoCount()) return TYPE_E_ELEMENTNOTFOUND;
        *kind = index < lib_->interfaces.size() ? TKIND_DISPATCH : TKIND_COCLASS;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** out) override {
        if (out == nullptr) return E_INVALIDARG;
        *out = nullptr;
        for (UINT i = 0; i < lib_->interfaces.size(); ++i)
            if (IsEqualGUID(lib_->interfaces[i].iid, guid)) return GetTypeInfo(i, out);
        for (UINT i = 0; i < lib_->coclasses.size(); ++i)
            if (IsEqualGUID(lib_->coclasses[i].clsid, guid))
                return GetTypeInfo(static_cast<UINT>(lib_->interfaces.size()) + i, out);
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** out) override {
        if (out == nullptr) return E_INVALIDARG;
        *out = new TLIBATTR{lib_->libid, lib_->lcid, SYS_WIN32, lib_->major, lib_->minor, 0};
        return S_OK;
    }
    void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* a) override { delete a; }
    HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* context, BSTR* helpFile) override {
        std::string text;
        // -1 means the library itself. The tests for a negative index come before the unsigned
        // casts, which would turn it into a huge number.
        if (index == -1) text = lib_->name;
        else if (index >= 0 && static_cast<UINT>(index) < lib_->interfaces.size()) text = lib_->interfaces[index].name;
        else if (index >= 0 && static_cast<UINT>(index) < GetTypeInfoCount())
            text = lib_->coclasses[index - lib_->interfaces.size()].name;
        else return TYPE_E_ELEMENTNOTFOUND;
        if (name != nullptr) *name = Bstr(text);
        if (doc != nullptr) *doc = nullptr;
        if (context != nullptr) *context = 0;
        if (helpFile != nullptr) *helpFile = nullptr;
        return S_OK;
    }

    // Gives Unregister direct access to the table. The pointer is valid only while the library
    // object lives.
    const TypeLibInfo* info() const { return lib_; }

private:
    const TypeLibInfo* lib_;
    HMODULE module_;
    IUnknown* owner_;
};

HRESULT TableTypeInfo::GetRefTypeInfo(HREFTYPE ref, ITypeInfo** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    // ref is an index into the interfaces, as given out by GetRefTypeOfImplType; coclasses cannot
    // be reached this way.
    if (ref >= lib_->interfaces.size()) return TYPE_E_ELEMENTNOTFOUND;
    *out = new TableTypeInfo(lib_, &lib_->interfaces[ref], nullptr, typeLib_ != nullptr ? typeLib_ : owner_, typeLib_);
    return S_OK;
}

HRESULT TableTypeInfo::GetContainingTypeLib(ITypeLib** out, UINT* index) {
    if (out == nullptr) return E_INVALIDARG;
    // A type info that came from a library returns that library with a new reference. One made
    // without a library wraps the same table in a new one, with no module to free and the owner
    // held instead.
    if (typeLib_ != nullptr) {
        typeLib_->AddRef();
        *out = typeLib_;
    } else {
        *out = new TableTypeLib(lib_, nullptr, owner_);
    }
    if (index != nullptr) {
        *index = 0;
        // The position is found by comparing addresses, which works because iface_ and coclass_
        // point into the table's own lists. Without a match the index stays 0.
        for (UINT i = 0; i < lib_->interfaces.size(); ++i)
            if (iface_ == &lib_->interfaces[i]) *index = i;
        for (UINT i = 0; i < lib_->coclasses.size(); ++i)
            if (coclass_ == &lib_->coclasses[i]) *index = static_cast<UINT>(lib_->interfaces.size()) + i;
    }
    return S_OK;
}

// The registry key holds the version in hexadecimal, so version 1.10 becomes "1.a". Writing,
// removing and loading all use this function and so agree on the key.
std::string Version(WORD major, WORD minor) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x.%x", major, minor);
    return buf;
}

std::string Hex(DWORD v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

// Written as an interface's ProxyStubClsid32: the first for dual interfaces, the second for the
// rest.
const char* kDualProxy = "{00020424-0000-0000-C000-000000000046}";
const char* kDispatchProxy = "{00020420-0000-0000-C000-000000000046}";

HRESULT Status(LSTATUS st) { return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(st); }

// The classes root that type libraries are registered under.
HKEY ClassesRoot(bool perUser, HKEY* opened) {
    *opened = nullptr;
    // Names the machine or the user hive outright instead of HKEY_CLASSES_ROOT, so the caller
    // decides where the entries go. The handle returned is also stored in *opened, and the caller
    // closes it.
    HKEY root = perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    if (RegCreateKeyExA(root, perUser ? "Software\\Classes" : "SOFTWARE\\Classes", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        opened, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return *opened;
}

// Writes the library's own keys first and then one Interface key for each interface it describes.
// st runs through all the writes: after the first failure nothing more is written, but what is
// already there stays.
HRESULT Register(ITypeLib* typeLib, LPCOLESTR fullPath, LPCOLESTR helpDir, bool perUser) {
    if (typeLib == nullptr || fullPath == nullptr) return E_INVALIDARG;
    TLIBATTR* attr = nullptr;
    if (HRESULT hr = typeLib->GetLibAttr(&attr); FAILED(hr)) return hr;
    // The attributes are copied, so the library's structure can be given back at once and the
    // early returns below need not release it.
    TLIBATTR a = *attr;
    typeLib->ReleaseTLibAttr(attr);
    BSTR name = nullptr;
    typeLib->GetDocumentation(-1, &name, nullptr, nullptr, nullptr);
    std::string libName = vort::com::AnsiFromBstr(name);
    SysFreeString(name);
    std::string path = NarrowName(fullPath);
    // Without a help directory the library's own directory is used, with its slash: "/opt/a/x.so"
    // gives "/opt/a/". A path without a slash gives an empty text, as npos + 1 is 0.
    std::string help = helpDir != nullptr ? NarrowName(helpDir) : path.substr(0, path.find_last_of('/') + 1);
    HKEY opened = nullptr;
    HKEY root = ClassesRoot(perUser, &opened);
    if (root == nullptr) return TYPE_E_REGISTRYACCESS;
    std::string base = "TypeLib\\" + GuidText(a.guid) + "\\" + Version(a.wMajorVerNum, a.wMinorVerNum);
    LSTATUS st = vort::comimpl::WriteText(root, base, nullptr, libName.c_str());
    if (st == ERROR_SUCCESS) st = vort::comimpl::WriteText(root, base + "\\FLAGS", nullptr, "0");
    if (st == ERROR_SUCCESS) st = vort::comimpl::WriteText(root, base + "\\HELPDIR", nullptr, help.c_str());
    if (st == ERROR_SUCCESS) st = vort::comimpl::WriteText(root, base + "\\" + Hex(a.lcid) + "\\win32", nullptr, path.c_str());
    for (UINT i = 0; st == ERROR_SUCCESS && i < typeLib->GetTypeInfoCount(); ++i) {
        ITypeInfo* info = nullptr;
        if (FAILED(typeLib->GetTypeInfo(i, &info))) continue;
        TYPEATTR* ta = nullptr;
        if (SUCCEEDED(info->GetTypeAttr(&ta))) {
            // Coclasses are passed over here; only interfaces get a key.
            if (ta->typekind == TKIND_DISPATCH || ta->typekind == TKIND_INTERFACE) {
                BSTR iname = nullptr;
                info->GetDocumentation(-1, &iname, nullptr, nullptr, nullptr);
                std::string key = "Interface\\" + GuidText(ta->guid);
                std::string text = vort::com::AnsiFromBstr(iname);
                SysFreeString(iname);
                const char* proxy = (ta->wTypeFlags & TYPEFLAG_FDUAL) ? kDualProxy : kDispatchProxy;
                st = vort::comimpl::WriteText(root, key, nullptr, text.c_str());
                if (st == ERROR_SUCCESS) st = vort::comimpl::WriteText(root, key + "\\ProxyStubClsid32", nullptr, proxy);
                // This link back to the library is what Unregister later compares before it
                // removes the interface.
                if (st == ERROR_SUCCESS) st = vort::comimpl::WriteText(root, key + "\\TypeLib", nullptr, GuidText(a.guid).c_str());
                if (st == ERROR_SUCCESS)
                    st = vort::comimpl::WriteText(root, key + "\\TypeLib", "Version",
                                                  Version(a.wMajorVerNum, a.wMinorVerNum).c_str());
            }
            info->ReleaseTypeAttr(ta);
        }
        info->Release();
    }
    RegCloseKey(opened);
    return Status(st);
}

// Works in reverse: reads the registered path, loads the library to learn its interfaces, removes
// their keys and then those of the library version.
HRESULT Unregister(REFGUID libId, WORD major, WORD minor, LCID lcid, bool perUser) {
    HKEY opened = nullptr;
    HKEY root = ClassesRoot(perUser, &opened);
    if (root == nullptr) return TYPE_E_REGISTRYACCESS;
    std::string libKey = "TypeLib\\" + GuidText(libId);
    std::string base = libKey + "\\" + Version(major, minor);
    std::string path;
    // The path must be registered for exactly this locale. Otherwise the call fails before
    // anything is removed.
    if (!vort::comimpl::ReadText(root, base + "\\" + Hex(lcid) + "\\win32", nullptr, &path)) {
        RegCloseKey(opened);
        return TYPE_E_REGISTRYACCESS;
    }
    // The interfaces that the library describes go with it.
    ITypeLib* typeLib = nullptr;
    std::u16string wide(path.begin(), path.end());
    // The count includes the closing zero, so wide.c_str() gives the full path; when the
    // conversion fails, a single zero unit remains.
    int n = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    wide.assign(n > 0 ? static_cast<size_t>(n) : 1, u'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), n);
    // REGKIND_NONE keeps the load from writing the registration back. If the file cannot be
    // loaded, the interface keys stay behind, but the library's own keys are still removed below.
    if (SUCCEEDED(LoadTypeLibEx(wide.c_str(), REGKIND_NONE, &typeLib))) {
        // The cast relies on LoadTypeLibEx creating TableTypeLib objects and nothing else.
        const TypeLibInfo* info = static_cast<TableTypeLib*>(typeLib)->info();
        for (const InterfaceInfo& i : info->interfaces) {
            std::string owner;
            std::string key = "Interface\\" + GuidText(i.iid);
            // An interface key goes only if it still names this library; one that another library
            // has since registered as its own is kept.
            if (vort::comimpl::ReadText(root, key + "\\TypeLib", nullptr, &owner) && owner == GuidText(libId))
                RegDeleteTreeA(root, key.c_str());
        }
        // Released only after the loop, since the table that info points to lives in the module
        // this may unload.
        typeLib->Release();
    }
    // Removes the whole version, including entries for other locales. The library's key goes too
    // once no other version is left under it.
    RegDeleteTreeA(root, base.c_str());
    HKEY k = nullptr;
    if (RegOpenKeyExA(root, libKey.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
        DWORD subkeys = 0;
        RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
        RegCloseKey(k);
        if (subkeys == 0) RegDeleteTreeA(root, libKey.c_str());
    }
    RegCloseKey(opened);
    return S_OK;
}

}  // namespace

extern "C" {

// Makes a type info straight from a table without a library object. owner should be an object that
// keeps the table's module loaded; with a null owner the caller has to see to that.
HRESULT VortCreateTypeInfo(const TypeLibInfo* lib, const InterfaceInfo* iface, IUnknown* owner, ITypeInfo** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (lib == nullptr || iface == nullptr) return E_INVALIDARG;
    *out = new TableTypeInfo(lib, iface, nullptr, owner, nullptr);
    return S_OK;
}

HRESULT LoadTypeLibEx(LPCOLESTR szFile, int regkind, ITypeLib** pptlib) {
    if (pptlib == nullptr) return E_POINTER;
    *pptlib = nullptr;
    if (szFile == nullptr) return E_INVALIDARG;
    std::string path = NarrowName(szFile);
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) return TYPE_E_CANTLOADLIBRARY;
    HRSRC res = FindResourceA(module, MAKEINTRESOURCEA(1), "TYPELIB");
    // The resource is used as a TypeLibInfo in memory, not parsed, so its size must match the
    // structure exactly. A resource of a different size is refused and the module is let go.
    if (res == nullptr || SizeofResource(module, res) != sizeof(TypeLibInfo)) {
        FreeLibrary(module);
        return TYPE_E_CANTLOADLIBRARY;
    }
    auto* info = static_cast<const TypeLibInfo*>(LockResource(LoadResource(module, res)));
    // From here the library object owns the module, so the failure path below releases lib and
    // does not call FreeLibrary itself.
    auto* lib = new TableTypeLib(info, module);
    // Only REGKIND_REGISTER writes to the registry; other kinds just load. If registration fails,
    // *pptlib stays null.
    if (regkind == REGKIND_REGISTER) {
        if (HRESULT hr = RegisterTypeLib(lib, szFile, nullptr); FAILED(hr)) {
            lib->Release();
            return hr;
        }
    }
    *pptlib = lib;
    return S_OK;
}

HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) { return LoadTypeLibEx(szFile, REGKIND_NONE, pptlib); }

HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
    if (pptlib == nullptr) return E_POINTER;
    *pptlib = nullptr;
    std::string base = "TypeLib\\" + GuidText(rguid) + "\\" + Version(wVerMajor, wVerMinor) + "\\";
    std::string path;
    // The version must match exactly, while the locale may fall back: the requested one is tried
    // first, then the neutral entry "0".
    if (!vort::comimpl::ReadText(HKEY_CLASSES_ROOT, base + Hex(lcid) + "\\win32", nullptr, &path) &&
        !vort::comimpl::ReadText(HKEY_CLASSES_ROOT, base + "0\\win32", nullptr, &path))
        return TYPE_E_LIBNOTREGISTERED;
    int n = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::u16string wide(n > 0 ? static_cast<size_t>(n) : 1, u'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), n);
    return LoadTypeLib(wide.c_str(), pptlib);
}

// Registers for the whole machine; RegisterTypeLibForUser differs only in using the current user's
// hive.
HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
    return Register(ptlib, szFullPath, szHelpDir, false);
}

HRESULT RegisterTypeLibForUser(ITypeLib* ptlib, OLECHAR* szFullPath, OLECHAR* szHelpDir) {
    return Register(ptlib, szFullPath, szHelpDir, true);
}

// The system kind is ignored: both registering and removing work on the "win32" entry.
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND) {
    return Unregister(libID, wVerMajor, wVerMinor, lcid, false);
}

HRESULT UnRegisterTypeLibForUser(REFGUID libID, WORD wMajorVerNum, WORD wMinorVerNum, LCID lcid, SYSKIND) {
    return Unregister(libID, wMajorVerNum, wMinorVerNum, lcid, true);
}

}  // extern "C"

namespace {

// The OLE automation library's type-library registration, offered by name as "oleaut32" so that a
// server finds the per-user functions at run time, as on systems where they may be missing.
const bool g_oleaut32 = [] {
    // Runs while the globals are initialised, so a lookup by name works afterwards without a setup
    // call. FARPROC drops the signature, and the caller must cast back to the right one.
    vort::RegisterSystemExport("oleaut32", "RegisterTypeLib", reinterpret_cast<FARPROC>(&RegisterTypeLib));
    vort::RegisterSystemExport("oleaut32", "UnRegisterTypeLib", reinterpret_cast<FARPROC>(&UnRegisterTypeLib));
    vort::RegisterSystemExport("oleaut32", "RegisterTypeLibForUser", reinterpret_cast<FARPROC>(&RegisterTypeLibForUser));
    vort::RegisterSystemExport("oleaut32", "UnRegisterTypeLibForUser",
                               reinterpret_cast<FARPROC>(&UnRegisterTypeLibForUser));
    return true;
}();

}  // namespace
