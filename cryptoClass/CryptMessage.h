// CCryptMessage: hashes, raw signatures and PKCS#7 signed messages made with the private key that a
// CSP holds for a certificate, and verification of signed messages. Every step runs in the
// platform's CryptoAPI; the object keeps the result of its last operation and its last error.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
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

    std::uint32_t m_dwDataLen;   // result length
    unsigned char* m_pbData;     // result buffer (C heap), owned
    int m_nBase64Inner;          // Base64 inner flag, read by the enveloping operations
    std::uint32_t m_dwErrorCode;
    std::string m_strErrorMsg;

private:
    int PlatformFailure();
    int Fail(std::uint32_t code, const char* text);
    int SignHashObject(HCRYPTPROV prov, DWORD keySpec, HCRYPTHASH hash);
    // Encoding shared by both SignMessage forms; `overload` is the caller's
    // CCryptMessageSettings::PinOverload value.
    // `authAttrs` follow the signing time among the authenticated attributes.
    int EncodeSignedMessage(unsigned char* data, unsigned long length, const CERT_CONTEXT* signer, int includeCert,
                            char* hashOid, char* innerOid, const FILETIME* signingTime, CRYPT_ATTRIBUTE* unauthAttrs,
                            DWORD unauthCount, int detached, int overload, const CRYPT_ATTRIBUTE* authAttrs = nullptr,
                            DWORD authCount = 0);
    // The authority's side of a time stamp signs its token with the ESS signing-certificate
    // attribute beside the signing time.
    friend class CTSPResponse;
    // ---- Enveloped messages and message inspection ----
    int BytesToString(unsigned char* bytes, unsigned long length, int reverse);
    int DecryptWithStores(unsigned char* message, unsigned long length, const CERT_CONTEXT** recipientOut,
                          HCERTSTORE* stores, DWORD count);
    int SignedParam(unsigned char* message, unsigned long length, DWORD param, std::vector<BYTE>& out);
    int EnvelopeResult(const CERT_CONTEXT** recipients, unsigned long count, char* cipherOid, unsigned long prov,
                       int keyIdFlag);
    int VerifyDecrypted(const CERT_CONTEXT* expectedSigner, const CERT_CONTEXT** signerOut);
};
