// RSAKeyStore over CryptoAPI and the crypto class library (CCryptMessage for signing and
// verifying messages, CQV_Cipher for RSA encryption, decryption and raw verification).
//
// The certificate whose key is used is the "MY" certificate with the page certificate's issuer
// and serial number: a serial number alone would let another CA's certificate that happens to
// share it sign or decrypt in its place.
#include "RSAKeyStore.h"

#include "Base64Text.h"
#include "FileLogger.h"
#include "cryptoClass/CryptMessage.h"
#include "cryptoClass/QV_Cipher.h"
#include "cryptoClass/VORT_Error.h"
#include "tokenapi/keyaccess/Base64.h"

#include <algorithm>
#include <cstring>

namespace keyctl {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kMd5Oid[] = "1.2.840.113549.2.5";
// Signing in SignDataEx and SignDataOpt and checking in VerifyRsaSignature share this OID;
// changing it on one side alone would make their signatures fail.
constexpr char kSha1Oid[] = "1.3.14.3.2.26";
constexpr char kPinWrongText[] = "Pin码输入错误";
constexpr char kKeyRemovedText[] = "KEY可能被拔出，请确认KEY是否插入";
// KeyExist compares at most this much Base64 of a "MY" certificate.
constexpr size_t kMaxCertText = 4000;

// Owns one certificate context. Copying is barred because two holders would free the same context.
// Assigning p directly does not free an earlier one, so it is done only while p is null.
struct ContextHolder {
    PCCERT_CONTEXT p = nullptr;
    explicit ContextHolder(PCCERT_CONTEXT c = nullptr) : p(c) {}
    ~ContextHolder() {
        if (p) CertFreeCertificateContext(p);
    }
    ContextHolder(const ContextHolder&) = delete;
    ContextHolder& operator=(const ContextHolder&) = delete;
};

struct StoreHolder {
    HCERTSTORE h = nullptr;
    ~StoreHolder() {
        // With flag 0, contexts taken from the store stay valid until they are freed themselves.
        if (h) CertCloseStore(h, 0);
    }
};

// Base64 text to bytes with keyctl's table decoder (a text never decodes to more bytes than it
// has characters); false when the decoder stops.
bool DecodeText(const char* text, size_t length, std::vector<unsigned char>& out) {
    // The extra byte gives the decoder a real buffer even for an empty text. capacity goes in as
    // the room and comes back as the decoded length; out is cut to that length only on success.
    out.assign(length + 1, 0);
    long capacity = static_cast<long>(out.size());
    if (!DecodeBase64Table(text, static_cast<long>(length), out.data(), &capacity)) return false;
    out.resize(static_cast<size_t>(capacity));
    return true;
}

// The "MY" certificate with the same issuer and serial number, or null. The caller frees it.
PCCERT_CONTEXT FindMatching(HCERTSTORE my, PCCERT_CONTEXT mine) {
    const CRYPT_INTEGER_BLOB& serial = mine->pCertInfo->SerialNumber;
    PCCERT_CONTEXT c = nullptr;
    // Each call frees the context passed in, so a full walk leaves nothing to release. On a match
    // the loop stops before that happens and the reference passes to the caller.
    while ((c = CertEnumCertificatesInStore(my, c)) != nullptr) {
        const CRYPT_INTEGER_BLOB& s = c->pCertInfo->SerialNumber;
        // Lengths are compared first, and memcmp is skipped for an empty serial, whose pointer may
        // be null.
        if (s.cbData == serial.cbData && (s.cbData == 0 || memcmp(s.pbData, serial.pbData, s.cbData) == 0) &&
            CertCompareCertificateName(X509_ASN_ENCODING, &c->pCertInfo->Issuer, &mine->pCertInfo->Issuer))
            return c;
    }
    return nullptr;
}

std::string NameText(PCERT_NAME_BLOB name) {
    char text[1024] = {};
    DWORD n = CertNameToStrA(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, text, sizeof text);
    // The count includes the closing null, so 1 means an empty name.
    return n > 1 ? std::string(text) : std::string();
}

// The page certificate and, for one operation, "MY" and its certificate with the same issuer
// and serial number.
struct Matched {
    // Meant for one Find each: Find overwrites the three handles without freeing earlier ones, and
    // the destructors release them when the operation ends.
    ContextHolder mine;
    StoreHolder my;
    ContextHolder match;  // null when no "MY" certificate matches

    // 0, -1 when the text does not parse, 768 when "MY" cannot be opened.
    long Find(const std::string& certText) {
        mine.p = CertFromBase64(certText);
        if (!mine.p) return kRsaNoCertificate;
        my.h = CertOpenSystemStoreA(0, "MY");
        if (!my.h) return kRsaStoreNotOpened;
        // A missing match still returns 0, so callers have to test match.p themselves.
        match.p = FindMatching(my.h, mine.p);
        return 0;
    }
};

// The crypto class library's cipher object, reporting silently (no message boxes).
struct SilentCipher : CQV_Cipher {
    SilentCipher() { SetShowError(VORT_REPORT_SILENT); }
};

// This control's build of the crypto class library takes SignatureFromHash's hash as Base64
// text; the default signature PIN stays empty (a PIN reaches the CSP only through SetWorkPin).
void UseControlMessageSettings() { CryptMessageSettings().hashAsBase64 = true; }

}  // namespace

// Null for an empty text, for one that does not decode and for bytes that are not a certificate.
// The caller owns the result, usually through a ContextHolder. CertCreateCertificateContext copies
// the encoding, so der may go out of scope.
PCCERT_CONTEXT CertFromBase64(const std::string& text) {
    std::vector<unsigned char> der(text.size() + 3);
    long length = static_cast<long>(der.size());
    if (text.empty() || Base64Decode(text.data(), static_cast<long>(text.size()), der.data(), &length) != 0 ||
        length <= 0)
        return nullptr;
    return CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(length));
}

// Applied before SignHash can be called on the object, because that method passes its hash on as
// Base64 text.
RSAKeyStore::RSAKeyStore() { UseControlMessageSettings(); }

// Only stores the text. One that is not a certificate shows up later, when Sign or DecryptASym
// calls Find.
long RSAKeyStore::Init(const std::string& certBase64) {
    certificate_ = certBase64;
    KEYCTL_LOG("RSAKeyStor-Init", "cert=%s", certificate_.c_str());
    return 0;
}

// The common path of the signing methods: it finds the certificate, runs the given signing step
// and turns the outcome into signature_, status_ and errorText_. With needMatch false, a null
// signer is passed on to the step. reverse is for bare signature values; a signed message has an
// encoding of its own and must keep its byte order.
template <class SignFn>
long RSAKeyStore::Sign(const char* what, bool needMatch, bool reverse, SignFn&& sign) {
    // Cleared first, so that a failed call does not leave the previous signature to be fetched.
    signature_.clear();
    status_ = kRsaNoCertificate;
    Matched m;
    if (long r = m.Find(certificate_)) return status_ = r;
    if (!m.match.p && needMatch) return status_;

    CCryptMessage message;
    if (sign(message, m.match.p) == 1) {
        std::vector<unsigned char> bytes(message.m_pbData, message.m_pbData + message.m_dwDataLen);
        // The CSP gives RSA signatures least significant byte first; pages get PKCS#1's order.
        if (reverse) std::reverse(bytes.begin(), bytes.end());
        EncodeBase64Text(bytes.data(), static_cast<long>(bytes.size()), signature_);
        errorText_.clear();
        status_ = 0;
        return status_;
    }
    const unsigned long code = message.getErrorCode();
    // Holds the library's own message just long enough to be logged; below it is replaced by one
    // of the two texts for the page.
    errorText_ = message.getErrorMsg();
    if (what) KEYCTL_LOG(what, "errmsg = %s errcode=%d", errorText_.c_str(), static_cast<int>(code));
    // The error code alone decides: 0 is reported as a wrong PIN, and any other code as a removed
    // key.
    status_ = code != 0 ? kRsaKeyRemoved : kRsaPinWrong;
    errorText_ = code != 0 ? kKeyRemovedText : kPinWrongText;
    return status_;
}

long RSAKeyStore::SignData(const std::string& text) {
    // Signs up to the first null character: a text of "ab", a null and "cd" is signed as 2 bytes.
    const size_t length = strlen(text.c_str());
    long r = Sign(nullptr, true, false, [&](CCryptMessage& m, PCCERT_CONTEXT signer) {
        return m.SignMessage(reinterpret_cast<unsigned char*>(const_cast<char*>(text.c_str())), length, signer, 1,
                             const_cast<char*>(kMd5Oid), nullptr, nullptr, 0);
    });
    KEYCTL_LOG("RSAKeyStor-SignData-SignMessage", "src=%s signdata = %s", text.c_str(), signature_.c_str());
    return r;
}

long RSAKeyStore::SignDataBase64(const std::string& base64) {
    KEYCTL_LOG("RSAKeyStor-SignDataBase64", "src=%s", base64.c_str());
    std::vector<unsigned char> data;
    DecodeText(base64.data(), base64.size(), data);
    // The message is made over the decoded bytes, not over the Base64 characters, and is kept in
    // its own byte order like SignData's.
    long r = Sign(nullptr, true, false, [&](CCryptMessage& m, PCCERT_CONTEXT signer) {
        return m.SignMessage(data.data(), data.size(), signer, 1, const_cast<char*>(kMd5Oid), nullptr, nullptr, 0);
    });
    KEYCTL_LOG("RSAKeyStor-SignData-SignMessage", "src=%s signdata = %s", base64.c_str(), signature_.c_str());
    return r;
}

long RSAKeyStore::SignDataEx(const std::string& base64) {
    std::vector<unsigned char> data;
    DecodeText(base64.data(), base64.size(), data);
    // Signature gives the bare signature value, hence the reversal.
    long r = Sign(nullptr, true, true, [&](CCryptMessage& m, PCCERT_CONTEXT signer) {
        return m.Signature(data.data(), data.size(), signer, const_cast<char*>(kSha1Oid));
    });
    KEYCTL_LOG("RSAKeyStor-SignData-SignMessage", "src=%s signdata = %s", base64.c_str(), signature_.c_str());
    return r;
}

long RSAKeyStore::SignDataOpt(const unsigned char* data, size_t length) {
    long r = Sign(nullptr, true, true, [&](CCryptMessage& m, PCCERT_CONTEXT signer) {
        return m.Signature(const_cast<unsigned char*>(data), length, signer, const_cast<char*>(kSha1Oid));
    });
    // The data has no closing null of its own, so the precision bounds what is printed; null data
    // is logged as an empty text.
    KEYCTL_LOG("RSAKeyStor-SignData-SignMessage", "src=%.*s signdata = %s", static_cast<int>(data ? length : 0),
               data ? reinterpret_cast<const char*>(data) : "", signature_.c_str());
    return r;
}

// Passes the hash on as its Base64 text, without decoding it. This is the one caller that gives
// Sign a log label, so the library's message and code are logged when it fails.
long RSAKeyStore::SignHash(const std::string& hashBase64, const std::string& algOid) {
    // Without a matching certificate the library fails for want of one (8208).
    return Sign("RSAKeyStor-SignData-Failed", false, true, [&](CCryptMessage& m, PCCERT_CONTEXT signer) {
        return m.SignatureFromHash(reinterpret_cast<unsigned char*>(const_cast<char*>(hashBase64.c_str())),
                                   hashBase64.size(), signer, const_cast<char*>(algOid.c_str()));
    });
}

// Looks for the exact certificate given to Init, unlike Find, which matches issuer and serial
// number. The comparison is by text, so certificate_ must be spelled just as EncodeBase64Text
// writes it; a line break in a different place is enough to miss.
bool RSAKeyStore::KeyExist() const {
    KEYCTL_LOG("KeyExist:", "%s", "");
    StoreHolder my;
    my.h = CertOpenSystemStoreA(0, "MY");
    if (!my.h) return false;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(my.h, c)) != nullptr) {
        std::string subject = NameText(&c->pCertInfo->Subject);
        KEYCTL_LOG("KeyExist:", "subject:%s", subject.c_str());
        // Equal subject and issuer names mark a self-issued certificate, such as a root, which is
        // passed over.
        if (subject == NameText(&c->pCertInfo->Issuer)) continue;
        KEYCTL_LOG("KeyExist:", "%s", "得到证书类型开始");
        BYTE usage = 0;
        // The call also fails when the certificate has no key usage extension; usage is then 0 and
        // the certificate is skipped below.
        if (!CertGetIntendedKeyUsage(X509_ASN_ENCODING, c->pCertInfo, &usage, 1)) usage = 0;
        KEYCTL_LOG("KeyExist:", "%s", "得到证书类型结束");
        if ((usage & CERT_DIGITAL_SIGNATURE_KEY_USAGE) == 0) continue;
        KEYCTL_LOG("KeyExist:", "%s", "复制证书开始");
        ContextHolder copy(CertDuplicateCertificateContext(c));
        KEYCTL_LOG("KeyExist:", "%s", "复制证书结束");
        if (!copy.p) continue;
        std::string text;
        EncodeBase64Text(copy.p->pbCertEncoded, static_cast<long>(copy.p->cbCertEncoded), text);
        // 4000 characters of Base64 stand for 3000 bytes of certificate; a longer one does not
        // match even if the texts are equal.
        if (text.size() <= kMaxCertText && text == certificate_) {
            // Leaving the loop early means the enumeration will not free c, so it is freed here.
            // The duplicate has its own reference, released by its holder.
            CertFreeCertificateContext(c);
            return true;
        }
    }
    return false;
}

long RSAKeyStore::DecryptASym(const std::string& base64) {
    // Both results are reset before the first check, so each failure below leaves an empty text
    // and length 0.
    decryptResult_.clear();
    decryptedLength_ = 0;
    if (base64.empty()) return kDecryptEmptyInput;
    Matched m;
    if (long r = m.Find(certificate_)) {
        // Only a store that cannot be opened is also recorded in status_; the other failures are
        // told by the return value alone.
        if (r == kRsaStoreNotOpened) status_ = r;
        return r;
    }
    if (!m.match.p) return kDecryptNoCertificate;

    std::vector<unsigned char> cipherText;
    DecodeText(base64.data(), base64.size(), cipherText);
    SilentCipher cipher;
    std::uint32_t n = 0;
    char* plain = cipher.PrivateKeyDecryptData(&n, reinterpret_cast<char*>(cipherText.data()),
                                               static_cast<std::uint32_t>(cipherText.size()), m.match.p);
    if (!plain || n == 0) return kDecryptNothing;
    EncodeBase64Text(reinterpret_cast<const unsigned char*>(plain), static_cast<long>(n), decryptResult_);
    // Counts the characters of the Base64 result, not the decrypted bytes: 16 bytes give 24.
    decryptedLength_ = static_cast<int>(decryptResult_.size());
    return 0;
}

// For a usage other than 2 nothing is touched, so the result of an earlier decryption remains.
long RSAKeyStore::DecryptForUsage(int certUsage, const std::string& base64) {
    return certUsage == 2 ? DecryptASym(base64) : kDecryptNotEncryptionCert;
}

// Encrypts at most the first 32 bytes; of 40 given, the last 8 are dropped. It returns 0 even when
// nothing was produced, so a caller has to look at encryptResult_.
long RSAKeyStore::PublicKeyEncrypt(const unsigned char* data, size_t length, PCCERT_CONTEXT cert) {
    encryptResult_.clear();
    SilentCipher cipher;
    std::uint32_t n = 0;
    const char* out = cipher.PublicKeyEncryptData(&n, reinterpret_cast<char*>(const_cast<unsigned char*>(data)),
                                                  static_cast<std::uint32_t>(std::min<size_t>(length, 32)), cert);
    if (out && n) EncodeBase64Text(reinterpret_cast<const unsigned char*>(out), static_cast<long>(n), encryptResult_);
    return 0;
}

long RSAKeyStore::ExtEncDataByPubkey(const std::string& input, long inputLength, const std::string& certBase64) {
    std::vector<unsigned char> value;
    // A short or undecodable input returns before PublicKeyEncrypt, so encryptResult_ keeps its
    // earlier content.
    if (long r = DecodeExtEncValue(input, inputLength, value)) return r;
    ContextHolder cert(CertFromBase64(certBase64));
    PublicKeyEncrypt(value.data(), value.size(), cert.p);
    std::fill(value.begin(), value.end(), 0);
    // Judged by the text, since PublicKeyEncrypt's return value does not tell a failure.
    return encryptResult_.empty() ? kEncryptNothing : 0;
}

// Returns 1 both for a text that does not decode and for a message that does not verify, so a
// caller cannot tell the two apart.
long RSAKeyStore::VerifyMessage(const std::string& base64) {
    std::vector<unsigned char> der;
    if (!DecodeText(base64.data(), base64.size(), der)) return 1;
    CCryptMessage message;
    if (message.VerifySignedMessage(der.data(), der.size(), nullptr, nullptr) != 1) return 1;
    OutputDebugStringA("验签成功!");
    return 0;
}

long RSAKeyStore::SetWorkPin(const std::string& cspName, const std::string& pin) {
    // SetSignaturePin's -1 and 0 both become kPinNotTaken; the reason is left in GetLastError.
    return SetSignaturePin(cspName.c_str(), pin.c_str()) == 1 ? 0 : kPinNotTaken;
}

// Returns 1 when the provider took the PIN, 0 when it refused it and -1 when it could not be
// opened. CRYPT_VERIFYCONTEXT opens the provider without naming a key container. A null pin is
// sent as an empty one.
int SetSignaturePin(const char* cspName, const char* pin) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, cspName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return -1;
    BOOL taken = CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pin ? pin : ""), 0);
    // Saved before the release, which may overwrite the last error, and restored for the caller.
    DWORD err = GetLastError();
    CryptReleaseContext(prov, 0);
    SetLastError(err);
    return taken ? 1 : 0;
}

// Returns 0 only for a verified signature; undecodable input, an unusable certificate and a
// mismatch all give 1. With option 2 the data is Base64 and its decoded bytes are checked, which
// matches SignDataEx; otherwise the characters themselves are.
long VerifyRsaSignature(const std::string& data, const std::string& signatureBase64, const std::string& certBase64,
                        long option) {
    std::vector<unsigned char> bytes;
    if (option == 2) {
        if (!DecodeText(data.data(), data.size(), bytes)) return 1;
    } else {
        bytes.assign(data.begin(), data.end());
    }
    std::vector<unsigned char> signature;
    if (!DecodeText(signatureBase64.data(), signatureBase64.size(), signature)) return 1;
    std::reverse(signature.begin(), signature.end());  // to the CSP's byte order
    ContextHolder cert(CertFromBase64(certBase64));
    if (!cert.p) return 1;
    SilentCipher cipher;
    if (cipher.VerifySign(reinterpret_cast<char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()),
                          reinterpret_cast<char*>(signature.data()), static_cast<std::uint32_t>(signature.size()),
                          cert.p, kSha1Oid) != 0) {
        OutputDebugStringA("验签失败");
        return 1;
    }
    return 0;
}

long DecodeExtEncValue(const std::string& input, long inputLength, std::vector<unsigned char>& value) {
    value.clear();
    // A length of zero or less takes nothing, and a larger one is held to the text before its
    // first null.
    const size_t take = inputLength <= 0 ? 0 : std::min(static_cast<size_t>(inputLength), strlen(input.c_str()));
    std::vector<unsigned char> decoded;
    // 32 bytes need at least 43 Base64 characters, so a shorter input ends here. A longer one is
    // cut: 48 characters give 36 bytes, of which the first 32 are kept.
    if (!DecodeText(input.data(), take, decoded) || decoded.size() < 32) {
        std::fill(decoded.begin(), decoded.end(), 0);
        return kExtEncInputShort;
    }
    value.assign(decoded.begin(), decoded.begin() + 32);
    // The decoded bytes are overwritten on both paths, leaving value as the copy that the caller
    // has to clear, as ExtEncDataByPubkey does.
    std::fill(decoded.begin(), decoded.end(), 0);
    return 0;
}

}  // namespace keyctl
