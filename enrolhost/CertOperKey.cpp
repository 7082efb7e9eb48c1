// The key pair from the key management centre: the session key unwrapped with the temporary
// container's exchange key (or the password form's MD5 -> RC4 key), the private key decrypted in
// pieces, and its PKCS#8 DER turned into a PRIVATEKEYBLOB. The DER comes from outside: every
// element is read with its bounds checked, and numbers go into the blob least significant byte
// first, as CryptoAPI keeps them.
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "enrolhost/CertOper.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/EnrollUtil.h"
#include "enrolhost/Tools.h"

namespace QORIPC {

using namespace enrolhost;

namespace {

const char* const kSource = "CertOper";
// The empty u"" literal next to __FILE__ makes the compiler join both into one char16_t literal,
// the width the trace calls take.
const char16_t* const kFile = u"" __FILE__;
// Must stay a multiple of 8: DES and 3DES have 8-byte blocks, and CryptDecrypt accepts only whole
// blocks while its final flag is FALSE. 256 bytes are 32 such blocks. RC4 has no block size and
// would accept other values.
constexpr uint32_t kPiece = 256;

// One DER header (tag and definite length in short form or the 0x81 and 0x82 long forms) at pos;
// false when it is another tag or does not fit in the data.
bool ReadHeader(const BYTE* der, uint32_t length, uint32_t& pos, uint8_t tag, uint32_t& contentLength) {
    // The order matters with unsigned arithmetic: pos >= length is tested first, so length - pos
    // cannot wrap round to a huge number. Two bytes, tag and first length byte, must be there
    // before either is read.
    if (pos >= length || length - pos < 2 || der[pos] != tag) return false;
    uint32_t at = pos + 1;
    uint8_t first = der[at++];
    uint32_t n = 0;
    if (first < 0x80) {
        n = first;
    } else if (first == 0x81 || first == 0x82) {
        uint32_t bytes = first & 0x7F;
        if (length - at < bytes) return false;
        for (uint32_t i = 0; i < bytes; ++i) n = (n << 8) | der[at++];
    } else {
        return false;
    }
    // Compared as "what is left" against n rather than at + n against length, so the sum cannot
    // overflow. at is never beyond length here, because the length bytes were checked before they
    // were read.
    if (length - at < n) return false;
    pos = at;
    contentLength = n;
    return true;
}

// INTEGER 0 at pos.
bool ReadVersion(const BYTE* der, uint32_t length, uint32_t& pos) {
    uint32_t n = 0;
    if (!ReadHeader(der, length, pos, 0x02, n) || n != 1 || der[pos] != 0) return false;
    pos += 1;
    return true;
}

}  // namespace

// Cuts the length into steps of kPiece and marks the one that reaches the end as final. 600 bytes
// give {0, 256, false}, {256, 256, false}, {512, 88, true}; exactly 512 bytes give two pieces, the
// second final, with no empty piece after it. Length 0 gives no pieces, so DecryptInPieces then
// makes no CryptDecrypt call and returns 0 with nothing added.
std::vector<CCertOper::DecryptPiece> CCertOper::PlanDecryptPieces(uint32_t length) {
    std::vector<DecryptPiece> pieces;
    for (uint32_t at = 0; at < length; at += kPiece) {
        uint32_t n = length - at < kPiece ? length - at : kPiece;
        pieces.push_back({at, n, at + n == length});
    }
    return pieces;
}

// Decrypts the pieces in order with one key handle, which carries the cipher's state from each
// piece to the next; pieces may be neither skipped nor reordered. Plaintext is appended, and what
// earlier pieces gave stays in the vector when a later one fails, so the caller decides whether to
// use it and has to wipe it. A null failureFormat means that the caller logs the failure itself.
uint32_t CCertOper::DecryptInPieces(HCRYPTKEY key, const BYTE* data, uint32_t length, std::vector<BYTE>& plaintext,
                                    const char* failureFormat, const char* function) {
    for (const DecryptPiece& piece : PlanDecryptPieces(length)) {
        // CryptDecrypt works in place, so each piece is copied to a buffer of its own and the
        // input stays as it was. The size is the next multiple of 8 above the length: 88 bytes get
        // 96, and 256 get 264.
        std::vector<BYTE> buffer((piece.length / 8) * 8 + 8, 0);
        std::memcpy(buffer.data(), data + piece.offset, piece.length);
        DWORD count = piece.length;
        if (!CryptDecrypt(key, 0, piece.final ? TRUE : FALSE, 0, buffer.data(), &count)) {
            // The error code is taken before the wipe, the trace and the log, since a later call
            // may replace the thread's last error. The other failure branches here keep the same
            // order.
            const DWORD err = GetLastError();
            OPENSSL_cleanse(buffer.data(), buffer.size());
            TraceOnly(u"CryptDecrypt",
                      TraceArgs({TraceNum(key), TraceNum(0), CallTraceValue(CT_BOOL, piece.final ? 1u : 0u), TraceNum(0),
                                 CallTraceValue::Secret(CT_BYTE_PTR), TraceNum(piece.length)}),
                      0, kFile, __LINE__);
            if (failureFormat)
                AppendLogMessage(m_pLog, kSource, function, __LINE__, failureFormat, piece.final ? "true" : "false", "",
                                 static_cast<unsigned long>(piece.length), static_cast<unsigned long>(err));
            return err;
        }
        // count now holds the plaintext length, which after the final piece of a block cipher is
        // shorter than piece.length because the padding is gone. Appending the whole buffer would
        // put padding and filler into the key.
        plaintext.insert(plaintext.end(), buffer.begin(), buffer.begin() + count);
        OPENSSL_cleanse(buffer.data(), buffer.size());
    }
    return 0;
}

// Opens the envelope in three steps: the wrapped session key is put into a SIMPLEBLOB,
// CryptImportKey unwraps it with the container's exchange key, and DecryptInPieces decrypts the
// private key with the result. The plaintext ends in m_pbPrivateKey, where ChangePrivateKey picks
// it up, so this call comes first. With type SCB2, or decrypt FALSE, only the Base64 is undone and
// the session key is not looked at.
uint32_t CCertOper::GetDecryptPrivateKey(const std::u16string& encryptedSessionKey,
                                         const std::u16string& sessionKeyType,
                                         const std::u16string& encryptedPrivateKey, BOOL decrypt) {
    static const char* const kFn = "QORIPC::CCertOper::GetDecryptPrivateKey";
    CBase64Coder keyCoder;
    uint32_t cipherLength = 0;
    const uint8_t* cipher = keyCoder.Decode(encryptedPrivateKey.c_str(), &cipherLength);
    if (!cipher) cipherLength = 0;
    if (sessionKeyType == u"SCB2" || !decrypt) {
        // An envelope this library does not open goes on as it came.
        if (!KeepBlock(m_pbPrivateKey, m_dwPrivateKeyLen, cipher, cipherLength)) {
            const DWORD err = GetLastError();
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "内存分配失败 : %lu", static_cast<unsigned long>(err));
            return err;
        }
        return 0;
    }
    // cipher, the result of the first decode, is still needed further down, so the second input
    // gets a coder of its own.
    CBase64Coder sessionCoder;
    uint32_t wrappedLength = 0;
    const uint8_t* wrapped = sessionCoder.Decode(encryptedSessionKey.c_str(), &wrappedLength);
    if (!wrapped) wrappedLength = 0;
    ALG_ID alg = 0;
    if (sessionKeyType == u"RC4") alg = CALG_RC4;
    else if (sessionKeyType == u"3DES") alg = CALG_3DES;
    else if (sessionKeyType == u"DES") alg = CALG_DES;
    // SIMPLEBLOB: header, the wrapping algorithm, the wrapped key least significant byte first.
    std::vector<BYTE> blob(12 + wrappedLength, 0);
    blob[0] = SIMPLEBLOB;
    blob[1] = CUR_BLOB_VERSION;
    const DWORD keyx = CALG_RSA_KEYX;
    std::memcpy(blob.data() + 4, &alg, 4);
    std::memcpy(blob.data() + 8, &keyx, 4);
    for (uint32_t i = 0; i < wrappedLength; ++i) blob[12 + i] = wrapped[wrappedLength - 1 - i];

    // The member owns its handle, so the old one is destroyed before CryptGetUserKey writes over
    // it; otherwise a second call on the same object would leak it. The new handle stays in the
    // member after this method returns.
    if (m_hCryptKey) {
        CryptDestroyKey(m_hCryptKey);
        m_hCryptKey = 0;
    }
    if (!CryptGetUserKey(m_hCryptProv, AT_KEYEXCHANGE, &m_hCryptKey)) {
        const DWORD err = GetLastError();
        m_hCryptKey = 0;
        // The lambda repeats the call with a handle of its own and destroys it, so a repeat that
        // succeeds neither leaks a key nor changes m_hCryptKey. err was read earlier because the
        // repeat can set a new last error.
        TraceAgain(u"CryptGetUserKey", TraceArgs({TraceNum(m_hCryptProv), TraceNum(AT_KEYEXCHANGE)}), kFile, __LINE__, [&] {
            HCRYPTKEY k = 0;
            BOOL r = CryptGetUserKey(m_hCryptProv, AT_KEYEXCHANGE, &k);
            if (k) CryptDestroyKey(k);
            return r;
        });
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "获得密钥失败 CryptGetUserKey(AT_KEYEXCHANGE): %lu",
                         static_cast<unsigned long>(err));
        return err;
    }
    HCRYPTKEY session = 0;
    if (!CryptImportKey(m_hCryptProv, blob.data(), static_cast<DWORD>(blob.size()), m_hCryptKey, 0, &session)) {
        const DWORD err = GetLastError();
        TraceAgain(u"CryptImportKey",
                   TraceArgs({TraceNum(m_hCryptProv), TracePtr(blob.data()), TraceNum(blob.size()), TraceNum(m_hCryptKey),
                              TraceNum(0)}),
                   kFile, __LINE__, [&] {
                       HCRYPTKEY k = 0;
                       BOOL r = CryptImportKey(m_hCryptProv, blob.data(), static_cast<DWORD>(blob.size()), m_hCryptKey, 0, &k);
                       if (k) CryptDestroyKey(k);
                       return r;
                   });
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                         "导入密钥失败 CryptImportKey(m_hCryptProv, pbSessionBlob=%s, dwSessionBlob=%lu, m_hCryptKey, 0, "
                         "hKey): %lu",
                         HexDump(blob.data(), static_cast<uint32_t>(blob.size())).c_str(),
                         static_cast<unsigned long>(blob.size()), static_cast<unsigned long>(err));
        return err;
    }
    std::vector<BYTE> plain;
    uint32_t status = DecryptInPieces(session, cipher, cipherLength, plain,
                                      "解密失败 CryptDecrypt(hKey, 0, bFinal=%s, 0, pbBuffer=%s, &dwCount=%lu): %lu", kFn);
    // The plaintext is stored before status is looked at, so after a failed piece the block holds
    // what was decrypted until then and the caller learns of the failure from the result alone.
    // When the decryption and the allocation both fail, the decryption's code is the one returned.
    if (!KeepBlock(m_pbPrivateKey, m_dwPrivateKeyLen, plain.data(), static_cast<uint32_t>(plain.size()))) {
        const DWORD err = GetLastError();
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "内存分配失败 : %lu", static_cast<unsigned long>(err));
        if (!status) status = err;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    CryptDestroyKey(session);
    return status;
}

// Decrypts the Base64 password with the container's exchange key and keeps it in m_pbSessionKey,
// where the password form of GetDecryptPrivateKey hashes it. m_hExchangeKey is destroyed and
// fetched again on each call, so the handle belongs to the current m_hCryptProv.
uint32_t CCertOper::rsaDecrypt(const std::u16string& encryptedPassword) {
    static const char* const kFn = "QORIPC::CCertOper::rsaDecrypt";
    if (m_hExchangeKey) {
        CryptDestroyKey(m_hExchangeKey);
        m_hExchangeKey = 0;
    }
    if (!CryptGetUserKey(m_hCryptProv, AT_KEYEXCHANGE, &m_hExchangeKey)) {
        const DWORD err = GetLastError();
        m_hExchangeKey = 0;
        TraceAgain(u"CryptGetUserKey", TraceArgs({TraceNum(m_hCryptProv), TraceNum(AT_KEYEXCHANGE)}), kFile, __LINE__, [&] {
            HCRYPTKEY k = 0;
            BOOL r = CryptGetUserKey(m_hCryptProv, AT_KEYEXCHANGE, &k);
            if (k) CryptDestroyKey(k);
            return r;
        });
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "获得会话密钥失败CryptGetUserKey(AT_KEYEXCHANGE) : %lu",
                         static_cast<unsigned long>(err));
        return err;
    }
    CBase64Coder coder;
    uint32_t n = 0;
    const uint8_t* bytes = coder.Decode(encryptedPassword.c_str(), &n);
    std::vector<BYTE> data(bytes, bytes + (bytes ? n : 0));
    DWORD count = static_cast<DWORD>(data.size());
    // The password may come in either byte order: as CryptoAPI writes it first, then reversed.
    if (!CryptDecrypt(m_hExchangeKey, 0, TRUE, 0, data.data(), &count)) {
        // The first attempt worked in place and may have changed both data and count, so the
        // second starts again from the decoded bytes and sets count anew before the call. The
        // error reported afterwards is that of the reversed attempt.
        data.assign(bytes, bytes + (bytes ? n : 0));
        ReverseBytes(data.data(), static_cast<uint32_t>(data.size()));
        count = static_cast<DWORD>(data.size());
        if (!CryptDecrypt(m_hExchangeKey, 0, TRUE, 0, data.data(), &count)) {
            const DWORD err = GetLastError();
            TraceOnly(u"CryptDecrypt",
                      TraceArgs({TraceNum(m_hExchangeKey), TraceNum(0), CallTraceValue(CT_BOOL, 1u), TraceNum(0),
                                 CallTraceValue::Secret(CT_BYTE_PTR), TraceNum(data.size())}),
                      0, kFile, __LINE__);
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "RSA解密失败（已经倒序）: %lu", static_cast<unsigned long>(err));
            return err;
        }
    }
    // count, not data.size(), is the password's length: RSA decryption removes the padding, so a
    // 128-byte block may hold just a few password bytes.
    bool kept = KeepBlock(m_pbSessionKey, m_dwSessionKeyLen, data.data(), count);
    OPENSSL_cleanse(data.data(), data.size());
    if (!kept) {
        const DWORD err = GetLastError();
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "内存分配失败 : %lu", static_cast<unsigned long>(err));
        return err;
    }
    return 0;
}

// The password form. rsaDecrypt has to run first, because it fills m_pbSessionKey, the input of
// the hash below. The RC4 key is then derived from the MD5 of those bytes, so the same password
// gives the same key and nothing needs to be imported. Unlike the other form, this one stores no
// plaintext when a piece fails.
uint32_t CCertOper::GetDecryptPrivateKey(const std::u16string& encryptedPassword,
                                         const std::u16string& encryptedPrivateKey, uint16_t) {
    static const char* const kFn = "QORIPC::CCertOper::GetDecryptPrivateKey";
    CBase64Coder coder;
    uint32_t cipherLength = 0;
    const uint8_t* cipher = coder.Decode(encryptedPrivateKey.c_str(), &cipherLength);
    if (!cipher) cipherLength = 0;
    if (uint32_t status = rsaDecrypt(encryptedPassword)) {
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "RSA解密失败 : %lu", static_cast<unsigned long>(status));
        return status;
    }
    HCRYPTPROV prov = 0;
    // This context serves only the hash and the derived key, and is separate from m_hCryptProv
    // with its exchange key. When the default container cannot be opened, which is the case for a
    // user who has none, the second call tries to create it.
    if (!CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, 0) &&
        !CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
        const DWORD err = GetLastError();
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "创建密钥容器失败 容器名和供应商名都是NULL: %lu",
                         static_cast<unsigned long>(err));
        return err;
    }
    uint32_t status = 0;
    HCRYPTHASH hash = 0;
    HCRYPTKEY key = 0;
    // Each step runs only when the one before it succeeded, and each failure sets status and falls
    // through to the common release code, so no branch returns early. key and hash are set back to
    // 0 on failure, which is how the release code knows what exists.
    if (!CryptCreateHash(prov, CALG_MD5, 0, 0, &hash)) {
        status = GetLastError();
        hash = 0;
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                         "创建hash失败 CryptCreateHash(hCryptProv, CALG_MD5, 0, 0, hHash) : %lu",
                         static_cast<unsigned long>(status));
    } else if (!CryptHashData(hash, m_pbSessionKey, m_dwSessionKeyLen, 0)) {
        status = GetLastError();
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "产生散列值失败 用输入的密码产生一个散列 CryptHashData: %lu",
                         static_cast<unsigned long>(status));
    } else if (!CryptDeriveKey(prov, CALG_RC4, hash, 0x00800000, &key)) {
        status = GetLastError();
        key = 0;
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                         "生成会话密钥失败 CryptDeriveKey(hCryptProv, CALG_RC4, hHash, 0x00800000, hKey): %lu",
                         static_cast<unsigned long>(status));
    } else {
        std::vector<BYTE> plain;
        status = DecryptInPieces(key, cipher, cipherLength, plain, nullptr, kFn);
        if (status) {
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "口令解密失败 : %lu", static_cast<unsigned long>(status));
        } else if (!plain.empty() &&
                   !KeepBlock(m_pbPrivateKey, m_dwPrivateKeyLen, plain.data(), static_cast<uint32_t>(plain.size()))) {
            status = GetLastError();
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "内存分配失败:%lu", static_cast<unsigned long>(status));
        }
        OPENSSL_cleanse(plain.data(), plain.size());
    }
    if (key) CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    if (hash) CryptDestroyHash(hash);
    return status;
}

// Builds m_pbKeyBlob from the decrypted key that GetDecryptPrivateKey left in m_pbPrivateKey. The
// raw form copies the body and takes the algorithm from the algorithm argument; the DER form goes
// through getCSPPrivateKey and takes it from keySpec. When a check fails after the allocation, the
// block stays allocated and filled with zeros, so the result code, not the pointer, tells whether
// there is a key.
uint32_t CCertOper::ChangePrivateKey(uint16_t bits, uint16_t keySpec, BOOL raw, uint16_t algorithm) {
    static const char* const kFn = "QORIPC::CCertOper::ChangePrivateKey";
    FreeBlock(m_pbKeyBlob, m_dwKeyBlobLen);
    // The 20 bytes are the header; the body is two numbers of bits/8 and five of bits/16, together
    // 9 * bits / 16. For 1024 bits that is 256 + 320 = 576, so 596 bytes in all; for 2048 bits it
    // is 1172.
    m_dwKeyBlobLen = 20 + 9 * static_cast<uint32_t>(bits) / 16;
    m_pbKeyBlob = static_cast<BYTE*>(LocalAlloc(LPTR, m_dwKeyBlobLen));
    if (!m_pbKeyBlob) {
        const DWORD err = GetLastError();
        m_dwKeyBlobLen = 0;
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "内存分配失败 errorcode:%lu", static_cast<unsigned long>(err));
        return err;
    }
    if (raw) {
        // The password form carries the blob's body; its header is written here.
        if (m_dwPrivateKeyLen > m_dwKeyBlobLen - 20) {
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "密钥长度错误 errorcode:%lu",
                             static_cast<unsigned long>(static_cast<DWORD>(NTE_BAD_LEN)));
            return static_cast<DWORD>(NTE_BAD_LEN);
        }
        const DWORD header[5] = {PRIVATEKEYBLOB | (CUR_BLOB_VERSION << 8),
                                 static_cast<DWORD>(algorithm == 1 ? CALG_RSA_KEYX : CALG_RSA_SIGN), RSA2_MAGIC, bits,
                                 65537};
        std::memcpy(m_pbKeyBlob, header, 20);
        if (m_dwPrivateKeyLen) std::memcpy(m_pbKeyBlob + 20, m_pbPrivateKey, m_dwPrivateKeyLen);
        return 0;
    }
    if (!m_pbPrivateKey || DerLengthMismatch(m_pbPrivateKey, m_dwPrivateKeyLen)) {
        TraceOnly(u"fileVerify", TraceArgs({TracePtr(m_pbPrivateKey), TraceNum(m_dwPrivateKeyLen)}), 1, kFile, __LINE__);
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "密钥验证失败 errorcode:%lu", 1ul);
        return CERTOPER_E_BAD_KEY;
    }
    if (uint32_t status = getCSPPrivateKey(m_pbPrivateKey, m_dwPrivateKeyLen, bits, keySpec)) {
        TraceOnly(u"getCSPPrivateKey", TraceArgs({TracePtr(m_pbPrivateKey), TraceNum(bits), TraceNum(keySpec)}), status,
                  kFile, __LINE__);
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "获得密钥失败 errorcode:%lu", static_cast<unsigned long>(status));
        return status;
    }
    return 0;
}

// Walks the DER once with pos, collects every number in local vectors, and writes to m_pbKeyBlob
// only after the whole structure has been accepted, so a refused key never leaves half a blob.
// ChangePrivateKey must have allocated the block for the same bits; the first check verifies that
// its size covers all seven numbers.
uint32_t CCertOper::getCSPPrivateKey(const BYTE* der, uint32_t length, uint16_t bits, uint16_t keySpec) {
    static const char* const kFn = "QORIPC::CCertOper::getCSPPrivateKey";
    const uint32_t full = bits / 8, half = bits / 16;
    if (!m_pbKeyBlob || m_dwKeyBlobLen < 20 + 2 * full + 5 * half || full == 0) {
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "验证失败 : %lu", 1ul);
        return CERTOPER_E_BAD_KEY;
    }
    std::vector<BYTE> scratch(length);
    std::vector<BYTE> modulus(full), privateExponent(full), primes[5];
    uint32_t exponent = 0;
    uint32_t pos = 0, n = 0;
    // Every refusal before the end check goes through here, so the private numbers read so far are
    // wiped before the vectors release their memory, which the vectors do not do themselves.
    auto fail = [&] {
        OPENSSL_cleanse(scratch.data(), scratch.size());
        OPENSSL_cleanse(privateExponent.data(), privateExponent.size());
        for (auto& p : primes) OPENSSL_cleanse(p.data(), p.size());
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "验证失败 : %lu", 1ul);
        return CERTOPER_E_BAD_KEY;
    };
    // An element of width w (0: its whole content into scratch), then on to the next.
    auto element = [&](BYTE* out, uint32_t width) {
        uint32_t used = 0;
        if (pos >= length || ReadDerContent(der + pos, length - pos, out, width, &used) != 0 || used == 0) return false;
        pos += used;
        return true;
    };
    // PrivateKeyInfo: SEQUENCE { version 0, AlgorithmIdentifier, OCTET STRING { RSAPrivateKey } }.
    if (!ReadHeader(der, length, pos, 0x30, n) || !ReadVersion(der, length, pos) || !element(scratch.data(), 0) ||
        !ReadHeader(der, length, pos, 0x04, n) || !ReadHeader(der, length, pos, 0x30, n) ||
        !ReadVersion(der, length, pos) || !element(modulus.data(), full))
        return fail();
    // The public exponent is kept when it fits the blob's 32 bits.
    {
        // Works on a copy of pos until the value is accepted. 02 03 01 00 01 gives content = 3 and
        // exponent = 0x010001 = 65537. A set top bit in the first byte would make the INTEGER
        // negative and is refused.
        uint32_t at = pos, content = 0;
        if (!ReadHeader(der, length, at, 0x02, content) || content == 0 || (der[at] & 0x80)) return fail();
        const BYTE* e = der + at;
        while (content > 1 && *e == 0) ++e, --content;
        if (content > 4) return fail();
        for (uint32_t i = 0; i < content; ++i) exponent = (exponent << 8) | e[i];
        if (exponent == 0) return fail();
        pos = at + static_cast<uint32_t>(e - (der + at)) + content;
    }
    if (!element(privateExponent.data(), full)) return fail();
    // PKCS#1 stores prime1, prime2, exponent1, exponent2 and coefficient in this order after the
    // private exponent, and each gets half the modulus width. The array keeps that order for the
    // blob, so its indexes must not be rearranged.
    for (auto& p : primes) {
        p.assign(half, 0);
        if (!element(p.data(), half)) return fail();
    }
    OPENSSL_cleanse(scratch.data(), scratch.size());
    // The coefficient has to end exactly at the end of the data. Bytes after it, such as the
    // optional attributes PKCS#8 allows, are refused with a code of their own.
    if (pos != length) {
        OPENSSL_cleanse(privateExponent.data(), privateExponent.size());
        for (auto& p : primes) OPENSSL_cleanse(p.data(), p.size());
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "转换失败 : %lu", static_cast<unsigned long>(CERTOPER_E_KEY_LENGTH));
        return CERTOPER_E_KEY_LENGTH;
    }
    const DWORD alg = keySpec == AT_KEYEXCHANGE ? CALG_RSA_KEYX : keySpec == AT_SIGNATURE ? CALG_RSA_SIGN : 0;
    const DWORD header[5] = {PRIVATEKEYBLOB | (CUR_BLOB_VERSION << 8), alg, RSA2_MAGIC, bits, exponent};
    std::memcpy(m_pbKeyBlob, header, 20);
    BYTE* out = m_pbKeyBlob + 20;
    // Reverses the number in its own vector, appends it at out and wipes the vector. Since each
    // vector has its full fixed width, the leading zeros of a short number end up behind it, where
    // the little-endian blob expects them. out advances 2 * full + 5 * half bytes in total, the
    // amount checked on entry.
    auto put = [&](std::vector<BYTE>& number) {
        ReverseBytes(number.data(), static_cast<uint32_t>(number.size()));
        std::memcpy(out, number.data(), number.size());
        out += number.size();
        OPENSSL_cleanse(number.data(), number.size());
    };
    // Blob order: modulus, prime1, prime2, exponent1, exponent2, coefficient, privateExponent.
    put(modulus);
    for (auto& p : primes) put(p);
    put(privateExponent);
    return 0;
}

}  // namespace QORIPC
