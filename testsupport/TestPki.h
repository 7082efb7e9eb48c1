// A test PKI made with OpenSSL when a test program first asks for it: a root and an intermediate
// CA, a signing and an encryption certificate with the same subject, certificates that are
// expired, not yet valid or without key usage, Chinese names as UTF8String and BMPString, and
// 1024- and 2048-bit RSA keys; and the authority's test CA (AuthorityCa): CAs whose subject CN is
// exactly "VORT", as the authority's own are, with the certificates the controls look for.
// Nothing is checked in; every run makes fresh keys.
// InstallInMy puts a certificate's key into a provider container and links the certificate to
// it in the current user's "MY" store.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vort::test {

struct PkiEntity {
    std::string label;              // short name, also used for file names
    std::vector<uint8_t> der;       // certificate
    std::shared_ptr<EVP_PKEY> key;  // its private key
    int bits = 0;
    std::string subjectUtf8;        // OpenSSL one-line form of the subject, UTF-8

    std::string Pem() const;
    std::string KeyPem() const;     // unencrypted PKCS#8
};

class TestPki {
public:
    // Made once per process (key generation is slow under the sanitizers).
    static const TestPki& Get();

    PkiEntity root;          // self-signed CA, 2048 bits
    PkiEntity intermediate;  // CA issued by root, 2048 bits
    PkiEntity sign;          // CN=张三 (UTF8String), digitalSignature|nonRepudiation, 2048 bits, issued by intermediate
    PkiEntity enc;           // same subject as sign, keyEncipherment|dataEncipherment, 1024 bits
    PkiEntity expired;       // validity ended a year ago, 1024 bits
    PkiEntity notYetValid;   // validity starts in a year, 1024 bits
    PkiEntity noKeyUsage;    // no key usage extension, 1024 bits
    PkiEntity bmpName;       // CN=李四 and O as BMPString, signature usage, 1024 bits

    // Writes <label>.pem, <label>.key and chain.pem (intermediate + root) into dir; returns the
    // certificate file path.
    std::filesystem::path WriteFiles(const std::filesystem::path& dir, const PkiEntity& e) const;

private:
    TestPki();
};

// One attribute of a name: OpenSSL's short name ("CN", "OU", "emailAddress", ...), the value in
// UTF-8 and its string type (V_ASN1_UTF8STRING 12, V_ASN1_PRINTABLESTRING 19, V_ASN1_IA5STRING
// 22, V_ASN1_BMPSTRING 30).
struct CertName {
    std::string field;
    std::string utf8;
    int type = 12;
};

// What a certificate is made of. The issuer's key signs (SHA-256 for RSA, SM3 with the default
// user ID for SM2); the subject key identifier (the SHA-1 of the key, unless rawExtensions
// carries one of its own) and, under an issuer, the authority key identifier are always added.
struct CertSpec {
    std::string label;
    std::vector<CertName> subject;           // in encoding order; empty: an empty name
    std::vector<uint8_t> serial;             // most significant byte first; empty: random, 9 bytes
    long notBeforeDays = -1, notAfterDays = 365;
    time_t notBeforeAt = 0, notAfterAt = 0;  // absolute times (UTC) when not 0
    const char* keyUsage = nullptr;          // OpenSSL's text ("critical,digitalSignature"); null: none
    bool ca = false;
    const char* extKeyUsage = nullptr;       // OpenSSL's text ("codeSigning"); null: none
    // Extensions as they stand: OID and the bytes of extnValue's content.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> rawExtensions;
    std::shared_ptr<EVP_PKEY> key;           // the subject's key
};

// The authority's test CA. Its roots carry the authority's name, so the controls' filters
// (issuer CN contains "VORT", root CN equal to "VORT") treat what they issue as the authority's.
// Pairs share subject, issuer and validity period, as the controls' pair searches require.
class AuthorityCa {
public:
    static const AuthorityCa& Get();

    PkiEntity root;        // RSA 2048, CN=VORT, self-signed
    PkiEntity sm2Root;     // SM2, CN=VORT, self-signed with SM3
    PkiEntity secondRoot;  // RSA 2048, CN=VORT Second Root: its CN only contains "VORT"
    PkiEntity sign;        // CN=王五, digitalSignature (0x80), by root; partner of enc
    PkiEntity enc;         // CN=王五, keyEncipherment|dataEncipherment (0x30), by root
    PkiEntity signAlone;   // CN=赵六, 0x80, no partner
    PkiEntity both;        // CN=孙七, digitalSignature|nonRepudiation (0xC0), by root
    PkiEntity noKeyUsage;  // CN=周八, no key usage, by root
    PkiEntity otherRoot;   // CN=吴九, 0xC0, by secondRoot
    // The built-in root stand-in (CN=VORT) with its key from the build tree, when built.
    PkiEntity builtinRoot;

    // A certificate of the spec issued by one of these CAs (its key: the spec's, else a shared
    // 1024-bit RSA key).
    PkiEntity Issue(const CertSpec& spec, const PkiEntity& issuer) const;

private:
    AuthorityCa();
    std::shared_ptr<EVP_PKEY> shared_;
};

// PRIVATEKEYBLOB of an RSA key in the platform's layout (numbers least significant byte first).
std::vector<uint8_t> PrivateKeyBlob(EVP_PKEY* key, ALG_ID alg);

// Imports e's key into the container (made when missing) of the provider (null: the default
// PROV_RSA_FULL provider) under keySpec, after presenting pin when one is given, then adds the
// certificate to "MY" with a CERT_KEY_PROV_INFO_PROP_ID link. Returns the "MY" context (the
// caller frees it) or null with the last error of the failing call.
PCCERT_CONTEXT InstallInMy(const PkiEntity& e, const char* container, DWORD keySpec = AT_SIGNATURE,
                           const char* provider = nullptr, DWORD provType = PROV_RSA_FULL,
                           const char* pin = nullptr);

// The vendor token provider of devices/vendorcsp, under the vendor's provider name.
inline constexpr char kVendorTokenProvider[] = "ZGHD Cryptographic Service Provider v1.0 For VORT";

// Registers the vendor token provider in the current machine root (the plug-in built with the
// tests) and provisions its token afresh with the PIN and the number of wrong PINs that lock it.
// False when the plug-in is not built or the token cannot be made.
bool ProvisionVendorToken(const char* pin, DWORD retries = 5);
// Tries left on the token of a vendor token provider (the counter byte of its state file), -1
// when it has no token.
int VendorTokenTriesLeft(const char* provider = kVendorTokenProvider);

// A certificate that a publisher issues to sign code: issued in the name of the issuer (its
// subject), 1024 bits, CN and label `label`.
struct CodeSignerSpec {
    std::string label;
    const char* extKeyUsage = "codeSigning";  // null: no extended key usage extension
    bool ca = false;                          // basicConstraints CA:TRUE and keyCertSign
    long notBeforeDays = -1, notAfterDays = 365;
    EVP_PKEY* signingKey = nullptr;  // null: the issuer's key; another key makes a look-alike
};
PkiEntity IssueCodeSigner(const PkiEntity& issuer, const CodeSignerSpec& spec);

// A certificate for the request's subject and public key, issued by the test intermediate CA
// (key of the entity: the request's public key only).
PkiEntity IssueForRequest(const std::vector<uint8_t>& pkcs10, const char* keyUsage, const std::string& label);

// The user's "ROOT" store asks before every change (platform/ui's question). While one of these
// lives, its dialog scope answers the next `answers` dialogs with Yes; asked() counts the ROOT
// questions shown in it.
class RootStoreConsent {
public:
    explicit RootStoreConsent(size_t answers = 64);
    ~RootStoreConsent();
    RootStoreConsent(const RootStoreConsent&) = delete;
    RootStoreConsent& operator=(const RootStoreConsent&) = delete;
    size_t asked() const;

private:
    struct Scope;
    std::unique_ptr<Scope> scope_;
};

// Adds a certificate to the user's "ROOT" store (replacing an equal one), answering the
// question with Yes; false with the last error when that fails.
bool AddToRootStore(const std::vector<uint8_t>& der);

// A TLS server certificate for "localhost" and 127.0.0.1 (P-256 key) issued by a test CA, written
// as PEM files "<dir>/<label>-cert.pem" (the certificate, then the CA) and "<dir>/<label>-key.pem";
// false on failure. A client trusts it once the CA is in its "ROOT" store (AddToRootStore).
bool WriteCaIssuedTlsPem(const PkiEntity& ca, const std::filesystem::path& dir, const std::string& label,
                         std::string* certPemPath, std::string* keyPemPath);

// Adds a certificate to "MY" without any key link; returns the context (the caller frees it).
PCCERT_CONTEXT AddToMyWithoutKey(const PkiEntity& e);

// Runs a program with an argument vector (no shell); returns its exit status and, when out is
// given, its standard output.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr);

}  // namespace vort::test
