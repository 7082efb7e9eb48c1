// Type libraries from the registry and what ITypeInfo lists, the default IObjectSafety rule,
// component categories, and events through connection points.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestControlSupport.h"
#include "vort/com/TypeInfo.h"

namespace {

using vort::comtest::Bstr;
using ComTest = vort::comtest::TestControlTest;
using vort::comtest::GuidText;

// Exercises the test control through its COM interfaces: its type library and version block, its
// safety options and categories, its events and its calls to other controls. Tests that need the
// control's classes or library from the registry call RegisterControl first, then create an object
// or load the library and compare what it reports. Interface pointers, descriptors and strings are
// plain COM resources, released by hand in each test. The event tests add a sink that records
// calls, and the last test reads the control's construction log to count the objects made.
class TypeInfoTest : public ComTest {};

TEST_F(TypeInfoTest, RegisteredLibraryLoadsAndListsTheControlsTable) {
    ITypeLib* lib = nullptr;
    // Asked before registration on purpose: the failure shows that the later success comes from
    // the registry entries, and that the output pointer is left null.
    EXPECT_EQ(LoadRegTypeLib(LIBID_VortTestLib, 1, 0, 0, &lib), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(lib, nullptr);
    RegisterControl();
    EXPECT_EQ(LoadRegTypeLib(LIBID_VortTestLib, 2, 0, 0, &lib), TYPE_E_LIBNOTREGISTERED) << "another version";
    ASSERT_EQ(LoadRegTypeLib(LIBID_VortTestLib, 1, 0, 0, &lib), S_OK);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, LIBID_VortTestLib));
    EXPECT_EQ(attr->wMajorVerNum, 1);
    // The attributes belong to the library and go back through its own release call. The same
    // holds below for TYPEATTR and FUNCDESC, each with its matching release.
    lib->ReleaseTLibAttr(attr);
    EXPECT_EQ(lib->GetTypeInfoCount(), 9u) << "five interfaces, four coclasses";

    ITypeInfo* info = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_ITestWidget, &info), S_OK);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&ta), S_OK);
    // A dual interface is described here by its dispatch side: the kind is TKIND_DISPATCH and the
    // dual flag tells it from a pure dispinterface.
    EXPECT_EQ(ta->typekind, TKIND_DISPATCH);
    EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FDUAL);
    // Each function is flattened to one text line: name, member id, invocation kind, parameter
    // types, then parameter names. A mismatch in the table then reads as a plain difference of
    // lines.
    std::vector<std::string> listed;
    for (UINT i = 0; i < ta->cFuncs; ++i) {
        FUNCDESC* f = nullptr;
        ASSERT_EQ(info->GetFuncDesc(i, &f), S_OK);
        // GetNames puts the function's own name first and the parameters' after it. Eight slots
        // are enough for this interface: Sum needs the most, six, for its name and five named
        // parameters.
        BSTR names[8];
        UINT got = 0;
        ASSERT_EQ(info->GetNames(f->memid, names, 8, &got), S_OK);
        // The kind is the INVOKEKIND value: 1 is a method, 2 a property get and 4 a property put.
        // That is why Name appears twice under the same id 10.
        std::string line = vort::com::AnsiFromBstr(names[0]) + " " + std::to_string(f->memid) + " kind " +
                           std::to_string(f->invkind) + " params";
        for (SHORT p = 0; p < f->cParams; ++p) {
            // Types appear as VARTYPE numbers, for example 3 for VT_I4 and 8 for VT_BSTR. 8209 is
            // 8192 + 17, VT_ARRAY with VT_UI1, a byte array. An "r" marks the return value.
            line += " " + std::to_string(f->lprgelemdescParam[p].tdesc.vt);
            if (f->lprgelemdescParam[p].paramdesc.wParamFlags & PARAMFLAG_FRETVAL) line += "r";
        }
        // Starts at 1 because names[0] already opens the line. The return value has no name in the
        // list, so Add shows three types, "2 2 2r", but only "a b".
        for (UINT n = 1; n < got; ++n) line += " " + vort::com::AnsiFromBstr(names[n]);
        // GetNames hands over the strings, so the caller frees exactly the got entries that were
        // filled in.
        for (UINT n = 0; n < got; ++n) SysFreeString(names[n]);
        listed.push_back(line);
        info->ReleaseFuncDesc(f);
    }
    info->ReleaseTypeAttr(ta);
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "Add 1 kind 1 params 2 2 2r a b",
                          "Echo 2 kind 1 params 8 8r text",
                          "Sum 3 kind 1 params 3 18 19 22 23 3r i4 ui2 ui4 i u",
                          "Negate 4 kind 1 params 11 11r b",
                          "Bytes 5 kind 1 params 8209 8209r data",
                          "Length 6 kind 1 params 8209 3r data",
                          "Kind 7 kind 1 params 12 13 3r value object",
                          "Name 10 kind 2 params 8r",
                          "Name 10 kind 4 params 8",
                          "Maybe 20 kind 1 params 3 3r x",
                          "Check 21 kind 1 params 3 x",
                          "Fire 22 kind 1 params 8 text",
                          "CallOther 23 kind 1 params 8 8 8 8r clsid method arg",
                          "CallEcho 24 kind 1 params 9 8 8r other text",
                      }));
    DISPID ids[2] = {0, 0};
    // Both spellings differ in case from the table's CallEcho and text, so the lookup has to
    // ignore case. The first name resolves to the member id, and later ones to parameter
    // positions: CallEcho takes other, text, which makes text number 1.
    Bstr m(u"callecho"), p(u"TEXT");
    LPOLESTR names[] = {m.get(), p.get()};
    EXPECT_EQ(info->GetIDsOfNames(names, 2, ids), S_OK);
    EXPECT_EQ(ids[0], kCallEcho);
    EXPECT_EQ(ids[1], 1) << "a parameter's position";
    info->Release();

    // The coclass names its default and event interfaces.
    ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_Widget, &info), S_OK);
    INT flags = 0;
    HREFTYPE ref = 0;
    // Index 1 is the coclass's event entry. The source flag marks it as an interface the control
    // calls rather than implements, and the default flag as the one to use when none is named.
    ASSERT_EQ(info->GetImplTypeFlags(1, &flags), S_OK);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
    // An implemented interface is reached in two steps: the index gives a reference handle, and
    // the handle gives the type information.
    ASSERT_EQ(info->GetRefTypeOfImplType(1, &ref), S_OK);
    ITypeInfo* events = nullptr;
    ASSERT_EQ(info->GetRefTypeInfo(ref, &events), S_OK);
    BSTR name = nullptr;
    // Member id -1 asks for the documentation of the type itself instead of one of its members.
    ASSERT_EQ(events->GetDocumentation(-1, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(vort::com::AnsiFromBstr(name), "_ITestWidgetEvents");
    SysFreeString(name);
    events->Release();
    info->Release();
    lib->Release();

    // The same query that succeeded above has to fail once the control is unregistered. Here lib
    // is just an output slot, as its reference was released before.
    ASSERT_EQ(Regsvr32({"/s", "/u", ControlPath()}), 0);
    EXPECT_EQ(LoadRegTypeLib(LIBID_VortTestLib, 1, 0, 0, &lib), TYPE_E_LIBNOTREGISTERED);
    // Loading by path does not depend on registration, so a missing file gives a different code
    // from an unregistered library.
    EXPECT_EQ(LoadTypeLib(u"/nonexistent/lib.dll", &lib), TYPE_E_CANTLOADLIBRARY);
}

TEST_F(TypeInfoTest, ControlFileCarriesItsVersionBlock) {
    // Starts at 1 so that the 0 expected below shows the call wrote to it.
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeA(ControlPath().c_str(), &handle);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(handle, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(ControlPath().c_str(), 0, size, block.data()));
    // A buffer one byte short is refused as a whole. The call gets the same block that the queries
    // below read, so it must also leave the data from the successful call intact.
    EXPECT_FALSE(GetFileVersionInfoA(ControlPath().c_str(), 0, size - 1, block.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    // The result points into block and is not a copy, so block has to outlive fixed and name.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &len));
    // Each DWORD packs two 16-bit parts, the higher first: 0x00010002 is 1.2 and 0x00030004 is
    // 3.4, together version 1.2.3.4.
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010002u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00030004u);
    EXPECT_EQ(fixed->dwFileType, VFT_DLL);
    char* name = nullptr;
    // The path names the string table by language and code page in hex: 0804 is simplified Chinese
    // and 04B0 is 1200, Unicode.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\080404B0\\ProductName", reinterpret_cast<void**>(&name),
                               &len));
    EXPECT_STREQ(name, "VortTestCtl");
}

class SafetyTest : public ComTest {};

TEST_F(SafetyTest, DefaultRuleOfIObjectSafety) {
    RegisterControl();
    IObjectSafety* s = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_IObjectSafety,
                               reinterpret_cast<void**>(&s)),
              S_OK);
    // Neither 9 is a value expected back, so the checks after the successful call prove that both
    // outputs were written.
    DWORD supported = 9, enabled = 9;
    EXPECT_EQ(s->GetInterfaceSafetyOptions(IID_IDispatch, nullptr, &enabled), E_POINTER);
    EXPECT_EQ(s->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(supported, 1u);
    EXPECT_EQ(enabled, 0u);
    // The arguments are mask, then values. Mask 3 includes bit 2, which is outside the supported
    // set 1, and the whole call is refused: the supported bit 1 is not switched on either.
    EXPECT_EQ(s->SetInterfaceSafetyOptions(IID_IDispatch, 3, 3), E_FAIL) << "bit 2 is not supported";
    EXPECT_EQ(s->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(enabled, 0u) << "unchanged after a refusal";
    EXPECT_EQ(s->SetInterfaceSafetyOptions(IID_IDispatch, 1, 1), S_OK);
    EXPECT_EQ(s->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(supported, 1u);
    EXPECT_EQ(enabled, 1u);
    // The mask selects which bits change and the second value what they become. Setting gave (0 &
    // ~1) | (1 & 1) = 1; this call gives (1 & ~1) | (0 & 1) = 0.
    EXPECT_EQ(s->SetInterfaceSafetyOptions(IID_IDispatch, 1, 0), S_OK);
    EXPECT_EQ(s->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(enabled, 0u) << "(options & ~mask) | (enabled & mask)";
    // Options are kept for interfaces the object has. The widget does not offer ITestInner, so
    // both the query and the change are turned down.
    EXPECT_EQ(s->GetInterfaceSafetyOptions(IID_ITestInner, &supported, &enabled), E_NOINTERFACE);
    EXPECT_EQ(s->SetInterfaceSafetyOptions(IID_ITestInner, 1, 1), E_NOINTERFACE);
    s->Release();
}

TEST_F(SafetyTest, CategoriesAreWrittenAndRemoved) {
    ICatRegister* cats = nullptr;
    // The test control is not registered in this test, so the category manager has to be available
    // without it.
    ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                               reinterpret_cast<void**>(&cats)),
              S_OK);
    // The locale 0x409 becomes the name of the registry value, written in hex without a prefix:
    // "409", with the description as its data.
    CATEGORYINFO info{CATID_SafeForScripting, 0x409, u"Controls safely scriptable!"};
    ASSERT_EQ(cats->RegisterCategories(1, &info), S_OK);
    CATID ids[] = {CATID_SafeForScripting, CATID_SafeForInitializing};
    // CLSID_Plain has not been registered here, so the call has to create the class's key path
    // itself.
    ASSERT_EQ(cats->RegisterClassImplCategories(CLSID_Plain, 2, ids), S_OK);
    const std::string key = "SOFTWARE\\Classes\\CLSID\\" + GuidText(CLSID_Plain) + "\\Implemented Categories";
    std::set<std::string> dump = Dump(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(dump.count(key + "\\" + GuidText(CATID_SafeForScripting)), 1u);
    EXPECT_EQ(dump.count(key + "\\" + GuidText(CATID_SafeForInitializing)), 1u);
    EXPECT_EQ(dump.count("SOFTWARE\\Classes\\Component Categories\\" + GuidText(CATID_SafeForScripting) +
                         " | 409 = Controls safely scriptable!"),
              1u);
    // A count of 1 takes only the first id, scripting. The later call passes ids + 1 to remove the
    // second, so the parent key can be seen with one category left and then with none.
    ASSERT_EQ(cats->UnRegisterClassImplCategories(CLSID_Plain, 1, ids), S_OK);
    dump = Dump(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(dump.count(key + "\\" + GuidText(CATID_SafeForScripting)), 0u);
    EXPECT_EQ(dump.count(key), 1u) << "one category is left";
    ASSERT_EQ(cats->UnRegisterClassImplCategories(CLSID_Plain, 1, ids + 1), S_OK);
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE).count(key), 0u) << "the empty key goes too";
    cats->Release();
}

// An event sink: records each call of the event interface.
class Sink : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // The event interface is a dispinterface: it adds no methods to IDispatch, so the same
        // pointer answers for all three ids. Advise depends on this answer to accept the sink.
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch) ||
            IsEqualGUID(riid, DIID_ITestWidgetEvents)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are only kept, and reaching 0 deletes nothing, because the sinks live on the
    // test's stack. The count starts at 1 for the test's own reference, so a balanced source
    // brings it back to 1.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Turns one event into a line of text: the dispatch id, a colon, then each argument after a
    // space. No result is set, and S_OK is returned to the source.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        std::string call = std::to_string(id) + ":";
        // DISPPARAMS holds arguments last to first, so walking down from the end restores the
        // declared order. Testing before decrementing keeps the unsigned index valid, and with no
        // arguments the loop does not run.
        for (UINT i = p->cArgs; i-- > 0;) {
            VARIANT text;
            VariantInit(&text);
            // Converts into a separate variant, so numbers and strings can be recorded alike and
            // the caller's arguments stay untouched.
            VariantChangeType(&text, &p->rgvarg[i], 0, VT_BSTR);
            call += " " + vort::com::AnsiFromBstr(text.bstrVal);
            VariantClear(&text);
        }
        calls.push_back(call);
        return S_OK;
    }
    ULONG refs = 1;
    std::vector<std::string> calls;
};

class EventsTest : public ComTest {};

TEST_F(EventsTest, AdvisedSinkGetsTheEventUntilUnadvised) {
    RegisterControl();
    ITestWidget* w = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_ITestWidget, reinterpret_cast<void**>(&w)),
              S_OK);
    IConnectionPointContainer* container = nullptr;
    ASSERT_EQ(w->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)), S_OK);
    IConnectionPoint* point = nullptr;
    // Connection points are found by the exact event interface id. IDispatch is refused although
    // the event interface is based on it.
    EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, &point), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(container->FindConnectionPoint(DIID_ITestWidgetEvents, &point), S_OK);
    Sink first, second;
    DWORD c1 = 0, c2 = 0;
    ASSERT_EQ(point->Advise(&first, &c1), S_OK);
    ASSERT_EQ(point->Advise(&second, &c2), S_OK);
    EXPECT_NE(c1, c2);
    Bstr text(u"中文");
    ASSERT_EQ(w->Fire(text.get()), S_OK);
    // Removes the first sink between two events: it keeps one recorded call, while the second,
    // still connected, gets both.
    ASSERT_EQ(point->Unadvise(c1), S_OK);
    ASSERT_EQ(w->Fire(text.get()), S_OK);
    // The leading 1 is the event's dispatch id and the 2 is its second argument. The bytes between
    // are 中文 in GBK, two per character, since the sink records ANSI text.
    const std::string expected = "1: \xD6\xD0\xCE\xC4 2";
    EXPECT_EQ(first.calls, (std::vector<std::string>{expected}));
    EXPECT_EQ(second.calls, (std::vector<std::string>{expected, expected}));
    EXPECT_EQ(point->Unadvise(c1), CONNECT_E_NOCONNECTION) << "already gone";
    EXPECT_EQ(point->Unadvise(999), CONNECT_E_NOCONNECTION);
    IUnknown* plain = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&plain)),
              S_OK);
    DWORD c3 = 0;
    // The gadget is a valid COM object, but it does not answer for the event interface, so no
    // connection is made and there is no cookie to withdraw.
    EXPECT_EQ(point->Advise(plain, &c3), CONNECT_E_CANNOTCONNECT) << "not a sink of the event interface";
    plain->Release();
    // The second sink is still connected and has to go before the counts are checked and before
    // the sinks leave the stack.
    point->Unadvise(c2);
    point->Release();
    container->Release();
    w->Release();
    EXPECT_EQ(first.refs, 1u);
    EXPECT_EQ(second.refs, 1u) << "sinks are released";
}

TEST_F(EventsTest, AControlCreatesAnotherByClsidAndCallsItByName) {
    RegisterControl();
    ITestWidget* w = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_ITestWidget, reinterpret_cast<void**>(&w)),
              S_OK);
    // CallOther accepts either form of class name: a CLSID in braces here, a ProgID further down.
    Bstr clsid(u"{5A1C0102-7E57-4C71-9011-000000000001}"), method(u"echo"), arg(u"中文"), out;
    ASSERT_EQ(w->CallOther(clsid.get(), method.get(), arg.get(), out.out()), S_OK);
    EXPECT_EQ(out.text(), u"中文");
    Bstr progId(u"VortTest.Plain"), missing(u"Nothing");
    ASSERT_EQ(w->CallOther(progId.get(), method.get(), arg.get(), out.out()), S_OK);
    EXPECT_EQ(out.text(), u"中文");
    // The class exists but the method does not, so the error from the name lookup has to come back
    // through the calling control.
    EXPECT_EQ(w->CallOther(progId.get(), missing.get(), arg.get(), out.out()), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(Count("Gadget"), 1);
    // Each CallOther constructs a new object, and the call with the unknown method counts too,
    // because the object is made before the name is looked up. That makes two for Plain and one
    // for Gadget.
    EXPECT_EQ(Count("Plain"), 2);
    w->Release();
}

}  // namespace
