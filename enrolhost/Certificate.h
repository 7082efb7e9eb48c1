// enrolhost's certificate object: one X.509 certificate held as a CryptoAPI context, loaded from
// files and memory (DER, UTF-16 Base64, PFX, PKCS#7) and saved, its fields and text forms, its key-provider
// property and private-key export, its CRL distribution points and revocation test, and its checks
// (comparison, validity, issuer signature, chain) and PKCS#7 messages with it. Every CryptoAPI call
// it makes is traced (CallTracer.h). Result codes are those of CertificateCodes below.
#pragma once

#include <cstdint>
#include <string>

#include "windows.h"
#include "wincrypt.h"

namespace enrolhost {

// Declares a certificate object as an interface and the class that implements it. A load or Attach
// gives the object its context, and IsLoaded and GetContext report on m_pCertContext directly.
// Text getters return bare pointers, with m_texts as the object's own string storage, while byte
// getters fill a buffer the caller brings. An exported private key is handed over as pointers into
// m_PrivateKeyBlob. Callers therefore load first, then read, and copy whatever they want to keep
// before they reload, free or destroy the object.
enum CertificateCode : uint32_t {
    CERTOBJ_OK = 0,
    // Each failure code has the top bit set, but the type is unsigned, so a test such as code < 0
    // is never true. Compare with CERTOBJ_OK or test the top bit.
    CERTOBJ_E_FAIL = 0x80000000,
    CERTOBJ_E_ARGUMENT = 0x80000001,
    CERTOBJ_E_NO_CERT = 0x80000002,
    CERTOBJ_E_MORE_DATA = 0x80000003,
    CERTOBJ_E_NO_KEY = 0x80000004,
    CERTOBJ_E_PASSWORD = 0x80000005,
    CERTOBJ_E_EXPORT = 0x80000006,  // also: the private key cannot be exported
    // File failures have a range of their own, marked by bit 0x1000: 0x80001003 & 0x1000 is
    // nonzero, while 0x80000006 & 0x1000 is 0. A new file code has to keep that bit for such a
    // test to hold.
    CERTOBJ_E_FILE = 0x80001000,
    CERTOBJ_E_FILE_NOT_FOUND = 0x80001001,
    CERTOBJ_E_FILE_ACCESS = 0x80001003,
};

// The parts of an exported RSA private key: pointers into the object's key blob, least significant
// byte first as the provider wrote them.
struct RSAPrivateKeyPart {
    // Borrowed, not owned: the caller must not free it. It points into an array that is a member
    // of the certificate object, so it dies with the object and its bytes change if the blob is
    // written again.
    BYTE* data;
    // Counted in bytes. For a 2048-bit key the modulus and the private exponent take 256 bytes
    // each and the other five parts 128 each.
    uint32_t length;
};
// The members stand in the order in which a CryptoAPI PRIVATEKEYBLOB stores the parts after its
// headers. A library that wants big-endian numbers needs each part reversed by itself: the value
// 0x0123 is stored here as the bytes 23 01.
struct RSAPrivateKeyParts {
    RSAPrivateKeyPart modulus;
    RSAPrivateKeyPart prime1;
    RSAPrivateKeyPart prime2;
    RSAPrivateKeyPart exponent1;
    RSAPrivateKeyPart exponent2;
    RSAPrivateKeyPart coefficient;
    RSAPrivateKeyPart privateExponent;
};

// The operations in the interface's order (those not built yet join at their places).
struct ICertificate {
    virtual uint32_t LoadFromFile(const char16_t* path, const char16_t* password) = 0;
    virtual uint32_t LoadFromBlob(const BYTE* data, uint32_t length, const char16_t* password) = 0;
    virtual uint32_t Attach(PCCERT_CONTEXT context) = 0;
    virtual void Free() = 0;
    virtual bool IsLoaded() = 0;
    virtual const char16_t* GetEncodedText(char16_t separator) = 0;
    virtual uint32_t GetEncoded(BYTE* buffer, uint32_t length) = 0;
    virtual uint32_t GetThumbprint(BYTE* buffer, uint32_t length, ALG_ID algorithm) = 0;
    virtual const char16_t* GetThumbprintText(char16_t separator, ALG_ID algorithm) = 0;
    virtual uint32_t GetVersion() = 0;
    virtual const char16_t* GetSerialNumberText(char16_t separator) = 0;
    virtual uint32_t GetSerialNumber(BYTE* buffer, uint32_t length) = 0;
    virtual const char16_t* GetSignatureAlgorithmName() = 0;
    virtual const char16_t* GetSignatureAlgorithmOID() = 0;
    virtual uint32_t GetSignatureAlgorithmParams(BYTE* buffer, uint32_t length) = 0;
    virtual const char16_t* GetIssuerDN(uint32_t reverse) = 0;
    virtual uint32_t GetIssuerBlob(BYTE* buffer, uint32_t length) = 0;
    virtual const char16_t* GetIssuerName() = 0;
    virtual const char16_t* GetSubjectDN(uint32_t reverse) = 0;
    virtual uint32_t GetSubjectBlob(BYTE* buffer, uint32_t length) = 0;
    virtual const char16_t* GetSubjectName() = 0;
    virtual const char16_t* GetSubjectEmail() = 0;
    virtual const char16_t* GetNotBeforeText() = 0;
    virtual bool GetNotBefore(SYSTEMTIME* time) = 0;
    virtual const char16_t* GetNotAfterText() = 0;
    virtual bool GetNotAfter(SYSTEMTIME* time) = 0;
    virtual const char16_t* GetPublicKeyText(char16_t separator) = 0;
    virtual uint32_t GetPublicKey(BYTE* buffer, uint32_t length) = 0;
    virtual uint32_t GetPublicKeyLength() = 0;
    virtual const char16_t* GetKeyAlgorithmName() = 0;
    virtual const char16_t* GetKeyAlgorithmOID() = 0;
    virtual uint32_t GetKeyAlgorithmParams(BYTE* buffer, uint32_t length) = 0;
    virtual uint16_t GetKeyUsage() = 0;
    virtual const char16_t* GetExtensionText() = 0;
    virtual const char16_t* GetKeyContainerName() = 0;
    virtual uint32_t GetKeySpec() = 0;
    virtual const char16_t* GetKeyProviderName() = 0;
    virtual uint32_t ExportPrivateKey(RSAPrivateKeyParts* parts) = 0;
    virtual const char16_t* GetCRLDistPointURL() = 0;
    virtual const char16_t* GetCRLDistPointName() = 0;
    virtual bool IsEncryptionCert() = 0;
    virtual bool IsSignatureCert() = 0;
    virtual bool IsSelfSigned() = 0;
    virtual uint32_t VerifyTime() = 0;
    virtual BOOL IsRevokedInCRL(PCCRL_CONTEXT crl, SYSTEMTIME* revocationTime) = 0;
    // The return value carries the result code and revoked carries the answer, so a CRL that could
    // not be loaded can be told from one that does not list the certificate. Check the code before
    // reading revoked.
    virtual uint32_t LoadCRLFile(const char16_t* path, uint32_t* revoked, SYSTEMTIME* revocationTime) = 0;
    virtual BOOL Compare(PCCERT_CONTEXT other, uint32_t subjectOnly) = 0;
    virtual uint32_t VerifyIssuerSignature(PCCERT_CONTEXT issuer) = 0;
    virtual uint32_t VerifyChain() = 0;
    virtual uint32_t SaveToFile(const char16_t* path) = 0;
    // outLength works in both directions: on entry it gives the room in out, on return the bytes
    // produced. A caller asks for the size first, allocates, then calls again with the same data.
    virtual uint32_t Encrypt(const BYTE* data, uint32_t length, BYTE* out, uint32_t* outLength) = 0;
    virtual uint32_t Decrypt(const BYTE* data, uint32_t length, BYTE* out, uint32_t* outLength) = 0;
    virtual uint32_t Sign(const BYTE* data, uint32_t length, BYTE* out, uint32_t* outLength, uint32_t detached,
                          uint32_t includeCertificate) = 0;
    virtual uint32_t Verify(const BYTE* data, uint32_t length, BYTE* content, uint32_t* contentLength) = 0;
    virtual PCCERT_CONTEXT GetContext() = 0;
    virtual const char16_t* GetBase64() = 0;
    // Virtual so that deleting through an ICertificate pointer runs the CCertificate destructor.
    // Standing last, it leaves the operations above in the table positions that their order gives
    // them.
    virtual ~ICertificate() = default;
};

class CCertificate : public ICertificate {
public:
    CCertificate();
    CCertificate(const BYTE* data, uint32_t length, const char16_t* password);
    explicit CCertificate(PCCERT_CONTEXT context);
    // Copying is written out because the members are a raw context pointer and a raw store handle:
    // a memberwise copy would leave two objects holding the same handles without a further
    // reference taken.
    CCertificate(const CCertificate& other);
    CCertificate& operator=(const CCertificate& other);
    ~CCertificate() override;

    uint32_t LoadFromFile(const char16_t* path, const char16_t* password) override;
    uint32_t LoadFromBlob(const BYTE* data, uint32_t length, const char16_t* password) override;
    uint32_t Attach(PCCERT_CONTEXT context) override;
    void Free() override;
    bool IsLoaded() override { return m_pCertContext != nullptr; }
    const char16_t* GetEncodedText(char16_t separator) override;
    uint32_t GetEncoded(BYTE* buffer, uint32_t length) override;
    uint32_t GetThumbprint(BYTE* buffer, uint32_t length, ALG_ID algorithm) override;
    const char16_t* GetThumbprintText(char16_t separator, ALG_ID algorithm) override;
    uint32_t GetVersion() override;
    const char16_t* GetSerialNumberText(char16_t separator) override;
    uint32_t GetSerialNumber(BYTE* buffer, uint32_t length) override;
    const char16_t* GetSignatureAlgorithmName() override;
    const char16_t* GetSignatureAlgorithmOID() override;
    uint32_t GetSignatureAlgorithmParams(BYTE* buffer, uint32_t length) override;
    const char16_t* GetIssuerDN(uint32_t reverse) override;
    uint32_t GetIssuerBlob(BYTE* buffer, uint32_t length) override;
    const char16_t* GetIssuerName() override;
    const char16_t* GetSubjectDN(uint32_t reverse) override;
    uint32_t GetSubjectBlob(BYTE* buffer, uint32_t length) override;
    const char16_t* GetSubjectName() override;
    const char16_t* GetSubjectEmail() override;
    const char16_t* GetNotBeforeText() override;
    bool GetNotBefore(SYSTEMTIME* time) override;
    const char16_t* GetNotAfterText() override;
    bool GetNotAfter(SYSTEMTIME* time) override;
    const char16_t* GetPublicKeyText(char16_t separator) override;
    uint32_t GetPublicKey(BYTE* buffer, uint32_t length) override;
    uint32_t GetPublicKeyLength() override;
    const char16_t* GetKeyAlgorithmName() override;
    const char16_t* GetKeyAlgorithmOID() override;
    uint32_t GetKeyAlgorithmParams(BYTE* buffer, uint32_t length) override;
    uint16_t GetKeyUsage() override;
    const char16_t* GetExtensionText() override;
    const char16_t* GetKeyContainerName() override;
    uint32_t GetKeySpec() override;
    const char16_t* GetKeyProviderName() override;
    uint32_t ExportPrivateKey(RSAPrivateKeyParts* parts) override;
    const char16_t* GetCRLDistPointURL() override;
    const char16_t* GetCRLDistPointName() override;
    // 0x30 joins key encipherment (0x20) and data encipherment (0x10), and either bit is enough.
    // Key agreement (0x08) does not count. A usage of 0xA0 makes both this and IsSignatureCert
    // true, and a usage of 0 makes both false.
    bool IsEncryptionCert() override { return (GetKeyUsage() & 0x30) != 0; }
    // 0xC0 joins digital signature (0x80) and non-repudiation (0x40). The certificate and CRL
    // signing bits, 0x04 and 0x02, do not count, so a CA certificate with usage 0x06 gives false.
    bool IsSignatureCert() override { return (GetKeyUsage() & 0xC0) != 0; }
    bool IsSelfSigned() override { return VerifyIssuerSignature(m_pCertContext) != 0; }
    uint32_t VerifyTime() override;
    BOOL IsRevokedInCRL(PCCRL_CONTEXT crl, SYSTEMTIME* revocationTime) override;
    uint32_t LoadCRLFile(const char16_t* path, uint32_t* revoked, SYSTEMTIME* revocationTime) override;
    BOOL Compare(PCCERT_CONTEXT other, uint32_t subjectOnly) override;
    uint32_t VerifyIssuerSignature(PCCERT_CONTEXT issuer) override;
    uint32_t VerifyChain() override;
    uint32_t SaveToFile(const char16_t* path) override;
    // PKCS#7 enveloped data to this certificate (RC4), opened with its key; signed data (SHA-1)
    // made with its key and verified as made by it. DER in and out, two-call output convention.
    uint32_t Encrypt(const BYTE* data, uint32_t length, BYTE* out, uint32_t* outLength) override;
    uint32_t Decrypt(const BYTE* data, uint32_t length, BYTE* out, uint32_t* outLength) override;
    uint32_t Sign(const BYTE* data, uint32_t length, BYTE* out, uint32_t* outLength, uint32_t detached,
                  uint32_t includeCertificate) override;
    uint32_t Verify(const BYTE* data, uint32_t length, BYTE* content, uint32_t* contentLength) override;
    // Hands out the held pointer without adding a reference. A caller that needs the context
    // beyond this object's hold on it has to duplicate it with CertDuplicateCertificateContext.
    PCCERT_CONTEXT GetContext() override { return m_pCertContext; }
    const char16_t* GetBase64() override;

private:
    // Indexes into m_texts, starting at 0. kTextCount must stay last because it sizes the array:
    // kBase64 is 20, so there are 21 strings. A new kind goes before it.
    enum Text {
        kEncoded, kThumbprint, kSerial, kSigAlgName, kSigAlgOid, kIssuerDN, kIssuerName, kSubjectDN, kSubjectName,
        kSubjectEmail, kNotBefore, kNotAfter, kPublicKey, kKeyAlgName, kKeyAlgOid, kExtension, kCrlUrl, kCrlName,
        kContainer, kProvider, kBase64, kTextCount
    };
    void Hold(PCCERT_CONTEXT context, HCERTSTORE store);
    const char16_t* NameText(Text which, const CERT_NAME_BLOB& name, uint32_t reverse, int line);
    const char16_t* NameString(Text which, DWORD type, DWORD flags, int line);
    // CERT_INFO keeps both validity limits as UTC FILETIMEs, so they need a zone conversion before
    // they can be shown as local time.
    bool LocalTime(const FILETIME& utc, SYSTEMTIME* time);
    const char16_t* TimeText(Text which, bool notBefore);
    // The three outputs are fields of one CRYPT_KEY_PROV_INFO property, so a single read yields a
    // container, provider and key spec that belong together.
    bool KeyProvInfo(std::u16string* container, std::u16string* provider, DWORD* keySpec);
    const char16_t* DistPoint(Text which, DWORD kind);

    PCCERT_CONTEXT m_pCertContext = nullptr;
    HCERTSTORE m_hCertStore = nullptr;
    // A PRIVATEKEYBLOB has 20 header bytes and then nine sixteenths of a byte for each key bit: a
    // 4096-bit key needs 20 + 2304 = 2324 bytes and fits, an 8192-bit key would need 4628 and does
    // not.
    BYTE m_PrivateKeyBlob[4096] = {};
    // A pointer taken from one of these strings goes stale when that string is assigned again or
    // the object is destroyed.
    std::u16string m_texts[kTextCount];
};

}  // namespace enrolhost
