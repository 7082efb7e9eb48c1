/*
 * Implements the automation object of an ActiveX control that passes script calls on to a
 * certificate and cipher engine. The constructor builds the engine objects around one shared error
 * record; a failed allocation leaves a null pointer, so code here has to test before use. Dispatch
 * calls enter through Invoke, which holds the bridge's lock around members that use the shared
 * objects. In asynchronous mode a file operation goes through Handover to a worker, and its end
 * and result length come back to the page's thread over the bridge. Teardown closes the bridge and
 * joins the worker before deleting what the worker uses.
 */
#include "cryptoctlCtrl.h"

#include <cstring>
#include <new>

#include "CryptoCtrlErrors.h"
#include "Transact.h"
#include "VORT_CryptoCtrl.h"
#include "cryptoClass/QV_Cipher.h"
#include "cryptoClass/QV_SymKeyApp.h"
#include "cryptoClass/VORT_Error.h"
#include "qt/ControlWindow.h"
#include "qt/RunWaitWnd.h"
#include "qt/ThreadBridge.h"

#include <algorithm>
#include <iterator>

using namespace vort::com;
using cryptoctl::kNoCipherObjects;
using cryptoctl::kTxtNoCipherObjects;

namespace {

constexpr const char kTxtSuccess[] = "成功";
// CheckAccess shows this text in its box and also records it, so ErrorMessage later gives the same
// words.
constexpr const char kTxtAccessDenied[] = "您暂时无法访问本功能!";
constexpr const char kStatusText[] = "数据正在处理中...";
// The caption of the class library's message boxes: the module's name.
constexpr const char kModuleCaption[] = "cryptoctl";

// Equal texts, compared in time that does not depend on where they differ.
bool SameCode(const std::string& a, const std::string& b) {
    // Unequal sizes count as a difference from the start. Without that, the zero padding below
    // would make "A" equal to "A" followed by a NUL byte.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::string& longer = a.size() >= b.size() ? a : b;
    for (size_t i = 0; i < longer.size(); ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // Differences are gathered by OR, so a later matching byte cannot clear an earlier
        // mismatch, and the loop runs on to the end of the longer text.
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

// Creates a T or gives null. The nothrow form covers failed allocation of the object itself; the
// catch covers exceptions from its constructor, after which the language has already released the
// memory.
template <class T>
T* Make() {
    try {
        return new (std::nothrow) T();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

// Gives the access code from the registry, or the built-in default when the key or value cannot be
// read, is not REG_SZ, or is empty.
std::string cryptoctl::AccessCodeSetting() {
    std::string code = "HWDQ";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\cryptoctl", 0, KEY_READ, &key) != ERROR_SUCCESS) return code;
    char value[256] = {};
    // One byte less than the buffer is offered. A value longer than 255 bytes makes the query
    // fail, and the default code stays in force.
    DWORD type = 0, size = sizeof value - 1;
    if (RegQueryValueExA(key, "AccessCode", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
        type == REG_SZ && size > 0) {
        std::string text(value, size);
        // The size reported for a REG_SZ value normally counts its terminator: "abc" comes back as
        // 4 bytes and is cut to 3 here. Left in, the NUL would make SameCode reject the right
        // code.
        text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
        if (!text.empty()) code = text;
    }
    RegCloseKey(key);
    return code;
}

// ---- Construction -----------------------------------------------------------------------------------

CcryptoctlCtrl::CcryptoctlCtrl() : m_events(this, cryptoctl::DIID__DcryptoctlEvents) {
    AddPoint(&m_events);
    m_pBridge = std::make_unique<cryptoctl::ui::ThreadBridge>();
    m_pError = Make<C_VORT_Error>();
    m_pCrypto = Make<CVORT_CryptoCtrl>();
    if (m_pCrypto != nullptr) {
        m_pCrypto->SetErrorRecord(m_pError);
        m_pCrypto->AccessCode = cryptoctl::AccessCodeSetting();
    }
    const std::int32_t mode = m_pError != nullptr ? m_pError->GetErrorReturnType() : 0;
    m_pSymKey = Make<CQV_SymKeyApp>();
    if (m_pSymKey != nullptr && m_pError != nullptr) {
        m_pSymKey->SetErrorPtr(m_pError);
        m_pSymKey->SetShowError(mode);
    }
    m_pCipher = Make<CQV_Cipher>();
    if (m_pCipher != nullptr && m_pError != nullptr) {
        m_pCipher->SetErrorPtr(m_pError);
        m_pCipher->SetShowError(mode);
    }
    try {
        m_pTransact = new (std::nothrow) CTransact(this, m_pError, m_pCrypto, m_pCipher, m_pSymKey, kStatusText);
    } catch (...) {
        m_pTransact = nullptr;
    }
    // The dialog gets its own copy of the code, so a later change of the engine's AccessCode would
    // not reach it by itself.
    if (m_pCrypto != nullptr && !m_pCrypto->AccessCode.empty()) m_AccessDlg.m_strRefCode = m_pCrypto->AccessCode;
    OnCreate();
}

CcryptoctlCtrl::~CcryptoctlCtrl() {
    ShowStatusWindow(0);
    // The worker uses the objects below: a running operation ends before any of them goes. What
    // it would still hand to this thread (a box, the wait window, its end) is not run any more:
    // its boxes answer as cancelled.
    if (m_pBridge != nullptr) m_pBridge->Close();
    // Join must follow the closing of the bridge: a worker still waiting for this thread to run a
    // call could otherwise keep both threads waiting for one another.
    if (m_pTransact != nullptr) m_pTransact->Join();
    // The window's callbacks capture this control and use the engine and the transact object, so
    // the window goes before them.
    m_pWindow.reset();
    delete m_pCrypto;
    m_pCrypto = nullptr;
    delete m_pCipher;
    m_pCipher = nullptr;
    delete m_pSymKey;
    m_pSymKey = nullptr;
    delete m_pError;
    m_pError = nullptr;
    delete m_pTransact;
    m_pTransact = nullptr;
    if (m_pStatusWnd != nullptr) {
        m_pStatusWnd->Close();
        delete m_pStatusWnd;
        m_pStatusWnd = nullptr;
    }
}

// Exceptions must not cross the COM boundary, so one thrown while the object is built becomes
// E_OUTOFMEMORY with a null result pointer. The control cannot be aggregated.
HRESULT CcryptoctlCtrl::Create(IUnknown* outer, REFIID riid, void** ppv) {
    try {
        return ObjectBase::Create<CcryptoctlCtrl>(outer, riid, ppv, Aggregation::Never);
    } catch (...) {
        if (ppv != nullptr) *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
}

// The type library must describe this dispinterface, since the lookup result is dereferenced
// directly. Invoke relies on the same table to turn ids into names.
const InterfaceInfo& CcryptoctlCtrl::DispatchTable() {
    return *cryptoctl::CryptoCtlTypeLib().FindInterface(cryptoctl::DIID__Dcryptoctl);
}

namespace {

// Members that use none of the shared objects.
constexpr const char* kFreeMembers[] = {"ErrorCode", "ErrorMessage", "AsyncOper", "ReadDataLength",
                                        "CanShowStatus", "SetShowStatusInfo", "AboutBox", "GetVersion"};
// The file methods that hand their operation to the worker in asynchronous mode.
constexpr const char* kWorkerMethods[] = {"SignFileEx", "VerifySignFileEx", "VerifySignDataToFile", "EncryptFileEx",
                                          "DecryptFile", "DecryptDataToFile", "SignEncFileEx", "VfyDecFileEx",
                                          "VfyDecDataToFileEx", "SymEncryptFile", "SymDecryptFile",
                                          "RequestTimeStamp", "BinToBase64File", "Base64ToBinFile", "SignEncFile",
                                          "VfyDecFile"};

// The match is exact and case-sensitive. Names in the lists must be spelled as in the type
// library, or the member falls back to running under the lock.
bool Listed(const char* const* begin, const char* const* end, const std::string& name) {
    return std::any_of(begin, end, [&](const char* n) { return name == n; });
}

}  // namespace

HRESULT STDMETHODCALLTYPE CcryptoctlCtrl::Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                                 DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                                 UINT* puArgErr) {
    using Base = DispatchImpl<CcryptoctlCtrl, IDispatch, CcryptoctlCtrl>;
    // An id that is not in the table leaves the name empty. It matches neither list, so the call
    // goes on to the base class under the lock.
    std::string name;
    for (const MethodInfo& m : DispatchTable().methods)
        if (m.id == dispIdMember) name = m.name;
    // Decides whether the call may skip the lock. SignFileEx, for example, takes the lock in
    // synchronous mode, but skips it with AsyncOper on, so a call made during a running operation
    // can reach the busy test behind Handover.
    const bool free = Listed(std::begin(kFreeMembers), std::end(kFreeMembers), name) ||
                      (AsyncMode() && Listed(std::begin(kWorkerMethods), std::end(kWorkerMethods), name));
    if (free) return Base::Invoke(dispIdMember, riid, lcid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
    // Held until the return below has finished, so the lock covers the whole member call,
    // including the conversion of its arguments and result.
    cryptoctl::ui::BridgeLock hold(m_pBridge.get());
    return Base::Invoke(dispIdMember, riid, lcid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
}

// Maps an interface id to the matching base of this object. The casts matter: with several COM
// bases, each has its own vtable pointer, and returning plain "this" could give the caller the
// wrong one. IUnknown must keep coming from the same base, because COM compares that pointer to
// tell objects apart. No reference is added here.
void* CcryptoctlCtrl::FindInterface(REFIID riid) {
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch) ||
        IsEqualGUID(riid, cryptoctl::DIID__Dcryptoctl))
        return static_cast<IDispatch*>(this);
    if (IsEqualGUID(riid, IID_IObjectSafety)) return static_cast<IObjectSafety*>(this);
    if (IsEqualGUID(riid, IID_IConnectionPointContainer)) return static_cast<IConnectionPointContainer*>(this);
    if (IsEqualGUID(riid, IID_IPersist) || IsEqualGUID(riid, IID_IPersistStreamInit))
        return static_cast<IPersistStreamInit*>(this);
    return nullptr;
}

// ---- IObjectSafety ----------------------------------------------------------------------------------

namespace {

// Names the persistence family as such, not what this object supports. The callers ask
// FindInterface first, so of these four only IPersistStreamInit gets as far as this test.
bool IsPersistence(REFIID riid) {
    return IsEqualGUID(riid, IID_IPersistPropertyBag) || IsEqualGUID(riid, IID_IPersistStreamInit) ||
           IsEqualGUID(riid, IID_IPersistStorage) || IsEqualGUID(riid, IID_IPersistMemory);
}

}  // namespace

HRESULT STDMETHODCALLTYPE CcryptoctlCtrl::GetInterfaceSafetyOptions(REFIID riid, DWORD* pdwSupportedOptions,
                                                                    DWORD* pdwEnabledOptions) {
    // Both outputs are written before the interface is looked up, so a call that ends in
    // E_NOINTERFACE still leaves them defined. The enabled bits are fixed for each interface and
    // do not depend on earlier calls to SetInterfaceSafetyOptions.
    if (pdwSupportedOptions == nullptr || pdwEnabledOptions == nullptr) return E_POINTER;
    *pdwSupportedOptions = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
    *pdwEnabledOptions = 0;
    if (FindInterface(riid) == nullptr) return E_NOINTERFACE;
    if (IsEqualGUID(riid, IID_IDispatch)) {
        *pdwEnabledOptions = INTERFACESAFE_FOR_UNTRUSTED_CALLER;
        return S_OK;
    }
    if (IsPersistence(riid)) {
        *pdwEnabledOptions = INTERFACESAFE_FOR_UNTRUSTED_DATA;
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE CcryptoctlCtrl::SetInterfaceSafetyOptions(REFIID riid, DWORD dwOptionSetMask,
                                                                    DWORD dwEnabledOptions) {
    // A request that changes nothing succeeds even for an interface this object does not have,
    // because this test precedes the lookup.
    if (dwOptionSetMask == 0 && dwEnabledOptions == 0) return S_OK;
    if (FindInterface(riid) == nullptr) return E_FAIL;
    // Mask and value must both be exactly the one bit this interface reports as enabled. For
    // IDispatch, mask 1 with value 1 succeeds; mask 3 with value 3, or mask 1 with value 0, gives
    // E_FAIL. Nothing is stored.
    if (IsEqualGUID(riid, IID_IDispatch))
        return dwOptionSetMask == INTERFACESAFE_FOR_UNTRUSTED_CALLER && dwEnabledOptions == INTERFACESAFE_FOR_UNTRUSTED_CALLER
                   ? S_OK
                   : E_FAIL;
    if (IsPersistence(riid))
        return dwOptionSetMask == INTERFACESAFE_FOR_UNTRUSTED_DATA && dwEnabledOptions == INTERFACESAFE_FOR_UNTRUSTED_DATA
                   ? S_OK
                   : E_FAIL;
    return E_FAIL;
}

// ---- Error state ------------------------------------------------------------------------------------

void CcryptoctlCtrl::EmptyError() {
    if (m_pError != nullptr) m_pError->FreeError();
}

// Hands the code back so that a caller can record and return in one statement. The code is
// returned even when there is no error record to hold it.
std::int32_t CcryptoctlCtrl::Fail(std::int32_t code, const char* text) {
    if (m_pError != nullptr) m_pError->GetUserLastError(text, static_cast<std::uint32_t>(code));
    return code;
}

// The record keeps the code unsigned; the cast restores the sign, so 0xFFFFFFFF reads as -1.
// Without a record the answer is 0, the same as for no error.
std::int32_t CcryptoctlCtrl::RecordedCode() const {
    return m_pError != nullptr ? static_cast<std::int32_t>(m_pError->GetLastErrorCode()) : 0;
}

// The gate for members that need the engine. When it is missing, the reason is recorded here, so
// callers just return their own failure value.
bool CcryptoctlCtrl::HaveEngine() {
    if (m_pCrypto != nullptr) return true;
    Fail(kNoCipherObjects, kTxtNoCipherObjects);
    return false;
}

// The bytes need no terminator, because the copy adds one. The conversion works on a C string, so
// 5 bytes "ab\0cd" give "ab". Empty or null input gives a null BSTR, which COM treats as an empty
// string.
BSTR CcryptoctlCtrl::MakeResultString(const char* bytes, long length) {
    if (bytes == nullptr || length <= 0) return nullptr;
    const std::string text(bytes, static_cast<size_t>(length));
    return BstrFromAnsi(text.c_str());
}

long CcryptoctlCtrl::GetErrorCode() {
    return m_pError != nullptr ? static_cast<long>(static_cast<std::int32_t>(m_pError->GetLastErrorCode())) : 0;
}

// The success text stands in when there is no record, when it cannot be copied, or when its type
// says no error, even if copying left some text behind. Reading the message does not clear the
// record.
BSTR CcryptoctlCtrl::GetErrorMessage() {
    std::string text;
    std::uint32_t type = VORT_ERROR_TYPE_NONE;
    if (m_pError == nullptr || !m_pError->CopyLastError(&type, nullptr, &text) || type == VORT_ERROR_TYPE_NONE)
        text = kTxtSuccess;
    return BstrFromAnsi(text.c_str());
}

// ---- Certificate properties (slots 0 and 1) ---------------------------------------------------------

BSTR CcryptoctlCtrl::SlotText(SlotReader reader, int slot) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    std::uint32_t length = 0;
    char* text = (m_pCrypto->*reader)(&length, slot);
    return MakeResultString(text, static_cast<long>(length));
}

BSTR CcryptoctlCtrl::GetClientSignCertSN() { return SlotText(&CVORT_CryptoCtrl::GetSlotSN, 0); }
BSTR CcryptoctlCtrl::GetClientSignCertCN() { return SlotText(&CVORT_CryptoCtrl::GetSlotCN, 0); }
BSTR CcryptoctlCtrl::GetClientSignCertDN() { return SlotText(&CVORT_CryptoCtrl::GetSlotDN, 0); }
BSTR CcryptoctlCtrl::GetClientSignCertIssuer() { return SlotText(&CVORT_CryptoCtrl::GetSlotIssuer, 0); }
BSTR CcryptoctlCtrl::GetClientSignCert() { return SlotText(&CVORT_CryptoCtrl::GetSlotBase64, 0); }
BSTR CcryptoctlCtrl::GetClientEncCert() { return SlotText(&CVORT_CryptoCtrl::GetSlotBase64, 1); }
BSTR CcryptoctlCtrl::GetClientEncCertSN() { return SlotText(&CVORT_CryptoCtrl::GetSlotSN, 1); }
BSTR CcryptoctlCtrl::GetClientEncCertCN() { return SlotText(&CVORT_CryptoCtrl::GetSlotCN, 1); }
BSTR CcryptoctlCtrl::GetClientEncCertDN() { return SlotText(&CVORT_CryptoCtrl::GetSlotDN, 1); }
BSTR CcryptoctlCtrl::GetClientEncCertIssuer() { return SlotText(&CVORT_CryptoCtrl::GetSlotIssuer, 1); }

// ---- Option properties ------------------------------------------------------------------------------

long CcryptoctlCtrl::EngineLong(std::int32_t CVORT_CryptoCtrl::*field) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    return m_pCrypto->*field;
}

void CcryptoctlCtrl::SetEngineLong(std::int32_t CVORT_CryptoCtrl::*field, long value) {
    EmptyError();
    if (!HaveEngine()) return;
    m_pCrypto->*field = static_cast<std::int32_t>(value);
}

// Copies the field into a new BSTR; an empty field comes back as a null one.
BSTR CcryptoctlCtrl::EngineText(std::string CVORT_CryptoCtrl::*field) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    const std::string& text = m_pCrypto->*field;
    return MakeResultString(text.data(), static_cast<long>(text.size()));
}

void CcryptoctlCtrl::SetEngineText(std::string CVORT_CryptoCtrl::*field, LPCSTR value) {
    EmptyError();
    if (!HaveEngine()) return;
    std::string& target = m_pCrypto->*field;
    // Overwrites the old characters with zeros before the new text replaces them. Assigning the
    // size the string already has needs no larger buffer, so this step must stay ahead of the
    // assignment below, which may move to another one.
    target.assign(target.size(), '\0');
    target = value != nullptr ? value : "";
}

long CcryptoctlCtrl::GetConfirmWriteFile() { return EngineLong(&CVORT_CryptoCtrl::ConfirmWriteFile); }
void CcryptoctlCtrl::SetConfirmWriteFile(long value) { SetEngineLong(&CVORT_CryptoCtrl::ConfirmWriteFile, value); }
long CcryptoctlCtrl::GetInputDataType() { return EngineLong(&CVORT_CryptoCtrl::InputDataType); }
void CcryptoctlCtrl::SetInputDataType(long value) { SetEngineLong(&CVORT_CryptoCtrl::InputDataType, value); }
long CcryptoctlCtrl::GetOutputDataType() { return EngineLong(&CVORT_CryptoCtrl::OutputDataType); }
void CcryptoctlCtrl::SetOutputDataType(long value) { SetEngineLong(&CVORT_CryptoCtrl::OutputDataType, value); }
long CcryptoctlCtrl::GetUseDefaultCSP() { return EngineLong(&CVORT_CryptoCtrl::UseDefaultCSP); }
void CcryptoctlCtrl::SetUseDefaultCSP(long value) { SetEngineLong(&CVORT_CryptoCtrl::UseDefaultCSP, value); }
BSTR CcryptoctlCtrl::GetFilterCertCN() { return EngineText(&CVORT_CryptoCtrl::FilterCertCN); }
void CcryptoctlCtrl::SetFilterCertCN(LPCSTR value) { SetEngineText(&CVORT_CryptoCtrl::FilterCertCN, value); }
BSTR CcryptoctlCtrl::GetFilterCertEMail() { return EngineText(&CVORT_CryptoCtrl::FilterCertEMail); }
void CcryptoctlCtrl::SetFilterCertEMail(LPCSTR value) { SetEngineText(&CVORT_CryptoCtrl::FilterCertEMail, value); }
// The PIN is kept by the engine in a buffer of its own that is wiped when replaced.
BSTR CcryptoctlCtrl::GetUserPin() {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    const char* pin = m_pCrypto->GetUserPin();
    // The engine must hand out a terminated, non-null string here. An empty PIN ends as a null
    // BSTR.
    return MakeResultString(pin, static_cast<long>(std::strlen(pin)));
}
void CcryptoctlCtrl::SetUserPin(LPCSTR value) {
    EmptyError();
    if (HaveEngine()) m_pCrypto->SetUserPin(value != nullptr ? value : "");
}

long CcryptoctlCtrl::GetOnlyOneConfirmWriteFile() {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    return m_pCrypto->GetOnlyOneConfirmWriteFile();
}

void CcryptoctlCtrl::SetOnlyOneConfirmWriteFile(long value) {
    EmptyError();
    if (HaveEngine()) m_pCrypto->SetOnlyOneConfirmWriteFile(static_cast<std::int32_t>(value));
}

long CcryptoctlCtrl::GetDNHashType() {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    return m_pCrypto->GetDNHashType();
}

void CcryptoctlCtrl::SetDNHashType(long value) {
    EmptyError();
    if (HaveEngine()) m_pCrypto->SetDNHashType(static_cast<std::int32_t>(value));
}

// AsyncOper and SubjectIdentifierType leave the error record alone.
BOOL CcryptoctlCtrl::GetAsyncOper() { return m_pTransact != nullptr ? m_pTransact->m_bAsync : FALSE; }

void CcryptoctlCtrl::SetAsyncOper(BOOL value) {
    if (m_pTransact != nullptr) m_pTransact->m_bAsync = value;
}

long CcryptoctlCtrl::GetSubjectIdentifierType() {
    if (m_pCrypto == nullptr) return 0;
    return m_pCrypto->SubjectIdentifierType == 1 ? 1 : 0;
}

void CcryptoctlCtrl::SetSubjectIdentifierType(long value) {
    // Values other than 1 are stored as 0, so setting 2 reads back as 0. The getter applies the
    // same rule to whatever the engine holds.
    if (m_pCrypto != nullptr) m_pCrypto->SubjectIdentifierType = value == 1 ? 1 : 0;
}

// ---- Methods of the frame ---------------------------------------------------------------------------

void CcryptoctlCtrl::AboutBox() {
    // Besides being a method of the control, this is one of the two callbacks OnCreate gives to
    // the window.
    std::string text = "cryptoctl ActiveX Control module v3.1\n\n版本 ";
    text += m_pCrypto != nullptr ? m_pCrypto->Version : std::string();
    MessageBoxA(nullptr, text.c_str(), "关于 cryptoctl", MB_OK | MB_ICONINFORMATION);
}

// Unlike the option getters, this leaves the error record as it was.
BSTR CcryptoctlCtrl::GetVersion() {
    if (m_pCrypto == nullptr) return nullptr;
    return MakeResultString(m_pCrypto->Version.data(), static_cast<long>(m_pCrypto->Version.size()));
}

// After an asynchronous operation the new length appears once OnTransactEnd has run; until then
// this still gives the previous value.
long CcryptoctlCtrl::ReadDataLength() { return m_nDataLength; }

void CcryptoctlCtrl::SetShowError(long lValue) {
    if (m_pError == nullptr) return;
    // Modes 1 and 2 pass through; other values, such as 3 or -1, become 0.
    const std::int32_t mode = lValue == 1 || lValue == 2 ? static_cast<std::int32_t>(lValue) : 0;
    m_pError->SetErrorReturnType(mode, nullptr);
}

void CcryptoctlCtrl::SetCompareCertMatureDays(long nDays) {
    // A negative count is ignored and the earlier setting stays; 0 is accepted.
    if (m_pCrypto != nullptr && nDays >= 0) m_pCrypto->ReminderDays = static_cast<std::int32_t>(nDays);
}

void CcryptoctlCtrl::CanShowStatus(long bValue) { ShowStatusWindow(bValue != 0 ? 1 : 0); }

void CcryptoctlCtrl::SetShowStatusInfo(BSTR sValue) {
    if (sValue == nullptr || m_pTransact == nullptr) return;
    // The text is read when ShowStatusWindow creates the window, so it has to be set beforehand;
    // this call does not change a window already open.
    m_pTransact->m_strStatusText = AnsiFromBstr(sValue);
}

// Opens or closes the one wait window this control owns. The pointer doubles as its state: showing
// twice or hiding twice does nothing, which lets Handover, TransactEnded and the destructor call
// it without asking first.
void CcryptoctlCtrl::ShowStatusWindow(int show) {
    if (show != 0 && m_pStatusWnd == nullptr) {
        m_pStatusWnd = new (std::nothrow) CRunWaitWnd;
        if (m_pStatusWnd == nullptr) return;
        if (m_pTransact != nullptr) m_pStatusWnd->SetText(m_pTransact->m_strStatusText.c_str());
        m_pStatusWnd->CreateWnd(100, 60);  // the result is not checked
        m_pStatusWnd->CenterWindow();
        m_pStatusWnd->ShowWindow();
        m_pStatusWnd->UpdateWindow();
    } else if (show == 0 && m_pStatusWnd != nullptr) {
        // Keeps the id of the thread that closes the window, taken before the window is gone.
        m_statusCloseThread = std::this_thread::get_id();
        m_pStatusWnd->Close();
        delete m_pStatusWnd;
        m_pStatusWnd = nullptr;
    }
}

int CcryptoctlCtrl::OnCreate() {
    // The second callback is how a message to the window leads to OnTransactEnd. Both callbacks
    // hold a raw pointer to this control, so the window must not outlive it.
    m_pWindow = cryptoctl::ui::ControlWindow::Create({[this] { AboutBox(); }, [this] { OnTransactEnd(); }});
    if (m_pWindow == nullptr) return -1;
    // TransactEnded tests this handle. If no window could be made, it is not set here.
    if (m_pTransact != nullptr) m_pTransact->m_hNotifyWnd = static_cast<HWND>(m_pWindow->Handle());
    return 0;
}

void CcryptoctlCtrl::OnTransactEnd() {
    m_transactEndThread = std::this_thread::get_id();
    // Publishes the worker's length on the page's thread. The worker writes its own field instead
    // of this one, so ReadDataLength does not see a half-finished operation.
    if (m_pTransact != nullptr) m_nDataLength = m_pTransact->m_nResultLength;
}

// Without a bridge the function is not run and the result is false; otherwise the bridge's own
// answer is passed on.
bool CcryptoctlCtrl::RunOnPageThread(const std::function<void()>& fn) {
    if (m_pBridge == nullptr) return false;
    return m_pBridge->Call(fn);
}

void CcryptoctlCtrl::TransactEnded() {
    // A window belongs to the thread that created it, so the close is sent to the page's thread.
    // It comes before the length is published.
    RunOnPageThread([this] { ShowStatusWindow(0); });
    // An operation that ended before the control's window existed tells nobody.
    if (m_pTransact != nullptr && m_pTransact->m_hNotifyWnd != nullptr) RunOnPageThread([this] { OnTransactEnd(); });
}

// Compares with this control's own transact object, so the worker of another control instance does
// not count.
bool CcryptoctlCtrl::OnWorker() const { return m_pTransact != nullptr && CTransact::Current() == m_pTransact; }

// The worker is asked first: its operation never reads the flag the page's thread writes.
bool CcryptoctlCtrl::AsyncMode() const { return m_pTransact != nullptr && !OnWorker() && m_pTransact->m_bAsync; }

// Keeps the two threads on separate fields. A length of 128 set on the worker goes to
// m_nResultLength; OnTransactEnd later copies it to m_nDataLength, and ReadDataLength then gives
// 128. A synchronous call writes m_nDataLength at once.
void CcryptoctlCtrl::SetDataLength(std::int32_t length) {
    if (OnWorker())
        m_pTransact->m_nResultLength = length;
    else
        m_nDataLength = length;
}

// True for a non-empty path, except on the worker when the operation is marked m_bPathPicked:
// there the path is not empty, yet it does not count as given by the page.
bool CcryptoctlCtrl::PageGiven(LPCSTR given) const {
    return given != nullptr && given[0] != '\0' && !(OnWorker() && m_pTransact->m_bPathPicked);
}

// The steps before a handover, done on the caller's thread. Without an engine, InputFilePath is
// not reached; a false result means the operation should not be started.
bool CcryptoctlCtrl::AsyncFront(LPCSTR given, std::string& path) {
    EmptyError();
    return HaveEngine() && InputFilePath(given, path);
}

// Needs a transact object, since the pointer is used untested; AsyncMode being true guarantees
// one. The function given to StartAsync refers to this call's arguments by reference, so it must
// have run before StartAsync returns.
std::int32_t CcryptoctlCtrl::Handover(int operation, const std::function<void(CTransact&)>& fill) {
    // The start's one busy test comes first: a running operation's fields are not touched.
    return m_pTransact->StartAsync([&] {
        // Reset comes before fill, so that it cannot undo what fill has just stored for the new
        // operation.
        m_pTransact->Reset();
        fill(*m_pTransact);
        m_pTransact->m_nOperNumber = operation;
        ShowStatusWindow(1);
    });
}

// ---- The access lock --------------------------------------------------------------------------------

std::int32_t CcryptoctlCtrl::CheckAccess() {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    if (m_pCrypto->AccessGranted) return 0;
    m_AccessDlg.DoModal();
    if (m_AccessDlg.m_nVerified != 1) {
        m_pCrypto->AccessGranted = false;
        MessageBoxA(nullptr, kTxtAccessDenied, kModuleCaption, MB_OK);
        // Recorded as it stands, not reported again through the record's mode.
        if (m_pError != nullptr) m_pError->SetError(static_cast<std::uint32_t>(-1), kTxtAccessDenied, VORT_ERROR_TYPE_USER);
        return -1;
    }
    m_pCrypto->AccessGranted = true;
    return 0;
}

// Settles the lock without the dialog. The return value 0 says that the comparison was made; its
// outcome is in AccessGranted, which CheckAccess reads.
long CcryptoctlCtrl::VerifyRunPD(LPCSTR pd) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    // A null or empty code is a parameter error and leaves an existing grant as it is.
    if (pd == nullptr || *pd == '\0') return Fail(cryptoctl::kParam, cryptoctl::kTxtParam);
    // The result replaces the old state, so a wrong code also withdraws a grant given earlier.
    m_pCrypto->AccessGranted = SameCode(pd, m_pCrypto->AccessCode);
    return 0;
}

void CcryptoctlCtrl::SetValidCertTime(long lValue) {
    EmptyError();
    // On refusal the mode stays unchanged, and the error CheckAccess recorded is left for
    // ErrorCode to report.
    if (CheckAccess() != 0) return;
    if (!HaveEngine()) return;
    m_pCrypto->ValidCertTimeMode = static_cast<std::int32_t>(lValue);
}

// ---- The property page ------------------------------------------------------------------------------

HRESULT CcryptoctlPropPage::Create(IUnknown* outer, REFIID riid, void** ppv) {
    try {
        return ObjectBase::Create<CcryptoctlPropPage>(outer, riid, ppv, Aggregation::Never);
    } catch (...) {
        if (ppv != nullptr) *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
}

// IUnknown is the one interface answered here; any other id gives null.
void* CcryptoctlPropPage::FindInterface(REFIID riid) {
    return IsEqualGUID(riid, IID_IUnknown) ? static_cast<IUnknown*>(this) : nullptr;
}
