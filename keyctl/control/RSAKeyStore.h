// RSAKeyStore: the key store behind a KeyStore object whose certificate is RSA. It keeps the
// page's certificate text and, for every operation, finds the certificate of the user's "MY"
// store with the same issuer and serial number, whose key the vendor's CSP holds; it signs
// (PKCS#7 with MD5, raw SHA-1, a ready hash), decrypts, encrypts for a certificate, verifies
// PKCS#7 messages and hands the signature PIN to the CSP. No handle is kept between operations.
//
// Texts are in the system code page (GBK), as the KeyStore object hands them over. Raw
// signatures come back big-endian (PKCS#1 as OpenSSL writes it); encryption results and the
// ciphertext that DecryptASym takes stay in CryptoAPI's byte order (least significant byte
// first), as the stored encrypted-file containers hold them.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace keyctl {

// Statuses of the RSA key store and of the KeyStore methods' RSA side.
inline constexpr long kRsaNoCertificate = -1;       // the text does not parse, or no "MY" certificate matches
inline constexpr long kRsaStoreNotOpened = 768;     // "MY" cannot be opened
inline constexpr long kRsaPinWrong = 8201;          // signing failed without an error code
inline constexpr long kRsaKeyRemoved = 8208;        // signing failed with an error code
inline constexpr long kDecryptEmptyInput = 101;
inline constexpr long kDecryptNoCertificate = 102;  // no "MY" certificate matches
inline constexpr long kDecryptNothing = 103;        // the decryption gave nothing
inline constexpr long kDecryptNotEncryptionCert = 104;
inline constexpr long kEncryptNothing = 0x40000012;
inline constexpr long kPinNotTaken = 0x40000017;
inline constexpr long kExtEncInputShort = 0x2000000e;

class RSAKeyStore {
public:
    RSAKeyStore();

    // Keeps the certificate (Base64 of its DER); 0.
    long Init(const std::string& certBase64);
    // PKCS#7 signed message (MD5, content and signer certificate included) of the text up to
    // its first zero byte: 0, -1, 768, 8201, 8208.
    long SignData(const std::string& text);
    // As SignData, over the bytes the Base64 text decodes to.
    long SignDataBase64(const std::string& base64);
    // Raw SHA-1 signature of the decoded bytes: 0, -1, 768, 8201, 8208.
    long SignDataEx(const std::string& base64);
    // Raw SHA-1 signature of the bytes.
    long SignDataOpt(const unsigned char* data, size_t length);
    // Raw signature of a ready hash (Base64) under the algorithm OID text: 0, -1 (the
    // certificate text does not parse), 768, 8201, 8208 (also when no "MY" certificate matches).
    long SignHash(const std::string& hashBase64, const std::string& algOid);
    // Base64 of the last signature or signed message; empty after a failed signing.
    const std::string& GetSignData() const { return signature_; }
    // A seal signature's Base64 in place of the signature text (KeyStore.SealSign).
    void SetSignData(std::string text) { signature_ = std::move(text); }

    // The certificate is in "MY", not self-signed, with the digital-signature key usage.
    bool KeyExist() const;

    // Decrypts (PKCS#1 v1.5, CryptoAPI byte order) with the matching certificate's key:
    // 0, 101, 102, 103, 768, or -1 when the certificate text does not parse.
    long DecryptASym(const std::string& base64);
    const std::string& GetDecryptResult() const { return decryptResult_; }
    // Length of that Base64 text.
    int DecryptedLength() const { return decryptedLength_; }

    // Encrypts the first 32 bytes (fewer when fewer are given) for the certificate's public key;
    // the Base64 goes to the encryption result (empty when the encryption failed). 0.
    long PublicKeyEncrypt(const unsigned char* data, size_t length, PCCERT_CONTEXT cert);
    const std::string& GetEncryptResult() const { return encryptResult_; }

    // An attached PKCS#7 signed message (Base64) whose signature verifies: 0; otherwise 1. It
    // needs no store (KeyStore.VerifyDataMessage uses it for either key type).
    static long VerifyMessage(const std::string& base64);

    // Status and error text of the last signing.
    long Status() const { return status_; }
    const std::string& ErrorText() const { return errorText_; }
    const std::string& Certificate() const { return certificate_; }

    // ---- The RSA side of the KeyStore methods ----
    // SetWorkPin: the PIN handed to the named CSP (SetSignaturePin): 0, or 0x40000017 when it
    // was not taken.
    static long SetWorkPin(const std::string& cspName, const std::string& pin);
    // DecryptASym of a store whose certificate usage (2: encryption) is given: 104 for any
    // other usage, else DecryptASym.
    long DecryptForUsage(int certUsage, const std::string& base64);
    // ExtEncDataByPubkey: the value (DecodeExtEncValue) encrypted for the certificate text:
    // 0, 0x2000000e (short value), 0x40000012 (nothing produced); result in GetEncryptResult.
    long ExtEncDataByPubkey(const std::string& input, long inputLength, const std::string& certBase64);

private:
    // The common frame of the signing operations; `sign` makes the signature with the
    // matching certificate (null when none matches and `needMatch` is false). A failure is
    // logged under `what` when one is given.
    template <class SignFn>
    long Sign(const char* what, bool needMatch, bool reverse, SignFn&& sign);

    std::string certificate_;
    std::string signature_;
    int decryptedLength_ = 0;
    long status_ = 0;
    std::string errorText_;
    std::string decryptResult_;
    std::string encryptResult_;
};

// Hands the PIN to the CSP through a verification context (PP_SIGNATURE_PIN); the CSP keeps it
// for the signatures that follow in the process. 1 taken, 0 refused, -1 the CSP cannot be opened.
int SetSignaturePin(const char* cspName, const char* pin);

// Verifies a big-endian SHA-1 RSA signature (Base64) over the data (its characters; with option
// 2 the data is Base64 and its bytes are signed) with the certificate (Base64): 0 verified,
// 1 otherwise.
long VerifyRsaSignature(const std::string& data, const std::string& signatureBase64, const std::string& certBase64,
                        long option);

// A certificate context from Base64 of the DER (characters outside the alphabet skipped); null
// when the text decodes to nothing or not to a certificate. The caller frees it.
PCCERT_CONTEXT CertFromBase64(const std::string& text);

// The value ExtEncDataByPubkey encrypts: the first inputLength characters of input (no more than
// the text holds) decoded from Base64 must give at least 32 bytes, of which the first 32 are the
// value: 0 with `value` set, or 0x2000000e with `value` empty. Nothing beyond the text is read.
long DecodeExtEncValue(const std::string& input, long inputLength, std::vector<unsigned char>& value);

}  // namespace keyctl
