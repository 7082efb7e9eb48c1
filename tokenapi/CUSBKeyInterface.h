// The USB key interface library's one exported class: an outside program opens a USB key through
// it (SM2 keys through the vendor's SKF driver, RSA keys through the authority's certificates in
// the user's "MY" store, PKCS#11 tokens through a module listed in "P11_SKF.ini"), lets the user
// choose the certificate, reads the certificate texts and works with the key. Every long of the
// interface is a 32-bit status (0 success).
#pragma once

#include <windows.h>
#include <wincrypt.h>

// The PKCS#11 standard's types (CK_ULONG is 64-bit here).
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>
#include <vector>

#define TOKENAPI_EXPORT __attribute__((visibility("default")))

// Status codes of the object's results.
#define USBKEY_GENERAL_FAILURE (-1)
#define USBKEY_NO_SIGN_CERT 1
#define USBKEY_LOGIN_CANCELLED 2
#define USBKEY_DRIVER_NOT_LOADED 0x0A000001
#define USBKEY_NO_CERT 0x0A000002
#define USBKEY_STORE_NOT_OPENED 0x0A000003

// Key families.
#define CERT_TYPE_RSA 0
#define CERT_TYPE_SM2 1

class GM_KeyApi;
struct _tagCERT_OBJECT;

class TOKENAPI_EXPORT CUSBKeyInterface {
public:
    CUSBKeyInterface();
    virtual ~CUSBKeyInterface();
    CUSBKeyInterface(const CUSBKeyInterface&) = delete;
    CUSBKeyInterface& operator=(const CUSBKeyInterface&) = delete;

    // Key family, key-type table and options.
    int32_t SetUSBKeySM2Type();
    int32_t SetUSBKeyRSAType();
    int32_t AutoUSBKeyType();
    int32_t AddUSBKeyType(const char* pszKeyType, const char* pszSKFDllName, const char* pszUSBKeyName);
    int32_t SetUSBKeyType(const char* pszUSBKeyName);
    void SetLoginOption(bool bShowDialog);
    void SetMNGKeySN(const char* pszSN);

    // Opening and closing the key.
    int32_t Init(bool bIsManager);
    int32_t Init(const char* pszPin, bool bIsManager);
    void Exit();
    void ServerConfig();
    const char* GetUSBKeySN();

    // Login and the certificate texts.
    int32_t Login();
    const char* GetSignAlgo();
    const char* GetSignCert();
    const char* GetEncCert();
    const char* GetCertCN();
    const char* GetCertSN();
    const char* GetSignCertCN();
    const char* GetSignCertDN();
    const char* GetSignCertDN_C();
    const char* GetSignCertDN_E();
    const char* GetSignCertDN_L();
    const char* GetSignCertDN_O();
    const char* GetSignCertDN_OU();
    const char* GetSignCertDN_OUa();
    const char* GetSignCertDN_OUi();
    const char* GetSignCertDN_S();
    const char* GetSignCertSN();
    const char* GetSignCertIssuer();
    const char* GetSignCertBeginValidityTime();
    const char* GetSignCertEndValidityTime();
    const char* GetSignCertExtension();
    const char* GetEncCertCN();
    const char* GetEncCertDN();
    const char* GetEncCertDN_C();
    const char* GetEncCertDN_E();
    const char* GetEncCertDN_L();
    const char* GetEncCertDN_O();
    const char* GetEncCertDN_OU();
    const char* GetEncCertDN_OUa();
    const char* GetEncCertDN_OUi();
    const char* GetEncCertDN_S();
    const char* GetEncCertSN();
    const char* GetEncCertIssuer();
    const char* GetEncCertBeginValidityTime();
    const char* GetEncCertEndValidityTime();
    const char* GetEncCertExtension();
    const char* GetSFZNum();
    const char* GetSHBXNum();
    const char* GetZZJGNum();
    const char* GetGSZCNum();
    const char* GetGSNum();
    const char* GetDSNum();
    void putCUSBKeyInterfaceMember(_tagCERT_OBJECT* pSignCert, _tagCERT_OBJECT* pEncCert);
    void SetMemberVariables(const char* pszPath);
    int32_t GetCertExternItem(std::string csCert);
    int32_t GetCertExternItemX(const char* pszCert);
    const char* GetCertExtensionByID(const char* pszCert, const char* pszOID, int32_t* plStatus);

    // Signing, verification, envelopes, hashes and PINs: each member chosen by a certificate
    // sends SM2 certificates to the SKF driver and every other certificate to the PKCS#11 token
    // (or, for signatures, to the CSP of the authority's certificate in "MY").
    int32_t EncData(const unsigned char* pszData, int32_t lDataLen, char* pszOut, int32_t* plOutLen,
                    const char* pszCertPem, const char* pszKeyPem);
    int32_t EncData(const unsigned char* pszData, int32_t lDataLen, char* pszOut, int32_t* plOutLen,
                    const char* pszCertPem);
    int32_t EncDataForSW(const unsigned char* pszData, int32_t lDataLen, char* pszOut, int32_t* plOutLen,
                         const char* pszCertPem, const char* pszKeyPem);
    int32_t EncDataForSM4(const unsigned char* pszData, int32_t lDataLen, char* pszOut, int32_t* plOutLen,
                          const char* pszCertPem);
    int32_t DecData(const char* pszData, int32_t lDataLen, unsigned char* pszOut, int32_t* plOutLen,
                    const char* pszCertPem);
    int32_t DecDataForSW(const char* pszData, int32_t lDataLen, unsigned char* pszOut, int32_t* plOutLen,
                         const char* pszCertPem);
    int32_t DecDataForSM4(const char* pszData, int32_t lDataLen, unsigned char* pszOut, int32_t* plOutLen,
                          const char* pszCertPem);
    int32_t SignData(const unsigned char* pszData, int32_t lDataLen, char* pszSign, int32_t* plSignLen,
                     const char* pszCertPem);
    int32_t SignData(const unsigned char* pszData, int32_t lDataLen, char* pszSign, int32_t* plSignLen);
    int32_t VerifySign(const unsigned char* pszData, int32_t lDataLen, const char* pszSignPem, const char* pszCertPem);
    int32_t GenHash(const char* pszSrc, int32_t lSrcLen, int32_t nAlgo, char* pszOut, int32_t* plOutLen);
    int32_t VerifyUserPin(const char* pszPin);
    int32_t ModifyUserPin(const char* pszOldPin, const char* pszNewPin);
    int32_t LoginTest(const char* pszPin);
    int32_t VerifyRemote(const char* pszText, int32_t lTextLen);

    // Seals and the manager record on the key: seal files of SM2 keys (a text, or the DER of a
    // GM/T 0031 seal), the outside seal library for RSA keys, the seal server's records, and the
    // seal object and manager record of a PKCS#11 token.
    int32_t WriteSESeal(const char* pszLabel, const char* pszSeal);
    int32_t WriteGuomiSESeal(const char* pszName, const char* pszSealBase64);
    int32_t WriteSESeal(const char* pszSeal);
    int32_t ReadSESeal(const char* pszLabel);
    // -1 when the token holds no seal object; the seal text is then empty.
    int32_t ReadSESeal();
    // With a names pointer, *plLen comes in as the room there in bytes (names and a terminating
    // zero); SAR_BUFFER_TOO_SMALL with the length needed in *plLen when it does not fit.
    int32_t GetSESCount(char* pszNames, int32_t* plLen, int32_t* plCount);
    bool IsSESealExist(const char* pszLabel);
    bool IsSESealExist();
    int32_t DeleteSESeal(const char* csLabel);
    int32_t GetPictureBase64(const char* pszLabel, char* pszOut, int32_t* plPicLen, int* pnWidth, int* pnHeight);
    const char* GetSESeal();
    const char* GetSESealReal();
    int32_t Getesealbycert(const char* pszCert);
    bool IsManagerInfoExit();
    int32_t WriteManagerInfo(char* pszName, int nType);
    // -1 when the token holds no record; the name (128 bytes) and the type are then zero.
    int32_t ReadManagerInfo(char* pszName, int* pnType);

private:
    friend struct CUSBKeyInterfaceTestAccess;

    // The 15 texts of one certificate, in the order the getters list them.
    enum CertText {
        kCN, kDN, kDN_C, kDN_E, kDN_L, kDN_O, kDN_OU, kDN_OUa, kDN_OUi, kDN_S, kSN, kIssuer, kBegin, kEnd,
        kExtension, kCertTexts
    };

    void GetKeySN();
    std::string GetCspName();
    void GetSysPath();
    int32_t LoadSysCSP_AllVortCertsExceptRootCert();
    void FreeHandles(HCERTSTORE hStoreA, PCCERT_CONTEXT pContext, HCERTSTORE hStoreB, HCERTSTORE hStoreC);

    void FormatConversionFunction(std::string csCert, std::string& csPem);
    void FormatCert(bool bIsSign, std::string csCert);
    void UnFormatCert(std::string csCert, std::string& csBase64);
    void GetCertSN(char* pszSN, const CERT_CONTEXT* pContext);
    void PermuteChar(char* a, char* b);
    void ReadIdentityNumbers(PCCERT_CONTEXT pContext);
    void FillCertTexts(std::string* texts, const _tagCERT_OBJECT* pRecord);

    // RSA signatures through CryptoAPI and the CSP of the first held signing certificate, and
    // what the certificate-chosen members share.
    int32_t RSA_SignData(const unsigned char* pszData, int32_t lDataLen, char* pszSign, int32_t* plSignLen);
    int32_t RSA_VerifySign(const unsigned char* pszData, int32_t lDataLen, const char* pszSign, const char* pszCert);
    int32_t ValidityTime(const char* pszText);
    int32_t CertSide(const char* pszTag, const char* pszCert, bool bWrapFirst, bool* pbSM2, std::string& csPem);

    // SM2 operations over the SKF driver.
    int32_t SM2_Login(int bIsNeedPwd);
    void SM2_Logout();
    int32_t SM2_SignData(const unsigned char* pszData, int32_t lDataLen, char* pszOut, int32_t* plOutLen);
    int32_t SM2_VerifySign(const unsigned char* pszData, int32_t lDataLen, const char* pszSign, const char* pszCertPem);
    int32_t SM2_EncData(const unsigned char* pszData, int32_t lDataLen, char* pszOut, int32_t* plOutLen,
                        const char* pszCertPem);
    int32_t SM2_EncDataByPubkey(const unsigned char* pszData, int32_t lDataLen, char* pszOut, int32_t* plOutLen,
                                const char* pszKeyPem);
    int32_t SM2_EncDataForSW(const unsigned char* pszData, int32_t lDataLen, char* pszOut, int32_t* plOutLen,
                             const char* pszKeyPem);
    int32_t SM2_EncDataWithSM4(const unsigned char* pszData, int32_t lDataLen, char* pszOut, int32_t* plOutLen,
                               const char* pszCertPem);
    int32_t SM2_DecData(const char* pszEnvelope, int32_t lDataLen, unsigned char* pszOut, int32_t* plOutLen,
                        const char* pszIgnored);
    int32_t SM2_DecDataForSW(const char* pszEnvelope, int32_t lDataLen, unsigned char* pszOut, int32_t* plOutLen,
                             const char* pszIgnored);
    int32_t SM2_DecDataWithSM4(const char* pszEnvelope, int32_t lDataLen, unsigned char* pszOut, int32_t* plOutLen,
                               const char* pszIgnored);
    int32_t SessionEnvelope(const unsigned char* pszData, int32_t lDataLen, char* pszOut, int32_t* plOutLen,
                            const unsigned char* pbPoint, int bIsNeedPwd, const char* pszTag);
    int32_t Unpack(const char* pszEnvelope, int32_t lDataLen, std::string& sysKey, std::string& param,
                   std::string& encData);

    // PKCS#11 operations. The module of "P11_SKF.ini" is loaded by the first P11_Login and kept
    // until Exit; every other member needs it loaded and returns -1 (0 for the finders) without.
    int32_t P11_LoadFuncPtr();
    int32_t P11_Login(int bIsNeedPwd);
    void P11_Logout();
    CK_OBJECT_HANDLE P11_FindKey(int bIsPrivate, CK_ATTRIBUTE_TYPE ulType, CK_VOID_PTR pValue, CK_ULONG ulValueLen);
    CK_OBJECT_HANDLE P11_FindCert(CK_ATTRIBUTE_TYPE ulType, const char* pszSN, CK_ULONG ulSNLen);
    CK_OBJECT_HANDLE P11_FindPrivByCert(CK_OBJECT_HANDLE hCert);
    CK_RV P11_GenerateKey(CK_KEY_TYPE keyType, int nUnused, CK_OBJECT_HANDLE_PTR phKey);
    CK_MECHANISM_TYPE P11_Ckk_Ckm(CK_KEY_TYPE keyType, int nMode);
    CK_RV P11_Encrypt(CK_OBJECT_HANDLE hKey, CK_MECHANISM_TYPE mechanism, CK_BYTE_PTR pIn, CK_ULONG ulInLen,
                      CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
    CK_RV P11_Decrypt(CK_OBJECT_HANDLE hKey, CK_MECHANISM_TYPE mechanism, CK_BYTE_PTR pIn, CK_ULONG ulInLen,
                      CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
    CK_RV P11_UnwrapKey(CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrapped, CK_ULONG ulWrappedLen,
                        CK_OBJECT_HANDLE_PTR phKey);
    CK_OBJECT_HANDLE P11_ImportPublicKey(const char* pszLabel, CK_KEY_TYPE keyType, CK_ATTRIBUTE_TYPE ulValueType,
                                         CK_BYTE_PTR pValue, CK_ULONG ulValueLen, CK_BYTE_PTR pExponent,
                                         CK_ULONG ulExponentLen, int bToken, int bUsage);
    int32_t P11_SignData(const unsigned char* pszData, int32_t lDataLen, char* pszOut, int32_t* plOutLen);
    int32_t P11_VerifySign(const unsigned char* pszData, int32_t lDataLen, const char* pszSign, const char* pszCertPem);
    int32_t P11_EncData(const unsigned char* pszData, int32_t lDataLen, char* pszOut, int32_t* plOutLen,
                        const char* pszCertPem);
    int32_t P11_EncDataByPubkey(const unsigned char* pszData, int32_t lDataLen, char* pszOut, int32_t* plOutLen,
                                const char* pszModulus);
    int32_t P11_DecData(const char* pszEnvelope, int32_t lDataLen, unsigned char* pszOut, int32_t* plOutLen,
                        const char* pszIgnored);
    int32_t P11_Envelope(const unsigned char* pszData, int32_t lDataLen, char* pszOut, int32_t* plOutLen,
                         const std::string& modulus, const std::string& exponent, const char* pszTag);

    // Members, in the order of the object's design.
    std::string m_SignCert[kCertTexts];
    std::string m_EncCert[kCertTexts];
    bool m_bLoginOption = true;
    GM_KeyApi* pSKFApi = nullptr;
    std::string m_csMNGKeySN;
    int32_t m_nKeyType = CERT_TYPE_SM2;
    std::string m_csSKFDllName;
    char m_szKeyTypeTable[10][3][48] = {};
    int32_t m_nKeyTypeCount = 0;
    std::string m_csPin;
    std::string m_csSignAlgo;
    std::string m_csCertCN;
    std::string m_csCertSN;
    std::string m_csSignCertPem;
    std::string m_csEncCertPem;
    std::string m_csSESeal;
    std::string m_csSESealReal;
    std::string m_csKeySN;
    std::string m_csSysPath;
    bool m_bIsManager = true;
    HMODULE m_hP11Module = nullptr;
    CK_FUNCTION_LIST_PTR m_pP11FunctionList = nullptr;
    CK_SESSION_HANDLE m_hP11Session = 0;
    PCCERT_CONTEXT m_pSignCertContext[10] = {};
    int32_t m_nSignCertCount = 0;
    std::string m_csIdentity[6];
    std::string m_csSealSource;
    std::string m_csExtensionByID;   // the text GetCertExtensionByID last returned
    bool m_bP11Initialized = false;  // this object's C_Initialize set the module up: Exit finalises it
    // Seals: the server's records, four texts per seal (seal, type, "isexpire", "md5Img"), kept
    // for the object's life.
    std::vector<std::string> m_csServerSeals;
    int32_t SealKeyOpen();
    // The token data object of a label, each in a session of its own with the user's PIN (the
    // check of existence as asked); reads and writes give the PKCS#11 answer.
    bool P11DataObjectExists(const char* pszLabel, int bIsNeedPwd);
    int32_t P11ReadData(const char* pszLabel, CK_ULONG ulArea, std::string& value, bool* pbFound);
    int32_t P11WriteData(const char* pszLabel, const char* pValue, size_t ulLen, bool bPublic);
};
