/*
 * Runs a cpp-httplib server on a thread of its own and makes the certificate files its HTTPS form
 * can use. Start() binds the port on the caller's thread and only then hands the listening to the
 * new thread, so the port is known when Start() returns and Url() can build addresses from it.
 * Stop() ends the listening and joins that thread, and the destructor goes through it too.
 * WriteSelfSignedTlsPem() stands apart and touches no server; its two paths suit the HTTPS
 * constructor.
 */
#include "testsupport/LocalHttpServer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>

namespace vort::test {

LocalHttpServer::LocalHttpServer() : server_(std::make_unique<httplib::Server>()) {}

// An unusable certificate or key does not throw here; it makes is_valid() false, which Start()
// turns into a false result.
LocalHttpServer::LocalHttpServer(const std::string& certPemPath, const std::string& keyPemPath)
    : server_(std::make_unique<httplib::SSLServer>(certPemPath.c_str(), keyPemPath.c_str())), https_(true) {}

LocalHttpServer::~LocalHttpServer() { Stop(); }

bool LocalHttpServer::Start() {
    // A joinable thread means an earlier Start() has not been stopped yet; assigning over it would
    // terminate the program.
    if (thread_.joinable() || !server_->is_valid())
        return false;
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        return false;
    // The socket already listens; connections made before the thread runs wait in its backlog.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Stop() only takes effect once the server runs, so wait for that here.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return server_->is_running();
}

// May be called repeatedly: after the join the thread is no longer joinable, so the destructor's
// call does nothing after an explicit Stop().
void LocalHttpServer::Stop() {
    if (!thread_.joinable())
        return;
    server_->stop();
    thread_.join();
}

std::string LocalHttpServer::Url(const std::string& path) const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

namespace {
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct FileClose { void operator()(FILE* f) const { std::fclose(f); } };
}  // namespace

bool WriteSelfSignedTlsPem(const std::filesystem::path& dir, std::string* certPemPath, std::string* keyPemPath) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (!key || !cert)
        return false;
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago, which tolerates small clock differences, until 30 days (2592000
    // seconds) from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equal to subject, together with signing by its own key below, is what makes the
    // certificate self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    if (san == nullptr)
        return false;
    // The certificate takes a copy, so the extension is still freed here.
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers every field set above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return false;

    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string certPath = (dir / "tls-cert.pem").string();
    const std::string keyPath = (dir / "tls-key.pem").string();
    {
        // The block closes the file, and so flushes it, before the function goes on.
        std::unique_ptr<FILE, FileClose> f(std::fopen(certPath.c_str(), "wb"));
        if (!f || PEM_write_X509(f.get(), cert.get()) != 1)
            return false;
    }
    {
        std::unique_ptr<FILE, FileClose> f(std::fopen(keyPath.c_str(), "wb"));
        // No cipher is given, so the key is written unencrypted and loads without a passphrase.
        if (!f || PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
            return false;
    }
    // Set only once both files are written; either pointer may be null.
    if (certPemPath != nullptr)
        *certPemPath = certPath;
    if (keyPemPath != nullptr)
        *keyPemPath = keyPath;
    return true;
}

}  // namespace vort::test
