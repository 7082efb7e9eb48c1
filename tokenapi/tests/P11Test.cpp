// PKCS#11 operations against SoftHSM2 loaded from "P11_SKF.ini": the module list, the slot of the
// manager flag, PIN failures (SoftHSM2 and the locking double), RSA signatures that OpenSSL
// verifies, P11 envelopes that OpenSSL opens, and certificates the token does not hold.
#include "TokenApiTestUtil.h"

#include "testsupport/SoftHsm.h"
#include "vort/ui/UiService.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace tokenapi_test;
using vort::test::SoftHsmTokens;

namespace {

constexpr const char* kPin = "123456";
constexpr const char* kModuleFile = "vortp11.dll";

// RSA with PKCS#1 v1.5 padding through OpenSSL: private-key decryption of a wrapped key.
std::string RsaDecrypt(EVP_PKEY* key, const std::string& in) {
    // An empty return stands for every failure, whether the context, the padding or the
    // decryption. The caller's check for a 16-byte AES key then fails at once instead of working
    // on half-filled bytes.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t n = 0;
    std::string out;
    if (ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) {
        auto* p = reinterpret_cast<const unsigned char*>(in.data());
        // Called without an output buffer, OpenSSL gives an upper bound for the size, which for
        // RSA is the modulus length. With a 1024-bit key n is first 128; the second call lowers it
        // to the bytes really unwrapped, 16 for an AES key, and out is cut to that.
        if (EVP_PKEY_decrypt(ctx, nullptr, &n, p, in.size()) == 1) {
            out.resize(n);
            if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, p, in.size()) == 1)
                out.resize(n);
            else
                out.clear();
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// Decrypts AES-128 in ECB mode with OpenSSL's own padding removal switched off, so the filler
// characters stay in the result and the caller can compare them. The key must hold at least 16
// bytes, because OpenSSL reads that many from the pointer without knowing the string's length.
std::string AesEcbDecrypt(const std::string& key, const std::string& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The spare 16 bytes give EVP_DecryptUpdate the extra block its contract asks for beyond the
    // input size.
    std::string out(in.size() + 16, '\0');
    int n = 0, m = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_DecryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx, o + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // With padding off, EVP_DecryptFinal_ex fails when the input is no multiple of 16 bytes. Such
    // input yields an empty string here, not a partly decrypted one.
    out.resize(ok ? static_cast<size_t>(n + m) : 0);
    return out;
}

// One key pair on a token with its certificate of the authority.
struct TokenKey {
    vort::test::P11KeyPair pair;
    Issued cert;
    // The serial in the text form made by SerialText. Assigned to CertSN(), it picks the
    // certificate and through it the private key; the comparison is exact.
    std::string sn;
    std::string Pem() const { return tokenapi_test::Pem(cert.der); }
};

// Gives each test its own SoftHSM2 store. SetUp only creates the holder: mgr_ and usr_ stay empty
// until MakeTokens has run, and usr_ stays empty after MakeTokens(false), so a test that uses it
// needs both tokens.
class P11Test : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root() / "drive_d");
        hsm_ = std::make_unique<SoftHsmTokens>(root());
    }

    // Tokens "manager" and "user" (or only "manager"), a 1024-bit key with certificate on each,
    // the module installed under kModuleFile and listed alone.
    void MakeTokens(bool two = true) {
        ASSERT_TRUE(hsm_->InitTokens(two ? std::vector<std::string>{"manager", "user"}
                                         : std::vector<std::string>{"manager"},
                                     kPin));
        // IDs and serials differ between the tokens, so a lookup that lands on the wrong token
        // finds nothing instead of a lookalike. The ID passed here is shared by the key pair and
        // its certificate, and that is how the private key is found later.
        mgr_ = AddKey("manager", {0x01}, 1024, {0x01, 0xA2});
        if (two) usr_ = AddKey("user", {0x02}, 1024, {0x02, 0xB3});
        ASSERT_TRUE(vort::test::InstallP11Module(kModuleFile));
        vort::test::WriteP11SkfIni({kModuleFile});
    }

    // Makes the key pair on the token, issues a certificate for its public key and stores that
    // under the same ID. The checks are EXPECT and not ASSERT because the function returns a
    // value, and GoogleTest's ASSERT macros need a void function.
    TokenKey AddKey(const std::string& token, const std::vector<uint8_t>& id, int bits,
                    const std::vector<uint8_t>& serial) {
        TokenKey k;
        k.pair = hsm_->GenerateRsaKeyPair(token, id, bits, true);
        EXPECT_TRUE(k.pair.key) << token;
        CertSpec spec;
        spec.dn = {{"C", "CN"}, {"O", "Vort"}, {"CN", token}};
        spec.serial = serial;
        spec.publicKey = k.pair.key;
        k.cert = MakeCert(spec);
        EXPECT_TRUE(hsm_->AddCertificate(token, id, k.cert.der)) << token;
        k.sn = SerialText(serial);
        return k;
    }

    // An object ready for the PKCS#11 members: PIN, manager flag, the certificate to use.
    void Prepare(CUSBKeyInterface& k, bool manager, const std::string& sn, const std::string& pin = kPin) {
        // The accessors return references into the object, so these assignments change k itself.
        // Nothing is loaded or logged in yet; that happens with the first operation that needs the
        // module.
        CUSBKeyInterfaceTestAccess a{k};
        a.Pin() = pin;
        a.Manager() = manager;
        a.CertSN() = sn;
    }

    // The label of the token the object's session is open on.
    std::string SessionToken(CUSBKeyInterfaceTestAccess& a) {
        // Asks the module directly, beside the object's own code, which slot the open session
        // belongs to. It needs a successful P11Login first; a failing call gives "", which matches
        // neither token name.
        CK_SESSION_INFO info{};
        if (a.P11List()->C_GetSessionInfo(a.P11Session(), &info) != CKR_OK) return "";
        CK_TOKEN_INFO token{};
        if (a.P11List()->C_GetTokenInfo(info.slotID, &token) != CKR_OK) return "";
        // PKCS#11 labels are 32 characters padded with blanks and carry no terminating zero, hence
        // the explicit length.
        std::string label(reinterpret_cast<const char*>(token.label), 32);
        // For "user" and 28 blanks the last other character is at index 3, so four characters
        // remain. With blanks alone find_last_not_of gives npos, which plus one wraps to 0 and
        // leaves an empty string.
        return label.substr(0, label.find_last_not_of(' ') + 1);
    }

    std::unique_ptr<SoftHsmTokens> hsm_;
    TokenKey mgr_, usr_;
};

}  // namespace

TEST_F(P11Test, TheModuleListFindsTheFirstModuleThatBinds) {
    MakeTokens();
    ASSERT_TRUE(vort::test::InstallP11Module("nolist.dll", vort::test::P11DoublePath("p11_nofunctionlist")));
    // Two kinds of useless entry behave differently. An empty DLLName ends the walk, so a good
    // Device_2 behind it is not reached and the result is -1. A module that does not load or has
    // no C_GetFunctionList is skipped, and Device_2 binds with 0.
    struct Case {
        const char* ini;  // null: no P11_SKF.ini at all
        int32_t rv;
        const char* why;
    } cases[] = {
        {nullptr, -1, "no P11_SKF.ini"},
        {"[Device_1]\r\nDLLName=vortp11.dll\r\n", -1, "no DeviceCount"},
        {"[DeviceCount]\r\nDeviceCount=\r\n[Device_1]\r\nDLLName=vortp11.dll\r\n", -1, "empty DeviceCount"},
        {"[DeviceCount]\r\nDeviceCount=2\r\n[Device_1]\r\nDLLName=\r\n[Device_2]\r\nDLLName=vortp11.dll\r\n", -1,
         "an empty name ends the list"},
        {"[DeviceCount]\r\nDeviceCount=1\r\n[Device_1]\r\nDLLName=nolist.dll\r\n", -1,
         "the only module has no C_GetFunctionList"},
        {"[DeviceCount]\r\nDeviceCount=2\r\n[Device_1]\r\nDLLName=nolist.dll\r\n[Device_2]\r\nDLLName=vortp11.dll\r\n",
         0, "a module without C_GetFunctionList is passed over"},
        {"[DeviceCount]\r\nDeviceCount=2\r\n[Device_1]\r\nDLLName=absent.dll\r\n[Device_2]\r\nDLLName=vortp11.dll\r\n",
         0, "a file that does not load is passed over"},
        {"[DeviceCount]\r\nDeviceCount=1\r\n[Device_1]\r\nDLLName=vortp11.dll\r\n[Device_2]\r\nDLLName=nolist.dll\r\n",
         0, "the count limits the list"},
    };
    char dir[MAX_PATH] = {};
    GetSystemDirectoryA(dir, sizeof dir);
    const std::filesystem::path ini = std::filesystem::path(dir) / "P11_SKF.ini";
    for (const Case& c : cases) {
        // Each case starts without the file, so the list MakeTokens wrote, or that of the previous
        // case, cannot serve the case that has no ini at all.
        std::filesystem::remove(ini);
        if (c.ini != nullptr) vort::test::WriteFileBytes(ini, c.ini);
        CUSBKeyInterface k;
        CUSBKeyInterfaceTestAccess a{k};
        EXPECT_EQ(c.rv, a.P11Load()) << c.why;
        EXPECT_EQ(c.rv == 0, a.P11Loaded()) << c.why;
        if (c.rv == 0) {
            char path[MAX_PATH] = {};
            GetModuleFileNameA(a.P11Module(), path, sizeof path);
            // The handle is traced back to its file: what was bound has to be the real SoftHSM2
            // library that vortp11.dll stands for, not just some module that loaded.
            EXPECT_EQ(std::filesystem::canonical(vort::test::SoftHsmModulePath()).string(), path) << c.why;
        }
        // Exit is called after failed loads too, and must leave neither a function list nor a
        // module handle in either case.
        k.Exit();
        EXPECT_FALSE(a.P11Loaded()) << c.why;
        EXPECT_EQ(nullptr, a.P11Module()) << c.why;
    }
}

TEST_F(P11Test, FirstOperationLoadsTheModuleAndExitFreesIt) {
    MakeTokens();
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    Prepare(k, true, mgr_.sn);
    // Without a module every member that needs one gives -1 (0 for handles) and loads nothing.
    CK_OBJECT_HANDLE h = 7;
    CK_BYTE buf[32] = {};
    CK_ULONG len = sizeof buf;
    EXPECT_EQ(0u, a.P11FindCert(mgr_.sn));
    EXPECT_EQ(0u, a.P11FindPrivByCert(1));
    EXPECT_EQ(0u, a.P11FindKey(1, CKA_ID, {0x01}));
    EXPECT_EQ(0u, a.P11ImportModulus("\xC1\x01", "\x03"));
    EXPECT_EQ(static_cast<CK_RV>(-1), a.P11GenerateKey(&h));
    EXPECT_EQ(static_cast<CK_RV>(-1), a.P11Encrypt(1, buf, 16, buf, &len));
    EXPECT_EQ(static_cast<CK_RV>(-1), a.P11Decrypt(1, buf, 16, buf, &len));
    EXPECT_EQ(static_cast<CK_RV>(-1), a.P11Unwrap(1, buf, 16, &h));
    a.P11Logout();
    EXPECT_FALSE(a.P11Loaded());

    std::string sig;
    // P11Sign needs no login before it. It loads the module, opens the session, finds the key and
    // signs; afterwards the session is closed again while the module stays loaded for the next
    // operation.
    ASSERT_EQ(0, a.P11Sign("abc", sig));
    EXPECT_TRUE(a.P11Loaded()) << "kept after the operation";
    EXPECT_EQ(0u, a.P11Session()) << "each operation closes its session";
    // The handle is kept for comparison: the second signature, over different data, has to run on
    // the same loaded module.
    const HMODULE module = a.P11Module();
    ASSERT_EQ(0, a.P11Sign("abd", sig));
    EXPECT_EQ(module, a.P11Module()) << "loaded once";
    k.Exit();
    EXPECT_FALSE(a.P11Loaded());
    // Finalised on the way out: the next object starts the module afresh and finds the tokens.
    CUSBKeyInterface again;
    Prepare(again, true, mgr_.sn);
    CUSBKeyInterfaceTestAccess b{again};
    EXPECT_EQ(0, b.P11Sign("abc", sig));
}

TEST_F(P11Test, TheManagerFlagChoosesTheSlot) {
    MakeTokens();
    for (bool manager : {true, false}) {
        CUSBKeyInterface k;
        CUSBKeyInterfaceTestAccess a{k};
        // The serial is left empty because the login itself depends on no certificate. It is
        // filled in below, once for the certificate on this token and once for the one on the
        // other.
        Prepare(k, manager, "");
        ASSERT_EQ(0, a.P11Login(1)) << manager;
        EXPECT_EQ(manager ? "manager" : "user", SessionToken(a));
        // The logout comes before the signatures, since P11Sign opens and closes a session of its
        // own. Session 0 is the state without a session.
        a.P11Logout();
        EXPECT_EQ(0u, a.P11Session());
        // The key of the other token's certificate is not reachable from this one.
        const TokenKey& mine = manager ? mgr_ : usr_;
        const TokenKey& other = manager ? usr_ : mgr_;
        std::string sig;
        a.CertSN() = mine.sn;
        EXPECT_EQ(0, a.P11Sign("abc", sig)) << manager;
        a.CertSN() = other.sn;
        EXPECT_EQ(-1, a.P11Sign("abc", sig)) << manager;
    }
}

TEST_F(P11Test, OneTokenServesOnlyTheManagerFlag) {
    MakeTokens(false);
    // The flag is not a preference that falls back: with the manager token alone, a user object
    // gets -1 from the login and from the signature, although the serial it asks for exists on the
    // other slot.
    for (bool manager : {true, false}) {
        CUSBKeyInterface k;
        CUSBKeyInterfaceTestAccess a{k};
        Prepare(k, manager, mgr_.sn);
        EXPECT_EQ(manager ? 0 : -1, a.P11Login(0)) << "SoftHSM2's spare slot holds no token";
        a.P11Logout();
        std::string sig;
        EXPECT_EQ(manager ? 0 : -1, a.P11Sign("abc", sig));
    }
}

TEST_F(P11Test, AlreadyInitializedIsNoError) {
    MakeTokens();
    ASSERT_TRUE(vort::test::InstallP11Module("already.dll", vort::test::P11DoublePath("p11_alreadyinit")));
    // The new list replaces the one MakeTokens wrote, so the signature runs through already.dll.
    // It verifies with the certificate in mgr_, which shows that the calls still reach the key on
    // the token.
    vort::test::WriteP11SkfIni({"already.dll"});
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    Prepare(k, true, mgr_.sn);
    std::string sig;
    EXPECT_EQ(0, a.P11Sign("abc", sig));
    EXPECT_EQ(0, a.P11Verify("abc", sig.c_str(), mgr_.Pem().c_str()));
}

TEST_F(P11Test, WrongPinShowsTheMessageAndEmptiesThePin) {
    MakeTokens();
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    Prepare(k, true, mgr_.sn, "654321");
    // Collects the messages from here on, so it has to exist before the first failing login. Three
    // signatures follow: wrong PIN, emptied PIN, right PIN. The first two show a message each and
    // the third none, hence the count of two.
    vort::ui::ScriptedUiScope ui;
    std::string sig;
    EXPECT_EQ(static_cast<int32_t>(CKR_PIN_INCORRECT), a.P11Sign("abc", sig));
    EXPECT_EQ("", a.Pin());
    EXPECT_NE(0, a.P11Sign("abc", sig)) << "the emptied PIN fails as well";
    a.Pin() = kPin;
    EXPECT_EQ(0, a.P11Sign("abc", sig));
    const auto shown = ui.Shown();
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ("PIN码输入错误!", shown[0].text);
    EXPECT_EQ("PIN码输入错误!", shown[1].text);
    EXPECT_EQ(CKR_OK, hsm_->UserLogin("manager", kPin)) << "SoftHSM2 counts tries, but two do not lock it";
    // The debug log tells the module's answer, never the PIN.
    const std::string log = ReadLog(root());
    EXPECT_NE(std::string::npos, log.find("C_Login")) << log;
    // 0xa0 is the PKCS#11 value of CKR_PIN_INCORRECT, the answer to the wrong PIN. Both PINs used
    // here are then searched for, the wrong one and the one that worked.
    EXPECT_NE(std::string::npos, log.find("0xa0")) << log;
    EXPECT_EQ(std::string::npos, log.find("654321")) << log;
    EXPECT_EQ(std::string::npos, log.find(kPin)) << log;
}

TEST_F(P11Test, LockedTokenShowsTheLockMessage) {
    MakeTokens();
    ASSERT_TRUE(vort::test::InstallP11Module("locked.dll", vort::test::P11DoublePath("p11_pinlocked")));
    vort::test::WriteP11SkfIni({"locked.dll"});
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    Prepare(k, true, mgr_.sn);
    vort::ui::ScriptedUiScope ui;
    // The module answers the first login with a wrong PIN and the second with a locked one. The
    // wrong PIN empties the stored PIN, which is why the test fills it in again before the second
    // login, made while the first session is still open.
    EXPECT_EQ(static_cast<int32_t>(CKR_PIN_INCORRECT), a.P11Login(1));
    EXPECT_EQ("", a.Pin());
    EXPECT_NE(0u, a.P11Session()) << "the session stays open until the logout";
    a.Pin() = kPin;
    EXPECT_EQ(static_cast<int32_t>(CKR_PIN_LOCKED), a.P11Login(1));
    EXPECT_EQ(kPin, a.Pin()) << "a locked device keeps the PIN";
    a.P11Logout();
    const auto shown = ui.Shown();
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ("PIN码输入错误!", shown[0].text);
    EXPECT_EQ("设备锁死!", shown[1].text);
}

TEST_F(P11Test, SignaturesVerifyWithOpenSsl) {
    MakeTokens();
    // A second key size makes the signature length vary: 128 bytes for the 1024-bit key in mgr_,
    // 192 for this one.
    const TokenKey wide = AddKey("manager", {0x03}, 1536, {0x03, 0xC4});
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    // The cast gives both entries one type. &mgr_ is a pointer to a non-const TokenKey and &wide
    // to a const one, and the braced list could not be deduced from the mixture.
    for (const TokenKey* key : {static_cast<const TokenKey*>(&mgr_), &wide}) {
        Prepare(k, true, key->sn);
        // What the caller hands in is signed as it is: here a SHA-1 DigestInfo.
        const std::string data = std::string("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15) +
                                 std::string(20, '\x5a');
        std::string sig;
        // The data is 15 prefix bytes and 20 digest bytes; the prefix is built with an explicit
        // length because it contains a zero byte. Its second byte, 0x21, counts the 33 bytes after
        // the first two, 35 in all.
        ASSERT_EQ(0, a.P11Sign(data, sig));
        const std::vector<uint8_t> raw = Unbase64(sig);
        EXPECT_EQ(static_cast<size_t>(EVP_PKEY_get_size(key->pair.key.get())), raw.size());
        const std::filesystem::path dir = root() / "check";
        vort::test::WriteFileBytes(dir / "cert.pem", key->Pem());
        vort::test::WriteFileBytes(dir / "data", data);
        vort::test::WriteFileBytes(dir / "sig", std::string(raw.begin(), raw.end()));
        std::string out;
        // Without a digest option pkeyutl compares the block recovered from the signature with the
        // input as it stands. A signature made over a further hash of the data would fail here, so
        // this proves that P11Sign adds none.
        EXPECT_EQ(0, vort::test::RunProgram({"openssl", "pkeyutl", "-verify", "-certin", "-inkey",
                                             (dir / "cert.pem").string(), "-in", (dir / "data").string(), "-sigfile",
                                             (dir / "sig").string()},
                                            &out));
        EXPECT_NE(std::string::npos, out.find("Signature Verified Successfully")) << out;

        EXPECT_EQ(0, a.P11Verify(data, sig.c_str(), key->Pem().c_str()));
        std::string altered = data;
        // One flipped bit, 0x5a to 0x5b in the last byte, has to be enough for the module to
        // refuse the signature.
        altered.back() ^= 1;
        EXPECT_EQ(static_cast<int32_t>(CKR_SIGNATURE_INVALID), a.P11Verify(altered, sig.c_str(), key->Pem().c_str()));
        // The code is left open: for the wide key the signature has 192 bytes against the 128-byte
        // modulus of usr_, which a module may answer differently from a mismatch of equal length.
        EXPECT_NE(0, a.P11Verify(data, sig.c_str(), usr_.Pem().c_str())) << "another certificate";
    }
}

TEST_F(P11Test, CertificatesTheTokenDoesNotHoldFindNoKey) {
    MakeTokens();
    // A certificate object whose value is no certificate, between the real ones.
    ASSERT_TRUE(hsm_->AddCertificate("manager", {0x09}, {0x30, 0x03, 0x02, 0x01, 0x05}, "damaged"));
    const TokenKey later = AddKey("manager", {0x04}, 1024, {0x04, 0xD5});
    struct Case {
        std::string sn;
        int32_t rv;
        const char* why;
    } cases[] = {
        {mgr_.sn, 0, "the first certificate"},
        {later.sn, 0, "found past the damaged object"},
        {SerialText({0x0F, 0xF0}), -1, "a certificate the token does not hold"},
        {"", -1, "no certificate chosen: never the token's last one"},
        {"01A2", -1, "the serial text is compared exactly"},
    };
    for (const Case& c : cases) {
        CUSBKeyInterface k;
        CUSBKeyInterfaceTestAccess a{k};
        Prepare(k, true, c.sn);
        std::string sig;
        EXPECT_EQ(c.rv, a.P11Sign("abc", sig)) << c.why;
        std::string env;
        // P11Enc works from the certificate it is given, not from CertSN(), so it succeeds in
        // every case. Where no certificate matches, the envelope is made for mgr_, whose key is on
        // the token; the decryption below therefore fails because of the certificate lookup, not
        // for want of a key.
        ASSERT_EQ(0, a.P11Enc(false, "secret", env, (c.sn == later.sn ? later : mgr_).Pem().c_str()));
        std::string plain;
        EXPECT_EQ(c.rv, a.P11Dec(env, plain)) << c.why;
        EXPECT_EQ(c.rv == 0 ? "secret" : "", plain) << c.why;
        if (c.rv == 0) {
            // The two lookups need an open session, and the signature and the decryption above
            // have closed theirs.
            ASSERT_EQ(0, a.P11Login(0));
            const CK_OBJECT_HANDLE cert = a.P11FindCert(c.sn);
            // The key is found by CKA_ID: SoftHSM2 keeps no public-key hash on private keys.
            EXPECT_EQ(a.P11FindKey(1, CKA_ID, c.sn == mgr_.sn ? mgr_.pair.id : later.pair.id),
                      a.P11FindPrivByCert(cert))
                << c.why;
            a.P11Logout();
        }
    }
}

TEST_F(P11Test, EnvelopesOpenWithOpenSslAndOnTheToken) {
    MakeTokens();
    const TokenKey wide = AddKey("manager", {0x03}, 1536, {0x03, 0xC4});
    std::string modulusText;
    {
        BIGNUM* n = nullptr;
        // OpenSSL allocates n because the pointer comes in as null, so it is freed here. The
        // buffer gets exactly BN_num_bytes, 192 for this key, as big-endian bytes without a
        // leading zero.
        ASSERT_EQ(1, EVP_PKEY_get_bn_param(wide.pair.key.get(), "n", &n));
        std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, bytes.data());
        BN_free(n);
        modulusText = Base64(bytes);
    }
    // byModulus becomes the first argument of P11Enc and decides how the key text is read: as a
    // PEM certificate or as a bare modulus in Base64. The data ranges from one byte to 33 and
    // includes a string that begins with a zero byte, so its length is given explicitly.
    struct Case {
        const TokenKey* key;
        bool byModulus;
        std::string data;
        const char* why;
    } cases[] = {
        {&mgr_, false, std::string(16, 'A'), "16 bytes: 16 characters \"0\" of padding"},
        {&mgr_, false, "x", "one byte"},
        {&mgr_, false, std::string("\0\x01\x02 bytes\xff", 10), "binary data"},
        {&wide, false, std::string(33, 'B'), "a 1536-bit key: the whole modulus"},
        {&wide, true, std::string(20, 'C'), "the bare modulus in Base64"},
    };
    for (const Case& c : cases) {
        CUSBKeyInterface k;
        CUSBKeyInterfaceTestAccess a{k};
        Prepare(k, true, c.key->sn);
        std::string env;
        ASSERT_EQ(0, a.P11Enc(c.byModulus, c.data, env, c.byModulus ? modulusText.c_str() : c.key->Pem().c_str()))
            << c.why;
        // The container has three parts in this order: the AES key wrapped with RSA, the data
        // length as decimal text, and the AES ciphertext.
        const std::vector<std::string> parts = Parts(env);
        ASSERT_EQ(3u, parts.size()) << c.why;
        EXPECT_EQ(std::to_string(c.data.size()), parts[1]) << c.why;
        // A filler is added even when the data already fills its blocks: 16 bytes become (16 / 16
        // + 1) * 16 = 32, while 1 byte becomes 16 and 33 become 48.
        const size_t padded = (c.data.size() / 16 + 1) * 16;
        ASSERT_EQ(padded, parts[2].size()) << c.why;
        EXPECT_EQ(static_cast<size_t>(EVP_PKEY_get_size(c.key->pair.key.get())), parts[0].size()) << c.why;
        // OpenSSL opens the wrapped key with the private key and the data with the AES key.
        const std::string aesKey = RsaDecrypt(c.key->pair.key.get(), parts[0]);
        ASSERT_EQ(16u, aesKey.size()) << c.why;
        // The filler is the character '0' and does not tell its own length, so data ending in '0'
        // could not be told from it. The length in parts[1] is what allows the exact data to be
        // restored.
        EXPECT_EQ(c.data + std::string(padded - c.data.size(), '0'), AesEcbDecrypt(aesKey, parts[2])) << c.why;
        // And the token gives the data back, or only its length without an output.
        std::string plain;
        EXPECT_EQ(0, a.P11Dec(env, plain)) << c.why;
        EXPECT_EQ(c.data, plain) << c.why;
        EXPECT_EQ(0, a.P11Dec(env, plain, false)) << c.why;
        EXPECT_EQ(std::to_string(c.data.size()), plain) << c.why;
    }
    // Temporary public keys and AES keys were session objects: the token holds only its own keys.
    EXPECT_EQ(2, hsm_->CountObjects("manager", CKO_PUBLIC_KEY));
    EXPECT_EQ(0, hsm_->CountObjects("manager", CKO_SECRET_KEY));
}

TEST_F(P11Test, RefusedInputCallsNoModule) {
    MakeTokens();
    CertSpec gm;
    gm.dn = {{"CN", "sm2"}};
    gm.sm2 = true;
    const Issued sm2 = MakeCert(gm);
    CertSpec big;
    big.dn = {{"CN", "big"}};
    // The bit count is passed through variadic arguments and read there as size_t, so it must have
    // that type; a plain int would not be valid. 2304 bits lie past the 2048-bit limit this test
    // expects.
    big.publicKey = std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2304}), EVP_PKEY_free);
    const Issued wide = MakeCert(big);
    const std::string pem = mgr_.Pem();
    std::string sig;
    {
        CUSBKeyInterface k;
        CUSBKeyInterfaceTestAccess a{k};
        Prepare(k, true, mgr_.sn);
        // A real signature, so that the verification cases fail for the one input they name. The
        // object ends with this block, and each case starts on a fresh one that has loaded
        // nothing.
        ASSERT_EQ(0, a.P11Sign("abc", sig));
    }
    // 1025 * 4 / 3 + 4 is 1370 characters, which stand for about 1027 bytes, just over the 1024
    // allowed.
    const std::string tooLong(1025 * 4 / 3 + 4, 'A');
    struct Case {
        // Pem() in the cases returns a temporary whose c_str() is valid until the end of the full
        // expression, which covers the call it is passed to.
        std::function<int32_t(CUSBKeyInterfaceTestAccess&)> call;
        const char* why;
    } cases[] = {
        {[&](auto& a) { return a.P11Verify("abc", sig.c_str(), Pem(sm2.der).c_str()); }, "an SM2 certificate"},
        {[&](auto& a) { return a.P11Verify("abc", sig.c_str(), Pem(wide.der).c_str()); }, "a key over 2048 bits"},
        {[&](auto& a) { return a.P11Verify("abc", sig.c_str(), "not a certificate"); }, "no PEM"},
        {[&](auto& a) { return a.P11Verify("abc", nullptr, pem.c_str()); }, "no signature"},
        {[&](auto& a) { return a.P11Verify("", sig.c_str(), pem.c_str()); }, "no data"},
        {[&](auto& a) { return a.P11Verify("abc", "", pem.c_str()); }, "an empty signature text"},
        {[&](auto& a) { std::string e; return a.P11Enc(false, "", e, pem.c_str()); }, "no data to encrypt"},
        {[&](auto& a) { std::string e; return a.P11Enc(false, "abc", e, nullptr); }, "no certificate"},
        {[&](auto& a) { std::string e; return a.P11Enc(false, "abc", e, Pem(wide.der).c_str()); },
         "a key over 2048 bits"},
        {[&](auto& a) { std::string e; return a.P11Enc(false, "abc", e, Pem(sm2.der).c_str()); }, "an SM2 key"},
        {[&](auto& a) { std::string e; return a.P11Enc(true, "abc", e, ""); }, "an empty modulus"},
        {[&](auto& a) { std::string e; return a.P11Enc(true, "abc", e, tooLong.c_str()); },
         "a modulus over 1024 bytes"},
        {[&](auto& a) { std::string p; return a.P11Dec("", p); }, "an empty envelope"},
        {[&](auto& a) { std::string p; return a.P11Dec("!!!!", p); }, "no Base64"},
        {[&](auto& a) { std::string p; return a.P11Dec(Base64({'0', '1'}), p); }, "no container"},
        {[&](auto& a) { std::string s; return a.P11Sign("", s); }, "nothing to sign"},
    };
    for (const Case& c : cases) {
        CUSBKeyInterface k;
        CUSBKeyInterfaceTestAccess a{k};
        Prepare(k, true, mgr_.sn);
        EXPECT_EQ(-1, c.call(a)) << c.why;
        // The PIN and the serial are valid, so nothing but the bad argument stands in the way. An
        // unloaded module shows that the argument was checked before the module was touched.
        EXPECT_FALSE(a.P11Loaded()) << c.why;
    }
}

TEST_F(P11Test, KeyTypesGiveTheirGenerationMechanism) {
    // Mode 0 gives the generation mechanism. Other modes are not simply added to it: AES with mode
    // 1 gives 0x1081, but DES2 with mode 2 gives 0x133, counted from the 0x131 of DES3. The type
    // 0x40, which is not handled, gives 0, the same number as RSA key pair generation.
    struct Case {
        CK_KEY_TYPE type;
        int mode;
        CK_MECHANISM_TYPE mechanism;
    } cases[] = {
        {CKK_RSA, 0, 0x0},     {CKK_DSA, 0, 0x10},    {CKK_DH, 0, 0x20},      {CKK_EC, 0, 0x1040},
        {CKK_RC2, 0, 0x100},   {CKK_RC4, 0, 0x110},   {CKK_DES, 0, 0x120},    {CKK_DES2, 0, 0x130},
        {CKK_DES2, 2, 0x133},  {CKK_DES3, 0, 0x131},  {CKK_AES, 0, 0x1080},   {CKK_AES, 1, 0x1081},
        {0x40, 0, 0},          {CKK_RSA, 3, 0x3},
    };
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    for (const Case& c : cases)
        EXPECT_EQ(c.mechanism, a.P11CkkCkm(c.type, c.mode)) << std::hex << c.type << " mode " << c.mode;
}

TEST_F(P11Test, TheCertificateChosenAtLoginSignsOnTheToken) {
    MakeTokens();
    PCCERT_CONTEXT held = AddToMy(usr_.cert.der);
    ASSERT_NE(nullptr, held);
    // This releases the reference held by the test; the certificate itself stays in the store,
    // where the login looks for it.
    CertFreeCertificateContext(held);
    CUSBKeyInterface k;
    CUSBKeyInterfaceTestAccess a{k};
    k.SetUSBKeyRSAType();
    k.SetLoginOption(false);
    ASSERT_EQ(0, k.Init(false));
    // No serial is set in this test: Login has to take it from the certificate in the store.
    // Init(false) selects the user token, so the signature works only if the login chose the
    // certificate in usr_.
    a.Pin() = kPin;
    ASSERT_EQ(0, k.Login());
    EXPECT_EQ(usr_.sn, k.GetCertSN());
    std::string sig;
    ASSERT_EQ(0, a.P11Sign("abc", sig));
    EXPECT_EQ(0, a.P11Verify("abc", sig.c_str(), usr_.Pem().c_str()));
}
