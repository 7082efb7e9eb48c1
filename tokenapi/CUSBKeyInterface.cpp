// The key interface object: construction, the key family, the key-type table, opening and closing
// the key, and the authority's signing certificates of "MY" for the RSA family.
#include "tokenapi/CUSBKeyInterface.h"

#include "tokenapi/CDlg_ServerConf.h"
#include "tokenapi/keyaccess/Base64.h"
#include "tokenapi/keyaccess/DebugLog.h"
#include "tokenapi/keyaccess/GM_KeyApi.h"

#include "vort/win/Module.h"

#include <cstring>
#include <vector>

#define TLOG(tag, ...) CKeyDebugLog::WriteLog1(tag, __LINE__, __VA_ARGS__)

namespace {

// Looked for anywhere in the issuer text; a certificate whose issuer contains it counts as one of
// the authority's.
constexpr const char* kVortIssuer = "CN=VORT";
// A certificate signed with the algorithm of this identifier selects the SM2 family; any other
// algorithm selects RSA.
constexpr const char* kSM2SignAlgo = "1.2.156.10197.1.501";

// Issuer and subject of a context as X.500 texts (at most 512 bytes each).
void X500Names(PCCERT_CONTEXT ctx, std::string& issuer, std::string& subject) {
    char buf[512];
    buf[0] = 0;
    CertNameToStrA(X509_ASN_ENCODING, &ctx->pCertInfo->Issuer, CERT_X500_NAME_STR, buf, sizeof buf);
    issuer = buf;
    // Emptied again so that a call that writes nothing can't leave the issuer here as the subject,
    // which would make the certificate look self-issued.
    buf[0] = 0;
    CertNameToStrA(X509_ASN_ENCODING, &ctx->pCertInfo->Subject, CERT_X500_NAME_STR, buf, sizeof buf);
    subject = buf;
}

// dst must have room for 48 bytes, the width of one table cell with its terminating zero. Null
// becomes an empty text.
void CopyRowText(char* dst, const char* src) {
    // A text longer than the row's 47 characters is cut; nothing is written past the row.
    snprintf(dst, 48, "%s", src != nullptr ? src : "");
}

}  // namespace

CUSBKeyInterface::CUSBKeyInterface() = default;

CUSBKeyInterface::~CUSBKeyInterface() {
    Exit();
    GMKeyWipe(m_csPin);
}

// Takes effect at the next Init, which picks its branch by this value; an object already open
// isn't changed.
int32_t CUSBKeyInterface::SetUSBKeySM2Type() {
    m_nKeyType = CERT_TYPE_SM2;
    return 0;
}

int32_t CUSBKeyInterface::SetUSBKeyRSAType() {
    m_nKeyType = CERT_TYPE_RSA;
    return 0;
}

// Takes the key family from the first certificate in "MY" that the authority issued. Returns 2 for
// SM2, 1 for RSA, or an error code, in which case the family stays as it was.
int32_t CUSBKeyInterface::AutoUSBKeyType() {
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    if (store == nullptr) return USBKEY_STORE_NOT_OPENED;
    int32_t rv = USBKEY_NO_CERT;
    PCCERT_CONTEXT ctx = nullptr;
    // Each call frees the context passed in, so the loop owns one context at a time. Leaving by
    // break keeps the current one, which FreeHandles then frees; at the end of the store ctx is
    // null.
    while ((ctx = CertEnumCertificatesInStore(store, ctx)) != nullptr) {
        std::string issuer, subject;
        X500Names(ctx, issuer, subject);
        if (issuer.find(kVortIssuer) == std::string::npos) continue;
        const char* oid = ctx->pCertInfo->SignatureAlgorithm.pszObjId;
        if (oid != nullptr && strcmp(oid, kSM2SignAlgo) == 0) {
            m_nKeyType = CERT_TYPE_SM2;
            rv = 2;
        } else {
            m_nKeyType = CERT_TYPE_RSA;
            rv = 1;
        }
        break;
    }
    FreeHandles(nullptr, ctx, nullptr, store);
    return rv;
}

int32_t CUSBKeyInterface::AddUSBKeyType(const char* pszKeyType, const char* pszSKFDllName, const char* pszUSBKeyName) {
    TLOG("AddUSBKeyType", "KeyType=%s,SKFDllName=%s,USBKeyName=%s", pszKeyType ? pszKeyType : "",
         pszSKFDllName ? pszSKFDllName : "", pszUSBKeyName ? pszUSBKeyName : "");
    // The texts are cut before the comparison, so a long name is compared in the same form in
    // which the table stores it.
    char type[48], dll[48], name[48];
    CopyRowText(type, pszKeyType);
    CopyRowText(dll, pszSKFDllName);
    CopyRowText(name, pszUSBKeyName);
    // Type and library together identify a row. Adding the same pair under another key name
    // changes nothing and still returns 0.
    for (int i = 0; i < m_nKeyTypeCount; ++i)
        if (strcmp(m_szKeyTypeTable[i][0], type) == 0 && strcmp(m_szKeyTypeTable[i][1], dll) == 0) return 0;
    // The table holds ten rows; a further row is ignored.
    if (m_nKeyTypeCount >= 10) return 0;
    memcpy(m_szKeyTypeTable[m_nKeyTypeCount][0], type, 48);
    memcpy(m_szKeyTypeTable[m_nKeyTypeCount][1], dll, 48);
    memcpy(m_szKeyTypeTable[m_nKeyTypeCount][2], name, 48);
    ++m_nKeyTypeCount;
    return 0;
}

// Selects the library of the first row with this key name and returns 1. For null or an unknown
// name it returns 0 and the earlier selection stays.
int32_t CUSBKeyInterface::SetUSBKeyType(const char* pszUSBKeyName) {
    if (pszUSBKeyName == nullptr) return 0;
    for (int i = 0; i < m_nKeyTypeCount; ++i)
        if (strcmp(m_szKeyTypeTable[i][2], pszUSBKeyName) == 0) {
            m_csSKFDllName = m_szKeyTypeTable[i][1];
            return 1;
        }
    return 0;
}

void CUSBKeyInterface::SetLoginOption(bool bShowDialog) { m_bLoginOption = bShowDialog; }

// Reaches the key object only through the Init that takes a PIN, so it must be set before that
// call. Exit doesn't clear it.
void CUSBKeyInterface::SetMNGKeySN(const char* pszSN) { m_csMNGKeySN = pszSN != nullptr ? pszSN : ""; }

// Opens with the PIN kept from before. Exit wipes that PIN, so after an Exit the other Init is the
// one that supplies it again.
int32_t CUSBKeyInterface::Init(bool bIsManager) {
    TLOG("Init", "bIsManager=%d", bIsManager ? 1 : 0);
    int32_t rv = -1;
    if (m_nKeyType == CERT_TYPE_SM2) {
        TLOG("Init", "%s", "CERT_TYPE_SM2");
        // Deleting null does nothing, so the first call needs no test.
        delete pSKFApi;
        pSKFApi = new GM_KeyApi();
        pSKFApi->SetManager(bIsManager);
        CDebugLogSecret secret(m_csPin.c_str());
        pSKFApi->SetPin(m_csPin.c_str());
        rv = static_cast<int32_t>(pSKFApi->Init_ex(nullptr, nullptr));
    } else {
        TLOG("Init", "%s", "CERT_TYPE_RSA");
        // The loader starts again at index 0 and overwrites the entries, so contexts from an
        // earlier Init must be freed first or their references would be lost.
        for (PCCERT_CONTEXT& c : m_pSignCertContext) {
            if (c != nullptr) CertFreeCertificateContext(c);
            c = nullptr;
        }
        m_nSignCertCount = 0;
        rv = LoadSysCSP_AllVortCertsExceptRootCert();
    }
    if (rv != 0) {
        // A failed start ends in the same cleared state as Exit, and Init may be called again.
        Exit();
        return rv;
    }
    m_bIsManager = bIsManager;
    GetSysPath();
    TLOG("Init", "SystemDirectory=%s", m_csSysPath.c_str());
    return 0;
}

// Replaces the kept PIN before anything else; null counts as an empty PIN. For SM2 the manager
// flag, the PIN and the manager key's serial number are all handed over before Init_ex runs.
int32_t CUSBKeyInterface::Init(const char* pszPin, bool bIsManager) {
    TLOG("Init", "bIsManager=%d", bIsManager ? 1 : 0);
    GMKeyWipe(m_csPin);
    m_csPin = pszPin != nullptr ? pszPin : "";
    CDebugLogSecret secret(m_csPin.c_str());
    int32_t rv = -1;
    if (m_nKeyType == CERT_TYPE_SM2) {
        TLOG("Init", "%s", "CERT_TYPE_SM2");
        delete pSKFApi;
        pSKFApi = new GM_KeyApi();
        pSKFApi->SetManager(bIsManager);
        pSKFApi->SetPin(m_csPin.c_str());
        pSKFApi->m_csManagerKeySN = m_csMNGKeySN;
        rv = static_cast<int32_t>(pSKFApi->Init_ex(nullptr, nullptr));
        TLOG("Init", "SKFApi->Init_ex Return = %d", rv);
    } else {
        TLOG("Init", "%s", "CERT_TYPE_RSA");
        for (PCCERT_CONTEXT& c : m_pSignCertContext) {
            if (c != nullptr) CertFreeCertificateContext(c);
            c = nullptr;
        }
        m_nSignCertCount = 0;
        rv = LoadSysCSP_AllVortCertsExceptRootCert();
        // The RSA family returns here: the manager flag and the system directory stay as they were.
        if (rv == 0) return 0;
    }
    if (rv != 0) {
        // Reached with a failure from either family.
        Exit();
        return rv;
    }
    m_bIsManager = bIsManager;
    GetSysPath();
    TLOG("Init", "SystemDirectory=%s", m_csSysPath.c_str());
    return 0;
}

// Can be called repeatedly, since each handle is set to null or zero once released. The key
// family, the key-type table, the login option and the chosen library name stay, so a later Init
// can use them.
void CUSBKeyInterface::Exit() {
    TLOG("Exit", "%s", "Exit");
    if (pSKFApi != nullptr) {
        // Must come before the delete, while the key object still exists.
        SM2_Logout();
        delete pSKFApi;
        pSKFApi = nullptr;
    }
    // The PKCS#11 module: the session closed, the module finalised when this object set it up.
    P11_Logout();
    // The function list belongs to the loaded module, so calls through it have to be finished
    // before FreeLibrary below. A module that this object didn't initialise is not finalised here.
    if (m_pP11FunctionList != nullptr && m_bP11Initialized && m_pP11FunctionList->C_Finalize != nullptr)
        m_pP11FunctionList->C_Finalize(nullptr);
    m_bP11Initialized = false;
    m_pP11FunctionList = nullptr;
    m_hP11Session = 0;
    if (m_hP11Module != nullptr) {
        TLOG("Exit", "%s", "FreeLiabrary");
        FreeLibrary(m_hP11Module);
        m_hP11Module = nullptr;
    }
    for (std::string& s : m_csIdentity) s.clear();
    GMKeyWipe(m_csPin);
    m_csCertCN.clear();
    m_csCertSN.clear();
    m_csSignCertPem.clear();
    m_csEncCertPem.clear();
    m_csSESeal.clear();
    m_csKeySN.clear();
    m_csSysPath.clear();
    m_csSignAlgo.clear();
    // Gives back the references that the certificate loader took with
    // CertDuplicateCertificateContext.
    for (PCCERT_CONTEXT& c : m_pSignCertContext) {
        if (c != nullptr) CertFreeCertificateContext(c);
        c = nullptr;
    }
    m_nSignCertCount = 0;
}

void CUSBKeyInterface::ServerConfig() {
    TLOG("ServerConfig", "%s", "ServerConfig");
    CDlg_ServerConf dlg(nullptr);
    dlg.DoModal();
}

// Returns the kept text without asking the key. The pointer is good until m_csKeySN changes, as it
// does in GetKeySN and Exit.
const char* CUSBKeyInterface::GetUSBKeySN() { return m_csKeySN.c_str(); }

// Refreshes the kept serial number from the key object; without one, as in the RSA family, it
// becomes empty.
void CUSBKeyInterface::GetKeySN() {
    TLOG("GetKeySN", "%s", "GetKeySN");
    m_csKeySN = pSKFApi != nullptr ? pSKFApi->GetKeySerial() : "";
    TLOG("GetKeySN", "m_csKeySN = %s", m_csKeySN.c_str());
}

// The provider of the key that belongs to the signing certificate: the certificate is looked up
// in "MY", whose entry carries the link to its key container.
std::string CUSBKeyInterface::GetCspName() {
    // Every failure on the way, from the text form to the provider query, ends in an empty name.
    std::string base64;
    UnFormatCert(m_csSignCertPem, base64);
    // Base64 turns four characters into at most three bytes, so the text length is room enough;
    // the extra 4 keep the buffer from being empty.
    std::vector<unsigned char> der(base64.size() + 4);
    long derLen = 0;
    if (base64.empty() || Base64Decode(base64.c_str(), static_cast<long>(base64.size()), der.data(), &derLen) != 0)
        return "";
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                      static_cast<DWORD>(derLen));
    if (ctx == nullptr) return "";
    std::string name;
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    // CERT_FIND_EXISTING finds the store's entry for exactly this certificate. A context built
    // from bare DER bytes has no key link of its own and serves only as the fallback below.
    PCCERT_CONTEXT held = my != nullptr ? CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                                      ctx, nullptr)
                                        : nullptr;
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL callerFree = FALSE;
    if (CryptAcquireCertificatePrivateKey(held != nullptr ? held : ctx, 0, nullptr, &prov, &spec, &callerFree)) {
        DWORD size = 0;
        // The first call gets the size and the second the name, which ends with a zero and can be
        // taken as a C string.
        if (CryptGetProvParam(prov, PP_NAME, nullptr, &size, 0) && size > 0) {
            std::vector<BYTE> buf(size);
            if (CryptGetProvParam(prov, PP_NAME, buf.data(), &size, 0)) name = reinterpret_cast<char*>(buf.data());
        }
        // The provider handle is ours to release only when the call says so; otherwise it still
        // belongs to the certificate context.
        if (callerFree) CryptReleaseContext(prov, 0);
    }
    FreeHandles(nullptr, held, nullptr, my);
    CertFreeCertificateContext(ctx);
    return name;
}

void CUSBKeyInterface::GetSysPath() {
    char dir[MAX_PATH] = {};
    GetSystemDirectoryA(dir, sizeof dir);
    m_csSysPath = dir;
}

// Collects up to ten signing certificates that the authority issued, leaving out self-issued ones,
// whose issuer equals the subject. Returns 0 even when none qualifies, so m_nSignCertCount tells
// whether there are any.
int32_t CUSBKeyInterface::LoadSysCSP_AllVortCertsExceptRootCert() {
    m_nSignCertCount = 0;
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    if (store == nullptr) return USBKEY_STORE_NOT_OPENED;
    PCCERT_CONTEXT ctx = nullptr;
    while ((ctx = CertEnumCertificatesInStore(store, ctx)) != nullptr) {
        std::string issuer, subject;
        X500Names(ctx, issuer, subject);
        if (issuer.find(kVortIssuer) == std::string::npos || issuer == subject) continue;
        BYTE usage = 0;
        // The call also returns false when the certificate has no key usage extension; usage is
        // then 0 and the certificate is passed over.
        if (!CertGetIntendedKeyUsage(X509_ASN_ENCODING, ctx->pCertInfo, &usage, 1)) usage = 0;
        // The enumeration frees its own context on the next step, so a kept certificate needs a
        // reference of its own. After ten the loop still runs to the end, which leaves ctx null
        // with nothing to free.
        if ((usage & CERT_DIGITAL_SIGNATURE_KEY_USAGE) && m_nSignCertCount < 10)
            m_pSignCertContext[m_nSignCertCount++] = CertDuplicateCertificateContext(ctx);
    }
    FreeHandles(nullptr, nullptr, nullptr, store);
    return 0;
}

// Releases whichever arguments are not null. A store closed with flag 0 may still have contexts in
// use, as their memory stays until the last is freed.
void CUSBKeyInterface::FreeHandles(HCERTSTORE hStoreA, PCCERT_CONTEXT pContext, HCERTSTORE hStoreB,
                                   HCERTSTORE hStoreC) {
    if (hStoreC != nullptr) CertCloseStore(hStoreC, 0);
    // The force flag frees the store's memory even if contexts from it are still held, so pass a
    // store here only when none of its contexts is needed any more.
    if (hStoreB != nullptr) CertCloseStore(hStoreB, CERT_CLOSE_STORE_FORCE_FLAG);
    if (pContext != nullptr) CertFreeCertificateContext(pContext);
    if (hStoreA != nullptr) CertCloseStore(hStoreA, 0);
}
