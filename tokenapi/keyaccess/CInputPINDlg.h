// The modal dialog that asks for the user PIN of a USB key. It only collects the text; checking
// the PIN against the key is the caller's work. Shown through the UI service as the dialog kind
// kPinEntry (scripted in tests and headless runs, Qt widgets on a display).
#pragma once

#include <windows.h>

#include "tokenapi/keyaccess/KeyAccessBuild.h"

#include <string>

#ifndef GMKEY_LIBRARY_FORM
#define GMKEY_LIBRARY_FORM (VORT_KEYACCESS_BUILD_TOKENAPI || VORT_KEYACCESS_BUILD_MAINCLIENT)
#endif

// The dialog kind; the request's fields: "resource", "label", "ok", "cancel" (UTF-8 texts),
// "password" = "1", and "topmost" = "1" for a form that stays on top of other windows. The
// answer's first text is the PIN typed (UTF-8).
inline constexpr const char* kPinEntry = "PinEntry";

class CInputPINDlg {
public:
#if VORT_KEYACCESS_BUILD_KEYCTL
    enum { IDD = 202 };
#elif VORT_KEYACCESS_ENROLHOST
    enum { IDD = 204 };
#else
    enum { IDD = 5003 };
#endif
    explicit CInputPINDlg(HWND hParent = nullptr);
    ~CInputPINDlg();
    CInputPINDlg(const CInputPINDlg&) = delete;
    CInputPINDlg& operator=(const CInputPINDlg&) = delete;

    // IDOK (1) with a non-empty PIN, or IDCANCEL (2). OK with an empty PIN shows "请输入PIN码"
    // and keeps the dialog open.
    int DoModal();
    std::string GetPIN() const { return m_csPIN; }

    // The PIN typed, in the ANSI code page, taken as typed (blanks kept).
    std::string m_csPIN;

private:
    HWND m_hParent;
};

// Registers the Qt widgets form of the PIN dialog with the UI service (done by DoModal).
void RegisterPinDialogQtHandler();
