// The CSP enrollment facade behind MR_EnrollNew (and the MR_Enroll that embeds one): each
// scriptable CSP method becomes a short sequence over the CSP classes (requests, certificate and
// key-pair installation, PFX export, RSA decryption, the CSP list, PKCS#11 PIN and slot work and the
// in-memory log). Every operation returns 0 or the code of the step that failed and keeps it as the
// last error code.
//
// The current key container belongs to the facade, not to the process: a request, installation or
// deletion only ever uses a container that this facade was given or made, so two pages (or two
// objects) cannot install into or delete each other's containers. A container it was given (by
// name, or found through a certificate) is exported, installed into, deleted or replaced only
// after the user agrees (m_Consent); a refusal fails with ERROR_CANCELLED and changes nothing. The current CSP name, the signed
// certificate of the last log-on signature, the version text and the in-memory log stay
// process-wide.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "enrolhost/CertOper.h"
#include "enrolhost/Certificate.h"
#include "enrolhost/ContainerConsent.h"
#include "enrolhost/DebugLog.h"

namespace QORIPC {

// Process-wide values of the CSP objects: one copy in the library, empty at load.
// The CSP that the last SetCSPInfo, DecryptKey or CreateDoulbePKCS10 named, or that a store
// certificate chosen by the user (MRGetSignedData, MRExportCert) belongs to.
std::u16string& CurrentCSPName();
// Base64 of the certificate that the last MRGetSignedData chose.
std::u16string& CurrentSignedCert();

// Fixed names the facade uses.
inline constexpr char16_t kTempContainerName[] = u"QOREnrollContainer3";
inline constexpr char16_t kSoftwareCspName[] = u"Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr char16_t kSessionKeyTypeInPlace[] = u"SCB2";  // needs no temporary container
inline constexpr char16_t kEnrollCtrlVersion[] = u"2.0.1.1";
inline constexpr size_t kMaxCspNames = 28;

class CQOREnrollCtrl {
public:
    CQOREnrollCtrl();
    virtual ~CQOREnrollCtrl();
    CQOREnrollCtrl(const CQOREnrollCtrl&) = delete;
    CQOREnrollCtrl& operator=(const CQOREnrollCtrl&) = delete;

    // In the order of the MR_EnrollNew methods. "out" is assigned on success and left unchanged
    // otherwise.
    uint32_t CreateDoulbePKCS10(const std::u16string& cspName, const std::u16string& subject, uint16_t keyLength,
                                uint16_t privateKeyCount, std::u16string& request);
    uint32_t CreateEncPfx(uint16_t keyLength, const std::u16string& encSessionKey,
                          const std::u16string& sessionKeyType, const std::u16string& encPrivateKey,
                          const std::u16string& p7b, const std::u16string& password, uint16_t keySpec,
                          std::u16string& pfx);
    uint32_t CreateP10FromCert(const std::u16string& certBase64, const std::u16string& subject,
                               std::u16string& request);
    uint32_t CreateP10FromSignCert(const std::u16string& certBase64, const std::u16string& newSubject,
                                   uint16_t keyLength, uint16_t keySpec, std::u16string& request);
    // temporary not 0: the key pair goes into the temporary container (MRCreateTempPKCS10).
    uint32_t CreatePKCS10(const std::u16string& cspName, const std::u16string& subject, uint16_t keyLength,
                          uint16_t keySpec, std::u16string& request, uint16_t temporary);
    uint32_t CreateSignPfx(const std::u16string& p7b, const std::u16string& password, uint16_t keySpec,
                           std::u16string& pfx);
    uint32_t DecryptKey(const std::u16string& cspName, const std::u16string& containerName,
                        const std::u16string& encryptedBase64, std::u16string& plaintextBase64);
    uint32_t DeleteCertificate(const std::u16string& certSN, uint16_t deleteMode);
    // An empty containerName means the facade's current container.
    uint32_t DeleteKeyContainerName(const std::u16string& cspName, const std::u16string& containerName);
    uint32_t FindPKCS10(const std::u16string& subject, const std::u16string& certSN, std::u16string& request);
    uint32_t GetContainerName(std::u16string& name);
    uint32_t GetCSPName(std::u16string& name);
    uint32_t GetErrorCode() const;
    uint32_t GetVersion(std::u16string& version);
    uint32_t GetTempPublickey(std::u16string& publicKey);
    uint32_t InstallDoubleCert(const std::u16string& cspName, uint16_t keyLength, const std::u16string& sessionKeyType,
                               const std::u16string& encSessionKey1, const std::u16string& encPrivateKey1,
                               const std::u16string& p7b1, const std::u16string& encSessionKey2,
                               const std::u16string& encPrivateKey2, const std::u16string& p7b2,
                               uint16_t oneContainer);
    uint32_t InstallDoubleCertRA(const std::u16string& cspName, const std::u16string& containerName,
                                 uint16_t keyLength, const std::u16string& signP7b,
                                 const std::u16string& encPrivateKey, const std::u16string& encP7b,
                                 uint16_t containerMode);
    uint32_t InstallEncCert(const std::u16string& cspName, uint16_t keyLength, const std::u16string& encSessionKey,
                            const std::u16string& sessionKeyType, const std::u16string& encPrivateKey,
                            const std::u16string& p7b, uint16_t keySpec, uint16_t containerMode,
                            uint16_t installRoot);
    uint32_t InstallSignCert(const std::u16string& cspName, const std::u16string& p7b, uint16_t keySpec,
                             uint16_t installRoot);
    uint32_t SetCSPInfo(uint16_t keyLength, const std::u16string& cspName);
    uint32_t SetDoubleCert(const std::u16string& signKey, const std::u16string& signP7b,
                           const std::u16string& encKey, const std::u16string& encP7b);
    uint32_t SetDoubleCert2(const std::u16string& signKey, const std::u16string& signP7b,
                            const std::u16string& encSessionKey, const std::u16string& encKey,
                            const std::u16string& encP7b);
    uint32_t SetKMCCert(const std::u16string& encSessionKey, const std::u16string& encPrivateKey,
                        const std::u16string& p7b, uint16_t keyUse, uint16_t useTempContainer);
    uint32_t SetRootCertDN(const std::u16string& dn);
    uint32_t UpdateCert(const std::u16string& oldCertBase64, const std::u16string& cspName,
                        const std::u16string& newP7b);
    uint32_t UpdateSignCert(const std::u16string& cspName, const std::u16string& certSN, const std::u16string& p7b,
                            uint16_t keySpec);
    uint32_t DeleteUSBCert(const std::u16string& cspName, const std::u16string& certSN);
    uint32_t SetP11FileName(const std::u16string& fileName);
    uint32_t UnLockUSBKey(int16_t slotID, const std::u16string& adminPIN, const std::u16string& newUserPIN);
    uint32_t SetUSBKeyPIN(int16_t slotID, const std::u16string& oldPIN, const std::u16string& newPIN,
                          int16_t isUserPIN);
    uint32_t GetUSBKeyDevCount(uint32_t& count);
    uint32_t GetUSBKeyDevInfo(std::u16string& info);
    uint32_t GetUSBKEYID(int16_t slotID, std::u16string& id);
    // Non-empty: the facade's current container becomes name; empty: it is emptied.
    uint32_t SetContainerName(const std::u16string& name);
    // The number of CSPs of type m_nCSPType (not a code; the last error code is left 0).
    uint32_t GetCSPCount();
    // 1 for an index outside the list.
    uint32_t GetCSPNameex(int16_t index, std::u16string& name);
    // Always 0 with out unchanged.
    uint32_t GetKeyLen(int16_t index, std::u16string& keyLength);
    uint32_t SetCspType(int16_t type);
    uint32_t GetLogMsg(std::u16string& text);
    // Leaves the last error code as it is.
    void ClearLogMsg();
    // Leaves the last error code as it is.
    void SetPrivateKeyExportable(uint32_t flag);

    // The facade's current key container: what requests make and installations use.
    const std::u16string& CurrentContainerName() const { return m_strCurrentContainerName; }

    std::vector<enrolhost::CCertificate> m_ChainCerts;
    std::u16string m_strCertSN;
    std::u16string m_strContainerName;
    std::u16string m_strRootCertDN;
    uint16_t m_nKeyLength = 0;
    uint32_t m_dwErrorCode = 0;
    CDebugLog* m_pLog = nullptr;  // owned
    std::u16string m_strP11FileName;
    std::u16string m_strCertStartTime;
    std::u16string m_strCertEndTime;
    std::u16string m_CSPNames[kMaxCspNames];
    uint32_t m_nCSPCount = 0;
    int32_t m_nCSPType = 0;
    uint32_t m_bExportable = 1;
    // Kept per facade (see the file's opening comment).
    std::u16string m_strCurrentContainerName;
    // The containers this facade made, and the user's answers about the others.
    enrolhost::CContainerConsent m_Consent;

private:
    // 0 when the facade has a current container; NTE_BAD_KEYSET (logged) when it has none.
    uint32_t RequireCurrentContainer(const char* function, int line);
    // 0 when the container may be used so (made here, the temporary container, one that does not
    // exist, or the user agrees); ERROR_CANCELLED (logged) otherwise.
    uint32_t ConfirmContainer(const std::u16string& cspName, const std::u16string& container,
                              enrolhost::CContainerConsent::Use use, const char* function, int line);
    // Before a key pair is made under a kept name: a container that does not exist yet becomes
    // one this facade made; an existing one is replaced only as ConfirmContainer allows deletion.
    uint32_t ConfirmReplace(const std::u16string& cspName, const std::u16string& container, const char* function,
                            int line);
    // 0 when the calling page may take the step named by action (system code page);
    // ERROR_CANCELLED (logged) when the user refuses.
    uint32_t ConfirmPage(const std::string& action, const char* function, int line);
    // The serial text and chain of the certificate message an installer just read.
    void KeepCertificateMessage(const CCertOper& op);
    // A certificate installed in the software CSP, exported as a PFX, then its container deleted
    // (the export removes the certificate from "MY").
    uint32_t ExportInstalledPfx(uint32_t installStatus, const std::u16string& password, uint16_t keySpec,
                                std::u16string& pfx, const char* function, const char* deletedFormat);
    // Loads the PKCS#11 module of m_strP11FileName and runs one operation on it.
    template <class Work>
    uint32_t WithUsbKeyAdmin(Work work);
};

}  // namespace QORIPC
