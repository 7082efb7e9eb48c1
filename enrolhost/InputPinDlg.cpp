/*
 * Asks for a PIN by sending one request to the UI service and turning its answer into IDOK with
 * the text in m_strPIN, or IDCANCEL. The typed text is overwritten with zeros in the answer after
 * the copy, and in m_strPIN on destruction.
 */
#include "enrolhost/InputPinDlg.h"

#include "enrolhost/CspCall.h"
#include "tokenapi/keyaccess/CInputPINDlg.h"
#include "vort/ui/UiService.h"

#include <mutex>

CInputPINDlg2::CInputPINDlg2(HWND hParent) : m_hParent(hParent) {}

CInputPINDlg2::~CInputPINDlg2() { m_strPIN.assign(m_strPIN.size(), u'\0'); }

int CInputPINDlg2::DoModal() {
    static std::once_flag registered;
    // Registers the handler ahead of Show, once per process however many dialogs run.
    std::call_once(registered, RegisterPinDialogQtHandler);

    vort::ui::DialogRequest request;
    request.kind = kPinEntry;
    request.caption = enrolhost::AnsiText(m_strTitle, CP_UTF8);
    request.text = vort::ui::FromAnsi("用户PIN码：");
    request.fields["resource"] = std::to_string(static_cast<int>(IDD));
    request.fields["label"] = request.text;
    request.fields["ok"] = vort::ui::FromAnsi("确定");
    request.fields["cancel"] = vort::ui::FromAnsi("取消");
    request.fields["password"] = "1";
    request.fields["topmost"] = "1";
    vort::ui::DialogAnswer answer = vort::ui::UiService::Instance().Show(request);
    if (answer.button != IDOK) return IDCANCEL;
    m_strPIN = answer.texts.empty() ? std::u16string() : enrolhost::WideText(answer.texts[0], CP_UTF8);
    for (std::string& text : answer.texts) text.assign(text.size(), '\0');
    return IDOK;
}
