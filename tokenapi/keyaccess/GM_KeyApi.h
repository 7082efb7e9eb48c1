// The one door to an SM2 USB key: loads a vendor's SKF (GM/T 0016) driver by file name, binds
// its functions, finds and opens the key, and wraps the operations the system needs. Built into
// the key library (VORT_KEYACCESS_BUILD_TOKENAPI) and into the web control
// (VORT_KEYACCESS_BUILD_KEYCTL) from this one source; the build flag chooses the differences.
#pragma once

#include <windows.h>

#include "skfapi.h"
#include "tokenapi/keyaccess/KeyAccessBuild.h"

#include <string>
#include <vector>

// The key library's form of the wrapper also serves the builds that behave as the key library.
#define GMKEY_LIBRARY_FORM (VORT_KEYACCESS_BUILD_TOKENAPI || VORT_KEYACCESS_BUILD_MAINCLIENT)

// Status codes of the wrapper; every other non-zero result is the driver's.
#define GMKEY_DRIVER_NOT_LOADED_TOKENAPI 0x0A000001L
#define GMKEY_DRIVER_NOT_LOADED_KEYCTL 0x20000002L
#define GMKEY_NO_DEVICE_MATCH 0x0A000002L
#define GMKEY_NO_KEY_LISTED 0x0A000023L
#define GMKEY_FUNCTION_MISSING 0x10000001L
#define GMKEY_NO_HASH_HANDLE 0x10000003L
#define GMKEY_NOT_OPEN 0x10000004L
#define GMKEY_PIN_WRONG 8198L
#define GMKEY_PIN_LOCKED 8199L
#define GMKEY_PIN_CANCELLED 8208L

// One record of Driver.ini ("DRIVER%d" sections), as the key library, the main client and the
// annual inspection tool read it; each keeps its own match rule.
struct KeyDriverEntry {
    long lID;               // "ID"; 0: no record
    char name[32];          // "NAME"
    char provider[1024];    // "PROVIDER"
    char property[128];     // "PROPERTY": text looked for in a device's lower-cased hardware ID
    char version[32];       // "VERSION", "0.0.0.0" when missing
    char szSetupName[64];   // "SETUPNAME"
    char sm2[64];           // "SM2": file name of the SKF driver
    int registered;         // set by the main client's CSP test: 1 when the CSP is registered
};

// Most records a Driver.ini table holds; later ones are ignored.
constexpr int kMaxKeyDrivers = 16;

// Reads the records 1 .. DRIVERCOUNT (at most kMaxKeyDrivers) of a Driver.ini into records, which
// are cleared first; returns the number read. Values are cut at their field's width - 1; a
// missing file or DRIVERCOUNT gives 0.
long ReadKeyDriverTable(const char* iniPath, KeyDriverEntry (&records)[kMaxKeyDrivers]);

// Overwrites a secret text (a PIN) and empties it; used wherever one is dropped or replaced.
void GMKeyWipe(std::string& s);

class GM_KeyApi {
public:
    GM_KeyApi();
    virtual ~GM_KeyApi();
    GM_KeyApi(const GM_KeyApi&) = delete;
    GM_KeyApi& operator=(const GM_KeyApi&) = delete;

#if GMKEY_LIBRARY_FORM
    // Life cycle and key finding.
    void SetManager(bool bManager);
    void SetPin(const char* pszPin);
    long Init_ex(void* pReserved1, void* pReserved2);
    long GetUSBInfo(KeyDriverEntry* pEntry, void* pReserved, long* plCode);
    static long LoadDriverInfo();
    long OpenKey();
    long Login(const char* pszPinMarker, long lPinType);
    long Logout();
    long CloseContainer();
    long DisconnectDevice();
    void Unload();
    const char* GetKeySerial();
#endif
    long Init(const char* pszDriverPath);

    // Operations on the open key.
    long ExportPublicKey(ECCPUBLICKEYBLOB* pBlob, bool bSignKey);
    long DigestInit(ULONG ulAlgId, bool bSign, HANDLE* phHash);
    long DigestInit(ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, HANDLE* phHash);
    long DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulLen);
    long DigestFinal(HANDLE hHash, BYTE* pbDigest, ULONG* pulLen);
#if VORT_KEYACCESS_BUILD_KEYCTL
    long Digest(BYTE* pbData, ULONG ulLen, BYTE* pbDigest, ULONG* pulLen);
#endif
    // r ‖ s (64 bytes) of an SM2 signature over SM3(Z ‖ data) with the default user ID.
    long Sign(BYTE* pbData, ULONG ulLen, BYTE* pbSignature, ULONG* pulSigLen);
    long VerifySign(BYTE* pbSignature, ULONG ulSigLen, BYTE* pbData, ULONG ulLen, BYTE* pbPubKey, ULONG ulPubKeyLen);
    // The check of r ‖ s against a digest made with DigestInit(SGD_SM3, pub) over the data, for
    // data that is digested in pieces; pbPubKey is the point x ‖ y (64 bytes).
    long VerifyDigest(BYTE* pbSignature, BYTE* pbDigest, ULONG ulDigestLen, BYTE* pbPubKey);
    // Closes a digest handle of DigestInit.
    void CloseHash(HANDLE hHash);
#if GMKEY_LIBRARY_FORM
    long GenExpSessKey(ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pCipher, HANDLE* phKey);
    long ImportSessionKey(ULONG ulAlgId, BYTE* pbKey, ULONG ulLen, BOOL bWrapped, HANDLE* phKey);
    long sysEncInit(HANDLE hKey, BLOCKCIPHERPARAM param);
    long sysEncrypt(HANDLE hKey, BYTE* pbData, ULONG ulLen, BYTE* pbOut, ULONG* pulOutLen);
    long sysDecInit(HANDLE hKey, BLOCKCIPHERPARAM param);
    long sysDecrypt(HANDLE hKey, BYTE* pbData, ULONG ulLen, BYTE* pbOut, ULONG* pulOutLen);
    long CloseHandle(HANDLE hHandle);
#endif
    long ExtECCEncrypt(ECCPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG ulLen, ECCCIPHERBLOB* pCipher);
    long PrvKeyDecrypt(ULONG ulKeySpec, ECCCIPHERBLOB* pCipher, BYTE* pbOut, ULONG* pulOutLen);
    long GenRandom(BYTE* pbBuffer, ULONG ulLen);
    // lKind 1: the signing certificate, otherwise the encryption certificate.
    long ExportCertificate(long lKind, BYTE* pbCert, ULONG* pulLen);

    // Files of the open application. GetSESCount gives the names each followed by "|"; with a
    // null names pointer only the length and count; otherwise *plLen comes in as the room at
    // pszNames in bytes, which must hold the names and a terminating zero (SAR_BUFFER_TOO_SMALL
    // with the length needed in *plLen when it does not).
    long GetSESCount(char* pszNames, long* plLen, long* plCount);
#if GMKEY_LIBRARY_FORM
    long FileExists(const char* pszName);
#endif
    long GetSeal(const char* pszName);
#if GMKEY_LIBRARY_FORM
    long WriteFile(const char* pszName, const BYTE* pbData, ULONG ulLen);
    long WriteFile(const char* pszName, const char* pszText);
    long DeleteFile(const char* pszName);
#endif

#if VORT_KEYACCESS_BUILD_KEYCTL
    // PIN check before a private-key operation; shows the PIN dialog while no PIN is known.
    long VerifyPIN(const char* pszPin);
    // Opens device, application and container of the key whose signing or encryption
    // certificate's Base64 equals the text.
    long LoginByCert(const char* pszCertBase64);
    long SignDigest(BYTE* pbDigest, ULONG ulLen, BYTE* pbSignature);
    const char* GetDeviceSN();
#endif

    // Name of the driver function called last and its result, for the trace of a failure.
    const char* LastDriverCall() const { return m_pszLastCall; }

    // State, in the order the owners know it.
    DEVHANDLE m_hDev = nullptr;
    HAPPLICATION m_hApp = nullptr;
    HCONTAINER m_hContainer = nullptr;
    HMODULE m_hModule = nullptr;
    char m_szContainerName[1024] = {};
    char m_szDevName[1024] = {};
    char m_szAppName[1024] = {};
    bool m_bConnected = false;
    bool m_bManager = true;
    std::string m_csLoaddllname;
    std::string m_csKeySerial;
    char m_szDriverNames[10][64] = {};
    int m_nDriverNames = 0;
    BYTE m_SignCert[4096] = {};
    BYTE m_EncCert[4096] = {};
    long m_lEncCertLen = 0;
    long m_lSignCertLen = 0;
    std::string m_csManagerKeySN;
#define GMKEY_ENTRY_MEMBER(name, args) PFN_##name m_p##name = nullptr;
    SKF_FUNCTION_LIST(GMKEY_ENTRY_MEMBER)
    PFN_SKF_PrvKeyDecrypt m_pSKF_PrvKeyDecrypt = nullptr;
#undef GMKEY_ENTRY_MEMBER
    long m_lPinRetry = 0;
    std::string m_csPin;
    std::string m_csSealText;
#if VORT_KEYACCESS_BUILD_KEYCTL
    std::string m_csVerifiedPin;
    std::vector<BYTE> m_SealData;
    long m_lSealDataLen = 0;
#endif

private:
    // Every call into the driver goes through here: a missing entry point gives
    // GMKEY_FUNCTION_MISSING instead of a call, and the call is recorded for LastDriverCall.
    template <class Fn, class... Args>
    long CallDriver(const char* name, Fn fn, Args... args) {
        m_pszLastCall = name;
        if (!fn) {
            m_lLastResult = GMKEY_FUNCTION_MISSING;
            return GMKEY_FUNCTION_MISSING;
        }
        m_lLastResult = static_cast<long>(fn(args...));
        return m_lLastResult;
    }
    void ClearEntryPoints();
    bool ExtensionDriver() const;
    long SignLoop(BYTE* pbDigest, ULONG ulLen, BYTE* pbRS);
    long ListFiles(std::vector<char>& list);

    const char* m_pszLastCall = "";
    long m_lLastResult = 0;
};

// Calls an SKF entry point through the wrapper's guard: SKF(SKF_OpenContainer, hApp, name, &h).
#define GMKEY_SKF(fn, ...) CallDriver(#fn, m_p##fn, __VA_ARGS__)
