// CAccessCodeDlg, dialog 203 "输入通行证口令": a masked edit field (204) over "验证口令" (203) and
// "取  消" (IDOK, the default button). "验证口令" compares the typed code with the reference code
// without regard to case and closes the dialog only when they match; "取  消" (and Enter) verifies
// once more when not yet verified and closes it in every case; Esc and the close box cancel.
// Each showing starts with an empty field. Shown through the UI service as the kind
// kAccessCodeKind, one request per state: the answer's button is 203, IDOK or IDCANCEL with the
// typed text; the request carries no code, so neither the shown record nor a script sees it.
#pragma once

#include <windows.h>

#include <string>

inline constexpr const char* kAccessCodeKind = "AccessCode";
inline constexpr int kAccessCodeVerifyButton = 203;

class CAccessCodeDlg {
public:
    enum { IDD = 203 };
    CAccessCodeDlg() = default;
    ~CAccessCodeDlg();
    CAccessCodeDlg(const CAccessCodeDlg&) = delete;
    CAccessCodeDlg& operator=(const CAccessCodeDlg&) = delete;

    // IDOK or IDCANCEL; m_nVerified tells whether the code was accepted.
    int DoModal();
    // Compares the typed code with the reference code, both upper-cased, multibyte-aware.
    bool Verify();

    std::string m_strRefCode;  // system code page
    std::string m_strCode;     // the typed code
    int m_nVerified = 0;
};

// The Qt widgets form of the dialog (registered once, on first use).
void RegisterAccessCodeQtHandler();
