// Type information as a C++ table per control: the library (LIBID, version), its interfaces with
// their methods (names, DISPIDs, invoke kinds, parameter types, the [out,retval] parameter) and
// its coclasses. The table is the module's resource TYPELIB 1 (the resource's data is the
// TypeLibInfo itself) and the single source of dispatch by name: each method entry carries an
// invoker made from the C++ member function, so IDispatch::Invoke, ITypeInfo::Invoke and the
// vtable call run the same code.
//
// Dual interfaces bind HRESULT-returning members (Func, PropGet, PropPut); the dispatch-map form
// of MFC-style controls binds members that return their value (DispFunc, DispGet, DispSet).
// Parameter types follow from the C++ types; a type that two declared types share (VARIANT_BOOL
// and SHORT, BOOL and INT) takes its declared type from the parameter list.
#pragma once

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vort/com/Com.h"

namespace vort::com {

struct MethodInfo;

// Calls the member on target with arguments already coerced to the declared types (in declared
// order, the [out,retval] parameter left out); ret receives the result when not null.
using Invoker = HRESULT (*)(void* target, VARIANT* args, const MethodInfo& method, VARIANT* ret);

struct ParamInfo {
    std::string name;
    VARTYPE vt = VT_EMPTY;
    USHORT flags = PARAMFLAG_FIN;
};

struct MethodInfo {
    std::string name;
    DISPID id = 0;
    INVOKEKIND kind = INVOKE_FUNC;
    std::vector<ParamInfo> params;  // the [out,retval] one last, flagged PARAMFLAG_FRETVAL
    Invoker invoke = nullptr;

    UINT InCount() const {
        UINT n = 0;
        for (const ParamInfo& p : params) n += (p.flags & PARAMFLAG_FRETVAL) ? 0 : 1;
        return n;
    }
};

struct InterfaceInfo {
    std::string name;
    IID iid{};
    bool dual = true;  // false: a dispatch-map interface with no vtable of its own
    std::vector<MethodInfo> methods;
};

struct CoclassInfo {
    std::string name;
    CLSID clsid{};
    IID defaultInterface{};
    IID eventInterface{};  // GUID_NULL: the class fires no events
};

struct TypeLibInfo {
    std::string name;
    GUID libid{};
    WORD major = 1;
    WORD minor = 0;
    LCID lcid = 0;
    std::vector<InterfaceInfo> interfaces;
    std::vector<CoclassInfo> coclasses;

    const InterfaceInfo* FindInterface(REFIID iid) const {
        for (const InterfaceInfo& i : interfaces)
            if (IsEqualGUID(i.iid, iid)) return &i;
        return nullptr;
    }
};

// A parameter as the table declares it: its name and, where the C++ type does not tell, its type.
struct ParamSpec {
    const char* name = "";
    VARTYPE vt = VT_EMPTY;
};

}  // namespace vort::com

extern "C" {
// Dispatch over a table (the runtime's one implementation): reversed DISPPARAMS, DISPID_PROPERTYPUT,
// coercion to the declared types, DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH and DISP_E_OVERFLOW with
// the argument's index in rgvarg, DISP_E_MEMBERNOTFOUND; the member's HRESULT (S_FALSE too) comes back
// unchanged.
HRESULT VortInvokeTable(const vort::com::InterfaceInfo* iface, void* target, DISPID id, WORD flags,
                        DISPPARAMS* params, VARIANT* result, UINT* argErr);
// Names to DISPIDs without regard to case: the member first, then its parameters; DISP_E_UNKNOWNNAME
// with DISPID_UNKNOWN for each name not found.
HRESULT VortIdsOfNames(const vort::com::InterfaceInfo* iface, LPOLESTR* names, UINT count, DISPID* ids);
// An ITypeInfo over one interface of a table; owner (may be null) is held while it lives.
HRESULT VortCreateTypeInfo(const vort::com::TypeLibInfo* lib, const vort::com::InterfaceInfo* iface, IUnknown* owner,
                           ITypeInfo** out);
}

namespace vort::com {

namespace bind {

template <class T>
struct Arg;  // an [in] parameter type

template <class T, VARTYPE V, T VARIANT::*Member>
struct PlainArg {
    static constexpr VARTYPE vt = V;
    struct Holder {};
    static T Get(VARIANT& v, VARTYPE, Holder&) { return v.*Member; }
};
template <> struct Arg<SHORT> : PlainArg<SHORT, VT_I2, &VARIANT::iVal> {};
template <> struct Arg<USHORT> : PlainArg<USHORT, VT_UI2, &VARIANT::uiVal> {};
template <> struct Arg<BYTE> : PlainArg<BYTE, VT_UI1, &VARIANT::bVal> {};
template <> struct Arg<ULONG> : PlainArg<ULONG, VT_UI4, &VARIANT::ulVal> {};  // also UINT
// Also DATE (days since 1899-12-30): the table declares VT_DATE for it, and the value arrives
// coerced to that type (a DATE and a double share their storage).
template <> struct Arg<double> : PlainArg<double, VT_R8, &VARIANT::dblVal> {};
template <> struct Arg<BSTR> : PlainArg<BSTR, VT_BSTR, &VARIANT::bstrVal> {};
template <> struct Arg<IDispatch*> : PlainArg<IDispatch*, VT_DISPATCH, &VARIANT::pdispVal> {};
template <> struct Arg<IUnknown*> : PlainArg<IUnknown*, VT_UNKNOWN, &VARIANT::punkVal> {};
template <> struct Arg<SAFEARRAY*> : PlainArg<SAFEARRAY*, static_cast<VARTYPE>(VT_ARRAY | VT_UI1), &VARIANT::parray> {};
template <>
struct Arg<long> {
    static constexpr VARTYPE vt = VT_I4;
    struct Holder {};
    static long Get(VARIANT& v, VARTYPE, Holder&) { return v.lVal; }
};
template <>
struct Arg<LONG> {  // also INT and BOOL: a declared VT_BOOL is read as true or false
    static constexpr VARTYPE vt = VT_I4;
    struct Holder {};
    static LONG Get(VARIANT& v, VARTYPE declared, Holder&) { return declared == VT_BOOL ? (v.boolVal != 0) : v.lVal; }
};
template <>
struct Arg<VARIANT> {
    static constexpr VARTYPE vt = VT_VARIANT;
    struct Holder {};
    static VARIANT Get(VARIANT& v, VARTYPE, Holder&) { return v; }
};
template <>
struct Arg<LPCSTR> {  // text in the system code page, as the ANSI build of a control takes it
    static constexpr VARTYPE vt = VT_BSTR;
    struct Holder {
        std::string text;
    };
    static LPCSTR Get(VARIANT& v, VARTYPE, Holder& h);
};

template <class T>
struct Out;  // an [out,retval] or returned type

template <class T, VARTYPE V, T VARIANT::*Member>
struct PlainOut {
    static constexpr VARTYPE vt = V;
    static void Init(T& t) { t = T(); }
    static void Put(T& t, VARIANT* out, VARTYPE declared) {
        out->vt = declared;
        out->*Member = t;
    }
    static void Drop(T&) {}
};
template <> struct Out<SHORT> : PlainOut<SHORT, VT_I2, &VARIANT::iVal> {};
template <> struct Out<USHORT> : PlainOut<USHORT, VT_UI2, &VARIANT::uiVal> {};
template <> struct Out<BYTE> : PlainOut<BYTE, VT_UI1, &VARIANT::bVal> {};
template <> struct Out<ULONG> : PlainOut<ULONG, VT_UI4, &VARIANT::ulVal> {};  // also UINT
template <> struct Out<double> : PlainOut<double, VT_R8, &VARIANT::dblVal> {};  // also DATE, declared VT_DATE
template <>
struct Out<long> {
    static constexpr VARTYPE vt = VT_I4;
    static void Init(long& t) { t = 0; }
    static void Put(long& t, VARIANT* out, VARTYPE declared) {
        out->vt = declared;
        out->lVal = static_cast<LONG>(t);
    }
    static void Drop(long&) {}
};
template <>
struct Out<LONG> {  // also INT and BOOL
    static constexpr VARTYPE vt = VT_I4;
    static void Init(LONG& t) { t = 0; }
    static void Put(LONG& t, VARIANT* out, VARTYPE declared) {
        out->vt = declared;
        if (declared == VT_BOOL) out->boolVal = t ? VARIANT_TRUE : VARIANT_FALSE;
        else out->lVal = t;
    }
    static void Drop(LONG&) {}
};
template <class T, VARTYPE V, T VARIANT::*Member>
struct OwnedOut {
    static constexpr VARTYPE vt = V;
    static void Init(T& t) { t = nullptr; }
    static void Put(T& t, VARIANT* out, VARTYPE declared) {
        out->vt = declared;
        out->*Member = t;
        t = nullptr;
    }
    static void Drop(T& t);
};
template <> struct Out<BSTR> : OwnedOut<BSTR, VT_BSTR, &VARIANT::bstrVal> {};
template <> struct Out<IDispatch*> : OwnedOut<IDispatch*, VT_DISPATCH, &VARIANT::pdispVal> {};
template <> struct Out<IUnknown*> : OwnedOut<IUnknown*, VT_UNKNOWN, &VARIANT::punkVal> {};
template <> struct Out<SAFEARRAY*> : OwnedOut<SAFEARRAY*, static_cast<VARTYPE>(VT_ARRAY | VT_UI1), &VARIANT::parray> {};
template <>
inline void OwnedOut<BSTR, VT_BSTR, &VARIANT::bstrVal>::Drop(BSTR& t) {
    SysFreeString(t);
}
template <>
inline void OwnedOut<IDispatch*, VT_DISPATCH, &VARIANT::pdispVal>::Drop(IDispatch*& t) {
    if (t != nullptr) t->Release();
}
template <>
inline void OwnedOut<IUnknown*, VT_UNKNOWN, &VARIANT::punkVal>::Drop(IUnknown*& t) {
    if (t != nullptr) t->Release();
}
template <>
inline void OwnedOut<SAFEARRAY*, static_cast<VARTYPE>(VT_ARRAY | VT_UI1), &VARIANT::parray>::Drop(SAFEARRAY*& t) {
    if (t != nullptr) SafeArrayDestroy(t);
}
template <>
struct Out<VARIANT> {
    static constexpr VARTYPE vt = VT_VARIANT;
    static void Init(VARIANT& t) { VariantInit(&t); }
    static void Put(VARIANT& t, VARIANT* out, VARTYPE) {
        *out = t;
        VariantInit(&t);
    }
    static void Drop(VARIANT& t) { VariantClear(&t); }
};

template <class T, class = void>
struct IsOut : std::false_type {};
template <class T>
struct IsOut<T*, std::void_t<decltype(Out<T>::vt)>> : std::true_type {};

template <class F>
struct Sig;
template <class C, class R, class... A>
struct Sig<R (C::*)(A...)> {
    using Class = C;
    using Ret = R;
    using Args = std::tuple<A...>;
    static constexpr size_t count = sizeof...(A);
};

template <class Tuple>
constexpr bool LastIsOut() {
    if constexpr (std::tuple_size_v<Tuple> == 0) {
        return false;
    } else {
        return IsOut<std::tuple_element_t<std::tuple_size_v<Tuple> - 1, Tuple>>::value;
    }
}

// Calls with the in-parameters taken from args and, when Retval, a pointer to a result slot.
template <auto M, bool Retval, size_t... I>
HRESULT CallHr(void* target, VARIANT* args, const MethodInfo& m, VARIANT* ret, std::index_sequence<I...>) {
    using S = Sig<decltype(M)>;
    using Args = typename S::Args;
    auto* self = static_cast<typename S::Class*>(target);
    std::tuple<typename Arg<std::decay_t<std::tuple_element_t<I, Args>>>::Holder...> holders;
    if constexpr (Retval) {
        using R = std::remove_pointer_t<std::tuple_element_t<S::count - 1, Args>>;
        R slot;
        Out<R>::Init(slot);
        HRESULT hr = (self->*M)(Arg<std::decay_t<std::tuple_element_t<I, Args>>>::Get(args[I], m.params[I].vt,
                                                                                      std::get<I>(holders))...,
                                &slot);
        if (ret != nullptr) Out<R>::Put(slot, ret, m.params.back().vt);
        else Out<R>::Drop(slot);
        return hr;
    } else {
        return (self->*M)(
            Arg<std::decay_t<std::tuple_element_t<I, Args>>>::Get(args[I], m.params[I].vt, std::get<I>(holders))...);
    }
}

template <auto M>
HRESULT InvokeHr(void* target, VARIANT* args, const MethodInfo& m, VARIANT* ret) {
    using S = Sig<decltype(M)>;
    constexpr bool retval = LastIsOut<typename S::Args>();
    return CallHr<M, retval>(target, args, m, ret, std::make_index_sequence<S::count - (retval ? 1 : 0)>());
}

template <auto M, size_t... I>
HRESULT CallValue(void* target, VARIANT* args, const MethodInfo& m, VARIANT* ret, std::index_sequence<I...>) {
    using S = Sig<decltype(M)>;
    using Args = typename S::Args;
    using R = typename S::Ret;
    auto* self = static_cast<typename S::Class*>(target);
    std::tuple<typename Arg<std::decay_t<std::tuple_element_t<I, Args>>>::Holder...> holders;
    if constexpr (std::is_void_v<R>) {
        (self->*M)(Arg<std::decay_t<std::tuple_element_t<I, Args>>>::Get(args[I], m.params[I].vt, std::get<I>(holders))...);
    } else {
        R value =
            (self->*M)(Arg<std::decay_t<std::tuple_element_t<I, Args>>>::Get(args[I], m.params[I].vt, std::get<I>(holders))...);
        if (ret != nullptr) Out<R>::Put(value, ret, m.params.back().vt);
        else Out<R>::Drop(value);
    }
    return S_OK;
}

template <auto M>
HRESULT InvokeValue(void* target, VARIANT* args, const MethodInfo& m, VARIANT* ret) {
    using S = Sig<decltype(M)>;
    return CallValue<M>(target, args, m, ret, std::make_index_sequence<S::count>());
}

template <class Tuple, size_t... I>
std::vector<ParamInfo> InParams(std::initializer_list<ParamSpec> specs, std::index_sequence<I...>) {
    std::vector<ParamInfo> out;
    VARTYPE deduced[] = {Arg<std::decay_t<std::tuple_element_t<I, Tuple>>>::vt..., VT_EMPTY};
    for (size_t i = 0; i < sizeof...(I); ++i) {
        ParamInfo p;
        p.vt = deduced[i];
        if (i < specs.size()) {
            const ParamSpec& s = specs.begin()[i];
            p.name = s.name;
            if (s.vt != VT_EMPTY) p.vt = s.vt;
        }
        out.push_back(p);
    }
    return out;
}

}  // namespace bind

// A method of a dual interface: HRESULT M(in..., [out,retval] R*).
template <auto M>
MethodInfo Func(const char* name, DISPID id, std::initializer_list<ParamSpec> params = {}, VARTYPE retvalType = VT_EMPTY,
                INVOKEKIND kind = INVOKE_FUNC) {
    using S = bind::Sig<decltype(M)>;
    constexpr bool retval = bind::LastIsOut<typename S::Args>();
    MethodInfo m;
    m.name = name;
    m.id = id;
    m.kind = kind;
    m.params = bind::InParams<typename S::Args>(params, std::make_index_sequence<S::count - (retval ? 1 : 0)>());
    if constexpr (retval) {
        using R = std::remove_pointer_t<std::tuple_element_t<S::count - 1, typename S::Args>>;
        m.params.push_back({"", retvalType != VT_EMPTY ? retvalType : bind::Out<R>::vt,
                            static_cast<USHORT>(PARAMFLAG_FOUT | PARAMFLAG_FRETVAL)});
    }
    m.invoke = &bind::InvokeHr<M>;
    return m;
}
template <auto M>
MethodInfo PropGet(const char* name, DISPID id, VARTYPE type = VT_EMPTY) {
    return Func<M>(name, id, {}, type, INVOKE_PROPERTYGET);
}
template <auto M>
MethodInfo PropPut(const char* name, DISPID id, VARTYPE type = VT_EMPTY) {
    return Func<M>(name, id, {{"", type}}, VT_EMPTY, INVOKE_PROPERTYPUT);
}

// The setter of a read-only property: the property is declared for writing too (so that a script
// that writes it is told), and every write is refused with CTL_E_SETNOTSUPPORTED before anything
// is called.
inline MethodInfo SetNotSupported(const char* name, DISPID id, VARTYPE type) {
    MethodInfo m;
    m.name = name;
    m.id = id;
    m.kind = INVOKE_PROPERTYPUT;
    m.params = {{"", type, PARAMFLAG_FIN}};
    m.invoke = nullptr;
    return m;
}

// A method of a dispatch map: R M(in...), the value returned as the result.
template <auto M>
MethodInfo DispFunc(const char* name, DISPID id, std::initializer_list<ParamSpec> params = {}, VARTYPE resultType = VT_EMPTY,
                    INVOKEKIND kind = INVOKE_FUNC) {
    using S = bind::Sig<decltype(M)>;
    using R = typename S::Ret;
    MethodInfo m;
    m.name = name;
    m.id = id;
    m.kind = kind;
    m.params = bind::InParams<typename S::Args>(params, std::make_index_sequence<S::count>());
    if constexpr (!std::is_void_v<R>) {
        m.params.push_back({"", resultType != VT_EMPTY ? resultType : bind::Out<R>::vt,
                            static_cast<USHORT>(PARAMFLAG_FOUT | PARAMFLAG_FRETVAL)});
    }
    m.invoke = &bind::InvokeValue<M>;
    return m;
}
template <auto M>
MethodInfo DispGet(const char* name, DISPID id, VARTYPE type = VT_EMPTY) {
    return DispFunc<M>(name, id, {}, type, INVOKE_PROPERTYGET);
}
template <auto M>
MethodInfo DispSet(const char* name, DISPID id, VARTYPE type = VT_EMPTY) {
    return DispFunc<M>(name, id, {{"", type}}, VT_EMPTY, INVOKE_PROPERTYPUT);
}

// Text conversions at the boundary: UTF-16 and the system code page (GBK), unmappable
// characters becoming the code page's default character.
std::string AnsiFromBstr(BSTR text);
BSTR BstrFromAnsi(const char* text);
// UTF-8 to and from UTF-16, for hosts that speak UTF-8 (Qt).
std::string Utf8FromBstr(BSTR text);
BSTR BstrFromUtf8(const std::string& text);

inline LPCSTR bind::Arg<LPCSTR>::Get(VARIANT& v, VARTYPE, Holder& h) {
    h.text = AnsiFromBstr(v.bstrVal);
    return h.text.c_str();
}

}  // namespace vort::com
