// The control frame built into the test: defaults and error state, the properties, the type
// table over all 147 methods and 23 properties, IObjectSafety, the access lock, the text
// boundary and bad input through Invoke. Dialogs and message boxes are answered and recorded by
// the UI service's script.
#include <QApplication>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "AccessCodeDlg.h"
#include "Transact.h"
#include "VORT_CryptoCtrl.h"
#include "cryptoClass/VORT_Error.h"
#include "cryptoctlCtrl.h"
#include "qt/ControlWindow.h"
#include <olectl.h>
#include "testsupport/BridgeTestSupport.h"
#include "testsupport/ComTestSupport.h"
#include "vort/ui/UiService.h"

using vort::comtest::Bstr;
using vort::comtest::Var;
using vort::ui::ScriptedUiScope;

namespace {

std::string Utf8(BSTR b) { return vort::com::Utf8FromBstr(b); }

// An argument of a call.
struct Arg {
    // The constructors are implicit, so a brace list such as {u"a", 1} turns into a vector of Arg.
    // The C++ type of the value picks the VARIANT type: an int goes as VT_I4, a text as VT_BSTR.
    Arg(int v) : vt(VT_I4), number(v) {}  // NOLINT
    Arg(const char16_t* s) : vt(VT_BSTR), text(s) {}  // NOLINT
    VARTYPE vt;
    long number = 0;
    // A copy of the text up to its first null. UTF-16 units are kept as given, so a lone surrogate
    // passes through to the call.
    std::u16string text;
};

// Each test gets a control of its own and drives it as a script host would: Call and Put go
// through Invoke, which looks the name up with Id and then calls IDispatch::Invoke. What the
// interface does not show is read through control_, from the engine and the worker behind it.
class ControlFrameTest : public vort::comtest::ComTest {
protected:
    static void SetUpTestSuite() {
        vort::comtest::EnsureQApplication();
        // The control is built into this program: its type information comes from the module's table.
        vort::com::Module::Instance().Init({}, &cryptoctl::CryptoCtlTypeLib());
    }

    void SetUp() override {
        ComTest::SetUp();
        // Create hands over one reference, which dispatch_ keeps until TearDown. If it fails, the
        // ASSERT leaves SetUp early and the test body does not run, but TearDown still does.
        ASSERT_EQ(CcryptoctlCtrl::Create(nullptr, IID_IDispatch, reinterpret_cast<void**>(&dispatch_)), S_OK);
        control_ = static_cast<CcryptoctlCtrl*>(dispatch_);
    }
    void TearDown() override {
        // Null when SetUp stopped before the control was made.
        if (dispatch_ != nullptr) dispatch_->Release();
        // Handles events still queued after the release before the base class takes its
        // environment down.
        QApplication::processEvents();
        ComTest::TearDown();
    }

    DISPID Id(const char16_t* name) {
        // Stays DISPID_UNKNOWN when the name is not found. The failed EXPECT records the name and
        // the test goes on.
        DISPID id = DISPID_UNKNOWN;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        EXPECT_EQ(dispatch_->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << Utf8(const_cast<BSTR>(name));
        return id;
    }

    // Builds the DISPPARAMS for one call and returns the HRESULT unchecked, so that tests can
    // expect refusals. Arguments are given in declared order; result may be null.
    HRESULT Invoke(const char16_t* name, WORD flags, std::vector<Arg> args, VARIANT* result) {
        std::vector<VARIANT> v(args.size());
        for (size_t i = 0; i < args.size(); ++i) {
            // IDispatch takes arguments last first. With {a, b}, i = 0 fills v[1] and i = 1 fills
            // v[0].
            VARIANT& slot = v[args.size() - 1 - i];
            VariantInit(&slot);
            slot.vt = args[i].vt;
            if (args[i].vt == VT_I4) slot.lVal = args[i].number;
            else slot.bstrVal = SysAllocStringLen(args[i].text.data(), static_cast<UINT>(args[i].text.size()));
        }
        // A property put has to pass the new value as a named argument with the id
        // DISPID_PROPERTYPUT. The single name refers to the first entry of the array, which is the
        // value when one argument is given.
        DISPID put = DISPID_PROPERTYPUT;
        const bool isPut = flags == DISPATCH_PROPERTYPUT;
        DISPPARAMS params{v.empty() ? nullptr : v.data(), isPut ? &put : nullptr, static_cast<UINT>(v.size()), isPut ? 1u : 0u};
        HRESULT hr = dispatch_->Invoke(Id(name), IID_NULL, 0, flags, &params, result, nullptr, nullptr);
        // The caller owns the arguments, also after a failed call. VariantClear frees the strings
        // allocated above.
        for (VARIANT& a : v) VariantClear(&a);
        return hr;
    }
    // A method's or property's value (as text for BSTR, else its number).
    std::string Call(const char16_t* name, std::vector<Arg> args = {}) {
        // Both flags are passed, so one helper serves methods and property reads alike.
        Var out;
        EXPECT_EQ(Invoke(name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, std::move(args), &out), S_OK)
            << Utf8(const_cast<BSTR>(name));
        if (out.vt == VT_BSTR) return Utf8(out.bstrVal);
        if (out.vt == VT_BOOL) return out.boolVal ? "true" : "false";
        if (out.vt == VT_I4) return std::to_string(out.lVal);
        // Other types show only their number. A call that leaves the result VT_EMPTY gives "vt 0",
        // a DATE "vt 7".
        return "vt " + std::to_string(out.vt);
    }
    // Returns the HRESULT instead of checking it as Call does, because several tests expect a put
    // to be refused.
    HRESULT Put(const char16_t* name, Arg value) { return Invoke(name, DISPATCH_PROPERTYPUT, {value}, nullptr); }

    // Code and message in one text, such as "0 成功". Tests call it after the operation under test,
    // so reading the two properties must not change the recorded error.
    std::string Error() { return Call(u"ErrorCode") + " " + Call(u"ErrorMessage"); }

    // The owning reference, released in TearDown. A test that replaces the control has to change
    // control_ with it.
    IDispatch* dispatch_ = nullptr;
    // The same object as dispatch_, without a reference of its own.
    CcryptoctlCtrl* control_ = nullptr;
};

TEST_F(ControlFrameTest, FreshControlReadsItsDefaults) {
    // The values are in the text form Call gives: AsyncOper is a VT_BOOL and reads "false", while
    // switches such as ConfirmWriteFile read as digits.
    const struct {
        const char16_t* name;
        const char* value;
    } defaults[] = {
        {u"ErrorCode", "0"},          {u"ErrorMessage", "成功"},        {u"GetVersion", "3.1.1.6"},
        {u"InputDataType", "0"},      {u"OutputDataType", "0"},        {u"DNHashType", "1"},
        {u"UseDefaultCSP", "1"},      {u"ConfirmWriteFile", "1"},      {u"OnlyOneConfirmWriteFile", "0"},
        {u"SubjectIdentifierType", "0"}, {u"AsyncOper", "false"},      {u"ReadDataLength", "0"},
        {u"FilterCertCN", ""},        {u"FilterCertEMail", ""},        {u"UserPin", ""},
    };
    for (const auto& d : defaults) EXPECT_EQ(Call(d.name), d.value) << Utf8(const_cast<BSTR>(d.name));
    // The objects the control owns, made in its constructor and handed to one another.
    ASSERT_NE(control_->Engine(), nullptr);
    // ASSERT rather than EXPECT, since the pointer is dereferenced below.
    ASSERT_NE(control_->Worker(), nullptr);
    // Engine and control must share one record. With two, a failure noted by the engine would be
    // missing from the control's own.
    EXPECT_EQ(control_->Engine()->GetErrorRecord(), control_->ErrorRecord());
    EXPECT_EQ(control_->Worker()->m_pEngine, control_->Engine());
    EXPECT_EQ(control_->Worker()->m_strStatusText, "\xCA\xFD\xBE\xDD\xD5\xFD\xD4\xDA\xB4\xA6\xC0\xED\xD6\xD0...")
        << "数据正在处理中... in the system code page";
    EXPECT_EQ(control_->Worker()->m_pOwner, control_);
    EXPECT_NE(control_->Worker()->m_hNotifyWnd, nullptr) << "the window's handle went to the worker";
    // FrameMethods counts on this 30: it sets -1 and expects 30 to remain.
    EXPECT_EQ(control_->Engine()->ReminderDays, 30);
    EXPECT_EQ(control_->Engine()->ValidCertTimeMode, 2);
}

TEST_F(ControlFrameTest, CertificatePropertiesAreReadOnlyAndEmptyWithoutCertificates) {
    // The two error properties have to stay first, because the second loop skips them by position.
    const char16_t* readOnly[] = {u"ErrorCode",          u"ErrorMessage",    u"ClientSignCertSN", u"ClientSignCertCN",
                                  u"ClientSignCertDN",   u"ClientSignCertIssuer", u"ClientSignCert", u"ClientEncCert",
                                  u"ClientEncCertSN",    u"ClientEncCertCN", u"ClientEncCertDN",  u"ClientEncCertIssuer"};
    for (const char16_t* name : readOnly) {
        // "x" is no number, so for ErrorCode a type check could also refuse it. Expecting the same
        // code for text and number shows that the refusal does not depend on the value's type.
        EXPECT_EQ(Put(name, u"x"), CTL_E_SETNOTSUPPORTED) << Utf8(const_cast<BSTR>(name));
        EXPECT_EQ(Put(name, 1), CTL_E_SETNOTSUPPORTED) << Utf8(const_cast<BSTR>(name));
    }
    for (const char16_t* name : readOnly) {
        // Compares pointers, not text. That works because name is copied from this very array.
        // These two hold the last error and so do not read as empty.
        if (name == readOnly[0] || name == readOnly[1]) continue;
        EXPECT_EQ(Call(name), "") << Utf8(const_cast<BSTR>(name));
        EXPECT_EQ(Error(), "-6038 证书未初始化") << "an empty slot is recorded by the read";
    }
}

TEST_F(ControlFrameTest, OptionPropertiesStoreWhatTheyAreGiven) {
    // The rows run in order on one control. The -1 row comes after rows that leave 1, so its "0"
    // shows that the value was overwritten. After 5 a "0" proves less, as 0 is also the default.
    const struct {
        const char16_t* name;
        Arg value;
        const char* readBack;
        const char* why;
    } cases[] = {
        {u"SubjectIdentifierType", 5, "0", "any value but 1 stores 0"},
        {u"SubjectIdentifierType", 1, "1", "1 stays"},
        {u"SubjectIdentifierType", u"1", "1", "a text coerced to the declared long"},
        {u"SubjectIdentifierType", -1, "0", "negative"},
        {u"InputDataType", 3, "3", "stored as given"},
        {u"OutputDataType", 1, "1", ""},
        {u"DNHashType", 0, "0", ""},
        {u"UseDefaultCSP", 0, "0", ""},
        {u"ConfirmWriteFile", 0, "0", ""},
        {u"OnlyOneConfirmWriteFile", 1, "1", ""},
        {u"FilterCertCN", u"张三", "张三", "text through the system code page"},
        {u"FilterCertEMail", u"a@b.cn", "a@b.cn", ""},
        {u"AsyncOper", 1, "true", "kept by the worker"},
        {u"AsyncOper", 0, "false", ""},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Put(c.name, c.value), S_OK) << c.why;
        EXPECT_EQ(Call(c.name), c.readBack) << Utf8(const_cast<BSTR>(c.name)) << ": " << c.why;
    }
    EXPECT_EQ(Put(u"SubjectIdentifierType", u"abc"), DISP_E_TYPEMISMATCH) << "a text that is no number is refused";
    EXPECT_EQ(Call(u"SubjectIdentifierType"), "0") << "and nothing was stored";
    // Setting either of these forgets that the overwrite question was asked.
    control_->Engine()->SetWriteConfirmed(true);
    // DNHashType is 0 here, left by the table above, so this put also changes the value.
    ASSERT_EQ(Put(u"DNHashType", 1), S_OK);
    EXPECT_FALSE(control_->Engine()->IsWriteConfirmed());
}

TEST_F(ControlFrameTest, FrameMethods) {
    // Call expects S_OK, so the negative value is dropped without a failed HRESULT. The lowest
    // value taken is 0, as the next call shows.
    Call(u"SetCompareCertMatureDays", {-1});
    EXPECT_EQ(control_->Engine()->ReminderDays, 30) << "a negative value is ignored";
    Call(u"SetCompareCertMatureDays", {0});
    EXPECT_EQ(control_->Engine()->ReminderDays, 0) << "0 turns the reminder off";
    Call(u"SetShowStatusInfo", {u"请稍候"});
    EXPECT_EQ(control_->Worker()->m_strStatusText, vort::ui::ToAnsi("请稍候"));
    // Built by hand because Arg cannot make a null BSTR: an empty text there still becomes an
    // allocated, empty string.
    VARIANT nullText;
    VariantInit(&nullText);
    nullText.vt = VT_BSTR;
    nullText.bstrVal = nullptr;
    DISPPARAMS params{&nullText, nullptr, 1, 0};
    ASSERT_EQ(dispatch_->Invoke(Id(u"SetShowStatusInfo"), IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(control_->Worker()->m_strStatusText, vort::ui::ToAnsi("请稍候")) << "a null text is ignored";
    // The completion message copies the worker's result length.
    control_->Worker()->m_nResultLength = 42;
    // Called directly, with no operation run, so the 42 read below can only come from the worker's
    // field.
    control_->OnTransactEnd();
    EXPECT_EQ(Call(u"ReadDataLength"), "42");
    // The about box, also on a middle double click in the control's window.
    ScriptedUiScope ui;
    Call(u"AboutBox");
    ASSERT_NE(control_->Window(), nullptr);
    control_->Window()->MiddleDoubleClick();
    // One request from the method and one from the double click. ASSERT, because both are indexed
    // next.
    ASSERT_EQ(ui.Shown().size(), 2u);
    EXPECT_NE(ui.Shown()[0].text.find("3.1.1.6"), std::string::npos);
    // Equal captions show that both ways open the same box.
    EXPECT_EQ(ui.Shown()[1].caption, ui.Shown()[0].caption);
}

TEST_F(ControlFrameTest, ErrorReportModes) {
    // /proc/self/exe is a link to the running test program. Resolving it gives the folder where
    // the control writes its log.
    const std::filesystem::path log =
        std::filesystem::canonical("/proc/self/exe").parent_path() / "LogFile.txt";
    // A missing file counts as 0, so the check for growth also works on a first run.
    auto logSize = [&] { return std::filesystem::exists(log) ? std::filesystem::file_size(log) : 0; };
    ScriptedUiScope ui;
    // 7 is silent (as 0).
    Call(u"SetShowError", {7});
    // An empty code is used as the failure in each mode, so only the way of reporting differs
    // between the steps.
    EXPECT_EQ(Call(u"VerifyRunPD", {u""}), "-6002");
    EXPECT_EQ(ui.Shown().size(), 0u);
    // 2 appends to LogFile.txt beside the host program.
    const auto before = logSize();
    Call(u"SetShowError", {2});
    EXPECT_EQ(Call(u"VerifyRunPD", {u""}), "-6002");
    EXPECT_GT(logSize(), before);
    std::ifstream in(log, std::ios::binary);
    // Reads the whole log, which may hold entries of earlier runs. Finding the text is therefore
    // not enough alone; the growth checked above shows that this call wrote something.
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(all.find("\xB2\xCE\xCA\xFD\xB4\xED\xCE\xF3"), std::string::npos) << "参数错误 in the system code page";
    EXPECT_EQ(ui.Shown().size(), 0u);
    // 1 shows the box.
    Call(u"SetShowError", {1});
    EXPECT_EQ(Call(u"VerifyRunPD", {u""}), "-6002");
    ASSERT_EQ(ui.Shown().size(), 1u);
    EXPECT_EQ(ui.Shown()[0].kind, vort::ui::kMessageBox);
    EXPECT_NE(ui.Shown()[0].text.find("参数错误"), std::string::npos);
    // A failed call followed by a good one reads 0 and "成功".
    EXPECT_EQ(Error(), "-6002 参数错误");
    // "x" is not the access code, yet the method returns 0. Its result tells only that a code was
    // given; whether the lock opened is seen in the engine's AccessGranted.
    EXPECT_EQ(Call(u"VerifyRunPD", {u"x"}), "0");
    EXPECT_EQ(Error(), "0 成功");
}

// The independent list of what _Dcryptoctl declares: name, dispatch id, kind, parameter types
// (the result last when there is one). I4 3, BSTR 8, DATE 7, BOOL 11.
struct Declared {
    // Spelled exactly as in the type information, since it is the key of a case-sensitive map.
    const char* name;
    DISPID id;
    std::vector<VARTYPE> params;  // in declared order
    VARTYPE result;               // VT_EMPTY: none
};

// The rows come from the included table and are built once, on the first call.
const std::vector<Declared>& Methods() {
    static const std::vector<Declared> list = {
#include "ControlMethodTable.inc"
    };
    return list;
}

TEST_F(ControlFrameTest, EveryMemberIsDeclaredAndReachable) {
    // The loop below checks only what the table lists, so a lost row would go unnoticed without
    // this count.
    ASSERT_EQ(Methods().size(), 147u);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(dispatch_->GetTypeInfo(0, 0, &info), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, cryptoctl::DIID__Dcryptoctl));
    // 147 + 1 + 46 = 194 entries, as a property's getter and setter count separately.
    EXPECT_EQ(attr->cFuncs, 147u + 1u + 23u * 2u) << "methods, the about box, a getter and a setter per property";
    std::map<std::string, std::pair<DISPID, std::vector<VARTYPE>>> funcs;
    for (UINT i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* f = nullptr;
        ASSERT_EQ(info->GetFuncDesc(i, &f), S_OK);
        BSTR name = nullptr;
        UINT got = 0;
        // Asks for one name only, the member's own without its parameters. The BSTR is the
        // caller's to free.
        info->GetNames(f->memid, &name, 1, &got);
        // Getters and setters carry other invoke kinds and are left out. A method's result appears
        // here as its last parameter.
        if (f->invkind == INVOKE_FUNC) {
            std::vector<VARTYPE> types;
            for (SHORT p = 0; p < f->cParams; ++p) types.push_back(f->lprgelemdescParam[p].tdesc.vt);
            funcs[Utf8(name)] = {f->memid, types};
        }
        SysFreeString(name);
        info->ReleaseFuncDesc(f);
    }
    // Released through info, so before info itself. attr must not be used after this.
    info->ReleaseTypeAttr(attr);
    info->Release();
    for (const Declared& d : Methods()) {
        std::vector<VARTYPE> types = d.params;
        // Brings the row into the form collected above: parameters {8} with the result 3 become
        // {8, 3}.
        if (d.result != VT_EMPTY) types.push_back(d.result);
        // Must come before the lookups with [], which would add an empty entry for a missing name.
        ASSERT_EQ(funcs.count(d.name), 1u) << d.name;
        EXPECT_EQ(funcs[d.name].first, d.id) << d.name;
        EXPECT_EQ(funcs[d.name].second, types) << d.name;
        // By name in any case.
        std::string lower = d.name, upper = d.name;
        // The cast matters because tolower is undefined for negative char values other than EOF.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const std::string& n : {lower, upper}) {
            Bstr b(reinterpret_cast<const char16_t*>(std::u16string(n.begin(), n.end()).c_str()));
            LPOLESTR names[] = {b.get()};
            DISPID id = 0;
            ASSERT_EQ(dispatch_->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << n;
            EXPECT_EQ(id, d.id) << n;
        }
    }
    // The about box and the properties are not among the 147 methods, so a few of their ids are
    // checked here, the first two again in changed case.
    EXPECT_EQ(Id(u"aboutbox"), DISPID_ABOUTBOX);
    EXPECT_EQ(Id(u"ERRORCODE"), 1);
    EXPECT_EQ(Id(u"UserPin"), 23);
}

TEST_F(ControlFrameTest, BadArgumentsNeverReachTheControl) {
    Var out;
    // VerifyRunPD takes one argument, so none and two are both refused.
    EXPECT_EQ(Invoke(u"VerifyRunPD", DISPATCH_METHOD, {}, &out), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Invoke(u"VerifyRunPD", DISPATCH_METHOD, {u"a", u"b"}, &out), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Invoke(u"CanShowStatus", DISPATCH_METHOD, {u"yes"}, &out), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(Invoke(u"ReadCertSN", DISPATCH_METHOD, {u"one"}, &out), DISP_E_TYPEMISMATCH)
        << "types are checked before the member runs";
    // Still null, so the refused CanShowStatus call opened no status window.
    EXPECT_EQ(control_->StatusWindow(), nullptr);
    // Text that is no valid UTF-16 (a lone surrogate) reaches the engine converted.
    const char16_t broken[] = {u'A', 0xD800, u'B', 0};
    ASSERT_EQ(Put(u"FilterCertCN", broken), S_OK);
    // The lone surrogate becomes a single byte between 'A' and 'B'. Which byte that is stays
    // unchecked.
    EXPECT_EQ(control_->Engine()->FilterCertCN.size(), 3u);
    EXPECT_EQ(control_->Engine()->FilterCertCN.front(), 'A');
    EXPECT_EQ(control_->Engine()->FilterCertCN.back(), 'B');
}

TEST_F(ControlFrameTest, TextCrossesTheBoundaryInTheSystemCodePage) {
    ASSERT_EQ(Put(u"FilterCertCN", u"中文"), S_OK);
    // Two characters, two bytes each in the code page. The next lines take the same bytes back the
    // other way, from the engine to the caller.
    EXPECT_EQ(control_->Engine()->FilterCertCN, "\xD6\xD0\xCE\xC4");
    control_->Engine()->FilterCertEMail = "\xD6\xD0\xCE\xC4";
    EXPECT_EQ(Call(u"FilterCertEMail"), "中文");
    Bstr made(nullptr);
    // The length counts bytes, not characters: 4 for these two. The caller frees the string.
    BSTR b = CcryptoctlCtrl::MakeResultString("\xD6\xD0\xCE\xC4", 4);
    EXPECT_EQ(Utf8(b), "中文");
    SysFreeString(b);
    // A length of 0 gives a null BSTR, not an allocated empty one, and so does a null pointer.
    EXPECT_EQ(CcryptoctlCtrl::MakeResultString("abc", 0), nullptr);
    EXPECT_EQ(CcryptoctlCtrl::MakeResultString(nullptr, 3), nullptr);
}

TEST_F(ControlFrameTest, ObjectSafety) {
    IObjectSafety* safety = nullptr;
    ASSERT_EQ(dispatch_->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)), S_OK);
    DWORD supported = 0, enabled = 0;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    // Bit 1 is INTERFACESAFE_FOR_UNTRUSTED_CALLER and bit 2 INTERFACESAFE_FOR_UNTRUSTED_DATA. Both
    // are reported as supported, but IDispatch has only the first enabled and persistence only the
    // second.
    EXPECT_EQ(supported, 3u);
    EXPECT_EQ(enabled, 1u);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IPersistStreamInit, &supported, &enabled), S_OK);
    EXPECT_EQ(supported, 3u);
    EXPECT_EQ(enabled, 2u);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_ITypeInfo, &supported, &enabled), E_NOINTERFACE);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IConnectionPointContainer, &supported, &enabled), E_NOINTERFACE)
        << "exposed, but neither IDispatch nor persistence";
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, nullptr, &enabled), E_POINTER);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, nullptr), E_POINTER);
    // Each interface takes its own bit alone: 1 for IDispatch, 2 for IPersistStreamInit. The mask
    // 3 fails on both because it includes the other one's bit. An empty mask passes even for
    // ITypeInfo, which refuses 1.
    const struct {
        IID iid;
        DWORD mask, options;
        HRESULT expected;
    } sets[] = {
        {IID_IDispatch, 3, 3, E_FAIL},           {IID_IDispatch, 1, 1, S_OK},
        {IID_IDispatch, 0, 0, S_OK},             {IID_ITypeInfo, 0, 0, S_OK},
        {IID_ITypeInfo, 1, 1, E_FAIL},           {IID_IDispatch, 2, 2, E_FAIL},
        {IID_IPersistStreamInit, 2, 2, S_OK},    {IID_IPersistStreamInit, 1, 1, E_FAIL},
        {IID_IPersistStreamInit, 3, 3, E_FAIL},  {IID_IPersistStorage, 2, 2, E_FAIL},
    };
    for (const auto& s : sets)
        EXPECT_EQ(safety->SetInterfaceSafetyOptions(s.iid, s.mask, s.options), s.expected)
            << vort::comtest::GuidText(s.iid) << " " << s.mask << " " << s.options;
    safety->Release();
}

TEST_F(ControlFrameTest, AccessLock) {
    CVORT_CryptoCtrl* engine = control_->Engine();
    ScriptedUiScope ui;
    // The right code opens the lock: no dialog.
    EXPECT_EQ(Call(u"VerifyRunPD", {u"HWDQ"}), "0");
    // A locked method: with the lock open it stores the mode at once, otherwise it first asks for
    // the code in a dialog.
    Call(u"SetValidCertTime", {1});
    EXPECT_EQ(engine->ValidCertTimeMode, 1);
    EXPECT_EQ(ui.Shown().size(), 0u);
    // In lower case the method's exact comparison fails and closes the lock again.
    EXPECT_EQ(Call(u"VerifyRunPD", {u"hwdq"}), "0");
    EXPECT_FALSE(engine->AccessGranted);
    // The dialog compares without regard to case: a wrong code leaves it open, "hwdq" passes.
    ui.AnswerText("ABCD", kAccessCodeVerifyButton);
    // Answers are queued before the call, because the dialog runs inside it. The single
    // SetValidCertTime below uses up both in order.
    ui.AnswerText("hwdq", kAccessCodeVerifyButton);
    Call(u"SetValidCertTime", {0});
    EXPECT_EQ(engine->ValidCertTimeMode, 0);
    EXPECT_TRUE(engine->AccessGranted);
    ASSERT_EQ(ui.Shown().size(), 2u) << "one request per state of the dialog";
    EXPECT_EQ(ui.Shown()[0].kind, kAccessCodeKind);
    EXPECT_EQ(ui.Shown()[0].caption, "输入通行证口令");
    EXPECT_EQ(ui.Shown()[0].Field("verify"), "验证口令");
    EXPECT_EQ(ui.Shown()[0].Field("ok"), "取  消");
    // A wrong code closes the open lock; the next locked call asks again, starting empty; "取  消"
    // with an empty field refuses after the box, and the mode stays.
    EXPECT_EQ(Call(u"VerifyRunPD", {u"WXYZ"}), "0");
    ui.AnswerText("", IDOK);
    Call(u"SetValidCertTime", {2});
    // Still the 0 stored by the last accepted call, not the 2 asked for.
    EXPECT_EQ(engine->ValidCertTimeMode, 0);
    EXPECT_EQ(Error(), "-1 您暂时无法访问本功能!");
    // The list keeps growing over the test: two from the earlier dialog, then the new dialog at
    // index 2 and the refusal box at index 3.
    ASSERT_EQ(ui.Shown().size(), 4u);
    EXPECT_EQ(ui.Shown()[2].kind, kAccessCodeKind);
    EXPECT_EQ(ui.Shown()[2].Field("state"), "") << "a new showing starts afresh";
    EXPECT_EQ(ui.Shown()[3].kind, vort::ui::kMessageBox);
    EXPECT_EQ(ui.Shown()[3].text, "您暂时无法访问本功能!");
    // "取  消" with the right code typed verifies; Esc cancels.
    EXPECT_EQ(Call(u"VerifyRunPD", {u"X"}), "0");
    ui.AnswerButton(IDCANCEL);
    // Asks for 1 while the mode is 0, so a mode stored despite the cancel would show.
    Call(u"SetValidCertTime", {1});
    EXPECT_EQ(engine->ValidCertTimeMode, 0) << "a cancelled dialog keeps the mode";
    ui.AnswerText("HwDq", IDOK);
    Call(u"SetValidCertTime", {1});
    EXPECT_EQ(engine->ValidCertTimeMode, 1);
    EXPECT_EQ(Error(), "0 成功");
    // An empty code is a parameter error and leaves the lock as it was.
    EXPECT_EQ(Call(u"VerifyRunPD", {u""}), "-6002");
    EXPECT_EQ(Error(), "-6002 参数错误");
    // The lock was opened by the dialog just before. An empty code must not close it, although a
    // wrong one does.
    EXPECT_TRUE(engine->AccessGranted);
    // The code is in no request shown.
    for (const vort::ui::DialogRequest& r : ui.Shown()) {
        std::string all = r.caption + r.text;
        for (const auto& [k, v] : r.fields) all += v;
        EXPECT_EQ(all.find("HWDQ"), std::string::npos);
    }
}

TEST_F(ControlFrameTest, AccessCodeIsAMachineSetting) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\cryptoctl", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    // The size of a REG_SZ value is in bytes and includes the ending null: 4 + 1 = 5.
    RegSetValueExA(k, "AccessCode", 0, REG_SZ, reinterpret_cast<const BYTE*>("ABCD"), 5);
    RegCloseKey(k);
    // The control from SetUp was made before the value existed, so the test goes on with one made
    // after it.
    IDispatch* other = nullptr;
    ASSERT_EQ(CcryptoctlCtrl::Create(nullptr, IID_IDispatch, reinterpret_cast<void**>(&other)), S_OK);
    // After the swap dispatch_ holds the new control, which Call uses and TearDown releases, and
    // other holds the old one, released here. control_ has to follow, or it would still point to
    // the old object.
    std::swap(other, dispatch_);
    control_ = static_cast<CcryptoctlCtrl*>(dispatch_);
    other->Release();
    EXPECT_EQ(Call(u"VerifyRunPD", {u"HWDQ"}), "0");
    EXPECT_FALSE(control_->Engine()->AccessGranted) << "the built-in default no longer opens";
    EXPECT_EQ(Call(u"VerifyRunPD", {u"ABCD"}), "0");
    EXPECT_TRUE(control_->Engine()->AccessGranted);
    // The code from the registry is also the one the dialog compares with, so both ways of opening
    // the lock agree.
    EXPECT_EQ(control_->AccessDialog().m_strRefCode, "ABCD");
}

TEST_F(ControlFrameTest, EventInterfaceTakesASink) {
    IConnectionPointContainer* container = nullptr;
    ASSERT_EQ(dispatch_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)), S_OK);
    IConnectionPoint* point = nullptr;
    EXPECT_EQ(container->FindConnectionPoint(cryptoctl::DIID__DcryptoctlEvents, &point), S_OK);
    // ASSERT, since a failed lookup above only records an error and the pointer is used next.
    ASSERT_NE(point, nullptr);
    IID iid{};
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    // The point found by this id must name the same interface, as a host relies on it to know
    // which events its sink receives.
    EXPECT_TRUE(IsEqualGUID(iid, cryptoctl::DIID__DcryptoctlEvents));
    point->Release();
    container->Release();
}

}  // namespace
