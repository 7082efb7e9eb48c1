// The SM2 enrollment engine behind MR_ECCEnroll: SM2 key pairs, requests, certificate
// installation, log-on signing, decryption and key administration on USB keys reached through
// their vendor's SKF driver. All key work goes through one SKF handler, which the engine owns
// from the first successful key-type choice until a forced choice replaces it or the engine ends.
//
// Every operation returns 0 or a code: the engine's own 0x1000000x, the handler's 0x800020xx,
// the drivers' codes and Windows errors pass through unchanged. A failure inside an operation is
// caught at its end, kept as the last error code, written to the debug file ("抛异常点： %lu"
// with the operation's name) and returned; nothing is thrown out of the engine.
//
// The current key name and the key-type list are process-wide; the current key container
// belongs to the engine (one per scriptable object), so that a request, installation or deletion
// only ever uses a container that this engine was given or made. A container it was given (by
// name, or found through a certificate) is installed into, deleted or replaced only after the
// user agrees (m_Consent); a refusal fails with ERROR_CANCELLED and changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "enrolhost/CertOper.h"
#include "enrolhost/ContainerConsent.h"
#include "enrolhost/KeyTypeRegistry.h"

class IECCHanlder;

namespace QORIPC {

// The engine's own codes.
inline constexpr uint32_t ECCENROLL_NO_HANDLER = 0x80002003;     // no key type chosen (also a failed PIN or log buffer)
inline constexpr uint32_t ECCENROLL_LOGIN_FAILED = 0x80002007;   // the log-in of OpenKey failed
inline constexpr uint32_t ECCENROLL_NO_MEMORY = 0x10000005;      // a buffer could not be had
inline constexpr uint32_t ECCENROLL_EMPTY_KEY_PAIR = 0x10000006; // the encrypted key pair decodes to nothing
inline constexpr uint32_t ECCENROLL_NO_PUBLIC_KEY = 0x10000007;  // the certificate's public key is not readable

// Symmetric algorithm identifiers of the decryption.
inline constexpr uint32_t kSgdSm1Ecb = 0x101;
inline constexpr uint32_t kSgdSm4Ecb = 0x401;

// The key type the log-on signature and the certificate export visit.
inline constexpr char16_t kSm2KeyType[] = u"SM2";
// Size of the CSP name table.
inline constexpr size_t kMaxEccCspNames = 28;

// The process-wide current key (device) name: set by SetUSBKeyType and by the key a log-on
// signature or an export chose; empty at load.
std::u16string& CurrentKeyName();

class CQORECCEnroll : public CCertOper {
public:
    CQORECCEnroll();
    ~CQORECCEnroll() override;

    // --- Key-type registry (the process-wide list and the key-type file).
    void AddUSBKeyType(const std::u16string& keyType, const std::u16string& devName, const std::u16string& skfDllName,
                       const std::u16string& keyDllName, const std::u16string& userId);
    // Empties the list, and the handler's certificate list when there is a handler.
    void ClearKeyType();
    uint32_t EnumUSBKeyName(const std::u16string& keyType, uint16_t index, std::u16string& keyName);

    // --- Key context and log-on signing.
    // Resolves the pair into the libraries, makes the handler (a new one when forceNew is set and
    // the key-type file exists) and loads the key library.
    uint32_t SetUSBKeyType(const std::u16string& appName, const std::u16string& keyType,
                           const std::u16string& keyName, uint32_t forceNew);
    // Opens the application m_strAppName, logs in (any failure: ECCENROLL_LOGIN_FAILED) and opens
    // (create not 0: creates) the container. Leaves the key open.
    uint32_t OpenKey(const std::u16string& containerName, uint32_t create);
    // The PIN the handler keeps for its log-ins; neither touches the last error code.
    uint32_t SetPin(const std::u16string& pin);
    // Never hands the kept PIN out: pin becomes empty (0), or ECCENROLL_NO_HANDLER.
    uint32_t GetPin(std::u16string& pin);
    // The container (and, into m_strAppName, the application) of the certificate with the serial.
    uint32_t GetContainerNameByCertSN(const std::u16string& serial, std::u16string& containerName);
    // The user chooses a signing certificate among every key of type "SM2"; the text in the
    // system code page is signed on that key: Base64 of DER SEQUENCE { r, s }.
    uint32_t GetSignedData(const std::u16string& randomText, std::u16string& signature);
    // Base64 of the certificate the last GetSignedData chose.
    uint32_t GetSignedCert(std::u16string& certificate);
    // Signs data on the open key (format 1: DER SEQUENCE, 0: r||s). When *length is at least the
    // result's length the result is copied to out; *length always becomes that length.
    uint32_t P1Sign(const BYTE* data, uint32_t dataLength, BYTE* out, uint32_t* length, uint16_t format);
    // SM3 over the signing key's Z value (default identity) and the data; out may be null.
    uint32_t ECCHash(const BYTE* data, uint32_t dataLength, BYTE* out, uint32_t* length);
    // DER SEQUENCE { INTEGER r, INTEGER s } of a 64-byte r||s; 0, or 1 when it cannot be made.
    static uint32_t BYTE2Der(const BYTE* signature, std::vector<BYTE>& der);

    // --- PKCS#10 request for an SM2 key on the key.
    uint32_t CreatePKCS10(const std::u16string& subject, uint16_t keyLength, uint16_t keySpec, uint32_t newKey,
                          std::u16string& request);
    uint32_t FindPKCS10(const std::u16string& subject, const std::u16string& serial, std::u16string& request);

    // --- Certificate installation and encrypted key-pair import into the current container.
    uint32_t InstallSignCert(const std::u16string& p7b, uint16_t keySpec);
    uint32_t InstallEncCert(const std::u16string& encSessionKey, const std::u16string& sessionKeyType,
                            const std::u16string& encKeyPair, const std::u16string& p7b, uint16_t keySpec);
    uint32_t InstallEncCertStand(const std::u16string& encSessionKey, const std::u16string& sessionKeyType,
                                 const std::u16string& encKeyPair, const std::u16string& p7b, uint16_t keySpec);
    uint32_t installCertToUSBKEY(uint16_t keySpec, const BYTE* der, uint32_t length) override;
    virtual uint32_t importPrivateKeyToUSBKEY(const std::u16string& encSessionKey,
                                              const std::u16string& sessionKeyType,
                                              const std::u16string& encKeyPair, uint16_t keySpec,
                                              uint8_t standard, const BYTE* publicKey, uint32_t publicKeyLength);

    // --- Key administration.
    uint32_t CreateUSBKEYApplication(uint16_t createFlag, const std::u16string& appName,
                                     const std::u16string& adminPin, uint32_t adminRetryCount,
                                     const std::u16string& userPin, uint32_t userRetryCount);
    uint32_t FormatUSBKey();
    uint32_t FormatUSBKeyEx();
    uint32_t CheckKey(const std::u16string& soPin, const std::u16string& appName, uint32_t freeSize);
    // An empty name deletes the current container. Leaves the last error code as it is, unless
    // the user refuses a container the engine did not make (ERROR_CANCELLED).
    uint32_t DelContainer(const std::u16string& containerName);
    // Makes the certificate's container the current one; flag 1 also removes that container.
    uint32_t DeleteCertificate(const std::u16string& serial, uint16_t flag) override;

    // --- Decryption, export and queries.
    // Data the authority encrypted for a certificate's key: by serial, or (serial empty) for an
    // encryption certificate the user chooses.
    uint32_t DecryptData(const std::u16string& serial, uint32_t algId, const std::u16string& encKey,
                         const std::u16string& encData, std::u16string& plainText);
    // A certificate the user chooses among the keys of type "SM2" (all not 0: the list's wider form).
    uint32_t ExportCert(uint16_t kind, std::u16string& certificate, uint32_t all);
    // The serial of the PKCS#11 token holding the certificate. Leaves the last error code as it is.
    uint32_t GetKeySN(const std::u16string& p11FileName, const std::u16string& serial, std::u16string& keySerial);
    uint32_t GetAppName(std::u16string& appName);
    uint32_t GetLogMsg(std::u16string& text);
    void ClearLogMsg();
    uint32_t GetUSBKeyName(std::u16string& keyName);
    uint32_t SetRootCertDN(const std::u16string& dn);
    uint32_t SetCertTime(const std::u16string& startTime, const std::u16string& endTime);
    // Non-empty: the engine's current container becomes name; empty: it is emptied.
    uint32_t SetContainerName(const std::u16string& name);
    // The number of CSPs of m_usCSPType (not a code).
    uint32_t GetCSPCount();
    // 1 for an index past the count or of kMaxEccCspNames or more.
    uint32_t GetCSPNameex(uint16_t index, std::u16string& name);
    uint32_t SetCspType(uint16_t type);
    // Always 0 with keyLength unchanged.
    uint32_t GetKeyLen(uint16_t index, std::u16string& keyLength);
    uint32_t GetErrorCode() const { return m_ulErrorCode; }
    // Always an empty text.
    uint32_t GetErrorMsg(std::u16string& message);

    // The engine's current key container: what requests make, installations and deletions use.
    const std::u16string& CurrentContainerName() const { return m_strCurrentContainerName; }

    std::u16string m_strAppName;
    IECCHanlder* m_QORUSBKEYHandler = nullptr;  // owned; released through its Release
    uint32_t m_ulErrorCode = 0;
    std::u16string m_strErrorMsg;
    std::u16string m_strKeyDllName;
    std::u16string m_strSKFDllName;
    std::u16string m_strUserID;
    std::u16string m_strRootCertDN;
    std::u16string m_strCertStartTime;
    std::u16string m_strCertEndTime;
    std::u16string m_strCSPNames[kMaxEccCspNames];
    uint32_t m_ulCSPCount = 0;
    uint16_t m_usCSPType = 0;
    // The key-type registry, with the path of the key-type file (m_pLog of the base is the
    // engine's debug log).
    CKeyTypeRegistry m_KeyTypes;
    // Kept per engine (see the file's opening comment).
    std::u16string m_strCurrentContainerName;
    // The containers this engine made (on the current key), and the user's answers about others.
    enrolhost::CContainerConsent m_Consent;

    // 0 when the container of the current key may be used so (made here, or the user agrees);
    // ERROR_CANCELLED (kept as the last error and logged) otherwise.
    uint32_t ConfirmContainer(const std::u16string& container, enrolhost::CContainerConsent::Use use,
                              const char* function, int line);

protected:
    // A code caught at the end of an operation: kept as the last error, logged, returned.
    uint32_t Caught(uint32_t code, const char* function, int line);
    // Logs "m_QORUSBKEYHandler == NULL" and gives ECCENROLL_NO_HANDLER when there is no handler.
    uint32_t RequireHandler(const char* function, int line);
    // Visits every key of type "SM2" and gathers their certificates in the handler's list; the
    // list is emptied for the first key that reaches the handler.
    void GatherSm2Certificates(uint32_t listAll);
    // The handler's response buffer (size query, then the bytes).
    uint32_t ReadResponse(std::vector<BYTE>& bytes);
};

}  // namespace QORIPC
