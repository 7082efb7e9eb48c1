// Dialog 201: asks for a PIN in a masked edit box under a caption the page chooses, for
// MRShowPWDlg. It only takes the text: OK with an empty edit hands back an empty PIN, and the
// caller decides what that means. Shown through the UI service as the PIN entry kind
// (kPinEntry, scripted in tests and headless runs; Qt widgets on a display).
#pragma once

#include <windows.h>

#include <string>

class CInputPINDlg2 {
public:
    enum { IDD = 201 };
    explicit CInputPINDlg2(HWND hParent = nullptr);
    ~CInputPINDlg2();
    CInputPINDlg2(const CInputPINDlg2&) = delete;
    CInputPINDlg2& operator=(const CInputPINDlg2&) = delete;

    // IDOK (1) with the PIN taken into m_strPIN, or IDCANCEL (2) with m_strPIN left empty.
    int DoModal();

    std::u16string m_strPIN;                 // out: the text typed, unchanged
    std::u16string m_strTitle = u"请输入pin码";  // in: the caption (an empty text is shown empty)

private:
    HWND m_hParent;
};
