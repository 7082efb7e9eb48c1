// CVORT_CryptoCtrl: digests, raw signatures (CryptSignHash's bytes in CryptoAPI order, least
// significant byte first), PKCS#7 signed messages and their verification.
//
// Every private-key operation first checks, in this order: the slot, the hash OID, that a root
// of the engine's list has signed the certificate, its validity (only an expired certificate
// stops it) and the PIN. The OID is checked before anything touches the key, for the messages as
// well as for the raw signatures, so that an unknown algorithm never gets as far as the PIN.
#include "VORT_CryptoCtrl.h"

#include "CryptoCtrlErrors.h"

#include "cryptoClass/CryptMessage.h"
#include "cryptoClass/stdBase64MS.h"
#include "cryptoClass/stdCertBasic.h"
#include "cryptoClass/stdCipher.h"

#include <cstring>
#include <vector>

using namespace cryptoctl;

namespace {

using Bytes = std::vector<unsigned char>;

bool KnownHash(const char* oid) { return oid != nullptr && oid[0] != 0 && CertOIDToAlgId(oid) != 0; }

char* C(const unsigned char* p) { return reinterpret_cast<char*>(const_cast<unsigned char*>(p)); }
unsigned char* U(const char* p) { return reinterpret_cast<unsigned char*>(const_cast<char*>(p)); }

// A library text that is empty would leave the record empty and read as success.
const char* TextOr(const std::string& text, const char* fallback) { return text.empty() ? fallback : text.c_str(); }

constexpr char kTxtLibraryFailed[] = "密码运算失败";
// A library failure without a code of its own must not read as success.
std::int32_t CodeOr(std::uint32_t code) { return code != 0 ? static_cast<std::int32_t>(code) : kDataInvalid; }

}  // namespace

bool CVORT_CryptoCtrl::Base64Decode(const char* text, std::uint32_t length, std::vector<unsigned char>& out) {
    out.clear();
    if (text == nullptr || length == 0) return false;
    stdBase64MS b64;
    std::int32_t n = 0;
    const unsigned char* bytes = b64.DecodeCert(const_cast<char*>(text), length, &n, 0, CRYPT_STRING_BASE64);
    if (bytes == nullptr || n <= 0) return false;
    out.assign(bytes, bytes + n);
    return true;
}

bool CVORT_CryptoCtrl::Base64Encode(const unsigned char* data, std::size_t length, std::string& out) {
    out.clear();
    if (data == nullptr || length == 0 || length > 0xFFFFFFFFu) return false;
    stdBase64MS b64;
    std::uint32_t n = 0;
    const char* text = b64.EncodeCert(data, static_cast<std::uint32_t>(length), &n, 0, CRYPT_STRING_BASE64);
    if (text == nullptr || n == 0) return false;
    out.assign(text, n);
    return true;
}

// ---- Checks before a private-key operation -------------------------------------------------------

std::int32_t CVORT_CryptoCtrl::CheckBeforeSigning(int index, const char* oid, bool checkAlgo, const char* pin) {
    if (IsCertInit(index) == 0) return RecordedCode();
    if (checkAlgo && !KnownHash(oid)) return Fail(kParam, kTxtSignAlgoInvalid);
    const CERT_CONTEXT* cert = UserCertSlots[index];
    std::int32_t code = VerifyCertRoot(cert, RootCertCollection, m_bShowForOperation);
    if (code != 0) return code;
    if (ValidCertTimeMode != 0 && CheckCertValidity(cert, m_bShowForOperation) == 1) return kExpired;
    ClearError();  // a certificate not yet valid goes on with an empty record
    if (pin != nullptr && pin[0] != 0) SetUserPin(pin);
    return SetUserPinOnKey(cert);
}

std::int32_t CVORT_CryptoCtrl::CheckCertKeyUsage(const CERT_CONTEXT* cert, int purpose) {
    ClearError();
    if (cert == nullptr) return Fail(kParam, kTxtCertObjectNone), 0;
    if (purpose != 0 && purpose != 1) return 0;
    stdCertBasic basic;
    return basic.VerifyKeyUsage(cert, static_cast<unsigned long>(purpose)) == 1 ? 1 : 0;
}

// ---- Digests ------------------------------------------------------------------------------------------

std::int32_t CVORT_CryptoCtrl::HashData(const char* data, std::uint32_t length, std::string* digest, int form,
                                        const char* oid) {
    ClearError();
    if (digest != nullptr) digest->clear();
    if (!KnownHash(oid)) return Fail(kParam, kTxtDigestAlgoInvalid);
    // The data is hashed in place; only Base64 input is decoded into a buffer of its own.
    const char* bytes = data;
    std::uint32_t count = length;
    Bytes decoded;
    if (InputDataType != 0) {
        if (!Base64Decode(data, length, decoded)) return Fail(kBase64, kTxtInputDecodeFailed);
        bytes = C(decoded.data());
        count = static_cast<std::uint32_t>(decoded.size());
    }
    stdCipher cipher;
    std::uint32_t n = 0;
    const char* value = cipher.GenerateDigest(&n, const_cast<char*>(bytes), count, const_cast<char*>(oid), nullptr);
    return DigestText(cipher, value, n, digest, form);
}

std::int32_t CVORT_CryptoCtrl::HashPieces(std::uint64_t length, const qvcipher::DigestFeed& feed, std::string* digest,
                                          int form, const char* oid) {
    ClearError();
    if (digest != nullptr) digest->clear();
    if (!KnownHash(oid)) return Fail(kParam, kTxtDigestAlgoInvalid);
    stdCipher cipher;
    std::uint32_t n = 0;
    bool fed = true;
    const char* value = cipher.GenerateDigestPieces(&n, length, [&](const qvcipher::DigestHash& hash) {
        return fed = feed(hash);
    }, oid);
    if (!fed) return Fail(kDataInvalid, kTxtReadFileFailed);
    return DigestText(cipher, value, n, digest, form);
}

std::int32_t CVORT_CryptoCtrl::DigestText(stdCipher& cipher, const char* value, std::uint32_t n, std::string* digest,
                                          int form) {
    if (value == nullptr || n == 0)
        return Fail(CodeOr(cipher.GetErrorCode()), TextOr(cipher.GetErrorMsg(), kTxtLibraryFailed));
    std::string text;
    if (form == 0) {
        text.assign(value, n);
    } else if (form == 1) {
        if (!Base64Encode(U(value), n, text)) return Fail(kBase64, kTxtOutputEncodeFailed);
    } else {
        text.resize(2 * static_cast<std::size_t>(n) + 1);
        BytesToHex(n, U(value), text.data());
        text.resize(2 * static_cast<std::size_t>(n));
    }
    if (digest != nullptr) *digest = std::move(text);
    return 0;
}

std::int32_t CVORT_CryptoCtrl::VerifyHashData(const char* data, std::uint32_t length, const char* expected,
                                              std::uint32_t expectedLength, int form, const char* oid) {
    std::string digest;
    const std::int32_t code = HashData(data, length, &digest, form, oid);
    if (code != 0) return code;
    if (expected == nullptr) expectedLength = 0;
    if (digest.size() != expectedLength) return Fail(kHashMismatch, kTxtHashLengthDiffers);
    if (memcmp(digest.data(), expected, expectedLength) != 0) return Fail(kHashMismatch, kTxtHashBytesDiffer);
    return 0;
}

// ---- Raw signatures -----------------------------------------------------------------------------------

char* CVORT_CryptoCtrl::SignHash(const char* data, std::uint32_t length, std::uint32_t* outLength, int index,
                                 const char* oid, const char* pin) {
    ClearError();
    FreeTemp();
    if (outLength != nullptr) *outLength = 0;
    if (CheckBeforeSigning(index, oid, true, pin) != 0) return nullptr;
    const char* bytes = data;
    std::uint32_t count = length;
    Bytes decoded;
    if (InputDataType != 0) {
        if (!Base64Decode(data, length, decoded)) return Fail(kBase64, kTxtDataDecodeFailed), nullptr;
        bytes = C(decoded.data());
        count = static_cast<std::uint32_t>(decoded.size());
    }
    stdCipher cipher;
    std::uint32_t n = 0;
    const char* signature =
        cipher.GenerateSign(&n, const_cast<char*>(bytes), count, UserCertSlots[index], const_cast<char*>(oid));
    if (signature == nullptr || n == 0)
        return Fail(CodeOr(cipher.GetErrorCode()), TextOr(cipher.GetErrorMsg(), kTxtLibraryFailed)),
               nullptr;
    std::string text;
    if (!Base64Encode(U(signature), n, text)) return Fail(kBase64, kTxtDataDecodeFailed), nullptr;
    return SetResult(text.data(), text.size(), outLength);
}

char* CVORT_CryptoCtrl::SignFromHash(const char* base64Digest, std::uint32_t length, std::uint32_t* outLength,
                                     int index, const char* oid, const char* pin) {
    ClearError();
    FreeTemp();
    if (outLength != nullptr) *outLength = 0;
    if (base64Digest == nullptr || length == 0) return Fail(kParam, kTxtParam), nullptr;
    if (CheckBeforeSigning(index, oid, true, pin) != 0) return nullptr;
    Bytes digest;
    if (!Base64Decode(base64Digest, length, digest)) return Fail(kBase64, kTxtBase64DecodeFailed), nullptr;
    stdCipher cipher;
    std::uint32_t n = 0;
    const char* signature = cipher.GenerateSignFromHash(&n, C(digest.data()), static_cast<std::uint32_t>(digest.size()),
                                                        UserCertSlots[index], const_cast<char*>(oid));
    if (signature == nullptr || n == 0)
        return Fail(CodeOr(cipher.GetErrorCode()), TextOr(cipher.GetErrorMsg(), kTxtLibraryFailed)),
               nullptr;
    std::string text;
    if (!Base64Encode(U(signature), n, text)) return Fail(kBase64, kTxtBase64DecodeFailed), nullptr;
    return SetResult(text.data(), text.size(), outLength);
}

std::int32_t CVORT_CryptoCtrl::VerifySignHash(const char* data, std::uint32_t length, const char* base64Signature,
                                              std::uint32_t signatureLength, int index, const char* oid) {
    ClearError();
    if (data == nullptr || length == 0 || base64Signature == nullptr || signatureLength == 0)
        return Fail(kParam, kTxtParam);
    if (IsCertInit(index) == 0) return RecordedCode();
    if (!KnownHash(oid)) return Fail(kParam, kTxtSignAlgoInvalid);
    const char* bytes = data;
    std::uint32_t count = length;
    Bytes decoded, signature;
    if (InputDataType != 0) {
        if (!Base64Decode(data, length, decoded)) return Fail(kBase64, kTxtDataDecodeFailed);
        bytes = C(decoded.data());
        count = static_cast<std::uint32_t>(decoded.size());
    }
    if (!Base64Decode(base64Signature, signatureLength, signature)) return Fail(kBase64, kTxtBase64DecodeFailed);
    stdCipher cipher;
    const std::uint32_t code = cipher.VerifySign(const_cast<char*>(bytes), count, C(signature.data()),
                                                 static_cast<std::uint32_t>(signature.size()), UserCertSlots[index],
                                                 const_cast<char*>(oid));
    if (code != 0) return Fail(CodeOr(code), TextOr(cipher.GetErrorMsg(), kTxtLibraryFailed));
    return 0;
}

std::int32_t CVORT_CryptoCtrl::VerifySignFromHash(const char* base64Digest, std::uint32_t length,
                                                  const char* base64Signature, std::uint32_t signatureLength, int index,
                                                  const char* oid) {
    ClearError();
    if (base64Digest == nullptr || length == 0 || base64Signature == nullptr || signatureLength == 0)
        return Fail(kParam, kTxtParam);
    if (IsCertInit(index) == 0) return RecordedCode();
    if (!KnownHash(oid)) return Fail(kParam, kTxtSignAlgoInvalid);
    Bytes digest, signature;
    if (!Base64Decode(base64Digest, length, digest)) return Fail(kBase64, kTxtDigestDecodeFailed);
    if (!Base64Decode(base64Signature, signatureLength, signature)) return Fail(kBase64, kTxtSignatureDecodeFailed);
    stdCipher cipher;
    const std::uint32_t code = cipher.VerifySignFromHash(C(digest.data()), static_cast<std::uint32_t>(digest.size()),
                                                         C(signature.data()), static_cast<std::uint32_t>(signature.size()),
                                                         UserCertSlots[index], const_cast<char*>(oid));
    if (code != 0) return Fail(CodeOr(code), TextOr(cipher.GetErrorMsg(), kTxtLibraryFailed));
    return 0;
}

// ---- Signed messages -----------------------------------------------------------------------------------

unsigned char* CVORT_CryptoCtrl::SignMessage(std::uint32_t* outLength, const unsigned char* data, std::uint32_t length,
                                             int index, int addCert, const char* oid, const char* innerOid, int addTime,
                                             int detached, const char* pin) {
    ClearError();
    FreeTemp();
    if (outLength != nullptr) *outLength = 0;
    if (data == nullptr || length == 0) return Fail(kParam, kTxtParam), nullptr;
    if (IsCertInit(index) == 0) return nullptr;
    if (oid == nullptr || oid[0] == 0) return Fail(kParam, kTxtAlgoParamEmpty), nullptr;
    if (CheckBeforeSigning(index, oid, true, pin) != 0) return nullptr;
    FILETIME now{};
    if (addTime) GetSystemTimeAsFileTime(&now);
    CCryptMessage message;
    if (!message.SignMessage(U(C(data)), length, UserCertSlots[index], addCert ? 1 : 0, const_cast<char*>(oid),
                             innerOid != nullptr && innerOid[0] != 0 ? const_cast<char*>(innerOid) : nullptr,
                             addTime ? &now : nullptr, detached ? 1 : 0) ||
        message.m_pbData == nullptr || message.m_dwDataLen == 0) {
        Fail(CodeOr(message.getErrorCode()), TextOr(message.getErrorMsg(), kTxtLibraryFailed));
        return nullptr;
    }
    return reinterpret_cast<unsigned char*>(SetResult(message.m_pbData, message.m_dwDataLen, outLength));
}

std::int32_t CVORT_CryptoCtrl::SignMessagePieces(std::uint64_t length, const CCryptMessage::PieceFeed& feed,
                                                const std::function<bool(std::uint64_t)>& sized,
                                                const CCryptMessage::PieceSink& out, int index, int addCert,
                                                const char* oid, int addTime, int detached, const char* pin) {
    ClearError();
    FreeTemp();
    if (length == 0) return Fail(kParam, kTxtParam);
    if (IsCertInit(index) == 0) return RecordedCode();
    if (oid == nullptr || oid[0] == 0) return Fail(kParam, kTxtAlgoParamEmpty);
    if (const std::int32_t code = CheckBeforeSigning(index, oid, true, pin)) return code;
    FILETIME now{};
    if (addTime) GetSystemTimeAsFileTime(&now);
    CCryptMessage message;
    if (!message.SignMessagePieces(length, feed, sized, out, UserCertSlots[index], addCert ? 1 : 0,
                                   const_cast<char*>(oid), nullptr, addTime ? &now : nullptr, detached ? 1 : 0)) {
        if (message.m_bStopped) return RecordedCode();
        return Fail(CodeOr(message.getErrorCode()), TextOr(message.getErrorMsg(), kTxtLibraryFailed));
    }
    return 0;
}

unsigned char* CVORT_CryptoCtrl::SignMessage(std::uint32_t* outLength, const unsigned char* data, std::uint32_t length,
                                             const unsigned char* token, std::uint32_t tokenLength, int index,
                                             int addCert, const char* oid, const char* innerOid, int detached,
                                             const char* pin) {
    ClearError();
    FreeTemp();
    if (outLength != nullptr) *outLength = 0;
    if (data == nullptr || length == 0 || token == nullptr || tokenLength == 0) return Fail(kParam, kTxtParam), nullptr;
    if (IsCertInit(index) == 0) return nullptr;
    if (oid == nullptr || oid[0] == 0) return Fail(kParam, kTxtAlgoParamEmpty), nullptr;
    if (CheckBeforeSigning(index, oid, true, pin) != 0) return nullptr;
    CCryptMessage message;
    if (!message.SignMessage(U(C(data)), length, U(C(token)), tokenLength, UserCertSlots[index], addCert ? 1 : 0,
                             const_cast<char*>(oid),
                             innerOid != nullptr && innerOid[0] != 0 ? const_cast<char*>(innerOid) : nullptr,
                             detached ? 1 : 0) ||
        message.m_pbData == nullptr || message.m_dwDataLen == 0) {
        Fail(CodeOr(message.getErrorCode()), TextOr(message.getErrorMsg(), kTxtLibraryFailed));
        return nullptr;
    }
    return reinterpret_cast<unsigned char*>(SetResult(message.m_pbData, message.m_dwDataLen, outLength));
}

unsigned char* CVORT_CryptoCtrl::VerifySignedMessage(const unsigned char* messageDer, std::uint32_t length, int index,
                                                     std::uint32_t* outLength) {
    ClearError();
    FreeTemp();
    if (outLength != nullptr) *outLength = 0;
    if (messageDer == nullptr || length == 0) return Fail(kParam, kTxtParam), nullptr;
    if (index < -1 || index >= kSlotCount) return Fail(kNotInitialized, kTxtCertNotInitialized), nullptr;
    const CERT_CONTEXT* expected = index >= 0 ? UserCertSlots[index] : nullptr;
    if (index >= 0 && expected == nullptr) return Fail(kNotInitialized, kTxtCertNotInitialized), nullptr;
    CCryptMessage message;
    const CERT_CONTEXT* signer = nullptr;
    if (!message.VerifySignedMessage(U(C(messageDer)), length, expected, index < 0 ? &signer : nullptr)) {
        Fail(CodeOr(message.getErrorCode()), TextOr(message.getErrorMsg(), kTxtLibraryFailed));
        return nullptr;
    }
    if (signer != nullptr) {
        PutSlot(6, signer);
        CertFreeCertificateContext(signer);
    }
    return reinterpret_cast<unsigned char*>(SetResult(message.m_pbData, message.m_dwDataLen, outLength));
}

std::int32_t CVORT_CryptoCtrl::VerifySignedMessagePieces(std::uint64_t size, const CCryptMessage::PieceRead& read,
                                                        const CCryptMessage::PieceRange& range,
                                                        const std::function<bool(std::uint64_t)>& sized,
                                                        const CCryptMessage::PieceSink& content, int index,
                                                        bool& whole) {
    whole = false;
    ClearError();
    FreeTemp();
    if (size == 0) return Fail(kParam, kTxtParam);
    if (index < -1 || index >= kSlotCount) return Fail(kNotInitialized, kTxtCertNotInitialized);
    const CERT_CONTEXT* expected = index >= 0 ? UserCertSlots[index] : nullptr;
    if (index >= 0 && expected == nullptr) return Fail(kNotInitialized, kTxtCertNotInitialized);
    CCryptMessage message;
    const CERT_CONTEXT* signer = nullptr;
    const int verified =
        message.VerifySignedMessagePieces(size, read, range, sized, content, expected, index < 0 ? &signer : nullptr);
    whole = verified < 0;
    if (whole) return 0;
    if (verified == 0) {
        if (message.m_bStopped) return RecordedCode();
        return Fail(CodeOr(message.getErrorCode()), TextOr(message.getErrorMsg(), kTxtLibraryFailed));
    }
    if (signer != nullptr) {
        PutSlot(6, signer);
        CertFreeCertificateContext(signer);
    }
    return 0;
}

unsigned char* CVORT_CryptoCtrl::VerifyDetachedSignedMessage(const unsigned char* messageDer, std::uint32_t length,
                                                             const unsigned char* content, std::uint32_t contentLength,
                                                             int index, std::uint32_t* outLength) {
    ClearError();
    FreeTemp();
    if (outLength != nullptr) *outLength = 0;
    if (messageDer == nullptr || length == 0 || content == nullptr || contentLength == 0)
        return Fail(kParam, kTxtParam), nullptr;
    if (index < -1 || index >= kSlotCount) return Fail(kNotInitialized, kTxtCertNotInitialized), nullptr;
    const CERT_CONTEXT* expected = index >= 0 ? UserCertSlots[index] : nullptr;
    if (index >= 0 && expected == nullptr) return Fail(kNotInitialized, kTxtCertNotInitialized), nullptr;
    CCryptMessage message;
    const CERT_CONTEXT* signer = nullptr;
    if (!message.VerifyDetachedSignedMessage(U(C(messageDer)), length, U(C(content)), contentLength, expected,
                                             index < 0 ? &signer : nullptr)) {
        Fail(CodeOr(message.getErrorCode()), TextOr(message.getErrorMsg(), kTxtLibraryFailed));
        return nullptr;
    }
    if (signer != nullptr) {
        PutSlot(6, signer);
        CertFreeCertificateContext(signer);
    }
    return reinterpret_cast<unsigned char*>(SetResult(content, contentLength, outLength));
}

char* CVORT_CryptoCtrl::ReturnSignerCertSN(std::uint32_t* outLength, const char* base64Message, std::uint32_t length) {
    ClearError();
    FreeTemp();
    if (outLength != nullptr) *outLength = 0;
    Bytes der;
    if (!Base64Decode(base64Message, length, der)) return Fail(kBase64, kTxtMessageDecodeFailed), nullptr;
    CCryptMessage message;
    if (!message.getSignerCertSerialNumber(der.data(), static_cast<unsigned long>(der.size())) ||
        message.m_pbData == nullptr) {
        Fail(CodeOr(message.getErrorCode()), TextOr(message.getErrorMsg(), kTxtLibraryFailed));
        return nullptr;
    }
    return SetResult(message.m_pbData, strlen(reinterpret_cast<const char*>(message.m_pbData)), outLength);
}

std::int32_t CVORT_CryptoCtrl::ReturnSigningTime(const char* base64Message, std::uint32_t length, FILETIME* time) {
    ClearError();
    Bytes der;
    if (!Base64Decode(base64Message, length, der)) return Fail(kBase64, kTxtMessageDecodeFailed);
    CCryptMessage message;
    FILETIME found{};
    if (!message.getSigningTime(der.data(), static_cast<unsigned long>(der.size()), &found)) {
        return Fail(CodeOr(message.getErrorCode()), TextOr(message.getErrorMsg(), kTxtLibraryFailed));
    }
    if (time != nullptr) *time = found;
    return 0;
}
