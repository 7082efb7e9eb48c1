/*
 * Runs the access code prompt as a loop of UI requests. DoModal copies each answer into m_strCode,
 * and Verify compares it with m_strRefCode, which the caller must fill first, and sets
 * m_nVerified. IDOK alone does not mean a match, so callers must read m_nVerified as well. The
 * typed text is overwritten on each way out of the loop.
 */
#include "AccessCodeDlg.h"

#include <mutex>

#include "vort/ui/UiService.h"

namespace {

// Upper case of ASCII letters; the two bytes of a GBK character are kept as they are.
std::string UpperMultibyte(const std::string& text) {
    std::string out = text;
    for (size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        // A lead byte takes its partner with it, because a GBK trail byte can lie in the range of
        // a to z. In the pair 0x81 0x61 the second byte is not the letter a, and raising it to
        // 0x41 would make another character.
        if (c >= 0x81 && c <= 0xFE && i + 1 < out.size()) {
            ++i;
            continue;
        }
        if (c >= 'a' && c <= 'z') out[i] = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

void Wipe(std::string& s) { s.assign(s.size(), '\0'), s.clear(); }

}  // namespace

CAccessCodeDlg::~CAccessCodeDlg() {
    Wipe(m_strCode);
    Wipe(m_strRefCode);
}

bool CAccessCodeDlg::Verify() {
    // An empty entry is refused even when the reference code is empty too.
    if (m_strCode.empty()) {
        m_nVerified = 0;
        return false;
    }
    m_nVerified = UpperMultibyte(m_strCode) == UpperMultibyte(m_strRefCode) ? 1 : 0;
    return m_nVerified == 1;
}

int CAccessCodeDlg::DoModal() {
    static std::once_flag registered;
    std::call_once(registered, RegisterAccessCodeQtHandler);

    m_nVerified = 0;
    Wipe(m_strCode);
    vort::ui::DialogRequest request;
    request.kind = kAccessCodeKind;
    request.caption = vort::ui::FromAnsi("输入通行证口令");
    request.fields["resource"] = std::to_string(static_cast<int>(IDD));
    request.fields["verify"] = vort::ui::FromAnsi("验证口令");
    request.fields["ok"] = vort::ui::FromAnsi("取  消");
    request.fields["password"] = "1";
    for (;;) {
        vort::ui::DialogAnswer answer = vort::ui::UiService::Instance().Show(request);
        m_strCode = answer.texts.empty() ? std::string() : vort::ui::ToAnsi(answer.texts[0]);
        for (std::string& t : answer.texts) Wipe(t);
        if (answer.button == kAccessCodeVerifyButton) {
            // A wrong or empty code leaves the dialog open, with no message.
            if (Verify()) {
                Wipe(m_strCode);
                return IDOK;
            }
            request.fields["state"] = "retry";
            continue;
        }
        if (answer.button == IDOK) {
            if (m_nVerified != 1) Verify();
            Wipe(m_strCode);
            return IDOK;
        }
        Wipe(m_strCode);
        return IDCANCEL;
    }
}
