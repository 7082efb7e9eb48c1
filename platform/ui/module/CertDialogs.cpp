// The platform's certificate selection ("CryptDlg.dll" CertSelectCertificateA), certificate view
// ("cryptui.dll" CryptUIDlgViewCertificateA/W) and open request ("shell32.dll" ShellExecuteA and
// ShellExecuteExA), shown through the UI service and offered as the exports of those modules.
// Built into every module (program or library) that uses the UI service, so that the certificates
// and stores it is handed, and the last error it sets, are that module's own; its literals are
// written as escapes because some modules compile their texts to GBK.
#include <cryptdlg.h>
#include <cryptuiapi.h>
#include <shellapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "ModuleExports.h"
#include "vort/ui/UiService.h"

namespace {

using vort::ui::DialogAnswer;
using vort::ui::DialogRequest;

constexpr const char* kDefaultTitle = "\xe9\x80\x89\xe6\x8b\xa9\xe8\xaf\x81\xe4\xb9\xa6";  // "选择证书" in UTF-8

std::string NameOf(PCCERT_CONTEXT c, bool issuer) {
    CERT_NAME_BLOB* blob = issuer ? &c->pCertInfo->Issuer : &c->pCertInfo->Subject;
    const DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;
    DWORD n = CertNameToStrA(X509_ASN_ENCODING, blob, type, nullptr, 0);
    std::string text(n, '\0');
    if (n > 0) CertNameToStrA(X509_ASN_ENCODING, blob, type, text.data(), n);
    if (!text.empty()) text.pop_back();
    return vort::ui::FromAnsi(text);
}

std::string Serial(PCCERT_CONTEXT c) {
    std::string out;
    const CRYPT_INTEGER_BLOB& sn = c->pCertInfo->SerialNumber;
    for (DWORD i = sn.cbData; i > 0; --i) {
        char hex[4];
        snprintf(hex, sizeof hex, "%02X", sn.pbData[i - 1]);
        out += hex;
    }
    return out;
}

std::string Utf8OfWide(LPCWSTR w) {
    if (w == nullptr) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    if (!out.empty()) out.pop_back();
    return out;
}

BOOL WINAPI SelectCertificate(PCERT_SELECT_STRUCT_A info) {
    if (info == nullptr || info->arrayCertContext == nullptr || info->cCertContext == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Every certificate of the given stores that the filter accepts.
    std::vector<PCCERT_CONTEXT> listed;
    DialogRequest request;
    request.kind = vort::ui::kSelectCertificate;
    request.caption = info->szTitle ? vort::ui::FromAnsi(info->szTitle) : std::string(kDefaultTitle);
    for (DWORD s = 0; s < info->cCertStore; ++s) {
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(info->arrayCertStore[s], c)) != nullptr) {
            if (info->pfnFilter != nullptr && !info->pfnFilter(c, info->lCustData, 0, 0)) continue;
            listed.push_back(CertDuplicateCertificateContext(c));
            request.items.push_back(NameOf(c, false) + " | " + NameOf(c, true) + " | " + Serial(c));
        }
    }
    DialogAnswer answer = vort::ui::UiService::Instance().Show(request);
    BOOL chosen = FALSE;
    if (answer.button == IDOK && answer.index >= 0 && static_cast<size_t>(answer.index) < listed.size()) {
        info->arrayCertContext[0] = CertDuplicateCertificateContext(listed[static_cast<size_t>(answer.index)]);
        chosen = TRUE;
    }
    for (PCCERT_CONTEXT c : listed) CertFreeCertificateContext(c);
    return chosen;
}

BOOL ViewCertificate(const std::string& title, DWORD flags, PCCERT_CONTEXT cert, BOOL* changed) {
    if (changed) *changed = FALSE;
    if (cert == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DialogRequest request;
    request.kind = vort::ui::kViewCertificate;
    request.caption = title;
    request.flags = flags;  // CRYPTUI_* of the caller
    request.text = "Subject: " + NameOf(cert, false) + "\nIssuer: " + NameOf(cert, true) + "\nSerial: " + Serial(cert);
    request.fields["subject"] = NameOf(cert, false);
    request.fields["issuer"] = NameOf(cert, true);
    request.fields["serial"] = Serial(cert);
    vort::ui::UiService::Instance().Show(request);
    return TRUE;
}

BOOL WINAPI ViewCertificateA(PCCRYPTUI_VIEWCERTIFICATE_STRUCTA info, BOOL* changed) {
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return ViewCertificate(info->szTitle ? vort::ui::FromAnsi(info->szTitle) : std::string(), info->dwFlags, info->pCertContext,
                           changed);
}

BOOL WINAPI ViewCertificateW(PCCRYPTUI_VIEWCERTIFICATE_STRUCTW info, BOOL* changed) {
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return ViewCertificate(Utf8OfWide(info->szTitle), info->dwFlags, info->pCertContext, changed);
}

// "open" (or no verb) becomes the service's open request; other verbs have no handler here.
bool Open(LPCSTR verb, LPCSTR file, LPCSTR parameters) {
    if (file == nullptr || file[0] == '\0') return false;
    if (verb != nullptr && strcasecmp(verb, "open") != 0) return false;
    DialogRequest request;
    request.kind = vort::ui::kOpenDocument;
    request.text = vort::ui::FromAnsi(file);
    if (parameters) request.fields["parameters"] = vort::ui::FromAnsi(parameters);
    return vort::ui::UiService::Instance().Show(request).button == IDOK;
}

HINSTANCE WINAPI ShellExecute(HWND, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR, INT) {
    return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(Open(operation, file, parameters) ? 42 : SE_ERR_NOASSOC));
}

BOOL WINAPI ShellExecuteEx(SHELLEXECUTEINFOA* info) {
    if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const bool ok = Open(info->lpVerb, info->lpFile, info->lpParameters);
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(ok ? 42 : SE_ERR_NOASSOC));
    info->hProcess = nullptr;
    if (!ok) SetLastError(ERROR_NO_ASSOCIATION);
    return ok ? TRUE : FALSE;
}

const vort::ui::module::ModuleExports g_exports({
    {"CryptDlg", "CertSelectCertificateA", reinterpret_cast<FARPROC>(&SelectCertificate)},
    {"cryptui", "CryptUIDlgViewCertificateA", reinterpret_cast<FARPROC>(&ViewCertificateA)},
    {"cryptui", "CryptUIDlgViewCertificateW", reinterpret_cast<FARPROC>(&ViewCertificateW)},
    {"shell32", "ShellExecuteA", reinterpret_cast<FARPROC>(&ShellExecute)},
    {"shell32", "ShellExecuteExA", reinterpret_cast<FARPROC>(&ShellExecuteEx)},
});

}  // namespace
