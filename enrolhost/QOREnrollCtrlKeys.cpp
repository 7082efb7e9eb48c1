// The facade's key pairs from the key management centre (SetKMCCert and the two double forms), PFX
// export of a certificate installed for that purpose in the software CSP, and RSA decryption
// with a container's exchange key. Passwords, PINs, key material and plaintext never reach a log.
#include "enrolhost/QOREnrollCtrl.h"

#include "enrolhost/CallTracer.h"
#include "enrolhost/CertInstallers.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/EnrollUtil.h"
#include "enrolhost/PKCS12.h"

namespace QORIPC {

using namespace enrolhost;

namespace {

// Puts key pairs that arrive encrypted, with their PKCS#7 certificates, into CSP containers, and
// turns installed ones into PFX text. SetKMCCert does the work for one pair, and both double forms
// call it twice, signature pair first. The two PFX methods install into the software CSP and hand
// the status to ExportInstalledPfx, which packs the pair and then deletes its container. These
// paths share m_strCurrentContainerName and the record of consents in m_Consent. DecryptKey is
// separate and works on a container the caller names.
const char* const kSource = "QOREnrollCtrl";
// The empty u"" literal joins with __FILE__ and makes the whole path a UTF-16 literal, as the
// trace call below takes it.
const char16_t* const kFile = u"" __FILE__;

// CryptoAPI reads a null container or provider name as "use the default", so an empty text is
// turned into null. The pointer belongs to s and is valid only as long as s is unchanged.
LPCWSTR WideOrNull(const std::u16string& s) { return s.empty() ? nullptr : reinterpret_cast<LPCWSTR>(s.c_str()); }

}  // namespace

// Runs its steps on a single CEncCertOper, which carries the decrypted key and the parsed
// certificate from one step to the next, so their order is fixed. The first step that fails ends
// the method with its status.
uint32_t CQOREnrollCtrl::SetKMCCert(const std::u16string& encSessionKey, const std::u16string& encPrivateKey,
                                    const std::u16string& p7b, uint16_t keyUse, uint16_t useTempContainer) {
    static const char* const kFn = "QORIPC::CQOREnrollCtrl::SetKMCCert";
    m_dwErrorCode = 0;
    // Logs a failure and stores its status in one place. The line comes in as an argument because
    // __LINE__ inside the lambda would name the lambda and not the failing step.
    auto fail = [&](const char* format, uint32_t status, int line) {
        AppendLogMessage(m_pLog, kSource, kFn, line, format, static_cast<unsigned long>(status));
        return m_dwErrorCode = status;
    };
    const std::u16string& csp = CurrentCSPName();
    CEncCertOper op;
    // Set before op does any work, so the steps that create and import the key can see the choice.
    op.m_bExportable = m_bExportable;
    uint32_t status = 0;
    // On this path the container kTempContainerName is opened first and the private key is
    // decrypted with it open. It is deleted only after the decryption has succeeded; if that
    // fails, the method returns before the deletion and the container stays.
    if (useTempContainer) {
        if ((status = op.OpenAcquireContext(csp, kTempContainerName)))
            return fail("打开临时密钥容器ENROLLCONTAINER失败 : %lu", status, __LINE__);
        if ((status = op.GetDecryptPrivateKey(encSessionKey, encPrivateKey, keyUse)))
            return fail("获得解密密钥失败 : %lu", status, __LINE__);
        if ((status = op.DeleteAcquireContext(csp, kTempContainerName)))
            return fail("删除临时密钥容器ENROLLCONTAINER失败 : %lu", status, __LINE__);
    } else if ((status = op.GetDecryptPrivateKey(encSessionKey, kSessionKeyTypeInPlace, encPrivateKey, 0))) {
        return fail("获得解密密钥失败 : %lu", status, __LINE__);
    }
    // The blob's algorithm decides where the import puts the key pair: an exchange key for key
    // use 1, a signature key otherwise. The certificate is bound to that same key.
    const uint16_t keySpec = keyUse == 1 ? AT_KEYEXCHANGE : AT_SIGNATURE;
    if ((status = op.ChangePrivateKey(m_nKeyLength, keySpec, 1, keyUse))) return fail("转换密钥失败 : %lu", status, __LINE__);
    // Always a new container.
    std::u16string container = m_strCurrentContainerName;
    // The name is passed as a copy that the call may replace, and it is stored in the member only
    // after success. A failure here therefore leaves the previous current container in force.
    if ((status = op.CreateAcquireContext(csp, container, 1))) return fail("打开CSP失败 : %lu", status, __LINE__);
    // Notes the container as one this object made, under the name the call returned. DecryptKey
    // relies on this note to use it without asking the user.
    m_Consent.Made(csp, container);
    m_strCurrentContainerName = container;
    // From here on the new container exists and is the current one, even when parsing or
    // installing the certificate fails.
    if ((status = op.GetCertFromP7B(p7b))) return fail("从P7中解析证书信息失败 : %lu", status, __LINE__);
    KeepCertificateMessage(op);
    // The container just created is used again, with the same keySpec as the import, so
    // certificate and private key end up linked.
    if ((status = op.InstallCert(csp, m_strCurrentContainerName, keySpec))) return fail("安装证书失败 : %lu", status, __LINE__);
    return m_dwErrorCode = 0;
}

uint32_t CQOREnrollCtrl::SetDoubleCert(const std::u16string& signKey, const std::u16string& signP7b,
                                       const std::u16string& encKey, const std::u16string& encP7b) {
    // Key use 2 gives a signature key and key use 1 below an exchange key. The second pair is
    // tried only if the first succeeded; if the second fails, the signature pair stays installed.
    // After success the current container is that of the encryption pair.
    uint32_t status = SetKMCCert(u"", signKey, signP7b, 2, 0);
    if (!status) status = SetKMCCert(u"", encKey, encP7b, 1, 0);
    return m_dwErrorCode = status;
}

uint32_t CQOREnrollCtrl::SetDoubleCert2(const std::u16string& signKey, const std::u16string& signP7b,
                                        const std::u16string& encSessionKey, const std::u16string& encKey,
                                        const std::u16string& encP7b) {
    uint32_t status = SetKMCCert(u"", signKey, signP7b, 2, 0);
    // Unlike in SetDoubleCert, the encryption key goes through the temporary container, which this
    // call deletes once the key is decrypted. The signature pair has to be installed first, as its
    // failure skips this step and leaves the temporary container in place.
    if (!status) status = SetKMCCert(encSessionKey, encKey, encP7b, 1, 1);
    return m_dwErrorCode = status;
}

// Second half of both PFX methods. It takes the install status as an argument, so the callers can
// pass it on unchecked: a failed install is returned before anything is asked, exported or
// deleted.
uint32_t CQOREnrollCtrl::ExportInstalledPfx(uint32_t installStatus, const std::u16string& password, uint16_t keySpec,
                                            std::u16string& pfx, const char* function, const char* deletedFormat) {
    if (installStatus) return m_dwErrorCode = installStatus;
    if (uint32_t status = ConfirmContainer(kSoftwareCspName, m_strCurrentContainerName, CContainerConsent::Use::Export,
                                           function, __LINE__))
        return m_dwErrorCode = status;
    CPKCS12 p12;
    std::u16string out;
    // The PFX is built in a local text, so the caller's pfx is untouched when this fails. In that
    // case the container is not deleted either.
    if (uint32_t status = p12.CreatePFX(m_ChainCerts, m_strCertSN, password, keySpec, out)) return m_dwErrorCode = status;
    pfx = out;
    // Deletion comes last, since the key pair must still be there for the export. Its status is
    // the method's result, so a non-zero return can come with a filled pfx. The line below logs it
    // on success as well.
    const uint32_t deleted = DeleteKeyContainerName(kSoftwareCspName, m_strCurrentContainerName);
    AppendLogMessage(m_pLog, kSource, function, __LINE__, deletedFormat, static_cast<unsigned long>(deleted));
    return m_dwErrorCode = deleted;
}

uint32_t CQOREnrollCtrl::CreateEncPfx(uint16_t keyLength, const std::u16string& encSessionKey,
                                      const std::u16string& sessionKeyType, const std::u16string& encPrivateKey,
                                      const std::u16string& p7b, const std::u16string& password, uint16_t keySpec,
                                      std::u16string& pfx) {
    m_dwErrorCode = 0;
    // The software CSP is named here directly, whatever CSP is currently selected;
    // ExportInstalledPfx looks for the container in the same one.
    const uint32_t installed =
        InstallEncCert(kSoftwareCspName, keyLength, encSessionKey, sessionKeyType, encPrivateKey, p7b, keySpec, 2, 0);
    return ExportInstalledPfx(installed, password, keySpec, pfx, "QORIPC::CQOREnrollCtrl::CreateEncPfx",
                              "删除安装证书的密钥容器结果 :%lu");
}

uint32_t CQOREnrollCtrl::CreateSignPfx(const std::u16string& p7b, const std::u16string& password, uint16_t keySpec,
                                       std::u16string& pfx) {
    static const char* const kFn = "QORIPC::CQOREnrollCtrl::CreateSignPfx";
    m_dwErrorCode = 0;
    // The export installs the certificate into the current container, exports its key pair and
    // deletes it: one question covers the three steps.
    if (!m_strCurrentContainerName.empty()) {
        if (uint32_t status = ConfirmContainer(kSoftwareCspName, m_strCurrentContainerName, CContainerConsent::Use::Export,
                                               kFn, __LINE__))
            return m_dwErrorCode = status;
        // A status of 0 from ConfirmContainer is not taken as consent by itself. Only an agreement
        // recorded for Export is extended to Install and Delete, and only for this CSP and
        // container.
        if (m_Consent.Agreed(kSoftwareCspName, m_strCurrentContainerName, CContainerConsent::Use::Export)) {
            m_Consent.Agree(kSoftwareCspName, m_strCurrentContainerName, CContainerConsent::Use::Install);
            m_Consent.Agree(kSoftwareCspName, m_strCurrentContainerName, CContainerConsent::Use::Delete);
        }
    }
    const uint32_t installed = InstallSignCert(kSoftwareCspName, p7b, keySpec, 0);
    return ExportInstalledPfx(installed, password, keySpec, pfx, "QORIPC::CQOREnrollCtrl::CreateSignPfx",
                              "删除安装证书的密钥容器结果 : %lu");
}

uint32_t CQOREnrollCtrl::DecryptKey(const std::u16string& cspName, const std::u16string& containerName,
                                    const std::u16string& encryptedBase64, std::u16string& plaintextBase64) {
    static const char* const kFn = "QORIPC::CQOREnrollCtrl::DecryptKey";
    m_dwErrorCode = 0;
    // A container this object made is used without a question. For others the user is shown the
    // container and CSP name and has to agree first.
    if (!m_Consent.IsMade(cspName, containerName))
        if (uint32_t status = ConfirmPage("用密钥容器“" + AnsiText(containerName) + "”（" + AnsiText(cspName) +
                                              "）的交换密钥解密网页给出的数据",
                                          kFn, __LINE__))
            return m_dwErrorCode = status;
    // The selection changes only after consent, so a refusal leaves the current CSP and container
    // as they were. It stays changed when the opening below fails.
    CurrentCSPName() = cspName;
    m_strContainerName = containerName;
    CCertOper op;
    if (uint32_t status = op.OpenAcquireContext(cspName, containerName)) {
        // The lambda repeats the acquire with the same arguments for the trace. Should the repeat
        // succeed, its handle is released at once; the caller still gets the status of the first
        // attempt.
        TraceAgain(u"CryptAcquireContextW",
                   TraceArgs({TracePtr(nullptr), CallTraceValue(containerName.c_str()), CallTraceValue(cspName.c_str()),
                              TraceNum(PROV_RSA_FULL), TraceNum(0)}),
                   kFile, __LINE__, [&] {
                       HCRYPTPROV h = 0;
                       BOOL made = CryptAcquireContextW(&h, WideOrNull(containerName), WideOrNull(cspName), PROV_RSA_FULL, 0);
                       if (made) CryptReleaseContext(h, 0);
                       return made;
                   });
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                         "打开CSP失败 CryptAcquireContext(hCryptProv, strKeyContainerName=%s, strCSPName=%s, PROV_RSA_FULL, 0) : %lu",
                         AnsiText(containerName).c_str(), AnsiText(cspName).c_str(), static_cast<unsigned long>(status));
        return m_dwErrorCode = status;
    }
    // The block as CryptoAPI writes it (least significant byte first), else reversed; the
    // operation traces and logs its own failures.
    if (uint32_t status = op.rsaDecrypt(encryptedBase64)) {
        // A missing exchange key handle means the key itself could not be had, and only that case
        // is logged here.
        if (!op.m_hExchangeKey)
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "获得密钥失败 CryptGetUserKey(AT_KEYEXCHANGE): %lu",
                             static_cast<unsigned long>(status));
        return m_dwErrorCode = status;
    }
    CBase64Coder coder;
    // Despite the member's name, the buffer holds the decrypted data after rsaDecrypt. The Base64
    // text is copied into the caller's string while coder still exists, and a null result becomes
    // an empty text because a string must not be assigned a null pointer.
    const char16_t* text = coder.Encode(op.m_pbSessionKey, op.m_dwSessionKeyLen);
    plaintextBase64 = text ? text : u"";
    return m_dwErrorCode = 0;
}

}  // namespace QORIPC
