// CCryptMessage: hashes, raw signatures and PKCS#7 signed messages made with the private key that a
// CSP holds for a certificate, and verification of signed messages. Every step runs in the
// platform's CryptoAPI; the object keeps the result of its last operation and its last error.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Settings of the deliverable that links the library (process-wide). They differ between the
// deliverables: which SignMessage overload presents the default signature PIN to the signer's CSP,
// and whether SignatureFromHash takes the hash as bytes or as Base64 text.
struct CCryptMessageSettings {
    enum PinOverload { PIN_NONE = 0, PIN_SIGNING_TIME = 1, PIN_TIME_STAMP = 2 };

    // Default signature PIN; empty means no PIN is presented. It is never logged.
    std::string defaultSignaturePin;
    int pinOverload = PIN_NONE;
    // SignatureFromHash takes a zero-terminated Base64 text of the hash value (keyctl, pfxctl).
    bool hashAsBase64 = false;
};

CCryptMessageSettings& CryptMessageSettings();

class CCryptMessage {
public:
    CCryptMessage();
    CCryptMessage(const CCryptMessage& other);
    CCryptMessage& operator=(const CCryptMessage& other);
    virtual ~CCryptMessage();

    void Free();
    unsigned long getErrorCode();
    std::string getErrorMsg();
    // The platform's text for a code; 88888888 stands for the calling thread's last error.
    std::string GetSystemErrorMessage(unsigned long code);

    // Hash of the data; with wrap set, the DER message imprint SEQUENCE { SEQUENCE { OID },
    // OCTET STRING hash }.
    int HashMessage(unsigned char* data, unsigned long length, char* hashOid, int wrap);
    // Raw signature in CryptoAPI byte order (least significant byte first for RSA).
    int Signature(unsigned char* data, unsigned long length, const CERT_CONTEXT* signer, char* hashOid);
    int SignatureFromHash(unsigned char* hash, unsigned long length, const CERT_CONTEXT* signer, char* hashOid);
    // DER PKCS#7 signed message (signing-time overload).
    int SignMessage(unsigned char* data, unsigned long length, const CERT_CONTEXT* signer, int includeCert,
                    char* hashOid, char* innerOid, FILETIME* signingTime, int detached);
    // Result: the signed content followed by one zero byte that the length does not count.
    int VerifySignedMessage(unsigned char* message, unsigned long length, const CERT_CONTEXT* expectedSigner,
                            const CERT_CONTEXT** signerOut);
    int VerifyDetachedSignedMessage(unsigned char* message, unsigned long length, unsigned char* data,
                                    unsigned long dataLength, const CERT_CONTEXT* expectedSigner,
                                    const CERT_CONTEXT** signerOut);

    // ---- Time-stamp signing, enveloped messages and message inspection ----
    // DER PKCS#7 signed message whose signing time is the token's genTime and which carries the
    // token (obtained for the same data) as an unsigned attribute.
    int SignMessage(unsigned char* data, unsigned long length, unsigned char* token, unsigned long tokenLength,
                    const CERT_CONTEXT* signer, int includeCert, char* hashOid, char* innerOid, int detached);
    int EncryptMessage(unsigned char* data, unsigned long length, const CERT_CONTEXT** recipients,
                       unsigned long count, char* cipherOid, unsigned long prov, int keyIdFlag);
    // Store names separated by ","; at most six stores are opened.
    int DecryptMessage(unsigned char* message, unsigned long length, const CERT_CONTEXT** recipientOut,
                       char* storeNames);
    int DecryptMessageFromStore(unsigned char* message, unsigned long length, const CERT_CONTEXT** recipientOut,
                                void* store);
    int SignEncryptMessage(unsigned char* data, unsigned long length, const CERT_CONTEXT* signer,
                           const CERT_CONTEXT** recipients, unsigned long count, char* hashOid, int includeCert,
                           FILETIME* signingTime, char* cipherOid, unsigned long prov, int keyIdFlag);
    int SignEncryptMessage(unsigned char* data, unsigned long length, unsigned char* token,
                           unsigned long tokenLength, const CERT_CONTEXT* signer, const CERT_CONTEXT** recipients,
                           unsigned long count, char* hashOid, int includeCert, char* cipherOid, unsigned long prov,
                           int keyIdFlag);
    int DecryptVerifyMessage(unsigned char* message, unsigned long length, char* storeNames,
                             const CERT_CONTEXT* expectedSigner, const CERT_CONTEXT** recipientOut,
                             const CERT_CONTEXT** signerOut);
    int DecryptVerifyMessageFromStore(unsigned char* message, unsigned long length,
                                      const CERT_CONTEXT** recipientOut, const CERT_CONTEXT** signerOut,
                                      const CERT_CONTEXT* expectedSigner, void* store);
    int getSigningTime(unsigned char* message, unsigned long length, FILETIME* time);
    int getSigningTime(char* storeNames, unsigned char* message, unsigned long length, FILETIME* time);
    int getTimeStamp(unsigned char* message, unsigned long length);
    int getTimeStamp(char* storeNames, unsigned char* message, unsigned long length);
    // The inner content type OID text in a new array that the caller deletes, or null.
    char* getMessageInnerOid(unsigned char* message, unsigned long length);
    int getMessageType(unsigned char* message, unsigned long length, unsigned long* type);
    // Result: the signer's serial number as upper-case hex text, most significant byte first.
    int getSignerCertSerialNumber(unsigned char* message, unsigned long length);

    // ---- Signed messages over content handed in pieces ----
    // Takes one piece; false stops the walk.
    using PieceSink = std::function<bool(const unsigned char* data, std::size_t length)>;
    // Hands the whole content to the sink in pieces, from its start; false when the content could
    // not be read or the sink gave false. It may be called again and then hands the same bytes.
    using PieceFeed = std::function<bool(const PieceSink& sink)>;
    // SignMessage (signing-time overload) over length bytes that feed hands: sized gets the
    // message's length, then out the message in pieces, byte for byte what SignMessage gives. The
    // signature takes one walk of the content; an attached message walks it again into the
    // message. 0 with the error set; m_bStopped tells that feed, sized or out stopped it.
    int SignMessagePieces(std::uint64_t length, const PieceFeed& feed, const std::function<bool(std::uint64_t)>& sized,
                          const PieceSink& out, const CERT_CONTEXT* signer, int includeCert, char* hashOid,
                          char* innerOid, FILETIME* signingTime, int detached);

    // EncryptMessage over length bytes that feed hands once: sized gets the message's length, then
    // out the message in pieces, byte for byte what EncryptMessage gives for the same content key
    // and IV. 0 with the error set; m_bStopped tells that feed, sized or out stopped it.
    int EncryptMessagePieces(std::uint64_t length, const PieceFeed& feed, const std::function<bool(std::uint64_t)>& sized,
                             const PieceSink& out, const CERT_CONTEXT** recipients, unsigned long count,
                             char* cipherOid, unsigned long prov, int keyIdFlag);

    // SignEncryptMessage (signing-time overload, DER inner message) over length bytes that feed
    // hands: the signature takes one walk of the content, then the attached signed message, whose
    // length is known from it, is enveloped as a second walk carries the content into it. sized
    // gets the envelope's length, out the envelope in pieces, byte for byte what
    // SignEncryptMessage gives for the same signature, content key and IV. 0 with the error set;
    // m_bStopped tells that feed, sized or out stopped it.
    int SignEncryptMessagePieces(std::uint64_t length, const PieceFeed& feed,
                                 const std::function<bool(std::uint64_t)>& sized, const PieceSink& out,
                                 const CERT_CONTEXT* signer, const CERT_CONTEXT** recipients, unsigned long count,
                                 char* hashOid, int includeCert, FILETIME* signingTime, char* cipherOid,
                                 unsigned long prov, int keyIdFlag);

    // DecryptMessage of an envelope that vort::crypt::EnvelopeContentPlace split: message is it
    // without its enciphered content, which feed hands (contentLength bytes); out gets the content
    // deciphered in pieces, which is the content only once this returns 1. The result holds
    // nothing. 0 with the error set (DecryptMessage's codes); m_bStopped: feed or out stopped it.
    int DecryptMessagePieces(const unsigned char* message, std::size_t messageLength, std::uint64_t contentLength,
                             const PieceFeed& feed, const PieceSink& out, const CERT_CONTEXT** recipientOut,
                             char* storeNames);

    // length bytes of a message from offset into out; false when they cannot be read.
    using PieceRead = std::function<bool(std::uint64_t offset, void* out, std::size_t length)>;
    // The bytes [offset, offset + length) of a message in pieces to the sink; false as a feed.
    using PieceRange = std::function<bool(std::uint64_t offset, std::uint64_t length, const PieceSink& sink)>;
    // VerifySignedMessage of an attached message of size bytes read through read and range:
    // sized gets the content's length, content the content in pieces as it is hashed; the
    // result holds nothing. -1 when the message is not a SignedData of definite lengths that
    // carries its content in one OCTET STRING (the whole form reads it then); 0 with the error
    // set (m_bStopped: read, range, sized or content stopped it); 1 when the signature verifies.
    int VerifySignedMessagePieces(std::uint64_t size, const PieceRead& read, const PieceRange& range,
                                  const std::function<bool(std::uint64_t)>& sized, const PieceSink& content,
                                  const CERT_CONTEXT* expectedSigner, const CERT_CONTEXT** signerOut);

    std::uint32_t m_dwDataLen;   // result length
    unsigned char* m_pbData;     // result buffer (C heap), owned
    int m_nBase64Inner;          // Base64 inner flag, read by the enveloping operations
    std::uint32_t m_dwErrorCode;
    std::string m_strErrorMsg;
    bool m_bStopped = false;     // the last piece-wise operation was stopped by its caller's feed or sink

private:
    int PlatformFailure();
    int Fail(std::uint32_t code, const char* text);
    int SignHashObject(HCRYPTPROV prov, DWORD keySpec, HCRYPTHASH hash);
    // Encoding shared by both SignMessage forms; `overload` is the caller's
    // CCryptMessageSettings::PinOverload value.
    // `authAttrs` follow the signing time among the authenticated attributes. With `feed` the
    // content comes from its walk instead of `data` and the message is the detached one.
    int EncodeSignedMessage(unsigned char* data, unsigned long length, const CERT_CONTEXT* signer, int includeCert,
                            char* hashOid, char* innerOid, const FILETIME* signingTime, CRYPT_ATTRIBUTE* unauthAttrs,
                            DWORD unauthCount, int detached, int overload, const CRYPT_ATTRIBUTE* authAttrs = nullptr,
                            DWORD authCount = 0, const PieceFeed* feed = nullptr);
    // The authority's side of a time stamp signs its token with the ESS signing-certificate
    // attribute beside the signing time.
    friend class CTSPResponse;
    // ---- Enveloped messages and message inspection ----
    int BytesToString(unsigned char* bytes, unsigned long length, int reverse);
    int DecryptWithStores(unsigned char* message, unsigned long length, const CERT_CONTEXT** recipientOut,
                          HCERTSTORE* stores, DWORD count);
    int SignedParam(unsigned char* message, unsigned long length, DWORD param, std::vector<BYTE>& out);
    // The signature over the content that feed hands (SignMessagePieces's checks first) and the
    // message around the content: the detached message as head (tail empty), or the attached
    // message's parts before and after the content.
    int SignedPieceParts(std::uint64_t length, const PieceFeed& feed, const CERT_CONTEXT* signer, int includeCert,
                         char* hashOid, char* innerOid, FILETIME* signingTime, int detached,
                         std::vector<unsigned char>& head, std::vector<unsigned char>& tail);
    int EnvelopeResult(const CERT_CONTEXT** recipients, unsigned long count, char* cipherOid, unsigned long prov,
                       int keyIdFlag);
    int VerifyDecrypted(const CERT_CONTEXT* expectedSigner, const CERT_CONTEXT** signerOut);
};
