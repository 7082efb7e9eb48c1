/*
 * Asks for a PIN through the UI service, with texts and behaviour taken from the one kForm chosen
 * at build time. DoModal builds a single request and shows it again until a PIN is entered or the
 * dialog is left without OK. The PIN stays in m_csPIN until the destructor overwrites it; copies
 * from GetPIN are not touched.
 */
#include "tokenapi/keyaccess/CInputPINDlg.h"

#include "vort/ui/UiService.h"

#include <mutex>

namespace {

struct Form {
    const char* caption;
    const char* label;
    const char* ok;
    const char* cancel;
    const char* module;    // caption of the module's message boxes
    bool topmost;          // stays on top of other windows
    bool emptiesOnCancel;  // Cancel empties the PIN member first
};

#if VORT_KEYACCESS_BUILD_KEYCTL
const Form kForm = {"请输入PIN码", "用户PIN码", "确定", "取消", "keyctl", false, false};
#elif VORT_KEYACCESS_ENROLHOST
const Form kForm = {"输入PIN码", "用户PIN码：", "确定", "取消", "enrolhost", true, false};
#else
const Form kForm = {"输出PIN码", "用户PIN码", "OK", "Cancel", "tokenapi", false, GMKEY_LIBRARY_FORM != 0};
#endif

}  // namespace

CInputPINDlg::CInputPINDlg(HWND hParent) : m_hParent(hParent) {}

CInputPINDlg::~CInputPINDlg() { m_csPIN.assign(m_csPIN.size(), '\0'); }

int CInputPINDlg::DoModal() {
    static std::once_flag registered;
    // The flag is shared by all instances, so the handler is registered before the first request
    // and not again.
    std::call_once(registered, RegisterPinDialogQtHandler);

    vort::ui::DialogRequest request;
    request.kind = kPinEntry;
    request.caption = vort::ui::FromAnsi(kForm.caption);
    request.text = vort::ui::FromAnsi(kForm.label);
    request.fields["resource"] = std::to_string(static_cast<int>(IDD));
    request.fields["label"] = request.text;
    request.fields["ok"] = vort::ui::FromAnsi(kForm.ok);
    request.fields["cancel"] = vort::ui::FromAnsi(kForm.cancel);
    request.fields["password"] = "1";
    if (kForm.topmost) request.fields["topmost"] = "1";
    for (;;) {
        vort::ui::DialogAnswer answer = vort::ui::UiService::Instance().Show(request);
        if (answer.button != IDOK) {
            // In the other builds an earlier PIN survives a cancelled dialog, so go by the return
            // value.
            if (kForm.emptiesOnCancel) m_csPIN.clear();
            return IDCANCEL;
        }
        // An answer without texts counts as an empty PIN and leads to the message below.
        m_csPIN = answer.texts.empty() ? std::string() : vort::ui::ToAnsi(answer.texts[0]);
        if (!m_csPIN.empty()) return IDOK;
        // An empty PIN is refused and the dialog stays open with the focus in the edit box.
        MessageBoxA(m_hParent, "请输入PIN码", kForm.module, MB_OK);
    }
}
