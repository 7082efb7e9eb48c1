// The SKF handler: the SM2 enrollment engine's road to a USB key whose vendor ships a GM/T 0016
// (SKF) driver. The handler loads one driver library from the system directory by file name,
// binds its functions into a table of its own, and keeps the state of its work with one key:
// device, application, container, PIN, the certificates found on the keys, a result buffer, the
// cached signing public key and its own log text.
//
// Every operation returns a status (0 success): the handler's own 0x800020xx codes, the drivers'
// GM/T 0016 codes (0x0A0000xx) unchanged, or the few codes noted per operation. A failed driver
// call is made once more between the call tracer's before and after lines so that the trace
// shows it with its arguments; a failed PIN verification or device authentication is traced
// without being made again, since each try counts on the key. PINs and keys never reach the
// log text, the trace or the debug file.
#pragma once

#include <windows.h>

#include "enrolhost/Certificate.h"
#include "enrolhost/SmartBuffer.h"
#include "skfapi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace QORIPC {
class CDebugLog;
}

// The handler's own codes.
constexpr uint32_t SKFH_LOAD_FAILED = 0x80002002;      // library not loadable or a function missing
constexpr uint32_t SKFH_NO_APPLICATION = 0x80002003;   // no application open, or a function missing
constexpr uint32_t SKFH_NO_DEVICE = 0x80002004;        // no device open or present, or a function missing
constexpr uint32_t SKFH_BUFFER_SMALL = 0x80002005;     // the caller's buffer is smaller than the list
constexpr uint32_t SKFH_BAD_SIZE = 0x80002006;         // size pointer null, buffer too small, bad length
constexpr uint32_t SKFH_CANCELLED = 0x80002007;        // the user cancelled a dialog
constexpr uint32_t SKFH_NO_APP_OPEN = 0x80002009;      // no application open (containers)
constexpr uint32_t SKFH_RSA_CONTAINER = 0x0A000035;    // the container holds RSA keys
constexpr uint32_t SKFH_NOT_SUPPORTED = 0x0A000001;
constexpr uint32_t SKFH_EXT_VERIFY_FAILED = 0x1A000001;
constexpr uint32_t SKFH_NO_APP_NAME = 0x81000001;      // CreateUSBKEYApplication without a name
constexpr uint32_t SKFH_SERIAL_NOT_FOUND = 0x0A000034; // no certificate with that serial number
constexpr uint32_t SKFH_NO_MEMORY = 0x80002010;        // decryption output not allocatable
constexpr uint32_t SKFH_BAD_DECRYPT_PARAMS = 0x80002004;  // decryption parameters (SKFH_NO_DEVICE's number)
constexpr uint32_t SKFH_CHOICE_CANCELLED = 1;          // the certificate choice was not confirmed

// Certificates of one container as GetCerts found them; a certificate the key lacks, or that the
// date filter left out, stays an empty certificate object.
struct SKFContainerCerts {
    std::string strContainerName;
    enrolhost::CCertificate SignCert;
    enrolhost::CCertificate EncCert;
};

// One container found on a key: the key-type record's device name (key name), the device name as
// the driver enumerates it, the application and the container's certificates.
struct SKFCertEntry {
    std::string strKeyName;
    std::string strDeviceName;
    std::string strApplicationName;
    std::vector<SKFContainerCerts> Containers;
};

// The handler as the enrollment engine sees it (the name is spelled so).
class IECCHanlder {
public:
    virtual uint32_t InitLib(const char* pszDllName) = 0;
    virtual uint32_t Unload() = 0;
    virtual uint32_t OpenContainer(const char* pszContainerName, uint32_t bIsCreateContainer) = 0;
    virtual uint32_t GetContainerNameByCertSN(const char* pszCertSN) = 0;
    virtual uint32_t OpenKey(const char* pszAppName) = 0;
    virtual void Close() = 0;
    virtual uint32_t Login(const char* pszPinCode, uint32_t pinType) = 0;
    virtual uint32_t CloseApplication() = 0;
    virtual uint32_t ImportEncryptKey(uint32_t dwAlgID, const uint8_t* pbSessionKey, uint32_t dwSessionKeyLen,
                                      const uint8_t* pbEncryptKeyPair, uint32_t dwEncryptKeyPairLen) = 0;
    virtual uint32_t ImportEncryptKeyStand(uint32_t dwAlgID, const uint8_t* pbSessionKey, uint32_t dwSessionKeyLen,
                                           const uint8_t* pbEncryptKeyPair, uint32_t dwEncryptKeyPairLen,
                                           const uint8_t* pbPublicData, uint32_t dwPublicLen) = 0;
    virtual uint32_t GetPublicKeyXY(uint8_t* pX, uint32_t xLen, uint8_t* pY, uint32_t yLen, uint32_t bIsSignKey) = 0;
    virtual uint32_t ImportCertFile(const uint8_t* pByteCert, uint32_t shByteLen, uint32_t bIsSignCert) = 0;
    virtual uint32_t Unsupported1(uint32_t, uint32_t) = 0;
    virtual uint32_t Unsupported2(uint32_t, uint32_t) = 0;
    virtual uint32_t Unsupported3(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) = 0;
    virtual uint32_t Unsupported4(uint32_t, uint32_t) = 0;
    virtual uint32_t Unsupported5(uint32_t, uint32_t) = 0;
    virtual uint32_t Sign(const uint8_t* pByteSrc, uint32_t dwSrcLen) = 0;
    virtual uint32_t VerifySign(const uint8_t* pSignature, uint32_t dwSignatureLen, const uint8_t* pSrcData,
                                uint32_t dwSrcDataLen) = 0;
    virtual uint32_t GetBuffer(uint8_t* pBuffer, uint32_t* pdwSize) = 0;
    virtual uint32_t GenerateSignECCKey(uint8_t* pX, uint8_t* pY, uint8_t keyLen) = 0;
    virtual void Release() = 0;
    virtual uint32_t SCHHash(const uint8_t* pbSrc, uint32_t dwSize, uint8_t* pbHash, uint32_t* pdwHashLen) = 0;
    virtual const char* GetCurrentCertName() = 0;
    virtual uint32_t GetCert(uint16_t kind, uint8_t* pbCert, uint32_t* pdwCertLen) = 0;
    virtual uint32_t GetCerts(const char* pszAppName, const char* pszContainerName, uint32_t isClear,
                              const char* pszKeyName, uint32_t bListRSA) = 0;
    virtual uint32_t ExtVerifyWithSignKey(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) = 0;
    virtual uint32_t SelectCert(uint32_t, uint32_t, const char* pszRootDN, uint16_t kind) = 0;
    virtual uint32_t CreateUSBKEYApplication(uint16_t bReplace, const char* pszApplicationName,
                                             const char* pszAdminPin, uint32_t adminPinRetryCount,
                                             const char* pszUserPin, uint32_t userPinRetryCount) = 0;
    virtual uint32_t FormatUSBKey() = 0;
    virtual uint32_t FormatUSBKeyEx() = 0;
    virtual uint32_t RemoveCertificate(const char* pszContainerName) = 0;
    virtual uint32_t DeleteContainer(const char* pszContainerName) = 0;
    virtual uint32_t SetCertTime(const char* pszStartTime, const char* pszEndTime) = 0;
    virtual uint32_t GetAppName(char* pbName, uint32_t* pdNameLen) = 0;
    virtual uint32_t SetDevName(const char* pszDevName) = 0;
    virtual uint32_t NoOp1(uint32_t) = 0;
    virtual uint32_t NoOp2() = 0;
    virtual uint32_t NoOp3(uint32_t, uint32_t) = 0;
    virtual uint32_t NoOp4(uint32_t, uint32_t) = 0;
    virtual uint32_t NoOp5(uint32_t) = 0;
    virtual uint32_t DecryptData(const char* pszEncKey, uint32_t algId, const char* pszEncData) = 0;
    virtual uint32_t CheckKey(const char* pszKey, const char* pszAppName, uint32_t minFreeSpace) = 0;
    virtual uint32_t ClearLog() = 0;
    virtual uint32_t GetLogText(char* pBuffer, uint32_t* pdwSize) = 0;
    virtual uint32_t ClearCertList() = 0;
    virtual uint32_t SetPin(const char* pszPin) = 0;
    virtual uint32_t GetPin(char* pBuffer, uint32_t* pdwSize) = 0;
    virtual ~IECCHanlder() = default;
};

class CSKF_HandlerImp : public IECCHanlder {
public:
    CSKF_HandlerImp();
    ~CSKF_HandlerImp() override;
    CSKF_HandlerImp(const CSKF_HandlerImp&) = delete;
    CSKF_HandlerImp& operator=(const CSKF_HandlerImp&) = delete;

    // Loads the driver: only a bare file name (no separator, drive or "..") of a library in the
    // system directory; a name counts as loaded while its library is held and fully bound.
    uint32_t InitLib(const char* pszDllName) override;
    uint32_t Unload() override;
    uint32_t OpenContainer(const char* pszContainerName, uint32_t bIsCreateContainer) override;
    // Rebuilds the certificate list from every key and looks for the serial (letter case
    // ignored, whole text) among the signing, then encryption certificates; on success m_Buffer
    // holds "container|*|application" (no terminator). Ends with the device closed;
    // SKFH_SERIAL_NOT_FOUND when no certificate has it.
    uint32_t GetContainerNameByCertSN(const char* pszCertSN) override;
    uint32_t OpenKey(const char* pszAppName) override;
    void Close() override;
    // A cancelled PIN dialog ends the login with SKFH_CANCELLED and no verification; a PIN that
    // failed verification is not kept.
    uint32_t Login(const char* pszPinCode, uint32_t pinType) override;
    uint32_t CloseApplication() override;
    uint32_t GetPublicKeyXY(uint8_t* pX, uint32_t xLen, uint8_t* pY, uint32_t yLen, uint32_t bIsSignKey) override;
    // Writes a certificate into the container (opened when none is). Lengths above
    // kMaxCertLength are refused with SKFH_BAD_SIZE: callers handed on 16-bit lengths.
    uint32_t ImportCertFile(const uint8_t* pByteCert, uint32_t shByteLen, uint32_t bIsSignCert) override;
    uint32_t Unsupported1(uint32_t, uint32_t) override;
    uint32_t Unsupported2(uint32_t, uint32_t) override { return SKFH_NOT_SUPPORTED; }
    uint32_t Unsupported3(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { return SKFH_NOT_SUPPORTED; }
    uint32_t Unsupported4(uint32_t, uint32_t) override { return SKFH_NOT_SUPPORTED; }
    uint32_t Unsupported5(uint32_t, uint32_t) override { return SKFH_NOT_SUPPORTED; }
    // Signs a digest; a signature whose r or s begins with a zero byte is made again, at most
    // kMaxSignTries signings in all (then SKFH_SIGN_RETRIES).
    uint32_t Sign(const uint8_t* pByteSrc, uint32_t dwSrcLen) override;
    uint32_t VerifySign(const uint8_t* pSignature, uint32_t dwSignatureLen, const uint8_t* pSrcData,
                        uint32_t dwSrcDataLen) override;
    // Null size pointer, or a buffer whose *pdwSize is below the size: SKFH_BAD_SIZE (the size
    // stored when the pointer is there); a null buffer only asks for the size.
    uint32_t GetBuffer(uint8_t* pBuffer, uint32_t* pdwSize) override;
    uint32_t GenerateSignECCKey(uint8_t* pX, uint8_t* pY, uint8_t keyLen) override;
    void Release() override;
    // e = SM3(Z || data) with the default user ID, on the device or (kind 3) in software; a buffer
    // smaller than 32 bytes gets the size and SKFH_BAD_SIZE.
    uint32_t SCHHash(const uint8_t* pbSrc, uint32_t dwSize, uint8_t* pbHash, uint32_t* pdwHashLen) override;
    // The key name of the chosen certificate's entry, or null when none is chosen.
    const char* GetCurrentCertName() override;
    // Kind 2 the container's signing certificate, 3 the chosen one, any other the encryption
    // certificate. A null buffer asks for the length; for kind 3 a smaller *pdwCertLen gets the
    // length and SKFH_BAD_SIZE, nothing copied; no chosen certificate: SKFH_NOT_SUPPORTED.
    uint32_t GetCert(uint16_t kind, uint8_t* pbCert, uint32_t* pdwCertLen) override;
    uint32_t GetCerts(const char* pszAppName, const char* pszContainerName, uint32_t isClear, const char* pszKeyName,
                      uint32_t bListRSA) override;
    uint32_t ExtVerifyWithSignKey(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) override;
    // The key-certificate dialog over m_CertList (issuer filter, kind 1 signing only, 2
    // encryption only, else both); SKFH_CHOICE_CANCELLED when not confirmed.
    uint32_t SelectCert(uint32_t, uint32_t, const char* pszRootDN, uint16_t kind) override;
    // How SelectCert runs the key-certificate dialog (205): given the issuer filter (wide, ", "
    // between its entries; empty for none), the kind to offer and the list, it answers IDOK with
    // the chosen entry, container and certificate kind (0 signing, 1 encryption) in sel and the
    // chosen certificate's context attached to chosen (freed when the row has none); any other
    // answer cancels. Dialog 205 (skfh::RunSelectCertDialog) unless a caller sets another; null
    // ends every choice as cancelled.
    using CertChooser = int (*)(const std::u16string& rootDN, uint16_t kind, std::vector<SKFCertEntry>& list,
                                int32_t sel[3], enrolhost::CCertificate& chosen);
    static CertChooser s_pfnChooseCert;
    uint32_t CreateUSBKEYApplication(uint16_t bReplace, const char* pszApplicationName, const char* pszAdminPin,
                                     uint32_t adminPinRetryCount, const char* pszUserPin,
                                     uint32_t userPinRetryCount) override;
    uint32_t FormatUSBKey() override;
    uint32_t FormatUSBKeyEx() override;
    uint32_t RemoveCertificate(const char* pszContainerName) override;
    // Deletes a container of the open application; an open container handle stays as it is.
    uint32_t DeleteContainer(const char* pszContainerName) override;
    uint32_t SetCertTime(const char* pszStartTime, const char* pszEndTime) override;
    uint32_t GetAppName(char* pbName, uint32_t* pdNameLen) override;
    uint32_t SetDevName(const char* pszDevName) override;
    uint32_t NoOp1(uint32_t) override { return 0; }
    uint32_t NoOp2() override { return 0; }
    uint32_t NoOp3(uint32_t, uint32_t) override { return 0; }
    uint32_t NoOp4(uint32_t, uint32_t) override { return 0; }
    uint32_t NoOp5(uint32_t) override { return 0; }
    // pszEncKey: Base64 of the session key SM2-encrypted to the container's encryption key (DER
    // SEQUENCE of x, y, the 32-byte hash and the 16-byte cipher); pszEncData: Base64 of the data
    // under that key (the algorithm's ECB, PKCS#7 padding). On success m_Buffer holds the
    // plaintext, read as text of the system code page, as UTF-16 with its terminating zero. A
    // session key that does not read so: SKFH_BAD_SIZE, no driver call.
    uint32_t DecryptData(const char* pszEncKey, uint32_t algId, const char* pszEncData) override;
    uint32_t CheckKey(const char* pszKey, const char* pszAppName, uint32_t minFreeSpace) override;
    uint32_t ClearLog() override;
    uint32_t GetLogText(char* pBuffer, uint32_t* pdwSize) override;
    uint32_t ClearCertList() override;
    uint32_t SetPin(const char* pszPin) override;
    uint32_t GetPin(char* pBuffer, uint32_t* pdwSize) override;

    // Encryption key-pair import. ImportEncryptKey takes the clear layout (private key at bytes
    // 7..38, X at 42..73, Y at 74..105; 106 to kMaxKeyPairInput bytes) and has the key make the
    // session key; ImportEncryptKeyStand takes the centre's SM2 enveloped key in one of its four
    // forms. Inputs whose lengths or positions do not hold, an unknown content algorithm and a
    // session key without a handle end with SKFH_BAD_SIZE and nothing imported. The clear private
    // key reaches no log line, trace or debug file.
    uint32_t ImportEncryptKey(uint32_t dwAlgID, const uint8_t* pbSessionKey, uint32_t dwSessionKeyLen,
                              const uint8_t* pbEncryptKeyPair, uint32_t dwEncryptKeyPairLen) override;
    uint32_t ImportEncryptKeyStand(uint32_t dwAlgID, const uint8_t* pbSessionKey, uint32_t dwSessionKeyLen,
                                   const uint8_t* pbEncryptKeyPair, uint32_t dwEncryptKeyPairLen,
                                   const uint8_t* pbPublicData, uint32_t dwPublicLen) override;
    // -1 not a DER SEQUENCE, 1 a content-info, 2 a bare enveloped-data body, 0 anything else.
    int isSMP7Private(const uint8_t* pbData, uint32_t dwLen);
    uint32_t ImportEncryptKeyStand_Self(uint32_t dwAlgID, const uint8_t* pbSessionKey, uint32_t dwSessionKeyLen,
                                        const uint8_t* pbEncryptKeyPair, uint32_t dwEncryptKeyPairLen,
                                        const uint8_t* pbPublicData, uint32_t dwPublicLen);
    uint32_t ImportEncryptKeyStand_SM(const uint8_t* pbEncryptKeyPair, uint32_t dwEncryptKeyPairLen,
                                      const uint8_t* pbPublicData, uint32_t dwPublicLen);
    static constexpr uint32_t kMaxKeyPairInput = 1024;

    // Internal operations, used by the interface's operations.
    uint32_t OpenContainer(uint32_t bIsCreateContainer);
    uint32_t OpenDevice(const char* pszDevName);
    // The device key of kind 3 comes from the setting kDevAuthKey3Value; without it NTE_NO_KEY.
    uint32_t AuthDevice(const char* pszKey);
    uint32_t ExportPubKeyHandle(ECCPUBLICKEYBLOB* pBlob, uint32_t bIsSignKey);
    // The application names of the connected device (none: an empty list and 0).
    uint32_t ListApplications(std::vector<std::string>& names);
    bool CertMatchesTimeFilter(enrolhost::CCertificate& cert);
    // The symmetric decryption of DecryptData: one call up to kDecryptStep bytes, else steps of
    // kDecryptStep and the final call. *ppOut must be null; on success it holds a new[] buffer
    // with *pOutLen bytes for the caller.
    uint32_t DecryptWithKey(void* hKey, const uint8_t* pbEncData, uint32_t dwEncLen, uint8_t** ppOut,
                            uint32_t* pOutLen);

    static constexpr int kMaxSignTries = 32;
    static constexpr uint32_t SKFH_SIGN_RETRIES = 0x80002011;  // every try gave a zero leading byte
    static constexpr size_t kMaxLogText = 0x3FFFFF;
    static constexpr uint32_t kMaxCertLength = 0xFFFF;
    static constexpr uint32_t kDecryptStep = 1024;
    // Where the deployment keeps the device key of kind 3 devices (32 hexadecimal digits).
    static constexpr const char* kSettingsKey = "SOFTWARE\\Vort\\enrolhost";
    static constexpr const char* kDevAuthKey3Value = "DevAuthKey3";

    // State (see the file's head).
    int32_t m_DevKind = 1;
    int32_t m_KeyIsOpen = 0;
    DEVHANDLE m_HDevice = nullptr;
    HAPPLICATION m_hApplication = nullptr;
    HCONTAINER m_hContainer = nullptr;
    HMODULE m_hSKFDll = nullptr;
    std::string m_strPIN;
    std::string m_strCurrentContainerName;
    std::string m_strDevName;
    std::string m_strAppName;
    enrolhost::CSmartBuffer m_Buffer;
    std::string m_strLog;
    enrolhost::CSmartBuffer m_PubKeyX, m_PubKeyY;
    std::string m_strDllName;
    std::vector<SKFCertEntry> m_CertList;
    int32_t m_nSelEntry = 0, m_nSelContainer = 0, m_nSelCert = 0;
    int32_t m_bCertSelected = 0;
    enrolhost::CCertificate m_SelectedCert;
    std::string m_strCertStartTime, m_strCertEndTime;
    QORIPC::CDebugLog* m_pLog = nullptr;
    // A device key typed in the dialog of AuthDevice; kept apart from the user PIN.
    std::string m_strDevKey;

    // The driver's functions: 49 bound by InitLib, one (m_pSKF_ExtVerifyWithKey) never bound.
    PFN_SKF_EnumDev m_pSKF_EnumDev = nullptr;
    PFN_SKF_ConnectDev m_pSKF_ConnectDev = nullptr;
    PFN_SKF_DisConnectDev m_pSKF_DisConnectDev = nullptr;
    PFN_SKF_GetDevState m_pSKF_GetDevState = nullptr;
    PFN_SKF_GetDevInfo m_pSKF_GetDevInfo = nullptr;
    PFN_SKF_ClearSecureState m_pSKF_ClearSecureState = nullptr;
    PFN_SKF_ChangePIN m_pSKF_ChangePIN = nullptr;
    PFN_SKF_GetPINInfo m_pSKF_GetPINInfo = nullptr;
    PFN_SKF_VerifyPIN m_pSKF_VerifyPin = nullptr;
    PFN_SKF_EnumApplication m_pSKF_EnumApplication = nullptr;
    PFN_SKF_OpenApplication m_pSKF_OpenApplication = nullptr;
    PFN_SKF_CloseApplication m_pSKF_CloseApplication = nullptr;
    PFN_SKF_CreateContainer m_pSKF_CreateContainer = nullptr;
    PFN_SKF_DeleteContainer m_pSKF_DeleteContainer = nullptr;
    PFN_SKF_OpenContainer m_pSKF_OpenContainer = nullptr;
    PFN_SKF_CloseContainer m_pSKF_CloseContainer = nullptr;
    PFN_SKF_EnumContainer m_pSKF_EnumContainer = nullptr;
    PFN_SKF_GenRandom m_pSKF_GenRandom = nullptr;
    PFN_SKF_GenRSAKeyPair m_pSKF_GenRSAKeyPair = nullptr;
    PFN_SKF_ImportRSAKeyPair m_pSKF_ImportRSAKeyPair = nullptr;
    PFN_SKF_RSASignData m_pSKF_RSASignData = nullptr;
    PFN_SKF_RSAVerify m_pSKF_RSAVerify = nullptr;
    PFN_SKF_GenECCKeyPair m_pSKF_GenECCKeyPair = nullptr;
    PFN_SKF_ImportECCKeyPair m_pSKF_ImprtECCKeyPair = nullptr;
    PFN_SKF_ECCSignData m_pSKF_ECCSignData = nullptr;
    PFN_SKF_ECCVerify m_pSKF_ECCVerify = nullptr;
    PFN_SKF_ExtECCEncrypt m_pSKF_ExtECCEncrypt = nullptr;
    PFN_SKF_DigestInit m_pSKF_DigestInit = nullptr;
    PFN_SKF_Digest m_pSKF_Digest = nullptr;
    PFN_SKF_DigestUpdate m_pSKF_DigestUpdate = nullptr;
    PFN_SKF_DigestFinal m_pSKF_DigestFinal = nullptr;
    PFN_SKF_ExportPublicKey m_pSKF_ExportPublicKey = nullptr;
    PFN_SKF_ImportSessionKey m_pSKF_ImportSessionKey = nullptr;
    uint32_t (*m_pSKF_ExtVerifyWithKey)(DEVHANDLE, ECCPUBLICKEYBLOB*, uint32_t, uint32_t, uint32_t,
                                        uint32_t) = nullptr;
    PFN_SKF_ECCExportSessionKey m_pSKF_ECCExportSessionKey = nullptr;
    PFN_SKF_EncryptInit m_pSKF_EncryptInit = nullptr;
    PFN_SKF_Encrypt m_pSKF_Encrypt = nullptr;
    PFN_SKF_DecryptInit m_pSKF_DecryptInit = nullptr;
    PFN_SKF_Decrypt m_pSKF_Decrypt = nullptr;
    PFN_SKF_DecryptUpdate m_pSKF_DecryptUpdate = nullptr;
    PFN_SKF_DecryptFinal m_pSKF_DecryptFinal = nullptr;
    PFN_SKF_ImportCertificate m_pSKF_ImportCertificate = nullptr;
    PFN_SKF_ExportCertificate m_pSKF_ExportCertificate = nullptr;
    PFN_SKF_SetSymmKey m_pSKF_SetSymmKey = nullptr;
    PFN_SKF_CloseHandle m_pSKF_CloseHandle = nullptr;
    PFN_SKF_DevAuth m_pSKF_DevAuth = nullptr;
    PFN_SKF_DeleteApplication m_pSKF_DeleteApplication = nullptr;
    PFN_SKF_CreateApplication m_pSKF_CreateApplication = nullptr;
    PFN_SKF_ChangePIN m_pSKF_ChangePIN2 = nullptr;
    PFN_SKF_GetContainerType m_pSKF_GetContainerType = nullptr;

    // The handler's log call: the message with the trace so far goes to the debug file; the
    // message alone is appended to m_strLog (emptied first once past kMaxLogText).
    void WriteLog(const char* file, const char* function, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    // A caught code: "抛异常点： %lu" into the debug file.
    uint32_t Caught(uint32_t code, const char* function);

private:
    void ClearEntryPoints();
};
