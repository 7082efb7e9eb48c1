// The encryption- and signing-certificate installers.
#include "enrolhost/CertInstallers.h"

#include "enrolhost/CallTracer.h"
#include "enrolhost/CspCall.h"

namespace QORIPC {

using namespace enrolhost;

namespace {
// The empty u"" prefix turns the adjacent __FILE__ literal into UTF-16, the form the tracer takes.
const char16_t* const kFile = u"" __FILE__;
}  // namespace

// Switches on the one tracer that the whole process shares, so calls are recorded before the first
// installation starts.
CEncCertOper::CEncCertOper() { EnableCallTracing(); }
CEncCertOper::~CEncCertOper() = default;

// Imports the key pair first and passes the certificate to the base class only if that worked. The
// context and key blob must therefore be set beforehand. A failed import returns its Windows
// error; otherwise the base class's status is returned.
uint32_t CEncCertOper::installCertToIE(const std::u16string& cspName, const std::u16string& containerName,
                                       uint16_t keySpec, const BYTE* der, uint32_t length) {
    static const char* const kFn = "QORIPC::CEncCertOper::installCertToIE";
    AppendLogMessage(m_pLog, "EncCertOper", kFn, __LINE__, "导入密钥是否可以导出 : %s", m_bExportable ? "TRUE" : "FALSE");
    // Releases the handle of an earlier installation, which the import would otherwise overwrite
    // and leak.
    if (m_hCryptKey) {
        CryptDestroyKey(m_hCryptKey);
        m_hCryptKey = 0;
    }
    if (!CryptImportKey(m_hCryptProv, m_pbKeyBlob, m_dwKeyBlobLen, 0, m_bExportable ? CRYPT_EXPORTABLE : 0, &m_hCryptKey)) {
        // Saved at once, because later calls, logging included, may change the thread's last
        // error.
        const DWORD err = GetLastError();
        m_hCryptKey = 0;
        AppendLogMessage(m_pLog, "EncCertOper", kFn, __LINE__, "导入密钥失败 : %lu", static_cast<unsigned long>(err));
        return err;
    }
    uint32_t status = CCertOper::installCertToIE(cspName, containerName, keySpec, der, length);
    AppendLogMessage(m_pLog, "EncCertOper", kFn, __LINE__, "在IE中安装证书完毕 : %lu", static_cast<unsigned long>(status));
    return status;
}

// Follows the same steps as installCertToIE: drop the old handle, import, then let the base class
// write the certificate.
uint32_t CEncCertOper::installCertToUSBKEY(uint16_t keySpec, const BYTE* der, uint32_t length) {
    static const char* const kFn = "QORIPC::CEncCertOper::installCertToUSBKEY";
    if (m_hCryptKey) {
        CryptDestroyKey(m_hCryptKey);
        m_hCryptKey = 0;
    }
    // A key pair on a vendor's key is never exportable, whatever the setting says.
    if (!CryptImportKey(m_hCryptProv, m_pbKeyBlob, m_dwKeyBlobLen, 0, 0, &m_hCryptKey)) {
        const DWORD err = GetLastError();
        m_hCryptKey = 0;
        AppendLogMessage(m_pLog, "EncCertOper", kFn, __LINE__, "在KEY中导入密钥 : %lu", static_cast<unsigned long>(err));
        return err;
    }
    uint32_t status = CCertOper::installCertToUSBKEY(keySpec, der, length);
    AppendLogMessage(m_pLog, "EncCertOper", kFn, __LINE__, "在USBKEY中安装证书完毕 : %lu", static_cast<unsigned long>(status));
    return status;
}

CSignCertOper::CSignCertOper() { EnableCallTracing(); }
CSignCertOper::~CSignCertOper() = default;

// Imports nothing: the pair for keySpec must already be in the container. If it cannot be opened,
// the error is returned and the certificate is not written.
uint32_t CSignCertOper::installCertToUSBKEY(uint16_t keySpec, const BYTE* der, uint32_t length) {
    static const char* const kFn = "QORIPC::CSignCertOper::installCertToUSBKEY";
    if (m_hCryptKey) {
        CryptDestroyKey(m_hCryptKey);
        m_hCryptKey = 0;
    }
    if (!CryptGetUserKey(m_hCryptProv, keySpec, &m_hCryptKey)) {
        const DWORD err = GetLastError();
        m_hCryptKey = 0;
        // The repeated call uses a handle of its own and destroys it, so m_hCryptKey stays 0 even
        // if the call succeeds this time. The status returned remains err from the first attempt.
        TraceAgain(u"CryptGetUserKey", TraceArgs({TraceNum(m_hCryptProv), TraceNum(keySpec)}), kFile, __LINE__, [&] {
            HCRYPTKEY k = 0;
            BOOL r = CryptGetUserKey(m_hCryptProv, keySpec, &k);
            if (k) CryptDestroyKey(k);
            return r;
        });
        AppendLogMessage(m_pLog, "SignCertOper", kFn, __LINE__, "从USBKEY得到密钥失败: %lu", static_cast<unsigned long>(err));
        AppendLogMessage(m_pLog, "SignCertOper", kFn, __LINE__, "密钥容器类型 : %lu", static_cast<unsigned long>(keySpec));
        return err;
    }
    // The handle stays in m_hCryptKey during and after this call; the next installation through
    // this method releases it.
    uint32_t status = CCertOper::installCertToUSBKEY(keySpec, der, length);
    AppendLogMessage(m_pLog, "SignCertOper", kFn, __LINE__, "在USBKEY中安装证书结果 : %lu", static_cast<unsigned long>(status));
    return status;
}

}  // namespace QORIPC
