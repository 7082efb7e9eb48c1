// A control library for the runtime's tests: every parameter type, a property, DISPID gaps,
// S_FALSE and E_INVALIDARG, an event, both dispatch forms, each safety marking, aggregation.
#include "TestControl.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "vort/MachineRoot.h"
#include "vort/com/Server.h"

using namespace vort::com;

namespace {

// Opens and closes the file for each line, so nothing stays open between calls. O_APPEND puts
// every write at the current end, so lines from separate loads follow one another instead of
// overwriting. A failed open or write is ignored, because a constructor or the load step has no
// way to report it.
void Log(const char* line) {
    std::string path = vort::MachineRoot() + "/" + kTestControlLog;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = std::string(line) + "\n";
    ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    ::close(fd);
}

class Widget;
class Gadget;
class Plain;
class Inner;

// Declared ahead of the classes because their DispatchTable methods call it, while its body takes
// the addresses of their members and so needs the complete classes first.
const TypeLibInfo& Lib();

// --- Widget: dual interface, default IObjectSafety, an event ----------------------------------

class Widget : public ObjectBase,
               public DispatchImpl<Widget, ITestWidget>,
               public ObjectSafetyImpl<Widget>,
               public ConnectionPointContainerImpl,
               public PersistStreamInitImpl<Widget> {
public:
    VORT_COM_UNKNOWN

    Widget() : events_(this, DIID_ITestWidgetEvents) {
        // Connects the member to the container base, which lets a client that asks for
        // IConnectionPointContainer reach the event source.
        AddPoint(&events_);
        Log("Widget");
    }
    // Dereferences the lookup without a check, so Lib() must keep an entry for this IID. The same
    // holds for DispatchTable in the other classes.
    static const InterfaceInfo& DispatchTable() { return *Lib().FindInterface(IID_ITestWidget); }
    static CLSID ClassId() { return CLSID_Widget; }

    // The result is a void pointer, so each static_cast matters: it picks the base subobject whose
    // vtable the caller will use. IUnknown, IDispatch and ITestWidget share one pointer, which
    // keeps the object's identity the same whichever of them is asked for. Null means the
    // interface is not supported. The event interface is absent because sinks implement it, not
    // the widget.
    void* FindInterface(REFIID riid) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch) || IsEqualGUID(riid, IID_ITestWidget))
            return static_cast<ITestWidget*>(this);
        if (IsEqualGUID(riid, IID_IObjectSafety)) return static_cast<IObjectSafety*>(this);
        if (IsEqualGUID(riid, IID_IConnectionPointContainer)) return static_cast<IConnectionPointContainer*>(this);
        // IPersistStreamInit derives from IPersist, so one pointer serves both requests.
        if (IsEqualGUID(riid, IID_IPersist) || IsEqualGUID(riid, IID_IPersistStreamInit))
            return static_cast<IPersistStreamInit*>(this);
        return nullptr;
    }

    // The addition is done in int and then narrowed, so a sum outside SHORT wraps: 32767 + 1 comes
    // back as -32768. Gadget::Add widens its result instead.
    HRESULT STDMETHODCALLTYPE Add(SHORT a, SHORT b, SHORT* sum) override {
        if (sum == nullptr) return E_POINTER;
        *sum = static_cast<SHORT>(a + b);
        return S_OK;
    }
    // Copies by stored length rather than up to the first NUL, so embedded NULs survive. A null
    // BSTR has length 0 and comes back as an empty string. The caller frees the result.
    HRESULT STDMETHODCALLTYPE Echo(BSTR text, BSTR* result) override {
        if (result == nullptr) return E_POINTER;
        *result = SysAllocStringLen(text, SysStringLen(text));
        return S_OK;
    }
    // The unsigned arguments ui4 and u are converted to LONG before they are added, so large
    // values count as negative. Sum(1, 2, 4294967295, 3, 4) adds 1 + 2 - 1 + 3 + 4 and gives 9.
    // The running total has to stay within LONG.
    HRESULT STDMETHODCALLTYPE Sum(LONG i4, USHORT ui2, ULONG ui4, INT i, UINT u, LONG* result) override {
        if (result == nullptr) return E_POINTER;
        *result = static_cast<LONG>(i4 + ui2 + static_cast<LONG>(ui4) + i + static_cast<LONG>(u));
        return S_OK;
    }
    // VARIANT_TRUE is -1, not 1, so the result is chosen explicitly instead of with the !
    // operator. Every nonzero input counts as true.
    HRESULT STDMETHODCALLTYPE Negate(VARIANT_BOOL b, VARIANT_BOOL* result) override {
        if (result == nullptr) return E_POINTER;
        *result = b ? VARIANT_FALSE : VARIANT_TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Bytes(SAFEARRAY* data, SAFEARRAY** result) override {
        if (result == nullptr) return E_POINTER;
        // The result is a separate array with its own data, which the caller must destroy. The
        // input stays with the caller.
        return SafeArrayCopy(data, result);
    }
    // Null gives -1, which tells it apart from an empty array, which gives 0. One stored bound is
    // read, so an array with several dimensions reports the size of a single one.
    HRESULT STDMETHODCALLTYPE Length(SAFEARRAY* data, LONG* result) override {
        if (result == nullptr) return E_POINTER;
        *result = data != nullptr ? static_cast<LONG>(data->rgsabound[0].cElements) : -1;
        return S_OK;
    }
    // Packs two facts into one number: the variant's type tag, plus 1000 when an object was
    // passed. A VT_BSTR value (8) gives 8 without an object and 1008 with one. Flags such as
    // VT_BYREF are part of vt and stay in the sum.
    HRESULT STDMETHODCALLTYPE Kind(VARIANT value, IUnknown* object, LONG* result) override {
        if (result == nullptr) return E_POINTER;
        *result = value.vt + (object != nullptr ? 1000 : 0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) override {
        if (name == nullptr) return E_POINTER;
        *name = SysAllocString(name_.c_str());
        return S_OK;
    }
    // A null BSTR is a valid empty string in COM, but assign must not receive a null pointer,
    // hence the u"" substitute with length 0. The text is copied, so the caller keeps its BSTR.
    HRESULT STDMETHODCALLTYPE put_Name(BSTR name) override {
        name_.assign(name != nullptr ? name : u"", SysStringLen(name));
        return S_OK;
    }
    // The value is stored before the status is chosen, so S_FALSE still carries a result:
    // Maybe(-3) stores -3 and returns S_FALSE. S_FALSE is a success code, so FAILED() does not
    // catch it.
    HRESULT STDMETHODCALLTYPE Maybe(LONG x, LONG* result) override {
        if (result == nullptr) return E_POINTER;
        *result = x;
        return x < 0 ? S_FALSE : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Check(LONG x) override { return x == 0 ? E_INVALIDARG : S_OK; }
    HRESULT STDMETHODCALLTYPE Fire(BSTR text) override {
        VARIANT a, b;
        VariantInit(&a);
        VariantInit(&b);
        a.vt = VT_BSTR;
        a.bstrVal = SysAllocStringLen(text, SysStringLen(text));
        b.vt = VT_I4;
        b.lVal = static_cast<LONG>(SysStringLen(text));
        // The arguments stand in the order Lib() declares for Changed, text and then length.
        // Fire("abc") sends "abc" and 3, the length being counted in UTF-16 units.
        events_.Fire(kChangedEvent, {a, b});
        return S_OK;
    }
    // The result is cleared before anything can fail, so the caller gets null and not a stale
    // pointer on every error path after the first check. Errors from the lookup, the creation and
    // the call are returned unchanged.
    HRESULT STDMETHODCALLTYPE CallOther(BSTR clsidOrProgId, BSTR method, BSTR arg, BSTR* result) override {
        if (result == nullptr) return E_POINTER;
        *result = nullptr;
        CLSID clsid;
        HRESULT hr = CLSIDFromString(clsidOrProgId, &clsid);
        if (FAILED(hr)) return hr;
        IDispatch* other = nullptr;
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&other));
        if (FAILED(hr)) return hr;
        hr = CallByName(other, method, arg, result);
        // Balances the reference from CoCreateInstance, whether or not the call succeeded. The
        // returned string is a BSTR of its own and does not depend on the object staying alive.
        other->Release();
        return hr;
    }
    // Finds Echo by name because its DISPID differs between classes: 2 on Widget, but 1 on Gadget
    // and Plain. A null object gives E_POINTER, with the result already cleared.
    HRESULT STDMETHODCALLTYPE CallEcho(IDispatch* other, BSTR text, BSTR* result) override {
        if (result == nullptr) return E_POINTER;
        *result = nullptr;
        if (other == nullptr) return E_POINTER;
        BSTR name = SysAllocString(u"Echo");
        HRESULT hr = CallByName(other, name, text, result);
        SysFreeString(name);
        return hr;
    }

private:
    // Late-bound call with one string argument: the name is turned into a DISPID, the method is
    // invoked, and whatever it returns is converted to text. The object must not be null. On
    // failure *result is left untouched, so both callers set it to null beforehand.
    static HRESULT CallByName(IDispatch* object, BSTR method, BSTR arg, BSTR* result) {
        DISPID id = 0;
        LPOLESTR names[] = {method};
        HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
        if (FAILED(hr)) return hr;
        VARIANT in, out;
        VariantInit(&in);
        VariantInit(&out);
        // Only borrows the caller's string. This variant must not be cleared, or the caller's BSTR
        // would be freed under it.
        in.vt = VT_BSTR;
        in.bstrVal = arg;
        // One positional argument and no named ones.
        DISPPARAMS params{&in, nullptr, 1, 0};
        // No EXCEPINFO is passed, so error details from the called object are dropped and just the
        // HRESULT is returned.
        hr = object->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &out, nullptr, nullptr);
        if (SUCCEEDED(hr)) {
            // Converts in place, so a method that returns a number also works: a VT_I4 of 7
            // becomes "7".
            hr = VariantChangeType(&out, &out, 0, VT_BSTR);
            if (SUCCEEDED(hr)) {
                *result = out.bstrVal;
                // Ownership of the string has just moved to *result. Resetting the variant keeps
                // the VariantClear below from freeing it. When the conversion fails, that same
                // call releases the original value.
                VariantInit(&out);
            }
        }
        VariantClear(&out);
        return hr;
    }

    ConnectionPoint events_;
    std::u16string name_;
};

// --- Gadget: a dispatch map, marked safe by its category ---------------------------------------

class Gadget : public ObjectBase, public DispatchImpl<Gadget, IDispatch, Gadget> {
public:
    VORT_COM_UNKNOWN
    Gadget() { Log("Gadget"); }
    static const InterfaceInfo& DispatchTable() { return *Lib().FindInterface(DIID_DGadget); }
    // DIID_DGadget names a dispatch interface without vtable methods of its own, so the IDispatch
    // pointer answers it as well.
    void* FindInterface(REFIID riid) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch) || IsEqualGUID(riid, DIID_DGadget))
            return static_cast<IDispatch*>(this);
        return nullptr;
    }

    // Text reaches the map in the system code page, as an ANSI control takes it.
    BSTR Echo(LPCSTR text) { return BstrFromAnsi(text); }
    // Widens before adding, so 32767 + 1 gives 32768 here.
    long Add(short a, short b) { return static_cast<long>(a) + b; }
    BOOL GetFlag() { return flag_; }
    void SetFlag(BOOL value) { flag_ = value; }
    // The day after a date (a DATE argument and result).
    DATE NextDay(DATE when) { return when >= 0 ? when + 1 : when - 1; }
    // A read-only property.
    long GetLevel() { return 7; }

private:
    BOOL flag_ = FALSE;
};

// --- Plain: no safety marking ------------------------------------------------------------------

class Plain : public ObjectBase, public DispatchImpl<Plain, IDispatch, Plain> {
public:
    VORT_COM_UNKNOWN
    Plain() { Log("Plain"); }
    // This class has neither IObjectSafety nor safety categories in its object map entry.
    static const InterfaceInfo& DispatchTable() { return *Lib().FindInterface(DIID_DPlain); }
    void* FindInterface(REFIID riid) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch) || IsEqualGUID(riid, DIID_DPlain))
            return static_cast<IDispatch*>(this);
        return nullptr;
    }
    BSTR Echo(LPCSTR text) { return BstrFromAnsi(text); }
};

// --- Inner: only inside an outer object --------------------------------------------------------

class Inner : public ObjectBase, public DispatchImpl<Inner, ITestInner> {
public:
    VORT_COM_UNKNOWN
    Inner() { Log("Inner"); }
    static const InterfaceInfo& DispatchTable() { return *Lib().FindInterface(IID_ITestInner); }
    void* FindInterface(REFIID riid) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch) || IsEqualGUID(riid, IID_ITestInner))
            return static_cast<ITestInner*>(this);
        return nullptr;
    }
    // The doubled value must fit in LONG.
    HRESULT STDMETHODCALLTYPE Twice(LONG x, LONG* result) override {
        if (result == nullptr) return E_POINTER;
        *result = 2 * x;
        return S_OK;
    }
};

// Builds the description once, on the first call, and keeps it until the module goes away. As a
// function-local static it is ready even when another static's constructor asks for it, as Startup
// does. The references that DispatchTable hands out point into this object, so it must not change
// after it is built.
const TypeLibInfo& Lib() {
    static const TypeLibInfo lib = [] {
        TypeLibInfo l;
        l.name = "VortTestLib";
        l.libid = LIBID_VortTestLib;
        l.major = 1;
        l.minor = 0;
        // The DISPIDs come from WidgetDispid and have gaps (7 to 10, 10 to 20), so an id must not
        // be used as an index. VARIANT_BOOL is the same C++ type as SHORT, so Negate has to state
        // VT_BOOL for its parameter and result. Name's getter and setter share one id.
        l.interfaces.push_back(InterfaceInfo{
            "ITestWidget",
            IID_ITestWidget,
            true,
            {
                Func<&ITestWidget::Add>("Add", kAdd, {{"a"}, {"b"}}),
                Func<&ITestWidget::Echo>("Echo", kEcho, {{"text"}}),
                Func<&ITestWidget::Sum>("Sum", kSum, {{"i4"}, {"ui2"}, {"ui4"}, {"i", VT_INT}, {"u", VT_UINT}}),
                Func<&ITestWidget::Negate>("Negate", kNegate, {{"b", VT_BOOL}}, VT_BOOL),
                Func<&ITestWidget::Bytes>("Bytes", kBytes, {{"data"}}),
                Func<&ITestWidget::Length>("Length", kLength, {{"data"}}),
                Func<&ITestWidget::Kind>("Kind", kKind, {{"value"}, {"object"}}),
                PropGet<&ITestWidget::get_Name>("Name", kName),
                PropPut<&ITestWidget::put_Name>("Name", kName),
                Func<&ITestWidget::Maybe>("Maybe", kMaybe, {{"x"}}),
                Func<&ITestWidget::Check>("Check", kCheck, {{"x"}}),
                Func<&ITestWidget::Fire>("Fire", kFire, {{"text"}}),
                Func<&ITestWidget::CallOther>("CallOther", kCallOther, {{"clsid"}, {"method"}, {"arg"}}),
                Func<&ITestWidget::CallEcho>("CallEcho", kCallEcho, {{"other"}, {"text"}}),
            }});
        // Filled in by hand because an event has no C++ method here to take a signature from.
        // Types and order must match the variants that Widget::Fire sends.
        MethodInfo changed;
        changed.name = "Changed";
        changed.id = kChangedEvent;
        changed.params = {{"text", VT_BSTR}, {"length", VT_I4}};
        l.interfaces.push_back(InterfaceInfo{"_ITestWidgetEvents", DIID_ITestWidgetEvents, false, {changed}});
        // Flag is one property, so its getter and setter share DISPID 3. Level pairs its getter
        // with a SetNotSupported entry under the same id 5, since no setter exists. NextDay states
        // VT_DATE because DATE is a plain double in C++.
        l.interfaces.push_back(InterfaceInfo{"_DGadget",
                                             DIID_DGadget,
                                             false,
                                             {
                                                 DispFunc<&Gadget::Echo>("Echo", 1, {{"text"}}),
                                                 DispFunc<&Gadget::Add>("Add", 2, {{"a"}, {"b"}}),
                                                 DispGet<&Gadget::GetFlag>("Flag", 3, VT_BOOL),
                                                 DispSet<&Gadget::SetFlag>("Flag", 3, VT_BOOL),
                                                 DispFunc<&Gadget::NextDay>("NextDay", 4, {{"when", VT_DATE}}, VT_DATE),
                                                 DispGet<&Gadget::GetLevel>("Level", 5),
                                                 SetNotSupported("Level", 5, VT_I4),
                                             }});
        l.interfaces.push_back(
            InterfaceInfo{"_DPlain", DIID_DPlain, false, {DispFunc<&Plain::Echo>("Echo", 1, {{"text"}})}});
        l.interfaces.push_back(
            InterfaceInfo{"ITestInner", IID_ITestInner, true, {Func<&ITestInner::Twice>("Twice", 1, {{"x"}})}});
        // Each row names the class, its CLSID, its default interface and its event interface, with
        // GUID_NULL where there are no events. The retired class has no row.
        l.coclasses = {
            {"Widget", CLSID_Widget, IID_ITestWidget, DIID_ITestWidgetEvents},
            {"Gadget", CLSID_Gadget, DIID_DGadget, GUID_NULL},
            {"Plain", CLSID_Plain, DIID_DPlain, GUID_NULL},
            {"Inner", CLSID_Inner, IID_ITestInner, GUID_NULL},
        };
        return l;
    }();
    return lib;
}

HRESULT CreateWidget(IUnknown* outer, REFIID riid, void** ppv) { return ObjectBase::Create<Widget>(outer, riid, ppv); }
// Refuses to be part of an outer object, whereas Widget and Plain use the default aggregation
// setting and Inner requires an outer object.
HRESULT CreateGadget(IUnknown* outer, REFIID riid, void** ppv) {
    return ObjectBase::Create<Gadget>(outer, riid, ppv, Aggregation::Never);
}
HRESULT CreatePlain(IUnknown* outer, REFIID riid, void** ppv) { return ObjectBase::Create<Plain>(outer, riid, ppv); }
HRESULT CreateInner(IUnknown* outer, REFIID riid, void** ppv) {
    return ObjectBase::Create<Inner>(outer, riid, ppv, Aggregation::Only);
}
// Constructs nothing, so no class line reaches the log. The output is cleared first because COM
// callers expect null on failure.
HRESULT CreateRetired(IUnknown*, REFIID, void** ppv) {
    if (ppv != nullptr) *ppv = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

// Registration script. Its GUID texts repeat CLSID_Widget and LIBID_VortTestLib and must change
// together with them. NoRemove protects the CLSID key, which other classes share, when this class
// is unregistered. ForceRemove replaces the class's own key as a whole. It is an array, not a
// pointer, because the resource table takes its sizeof, less the terminating NUL.
const char kWidgetScript[] = R"(
HKCR
{
    VortTest.Widget.1 = s 'Widget Class'
    {
        CLSID = s '{5A1C0101-7E57-4C71-9011-000000000001}'
    }
    VortTest.Widget = s 'Widget Class'
    {
        CLSID = s '{5A1C0101-7E57-4C71-9011-000000000001}'
        CurVer = s 'VortTest.Widget.1'
    }
    NoRemove CLSID
    {
        ForceRemove {5A1C0101-7E57-4C71-9011-000000000001} = s 'Widget Class'
        {
            ProgID = s 'VortTest.Widget.1'
            VersionIndependentProgID = s 'VortTest.Widget'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            'TypeLib' = s '{5A1C0000-7E57-4C71-9011-000000000001}'
            val Flags = d 0x10
        }
    }
}
)";

// Says nothing about safety: the two categories are given in Startup's object map.
const char kGadgetScript[] = R"(
HKCR
{
    VortTest.Gadget.1 = s 'Gadget Class'
    {
        CLSID = s '{5A1C0102-7E57-4C71-9011-000000000001}'
    }
    VortTest.Gadget = s 'Gadget Class'
    {
        CLSID = s '{5A1C0102-7E57-4C71-9011-000000000001}'
        CurVer = s 'VortTest.Gadget.1'
    }
    NoRemove CLSID
    {
        ForceRemove {5A1C0102-7E57-4C71-9011-000000000001} = s 'Gadget Class'
        {
            ProgID = s 'VortTest.Gadget.1'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
        }
    }
}
)";

// Registers the retired class as well, whose own map entry has script id 0. A request for it can
// therefore find this module and then fail in CreateRetired.
const char kPlainScript[] = R"(
HKCR
{
    VortTest.Plain = s 'Plain Class'
    {
        CLSID = s '{5A1C0103-7E57-4C71-9011-000000000001}'
    }
    NoRemove CLSID
    {
        ForceRemove {5A1C0103-7E57-4C71-9011-000000000001} = s 'Plain Class'
        {
            ProgID = s 'VortTest.Plain'
            InprocServer32 = s '%MODULE%'
        }
        ForceRemove {5A1C0105-7E57-4C71-9011-000000000001} = s 'Retired Class'
        {
            InprocServer32 = s '%MODULE%'
        }
    }
}
)";

const char kInnerScript[] = R"(
HKCR
{
    VortTest.Inner = s 'Inner Class'
    {
        CLSID = s '{5A1C0104-7E57-4C71-9011-000000000001}'
    }
    NoRemove CLSID
    {
        ForceRemove {5A1C0104-7E57-4C71-9011-000000000001} = s 'Inner Class'
        {
            ProgID = s 'VortTest.Inner'
            InprocServer32 = s '%MODULE%'
        }
    }
}
)";

// The resource table stores a raw pointer into this string, so it must outlive the call and stay
// unmodified. The same array is passed twice, which gives both version fields 1.2.3.4.
const std::string& VersionBlock() {
    static const WORD version[4] = {1, 2, 3, 4};
    static const std::string block =
        vort::VersionBlock(version, version, VFT_DLL, 0x0804, 0x04B0, {{"ProductName", "VortTestCtl"}});
    return block;
}

// The constructor of g_startup runs while the library is being loaded, so the module has its
// object map and type library before a client calls in. The ids 106 to 109 must match the REGISTRY
// entries in the resource table.
struct Startup {
    Startup() {
        Module::Instance().Init(
            {
                {CLSID_Widget, &CreateWidget, 106, {}},
                {CLSID_Gadget, &CreateGadget, 107, {CATID_SafeForScripting, CATID_SafeForInitializing}},
                {CLSID_Plain, &CreatePlain, 108, {}},
                {CLSID_Inner, &CreateInner, 109, {}},
                {CLSID_Retired, &CreateRetired, 0, {}},
            },
            &Lib());
        // Written once per load, ahead of the line of any object created afterwards.
        Log("load");
    }
} g_startup;

}  // namespace

// Stands outside the unnamed namespace, where functions would have internal linkage and could not
// be exported.
VORT_COM_SERVER_EXPORTS

VORT_MODULE_RESOURCES {
    static const VortResource table[] = {
        {"REGISTRY", MAKEINTRESOURCEA(106), kWidgetScript, sizeof kWidgetScript - 1},
        {"REGISTRY", MAKEINTRESOURCEA(107), kGadgetScript, sizeof kGadgetScript - 1},
        {"REGISTRY", MAKEINTRESOURCEA(108), kPlainScript, sizeof kPlainScript - 1},
        {"REGISTRY", MAKEINTRESOURCEA(109), kInnerScript, sizeof kInnerScript - 1},
        {"TYPELIB", MAKEINTRESOURCEA(1), &Lib(), sizeof(TypeLibInfo)},
        {RT_VERSION, MAKEINTRESOURCEA(1), VersionBlock().data(), static_cast<DWORD>(VersionBlock().size())},
    };
    *count = sizeof table / sizeof table[0];
    return table;
}
