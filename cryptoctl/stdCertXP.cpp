// stdCertXP: the certificate viewer, titled "VivevuVA-签名证书" for a signing certificate (key
// usage exactly 0x80), "VivevuVA-加密证书" for an encryption certificate (exactly 0x30) and
// "VivevuVA-查看证书" for any other usage or none.
#include "stdCertXP.h"

#include "CryptoCtrlErrors.h"

#include <cryptuiapi.h>

std::int32_t stdCertXP::ViewCert(const CERT_CONTEXT* cert, int startPage) {
    if (cert == nullptr) return cryptoctl::kParam;
    BYTE usage = 0;
    if (!CertGetIntendedKeyUsage(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, cert->pCertInfo, &usage, 1) || usage == 0)
        usage = 255;
    const char* title = "VivevuVA-查看证书";
    if (usage == 0x80) title = "VivevuVA-签名证书";
    if (usage == 0x30) title = "VivevuVA-加密证书";
    HMODULE dll = LoadLibraryA("cryptui.dll");
    if (dll == nullptr) return static_cast<std::int32_t>(GetLastError());
    auto view = reinterpret_cast<PFNCRYPTUIDLGVIEWCERTIFICATEA>(GetProcAddress(dll, "CryptUIDlgViewCertificateA"));
    if (view == nullptr) {
        FreeLibrary(dll);
        return -1;
    }
    CRYPTUI_VIEWCERTIFICATE_STRUCTA info{};
    info.dwSize = sizeof info;
    info.hwndParent = nullptr;
    info.dwFlags = 0;
    info.szTitle = title;
    info.pCertContext = cert;
    info.nStartPage = static_cast<DWORD>(startPage);
    BOOL changed = FALSE;
    const BOOL shown = view(&info, &changed);
    FreeLibrary(dll);
    return shown ? 0 : -1;
}
