/*
 * Test support for SKF token drivers: it builds a throwaway SM2 CA, drives the provisioning tool
 * as a child process, checks driver results against OpenSSL, and binds a driver library at run
 * time. Provisioning needs the PEM paths that the CA step returns, and hands back certificate
 * paths plus DER bytes. The crypto helpers translate between the fixed-width SKF layouts and the
 * DER that OpenSSL expects. Failures come back as empty values, false or -1 rather than exceptions
 * from these helpers.
 */
#include "SkfTestKit.h"

#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

extern char** environ;

namespace skfsoft::testkit {

std::string DriverPath(const std::string& variant) {
    return std::string(SKFSOFT_BINARY_DIR) + "/lib/lib" + variant + ".so";
}

std::string ProvPath() { return std::string(SKFSOFT_BINARY_DIR) + "/bin/skfprov"; }

// Returns the child's exit code, or -1 if it could not be started or did not exit normally, for
// example when killed by a signal. A null input leaves the child on the inherited stdin, while an
// empty string gives it a pipe that reads as end of file at once.
int Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string* input) {
    std::vector<char*> args;
    // These pointers borrow from argv and env, so both must stay unchanged until posix_spawn
    // returns. The trailing null ends the array.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input != nullptr) {
        if (pipe(fds) != 0) return -1;
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        // Without this the child would hold its own copy of the write end and would not see end of
        // file on stdin.
        posix_spawn_file_actions_addclose(&actions, fds[1]);
    }
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (input != nullptr) {
        close(fds[0]);
        if (rc == 0 && !input->empty() && write(fds[1], input->data(), input->size()) < 0) rc = -1;
        // Closing the last write end tells the child its input is complete; it must precede
        // waitpid, or a child reading to the end would block both processes.
        close(fds[1]);
    }
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int Prov(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv{ProvPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, env);
}

namespace {

// X509_sign_ctx signs through a prepared digest context, which lets the SM2 user ID be set first.
// That ID is hashed into the signed digest, so a verifier must use the same 16 bytes.
bool SignCert(X509* x, EVP_PKEY* key) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = mctx && pctx && EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) > 0;
    if (ok) EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    ok = ok && EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, key) == 1 && X509_sign_ctx(x, mctx) > 0;
    // EVP_MD_CTX_set_pkey_ctx leaves ownership of pctx with the caller, so both contexts are freed
    // here.
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

}  // namespace

TestCa MakeCa(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& name) {
    fs::create_directories(dir);
    TestCa ca{(dir / "ca.pem").string(), (dir / "ca.key").string()};
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    X509Ptr x(X509_new());
    // The field is zero-based: 2 means X.509 v3, which extensions require.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    X509_NAME* subject = X509_get_subject_name(x.get());
    for (const auto& [field, value] : name)
        X509_NAME_add_entry_by_txt(subject, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    // Copies the finished subject, so the name entries must be added before this; equal names make
    // the certificate self-issued.
    X509_set_issuer_name(x.get(), subject);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400L * 30);
    // The key must be in place before the subject key identifier below, because "hash" is computed
    // from it.
    X509_set_pubkey(x.get(), key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    if (X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE")) {
        X509_add_ext(x.get(), e, -1);
        // X509_add_ext stores a duplicate, so the local extension still has to be freed.
        X509_EXTENSION_free(e);
    }
    if (X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash")) {
        X509_add_ext(x.get(), e, -1);
        X509_EXTENSION_free(e);
    }
    // The signature covers the names, dates, key and extensions, so any change to them belongs
    // above this call.
    if (!SignCert(x.get(), key.get())) return {};
    FILE* f = fopen(ca.certPath.c_str(), "wb");
    if (!f) return {};
    PEM_write_X509(f, x.get());
    fclose(f);
    f = fopen(ca.keyPath.c_str(), "wb");
    if (!f) return {};
    PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    return ca;
}

X509Ptr ReadPem(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return X509Ptr(x);
}

std::vector<uint8_t> PemToDer(const std::string& path) {
    X509Ptr x = ReadPem(path);
    if (!x) return {};
    int n = i2d_X509(x.get(), nullptr);
    std::vector<uint8_t> der(n > 0 ? n : 0);
    // i2d_X509 advances the pointer it is given, hence a separate variable instead of the vector's
    // own.
    unsigned char* p = der.data();
    i2d_X509(x.get(), &p);
    return der;
}

// Yields the 64 bytes X || Y by dropping the leading format byte of a 65-byte uncompressed point.
// Any other encoding length gives an empty vector.
std::vector<uint8_t> CertPublicPoint(X509* cert) {
    EVP_PKEY* k = X509_get0_pubkey(cert);
    uint8_t point[65];
    size_t n = 0;
    if (!k || EVP_PKEY_get_octet_string_param(k, "pub", point, sizeof point, &n) != 1 || n != 65) return {};
    return std::vector<uint8_t>(point + 1, point + 65);
}

// Device and app are added only when their conf files are absent, so repeated calls can put
// further containers in the same app. On such calls serial, order and userRetries have no effect,
// but userPin is still passed to the container step.
Holder Provision(const fs::path& dir, const TestCa& ca, const std::string& dev, const std::string& serial,
                 const std::string& app, const std::string& container, const std::string& userPin, int order,
                 int userRetries) {
    const std::string d = dir.string();
    if (!fs::exists(dir / dev / "device.conf") &&
        Prov({"--dir", d, "device", "add", dev, "--serial", serial, "--order", std::to_string(order)}) != 0)
        return {};
    if (!fs::exists(dir / dev / "apps" / app / "app.conf") &&
        Prov({"--dir", d, "app", "add", dev, app, "--user-retries", std::to_string(userRetries)},
             {"SKFPROV_ADMIN_PIN=88888888", "SKFPROV_USER_PIN=" + userPin}) != 0)
        return {};
    Holder h;
    h.signPem = (dir / (dev + "-" + container + "-sign.pem")).string();
    h.encPem = (dir / (dev + "-" + container + "-enc.pem")).string();
    if (Prov({"--dir", d, "container", "add", dev, app, container, "--ca-cert", ca.certPath, "--ca-key", ca.keyPath,
              "--cn", container, "--sign-cert-out", h.signPem, "--enc-cert-out", h.encPem},
             {"SKFPROV_USER_PIN=" + userPin}) != 0)
        return {};
    h.signDer = PemToDer(h.signPem);
    h.encDer = PemToDer(h.encPem);
    return h;
}

// Produces r || s as 64 big-endian bytes from OpenSSL's DER signature. Each half is left-padded,
// so a 31-byte r begins with one zero byte and s still starts at offset 32.
bool OpenSslSign(EVP_PKEY* key, const std::vector<uint8_t>& msg, std::vector<uint8_t>& rs) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    uint8_t der[128];
    // Holds the buffer's capacity going in and the real signature length coming out.
    size_t derLen = sizeof der;
    bool ok = mctx && pctx && EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) > 0;
    if (ok) EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    ok = ok && EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestSign(mctx, der, &derLen, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    if (!ok) return false;
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
    if (!sig) return false;
    rs.assign(64, 0);
    ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32) == 32 &&
         BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    return ok;
}

bool OpenSslVerify(EVP_PKEY* key, const std::vector<uint8_t>& msg, const std::vector<uint8_t>& rs) {
    if (rs.size() != 64) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // Ownership of both numbers passes to sig, so ECDSA_SIG_free releases them too.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = derLen > 0 && mctx && pctx && EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) > 0;
    if (ok) EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    ok = ok && EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(mctx, der, static_cast<size_t>(derLen), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    OPENSSL_free(der);
    return ok;
}

namespace {
// Lengths below 128 take one byte; longer ones get a prefix giving the count of length bytes. So
// 200 becomes 81 C8 and 300 becomes 82 01 2C; the two-byte form reaches 65535.
void DerLength(std::vector<uint8_t>& out, size_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
}
void DerItem(std::vector<uint8_t>& out, uint8_t tag, const uint8_t* p, size_t n) {
    out.push_back(tag);
    DerLength(out, n);
    out.insert(out.end(), p, p + n);
}
// Writes a big-endian number as a minimal DER INTEGER; n must be at least 1. Leading zeros go, but
// one byte is kept so zero stays encodable. A set top bit would read as negative, so a zero is put
// in front: 00 00 8F becomes 02 02 00 8F.
void DerUnsigned(std::vector<uint8_t>& out, const uint8_t* p, size_t n) {
    while (n > 1 && *p == 0) {
        ++p;
        --n;
    }
    std::vector<uint8_t> v;
    if (*p & 0x80) v.push_back(0);
    v.insert(v.end(), p, p + n);
    DerItem(out, 0x02, v.data(), v.size());
}
}  // namespace

// Encodes the blob as a SEQUENCE of x, y, hash and ciphertext, in that order. The body is built
// first because the outer header needs its length. A 32-byte coordinate right-aligned in its
// 64-byte field loses its zero padding in DerUnsigned.
std::vector<uint8_t> BlobToOpenSslCipher(const ECCCIPHERBLOB* b) {
    std::vector<uint8_t> body, out;
    DerUnsigned(body, b->XCoordinate, 64);
    DerUnsigned(body, b->YCoordinate, 64);
    DerItem(body, 0x04, b->HASH, 32);
    DerItem(body, 0x04, b->Cipher, b->CipherLen);
    DerItem(out, 0x30, body.data(), body.size());
    return out;
}

bool OpenSslDecrypt(EVP_PKEY* key, const std::vector<uint8_t>& der, std::vector<uint8_t>& plain) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t n = 0;
    // With a null output buffer this call only reports the space needed, which may exceed the
    // actual plaintext length; the second call sets n to the real size.
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, nullptr, &n, der.data(), der.size()) == 1;
    if (ok) {
        plain.resize(n);
        ok = EVP_PKEY_decrypt(ctx, plain.data(), &n, der.data(), der.size()) == 1;
        plain.resize(ok ? n : 0);
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

Driver::Driver(const std::string& path) {
    // RTLD_LOCAL keeps this library's symbols out of global lookup, so drivers exporting the same
    // SKF names can be loaded side by side.
    lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
// Each list entry assigns the member of that name from the export of the same name. dlsym gives
// null for an absent export, so check a pointer before calling an optional function.
#define SKF_TESTKIT_BIND(name, args) name = reinterpret_cast<PFN_##name>(dlsym(lib, #name));
    SKF_FUNCTION_LIST(SKF_TESTKIT_BIND)
    SKF_OPTIONAL_FUNCTION_LIST(SKF_TESTKIT_BIND)
    SKF_EXTENSION_LIST(SKF_TESTKIT_BIND)
#undef SKF_TESTKIT_BIND
}

// The library stays loaded: its token state lives for the process, as with a vendor driver.
Driver::~Driver() = default;

}  // namespace skfsoft::testkit
