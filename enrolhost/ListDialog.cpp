// The modal run of the list dialogs through the UI service (see the header).
#include "enrolhost/ListDialog.h"

#include <cryptuiapi.h>

#include <mutex>
#include <set>

#include "vort/ui/UiService.h"

namespace enrolhost {

void CListDialog::AddButton(int id, const std::u16string& text) {
    // Builds a tab-separated list in call order; the three buttons of InitCertChoice give
    // "1=确定\t2=取消\t203=查看证书".
    m_buttons += (m_buttons.empty() ? "" : "\t") + std::to_string(id) + "=" + Utf8Text(text);
}

void CListDialog::InitCertChoice() {
    SetWindowText(u"请选择证书");
    SetTopMost(true);
    AddButton(IDOK, u"确定");
    AddButton(IDCANCEL, u"取消");
    AddButton(kCertViewButton, u"查看证书");
}

void CListDialog::SetField(const std::string& name, const std::string& value) { m_fields[name] = value; }

void CListDialog::ViewCertificate(PCCERT_CONTEXT cert) {
    HMODULE cryptui = LoadLibraryA("cryptui.dll");
    // Without the library or its entry point the view is skipped silently and the dialog carries
    // on.
    if (cryptui == nullptr) return;
    auto view = reinterpret_cast<PFNCRYPTUIDLGVIEWCERTIFICATEW>(GetProcAddress(cryptui, "CryptUIDlgViewCertificateW"));
    if (view != nullptr) {
        CRYPTUI_VIEWCERTIFICATE_STRUCTW info{};
        info.dwSize = sizeof info;
        info.hwndParent = nullptr;  // the form of this dialog owns the views the UI service shows
        info.dwFlags = CRYPTUI_DISABLE_EDITPROPERTIES | CRYPTUI_DISABLE_ADDTOSTORE;
        info.szTitle = u"查看证书";
        info.pCertContext = cert;
        BOOL changed = FALSE;
        view(&info, &changed);
    }
    FreeLibrary(cryptui);
}

void CListDialog::EndDialog(int result) {
    // Only records the outcome: the handler that called this runs to its end before DoModal leaves
    // its loop.
    m_bEnded = true;
    m_nResult = result;
}

void CListDialog::Describe(vort::ui::DialogRequest& request) {
    // The same request object serves each round, so it is reset first. The fixed fields are
    // written after m_fields and therefore override a SetField of the same name.
    request = vort::ui::DialogRequest();
    request.kind = m_kind;
    request.caption = Utf8Text(m_strCaption);
    request.text = Utf8Text(m_strLabel);
    request.fields = m_fields;
    request.fields["resource"] = std::to_string(m_nTemplateId);
    request.fields["label"] = request.text;
    request.fields["buttons"] = m_buttons;
    request.fields["topmost"] = m_bTopMost ? "1" : "0";
    List().Describe(request);
}

int CListDialog::DoModal() {
    static std::mutex registeredLock;
    static std::set<std::string> registered;
    {
        std::lock_guard<std::mutex> lock(registeredLock);
        // insert reports true only for a kind not seen before, compared by its text, so each kind
        // is registered once per process.
        if (registered.insert(m_kind).second) RegisterListDialogQtHandler(m_kind);
    }
    // Reset before OnInitDialog, so an EndDialog called there is kept and no request is shown.
    m_bEnded = false;
    m_nResult = IDCANCEL;
    OnInitDialog();
    vort::ui::DialogRequest request;
    while (!m_bEnded) {
        Describe(request);
        const vort::ui::DialogAnswer answer = vort::ui::UiService::Instance().Show(request);
        // A header click carries a column in index, so it must be handled before index is taken as
        // the marked row.
        if (answer.button == kListColumnClick) {
            if (answer.index >= 0 && answer.index < List().GetColumnCount()) List().OnColumnClick(answer.index);
            continue;
        }
        List().SetSelectionMark(answer.index);
        if (answer.button == IDOK)
            OnOK();
        else if (answer.button == IDCANCEL)
            OnCancel();
        else
            OnCommand(answer.button);
    }
    return m_nResult;
}

}  // namespace enrolhost
