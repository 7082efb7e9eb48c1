/*
 * Hashes, signs and verifies data through CryptoAPI, returning 1 or 0 and keeping the output bytes
 * and the error in the object. An operation clears the error, checks its arguments and then works
 * on a local Handles, which closes whatever was opened on every way out. Signature and
 * SignatureFromHash meet in SignHashObject, SignMessage goes on to EncodeSignedMessage, and both
 * verifying methods rely on GetAndVerifySigner. The settings shared by the whole process decide
 * whether hashes arrive as Base64 and which signing form presents the default PIN.
 */
#include "cryptoClass/CryptMessage.h"

#include "cryptoClass/QV_ASN1.h"
#include "cryptoClass/QV_ErrorCode.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// CryptoAPI takes the certificate encoding and the message encoding in one value, so both are
// combined here.
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Closes what an operation opened, on every path.
struct Handles {
    HCRYPTPROV prov = 0;
    // Stays false unless the provider handle is ours to release.
    bool releaseProv = false;
    HCRYPTHASH hash = 0;
    HCRYPTMSG msg = nullptr;
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT cert = nullptr;

    ~Handles() {
        // Keep the last error of the failure that ended the operation.
        DWORD err = GetLastError();
        // What depends on something else goes first: the hash is destroyed before the provider it
        // was created on is released.
        if (cert != nullptr) CertFreeCertificateContext(cert);
        if (msg != nullptr) CryptMsgClose(msg);
        if (store != nullptr) CertCloseStore(store, 0);
        if (hash != 0) CryptDestroyHash(hash);
        if (prov != 0 && releaseProv) CryptReleaseContext(prov, 0);
        SetLastError(err);
    }
};

// The signer's private key on its provider, released with the handles when the platform asks
// for that; false with the platform's last error.
bool AcquireSignerKey(const CERT_CONTEXT* signer, Handles& h, DWORD& keySpec) {
    BOOL callerFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(signer, 0, nullptr, &h.prov, &keySpec, &callerFree)) return false;
    // When the platform keeps ownership of the provider handle, callerFree is false and releasing
    // the handle here would take it away from its owner.
    h.releaseProv = callerFree != FALSE;
    return true;
}

// CryptoAPI counts in 32 bits while unsigned long may have 64: without this check a length of
// 0x100000005 would be cast to 5 and only five bytes would be processed.
bool TooLong(unsigned long n) { return n > 0xFFFFFFFFul; }

// Diagnostic self-check of the Base64-hash form: the signature key's public key, exported and
// imported again, verifies the new signature. Its outcome never changes the result.
void SelfCheckSignature(HCRYPTPROV prov, DWORD keySpec, HCRYPTHASH hash, const BYTE* sig, DWORD sigLen) {
    // The calls below may change the last error, so it is put back at the end and the check leaves
    // no trace.
    DWORD err = GetLastError();
    HCRYPTKEY key = 0;
    if (CryptGetUserKey(prov, keySpec, &key)) {
        BYTE blob[4096];
        DWORD n = 0;
        HCRYPTKEY pub = 0;
        // The steps depend on their order: ask for the size, compare it with the buffer, export,
        // import. Only when all of them succeed does pub hold a key to use and destroy.
        if (CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &n) && n <= sizeof blob &&
            CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob, &n) && CryptImportKey(prov, blob, n, 0, 0, &pub)) {
            CryptVerifySignatureA(hash, sig, sigLen, pub, nullptr, 0);
            CryptDestroyKey(pub);
        }
        CryptDestroyKey(key);
    }
    SetLastError(err);
}

}  // namespace

// One object for the whole process, created on first use. It is returned by reference, so a change
// to it affects the later operations of every CCryptMessage.
CCryptMessageSettings& CryptMessageSettings() {
    static CCryptMessageSettings settings;
    return settings;
}

CCryptMessage::CCryptMessage() : m_dwDataLen(0), m_pbData(nullptr), m_nBase64Inner(0), m_dwErrorCode(0) {}

// The members must be set to an empty state first, because the assignment frees m_pbData before it
// copies.
CCryptMessage::CCryptMessage(const CCryptMessage& other)
    : m_dwDataLen(0), m_pbData(nullptr), m_nBase64Inner(0), m_dwErrorCode(0) {
    *this = other;
}

// A copy has its own result: the bytes are duplicated (or the copy starts empty when they cannot be).
CCryptMessage& CCryptMessage::operator=(const CCryptMessage& other) {
    // Without this test, assigning an object to itself would free the bytes it is about to copy.
    if (this == &other) return *this;
    Free();
    if (other.m_pbData != nullptr) {
        // The extra byte holds a terminating zero that m_dwDataLen does not count.
        m_pbData = static_cast<unsigned char*>(std::malloc(other.m_dwDataLen + 1));
        if (m_pbData != nullptr) {
            std::memcpy(m_pbData, other.m_pbData, other.m_dwDataLen);
            m_pbData[other.m_dwDataLen] = 0;
            m_dwDataLen = other.m_dwDataLen;
        }
    }
    // The error state is copied even when the bytes could not be, so a copy can report success and
    // still hold no data.
    m_nBase64Inner = other.m_nBase64Inner;
    m_dwErrorCode = other.m_dwErrorCode;
    m_strErrorMsg = other.m_strErrorMsg;
    return *this;
}

CCryptMessage::~CCryptMessage() { Free(); }

// Pointer and length are reset together, so a repeated call does no harm. The error state is left
// alone, which lets a failing operation record its error and then free the buffer.
void CCryptMessage::Free() {
    std::free(m_pbData);
    m_pbData = nullptr;
    m_dwDataLen = 0;
}

unsigned long CCryptMessage::getErrorCode() { return m_dwErrorCode; }

std::string CCryptMessage::getErrorMsg() { return m_strErrorMsg; }

std::string CCryptMessage::GetSystemErrorMessage(unsigned long code) {
    return QV_GetSystemErrorMessage(static_cast<std::uint32_t>(code));
}

// Always returns 0, so that a caller can record the error and fail in one statement. Callers that
// have to clean up first put the last error back before they come here.
int CCryptMessage::PlatformFailure() {
    QV_SetPlatformError(m_dwErrorCode, m_strErrorMsg, nullptr);
    return 0;
}

int CCryptMessage::Fail(std::uint32_t code, const char* text) {
    QV_SetError(m_dwErrorCode, m_strErrorMsg, code, text);
    return 0;
}

int CCryptMessage::HashMessage(unsigned char* data, unsigned long length, char* hashOid, int wrap) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (data == nullptr || length == 0 || TooLong(length)) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    // Gives 0 for an OID that the platform does not know as an algorithm.
    ALG_ID alg = CertOIDToAlgId(hashOid);
    if (alg == 0) return Fail(QVERR_PARAM, QVTXT_ALG_PARAM_INVALID);

    // The arguments have passed, so the previous result can go; a call refused above leaves it in
    // place.
    Free();
    Handles h;
    // Hashing needs no private key, so the provider is opened without a key container.
    if (!CryptAcquireContextA(&h.prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return PlatformFailure();
    h.releaseProv = true;
    if (!CryptCreateHash(h.prov, alg, 0, 0, &h.hash)) return PlatformFailure();
    if (!CryptHashData(h.hash, data, static_cast<DWORD>(length), 0)) return PlatformFailure();
    DWORD size = 0;
    if (!CryptGetHashParam(h.hash, HP_HASHVAL, nullptr, &size, 0)) return PlatformFailure();
    auto* value = static_cast<unsigned char*>(std::malloc(size + 1));
    if (value == nullptr) return Fail(QVERR_MEMORY, QVTXT_ALLOC_FAILED);
    if (!CryptGetHashParam(h.hash, HP_HASHVAL, value, &size, 0)) {
        // Freeing memory may change the last error, so it is saved until PlatformFailure has
        // recorded it.
        DWORD err = GetLastError();
        std::free(value);
        SetLastError(err);
        return PlatformFailure();
    }
    if (!wrap) {
        // The buffer passes to the object, which frees it from now on.
        m_pbData = value;
        m_dwDataLen = size;
        return 1;
    }
    // Message imprint: the AlgorithmIdentifier carries the OID alone (no NULL parameters).
    CQV_ASN1 asn;
    // Built from the inside out: the OID is wrapped in a SEQUENCE, the hash is put behind it and
    // both are wrapped again. For SHA-1 that is 9 bytes of algorithm and 22 of hash, 33 with the
    // outer header.
    bool ok = asn.ObjectID(hashOid) && asn.Enclose(QV_ASN1_SEQUENCE) && asn.Append(QV_ASN1_OCTETSTRING, value, size) &&
              asn.Enclose(QV_ASN1_SEQUENCE);
    std::free(value);
    if (!ok) return Fail(QVERR_MEMORY, QVTXT_ALLOC_FAILED);
    m_pbData = static_cast<unsigned char*>(std::malloc(asn.m_dwDataLen + 1));
    if (m_pbData == nullptr) return Fail(QVERR_MEMORY, QVTXT_ALLOC_FAILED);
    std::memcpy(m_pbData, asn.m_pbData, asn.m_dwDataLen);
    m_dwDataLen = asn.m_dwDataLen;
    return 1;
}

// Signs a hash object into the result (size query, zero-filled buffer, signature).
int CCryptMessage::SignHashObject(HCRYPTPROV, DWORD keySpec, HCRYPTHASH hash) {
    // The caller must have called Free before, since m_pbData is overwritten here without being
    // released.
    DWORD size = 0;
    if (!CryptSignHashA(hash, keySpec, nullptr, 0, nullptr, &size)) return PlatformFailure();
    m_pbData = static_cast<unsigned char*>(std::calloc(size + 1, 1));
    if (m_pbData == nullptr) return Fail(QVERR_MEMORY, QVTXT_ALLOC_FAILED);
    if (!CryptSignHashA(hash, keySpec, nullptr, 0, m_pbData, &size)) {
        // The error is recorded before the buffer is freed, while the last error is still that of
        // the signing call.
        PlatformFailure();
        Free();
        return 0;
    }
    m_dwDataLen = size;
    return 1;
}

int CCryptMessage::Signature(unsigned char* data, unsigned long length, const CERT_CONTEXT* signer, char* hashOid) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (data == nullptr || length == 0 || TooLong(length)) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    if (signer == nullptr) return Fail(QVERR_PARAM, QVTXT_CERT_PARAM_EMPTY);
    ALG_ID alg = CertOIDToAlgId(hashOid);
    if (alg == 0) return Fail(QVERR_PARAM, QVTXT_ALG_PARAM_INVALID);

    // From here on the old result is gone, so data must not point into it.
    Free();
    Handles h;
    DWORD keySpec = 0;
    if (!AcquireSignerKey(signer, h, keySpec)) return PlatformFailure();
    // The hash is created on the provider that holds the signer's key, because CryptSignHashA
    // signs with a key of the hash's own provider.
    if (!CryptCreateHash(h.prov, alg, 0, 0, &h.hash)) return PlatformFailure();
    if (!CryptHashData(h.hash, data, static_cast<DWORD>(length), 0)) return PlatformFailure();
    return SignHashObject(h.prov, keySpec, h.hash);
}

int CCryptMessage::SignatureFromHash(unsigned char* hash, unsigned long length, const CERT_CONTEXT* signer,
                                     char* hashOid) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (hash == nullptr || length == 0 || TooLong(length)) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    if (signer == nullptr) return Fail(QVERR_PARAM, QVTXT_CERT_PARAM_EMPTY);
    ALG_ID alg = CertOIDToAlgId(hashOid);
    if (alg == 0) return Fail(QVERR_PARAM, QVTXT_ALG_PARAM_INVALID);

    // The Base64 form decodes into a buffer of exactly the decoded size.
    std::vector<unsigned char> decoded;
    const unsigned char* value = hash;
    DWORD valueLen = static_cast<DWORD>(length);
    if (CryptMessageSettings().hashAsBase64) {
        const char* text = reinterpret_cast<const char*>(hash);
        // The text may end at a zero byte before the given length, but it needs no terminator:
        // strnlen stops at length.
        DWORD textLen = static_cast<DWORD>(strnlen(text, length));
        DWORD n = 0;
        if (textLen == 0 || !CryptStringToBinaryA(text, textLen, CRYPT_STRING_BASE64, nullptr, &n, nullptr, nullptr) ||
            n == 0)
            return Fail(QVERR_PARAM, QVTXT_PARAM_INVALID);
        decoded.resize(n);
        if (!CryptStringToBinaryA(text, textLen, CRYPT_STRING_BASE64, decoded.data(), &n, nullptr, nullptr))
            return Fail(QVERR_PARAM, QVTXT_PARAM_INVALID);
        // The second call reports how many bytes it really wrote, and the vector is cut to that
        // before its length is used.
        decoded.resize(n);
        value = decoded.data();
        valueLen = n;
    }

    Free();
    Handles h;
    DWORD keySpec = 0;
    if (!AcquireSignerKey(signer, h, keySpec)) return PlatformFailure();
    if (!CryptCreateHash(h.prov, alg, 0, 0, &h.hash)) return PlatformFailure();
    // The provider reads exactly the algorithm's hash size: a value of another length is refused.
    DWORD hashSize = 0, sizeLen = sizeof hashSize;
    if (!CryptGetHashParam(h.hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&hashSize), &sizeLen, 0)) return PlatformFailure();
    // A SHA-1 hash as Base64 has 28 characters and decodes to 20 bytes, which passes; the same 28
    // characters taken as raw bytes would be refused.
    if (valueLen != hashSize) return Fail(QVERR_PARAM, QVTXT_PARAM_INVALID);
    if (!CryptSetHashParam(h.hash, HP_HASHVAL, value, 0)) return PlatformFailure();
    if (!SignHashObject(h.prov, keySpec, h.hash)) return 0;
    if (CryptMessageSettings().hashAsBase64) SelfCheckSignature(h.prov, keySpec, h.hash, m_pbData, m_dwDataLen);
    return 1;
}

int CCryptMessage::SignMessage(unsigned char* data, unsigned long length, const CERT_CONTEXT* signer, int includeCert,
                               char* hashOid, char* innerOid, FILETIME* signingTime, int detached) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (data == nullptr || length == 0 || TooLong(length)) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    // Only a missing OID is refused here; an unknown one is left for the platform to reject while
    // encoding.
    if (hashOid == nullptr || *hashOid == 0) return Fail(QVERR_PARAM, QVTXT_ALG_PARAM_EMPTY);
    if (signer == nullptr) return Fail(QVERR_PARAM, QVTXT_CERT_PARAM_EMPTY);
    // This form has no unauthenticated attributes to pass. The last argument names it as the
    // signing-time form, which decides about the default PIN and the error reported when it is
    // refused.
    return EncodeSignedMessage(data, length, signer, includeCert, hashOid, innerOid, signingTime, nullptr, 0, detached,
                               CCryptMessageSettings::PIN_SIGNING_TIME);
}

// The steps both SignMessage forms share once their arguments are checked: `Free`, the signer's
// key, the default signature PIN where `overload` is the form that presents it (refused: the PIN
// error for the signing-time form, the platform's code for the time-stamp form), the signing time
// when given as the one authenticated attribute, the given unauthenticated attributes, and the
// encoded message as the result.
int CCryptMessage::EncodeSignedMessage(unsigned char* data, unsigned long length, const CERT_CONTEXT* signer,
                                       int includeCert, char* hashOid, char* innerOid, const FILETIME* signingTime,
                                       CRYPT_ATTRIBUTE* unauthAttrs, DWORD unauthCount, int detached, int overload,
                                       const CRYPT_ATTRIBUTE* authAttrs, DWORD authCount, const PieceFeed* feed) {
    Free();
    // Reset for each run, so that it tells only whether this run was stopped by its feed.
    m_bStopped = false;
    Handles h;
    DWORD keySpec = 0;
    if (!AcquireSignerKey(signer, h, keySpec)) return PlatformFailure();

    const CCryptMessageSettings& settings = CryptMessageSettings();
    if (settings.pinOverload == overload && !settings.defaultSignaturePin.empty()) {
        if (!CryptSetProvParam(h.prov, PP_SIGNATURE_PIN,
                               reinterpret_cast<const BYTE*>(settings.defaultSignaturePin.c_str()), 0))
            return overload == CCryptMessageSettings::PIN_SIGNING_TIME ? Fail(QVERR_PIN_WRONG, QVTXT_PIN_WRONG)
                                                                       : PlatformFailure();
    }

    // timeAttr points to timeBlob and that to timeDer, so all three are declared at function level
    // and must live until the message is encoded.
    std::vector<BYTE> timeDer;
    CRYPT_ATTR_BLOB timeBlob{};
    CRYPT_ATTRIBUTE timeAttr{};
    if (signingTime != nullptr) {
        DWORD n = 0;
        // The first call only asks for the size, the second one encodes.
        if (!CryptEncodeObject(kEncoding, PKCS_UTC_TIME, signingTime, nullptr, &n)) return PlatformFailure();
        timeDer.resize(n);
        if (!CryptEncodeObject(kEncoding, PKCS_UTC_TIME, signingTime, timeDer.data(), &n)) return PlatformFailure();
        timeBlob.cbData = n;
        timeBlob.pbData = timeDer.data();
        timeAttr.pszObjId = const_cast<char*>(szOID_RSA_signingTime);
        timeAttr.cValue = 1;
        timeAttr.rgValue = &timeBlob;
    }

    CMSG_SIGNER_ENCODE_INFO signerInfo{};
    signerInfo.cbSize = sizeof signerInfo;
    // The signer is identified in the message by data from this certificate, so it must belong to
    // the key acquired above.
    signerInfo.pCertInfo = signer->pCertInfo;
    signerInfo.hCryptProv = h.prov;
    signerInfo.dwKeySpec = keySpec;
    signerInfo.HashAlgorithm.pszObjId = hashOid;
    // Holds the signing time first and then the caller's attributes in their order. rgAuthAttr
    // points into this vector, so nothing may be added after it is set.
    std::vector<CRYPT_ATTRIBUTE> auth;
    if (signingTime != nullptr) auth.push_back(timeAttr);
    if (authCount != 0) auth.insert(auth.end(), authAttrs, authAttrs + authCount);
    if (!auth.empty()) {
        signerInfo.cAuthAttr = static_cast<DWORD>(auth.size());
        signerInfo.rgAuthAttr = auth.data();
    }
    signerInfo.cUnauthAttr = unauthCount;
    signerInfo.rgUnauthAttr = unauthCount != 0 ? unauthAttrs : nullptr;
    CERT_BLOB certBlob{signer->cbCertEncoded, signer->pbCertEncoded};
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &signerInfo;
    if (includeCert) {
        info.cCertEncoded = 1;
        info.rgCertEncoded = &certBlob;
    }
    // A feed always gives a detached message, whatever the argument says, because its pieces are
    // hashed and not stored in the output.
    const DWORD flags = detached || feed != nullptr ? CMSG_DETACHED_FLAG : 0;
    // An empty OID counts as none, which leaves the content type to the platform's default.
    LPSTR inner = innerOid != nullptr && *innerOid != 0 ? innerOid : nullptr;

    // This is the room to allocate; the true size comes from CryptMsgGetParam below. With a feed,
    // length has to be the total of all its pieces.
    DWORD size = CryptMsgCalculateEncodedLength(kEncoding, flags, CMSG_SIGNED, &info, inner, static_cast<DWORD>(length));
    if (size == 0) return PlatformFailure();
    m_pbData = static_cast<unsigned char*>(std::malloc(size + 1));
    if (m_pbData == nullptr) return Fail(QVERR_MEMORY, QVTXT_ALLOC_FAILED);
    h.msg = CryptMsgOpenToEncode(kEncoding, flags, CMSG_SIGNED, &info, inner, nullptr);
    bool updated = h.msg != nullptr;
    if (updated && feed != nullptr) {
        // The pieces are hashed as they come; the last update ends the content.
        bool refused = false;
        const bool walked = (*feed)([&](const unsigned char* p, std::size_t n) {
            // Empty pieces are skipped. refused records that the platform rejected a piece, which
            // tells that case apart from a feed that stopped by itself, as both may make the feed
            // return false.
            refused = n != 0 && !CryptMsgUpdate(h.msg, p, static_cast<DWORD>(n), FALSE);
            return !refused;
        });
        // The feed gave up although the platform took every piece: this is reported through
        // m_bStopped with a result of 0, and no platform error is recorded.
        if (!walked && !refused) {
            m_bStopped = true;
            Free();
            return 0;
        }
        // An empty final update closes the content. If the platform refused a piece and the feed
        // returned false, this is skipped and the failure is recorded below.
        updated = walked && CryptMsgUpdate(h.msg, nullptr, 0, TRUE);
    } else if (updated) {
        updated = CryptMsgUpdate(h.msg, data, static_cast<DWORD>(length), TRUE) != FALSE;
    }
    if (!updated || !CryptMsgGetParam(h.msg, CMSG_CONTENT_PARAM, 0, m_pbData, &size)) {
        PlatformFailure();
        Free();
        return 0;
    }
    m_dwDataLen = size;
    return 1;
}

namespace {

// Finds and verifies the signer of the decoded message: the expected signer alone, or one of the
// certificates that the message carries (read once, with the message).
bool GetAndVerifySigner(const CERT_CONTEXT* expected, Handles& h) {
    // With no expected signer, the certificate is looked up among those in the message. Only the
    // signature is checked here, not the certificate's chain or dates.
    if (expected == nullptr) return CryptMsgGetAndVerifySigner(h.msg, 0, nullptr, 0, &h.cert, nullptr);
    // The store holds nothing but the expected certificate, and CMSG_TRUSTED_SIGNER_FLAG limits
    // the search to it, so a message signed by someone else fails even if it carries its own
    // certificate.
    h.store = CertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, 0, 0, nullptr);
    return h.store != nullptr && CertAddCertificateContextToStore(h.store, expected, CERT_STORE_ADD_ALWAYS, nullptr) &&
           CryptMsgGetAndVerifySigner(h.msg, 1, &h.store, CMSG_TRUSTED_SIGNER_FLAG, &h.cert, nullptr);
}

}  // namespace

int CCryptMessage::VerifySignedMessage(unsigned char* message, unsigned long length,
                                       const CERT_CONTEXT* expectedSigner, const CERT_CONTEXT** signerOut) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (message == nullptr || length == 0 || TooLong(length)) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);

    Free();
    Handles h;
    // A message type of 0 lets the type be read from the message's own header.
    h.msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    if (h.msg == nullptr || !CryptMsgUpdate(h.msg, message, static_cast<DWORD>(length), TRUE)) return PlatformFailure();
    // The signer is verified before the content is fetched, so content whose signature fails does
    // not reach the result.
    if (!GetAndVerifySigner(expectedSigner, h)) return PlatformFailure();
    DWORD size = 0;
    if (!CryptMsgGetParam(h.msg, CMSG_CONTENT_PARAM, 0, nullptr, &size)) return PlatformFailure();
    auto* content = static_cast<unsigned char*>(std::malloc(size + 1));
    if (content == nullptr) return Fail(QVERR_MEMORY, QVTXT_ALLOC_FAILED);
    if (!CryptMsgGetParam(h.msg, CMSG_CONTENT_PARAM, 0, content, &size)) {
        DWORD err = GetLastError();
        std::free(content);
        SetLastError(err);
        return PlatformFailure();
    }
    content[size] = 0;
    // With an expected signer *signerOut is left untouched, as the caller has that certificate
    // already. Otherwise the caller receives a context of its own and must free it.
    if (signerOut != nullptr && expectedSigner == nullptr) {
        // Made anew from the encoded bytes, so it does not depend on h.cert, which is freed on
        // return.
        const CERT_CONTEXT* copy = CertCreateCertificateContext(kEncoding, h.cert->pbCertEncoded, h.cert->cbCertEncoded);
        if (copy == nullptr) {
            std::free(content);
            return PlatformFailure();
        }
        *signerOut = copy;
    }
    // Set last, so a failure above leaves the object without a result.
    m_pbData = content;
    m_dwDataLen = size;
    return 1;
}

int CCryptMessage::VerifyDetachedSignedMessage(unsigned char* message, unsigned long length, unsigned char* data,
                                               unsigned long dataLength, const CERT_CONTEXT* expectedSigner,
                                               const CERT_CONTEXT** signerOut) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (message == nullptr || length == 0 || TooLong(length)) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    if (data == nullptr || dataLength == 0 || TooLong(dataLength)) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);

    // There is no content to hand out, so this method neither frees nor sets the object's stored
    // bytes; its outcome is the return value and *signerOut.
    Handles h;
    h.msg = CryptMsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    // The order matters: the first update completes the signature message, the second supplies the
    // data it was made over, and each is marked final because it comes in one piece.
    if (h.msg == nullptr || !CryptMsgUpdate(h.msg, message, static_cast<DWORD>(length), TRUE) ||
        !CryptMsgUpdate(h.msg, data, static_cast<DWORD>(dataLength), TRUE))
        return PlatformFailure();
    if (!GetAndVerifySigner(expectedSigner, h)) return PlatformFailure();
    if (signerOut != nullptr && expectedSigner == nullptr) {
        const CERT_CONTEXT* copy = CertCreateCertificateContext(kEncoding, h.cert->pbCertEncoded, h.cert->cbCertEncoded);
        if (copy == nullptr) return PlatformFailure();
        *signerOut = copy;
    }
    return 1;
}
