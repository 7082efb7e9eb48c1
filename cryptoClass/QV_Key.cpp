// CQV_Key: provider context, key pair, user key and session key of the older key classes.
#include "cryptoClass/QV_Key.h"

#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/QV_KeyCommon.h"
#include "cryptoClass/stdPublicKey.h"

#include <cstdlib>
#include <cstring>

namespace {

// AT_KEYEXCHANGE and AT_SIGNATURE are key-pair selectors that CryptGenKey accepts in place of an
// algorithm. Refusing them keeps the session-key methods from generating a container's permanent
// key pair.
bool Reserved(ALG_ID alg) { return alg == AT_KEYEXCHANGE || alg == AT_SIGNATURE; }

// Zeroing the caller's variable makes a second call on the same handle do nothing, so cleanup
// paths may overlap.
void Destroy(HCRYPTKEY& key) {
    if (key) CryptDestroyKey(key);
    key = 0;
}

}  // namespace

CQV_Key::CQV_Key()
    : m_dwKeySpec(0), m_bOwnProvider(0), m_hProv(0), m_hKeyPair(0), m_hUserKey(0), m_hSessionKey(0) {
    memset(&m_KeyParam, 0, sizeof m_KeyParam);
}

// Handles are not shared: two objects holding the same ones would each destroy them. The copy
// starts without provider and keys and takes over just the provider name and the key parameter
// record, besides what the base class copies.
CQV_Key::CQV_Key(const CQV_Key& other) : CQV_BaseKey(other), m_dwKeySpec(0), m_bOwnProvider(0), m_hProv(0),
                                         m_hKeyPair(0), m_hUserKey(0), m_hSessionKey(0) {
    m_strProviderName = other.m_strProviderName;
    m_KeyParam = other.m_KeyParam;
}

// The target keeps its own provider and key handles; the source's handles are not taken over.
CQV_Key& CQV_Key::operator=(const CQV_Key& other) {
    if (this == &other) return *this;
    CQV_BaseKey::operator=(other);
    m_strProviderName = other.m_strProviderName;
    m_KeyParam = other.m_KeyParam;
    return *this;
}

// Keys go before the provider, because a key handle is no longer valid once its context has been
// released. A provider set through SetProviderPtr stays open for its owner.
CQV_Key::~CQV_Key() {
    Destroy(m_hSessionKey);
    Destroy(m_hUserKey);
    Destroy(m_hKeyPair);
    FreeInsideProvider();
}

// Returns 1 when the own provider was released or there was none to release, and 0 when the
// release failed. A borrowed handle is neither released nor cleared here, so callers that need an
// empty m_hProv set it to 0 themselves.
int CQV_Key::FreeInsideProvider() {
    if (!m_hProv || !m_bOwnProvider) return 1;
    if (!CryptReleaseContext(m_hProv, 0)) return 0;
    m_hProv = 0;
    m_bOwnProvider = 0;
    return 1;
}

// Borrows the handle: the caller still has to release it, and must keep it open while this object
// uses it. Returns 1 on success and 0 on failure, the reverse of the methods that return an error
// code. A null handle is refused before the current provider is given up.
int CQV_Key::SetProviderPtr(HCRYPTPROV provider) {
    ClearError();
    if (!provider) return UserError("参数错误", QVERR_PARAM), 0;
    FreeInsideProvider();
    m_hProv = provider;
    m_bOwnProvider = 0;
    return 1;
}

// The container comes before the provider name here, while GetProvider takes them the other way
// round. Both are plain strings, so the compiler does not notice a swap.
std::int32_t CQV_Key::GetProviderHandle(HCRYPTPROV* outProvider, const char* container, const char* providerName,
                                        std::uint32_t flags, std::uint32_t providerType) {
    ClearError();
    FreeInsideProvider();
    // A borrowed handle is still set after FreeInsideProvider; this forgets it without releasing
    // it.
    m_hProv = 0;
    if (!CryptAcquireContextA(&m_hProv, container, providerName, providerType, flags))
        return SystemError("创建或获得提供者句柄失败");
    m_bOwnProvider = 1;
    // The object keeps ownership of the handle it hands out. The caller must not release it, and
    // it ends with the next call that replaces the provider or with this object.
    if (outProvider) *outProvider = m_hProv;
    return 0;
}

std::int32_t CQV_Key::GetProvider(const char* providerName, const char* container) {
    ClearError();
    FreeInsideProvider();
    m_hProv = 0;
    if (!CryptAcquireContextA(&m_hProv, container, providerName, PROV_RSA_FULL, 0))
        return SystemError("获得提供者句柄失败");
    m_bOwnProvider = 1;
    return 0;
}

// Common body of GetProvider(cert) and GetCertRsaKey, which differ in the text recorded when the
// key cannot be fetched. The old user key is destroyed before its provider may be released.
std::int32_t CQV_Key::OpenCertificateKey(PCCERT_CONTEXT cert, const char* keyText) {
    ClearError();
    if (!cert) return UserError("输入证书对象为空", QVERR_PARAM);
    Destroy(m_hUserKey);
    FreeInsideProvider();
    DWORD spec;
    BOOL mustFree;
    if (!AcquireCertProvider(cert, m_hProv, spec, mustFree))
        return SystemError("获得证书提供者句柄失败, 可能该证书不包含私钥");
    m_dwKeySpec = spec;
    // Ownership follows mustFree: when it is false, FreeInsideProvider will leave this handle
    // alone.
    m_bOwnProvider = mustFree ? 1 : 0;
    if (!CryptGetUserKey(m_hProv, spec, &m_hUserKey)) {
        // Clearing the member after a failed call keeps later cleanup from destroying a handle
        // that was not obtained. The provider stays open until it is replaced or the object ends.
        m_hUserKey = 0;
        return SystemError(keyText);
    }
    return 0;
}

std::int32_t CQV_Key::GetProvider(PCCERT_CONTEXT cert) { return OpenCertificateKey(cert, "获得证书公钥句柄失败"); }

std::int32_t CQV_Key::GetCertRsaKey(PCCERT_CONTEXT cert, HCRYPTKEY* outKey) {
    std::int32_t err = OpenCertificateKey(cert, "获得用户签名密钥句柄失败");
    // The caller gets a view of m_hUserKey, which this object destroys later. On failure *outKey
    // is not written, whereas GetUserKey sets it to 0 first.
    if (err == 0 && outKey) *outKey = m_hUserKey;
    return err;
}

// Works on the caller's provider and leaves m_hProv as it is. The key handle is kept in
// m_hUserKey, so the caller's provider has to stay open as long as that key is in use.
std::int32_t CQV_Key::GetUserKey(HCRYPTPROV provider, std::uint32_t keySpec, HCRYPTKEY* outKey) {
    ClearError();
    if (outKey) *outKey = 0;
    if (!provider) return UserError("输入提供者句柄为空", QVERR_PARAM);
    Destroy(m_hUserKey);
    if (!CryptGetUserKey(provider, keySpec, &m_hUserKey)) {
        m_hUserKey = 0;
        return SystemError("获得用户密钥句柄失败");
    }
    if (outKey) *outKey = m_hUserKey;
    return 0;
}

// The data must be a complete CryptoAPI key blob including its header. No decryption key is
// passed, so the blob has to be unencrypted. The new key replaces m_hUserKey.
std::int32_t CQV_Key::ImportPublicKeyData(HCRYPTPROV provider, std::uint32_t flags, unsigned char* data,
                                          std::uint32_t length) {
    ClearError();
    if (!provider) return UserError("输入提供者句柄为空", QVERR_PARAM);
    if (!data || length == 0) return UserError("输入密钥数据为空", QVERR_PARAM);
    Destroy(m_hUserKey);
    if (!CryptImportKey(provider, data, length, 0, flags, &m_hUserKey)) {
        m_hUserKey = 0;
        return SystemError("导入公钥密钥数据失败");
    }
    return 0;
}

std::int32_t CQV_Key::CreatePublicKeyHandleFromCert(HCRYPTKEY* outKey, HCRYPTPROV* outProvider, PCCERT_CONTEXT cert,
                                                    const char* providerName, const char* container) {
    ClearError();
    if (!cert) return UserError("输入证书对象为空", QVERR_PARAM);
    // These are the encoded key bytes inside the certificate. They are passed on by pointer,
    // without a copy, to the overload below, which decodes them.
    const CRYPT_BIT_BLOB& bits = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    if (!bits.pbData || bits.cbData == 0) return UserError("获得证书公钥信息失败", QVERR_PARAM);
    return CreatePublicKeyHandleFromCert(outKey, outProvider, bits.pbData, bits.cbData, providerName, container);
}

// Turns an encoded public key into a key handle in three steps: open a container, decode the bytes
// into a CryptoAPI public key blob, import that blob. Both handles given out remain owned by this
// object.
std::int32_t CQV_Key::CreatePublicKeyHandleFromCert(HCRYPTKEY* outKey, HCRYPTPROV* outProvider, unsigned char* data,
                                                    std::uint32_t length, const char* providerName,
                                                    const char* container) {
    ClearError();
    if (!data || length == 0) return UserError("输入证书公钥数据失败", QVERR_PARAM);
    Destroy(m_hUserKey);
    FreeInsideProvider();
    if (!AcquireOpenOrCreate(providerName, container)) return SystemError("创建CSP提供者容器失败");
    if (!m_hProv) return SystemError("获得CSP提供者容器为空");
    stdPublicKey decoder;
    // A non-zero decoder result becomes the error code. The provider acquired above stays open in
    // that case.
    if (std::int32_t err = decoder.Decode(data, length)) return UserError("证书公钥解码失败", static_cast<std::uint32_t>(err));
    // The blob lives inside the local decoder, so it has to be imported before this method
    // returns. Its size is that of the whole fixed structure, not of the encoded input.
    if (!CryptImportKey(m_hProv, reinterpret_cast<const BYTE*>(decoder.GetPublicKeyStru()), sizeof(_PublicKeyBlobStruc),
                        0, 0, &m_hUserKey)) {
        m_hUserKey = 0;
        return SystemError("导入临时密钥失败");
    }
    if (outKey) *outKey = m_hUserKey;
    if (outProvider) *outProvider = m_hProv;
    return 0;
}

// The container's key is fetched with the key pair (AT_SIGNATURE or AT_KEYEXCHANGE) that matches the algorithm: the
// RSA key-exchange algorithm's keys sit in the exchange slot, all others in the signature slot.
std::int32_t CQV_Key::CreateRsaKey(const char* providerName, const char* container, ALG_ID algId, std::uint32_t flags,
                                   const char* pin) {
    ClearError();
    if (!providerName || !*providerName) return UserError("输入提供者名为空", QVERR_PARAM);
    if (!container || !*container) return UserError("输入容器名为空", QVERR_PARAM);
    if (Reserved(algId)) return UserError("输入密钥算法无效", QVERR_PARAM);
    if (pin && *pin) SetProviderPin(providerName, pin, 2);
    // Discards whatever the PIN step recorded: a PIN that could not be set does not stop key
    // generation and is not reported.
    ClearError();
    Destroy(m_hUserKey);
    Destroy(m_hKeyPair);
    FreeInsideProvider();
    if (!AcquireOpenOrCreate(providerName, container)) return SystemError("创建提供者句柄失败");
    // Zero means supported, so any other result ends the attempt before a key is generated.
    if (CompareProviderAlgo(m_hProv, algId) != 0) {
        FreeInsideProvider();
        return UserError("提供者中不支持", QVERR_PARAM);
    }
    if (!CryptGenKey(m_hProv, algId, flags, &m_hKeyPair)) {
        m_hKeyPair = 0;
        // Taken before the release, since releasing the context may change the thread's last error
        // that has to be reported.
        qvkey::KeepLastError keep;
        FreeInsideProvider();
        return SystemError("产生RSA密钥失败", keep.Code());
    }
    DWORD spec = algId == CALG_RSA_KEYX ? AT_KEYEXCHANGE : AT_SIGNATURE;
    // Fetches the container's key as a separate handle, so m_hKeyPair and m_hUserKey must each be
    // destroyed. On failure the pair's handle is closed, which does not delete the pair stored in
    // the container.
    if (!CryptGetUserKey(m_hProv, spec, &m_hUserKey)) {
        m_hUserKey = 0;
        qvkey::KeepLastError keep;
        Destroy(m_hKeyPair);
        FreeInsideProvider();
        return SystemError("获得公钥句柄失败", keep.Code());
    }
    return 0;
}

// Counterpart of ImportPublicKeyData for symmetric keys; the result goes to m_hSessionKey.
// exchangeKey is the key that decrypts the blob, or 0 when the blob is not encrypted.
std::int32_t CQV_Key::ImportSymKeyData(HCRYPTPROV provider, HCRYPTKEY exchangeKey, std::uint32_t flags,
                                       unsigned char* data, std::uint32_t length) {
    ClearError();
    if (!provider) return UserError("输入提供者句柄为空", QVERR_PARAM);
    if (!data || length == 0) return UserError("输入密钥数据为空", QVERR_PARAM);
    Destroy(m_hSessionKey);
    if (!CryptImportKey(provider, data, length, exchangeKey, flags, &m_hSessionKey)) {
        m_hSessionKey = 0;
        return SystemError("导入对称密钥数据失败");
    }
    return 0;
}

// ---- common steps -----------------------------------------------------------------------------

void CQV_Key::ReleaseSessionState() {
    // Keys first, provider last, as in the destructor. The creation methods call this after
    // checking their arguments, so a refused argument leaves the current keys in place.
    Destroy(m_hUserKey);
    Destroy(m_hSessionKey);
    FreeInsideProvider();
}

// Opens the named container and, if that fails for whatever reason, tries to create it. The last
// error therefore comes from the creation attempt. Callers must release an owned provider first,
// because m_hProv is overwritten here.
bool CQV_Key::AcquireOpenOrCreate(const char* providerName, const char* container) {
    m_hProv = 0;
    if (CryptAcquireContextA(&m_hProv, container, providerName, PROV_RSA_FULL, 0) ||
        CryptAcquireContextA(&m_hProv, container, providerName, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
        m_bOwnProvider = 1;
        return true;
    }
    m_hProv = 0;
    return false;
}

// Like AcquireOpenOrCreate, but the first attempt asks for a context without access to stored
// private keys, which is enough for deriving a key from a password.
bool CQV_Key::AcquireVerifyOrCreate(const char* providerName, const char* container) {
    m_hProv = 0;
    if (CryptAcquireContextA(&m_hProv, container, providerName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
        CryptAcquireContextA(&m_hProv, container, providerName, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
        m_bOwnProvider = 1;
        return true;
    }
    m_hProv = 0;
    return false;
}

// Returns a step number, not an error code, and leaves the message to the caller. With 1 no
// provider is held; with 2 the provider is open but its key was not obtained, so the caller has to
// release it. The old user key must be destroyed beforehand, because m_hUserKey is overwritten.
int CQV_Key::OpenCertKey(PCCERT_CONTEXT cert, const char* pin) {
    std::string name = GetCertProviderName(cert);
    if (!name.empty() && pin && *pin) SetProviderPin(name, pin, 2);  // a failure stays recorded
    DWORD spec;
    BOOL mustFree;
    if (!AcquireCertProvider(cert, m_hProv, spec, mustFree) || !m_hProv) {
        m_hProv = 0;
        return 1;
    }
    m_dwKeySpec = spec;
    m_bOwnProvider = mustFree ? 1 : 0;
    if (!CryptGetUserKey(m_hProv, spec, &m_hUserKey)) {
        m_hUserKey = 0;
        return 2;
    }
    return 0;
}

std::int32_t CQV_Key::FailAndRelease(const char* text, bool destroySession) {
    // Must come first: the destroy and release calls below may change the last error that is
    // reported at the end.
    qvkey::KeepLastError keep;
    if (destroySession) Destroy(m_hSessionKey);
    Destroy(m_hUserKey);
    FreeInsideProvider();
    return SystemError(text, keep.Code());
}

// Returns 0 when the provider lists the algorithm, 1 when it does not, and an error code for a
// null provider. It clears the recorded error on entry, so a caller that still needs an earlier
// error must save it first.
std::int32_t CQV_Key::CompareProviderAlgo(HCRYPTPROV provider, ALG_ID algId) {
    ClearError();
    if (!provider) return UserError("输入提供者参数为空", QVERR_PARAM);
    PROV_ENUMALGS_EX rec;
    DWORD len = sizeof rec;
    // CRYPT_FIRST starts the enumeration and flags 0 continues it. The length is reset each round
    // because the call overwrites it with the size returned. The loop ends when the call fails, so
    // a read error also counts as not listed.
    for (DWORD flags = CRYPT_FIRST; CryptGetProvParam(provider, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&rec), &len, flags);
         flags = 0, len = sizeof rec)
        if (rec.aiAlgid == algId) return 0;
    return 1;
}

std::int32_t CQV_Key::CompareProviderAlgo(HCRYPTPROV provider, const char* oid) {
    ClearError();
    if (!provider) return UserError("输入提供者参数为空", QVERR_PARAM);
    // A null OID is looked up as algorithm 0.
    return CompareProviderAlgo(provider, oid ? CertOIDToAlgId(oid) : 0);
}

// ---- random session keys ----------------------------------------------------------------------

std::int32_t CQV_Key::CreateRandom(ALG_ID algId, std::uint32_t flags, PCCERT_CONTEXT cert, const char* pin,
                                   const char* providerName, const char* container, bool withCert) {
    ClearError();
    if (Reserved(algId)) return UserError("输入算法无效", QVERR_PARAM);
    ReleaseSessionState();
    if (withCert && cert) {
        int step = OpenCertKey(cert, pin);
        if (step == 1) return SystemError("获得证书(含私钥)的提供者句柄失败");
        if (step == 2) return FailAndRelease("获得证书公钥句柄失败", false);
    } else if (!AcquireOpenOrCreate(providerName, container)) {
        return SystemError("创建临时CSP提供者容器失败");
    }
    // Cleans up by hand instead of through FailAndRelease, because this failure carries a library
    // code rather than the platform's last error.
    if (CompareProviderAlgo(m_hProv, algId) != 0) {
        Destroy(m_hUserKey);
        FreeInsideProvider();
        return UserError("提供者中不支持该算法", QVERR_PARAM);
    }
    // The upper 16 bits of flags give the key length in bits: 128 bits is 128 << 16 = 0x00800000.
    // Zero there selects the provider's default length.
    if (!CryptGenKey(m_hProv, algId, flags, &m_hSessionKey)) {
        m_hSessionKey = 0;
        return FailAndRelease("产生随机对称密钥失败", true);
    }
    return 0;
}

std::int32_t CQV_Key::CreateTempSymKey(ALG_ID algId, std::uint32_t flags, const char* providerName,
                                       const char* container) {
    return CreateRandom(algId, flags, nullptr, nullptr, providerName, container, false);
}

std::int32_t CQV_Key::CreateTempSymKey(const char* oid, std::uint32_t flags, const char* providerName,
                                       const char* container) {
    ClearError();
    if (!oid || !*oid) return UserError("输入算法参数为空", QVERR_PARAM);
    // CertOIDToAlgId returns 0 for an OID it cannot map. For example, "1.2.840.113549.3.7" becomes
    // CALG_3DES and is passed to the overload that takes an algorithm.
    ALG_ID alg = CertOIDToAlgId(oid);
    if (alg == 0 || Reserved(alg)) return UserError("输入算法无效", QVERR_PARAM);
    return CreateTempSymKey(alg, flags, providerName, container);
}

std::int32_t CQV_Key::CreateSymKey(ALG_ID algId, std::uint32_t flags, PCCERT_CONTEXT cert, const char* pin,
                                   const char* providerName, const char* container) {
    return CreateRandom(algId, flags, cert, pin, providerName, container, true);
}

std::int32_t CQV_Key::CreateSymKey(const char* oid, std::uint32_t flags, PCCERT_CONTEXT cert, const char* pin,
                                   const char* providerName, const char* container) {
    ClearError();
    if (!oid || !*oid) return UserError("输入算法参数为空", QVERR_PARAM);
    ALG_ID alg = CertOIDToAlgId(oid);
    if (alg == 0 || Reserved(alg)) return UserError("输入算法无效", QVERR_PARAM);
    return CreateSymKey(alg, flags, cert, pin, providerName, container);
}

// ---- password-based session keys ----------------------------------------------------------------

std::int32_t CQV_Key::CreatePbe(Pbe kind, const unsigned char* bytes, std::uint32_t length, ALG_ID cipherAlg,
                                ALG_ID hashAlg, std::uint32_t flags, PCCERT_CONTEXT cert, const char* pin,
                                const char* providerName, const char* container) {
    ClearError();
    if (!bytes || length == 0)
        return UserError(kind == Pbe::CertHash ? "输入口令摘要数据为空" : "输入口令数据为空", QVERR_PARAM);
    if (Reserved(cipherAlg)) return UserError("输入加密算法无效", QVERR_PARAM);
    if (Reserved(hashAlg)) return UserError("输入摘要算法无效", QVERR_PARAM);
    // The arguments are checked above, so a refused call leaves the current session key usable.
    // From here on the old state is gone, even if a later step fails.
    ReleaseSessionState();
    if (kind != Pbe::Temp && cert) {
        int step = OpenCertKey(cert, pin);
        if (step == 1) return SystemError("获得证书(含私钥)提供者句柄失败");
        if (step == 2) return FailAndRelease("获得证书公钥句柄失败", false);
    } else {
        bool ok = kind == Pbe::Temp ? AcquireOpenOrCreate(providerName, container)
                                    : AcquireVerifyOrCreate(providerName, container);
        if (!ok) return SystemError("创建临时CSP提供者容器失败");
    }
    // Saved now because CompareProviderAlgo clears the recorded error. The text is copied rather
    // than kept as a pointer, and a null message becomes an empty string.
    std::int32_t pinCode = GetErrorCode();
    std::string pinText = GetErrorMessage() ? GetErrorMessage() : "";
    // The support test leaves the platform's end-of-enumeration code as the last error.
    if (CompareProviderAlgo(m_hProv, hashAlg) != 0) return FailAndRelease("提供者中不支持摘要算法", false);
    if (CompareProviderAlgo(m_hProv, cipherAlg) != 0) return FailAndRelease("提供者中不支持加密算法", false);
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(m_hProv, hashAlg, 0, 0, &hash)) return FailAndRelease("创建哈希句柄失败", false);
    // CertHash takes bytes as the finished hash value, so they must be a digest made with hashAlg,
    // for example 20 bytes for SHA-1. The other kinds feed them in as password data.
    BOOL ok = kind == Pbe::CertHash ? qvkey::SetHashBytes(hash, bytes, length)
                                    : CryptHashData(hash, bytes, length, 0);
    if (!ok) {
        qvkey::KeepLastError keep;
        CryptDestroyHash(hash);
        return FailAndRelease("设置哈希数据失败", false);
    }
    if (!CryptDeriveKey(m_hProv, cipherAlg, hash, flags, &m_hSessionKey)) {
        m_hSessionKey = 0;
        qvkey::KeepLastError keep;
        CryptDestroyHash(hash);
        return FailAndRelease("创建口令对称密钥句柄失败", true);
    }
    // The derived key does not depend on the hash object, which must be gone before the provider
    // is released.
    CryptDestroyHash(hash);
    if (kind != Pbe::CertHash) return 0;
    // The PIN step's failure, if any, is what this form reports.
    if (pinCode && m_pError)
        m_pError->SetError(static_cast<std::uint32_t>(pinCode), pinText.c_str(), static_cast<int>(VORT_ERROR_TYPE_SYSTEM));
    // A non-zero result here still comes with a derived key in m_hSessionKey; it tells the caller
    // that the PIN step failed.
    return pinCode;
}

// Maps both OIDs to algorithm identifiers and hands over to CreatePbe. The OID checks stand here
// so that a missing or unknown OID gets its own message, separately for cipher and digest.
std::int32_t CQV_Key::CreatePbeOid(Pbe kind, const unsigned char* bytes, std::uint32_t length, const char* cipherOid,
                                   const char* hashOid, std::uint32_t flags, PCCERT_CONTEXT cert, const char* pin,
                                   const char* providerName, const char* container) {
    ClearError();
    if (!bytes || length == 0)
        return UserError(kind == Pbe::CertHash ? "输入口令摘要数据为空" : "输入口令数据为空", QVERR_PARAM);
    if (!cipherOid || !*cipherOid) return UserError("输入加密算法参数为空", QVERR_PARAM);
    if (!hashOid || !*hashOid) return UserError("输入摘要算法参数为空", QVERR_PARAM);
    ALG_ID cipher = CertOIDToAlgId(cipherOid), hash = CertOIDToAlgId(hashOid);
    if (cipher == 0 || Reserved(cipher)) return UserError("输入加密算法无效", QVERR_PARAM);
    if (hash == 0 || Reserved(hash)) return UserError("输入摘要算法无效", QVERR_PARAM);
    return CreatePbe(kind, bytes, length, cipher, hash, flags, cert, pin, providerName, container);
}

std::int32_t CQV_Key::CreateTempPBESymKey(const unsigned char* password, std::uint32_t length, ALG_ID cipherAlg,
                                          ALG_ID hashAlg, std::uint32_t flags, const char* providerName,
                                          const char* container) {
    return CreatePbe(Pbe::Temp, password, length, cipherAlg, hashAlg, flags, nullptr, nullptr, providerName, container);
}
std::int32_t CQV_Key::CreateTempPBESymKey(const unsigned char* password, std::uint32_t length, const char* cipherOid,
                                          const char* hashOid, std::uint32_t flags, const char* providerName,
                                          const char* container) {
    return CreatePbeOid(Pbe::Temp, password, length, cipherOid, hashOid, flags, nullptr, nullptr, providerName, container);
}
std::int32_t CQV_Key::CreatePBESymKey(const unsigned char* password, std::uint32_t length, ALG_ID cipherAlg,
                                      ALG_ID hashAlg, std::uint32_t flags, PCCERT_CONTEXT cert, const char* pin,
                                      const char* providerName, const char* container) {
    return CreatePbe(Pbe::Cert, password, length, cipherAlg, hashAlg, flags, cert, pin, providerName, container);
}
std::int32_t CQV_Key::CreatePBESymKey(const unsigned char* password, std::uint32_t length, const char* cipherOid,
                                      const char* hashOid, std::uint32_t flags, PCCERT_CONTEXT cert, const char* pin,
                                      const char* providerName, const char* container) {
    return CreatePbeOid(Pbe::Cert, password, length, cipherOid, hashOid, flags, cert, pin, providerName, container);
}
// Takes the password's digest instead of the password, so the caller does not have to pass the
// password itself.
std::int32_t CQV_Key::CreatePBESymKey_WithHash(const unsigned char* digest, std::uint32_t length, ALG_ID cipherAlg,
                                               ALG_ID hashAlg, std::uint32_t flags, PCCERT_CONTEXT cert,
                                               const char* pin, const char* providerName, const char* container) {
    return CreatePbe(Pbe::CertHash, digest, length, cipherAlg, hashAlg, flags, cert, pin, providerName, container);
}
std::int32_t CQV_Key::CreatePBESymKey_WithHash(const unsigned char* digest, std::uint32_t length,
                                               const char* cipherOid, const char* hashOid, std::uint32_t flags,
                                               PCCERT_CONTEXT cert, const char* pin, const char* providerName,
                                               const char* container) {
    return CreatePbeOid(Pbe::CertHash, digest, length, cipherOid, hashOid, flags, cert, pin, providerName, container);
}

// ---- information ------------------------------------------------------------------------------

char* CQV_Key::GetProviderParam(HCRYPTPROV provider, std::uint32_t* outLength, std::uint32_t param) {
    FreeTemp();
    ClearError();
    if (!provider) {
        UserError("提供者句柄为空", QVERR_PARAM);
        return nullptr;
    }
    static const qvkey::ProviderParamTexts texts = {"Error reading CSP name length", "Error reading CSP name",
                                                    "Error reading CSP name length", "Error reading CSP name"};
    std::vector<unsigned char> out;
    std::uint32_t len = 0;
    const char* failText = nullptr;
    if (std::uint32_t err = qvkey::ProviderParamReport(provider, param, texts, out, len, &failText)) {
        SystemError(failText, err);
        return nullptr;
    }
    // The extra zero byte ends string parameters such as the provider name, and gives an empty
    // value a valid one-byte buffer.
    m_pbTemp = static_cast<unsigned char*>(calloc(out.size() + 1, 1));
    if (!m_pbTemp) {
        UserError("内存不足", QVERR_MEMORY);
        return nullptr;
    }
    if (!out.empty()) memcpy(m_pbTemp, out.data(), out.size());
    m_dwTempLen = static_cast<std::uint32_t>(out.size());
    if (outLength) *outLength = len;
    return reinterpret_cast<char*>(m_pbTemp);
}

char* CQV_Key::GetProviderParamFromCert(PCCERT_CONTEXT cert, std::uint32_t* outLength, std::uint32_t param) {
    FreeTemp();
    ClearError();
    if (!cert) {
        UserError("输入证书对象为空", QVERR_PARAM);
        return nullptr;
    }
    // Works with local handles, so the object's own provider and its ownership flag stay
    // unchanged.
    HCRYPTPROV prov;
    DWORD spec;
    BOOL mustFree;
    if (!AcquireCertProvider(cert, prov, spec, mustFree)) {
        SystemError("获得证书提供者失败");
        return nullptr;
    }
    if (!prov) {
        UserError("证书不包含私钥", QVERR_NOT_INITIALIZED);
        return nullptr;
    }
    char* result = GetProviderParam(prov, outLength, param);
    // The result was already copied into this object's buffer, so the certificate's provider can
    // be released before returning.
    if (mustFree) {
        qvkey::KeepLastError keep;
        CryptReleaseContext(prov, 0);
    }
    return result;
}

void CQV_Key::FreeKeyParam() { memset(&m_KeyParam, 0, sizeof m_KeyParam); }

// Fills m_KeyParam from the key and returns 1, or 0 when the key is null or the provider name
// cannot be read. The name comes from m_hProv, so a provider must be set even though the key is
// passed in.
int CQV_Key::GetKeyParamInfo(HCRYPTKEY key) {
    FreeKeyParam();
    ClearError();
    if (!key) return UserError("输入密钥句柄为空", QVERR_PARAM), 0;
    char* name = GetProviderParam(m_hProv, nullptr, PP_NAME);
    if (!name || !*name) return 0;
    // Copied at once, because the buffer behind name is freed by the next GetProviderParam call.
    m_strProviderName = name;
    std::uint32_t v;
    // A parameter that cannot be read keeps the 0 from FreeKeyParam and does not make the method
    // fail, so 0 may also mean not available.
    if (GetKP_ALGID(key, &v, nullptr)) m_KeyParam.algId = v;
    if (GetKP_BLOCKLEN(key, &v, nullptr)) m_KeyParam.blockLen = v;
    if (GetKP_KEYLEN(key, &v, nullptr)) m_KeyParam.keyLen = v;
    if (GetKP_PADDING(key, &v, nullptr)) m_KeyParam.padding = v;
    if (GetKP_MODE(key, &v, nullptr)) m_KeyParam.mode = v;
    if (GetKP_MODE_BITS(key, &v, nullptr)) m_KeyParam.modeBits = v;
    // Salt and IV: a size query, then the bytes when there are any and they fit the record.
    std::uint32_t n = 0;
    // The order of the tests matters: the size must be known, non-zero and within the array before
    // the bytes are fetched. For the IV below, 8 bytes set ivLen to 8, while one larger than the
    // array is skipped and leaves ivLen at 0.
    if (GetKP_SALT(key, nullptr, &n) && n && n <= sizeof m_KeyParam.salt && GetKP_SALT(key, m_KeyParam.salt, &n))
        m_KeyParam.saltLen = n;
    n = 0;
    if (GetKP_IV(key, nullptr, &n) && n && n <= sizeof m_KeyParam.iv && GetKP_IV(key, m_KeyParam.iv, &n))
        m_KeyParam.ivLen = n;
    return 1;
}
