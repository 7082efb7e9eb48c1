/*
 * Builds certificate chains in memory with OpenSSL and puts them where tests need them: in PEM
 * files, in the "MY" and "ROOT" stores, or behind a CryptoAPI key container. The free Issue
 * function makes the certificates, and issuers must exist before their leaves because it reads the
 * issuer's name and key identifier from its DER. The two fixture classes are built once, on first
 * Get, and are then shared read-only by the whole test program. OpenSSL failures that are checked
 * while issuing throw, whereas the store and provider helpers report failure by null or false.
 */
#include "testsupport/TestPki.h"

#include "testsupport/MachineRoot.h"
#include "vort/crypt/ProviderRegistry.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "vort/ui/UiService.h"

namespace vort::test {

namespace {

// The returned pointer owns the key and frees it with EVP_PKEY_free, so one key can back several
// entities. It is not null, because a failed generation throws.
std::shared_ptr<EVP_PKEY> NewRsa(int bits) {
    EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (k == nullptr) throw std::runtime_error("RSA key generation failed");
    return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// UTF-8 to big-endian UCS-2 for BMPString values.
std::string Ucs2Be(const std::string& utf8) {
    // For example "李" is E6 9D 8E in UTF-8: (6 << 12) | (0x1D << 6) | 0x0E gives 0x674E, written
    // as the bytes 67 4E. The last branch takes each remaining lead byte as the start of three
    // bytes, so the input must be well-formed UTF-8 inside the Basic Multilingual Plane.
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned c = static_cast<unsigned char>(utf8[i]);
        unsigned cp;
        if (c < 0x80) {
            cp = c;
            i += 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
            i += 2;
        } else {
            cp = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
            i += 3;
        }
        out += static_cast<char>(cp >> 8);
        out += static_cast<char>(cp & 0xFF);
    }
    return out;
}

// The caller owns the result. Entries keep the order of the vector, each in an RDN of its own
// (position -1, set 0).
X509_NAME* MakeName(const std::vector<CertName>& entries) {
    X509_NAME* n = X509_NAME_new();
    for (const CertName& e : entries) {
        // With a plain V_ASN1 type OpenSSL stores the bytes as given and converts nothing, so
        // BMPString text must already be UCS-2 here.
        std::string v = e.type == V_ASN1_BMPSTRING ? Ucs2Be(e.utf8) : e.utf8;
        X509_NAME_add_entry_by_txt(n, e.field.c_str(), e.type, reinterpret_cast<const unsigned char*>(v.data()),
                                   static_cast<int>(v.size()), -1, 0);
    }
    return n;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context lets value strings refer to the certificates: "hash" digests the subject's
    // public key and "keyid:always" copies the issuer's key identifier. Both must therefore be in
    // place before the call.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("bad extension");
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// The bytes become the content of the extension's OCTET STRING unparsed, so a test can plant
// values OpenSSL would not generate. The OID must be in dotted form, and the extension is not
// critical.
void AddRawExt(X509* cert, const std::string& oid, const std::vector<uint8_t>& value) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
    if (ext == nullptr) throw std::runtime_error("bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(os);
    ASN1_OBJECT_free(obj);
}

// SHA-256 for RSA keys, SM3 with the default user ID for SM2 keys.
void SignCert(X509* x, EVP_PKEY* key) {
    const bool sm2 = EVP_PKEY_is_a(key, "SM2");
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = true;
    if (sm2) {
        // The user ID is hashed ahead of the certificate body in an SM2 signature, so it must be
        // set, and the context attached, before EVP_DigestSignInit.
        ok = EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) > 0;
        EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    }
    ok = ok && EVP_DigestSignInit(mctx, nullptr, sm2 ? EVP_sm3() : EVP_sha256(), nullptr, key) == 1 &&
         X509_sign_ctx(x, mctx) > 0;
    // A key context attached by EVP_MD_CTX_set_pkey_ctx still belongs to the caller, hence the two
    // separate frees. They come before the throw so that a failure leaks neither.
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    if (!ok) throw std::runtime_error("certificate signing failed");
}

// signKey: the key that signs in the issuer's name (null: the issuer's own key).
PkiEntity Issue(const CertSpec& s, std::shared_ptr<EVP_PKEY> key, int bits, const PkiEntity* issuer,
                const X509_NAME* subjectName = nullptr, EVP_PKEY* signKey = nullptr) {
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(x, 2);
    std::vector<uint8_t> serial = s.serial;
    if (serial.empty()) {
        // Random serial with the top bit set, so that its INTEGER carries a leading zero byte.
        serial.assign(9, 0);
        RAND_bytes(serial.data() + 1, 8);
        serial[1] |= 0x80;
    }
    // The bytes are read as one big-endian number and leading zeros vanish. A random serial thus
    // has eight significant bytes, and the DER encoding puts back the zero byte because the top
    // bit would otherwise mean a negative number.
    BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    // A given subject name is duplicated, so that the free at the end is right for both cases and
    // the caller keeps its own.
    X509_NAME* subject = subjectName ? X509_NAME_dup(subjectName) : MakeName(s.subject);
    X509_set_subject_name(x, subject);
    X509* issuerCert = nullptr;
    if (issuer != nullptr) {
        // d2i_X509 advances the pointer it is given, so it gets a copy and the issuer's vector
        // stays untouched.
        const unsigned char* p = issuer->der.data();
        issuerCert = d2i_X509(nullptr, &p, static_cast<long>(issuer->der.size()));
        X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
        if (signKey == nullptr) signKey = issuer->key.get();
    } else {
        // Without an issuer the certificate is self-signed: the subject doubles as issuer name,
        // and the entity's own key signs even if signKey was passed.
        signKey = key.get();
        X509_set_issuer_name(x, subject);
    }
    // A nonzero absolute time wins over the day offset. Offsets count from now: -1 gives a start
    // 86400 seconds ago.
    if (s.notBeforeAt != 0)
        ASN1_TIME_set(X509_getm_notBefore(x), s.notBeforeAt);
    else
        X509_gmtime_adj(X509_getm_notBefore(x), s.notBeforeDays * 86400L);
    if (s.notAfterAt != 0)
        ASN1_TIME_set(X509_getm_notAfter(x), s.notAfterAt);
    else
        X509_gmtime_adj(X509_getm_notAfter(x), s.notAfterDays * 86400L);
    // The public key must be set before the extensions, since the subject key identifier below is
    // a hash of it.
    X509_set_pubkey(x, key.get());
    X509* ctxIssuer = issuerCert != nullptr ? issuerCert : x;
    if (s.ca) AddExt(x, ctxIssuer, NID_basic_constraints, "critical,CA:TRUE");
    if (s.keyUsage != nullptr) AddExt(x, ctxIssuer, NID_key_usage, s.keyUsage);
    if (s.extKeyUsage != nullptr) AddExt(x, ctxIssuer, NID_ext_key_usage, s.extKeyUsage);
    bool ownKeyId = false;
    for (const auto& ext : s.rawExtensions) ownKeyId = ownKeyId || ext.first == "2.5.29.14";
    if (!ownKeyId) AddExt(x, ctxIssuer, NID_subject_key_identifier, "hash");
    // The word "always" makes this fail, and AddExt throw, when the issuer has no subject key
    // identifier. Self-signed certificates get no authority key identifier.
    if (issuerCert != nullptr) AddExt(x, ctxIssuer, NID_authority_key_identifier, "keyid:always");
    for (const auto& [oid, value] : s.rawExtensions) AddRawExt(x, oid, value);
    // Signing comes last because the signature covers all fields and extensions set above.
    SignCert(x, signKey);
    PkiEntity e;
    e.label = s.label;
    e.key = std::move(key);
    e.bits = bits;
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, which is why it is released
    // with OPENSSL_free.
    int n = i2d_X509(x, &der);
    e.der.assign(der, der + n);
    OPENSSL_free(der);
    char buf[512];
    BIO* b = BIO_new(BIO_s_mem());
    // Dropping ESC_MSB keeps non-ASCII characters as readable UTF-8 instead of backslash escapes.
    // The flags also convert BMPString values to UTF-8, so names of either type give the same
    // text.
    X509_NAME_print_ex(b, subject, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    int len = BIO_read(b, buf, sizeof buf - 1);
    e.subjectUtf8.assign(buf, len > 0 ? static_cast<size_t>(len) : 0);
    BIO_free(b);
    X509_NAME_free(subject);
    X509_free(issuerCert);
    X509_free(x);
    return e;
}

// The type applies to O and CN only; the country stays a PrintableString, as X.520 defines it.
std::vector<CertName> Dn(const char* o, const char* cn, int type = V_ASN1_UTF8STRING) {
    return {{"C", "CN", V_ASN1_PRINTABLESTRING}, {"O", o, type}, {"CN", cn, type}};
}

// A null keyUsage leaves the key usage extension out altogether, which differs from one with no
// matching bits.
CertSpec Spec(const std::string& label, std::vector<CertName> subject, long notBeforeDays, long notAfterDays,
              const char* keyUsage, bool ca = false) {
    CertSpec s;
    s.label = label;
    s.subject = std::move(subject);
    s.notBeforeDays = notBeforeDays;
    s.notAfterDays = notAfterDays;
    s.keyUsage = keyUsage;
    s.ca = ca;
    return s;
}

// The memory belongs to the BIO, so the text is copied out before the caller frees it.
std::string BioText(BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return std::string(p, static_cast<size_t>(n));
}

std::u16string Widen(const char* s) {
    std::u16string w;
    if (s == nullptr) return w;
    // A length of -1 makes the count include the terminator: "MY" gives 3, and the last resize
    // cuts the string back to 2. Null input or a failed conversion gives an empty string.
    int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
    if (n <= 0) return w;
    w.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_ACP, 0, s, -1, w.data(), n);
    w.resize(static_cast<size_t>(n - 1));
    return w;
}

// Big number as little-endian bytes of a fixed width.
void PutLe(std::vector<uint8_t>& out, EVP_PKEY* key, const char* param, size_t width) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, param, &bn);
    // The field starts as zeros and takes its full width even when the key lacks the parameter, so
    // later fields keep their offsets. For instance 65537 in four bytes is 01 00 01 00.
    std::vector<uint8_t> tmp(width, 0);
    if (bn != nullptr) BN_bn2lebinpad(bn, tmp.data(), static_cast<int>(width));
    BN_clear_free(bn);
    out.insert(out.end(), tmp.begin(), tmp.end());
}

}  // namespace

std::string PkiEntity::Pem() const {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    std::string s = BioText(b);
    BIO_free(b);
    X509_free(x);
    return s;
}

std::string PkiEntity::KeyPem() const {
    BIO* b = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written unencrypted, so a test can load it without a
    // prompt.
    PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::string s = BioText(b);
    BIO_free(b);
    return s;
}

// Root, intermediate and leaves are made in that order, as each step signs with the entity before
// it. The four leaves after enc share k1024b to save key generation, so they also have equal
// subject key identifiers and must be told apart by subject or serial.
TestPki::TestPki() {
    auto k2048a = NewRsa(2048), k2048b = NewRsa(2048), k2048c = NewRsa(2048);
    auto k1024a = NewRsa(1024), k1024b = NewRsa(1024);
    root = Issue(Spec("root", Dn("Vort Test", "Vort Test Root CA"), -1, 3650, "critical,keyCertSign,cRLSign", true),
                 k2048a, 2048, nullptr);
    intermediate = Issue(
        Spec("intermediate", Dn("Vort Test", "Vort Test Intermediate CA"), -1, 3650, "critical,keyCertSign,cRLSign", true),
        k2048b, 2048, &root);
    const char* org = "Vort测试单位";
    sign = Issue(Spec("sign", Dn(org, "张三"), -1, 365, "critical,digitalSignature,nonRepudiation"), k2048c, 2048,
                 &intermediate);
    enc = Issue(Spec("enc", Dn(org, "张三"), -1, 365, "critical,keyEncipherment,dataEncipherment"), k1024a, 1024,
                &intermediate);
    // The window runs from 730 to 365 days ago, so it has closed whatever day the tests run; the
    // next certificate mirrors this in the future.
    expired = Issue(Spec("expired", Dn(org, "过期证书"), -730, -365, "critical,digitalSignature"), k1024b, 1024, &intermediate);
    notYetValid =
        Issue(Spec("notyetvalid", Dn(org, "未生效证书"), 365, 730, "critical,digitalSignature"), k1024b, 1024, &intermediate);
    noKeyUsage = Issue(Spec("nokeyusage", Dn(org, "无用途证书"), -1, 365, nullptr), k1024b, 1024, &intermediate);
    bmpName = Issue(Spec("bmpname", Dn("Vort测试单位", "李四", V_ASN1_BMPSTRING), -1, 365, "critical,digitalSignature"), k1024b,
                    1024, &intermediate);
}

// The shared key is made before the body runs because the member Issue falls back to it for specs
// without a key.
AuthorityCa::AuthorityCa() : shared_(NewRsa(1024)) {
    const char* caUsage = "critical,keyCertSign,cRLSign";
    std::vector<CertName> vort = {{"C", "CN", V_ASN1_PRINTABLESTRING}, {"O", "VORT"}, {"CN", "VORT"}};
    // The qualified name is needed: inside this class, plain Issue finds the member, which demands
    // an issuer and cannot make roots.
    root = vort::test::Issue(Spec("authority-root", vort, -1, 3650, caUsage, true), NewRsa(2048), 2048, nullptr);
    EVP_PKEY* sm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    if (sm2 == nullptr) throw std::runtime_error("SM2 key generation failed");
    // This root has the same subject as the RSA root, so a lookup by name alone finds both and
    // only the key or signature tells them apart.
    sm2Root = vort::test::Issue(Spec("authority-sm2root", vort, -1, 3650, caUsage, true),
                                std::shared_ptr<EVP_PKEY>(sm2, EVP_PKEY_free), 256, nullptr);
    secondRoot = vort::test::Issue(Spec("authority-second", {{"C", "CN", V_ASN1_PRINTABLESTRING}, {"CN", "VORT Second Root"}},
                                        -1, 3650, caUsage, true),
                                   NewRsa(2048), 2048, nullptr);
    const char* org = "Vort测试单位";
    // A pair: one subject, issuer and validity period, so made with the same absolute times.
    const time_t from = time(nullptr) - 86400, to = from + 366L * 86400;
    // The zero day offsets have no effect once the absolute times are set. Offsets would be
    // counted from the clock at each Issue call, and the two certificates could then differ by a
    // second.
    CertSpec pair = Spec("authority-sign", Dn(org, "王五"), 0, 0, "critical,digitalSignature");
    pair.notBeforeAt = from;
    pair.notAfterAt = to;
    pair.key = NewRsa(1024);
    sign = Issue(pair, root);
    pair.label = "authority-enc";
    pair.keyUsage = "critical,keyEncipherment,dataEncipherment";
    // The encryption certificate gets a second key; only names and validity are common to the
    // pair.
    pair.key = NewRsa(1024);
    enc = Issue(pair, root);
    // From here on the specs name no key, so these four certificates share one 1024-bit key.
    signAlone = Issue(Spec("authority-signalone", Dn(org, "赵六"), -1, 365, "critical,digitalSignature"), root);
    both = Issue(Spec("authority-both", Dn(org, "孙七"), -1, 365, "critical,digitalSignature,nonRepudiation"), root);
    noKeyUsage = Issue(Spec("authority-nokeyusage", Dn(org, "周八"), -1, 365, nullptr), root);
    otherRoot = Issue(Spec("authority-otherroot", Dn(org, "吴九"), -1, 365, "critical,digitalSignature,nonRepudiation"),
                      secondRoot);
    const std::filesystem::path builtin(VORT_BUILTIN_CERT_BUILD_DIR);
    std::ifstream der(builtin / "VortPublicRootCert_2004_2029.der", std::ios::binary);
    // The built-in root is filled in only if its key file opens; otherwise builtinRoot stays as
    // constructed. A key that cannot be parsed leaves a null key and 0 bits, so tests should check
    // the key before issuing from it.
    if (FILE* f = fopen((builtin / "VortPublicRootCert_2004_2029.key.pem").c_str(), "r")) {
        EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
        builtinRoot.label = "builtin-root";
        builtinRoot.der.assign(std::istreambuf_iterator<char>(der), {});
        builtinRoot.key = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
        builtinRoot.bits = k != nullptr ? EVP_PKEY_get_bits(k) : 0;
    }
}

const AuthorityCa& AuthorityCa::Get() {
    // A local static is built once, on the first call, even with several threads. If the
    // constructor throws, the next call tries again.
    static const AuthorityCa ca;
    return ca;
}

PkiEntity AuthorityCa::Issue(const CertSpec& spec, const PkiEntity& issuer) const {
    std::shared_ptr<EVP_PKEY> key = spec.key ? spec.key : shared_;
    return vort::test::Issue(spec, key, EVP_PKEY_get_bits(key.get()), &issuer);
}

const TestPki& TestPki::Get() {
    static const TestPki pki;
    return pki;
}

std::filesystem::path TestPki::WriteFiles(const std::filesystem::path& dir, const PkiEntity& e) const {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / (e.label + ".pem")) << e.Pem();
    std::ofstream(dir / (e.label + ".key")) << e.KeyPem();
    // The chain runs from the intermediate up to the root and leaves out the entity itself. Its
    // file name is fixed, so several entities written to one folder share it.
    std::ofstream(dir / "chain.pem") << intermediate.Pem() << root.Pem();
    std::ofstream(dir / "root.pem") << root.Pem();
    return dir / (e.label + ".pem");
}

// Lays the key out as a CryptoAPI PRIVATEKEYBLOB: the two headers, then modulus, both primes, both
// exponents, coefficient and private exponent, all little-endian. A 1024-bit key takes 8 + 12 +
// 128 + 5 * 64 + 128 = 596 bytes. The key size must be a multiple of 16 bits for the half-width
// fields to fit.
std::vector<uint8_t> PrivateKeyBlob(EVP_PKEY* key, ALG_ID alg) {
    const int bits = EVP_PKEY_get_bits(key);
    const size_t n = static_cast<size_t>(bits) / 8, half = n / 2;
    std::vector<uint8_t> out(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY));
    BLOBHEADER h{PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, alg};
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    RSAPUBKEY r{RSA2_MAGIC, static_cast<DWORD>(bits), static_cast<DWORD>(BN_get_word(e))};
    BN_free(e);
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + sizeof h, &r, sizeof r);
    PutLe(out, key, OSSL_PKEY_PARAM_RSA_N, n);
    PutLe(out, key, OSSL_PKEY_PARAM_RSA_FACTOR1, half);
    PutLe(out, key, OSSL_PKEY_PARAM_RSA_FACTOR2, half);
    PutLe(out, key, OSSL_PKEY_PARAM_RSA_EXPONENT1, half);
    PutLe(out, key, OSSL_PKEY_PARAM_RSA_EXPONENT2, half);
    PutLe(out, key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half);
    PutLe(out, key, OSSL_PKEY_PARAM_RSA_D, n);
    return out;
}

PCCERT_CONTEXT InstallInMy(const PkiEntity& e, const char* container, DWORD keySpec, const char* provider,
                           DWORD provType, const char* pin) {
    HCRYPTPROV prov = 0;
    // Creates the container or, if it already exists, opens it, so a test can install a second key
    // in the same one. Any other error returns null at once, with the last error as the call left
    // it.
    if (!CryptAcquireContextA(&prov, container, provider, provType, CRYPT_NEWKEYSET)) {
        if (GetLastError() != static_cast<DWORD>(NTE_EXISTS) ||
            !CryptAcquireContextA(&prov, container, provider, provType, 0))
            return nullptr;
    }
    // Saves the error code around the release, which may overwrite it, so the caller sees the
    // cause of the failure.
    auto fail = [&prov]() -> PCCERT_CONTEXT {
        DWORD err = GetLastError();
        if (prov != 0) CryptReleaseContext(prov, 0);
        SetLastError(err);
        return nullptr;
    };
    // The PIN is given before the import, for providers that demand one to write a key, and must
    // be of the kind that matches keySpec.
    if (pin != nullptr &&
        !CryptSetProvParam(prov, keySpec == AT_SIGNATURE ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN,
                           reinterpret_cast<const BYTE*>(pin), 0))
        return fail();
    // The algorithm in the blob header selects the container's slot: CALG_RSA_SIGN goes with
    // AT_SIGNATURE, CALG_RSA_KEYX with AT_KEYEXCHANGE.
    std::vector<uint8_t> blob = PrivateKeyBlob(e.key.get(), keySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX);
    HCRYPTKEY k = 0;
    if (!CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, CRYPT_EXPORTABLE, &k)) return fail();
    // This gives up only the handle; the imported key stays in the container.
    CryptDestroyKey(k);
    char name[256] = {0};
    // The provider is asked for its name because the argument may not name the one actually
    // opened. Holding back one byte keeps the buffer terminated.
    DWORD nameLen = sizeof name - 1;
    if (!CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name), &nameLen, 0)) return fail();
    CryptReleaseContext(prov, 0);
    prov = 0;

    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    if (my == nullptr) return nullptr;
    PCCERT_CONTEXT ctx = nullptr;
    if (!CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, e.der.data(), static_cast<DWORD>(e.der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, &ctx)) {
        DWORD err = GetLastError();
        CertCloseStore(my, 0);
        SetLastError(err);
        return nullptr;
    }
    // The info structure only points at these strings, so they must live until the property has
    // been set.
    std::u16string wContainer = Widen(container), wProv = Widen(name);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = wContainer.data();
    info.pwszProvName = wProv.data();
    info.dwProvType = provType;
    info.dwKeySpec = keySpec;
    BOOL ok = CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
    // The error is read before the store closes, since closing may change it. The context outlives
    // the store, and on success the caller must free it.
    DWORD err = GetLastError();
    CertCloseStore(my, 0);
    if (!ok) {
        CertFreeCertificateContext(ctx);
        SetLastError(err);
        return nullptr;
    }
    return ctx;
}

bool ProvisionVendorToken(const char* pin, DWORD retries) {
    const std::string lib = VORT_VENDORCSP_LIB;
    if (!std::filesystem::exists(lib) || vort::crypt::RegisterProvider(kVendorTokenProvider, PROV_RSA_FULL, lib) != 0)
        return false;
    HMODULE h = LoadLibraryA(lib.c_str());
    using InitFn = DWORD (*)(const char*, const char*, DWORD);
    // If the library or its entry point is missing, init is null and the function returns false
    // without a call. The library is not unloaded afterwards.
    auto init = h ? reinterpret_cast<InitFn>(reinterpret_cast<void*>(GetProcAddress(h, "VortTokenInit"))) : nullptr;
    return init && init(vort::crypt::ProviderUserFolder(kVendorTokenProvider).c_str(), pin, retries) == 0;
}

int VendorTokenTriesLeft(const char* provider) {
    const std::string data = ReadFileBytes(std::filesystem::path(vort::crypt::ProviderUserFolder(provider)) / "token.dat");
    // The counter is the byte at offset 6, so at least seven bytes are needed; shorter data gives
    // -1. The unsigned cast keeps 0xFF as 255, distinct from that -1.
    return data.size() > 6 ? static_cast<unsigned char>(data[6]) : -1;
}

PkiEntity IssueCodeSigner(const PkiEntity& issuer, const CodeSignerSpec& spec) {
    const char* org = "Vort测试单位";
    CertSpec s = Spec(spec.label, Dn(org, spec.label.c_str()), spec.notBeforeDays, spec.notAfterDays,
                      spec.ca ? "critical,keyCertSign,digitalSignature" : "critical,digitalSignature", spec.ca);
    s.extKeyUsage = spec.extKeyUsage;
    // Each call makes a new key. A signingKey replaces only the signature: issuer name and
    // authority key identifier still come from the issuer, so a foreign key gives a certificate
    // that chains by name but does not verify.
    return Issue(s, NewRsa(1024), 1024, &issuer, nullptr, spec.signingKey);
}

PkiEntity IssueForRequest(const std::vector<uint8_t>& pkcs10, const char* keyUsage, const std::string& label) {
    const unsigned char* p = pkcs10.data();
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(pkcs10.size()));
    if (req == nullptr) throw std::runtime_error("not a PKCS#10 request");
    EVP_PKEY* pub = X509_REQ_get_pubkey(req);
    // A request carries only the public key, so the returned entity can identify its holder but
    // cannot sign or export a private key.
    std::shared_ptr<EVP_PKEY> key(pub, EVP_PKEY_free);
    // The empty subject in the spec is unused, as the request's name takes its place. The request
    // must stay alive until Issue has copied that name.
    PkiEntity e = Issue(Spec(label, {}, -1, 365, keyUsage), key, EVP_PKEY_get_bits(pub), &TestPki::Get().intermediate,
                        X509_REQ_get_subject_name(req));
    X509_REQ_free(req);
    return e;
}

struct RootStoreConsent::Scope {
    vort::ui::ScriptedUiScope ui;
};

RootStoreConsent::RootStoreConsent(size_t answers) : scope_(std::make_unique<Scope>()) {
    // One IDYES is queued for each confirmation the test expects.
    for (size_t i = 0; i < answers; ++i) scope_->ui.AnswerButton(IDYES);
}

// Defined here because unique_ptr needs the complete Scope to destroy it.
RootStoreConsent::~RootStoreConsent() = default;

size_t RootStoreConsent::asked() const {
    size_t n = 0;
    // The comparison adds 1 or 0, so prompts about other stores are not counted.
    for (const auto& r : scope_->ui.Shown()) n += r.Field("store") == "ROOT";
    return n;
}

bool AddToRootStore(const std::vector<uint8_t>& der) {
    // Adding to the root store can ask the user, so one consent is scripted for the length of this
    // call.
    RootStoreConsent yes(1);
    HCERTSTORE s = CertOpenSystemStoreA(0, "ROOT");
    if (s == nullptr) return false;
    BOOL ok = CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                               static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    DWORD err = GetLastError();
    CertCloseStore(s, 0);
    SetLastError(err);
    return ok != FALSE;
}

bool WriteCaIssuedTlsPem(const PkiEntity& ca, const std::filesystem::path& dir, const std::string& label,
                         std::string* certPemPath, std::string* keyPemPath) {
    std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) return false;
    CertSpec spec;
    spec.label = label;
    spec.subject = {{"CN", "localhost"}};
    spec.keyUsage = "critical,digitalSignature";
    spec.extKeyUsage = "serverAuth";
    // subjectAltName: dNSName "localhost", iPAddress 127.0.0.1.
    spec.rawExtensions = {{"2.5.29.17", {0x30, 0x11, 0x82, 0x09, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0x87, 0x04,
                                         0x7F, 0x00, 0x00, 0x01}}};
    PkiEntity server = Issue(spec, key, 256, &ca);
    std::error_code ec;
    // The error code version does not throw; if the folder cannot be made, opening the file below
    // fails and the function returns false.
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path cert = dir / (label + "-cert.pem"), keyFile = dir / (label + "-key.pem");
    {
        std::ofstream out(cert, std::ios::binary);
        // The server's own certificate must come first, followed by its issuer, as TLS servers
        // read a chain file in that order.
        out << server.Pem() << ca.Pem();
        if (!out) return false;
    }
    {
        std::ofstream out(keyFile, std::ios::binary);
        out << server.KeyPem();
        if (!out) return false;
    }
    *certPemPath = cert.string();
    *keyPemPath = keyFile.string();
    // The output paths are set only once both files are written; on a false return they are
    // untouched.
    return true;
}

PCCERT_CONTEXT AddToMyWithoutKey(const PkiEntity& e) {
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    if (my == nullptr) return nullptr;
    PCCERT_CONTEXT ctx = nullptr;
    CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, e.der.data(), static_cast<DWORD>(e.der.size()),
                                     CERT_STORE_ADD_REPLACE_EXISTING, &ctx);
    // A null value deletes the property, so the certificate has no link to a private key even if
    // one was recorded. The caller frees the returned context.
    if (ctx != nullptr) CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr);
    CertCloseStore(my, 0);
    return ctx;
}

// Runs a program found through PATH and collects its standard output; standard error stays that of
// the test. The argument list must hold at least the program name.
int RunProgram(const std::vector<std::string>& argv, std::string* out) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        // After dup2 the child needs neither original descriptor, and a spare write end would keep
        // the pipe open.
        close(fds[1]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if execvp fails. _exit skips the exit handlers and stream buffers copied
        // from the test program, and 127 is the shell's code for a command not found.
        _exit(127);
    }
    // The parent must close its write end, or the read loop would never see the end of the output.
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained: a child with more output than the pipe holds would
    // block on writing, and waiting first would deadlock.
    waitpid(pid, &status, 0);
    if (out != nullptr) *out = text;
    // A program ended by a signal has no exit code and gives -1, the same as a failed pipe.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vort::test
