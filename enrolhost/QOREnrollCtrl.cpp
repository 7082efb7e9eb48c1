// The facade's life, its simple settings and read-outs, the requests, the certificate
// installations, renewal and removal. The KMC key pairs, PFX export and decryption are in
// QOREnrollCtrlKeys.cpp; the CSP list, container, PKCS#11 and log operations in
// QOREnrollCtrlAdmin.cpp.
//
// A container is only ever opened, replaced or deleted by the name this facade was given or made:
// an empty current name would reach the CSP's default container, which belongs to nobody here, so
// the operations that need one refuse with NTE_BAD_KEYSET instead.
#include "enrolhost/QOREnrollCtrl.h"

#include "enrolhost/CallTracer.h"
#include "enrolhost/CertInstallers.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/EnrollUtil.h"
#include "enrolhost/PKCS10.h"
#include "enrolhost/Tools.h"

namespace QORIPC {

using namespace enrolhost;

namespace {

const char* const kSource = "QOREnrollCtrl";

// The match is exact and case-sensitive. A name that passes skips the user's consent in
// ConfirmContainer, and InstallEncCert will not create its target container under it, so the test
// must stay narrow.
bool IsTemporaryContainer(const std::u16string& name) { return name == kTempContainerName; }

}  // namespace

std::u16string& CurrentCSPName() {
    // Built on the first call, so other static initialisers may use it whatever their order.
    // Callers get a reference to the one process-wide string: assigning through it changes the CSP
    // that every facade sees.
    static std::u16string name;
    return name;
}

std::u16string& CurrentSignedCert() {
    static std::u16string cert;
    return cert;
}

CQOREnrollCtrl::CQOREnrollCtrl() : m_pLog(new CDebugLog("enrolhost.log")) { EnableCallTracing(); }

// The facade owns the log object. Copying is deleted in the class, so two facades can never delete
// the same one.
CQOREnrollCtrl::~CQOREnrollCtrl() {
    delete m_pLog;
    m_pLog = nullptr;
}

uint32_t CQOREnrollCtrl::GetContainerName(std::u16string& name) {
    m_dwErrorCode = 0;
    // Reads m_strContainerName, which CreateDoulbePKCS10 sets, and not the current container.
    // After SetContainerName or CreatePKCS10 the two can differ; CurrentContainerName() gives the
    // other one.
    name = m_strContainerName;
    return 0;
}

uint32_t CQOREnrollCtrl::GetCSPName(std::u16string& name) {
    m_dwErrorCode = 0;
    name = CurrentCSPName();
    return 0;
}

uint32_t CQOREnrollCtrl::GetErrorCode() const { return m_dwErrorCode; }

uint32_t CQOREnrollCtrl::GetVersion(std::u16string& version) {
    m_dwErrorCode = 0;
    version = kEnrollCtrlVersion;
    return 0;
}

uint32_t CQOREnrollCtrl::SetRootCertDN(const std::u16string& dn) {
    m_dwErrorCode = 0;
    m_strRootCertDN = dn;
    return 0;
}

uint32_t CQOREnrollCtrl::SetContainerName(const std::u16string& name) {
    m_dwErrorCode = 0;
    // Only the name is stored; the container is not looked up and the user is not asked. That
    // happens when an operation uses the name, through ConfirmReplace or ConfirmContainer.
    m_strCurrentContainerName = name;  // an empty name empties it
    return 0;
}

// The flag is copied into each request or key-pair object as an operation starts, so it must be
// set before the request or installation it is meant for. Until it is set, the default of 1
// applies.
void CQOREnrollCtrl::SetPrivateKeyExportable(uint32_t flag) { m_bExportable = flag; }

uint32_t CQOREnrollCtrl::SetCSPInfo(uint16_t keyLength, const std::u16string& cspName) {
    static const char* const kFn = "QORIPC::CQOREnrollCtrl::SetCSPInfo";
    m_dwErrorCode = 0;
    m_nKeyLength = keyLength;
    // Process-wide, unlike the key length above it: a later request or lookup through another
    // facade also uses this CSP.
    CurrentCSPName() = cspName;
    // The temporary string from AnsiText lives until the end of the full expression, so its
    // c_str() is valid for the whole log call. Keeping the pointer beyond this statement would
    // leave it dangling.
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "CSP : %s", AnsiText(cspName).c_str());
    return 0;
}

uint32_t CQOREnrollCtrl::RequireCurrentContainer(const char* function, int line) {
    if (!m_strCurrentContainerName.empty()) return 0;
    // NTE_BAD_KEYSET is a signed HRESULT, 0x80090016. The cast makes it the unsigned code that
    // callers receive, and it shows up in the log as 2148073494.
    const uint32_t status = static_cast<uint32_t>(NTE_BAD_KEYSET);
    AppendLogMessage(m_pLog, kSource, function, line, "没有指定密钥容器 : %lu", static_cast<unsigned long>(status));
    return status;
}

namespace {

bool ContainerExists(const std::u16string& cspName, const std::u16string& container) {
    HCRYPTPROV prov = 0;
    // With flags 0 the call opens an existing container and does not create one, so the probe
    // leaves the CSP as it was. An empty CSP name becomes a null pointer, which selects the
    // default provider of type PROV_RSA_FULL.
    if (!CryptAcquireContextW(&prov, reinterpret_cast<LPCWSTR>(container.c_str()),
                              cspName.empty() ? nullptr : reinterpret_cast<LPCWSTR>(cspName.c_str()), PROV_RSA_FULL, 0))
        return false;
    // The handle served only the probe and is released at once; the operation that follows opens
    // its own.
    CryptReleaseContext(prov, 0);
    return true;
}

}  // namespace

// A container that does not exist holds nothing to protect: the operation goes on and fails (or
// makes it) as it would.
uint32_t CQOREnrollCtrl::ConfirmContainer(const std::u16string& cspName, const std::u16string& container,
                                          CContainerConsent::Use use, const char* function, int line) {
    // The order matters. The two name checks come first and need no CSP; the probe comes next, so
    // that the user is asked last, and only about a container that exists and was not made here.
    if (IsTemporaryContainer(container) || m_Consent.IsMade(cspName, container) || !ContainerExists(cspName, container) ||
        m_Consent.Allowed(cspName, container, use))
        return 0;
    // ERROR_CANCELLED is 1223. Callers return it before they touch the container, so a refusal
    // leaves the keys in it unchanged.
    const uint32_t status = static_cast<uint32_t>(ERROR_CANCELLED);
    AppendLogMessage(m_pLog, kSource, function, line, "用户拒绝使用密钥容器 %s : %lu", AnsiText(container).c_str(),
                     static_cast<unsigned long>(status));
    return status;
}

// For steps where the facade cannot name a container to ask about, such as a deletion by serial
// number. The question is then put in terms of the action text, and the same text goes to the log.
uint32_t CQOREnrollCtrl::ConfirmPage(const std::string& action, const char* function, int line) {
    if (m_Consent.ForPage(action)) return 0;
    const uint32_t status = static_cast<uint32_t>(ERROR_CANCELLED);
    AppendLogMessage(m_pLog, kSource, function, line, "用户拒绝 %s : %lu", action.c_str(), static_cast<unsigned long>(status));
    return status;
}

uint32_t CQOREnrollCtrl::ConfirmReplace(const std::u16string& cspName, const std::u16string& container,
                                        const char* function, int line) {
    // A free name is recorded as made here before the key pair exists. Example: after
    // SetContainerName("A") with no container A in the CSP, CreatePKCS10 records A, and a later
    // InstallSignCert into A with the same CSP passes ConfirmContainer without a question.
    if (!ContainerExists(cspName, container)) {
        m_Consent.Made(cspName, container);
        return 0;
    }
    // Replacing destroys the old key pair, so it needs the same agreement as a deletion, not just
    // the one for installing.
    return ConfirmContainer(cspName, container, CContainerConsent::Use::Delete, function, line);
}

uint32_t CQOREnrollCtrl::CreatePKCS10(const std::u16string& cspName, const std::u16string& subject, uint16_t keyLength,
                                      uint16_t keySpec, std::u16string& request, uint16_t temporary) {
    static const char* const kFn = "QORIPC::CQOREnrollCtrl::CreatePKCS10";
    m_dwErrorCode = 0;
    CPKCS10 p10;
    p10.m_bExportable = m_bExportable;
    std::u16string container;
    if (temporary) {
        // The temporary container needs no consent, and the current name is left alone, so a
        // temporary request does not disturb a container that is waiting for its certificate.
        container = kTempContainerName;
    } else {
        if (m_strCurrentContainerName.empty()) {
            // A generated name is kept as the current one, so that the installation following this
            // request finds the key pair. It is recorded as made here, which spares the user a
            // question at that point.
            CreateContainerName(m_strCurrentContainerName);
            m_Consent.Made(cspName, m_strCurrentContainerName);
        } else if (uint32_t status = ConfirmReplace(cspName, m_strCurrentContainerName, kFn, __LINE__)) {
            // A request replaces the container that holds the name with a fresh key pair.
            return m_dwErrorCode = status;
        }
        container = m_strCurrentContainerName;
    }
    std::u16string out;
    const uint32_t status = p10.CreateP10Req(cspName, subject, container, keySpec, keyLength, u"", 1, out);
    // The result goes through a local string so that the caller's text stays unchanged when the
    // request fails.
    if (!status) request = out;
    return m_dwErrorCode = status;
}

uint32_t CQOREnrollCtrl::CreateDoulbePKCS10(const std::u16string& cspName, const std::u16string& subject,
                                            uint16_t keyLength, uint16_t privateKeyCount, std::u16string& request) {
    static const char* const kFn = "QORIPC::CQOREnrollCtrl::CreateDoulbePKCS10";
    m_dwErrorCode = 0;
    uint16_t length = 0;
    // The temporary key opens the centre's session keys, so it is an exchange key; a key pair made
    // here is the signing one, which the double installation binds with the signature key spec.
    uint16_t keySpec = AT_KEYEXCHANGE;
    // One key pair: it is made under a new name in the CSP the caller gave, which also becomes the
    // process-wide CSP. The name goes into both container members, so GetContainerName reports it
    // and the installations use it.
    if (privateKeyCount == 1) {
        CurrentCSPName() = cspName;
        m_strContainerName.clear();
        CreateContainerName(m_strContainerName);
        m_strCurrentContainerName = m_strContainerName;
        m_Consent.Made(cspName, m_strCurrentContainerName);
        length = keyLength;
        keySpec = AT_SIGNATURE;
    } else if (privateKeyCount == 2) {
        // Two key pairs come from the centre, so only a temporary key is made here. InstallEncCert
        // later opens exactly this CSP and container name to decrypt them; changing one side alone
        // would break the installation.
        CurrentCSPName() = kSoftwareCspName;
        m_strContainerName = kTempContainerName;
        m_strCurrentContainerName = m_strContainerName;
        // Fixed for the temporary key: the caller's keyLength does not apply in this case.
        length = 1024;
    } else if (uint32_t status = RequireCurrentContainer(kFn, __LINE__)) {
        return m_dwErrorCode = status;
    } else if ((status = ConfirmReplace(CurrentCSPName(), m_strCurrentContainerName, kFn, __LINE__))) {
        // The status tested here is the variable declared in the condition before it, which stays
        // in scope for the rest of the chain and is 0 at this point. The const status further down
        // is a separate variable.
        return m_dwErrorCode = status;
    }
    CPKCS10 p10;
    p10.m_bExportable = m_bExportable;
    std::u16string out;
    const uint32_t status = p10.CreateP10Req(CurrentCSPName(), subject, m_strCurrentContainerName, keySpec, length, u"", 1, out);
    if (!status) request = out;
    return m_dwErrorCode = status;
}

uint32_t CQOREnrollCtrl::CreateP10FromCert(const std::u16string& certBase64, const std::u16string& subject,
                                           std::u16string& request) {
    m_dwErrorCode = 0;
    CPKCS10 p10;
    p10.m_bExportable = m_bExportable;
    std::u16string out;
    const uint32_t status =
        p10.CreateP10Req(certBase64, subject, 0, 0, 0, CurrentCSPName(), m_strCurrentContainerName, out);
    if (!status) request = out;
    return m_dwErrorCode = status;
}

uint32_t CQOREnrollCtrl::CreateP10FromSignCert(const std::u16string& certBase64, const std::u16string& newSubject,
                                               uint16_t keyLength, uint16_t keySpec, std::u16string& request) {
    m_dwErrorCode = 0;
    // The container is the one that belongs to the given certificate, which is not known by name
    // at this point. ConfirmReplace therefore cannot be used, and the user is asked about the step
    // as a whole before a new key pair is made.
    if (uint32_t status = ConfirmPage("为网页给出的签名证书所在的密钥容器生成新的密钥对，替换其中原有的密钥",
                                      "QORIPC::CQOREnrollCtrl::CreateP10FromSignCert", __LINE__))
        return m_dwErrorCode = status;
    CPKCS10 p10;
    p10.m_bExportable = m_bExportable;
    std::u16string out;
    const uint32_t status =
        p10.CreateP10Req(certBase64, newSubject, keyLength, keySpec, 1, CurrentCSPName(), m_strCurrentContainerName, out);
    if (!status) request = out;
    return m_dwErrorCode = status;
}

uint32_t CQOREnrollCtrl::FindPKCS10(const std::u16string& subject, const std::u16string& certSN,
                                    std::u16string& request) {
    m_dwErrorCode = 0;
    // Dropped before the search, so the container of an earlier request does not carry over into
    // an installation that follows this lookup. A container found here is not recorded as made by
    // this facade, so using it later asks the user.
    m_strCurrentContainerName.clear();
    CPKCS10 p10;
    p10.m_bExportable = m_bExportable;
    std::u16string out;
    const uint32_t status = p10.FindPKCS10(subject, certSN, CurrentCSPName(), m_strCurrentContainerName, out);
    if (!status) request = out;
    return m_dwErrorCode = status;
}

uint32_t CQOREnrollCtrl::GetTempPublickey(std::u16string& publicKey) {
    m_dwErrorCode = 0;
    CCertOper op;
    std::u16string out;
    // Looks in the process-wide CSP, so that must still be the one holding the temporary
    // container. CreateDoulbePKCS10 with a count of 2 sets it to the software CSP and makes an
    // exchange key, which matches the key spec asked for here.
    const uint32_t status = op.GetTempPublickey(CurrentCSPName(), kTempContainerName, AT_KEYEXCHANGE, out);
    if (!status) publicKey = out;
    return m_dwErrorCode = status;
}

uint32_t CQOREnrollCtrl::DeleteCertificate(const std::u16string& certSN, uint16_t deleteMode) {
    m_dwErrorCode = 0;
    // The question must say what will really be lost: with deleteMode 1 it also names the key
    // container. The same mode is passed on to the deletion, so text and effect have to change
    // together.
    const std::string action = "从“个人”证书存储区删除序列号为 " + AnsiText(certSN) + " 的证书" +
                               (deleteMode == 1 ? "及其密钥容器" : "");
    if (uint32_t status = ConfirmPage(action, "QORIPC::CQOREnrollCtrl::DeleteCertificate", __LINE__))
        return m_dwErrorCode = status;
    CCertOper op;
    return m_dwErrorCode = op.DeleteCertificate(certSN, deleteMode);
}

uint32_t CQOREnrollCtrl::DeleteKeyContainerName(const std::u16string& cspName, const std::u16string& containerName) {
    static const char* const kFn = "QORIPC::CQOREnrollCtrl::DeleteKeyContainerName";
    m_dwErrorCode = 0;
    if (containerName.empty())
        if (uint32_t status = RequireCurrentContainer(kFn, __LINE__)) return m_dwErrorCode = status;
    // Both operands are lvalues, so this binds to the existing string without a copy. The check
    // above ensures that the name is not empty when it reaches the CSP.
    const std::u16string& name = containerName.empty() ? m_strCurrentContainerName : containerName;
    if (uint32_t status = ConfirmContainer(cspName, name, CContainerConsent::Use::Delete, kFn, __LINE__))
        return m_dwErrorCode = status;
    CCertOper op;
    return m_dwErrorCode = op.DeleteAcquireContext(cspName, name);
}

void CQOREnrollCtrl::KeepCertificateMessage(const CCertOper& op) {
    // Copied because the installer object is local to the calling method and is gone when that
    // returns.
    m_strCertSN = op.m_strCertSN;
    m_ChainCerts = op.m_ChainCerts;
}

uint32_t CQOREnrollCtrl::InstallEncCert(const std::u16string& cspName, uint16_t keyLength,
                                        const std::u16string& encSessionKey, const std::u16string& sessionKeyType,
                                        const std::u16string& encPrivateKey, const std::u16string& p7b, uint16_t keySpec,
                                        uint16_t containerMode, uint16_t installRoot) {
    static const char* const kFn = "QORIPC::CQOREnrollCtrl::InstallEncCert";
    m_dwErrorCode = 0;
    // Logs the failed step with its own line number and stores the code as the last error, so each
    // early return needs one statement only.
    auto fail = [&](const char* format, uint32_t status, int line) {
        AppendLogMessage(m_pLog, kSource, kFn, line, format, static_cast<unsigned long>(status));
        return m_dwErrorCode = status;
    };
    // One object serves the whole sequence because it carries the decrypted key from step to step:
    // open the temporary container, decrypt, convert, open or create the target, read the
    // certificate, install it. The steps cannot be reordered.
    CEncCertOper op;
    op.m_bExportable = m_bExportable;
    // Any session key type other than "SCB2" means that the key material was encrypted for the
    // temporary container's key, so that container has to exist.
    const bool temporary = sessionKeyType != kSessionKeyTypeInPlace;
    uint32_t status = 0;
    if (temporary && (status = op.OpenAcquireContext(kSoftwareCspName, kTempContainerName)))
        return fail("打开临时密钥容器ENROLLCONTAINER失败 : %lu", status, __LINE__);
    if ((status = op.GetDecryptPrivateKey(encSessionKey, sessionKeyType, encPrivateKey, temporary ? 1 : 0)))
        return fail("获得解密密钥失败 : %lu", status, __LINE__);
    // With the signing key spec the temporary key is still needed for the encryption key pair of
    // the same double installation.
    if (temporary && keySpec == AT_KEYEXCHANGE && (status = op.DeleteAcquireContext(kSoftwareCspName, kTempContainerName)))
        return fail("删除临时密钥容器ENROLLCONTAINER失败 : %lu", status, __LINE__);
    // For an exchange key the temporary container has been deleted by now. If this or a later step
    // fails, the same key message cannot be decrypted again through it, and a new temporary
    // request is needed.
    if ((status = op.ChangePrivateKey(keyLength, keySpec, 0, 1))) return fail("转换密钥失败失败 : %lu", status, __LINE__);

    // The target container. A new one never takes the temporary container's name: that container
    // still holds the key that opens the next key pair of a double installation.
    // A name that is kept (not newName) replaces the container holding it.
    auto create = [&](BOOL newName) {
        // Example: after CreateDoulbePKCS10 with a count of 2 the current name is the temporary
        // one. It is swapped for an empty name here, so fresh becomes true even when newName is 0.
        std::u16string name = IsTemporaryContainer(m_strCurrentContainerName) ? u"" : m_strCurrentContainerName;
        const bool fresh = newName || name.empty();
        if (!fresh)
            if (uint32_t result = ConfirmReplace(cspName, name, kFn, __LINE__)) return result;
        uint32_t result = op.CreateAcquireContext(cspName, name, newName);
        if (!result) {
            // A kept name needs no entry here, since ConfirmReplace has already recorded it or
            // obtained agreement. The current name changes only after success, so a failed
            // creation leaves the old one in place.
            if (fresh) m_Consent.Made(cspName, name);
            m_strCurrentContainerName = name;
        }
        return result;
    };
    // Used when the key pair joins a container that already exists. Without a current name it
    // stops with NTE_BAD_KEYSET before the CSP is reached.
    auto open = [&]() {
        if (uint32_t result = RequireCurrentContainer(kFn, __LINE__)) return result;
        if (uint32_t result = ConfirmContainer(cspName, m_strCurrentContainerName, CContainerConsent::Use::Install, kFn, __LINE__))
            return result;
        return op.OpenAcquireContext(cspName, m_strCurrentContainerName);
    };
    // Mode 1 puts both key pairs of a double installation into one container. The signing pass
    // creates it and stores its name; the exchange pass then opens it by that name, without a
    // question because it was made here.
    if (containerMode == 1) {
        if (!temporary || keySpec == AT_KEYEXCHANGE)
            status = open();
        else if (keySpec == AT_SIGNATURE)
            status = create(0);
    } else if (containerMode == 2) {
        // Mode 2 gives each key pair its own container: every pass makes a new one, and the
        // current name moves on to the latest.
        if (temporary) {
            status = create(1);
        } else {
            // Starts from an empty local name, so the container that was current is neither
            // replaced nor asked about.
            std::u16string name;
            status = op.CreateAcquireContext(cspName, name, 1);
            if (!status) {
                m_Consent.Made(cspName, name);
                m_strCurrentContainerName = name;
            }
        }
    }
    // A missing current container or a refusal by the user also ends here, so the log can show
    // this message with 1223 after the more exact one.
    if (status) return fail("打开CSP失败 : %lu", status, __LINE__);

    if ((status = op.GetCertFromP7B(p7b))) return fail("从P7中解析证书信息失败 : %lu", status, __LINE__);
    // Done before the installation, so the serial number and chain of the message can be read even
    // when installing the certificate fails.
    KeepCertificateMessage(op);
    // Nothing is checked after this call: trouble with the root certificate does not stop the
    // user's certificate from being installed.
    if (installRoot) op.InstallRootCert(cspName);
    if ((status = op.InstallCert(cspName, m_strCurrentContainerName, keySpec))) {
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "安装加密证书失败 : %lu", static_cast<unsigned long>(status));
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "安装加密证书失败1 : %lu", static_cast<unsigned long>(keySpec));
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "安装加密证书失败2 : %lu", temporary ? 1ul : 0ul);
    }
    return m_dwErrorCode = status;
}

uint32_t CQOREnrollCtrl::InstallSignCert(const std::u16string& cspName, const std::u16string& p7b, uint16_t keySpec,
                                         uint16_t installRoot) {
    static const char* const kFn = "QORIPC::CQOREnrollCtrl::InstallSignCert";
    m_dwErrorCode = 0;
    CSignCertOper op;
    uint32_t status = RequireCurrentContainer(kFn, __LINE__);
    // Each step runs only while status is 0, so the container is opened only after it has been
    // named and agreed to, and the first failure is the code that gets reported.
    if (!status) status = ConfirmContainer(cspName, m_strCurrentContainerName, CContainerConsent::Use::Install, kFn, __LINE__);
    if (!status) status = op.OpenAcquireContext(cspName, m_strCurrentContainerName);
    // Logged before status is examined, so the name is on record for failed attempts too.
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "continer = %s", AnsiText(m_strCurrentContainerName).c_str());
    if (status) {
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "打开CSP失败 : %lu", static_cast<unsigned long>(status));
        return m_dwErrorCode = status;
    }
    if ((status = op.GetCertFromP7B(p7b))) {
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "从P7中解析证书信息失败 : %lu", static_cast<unsigned long>(status));
        return m_dwErrorCode = status;
    }
    KeepCertificateMessage(op);
    if (installRoot) op.InstallRootCert(cspName);
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "安装签名证书 容器名 : %s", AnsiText(m_strCurrentContainerName).c_str());
    if ((status = op.InstallCert(cspName, m_strCurrentContainerName, keySpec)))
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "安装签名证书失败 : %lu", static_cast<unsigned long>(status));
    return m_dwErrorCode = status;
}

uint32_t CQOREnrollCtrl::InstallDoubleCert(const std::u16string& cspName, uint16_t keyLength,
                                           const std::u16string& sessionKeyType, const std::u16string& encSessionKey1,
                                           const std::u16string& encPrivateKey1, const std::u16string& p7b1,
                                           const std::u16string& encSessionKey2, const std::u16string& encPrivateKey2,
                                           const std::u16string& p7b2, uint16_t oneContainer) {
    m_dwErrorCode = 0;
    // The signing certificate goes first. In one-container mode its pass leaves the current name
    // that the encryption pass opens, and the second pass is the one that deletes the temporary
    // container. If the first fails, the second is skipped.
    uint32_t status = 0;
    if (encSessionKey1.empty())  // the signing key pair was made here
        status = InstallSignCert(cspName, p7b1, AT_SIGNATURE, 1);
    else
        status = InstallEncCert(cspName, keyLength, encSessionKey1, sessionKeyType, encPrivateKey1, p7b1, AT_SIGNATURE,
                                oneContainer, 0);
    if (!status)
        status = InstallEncCert(cspName, keyLength, encSessionKey2, sessionKeyType, encPrivateKey2, p7b2, AT_KEYEXCHANGE,
                                oneContainer, 0);
    // Cleared on failure as well as on success. Another installation needs a new request or
    // SetContainerName first, otherwise it is refused with NTE_BAD_KEYSET.
    m_strCurrentContainerName.clear();
    return m_dwErrorCode = status;
}

uint32_t CQOREnrollCtrl::InstallDoubleCertRA(const std::u16string& cspName, const std::u16string& containerName,
                                             uint16_t keyLength, const std::u16string& signP7b,
                                             const std::u16string& encPrivateKey, const std::u16string& encP7b,
                                             uint16_t containerMode) {
    m_dwErrorCode = 0;
    // Becomes the current container because both installers work on that. An empty name makes
    // InstallSignCert refuse, and the encryption part is then not tried. The name stays current
    // afterwards, unlike in InstallDoubleCert.
    m_strCurrentContainerName = containerName;
    // The session key type given to the second step needs no temporary container, so that step
    // opens the named container in mode 1 and makes a new one in mode 2.
    uint32_t status = InstallSignCert(cspName, signP7b, AT_KEYEXCHANGE, 1);
    if (!status)
        status = InstallEncCert(cspName, keyLength, u"", kSessionKeyTypeInPlace, encPrivateKey, encP7b, AT_KEYEXCHANGE,
                                containerMode, 0);
    return m_dwErrorCode = status;
}

uint32_t CQOREnrollCtrl::UpdateCert(const std::u16string& oldCertBase64, const std::u16string& cspName,
                                    const std::u16string& newP7b) {
    m_dwErrorCode = 0;
    CBase64Coder coder;
    uint32_t n = 0;
    // The decoded length comes back through n. When decoding yields no bytes, loading is skipped,
    // and a null serial text is passed on as an empty string, so a null pointer is never turned
    // into a string.
    const uint8_t* bytes = coder.Decode(oldCertBase64.c_str(), &n);
    CCertificate old;
    if (bytes) old.LoadFromBlob(bytes, n, nullptr);
    const char16_t* serial = old.GetSerialNumberText(0);
    CCertOper op;
    return m_dwErrorCode =
               op.UpdateCert(cspName.empty() ? CurrentCSPName() : cspName, serial ? serial : u"", newP7b, 0, 0);
}

uint32_t CQOREnrollCtrl::UpdateSignCert(const std::u16string& cspName, const std::u16string&, const std::u16string& p7b,
                                        uint16_t keySpec) {
    // Installs into the current container, which must be set beforehand, and leaves the root
    // certificate out. Resetting and storing the last error code is left to InstallSignCert.
    return InstallSignCert(cspName.empty() ? CurrentCSPName() : cspName, p7b, keySpec, 0);
}

uint32_t CQOREnrollCtrl::DeleteUSBCert(const std::u16string& cspName, const std::u16string& certSN) {
    m_dwErrorCode = 0;
    CCertOper op;
    // Uses only the CSP and serial number it is given: an empty cspName is passed on as it is,
    // without the fallback to the process-wide CSP that UpdateCert has.
    return m_dwErrorCode = op.DeleteUSBCert(cspName, certSN);
}

}  // namespace QORIPC
