/*
 * Sets up SoftHSM2 tokens for tests through PKCS#11 and fills them with keys, certificates and
 * data objects. SoftHsmTokens points the module at a private token folder by an environment
 * variable; InitTokens() must then create the tokens and set the user PIN before the other
 * operations can log in. Each operation loads the module through Module, opens a Session on the
 * token found by its label, and undoes both on return, so only what is stored on the token lasts
 * between calls. Separate helpers place a module and its ini file in the system directory.
 */
#include "testsupport/SoftHsm.h"

#include "testsupport/MachineRoot.h"

#include <windows.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace vort::test {

namespace fs = std::filesystem;

namespace {

// The module loaded and initialised for one call of the helper; finalised only when this call
// initialised it.
class Module {
public:
    // Failure at any step leaves f_ null, which operator bool reports. Callers must test that
    // before using the arrow operator, directly or through Session::ok().
    Module() {
        handle_ = dlopen(SoftHsmModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
        auto get = handle_ ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList")) : nullptr;
        if (get == nullptr || get(&f_) != CKR_OK) {
            f_ = nullptr;
            return;
        }
        const CK_RV rv = f_->C_Initialize(nullptr);
        // When other code in the process has already initialised the module, it is used but not
        // finalised here, as C_Finalize would end that code's sessions too.
        own_ = rv == CKR_OK;
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) f_ = nullptr;
    }
    ~Module() {
        // Finalising comes before dlclose(), because f_ points into the loaded library.
        if (f_ != nullptr && own_) f_->C_Finalize(nullptr);
        if (handle_ != nullptr) dlclose(handle_);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    CK_FUNCTION_LIST_PTR operator->() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }

    // Slots with a token present, in the module's order; with initialisedOnly, only those whose
    // token is initialised.
    std::vector<CK_SLOT_ID> Slots(bool initialisedOnly) const {
        // The first call asks only for the number of slots, the second fills the list; n is then
        // taken again in case fewer were returned.
        CK_ULONG n = 0;
        if (f_->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK) return {};
        std::vector<CK_SLOT_ID> all(n);
        if (f_->C_GetSlotList(CK_TRUE, all.data(), &n) != CKR_OK) return {};
        all.resize(n);
        std::vector<CK_SLOT_ID> out;
        for (CK_SLOT_ID s : all) {
            CK_TOKEN_INFO info{};
            if (f_->C_GetTokenInfo(s, &info) != CKR_OK) continue;
            if (!initialisedOnly || (info.flags & CKF_TOKEN_INITIALIZED)) out.push_back(s);
        }
        return out;
    }

    // Finds the first initialised token with this label. Token labels are 32 bytes filled up with
    // blanks and have no terminating zero, hence memcmp on the padded form and not a string
    // comparison.
    bool SlotOf(const std::string& label, CK_SLOT_ID* slot) const {
        const std::string padded = Padded(label);
        for (CK_SLOT_ID s : Slots(true)) {
            CK_TOKEN_INFO info{};
            if (f_->C_GetTokenInfo(s, &info) == CKR_OK && memcmp(info.label, padded.data(), 32) == 0) {
                *slot = s;
                return true;
            }
        }
        return false;
    }

    // Gives exactly 32 characters: "abc" gets 29 blanks, and a longer label is cut. Two labels
    // that differ only after the 32nd character therefore name the same token.
    static std::string Padded(const std::string& label) {
        std::string p = label.substr(0, 32);
        p.resize(32, ' ');
        return p;
    }

private:
    void* handle_ = nullptr;
    CK_FUNCTION_LIST_PTR f_ = nullptr;
    // True only when this object's own C_Initialize succeeded, which makes it the one to finalise.
    bool own_ = false;
};

// A read-write session on the named token, logged in as the user when a PIN is given.
class Session {
public:
    // Opens the session in steps and stops at the first failure: a missing module, token or
    // session leaves h_ at 0, while a refused PIN leaves the session open and its code in
    // loginRv_. ok() covers both cases.
    Session(const Module& m, const std::string& token, const std::string* pin) : m_(m) {
        CK_SLOT_ID slot = 0;
        if (!m || !m.SlotOf(token, &slot)) return;
        if (m_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h_) != CKR_OK) {
            h_ = 0;
            return;
        }
        if (pin != nullptr) {
            loginRv_ = m_->C_Login(h_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin->data())),
                                   pin->size());
            loggedIn_ = loginRv_ == CKR_OK;
        }
    }
    ~Session() {
        // Logging out needs the session handle, so it comes before closing, and it is done only
        // after a login that succeeded here.
        if (loggedIn_) m_->C_Logout(h_);
        if (h_ != 0) m_->C_CloseSession(h_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CK_SESSION_HANDLE handle() const { return h_; }
    bool ok() const { return h_ != 0 && (loginRv_ == CKR_OK); }
    CK_RV loginRv() const { return loginRv_; }

private:
    // Held by reference, so the Module must outlive the session. Callers declare the Module first,
    // and C++ then destroys it last.
    const Module& m_;
    CK_SESSION_HANDLE h_ = 0;
    // Stays CKR_OK when no PIN was given, so ok() then depends on the handle alone.
    CK_RV loginRv_ = CKR_OK;
    bool loggedIn_ = false;
};

std::string SystemDirectory() {
    // Zeroed first, so a call that writes nothing yields an empty string.
    char dir[MAX_PATH] = {};
    GetSystemDirectoryA(dir, sizeof dir);
    return dir;
}

// Reads one attribute in two calls: with a null pointer to learn its length, then into a buffer of
// that size. The result is empty when the object lacks the attribute or the token refuses to
// reveal it, so callers cannot tell that from an empty value.
std::vector<uint8_t> Attribute(const Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (m->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
    std::vector<uint8_t> v(a.ulValueLen);
    a.pValue = v.data();
    if (m->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return {};
    v.resize(a.ulValueLen);
    return v;
}

// The RSA key of the token's numbers: public only, or whole when the private numbers are given.
std::shared_ptr<EVP_PKEY> RsaKey(const std::vector<std::vector<uint8_t>>& numbers) {
    // The order is a contract with GenerateRsaKeyPair(), which passes bare numbers in this same
    // sequence: modulus and public exponent first, then the six private values.
    static const char* const kNames[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> bns;
    for (size_t i = 0; i < numbers.size() && i < 8; ++i) {
        // PKCS#11 gives big integers with the highest byte first, which is what BN_bin2bn()
        // expects.
        BIGNUM* bn = BN_bin2bn(numbers[i].data(), static_cast<int>(numbers[i].size()), nullptr);
        bns.push_back(bn);
        OSSL_PARAM_BLD_push_BN(bld, kNames[i], bn);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &key, numbers.size() > 2 ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    // The builder keeps only references to the numbers until OSSL_PARAM_BLD_to_param() copies
    // them, so they must not be freed before that call.
    for (BIGNUM* bn : bns) BN_free(bn);
    // If building the key failed, this holds a null pointer.
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Encodes an OpenSSL object as DER. With p null, the i2d function allocates the buffer itself,
// which is why it is released with OPENSSL_free(). A null object or a failed encoding gives an
// empty vector.
template <class T>
std::vector<uint8_t> I2d(int (*i2d)(const T*, unsigned char**), const T* v) {
    unsigned char* p = nullptr;
    const int n = v != nullptr ? i2d(v, &p) : -1;
    std::vector<uint8_t> out(p, p + std::max(n, 0));
    OPENSSL_free(p);
    return out;
}

}  // namespace

std::string SoftHsmModulePath() { return VORT_SOFTHSM2_MODULE; }

std::string P11DoublePath(const std::string& name) { return std::string(VORT_P11DOUBLE_DIR) + "/lib" + name + ".so"; }

// Makes the module reachable under fileName in the system directory by a symbolic link. An earlier
// entry is removed first, since creating a link over an existing name fails. Each call overwrites
// ec, so the result tells only whether the link was made.
bool InstallP11Module(const std::string& fileName, const std::string& modulePath) {
    const fs::path dir = SystemDirectory();
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::remove(dir / fileName, ec);
    fs::create_symlink(modulePath, dir / fileName, ec);
    return !ec;
}

// Lists the modules in the order given, with sections counted from 1: two names give
// DeviceCount=2, then Device_1 and Device_2. The file goes in the same directory that
// InstallP11Module() uses.
void WriteP11SkfIni(const std::vector<std::string>& fileNames) {
    std::string ini = "[DeviceCount]\r\nDeviceCount=" + std::to_string(fileNames.size()) + "\r\n";
    for (size_t i = 0; i < fileNames.size(); ++i)
        ini += "[Device_" + std::to_string(i + 1) + "]\r\nDLLName=" + fileNames[i] + "\r\n";
    WriteFileBytes(fs::path(SystemDirectory()) / "P11_SKF.ini", ini);
}

SoftHsmTokens::SoftHsmTokens(const fs::path& root) : tokens_(root / "softhsm2" / "tokens") {
    fs::create_directories(tokens_);
    const fs::path conf = root / "softhsm2" / "softhsm2.conf";
    WriteFileBytes(conf, "directories.tokendir = " + tokens_.string() +
                             "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
    // The old value is copied, because the pointer from getenv() may no longer hold it after
    // setenv().
    if (const char* old = getenv("SOFTHSM2_CONF")) {
        hadConf_ = true;
        oldConf_ = old;
    }
    // SoftHSM2 reads this variable when it is initialised, so it must be set before a Module is
    // made. It applies to the whole process: two of these objects alive at once would share the
    // later one's folder.
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
}

SoftHsmTokens::~SoftHsmTokens() {
    // A variable that was not set before is removed again, which is not the same as setting it to
    // an empty text.
    if (hadConf_)
        setenv("SOFTHSM2_CONF", oldConf_.c_str(), 1);
    else
        unsetenv("SOFTHSM2_CONF");
}

// Creates the tokens in two passes. The first makes them under placeholder names; the module is
// then finalised and loaded again, and the second gives labels[i] to the i-th token listed.
// Labelling in the first pass would not do, because the slot order can change on reloading and the
// labels would then no longer follow it.
bool SoftHsmTokens::InitTokens(const std::vector<std::string>& labels, const std::string& userPin) {
    // Kept because the later operations log in with this PIN, whichever token they name.
    userPin_ = userPin;
    auto* so = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kSoPin));
    const CK_ULONG soLen = strlen(kSoPin);
    {
        // First the tokens themselves, each in SoftHSM2's spare slot, which moves on.
        Module m;
        if (!m) return false;
        for (size_t i = 0; i < labels.size(); ++i) {
            // Asked for anew in each round: initialising the spare slot's token makes another
            // spare appear, and the last slot listed is the one to use.
            const std::vector<CK_SLOT_ID> all = m.Slots(false);
            if (all.empty()) return false;
            const std::string placeholder = Module::Padded("new" + std::to_string(i));
            if (m->C_InitToken(all.back(), so, soLen,
                               reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(placeholder.data()))) != CKR_OK)
                return false;
        }
    }
    // Loaded afresh, the module lists the tokens in their lasting order; the labels follow it.
    Module m;
    if (!m) return false;
    const std::vector<CK_SLOT_ID> slots = m.Slots(true);
    // Fewer tokens than labels would make slots[i] below run past the end.
    if (slots.size() < labels.size()) return false;
    for (size_t i = 0; i < labels.size(); ++i) {
        const std::string label = Module::Padded(labels[i]);
        // Initialising a token again replaces its label but needs the SO PIN it was made with, so
        // both passes use the same one. It must also come before the session is opened, as PKCS#11
        // refuses it while the token has one.
        if (m->C_InitToken(slots[i], so, soLen, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(label.data()))) !=
            CKR_OK)
            return false;
        CK_SESSION_HANDLE s = 0;
        if (m->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return false;
        // Only the security officer may set the user PIN, and a newly initialised token has none,
        // so without this step no user login would work.
        CK_RV rv = m->C_Login(s, CKU_SO, so, soLen);
        if (rv == CKR_OK)
            rv = m->C_InitPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(userPin.data())), userPin.size());
        // The session is ended whether or not the PIN was set; rv keeps the result that counts.
        m->C_Logout(s);
        m->C_CloseSession(s);
        if (rv != CKR_OK) return false;
    }
    return true;
}

// Generates the pair on the token and reads its numbers back into an OpenSSL key, so a test can
// check the token's work outside it. If the login or the generation fails, the result carries the
// id but no key.
P11KeyPair SoftHsmTokens::GenerateRsaKeyPair(const std::string& token, const std::vector<uint8_t>& id, int bits,
                                             bool exportable, const std::string& label) {
    P11KeyPair out;
    out.id = id;
    Module m;
    Session s(m, token, &userPin_);
    if (!s.ok()) return out;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG modulusBits = static_cast<CK_ULONG>(bits);
    // The public exponent 65537, highest byte first: 1 * 65536 + 0 * 256 + 1.
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    auto* idp = const_cast<uint8_t*>(id.data());
    auto* lab = const_cast<char*>(label.data());
    // Not private, so the public key can be found without logging in.
    CK_ATTRIBUTE pub[] = {
        {CKA_TOKEN, &yes, sizeof yes},           {CKA_PRIVATE, &no, sizeof no},
        {CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits},
        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
        {CKA_ID, idp, id.size()},                {CKA_LABEL, lab, label.size()},
        {CKA_VERIFY, &yes, sizeof yes},          {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_WRAP, &yes, sizeof yes},
    };
    // The token reveals the private numbers only when the key is both extractable and not
    // sensitive, so exportable switches the two attributes in opposite directions.
    CK_ATTRIBUTE prv[] = {
        {CKA_TOKEN, &yes, sizeof yes},           {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_ID, idp, id.size()},                {CKA_LABEL, lab, label.size()},
        {CKA_SIGN, &yes, sizeof yes},            {CKA_DECRYPT, &yes, sizeof yes},
        {CKA_UNWRAP, &yes, sizeof yes},          {CKA_SENSITIVE, exportable ? &no : &yes, sizeof yes},
        {CKA_EXTRACTABLE, exportable ? &yes : &no, sizeof yes},
    };
    CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
    if (m->C_GenerateKeyPair(s.handle(), &mech, pub, sizeof pub / sizeof pub[0], prv, sizeof prv / sizeof prv[0], &hPub,
                             &hPrv) != CKR_OK)
        return out;
    std::vector<std::vector<uint8_t>> numbers = {Attribute(m, s.handle(), hPub, CKA_MODULUS),
                                                 Attribute(m, s.handle(), hPub, CKA_PUBLIC_EXPONENT)};
    // An exportable key adds six numbers to the two public ones, eight in all, and RsaKey() builds
    // a whole pair. Otherwise it gets two and builds the public half, while the private key stays
    // on the token.
    if (exportable)
        for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                                    CKA_COEFFICIENT})
            numbers.push_back(Attribute(m, s.handle(), hPrv, t));
    out.key = RsaKey(numbers);
    return out;
}

// Stores der unchanged even when it does not parse as a certificate, which lets tests put a broken
// one on a token. Using the same id as a key pair is what ties the two together.
bool SoftHsmTokens::AddCertificate(const std::string& token, const std::vector<uint8_t>& id,
                                   const std::vector<uint8_t>& der, const std::string& label) {
    Module m;
    Session s(m, token, &userPin_);
    if (!s.ok()) return false;
    // The names and the serial number as the certificate holds them; a value that is no
    // certificate keeps an empty name.
    std::vector<uint8_t> subject = {0x30, 0x00}, issuer = {0x30, 0x00}, serial = {0x02, 0x01, 0x00};
    unsigned char keyHash[20] = {};
    bool hasHash = false;
    // d2i_X509() moves the pointer it is given, so it works on a copy.
    const unsigned char* p = der.data();
    // When parsing fails, the empty names and the serial number 0 set above stay in place.
    if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
        subject = I2d(i2d_X509_NAME, X509_get_subject_name(x));
        issuer = I2d(i2d_X509_NAME, X509_get_issuer_name(x));
        serial = I2d(i2d_ASN1_INTEGER, X509_get_serialNumber(x));
        // As tokens keep it: SHA-1 of the subject public key's bits.
        unsigned int n = 0;
        X509_pubkey_digest(x, EVP_sha1(), keyHash, &n);
        hasHash = n == sizeof keyHash;
        X509_free(x);
    }
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // The hash entry must remain last, because it is left out by shortening the count passed
    // below.
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
        {CKA_SUBJECT, subject.data(), subject.size()},
        {CKA_ISSUER, issuer.data(), issuer.size()},
        {CKA_SERIAL_NUMBER, serial.data(), serial.size()},
        {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()},
        {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, keyHash, sizeof keyHash},
    };
    CK_OBJECT_HANDLE h = 0;
    // Eleven attributes with the hash, ten without it.
    const CK_ULONG n = sizeof t / sizeof t[0] - (hasHash ? 0 : 1);
    return m->C_CreateObject(s.handle(), t, n, &h) == CKR_OK;
}

// Returns -1 when the token cannot be opened or searched, so that 0 always means a search that
// found nothing.
int SoftHsmTokens::CountObjects(const std::string& token, CK_OBJECT_CLASS cls) {
    Module m;
    Session s(m, token, &userPin_);
    if (!s.ok()) return -1;
    CK_BBOOL yes = CK_TRUE;
    // Asking for CKA_TOKEN leaves out objects that exist only in a session. Logging in beforehand
    // makes private objects visible to the search as well.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, sizeof yes}};
    if (m->C_FindObjectsInit(s.handle(), t, 2) != CKR_OK) return -1;
    int n = 0;
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG found = 0;
    while (m->C_FindObjects(s.handle(), &h, 1, &found) == CKR_OK && found == 1) ++n;
    // A session can run one search at a time, so each is ended before other work.
    m->C_FindObjectsFinal(s.handle());
    return n;
}

bool SoftHsmTokens::AddDataObject(const std::string& token, const std::string& label, const std::string& value) {
    Module m;
    Session s(m, token, &userPin_);
    if (!s.ok()) return false;
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                        {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    return m->C_CreateObject(s.handle(), t, 4, &h) == CKR_OK;
}

// Returns label and value pairs. An attribute that cannot be read becomes an empty text, and a
// failed login gives an empty list, just like a token without data objects.
std::vector<std::pair<std::string, std::string>> SoftHsmTokens::DataObjects(const std::string& token) {
    Module m;
    Session s(m, token, &userPin_);
    if (!s.ok()) return {};
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, sizeof yes}};
    if (m->C_FindObjectsInit(s.handle(), t, 2) != CKR_OK) return {};
    // The handles are gathered first and the search closed; only then are the attributes read.
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    while (m->C_FindObjects(s.handle(), &h, 1, &n) == CKR_OK && n == 1) found.push_back(h);
    m->C_FindObjectsFinal(s.handle());
    std::vector<std::pair<std::string, std::string>> out;
    for (CK_OBJECT_HANDLE o : found) {
        const std::vector<uint8_t> label = Attribute(m, s.handle(), o, CKA_LABEL);
        const std::vector<uint8_t> value = Attribute(m, s.handle(), o, CKA_VALUE);
        out.emplace_back(std::string(label.begin(), label.end()), std::string(value.begin(), value.end()));
    }
    // Sorted by label, then value, so tests need not depend on the order in which the module finds
    // objects.
    std::sort(out.begin(), out.end());
    return out;
}

// Tries the PIN it is given, not the stored one, and returns the module's own code, so a test can
// tell a wrong PIN from a locked one. The session's destructor logs out again after a success.
CK_RV SoftHsmTokens::UserLogin(const std::string& token, const std::string& pin) {
    Module m;
    if (!m) return CKR_GENERAL_ERROR;
    Session s(m, token, &pin);
    // A handle of 0 means the token was not found or its session did not open; both are reported
    // as a missing token.
    return s.handle() == 0 ? CKR_TOKEN_NOT_PRESENT : s.loginRv();
}

}  // namespace vort::test
