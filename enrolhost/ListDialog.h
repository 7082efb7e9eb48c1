// The modal run of a choice dialog whose main control is a CSortListCtrl: the dialog's state is
// shown through the UI service as one request per state, and each answer is the user's next
// action, dispatched like the dialog's messages:
//   IDOK (index = the row marked, -1 for none)   -> OnOK
//   IDCANCEL (button, Esc, the close button)     -> OnCancel
//   a push button's control id (index = marked)  -> OnCommand(id)
//   kListColumnClick (index = the column)        -> the list's OnColumnClick
// until the dialog calls EndDialog. Every answer first moves the marked row into the list.
//
// The request carries the dialog's kind, its caption, the list (CSortListCtrl::Describe) and the
// fields "resource" (the template number), "label" (the text above the list), "buttons" (the
// visible push buttons as "id=text" joined by '\t', the default one first) and "topmost" ("1"
// for an always-on-top dialog). Scripted tests pick rows by their texts from the items.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <map>
#include <string>

#include "enrolhost/SortListCtrl.h"

namespace vort::ui {
struct DialogRequest;
}

namespace enrolhost {

// The answer of a header click: the list-view notification's code.
constexpr int kListColumnClick = -108;
// The certificate choice dialogs' "查看证书" button.
constexpr int kCertViewButton = 203;

class CListDialog {
public:
    CListDialog(const char* kind, int templateId) : m_kind(kind), m_nTemplateId(templateId) {}
    virtual ~CListDialog() = default;

    // Runs the dialog; the value given to EndDialog (IDCANCEL when the UI is not there).
    int DoModal();
    void EndDialog(int result);

protected:
    virtual BOOL OnInitDialog() { return TRUE; }
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    virtual void OnCommand(int /*id*/) {}
    // The list the dialog shows.
    virtual CSortListCtrl& List() = 0;

    void SetWindowText(const std::u16string& caption) { m_strCaption = caption; }
    // The frame the certificate choice dialogs share: always on top, caption "请选择证书", the
    // buttons "确定", "取消" and "查看证书".
    void InitCertChoice();
    // Visible push buttons in the order the form shows them (the default one first).
    void AddButton(int id, const std::u16string& text);
    void SetLabel(const std::u16string& label) { m_strLabel = label; }
    void SetTopMost(bool topmost) { m_bTopMost = topmost; }
    // The system's certificate view of cert with the title "查看证书", owned by this dialog, its
    // properties not editable and no adding to a store; its result is not used.
    void ViewCertificate(PCCERT_CONTEXT cert);
    // Further named texts of the dialog's request.
    void SetField(const std::string& name, const std::string& value);

private:
    void Describe(vort::ui::DialogRequest& request);

    const char* m_kind;
    int m_nTemplateId;
    std::u16string m_strCaption;
    std::u16string m_strLabel;
    std::string m_buttons;
    std::map<std::string, std::string> m_fields;
    bool m_bTopMost = false;
    bool m_bEnded = false;
    int m_nResult = IDCANCEL;
};

// Registers the Qt widgets form of the list dialogs for a kind with the UI service (DoModal does
// it for its kind).
void RegisterListDialogQtHandler(const char* kind);

}  // namespace enrolhost
