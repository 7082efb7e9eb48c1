// Build tool: makes the built-in certificates of the crypto class library and writes them as a
// C++ source of byte arrays.
//   vort_make_builtin_certs <output.cpp> <work folder> [<folder of deployment DER files>]
// Without a deployment folder it makes stand-ins with OpenSSL after the table of the built-in
// certificates (names, RSA 1024/2048, sha1WithRSAEncryption, validity years, extensions) and keeps
// each certificate (<name>.der) and its key (<name>.key.pem) in the work folder for the tests.
// With one, it embeds <name>.der of that folder for each of the six names.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Each string is a file name, a key of the certificate map and part of an identifier in the
// generated source, so it must be a valid C++ name. MakeStandIns has to fill the same keys: a name
// it lacks would be written as an empty array.
const char* const kNames[] = {"VortPublicRootCert",  "VortPublicRootCert_2004_2029", "VortNorsignPublicRootCert",
                              "VortTestPublicRootCert", "ChinaPublicCert",            "VortKMCPublicCert"};

EVP_PKEY* NewKey(int bits) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* key = nullptr;
    // Each step runs only when the one before it succeeded. After a failure the key stays null,
    // and the context is freed either way. The caller owns the key.
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1)
        EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// Builds a distinguished name in the order of the items. The caller owns the result. Fields may be
// short names such as CN or long ones such as emailAddress.
X509_NAME* Name(const std::vector<std::pair<const char*, const char*>>& items) {
    X509_NAME* n = X509_NAME_new();
    for (const auto& [field, value] : items)
        X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    return n;
}

// Gives a new object with equal contents on each call. Equal issuer and subject names are what
// make the root certificates below self-issued, and they let a certificate be matched to its
// issuer by name.
X509_NAME* Authority() {
    return Name({{"C", "CN"}, {"ST", "Beijing"}, {"L", "Beijing"}, {"O", "VORT Certificate Authority"},
                 {"OU", "VORT CA"}, {"CN", "VORT"}});
}
X509_NAME* NationalRoot() { return Name({{"C", "CN"}, {"O", "National Root CA"}, {"CN", "ROOTCA"}}); }

// Input of Make, which only borrows the pointers: names and public key are set into the
// certificate and stay with the caller. A self-signed certificate has the same key as key and
// signer.
struct Spec {
    X509_NAME* issuer;
    X509_NAME* subject;
    EVP_PKEY* key;        // subject key
    EVP_PKEY* signer;     // issuer key
    const char* from;     // YYYYMMDDHHMMSSZ
    const char* to;
    long serial;
    // The order matters: extensions are added one by one, and a later one may read an earlier one
    // of the same certificate.
    std::vector<std::pair<int, std::string>> exts;  // NID, OpenSSL config value
};

// Sections that extension values name (the directory name of a distribution point).
CONF* Sections() {
    // Built on the first call and shared by all certificates afterwards. The section names must
    // match those used in the extension values of MakeStandIns. national_dp1 refers on to
    // national_crl_dn, so that name is resolved in two steps.
    static CONF* conf = [] {
        static const char kText[] =
            "[kmc_crl]\nC=CN\nO=VORT CA2\nCN=crl1\n"
            "[national_dp1]\nfullname=dirName:national_crl_dn\n"
            "[national_crl_dn]\nC=CN\nO=National Root CA\nCN=crl1\n"
            "[national_dp2]\nfullname=URI:ldap://ldap.rootca.example/cn=crl1\n"
            "[national_dp3]\nfullname=URI:http://www.rootca.example/crl/crl1.crl\n";
        CONF* c = NCONF_new(nullptr);
        BIO* b = BIO_new_mem_buf(kText, -1);
        NCONF_load_bio(c, b, nullptr);
        BIO_free(b);
        return c;
    }();
    return conf;
}

// Builds, signs and encodes one certificate. issuerCert is null for a self-signed one. Otherwise
// it must belong to the signer key, because the authority key identifier is taken from it.
Bytes Make(const Spec& s, X509* issuerCert) {
    X509* x = X509_new();
    // The version field counts from 0, so 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), s.serial);
    X509_set_issuer_name(x, s.issuer);
    X509_set_subject_name(x, s.subject);
    ASN1_TIME_set_string_X509(X509_getm_notBefore(x), s.from);
    ASN1_TIME_set_string_X509(X509_getm_notAfter(x), s.to);
    // The public key must be in place before the extensions are made, because the value "hash" of
    // the subject key identifier is computed from it.
    X509_set_pubkey(x, s.key);
    X509V3_CTX ctx;
    // Without an issuer certificate the unfinished certificate acts as its own issuer, so
    // identifiers are looked up in what has been added to it so far.
    X509V3_set_ctx(&ctx, issuerCert ? issuerCert : x, x, nullptr, nullptr, 0);
    X509V3_set_nconf(&ctx, Sections());
    for (const auto& [nid, value] : s.exts) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        // A refused extension ends the tool with status 1, so no certificate is made that lacks an
        // entry of the table.
        if (e == nullptr) {
            fprintf(stderr, "extension %d=%s refused\n", nid, value.c_str());
            exit(1);
        }
        X509_add_ext(x, e, -1);
        // X509_add_ext stores a copy, so this one is released in each round.
        X509_EXTENSION_free(e);
    }
    // Signing comes last because the signature covers all fields set above. A change after this
    // line would make it invalid.
    X509_sign(x, s.signer, EVP_sha1());
    unsigned char* der = nullptr;
    // With a null pointer as target OpenSSL allocates the buffer itself, which is why OPENSSL_free
    // has to release it after the copy.
    int n = i2d_X509(x, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

X509* Parse(const Bytes& der) {
    // d2i_X509 moves the pointer past the bytes it reads, so it gets a local one. The caller frees
    // the certificate, which is null when the bytes cannot be parsed.
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

void WriteFile(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
    FILE* f = fopen(path.c_str(), "w");
    // No cipher is given, so the PEM text is not encrypted and can be read back without a
    // password.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
}

std::map<std::string, Bytes> MakeStandIns(const std::string& work) {
    // One authority key for its three certificates, as the table has it.
    EVP_PKEY* vort = NewKey(1024);
    EVP_PKEY* test = NewKey(1024);
    EVP_PKEY* china = NewKey(2048);
    EVP_PKEY* kmc = NewKey(1024);
    EVP_PKEY* ca2 = NewKey(1024);
    std::map<std::string, Bytes> out;
    // The subject key identifier stands first on purpose. In a self-signed certificate
    // "keyid:always" finds its value in that extension, which must already have been added.
    const std::pair<int, std::string> rootIds[] = {{NID_subject_key_identifier, "hash"},
                                                   {NID_authority_key_identifier, "keyid:always"}};
    auto rootExts = [&] {
        return std::vector<std::pair<int, std::string>>{rootIds[0], rootIds[1], {NID_basic_constraints, "CA:TRUE"}};
    };
    out["VortPublicRootCert"] = Make({Authority(), Authority(), vort, vort, "20040101000000Z", "20141231235959Z", 1,
                                      rootExts()},
                                     nullptr);
    // Same name and key as the certificate before, with another serial number and a later end. A
    // signature made with the key therefore verifies against either of them.
    out["VortPublicRootCert_2004_2029"] = Make(
        {Authority(), Authority(), vort, vort, "20040101000000Z", "20291231235959Z", 2, rootExts()}, nullptr);
    out["ChinaPublicCert"] = Make({NationalRoot(), NationalRoot(), china, china, "20050101000000Z",
                                   "20251231235959Z", 3, rootExts()},
                                  nullptr);
    // The finished DER is parsed back to serve as issuer of the next certificate, whose authority
    // key identifier needs the root's subject key identifier.
    X509* chinaCert = Parse(out["ChinaPublicCert"]);
    // The authority's own name and key, this time signed by the national root. The authority key
    // identifier may come first here, because its value comes from the complete issuer certificate
    // and not from the one being built.
    out["VortNorsignPublicRootCert"] = Make(
        {NationalRoot(), Authority(), vort, china, "20060101000000Z", "20111231235959Z", 4,
         {{NID_authority_key_identifier, "keyid:always"},
          {NID_subject_key_identifier, "hash"},
          {NID_key_usage, "critical,keyCertSign,cRLSign"},
          {NID_basic_constraints, "CA:TRUE"},
          {NID_crl_distribution_points, "national_dp1,national_dp2,national_dp3"}}},
        chinaCert);
    X509_free(chinaCert);
    X509_NAME* testName = Name({{"C", "CN"}, {"CN", "DEMO VORT"}});
    // One name object serves as issuer and subject, which works because the certificate receives
    // copies.
    out["VortTestPublicRootCert"] =
        Make({testName, testName, test, test, "20080101000000Z", "20181231235959Z", 5, rootExts()}, nullptr);
    X509_NAME* ca2Name = Name({{"C", "CN"}, {"CN", "VORT CA2"}});
    X509_NAME* kmcName = Name({{"emailAddress", "kmc@vort.example"}, {"C", "CN"}, {"CN", "Beijing KMC"}});
    // The second authority is not built in; a throw-away self-signed certificate of it lets the
    // authority key identifier name its key.
    Bytes ca2Der = Make({ca2Name, ca2Name, ca2, ca2, "20040101000000Z", "20141231235959Z", 6, rootExts()}, nullptr);
    X509* ca2Cert = Parse(ca2Der);
    // The issuer name must be the subject of ca2Cert and the signer its key, or the certificate
    // would not chain to it. CA:FALSE makes it an end certificate, unlike the other five.
    out["VortKMCPublicCert"] = Make({ca2Name, kmcName, kmc, ca2, "20040101000000Z", "20141231235959Z", 7,
                                     {{NID_subject_key_identifier, "hash"},
                                      {NID_authority_key_identifier, "keyid:always"},
                                      {NID_basic_constraints, "CA:FALSE"},
                                      {NID_crl_distribution_points, "dirName:kmc_crl"}}},
                                    ca2Cert);
    X509_free(ca2Cert);
    // Maps each certificate to its subject key, not to the key that signed it. A new certificate
    // needs an entry here too, because at() throws for an unknown name.
    const std::map<std::string, EVP_PKEY*> keys = {{"VortPublicRootCert", vort},
                                                   {"VortPublicRootCert_2004_2029", vort},
                                                   {"VortNorsignPublicRootCert", vort},
                                                   {"VortTestPublicRootCert", test},
                                                   {"ChinaPublicCert", china},
                                                   {"VortKMCPublicCert", kmc}};
    for (const auto& [name, der] : out) {
        WriteFile(work + "/" + name + ".der", der);
        WriteKey(work + "/" + name + ".key.pem", keys.at(name));
    }
    // The keys are freed only now, after the last key file has been written. Three of the
    // certificates share one key, which is freed once.
    for (EVP_PKEY* k : {vort, test, china, kmc, ca2}) EVP_PKEY_free(k);
    return out;
}

}  // namespace

// A build tool: what it allocates lives until it exits.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s output.cpp work-folder [deployment-folder]\n", argv[0]);
        return 2;
    }
    std::map<std::string, Bytes> certs;
    // An empty third argument counts as absent, so a build script can always pass the argument.
    if (argc > 3 && argv[3][0] != '\0') {
        for (const char* name : kNames) {
            std::ifstream in(std::string(argv[3]) + "/" + name + ".der", std::ios::binary);
            // Only the opening of the file is checked. Its bytes are embedded as they are, without
            // being parsed as a certificate.
            if (!in) {
                fprintf(stderr, "missing %s/%s.der\n", argv[3], name);
                return 1;
            }
            certs[name] = Bytes(std::istreambuf_iterator<char>(in), {});
        }
    } else {
        certs = MakeStandIns(argv[2]);
    }
    std::string text = "// Made at build time by vort_make_builtin_certs.\n#include \"cryptoClass/BuiltinCerts.h\"\n\n"
                       "namespace vort::builtin {\nnamespace {\n";
    // Follows the order of kNames and not the sorted order of the map, so the layout of the output
    // is fixed by that table.
    for (const char* name : kNames) {
        text += std::string("const unsigned char k") + name + "[] = {";
        const Bytes& b = certs[name];
        for (size_t i = 0; i < b.size(); ++i) {
            // Starts a new line before bytes 0, 16, 32 and so on. The comma after the last byte is
            // allowed in a C++ initializer list.
            if (i % 16 == 0) text += "\n    ";
            char hex[8];
            snprintf(hex, sizeof hex, "0x%02X,", b[i]);
            text += hex;
        }
        text += "\n};\n";
    }
    text += "}  // namespace\n\n";
    // The arrays sit in an unnamed namespace of the generated source and are reached through these
    // objects. Each pairs an array with its sizeof, so the length always follows the embedded
    // bytes.
    for (const char* name : kNames)
        text += std::string("const BuiltinCert ") + name + " = {k" + name + ", sizeof k" + name + "};\n";
    text += "}  // namespace vort::builtin\n";
    // The text is written in one go at the end, so a missing input file above leaves an earlier
    // output file untouched.
    std::ofstream(argv[1], std::ios::binary) << text;
    return 0;
}
