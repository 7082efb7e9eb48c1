// Dispatch by name and by DISPID against the vtable: every parameter type, properties, DISPID
// gaps, S_FALSE, wrong counts, arguments that do not convert and unknown names; both the dual
// interface and the dispatch-map form.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TestControlSupport.h"

namespace {

using vort::comtest::Bstr;
using ComTest = vort::comtest::TestControlTest;
using vort::comtest::Var;

// An argument as the caller gives it.
struct ArgSpec {
    // Decides which field Fill reads: text for VT_BSTR, real for VT_R8 and number otherwise.
    VARTYPE vt;
    // Besides plain integers this carries the two values of a VARIANT_BOOL and the element count
    // of a byte array.
    LONG number = 0;
    const char16_t* text = nullptr;
    double real = 0;
};
ArgSpec I2(SHORT x) { return {VT_I2, x}; }
ArgSpec I4(LONG x) { return {VT_I4, x}; }
ArgSpec R8(double x) { return {VT_R8, 0, nullptr, x}; }
ArgSpec Str(const char16_t* s) { return {VT_BSTR, 0, s}; }
// True in a VARIANT_BOOL is -1, all bits set, not 1.
ArgSpec Bool(bool b) { return {VT_BOOL, b ? -1 : 0}; }
ArgSpec Empty() { return {VT_EMPTY}; }
// The number is the array's length; the rows compare lengths, not contents.
ArgSpec Bytes(LONG n) { return {static_cast<VARTYPE>(VT_ARRAY | VT_UI1), n}; }

// Overwrites v without clearing it, so v must own nothing beforehand. A string or array allocated
// here belongs to v afterwards, and the caller has to release it with VariantClear.
void Fill(VARIANT& v, const ArgSpec& a) {
    VariantInit(&v);
    v.vt = a.vt;
    if (a.vt == VT_BSTR) v.bstrVal = SysAllocString(a.text);
    else if (a.vt == VT_I2 || a.vt == VT_BOOL) v.iVal = static_cast<SHORT>(a.number);
    else if (a.vt == VT_R8) v.dblVal = a.real;
    else if (a.vt == (VT_ARRAY | VT_UI1)) v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(a.number));
    else v.lVal = a.number;
}

// One call and what is expected of it. RunRows looks up the name, invokes the DISPID and compares
// the code, the argument index, the result's type and its text.
struct Row {
    const char16_t* name;  // null: by DISPID only
    // When a name is given, the lookup must yield this value before it is used for Invoke. A row
    // that expects DISP_E_UNKNOWNNAME stops at the lookup, so its id is not used.
    DISPID id;
    WORD flags;
    std::vector<ArgSpec> args;  // in declared order
    HRESULT hr;
    VARTYPE resultType;
    // Null leaves the text unchecked. For a byte array this is the element count in decimal.
    const char16_t* result;  // the result as text
    // Counts from the last declared argument, as rgvarg does: the second of Sum's five arguments
    // has index 5 - 1 - 1 = 3.
    UINT argErr;             // for a failed conversion: the index in rgvarg
    const char* why;
    std::function<std::u16string(ITestWidget*)> vtable = nullptr;  // the same call through the vtable
};

constexpr WORD M = DISPATCH_METHOD;
constexpr WORD GET = DISPATCH_PROPERTYGET;
constexpr WORD PUT = DISPATCH_PROPERTYPUT;
// Put into argErr before each call, so finding it there afterwards shows that Invoke reported no
// argument. Zero could not serve, as it is the index of the last argument.
constexpr UINT kNone = 0xFFFFFFFFu;

class DispatchTest : public ComTest {
protected:
    // Runs the rows in order on one object, so a row can depend on state left by an earlier one,
    // as the get of Name depends on the put before it. A failed EXPECT goes on to the next check,
    // while a failed ASSERT ends the whole run. Without vt the rows' vtable calls are skipped.
    void RunRows(IDispatch* object, const std::vector<Row>& rows, ITestWidget* vt = nullptr) {
        for (const Row& r : rows) {
            SCOPED_TRACE(r.why);
            if (r.name != nullptr) {
                // Differs from DISPID_UNKNOWN, so the check after a failed lookup proves that
                // GetIDsOfNames wrote the marker itself.
                DISPID id = 12345;
                Bstr name(r.name);
                LPOLESTR names[] = {name.get()};
                HRESULT named = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
                if (r.hr == DISP_E_UNKNOWNNAME) {
                    EXPECT_EQ(named, DISP_E_UNKNOWNNAME);
                    EXPECT_EQ(id, DISPID_UNKNOWN);
                    continue;
                }
                ASSERT_EQ(named, S_OK);
                EXPECT_EQ(id, r.id);
            }
            std::vector<VARIANT> args(r.args.size());
            // DISPPARAMS holds arguments last to first: for Add(1, "x") the text lands in args[0]
            // and the 1 in args[1].
            for (size_t i = 0; i < r.args.size(); ++i) Fill(args[args.size() - 1 - i], r.args[i]);  // reversed
            DISPID put = DISPID_PROPERTYPUT;
            // For a put, the value is named DISPID_PROPERTYPUT and cNamedArgs is 1; other calls
            // name nothing.
            DISPPARAMS params{args.empty() ? nullptr : args.data(), (r.flags & PUT) ? &put : nullptr,
                              static_cast<UINT>(args.size()), (r.flags & PUT) ? 1u : 0u};
            Var result;
            UINT argErr = kNone;
            HRESULT hr = object->Invoke(r.id, IID_NULL, 0, r.flags, &params, &result, nullptr, &argErr);
            // Releases the arguments before the checks, because an ASSERT below can leave the
            // function early. The result is read after this, so it must not depend on the
            // arguments' memory.
            for (VARIANT& a : args) VariantClear(&a);
            EXPECT_EQ(hr, r.hr);
            EXPECT_EQ(argErr, r.argErr);
            EXPECT_EQ(result.vt, r.resultType);
            // An unexpectedly empty result has already failed the type check, and there is no text
            // to compare.
            if (r.result != nullptr && result.vt != VT_EMPTY) {
                Var text;
                // A byte array is not turned into text itself; its element count is compared
                // instead.
                if (result.vt == (VT_ARRAY | VT_UI1)) {
                    text.vt = VT_I4;
                    text.lVal = static_cast<LONG>(result.parray->rgsabound[0].cElements);
                    // Source and destination may be the same VARIANT, which VariantChangeType
                    // allows.
                    ASSERT_EQ(VariantChangeType(&text, &text, 0, VT_BSTR), S_OK);
                } else {
                    ASSERT_EQ(VariantChangeType(&text, &result, 0, VT_BSTR), S_OK);
                }
                std::u16string got(text.bstrVal, SysStringLen(text.bstrVal));
                EXPECT_EQ(got, r.result);
                // Runs after Invoke on the same object, so a property read here sees the state
                // that the dispatch call saw.
                if (r.vtable && vt != nullptr) {
                    EXPECT_EQ(got, r.vtable(vt)) << "the vtable call agrees";
                }
            }
        }
    }
};

TEST_F(DispatchTest, DualInterfaceByNameAndDispidMatchesTheVtable) {
    RegisterControl();
    ITestWidget* w = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_ITestWidget, reinterpret_cast<void**>(&w)),
              S_OK);
    // Takes over the BSTR: copies it by its stored length, then frees it, so the vtable calls
    // below leave nothing to release.
    auto text = [](BSTR b) {
        std::u16string s(b, SysStringLen(b));
        SysFreeString(b);
        return s;
    };
    // The order matters for Name, whose put precedes its get. Overflow depends on the declared
    // type: 70000 exceeds an I2's 32767, and -2 has no UI2 value. A conversion failure names its
    // argument, while a wrong count names none. A method's own failure, as from Check, also leaves
    // the index untouched.
    std::vector<Row> rows = {
        {u"add", kAdd, M, {I2(2), I2(3)}, S_OK, VT_I2, u"5", kNone, "names in any case",
         [](ITestWidget* p) {
             SHORT s = 0;
             p->Add(2, 3, &s);
             return std::u16string(s == 5 ? u"5" : u"?");
         }},
        {u"ADD", kAdd, M | GET, {Str(u"40"), I4(2)}, S_OK, VT_I2, u"42", kNone, "text and I4 coerced to I2"},
        {u"Add", kAdd, M, {I2(1), Str(u"x")}, DISP_E_TYPEMISMATCH, VT_EMPTY, nullptr, 0, "the second argument is rgvarg[0]"},
        {u"Add", kAdd, M, {I4(70000), I2(1)}, DISP_E_OVERFLOW, VT_EMPTY, nullptr, 1, "too large for the declared I2"},
        {u"Add", kAdd, M, {I2(1)}, DISP_E_BADPARAMCOUNT, VT_EMPTY, nullptr, kNone, "one argument short"},
        {u"Add", kAdd, M, {I2(1), I2(2), I2(3)}, DISP_E_BADPARAMCOUNT, VT_EMPTY, nullptr, kNone, "one argument over"},
        {u"echo", kEcho, M, {Str(u"中文")}, S_OK, VT_BSTR, u"中文", kNone, "UTF-16 text both ways",
         [&](ITestWidget* p) {
             BSTR out = nullptr;
             Bstr in(u"中文");
             p->Echo(in.get(), &out);
             return text(out);
         }},
        {u"Echo", kEcho, M, {I4(12)}, S_OK, VT_BSTR, u"12", kNone, "a number becomes text"},
        {u"Echo", kEcho, M, {Empty()}, S_OK, VT_BSTR, u"", kNone, "EMPTY is the empty text"},
        {u"Sum", kSum, M, {I4(1), I4(2), I4(3), I4(4), I4(5)}, S_OK, VT_I4, u"15", kNone, "I4, UI2, UI4, INT, UINT"},
        {u"Sum", kSum, M, {I4(1), I4(-2), I4(3), I4(4), I4(5)}, DISP_E_OVERFLOW, VT_EMPTY, nullptr, 3,
         "negative for the UI2"},
        {u"Sum", kSum, M, {I4(1), I4(2), I4(3), I4(4), I4(-5)}, DISP_E_OVERFLOW, VT_EMPTY, nullptr, 0,
         "negative for the UINT"},
        // A page sends whole numbers beyond the I4 range as R8: the I4's own bounds convert, one past them does not.
        {u"Sum", kSum, M, {R8(2147483647.0), I4(0), I4(0), I4(0), I4(0)}, S_OK, VT_I4, u"2147483647", kNone,
         "the largest I4 from an R8"},
        {u"Sum", kSum, M, {R8(-2147483648.0), I4(0), I4(0), I4(0), I4(0)}, S_OK, VT_I4, u"-2147483648", kNone,
         "the smallest I4 from an R8"},
        {u"Sum", kSum, M, {R8(2147483648.0), I4(0), I4(0), I4(0), I4(0)}, DISP_E_OVERFLOW, VT_EMPTY, nullptr, 4,
         "one past the largest I4"},
        {u"Sum", kSum, M, {R8(-2147483649.0), I4(0), I4(0), I4(0), I4(0)}, DISP_E_OVERFLOW, VT_EMPTY, nullptr, 4,
         "one below the smallest I4"},
        {u"Sum", kSum, M, {I4(0), I4(0), I4(0), R8(2147483648.0), I4(0)}, DISP_E_OVERFLOW, VT_EMPTY, nullptr, 1,
         "one past the largest INT"},
        {u"Negate", kNegate, M, {Bool(true)}, S_OK, VT_BOOL, u"False", kNone, "BOOL in and out"},
        {u"Negate", kNegate, M, {I4(0)}, S_OK, VT_BOOL, u"True", kNone, "zero is false"},
        {u"Bytes", kBytes, M, {Bytes(70000)}, S_OK, static_cast<VARTYPE>(VT_ARRAY | VT_UI1), u"70000", kNone,
         "a byte array comes back whole"},
        {u"Length", kLength, M, {Bytes(0)}, S_OK, VT_I4, u"0", kNone, "an empty byte array"},
        {u"Length", kLength, M, {Str(u"x")}, DISP_E_TYPEMISMATCH, VT_EMPTY, nullptr, 0, "text is no array"},
        {u"Kind", kKind, M, {I2(7), Empty()}, S_OK, VT_I4, u"2", kNone, "VARIANT passed as it is, no object"},
        {u"Kind", kKind, M, {Str(u"s"), I4(1)}, DISP_E_TYPEMISMATCH, VT_EMPTY, nullptr, 0, "a number is no object"},
        {u"Name", kName, PUT, {Str(u"名字")}, S_OK, VT_EMPTY, nullptr, kNone, "property put"},
        {u"name", kName, GET, {}, S_OK, VT_BSTR, u"名字", kNone, "property get",
         [&](ITestWidget* p) {
             BSTR out = nullptr;
             p->get_Name(&out);
             return text(out);
         }},
        {u"Name", kName, M, {}, DISP_E_MEMBERNOTFOUND, VT_EMPTY, nullptr, kNone, "a property is not a method"},
        {u"Maybe", kMaybe, M, {I4(-4)}, S_FALSE, VT_I4, u"-4", kNone, "S_FALSE comes back with the result"},
        {u"Maybe", kMaybe, M, {I4(4)}, S_OK, VT_I4, u"4", kNone, "S_OK otherwise"},
        {u"Check", kCheck, M, {I4(0)}, E_INVALIDARG, VT_EMPTY, nullptr, kNone, "the method's failure unchanged"},
        {u"Check", kCheck, M, {I4(1)}, S_OK, VT_EMPTY, nullptr, kNone, "no result"},
        {nullptr, 8, M, {}, DISP_E_MEMBERNOTFOUND, VT_EMPTY, nullptr, kNone, "a DISPID in a gap"},
        {nullptr, 11, GET, {}, DISP_E_MEMBERNOTFOUND, VT_EMPTY, nullptr, kNone, "another gap"},
        {u"Missing", 0, M, {}, DISP_E_UNKNOWNNAME, VT_EMPTY, nullptr, kNone, "an unknown name"},
    };
    // The same pointer serves as the dispatch object and as the vtable, so both ways work on one
    // widget.
    RunRows(w, rows, w);

    // Through the type information, as the vtable's own Invoke would.
    ITypeInfo* info = nullptr;
    // The type information makes the call through the interface's vtable, so Invoke is handed the
    // ITestWidget pointer itself.
    ASSERT_EQ(w->GetTypeInfo(0, 0, &info), S_OK);
    VARIANT args[2];
    // Both arguments are plain I2 values that own no memory, so they need no VariantClear: 30 + 12
    // gives 42.
    Fill(args[0], I2(30));
    Fill(args[1], I2(12));
    DISPPARAMS params{args, nullptr, 2, 0};
    Var result;
    EXPECT_EQ(info->Invoke(static_cast<ITestWidget*>(w), kAdd, M, &params, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.iVal, 42);
    info->Release();
    // The interface ID is a reserved parameter that must be IID_NULL. The arguments are the ones
    // that just succeeded, so the ID alone causes the refusal.
    EXPECT_EQ(w->Invoke(kAdd, IID_IDispatch, 0, M, &params, nullptr, nullptr, nullptr), DISP_E_UNKNOWNINTERFACE);
    w->Release();
}

TEST_F(DispatchTest, DispatchMapPassesTextInTheCodePageAndKeepsItsProperty) {
    RegisterControl();
    IDispatch* g = nullptr;
    // The gadget is used through IDispatch alone, so RunRows below gets no vtable to compare with.
    ASSERT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&g)),
              S_OK);
    // Text passes through GBK here, so 中文 survives while the Korean letter, which has no GBK code,
    // comes back as a question mark. Flag is put as 5 and read as True: the property keeps a truth
    // value, not the number. The get must stay behind that put.
    std::vector<Row> rows = {
        {u"ECHO", 1, M, {Str(u"中文")}, S_OK, VT_BSTR, u"中文", kNone, "UTF-16 to GBK and back"},
        {u"Echo", 1, M, {Str(u"a한b")}, S_OK, VT_BSTR, u"a?b", kNone, "outside GBK: the default character"},
        {u"Add", 2, M, {I2(2), I2(3)}, S_OK, VT_I4, u"5", kNone, "a returned long"},
        {u"Flag", 3, PUT, {I4(5)}, S_OK, VT_EMPTY, nullptr, kNone, "BOOL property put"},
        {u"Flag", 3, GET, {}, S_OK, VT_BOOL, u"True", kNone, "BOOL property get"},
        {u"Flag", 3, PUT, {Str(u"no")}, DISP_E_TYPEMISMATCH, VT_EMPTY, nullptr, 0, "not a BOOL"},
    };
    RunRows(g, rows);
    g->Release();
}

}  // namespace
