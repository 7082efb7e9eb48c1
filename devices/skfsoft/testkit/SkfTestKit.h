// Test helpers around the software SKF token: the driver builds, the provisioning tool, a small
// SM2 certificate authority made with OpenSSL, and a driver bound through dlopen.
#pragma once

#include "skfapi.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace skfsoft::testkit {

namespace fs = std::filesystem;

// lib<variant>.so in the build's library folder ("skfsoft", "skfsoft_nodevauth", "skfsoft_noext").
std::string DriverPath(const std::string& variant = "skfsoft");
std::string ProvPath();

// Runs a program with an argument vector (no shell), the test's environment plus `env`
// ("NAME=value") and, when given, `input` on its standard input; its exit code, or -1.
int Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        const std::string* input = nullptr);
// Runs skfprov with the given arguments (PINs go in `env`: SKFPROV_ADMIN_PIN, SKFPROV_USER_PIN).
int Prov(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A self-signed SM2 CA (SM3 with the default user ID) written as PEM files into dir; its name
// entries in order (field, UTF-8 value).
struct TestCa {
    std::string certPath, keyPath;
};
TestCa MakeCa(const fs::path& dir,
              const std::vector<std::pair<std::string, std::string>>& name = {{"CN", "Vort Test CA"}});

// A provisioned container: its certificates (PEM paths and DER bytes).
struct Holder {
    std::string signPem, encPem;
    std::vector<uint8_t> signDer, encDer;
};
// device add (if new), app add (if new), container add; empty Holder on failure.
Holder Provision(const fs::path& dir, const TestCa& ca, const std::string& dev, const std::string& serial,
                 const std::string& app, const std::string& container, const std::string& userPin = "12345678",
                 int order = 0, int userRetries = 3);

X509Ptr ReadPem(const std::string& path);
std::vector<uint8_t> PemToDer(const std::string& path);
// The 64-byte public point (x ‖ y) of a certificate's SM2 key.
std::vector<uint8_t> CertPublicPoint(X509* cert);

// SM2 signature over a message with the default user ID, by OpenSSL; r ‖ s (64 bytes).
bool OpenSslSign(EVP_PKEY* key, const std::vector<uint8_t>& msg, std::vector<uint8_t>& rs);
bool OpenSslVerify(EVP_PKEY* key, const std::vector<uint8_t>& msg, const std::vector<uint8_t>& rs);

// OpenSSL's DER SM2 ciphertext for an ECCCIPHERBLOB (C1 ‖ C3 ‖ C2), written here independently
// of the driver's own conversion.
std::vector<uint8_t> BlobToOpenSslCipher(const ECCCIPHERBLOB* blob);
// Decrypts OpenSSL's SM2 ciphertext with a key OpenSSL holds.
bool OpenSslDecrypt(EVP_PKEY* key, const std::vector<uint8_t>& der, std::vector<uint8_t>& plain);

// The driver bound through dlopen, one pointer per SKF function (null where not exported).
struct Driver {
    void* lib = nullptr;
#define SKF_TESTKIT_MEMBER(name, args) PFN_##name name = nullptr;
    SKF_FUNCTION_LIST(SKF_TESTKIT_MEMBER)
    SKF_OPTIONAL_FUNCTION_LIST(SKF_TESTKIT_MEMBER)
    SKF_EXTENSION_LIST(SKF_TESTKIT_MEMBER)
#undef SKF_TESTKIT_MEMBER
    explicit Driver(const std::string& path);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
};

}  // namespace skfsoft::testkit
