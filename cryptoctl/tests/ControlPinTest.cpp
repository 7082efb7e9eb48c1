// The user PIN of the control against a key that counts its tries: the vendor token stand-in
// with five tries holds the keys of the client signing and encryption certificates (slots 0 and
// 1). A PIN the key refuses is wiped at once in every path that sets one (the signatures, the
// envelopes and their opening, the worker's file operations, the symmetric keys made in or
// unwrapped by the certificate's provider), so that one wrong PIN followed by calls without a PIN
// spends exactly one try; a key that is gone, or a provider without PINs, keeps a correct PIN.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <string>

#include "ControlFixture.h"
#include "ControlTestUtil.h"
#include "CryptoCtrlErrors.h"
#include "VORT_CryptoCtrl.h"
#include "cryptoctlCtrl.h"
#include "testsupport/TestPki.h"
#include "vort/crypt/ProviderRegistry.h"

namespace {

namespace fs = std::filesystem;
using namespace cryptoctl::test;
using vort::test::AuthorityCa;
using vort::test::CertSpec;
using vort::test::PkiEntity;

constexpr char kPin[] = "123456";
constexpr char kWrongPin[] = "000000";
constexpr int kTries = 5;

// The client pair whose keys live on the token, made once per process.
struct TokenPair {
    PkiEntity sign, enc, soft;  // soft: an encryption certificate whose key a software provider holds
    static const TokenPair& Get() {
        static const TokenPair p;
        return p;
    }

private:
    TokenPair() {
        const AuthorityCa& ca = AuthorityCa::Get();
        auto spec = [](const char* label, const char* keyUsage) {
            CertSpec s;
            s.label = label;
            s.subject = {{"O", "Vort测试单位"}, {"CN", "令牌用户"}};
            s.keyUsage = keyUsage;
            return s;
        };
        sign = ca.Issue(spec("pinsign", "critical,digitalSignature"), ca.root);
        enc = ca.Issue(spec("pinenc", "critical,keyEncipherment,dataEncipherment"), ca.root);
        soft = ca.Issue(spec("pinsoft", "critical,keyEncipherment,dataEncipherment"), ca.root);
    }
};

class ControlPinTest : public ControlFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ControlFixture::SetUp());
        ASSERT_TRUE(vort::test::ProvisionVendorToken(kPin, kTries));
        Use(TokenPair::Get().sign, 0, AT_SIGNATURE, vort::test::kVendorTokenProvider, kPin);
        Use(TokenPair::Get().enc, 1, AT_KEYEXCHANGE, vort::test::kVendorTokenProvider, kPin);
        src_ = File("src.txt", "signed on the token");
        ctl_->SetUserPin("");
    }

    static int Tries() { return vort::test::VendorTokenTriesLeft(); }
    std::string UserPin() { return Text(ctl_->GetUserPin()); }
    fs::path TokenFolder() const { return vort::crypt::ProviderUserFolder(vort::test::kVendorTokenProvider); }

    // An operation that uses a key of the token: true when it gave its result. The PIN is the
    // page's argument of the signing methods; the opening methods take the stored PIN, which
    // the page sets first when it has one.
    using Operation = std::function<bool(const char* pin)>;
    struct Path {
        const char* name;
        Operation run;
        // Without a PIN the operation fails (the token's dialog is cancelled); a session key made
        // in the provider needs no private key and is made all the same.
        bool needsPin = true;
    };
    std::vector<Path> Paths() {
        auto set = [this](const char* pin) {
            if (pin[0] != 0) ctl_->SetUserPin(pin);
        };
        auto worker = [this](std::function<void(const char*)> start) {
            return [this, start](const char* pin) {
                fs::remove(dir_ / "out.p7");
                ctl_->SetAsyncOper(TRUE);
                start(pin);
                Wait();
                ctl_->SetAsyncOper(FALSE);
                return Code() == 0 && fs::exists(dir_ / "out.p7");
            };
        };
        // A session key in the certificate's provider (UseDefaultCSP other than 1).
        auto symInit = [this, set](const char* keyText) {
            return [this, set, keyText](const char* pin) {
                set(pin);
                // Set on the engine: the property's setter would empty the call's error.
                E().UseDefaultCSP = 0;
                const long code = ctl_->SymCipherInit(kDes3, keyText, 1);
                E().UseDefaultCSP = 1;
                return code == 0;
            };
        };
        const std::string digest = B64(Digest(EVP_sha1(), "abc"));
        return {
            {"SignHash", [this](const char* pin) { return !Text(ctl_->SignHash("abc", kSha1, pin)).empty(); }},
            {"SignFromHash",
             [this, digest](const char* pin) { return !Text(ctl_->SignFromHash(digest.c_str(), kSha1, pin)).empty(); }},
            {"SignDataEx", [this](const char* pin) { return !Text(ctl_->SignDataEx("abc", kSha1, 1, 1, "", 1, pin)).empty(); }},
            {"SignEnvDataEx",
             [this](const char* pin) { return !Text(ctl_->SignEnvDataEx("abc", 1, kSha1, kDes3, 1, 0, pin)).empty(); }},
            {"DecryptData", [this, set](const char* pin) {
                 set(pin);
                 return Text(ctl_->DecryptData(envelope_.c_str())) == "abc";
             }},
            {"VfyDecData", [this, set](const char* pin) {
                 set(pin);
                 return Text(ctl_->VfyDecData(signedEnvelope_.c_str())) == "abc";
             }},
            {"SymCipherInit, a random key", symInit(""), false},
            {"SymCipherInit, a key from a text", symInit("口令文本"), false},
            {"SymImportKey of a key wrapped for the token's key", [this, set](const char* pin) {
                 set(pin);
                 return ctl_->SymImportKey(wrappedKey_.c_str(), 1) == 0 && Text(ctl_->SymDecryptData(symCipher_.c_str())) == "abc";
             }},
            {"SignFileEx on the worker", worker([this](const char* pin) {
                 Text(ctl_->SignFileEx(src_.c_str(), "C:\\out.p7", kSha1, 1, 0, pin));
             })},
            {"SignEncFileEx on the worker", worker([this](const char* pin) {
                 Text(ctl_->SignEncFileEx(src_.c_str(), "C:\\out.p7", 1, kSha1, kDes3, 1, 0, pin));
             })},
        };
    }
    // An envelope, a signed envelope and a session key wrapped for slot 1's certificate (with a
    // text it enciphered), made with the right PIN.
    void MakeEnvelopes() {
        envelope_ = Text(ctl_->EncryptDataEx("abc", 1, kDes3));
        ASSERT_FALSE(envelope_.empty()) << Message();
        signedEnvelope_ = Text(ctl_->SignEnvDataEx("abc", 1, kSha1, kDes3, 1, 0, kPin));
        ASSERT_FALSE(signedEnvelope_.empty()) << Message();
        ctl_->SetUseDefaultCSP(0);
        ASSERT_EQ(ctl_->SymCipherInit(kDes3, "", 1), 0) << Message();
        ctl_->SetUseDefaultCSP(1);
        wrappedKey_ = Text(ctl_->SymExportKey());
        ASSERT_FALSE(wrappedKey_.empty()) << Message();
        symCipher_ = Text(ctl_->SymEncryptData("abc"));
        ASSERT_FALSE(symCipher_.empty()) << Message();
        ASSERT_EQ(Tries(), kTries);
        ctl_->SetUserPin("");
    }

    std::string src_, envelope_, signedEnvelope_, wrappedKey_, symCipher_;
};

TEST_F(ControlPinTest, AWrongPinSpendsOneTryWhateverFollowsWithoutAPin) {
    ASSERT_NO_FATAL_FAILURE(MakeEnvelopes());
    for (const Path& p : Paths()) {
        SCOPED_TRACE(p.name);
        ASSERT_TRUE(p.run(kPin)) << Code() << " " << Message();
        EXPECT_EQ(UserPin(), kPin) << "a PIN the key took stays";
        ASSERT_EQ(Tries(), kTries);

        EXPECT_FALSE(p.run(kWrongPin));
        EXPECT_EQ(Code(), -6007) << Message();
        EXPECT_EQ(UserPin(), "") << "the refused PIN is wiped at once";
        EXPECT_TRUE(E().UserPinStore().empty());
        EXPECT_EQ(Tries(), kTries - 1);

        // No PIN: the token's own dialog asks (and is cancelled); nothing is presented again.
        for (int i = 0; i < kTries; ++i) EXPECT_EQ(p.run(""), !p.needsPin) << "call " << i;
        EXPECT_EQ(Tries(), kTries - 1) << "exactly one try spent";

        EXPECT_TRUE(p.run(kPin)) << "the page's next PIN: " << Code() << " " << Message();
        EXPECT_EQ(Tries(), kTries);
        EXPECT_EQ(UserPin(), kPin);
        ctl_->SetUserPin("");
    }
}

TEST_F(ControlPinTest, AfterARefusalTheTokensDialogAsksForThePin) {
    EXPECT_EQ(Text(ctl_->SignHash("abc", kSha1, kWrongPin)), "");
    EXPECT_EQ(UserPin(), "");
    vort::test::WriteFileBytes(TokenFolder() / "answers.ini", std::string("PromptPin=") + kPin + "\n");
    EXPECT_FALSE(Text(ctl_->SignHash("abc", kSha1, "")).empty()) << "typed into the dialog: " << Message();
    EXPECT_EQ(Tries(), kTries);
    EXPECT_EQ(UserPin(), "") << "what the dialog took is the token's, not the page's";
}

// A key that cannot be reached is no refusal: the correct PIN outlives it and works once the key
// is back, without the page giving it again.
TEST_F(ControlPinTest, AKeyThatIsGoneKeepsACorrectPin) {
    ASSERT_FALSE(Text(ctl_->SignHash("abc", kSha1, kPin)).empty()) << Message();
    const fs::path token = TokenFolder() / "token.dat", away = TokenFolder() / "token.away";
    // Taken out: the key's provider cannot open the container.
    fs::rename(token, away);
    EXPECT_EQ(Text(ctl_->SignHash("abc", kSha1, "")), "");
    EXPECT_NE(Code(), 0);
    EXPECT_NE(Code(), -6007);
    EXPECT_EQ(UserPin(), kPin);
    fs::rename(away, token);
    // Present but not answering the PIN step (its lock cannot be taken): the set fails with the
    // token's own failure, after the key was opened.
    const fs::path lock = TokenFolder() / ".token.dat.lock";
    fs::remove(lock);
    fs::create_directory(lock);
    EXPECT_EQ(Text(ctl_->SignHash("abc", kSha1, "")), "");
    EXPECT_EQ(Code(), -6007) << Message();
    EXPECT_EQ(UserPin(), kPin) << "no wrong-PIN answer: the PIN stays";
    fs::remove(lock);
    EXPECT_FALSE(Text(ctl_->SignHash("abc", kSha1, "")).empty()) << Message();
    EXPECT_EQ(Tries(), kTries);
}

// A provider that keeps no PINs answers the PIN with a failure of its own, not a refusal: the
// symmetric-key calls go on as before and the page's PIN stays.
TEST_F(ControlPinTest, AProviderWithoutPinsKeepsThePinForTheSymmetricKeys) {
    Use(TokenPair::Get().soft, 1, AT_KEYEXCHANGE);
    ctl_->SetUserPin(kWrongPin);
    ctl_->SetUseDefaultCSP(0);
    ASSERT_EQ(ctl_->SymCipherInit(kDes3, "", 1), 0) << Message();
    EXPECT_EQ(Message(), "");
    const std::string blob = Text(ctl_->SymExportKey());
    const std::string cipher = Text(ctl_->SymEncryptData("abc"));
    ASSERT_FALSE(cipher.empty()) << Message();
    ASSERT_EQ(ctl_->SymImportKey(blob.c_str(), 1), 0) << Message();
    EXPECT_EQ(Code(), 0);
    EXPECT_EQ(Message(), "");
    EXPECT_EQ(Text(ctl_->SymDecryptData(cipher.c_str())), "abc");
    EXPECT_EQ(UserPin(), kWrongPin);
    EXPECT_EQ(Tries(), kTries) << "the token was not asked";
}

}  // namespace
