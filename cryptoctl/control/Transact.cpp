// The control's asynchronous worker: the start, the worker thread and the operations.
#include "Transact.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <vector>

#include "CryptoCtrlErrors.h"
#include "QV_CodeChange.h"
#include "VORT_CryptoCtrl.h"
#include "cryptoClass/VORT_Error.h"
#include "cryptoctlCtrl.h"
#include "qt/ThreadBridge.h"
#include "vort/MachineRoot.h"
#include "vort/ui/UiService.h"

using namespace cryptoctl;

namespace {

constexpr const char kTxtAsyncBusy[] = "异步工作线程已经启动，请等待...";
constexpr const char kTxtSyncBusy[] = "同步工作线程已经启动，请等待...";
constexpr const char kTxtBusyCaption[] = "控件警告";
constexpr const char kTxtBadOperation[] = "没有指定正确的操作序号!";
constexpr const char kTxtBadOperationCaption[] = "控件内部警告";
constexpr const char kTxtEventFailed[] = "创建事件失败";
constexpr const char kTxtThreadFailed[] = "创建工作线程失败";
constexpr const char kTxtReadTextFailed[] = "读取原文文件数据失败";
// A signature with a time stamp and no time-stamp server: the engine's text, and the worker's.
constexpr const char kTxtNoServerEngine[] = "没有设置时间戳服务器地址";
constexpr const char kTxtNoServer[] = "没有设置时间戳服务器地址!";
// Both starts return this code after their own message box, without recording it in the error
// record.
constexpr std::int32_t kBusy = -6008;
constexpr std::int32_t kNoEvent = -6009;

// The two worker procedures set this for the length of an operation and clear it afterwards. It is
// kept per thread, so Current() needs no lock.
thread_local CTransact* tCurrent = nullptr;

// Default for m_startThread. A false return is handled by StartFailed, so a replacement must
// return false when no thread runs.
bool StartThread(vort::Thread& thread, std::function<void()> body) { return thread.Start(std::move(body)); }

}  // namespace

// The object keeps the five pointers without owning them, so they must outlive it. A null status
// text becomes an empty one, because std::string cannot be built from a null pointer.
CTransact::CTransact(CcryptoctlCtrl* owner, C_VORT_Error* error, CVORT_CryptoCtrl* engine, CQV_Cipher* cipher,
                     CQV_SymKeyApp* symKey, const char* statusText)
    : m_startThread(StartThread),
      m_pOwner(owner),
      m_strStatusText(statusText != nullptr ? statusText : ""),
      m_pError(error),
      m_pEngine(engine),
      m_pCipher(cipher),
      m_pSymKey(symKey) {
    Reset();
}

// The join comes first: a running worker still uses the stop event, the result and the operation's
// fields, and all of them go away below.
CTransact::~CTransact() {
    Join();
    m_pStopEvent.reset();
    FreeResult();
}

CTransact* CTransact::Current() { return tCurrent; }

void CTransact::Reset() {
    m_strFirst.clear();
    m_strSecond.clear();
    m_strHashOid.clear();
    m_strCipherOid.clear();
    WipePin();
    m_nEncType = 0;
    m_nSignerIndex = 0;
    m_nCertFlag = 0;
    m_nTimeFlag = 0;
    m_bPathPicked = false;
}

// The bytes are overwritten before clear(), which only sets the size to 0: in the other order
// there would be nothing left to overwrite and the PIN would stay in the buffer.
void CTransact::WipePin() {
    OPENSSL_cleanse(m_strPin.data(), m_strPin.size());
    m_strPin.clear();
}

// The pointer is set to null after the free, so that a second call, or the destructor after an
// earlier call, does not free the same BSTR again.
void CTransact::FreeResult() {
    if (m_result != nullptr) SysFreeString(m_result);
    m_result = nullptr;
    m_nResultLength = 0;
}

void CTransact::Join() {
    m_thread.Join();
}

// With a bridge the wait is cut into slices of 10 ms, and RunPending runs between them. A plain
// join could block for good: the worker would wait for this thread to run its call while this
// thread waited for the worker. Before the first start m_threadDone is already set, so nothing is
// waited for.
void CTransact::ReapThread() {
    // The previous thread may still be handing its end to this thread.
    cryptoctl::ui::ThreadBridge* bridge = m_pOwner != nullptr ? m_pOwner->Bridge() : nullptr;
    while (!m_threadDone.Wait(bridge != nullptr ? 10 : -1)) bridge->RunPending();
    m_thread.Join();
}

// Takes back what a start has set up. Without the Set() here, the next ReapThread would wait for
// the end of a thread that never ran, and Idle() would stay false.
std::int32_t CTransact::StartFailed() {
    m_bBusy.store(0);
    m_threadDone.Set();
    const std::int32_t code = kException;
    if (m_pError != nullptr) m_pError->GetUserLastError(kTxtThreadFailed, static_cast<std::uint32_t>(code));
    if (m_pOwner != nullptr) m_pOwner->ShowStatusWindow(0);
    return code;
}

std::int32_t CTransact::StartAsync(const std::function<void()>& prepare) {
    if (Busy()) {
        if (m_pError != nullptr) m_pError->FreeError();
        MessageBoxA(nullptr, kTxtAsyncBusy, kTxtBusyCaption, MB_OK | MB_ICONWARNING | MB_TOPMOST);
        return kBusy;
    }
    // Only this thread starts operations: no operation runs from here on until the start below.
    if (prepare) prepare();
    // Emptied after prepare, so the operation starts with a clean record even if prepare left
    // something in it.
    if (m_pError != nullptr) m_pError->FreeError();
    ReapThread();
    // Both flags change before the thread exists. If they were changed after the start, a short
    // operation could end first, and its store(0) and Set() would then be overwritten, leaving the
    // worker busy for good.
    m_bBusy.store(1);
    m_threadDone.Reset();
    if (!m_startThread || !m_startThread(m_thread, [this] { AsyncWorkerProc(); })) return StartFailed();
    Sleep(300);
    // 0 says only that the thread was started. The operation's own outcome follows later, in the
    // error record and the result.
    return 0;
}

std::int32_t CTransact::StartSync() {
    if (m_pError != nullptr) m_pError->FreeError();
    // A stop event that still exists marks a synchronous run that has not returned yet. This
    // refuses a call that arrives on the same thread while the loop below runs handed-over work.
    if (m_pStopEvent != nullptr || Busy()) {
        MessageBoxA(nullptr, kTxtSyncBusy, kTxtBusyCaption, MB_OK | MB_ICONWARNING | MB_TOPMOST);
        return kBusy;
    }
    m_pStopEvent.reset(new (std::nothrow) vort::Event(true, false));
    if (m_pStopEvent == nullptr) {
        if (m_pError != nullptr) m_pError->GetUserLastError(kTxtEventFailed, static_cast<std::uint32_t>(kNoEvent));
        return kNoEvent;
    }
    ReapThread();
    m_bBusy.store(1);
    m_threadDone.Reset();
    if (!m_startThread || !m_startThread(m_thread, [this] { SyncWorkerProc(); })) {
        // A stop event left behind here would make each later StartSync answer busy.
        m_pStopEvent.reset();
        return StartFailed();
    }
    Sleep(500);
    // What the worker hands to this thread (its boxes) runs while it waits.
    cryptoctl::ui::ThreadBridge* bridge = m_pOwner != nullptr ? m_pOwner->Bridge() : nullptr;
    while (!m_pStopEvent->Wait(bridge != nullptr ? 10 : -1)) bridge->RunPending();
    // The worker sets the stop event first and m_threadDone last. The event is destroyed only
    // after the thread has been joined, so the worker can't still be inside its Set().
    // SyncWorkerProc leaves m_bBusy at 1, so it is cleared here.
    ReapThread();
    m_bBusy.store(0);
    m_pStopEvent.reset();
    return m_pError != nullptr ? static_cast<std::int32_t>(m_pError->GetLastErrorCode()) : 0;
}

void CTransact::RunOperation() {
    // Boxes of the operation (overwrite question, unknown operation, the error record's box mode)
    // are shown on the control's thread; a control that is going away answers them as cancelled.
    vort::ui::DialogForwardScope forward([this](const vort::ui::DialogRequest& request) {
        // This preset answer stands if RunOnPageThread returns without having run the call.
        vort::ui::DialogAnswer answer = vort::ui::DialogAnswer::Cancelled();
        m_pOwner->RunOnPageThread([&] { answer = vort::ui::UiService::Instance().Show(request); });
        return answer;
    });
    m_bBusy.store(1);
    // Held until this method returns, so the shared objects are free again before the end of the
    // operation is announced. A thread that called StartSync while holding them would wait for a
    // worker that itself waits on this line.
    cryptoctl::ui::BridgeLock hold(m_pOwner->Bridge());
    Execute();
}

void CTransact::AsyncWorkerProc() {
    tCurrent = this;
    if (m_pOwner != nullptr) {
        RunOperation();
        // Cleared before TransactEnded, so that a start made in response to the end is not refused
        // as busy. ReapThread then waits for m_threadDone, which is set last.
        m_bBusy.store(0);
        m_pOwner->TransactEnded();
    } else {
        m_bBusy.store(0);
    }
    tCurrent = nullptr;
    m_threadDone.Set();
}

void CTransact::SyncWorkerProc() {
    tCurrent = this;
    if (m_pOwner != nullptr) RunOperation();
    tCurrent = nullptr;
    if (m_pStopEvent != nullptr) m_pStopEvent->Set();
    m_threadDone.Set();
}

void CTransact::Execute() {
    const int op = m_nOperNumber;
    if (op < 1 || op > 20) {
        MessageBoxA(nullptr, kTxtBadOperation, kTxtBadOperationCaption, MB_OK | MB_ICONWARNING | MB_TOPMOST);
        return;
    }
    if (m_pOwner == nullptr || m_pError == nullptr || m_pEngine == nullptr) return;
    // m_result is overwritten below without a free, so the previous operation's text has to go
    // now. This also sets the length to 0.
    FreeResult();
    // Both pointers look into the member strings, so the strings must not change until the
    // operation has returned.
    const char* first = m_strFirst.c_str();
    const char* second = m_strSecond.c_str();
    const long index = m_nSignerIndex;
    BSTR text = nullptr;
    long code = 0;
    bool textResult = true;
    // Operations 4 and 7 name recipients by issuer and serial number, 19 and 20 by subject key
    // identifier, whatever the property says meanwhile.
    const std::int32_t identifiers = m_pEngine->SubjectIdentifierType;
    // The order of the paths depends on the direction. Operations that create a signature,
    // ciphertext or Base64 file pass first, second; those that verify, decrypt or decode pass
    // second, first. Operation 5, for instance, calls DecryptFile(second, first).
    switch (op) {
        case 1:
            text = m_pOwner->SignFileEx(first, second, m_strHashOid.c_str(), m_nCertFlag, m_nTimeFlag, m_strPin.c_str());
            break;
        case 2: text = m_pOwner->VerifySignFileEx(second, first, index); break;
        case 3: text = m_pOwner->VerifySignDataToFile(second, first, index); break;
        case 4:
        case 19:
            m_pEngine->SubjectIdentifierType = op == 19 ? 1 : 0;
            text = m_pOwner->EncryptFileEx(first, second, m_nEncType, m_strCipherOid.c_str());
            m_pEngine->SubjectIdentifierType = identifiers;
            break;
        case 5: text = m_pOwner->DecryptFile(second, first); break;
        case 6: text = m_pOwner->DecryptDataToFile(second, first); break;
        case 7:
        case 20:
            m_pEngine->SubjectIdentifierType = op == 20 ? 1 : 0;
            text = m_pOwner->SignEncFileEx(first, second, m_nEncType, m_strHashOid.c_str(), m_strCipherOid.c_str(),
                                           m_nCertFlag, m_nTimeFlag, m_strPin.c_str());
            m_pEngine->SubjectIdentifierType = identifiers;
            break;
        case 8: text = m_pOwner->VfyDecFileEx(second, first, index); break;
        case 9: text = m_pOwner->VfyDecDataToFileEx(second, first, index); break;
        case 10:
            textResult = false;
            code = m_pOwner->SymEncryptFile(first, second);
            break;
        case 11:
            textResult = false;
            code = m_pOwner->SymDecryptFile(second, first);
            break;
        case 12:
            textResult = false;
            m_pError->FreeError();
            // For this operation m_strFirst holds the text to be stamped itself, not a path.
            if (m_strFirst.empty() || m_strHashOid.empty()) {
                code = static_cast<std::int32_t>(m_pError->GetUserLastError(kTxtParam, static_cast<std::uint32_t>(kParam)));
            } else {
                code = m_pEngine->RequestTimeStamp(reinterpret_cast<const unsigned char*>(first),
                                                   static_cast<std::uint32_t>(m_strFirst.size()), m_strHashOid.c_str());
            }
            code = code != 0 ? code : 1;  // keeps no result
            break;
        case 13:
            textResult = false;
            code = m_pOwner->BinToBase64File(first, second);
            code = code != 0 ? code : 1;
            break;
        case 14:
            textResult = false;
            code = m_pOwner->Base64ToBinFile(second, first);
            code = code != 0 ? code : 1;
            break;
        // Only 15 to 18 get here, because other numbers were refused at the top.
        default:
            textResult = false;
            ConvertTextFile(op);
            code = 1;
            break;
    }
    // The engine keeps the PIN as UserPin for as long as the key takes it; no copy stays here.
    WipePin();
    // The record is replaced only if both its code and its text match the engine's missing-server
    // failure. Other failures with the code kDataInvalid keep their own text.
    if ((op == 1 || op == 7 || op == 20) && m_nTimeFlag == 2 && text == nullptr) {
        std::uint32_t failed = 0;
        std::string message;
        if (m_pError->CopyLastError(nullptr, &failed, &message) && static_cast<std::int32_t>(failed) == kDataInvalid &&
            message == kTxtNoServerEngine)
            m_pError->GetUserLastError(kTxtNoServer, static_cast<std::uint32_t>(kDataInvalid));
    }
    // The worker takes over the BSTR. The length is not computed here: FreeResult set it to 0, and
    // a value other than 0 after a success was put there by the control's method. A failure sets
    // it back to 0.
    if (textResult) {
        m_result = text;
        if (text == nullptr) m_nResultLength = 0;
    } else if (code != 0) {
        m_nResultLength = 0;
    }
}

void CTransact::ConvertTextFile(int op) {
    m_pError->FreeError();
    if (m_strFirst.empty()) {
        m_pError->GetUserLastError(kTxtParam, static_cast<std::uint32_t>(kParam));
        return;
    }
    // With no second path the source file is overwritten. That works because the whole input is in
    // memory before anything is written.
    const std::string& target = m_strSecond.empty() ? m_strFirst : m_strSecond;
    std::string host;
    // Both paths are tested before the first read, so a refused target leaves everything
    // untouched. The mapped name in host is not used further.
    if (!vort::MapPageFilePath(CVORT_CryptoCtrl::PathToUtf8(m_strFirst.c_str()), host) ||
        !vort::MapPageFilePath(CVORT_CryptoCtrl::PathToUtf8(target.c_str()), host)) {
        m_pError->GetUserLastError(kTxtReadTextFailed, static_cast<std::uint32_t>(kDataInvalid));
        return;
    }
    std::vector<char> input;
    {
        std::uint32_t n = 0;
        const unsigned char* data = m_pEngine->ReadFileData(m_strFirst.c_str(), &n);
        if (data == nullptr || n == 0) {
            m_pError->GetUserLastError(kTxtReadTextFailed, static_cast<std::uint32_t>(kDataInvalid));
            m_pEngine->FreeTemp();
            return;
        }
        try {
            // Copied because the data belongs to the engine's temporary storage. Each way out of
            // this block calls FreeTemp, also when the copy runs out of memory.
            input.assign(data, data + n);
        } catch (...) {
            m_pEngine->FreeTemp();
            m_pError->GetUserLastError(kTxtOutOfMemory, static_cast<std::uint32_t>(kMemory));
            return;
        }
        m_pEngine->FreeTemp();
    }
    const auto length = static_cast<std::uint32_t>(input.size());
    CQV_CodeChange converter;
    std::uint32_t outLength = 0;
    const char* out = nullptr;
    switch (op) {
        case 15: out = converter.AnsiToUtf8(input.data(), length, &outLength); break;
        case 16: out = converter.Utf8ToAnsi(input.data(), length, &outLength); break;
        case 17:
            out = reinterpret_cast<const char*>(converter.AnsiToUnicode(input.data(), length, &outLength));
            break;
        // Operation 18. An input of 7 bytes is passed on as 6, and one of 1 byte as 0.
        default:
            // Whole UTF-16 units only: an odd last byte is not read as half of one.
            out = converter.UnicodeToAnsiLen(reinterpret_cast<const WCHAR*>(input.data()), length & ~1u, &outLength);
            break;
    }
    // An empty output counts as a failure too, so the target is not written. Text and code are
    // filled in separately: a converter text with the code 0 is recorded with kParam.
    if (out == nullptr || outLength == 0) {
        const char* text = converter.GetErrorMsg();
        const std::int32_t code = converter.GetErrorCode();
        m_pError->GetUserLastError(text != nullptr && *text != '\0' ? text : kTxtParam,
                                   static_cast<std::uint32_t>(code != 0 ? code : kParam));
        return;
    }
    m_pEngine->WriteFileData(target.c_str(), reinterpret_cast<const unsigned char*>(out), outLength);
}
