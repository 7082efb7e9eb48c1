// A stand-in for the key management centre and the CA of an enrollment, made with OpenSSL: new
// RSA key pairs as PKCS#8, the centre's envelopes around them (the session-key form: the data
// under RC4, 3DES or DES in CBC with a zero IV, the session key encrypted with PKCS#1 v1.5 to the
// user's temporary public key, most significant byte first; the password form: the data under
// RC4 keyed with the MD5 digest of a password, the password encrypted to the temporary key), and
// certificate messages (P7B) with certificates in the order given. Texts are Base64 on one line.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vort::test {

struct KmcEnvelope {
    std::u16string encryptedSessionKey;
    std::u16string sessionKeyType;       // "RC4", "3DES", "DES"
    std::u16string encryptedPrivateKey;
    size_t cipherLength = 0;             // bytes under the Base64 of encryptedPrivateKey
};

struct KmcPasswordEnvelope {
    std::u16string encryptedPassword;
    std::u16string encryptedPrivateKey;
    std::vector<uint8_t> rc4Key;  // MD5 of the password, as `openssl dgst -md5` gives it
};

// The centre's SM2 encryption key pair for a user of an SM2 key, in the forms it is sent: a new
// SM2 key pair whose private key (32 zero bytes, then d) is encrypted under a new SM4 key in ECB,
// that SM4 key SM2-encrypted by OpenSSL to the public key of the user's signing certificate
// (GM/T 0009 DER SM2Cipher: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING
// cipher }).
struct KmcSm2Options {
    std::string contentAlgorithm = "1.2.156.10197.1.104.1";        // of the enveloped data
    std::vector<uint8_t> contentIv;                                 // its IV parameter, when given
    std::string keyEncryptionAlgorithm = "1.2.156.10197.1.301.3";  // of the recipient
    std::vector<uint8_t> serial;                                    // recipient serial; empty: the certificate's
    std::string fixedAlgorithm = "1.2.156.10197.1.104.1";          // of the fixed form (8 content bytes)
    std::vector<uint8_t> contentTail;  // bytes after the encrypted private key in the envelope's content
};

struct KmcSm2KeyPair {
    std::shared_ptr<EVP_PKEY> key;             // the encryption key pair the centre made
    std::vector<uint8_t> privateKey;           // d, 32 bytes
    std::vector<uint8_t> publicPoint;          // 04 | X | Y
    std::vector<uint8_t> sessionKeyCipher;     // the SM4 key for the signing key, DER SM2Cipher
    std::vector<uint8_t> encryptedPrivateKey;  // 64 bytes under the SM4 key
    // GM/T 0010 ContentInfo { 1.2.156.10197.6.1.4.2.3, [0] EnvelopedData }, EnvelopedData being
    // SEQUENCE { INTEGER 0, SET { RecipientInfo }, SET { SEQUENCE { SM3 } }, SEQUENCE { data,
    // SEQUENCE { content algorithm [, IV] }, [0] encrypted private key } }.
    std::vector<uint8_t> contentInfo;
    std::vector<uint8_t> envelopedData;        // the bare body
    // GM/T 0009 SM2EnvelopedKey at its fixed positions: SEQUENCE (4-byte header) { SEQUENCE {
    // OBJECT IDENTIFIER (8 bytes) }, SM2Cipher with a long-form length, BIT STRING 00 04 X Y,
    // BIT STRING 00 encrypted private key }: x's length at byte 20.
    std::vector<uint8_t> fixed;
    std::vector<uint8_t> keyPair;              // X | Y | encrypted private key, beside sessionKeyCipher
    // The clear layout: SEQUENCE { INTEGER 1, OCTET STRING d, BIT STRING 00 X Y } (106 bytes; d at
    // bytes 7..38, X at 42..73, Y at 74..105).
    std::vector<uint8_t> clearLayout;
};

class TestKmc {
public:
    // An SM2 encryption key pair for the holder of the signing certificate (DER).
    static KmcSm2KeyPair Sm2EnvelopedKey(const std::vector<uint8_t>& signCertificate, const KmcSm2Options& options = {});
    // OpenSSL's SM2 encryption (DER SM2Cipher) to the public point 04 | X | Y.
    static std::vector<uint8_t> Sm2Encrypt(const std::vector<uint8_t>& publicPoint, const std::vector<uint8_t>& data);
    static std::vector<uint8_t> Sm4Ecb(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data, bool encrypt);
    // A DER element (definite length, shortest form).
    static std::vector<uint8_t> Der(uint8_t tag, const std::vector<uint8_t>& content);
    static std::vector<uint8_t> OidDer(const std::string& dotted);

    static std::shared_ptr<EVP_PKEY> NewKey(int bits, unsigned exponent = 65537);
    static std::vector<uint8_t> Pkcs8(EVP_PKEY* key);

    // plaintext under a new session key of the type, the key wrapped to tempPublicKey (DER
    // RSAPublicKey).
    static KmcEnvelope Seal(const std::vector<uint8_t>& tempPublicKey, const std::string& type,
                            const std::vector<uint8_t>& plaintext);
    // littleEndian: the encrypted password with its bytes reversed, as some centres send it.
    static KmcPasswordEnvelope SealWithPassword(const std::vector<uint8_t>& tempPublicKey, const std::string& password,
                                                const std::vector<uint8_t>& plaintext, bool littleEndian);

    // PKCS#1 v1.5 encryption to the key's public half, most significant byte first.
    static std::vector<uint8_t> RsaEncrypt(EVP_PKEY* key, const std::vector<uint8_t>& data);
    // PKCS#1 v1.5 decryption with an OpenSSL key.
    static std::vector<uint8_t> RsaDecrypt(EVP_PKEY* key, const std::vector<uint8_t>& cipher);

    // A degenerate PKCS#7 signed-data message holding these certificates in this order.
    static std::u16string P7B(const std::vector<std::vector<uint8_t>>& certificates);

    static std::u16string Base64(const std::vector<uint8_t>& bytes);
    static std::vector<uint8_t> FromBase64(const std::u16string& text);
};

}  // namespace vort::test
