/*
 * Runs the certificate dialog as a loop of requests to the UI service, acting on each answer until
 * one closes it. Fill filters the caller's table into shown_, which maps a position in the list to
 * an index in the table. The answers carry positions, and View and GetSelectedIndex translate them
 * through shown_. The caller's selection variable receives positions too, or a negative code, and
 * is updated while the dialog is still open.
 */
#include "SelectDlg.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <string>

#include "FileLogger.h"
#include "PathText.h"
#include "vort/ui/UiService.h"

namespace keyctl {

namespace {

constexpr const char* kTitle = "选择证书";
constexpr const char* kNothingToView = "没有可查看的证书";
constexpr const char* kColumns[] = {"证书名称", "颁发者名称", "证书生效时间", "证书截止日期", "CSPName"};
constexpr size_t kFieldChars = 1999;  // each text field holds 2,000 characters with its terminator

std::string Cut(const std::string& text) { return text.substr(0, kFieldChars); }

template <class Fn>
Fn Shell32(const char* name) {
    // The library is not freed here, so the returned function pointer stays valid.
    HMODULE shell32 = LoadLibraryA("shell32.dll");
    return shell32 != nullptr ? reinterpret_cast<Fn>(GetProcAddress(shell32, name)) : nullptr;
}

}  // namespace

SelectDlg::SelectDlg(HWND, SelectDlgOptions options) : options_(options) {}

// Both pointers are kept, not copied, so the table and the variable must outlive their use by the
// dialog. shown_ still indexes the former table until Fill runs.
void SelectDlg::SetCertRows(const CertRowSet* rows, LONG* selection) {
    rows_ = rows;
    selection_ = selection;
}

void SelectDlg::SetHideCerts(const std::vector<std::string>& certs) {
    if (options_.hideList) hide_.insert(hide_.end(), certs.begin(), certs.end());
}

void SelectDlg::Fill() {
    chosen_ = -1;
    shown_.clear();
    const size_t count = rows_ != nullptr ? rows_->rows.size() : 0;
    for (size_t i = 0; i < count; ++i) {
        const CertRow& row = rows_->rows[i];
        // Each mask needs at least one bit in common with the row. With sigEnc 3, kinds 1 and 2
        // both pass; with 2, a row of kind 1 is dropped. A zero mask drops every row.
        if ((row.certType & rows_->lAlg) == 0 || (row.certKind & rows_->sigEnc) == 0) continue;
        bool hidden = false;
        // The row's text is cut before the comparison but the hide entry is not, so an entry
        // longer than 1,999 characters matches nothing.
        for (const std::string& h : hide_) hidden = hidden || h == Cut(row.cert);
        if (hidden) continue;
        if (options_.logRows)
            KEYCTL_LOG("SelectDlg::InsertRow Cert", "m_nCertArrayCount=%s ", Cut(row.cert).c_str());
        shown_.push_back(static_cast<LONG>(i));
    }
    buttonsEnabled_ = !shown_.empty();
    // -2 tells the caller that no row was listed, as distinct from the -1 stored for a double
    // click on empty space.
    if (shown_.empty()) SetSelection(-2);
}

int SelectDlg::DoModal() {
    Fill();
    for (;;) {
        // The request is built anew on each pass because a refresh can change both the rows and
        // the button states.
        vort::ui::DialogRequest request;
        request.kind = kSelectDlgKind;
        request.caption = vort::ui::FromAnsi(kTitle);
        std::string columns;
        for (size_t c = 0; c < 5; ++c) columns += std::string(c > 0 ? "\t" : "") + kColumns[c];
        request.fields["columns"] = vort::ui::FromAnsi(columns);
        for (LONG index : shown_) {
            const CertRow& row = rows_->rows[static_cast<size_t>(index)];
            std::string line = Cut(row.commonName) + "\t" + Cut(row.issuerSubject) + "\t" + Cut(row.validFrom) + "\t" +
                               Cut(row.validTo) + "\t" + (options_.providerColumn ? Cut(row.provider) : "");
            request.items.push_back(vort::ui::FromAnsi(line));
        }
        request.fields["ok"] = buttonsEnabled_ ? "1" : "0";
        request.fields["view"] = buttonsEnabled_ ? "1" : "0";
        if (options_.refreshButton) request.fields["refresh"] = "1";
        const vort::ui::DialogAnswer answer = vort::ui::UiService::Instance().Show(request);
        const int shownCount = static_cast<int>(shown_.size());
        switch (answer.button) {
            case IDOK: {
                if (!buttonsEnabled_) continue;  // a disabled button does nothing
                int mark = answer.index;
                // A mark of -1 or 150 becomes 0, the first row. The limit is not the row count:
                // with three rows shown, 50 is kept, and GetSelectedIndex then returns -1.
                if (options_.limitMark && (mark < 0 || mark > 100)) mark = 0;
                SetSelection(mark);
                chosen_ = mark;
                return IDOK;
            }
            case kSelectDlgDoubleClick:
                if (answer.index >= 0 && answer.index < shownCount) {
                    SetSelection(answer.index);
                    chosen_ = answer.index;
                    return IDOK;
                }
                SetSelection(-1);
                chosen_ = -1;
                continue;
            case kSelectDlgView:
                if (buttonsEnabled_) View(answer.index);
                continue;
            case kSelectDlgRefresh:
                if (!options_.refreshButton) continue;
                // The owner goes first so that Fill filters any rows it hands over. Without an
                // owner the same table is filtered again. Either way Fill resets the chosen
                // position.
                if (owner_ != nullptr) owner_->RefreshCerts(*this);
                Fill();
                continue;
            default:
                return IDCANCEL;
        }
    }
}

void SelectDlg::View(int mark) {
    SetSelection(mark);
    // With shown_ holding 2 and 5, mark 1 gives table index 5. A mark outside the list gives -1
    // and leads to the message box.
    const LONG index = mark >= 0 && mark < static_cast<int>(shown_.size()) ? shown_[static_cast<size_t>(mark)] : -1;
    if (index < 0 || rows_ == nullptr || static_cast<size_t>(index) >= rows_->rows.size()) {
        MessageBoxA(nullptr, kNothingToView, nullptr, MB_OK);
        return;
    }
    char folder[MAX_PATH] = {};
    if (auto getFolder = Shell32<PFNSHGETFOLDERPATHA>("SHGetFolderPathA"))
        getFolder(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder);
    // The path stays in its Windows form for ShellExecuteA, while fopen needs the mapped host path
    // of the same file.
    const std::string path = std::string(folder) + "\\certtmp.cer";
    if (FILE* file = std::fopen(FileSystemPath(path).c_str(), "w+")) {
        const std::string cert = Cut(rows_->rows[static_cast<size_t>(index)].cert);
        std::fwrite(cert.data(), 1, cert.size(), file);
        std::fclose(file);
    }
    if (auto shellExecute = Shell32<PFNSHELLEXECUTEA>("ShellExecuteA"))
        shellExecute(nullptr, "open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

LONG SelectDlg::GetSelectedIndex() const {
    return chosen_ >= 0 && chosen_ < static_cast<LONG>(shown_.size()) ? shown_[static_cast<size_t>(chosen_)] : -1;
}

}  // namespace keyctl
