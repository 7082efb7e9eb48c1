// CCryptMessage: enveloped messages to recipient certificates, their opening with keys that named
// certificate stores lead to, sign-then-envelope and decrypt-then-verify, and readers of a
// message's signing time, time-stamp token, inner content type, type and signer serial number.
#include "cryptoClass/CryptMessage.h"

#include "cryptoClass/QV_DateTime.h"
#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/TimeStampCode.h"
#include "cryptoClass/stdBase64MS.h"
#include "vort/crypt/EnvelopePieces.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// The value carries the certificate encoding in its low word and the message encoding in its high
// word (0x00010001), because the CryptoAPI message calls below need both to read a message and the
// certificates that go with it.
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char kOidTimeStampToken[] = "1.2.840.113549.1.9.16.2.14";
// Store tables: names the list may give, stores that are opened (only six are ever used).
constexpr size_t kMaxNames = 10;
// This sizes the fixed stores arrays of the callers. OpenNamedStores writes at most one handle per
// name and has no bounds check of its own, so SplitStoreNames must never return more names than
// this.
constexpr size_t kMaxStores = 6;
constexpr size_t kMaxNameLength = 1000;

// Splits "MY, CA" into trimmed names; empty pieces and pieces of 1,000 characters or more leave
// their slot empty. Only the first six slots are kept.
std::vector<std::string> SplitStoreNames(const char* list) {
    std::vector<std::string> names;
    std::string rest = list;
    for (;;) {
        // This bounds the work on a long list: with twelve names the walk ends after ten, and the
        // cut below then keeps the first six.
        if (names.size() >= kMaxNames) break;
        std::string left, right;
        int found = CQV_DateTime::FindStr_Left_Right(rest, ",", left, right, 0);
        left = CQV_DateTime::Trim(left);
        // An unusable piece still takes up its slot, so it counts toward the six. In
        // "MY,,CA,ROOT,A,B,C" the empty second piece is slot two and B is slot six, so C is
        // dropped although only five stores are then opened.
        names.push_back(left.size() < kMaxNameLength ? left : std::string());
        // The test comes after the push so that the last piece, which no separator follows, is
        // kept as well.
        if (found != 0) break;
        rest = right;
    }
    if (names.size() > kMaxStores) names.resize(kMaxStores);
    return names;
}

// Room for an envelope's headers and the content's padding, and for one recipient record.
constexpr unsigned long long kEnvelopeSlack = 4096;
// EncryptMessage multiplies this by the number of recipients, because the envelope carries the
// content key once for each of them.
constexpr unsigned long long kRecipientSlack = 4096;

// Owns a message handle for the length of a scope. Its destructor runs after the return expression
// has been evaluated, so it puts the thread's last error back for a caller that reads it once the
// method has returned.
struct Message {
    HCRYPTMSG h = nullptr;
    ~Message() {
        DWORD err = GetLastError();
        if (h != nullptr) CryptMsgClose(h);
        SetLastError(err);
    }
};

// The platform's parameters of an envelope; false (the platform's error set) when the caller's
// provider does not answer.
bool EnvelopePara(unsigned long prov, char* cipherOid, int keyIdFlag, CRYPT_ENCRYPT_MESSAGE_PARA& para) {
    // A provider of 0 leaves the choice to the platform and needs no check. For any other value,
    // asking only for the size of the name shows whether the handle answers before work begins on
    // the message.
    if (prov != 0) {
        DWORD n = 0;
        if (!CryptGetProvParam(static_cast<HCRYPTPROV>(prov), PP_NAME, nullptr, &n, 0)) return false;
    }
    // Clearing the whole structure leaves the optional members, such as the algorithm's parameters
    // and the auxiliary information, null or zero, which the platform reads as not given.
    para = CRYPT_ENCRYPT_MESSAGE_PARA{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = kEncoding;
    para.hCryptProv = static_cast<HCRYPTPROV>(prov);
    // Only the pointer is stored, so the caller's text has to stay valid until the envelope has
    // been made.
    para.ContentEncryptionAlgorithm.pszObjId = cipherOid;
    // With the flag, a recipient is named in the envelope by its key identifier; without it, by
    // the certificate's issuer and serial number.
    para.dwFlags = keyIdFlag ? CRYPT_MESSAGE_KEYID_RECIPIENT_FLAG : 0;
    return true;
}

// Closes the stores it is given (the last error kept).
struct StoresCloser {
    // The array itself belongs to the caller and must outlive this object; only the handles in it
    // are released. Since n is copied at construction, the stores have to be open before the
    // closer is made.
    HCERTSTORE* s;
    DWORD n;
    ~StoresCloser() {
        DWORD err = GetLastError();
        for (DWORD i = 0; i < n; ++i)
            if (s[i] != nullptr) CertCloseStore(s[i], 0);
        SetLastError(err);
    }
};

// The system stores that the list names, opened into stores; false with the platform's error set
// (and none left open).
bool OpenNamedStores(const char* storeNames, HCERTSTORE (&stores)[kMaxStores], DWORD& count) {
    std::vector<std::string> names;
    try {
        names = SplitStoreNames(storeNames);
    } catch (const std::bad_alloc&) {
        // When there is no memory to split the list, the search falls back to the user's personal
        // store alone.
        names.assign(1, "MY");
    }
    // The count grows only when a store was opened, so the handles fill the array from index 0
    // without gaps even when empty names are skipped. The platform gets the same array and count
    // as its search list.
    count = 0;
    for (const std::string& name : names) {
        if (name.empty()) continue;  // an empty piece names no store
        // This call opens the store of the current user, not the one of the local machine.
        HCERTSTORE opened = CertOpenSystemStoreA(0, name.c_str());
        if (opened == nullptr) {
            // Closing the stores already opened may change the last error, so the reason for the
            // failed opening is saved first and put back for the caller's PlatformFailure.
            DWORD err = GetLastError();
            for (DWORD i = 0; i < count; ++i) CertCloseStore(stores[i], 0);
            count = 0;
            SetLastError(err);
            return false;
        }
        // Duplicating adds a reference and the close that follows drops the first one, so each
        // slot ends with exactly one reference, which a single CertCloseStore releases.
        stores[count++] = CertDuplicateStore(opened);
        CertCloseStore(opened, 0);
    }
    return true;
}

}  // namespace

// Builds the envelope in the object's own result buffer. The data must not lie in that buffer,
// because Free releases it before the data is read; EnvelopeResult makes a copy for this reason.
int CCryptMessage::EncryptMessage(unsigned char* data, unsigned long length, const CERT_CONTEXT** recipients,
                                  unsigned long count, char* cipherOid, unsigned long prov, int keyIdFlag) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    // Where unsigned long has 64 bits, the upper limit keeps the later casts to DWORD from
    // dropping high bits. A call refused here has not reached Free, so an earlier result stays in
    // place.
    if (data == nullptr || length == 0 || length > 0xFFFFFFFFul) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    if (cipherOid == nullptr) return Fail(QVERR_PARAM, QVTXT_ALG_PARAM_EMPTY);
    Free();
    CRYPT_ENCRYPT_MESSAGE_PARA para{};
    if (!EnvelopePara(prov, cipherOid, keyIdFlag, para)) return PlatformFailure();
    auto** rg = const_cast<PCCERT_CONTEXT*>(recipients);
    // One pass in the usual case: the envelope is the content padded by at most one block, plus
    // the headers and a recipient record per certificate, so the buffer is sized for that. Only a
    // record larger than allowed here (a huge issuer name) takes the size query and a second pass.
    const unsigned long long bound = static_cast<unsigned long long>(length) + kEnvelopeSlack +
                                     static_cast<unsigned long long>(count) * kRecipientSlack;
    // For 1,000 bytes and two recipients this gives 1000 + 4096 + 8192 = 13,288. The cap is one
    // below the largest DWORD so that adding the byte for the closing zero cannot wrap to 0, even
    // where size_t has 32 bits.
    DWORD size = static_cast<DWORD>(bound < 0xFFFFFFFEull ? bound : 0xFFFFFFFEull);
    m_pbData = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size) + 1));
    if (m_pbData == nullptr) return Fail(QVERR_MEMORY, QVTXT_ALLOC_FAILED);
    // Going in, size is the room in the buffer; coming back, it is the length written or, with
    // ERROR_MORE_DATA, the length needed. The retry below relies on that second meaning.
    BOOL made = CryptEncryptMessage(&para, static_cast<DWORD>(count), rg, data, static_cast<DWORD>(length), m_pbData,
                                    &size);
    if (!made && GetLastError() == static_cast<DWORD>(ERROR_MORE_DATA) && size != 0) {
        Free();
        m_pbData = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size) + 1));
        if (m_pbData == nullptr) return Fail(QVERR_MEMORY, QVTXT_ALLOC_FAILED);
        made = CryptEncryptMessage(&para, static_cast<DWORD>(count), rg, data, static_cast<DWORD>(length), m_pbData,
                                   &size);
    }
    // A reported success with no output counts as a failure.
    if (made && size != 0) {
        m_pbData[size] = 0;
        m_dwDataLen = size;
        return 1;
    }
    // The error is read before Free, which could change it. A value of 0 would describe a failure
    // as success, so the library's own envelope code is reported in that case.
    DWORD err = GetLastError();
    Free();
    if (err == 0) return Fail(QVERR_ENVELOPE, QVTXT_ENVELOPE_FAILED);
    SetLastError(err);
    return PlatformFailure();
}

// Checks the arguments as EncryptMessage does, but the envelope goes to out and the object's
// result stays empty after Free. Memory use therefore does not depend on a buffer here that holds
// the whole message.
int CCryptMessage::EncryptMessagePieces(std::uint64_t length, const PieceFeed& feed,
                                        const std::function<bool(std::uint64_t)>& sized, const PieceSink& out,
                                        const CERT_CONTEXT** recipients, unsigned long count, char* cipherOid,
                                        unsigned long prov, int keyIdFlag) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    m_bStopped = false;
    if (!feed || length == 0 || length > 0xFFFFFFFFull) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    if (cipherOid == nullptr) return Fail(QVERR_PARAM, QVTXT_ALG_PARAM_EMPTY);
    Free();
    CRYPT_ENCRYPT_MESSAGE_PARA para{};
    if (!EnvelopePara(prov, cipherOid, keyIdFlag, para)) return PlatformFailure();
    bool stopped = false;
    if (vort::crypt::EncryptMessagePieces(&para, static_cast<DWORD>(count), const_cast<PCCERT_CONTEXT*>(recipients),
                                          length, feed, sized, out, &stopped))
        return 1;
    // A stop by the caller is no platform failure, so it is told apart first. The last error is
    // not consulted, because it need not have anything to do with the stop.
    if (stopped) {
        m_bStopped = true;
        return 0;
    }
    if (GetLastError() == 0) return Fail(QVERR_ENVELOPE, QVTXT_ENVELOPE_FAILED);
    return PlatformFailure();
}

// Opens the message with the given stores, which it closes on every path.
int CCryptMessage::DecryptWithStores(unsigned char* message, unsigned long length, const CERT_CONTEXT** recipientOut,
                                     HCERTSTORE* stores, DWORD count) {
    // The closer comes before anything that can fail, so the handles are released on an allocation
    // failure too. Callers hand over one reference per slot and must not close the stores
    // afterwards.
    StoresCloser closer{stores, count};
    CRYPT_DECRYPT_MESSAGE_PARA para{sizeof(CRYPT_DECRYPT_MESSAGE_PARA), kEncoding, count, stores};
    // From here the earlier result is gone, so the message to open must not lie in the object's
    // result buffer.
    Free();
    // Shared by both kinds of failure, a refused call and an empty content. The last error is
    // taken before Free can change it, and 0 is replaced by the library's own code.
    auto failure = [this]() {
        DWORD err = GetLastError();
        Free();
        if (err == 0) return Fail(QVERR_OPEN_ENVELOPE, QVTXT_OPEN_ENVELOPE_FAILED);
        SetLastError(err);
        return PlatformFailure();
    };
    // The content is never longer than the message that carries it, so one pass opens it (and the
    // recipient's key is used once).
    DWORD size = static_cast<DWORD>(length);
    // A message of 5,000 bytes gets a buffer of 5,001. The extra byte has room for the closing
    // zero even if the content filled all the rest.
    m_pbData = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size) + 1));
    if (m_pbData == nullptr) return Fail(QVERR_MEMORY, QVTXT_ALLOC_FAILED);
    // The recipient pointer may be null, as the readers further down pass it. When it is given,
    // the platform stores the certificate context whose key opened the message, and the caller has
    // to free it.
    if (!CryptDecryptMessage(&para, message, static_cast<DWORD>(length), m_pbData, &size,
                             const_cast<PCCERT_CONTEXT*>(recipientOut)) ||
        size == 0)
        return failure();
    m_pbData[size] = 0;
    m_dwDataLen = size;
    return 1;
}

int CCryptMessage::DecryptMessage(unsigned char* message, unsigned long length, const CERT_CONTEXT** recipientOut,
                                  char* storeNames) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (message == nullptr || length == 0 || length > 0xFFFFFFFFul) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    if (storeNames == nullptr) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    HCERTSTORE stores[kMaxStores] = {};
    DWORD count = 0;
    // On failure no store is left open, so returning at once leaks nothing. On success the handles
    // pass to DecryptWithStores, which closes them.
    if (!OpenNamedStores(storeNames, stores, count)) return PlatformFailure();
    return DecryptWithStores(message, length, recipientOut, stores, count);
}

int CCryptMessage::DecryptMessagePieces(const unsigned char* message, std::size_t messageLength,
                                        std::uint64_t contentLength, const PieceFeed& feed, const PieceSink& out,
                                        const CERT_CONTEXT** recipientOut, char* storeNames) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    m_bStopped = false;
    if (message == nullptr || messageLength == 0 || contentLength == 0 || contentLength > 0xFFFFFFFFull || !feed ||
        !out)
        return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    if (storeNames == nullptr) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    HCERTSTORE stores[kMaxStores] = {};
    DWORD count = 0;
    if (!OpenNamedStores(storeNames, stores, count)) return PlatformFailure();
    // This may only stand after OpenNamedStores, since it copies the final count. It keeps the
    // stores open throughout the piecewise walk and closes them on each return below.
    StoresCloser closer{stores, count};
    CRYPT_DECRYPT_MESSAGE_PARA para{sizeof(CRYPT_DECRYPT_MESSAGE_PARA), kEncoding, count, stores};
    Free();
    // There is no result buffer whose size could be tested, so the bytes are counted on their way
    // to the sink. This is how an envelope with empty content is noticed.
    std::uint64_t produced = 0;
    bool stopped = false;
    const BOOL opened = vort::crypt::DecryptMessagePieces(
        &para, message, messageLength, contentLength, feed,
        [&](const unsigned char* p, std::size_t n) {
            produced += n;
            return out(p, n);
        },
        const_cast<PCCERT_CONTEXT*>(recipientOut), &stopped);
    if (opened && produced != 0) return 1;
    // Tested before the last error so that a refusal by feed or out is reported through m_bStopped
    // and not as a platform error.
    if (stopped) {
        m_bStopped = true;
        return 0;
    }
    // As the whole form: an empty content is a failure with whatever the platform left.
    const DWORD err = GetLastError();
    if (err == 0) return Fail(QVERR_OPEN_ENVELOPE, QVTXT_OPEN_ENVELOPE_FAILED);
    SetLastError(err);
    return PlatformFailure();
}

int CCryptMessage::DecryptMessageFromStore(unsigned char* message, unsigned long length,
                                           const CERT_CONTEXT** recipientOut, void* store) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (message == nullptr || length == 0 || length > 0xFFFFFFFFul) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    if (store == nullptr) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    // DecryptWithStores closes what it is given. The duplicate gives it a reference of its own, so
    // the caller's store handle stays open and usable.
    HCERTSTORE stores[1] = {CertDuplicateStore(store)};
    return DecryptWithStores(message, length, recipientOut, stores, 1);
}

int CCryptMessage::SignEncryptMessage(unsigned char* data, unsigned long length, const CERT_CONTEXT* signer,
                                      const CERT_CONTEXT** recipients, unsigned long count, char* hashOid,
                                      int includeCert, FILETIME* signingTime, char* cipherOid, unsigned long prov,
                                      int keyIdFlag) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (data == nullptr || length == 0) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    Free();
    // The signed message lands in the object's result, from where EnvelopeResult takes it. The
    // final 0 asks for an attached signature: the content has to travel inside the signed message,
    // or the recipient would have nothing to read after opening the envelope.
    if (!SignMessage(data, length, signer, includeCert, hashOid, nullptr, signingTime, 0)) return 0;
    return EnvelopeResult(recipients, count, cipherOid, prov, keyIdFlag);
}

int CCryptMessage::SignEncryptMessage(unsigned char* data, unsigned long length, unsigned char* token,
                                      unsigned long tokenLength, const CERT_CONTEXT* signer,
                                      const CERT_CONTEXT** recipients, unsigned long count, char* hashOid,
                                      int includeCert, char* cipherOid, unsigned long prov, int keyIdFlag) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (data == nullptr || length == 0) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    Free();
    // No signing time is passed in this form; it comes from the token, which travels inside the
    // envelope as an attribute of the signed message.
    if (!SignMessage(data, length, token, tokenLength, signer, includeCert, hashOid, nullptr, 0)) return 0;
    return EnvelopeResult(recipients, count, cipherOid, prov, keyIdFlag);
}

// Envelopes the signed message in the result (as Base64 text with the inner flag).
int CCryptMessage::EnvelopeResult(const CERT_CONTEXT** recipients, unsigned long count, char* cipherOid,
                                  unsigned long prov, int keyIdFlag) {
    std::vector<unsigned char> inner;
    if (m_nBase64Inner) {
        stdBase64MS b64;
        std::uint32_t n = 0;
        char* text = b64.EncodeCert(m_pbData, m_dwDataLen, &n, 0, CRYPT_STRING_BASE64);
        if (text == nullptr || n == 0) {
            // The encoder's error is recorded first, then the signed message is dropped so that it
            // is not left as the result of a failed enveloping.
            Fail(static_cast<std::uint32_t>(b64.GetErrorCode()), TSPTXT_BASE64_INNER);
            Free();
            return 0;
        }
        try {
            inner.assign(text, text + n);
        } catch (const std::bad_alloc&) {
            return Fail(QVERR_MEMORY, QVTXT_ALLOC_FAILED);
        }
    } else {
        try {
            inner.assign(m_pbData, m_pbData + m_dwDataLen);
        } catch (const std::bad_alloc&) {
            return Fail(QVERR_MEMORY, QVTXT_ALLOC_FAILED);
        }
    }
    // EncryptMessage frees the result only after its argument checks. Freeing it here ensures that
    // a refused call, for example one with a null cipherOid, does not leave the signed but
    // unencrypted message as the result.
    Free();
    return EncryptMessage(inner.data(), inner.size(), recipients, count, cipherOid, prov, keyIdFlag);
}

// Verifies the decrypted signed message in the result (Base64 text with the inner flag).
int CCryptMessage::VerifyDecrypted(const CERT_CONTEXT* expectedSigner, const CERT_CONTEXT** signerOut) {
    std::vector<unsigned char> inner;
    // The flag has to match the one in force when the envelope was made, since nothing here
    // detects the form: with it set, the decrypted bytes are taken as Base64 text, otherwise as
    // the signed message itself.
    if (m_nBase64Inner) {
        stdBase64MS b64;
        std::int32_t n = 0;
        unsigned char* bytes = b64.DecodeCert(reinterpret_cast<char*>(m_pbData), m_dwDataLen, &n, 0, CRYPT_STRING_BASE64);
        if (bytes == nullptr || n <= 0) {
            Fail(static_cast<std::uint32_t>(b64.GetErrorCode()), TSPTXT_BASE64_INNER);
            Free();
            return 0;
        }
        try {
            inner.assign(bytes, bytes + n);
        } catch (const std::bad_alloc&) {
            return Fail(QVERR_MEMORY, QVTXT_ALLOC_FAILED);
        }
    } else {
        try {
            inner.assign(m_pbData, m_pbData + m_dwDataLen);
        } catch (const std::bad_alloc&) {
            return Fail(QVERR_MEMORY, QVTXT_ALLOC_FAILED);
        }
    }
    // Verification works on the copy because it places the signed content in the same result
    // buffer that held the decrypted message.
    return VerifySignedMessage(inner.data(), inner.size(), expectedSigner, signerOut);
}

int CCryptMessage::DecryptVerifyMessage(unsigned char* message, unsigned long length, char* storeNames,
                                        const CERT_CONTEXT* expectedSigner, const CERT_CONTEXT** recipientOut,
                                        const CERT_CONTEXT** signerOut) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (message == nullptr || length == 0) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    Free();
    if (!DecryptMessage(message, length, recipientOut, storeNames)) return 0;
    // Opening and verifying are separate steps, so recipientOut may already hold a context when
    // the verification fails. A caller that passed it must free that context even after a return
    // of 0.
    return VerifyDecrypted(expectedSigner, signerOut);
}

int CCryptMessage::DecryptVerifyMessageFromStore(unsigned char* message, unsigned long length,
                                                 const CERT_CONTEXT** recipientOut, const CERT_CONTEXT** signerOut,
                                                 const CERT_CONTEXT* expectedSigner, void* store) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (message == nullptr || length == 0) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    Free();
    if (!DecryptMessageFromStore(message, length, recipientOut, store)) return 0;
    return VerifyDecrypted(expectedSigner, signerOut);
}

// Reads one parameter of a decoded message (signer 0 where it applies) into out.
int CCryptMessage::SignedParam(unsigned char* message, unsigned long length, DWORD param, std::vector<BYTE>& out) {
    Message m;
    // The message type is given as 0, so the platform takes it from the message's own outer
    // content type. That lets the same reader serve signed and other messages.
    m.h = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    // TRUE marks this as the last update: the whole message is handed over at once and has to be
    // complete.
    if (m.h == nullptr || !CryptMsgUpdate(m.h, message, static_cast<DWORD>(length), TRUE)) return PlatformFailure();
    DWORD n = 0;
    if (!CryptMsgGetParam(m.h, param, 0, nullptr, &n)) return PlatformFailure();
    try {
        // The extra byte keeps the buffer non-empty, so data() is a valid pointer even if the
        // platform reports a size of 0.
        out.assign(static_cast<size_t>(n) + 1, 0);
    } catch (const std::bad_alloc&) {
        return Fail(QVERR_MEMORY, QVTXT_ALLOC_FAILED);
    }
    if (!CryptMsgGetParam(m.h, param, 0, out.data(), &n)) return PlatformFailure();
    // Structures returned here hold pointers into this same buffer. Shrinking does not reallocate
    // a vector, so they stay valid, but a caller must keep the vector itself alive and must not
    // read the structures from a copy.
    out.resize(n);
    return 1;
}

int CCryptMessage::getSigningTime(unsigned char* message, unsigned long length, FILETIME* time) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (message == nullptr || length == 0 || length > 0xFFFFFFFFul) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    std::vector<BYTE> buf;
    if (!SignedParam(message, length, CMSG_SIGNER_AUTH_ATTR_PARAM, buf)) return 0;
    const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buf.data());
    // Signed attributes, when present, must include the content type and the message digest, so a
    // set that also has a signing time counts at least three. The size is tested first because
    // cAttr may only be read from a complete structure.
    if (buf.size() < sizeof(CRYPT_ATTRIBUTES) || attrs->cAttr < 3) return Fail(TSPERR_NO_SIGNING_TIME, TSPTXT_NO_SIGNING_TIME);
    const CRYPT_ATTRIBUTE* found = nullptr;
    for (DWORD i = 0; i < attrs->cAttr && found == nullptr; ++i)
        if (attrs->rgAttr[i].pszObjId != nullptr && strcmp(attrs->rgAttr[i].pszObjId, szOID_RSA_signingTime) == 0)
            found = &attrs->rgAttr[i];
    if (found == nullptr || found->cValue == 0) return Fail(TSPERR_NO_SIGNING_TIME, TSPTXT_NO_SIGNING_TIME);
    const CRYPT_ATTR_BLOB& v = found->rgValue[0];
    DWORD size = 0;
    // The size query also checks that the value decodes as a UTC time, so an undecodable time is
    // reported ahead of a null time pointer.
    if (!CryptDecodeObject(kEncoding, PKCS_UTC_TIME, v.pbData, v.cbData, CRYPT_DECODE_NOCOPY_FLAG, nullptr, &size))
        return PlatformFailure();
    if (time == nullptr) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    // The size becomes the room in the caller's FILETIME, so the decoder cannot write past it.
    size = sizeof(FILETIME);
    if (!CryptDecodeObject(kEncoding, PKCS_UTC_TIME, v.pbData, v.cbData, CRYPT_DECODE_NOCOPY_FLAG, time, &size))
        return PlatformFailure();
    return 1;
}

int CCryptMessage::getSigningTime(char* storeNames, unsigned char* message, unsigned long length, FILETIME* time) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (!DecryptMessage(message, length, nullptr, storeNames)) return 0;
    // After a successful read, the decrypted message remains in the object as its result; only the
    // time goes to the caller.
    std::vector<unsigned char> copy(m_pbData, m_pbData + m_dwDataLen);
    return getSigningTime(copy.data(), copy.size(), time);
}

int CCryptMessage::getTimeStamp(unsigned char* message, unsigned long length) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (message == nullptr || length == 0 || length > 0xFFFFFFFFul) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    std::vector<BYTE> buf;
    if (!SignedParam(message, length, CMSG_SIGNER_UNAUTH_ATTR_PARAM, buf)) return 0;
    const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buf.data());
    const CRYPT_ATTRIBUTE* found = nullptr;
    // The size test guards each read of cAttr. A buffer too short for the structure skips the loop
    // and ends in the same error as a message without a token.
    for (DWORD i = 0; buf.size() >= sizeof(CRYPT_ATTRIBUTES) && i < attrs->cAttr && found == nullptr; ++i)
        if (attrs->rgAttr[i].pszObjId != nullptr && strcmp(attrs->rgAttr[i].pszObjId, kOidTimeStampToken) == 0)
            found = &attrs->rgAttr[i];
    if (found == nullptr || found->cValue == 0) return Fail(TSPERR_NO_TIME_STAMP, TSPTXT_NO_TIME_STAMP);
    // Freed only once a token was found, so a message without one leaves the present result alone.
    // The value v points into buf, not into the result, and is unaffected.
    Free();
    const CRYPT_ATTR_BLOB& v = found->rgValue[0];
    m_pbData = static_cast<unsigned char*>(std::malloc(v.cbData + 1));
    if (m_pbData == nullptr) return Fail(QVERR_MEMORY, QVTXT_ALLOC_FAILED);
    if (v.cbData) memcpy(m_pbData, v.pbData, v.cbData);
    m_pbData[v.cbData] = 0;
    m_dwDataLen = v.cbData;
    return 1;
}

int CCryptMessage::getTimeStamp(char* storeNames, unsigned char* message, unsigned long length) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    // The opened message is the result for a moment; when a token is found, the token takes its
    // place.
    if (!DecryptMessage(message, length, nullptr, storeNames)) return 0;
    std::vector<unsigned char> copy(m_pbData, m_pbData + m_dwDataLen);
    return getTimeStamp(copy.data(), copy.size());
}

char* CCryptMessage::getMessageInnerOid(unsigned char* message, unsigned long length) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (message == nullptr || length == 0 || length > 0xFFFFFFFFul) {
        Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
        return nullptr;
    }
    std::vector<BYTE> buf;
    if (!SignedParam(message, length, CMSG_INNER_CONTENT_TYPE_PARAM, buf)) return nullptr;
    // Allocated with new[], so the caller releases it with delete[], unlike the object's malloc
    // buffer. The platform's text already counts its closing zero: "1.2.840.113549.1.7.1" has 20
    // characters, arrives as 21 bytes and gets an array of 22.
    char* out = new (std::nothrow) char[buf.size() + 1];
    if (out == nullptr) {
        Fail(QVERR_MEMORY, QVTXT_ALLOC_FAILED);
        return nullptr;
    }
    if (!buf.empty()) memcpy(out, buf.data(), buf.size());
    out[buf.size()] = 0;
    return out;
}

int CCryptMessage::getMessageType(unsigned char* message, unsigned long length, unsigned long* type) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (message == nullptr || length == 0 || length > 0xFFFFFFFFul) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    Message m;
    m.h = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    if (m.h == nullptr || !CryptMsgUpdate(m.h, message, static_cast<DWORD>(length), TRUE)) return PlatformFailure();
    DWORD value = 0, n = sizeof value;
    if (!CryptMsgGetParam(m.h, CMSG_TYPE_PARAM, 0, &value, &n)) return PlatformFailure();
    // The type may be null, in which case the call only tells whether the message can be decoded.
    // The value is one of the platform's message types, such as CMSG_SIGNED (2) or CMSG_ENVELOPED
    // (3).
    if (type != nullptr) *type = value;
    return 1;
}

int CCryptMessage::getSignerCertSerialNumber(unsigned char* message, unsigned long length) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (message == nullptr || length == 0 || length > 0xFFFFFFFFul) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    std::vector<BYTE> buf;
    if (!SignedParam(message, length, CMSG_SIGNER_INFO_PARAM, buf)) return 0;
    // The cast below is valid only for a full structure. The serial number's bytes lie in buf as
    // well, so buf has to live until the text has been built.
    if (buf.size() < sizeof(CMSG_SIGNER_INFO)) return Fail(QVERR_DATA_INVALID, QVTXT_PARAM_INVALID);
    const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(buf.data());
    // The platform keeps the serial number least significant byte first.
    return BytesToString(info->SerialNumber.pbData, info->SerialNumber.cbData, 1) ? (--m_dwDataLen, 1) : 0;
}

int CCryptMessage::BytesToString(unsigned char* bytes, unsigned long length, int reverse) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (bytes == nullptr || length == 0) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    // The old result is released before the bytes are read, so they must not lie in it.
    Free();
    m_pbData = static_cast<unsigned char*>(std::malloc(2 * length + 1));
    if (m_pbData == nullptr) return Fail(QVERR_MEMORY, QVTXT_ALLOC_FAILED);
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned long i = 0; i < length; ++i) {
        // With reverse set, the walk starts at the last byte: for three bytes, i = 0 reads index 2
        // and i = 2 reads index 0. Only the order of bytes changes; within each one the high digit
        // comes first, so 0xA2 gives "A2".
        unsigned char b = bytes[reverse ? length - 1 - i : i];
        m_pbData[2 * i] = static_cast<unsigned char>(kHex[b >> 4]);
        m_pbData[2 * i + 1] = static_cast<unsigned char>(kHex[b & 15]);
    }
    m_pbData[2 * length] = 0;
    // Here the length includes the closing zero, so 2 bytes give 5. A caller that wants the bare
    // text length has to subtract one.
    m_dwDataLen = static_cast<std::uint32_t>(2 * length + 1);
    return 1;
}
