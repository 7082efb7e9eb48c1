// certpurge's steps. Texts are UTF-8 and go to the dialog service as they stand.
#include "certtools/certpurge/RootInstall.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>

#include "certtools/certpurge/RootCleanup.h"
#include "certtools/common/ToolBox.h"

namespace certpurge {

namespace {

// Runs two independent steps and folds their results into one box: the clean-up is called whatever
// the installation returned, and both flags go to the summary. Inside the installation a failed
// API call ends in Report, which reads the thread's last error, so that code has to outlive the
// release of handles on the way there. The exit code does not tell a failed step from a good one;
// only the boxes do.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A failed step: a box without owner when the last error is not 0; the step counts as failed.
bool Report(const char* step) {
    const DWORD code = GetLastError();
    if (code != 0) {
        char detail[256];
        std::snprintf(detail, sizeof detail, "err:%d %s ", static_cast<int>(code), step);
        certtools::ShowBox(nullptr, std::string("安装失败！2004-2029\n") + detail, "证书安装", MB_OK);
    }
    return false;
}

}  // namespace

bool InstallRootCert() {
    HRSRC res = FindResourceA(nullptr, MAKEINTRESOURCEA(129), "CER");
    if (res == nullptr) return false;
    const DWORD size = SizeofResource(nullptr, res);
    // The bytes belong to the loaded module, so nothing here frees them.
    const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, res)));
    if (bytes == nullptr || size == 0) return false;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(kEncoding, bytes, size);
    if (cert == nullptr) return Report("Error in 'CertCreateCertificateContext'");
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                    CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, "Root");
    if (root == nullptr) {
        // Freeing the certificate may change the last error, so the code is saved first and put
        // back for Report.
        const DWORD code = GetLastError();
        CertFreeCertificateContext(cert);
        SetLastError(code);
        return Report("Error in 'CertOpenStore'");
    }
    // A root that is already there makes CERT_STORE_ADD_NEW fail with CRYPT_E_EXISTS; it is then
    // replaced, so a second run still counts as installed. Other failures skip the replacement and
    // reach Report.
    BOOL added = CertAddCertificateContextToStore(root, cert, CERT_STORE_ADD_NEW, nullptr);
    if (!added && GetLastError() == static_cast<DWORD>(CRYPT_E_EXISTS))
        added = CertAddCertificateContextToStore(root, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    const DWORD code = GetLastError();
    CertCloseStore(root, 0);
    CertFreeCertificateContext(cert);
    if (added) return true;
    SetLastError(code);
    return Report("Error in 'CertAddCertificateContextToStore'");
}

std::string SummaryText(bool installed, bool cleaned) {
    return std::string(installed ? "安装VORT 2004-2029根证书成功" : "安装VORT 2004-2029根证书失败") + "\n" +
           (cleaned ? "删除VORT过期证书成功！" : "删除VORT过期证书失败！");
}

int Run() {
    const bool installed = InstallRootCert();
    int error = 0;
    const bool cleaned = SYSCSPUSE_DeleteAllVortCersExceptRootCert(&error) == 1;
    certtools::ShowBox(nullptr, SummaryText(installed, cleaned), "提示信息", MB_OK | MB_ICONINFORMATION);
    return 0;
}

}  // namespace certpurge
