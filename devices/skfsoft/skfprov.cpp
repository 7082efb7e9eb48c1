// skfprov: creates software SKF tokens for tests and the demo. Arguments only, no shell.
//
//   skfprov [--dir DIR] device add NAME --serial S [--label L] [--order N] [--absent] [--authkey HEX] [DEVOPTS]
//   skfprov [--dir DIR] device set NAME [--present 0|1] [--serial S] [--order N] [--authkey HEX] [DEVOPTS]
//       DEVOPTS: [--authform sm4|plain|3des] [--authretries N] [--devauthalg ALG] [--freespace BYTES]
//                [--reportlogin 0|1]
//   skfprov [--dir DIR] [--pins-stdin] app add DEV APP [--admin-retries N] [--user-retries N]
//   skfprov [--dir DIR] [--pins-stdin] container add DEV APP CONT --ca-cert PEM --ca-key PEM [--cn NAME]
//                       [--days N] [--sign-cert-out PEM] [--enc-cert-out PEM]
//   skfprov [--dir DIR] [--pins-stdin] container add-rsa DEV APP CONT [--cert DER]
//   skfprov [--dir DIR] [--pins-stdin] file add DEV APP NAME (--in FILE | --text TEXT) [--read R] [--write W]
//   skfprov [--dir DIR] fault add FUNCTION (CODE | leadingzero) [COUNT]
//   skfprov [--dir DIR] fault clear
//   skfprov install DRIVER_SO SYSTEM_DIR FILE_NAME
//
// Applications, keys, certificates and files are made through the driver's own SKF functions
// (device authentication, PIN login, key generation, enveloped key import), so provisioning
// exercises the same code that the wrapper later calls.
//
// PINs never come from the command line, where every user of the machine can read them: the
// admin and user PINs are SKFPROV_ADMIN_PIN and SKFPROV_USER_PIN of the environment or, with
// --pins-stdin, the lines "admin=PIN" and "user=PIN" on standard input. "app add" needs both;
// "container add" the user PIN; "file add" logs in when a user PIN is given.
#include "SoftDriver.h"
#include "SoftToken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace skfsoft;

namespace {

// The command line as main splits it: words without a leading "--" go to pos in their order, so
// pos[0] is the command and pos[1] usually the verb, while options go to opt under their full
// name, dashes included. A repeated option keeps its last value.
struct Args {
    std::vector<std::string> pos;
    std::map<std::string, std::string> opt;
    bool Has(const std::string& k) const { return opt.count(k) != 0; }
    // The default d stands in only for an option that was not given; one given with an empty value
    // returns the empty string.
    std::string Get(const std::string& k, const std::string& d = "") const {
        auto it = opt.find(k);
        return it == opt.end() ? d : it->second;
    }
};

// The PINs given on standard input or in the environment, wiped at exit.
struct Pins {
    std::string admin, user;
    // g_pins is a static object, so this runs when main returns, also after a failed command.
    ~Pins() {
        OPENSSL_cleanse(admin.data(), admin.size());
        OPENSSL_cleanse(user.data(), user.size());
    }
};
Pins g_pins;

// The two sources are not mixed: with fromStdin the environment is not looked at. A PIN that was
// not given stays empty, and the commands test for that.
void ReadPins(bool fromStdin) {
    if (!fromStdin) {
        if (const char* v = getenv("SKFPROV_ADMIN_PIN")) g_pins.admin = v;
        if (const char* v = getenv("SKFPROV_USER_PIN")) g_pins.user = v;
        return;
    }
    char line[256];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        std::string l(line);
        // The buffer is wiped as soon as its text is copied, and the copy l is wiped at the end of
        // the same turn.
        OPENSSL_cleanse(line, sizeof line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        // rfind with position 0 matches only at the start of the line, and 6 is the length of
        // "admin=", so "admin=1234" yields "1234". Lines with neither prefix are ignored, and a
        // later line replaces an earlier one.
        if (l.rfind("admin=", 0) == 0) g_pins.admin = l.substr(6);
        if (l.rfind("user=", 0) == 0) g_pins.user = l.substr(5);
        OPENSSL_cleanse(l.data(), l.size());
    }
}

// The result is 1, the exit status of the process, so a command can end with "return Fail(...)".
// With rv 0 only the text is printed; rv 10 adds "code 0x0000000A".
int Fail(const char* what, uint32_t rv = 0) {
    if (rv)
        fprintf(stderr, "skfprov: %s failed, code 0x%08X\n", what, rv);
    else
        fprintf(stderr, "skfprov: %s\n", what);
    return 1;
}

// Turns a status into a bool so that SKF calls can be chained with &&: the first failure prints
// its function name and stops the rest of the chain.
bool Check(uint32_t rv, const char* what) {
    if (rv == SAR_OK) return true;
    Fail(what, rv);
    return false;
}

// Connects a device and opens an application; optionally logs the user in.
struct Session {
    // Both handles stay null until their step in Open succeeds, which tells the destructor what
    // there is to close.
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    // The application is closed before the device it was opened on. After an Open that stopped
    // half way, only the handles obtained are closed.
    ~Session() {
        if (app) SKF_CloseApplication(app);
        if (dev) SKF_DisConnectDev(dev);
    }
    // An empty appName leaves app null and an empty userPin skips the login. A PIN needs an
    // application name with it, since the login runs on app. After false, handles already obtained
    // stay in the members for the destructor.
    bool Open(const std::string& devName, const std::string& appName, const std::string& userPin) {
        if (!Check(SKF_ConnectDev(devName.c_str(), &dev), "SKF_ConnectDev")) return false;
        if (!appName.empty() && !Check(SKF_OpenApplication(dev, appName.c_str(), &app), "SKF_OpenApplication"))
            return false;
        // SKF_VerifyPIN reports the remaining tries here; the value is not used further.
        uint32_t left = 0;
        if (!userPin.empty() && !Check(SKF_VerifyPIN(app, USER_TYPE, userPin.c_str(), &left), "SKF_VerifyPIN"))
            return false;
        return true;
    }
};

// Authenticates to the device in the form its record names (see SoftToken.h).
bool DeviceAuth(DEVHANDLE dev, const std::string& devName) {
    DeviceRecord rec;
    if (!LoadDevice(devName, rec)) return false;
    // The challenge is 8 random bytes from the device, followed in block by 8 zero bytes to fill
    // one 16-byte cipher block. out has 32 bytes because the plain form sends block and key
    // together.
    uint8_t rnd[8], block[16] = {}, out[32] = {};
    if (!Check(SKF_GenRandom(dev, rnd, sizeof rnd), "SKF_GenRandom")) return false;
    memcpy(block, rnd, sizeof rnd);
    // Length of the answer given to SKF_DevAuth: 16 for the encrypted forms, 32 for the plain one.
    // In the SM4 branch it is also the output size passed to SKF_Encrypt.
    uint32_t n = 16;
    bool ok = true;
    if (rec.authForm == "plain") {
        memcpy(out, block, 16);
        // The plain form sends the padded challenge in bytes 0 to 15 and the key itself in bytes
        // 16 to 31.
        memcpy(out + 16, rec.authKey, 16);
        n = 32;
    } else if (rec.authForm == "3des") {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n1 = 0;
        // Two-key triple DES takes exactly the 16 bytes of authKey. The input is two full 8-byte
        // blocks, so the update call already delivers all 16 bytes and no final call is needed; n1
        // confirms that.
        ok = ctx && EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, rec.authKey, nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &n1, block, 16) == 1 && n1 == 16;
        EVP_CIPHER_CTX_free(ctx);
    } else {
        void* key = nullptr;
        BLOCKCIPHERPARAM p{};
        // This branch serves "sm4" and any form other than the two above. The challenge is
        // encrypted through the device's own SKF functions, and the key handle is closed below
        // whether or not the chain succeeded.
        ok = Check(SKF_SetSymmKey(dev, rec.authKey, SGD_SM4_ECB, &key), "SKF_SetSymmKey") &&
             Check(SKF_EncryptInit(key, p), "SKF_EncryptInit") && Check(SKF_Encrypt(key, block, 16, out, &n), "SKF_Encrypt");
        if (key) SKF_CloseHandle(key);
    }
    ok = ok && Check(SKF_DevAuth(dev, out, n), "SKF_DevAuth");
    // In the plain form out holds the device key, so it is wiped on success and on failure.
    OPENSSL_cleanse(out, sizeof out);
    return ok;
}

// Null means either that the file could not be opened or that it holds no PEM certificate. The
// caller owns the result and frees it with X509_free.
X509* ReadCert(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return x;
}

EVP_PKEY* ReadKey(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    // Without a callback or password OpenSSL uses its default one, which asks on the terminal when
    // the key is encrypted.
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return k;
}

// Builds an extension from OpenSSL's text form, where a leading "critical," sets the critical
// flag. The subject key identifier "hash" is computed from the key in cert, so the public key must
// be set before that call; "keyid" is taken from issuer.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    // X509_add_ext stores a copy, so ext is freed here in either case; -1 appends it after the
    // existing extensions.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Issues a certificate for an SM2 public key under the CA; SM2 CAs sign with SM3 and the
// default user ID "1234567812345678", other CAs with SHA-256.
bool Issue(const uint8_t pub[64], const std::string& cn, bool sign, X509* ca, EVP_PKEY* caKey, long days,
           Bytes& der, std::string& pem) {
    Pkey subjectKey = Sm2PublicPkey(pub);
    X509* x = X509_new();
    if (!x || !subjectKey) return false;
    uint8_t serial[12];
    Random(serial, sizeof serial);
    // Clearing the top bit keeps the serial number positive, and setting the lowest bit of the
    // first byte keeps that byte from being zero, so the number takes all 12 bytes. For example
    // 0x80 becomes 0x01 and 0xFE becomes 0x7F.
    serial[0] &= 0x7F;
    serial[0] |= 0x01;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // The version field counts from zero: 2 means X.509 v3, which the extensions below require.
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) && X509_set_version(x, 2) == 1;
    BN_free(bn);
    X509_NAME* name = X509_NAME_new();
    // From here on ok carries the first failure forward, so later steps are skipped while the
    // objects are still freed. The issuer name is copied from the CA's subject, because verifiers
    // find the issuer by comparing these two names.
    ok = ok && name &&
         X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CN"), -1, -1, 0) &&
         X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vort"), -1, -1, 0) &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                    -1, 0) &&
         X509_set_subject_name(x, name) == 1 && X509_set_issuer_name(x, X509_get_subject_name(ca)) == 1;
    X509_NAME_free(name);
    // Validity starts one hour back, so a machine whose clock is a little slow accepts the
    // certificate at once. The end counts from now: 365 days give 31536000 seconds. The key is set
    // before the extensions because the key identifier is hashed from it.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), -3600) && X509_gmtime_adj(X509_getm_notAfter(x), days * 86400L) &&
         X509_set_pubkey(x, subjectKey.get()) == 1 && AddExt(x, ca, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(x, ca, NID_key_usage, sign ? "critical,digitalSignature,nonRepudiation"
                                           : "critical,keyEncipherment,dataEncipherment,keyAgreement") &&
         AddExt(x, ca, NID_subject_key_identifier, "hash");
    // The authority key identifier is added when the CA certificate offers one.
    if (ok && X509_get0_subject_key_id(ca)) ok = AddExt(x, ca, NID_authority_key_identifier, "keyid");
    if (ok) {
        EVP_MD_CTX* mctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        const bool sm2 = EVP_PKEY_is_a(caKey, "SM2");
        ok = mctx != nullptr;
        if (ok && sm2) {
            pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, caKey, nullptr);
            // The ID must be set before EVP_DigestSignInit, since SM2 hashes it ahead of the
            // signed data. A verifier has to use the same ID or the signature does not match.
            ok = pctx && EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) > 0;
            // Handing pctx to the digest context does not transfer ownership, so it is freed
            // separately below, after mctx.
            if (ok) EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
        }
        // X509_sign_ctx returns the signature length, hence the test for more than 0. Nothing in
        // the certificate may change after this step.
        ok = ok && EVP_DigestSignInit(mctx, nullptr, sm2 ? EVP_sm3() : EVP_sha256(), nullptr, caKey) == 1 &&
             X509_sign_ctx(x, mctx) > 0;
        EVP_MD_CTX_free(mctx);
        EVP_PKEY_CTX_free(pctx);
    }
    if (ok) {
        // The first call only measures the DER form; the second writes it. i2d_X509 moves p past
        // the written bytes, so a separate pointer is used and der keeps its start.
        int n = i2d_X509(x, nullptr);
        der.resize(n > 0 ? static_cast<size_t>(n) : 0);
        unsigned char* p = der.data();
        ok = n > 0 && i2d_X509(x, &p) == n;
        BIO* b = BIO_new(BIO_s_mem());
        ok = ok && b && PEM_write_bio_X509(b, x) == 1;
        if (ok) {
            char* data = nullptr;
            // data points into memory owned by the BIO, so the text is copied to pem before
            // BIO_free.
            long len = BIO_get_mem_data(b, &data);
            pem.assign(data, static_cast<size_t>(len));
        }
        BIO_free(b);
    }
    X509_free(x);
    return ok;
}

// An empty path counts as success, so an output option that was not given can be passed straight
// in.
bool WriteText(const std::string& path, const std::string& text) {
    return path.empty() || WriteAll(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// "add" fills a new record and "set" loads an existing one; the options below then apply to both.
// Nothing is stored before SaveDevice at the end, so a refused option leaves the saved record as
// it was.
int DeviceCmd(const Args& a) {
    if (a.pos.size() < 3) return Fail("device: name missing");
    const std::string& verb = a.pos[1];
    DeviceRecord rec;
    if (verb == "add") {
        rec.name = a.pos[2];
        if (!ValidName(rec.name.c_str(), 63)) return Fail("device: bad name");
        if (LoadDevice(rec.name, rec)) return Fail("device: exists");
        // LoadDevice was given rec itself, so the name is assigned again after the failed look-up
        // rather than relied on.
        rec.name = a.pos[2];
        rec.serial = a.Get("--serial");
        rec.label = a.Get("--label", rec.name);
        rec.manufacturer = a.Get("--manufacturer", "Vort soft token");
        rec.order = strtol(a.Get("--order", "0").c_str(), nullptr, 10);
        rec.present = !a.Has("--absent");
        // Starting key for a new device; --authkey replaces it further down.
        memcpy(rec.authKey, "1234567812345678", 16);
    } else if (verb == "set") {
        if (!LoadDevice(a.pos[2], rec)) return Fail("device: not found");
        // Any value other than "0" counts as present.
        if (a.Has("--present")) rec.present = a.Get("--present") != "0";
        if (a.Has("--serial")) rec.serial = a.Get("--serial");
        if (a.Has("--order")) rec.order = strtol(a.Get("--order").c_str(), nullptr, 10);
    } else {
        return Fail("device: unknown verb");
    }
    // Checked after both verbs, so "set" cannot bring in a longer serial either: 31 characters
    // pass, 32 are refused.
    if (rec.serial.size() > 31 || rec.label.size() > 31) return Fail("device: serial and label take 31 characters");
    if (a.Has("--authkey")) {
        Bytes k;
        // The size test also protects the copy below, which reads 16 bytes whatever was decoded.
        if (!FromHex(a.Get("--authkey"), k) || k.size() != 16) return Fail("device: authkey is 32 hex digits");
        memcpy(rec.authKey, k.data(), 16);
    }
    if (a.Has("--authform")) {
        rec.authForm = a.Get("--authform");
        if (rec.authForm != "sm4" && rec.authForm != "plain" && rec.authForm != "3des")
            return Fail("device: authform is sm4, plain or 3des");
    }
    if (a.Has("--authretries")) {
        // Sets the limit and the tries left together, so "set" with this option also gives a
        // device its full number of tries again. Text that is not a number is read as 0 and
        // refused.
        rec.authRetries = rec.authLeft = strtoul(a.Get("--authretries").c_str(), nullptr, 10);
        if (rec.authRetries == 0) return Fail("device: authretries is at least 1");
    }
    // Base 0 lets the value be written in decimal or, with 0x, in hexadecimal.
    if (a.Has("--devauthalg")) rec.devAuthAlg = strtoul(a.Get("--devauthalg").c_str(), nullptr, 0);
    if (a.Has("--freespace")) rec.freeSpace = strtoul(a.Get("--freespace").c_str(), nullptr, 0);
    if (a.Has("--reportlogin")) rec.reportLogin = a.Get("--reportlogin") != "0";
    return SaveDevice(rec) ? 0 : Fail("device: cannot write");
}

int AppCmd(const Args& a) {
    if (a.pos.size() < 4 || a.pos[1] != "add") return Fail("app add DEV APP ...");
    Session s;
    // The session is opened without an application, since it does not exist yet. Device
    // authentication comes before SKF_CreateApplication and must use this same device handle.
    if (!s.Open(a.pos[2], "", "") || !DeviceAuth(s.dev, a.pos[2])) return 1;
    uint32_t ar = strtoul(a.Get("--admin-retries", "10").c_str(), nullptr, 10);
    uint32_t ur = strtoul(a.Get("--user-retries", "10").c_str(), nullptr, 10);
    if (g_pins.admin.empty() || g_pins.user.empty()) return Fail("app: admin and user PINs are needed");
    // The new application's handle goes into s.app, so the session closes it together with the
    // device.
    return Check(SKF_CreateApplication(s.dev, a.pos[3].c_str(), g_pins.admin.c_str(), ar, g_pins.user.c_str(), ur,
                                       SECURE_ANYONE_ACCOUNT, &s.app),
                 "SKF_CreateApplication")
               ? 0
               : 1;
}

// An RSA container as a vendor's RSA-and-SM2 key holds it: marked RSA, optionally with a
// certificate (the token answers its RSA functions "not supported").
int RsaContainerCmd(const Args& a) {
    Session s;
    // Open would take an empty PIN as "no login", so a missing one is refused here first.
    if (g_pins.user.empty()) return Fail("container: the user PIN is needed");
    if (!s.Open(a.pos[2], a.pos[3], g_pins.user)) return 1;
    HCONTAINER cont = nullptr;
    if (!Check(SKF_CreateContainer(s.app, a.pos[4].c_str(), &cont), "SKF_CreateContainer")) return 1;
    const uint8_t mark = '1';
    // The mark is a one-byte file named "rsa" in the container's folder, written directly to the
    // token's store. The container is created first so that its folder belongs to an existing
    // container.
    bool ok = WriteAll(TokenRoot() / a.pos[2] / "apps" / a.pos[3] / "containers" / a.pos[4] / "rsa", &mark, 1);
    if (ok && a.Has("--cert")) {
        Bytes der;
        // The certificate bytes are passed on as read, so the file must already be DER. The flag 1
        // stores it as the signing certificate.
        ok = ReadAll(a.Get("--cert"), der) &&
             Check(SKF_ImportCertificate(cont, 1, der.data(), static_cast<uint32_t>(der.size())), "SKF_ImportCertificate");
    }
    SKF_CloseContainer(cont);
    return ok ? 0 : Fail("container: cannot make the RSA container");
}

// Fills a container in one run: the token makes the signing pair, the encryption pair is made here
// and imported, then both public keys get a certificate from the CA and both certificates are
// stored in the container.
int ContainerCmd(const Args& a) {
    if (a.pos.size() >= 5 && a.pos[1] == "add-rsa") return RsaContainerCmd(a);
    if (a.pos.size() < 5 || a.pos[1] != "add") return Fail("container add DEV APP CONT ...");
    // The CA files are read before the token is opened, so a wrong path ends the command with the
    // token unchanged.
    std::unique_ptr<X509, void (*)(X509*)> ca(ReadCert(a.Get("--ca-cert")), X509_free);
    Pkey caKey(ReadKey(a.Get("--ca-key")));
    if (!ca || !caKey) return Fail("container: CA certificate or key not readable");
    Session s;
    if (g_pins.user.empty()) return Fail("container: the user PIN is needed");
    if (!s.Open(a.pos[2], a.pos[3], g_pins.user)) return 1;
    HCONTAINER cont = nullptr;
    if (!Check(SKF_CreateContainer(s.app, a.pos[4].c_str(), &cont), "SKF_CreateContainer")) return 1;
    ECCPUBLICKEYBLOB signBlob{};
    // The private half stays in the token; only the public key comes back. It is used twice below,
    // to wrap the session key and to issue the signing certificate.
    if (!Check(SKF_GenECCKeyPair(cont, SGD_SM2_1, &signBlob), "SKF_GenECCKeyPair")) return 1;

    // Encryption pair: made here and imported enveloped to the signing key, as a CA would.
    Sm2Key enc;
    if (!Sm2Generate(enc)) return Fail("container: key generation");
    // The blob ends in an ECC cipher blob whose cipher text has variable length; the extra 64
    // bytes leave room for the 16-byte session key encrypted there.
    Bytes buf(sizeof(ENVELOPEDKEYBLOB) + 64, 0);
    auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(buf.data());
    env->Version = 1;
    env->ulSymmAlgID = SGD_SM4_ECB;
    env->ulBits = 256;
    env->PubKey.BitLen = 256;
    // The coordinate fields are 64 bytes wide and big-endian, so a 256-bit value sits in the last
    // 32 bytes and the first 32 stay zero. enc.pub holds X in its first half and Y in its second.
    memcpy(env->PubKey.XCoordinate + 32, enc.pub, 32);
    memcpy(env->PubKey.YCoordinate + 32, enc.pub + 32, 32);
    uint8_t sym[16], plain[64] = {};
    Random(sym, sizeof sym);
    // The private key is right-aligned the same way: 32 zero bytes, then the 32 key bytes, which
    // makes 64 bytes or four SM4 blocks and needs no padding.
    memcpy(plain + 32, enc.priv, 32);
    void* key = nullptr;
    BLOCKCIPHERPARAM p{};
    uint32_t n = 64;
    // Builds the envelope from the outside in: the random key sym is encrypted to the signing
    // public key, then the private key is encrypted under sym. The import can only open it with
    // the signing key of the same container, so that pair has to exist first.
    bool ok = Check(SKF_ExtECCEncrypt(s.dev, &signBlob, sym, 16, &env->ECCCipherBlob), "SKF_ExtECCEncrypt") &&
              Check(SKF_SetSymmKey(s.dev, sym, SGD_SM4_ECB, &key), "SKF_SetSymmKey") &&
              Check(SKF_EncryptInit(key, p), "SKF_EncryptInit") &&
              Check(SKF_Encrypt(key, plain, 64, env->cbEncryptedPriKey, &n), "SKF_Encrypt") &&
              Check(SKF_ImportECCKeyPair(cont, env), "SKF_ImportECCKeyPair");
    if (key) SKF_CloseHandle(key);
    // The session key and the clear private key are wiped before the result is looked at, so the
    // failure path clears them too.
    OPENSSL_cleanse(sym, sizeof sym);
    OPENSSL_cleanse(plain, sizeof plain);
    if (!ok) return 1;

    const std::string cn = a.Get("--cn", a.pos[4]);
    const long days = strtol(a.Get("--days", "365").c_str(), nullptr, 10);
    Bytes signDer, encDer;
    std::string signPem, encPem;
    // The argument false selects the encryption key usages; the signing certificate below passes
    // true. Both get the same name and validity.
    if (!Issue(enc.pub, cn, false, ca.get(), caKey.get(), days, encDer, encPem))
        return Fail("container: issuing the encryption certificate");
    uint8_t signPub[64];
    // Issue takes X and Y as 64 joined bytes, so the 32 significant bytes of each wide field are
    // put together here.
    memcpy(signPub, signBlob.XCoordinate + 32, 32);
    memcpy(signPub + 32, signBlob.YCoordinate + 32, 32);
    if (!Issue(signPub, cn, true, ca.get(), caKey.get(), days, signDer, signPem))
        return Fail("container: issuing the signing certificate");
    // The second argument tells the certificates apart: 1 for signing, 0 for encryption. Swapping
    // them would pair each key with the other one's certificate.
    if (!Check(SKF_ImportCertificate(cont, 1, signDer.data(), static_cast<uint32_t>(signDer.size())),
               "SKF_ImportCertificate") ||
        !Check(SKF_ImportCertificate(cont, 0, encDer.data(), static_cast<uint32_t>(encDer.size())),
               "SKF_ImportCertificate"))
        return 1;
    SKF_CloseContainer(cont);
    // The PEM copies are written only after the token has accepted both certificates; either path
    // may be left out.
    if (!WriteText(a.Get("--sign-cert-out"), signPem) || !WriteText(a.Get("--enc-cert-out"), encPem))
        return Fail("container: cannot write the certificates out");
    return 0;
}

int FileCmd(const Args& a) {
    if (a.pos.size() < 5 || a.pos[1] != "add") return Fail("file add DEV APP NAME ...");
    Bytes data;
    // --in wins when both sources are given. With neither, the text is empty and so is the file.
    if (a.Has("--in")) {
        if (!ReadAll(a.Get("--in"), data)) return Fail("file: input not readable");
    } else {
        std::string t = a.Get("--text");
        data.assign(t.begin(), t.end());
    }
    Session s;
    // With no user PIN given, Open skips the login and the file is created without it.
    if (!s.Open(a.pos[2], a.pos[3], g_pins.user)) return 1;
    uint32_t r = strtoul(a.Get("--read", "255").c_str(), nullptr, 0);
    uint32_t w = strtoul(a.Get("--write", "255").c_str(), nullptr, 0);
    const char* name = a.pos[4].c_str();
    // The file is created with exactly the size of the data and then filled from offset 0.
    return Check(SKF_CreateFile(s.app, name, static_cast<uint32_t>(data.size()), r, w), "SKF_CreateFile") &&
                   Check(SKF_WriteFile(s.app, name, 0, data.data(), static_cast<uint32_t>(data.size())),
                         "SKF_WriteFile")
               ? 0
               : 1;
}

int FaultCmd(const Args& a) {
    fs::path p = TokenRoot() / "faults.conf";
    if (a.pos.size() >= 2 && a.pos[1] == "clear") {
        std::error_code ec;
        // The error_code form does not throw, so clearing succeeds when there is no fault file.
        fs::remove(p, ec);
        return 0;
    }
    if (a.pos.size() < 4 || a.pos[1] != "add") return Fail("fault add FUNCTION ACTION [COUNT] | fault clear");
    if (a.pos[2].rfind("SKF_", 0) != 0) return Fail("fault: not an SKF function");
    Bytes old;
    // The result is ignored on purpose: before the first fault there is no file, and old simply
    // stays empty.
    ReadAll(p, old);
    // One line per fault, added after the existing ones: "fault add SKF_Encrypt leadingzero 2"
    // appends "SKF_Encrypt leadingzero 2". Without a count the line ends after the action.
    std::string line = a.pos[2] + " " + a.pos[3] + (a.pos.size() > 4 ? " " + a.pos[4] : "") + "\n";
    old.insert(old.end(), line.begin(), line.end());
    return MakeDirs(TokenRoot()) && WriteAll(p, old.data(), old.size()) ? 0 : Fail("fault: cannot write");
}

int InstallCmd(const Args& a) {
    if (a.pos.size() < 4) return Fail("install DRIVER_SO SYSTEM_DIR FILE_NAME");
    const std::string& name = a.pos[3];
    // Both kinds of separator and the names "." and ".." are refused, so the target lies directly
    // in the given folder.
    if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name == "." || name == "..")
        return Fail("install: the file name must not hold a folder");
    Bytes so;
    if (!ReadAll(a.pos[1], so)) return Fail("install: driver not readable");
    if (!MakeDirs(a.pos[2])) return Fail("install: system folder not writable");
    fs::path dst = fs::path(a.pos[2]) / name;
    if (!WriteAll(dst, so.data(), so.size())) return Fail("install: cannot write");
    // replace sets the mode to exactly read, write and execute for the owner; group and others get
    // no access.
    fs::permissions(dst, fs::perms::owner_all, fs::perm_options::replace);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    DisableFaultHooks();
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        // These two options take no value, so they must be matched before the general case, which
        // would swallow the next word. The stored "1" only makes Has true.
        if (s == "--absent" || s == "--pins-stdin") {
            a.opt[s] = "1";
        } else if (s == "--user-pin" || s == "--admin-pin") {
            // Refused as soon as the option is met, before its value is read into opt.
            return Fail("PINs are not taken from the command line: use SKFPROV_ADMIN_PIN and SKFPROV_USER_PIN "
                        "or --pins-stdin");
        } else if (s.rfind("--", 0) == 0) {
            if (i + 1 >= argc) return Fail("option without value");
            // The next word is taken as the value whatever it looks like, even when it starts with
            // "--".
            a.opt[s] = argv[++i];
        } else {
            a.pos.push_back(s);
        }
    }
    // The folder is passed on through the environment, so it is set before any command runs; the
    // last argument makes it replace a value already there.
    if (a.Has("--dir")) setenv("VORT_SKFSOFT_DIR", a.Get("--dir").c_str(), 1);
    ReadPins(a.Has("--pins-stdin"));
    if (a.pos.empty()) return Fail("usage: skfprov (device|app|container|file|fault|install) ...");
    const std::string& cmd = a.pos[0];
    if (cmd == "device") return DeviceCmd(a);
    if (cmd == "app") return AppCmd(a);
    if (cmd == "container") return ContainerCmd(a);
    if (cmd == "file") return FileCmd(a);
    if (cmd == "fault") return FaultCmd(a);
    if (cmd == "install") return InstallCmd(a);
    return Fail("unknown command");
}
