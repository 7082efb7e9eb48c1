/*
 * Makes enrollment test messages with OpenSSL and hands them back as plain byte vectors or UTF-16
 * text. The RSA methods start from a DER temporary public key, encrypt the payload under a fresh
 * session key or a password digest, wrap that secret with RSA and return both as Base64. The SM2
 * method builds one key pair and then lays the same encrypted private key out in several DER and
 * raw forms, using small TLV helpers. Apart from one cached library context the code keeps no
 * state, so the calls need no order. Failures that are checked mostly throw std::runtime_error;
 * the RSA and Base64 decoders return an empty vector instead.
 */
#include "testsupport/TestKmc.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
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
    // Built once, on first use, and kept for the life of the process. If the lambda throws, the
    // static stays uninitialised and the next call tries again.
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        // Once a provider is loaded explicitly, OpenSSL no longer falls back to the default one in
        // that context, so both are named: 3DES comes from "default", RC4 and single DES from
        // "legacy".
        if (!OSSL_PROVIDER_load(c, "default") || !OSSL_PROVIDER_load(c, "legacy"))
            throw std::runtime_error("OpenSSL legacy provider not available");
        return c;
    }();
    return ctx;
}

// The key must have the length the cipher expects, because EVP takes only a pointer to it. The
// extra 16 bytes leave room for padding: CBC adds 1 to 8 bytes, so 16 bytes under 3DES become 24,
// while RC4 keeps the length.
std::vector<uint8_t> Encrypt(const char* cipherName, const std::vector<uint8_t>& key, const std::vector<uint8_t>& in) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(LegacyContext(), cipherName, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char iv[16] = {};
    std::vector<uint8_t> out(in.size() + 16);
    int n = 0, m = 0;
    // The chain stops at the first failure, a null cipher or context included, so the final step
    // writes at offset n only after the update has set it. Both frees below accept null and run
    // before the throw.
    bool ok = cipher && ctx && EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv, nullptr) &&
              EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) &&
              EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok) throw std::runtime_error(std::string("encryption failed: ") + cipherName);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Takes the bare PKCS#1 RSAPublicKey (modulus and exponent), not a SubjectPublicKeyInfo. The
// decoder advances the pointer it is given, hence the local p.
std::shared_ptr<EVP_PKEY> PublicFromDer(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    EVP_PKEY* k = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    if (k == nullptr) throw std::runtime_error("not a DER RSAPublicKey");
    return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Widens char by char without any decoding, which is right only for ASCII such as Base64 and the
// type names.
std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::shared_ptr<EVP_PKEY> Sm2PublicKey(const Bytes& point) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    // The builder keeps only a reference to the point, which therefore has to stay alive until
    // OSSL_PARAM_BLD_to_param copies it.
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (key == nullptr) throw std::runtime_error("not an SM2 public point");
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Insists on 04 | X | Y, 1 + 32 + 32 = 65 bytes, because the callers cut X and Y out by fixed
// offsets.
Bytes PublicPoint(EVP_PKEY* key) {
    Bytes point(65);
    size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &n) != 1 ||
        n != 65 || point[0] != 0x04)
        throw std::runtime_error("no uncompressed SM2 point");
    return point;
}

// The elements of a DER SM2Cipher (x, y, hash and cipher as whole TLVs) and its content length.
std::vector<Bytes> CipherElements(const Bytes& der) {
    if (der.size() < 2 || der[0] != 0x30) throw std::runtime_error("not an SM2Cipher");
    // Skips the outer header: two bytes for a short length, otherwise two plus the number of
    // length bytes, so 30 81 xx gives 2 + 1 = 3.
    size_t at = der[1] < 0x80 ? 2 : 2 + (der[1] & 0x7F);
    std::vector<Bytes> elements;
    while (at < der.size()) {
        if (at + 2 > der.size() || der[at + 1] >= 0x80) throw std::runtime_error("unexpected SM2Cipher element");
        // Tag and length byte are counted in, so each element can be joined again without new
        // headers.
        const size_t n = 2 + der[at + 1];
        elements.emplace_back(der.begin() + static_cast<long>(at), der.begin() + static_cast<long>(at + n));
        at += n;
    }
    if (elements.size() != 4) throw std::runtime_error("SM2Cipher without four elements");
    return elements;
}

}  // namespace

// Content of 127 bytes gets the length 7F, 200 bytes get 81 C8 and 300 bytes get 82 01 2C. Content
// must not exceed 65535 bytes, the most that two length bytes can express.
std::vector<uint8_t> TestKmc::Der(uint8_t tag, const std::vector<uint8_t>& content) {
    Bytes out = {tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The flag 1 accepts dotted numbers only, no object names. The result is the whole element, tag 06
// and length included, ready to be placed in a SEQUENCE.
std::vector<uint8_t> TestKmc::OidDer(const std::string& dotted) {
    ASN1_OBJECT* obj = OBJ_txt2obj(dotted.c_str(), 1);
    if (obj == nullptr) throw std::runtime_error("bad object identifier " + dotted);
    unsigned char* der = nullptr;
    int n = i2d_ASN1_OBJECT(obj, &der);
    ASN1_OBJECT_free(obj);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

std::vector<uint8_t> TestKmc::Sm2Encrypt(const std::vector<uint8_t>& publicPoint, const std::vector<uint8_t>& data) {
    auto key = Sm2PublicKey(publicPoint);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    size_t n = 0;
    Bytes out;
    // The first call only asks for a size, which is an upper bound: the DER INTEGERs x and y vary
    // in length with their leading bits. The second call sets the real length, and the buffer is
    // cut to it.
    if (ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_encrypt(ctx, nullptr, &n, data.data(), data.size()) == 1) {
        out.resize(n);
        if (EVP_PKEY_encrypt(ctx, out.data(), &n, data.data(), data.size()) == 1) out.resize(n);
        else out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    if (out.empty()) throw std::runtime_error("SM2 encryption failed");
    return out;
}

// Padding is off, so the output is as long as the input, and data that is not a multiple of 16
// bytes fails in the final step and throws. The key length is checked here because EVP sees only a
// pointer.
std::vector<uint8_t> TestKmc::Sm4Ecb(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data, bool encrypt) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    bool ok = cipher && ctx && key.size() == 16 && EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, encrypt, nullptr) &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) &&
              EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok) throw std::runtime_error("SM4-ECB failed");
    out.resize(static_cast<size_t>(n + m));
    return out;
}

KmcSm2KeyPair TestKmc::Sm2EnvelopedKey(const std::vector<uint8_t>& signCertificate, const KmcSm2Options& options) {
    const unsigned char* p = signCertificate.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(signCertificate.size()));
    if (cert == nullptr) throw std::runtime_error("not a certificate");
    // Frees the certificate on every later exit, including the throws below.
    std::shared_ptr<X509> certGuard(cert, X509_free);
    const Bytes signPoint = PublicPoint(X509_get0_pubkey(cert));

    KmcSm2KeyPair k;
    // X must not read as a DER SEQUENCE: the raw key pair is told from the DER forms by its start.
    do {
        // A pair is drawn again when X starts with 30, about once in 256 tries; reset then frees
        // the rejected key.
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        if (key == nullptr) throw std::runtime_error("SM2 key generation failed");
        k.key.reset(key, EVP_PKEY_free);
        k.publicPoint = PublicPoint(key);
    } while (k.publicPoint[1] == 0x30);
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(k.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) throw std::runtime_error("no d");
    k.privateKey.resize(32);
    // The padded conversion keeps leading zero bytes, so d fills 32 bytes even when its value is
    // shorter; the layouts below depend on that.
    BN_bn2binpad(d, k.privateKey.data(), 32);
    BN_clear_free(d);

    Bytes sm4(16);
    RAND_bytes(sm4.data(), 16);
    // 32 zero bytes and the 32 of d make 64, four whole SM4 blocks, which is what the unpadded
    // cipher needs.
    Bytes padded(32, 0);
    padded.insert(padded.end(), k.privateKey.begin(), k.privateKey.end());
    k.encryptedPrivateKey = Sm4Ecb(sm4, padded, true);
    // The session key goes to the signing certificate's public key, not to the new pair. It is
    // wiped next, so a reader gets it only by decrypting sessionKeyCipher with the signing private
    // key.
    k.sessionKeyCipher = Sm2Encrypt(signPoint, sm4);
    OPENSSL_cleanse(sm4.data(), sm4.size());
    const Bytes x(k.publicPoint.begin() + 1, k.publicPoint.begin() + 33);
    const Bytes y(k.publicPoint.begin() + 33, k.publicPoint.end());

    // The recipient: issuer and serial of the signing certificate.
    unsigned char* der = nullptr;
    int n = i2d_X509_NAME(X509_get_issuer_name(cert), &der);
    Bytes issuer(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    Bytes serial = options.serial;
    if (serial.empty()) {
        der = nullptr;
        n = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &der);
        Bytes whole(der, der + (n > 0 ? n : 0));
        OPENSSL_free(der);
        // Drops the tag and length byte, since Der(0x02, serial) adds them again below. A serial
        // given in the options must likewise be the bare content bytes.
        serial.assign(whole.begin() + 2, whole.end());
    }
    // The issuer is already a complete DER Name and goes in as it is, whereas the serial still
    // needs its INTEGER header.
    const Bytes recipient = Der(0x30, Cat({Der(0x02, {0x00}), Der(0x30, Cat({issuer, Der(0x02, serial)})),
                                           Der(0x30, OidDer(options.keyEncryptionAlgorithm)),
                                           Der(0x04, k.sessionKeyCipher)}));
    Bytes algorithm = OidDer(options.contentAlgorithm);
    // The IV belongs inside the algorithm's SEQUENCE, after the identifier. Without one the
    // parameter is left out altogether, not written as NULL.
    if (!options.contentIv.empty()) algorithm = Cat({algorithm, Der(0x04, options.contentIv)});
    // Tag 80 is the primitive form of [0], holding the cipher bytes directly; the explicit wrapper
    // in contentInfo uses the constructed A0.
    const Bytes encryptedContent = Der(0x30, Cat({OidDer("1.2.156.10197.6.1.4.2.1"), Der(0x30, algorithm),
                                                  Der(0x80, Cat({k.encryptedPrivateKey, options.contentTail}))}));
    const Bytes digestAlgorithms = Der(0x31, Der(0x30, OidDer("1.2.156.10197.1.401")));
    k.envelopedData = Der(0x30, Cat({Der(0x02, {0x00}), Der(0x31, recipient), digestAlgorithms, encryptedContent}));
    k.contentInfo = Der(0x30, Cat({OidDer("1.2.156.10197.6.1.4.2.3"), Der(0xA0, k.envelopedData)}));

    // The fixed positions: the SM2Cipher's length in the long form puts x's length at byte 20.
    const std::vector<Bytes> c = CipherElements(k.sessionKeyCipher);
    const Bytes cipherContent = Cat({c[0], c[1], c[2], c[3]});
    // The content is about 120 bytes, for which Der would write a one-byte length. The header is
    // written by hand as 30 81 nn to make it three bytes long.
    Bytes sm2Cipher = {0x30, 0x81, static_cast<uint8_t>(cipherContent.size())};
    sm2Cipher.insert(sm2Cipher.end(), cipherContent.begin(), cipherContent.end());
    const Bytes fixedOid = OidDer(options.fixedAlgorithm);
    // Ten bytes are the tag, the length and 8 content bytes; any other size would shift everything
    // behind the identifier.
    if (fixedOid.size() != 10) throw std::runtime_error("the fixed form wants an identifier of 8 bytes");
    k.fixed = Der(0x30, Cat({Der(0x30, fixedOid), sm2Cipher, Der(0x03, Cat({{0x00}, k.publicPoint})),
                             Der(0x03, Cat({{0x00}, k.encryptedPrivateKey}))}));
    // Checks the offsets: 4 bytes of outer header, 12 of algorithm SEQUENCE and 3 of SM2Cipher
    // header put x's tag at 19 and its length at 20. The outer content is about 270 bytes, hence
    // the 82 length form.
    if (k.fixed[1] != 0x82 || k.fixed[20] != c[0][1]) throw std::runtime_error("fixed form out of place");

    k.keyPair = Cat({x, y, k.encryptedPrivateKey});
    k.clearLayout = Der(0x30, Cat({Der(0x02, {0x01}), Der(0x04, k.privateKey), Der(0x03, Cat({{0x00}, x, y}))}));
    // 3 bytes for the version, 34 for d and 67 for the BIT STRING make 104, plus a 2-byte header.
    // This BIT STRING has no 04 before X, unlike the one in the fixed form.
    if (k.clearLayout.size() != 106) throw std::runtime_error("clear layout out of place");
    return k;
}

std::shared_ptr<EVP_PKEY> TestKmc::NewKey(int bits, unsigned exponent) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    // The setter copies the exponent, so e is freed here whatever the outcome.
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
    // i2d allocates a buffer only when the pointer is null; otherwise it would write through the
    // one just freed.
    der = nullptr;
    n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (n <= 0) throw std::runtime_error("PKCS#8 encoding failed");
    std::vector<uint8_t> out(der, der + n);
    // The buffer holds an unencrypted private key, so it is wiped as it is freed.
    OPENSSL_clear_free(der, static_cast<size_t>(n));
    return out;
}

// PKCS#1 v1.5 padding takes at least 11 bytes, so a 1024-bit key accepts up to 128 - 11 = 117
// bytes and longer data throws. The result is as long as the modulus.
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

// Unlike RsaEncrypt this does not throw: an empty result means a failure or an empty plaintext.
// The first call gives the buffer size, the second the plaintext's real length.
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

// The type fixes both the cipher and the length of the random key, and an unknown one throws
// before anything is encrypted. cipherLength is taken before Base64: 100 bytes of plaintext give
// 104 under 3DES or DES and 100 under RC4.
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
    // The temporary shared_ptr lives until the end of the full expression, so the raw pointer
    // stays valid throughout RsaEncrypt.
    e.encryptedSessionKey = Base64(RsaEncrypt(PublicFromDer(tempPublicKey).get(), sessionKey));
    e.sessionKeyType = Widen(type);
    OPENSSL_cleanse(sessionKey.data(), sessionKey.size());
    return e;
}

// No random session key is involved: the 16-byte MD5 digest is the RC4 key, and the password
// itself, without a terminator, is what RSA wraps. It must therefore fit the RSA padding limit.
KmcPasswordEnvelope TestKmc::SealWithPassword(const std::vector<uint8_t>& tempPublicKey, const std::string& password,
                                              const std::vector<uint8_t>& plaintext, bool littleEndian) {
    KmcPasswordEnvelope e;
    e.rc4Key.resize(16);
    unsigned int n = 0;
    EVP_Digest(password.data(), password.size(), e.rc4Key.data(), &n, EVP_md5(), nullptr);
    e.encryptedPrivateKey = Base64(Encrypt("RC4", e.rc4Key, plaintext));
    std::vector<uint8_t> wrapped =
        RsaEncrypt(PublicFromDer(tempPublicKey).get(), std::vector<uint8_t>(password.begin(), password.end()));
    // The reversal has to act on the raw RSA block, before Base64.
    if (littleEndian) std::reverse(wrapped.begin(), wrapped.end());
    e.encryptedPassword = Base64(wrapped);
    return e;
}

std::u16string TestKmc::P7B(const std::vector<std::vector<uint8_t>>& certificates) {
    PKCS7* p7 = PKCS7_new();
    // The type must be set first, as both the inner content and the certificates are stored in the
    // signed-data structure it creates. No signer is ever added.
    PKCS7_set_type(p7, NID_pkcs7_signed);
    PKCS7_content_new(p7, NID_pkcs7_data);
    for (const auto& der : certificates) {
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (x == nullptr) throw std::runtime_error("not a certificate");
        // The message takes its own reference to the certificate, so the local one is released
        // right after.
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
    // EVP_EncodeBlock also writes a terminating zero, hence the extra byte: 5 input bytes need 8
    // characters plus 1. The returned count leaves it out, and the resize drops it.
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
    // EVP_DecodeBlock counts three bytes for every four characters and turns padding into zero
    // bytes, so the trailing '=' signs are subtracted: "QUI=" decodes to 3 bytes, of which 2 are
    // kept.
    size_t pad = 0;
    for (size_t i = ascii.size(); i > 0 && ascii[i - 1] == '='; --i) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

}  // namespace vort::test
