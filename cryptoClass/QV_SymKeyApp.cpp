// CQV_SymKeyApp: session key set-up, export and import. The PIN of a call is not kept: it goes to
// the provider during the call and nowhere else.
#include "cryptoClass/QV_SymKeyApp.h"

#include "cryptoClass/QV_ErrorCode.h"

#include <cstring>

// Set-up and import both clear m_bInitialised, set the current session key aside, let the base
// class make a new one and finish in KeepOrRestore. The flag is set again only on success, and
// SymExportKey refuses to work without it. m_hUserKey links import and export: when held, it wraps
// the session key on export.
CQV_SymKeyApp::CQV_SymKeyApp()
    : m_bInitialised(0), m_nMode(1), m_pCert(nullptr), m_dwCipherAlg(0), m_dwHashAlg(CALG_SHA1) {}

CQV_SymKeyApp::CQV_SymKeyApp(const CQV_SymKeyApp& other)
    : CQV_Key(other), m_bInitialised(0), m_nMode(other.m_nMode), m_pCert(other.m_pCert),
      m_strKeyText(other.m_strKeyText), m_dwCipherAlg(other.m_dwCipherAlg), m_dwHashAlg(other.m_dwHashAlg) {}

CQV_SymKeyApp& CQV_SymKeyApp::operator=(const CQV_SymKeyApp& other) {
    if (this == &other) return *this;
    CQV_Key::operator=(other);
    m_bInitialised = 0;  // the copy holds no key
    m_nMode = other.m_nMode;
    m_pCert = other.m_pCert;
    m_strKeyText = other.m_strKeyText;
    m_dwCipherAlg = other.m_dwCipherAlg;
    m_dwHashAlg = other.m_dwHashAlg;
    return *this;
}

CQV_SymKeyApp::~CQV_SymKeyApp() {
    if (!m_strKeyText.empty()) memset(m_strKeyText.data(), 0, m_strKeyText.size());
}

std::int32_t CQV_SymKeyApp::SymCipherInit(const char* keyText, const char* cipherOid, PCCERT_CONTEXT cert,
                                          std::int32_t mode, const char* pin) {
    // Cleared before the checks, so an early return also leaves export refused, although the old
    // handle is still held.
    m_bInitialised = 0;
    if (!m_strKeyText.empty()) memset(m_strKeyText.data(), 0, m_strKeyText.size());
    m_strKeyText = keyText ? keyText : "";
    if (!cipherOid || !*cipherOid) return UserError("参数错误", QVERR_PARAM);
    ALG_ID alg = CertOIDToAlgId(cipherOid);
    // AT_KEYEXCHANGE and AT_SIGNATURE name key pairs of a container, not ciphers, so they are
    // refused like an unknown OID.
    if (alg == 0 || alg == AT_KEYEXCHANGE || alg == AT_SIGNATURE) return UserError("输入对称加密算法无效", QVERR_PARAM);
    m_dwCipherAlg = alg;
    m_nMode = mode;
    m_pCert = cert;
    // A certificate without a provider name cannot select one, so a call with mode 0 still runs as
    // mode 1.
    if (GetCertProviderName(cert).empty()) m_nMode = 1;
    const char* usePin = pin && *pin ? pin : nullptr;
    // A failed set-up leaves the previous session key in place.
    HCRYPTKEY previous = m_hSessionKey;
    // With the member at 0, a handle found there afterwards came from this call, which
    // KeepOrRestore relies on.
    m_hSessionKey = 0;
    const unsigned char* text = reinterpret_cast<const unsigned char*>(m_strKeyText.data());
    std::uint32_t textLen = static_cast<std::uint32_t>(m_strKeyText.size());
    std::int32_t result;
    // The mode picks the provider and the key text picks the kind of key: mode 1 with an empty
    // text makes a random key in the default provider, while mode 0 with a text derives one in the
    // certificate's provider.
    if (m_nMode == 1) {
        result = m_strKeyText.empty()
                     ? CreateTempSymKey(alg, CRYPT_EXPORTABLE, nullptr, nullptr)
                     : CreateTempPBESymKey(text, textLen, alg, m_dwHashAlg, CRYPT_EXPORTABLE, nullptr, nullptr);
    } else {
        result = m_strKeyText.empty()
                     ? CreateSymKey(alg, CRYPT_EXPORTABLE, cert, usePin, nullptr, nullptr)
                     : CreatePBESymKey(text, textLen, alg, m_dwHashAlg, CRYPT_EXPORTABLE, cert, usePin, nullptr, nullptr);
    }
    KeepOrRestore(previous, result == 0);
    if (result == 0) m_bInitialised = 1;
    return result;
}

// Exactly one handle survives: on success the previous one is destroyed, on failure any partly
// made one is, and the previous one returns to m_hSessionKey. A previous value of 0 means there
// was none.
void CQV_SymKeyApp::KeepOrRestore(HCRYPTKEY previous, bool replaced) {
    if (replaced) {
        if (previous) CryptDestroyKey(previous);
        return;
    }
    if (m_hSessionKey) CryptDestroyKey(m_hSessionKey);
    m_hSessionKey = previous;
}

char* CQV_SymKeyApp::SymExportKey(std::uint32_t* outLength) {
    ClearError();
    if (!m_bInitialised) {
        UserError("还没有初始化对称密钥", QVERR_PARAM);
        return nullptr;
    }
    std::uint32_t len = 0;
    unsigned char* blob = m_hUserKey ? ExportKeyData(m_hSessionKey, m_hUserKey, SIMPLEBLOB, &len)
                                     : ExportKeyData(m_hSessionKey, 0, PLAINTEXTKEYBLOB, &len);
    if (!blob || len == 0) return nullptr;
    if (outLength) *outLength = len;
    return reinterpret_cast<char*>(blob);
}

std::int32_t CQV_SymKeyApp::SymImportKey(const char* blob, std::uint32_t length, PCCERT_CONTEXT cert, const char* pin) {
    m_bInitialised = 0;
    // A key left from an earlier certificate would make a later SymExportKey choose SIMPLEBLOB for
    // the wrong recipient.
    if (m_hUserKey) {
        CryptDestroyKey(m_hUserKey);
        m_hUserKey = 0;
    }
    bool certKey = false;
    if (cert) {
        // A certificate whose provider cannot be opened is not an error here: certKey stays false
        // and the default provider is tried below.
        if (GetProvider(cert) == 0) {
            m_nMode = 0;
            certKey = true;
        } else {
            m_nMode = 1;
        }
    } else {
        m_nMode = 0;
    }
    if (!certKey) {
        // Returns before the session key is set aside, so nothing needs restoring.
        if (std::int32_t err = GetProvider(nullptr, nullptr)) return err;
    }
    unsigned char* bytes = reinterpret_cast<unsigned char*>(const_cast<char*>(blob));
    HCRYPTKEY previous = m_hSessionKey;
    m_hSessionKey = 0;
    std::int32_t result;
    if (certKey) {
        std::string name = pin && *pin ? GetCertProviderName(cert) : std::string();
        // The PIN has to reach the provider before the import, which uses the private key to
        // unwrap the blob.
        if (!name.empty()) SetProviderPin(name, pin, 2);
        result = ImportSymKeyData(m_hProv, m_hUserKey, CRYPT_EXPORTABLE, bytes, length);
    } else {
        // No unwrapping key is passed, which suits the PLAINTEXTKEYBLOB that SymExportKey makes
        // without a user key.
        result = ImportSymKeyData(m_hProv, 0, CRYPT_EXPORTABLE, bytes, length);
    }
    KeepOrRestore(previous, result == 0);
    if (result == 0) m_bInitialised = 1;
    return result;
}
