#include "testsupport/TestKmc.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/pkcs7.h>

#include <algorithm>
#include <stdexcept>

namespace vort::test {

namespace {

// RC4 and single DES live in OpenSSL's legacy provider; a library context of its own keeps them
// out of the process-wide one.
OSSL_LIB_CTX* LegacyContext() {
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (!OSSL_PROVIDER_load(c, "default") || !OSSL_PROVIDER_load(c, "legacy"))
            throw std::runtime_error("OpenSSL legacy provider not available");
        return c;
    }();
    return ctx;
}

std::vector<uint8_t> Encrypt(const char* cipherName, const std::vector<uint8_t>& key, const std::vector<uint8_t>& in) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(LegacyContext(), cipherName, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char iv[16] = {};
    std::vector<uint8_t> out(in.size() + 16);
    int n = 0, m = 0;
    bool ok = cipher && ctx && EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv, nullptr) &&
              EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) &&
              EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok) throw std::runtime_error(std::string("encryption failed: ") + cipherName);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

std::shared_ptr<EVP_PKEY> PublicFromDer(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    EVP_PKEY* k = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    if (k == nullptr) throw std::runtime_error("not a DER RSAPublicKey");
    return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace

std::shared_ptr<EVP_PKEY> TestKmc::NewKey(int bits, unsigned exponent) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) <= 0 || EVP_PKEY_generate(ctx, &key) <= 0)
        key = nullptr;
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    if (key == nullptr) throw std::runtime_error("RSA key generation failed");
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

std::vector<uint8_t> TestKmc::Pkcs8(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(key, &der);  // PKCS#1 RSAPrivateKey
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    OPENSSL_clear_free(der, static_cast<size_t>(n > 0 ? n : 0));
    der = nullptr;
    n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (n <= 0) throw std::runtime_error("PKCS#8 encoding failed");
    std::vector<uint8_t> out(der, der + n);
    OPENSSL_clear_free(der, static_cast<size_t>(n));
    return out;
}

std::vector<uint8_t> TestKmc::RsaEncrypt(EVP_PKEY* key, const std::vector<uint8_t>& data) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t n = 0;
    std::vector<uint8_t> out;
    if (ctx && EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_encrypt(ctx, nullptr, &n, data.data(), data.size()) > 0) {
        out.resize(n);
        if (EVP_PKEY_encrypt(ctx, out.data(), &n, data.data(), data.size()) > 0) out.resize(n);
        else out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    if (out.empty()) throw std::runtime_error("RSA encryption failed");
    return out;
}

std::vector<uint8_t> TestKmc::RsaDecrypt(EVP_PKEY* key, const std::vector<uint8_t>& cipher) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t n = 0;
    std::vector<uint8_t> out;
    if (ctx && EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_decrypt(ctx, nullptr, &n, cipher.data(), cipher.size()) > 0) {
        out.resize(n);
        if (EVP_PKEY_decrypt(ctx, out.data(), &n, cipher.data(), cipher.size()) > 0) out.resize(n);
        else out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

KmcEnvelope TestKmc::Seal(const std::vector<uint8_t>& tempPublicKey, const std::string& type,
                          const std::vector<uint8_t>& plaintext) {
    const char* cipher;
    size_t keyLength;
    if (type == "RC4") {
        cipher = "RC4", keyLength = 16;
    } else if (type == "3DES") {
        cipher = "DES-EDE3-CBC", keyLength = 24;
    } else if (type == "DES") {
        cipher = "DES-CBC", keyLength = 8;
    } else {
        throw std::runtime_error("unknown session key type " + type);
    }
    std::vector<uint8_t> sessionKey(keyLength);
    RAND_bytes(sessionKey.data(), static_cast<int>(keyLength));
    KmcEnvelope e;
    std::vector<uint8_t> body = Encrypt(cipher, sessionKey, plaintext);
    e.cipherLength = body.size();
    e.encryptedPrivateKey = Base64(body);
    e.encryptedSessionKey = Base64(RsaEncrypt(PublicFromDer(tempPublicKey).get(), sessionKey));
    e.sessionKeyType = Widen(type);
    OPENSSL_cleanse(sessionKey.data(), sessionKey.size());
    return e;
}

KmcPasswordEnvelope TestKmc::SealWithPassword(const std::vector<uint8_t>& tempPublicKey, const std::string& password,
                                              const std::vector<uint8_t>& plaintext, bool littleEndian) {
    KmcPasswordEnvelope e;
    e.rc4Key.resize(16);
    unsigned int n = 0;
    EVP_Digest(password.data(), password.size(), e.rc4Key.data(), &n, EVP_md5(), nullptr);
    e.encryptedPrivateKey = Base64(Encrypt("RC4", e.rc4Key, plaintext));
    std::vector<uint8_t> wrapped =
        RsaEncrypt(PublicFromDer(tempPublicKey).get(), std::vector<uint8_t>(password.begin(), password.end()));
    if (littleEndian) std::reverse(wrapped.begin(), wrapped.end());
    e.encryptedPassword = Base64(wrapped);
    return e;
}

std::u16string TestKmc::P7B(const std::vector<std::vector<uint8_t>>& certificates) {
    PKCS7* p7 = PKCS7_new();
    PKCS7_set_type(p7, NID_pkcs7_signed);
    PKCS7_content_new(p7, NID_pkcs7_data);
    for (const auto& der : certificates) {
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (x == nullptr) throw std::runtime_error("not a certificate");
        PKCS7_add_certificate(p7, x);
        X509_free(x);
    }
    unsigned char* out = nullptr;
    int n = i2d_PKCS7(p7, &out);
    PKCS7_free(p7);
    std::vector<uint8_t> bytes(out, out + n);
    OPENSSL_free(out);
    return Base64(bytes);
}

std::u16string TestKmc::Base64(const std::vector<uint8_t>& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    return Widen(text);
}

std::vector<uint8_t> TestKmc::FromBase64(const std::u16string& text) {
    std::string ascii(text.begin(), text.end());
    std::vector<uint8_t> out(ascii.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(ascii.data()), static_cast<int>(ascii.size()));
    if (n < 0) return {};
    size_t pad = 0;
    for (size_t i = ascii.size(); i > 0 && ascii[i - 1] == '='; --i) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

}  // namespace vort::test
