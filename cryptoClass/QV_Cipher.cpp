// CQV_Cipher: the older operation class over CryptoAPI.
#include "cryptoClass/QV_Cipher.h"

#include "cryptoClass/QV_CipherEngine.h"
#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/stdBase64MS.h"

#include <cstdlib>
#include <cstring>

using qvcipher::Bytes;

namespace {

// A null pointer and a zero length are treated alike, so the operations refuse empty input before
// any platform call.
bool Empty(const void* p, std::uint32_t n) { return p == nullptr || n == 0; }

const unsigned char* U(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// The null check comes first, because the handle is read through the pointer.
bool KeyMissing(const CQV_Key* key) { return key == nullptr || key->m_hSessionKey == 0; }

// The text of a failed encryption names the platform's code where it is one of these.
const char* EncryptFailureText(std::uint32_t code) {
    // The NTE_ constants are signed HRESULT values and the code is unsigned, hence the casts;
    // NTE_BAD_DATA, for instance, is 0x80090005.
    if (code == static_cast<std::uint32_t>(NTE_NO_MEMORY)) return "Error NTE_NO_MEMORY";
    if (code == static_cast<std::uint32_t>(NTE_BAD_DATA)) return "Error NTE_BAD_DATA";
    if (code == static_cast<std::uint32_t>(NTE_BAD_LEN)) return "Error NTE_BAD_LEN";
    if (code == static_cast<std::uint32_t>(NTE_FAIL)) return "Error NTE_FAIL";
    return "Error during CryptEncrypt!";
}

}  // namespace

// The members are set before NewError, which starts by releasing an owned holder and so reads the
// pointer and the flag.
CQV_Cipher::CQV_Cipher() : m_pError(nullptr), m_bOwnError(0), m_pbResult(nullptr), m_dwResultLen(0) { NewError(); }

CQV_Cipher::CQV_Cipher(const CQV_Cipher& other) : CQV_Cipher() { *this = other; }

// Copies the held result into a buffer of its own and borrows the error holder. The owner of that
// holder must outlive this object, and errors recorded through one object are seen through the
// other.
CQV_Cipher& CQV_Cipher::operator=(const CQV_Cipher& other) {
    if (this == &other) return *this;
    FreeTemp();
    if (other.m_pbResult) {
        m_pbResult = qvcipher::NewResult(Bytes(other.m_pbResult, other.m_pbResult + other.m_dwResultLen));
        // If the copy could not be allocated, the length is 0 to match the null pointer, which
        // FreeTemp relies on when it wipes the buffer.
        m_dwResultLen = m_pbResult ? other.m_dwResultLen : 0;
    }
    FreeError();
    m_pError = other.m_pError;
    m_bOwnError = 0;
    return *this;
}

CQV_Cipher::~CQV_Cipher() {
    FreeTemp();
    FreeError();
}

void CQV_Cipher::NewError() {
    FreeError();
    m_pError = new C_VORT_Error();
    m_bOwnError = 1;
}

// Only an owned holder is deleted; a borrowed pointer stays as it is. The flag is 0 afterwards, so
// a second call has no effect.
void CQV_Cipher::FreeError() {
    if (m_bOwnError) {
        delete m_pError;
        m_pError = nullptr;
    }
    m_bOwnError = 0;
}

// The holder is borrowed and must stay valid while it is set here. Passing null leaves the object
// without recording, and User and System then return the plain code.
void CQV_Cipher::SetErrorPtr(C_VORT_Error* holder) {
    FreeError();
    m_pError = holder;
}

void CQV_Cipher::SetShowError(std::int32_t mode) {
    if (m_pError) m_pError->SetErrorReturnType(mode, nullptr);
}

std::int32_t CQV_Cipher::GetErrorCode() { return m_pError ? static_cast<std::int32_t>(m_pError->GetLastErrorCode()) : 0; }

std::string CQV_Cipher::GetErrorMessage() {
    const char* text = m_pError ? m_pError->GetLastErrorMessage() : nullptr;
    // A string cannot be built from a null pointer, so a missing holder or text becomes an empty
    // string. The caller gets a copy that does not depend on the holder.
    return text ? text : "";
}

void CQV_Cipher::FreeTemp() {
    // The result can be decrypted data, so it is overwritten before it is freed. The memory goes
    // back through free, so results have to come from the matching allocator.
    if (m_pbResult) memset(m_pbResult, 0, m_dwResultLen);
    free(m_pbResult);
    m_pbResult = nullptr;
    m_dwResultLen = 0;
}

// Run at the start of an operation to drop the old error and, when asked, the old result. The
// Base64 methods pass false and release the result themselves after the conversion.
void CQV_Cipher::Begin(bool releaseResult) {
    if (m_pError) m_pError->FreeError();
    if (releaseResult) FreeTemp();
}

std::int32_t CQV_Cipher::User(const char* text, std::uint32_t code) {
    return m_pError ? static_cast<std::int32_t>(m_pError->GetUserLastError(text, code)) : static_cast<std::int32_t>(code);
}

// The code is passed on as given. The last error is not read here, so callers must hand over the
// code they got from the failed step.
std::int32_t CQV_Cipher::System(const char* text, std::uint32_t code) {
    return m_pError ? static_cast<std::int32_t>(m_pError->GetSystemLastError(text, code)) : static_cast<std::int32_t>(code);
}

// Stores a copy of the bytes as the held result and returns a pointer to it. The old result must
// have been released before, since the pointer is simply overwritten. The object keeps ownership:
// the caller must not free the pointer, and it is valid until the result is released or replaced.
// The caller's length is set only on success.
char* CQV_Cipher::Keep(const Bytes& bytes, std::uint32_t* outLength) {
    m_pbResult = qvcipher::NewResult(bytes);
    if (!m_pbResult) {
        User("Memory allocation failed!", QVERR_MEMORY);
        return nullptr;
    }
    m_dwResultLen = static_cast<std::uint32_t>(bytes.size());
    if (outLength) *outLength = m_dwResultLen;
    return reinterpret_cast<char*>(m_pbResult);
}

// The certificate parameter is unnamed because it plays no part in the digest. The algorithm is
// looked up from the object identifier, and a null or unknown one is refused before the provider
// is used.
char* CQV_Cipher::GenerateDigest(std::uint32_t* outLength, char* data, std::uint32_t length, const char* oid,
                                 PCCERT_CONTEXT) {
    Begin();
    if (Empty(data, length)) return User("输入原文数据为空!", QVERR_PARAM), nullptr;
    ALG_ID alg = oid ? CertOIDToAlgId(oid) : 0;
    if (alg == 0) return User("输入算法无效!", QVERR_PARAM), nullptr;
    Bytes out;
    // Indexed by the step at which the engine stopped, so the order must follow the engine's step
    // numbers. Entry 0 stands for success and is never shown; a failure at step 2, for example,
    // picks the text for CryptCreateHash.
    static const char* texts[] = {"", "Error during CryptAcquireContext!", "Error during CryptCreateHash!",
                                  "Error during CryptHashData!", "CryptGetHashParam failed to get size!",
                                  "CryptGetHashParam failed to get length!", "Error during reading hash value!"};
    // The result tests as true on failure. The comma expression records the text and code, then
    // yields the null return value.
    if (auto r = qvcipher::Digest(0, alg, U(data), length, out)) return System(texts[r.step], r.code), nullptr;
    return Keep(out, outLength);
}

// Computes the digest again and compares. The computed value becomes the held result, so the
// digest to check must not be a pointer this object returned earlier; it has to be copied first. A
// match returns 0.
std::int32_t CQV_Cipher::VerifyDigest(char* data, std::uint32_t length, char* digest, std::uint32_t digestLength,
                                      const char* oid) {
    Begin();
    if (Empty(digest, digestLength)) return User("输入数据为空!", QVERR_PARAM);
    std::uint32_t n = 0;
    char* computed = GenerateDigest(&n, data, length, oid, nullptr);
    if (!computed) return GetErrorCode();
    // The lengths are compared first, so memcmp never reads past the shorter buffer: a 20-byte
    // value checked against a 32-byte digest ends here.
    if (n != digestLength) return User("比较哈希文长度不一致!", QVERR_HASH_MISMATCH);
    if (memcmp(computed, digest, n) != 0) return User("比较哈希文内容不一致!", QVERR_HASH_MISMATCH);
    return 0;
}

namespace {
const char* kSignTexts[] = {"", "Error during CryptAcquireCertificatePrivateKey!", "Error during CryptCreateHash!",
                            "Error during CryptHashData!", "Error during CryptSignHash Len!",
                            "Error during CryptSignHash!"};
// Differs from the table for signing data at step 3, where a ready hash value is set instead of
// data being hashed. Both tables are indexed by the step of the same engine call.
const char* kSignHashTexts[] = {"", "Error during CryptAcquireCertificatePrivateKey!",
                                "Error during CryptCreateHash!", "Error during CryptSetHashParam!",
                                "Error during CryptSignHash!", "Error during CryptSignHash!"};
// Entry 3 is blank. VerifySign and VerifySignFromHash give kVerifyAlgorithm a message of their own
// before they index their tables.
const char* kVerifyTexts[] = {"", "Error during CryptAcquireContext!", "Public key import failed!", "",
                              "Error during CryptCreateHash!", "Error during CryptHashData!",
                              "Signature not validated!"};
const char* kVerifyHashTexts[] = {"", "Error during CryptAcquireContext!", "Public key import failed!", "",
                                  "Error during CryptCreateHash!", "Error during CryptSetHashParam!",
                                  "Signature not validated!"};
}  // namespace

// Hashes the data and signs with the certificate's private key. The certificate must therefore be
// linked to a private key on this machine; otherwise the acquisition step fails.
char* CQV_Cipher::GenerateSign(std::uint32_t* outLength, char* data, std::uint32_t length, PCCERT_CONTEXT cert,
                               const char* oid) {
    Begin();
    if (Empty(data, length)) return User("输入原文数据为空!", QVERR_PARAM), nullptr;
    if (!cert) return User("输入签名证书为空!", QVERR_PARAM), nullptr;
    ALG_ID alg = oid ? CertOIDToAlgId(oid) : 0;
    if (alg == 0) return User("输入算法无效!", QVERR_PARAM), nullptr;
    Bytes out;
    // With CRYPT_ACQUIRE_CACHE_FLAG the platform may keep the provider handle with the certificate
    // context for later calls, and then frees it with that context. The false argument says that
    // the input is data still to be hashed.
    if (auto r = qvcipher::Sign(cert, CRYPT_ACQUIRE_CACHE_FLAG, alg, U(data), length, false, out))
        return System(kSignTexts[r.step], r.code), nullptr;
    return Keep(out, outLength);
}

// Signs a digest that has already been computed. The identifier must name the algorithm that made
// it, so a SHA-1 identifier goes with a 20-byte hash.
char* CQV_Cipher::GenerateSignFromHash(std::uint32_t* outLength, char* hash, std::uint32_t length,
                                       PCCERT_CONTEXT cert, const char* oid) {
    Begin();
    if (Empty(hash, length)) return User("输入哈希数据为空!", QVERR_PARAM), nullptr;
    if (!cert) return User("输入签名证书为空!", QVERR_PARAM), nullptr;
    ALG_ID alg = oid ? CertOIDToAlgId(oid) : 0;
    if (alg == 0) return User("输入算法无效!", QVERR_PARAM), nullptr;
    Bytes out;
    // The true argument makes the engine take the input as the hash value, which is the only
    // difference from the engine call of GenerateSign.
    if (auto r = qvcipher::Sign(cert, CRYPT_ACQUIRE_CACHE_FLAG, alg, U(hash), length, true, out))
        return System(kSignHashTexts[r.step], r.code), nullptr;
    return Keep(out, outLength);
}

// Returns 0 when the signature fits the data and the certificate's public key. No private key is
// needed.
std::int32_t CQV_Cipher::VerifySign(char* data, std::uint32_t length, char* signature, std::uint32_t signatureLength,
                                    PCCERT_CONTEXT cert, const char* oid) {
    Begin();
    if (Empty(data, length) || Empty(signature, signatureLength)) return User("参数错误", QVERR_PARAM);
    if (!cert) return User("输入签名证书为空!", QVERR_PARAM);
    // The identifier goes to the engine as it is, unlike in GenerateSign, where it is turned into
    // an algorithm number first. An unusable one comes back as the step kVerifyAlgorithm.
    auto r = qvcipher::Verify(cert, oid, U(data), length, false, U(signature), signatureLength);
    // This test must come before the general one, since this step is a failure too. It is a wrong
    // argument rather than a platform error, so it is recorded through User.
    if (r.step == qvcipher::kVerifyAlgorithm) return User("输入签名算法无效!", QVERR_PARAM);
    if (r) return System(kVerifyTexts[r.step], r.code);
    return 0;
}

std::int32_t CQV_Cipher::VerifySignFromHash(char* hash, std::uint32_t length, char* signature,
                                            std::uint32_t signatureLength, PCCERT_CONTEXT cert, const char* oid) {
    Begin();
    if (Empty(hash, length) || Empty(signature, signatureLength)) return User("参数错误", QVERR_PARAM);
    if (!cert) return User("输入签名证书为空!", QVERR_PARAM);
    // The true argument marks the input as a finished hash, so the signature is checked against it
    // without hashing again.
    auto r = qvcipher::Verify(cert, oid, U(hash), length, true, U(signature), signatureLength);
    if (r.step == qvcipher::kVerifyAlgorithm) return User("输入算法无效!", QVERR_PARAM);
    if (r) return System(kVerifyHashTexts[r.step], r.code);
    return 0;
}

char* CQV_Cipher::GenerateMac(std::uint32_t* outLength, char* data, std::uint32_t length, CQV_Key* key,
                              const char* oid) {
    Begin();
    if (Empty(data, length)) return User("原文数据参数错误!", QVERR_PARAM), nullptr;
    if (KeyMissing(key)) return User("对称密钥为空!", QVERR_PARAM), nullptr;
    if (!oid) return User("摘要算法为空!", QVERR_PARAM), nullptr;
    ALG_ID alg = CertOIDToAlgId(oid);
    if (alg == 0) return User("输入算法无效!", QVERR_PARAM), nullptr;
    Bytes out;
    static const char* texts[] = {"", "Error in CryptCreateMacHash!", "Error in CryptSetHashParam!",
                                  "Error in CryptHashData!", "Error in CryptGetHashParam Len!",
                                  "Error in CryptGetHashParam Data!"};
    // The provider is taken from the key object together with the session key, because a key
    // handle is usable only within the provider that made it.
    if (auto r = qvcipher::Mac(key->m_hProv, key->m_hSessionKey, alg, U(data), length, out))
        return System(texts[r.step], r.code), nullptr;
    return Keep(out, outLength);
}

// Works like VerifyDigest: the MAC is computed again with the same key and algorithm and then
// compared, first by length and then by content. The computed value replaces the held result, so
// the MAC to check must not point into it.
std::int32_t CQV_Cipher::VerifyMac(char* data, std::uint32_t length, char* mac, std::uint32_t macLength, CQV_Key* key,
                                   const char* oid) {
    Begin();
    if (Empty(mac, macLength)) return User("输入数据为空!", QVERR_PARAM);
    std::uint32_t n = 0;
    char* computed = GenerateMac(&n, data, length, key, oid);
    if (!computed) return GetErrorCode();
    if (n != macLength) return User("比较Mac内容长度不一致!", QVERR_MAC_MISMATCH);
    if (memcmp(computed, mac, n) != 0) return User("比较Mac内容不一致!", QVERR_MAC_MISMATCH);
    return 0;
}

char* CQV_Cipher::PublicKeyEncryptData(std::uint32_t* outLength, char* data, std::uint32_t length, PCCERT_CONTEXT cert) {
    Begin();
    if (Empty(data, length)) return User("输入原文数据为空!", QVERR_PARAM), nullptr;
    if (!cert) return User("输入加密证书为空!", QVERR_PARAM), nullptr;
    CQV_Key temp;
    // The temporary key object reports errors in the same mode as this one.
    if (m_pError) temp.SetShowError(m_pError->GetErrorReturnType());
    HCRYPTKEY key = 0;
    HCRYPTPROV prov = 0;
    if (temp.CreatePublicKeyHandleFromCert(&key, &prov, cert, nullptr, nullptr) != 0) {
        // The failure was recorded in the holder of the temporary key, which goes away with it, so
        // code and text are handed to this object's holder before returning. A missing text
        // becomes an empty one.
        if (m_pError) {
            const char* text = temp.GetErrorMessage();
            m_pError->SetError(static_cast<std::uint32_t>(temp.GetErrorCode()), text ? text : "",
                               static_cast<int>(VORT_ERROR_TYPE_USER));
        }
        return nullptr;
    }
    Bytes out;
    auto r = qvcipher::PublicEncrypt(key, U(data), length, out);
    // The length step is tested before the general failure, which would also match it. For the
    // remaining failures the text depends on the platform's code.
    if (r.step == qvcipher::kEncryptLength) return System("Error during CryptEncrypt length!", r.code), nullptr;
    if (r) return System(EncryptFailureText(r.code), r.code), nullptr;
    return Keep(out, outLength);
}

char* CQV_Cipher::PrivateKeyDecryptData(std::uint32_t* outLength, char* data, std::uint32_t length,
                                        PCCERT_CONTEXT cert) {
    Begin();
    if (Empty(data, length)) return User("输入密文数据为空!", QVERR_PARAM), nullptr;
    if (!cert) return User("输入证书为空!", QVERR_PARAM), nullptr;
    Bytes out;
    // Filled in by the engine with the kind of key it chose. It is read only if getting the user
    // key fails, to say whether the exchange key or the signature key was missing.
    DWORD spec = 0;
    auto r = qvcipher::PrivateDecrypt(cert, U(data), length, out, spec);
    if (r.step == qvcipher::kDecryptAcquire) return System("该证书不包含私钥!", r.code), nullptr;
    if (r.step == qvcipher::kDecryptUserKey)
        return System(spec == AT_KEYEXCHANGE ? "获得交换密钥句柄失败!" : "获得签名密钥句柄失败!", r.code), nullptr;
    if (r) return System("Error during CryptDecrypt!", r.code), nullptr;
    return Keep(out, outLength);
}

// Passes the whole input to the engine as one piece, whereas SecretKeyEncryptData uses the
// engine's chunked routine.
char* CQV_Cipher::SecretKeyEncryptDataOne(std::uint32_t* outLength, char* data, std::uint32_t length, CQV_Key* key) {
    Begin();
    if (Empty(data, length)) return User("原文数据参数错误!", QVERR_PARAM), nullptr;
    if (KeyMissing(key)) return User("对称密钥为空!", QVERR_PARAM), nullptr;
    Bytes out;
    auto r = qvcipher::SymEncryptOne(key->m_hSessionKey, U(data), length, out);
    if (r.step == qvcipher::kSymLength) return System("Error during CryptEncrypt length!", r.code), nullptr;
    if (r) return System(EncryptFailureText(r.code), r.code), nullptr;
    return Keep(out, outLength);
}

char* CQV_Cipher::SecretKeyDecryptDataOne(std::uint32_t* outLength, char* data, std::uint32_t length, CQV_Key* key) {
    Begin();
    if (Empty(data, length)) return User("密文数据参数错误!", QVERR_PARAM), nullptr;
    if (KeyMissing(key)) return User("对称密钥为空!", QVERR_PARAM), nullptr;
    Bytes out;
    if (auto r = qvcipher::SymDecryptOne(key->m_hSessionKey, U(data), length, out))
        return System("Error during CryptDecrypt!", r.code), nullptr;
    return Keep(out, outLength);
}

char* CQV_Cipher::SecretKeyEncryptData(std::uint32_t* outLength, char* data, std::uint32_t length, CQV_Key* key) {
    Begin();
    if (Empty(data, length)) return User("原文数据参数错误!", QVERR_PARAM), nullptr;
    if (KeyMissing(key)) return User("对称密钥为空!", QVERR_PARAM), nullptr;
    Bytes out;
    auto r = qvcipher::SymEncryptChunked(key->m_hSessionKey, U(data), length, out);
    if (r.step == qvcipher::kSymLength) return System("Error during CryptEncrypt length!", r.code), nullptr;
    if (r) return System("Error during CryptEncrypt!", r.code), nullptr;
    return Keep(out, outLength);
}

char* CQV_Cipher::SecretKeyDecryptData(std::uint32_t* outLength, char* data, std::uint32_t length, CQV_Key* key) {
    Begin();
    if (Empty(data, length)) return User("密文数据参数错误!", QVERR_PARAM), nullptr;
    if (KeyMissing(key)) return User("对称密钥为空!", QVERR_PARAM), nullptr;
    Bytes out;
    if (auto r = qvcipher::SymDecryptChunked(key->m_hSessionKey, U(data), length, out))
        return System("Error during CryptDecrypt!", r.code), nullptr;
    return Keep(out, outLength);
}

// First step of encrypting or decrypting in pieces: the returned object is given to
// SecretKeyCryptAdd for the data and then to SecretKeyCryptFinish. Null means failure, with the
// error recorded. The chunk object is given the key's session handle, so the key must stay alive
// until the last step.
std::unique_ptr<qvcipher::SymChunks> CQV_Cipher::SecretKeyCryptBegin(bool encrypt, std::uint64_t length, CQV_Key* key) {
    Begin();
    if (length == 0) return User(encrypt ? "原文数据参数错误!" : "密文数据参数错误!", QVERR_PARAM), nullptr;
    if (KeyMissing(key)) return User("对称密钥为空!", QVERR_PARAM), nullptr;
    // The platform counts bytes in 32 bits, so 4294967295 is the largest total accepted and
    // 4294967296 is refused. The check also makes the narrowing below lossless.
    if (length > 0xffffffffu) return User(encrypt ? "原文数据参数错误!" : "密文数据参数错误!", QVERR_PARAM), nullptr;
    if (encrypt) {
        DWORD n = static_cast<DWORD>(length);
        // With a null buffer the call computes only the output size and encrypts nothing. The size
        // is not used further; the call lets a key that cannot encrypt fail before any data is
        // sent to the sink.
        if (!CryptEncrypt(key->m_hSessionKey, 0, TRUE, 0, nullptr, &n, 0))
            return System("Error during CryptEncrypt length!", static_cast<std::uint32_t>(GetLastError())), nullptr;
    }
    return std::make_unique<qvcipher::SymChunks>(key->m_hSessionKey, encrypt, length);
}

// Feeds one piece to the engine, with the output going to the sink instead of the held result. The
// encrypt argument here only selects the error text, so it should match the one given at the
// start.
bool CQV_Cipher::SecretKeyCryptAdd(qvcipher::SymChunks& chunks, bool encrypt, const unsigned char* data,
                                   std::size_t length, const qvcipher::SymChunks::Sink& sink) {
    const qvcipher::Result r = chunks.Add(data, length, sink);
    // A failure of the sink is not recorded, because it comes from the caller's own function and
    // is no platform error. It still makes the method return false.
    if (r && r.step != qvcipher::kSymSink)
        System(encrypt ? "Error during CryptEncrypt!" : "Error during CryptDecrypt!", r.code);
    return !r;
}

// Call it once after the last piece, so that the engine can complete the operation; the sink can
// still receive output here. Errors are treated as in SecretKeyCryptAdd.
bool CQV_Cipher::SecretKeyCryptFinish(qvcipher::SymChunks& chunks, bool encrypt, const qvcipher::SymChunks::Sink& sink) {
    const qvcipher::Result r = chunks.Finish(sink);
    if (r && r.step != qvcipher::kSymSink)
        System(encrypt ? "Error during CryptEncrypt!" : "Error during CryptDecrypt!", r.code);
    return !r;
}

char* CQV_Cipher::CipherBinToBase64(std::uint32_t* outLength, char* data, std::uint32_t length, int pem) {
    // The old result is kept for now, because the input may point into it, for example when a
    // signature just made is turned into text. If the conversion fails, that result remains held.
    Begin(false);
    if (Empty(data, length)) return User("输入原文数据为空!", QVERR_PARAM), nullptr;
    stdBase64MS b64;
    std::uint32_t n = 0;
    char* text = b64.EncodeCert(U(data), length, &n, pem, CRYPT_STRING_BASE64);
    if (!text) return User("数据转码失败!", static_cast<std::uint32_t>(b64.GetErrorCode())), nullptr;
    // The conversion is done, so the input is no longer needed and the old result can be released.
    // This must happen before Keep, which overwrites the pointer.
    FreeTemp();
    return Keep(Bytes(text, text + n), outLength);
}

// A text that gives no bytes (PEM markers missing, or not Base64) records -6003: a code of 0
// would read as success to a caller that checks the code.
char* CQV_Cipher::CipherBase64ToBin(std::uint32_t* outLength, char* text, std::uint32_t length, int pem) {
    // As in the other direction, the held result survives until the decoding has succeeded, so the
    // text may come from an earlier call on this object.
    Begin(false);
    if (Empty(text, length)) return User("输入原文数据为空!", QVERR_PARAM), nullptr;
    stdBase64MS b64;
    std::int32_t n = 0;
    unsigned char* bytes = b64.DecodeCert(text, length, &n, pem, CRYPT_STRING_BASE64);
    if (!bytes || n < 0) {
        std::uint32_t code = static_cast<std::uint32_t>(b64.GetErrorCode());
        return User("数据转码失败!", code ? code : QVERR_BASE64), nullptr;
    }
    FreeTemp();
    // The decoded bytes are copied into a result of this object while the local decoder still
    // exists.
    return Keep(Bytes(bytes, bytes + n), outLength);
}
