// The certificate selection dialog (resource 201, "选择证书"): a list of certificate rows filtered
// by algorithm and kind bits, with "确定", "查看证书", "刷新证书" and "取消". It is shown through the
// UI service as the kind kSelectDlgKind, one request per state of the dialog: the request lists
// the shown rows and the buttons' states, the answer names the button pressed (or the list's
// double click) and the marked or clicked row; the dialog acts and shows itself again until it
// closes. keyctl's build is the default; the file-certificate control's build is chosen with the
// options.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "vort/ui/UiService.h"

namespace keyctl {

// The UI service's kind, its fields and the answers it takes (see vort/ui/UiService.h): items =
// one per shown row, its five columns joined by '\t'; the refresh field is absent when the
// dialog has no such button. Answer: IDOK (index = the marked row or -1), kSelectDlgView (index =
// the marked row), kSelectDlgRefresh, kSelectDlgDoubleClick (index = the clicked row or -1 for
// empty space), IDCANCEL.
inline constexpr const char* kSelectDlgKind = vort::ui::kCertList;
inline constexpr int kSelectDlgView = vort::ui::kCertListView;
inline constexpr int kSelectDlgRefresh = vort::ui::kCertListRefresh;
inline constexpr int kSelectDlgDoubleClick = vort::ui::kCertListDoubleClick;

// One row of the table the dialog lists (texts in the system code page).
struct CertRow {
    std::string issuerSubject;
    std::string validFrom;
    std::string validTo;
    std::string commonName;
    LONG certType = 0;  // tested against lAlg
    LONG certKind = 0;  // 1 signing, 2 encryption; tested against SigEnc
    std::string provider;
    std::string cert;  // Base64 of the DER
};

struct CertRowSet {
    LONG lAlg = 0;
    LONG sigEnc = 0;
    std::vector<CertRow> rows;
};

struct SelectDlgOptions {
    bool refreshButton = true;  // "刷新证书" and an owner
    bool hideList = true;       // certificates to hide
    bool limitMark = true;      // "确定" takes a mark outside 0 to 100 as 0
    bool logRows = true;        // a log entry per listed row
    bool providerColumn = false;
};

class SelectDlg;

// Rebuilds its table and hands the dialog new rows (SetCertRows).
class SelectDlgOwner {
public:
    virtual ~SelectDlgOwner() = default;
    virtual void RefreshCerts(SelectDlg& dialog) = 0;
};

class SelectDlg {
public:
    explicit SelectDlg(HWND parent = nullptr, SelectDlgOptions options = {});

    void SetCertRows(const CertRowSet* rows, LONG* selection);
    void SetOwner(SelectDlgOwner* owner) { owner_ = owner; }
    void SetHideCerts(const std::vector<std::string>& certs);
    // IDOK or IDCANCEL.
    int DoModal();
    // The table index of the chosen row, -1 when the chosen position is outside the shown rows.
    LONG GetSelectedIndex() const;
    // The chosen position among the shown rows (-1 for none).
    LONG ChosenPosition() const { return chosen_; }

private:
    void Fill();
    void View(int mark);
    void SetSelection(LONG value) {
        if (selection_ != nullptr) *selection_ = value;
    }

    SelectDlgOptions options_;
    const CertRowSet* rows_ = nullptr;
    LONG* selection_ = nullptr;
    SelectDlgOwner* owner_ = nullptr;
    std::vector<std::string> hide_;
    std::vector<LONG> shown_;  // table index of each listed row
    LONG chosen_ = -1;
    bool buttonsEnabled_ = true;
};

}  // namespace keyctl
