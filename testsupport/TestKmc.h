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

class TestKmc {
public:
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
