// The custom-button box and the engine's message box on the dialog service. The engine's texts
// are GBK bytes; the service takes UTF-8.
#include "stdMessageBox.h"

#include "vort/ui/UiService.h"

namespace {

constexpr int kLongestTimeout = 1000;  // from here on a time-out counts as kFallbackTimeout
constexpr int kFallbackTimeout = 10;

}  // namespace

int CustomButtonMessageBox(HWND, const char* text, const char* caption, UINT style, XMSGBOXPARAMS* params) {
    vort::ui::DialogRequest request;
    request.kind = vort::ui::kCustomButtonBox;
    request.text = vort::ui::FromAnsi(text != nullptr ? text : "");
    request.caption = vort::ui::FromAnsi(caption != nullptr ? caption : "");
    request.flags = style;
    if (params != nullptr) {
        // A time-out of 999 is passed on as it is and 1000 becomes 10. Zero or a negative value
        // sends no "timeout" field.
        int timeout = params->nTimeoutSeconds;
        if (timeout >= kLongestTimeout) timeout = kFallbackTimeout;
        if (timeout > 0) request.fields["timeout"] = std::to_string(timeout);
        request.fields["buttons"] = vort::ui::FromAnsi(params->szCustomButtons);
        // The label alone decides whether the extra button exists, and its callback travels in the
        // request beside the text fields.
        if (!params->szExtraButton.empty()) {
            request.fields["extra"] = vort::ui::FromAnsi(params->szExtraButton);
            request.extraCallback = params->pExtraCallback;
        }
    }
    return vort::ui::UiService::Instance().Show(request).button;
}

int stdMessageBox::Show(const char* text, const char* caption, UINT style, const Params& params) {
    XMSGBOXPARAMS box;
    box.nTimeoutSeconds = params.nCountdownSeconds;
    // The caption stays in the engine's code page here, because CustomButtonMessageBox converts it
    // to UTF-8.
    box.szCustomButtons = params.szButton.empty() ? std::string("确定") : params.szButton;
    // A label without a callback gives no button, while a null pCert is still handed to the
    // callback.
    if (!params.szCertButton.empty() && params.pCallback != nullptr) {
        box.szExtraButton = params.szCertButton;
        const CERT_CONTEXT* cert = params.pCert;
        const CertCallback callback = params.pCallback;
        // Captures the certificate pointer without duplicating the context, so the caller's
        // certificate must stay valid until the box has ended.
        box.pExtraCallback = [cert, callback] { callback(cert); };
    }
    return CustomButtonMessageBox(nullptr, text, caption, style, &box);
}
