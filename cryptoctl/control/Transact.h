// CTransact: the control's asynchronous worker, so far its state that the control frame reads
// and sets: the asynchronous-mode flag behind AsyncOper, the status text of the wait window, the
// window that hears of an ended operation and the length of the last result. The operations
// themselves and their thread come later; until then no operation runs on a thread, and Join
// returns at once.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

class CVORT_CryptoCtrl;
class C_VORT_Error;
class CQV_Cipher;
class CQV_SymKeyApp;
class CcryptoctlCtrl;

class CTransact {
public:
    CTransact(CcryptoctlCtrl* owner, C_VORT_Error* error, CVORT_CryptoCtrl* engine, CQV_Cipher* cipher,
              CQV_SymKeyApp* symKey, const char* statusText)
        : m_pOwner(owner), m_pError(error), m_pEngine(engine), m_pCipher(cipher), m_pSymKey(symKey),
          m_strStatusText(statusText != nullptr ? statusText : "") {}
    CTransact(const CTransact&) = delete;
    CTransact& operator=(const CTransact&) = delete;

    // Waits until a running operation has ended (none runs yet).
    void Join() {}

    CcryptoctlCtrl* m_pOwner;
    C_VORT_Error* m_pError;
    CVORT_CryptoCtrl* m_pEngine;
    CQV_Cipher* m_pCipher;
    CQV_SymKeyApp* m_pSymKey;
    std::string m_strStatusText;  // system code page
    HWND m_hNotifyWnd = nullptr;
    BOOL m_bAsync = FALSE;
    std::int32_t m_nResultLength = 0;
};
