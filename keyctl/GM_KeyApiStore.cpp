// The web control's own members of the SKF driver wrapper: the PIN check with the PIN dialog,
// the login through the container that holds a page's certificate, signing a finished digest,
// and the device serial number.
#include "tokenapi/keyaccess/GM_KeyApi.h"

#include "tokenapi/keyaccess/Base64.h"
#include "tokenapi/keyaccess/CInputPINDlg.h"
#include "FileLogger.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if VORT_KEYACCESS_BUILD_KEYCTL

namespace {

void ShowTriesLeft(ULONG left) {
    char text[128];
    snprintf(text, sizeof text, "密码错误！仅剩余%d次！", static_cast<int>(left));
    MessageBoxA(nullptr, text, nullptr, MB_OK);
}

std::string ToBase64(const BYTE* data, long len) {
    if (len <= 0) return std::string();
    long n = 0;
    if (Base64Encode(data, len, nullptr, &n) != 0 || n <= 0) return std::string();
    std::string text(static_cast<size_t>(n), '\0');
    if (Base64Encode(data, len, text.data(), &n) != 0) return std::string();
    text.resize(static_cast<size_t>(n));
    return text;
}

// Names of a zero-terminated list ending in an empty name, read within its size.
std::vector<std::string> Names(const char* list, size_t size) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < size && list[i]) {
        size_t n = strnlen(list + i, size - i);
        out.emplace_back(list + i, n);
        i += n + 1;
    }
    return out;
}

}  // namespace

// The owner keeps the verified PIN as its working PIN and passes it to the next call: a PIN
// that the key refused, typed or given in the dialog, is never left there nor in the wrapper's
// own PIN, or every later operation (and a page restoring a sealed copy) would try it again and
// use up the key's tries.
long GM_KeyApi::VerifyPIN(const char* pszPin) {
    GMKeyWipe(m_csPin);
    m_csPin = pszPin ? pszPin : "";
    const bool typed = !m_csPin.empty();
    if (!typed) {
        CInputPINDlg dlg(nullptr);
        if (dlg.DoModal() == IDCANCEL) return GMKEY_PIN_CANCELLED;
        m_csPin = dlg.GetPIN();
    }
    ULONG left = 0;
    const long rv = GMKEY_SKF(SKF_VerifyPIN, m_hApp, static_cast<ULONG>(USER_TYPE), m_csPin.c_str(), &left);
    GMKeyWipe(m_csVerifiedPin);
    if (rv == 0) {
        m_csVerifiedPin = m_csPin;
        return 0;
    }
    GMKeyWipe(m_csPin);
    ShowTriesLeft(left);
    // A page's PIN gets the driver's code; the dialog's the wrapper's PIN codes.
    if (typed) return rv;
    if (rv == static_cast<long>(SAR_PIN_INCORRECT)) return GMKEY_PIN_WRONG;
    if (rv == static_cast<long>(SAR_PIN_LOCKED)) return GMKEY_PIN_LOCKED;
    return rv;
}

long GM_KeyApi::LoginByCert(const char* pszCertBase64) {
    const std::string wanted = pszCertBase64 ? pszCertBase64 : "";
    ULONG size = 0;
    char devs[1026] = {};
    long rv = GMKEY_SKF(SKF_EnumDev, 1, static_cast<char*>(nullptr), &size);
    if (rv == 0) {
        size = 1024;
        rv = GMKEY_SKF(SKF_EnumDev, 1, devs, &size);
    }
    if (rv != 0) return rv;
    for (const std::string& dev : Names(devs, std::min<size_t>(size, 1024))) {
        DEVHANDLE hDev = nullptr;
        if (GMKEY_SKF(SKF_ConnectDev, dev.c_str(), &hDev) != 0) continue;
        DEVINFO info{};
        KEYCTL_LOG("Login", "SKF_GetDevInfo start ");
        rv = GMKEY_SKF(SKF_GetDevInfo, hDev, &info);
        KEYCTL_LOG("Login", "Login return =%d", static_cast<int>(rv));
        if (rv != 0) {
            KEYCTL_LOG("Login", "m_pSKF_GetDevInfo return =%d", static_cast<int>(rv));
            GMKEY_SKF(SKF_DisConnectDev, hDev);
            return rv;
        }
        char serial[sizeof info.SerialNumber + 1] = {};
        memcpy(serial, info.SerialNumber, sizeof info.SerialNumber);
        m_csKeySerial = serial;

        std::vector<char> apps;
        ULONG appSize = 0;
        if (GMKEY_SKF(SKF_EnumApplication, hDev, static_cast<char*>(nullptr), &appSize) == 0 && appSize > 0 &&
            appSize <= 65536) {
            apps.assign(appSize + 2, 0);
            if (GMKEY_SKF(SKF_EnumApplication, hDev, apps.data(), &appSize) != 0) apps.clear();
        }
        for (const std::string& app : Names(apps.data(), apps.empty() ? 0 : apps.size() - 2)) {
            HAPPLICATION hApp = nullptr;
            if (GMKEY_SKF(SKF_OpenApplication, hDev, app.c_str(), &hApp) != 0) continue;
            char conts[1026] = {};
            ULONG contSize = 1024;
            if (GMKEY_SKF(SKF_EnumContainer, hApp, conts, &contSize) != 0) contSize = 0;
            for (const std::string& cont : Names(conts, std::min<size_t>(contSize, 1024))) {
                HCONTAINER hCont = nullptr;
                if (GMKEY_SKF(SKF_OpenContainer, hApp, cont.c_str(), &hCont) != 0) continue;
                ULONG signLen = sizeof m_SignCert, encLen = sizeof m_EncCert;
                if (GMKEY_SKF(SKF_ExportCertificate, hCont, 1, m_SignCert, &signLen) != 0) signLen = 0;
                if (GMKEY_SKF(SKF_ExportCertificate, hCont, 0, m_EncCert, &encLen) != 0) encLen = 0;
                m_lSignCertLen = static_cast<long>(signLen);
                m_lEncCertLen = static_cast<long>(encLen);
                if (!wanted.empty() && (ToBase64(m_SignCert, m_lSignCertLen) == wanted ||
                                        ToBase64(m_EncCert, m_lEncCertLen) == wanted)) {
                    m_hDev = hDev;
                    m_hApp = hApp;
                    m_hContainer = hCont;
                    snprintf(m_szDevName, sizeof m_szDevName, "%s", dev.c_str());
                    snprintf(m_szAppName, sizeof m_szAppName, "%s", app.c_str());
                    snprintf(m_szContainerName, sizeof m_szContainerName, "%s", cont.c_str());
                    return 0;
                }
                GMKEY_SKF(SKF_CloseContainer, hCont);
            }
            GMKEY_SKF(SKF_CloseApplication, hApp);
        }
        GMKEY_SKF(SKF_DisConnectDev, hDev);
    }
    m_hDev = nullptr;
    m_hApp = nullptr;
    m_hContainer = nullptr;
    m_lSignCertLen = 0;
    m_lEncCertLen = 0;
    return -1;
}

long GM_KeyApi::SignDigest(BYTE* pbDigest, ULONG ulLen, BYTE* pbSignature) {
    if (!pbDigest || ulLen == 0) return -1;
    if (!m_hContainer) return GMKEY_NOT_OPEN;
    return SignLoop(pbDigest, ulLen, pbSignature);
}

const char* GM_KeyApi::GetDeviceSN() { return m_csKeySerial.c_str(); }

#endif  // VORT_KEYACCESS_BUILD_KEYCTL
