// stdCertBasic: reads the fields, names, extensions and context properties of one certificate
// that the caller holds as a certificate context, and answers yes/no questions about it. The class
// holds no certificate: every member borrows the context it is given. It keeps the code of its
// last failure (no text), one scratch buffer for the byte and text results it builds, and the RDN
// type that switches the DN text to the compact form.
//
// Results are of three kinds: pointers into the certificate context (valid while the caller keeps
// it), pointers to the scratch buffer (valid until the next member that refills or frees it) and
// strings by value.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstdint>
#include <string>

class stdCertBasic {
public:
    stdCertBasic();
    stdCertBasic(const stdCertBasic& other);
    stdCertBasic& operator=(const stdCertBasic& other);
    virtual ~stdCertBasic();

    // ---- Fields ------------------------------------------------------------------------------
    unsigned long GetErrorCode();
    void FreeTemp();
    void FreeCert(const CERT_CONTEXT* cert);
    void FreeStore(void* store);

    char* GetCert(const CERT_CONTEXT* cert, unsigned long* length);
    unsigned long GetVersion(const CERT_CONTEXT* cert);
    // Serial-number bytes least significant first (borrowed); the text most significant first.
    char* GetCertSN(const CERT_CONTEXT* cert, unsigned long* length);
    std::string GetCertSN(const CERT_CONTEXT* cert);
    CRYPT_ALGORITHM_IDENTIFIER* GetCertSignAlgo(const CERT_CONTEXT* cert);
    std::string GetCertSignAlgoStr(const CERT_CONTEXT* cert);
    char* GetCertSubject(const CERT_CONTEXT* cert, unsigned long* length);
    // "CN=a, OU=b, O=c, L=d, S=e, C=f"; with RDN type 1 "CN=a,OU=b,O=c,L=d,ST=e,C=f".
    std::string GetCertSubject(const CERT_CONTEXT* cert);
    // Digest of the DER subject name (SHA-1 when the OID is null or empty), hex or Base64 text.
    std::string GetCertSubjectHash(const CERT_CONTEXT* cert, char* algorithmOid, unsigned long hex);
    char* GetCertIssuer(const CERT_CONTEXT* cert, unsigned long* length);
    std::string GetCertIssuer(const CERT_CONTEXT* cert);
    long GetCertBeginValidityTime(const CERT_CONTEXT* cert, FILETIME& time);
    // Local time, "%04d-%02d-%02d %02d:%02d:%02d".
    std::string GetCertBeginValidityTime(const CERT_CONTEXT* cert);
    long GetCertEndValidityTime(const CERT_CONTEXT* cert, FILETIME& time);
    std::string GetCertEndValidityTime(const CERT_CONTEXT* cert);
    // Unit 0 days, 1 hours, else minutes; the low 32 bits of a signed count.
    unsigned long GetCertTimeCount(const CERT_CONTEXT* cert, long unit);
    unsigned long GetCertTimeDiffer(const CERT_CONTEXT* cert, long unit);
    unsigned long GetCertKeyUsageInt(const CERT_CONTEXT* cert);
    std::string GetCertKeyUsageStr(const CERT_CONTEXT* cert);
    char* GetCertPublicKey(const CERT_CONTEXT* cert, unsigned long* length, unsigned long* unusedBits);
    std::string GetCertPublicKey(const CERT_CONTEXT* cert);
    CRYPT_ALGORITHM_IDENTIFIER* GetCertPublicKeyAlgo(const CERT_CONTEXT* cert);
    std::string GetCertPublicKeyAlgoStr(const CERT_CONTEXT* cert);
    int CompareCertName(const CERT_CONTEXT* cert);
    int IsHaveDoubleCert(const CERT_CONTEXT* cert, void* store);
    int IsInStore(const CERT_CONTEXT* cert, char* storeName);
    int VerifyKeyUsage(const CERT_CONTEXT* cert, unsigned long kind);
    int VerifyCertTimeValidity(const CERT_CONTEXT* cert, long* result, FILETIME* time);
    int VerifyCertSign(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer);

    // ---- Name attributes and DN items ----------------------------------------------------------
    // Text of the first subject (issuer) attribute with the OID; *length gets the encoded value
    // length + 1. 0 also when there is no such attribute (buffer and length untouched).
    long GetValueInCertDN(const CERT_CONTEXT* cert, char* value, unsigned long* length, char* oid);
    long GetValueInCertIssuer(const CERT_CONTEXT* cert, char* value, unsigned long* length, char* oid);
    // The same into a buffer of valueSize bytes; a longer text is cut at valueSize - 1.
    long GetValueInCertDN(const CERT_CONTEXT* cert, char* value, std::size_t valueSize, unsigned long* length,
                          const char* oid);
    long GetValueInCertIssuer(const CERT_CONTEXT* cert, char* value, std::size_t valueSize, unsigned long* length,
                              const char* oid);
    std::string GetCertSubject_CN(const CERT_CONTEXT* cert);
    std::string GetCertSubject_OU(const CERT_CONTEXT* cert);
    std::string GetCertSubject_O(const CERT_CONTEXT* cert);
    std::string GetCertSubject_L(const CERT_CONTEXT* cert);
    std::string GetCertSubject_S(const CERT_CONTEXT* cert);
    std::string GetCertSubject_C(const CERT_CONTEXT* cert);
    std::string GetCertSubject_E(const CERT_CONTEXT* cert);
    std::string GetCertIssuer_CN(const CERT_CONTEXT* cert);
    std::string GetCertIssuer_OU(const CERT_CONTEXT* cert);
    std::string GetCertIssuer_O(const CERT_CONTEXT* cert);
    std::string GetCertIssuer_L(const CERT_CONTEXT* cert);
    std::string GetCertIssuer_S(const CERT_CONTEXT* cert);
    std::string GetCertIssuer_C(const CERT_CONTEXT* cert);
    std::string GetCertIssuer_E(const CERT_CONTEXT* cert);
    // Units whose value begins with "@" (OUa) or "!" (OUi), without that character.
    std::string GetCertSubject_OUa(const CERT_CONTEXT* cert);
    std::string GetCertSubject_OUi(const CERT_CONTEXT* cert);
    std::string GetCertIssuer_OUa(const CERT_CONTEXT* cert);
    std::string GetCertIssuer_OUi(const CERT_CONTEXT* cert);
    // Value of the item that begins with the name (upper-cased; the DN text is compared as it
    // is): 0, or -1 when no item of the text begins with it. The caller's texts stay unchanged.
    long GetDNValue(char* dnText, char* itemName, char* value);
    long GetDNValue(const char* dnText, const char* itemName, char* value, std::size_t valueSize);
    // Names of the items with a blank value, appended to the buffer's text with " | "; -1 when
    // the last item examined was blank, else 0.
    long GetDNBlankItemName(char* dnText, char* names);
    long GetDNBlankItemName(const char* dnText, char* names, std::size_t namesSize);
    // Kind 1 serial number, 2 subject CN, 3 subject DN, 4 Base64 SHA-1 of the subject, 5 issuer
    // DN, compared without regard to ASCII letter case.
    int VerifyCertInfo(const CERT_CONTEXT* cert, char* value, unsigned long kind);
    static std::string StrToLower(std::string text);

    // ---- Extensions and context properties -----------------------------------------------------
    // Copy of an extension's value in the scratch buffer; strip set: its content without the DER
    // header.
    char* GetCertExtension(unsigned long* length, const CERT_CONTEXT* cert, const char* oid, int strip);
    int GetCertExtension(const CERT_CONTEXT* cert, const char* oid, unsigned long* length, unsigned char** value,
                         int* critical);
    // OID text and value text (the content of a DER string value) of the extension at an index.
    long GetCertExtensionInfoWithIndex(const CERT_CONTEXT* cert, unsigned long index, char* oid, int* oidLength,
                                       char* value, int* valueLength);
    long GetCertExtensionInfoWithIndex(const CERT_CONTEXT* cert, unsigned long index, char* oid,
                                       std::size_t oidSize, int* oidLength, char* value, std::size_t valueSize,
                                       int* valueLength);
    char* GetCertIssuerUID(const CERT_CONTEXT* cert, unsigned long* length);
    std::string GetCertIssuerUID(const CERT_CONTEXT* cert);
    char* GetCertSubjectUID(const CERT_CONTEXT* cert, unsigned long* length);
    std::string GetCertSubjectUID(const CERT_CONTEXT* cert);
    CERT_BASIC_CONSTRAINTS2_INFO* GetCertBasicConstraints2(const CERT_CONTEXT* cert);
    CERT_BASIC_CONSTRAINTS_INFO* GetCertBasicConstraints(const CERT_CONTEXT* cert);
    int GetSubjectType(const CERT_CONTEXT* cert, int* caFlag);
    char* GetCertProperty(const CERT_CONTEXT* cert, unsigned long* length, unsigned long property);
    int GetCertProperty(const CERT_CONTEXT* cert, std::string& text, unsigned long property);
    long BytesToCString(unsigned char* bytes, unsigned long length, int reverse, std::string& text);
    long SetCertExtendProp(const CERT_CONTEXT* cert, unsigned long property, void* data);
    unsigned char* GetCertExtendProp(unsigned long* length, const CERT_CONTEXT* cert, unsigned long property);
    long SetCertFriendName(const CERT_CONTEXT* cert, char* name);
    std::string GetCertFriendName(const CERT_CONTEXT* cert);
    int GetCertProviderProperty(const CERT_CONTEXT* cert, std::string& providerName, std::string& containerName,
                                unsigned long* keySpec, unsigned long* providerType);
    char* GetCertProviderParam(const CERT_CONTEXT* cert, unsigned long* value, unsigned long parameter);
    std::string GetCertProviderParam2(const CERT_CONTEXT* cert, unsigned long parameter);
    long CompareCertProviderName(const CERT_CONTEXT* cert, char* name);
    long SetCertProviderInfo(const CERT_CONTEXT* cert, char* providerName, char* containerName,
                             unsigned long keySpec);
    int IsHavePrivateKey(const CERT_CONTEXT* cert);

protected:
    // Records a code and returns it.
    std::uint32_t SetCode(std::uint32_t code);
    // Records the calling thread's last error (right after a failed platform call) and returns it.
    std::uint32_t SetLastErrorCode();
    // Replaces the scratch buffer by a zero-filled one of size bytes; null on failure (-6021).
    unsigned char* NewTemp(std::size_t size);
    // Copies count bytes into a new scratch buffer of size + 1 bytes; the count is the scratch
    // length and goes to *length.
    char* TempCopy(const unsigned char* bytes, std::size_t count, std::size_t size, unsigned long* length);
    // Stores a string result and returns a copy.
    std::string Result(std::string text);
    // DN text of a name blob in the system form, or the compact one for RDN type 1.
    std::string NameText(const CERT_CONTEXT* cert, bool issuer);
    long ValueInName(const CERT_CONTEXT* cert, bool issuer, char* value, std::size_t valueSize,
                     unsigned long* length, const char* oid);
    std::string NameAttribute(const CERT_CONTEXT* cert, bool issuer, const char* oid, bool unit);
    std::string SpecialUnit(const CERT_CONTEXT* cert, bool issuer, const char* itemName);
    std::string ValidityText(const CERT_CONTEXT* cert, bool end);
    unsigned long Duration(const CERT_CONTEXT* cert, long unit, bool fromNow);
    char* KeyIdentifier(const CERT_CONTEXT* cert, unsigned long* length, bool issuer);
    void* DecodeExtension(const CERT_CONTEXT* cert, const char* oid, bool keepLength);

    std::uint32_t m_nErrorCode;
    unsigned char* m_pTemp;
    std::uint32_t m_dwTempLen;
    std::uint32_t m_dwRDNType;
    std::string m_strResult;
};
