// Test helpers of the certificate classes: buffers over byte vectors, an RSA key and signatures
// made by OpenSSL, the openssl program, and a fuzz driver for decoders.
#pragma once

#include "DerBuild.h"
#include "sealcodec/QOR_Types.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#include <string>
#include <vector>

namespace x509test {

using sealtest::Bytes;
using sealtest::Hex;

// A buffer_struct that views a byte vector (the classes copy what they are given).
inline buffer_struct View(Bytes& b)
{
    return buffer_struct{static_cast<int32_t>(b.size()), b.empty() ? nullptr : b.data()};
}
inline Bytes Of(const buffer_struct* b)
{
    return (b && b->data && b->len > 0) ? Bytes(b->data, b->data + b->len) : Bytes();
}

// Runs the two-call Encode protocol and checks that both calls agree.
template <typename T>
Bytes Encoded(T& object, long* result = nullptr)
{
    long n = object.Encode(nullptr);
    if (result) *result = n;
    if (n <= 0) return {};
    Bytes out(static_cast<size_t>(n) + 8, 0xEE);
    EXPECT_EQ(object.Encode(out.data()), n);
    for (size_t i = static_cast<size_t>(n); i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "wrote past the length";
    out.resize(static_cast<size_t>(n));
    return out;
}

// The same for an encoder that takes further arguments.
inline Bytes EncodedBy(const std::function<long(unsigned char*)>& encode, long* result = nullptr)
{
    long n = encode(nullptr);
    if (result) *result = n;
    if (n <= 0) return {};
    Bytes out(static_cast<size_t>(n));
    EXPECT_EQ(encode(out.data()), n);
    return out;
}

template <typename T>
long DecodeBytes(T& object, Bytes b)
{
    return object.Decode(static_cast<long>(b.size()), b.data());
}

inline Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The element with `from` replaced by `to` wherever it stands inside, and the lengths of the
// constructed elements around it made right again (definite lengths, low tag numbers).
inline Bytes Replaced(const Bytes& der, const Bytes& from, const Bytes& to)
{
    if (der == from) return to;
    if (der.size() < 2 || (der[0] & 0x20) == 0) return der;
    size_t at = 1, len = der[at++];
    if (len & 0x80) {
        size_t n = len & 0x7F;
        len = 0;
        while (n-- > 0 && at < der.size()) len = len << 8 | der[at++];
    }
    if (at + len != der.size()) return der;
    Bytes content;
    while (at < der.size()) {
        if (at + 2 > der.size()) return der;
        size_t start = at++, size = der[at++];
        if (size & 0x80) {
            size_t n = size & 0x7F;
            size = 0;
            while (n-- > 0 && at < der.size()) size = size << 8 | der[at++];
        }
        if (at + size > der.size()) return der;
        Bytes part = Replaced(Bytes(der.begin() + static_cast<long>(start), der.begin() + static_cast<long>(at + size)),
                              from, to);
        content.insert(content.end(), part.begin(), part.end());
        at += size;
    }
    return sealtest::Tlv(der[0], content);
}

// The AlgorithmIdentifier of an RSA key as the classes write it, and the same with other
// parameters (none when params is empty).
inline Bytes RsaKeyAlgorithm(const Bytes& params = {0x05, 0x00})
{
    const Bytes rsaEncryption{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    return sealtest::Seq({rsaEncryption, params});
}

// A to-be-signed body (certificate or request) with its RSA key's parameters replaced, decoded
// and encoded again by Info: what was read comes back byte for byte; the end-of-contents octets
// 00 00 are no value and are refused with the DER error by every Encode (the sanitizers watch
// that nothing is left behind).
template <typename Info>
void KeyParametersComeBackAsRead(const Bytes& body)
{
    ASSERT_NE(Replaced(body, RsaKeyAlgorithm(), RsaKeyAlgorithm({})), body) << "no RSA key identifier in the body";
    struct Case {
        const char* label;
        Bytes params;
        long encoded;  // 0: the same bytes
    };
    const Case cases[] = {
        {"absent", {}, 0},
        {"NULL", {0x05, 0x00}, 0},
        {"OCTET STRING", {0x04, 0x02, 0x01, 0x02}, 0},
        {"length in the long form", {0x04, 0x81, 0x01, 0xAA}, 0},
        {"SEQUENCE", {0x30, 0x03, 0x02, 0x01, 0x05}, 0},
        {"context-specific", {0xA0, 0x03, 0x02, 0x01, 0x05}, 0},
        {"end-of-contents", {0x00, 0x00}, QOR_ERR_DER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes in = Replaced(body, RsaKeyAlgorithm(), RsaKeyAlgorithm(c.params));
        Info info;
        ASSERT_EQ(DecodeBytes(info, in), 0);
        long rc = 0;
        Bytes out = Encoded(info, &rc);
        if (c.encoded == 0) {
            EXPECT_EQ(Hex(out), Hex(in));
        } else {
            EXPECT_EQ(rc, c.encoded);
            EXPECT_EQ(info.Encode(nullptr), c.encoded) << "refused again";
        }
        Info copy(info);
        EXPECT_EQ(Hex(Encoded(copy)), Hex(out)) << "a copy carries the parameters";
    }
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One RSA key for the whole test program (generation is slow under the sanitizers).
inline EVP_PKEY* RsaKey()
{
    static Pkey key(EVP_RSA_gen(2048));
    return key.get();
}

// The RSAPublicKey DER, the content of a certificate's subjectPublicKey.
inline Bytes RsaPublicKeyBytes(EVP_PKEY* key)
{
    X509_PUBKEY* pub = nullptr;
    X509_PUBKEY_set(&pub, key);
    const unsigned char* p = nullptr;
    int n = 0;
    X509_PUBKEY_get0_param(nullptr, &p, &n, nullptr, pub);
    Bytes out(p, p + n);
    X509_PUBKEY_free(pub);
    return out;
}

// PKCS#1 v1.5 signature of data with the digest.
inline Bytes Sign(EVP_PKEY* key, const Bytes& data, const char* digest = "SHA1")
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t n = 0;
    Bytes sig;
    if (EVP_DigestSignInit_ex(md, nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
        EVP_DigestSign(md, nullptr, &n, data.data(), data.size()) == 1) {
        sig.resize(n);
        if (EVP_DigestSign(md, sig.data(), &n, data.data(), data.size()) != 1) sig.clear();
        sig.resize(n);
    }
    EVP_MD_CTX_free(md);
    return sig;
}

inline void WriteFile(const std::filesystem::path& p, const Bytes& b)
{
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes ReadFile(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Runs openssl with the arguments (an argument vector, no shell); exit status, standard output
// and standard error together in *out.
inline int OpenSsl(std::vector<std::string> args, std::string* out = nullptr)
{
    args.insert(args.begin(), "openssl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string o;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) o.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) *out = o;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Truncations and single-byte mutations of a valid input, each handed to a fresh decoder on a
// buffer of exactly its length (the sanitizers catch any read outside it).
inline void Fuzz(const Bytes& valid, const std::function<void(const Bytes&)>& decode, int mutations = 600)
{
    for (size_t n = 0; n < valid.size(); ++n) decode(Bytes(valid.begin(), valid.begin() + static_cast<long>(n)));
    std::mt19937 rng(12345);
    for (int i = 0; i < mutations && !valid.empty(); ++i) {
        Bytes b = valid;
        int edits = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < edits; ++k) {
            size_t at = rng() % b.size();
            switch (rng() % 4) {
            case 0: b[at] = static_cast<unsigned char>(rng()); break;
            case 1: b[at] ^= static_cast<unsigned char>(1u << (rng() % 8)); break;
            case 2: b[at] = static_cast<unsigned char>(0x80 | (rng() % 5)); break;  // long lengths
            default: b[at] = 0xFF; break;
            }
        }
        decode(b);
    }
}

}  // namespace x509test
