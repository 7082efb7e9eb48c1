// stdKey: key handles of one provider session. A failed platform call's code is read right
// after the call, before the clean-up that follows it.
#include "cryptoClass/stdKey.h"

#include "cryptoClass/QV_ASN1.h"
#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/QV_KeyCommon.h"
#include "cryptoClass/stdProvider.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Takes the handle by reference and sets it to 0, so a second call on the same member does
// nothing.
void Destroy(HCRYPTKEY& key) {
    if (key) CryptDestroyKey(key);
    key = 0;
}

// Keys with these two algorithm numbers are switched to ECB right after they are made, by
// CreateKey and by Derive when setEcb is true.
bool IsVendorEcb(ALG_ID alg) { return alg == 0x6651 || alg == 0x6653; }

const char kNoProvider[] = "输入提供者句柄为空!";
const char kBadKeyHandle[] = "输入的密钥句柄无效!";

}  // namespace

// Zero marks a handle or the buffer as absent, which the release methods test for. FreeKeyParam
// clears m_KeyParam, which the initializer list leaves out.
stdKey::stdKey()
    : m_bOwner(0), m_hProv(0), m_hSignKey(0), m_hExchKey(0), m_hSessionKey(0), m_hTempProv(0), m_hTempPubKey(0),
      m_pbExport(nullptr), m_dwExportLen(0), m_dwErrorCode(0) {
    FreeKeyParam();
}

stdKey::stdKey(const stdKey& other) : stdKey() { *this = other; }

// Copies the parameters, the error state and the exported blob, but no handle: each object
// destroys its own handles, so a shared one would be destroyed twice. The target keeps the keys
// and provider it already had. If the allocation fails, it ends up with no blob and length 0.
stdKey& stdKey::operator=(const stdKey& other) {
    if (this == &other) return *this;
    FreeTemp();
    m_KeyParam = other.m_KeyParam;
    m_dwErrorCode = other.m_dwErrorCode;
    m_strErrorMsg = other.m_strErrorMsg;
    if (other.m_pbExport) {
        m_pbExport = static_cast<unsigned char*>(calloc(other.m_dwExportLen + 1, 1));
        if (m_pbExport) {
            memcpy(m_pbExport, other.m_pbExport, other.m_dwExportLen);
            m_dwExportLen = other.m_dwExportLen;
        }
    }
    return *this;
}

// Keys are destroyed before the providers are released, and m_hProv is released only when this
// object owns it.
stdKey::~stdKey() {
    FreeTemp();
    Destroy(m_hSessionKey);
    Destroy(m_hExchKey);
    Destroy(m_hSignKey);
    FreeTempKey();
    FreeInsideProvider();
}

// Ends the life of the pointer that ExportKey returned. m_dwExportLen must still match the buffer
// here, because it sets how many bytes are overwritten.
void stdKey::FreeTemp() {
    if (m_pbExport) memset(m_pbExport, 0, m_dwExportLen);
    free(m_pbExport);
    m_pbExport = nullptr;
    m_dwExportLen = 0;
}

void stdKey::FreeKeyParam() { memset(&m_KeyParam, 0, sizeof m_KeyParam); }

// Returns 1 also when there is nothing to release: no provider, or a borrowed one, which then
// stays in m_hProv. After a failed release, handle and ownership stay as they were and the result
// is 0.
int stdKey::FreeInsideProvider() {
    if (!m_hProv || !m_bOwner) return 1;
    if (!CryptReleaseContext(m_hProv, 0)) return 0;
    m_hProv = 0;
    m_bOwner = 0;
    return 1;
}

// Destroys just the handle passed in and does not touch the members. A handle received through an
// outKey argument is still held by a member that destroys it later, so do not pass it here. A null
// handle counts as success.
int stdKey::FreeKey(HCRYPTKEY key) { return key ? CryptDestroyKey(key) : 1; }

// The key goes before its provider. If the key cannot be destroyed, both are kept and 0 is
// returned.
int stdKey::FreeTempKey() {
    if (m_hTempPubKey) {
        if (!CryptDestroyKey(m_hTempPubKey)) return 0;
        m_hTempPubKey = 0;
    }
    if (m_hTempProv) CryptReleaseContext(m_hTempProv, 0);
    m_hTempProv = 0;
    return 1;
}

std::string stdKey::ChangeHex(unsigned char* data, std::uint32_t length, int spaced) {
    return qvkey::ChangeHex(data, length, spaced);
}

void stdKey::Clear() {
    m_dwErrorCode = 0;
    m_strErrorMsg.clear();
}

// Serves two result styles. Methods returning std::int32_t pass the code on, with 0 as success;
// the parameter methods returning int use "return Fail(...), 0", which records the code but
// returns 0 for failure, with 1 as success.
std::int32_t stdKey::Fail(std::uint32_t code, const char* text) {
    m_dwErrorCode = code;
    m_strErrorMsg = text;
    return static_cast<std::int32_t>(code);
}

// Usable only while no other platform call has run since the failure. Methods that must clean up
// first save the code in a local and give it to Fail.
std::int32_t stdKey::SystemFail(const char* text) { return Fail(GetLastError(), text); }

std::uint32_t stdKey::GetErrorCode() { return m_dwErrorCode; }
std::string stdKey::GetErrorMsg() { return m_strErrorMsg; }

// The provider is borrowed: the object does not release it, so the caller must keep it valid while
// it is used here and release it afterwards.
int stdKey::SetProviderPtr(HCRYPTPROV provider) {
    Clear();
    if (!provider) return Fail(QVERR_PARAM, "输入提供者句柄参数为空!"), 0;
    UseProvider(provider);
    return 1;
}

// ---- providers ----------------------------------------------------------------------------------

void stdKey::UseProvider(HCRYPTPROV provider) {
    // The Ex methods open m_hProv themselves and pass it on as an argument that arrives here.
    // Without this test the handle would be released just before it is used.
    if (provider == m_hProv) return;  // already the object's own: it keeps its ownership
    FreeInsideProvider();
    m_hProv = provider;
    m_bOwner = 0;
}

// Opens the provider that holds the certificate's private key, so it fails for a certificate
// without one.
bool stdKey::UseCertProvider(PCCERT_CONTEXT cert) {
    FreeInsideProvider();
    m_hProv = 0;
    DWORD spec = 0;
    BOOL mustFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &m_hProv, &spec, &mustFree) || !m_hProv) {
        m_hProv = 0;
        SystemFail("CryptAcquireCertificatePrivateKey() -> 获得证书提供者句柄失败!");
        return false;
    }
    // The platform tells through mustFree who releases the handle. When it is false, the handle
    // must not be released here, so it is treated as borrowed.
    m_bOwner = mustFree ? 1 : 0;
    return true;
}

// CreateSymKeyEx passes flags 0, which opens the user's default key container and fails if there
// is none; the derivation methods pass CRYPT_VERIFYCONTEXT, which needs no stored container.
bool stdKey::UseDefaultProvider(DWORD flags) {
    FreeInsideProvider();
    m_hProv = 0;
    if (!CryptAcquireContextA(&m_hProv, nullptr, nullptr, PROV_RSA_FULL, flags)) {
        m_hProv = 0;
        SystemFail("CryptAcquireContext() -> 获得缺省提供者句柄失败!");
        return false;
    }
    m_bOwner = 1;
    return true;
}

// ---- key pairs and session keys ------------------------------------------------------------

std::int32_t stdKey::CreateKey(HCRYPTPROV provider, ALG_ID algId, HCRYPTKEY* outKey, std::uint32_t flags) {
    Clear();
    if (!provider) {
        if (outKey) *outKey = 0;
        return Fail(QVERR_PARAM, kNoProvider);
    }
    // The algorithm picks the member that will own the key: AT_KEYEXCHANGE and CALG_RSA_KEYX go to
    // m_hExchKey, AT_SIGNATURE and CALG_RSA_SIGN to m_hSignKey, any other number to m_hSessionKey.
    // outKey receives the same handle, which is valid until that member gets another key or the
    // object ends.
    HCRYPTKEY* slot;
    const char* text;
    if (algId == AT_KEYEXCHANGE || algId == CALG_RSA_KEYX) {
        slot = &m_hExchKey;
        text = "CryptGenKey() -> 创建加密密钥句柄失败!";
    } else if (algId == AT_SIGNATURE || algId == CALG_RSA_SIGN) {
        slot = &m_hSignKey;
        text = "CryptGenKey() -> 创建签名密钥句柄失败!";
    } else {
        slot = &m_hSessionKey;
        text = "CryptGenKey() -> 创建对称密钥句柄失败!";
    }
    // The earlier key in this member is given up even if the new one cannot be made.
    Destroy(*slot);
    if (!CryptGenKey(provider, algId, flags, slot)) {
        *slot = 0;
        if (outKey) *outKey = 0;
        return SystemFail(text);
    }
    if (outKey) *outKey = *slot;
    if (slot == &m_hSessionKey && IsVendorEcb(algId)) {
        SetKP_MODE(*slot, CRYPT_MODE_ECB);
        return 0;
    }
    return 0;
}

// An OID the platform does not know gives algorithm 0 and is refused in the same way as a null
// one.
std::int32_t stdKey::CreateKey(HCRYPTPROV provider, const char* oid, HCRYPTKEY* outKey, std::uint32_t flags) {
    Clear();
    ALG_ID alg = oid ? CertOIDToAlgId(oid) : 0;
    if (alg == 0) {
        if (outKey) *outKey = 0;
        return Fail(QVERR_PARAM, "输入算法无效!");
    }
    return CreateKey(provider, alg, outKey, flags);
}

// Makes the key in a provider that the object opens itself: the certificate's, or the default one
// when cert is null. The old session key is destroyed first, before the provider it may belong to
// is released.
std::int32_t stdKey::CreateSymKeyEx(HCRYPTKEY* outKey, ALG_ID algId, std::uint32_t flags, PCCERT_CONTEXT cert) {
    Clear();
    Destroy(m_hSessionKey);
    bool ok = cert ? UseCertProvider(cert) : UseDefaultProvider(0);
    if (!ok) return static_cast<std::int32_t>(m_dwErrorCode);
    return CreateKey(m_hProv, algId, outKey, flags);
}

// The OID is resolved before anything is changed, so a bad one leaves the current key and provider
// in place.
std::int32_t stdKey::CreateSymKeyEx(HCRYPTKEY* outKey, const char* oid, std::uint32_t flags, PCCERT_CONTEXT cert) {
    Clear();
    ALG_ID alg = oid ? CertOIDToAlgId(oid) : 0;
    if (alg == 0) return Fail(QVERR_PARAM, "输入算法无效!");
    return CreateSymKeyEx(outKey, alg, flags, cert);
}

// Common path of the password and hash methods: choose the provider, load the bytes into a hash
// object, and let CryptDeriveKey make m_hSessionKey from it. With isHash the bytes are set as the
// finished hash value, otherwise they are hashed. The same bytes, algorithms and provider give the
// same key again. dataText is the error text for the loading step.
std::int32_t stdKey::Derive(const unsigned char* bytes, std::uint32_t length, bool isHash, ALG_ID hashAlg,
                            ALG_ID cipherAlg, HCRYPTPROV provider, const char* dataText, bool setEcb) {
    Destroy(m_hSessionKey);
    if (provider) UseProvider(provider);
    else if (!UseDefaultProvider(CRYPT_VERIFYCONTEXT)) return static_cast<std::int32_t>(m_dwErrorCode);
    HCRYPTHASH hash = 0;
    const char* failText = nullptr;
    // Each step runs only if the one before it succeeded, so failText names the first failure and
    // stays null when all three work. CRYPT_EXPORTABLE allows ExportKey to take the derived key
    // out later.
    if (!CryptCreateHash(m_hProv, hashAlg, 0, 0, &hash)) {
        hash = 0;
        failText = "CryptCreateHash() -> 创建摘要句柄失败!";
    } else if (!(isHash ? qvkey::SetHashBytes(hash, bytes, length) : CryptHashData(hash, bytes, length, 0))) {
        failText = dataText;
    } else if (!CryptDeriveKey(m_hProv, cipherAlg, hash, CRYPT_EXPORTABLE, &m_hSessionKey)) {
        m_hSessionKey = 0;
        failText = "CryptDeriveKey() -> 产生口令对称密钥失败!";
    }
    if (failText) {
        std::uint32_t code = GetLastError();
        if (hash) CryptDestroyHash(hash);
        // Only an owned provider is released here, such as one just opened by an Ex method. A
        // provider that the caller passed in survives the failure.
        FreeInsideProvider();
        return Fail(code, failText);
    }
    // The derived key no longer needs the hash object, so it goes on success as well.
    CryptDestroyHash(hash);
    if (setEcb && IsVendorEcb(cipherAlg)) SetKP_MODE(m_hSessionKey, CRYPT_MODE_ECB);
    Clear();
    return 0;
}

// The length may be 0 to 128; 129 is refused before the password is read. With provider 0, Derive
// opens the default provider.
std::int32_t stdKey::CreatePBEKey(pbe_params* params, int hashAlg, int cipherAlg, HCRYPTPROV provider) {
    Clear();
    // Only `length` bytes of the 128-byte field are the password: a longer length is refused.
    if (!params || params->length > sizeof params->password) return Fail(QVERR_PARAM, "输入口令参数无效!");
    return Derive(params->password, params->length, false, static_cast<ALG_ID>(hashAlg), static_cast<ALG_ID>(cipherAlg),
                  provider, "CryptHashData() -> 设置口令密钥参数失败!", true);
}

// Resolves both OIDs, then leaves the work to the overload with numbers. The session key is
// destroyed first, so here a bad OID also ends the old key, unlike in CreateSymKeyEx.
std::int32_t stdKey::CreatePBEKey(pbe_params* params, const char* hashOid, const char* cipherOid, HCRYPTPROV provider) {
    Clear();
    Destroy(m_hSessionKey);
    // When CreatePBEKeyEx calls this, provider is m_hProv itself and is still needed below. Any
    // other value means the object's own provider is finished with.
    if (provider != m_hProv) FreeInsideProvider();
    ALG_ID hash = hashOid ? CertOIDToAlgId(hashOid) : 0;
    if (hash == 0) return Fail(QVERR_PARAM, "输入哈希算法无效!");
    ALG_ID cipher = cipherOid ? CertOIDToAlgId(cipherOid) : 0;
    if (cipher == 0) return Fail(QVERR_PARAM, "输入加密算法无效!");
    return CreatePBEKey(params, static_cast<int>(hash), static_cast<int>(cipher), provider);
}

// Opens the provider, then passes m_hProv on; UseProvider recognises it, so the object stays its
// owner. The password parameters are checked only in the next step, so a refused set still leaves
// the new provider in the object.
std::int32_t stdKey::CreatePBEKeyEx(pbe_params* params, int hashAlg, int cipherAlg, PCCERT_CONTEXT cert) {
    Clear();
    bool ok = cert ? UseCertProvider(cert) : UseDefaultProvider(CRYPT_VERIFYCONTEXT);
    if (!ok) return static_cast<std::int32_t>(m_dwErrorCode);
    return CreatePBEKey(params, hashAlg, cipherAlg, m_hProv);
}

// Takes the same route through the OID overload, which keeps the provider because it already
// equals m_hProv.
std::int32_t stdKey::CreatePBEKeyEx(pbe_params* params, const char* hashOid, const char* cipherOid,
                                    PCCERT_CONTEXT cert) {
    Clear();
    bool ok = cert ? UseCertProvider(cert) : UseDefaultProvider(CRYPT_VERIFYCONTEXT);
    if (!ok) return static_cast<std::int32_t>(m_dwErrorCode);
    return CreatePBEKey(params, hashOid, cipherOid, m_hProv);
}

// The bytes are a hash the caller has already made, so their number must fit hashAlg: 20 for
// SHA-1, for example. They are not hashed again.
std::int32_t stdKey::CreatePBEKey_Hash(unsigned char* hash, std::uint32_t length, int hashAlg, int cipherAlg,
                                       HCRYPTPROV provider) {
    Clear();
    return Derive(hash, length, true, static_cast<ALG_ID>(hashAlg), static_cast<ALG_ID>(cipherAlg), provider,
                  "CryptHashData() -> 设置口令摘要参数失败!", true);
}

// Treats the old key, the provider and the OIDs in the same order as the OID overload of
// CreatePBEKey.
std::int32_t stdKey::CreatePBEKey_Hash(unsigned char* hash, std::uint32_t length, const char* hashOid,
                                       const char* cipherOid, HCRYPTPROV provider) {
    Clear();
    Destroy(m_hSessionKey);
    if (provider != m_hProv) FreeInsideProvider();
    ALG_ID h = hashOid ? CertOIDToAlgId(hashOid) : 0;
    if (h == 0) return Fail(QVERR_PARAM, "输入哈希算法无效!");
    ALG_ID c = cipherOid ? CertOIDToAlgId(cipherOid) : 0;
    if (c == 0) return Fail(QVERR_PARAM, "输入加密算法无效!");
    return CreatePBEKey_Hash(hash, length, static_cast<int>(h), static_cast<int>(c), provider);
}

// Without a certificate the default provider is opened with no key container, which is enough
// because the key comes from the given hash.
std::int32_t stdKey::CreatePBEKeyEx_Hash(unsigned char* hash, std::uint32_t length, int hashAlg, int cipherAlg,
                                         PCCERT_CONTEXT cert) {
    Clear();
    bool ok = cert ? UseCertProvider(cert) : UseDefaultProvider(CRYPT_VERIFYCONTEXT);
    if (!ok) return static_cast<std::int32_t>(m_dwErrorCode);
    return CreatePBEKey_Hash(hash, length, hashAlg, cipherAlg, m_hProv);
}

std::int32_t stdKey::CreatePBEKeyEx_Hash(unsigned char* hash, std::uint32_t length, const char* hashOid,
                                         const char* cipherOid, PCCERT_CONTEXT cert) {
    Clear();
    bool ok = cert ? UseCertProvider(cert) : UseDefaultProvider(CRYPT_VERIFYCONTEXT);
    if (!ok) return static_cast<std::int32_t>(m_dwErrorCode);
    return CreatePBEKey_Hash(hash, length, hashOid, cipherOid, m_hProv);
}

// Derives a key for cipher number 0x6651 but passes setEcb as false, so it keeps the mode the
// provider gave it; CreatePBEKey_Hash with the same number would switch it to ECB. A provider is
// required, and none is opened in its place.
std::int32_t stdKey::CreateSsf33Key(HCRYPTPROV provider, unsigned char* hash, std::uint32_t length, int hashAlg) {
    Clear();
    if (!provider) return Fail(QVERR_PARAM, kNoProvider);
    return Derive(hash, length, true, static_cast<ALG_ID>(hashAlg), 0x6651, provider,
                  "CryptSetHashParam() -> 设置摘要参数失败!", false);
}

// Differs from CreateSsf33Key only in the cipher number, which is not one of those IsVendorEcb
// knows.
std::int32_t stdKey::CreateSsf33KeyDM(HCRYPTPROV provider, unsigned char* hash, std::uint32_t length, int hashAlg) {
    Clear();
    if (!provider) return Fail(QVERR_PARAM, kNoProvider);
    return Derive(hash, length, true, static_cast<ALG_ID>(hashAlg), 0x6621, provider,
                  "CryptSetHashParam() -> 设置摘要参数失败!", false);
}

// ---- certificate keys ---------------------------------------------------------------------------

std::int32_t stdKey::CreatePublicKeyHandleFromCert(HCRYPTKEY* outKey, HCRYPTPROV* outProvider, PCCERT_CONTEXT cert) {
    Clear();
    if (!cert) return Fail(QVERR_PARAM, "输入证书对象为空!");
    const CRYPT_BIT_BLOB& bits = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    if (!bits.pbData || bits.cbData == 0) return Fail(QVERR_PARAM, "获得证书公钥信息失败!");
    // Works on the temporary provider and key, so m_hProv and the three key members do not change.
    // Both handles given out stay owned by the object and end with the next call, FreeTempKey or
    // the destructor.
    FreeTempKey();
    // A null name asks the platform for the user's default container.
    const char* container = m_strTempContainer.empty() ? nullptr : m_strTempContainer.c_str();
    if (!CryptAcquireContextA(&m_hTempProv, container, nullptr, PROV_RSA_FULL, 0)) {
        m_hTempProv = 0;
        // Only a missing container leads to the second attempt, which creates it. No platform call
        // has run since the failure, so SystemFail still reads the same code.
        if (GetLastError() != static_cast<DWORD>(NTE_BAD_KEYSET))
            return SystemFail("CryptAcquireContext() -> 获得临时CSP提供者句柄失败!");
        if (!CryptAcquireContextA(&m_hTempProv, container, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
            m_hTempProv = 0;
            return SystemFail("CryptAcquireContext(CRYPT_NEWKEYSET) -> 创建临时CSP提供者句柄失败!");
        }
    }
    // Turns the key bits of the certificate into the blob layout that CryptImportKey takes. A
    // decoding error is passed on with the decoder's own code.
    stdPublicKey decoder;
    if (std::int32_t err = decoder.Decode(bits.pbData, bits.cbData))
        return Fail(static_cast<std::uint32_t>(err), "公钥解码失败!");
    if (!CryptImportKey(m_hTempProv, reinterpret_cast<const BYTE*>(decoder.GetPublicKeyStru()),
                        sizeof(_PublicKeyBlobStruc), 0, 0, &m_hTempPubKey)) {
        m_hTempPubKey = 0;
        return SystemFail("CryptImportKey() -> 导入临时密钥失败!");
    }
    if (outKey) *outKey = m_hTempPubKey;
    if (outProvider) *outProvider = m_hTempProv;
    return 0;
}

// The key handle keeps its provider alive on its own: the provider object found here may be
// released when it goes out of scope.
std::int32_t stdKey::GetCertKey(PCCERT_CONTEXT cert, HCRYPTKEY* outKey) {
    Clear();
    stdProvider provider;
    HCRYPTPROV prov = 0;
    std::uint32_t spec = 0;
    // Yields both the provider and, in spec, which of its key pairs belongs to the certificate.
    if (provider.GetProviderHandleFromCert(&prov, &spec, cert) != 0) {
        if (outKey) *outKey = 0;
        return Fail(provider.GetErrorCode(), "GetProviderHandleFromCert() -> 获得证书提供者句柄失败!");
    }
    // Any spec other than AT_SIGNATURE uses the exchange member, whose previous key is then
    // destroyed.
    HCRYPTKEY* slot = spec == AT_SIGNATURE ? &m_hSignKey : &m_hExchKey;
    Destroy(*slot);
    if (!CryptGetUserKey(prov, spec, slot)) {
        *slot = 0;
        if (outKey) *outKey = 0;
        return SystemFail(spec == AT_SIGNATURE ? "CryptGetUserKey() -> 获得用户签名密钥句柄失败!"
                                               : "CryptGetUserKey() -> 获得用户加密密钥句柄失败!");
    }
    if (outKey) *outKey = *slot;
    return 0;
}

// Fetches a key pair that the provider's container already holds and creates none. The provider
// stays the caller's and is not stored. When the fetch fails, both the member and outKey are 0.
std::int32_t stdKey::GetUserKey(HCRYPTPROV provider, std::uint32_t keySpec, HCRYPTKEY* outKey) {
    Clear();
    if (!provider) {
        if (outKey) *outKey = 0;
        return Fail(QVERR_PARAM, kNoProvider);
    }
    HCRYPTKEY* slot = keySpec == AT_SIGNATURE ? &m_hSignKey : &m_hExchKey;
    Destroy(*slot);
    if (!CryptGetUserKey(provider, keySpec, slot)) {
        *slot = 0;
        if (outKey) *outKey = 0;
        return SystemFail(keySpec == AT_SIGNATURE ? "CryptGetUserKey() -> 获得用户签名密钥句柄失败!"
                                                  : "CryptGetUserKey() -> 获得用户加密密钥句柄失败!");
    }
    if (outKey) *outKey = *slot;
    return 0;
}

// ---- blobs ----------------------------------------------------------------------------------

char* stdKey::ExportKey(HCRYPTKEY key, HCRYPTKEY exportKey, std::uint32_t blobType, std::uint32_t* outLength) {
    Clear();
    FreeTemp();
    // On failure outLength receives the error code and not 0, so callers must test the returned
    // pointer before they use the length.
    auto fail = [&](std::uint32_t code, const char* text) {
        Fail(code, text);
        if (outLength) *outLength = code;
        return nullptr;
    };
    if (!key) return fail(QVERR_PARAM, "输入密钥句柄为空!");
    DWORD len = 0;
    // A null buffer asks only for the length. The second call reports the bytes actually written,
    // and that number is the one stored and returned.
    if (!CryptExportKey(key, exportKey, blobType, 0, nullptr, &len))
        return fail(GetLastError(), "CryptExportKey() -> 导出密钥长度失败!");
    // The extra byte stays zero behind the blob. The buffer belongs to the object, so the returned
    // pointer ends with the next export, FreeTemp, an assignment to the object or its destruction.
    m_pbExport = static_cast<unsigned char*>(calloc(len + 1, 1));
    if (!m_pbExport) return fail(QVERR_MEMORY, "分配内存失败!");
    if (!CryptExportKey(key, exportKey, blobType, 0, m_pbExport, &len)) {
        std::uint32_t code = GetLastError();
        FreeTemp();
        return fail(code, "CryptExportKey() -> 导出密钥失败!");
    }
    m_dwExportLen = len;
    if (outLength) *outLength = len;
    return reinterpret_cast<char*>(m_pbExport);
}

// With a null output, length receives the size of the whole information structure, and the
// capacity check uses that size too; after a copy it holds only the key bytes. For a 2048-bit RSA
// key with exponent 65537 these are 270 bytes, yet a buffer of exactly 270 is refused because the
// structure is larger.
std::int32_t stdKey::ExportPublicKey(HCRYPTPROV provider, std::uint32_t keySpec, unsigned char* output,
                                     std::uint32_t* length, std::uint32_t* outUnusedBits) {
    Clear();
    const DWORD enc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(provider, keySpec, enc, nullptr, &size))
        return SystemFail("CryptExportPublicKeyInfo() -> 获得公钥信息数据长度错误!");
    std::vector<unsigned char> buf(size, 0);
    // The pointers inside the structure lead into buf itself, so buf must live until the key bytes
    // have been copied.
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
    if (!CryptExportPublicKeyInfo(provider, keySpec, enc, info, &size))
        return SystemFail("CryptExportPublicKeyInfo() -> 获得公钥信息数据错误!");
    if (!length) return Fail(QVERR_PARAM, "输入参数为空!");
    if (!output) {
        *length = size;
        return 0;
    }
    if (*length < size) return Fail(QVERR_DATA_INVALID, "输出数据空间不足!");
    memcpy(output, info->PublicKey.pbData, info->PublicKey.cbData);
    *length = info->PublicKey.cbData;
    if (outUnusedBits) *outUnusedBits = info->PublicKey.cUnusedBits;
    return 0;
}

// The arguments are checked before the old session key is destroyed, so a refused call leaves it
// usable, while a failed import leaves none. outKey is written only on success.
std::int32_t stdKey::ImportSessionKey(HCRYPTPROV provider, HCRYPTKEY importKey, unsigned char* blob,
                                      std::uint32_t blobLength, HCRYPTKEY* outKey, std::uint32_t flags) {
    Clear();
    if (!provider) return Fail(QVERR_PARAM, kNoProvider);
    if (!blob || blobLength == 0) return Fail(QVERR_PARAM, "输入导入密钥数据为空!");
    Destroy(m_hSessionKey);
    if (!CryptImportKey(provider, blob, blobLength, importKey, flags, &m_hSessionKey)) {
        m_hSessionKey = 0;
        return SystemFail("CryptImportKey() -> 导入密钥失败!");
    }
    if (outKey) *outKey = m_hSessionKey;
    return 0;
}

// The key goes to m_hSignKey whatever algorithm the blob names. The overload that reads DER data
// ends here as well, once it has built the blob.
std::int32_t stdKey::ImportPrivateKey(HCRYPTPROV provider, _PrivateKeyBlobStruc& blob, HCRYPTKEY* outKey,
                                      std::uint32_t flags) {
    Clear();
    if (!provider) return Fail(QVERR_PARAM, kNoProvider);
    Destroy(m_hSignKey);
    if (!CryptImportKey(provider, reinterpret_cast<const BYTE*>(&blob), sizeof blob, 0, flags, &m_hSignKey)) {
        m_hSignKey = 0;
        return SystemFail("CryptImportKey() -> 导入签名密钥数据错误!");
    }
    if (outKey) *outKey = m_hSignKey;
    return 0;
}

// Shares m_hExchKey with CreateKey, GetUserKey and GetCertKey, so importing a public key ends an
// exchange key held from one of those.
std::int32_t stdKey::ImportPublicKey(HCRYPTPROV provider, _PublicKeyBlobStruc& blob, HCRYPTKEY* outKey,
                                     std::uint32_t flags) {
    Clear();
    if (!provider) return Fail(QVERR_PARAM, kNoProvider);
    Destroy(m_hExchKey);
    if (!CryptImportKey(provider, reinterpret_cast<const BYTE*>(&blob), sizeof blob, 0, flags, &m_hExchKey)) {
        m_hExchKey = 0;
        return SystemFail("CryptImportKey() -> 导入公钥数据错误!");
    }
    if (outKey) *outKey = m_hExchKey;
    return 0;
}

// RSAPrivateKey ::= SEQUENCE { version, modulus, publicExponent, privateExponent, prime1, prime2,
// exponent1, exponent2, coefficient }: every number goes into its blob field reversed, after one
// leading zero byte is dropped; the public exponent is read (up to 32 bits).
std::int32_t stdKey::ImportPrivateKey(HCRYPTPROV provider, unsigned char* der, std::uint32_t length, HCRYPTKEY* outKey,
                                      std::uint32_t flags, ALG_ID keyAlg) {
    Clear();
    if (!provider) return Fail(QVERR_PARAM, kNoProvider);
    if (!der || length == 0) return Fail(QVERR_PARAM, "输入私钥数据为空!");
    // From here on the earlier signature key is gone, even if the data turns out to be invalid.
    Destroy(m_hSignKey);
    CQV_ASN1Decode asn;
    if (!asn.Check(der, length)) return Fail(QVERR_DATA_INVALID, "检查密钥数据错误!");
    unsigned char* p = der;
    std::uint32_t left = length;
    // Steps over the outer header alone, so that p stands on the first number inside the sequence.
    auto skipHeader = [&]() {
        std::uint32_t h = asn.getHeadLength(p, left);
        if (h == 0 || h > left) return false;
        p += h;
        left -= h;
        return true;
    };
    // Reads the INTEGER (tag 0x02) at p and moves p behind it. total counts header and content, so
    // the content lies between head and total. DER puts a zero byte before a number whose top bit
    // is set: a 2048-bit modulus arrives as 257 bytes and is kept as 256.
    auto element = [&](std::vector<unsigned char>& content) {
        if (left < 2 || p[0] != 0x02) return false;
        std::uint32_t total = asn.getLength(p, left), head = asn.getHeadLength(p, left);
        if (total == 0 || total > left || head == 0 || head > total) return false;
        content.assign(p + head, p + total);
        if (!content.empty() && content[0] == 0) content.erase(content.begin());
        p += total;
        left -= total;
        return true;
    };
    std::vector<unsigned char> version, n, e, d, p1, p2, e1, e2, c;
    // Each call starts where the previous one stopped, so the order must be that of the format,
    // and && ends at the first unreadable number. The version is read only to get past it; its
    // value is not checked.
    bool ok = skipHeader() && element(version) && element(n) && element(e) && element(d) && element(p1) &&
              element(p2) && element(e1) && element(e2) && element(c);
    const char* invalid = "导入密钥数据无效!";
    // The modulus fixes the bit length; the other numbers may be shorter than their fields (a
    // prime or exponent with leading zero bits) and are zero-extended like the coefficient.
    if (!ok || n.size() != 256 || d.size() > 256 || p1.size() > 128 || p2.size() > 128 || e1.size() > 128 ||
        e2.size() > 128 || c.size() > 128 || e.empty() || e.size() > 4)
        return Fail(QVERR_DATA_INVALID, invalid);
    std::uint32_t exponent = 0;
    // The highest byte comes first: 01 00 01 gives 1, then 256, then 65537. The limit of 4 bytes
    // checked above keeps the value within 32 bits.
    for (unsigned char b : e) exponent = (exponent << 8) | b;
    if (exponent == 0) return Fail(QVERR_DATA_INVALID, invalid);
    _PrivateKeyBlobStruc blob;
    memset(&blob, 0, sizeof blob);
    blob.bType = PRIVATEKEYBLOB;
    blob.bVersion = CUR_BLOB_VERSION;
    blob.aiKeyAlg = keyAlg;
    blob.magic = RSA2_MAGIC;
    // Matches the modulus of exactly 256 bytes demanded above (256 * 8 = 2048); another key size
    // would need a different check and blob layout.
    blob.bitlen = 2048;
    blob.pubexp = exponent;
    auto put = [](unsigned char* field, const std::vector<unsigned char>& v) {
        // DER has the highest byte first, the blob the lowest. For a prime of 127 bytes, field[0]
        // gets v[126] and field[127] keeps the zero from memset. The loop has no bound of its own
        // and depends on the size checks above.
        for (size_t i = 0; i < v.size(); ++i) field[i] = v[v.size() - 1 - i];  // zero-extended above
    };
    put(blob.modulus, n);
    put(blob.prime1, p1);
    put(blob.prime2, p2);
    put(blob.exponent1, e1);
    put(blob.exponent2, e2);
    put(blob.coefficient, c);
    put(blob.privateExponent, d);
    std::int32_t result = ImportPrivateKey(provider, blob, outKey, flags);
    memset(&blob, 0, sizeof blob);
    for (auto* v : {&d, &p1, &p2, &e1, &e2, &c}) std::fill(v->begin(), v->end(), 0);
    return result;
}

// Makes a throwaway key to learn the provider's default length in bits. The return value is either
// that length or an error code, so check GetErrorCode to tell them apart.
std::int32_t stdKey::GetKeyLength(const char* oid, const char* providerName, std::uint32_t providerType) {
    Clear();
    ALG_ID alg = oid ? CertOIDToAlgId(oid) : 0;
    if (alg == 0) return Fail(QVERR_PARAM, "输入算法参数错误!");
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, providerName, providerType, CRYPT_VERIFYCONTEXT))
        return SystemFail("CryptAcquireContext() -> 获得指定提供者句柄失败!");
    HCRYPTKEY key = 0;
    if (!CryptGenKey(prov, alg, 0, &key)) {
        std::uint32_t code = GetLastError();
        CryptReleaseContext(prov, 0);
        return Fail(code, "CryptGenKey() -> 获得密钥句柄失败!");
    }
    DWORD bits = 0, n = sizeof bits;
    BOOL ok = CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &n, 0);
    // Taken before the two releases, which may change the last error; it is used only if the query
    // failed.
    std::uint32_t code = GetLastError();
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    if (!ok) return Fail(code, "CryptGetKeyParam(KP_KEYLEN) -> 获得密钥长度参数失败!");
    return static_cast<std::int32_t>(bits);
}

// ---- key parameters -----------------------------------------------------------------------------

int stdKey::KeyDword(HCRYPTKEY key, DWORD param, bool twoStep, std::uint32_t* value, std::uint32_t* size,
                     const char* lengthText, const char* valueText) {
    Clear();
    if (!key) return Fail(QVERR_PARAM, kBadKeyHandle), 0;
    // 0 is success, 1 a failed length query, any other value a failed read. Getters that pass
    // twoStep as false give the same text for both failures.
    int step = qvkey::ReadKeyDword(key, param, twoStep, value, size);
    if (step) return SystemFail(step == 1 ? lengthText : valueText), 0;
    return 1;
}

// A null buffer asks only for the length. Otherwise *length is the capacity on the way in and the
// number of bytes on the way out.
int stdKey::KeyBytes(HCRYPTKEY key, DWORD param, unsigned char* buffer, std::uint32_t* length, const char* readText,
                     const char* queryText) {
    Clear();
    if (!key || !length) return Fail(QVERR_PARAM, kBadKeyHandle), 0;
    DWORD len = buffer ? *length : 0;
    if (!CryptGetKeyParam(key, param, buffer, &len, 0)) {
        // Only a failed certificate read passes the platform's length on; for the other parameters
        // *length keeps the caller's value.
        if (param == KP_CERTIFICATE) *length = len;
        return SystemFail(buffer ? readText : queryText), 0;
    }
    *length = len;
    return 1;
}

// CryptSetKeyParam takes no data length, so each setter must supply as many bytes as the parameter
// needs.
int stdKey::SetParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags, const char* text) {
    Clear();
    if (!key) return Fail(QVERR_PARAM, kBadKeyHandle), 0;
    if (!CryptSetKeyParam(key, param, data, flags)) return SystemFail(text), 0;
    return 1;
}

int stdKey::GetKP_ALGID(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size) {
    return KeyDword(key, KP_ALGID, true, value, size, "CryptGetKeyParam(KP_ALGID) -> 获得密钥KP_ALGID长度失败!",
                    "CryptGetKeyParam(KP_ALGID) -> 获得密钥KP_ALGID失败!");
}
// The value is in bits: 128 stands for blocks of 16 bytes.
int stdKey::GetKP_BLOCKLEN(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size) {
    return KeyDword(key, KP_BLOCKLEN, true, value, size,
                    "CryptGetKeyParam(KP_BLOCKLEN) -> 获得密钥KP_BLOCKLEN长度参数失败!",
                    "CryptGetKeyParam(KP_BLOCKLEN) -> 获得密钥KP_BLOCKLEN参数失败!");
}
int stdKey::GetKP_KEYLEN(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size) {
    return KeyDword(key, KP_KEYLEN, true, value, size, "CryptGetKeyParam(KP_KEYLEN) -> 获得密钥KP_KEYLEN参数长度失败!",
                    "CryptGetKeyParam(KP_KEYLEN) -> 获得密钥KP_KEYLEN参数失败!");
}
int stdKey::GetKP_PADDING(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size) {
    const char* t = "CryptGetKeyParam(KP_PADDING) -> 获得密钥KP_PADDING参数失败!";
    return KeyDword(key, KP_PADDING, false, value, size, t, t);
}
int stdKey::GetKP_MODE(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size) {
    const char* t = "CryptGetKeyParam(KP_MODE) -> 获得密钥KP_MODE参数失败!";
    return KeyDword(key, KP_MODE, false, value, size, t, t);
}
int stdKey::GetKP_MODE_BITS(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size) {
    const char* t = "CryptGetKeyParam(KP_MODE_BITS) -> 获得密钥KP_MODE_BITS参数失败!";
    return KeyDword(key, KP_MODE_BITS, false, value, size, t, t);
}
int stdKey::GetKP_IV(HCRYPTKEY key, unsigned char* buffer, std::uint32_t* length) {
    return KeyBytes(key, KP_IV, buffer, length, "CryptGetKeyParam(KP_IV) -> 获得密钥KP_IV参数失败!",
                    "CryptGetKeyParam(KP_IV) -> 获得密钥KP_IV参数长度失败!");
}
int stdKey::GetKP_SALT(HCRYPTKEY key, unsigned char* buffer, std::uint32_t* length) {
    return KeyBytes(key, KP_SALT, buffer, length, "CryptGetKeyParam(KP_SALT) -> 获得密钥KP_SALT参数失败!",
                    "CryptGetKeyParam(KP_SALT) -> 获得密钥KP_SALT参数长度失败!");
}

// A length query first; then a read with the caller's length as capacity, so that a smaller
// buffer fails rather than being overrun.
int stdKey::GetKP_CERTIFICATE(HCRYPTKEY key, unsigned char* buffer, std::uint32_t* length) {
    Clear();
    if (!key || !length) return Fail(QVERR_PARAM, kBadKeyHandle), 0;
    // The query below overwrites *length, so the caller's capacity is saved first and put back for
    // the read.
    std::uint32_t capacity = *length;
    if (!KeyBytes(key, KP_CERTIFICATE, nullptr, length, "", "CryptGetKeyParam(KP_CERTIFICATE) -> 读取证书数据长度失败!"))
        return 0;
    if (!buffer) return 1;
    std::uint32_t needed = *length;
    *length = capacity;
    // With a 900-byte certificate and a 100-byte buffer, the query gives 900, the read is tried
    // with 100 and fails, and *length returns as 900, so the caller can retry with enough space.
    if (!KeyBytes(key, KP_CERTIFICATE, buffer, length, "CryptGetKeyParam(KP_CERTIFICATE) -> 读取证书数据失败!", "")) {
        *length = needed;
        return 0;
    }
    return 1;
}

int stdKey::SetKP_ALGID(HCRYPTKEY key, char* data, std::uint32_t flags) {
    return SetParam(key, KP_ALGID, reinterpret_cast<const BYTE*>(data), flags,
                    "CryptSetKeyParam(KP_ALGID) -> 设置密钥KP_ALGID失败!");
}
// The platform wants an address, so the value goes into a local that lasts for the call;
// SetKP_MODE and SetKP_MODE_BITS do the same.
int stdKey::SetKP_PADDING(HCRYPTKEY key, std::uint32_t value) {
    DWORD v = value;
    return SetParam(key, KP_PADDING, reinterpret_cast<const BYTE*>(&v), 0,
                    "CryptSetKeyParam(KP_PADDING) -> 设置密钥KP_PADDING失败!");
}
// CreateKey and Derive call this too. Like every setter here, it clears the error state before it
// tries the change.
int stdKey::SetKP_MODE(HCRYPTKEY key, std::uint32_t value) {
    DWORD v = value;
    return SetParam(key, KP_MODE, reinterpret_cast<const BYTE*>(&v), 0, "CryptSetKeyParam(KP_MODE) -> 设置密钥KP_MODE失败!");
}
int stdKey::SetKP_MODE_BITS(HCRYPTKEY key, std::uint32_t value) {
    DWORD v = value;
    return SetParam(key, KP_MODE_BITS, reinterpret_cast<const BYTE*>(&v), 0,
                    "CryptSetKeyParam(KP_MODE_BITS) -> 设置密钥KP_MODE_BITS失败!");
}
// No length is passed, so iv must hold a whole cipher block: 16 bytes when KP_BLOCKLEN is 128.
int stdKey::SetKP_IV(HCRYPTKEY key, unsigned char* iv) {
    return SetParam(key, KP_IV, iv, 0, "CryptSetKeyParam(KP_IV) -> 设置密钥KP_IV失败!");
}
// KP_SALT_EX takes a structure with length and pointer, so the salt can have any length the
// provider accepts; GetKP_SALT reads it back through KP_SALT.
int stdKey::SetKP_SALT(HCRYPTKEY key, unsigned char* data, std::uint32_t length) {
    CRYPT_DATA_BLOB blob = {length, data};
    return SetParam(key, KP_SALT_EX, reinterpret_cast<const BYTE*>(&blob), 0,
                    "CryptSetKeyParam(KP_SALT_EX) -> 设置密钥KP_SALT_EX失败!");
}
// The length travels in the flags argument, because CryptSetKeyParam has no parameter for it.
int stdKey::SetKP_CERTIFICATE(HCRYPTKEY key, unsigned char* data, std::uint32_t length) {
    Clear();
    if (!key) return Fail(QVERR_PARAM, kBadKeyHandle), 0;
    if (!data || length == 0) return Fail(QVERR_PARAM, "输入证书数据为空!"), 0;
    return SetParam(key, KP_CERTIFICATE, data, length, "CryptSetKeyParam(KP_CERTIFICATE) -> 写入证书数据失败!");
}

// Returns 1 for any non-null handle, even if some parameters could not be read; such fields keep
// the 0 set by FreeKeyParam.
int stdKey::GetKeyParamInfo(HCRYPTKEY key) {
    Clear();
    if (!key) return Fail(QVERR_PARAM, kBadKeyHandle), 0;
    FreeKeyParam();
    std::uint32_t v = 0;
    // v is stored only after a successful read, so a value left from the previous parameter does
    // not end up in the wrong field. Each getter clears the error state, so afterwards
    // GetErrorCode speaks only of KP_MODE_BITS, the last one.
    if (GetKP_ALGID(key, &v, nullptr)) m_KeyParam.algId = v;
    if (GetKP_BLOCKLEN(key, &v, nullptr)) m_KeyParam.blockLen = v;
    if (GetKP_KEYLEN(key, &v, nullptr)) m_KeyParam.keyLen = v;
    if (GetKP_PADDING(key, &v, nullptr)) m_KeyParam.padding = v;
    if (GetKP_MODE(key, &v, nullptr)) m_KeyParam.mode = v;
    if (GetKP_MODE_BITS(key, &v, nullptr)) m_KeyParam.modeBits = v;
    return 1;
}
