// CTransact: the control's asynchronous worker. A file method of the control with AsyncOper set
// copies its arguments into the worker's fields, shows the wait window and starts the operation
// on one worker thread; the method returns at once. The operation runs with the control's shared
// objects (engine, cipher, symmetric key) held for it alone; its boxes and the closing of the wait
// window run on the control's thread; at its end the worker hands WM_USER + 1 to the control's
// window and waits until the control has taken the result length (ReadDataLength). The error
// record is shared by both threads under its own lock. Operations: 1 SignFileEx, 2
// VerifySignFileEx, 3 VerifySignDataToFile, 4/19 EncryptFileEx, 5 DecryptFile, 6
// DecryptDataToFile, 7/20 SignEncFileEx, 8 VfyDecFileEx, 9 VfyDecDataToFileEx, 10 SymEncryptFile,
// 11 SymDecryptFile, 12 the time stamp of a text, 13 BinToBase64File, 14 Base64ToBinFile, and
// 15-18 text files between GBK, UTF-8 and UTF-16 (no method starts them).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vort/Sync.h"
#include "vort/com/Com.h"

class CVORT_CryptoCtrl;
class C_VORT_Error;
class CQV_Cipher;
class CQV_SymKeyApp;
class CcryptoctlCtrl;

class CTransact {
public:
    CTransact(CcryptoctlCtrl* owner, C_VORT_Error* error, CVORT_CryptoCtrl* engine, CQV_Cipher* cipher,
              CQV_SymKeyApp* symKey, const char* statusText);
    CTransact(const CTransact&) = delete;
    CTransact& operator=(const CTransact&) = delete;
    virtual ~CTransact();

    // Empties the operation's texts and numbers (status text, mode, number and result stay).
    void Reset();
    // Starts the operation on the worker thread: 0, -6008 after the busy box, or the recorded
    // code of a thread that could not be started (the wait window is then closed). Busy is tested
    // once: prepare (the operation's fields, the wait window) runs only when no operation runs, so
    // a refused start touches nothing and an operation ending meanwhile is not started again.
    std::int32_t StartAsync(const std::function<void()>& prepare = {});
    // Runs the operation on a worker thread and waits for it: the recorded code after it, -6008
    // busy, -6009 no event. The calling thread must not hold the control's shared objects.
    std::int32_t StartSync();
    // Runs the operation of the operation number on the calling thread; the operation's PIN is
    // wiped once it is handed on.
    void Execute();
    void FreeResult();
    // Zeroes and empties the operation's PIN.
    void WipePin();
    // Waits until the worker thread has ended (the control's destructor, after closing its bridge).
    void Join();
    bool Busy() const { return m_bBusy.load() != 0; }
    // No worker thread runs: the last operation has ended and its end has been handed over.
    bool Idle() const { return !Busy() && m_threadDone.IsSet(); }
    // The worker whose operation runs on the calling thread; null on other threads.
    static CTransact* Current();

    // How the worker thread is started; tests replace it to make the start fail.
    std::function<bool(vort::Thread&, std::function<void()>)> m_startThread;

    CcryptoctlCtrl* m_pOwner;
    HWND m_hNotifyWnd = nullptr;
    std::string m_strStatusText;  // system code page
    // AsyncOper: the page's thread alone reads and writes it; the worker's operation runs in the
    // mode it was started in and never looks at it.
    BOOL m_bAsync = FALSE;
    std::int32_t m_nOperNumber = 0;
    std::unique_ptr<vort::Event> m_pStopEvent;
    std::atomic<std::int32_t> m_bBusy{0};
    C_VORT_Error* m_pError;
    CVORT_CryptoCtrl* m_pEngine;
    CQV_Cipher* m_pCipher;
    CQV_SymKeyApp* m_pSymKey;
    // The operation's inputs (system code page).
    std::string m_strFirst;
    std::string m_strSecond;
    std::int32_t m_nEncType = 0;
    std::int32_t m_nSignerIndex = 0;
    std::string m_strHashOid;
    std::string m_strCipherOid;
    std::int32_t m_nCertFlag = 0;
    std::int32_t m_nTimeFlag = 0;
    std::string m_strPin;
    // The source path came from the open-file dialog, not from the page.
    bool m_bPathPicked = false;
    // The result: its text (a BSTR the worker owns) and its length in the system code page.
    BSTR m_result = nullptr;
    std::int32_t m_nResultLength = 0;

private:
    // On the worker thread: the operation with the shared objects held and its boxes forwarded.
    void RunOperation();
    void AsyncWorkerProc();
    void SyncWorkerProc();
    // Waits for the previous worker thread, running meanwhile what it hands to this thread.
    void ReapThread();
    std::int32_t StartFailed();
    void ConvertTextFile(int operation);

    vort::Thread m_thread;
    vort::Event m_threadDone{true, true};
};
