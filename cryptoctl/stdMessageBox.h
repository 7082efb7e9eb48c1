// The engine's message boxes with custom buttons, a countdown and a button that hands its click
// to a callback, shown through the platform's dialog service (kind "CustomButtonBox"), so that
// tests and headless runs answer them from a script. Texts are in the system code page.
//
// CustomButtonMessageBox keeps no store of answers not to be asked again: no style bit of the
// engine asks for one, and "XMessageBox.ini" is neither read nor written.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <functional>
#include <string>

// Answers of the custom buttons, in the order of their captions.
inline constexpr int IDCUSTOM1 = 23;
inline constexpr int IDCUSTOM2 = 24;
inline constexpr int IDCUSTOM3 = 25;
inline constexpr int IDCUSTOM4 = 26;
// Set in the answer when the countdown chose the default button.
inline constexpr std::uint32_t MB_TIMEOUT_ANSWER = 0x80000000u;

// The parameter record of CustomButtonMessageBox.
struct XMSGBOXPARAMS {
    // Seconds until the box ends by itself with its default button (0: never); 1000 and more
    // count as 10.
    int nTimeoutSeconds = 0;
    // Captions of the custom buttons separated by line feeds; at most four are shown.
    std::string szCustomButtons;
    // Label of a button that runs the callback without ending the box; empty: no such button.
    std::string szExtraButton;
    std::function<void()> pExtraCallback;
};

// Shows a modal box (no owner window is used) and returns the pressed button's answer (23 to 26
// for the custom buttons), with MB_TIMEOUT_ANSWER set when the countdown ended it. A run
// without any way to show it answers IDCANCEL.
int CustomButtonMessageBox(HWND owner, const char* text, const char* caption, UINT style, XMSGBOXPARAMS* params);

// The message box in its dialog form, as the engine's certificate warnings use it: one button
// ("确定" unless another caption is given), a countdown, and a certificate button that hands the
// certificate to its callback.
class stdMessageBox {
public:
    typedef std::int32_t (*CertCallback)(const CERT_CONTEXT* cert);

    struct Params {
        int nCountdownSeconds = 0;
        std::string szButton;      // empty: "确定"
        std::string szCertButton;  // empty: no certificate button
        const CERT_CONTEXT* pCert = nullptr;
        CertCallback pCallback = nullptr;
    };

    // Style flags: 0x10 stop icon, 0x30 warning icon. Returns the box's answer.
    static int Show(const char* text, const char* caption, UINT style, const Params& params);
};
