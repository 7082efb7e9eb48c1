// MessageBoxA through the dialog service.
#include <windows.h>

#include "vort/ui/UiService.h"

// Maps null text to an empty string and a null caption to a default one, and turns a button value
// of 0 or less into IDCANCEL.
int MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    vort::ui::DialogRequest request;
    request.kind = vort::ui::kMessageBox;
    request.text = vort::ui::FromAnsi(lpText != nullptr ? lpText : "");
    request.caption = lpCaption != nullptr ? vort::ui::FromAnsi(lpCaption) : std::string("错误");
    request.flags = uType;
    vort::ui::DialogAnswer answer = vort::ui::UiService::Instance().Show(request);
    return answer.button > 0 ? answer.button : IDCANCEL;
}
