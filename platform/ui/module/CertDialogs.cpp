// The platform's certificate selection ("CryptDlg.dll" CertSelectCertificateA), certificate view
// ("cryptui.dll" CryptUIDlgViewCertificateA/W) and the shell's "open" ("shell32.dll" ShellExecuteA
// and ShellExecuteExA: programs started, other files and addresses handed to the open request),
// shown through the UI service and offered as the exports of those modules.
// Built into every module (program or library) that uses the UI service, so that the certificates
// and stores it is handed, and the last error it sets, are that module's own; its literals are
// written as escapes because some modules compile their texts to GBK.
#include <cryptdlg.h>
#include <cryptuiapi.h>
#include <shellapi.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ModuleExports.h"
#include "vort/ui/CertificateView.h"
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

// What the view shows of a certificate: its DER, whether a key is linked to it, and its chain
// over this module's stores and the certificate's own. The caller's last error stays.
vort::ui::CertificateFacts FactsOf(PCCERT_CONTEXT c) {
    const DWORD lastError = GetLastError();
    vort::ui::CertificateFacts facts;
    facts.der.assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    DWORD size = 0;
    facts.hasKey = CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) != FALSE;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (CertGetCertificateChain(nullptr, c, nullptr, c->hCertStore, &para, 0, nullptr, &chain) && chain != nullptr) {
        facts.chainBuilt = true;
        facts.chainStatus = chain->TrustStatus.dwErrorStatus;
        if (chain->cChain > 0 && chain->rgpChain[0] != nullptr) {
            const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
            for (DWORD i = 0; i < simple->cElement; ++i) {
                const CERT_CHAIN_ELEMENT* e = simple->rgpElement[i];
                vort::ui::CertificatePathElement element;
                element.der.assign(e->pCertContext->pbCertEncoded, e->pCertContext->pbCertEncoded + e->pCertContext->cbCertEncoded);
                element.errorStatus = e->TrustStatus.dwErrorStatus;
                facts.path.push_back(std::move(element));
            }
        }
        CertFreeCertificateChain(chain);
    }
    SetLastError(lastError);
    return facts;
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
            const std::string row = std::to_string(listed.size());
            const vort::ui::CertificateFacts facts = FactsOf(c);
            vort::ui::PutCertificateFacts(request, facts, "cert" + row + ".");
            request.fields["row" + row] = vort::ui::CertificateChoiceRow(facts);
            listed.push_back(CertDuplicateCertificateContext(c));
            request.items.push_back(NameOf(c, false) + " | " + NameOf(c, true) + " | " + Serial(c));
        }
    }
    request.fields["columns"] = vort::ui::CertificateChoiceColumns();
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
    const vort::ui::CertificateFacts facts = FactsOf(cert);
    vort::ui::PutCertificateFacts(request, facts);
    request.text = vort::ui::CertificateViewText(facts);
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

// The shell's "open". An executable file (found as CreateProcessA finds a program, with the
// working folder given) is started, its arguments split from the parameters as a program splits
// its command line; only programs of the installation (the running program's folder) and of the
// system directory are started, others are refused. Addresses and other files become the
// service's open request.
enum class Road { Started, Refused, Failed, Requested, NoHandler };

std::string RealPath(const std::string& path) {
    char real[PATH_MAX];
    return !path.empty() && ::realpath(path.c_str(), real) != nullptr ? std::string(real) : std::string();
}

bool Below(const std::string& file, const std::string& folder) {
    return !folder.empty() && file.size() > folder.size() + 1 && file.compare(0, folder.size(), folder) == 0 &&
           file[folder.size()] == '/';
}

// "scheme:..." with a scheme of two characters or more (one is a drive letter).
bool IsAddress(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon < 2 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// The real path of the executable file that `file` names; empty when it names none.
std::string ExecutableOf(const std::string& file, const std::string& directory) {
    if (IsAddress(file)) return std::string();
    const std::string real = RealPath(vort::FindProgramFile(file, directory));
    struct stat st {};
    if (real.empty() || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(real.c_str(), X_OK) != 0)
        return std::string();
    return real;
}

bool MayStart(const std::string& program) {
    char path[PATH_MAX] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string installation = n > 0 && n < sizeof path ? std::string(path, n) : std::string();
    installation = RealPath(installation.substr(0, installation.rfind('/') == std::string::npos ? 0 : installation.rfind('/')));
    char system[PATH_MAX] = {};
    const UINT s = GetSystemDirectoryA(system, sizeof system);
    const std::string systemDir = s > 0 && s < sizeof system ? RealPath(system) : std::string();
    return Below(program, installation) || Below(program, systemDir);
}

Road Open(LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, HANDLE* process) {
    if (process) *process = nullptr;
    if (file == nullptr || file[0] == '\0') return Road::NoHandler;
    if (verb != nullptr && strcasecmp(verb, "open") != 0) return Road::NoHandler;
    const std::string name = vort::ui::FromAnsi(file);
    const std::string folder = directory != nullptr ? vort::ui::FromAnsi(directory) : std::string();
    const std::string program = ExecutableOf(name, folder);
    if (!program.empty()) {
        if (!MayStart(program)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return Road::Refused;
        }
        std::string line = "\"" + program + "\"";
        if (parameters != nullptr && parameters[0] != '\0') line += " " + vort::ui::FromAnsi(parameters);
        std::vector<char> commandLine(line.begin(), line.end());
        commandLine.push_back('\0');
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            folder.empty() ? nullptr : folder.c_str(), &startup, &started))
            return Road::Failed;
        if (process)
            *process = started.hProcess;
        else
            CloseHandle(started.hProcess);
        return Road::Started;
    }
    DialogRequest request;
    request.kind = vort::ui::kOpenDocument;
    request.text = name;
    if (parameters) request.fields["parameters"] = vort::ui::FromAnsi(parameters);
    if (vort::ui::UiService::Instance().Show(request).button == IDOK) return Road::Requested;
    SetLastError(ERROR_NO_ASSOCIATION);
    return Road::NoHandler;
}

// The documented ShellExecute results: above 32 on success, else the reason.
uintptr_t ShellResult(Road road) {
    switch (road) {
    case Road::Started:
    case Road::Requested: return 42;
    case Road::Refused: return SE_ERR_ACCESSDENIED;
    case Road::Failed: return GetLastError() == ERROR_FILE_NOT_FOUND ? SE_ERR_FNF : SE_ERR_ACCESSDENIED;
    case Road::NoHandler: break;
    }
    return SE_ERR_NOASSOC;
}

HINSTANCE WINAPI ShellExecute(HWND, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory, INT) {
    return reinterpret_cast<HINSTANCE>(ShellResult(Open(operation, file, parameters, directory, nullptr)));
}

BOOL WINAPI ShellExecuteEx(SHELLEXECUTEINFOA* info) {
    if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HANDLE process = nullptr;
    const Road road = Open(info->lpVerb, info->lpFile, info->lpParameters, info->lpDirectory,
                           (info->fMask & SEE_MASK_NOCLOSEPROCESS) != 0 ? &process : nullptr);
    const bool ok = road == Road::Started || road == Road::Requested;
    info->hInstApp = reinterpret_cast<HINSTANCE>(ShellResult(road));
    info->hProcess = process;
    if (road == Road::NoHandler) SetLastError(ERROR_NO_ASSOCIATION);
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
