// CVORT_CryptoCtrl: PKCS#7 enveloped messages for the recipients the slots and the recipient list
// hold, their opening with a key of the user's stores, and sign-then-envelope (an EnvelopedData
// whose content is the DER of an attached SignedData, not the signedAndEnvelopedData type) with
// its decrypt-then-verify.
//
// Every recipient must have been issued by a root of the engine's list before anything is
// enciphered for it; the signer passes the root and validity checks before the recipients are
// gathered, and its PIN goes to its provider only after both. A failed operation leaves slots 6
// and 7 as they were, and nothing in the result buffer.
#include "VORT_CryptoCtrl.h"

#include "CryptoCtrlErrors.h"

#include "cryptoClass/CryptMessage.h"

#include <algorithm>
#include <vector>

using namespace cryptoctl;

namespace {

// -6002
constexpr char kTxtNoRecipientList[] = "还没有添加多人加密证书";
constexpr char kTxtNoProviderCerts[] = "提供者证书为空，无法加密";
// System code, library code.
constexpr char kTxtNoProvider[] = "无法获得证书提供者";
constexpr char kTxtRsaEncryptFailed[] = "RSA加密失败";
// -6001
constexpr char kTxtEmptyEnvelope[] = "产生的加密数据为空";
// -6007
constexpr char kTxtPinCheckFailed[] = "校验口令失败";
// What the message class gives when it has no text of its own.
constexpr char kTxtEncryptFailed[] = "加密消息失败";
constexpr char kTxtDecryptFailed[] = "解密消息失败";

// Changes only the type, for the message class's parameters that are not const; the bytes are not
// copied.
unsigned char* U(const unsigned char* p) { return const_cast<unsigned char*>(p); }

// A library failure without a code or a text of its own must not read as success.
std::int32_t CodeOr(std::uint32_t code) { return code != 0 ? static_cast<std::int32_t>(code) : kDataInvalid; }
// Returns a string by value. Callers that use c_str() on it do so within the same full expression,
// because the temporary is gone after that.
std::string TextOr(const std::string& text, const char* fallback) { return text.empty() ? fallback : text; }

// The provider acquired for the content key, released when the acquisition says so.
struct AcquiredProvider {
    // Zero means that no provider was acquired, and the destructor then does nothing.
    // EnvelopeProvider leaves it so when the default provider is to be used.
    HCRYPTPROV prov = 0;
    // The platform sets this to FALSE when the handle is not the caller's to release, for instance
    // when it is cached with the certificate. Releasing it then would take it away from its other
    // users.
    BOOL callerFrees = FALSE;
    ~AcquiredProvider() {
        if (prov != 0 && callerFrees) CryptReleaseContext(prov, 0);
    }
};

// The certificates the platform hands out for the caller to release.
struct Released {
    // The message class fills this through its address. The destructor frees the context on early
    // returns as well, and PutSlot is called while it is still held.
    const CERT_CONTEXT* cert = nullptr;
    ~Released() {
        if (cert != nullptr) CertFreeCertificateContext(cert);
    }
};

}  // namespace

// Fills recipients with contexts that still belong to the slots or the recipient list, so callers
// must not free them. Slot and list contents have to stay unchanged while the vector is in use. On
// a failure the vector may already hold entries; the callers then give up the whole operation.
std::int32_t CVORT_CryptoCtrl::EnvelopeRecipients(int encType, std::vector<const CERT_CONTEXT*>& recipients) {
    recipients.clear();
    if (encType < 1 || encType > 5) return Fail(kParam, kTxtParam);
    if (encType == 5) {
        // A missing list counts as an empty one, and both are refused, so encType 5 cannot go on
        // without a recipient.
        const long count = m_pEncCertArray != nullptr ? m_pEncCertArray->Count() : 0;
        if (count <= 0) return Fail(kParam, kTxtNoRecipientList);
        for (long i = 0; i < count; ++i) recipients.push_back(m_pEncCertArray->GetItem(i));
    } else {
        // Row encType - 1 names the slots, and -1 means no second one. Types 1, 2 and 3 take slot
        // 1, 3 or 5 alone; type 4 reads row 3, {3, 5}, and gives two recipients.
        static const int kSlots[4][2] = {{1, -1}, {3, -1}, {5, -1}, {3, 5}};
        for (int slot : kSlots[encType - 1]) {
            if (slot < 0) continue;
            if (IsCertInit(slot) == 0) return RecordedCode();
            recipients.push_back(UserCertSlots[slot]);
        }
    }
    // The check covers the complete set before the method reports success. One recipient that
    // fails it stops the operation, rather than being left out of the envelope.
    for (const CERT_CONTEXT* cert : recipients) {
        const std::int32_t code = VerifyCertRoot(cert, RootCertCollection, m_bShowForOperation);
        if (code != 0) return code;
    }
    // The checks above may have written to the error record although they returned 0; a success
    // starts the next step with an empty one.
    ClearError();
    return 0;
}

// Success with *prov still 0 means that the message class gets no provider from here, which is the
// case for UseDefaultCSP equal to 1. Otherwise slots 0 and 1 must both be filled, though the key
// is acquired through the certificate in slot 1. On failure both outputs are set back, so the
// AcquiredProvider of the caller releases nothing.
std::int32_t CVORT_CryptoCtrl::EnvelopeProvider(HCRYPTPROV* prov, BOOL* callerFrees) {
    *prov = 0;
    *callerFrees = FALSE;
    if (UseDefaultCSP == 1) return 0;
    if (UserCertSlots[0] == nullptr || UserCertSlots[1] == nullptr) return Fail(kParam, kTxtNoProviderCerts);
    DWORD keySpec = 0;
    if (!CryptAcquireCertificatePrivateKey(UserCertSlots[1], 0, nullptr, prov, &keySpec, callerFrees)) {
        *prov = 0;
        *callerFrees = FALSE;
        return FailSystem(kTxtNoProvider);
    }
    return 0;
}

unsigned char* CVORT_CryptoCtrl::EncryptMessage(std::uint32_t* outLength, const unsigned char* data,
                                                std::uint32_t length, int encType, const char* cipherOid,
                                                int keyIdForm) {
    ClearError();
    FreeTemp();
    if (outLength != nullptr) *outLength = 0;
    if (data == nullptr || length == 0) return Fail(kParam, kTxtParam), nullptr;
    std::vector<const CERT_CONTEXT*> recipients;
    if (EnvelopeRecipients(encType, recipients) != 0) return nullptr;
    // Declared before the message object, so it is destroyed after it: the provider handle stays
    // open as long as the message that was given it exists.
    AcquiredProvider provider;
    if (EnvelopeProvider(&provider.prov, &provider.callerFrees) != 0) return nullptr;
    CCryptMessage message;
    if (!message.EncryptMessage(U(data), length, recipients.data(), static_cast<unsigned long>(recipients.size()),
                                const_cast<char*>(cipherOid != nullptr ? cipherOid : ""),
                                static_cast<unsigned long>(provider.prov), keyIdForm != 0 ? 1 : 0)) {
        // With an acquired provider the RSA text replaces the message class's own text. The code
        // comes from the class in both cases, and CodeOr turns a 0 into kDataInvalid.
        const std::string text = provider.prov != 0 ? kTxtRsaEncryptFailed : TextOr(message.getErrorMsg(), kTxtEncryptFailed);
        return Fail(CodeOr(message.getErrorCode()), text.c_str()), nullptr;
    }
    // A call that reports success but leaves no data is treated as a failure, so the caller does
    // not get an empty envelope.
    if (message.m_pbData == nullptr || message.m_dwDataLen == 0) return Fail(kDataInvalid, kTxtEmptyEnvelope), nullptr;
    return reinterpret_cast<unsigned char*>(SetResult(message.m_pbData, message.m_dwDataLen, outLength));
}

// The same steps as EncryptMessage, but content is drawn from feed and the envelope leaves through
// out, so nothing is put in the result buffer. A length of 0 is refused before recipients are
// checked or a provider is acquired.
std::int32_t CVORT_CryptoCtrl::EncryptMessagePieces(std::uint64_t length, const CCryptMessage::PieceFeed& feed,
                                                   const std::function<bool(std::uint64_t)>& sized,
                                                   const CCryptMessage::PieceSink& out, int encType,
                                                   const char* cipherOid, int keyIdForm) {
    ClearError();
    FreeTemp();
    if (length == 0) return Fail(kParam, kTxtParam);
    std::vector<const CERT_CONTEXT*> recipients;
    if (const std::int32_t code = EnvelopeRecipients(encType, recipients)) return code;
    AcquiredProvider provider;
    if (const std::int32_t code = EnvelopeProvider(&provider.prov, &provider.callerFrees)) return code;
    CCryptMessage message;
    if (!message.EncryptMessagePieces(length, feed, sized, out, recipients.data(),
                                      static_cast<unsigned long>(recipients.size()),
                                      const_cast<char*>(cipherOid != nullptr ? cipherOid : ""),
                                      static_cast<unsigned long>(provider.prov), keyIdForm != 0 ? 1 : 0)) {
        // If the message class was stopped, the error already recorded is returned. Calling Fail
        // here would overwrite the reason that a callback has written down, as the spooled
        // callback in DecryptVerifyMessagePieces does before it returns false.
        if (message.m_bStopped) return RecordedCode();
        const std::string text = provider.prov != 0 ? kTxtRsaEncryptFailed : TextOr(message.getErrorMsg(), kTxtEncryptFailed);
        return Fail(CodeOr(message.getErrorCode()), text.c_str());
    }
    return 0;
}

unsigned char* CVORT_CryptoCtrl::DecryptMessage(const unsigned char* der, std::uint32_t length,
                                                std::uint32_t* outLength, const char* storeNames) {
    ClearError();
    FreeTemp();
    if (outLength != nullptr) *outLength = 0;
    if (der == nullptr || length == 0) return Fail(kParam, kTxtParam), nullptr;
    if (IsCertInit(0) == 0) return nullptr;
    // The PIN goes to the key of slot 1 before the message is opened, and an empty slot 1 skips
    // this step. The code of a failed PIN check is replaced by kPinRefused, unlike in
    // DecryptVerifyMessage, which keeps it.
    if (UserCertSlots[1] != nullptr && SetUserPinOnKey(UserCertSlots[1]) != 0)
        return Fail(kPinRefused, kTxtPinCheckFailed), nullptr;
    ClearError();
    CCryptMessage message;
    Released recipient;
    // Without store names the search uses "MY", the user's personal store. On success
    // recipient.cert receives the certificate the message class reports as the recipient.
    if (!message.DecryptMessage(U(der), length, &recipient.cert, const_cast<char*>(storeNames != nullptr ? storeNames : "MY")))
        return Fail(CodeOr(message.getErrorCode()), TextOr(message.getErrorMsg(), kTxtDecryptFailed).c_str()), nullptr;
    // The result is stored before slot 7 is touched, so that a failure here still leaves the slot
    // as it was.
    char* result = SetResult(message.m_pbData, message.m_dwDataLen, outLength);
    if (result == nullptr) return nullptr;
    PutSlot(7, recipient.cert);
    return reinterpret_cast<unsigned char*>(result);
}

// Opens an envelope whose content comes through feed and passes the plain bytes to out. The sink
// is called while DecryptMessagePieces is still running, so the caller knows only from the
// returned code whether what it received is complete. Slot 7 changes only after that call has
// succeeded.
std::int32_t CVORT_CryptoCtrl::DecryptMessagePieces(const std::vector<unsigned char>& message,
                                                   std::uint64_t contentLength, const CCryptMessage::PieceFeed& feed,
                                                   const CCryptMessage::PieceSink& out, const char* storeNames) {
    ClearError();
    FreeTemp();
    if (message.empty() || contentLength == 0) return Fail(kParam, kTxtParam);
    if (IsCertInit(0) == 0) return RecordedCode();
    if (UserCertSlots[1] != nullptr && SetUserPinOnKey(UserCertSlots[1]) != 0) return Fail(kPinRefused, kTxtPinCheckFailed);
    ClearError();
    CCryptMessage opener;
    Released recipient;
    if (!opener.DecryptMessagePieces(message.data(), message.size(), contentLength, feed, out, &recipient.cert,
                                     const_cast<char*>(storeNames != nullptr ? storeNames : "MY"))) {
        if (opener.m_bStopped) return RecordedCode();
        return Fail(CodeOr(opener.getErrorCode()), TextOr(opener.getErrorMsg(), kTxtDecryptFailed).c_str());
    }
    PutSlot(7, recipient.cert);
    return 0;
}

unsigned char* CVORT_CryptoCtrl::SignEncryptMessage(std::uint32_t* outLength, const unsigned char* data,
                                                    std::uint32_t length, int index, int encType, const char* hashOid,
                                                    int addCert, int addTime, const char* cipherOid, const char* pin,
                                                    int keyIdForm) {
    // The null token selects the signing form without a token in SignEncrypt, the only one that is
    // given a signing time.
    return SignEncrypt(outLength, data, length, nullptr, 0, index, encType, hashOid, addCert, addTime != 0, cipherOid,
                       pin, keyIdForm);
}

unsigned char* CVORT_CryptoCtrl::SignEncryptMessage(std::uint32_t* outLength, const unsigned char* data,
                                                    std::uint32_t length, const unsigned char* token,
                                                    std::uint32_t tokenLength, int index, int encType,
                                                    const char* hashOid, int addCert, const char* cipherOid,
                                                    const char* pin, int keyIdForm) {
    // An empty token has to be refused here: SignEncrypt takes a null token as a request for the
    // form without one and would produce a message lacking it. The resets are repeated because
    // this return comes before SignEncrypt could do them.
    if (token == nullptr || tokenLength == 0) {
        ClearError();
        FreeTemp();
        if (outLength != nullptr) *outLength = 0;
        return Fail(kParam, kTxtParam), nullptr;
    }
    return SignEncrypt(outLength, data, length, token, tokenLength, index, encType, hashOid, addCert, false, cipherOid,
                       pin, keyIdForm);
}

unsigned char* CVORT_CryptoCtrl::SignEncrypt(std::uint32_t* outLength, const unsigned char* data, std::uint32_t length,
                                             const unsigned char* token, std::uint32_t tokenLength, int index,
                                             int encType, const char* hashOid, int addCert, bool addTime,
                                             const char* cipherOid, const char* pin, int keyIdForm) {
    ClearError();
    FreeTemp();
    if (outLength != nullptr) *outLength = 0;
    if (data == nullptr || length == 0) return Fail(kParam, kTxtParam), nullptr;
    char* result = nullptr;
    // The returned code is not used. The lambda runs inside this call and sets result on success;
    // in the other cases result stays null and the reason is in the error record.
    SignEncryptWith(index, encType, addTime, pin,
                    [&](const CERT_CONTEXT* signer, std::vector<const CERT_CONTEXT*>& recipients, FILETIME* now,
                        unsigned long prov) -> std::int32_t {
                        CCryptMessage message;
                        char* hash = const_cast<char*>(hashOid != nullptr ? hashOid : "");
                        char* cipher = const_cast<char*>(cipherOid != nullptr ? cipherOid : "");
                        const auto count = static_cast<unsigned long>(recipients.size());
                        const int byKeyId = keyIdForm != 0 ? 1 : 0;
                        // A token that is not null selects the overload that takes it. That
                        // overload has no parameter for the time, so now is used only in the other
                        // branch.
                        const int ok = token != nullptr
                                           ? message.SignEncryptMessage(U(data), length, U(token), tokenLength, signer,
                                                                        recipients.data(), count, hash, addCert ? 1 : 0,
                                                                        cipher, prov, byKeyId)
                                           : message.SignEncryptMessage(U(data), length, signer, recipients.data(),
                                                                        count, hash, addCert ? 1 : 0, now, cipher,
                                                                        prov, byKeyId);
                        if (!ok)
                            return Fail(CodeOr(message.getErrorCode()),
                                        TextOr(message.getErrorMsg(), kTxtEncryptFailed).c_str());
                        if (message.m_pbData == nullptr || message.m_dwDataLen == 0)
                            return Fail(kDataInvalid, kTxtEmptyEnvelope);
                        // SetResult is called while message, and with it the data, still exists.
                        // If it returns null, result stays null and the caller sees a failure
                        // despite the 0 below.
                        result = SetResult(message.m_pbData, message.m_dwDataLen, outLength);
                        return 0;
                    });
    return reinterpret_cast<unsigned char*>(result);
}

std::int32_t CVORT_CryptoCtrl::SignEncryptMessagePieces(std::uint64_t length, const CCryptMessage::PieceFeed& feed,
                                                       const std::function<bool(std::uint64_t)>& sized,
                                                       const CCryptMessage::PieceSink& out, int index, int encType,
                                                       const char* hashOid, int addCert, int addTime,
                                                       const char* cipherOid, const char* pin, int keyIdForm) {
    ClearError();
    FreeTemp();
    if (length == 0) return Fail(kParam, kTxtParam);
    // The checks, the PIN and the provider are handled by SignEncryptWith, as for the whole form.
    // Only the step that makes the message differs: it draws from feed and writes to out.
    return SignEncryptWith(
        index, encType, addTime != 0, pin,
        [&](const CERT_CONTEXT* signer, std::vector<const CERT_CONTEXT*>& recipients, FILETIME* now,
            unsigned long prov) -> std::int32_t {
            CCryptMessage message;
            if (message.SignEncryptMessagePieces(length, feed, sized, out, signer, recipients.data(),
                                                 static_cast<unsigned long>(recipients.size()),
                                                 const_cast<char*>(hashOid != nullptr ? hashOid : ""), addCert ? 1 : 0,
                                                 now, const_cast<char*>(cipherOid != nullptr ? cipherOid : ""), prov,
                                                 keyIdForm != 0 ? 1 : 0))
                return 0;
            if (message.m_bStopped) return RecordedCode();
            return Fail(CodeOr(message.getErrorCode()), TextOr(message.getErrorMsg(), kTxtEncryptFailed).c_str());
        });
}

// Runs what both sign-and-envelope forms share and then calls make once. The signer, recipients,
// time and provider passed to make are valid only during that call, so make must not keep them.
std::int32_t CVORT_CryptoCtrl::SignEncryptWith(int index, int encType, bool addTime, const char* pin,
                                               const SignEncryptStep& make) {
    if (IsCertInit(index) == 0) return RecordedCode();
    const CERT_CONTEXT* signer = UserCertSlots[index];
    if (const std::int32_t code = VerifyCertRoot(signer, RootCertCollection, m_bShowForOperation)) return code;
    // Only the result 1 stops the operation, with kExpired. With ValidCertTimeMode equal to 0 the
    // validity period is not checked at all.
    if (ValidCertTimeMode != 0 && CheckCertValidity(signer, m_bShowForOperation) == 1) return kExpired;
    ClearError();  // a certificate not yet valid goes on with an empty record
    std::vector<const CERT_CONTEXT*> recipients;
    if (const std::int32_t code = EnvelopeRecipients(encType, recipients)) return code;
    FILETIME now{};
    if (addTime) GetSystemTimeAsFileTime(&now);
    // A null or empty pin does not replace the one set earlier, so SetUserPinOnKey then works with
    // what the object already holds.
    if (pin != nullptr && pin[0] != 0) SetUserPin(pin);
    if (const std::int32_t code = SetUserPinOnKey(signer)) return code;
    ClearError();
    AcquiredProvider provider;
    if (const std::int32_t code = EnvelopeProvider(&provider.prov, &provider.callerFrees)) return code;
    // Without addTime the step gets a null pointer instead of the zeroed FILETIME, which would
    // otherwise stand for a date in 1601. The provider is released only after make has returned.
    return make(signer, recipients, addTime ? &now : nullptr, static_cast<unsigned long>(provider.prov));
}

// The index decides how the signer is treated. From 0 up, the certificate in that slot is passed
// as the expected signer and slot 6 is left alone. With -1 no signer is prescribed, and the one
// that the message class reports goes to slot 6. An index naming an empty slot is refused rather
// than treated like -1.
unsigned char* CVORT_CryptoCtrl::DecryptVerifyMessage(const unsigned char* der, std::uint32_t length, int index,
                                                      std::uint32_t* outLength, const char* storeNames) {
    ClearError();
    FreeTemp();
    if (outLength != nullptr) *outLength = 0;
    if (der == nullptr || length == 0) return Fail(kParam, kTxtParam), nullptr;
    if (index < -1 || index >= kSlotCount) return Fail(kNotInitialized, kTxtCertNotInitialized), nullptr;
    const CERT_CONTEXT* expected = index >= 0 ? UserCertSlots[index] : nullptr;
    if (index >= 0 && expected == nullptr) return Fail(kNotInitialized, kTxtCertNotInitialized), nullptr;
    // Here the PIN check's own code and text stand.
    if (UserCertSlots[1] != nullptr && SetUserPinOnKey(UserCertSlots[1]) != 0) return nullptr;
    ClearError();
    CCryptMessage message;
    Released recipient, signer;
    if (!message.DecryptVerifyMessage(U(der), length, const_cast<char*>(storeNames != nullptr ? storeNames : "MY"),
                                      expected, &recipient.cert, index < 0 ? &signer.cert : nullptr))
        return Fail(CodeOr(message.getErrorCode()), TextOr(message.getErrorMsg(), kTxtDecryptFailed).c_str()), nullptr;
    // Both slots are changed only after the result has been stored, so a failure in SetResult
    // leaves slots 6 and 7 untouched.
    char* result = SetResult(message.m_pbData, message.m_dwDataLen, outLength);
    if (result == nullptr) return nullptr;
    if (signer.cert != nullptr) PutSlot(6, signer.cert);
    PutSlot(7, recipient.cert);
    return reinterpret_cast<unsigned char*>(result);
}

// Works in two passes. The envelope is opened into spool, which then holds the inner signed
// message; that message is verified from the spool, and its content goes to the content sink. A
// signed message that the piecewise verification cannot handle is read into memory and verified
// whole. Slots 6 and 7 are set at the very end, when verification and delivery have both
// succeeded.
std::int32_t CVORT_CryptoCtrl::DecryptVerifyMessagePieces(const std::vector<unsigned char>& message,
                                                         std::uint64_t contentLength,
                                                         const CCryptMessage::PieceFeed& feed, vort::SpoolFile& spool,
                                                         const std::function<bool(std::uint64_t)>& sized,
                                                         const CCryptMessage::PieceSink& content, int index,
                                                         const char* storeNames) {
    ClearError();
    FreeTemp();
    if (message.empty() || contentLength == 0) return Fail(kParam, kTxtParam);
    if (index < -1 || index >= kSlotCount) return Fail(kNotInitialized, kTxtCertNotInitialized);
    const CERT_CONTEXT* expected = index >= 0 ? UserCertSlots[index] : nullptr;
    if (index >= 0 && expected == nullptr) return Fail(kNotInitialized, kTxtCertNotInitialized);
    // Here the PIN check's own code and text stand.
    if (UserCertSlots[1] != nullptr)
        if (const std::int32_t code = SetUserPinOnKey(UserCertSlots[1])) return code;
    ClearError();
    CCryptMessage opener;
    Released recipient, signer;
    // Reads the state of opener when it is called, so it serves the decryption and the
    // verification alike. A stop by a callback keeps the callback's record.
    const auto failed = [&] {
        if (opener.m_bStopped) return RecordedCode();
        return Fail(CodeOr(opener.getErrorCode()), TextOr(opener.getErrorMsg(), kTxtDecryptFailed).c_str());
    };
    // The spool stands in for the memory the whole form takes.
    const auto spooled = [&](const unsigned char* p, std::size_t n) {
        // If Append fails, the comma expression records kMemory and yields false, which tells the
        // message class to stop; failed then returns that code.
        return spool.Append(p, n) || (Fail(kMemory, kTxtOutOfMemory), false);
    };
    if (!opener.DecryptMessagePieces(message.data(), message.size(), contentLength, feed, spooled, &recipient.cert,
                                     const_cast<char*>(storeNames != nullptr ? storeNames : "MY")))
        return failed();
    const auto read = [&](std::uint64_t at, void* out, std::size_t n) {
        return spool.ReadAt(at, out, n) || (Fail(kMemory, kTxtOutOfMemory), false);
    };
    // Passes n bytes of the spool, starting at the offset at, to sink without holding more than
    // one piece in memory. With a piece size of 4 and n equal to 10, the sink gets 4, 4 and 2
    // bytes from at, at + 4 and at + 8. For n equal to 0 the buffer is empty, the loop does not
    // run and the answer is true.
    const auto range = [&](std::uint64_t at, std::uint64_t n, const CCryptMessage::PieceSink& sink) {
        std::vector<unsigned char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(n, FilePieceSize())));
        for (std::uint64_t done = 0; done < n;) {
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, piece.size()));
            if (!read(at + done, piece.data(), k) || !sink(piece.data(), k)) return false;
            done += k;
        }
        return true;
    };
    const CERT_CONTEXT** signerOut = index < 0 ? &signer.cert : nullptr;
    // The result has three meanings: negative asks for the whole form below, 0 is a failed
    // verification and a positive value is success. It must therefore not be tested as a plain
    // truth value before the negative case is dealt with.
    int verified = opener.VerifySignedMessagePieces(spool.Size(), read, range, sized, content, expected, signerOut);
    if (verified < 0) {
        // Not laid out for pieces (BER, the content in pieces): the whole form's verification of
        // the spool's bytes.
        std::vector<unsigned char> inner(static_cast<std::size_t>(spool.Size()));
        // This path needs memory for the entire inner message, unlike the one above. A failed read
        // has already recorded kMemory, so the recorded code is returned as it is.
        if (!read(0, inner.data(), inner.size())) return RecordedCode();
        verified = opener.VerifySignedMessage(inner.data(), static_cast<unsigned long>(inner.size()), expected, signerOut);
        // Swapping with an empty vector gives the memory back at once, which clear() would not do.
        // The verified content is held by opener, so the copy of the signed message is not needed
        // while the content is delivered.
        std::vector<unsigned char>().swap(inner);
        // The content is handed on only after verification. The size is announced first, then all
        // bytes follow in a single call. Empty content calls neither callback, and a refusal by
        // one of them returns before the slots are set.
        if (verified && opener.m_dwDataLen != 0 &&
            (!sized(opener.m_dwDataLen) || !content(opener.m_pbData, opener.m_dwDataLen)))
            return RecordedCode();
        opener.Free();
    }
    if (!verified) return failed();
    // The signer is present only when index was -1; with an expected signer slot 6 keeps what it
    // had.
    if (signer.cert != nullptr) PutSlot(6, signer.cert);
    PutSlot(7, recipient.cert);
    return 0;
}
