// stdCipher: the newer operation class over CryptoAPI.
#include "cryptoClass/stdCipher.h"

#include "cryptoClass/QV_CipherEngine.h"
#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/stdBase64MS.h"
#include "cryptoClass/stdFileStreamIo.h"
#include "cryptoClass/stdKey.h"
#include "vort/MachineRoot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using qvcipher::Bytes;

namespace {

// A valid pointer with length 0 counts as empty too, so operations that use this test refuse
// zero-length input.
bool Empty(const void* p, std::uint32_t n) { return p == nullptr || n == 0; }
const unsigned char* U(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
// A null OID and one that CryptoAPI does not know both give 0, so callers need one test for either
// case.
ALG_ID AlgOf(const char* oid) { return oid ? CertOIDToAlgId(oid) : 0; }

const char kNoData[] = "输入原文数据为空!";
const char kNoCert[] = "输入证书对象为空!";
const char kCreateHash[] = "CryptCreateHash() -> 创建摘要句柄失败!";
const char kHashData[] = "CryptHashData() -> 设置原文数据失败!";

}  // namespace

// The message buffer starts as an empty string, so it can be copied or read before the first
// message is written.
stdCipher::stdCipher() : m_pbResult(nullptr), m_dwResultLen(0) { m_szSystemMessage[0] = '\0'; }

// The result is copied into a buffer of its own, since both destructors free theirs. The pointer
// starts as null because Keep overwrites it without freeing.
stdCipher::stdCipher(const stdCipher& other) : stdBaseCipher(other), m_pbResult(nullptr), m_dwResultLen(0) {
    memcpy(m_szSystemMessage, other.m_szSystemMessage, sizeof m_szSystemMessage);
    if (other.m_pbResult) Keep(Bytes(other.m_pbResult, other.m_pbResult + other.m_dwResultLen), nullptr);
}

stdCipher& stdCipher::operator=(const stdCipher& other) {
    // Without this check, assigning an object to itself would free the result before it could be
    // copied.
    if (this == &other) return *this;
    stdBaseCipher::operator=(other);
    FreeTemp();
    memcpy(m_szSystemMessage, other.m_szSystemMessage, sizeof m_szSystemMessage);
    if (other.m_pbResult) Keep(Bytes(other.m_pbResult, other.m_pbResult + other.m_dwResultLen), nullptr);
    return *this;
}

stdCipher::~stdCipher() { FreeTemp(); }

// Gives up the result and leaves the object with a null pointer and length 0, so repeated calls
// are harmless. The buffer is released with free, so NewResult must allocate it to match.
void stdCipher::FreeTemp() {
    // The contents are zeroed over the stored length, so m_dwResultLen must still be correct here
    // and is reset afterwards.
    if (m_pbResult) memset(m_pbResult, 0, m_dwResultLen);
    free(m_pbResult);
    m_pbResult = nullptr;
    m_dwResultLen = 0;
}

// Starts an operation by clearing the last error. With releaseResult, pointers returned by earlier
// calls become invalid, so an input must not be this object's own previous result. Methods that
// pass false keep that result for the time being.
void stdCipher::Begin(bool releaseResult) {
    m_dwErrorCode = 0;
    m_strErrorMsg.clear();
    if (releaseResult) FreeTemp();
}

// Records the error and returns a null pointer constant, which lets the methods that return a
// pointer fail in one statement.
std::nullptr_t stdCipher::Fail(std::uint32_t code, const char* text) {
    SetError(code, text);
    return nullptr;
}

// Makes bytes the object's result and returns a pointer the object still owns, so callers must not
// free it. The old result must be gone already, because the member is overwritten. outLength may
// be null and is written only on success.
char* stdCipher::Keep(const Bytes& bytes, std::uint32_t* outLength) {
    m_pbResult = qvcipher::NewResult(bytes);
    if (!m_pbResult) return Fail(QVERR_MEMORY, "分配内存失败!");
    m_dwResultLen = static_cast<std::uint32_t>(bytes.size());
    if (outLength) *outLength = m_dwResultLen;
    return reinterpret_cast<char*>(m_pbResult);
}

char* stdCipher::GetSystemErrorMessage(std::uint32_t code) {
    std::string text = stdBaseCipher::GetSystemErrorMessage(code);
    // A message longer than the buffer is cut, and the zero is still written. The returned pointer
    // refers to this member, so the next call replaces the text.
    snprintf(m_szSystemMessage, sizeof m_szSystemMessage, "%s", text.c_str());
    return m_szSystemMessage;
}

namespace {

// Indexed by the step number the digest engine reports. Entry 0 is blank because step 0 means
// success, and the order must follow the engine's numbering.
const char* const kDigestTexts[] = {"", "CryptAcquireContext -> 获得提供者句柄失败!", kCreateHash, kHashData,
                                    "CryptGetHashParam(HP_HASHSIZE) -> 获得哈希数据尺寸失败!",
                                    "CryptGetHashParam(HP_HASHVAL) -> 获得哈希数据长度失败!",
                                    "CryptGetHashParam(HP_HASHVAL) -> 获得哈希数据失败!"};

}  // namespace

// The certificate is optional: with one, the digest runs in the provider that holds its private
// key, and without one the engine gets provider 0.
char* stdCipher::GenerateDigest(std::uint32_t* outLength, char* data, std::uint32_t length, char* oid,
                                PCCERT_CONTEXT cert) {
    Begin();
    if (Empty(data, length)) return Fail(QVERR_PARAM, kNoData);
    ALG_ID alg = AlgOf(oid);
    if (alg == 0) return Fail(QVERR_PARAM, "输入算法无效!");
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL mustFree = FALSE;
    if (cert && (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &mustFree) || !prov))
        return Fail(GetLastError(), "CryptAcquireCertificatePrivateKey -> 获得证书的提供者句柄失败!");
    Bytes out;
    auto r = qvcipher::Digest(prov, alg, U(data), length, out);
    // CryptoAPI may return a cached provider handle, which the caller must not release; mustFree
    // tells the two apart.
    if (prov && mustFree) {
        // Releasing the context can change the thread's last error, so the value left by the
        // digest is saved and put back.
        DWORD keep = GetLastError();
        CryptReleaseContext(prov, 0);
        SetLastError(keep);
    }
    if (r) return Fail(r.code, kDigestTexts[r.step]);
    return Keep(out, outLength);
}

// Digests data that the feed supplies in pieces. The length is tested against 0 and is not passed
// to the engine, so the feed itself decides where the data ends.
char* stdCipher::GenerateDigestPieces(std::uint32_t* outLength, std::uint64_t length, const qvcipher::DigestFeed& feed,
                                      const char* oid) {
    Begin();
    if (length == 0) return Fail(QVERR_PARAM, kNoData);
    ALG_ID alg = AlgOf(oid);
    if (alg == 0) return Fail(QVERR_PARAM, "输入算法无效!");
    Bytes out;
    auto r = qvcipher::DigestPieces(0, alg, feed, out);
    // When the feed fails, the error state is left as it is, so a reason recorded by the feed
    // during the call is not replaced by a digest message.
    if (r.step == qvcipher::kDigestFeed) return nullptr;
    if (r) return Fail(r.code, kDigestTexts[r.step]);
    return Keep(out, outLength);
}

// Recomputes the digest and compares; 0 means equal. Begin frees the previous result, so a digest
// obtained from this same object must be copied before it is passed in. After a comparison the
// computed digest remains as the object's result.
std::uint32_t stdCipher::VerifyDigest(char* data, std::uint32_t length, char* digest, std::uint32_t digestLength,
                                      char* oid, PCCERT_CONTEXT cert) {
    Begin();
    if (Empty(digest, digestLength)) return SetError(QVERR_PARAM, "输入数据为空!");
    std::uint32_t n = 0;
    char* computed = GenerateDigest(&n, data, length, oid, cert);
    // GenerateDigest has already recorded the reason, so its code is handed on unchanged.
    if (!computed) return m_dwErrorCode;
    // The lengths must be equal before memcmp runs, because it reads n bytes from both buffers.
    if (n != digestLength) return SetError(QVERR_HASH_MISMATCH, "比较哈希文长度不一致!");
    if (memcmp(computed, digest, n) != 0) return SetError(QVERR_HASH_MISMATCH, "比较哈希文内容不一致!");
    return 0;
}

char* stdCipher::GenerateSign(std::uint32_t* outLength, char* data, std::uint32_t length, PCCERT_CONTEXT cert,
                              char* oid) {
    Begin();
    if (Empty(data, length)) return Fail(QVERR_PARAM, kNoData);
    if (!cert) return Fail(QVERR_PARAM, kNoCert);
    ALG_ID alg = AlgOf(oid);
    if (alg == 0) return Fail(QVERR_PARAM, "输入签名算法无效!");
    Bytes out;
    // The texts are in the order of the signing engine's steps. GenerateSignFromHash has its own
    // table, since its third step sets a finished hash instead of hashing data.
    static const char* texts[] = {"", "CryptAcquireCertificatePrivateKey() -> 获得证书提供者句柄失败!", kCreateHash,
                                  kHashData, "CryptSignHash() -> 获得签名数据长度失败!",
                                  "CryptSignHash() -> 获得签名数据失败!"};
    // The false tells the engine that the input is plain data still to be hashed;
    // GenerateSignFromHash passes true for a ready hash.
    if (auto r = qvcipher::Sign(cert, 0, alg, U(data), length, false, out)) return Fail(r.code, texts[r.step]);
    return Keep(out, outLength);
}

// Signs a digest computed elsewhere. The OID must name the algorithm that produced it, since the
// hash object is created for that algorithm and then given the value.
char* stdCipher::GenerateSignFromHash(std::uint32_t* outLength, char* hash, std::uint32_t length, PCCERT_CONTEXT cert,
                                      char* oid) {
    Begin();
    if (Empty(hash, length)) return Fail(QVERR_PARAM, "输入哈希数据为空!");
    if (!cert) return Fail(QVERR_PARAM, kNoCert);
    ALG_ID alg = AlgOf(oid);
    if (alg == 0) return Fail(QVERR_PARAM, "输入算法无效!");
    Bytes out;
    static const char* texts[] = {"", "CryptAcquireCertificatePrivateKey() -> 获得证书提供者句柄失败!",
                                  "CryptCreateHash() -> 获得摘要句柄失败!", "CryptSetHashParam() -> 设置摘要数据失败!",
                                  "CryptSignHash() -> 获得签名数据长度失败!", "CryptSignHash() -> 获得签名数据失败!"};
    if (auto r = qvcipher::Sign(cert, 0, alg, U(hash), length, true, out)) return Fail(r.code, texts[r.step]);
    return Keep(out, outLength);
}

std::uint32_t stdCipher::VerifySign(char* data, std::uint32_t length, char* signature, std::uint32_t signatureLength,
                                    PCCERT_CONTEXT cert, char* oid) {
    Begin();
    if (Empty(data, length)) return SetError(QVERR_PARAM, kNoData);
    if (Empty(signature, signatureLength)) return SetError(QVERR_PARAM, "输入签名数据为空!");
    if (!cert) return SetError(QVERR_PARAM, kNoCert);
    // The algorithm number is needed just for this test. Verify gets the OID text itself, so a
    // null or unknown OID has to be stopped here.
    if (AlgOf(oid) == 0) return SetError(QVERR_PARAM, "输入签名算法无效!");
    // The blank entry at index 3 keeps the later texts in line with the engine's step numbers;
    // removing it would shift the messages after it.
    static const char* texts[] = {"", "CryptAcquireContext() -> 获得提供者句柄失败!",
                                  "CryptImportPublicKeyInfo() -> 导入公钥数据，获得公钥句柄失败!", "",
                                  "CryptCreateHash() -> 获得摘要句柄失败!", kHashData,
                                  "CryptVerifySignature() -> 验证签名数据失败!"};
    if (auto r = qvcipher::Verify(cert, oid, U(data), length, false, U(signature), signatureLength))
        return SetError(r.code, texts[r.step]);
    return 0;
}

// Same sequence as VerifySign, but the true passed to Verify marks the input as a finished hash.
std::uint32_t stdCipher::VerifySignFromHash(char* hash, std::uint32_t length, char* signature,
                                            std::uint32_t signatureLength, PCCERT_CONTEXT cert, char* oid) {
    Begin();
    if (Empty(hash, length)) return SetError(QVERR_PARAM, "输入摘要数据为空!");
    if (Empty(signature, signatureLength)) return SetError(QVERR_PARAM, "输入签名数据为空!");
    if (!cert) return SetError(QVERR_PARAM, kNoCert);
    if (AlgOf(oid) == 0) return SetError(QVERR_PARAM, "输入算法无效!");
    static const char* texts[] = {"", "CryptAcquireContext() -> 获得提供者句柄失败!",
                                  "CryptImportPublicKeyInfo() -> 导入公钥数据，获得公钥句柄失败!", "",
                                  "CryptCreateHash() -> 获得摘要句柄失败!", "CryptSetHashParam() -> 设置摘要数据失败!",
                                  "CryptVerifySignature() -> 验证签名失败!"};
    if (auto r = qvcipher::Verify(cert, oid, U(hash), length, true, U(signature), signatureLength))
        return SetError(r.code, texts[r.step]);
    return 0;
}

// The key and the provider stay the caller's and are not released here. The key must have been
// created in that same provider, because CryptoAPI handles are not valid across providers.
char* stdCipher::GenerateMac(std::uint32_t* outLength, char* data, std::uint32_t length, HCRYPTKEY key,
                             HCRYPTPROV provider, char* oid) {
    Begin();
    if (Empty(data, length)) return Fail(QVERR_PARAM, kNoData);
    if (!provider) return Fail(QVERR_PARAM, "输入提供者句柄为空!");
    if (!key) return Fail(QVERR_PARAM, "输入对称密钥句柄为空!");
    ALG_ID alg = AlgOf(oid);
    if (alg == 0) return Fail(QVERR_PARAM, "输入摘要算法为空!");
    Bytes out;
    static const char* texts[] = {"", "CryptCreateHash(CALG_HMAC) -> 创建MAC句柄失败!",
                                  "CryptSetHashParam(HP_HMAC_INFO) -> 设置摘要算法参数失败!", kHashData,
                                  "CryptGetHashParam(HP_HASHVAL) -> 获得MAC数据长度失败!",
                                  "CryptGetHashParam(HP_HASHVAL) -> 获得MAC数据失败!"};
    if (auto r = qvcipher::Mac(provider, key, alg, U(data), length, out)) return Fail(r.code, texts[r.step]);
    return Keep(out, outLength);
}

// Works like VerifyDigest: the MAC is computed again with the same key and compared, first by
// length and then by content. A MAC held as this object's own result must be copied beforehand.
std::uint32_t stdCipher::VerifyMac(char* data, std::uint32_t length, char* mac, std::uint32_t macLength, HCRYPTKEY key,
                                   HCRYPTPROV provider, char* oid) {
    Begin();
    if (Empty(mac, macLength)) return SetError(QVERR_PARAM, "输入MAC数据为空!");
    std::uint32_t n = 0;
    char* computed = GenerateMac(&n, data, length, key, provider, oid);
    if (!computed) return m_dwErrorCode;
    if (n != macLength) return SetError(QVERR_MAC_MISMATCH, "比较Mac内容长度不一致!");
    if (memcmp(computed, mac, n) != 0) return SetError(QVERR_MAC_MISMATCH, "比较Mac内容不一致!");
    return 0;
}

char* stdCipher::PublicKeyEncryptData(std::uint32_t* outLength, char* data, std::uint32_t length, PCCERT_CONTEXT cert) {
    Begin();
    if (Empty(data, length)) return Fail(QVERR_PARAM, kNoData);
    if (!cert) return Fail(QVERR_PARAM, kNoCert);
    stdKey key;
    HCRYPTKEY pub = 0;
    if (key.CreatePublicKeyHandleFromCert(&pub, nullptr, cert) != 0)
        return Fail(key.GetErrorCode(), key.GetErrorMsg().c_str());
    Bytes out;
    auto r = qvcipher::PublicEncrypt(pub, U(data), length, out);
    if (r.step == qvcipher::kEncryptLength) return Fail(r.code, "CryptEncrypt() -> 获得公钥加密数据长度失败!");
    if (r) return Fail(r.code, "CryptEncrypt() -> 公钥加密数据失败!");
    return Keep(out, outLength);
}

char* stdCipher::PrivateKeyDecryptData(std::uint32_t* outLength, char* data, std::uint32_t length,
                                       PCCERT_CONTEXT cert) {
    Begin();
    if (Empty(data, length)) return Fail(QVERR_PARAM, "输入密文数据为空!");
    if (!cert) return Fail(QVERR_PARAM, kNoCert);
    Bytes out;
    DWORD spec = 0;
    // spec is filled in by the call and tells which key of the certificate was used. It is needed
    // below to word the error for the exchange key or the signature key.
    auto r = qvcipher::PrivateDecrypt(cert, U(data), length, out, spec);
    if (r.step == qvcipher::kDecryptAcquire)
        return Fail(r.code, "CryptAcquireCertificatePrivateKey() -> 获得证书提供者句柄失败!");
    if (r.step == qvcipher::kDecryptUserKey)
        return Fail(r.code, spec == AT_KEYEXCHANGE ? "CryptGetUserKey() -> 获得交换密钥句柄失败!"
                                                   : "CryptGetUserKey() -> 获得签名密钥句柄失败!");
    if (r) return Fail(r.code, "CryptDecrypt() -> 私钥解密数据失败!");
    return Keep(out, outLength);
}

// Hands the data to the engine as one unit, while SecretKeyEncryptData goes through the chunked
// routine. The key handle belongs to the caller in both.
char* stdCipher::SecretKeyEncryptDataOne(std::uint32_t* outLength, char* data, std::uint32_t length, HCRYPTKEY key) {
    Begin();
    if (Empty(data, length)) return Fail(QVERR_PARAM, "输入原文数据参数错误!");
    if (!key) return Fail(QVERR_PARAM, "输入对称密钥为空!");
    Bytes out;
    auto r = qvcipher::SymEncryptOne(key, U(data), length, out);
    if (r.step == qvcipher::kSymLength) return Fail(r.code, "CryptEncrypt() -> 获得对称加密数据长度失败!");
    if (r) return Fail(r.code, "CryptEncrypt() -> 获得对称加密数据失败!");
    return Keep(out, outLength);
}

char* stdCipher::SecretKeyDecryptDataOne(std::uint32_t* outLength, char* data, std::uint32_t length, HCRYPTKEY key) {
    Begin();
    if (Empty(data, length)) return Fail(QVERR_PARAM, "输入密文数据参数错误!");
    if (!key) return Fail(QVERR_PARAM, "输入对称密钥为空!");
    Bytes out;
    if (auto r = qvcipher::SymDecryptOne(key, U(data), length, out)) return Fail(r.code, "CryptDecrypt() -> 对称解密数据失败!");
    return Keep(out, outLength);
}

// The chunked counterpart of SecretKeyEncryptDataOne; its output is likewise one buffer held by
// the object. SecretKeyDecryptData is the matching reverse.
char* stdCipher::SecretKeyEncryptData(std::uint32_t* outLength, char* data, std::uint32_t length, HCRYPTKEY key) {
    Begin();
    if (Empty(data, length)) return Fail(QVERR_PARAM, "输入原文数据参数错误!");
    if (!key) return Fail(QVERR_PARAM, "输入对称密钥为空!");
    Bytes out;
    auto r = qvcipher::SymEncryptChunked(key, U(data), length, out);
    if (r.step == qvcipher::kSymLength) return Fail(r.code, "CryptEncrypt() -> 获得对称加密数据长度失败!");
    if (r) return Fail(r.code, "CryptEncrypt() -> 循环对称加密数据失败!");
    return Keep(out, outLength);
}

char* stdCipher::SecretKeyDecryptData(std::uint32_t* outLength, char* data, std::uint32_t length, HCRYPTKEY key) {
    Begin();
    if (Empty(data, length)) return Fail(QVERR_PARAM, "输入密文数据参数错误!");
    if (!key) return Fail(QVERR_PARAM, "输入对称密钥为空!");
    Bytes out;
    if (auto r = qvcipher::SymDecryptChunked(key, U(data), length, out))
        return Fail(r.code, "CryptDecrypt() -> 循环对称解密数据失败!");
    return Keep(out, outLength);
}

// Chunks of up to 1024 bytes; the chunk read when the source has reached its end is the final
// one, so a source of a multiple of 1024 bytes ends with an empty final chunk (the padding).
std::int32_t stdCipher::FileStream(char* source, char* target, HCRYPTKEY key, bool encrypt) {
    // The output goes to a file, so the previous in-memory result is left alone and pointers to it
    // stay valid.
    Begin(false);
    // The source is opened before the target is created, so a wrong source path does not empty an
    // existing target file.
    stdfileio::File in(stdfileio::OpenForReading(source));
    if (!in)
        return static_cast<std::int32_t>(
            SetError(QVERR_PARAM, encrypt ? "fopen(rb) -> 打开原文文件错误!" : "fopen(rb) -> 打开密文文件错误!"));
    // A null or empty target name gives a null handle and ends in the same error as a file that
    // cannot be created.
    FILE* rawOut = target && *target ? fopen(vort::MapPath(target).c_str(), "wb") : nullptr;
    if (!rawOut)
        return static_cast<std::int32_t>(SetError(
            QVERR_PARAM, encrypt ? "fopen(wb) -> 创建密文文件失败!" : "fopen(wb) -> 创建解密原文文件失败!"));
    stdfileio::File out(rawOut);
    // The last encrypted chunk can grow by its padding: with an 8-byte block cipher, a full final
    // chunk of 1024 bytes becomes 1032.
    unsigned char chunk[1024 + 8];
    for (;;) {
        memset(chunk, 0, sizeof chunk);
        size_t n = fread(chunk, 1, 1024, in.get());
        // A read error also gives a short count, which would otherwise pass for the end of the
        // source and close the stream with a truncated final chunk.
        if (ferror(in.get()))
            return static_cast<std::int32_t>(SetError(
                QVERR_DATA_INVALID, encrypt ? "fread() -> 循环读取原文文件失败!" : "fread() -> 循环读取对称加密文件失败!"));
        // A short chunk is final at once; a full one needs a look ahead. For 2048 bytes, the first
        // chunk sees another byte and is not final, the second meets the end and is. An empty
        // source gives one final chunk of 0 bytes.
        BOOL final = TRUE;
        if (n == 1024) {
            int next = fgetc(in.get());  // has the source reached its end?
            if (next != EOF) {
                // The byte read ahead belongs to the next chunk, so it goes back into the stream.
                ungetc(next, in.get());
                final = FALSE;
            }
        }
        DWORD len = static_cast<DWORD>(n);
        // Both calls work in place, and len changes from the input to the output byte count.
        // Chunks that are not final must be whole cipher blocks, which 1024 satisfies for 8-byte
        // and 16-byte blocks. The final flag adds or removes the padding.
        BOOL ok = encrypt ? CryptEncrypt(key, 0, final, 0, chunk, &len, sizeof chunk)
                          : CryptDecrypt(key, 0, final, 0, chunk, &len);
        if (!ok)
            return static_cast<std::int32_t>(SetError(
                GetLastError(), encrypt ? "CryptEncrypt() -> 循环加密数据失败!" : "CryptDecrypt() -> 循环解密数据失败!"));
        // Decrypting a last chunk that holds nothing but padding leaves len at 0, and there is
        // then nothing to write.
        if (len && fwrite(chunk, 1, len, out.get()) != len)
            return static_cast<std::int32_t>(SetError(QVERR_DATA_INVALID, encrypt ? "fwrite() -> 循环写对称加密文件失败!"
                                                                                   : "fwrite() -> 循环写对称解密原文文件失败!"));
        if (final) break;
    }
    memset(chunk, 0, sizeof chunk);
    // Buffered output may reach the disk only at closing, so a full disk can show up here first.
    // release hands the handle over, so the wrapper does not close it a second time.
    if (fclose(out.release()) != 0)
        return static_cast<std::int32_t>(SetError(QVERR_DATA_INVALID, encrypt ? "fwrite() -> 循环写对称加密文件失败!"
                                                                               : "fwrite() -> 循环写对称解密原文文件失败!"));
    return 0;
}

std::int32_t stdCipher::SecretKeyEncryptFileStream(char* source, char* target, HCRYPTKEY key) {
    return FileStream(source, target, key, true);
}

std::int32_t stdCipher::SecretKeyDecryptFileStream(char* source, char* target, HCRYPTKEY key) {
    return FileStream(source, target, key, false);
}

char* stdCipher::CipherBinToBase64(std::uint32_t* outLength, char* data, std::uint32_t length, int pem) {
    // The previous result is kept during the conversion, so data may point to it, for instance to
    // encode a signature just made by this object. If the conversion fails, that result is still
    // there.
    Begin(false);
    if (Empty(data, length)) return Fail(QVERR_PARAM, kNoData);
    stdBase64MS b64;
    std::uint32_t n = 0;
    char* text = b64.EncodeCert(U(data), length, &n, pem, CRYPT_STRING_BASE64);
    if (!text) return Fail(QVERR_BASE64, "str_BinToBase64() -> 数据转码失败!");
    // The encoded text lies in b64, so the old result can go now. It must go before Keep, which
    // would otherwise lose the old pointer.
    FreeTemp();
    return Keep(Bytes(text, text + n), outLength);
}

char* stdCipher::CipherBase64ToBin(std::uint32_t* outLength, char* text, std::uint32_t length, int pem) {
    // As in CipherBinToBase64, the input may be this object's own result, because it is freed only
    // after decoding has succeeded.
    Begin(false);
    if (Empty(text, length)) return Fail(QVERR_PARAM, "输入BASE64编码数据为空!");
    stdBase64MS b64;
    std::int32_t n = 0;
    unsigned char* bytes = b64.DecodeCert(text, length, &n, pem, CRYPT_STRING_BASE64);
    // The length is signed, and a negative one must be refused before it is used to form the end
    // pointer of the copy.
    if (!bytes || n < 0) return Fail(QVERR_BASE64, "str_BinToBase64() -> 数据转码失败!");
    FreeTemp();
    return Keep(Bytes(bytes, bytes + n), outLength);
}
