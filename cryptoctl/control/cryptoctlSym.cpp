// CcryptoctlCtrl: the symmetric key the control holds (made at random or from a password, exported
// and imported as a key BLOB, used on texts and files), raw RSA encryption with a slot's
// certificate, and the small utilities: Base64 of texts, UUIDs, random values and the two lengths
// of a text. They run on the page's thread, in the direct form.
//
// Texts a page gives are bytes of the system code page (GBK), so text data is enciphered as its
// GBK bytes and deciphered text comes back from GBK. Ciphertext in texts is always Base64; in
// files it is the raw bytes. The file methods read their input through the engine's reader,
// which opens for reading only (a read-only file can be enciphered), and write through its
// confirming writer; a path a page gives is confined to the drive folders first.
//
// A key BLOB is checked before the key object sees it: a BLOB of the wrong type, version,
// algorithm or length is refused with -6002 and the key held before stays usable.
#include "cryptoctlCtrl.h"

#include <sys/stat.h>

#include <algorithm>
#include <ios>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "CryptoCtrlErrors.h"
#include "Transact.h"
#include "VORT_CryptoCtrl.h"
#include "cryptoClass/QV_Cipher.h"
#include "cryptoClass/QV_SymKeyApp.h"
#include "cryptoClass/VORT_Error.h"
#include "cryptoClass/stdBase64MS.h"
#include "cryptoClass/stdFileStream.h"
#include "vort/MachineRoot.h"

using namespace cryptoctl;

namespace {

using Bytes = std::vector<unsigned char>;

// The BLOB header: type, version, reserved word, the key's algorithm; then the key's length
// (PLAINTEXTKEYBLOB) or the wrapping key's algorithm (SIMPLEBLOB).
constexpr std::size_t kBlobHeader = 12;

bool Empty(LPCSTR text) { return text == nullptr || text[0] == 0; }
std::uint32_t Len(LPCSTR text) { return text != nullptr ? static_cast<std::uint32_t>(strlen(text)) : 0; }
std::uint32_t Le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
char* C(unsigned char* p) { return reinterpret_cast<char*>(p); }

// True when a provider of the system's default RSA type takes the plain-text BLOB: the
// algorithm is one it lists and the key's length suits it.
bool PlainBlobImports(const Bytes& blob) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return false;
    HCRYPTKEY key = 0;
    const bool ok = CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key) != FALSE;
    if (key != 0) CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    return ok;
}

// The shape of a session key BLOB: a plain-text BLOB whose key the default provider takes, or a
// simple BLOB wrapped for the certificate's RSA key (as long as its modulus).
bool KeyBlobFits(const Bytes& blob, const CERT_CONTEXT* cert) {
    if (blob.size() <= kBlobHeader) return false;
    const unsigned char type = blob[0];
    if ((type != PLAINTEXTKEYBLOB && type != SIMPLEBLOB) || blob[1] != CUR_BLOB_VERSION || blob[2] != 0 || blob[3] != 0)
        return false;
    if (GET_ALG_CLASS(Le32(&blob[4])) != ALG_CLASS_DATA_ENCRYPT) return false;
    if (type == PLAINTEXTKEYBLOB) return Le32(&blob[8]) == blob.size() - kBlobHeader && PlainBlobImports(blob);
    if (cert == nullptr || Le32(&blob[8]) != CALG_RSA_KEYX) return false;
    const DWORD bits = CertGetPublicKeyLength(X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo);
    return bits != 0 && blob.size() - kBlobHeader == (bits + 7) / 8;
}

}  // namespace

// ---- Shared steps -----------------------------------------------------------------------------------

bool CcryptoctlCtrl::SymKeyReady(std::int32_t noKeyCode, const char* noKeyText) {
    if (m_pSymKey == nullptr) return Fail(noKeyCode, noKeyText), false;
    if (!m_pSymKey->IsInitialised()) return Fail(kParam, kTxtSymKeyNotMade), false;
    return true;
}

const CERT_CONTEXT* CcryptoctlCtrl::SlotOrNone(long index) const {
    return index >= 0 && index < CVORT_CryptoCtrl::kSlotCount ? m_pCrypto->UserCertSlots[index] : nullptr;
}

BSTR CcryptoctlCtrl::DataResult(const char* data, std::uint32_t length, bool base64) {
    if (!base64) return TextResult(data, length);
    std::string text;
    if (!CVORT_CryptoCtrl::Base64Encode(reinterpret_cast<const unsigned char*>(data), length, text))
        return Fail(kBase64, kTxtBase64DecodeFailed), nullptr;
    return TextResult(text.data(), text.size());
}

// ---- Symmetric keys ---------------------------------------------------------------------------------

long CcryptoctlCtrl::SymCipherInit(LPCSTR CipherAlgo, LPCSTR pbKey, long nCertIndex) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    if (m_pCipher == nullptr) return Fail(kNoSymCipher, kTxtNoSymCipher);
    if (Empty(CipherAlgo)) return Fail(kParam, kTxtCipherAlgoEmpty);
    // Only a data cipher: an RSA identifier would have the provider make a key pair in the
    // user's default key container, over the one kept there.
    if (GET_ALG_CLASS(CertOIDToAlgId(CipherAlgo)) != ALG_CLASS_DATA_ENCRYPT) return Fail(kParam, kTxtCipherAlgoInvalid);
    if (nCertIndex < -1 || nCertIndex >= CVORT_CryptoCtrl::kSlotCount) return Fail(kParam, kTxtIndexOutOfRange);
    if (m_pSymKey == nullptr) return Fail(kKeyNotInitialized, kTxtKeyNotInitialized);
    return m_pSymKey->SymCipherInit(pbKey != nullptr ? pbKey : "", CipherAlgo, SlotOrNone(nCertIndex),
                                    m_pCrypto->UseDefaultCSP, m_pCrypto->GetUserPin());
}

BSTR CcryptoctlCtrl::SymExportKey() {
    EmptyError();
    if (!SymKeyReady(kNoSymCipher, kTxtSymKeyNotReady)) return nullptr;
    if (!HaveEngine()) return nullptr;
    std::uint32_t n = 0;
    char* blob = m_pSymKey->SymExportKey(&n);
    if (blob == nullptr || n == 0) return nullptr;
    std::string text;
    const bool encoded = CVORT_CryptoCtrl::Base64Encode(reinterpret_cast<const unsigned char*>(blob), n, text);
    // The key's bytes are not left lying about once they are text.
    std::memset(blob, 0, n);
    if (!encoded) return Fail(kBase64, kTxtBase64DecodeFailed), nullptr;
    return TextResult(text.data(), text.size());
}

long CcryptoctlCtrl::SymImportKey(LPCSTR KeyData, long nCertIndex) {
    EmptyError();
    if (m_pSymKey == nullptr) return Fail(kKeyNotInitialized, kTxtKeyNotInitialized);
    if (!HaveEngine()) return kNoCipherObjects;
    if (nCertIndex < -1 || nCertIndex >= CVORT_CryptoCtrl::kSlotCount) return Fail(kParam, kTxtIndexOutOfRange);
    if (Empty(KeyData)) return Fail(kParam, kTxtParam);
    Bytes blob;
    if (!CVORT_CryptoCtrl::Base64Decode(KeyData, Len(KeyData), blob)) return Fail(kBase64, kTxtBase64DecodeFailed);
    const CERT_CONTEXT* cert = SlotOrNone(nCertIndex);
    if (!KeyBlobFits(blob, cert)) return Fail(kParam, kTxtKeyBlobInvalid);
    const std::int32_t code =
        m_pSymKey->SymImportKey(C(blob.data()), static_cast<std::uint32_t>(blob.size()), cert, m_pCrypto->GetUserPin());
    std::memset(blob.data(), 0, blob.size());
    return code;
}

BSTR CcryptoctlCtrl::SymEncryptData(LPCSTR SourceData) {
    EmptyError();
    SetDataLength(0);
    if (Empty(SourceData)) return Fail(kParam, kTxtParam), nullptr;
    if (m_pCipher == nullptr || !HaveEngine()) return Fail(kNoCipherObjects, kTxtNoCipherObjects), nullptr;
    if (!SymKeyReady(kNoSymCipher, kTxtSymKeyNotReady)) return nullptr;
    Bytes data;
    if (!PageText(SourceData, data)) return nullptr;
    std::uint32_t n = 0;
    char* out = m_pCipher->SecretKeyEncryptData(&n, C(data.data()), static_cast<std::uint32_t>(data.size()), m_pSymKey);
    if (out == nullptr || n == 0) return nullptr;
    BSTR result = DataResult(out, n, true);
    m_pCipher->FreeTemp();
    return result;
}

BSTR CcryptoctlCtrl::SymDecryptData(LPCSTR CryptoData) {
    EmptyError();
    SetDataLength(0);
    if (m_pCipher == nullptr || !HaveEngine()) return Fail(kNoCipherObjects, kTxtNoCipherObjects), nullptr;
    if (!SymKeyReady(kKeyNotInitialized, kTxtSymKeyNotReady)) return nullptr;
    if (Empty(CryptoData)) return Fail(kParam, kTxtParam), nullptr;
    Bytes data;
    if (!CVORT_CryptoCtrl::Base64Decode(CryptoData, Len(CryptoData), data))
        return Fail(kBase64, kTxtBase64DecodeFailed), nullptr;
    std::uint32_t n = 0;
    char* out = m_pCipher->SecretKeyDecryptData(&n, C(data.data()), static_cast<std::uint32_t>(data.size()), m_pSymKey);
    if (out == nullptr || n == 0) return nullptr;
    BSTR result = DataResult(out, n, m_pCrypto->OutputDataType != 0);
    m_pCipher->FreeTemp();
    return result;
}

long CcryptoctlCtrl::SymCryptFile(LPCSTR input, LPCSTR output, bool encrypt) {
    EmptyError();
    SetDataLength(0);
    if (m_pCipher == nullptr || !HaveEngine()) return Fail(kNoCipherObjects, kTxtNoCipherObjects);
    if (!SymKeyReady(kKeyNotInitialized, kTxtKeyNotInitialized)) return RecordedCode();
    if (Empty(input) || Empty(output)) return Fail(kParam, kTxtParam);
    if (AsyncMode()) {
        // SymDecryptFile's output is the first text, its input the second.
        return Handover(encrypt ? 10 : 11, [&](CTransact& t) {
            t.m_strFirst = encrypt ? input : output;
            t.m_strSecond = encrypt ? output : input;
        });
    }
    const char* readFailed = encrypt ? kTxtReadSourceFileFailed : kTxtReadCipherFileFailed;
    std::string host;
    if (!vort::MapPageFilePath(CVORT_CryptoCtrl::PathToUtf8(input), host)) return Fail(kDataInvalid, readFailed);
    // The file is read, enciphered and written in pieces; an empty file reads as a failure (-6001).
    m_pCrypto->FreeTemp();
    {
        // Opened by the stream first, for the stream's codes of a file that cannot be opened.
        stdFileStream stream;
        if (stream.Open(vort::MapPath(CVORT_CryptoCtrl::PathToUtf8(input)), std::ios::in | std::ios::binary) != 0) {
            const std::string reason = stream.GetErrorMsg();
            Fail(stream.GetErrorCode(), reason.c_str());
            const std::int32_t code = RecordedCode();
            return Fail(code != 0 ? code : kDataInvalid, readFailed);
        }
    }
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0 || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > 0xffffffffu)
        return Fail(kDataInvalid, readFailed);
    const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    std::unique_ptr<qvcipher::SymChunks> chunks = m_pCipher->SecretKeyCryptBegin(encrypt, length, m_pSymKey);
    if (!chunks) return RecordedCode();
    vort::AtomicFileWriter writer;
    std::string outputHost;
    if (!vort::MapPageFilePath(CVORT_CryptoCtrl::PathToUtf8(output), outputHost)) return Fail(kParam, kTxtCreateOpenFailed);
    if (const std::int32_t code = m_pCrypto->BeginFileWrite(output, writer)) return code;
    std::uint64_t written = 0;
    bool writeFailed = false;
    const qvcipher::SymChunks::Sink sink = [&](const unsigned char* p, std::uint32_t n) {
        writeFailed = !writer.Write(p, n);
        written += n;
        return !writeFailed;
    };
    bool added = true;
    const bool read = CVORT_CryptoCtrl::ReadFilePieces(host, length, [&](const unsigned char* p, std::uint32_t n) {
        return added = m_pCipher->SecretKeyCryptAdd(*chunks, encrypt, p, n, sink);
    });
    if (writeFailed) return m_pCrypto->EndFileWrite(writer, written);
    if (!added) return RecordedCode();
    if (!read) return Fail(kDataInvalid, readFailed);
    if (!m_pCipher->SecretKeyCryptFinish(*chunks, encrypt, sink))
        return writeFailed ? m_pCrypto->EndFileWrite(writer, written) : RecordedCode();
    if (const std::int32_t code = m_pCrypto->EndFileWrite(writer, written)) return code;
    SetDataLength(static_cast<std::int32_t>(written));
    return 0;
}

long CcryptoctlCtrl::SymEncryptFile(LPCSTR SourceFile, LPCSTR EncFile) { return SymCryptFile(SourceFile, EncFile, true); }

long CcryptoctlCtrl::SymDecryptFile(LPCSTR EncFile, LPCSTR RetSourceFile) {
    return SymCryptFile(EncFile, RetSourceFile, false);
}

// ---- Raw RSA ----------------------------------------------------------------------------------------

BSTR CcryptoctlCtrl::RSAEncryptData(LPCSTR SourceData, long nCertIndex) {
    EmptyError();
    SetDataLength(0);
    if (!HaveEngine()) return nullptr;
    if (m_pCipher == nullptr) return Fail(kNoSymCipher, kTxtNoSymCipher), nullptr;
    if (m_pSymKey == nullptr) return Fail(kKeyNotInitialized, kTxtKeyNotInitialized), nullptr;
    if (Empty(SourceData)) return Fail(kParam, kTxtParam), nullptr;
    const CERT_CONTEXT* cert = SlotOrNone(nCertIndex);
    if (cert == nullptr) return Fail(kNotInitialized, kTxtCertNotInitialized), nullptr;
    Bytes data;
    if (!PageText(SourceData, data)) return nullptr;
    std::uint32_t n = 0;
    char* out = m_pCipher->PublicKeyEncryptData(&n, C(data.data()), static_cast<std::uint32_t>(data.size()), cert);
    if (out == nullptr || n == 0) return nullptr;
    BSTR result = DataResult(out, n, true);
    m_pCipher->FreeTemp();
    return result;
}

BSTR CcryptoctlCtrl::RSADecryptData(LPCSTR CryptoData, long nCertIndex) {
    EmptyError();
    SetDataLength(0);
    if (!HaveEngine()) return nullptr;
    if (m_pCipher == nullptr) return Fail(kNoSymCipher, kTxtNoSymCipher), nullptr;
    if (nCertIndex < 0 || nCertIndex >= CVORT_CryptoCtrl::kSlotCount) return Fail(kParam, kTxtIndexOutOfRange), nullptr;
    const CERT_CONTEXT* cert = SlotOrNone(nCertIndex);
    if (cert == nullptr) return Fail(kNotInitialized, kTxtCertNotInitialized), nullptr;
    if (Empty(CryptoData)) return Fail(kParam, kTxtParam), nullptr;
    Bytes data;
    if (!CVORT_CryptoCtrl::Base64Decode(CryptoData, Len(CryptoData), data))
        return Fail(kBase64, kTxtBase64DecodeFailed), nullptr;
    std::uint32_t n = 0;
    char* out = m_pCipher->PrivateKeyDecryptData(&n, C(data.data()), static_cast<std::uint32_t>(data.size()), cert);
    if (out == nullptr || n == 0) return nullptr;
    BSTR result = DataResult(out, n, m_pCrypto->OutputDataType != 0);
    m_pCipher->FreeTemp();
    return result;
}

// ---- Base64 of texts --------------------------------------------------------------------------------

BSTR CcryptoctlCtrl::BinToBase64(LPCSTR sSource, long SourceLen, long IsCert) {
    EmptyError();
    if (Empty(sSource) || SourceLen <= 0) return Fail(kParam, kTxtParam), nullptr;
    const std::uint32_t n = std::min(Len(sSource), static_cast<std::uint32_t>(SourceLen));
    stdBase64MS b64;
    std::uint32_t length = 0;
    const char* text = b64.EncodeCert(reinterpret_cast<const unsigned char*>(sSource), n, &length, IsCert != 0 ? 1 : 0,
                                      CRYPT_STRING_BASE64);
    if (text == nullptr || length == 0) return Fail(kBase64, kTxtBase64DecodeFailed), nullptr;
    return TextResult(text, length);
}

BSTR CcryptoctlCtrl::Base64ToBin(LPCSTR sEncoded, long EncodedLen, long IsCert) {
    EmptyError();
    if (Empty(sEncoded) || EncodedLen <= 0) return Fail(kParam, kTxtParam), nullptr;
    const std::uint32_t n = std::min(Len(sEncoded), static_cast<std::uint32_t>(EncodedLen));
    stdBase64MS b64;
    std::int32_t length = 0;
    // The page's text is only read.
    const unsigned char* bytes =
        b64.DecodeCert(const_cast<char*>(sEncoded), n, &length, IsCert != 0 ? 1 : 0, CRYPT_STRING_BASE64);
    SetDataLength(bytes != nullptr && length > 0 ? length : 0);
    if (bytes == nullptr || length <= 0) return Fail(kBase64, kTxtBase64DecodeFailed), nullptr;
    return MakeResultString(reinterpret_cast<const char*>(bytes), length);
}

// ---- UUIDs, random values and lengths ---------------------------------------------------------------

BSTR CcryptoctlCtrl::GenUUID(long iRetType) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    std::uint32_t n = 0;
    const char* text = m_pCrypto->GenUUID(static_cast<int>(iRetType), &n);
    return TextResult(text, text != nullptr ? n : 0);
}

BSTR CcryptoctlCtrl::CryptGenRandom(long iRandLen) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    // A length of 0 or less is refused with -6002: a refused call never reads as success.
    std::int32_t n = static_cast<std::int32_t>(iRandLen);
    const char* text = m_pCrypto->CryptGenRandom(&n, 0);
    return TextResult(text, text != nullptr && n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Neither length method empties the error record: a success leaves the previous call's state.
long CcryptoctlCtrl::StringToByteLength(LPCSTR inputStr) {
    if (Empty(inputStr)) return Fail(kParam, kTxtParam);
    return static_cast<long>(Len(inputStr));
}

long CcryptoctlCtrl::StringToUnicodeLength(LPCSTR inputStr) {
    if (Empty(inputStr)) return Fail(kParam, kTxtParam);
    const int n = MultiByteToWideChar(CP_ACP, 0, inputStr, static_cast<int>(Len(inputStr)), nullptr, 0);
    return n > 0 ? n : 0;
}
