// The PIN set on the provider of a certificate's key, with the key vendors' providers stood in
// for by the vendor token plug-in registered under each vendor's name; an answer file in each
// provider's folder sets what the vendor answers to a refused PIN. Also: the PIN reaches no log,
// box or error text, and the engine's copy is wiped when it is replaced.
#include "EngineTestUtil.h"

#include "CryptoCtrlErrors.h"
#include "VendorToken.h"

#include "vort/crypt/ProviderRegistry.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace cryptoctl_test {
namespace {

namespace fs = std::filesystem;
using vort::test::CertSpec;
using vort::ui::ScriptedUiScope;

// The engine chooses how to decode a refusal by the provider's name, so these texts select the
// behaviour under test. The fourth name belongs to no decoded vendor and serves as the control
// case.
constexpr char kESafe[] = "eSafe Cryptographic Service Provider v2.0";
constexpr char kHengBao[] = "HengBao UranuSafe CSP V1.0";
constexpr char kTendyron[] = "Tendyron OnKey193 CSP VORT v1.0";
constexpr char kOther[] = "ZGHD Cryptographic Service Provider v1.0 For VORT";
constexpr char kPin[] = "123456";
constexpr char kWrongPin[] = "000000";

// Gives each of the four provider names its own token, key and certificate, so that one vendor's
// answers and used tries cannot affect another's. Tests pick a certificate by provider name, place
// an answer file with Answers(), and then call the engine.
class VendorPinTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        HMODULE lib = LoadLibraryA(VORT_VENDORCSP_LIB);
        ASSERT_NE(lib, nullptr);
        // The detour through void* avoids the compiler's warning about a cast between unrelated
        // function pointer types.
        auto init = reinterpret_cast<VortTokenInitFn>(reinterpret_cast<void*>(GetProcAddress(lib, VORT_TOKEN_INIT_NAME)));
        ASSERT_NE(init, nullptr);
        int n = 0;
        // One plug-in, four names: each name has a token and a certificate of its own.
        for (const char* name : {kESafe, kHengBao, kTendyron, kOther}) {
            ASSERT_EQ(vort::crypt::RegisterProvider(name, PROV_RSA_FULL, VORT_VENDORCSP_LIB), 0u) << name;
            // The token must be set up with its PIN before InstallInMy uses that PIN below. 15 is
            // the number of tries; a test may send several wrong PINs to one name (seven to eSafe
            // in the table of refusals) and must not run out of them.
            ASSERT_EQ(init(vort::crypt::ProviderUserFolder(name).c_str(), kPin, 15), 0u) << name;
            CertSpec s;
            s.label = "vendor" + std::to_string(++n);
            s.subject = {{"CN", std::string("PIN ") + name}};
            s.keyUsage = "critical,digitalSignature";
            const PkiEntity e = Ca().Issue(s, Ca().root);
            PCCERT_CONTEXT c = vort::test::InstallInMy(e, ("pin-" + s.label).c_str(), AT_SIGNATURE, name, PROV_RSA_FULL, kPin);
            ASSERT_NE(c, nullptr) << name << " " << GetLastError();
            // CertPtr takes over the context, so the certificates are freed together with the
            // fixture's map.
            certs_[name] = CertPtr(c);
        }
    }

    // Sets what the provider finds on its next refusal. An empty text means no file at all, which
    // differs from a file saying 0; removing a file that is not there is no error. Binary mode
    // keeps the garbage bytes of some cases unchanged, and the temporary stream closes at the end
    // of the statement, so the content is written before the engine is called.
    static void Answers(const char* provider, const std::string& text) {
        const fs::path file = fs::path(vort::crypt::ProviderUserFolder(provider)) / VORT_TOKEN_ANSWERS_FILE;
        if (text.empty()) {
            fs::remove(file);
            return;
        }
        std::ofstream(file, std::ios::binary) << text;
    }
    static int TriesLeft(const char* provider) { return vort::test::VendorTokenTriesLeft(provider); }
    // The name must be one that SetUp() installed: operator[] adds an empty entry for an unknown
    // name, and the result is then null.
    const CERT_CONTEXT* Cert(const char* provider) { return certs_[provider].get(); }

    std::map<std::string, CertPtr> certs_;
};

// For eSafe the answer 0xC0 + n means n tries left, so 0xC3 returns 3, while 29 and 0xC0 mean
// locked. HengBao and Tendyron are asked for parameter 0x5001, where 0x4444 (17476) means locked
// and a small positive number is the tries left. Since the return value doubles as the error code,
// a count of 0 must be mapped to another code or a refusal would read as success. 4294967295 is -1
// as a signed 32-bit number and falls back to -6007.
TEST_F(VendorPinTest, RefusalsAreDecodedByTheVendorsProviderName) {
    struct Case {
        const char* provider;
        std::string answers;
        std::int32_t code;
        const char* text;
        const char* why;
    } cases[] = {
        {kESafe, "SignaturePinRefusal=0xC3\n", 3, "验证PIN码失败!  用户还可以再试 [3] 次.", "0xC0 | tries left"},
        {kESafe, "SignaturePinRefusal=29\n", 29, "验证PIN码失败!  错误代码=29(0x1D), 用户PIN码已经锁死, 请解锁后再使用.", "29: locked"},
        {kESafe, "SignaturePinRefusal=0\n", -6007, "验证PIN码失败!  错误代码=-6007(0xFFFFE889)", "a plain false"},
        {kESafe, "", -6007, "验证PIN码失败!  错误代码=-6007(0xFFFFE889)", "no answer file: false"},
        {kESafe, "SignaturePinRefusal=0xC0\n", 29, "验证PIN码失败!  错误代码=29(0x1D), 用户PIN码已经锁死, 请解锁后再使用.",
         "no tries left is a locked PIN, never success"},
        {kESafe, "SignaturePinRefusal=0x55\n", 85, "验证PIN码失败!  错误代码=85(0x55)", "another value: its own code"},
        {kESafe, "SignaturePinRefusal=0xC3junk\n\x01\x02", -6007, "验证PIN码失败!  错误代码=-6007(0xFFFFE889)",
         "garbage in the answer file"},
        {kHengBao, "Param0x5001=0x4444\n", 17476,
         "验证PIN码失败!  错误代码=17476(0x4444), 用户PIN码已经锁死, 请解锁后再使用.", "HengBao locked"},
        {kTendyron, "Param0x5001=0x4444\n", 17476,
         "验证PIN码失败!  错误代码=17476(0x4444), 用户PIN码已经锁死, 请解锁后再使用.", "Tendyron locked"},
        {kHengBao, "Param0x5001=2\n", 2, "验证PIN码失败!  用户还可以再试 [2] 次.", "HengBao tries left"},
        {kTendyron, "", -6007, "验证错误, 此参数不识别!  错误代码=-6007(0xFFFFE889)", "parameter 0x5001 unreadable"},
        {kHengBao, "Param0x5001=0\n", -6007, "验证PIN码失败!  错误代码=-6007(0xFFFFE889)",
         "no tries counted is a refusal, never success"},
        {kTendyron, "Param0x5001=4294967295\n", -6007, "验证PIN码失败!  错误代码=-6007(0xFFFFE889)", "a value below 0"},
        {kHengBao, "Param0x5001=zz\n\xff\xfe", -6007, "验证错误, 此参数不识别!  错误代码=-6007(0xFFFFE889)",
         "garbage in the answer file"},
        {kOther, "SignaturePinRefusal=0xC3\nParam0x5001=3\n", -6007, "验证PIN码失败!  错误代码=-6007(0xFFFFE889)",
         "another vendor's answers are not decoded"},
    };
    for (const Case& c : cases) {
        Answers(c.provider, c.answers);
        // Starts as false, so the true expected below has to come from the call.
        bool refused = false;
        EXPECT_EQ(engine().VerifyCertPin(Cert(c.provider), kWrongPin, PP_SIGNATURE_PIN, &refused), c.code) << c.why;
        EXPECT_EQ(ErrorCode(), c.code) << c.why;
        EXPECT_EQ(ErrorText(), c.text) << c.why;
        EXPECT_TRUE(refused) << c.why << ": a wrong PIN";
        // Removes the file so that no answer outlives its case.
        Answers(c.provider, "");
    }
}

// Only a wrong-PIN answer counts as the key refusing the PIN: a provider that fails the set for
// another reason (here it does not know the parameter) has not judged the PIN, whatever the
// vendor, and the right PIN is no refusal either.
TEST_F(VendorPinTest, OnlyAWrongPinAnswerIsARefusal) {
    for (const char* provider : {kESafe, kHengBao, kTendyron, kOther}) {
        // The eSafe name gets no answer file and the others a count of 0, so a decoder that ran by
        // mistake would have a refusal to report.
        Answers(provider, provider == kESafe ? "" : "Param0x5001=0\n");
        bool refused = true;
        // The PIN is right but PP_NAME is not a parameter for setting a PIN, so the call fails
        // without the PIN being judged. refused is preset to true before each call here, so that
        // the engine must clear it itself.
        EXPECT_NE(engine().VerifyCertPin(Cert(provider), kPin, PP_NAME, &refused), 0) << provider;
        EXPECT_FALSE(refused) << provider << ": not a PIN answer";
        refused = true;
        EXPECT_EQ(engine().VerifyCertPin(Cert(provider), kPin, PP_SIGNATURE_PIN, &refused), 0) << provider;
        EXPECT_FALSE(refused) << provider;
        refused = true;
        // An empty PIN fails before the provider is reached, and that early exit has to clear the
        // flag as well.
        EXPECT_NE(engine().VerifyCertPin(Cert(provider), "", PP_SIGNATURE_PIN, &refused), 0) << provider;
        EXPECT_FALSE(refused) << provider << ": no PIN reached the key";
        Answers(provider, "");
    }
    // Locked, invalid and wrong-length PINs count as PIN answers along with the plain wrong one; a
    // removed key, a missing login or a bad key set do not. The last row lies just past
    // SCARD_W_CHV_BLOCKED, which is SCARD_W_WRONG_CHV + 1, and so catches a check written as too
    // wide a range.
    struct Error {
        DWORD error;
        bool wrongPin;
        const char* name;
    } errors[] = {
        {static_cast<DWORD>(SCARD_W_WRONG_CHV), true, "SCARD_W_WRONG_CHV"},
        {static_cast<DWORD>(SCARD_W_CHV_BLOCKED), true, "SCARD_W_CHV_BLOCKED"},
        {0x0A000024, true, "SAR_PIN_INCORRECT"},
        {0x0A000025, true, "SAR_PIN_LOCKED"},
        {0x0A000026, true, "SAR_PIN_INVALID"},
        {0x0A000027, true, "SAR_PIN_LEN_RANGE"},
        {0, false, "no error"},
        {static_cast<DWORD>(SCARD_E_NO_SMARTCARD), false, "SCARD_E_NO_SMARTCARD: the key is gone"},
        {0x0A000023, false, "SAR_DEVICE_REMOVED"},
        {0x0A00002D, false, "SAR_USER_NOT_LOGGED_IN"},
        {static_cast<DWORD>(NTE_BAD_KEYSET), false, "NTE_BAD_KEYSET"},
        {static_cast<DWORD>(NTE_BAD_TYPE), false, "NTE_BAD_TYPE"},
        {static_cast<DWORD>(NTE_FAIL), false, "NTE_FAIL"},
        {static_cast<DWORD>(SCARD_W_WRONG_CHV) + 2, false, "a neighbour of the PIN answers"},
    };
    for (const Error& e : errors) EXPECT_EQ(CVORT_CryptoCtrl::IsWrongPinError(e.error), e.wrongPin) << e.name;
}

TEST_F(VendorPinTest, TheRightPinIsAcceptedByEveryVendor) {
    for (const char* provider : {kESafe, kHengBao, kTendyron, kOther}) {
        // The answer file describes a refusal although the PIN is right, which shows that a
        // vendor's answer is consulted only after the set has failed.
        Answers(provider, "SignaturePinRefusal=0xC3\nParam0x5001=3\n");
        EXPECT_EQ(engine().VerifyCertPin(Cert(provider), kPin, PP_SIGNATURE_PIN), 0) << provider;
        EXPECT_EQ(ErrorCode(), 0) << provider;
        // The count still stands at the 15 given in SetUp(), so an accepted PIN uses no try.
        EXPECT_EQ(TriesLeft(provider), 15) << provider;
    }
}

TEST_F(VendorPinTest, AnEmptyPinOrAMissingKeyNeverReachesTheProvider) {
    Answers(kESafe, "SignaturePinRefusal=0xC3\n");
    // Taken first and compared after the refused calls, because an error code alone would not show
    // whether the provider had been asked.
    const int before = TriesLeft(kESafe);
    EXPECT_EQ(engine().VerifyCertPin(Cert(kESafe), "", PP_SIGNATURE_PIN), -6002);
    EXPECT_EQ(ErrorText(), "输入PIN码为空");
    EXPECT_EQ(engine().VerifyCertPin(Cert(kESafe), nullptr, PP_SIGNATURE_PIN), -6002);
    EXPECT_EQ(engine().VerifyCertPin(nullptr, kPin, PP_SIGNATURE_PIN), -6002);
    EXPECT_EQ(ErrorText(), "输入证书对象为空");
    EXPECT_EQ(TriesLeft(kESafe), before) << "no try was used";

    // A certificate without the key-provider property.
    CertPtr bare = Context(Ca().sign);
    // A wrong PIN is used on purpose: if it did reach the token, the count of tries would fall.
    const std::int32_t noProperty = engine().VerifyCertPin(bare.get(), kWrongPin, PP_SIGNATURE_PIN);
    EXPECT_NE(noProperty, 0);
    EXPECT_EQ(ErrorCode(), noProperty);
    EXPECT_EQ(ErrorText(), "获得证书提供者属性失败!");

    // A property naming a container the provider does not have: the system's code.
    std::u16string provider(kESafe, kESafe + sizeof kESafe - 1), container = u"no-such-container";
    // The structure only points into the two strings, so they must stay alive until the property
    // is set. The casts rely on WCHAR being 16 bits wide, like char16_t.
    CRYPT_KEY_PROV_INFO info{};
    info.pwszProvName = reinterpret_cast<LPWSTR>(provider.data());
    info.pwszContainerName = reinterpret_cast<LPWSTR>(container.data());
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(bare.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    bool refused = true;
    // The property is now present and names a real provider, so the failure moves on from reading
    // the property to opening the container.
    const std::int32_t code = engine().VerifyCertPin(bare.get(), kWrongPin, PP_SIGNATURE_PIN, &refused);
    EXPECT_EQ(code, static_cast<std::int32_t>(NTE_BAD_KEYSET)) << "the system's code";
    EXPECT_FALSE(refused) << "the key was never asked";
    EXPECT_EQ(ErrorCode(), code);
    // rfind with position 0 tests for a prefix: the message must begin with this text, and what
    // follows it is left open.
    EXPECT_EQ(ErrorText().rfind("该证书可能不包含私钥!", 0), 0u) << ErrorText();
    EXPECT_EQ(TriesLeft(kESafe), before);
}

// The PIN is looked for everywhere a text of the engine could land: the error record's log
// file and message boxes, the debug output, the error texts, and every file of the machine root.
TEST_F(VendorPinTest, ThePinAppearsInNoLogBoxOrErrorText) {
    // A distinctive text, unlike the digits of kPin, so that a match in some file is a leak and
    // not chance. It is also the wrong PIN for these tokens, which drives each call below into its
    // error path.
    const std::string secret = "S3cr3t-PIN-4711";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Diagnostics", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), 0);
    const DWORD on = 1;
    RegSetValueExA(key, "DebugOutput", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
    RegCloseKey(key);
    // The log lies under the machine root, so the walk over its files at the end covers it too.
    const fs::path log = root() / "pin-errors.log";
    std::vector<std::string> texts;
    ScriptedUiScope ui;
    // Both ways of reporting run through the same refusals, since each one writes its text to a
    // different place.
    for (int mode : {VORT_REPORT_LOGFILE, VORT_REPORT_MESSAGEBOX}) {
        engine().GetErrorRecord()->SetErrorReturnType(mode, log.string().c_str());
        engine().SetUserPin(secret.c_str());
        // The pairs take the engine through different messages: tries left, locked (0x1D is 29), a
        // plain failure, an unreadable parameter and a vendor that is not decoded.
        for (const auto& [provider, answers] : std::vector<std::pair<const char*, std::string>>{
                 {kESafe, "SignaturePinRefusal=0xC3\n"}, {kESafe, "SignaturePinRefusal=0x1D\n"}, {kESafe, ""},
                 {kHengBao, "Param0x5001=0x4444\n"}, {kTendyron, ""}, {kOther, ""}}) {
            Answers(provider, answers);
            // The PIN is passed from the engine's own store, the way it travels after a page has
            // set it.
            EXPECT_NE(engine().VerifyCertPin(Cert(provider), engine().GetUserPin(), PP_SIGNATURE_PIN), 0) << provider;
            // Collected inside the loop because the next call replaces the error text.
            texts.push_back(ErrorText());
        }
    }
    // Shows that the engine did hold the PIN during the calls; the search below would prove
    // nothing otherwise.
    EXPECT_EQ(std::string(engine().GetUserPin()), secret) << "the page reads back what it set";
    // Without a written log and at least one box, the search would pass simply because there was
    // nothing to look through.
    ASSERT_TRUE(fs::exists(log)) << "the record wrote its log";
    ASSERT_FALSE(ui.Shown().empty()) << "the record showed its boxes";
    for (const auto& r : ui.Shown()) {
        texts.push_back(r.text);
        texts.push_back(r.caption);
        for (const auto& [name, value] : r.fields) texts.push_back(value);
    }
    // Walks the whole tree and not just the log, so a PIN written to an unexpected file is found
    // as well.
    for (const auto& entry : fs::recursive_directory_iterator(root()))
        if (entry.is_regular_file()) texts.push_back(vort::test::ReadFileBytes(entry.path()));
    for (const std::string& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
}

// Watches the raw buffer from outside while the PIN is replaced by a shorter one and then by an
// empty one. Reading through GetUserPin() would not do, because it stops at the first zero and
// would hide what is left behind.
TEST_F(VendorPinTest, TheEnginesCopyIsZeroedWhenReplaced) {
    CVORT_CryptoCtrl e;
    EXPECT_STREQ(e.GetUserPin(), "");
    e.SetUserPin("12345678");
    const PinText& store = e.UserPinStore();
    const char* buffer = store.Buffer();
    ASSERT_NE(buffer, nullptr);
    // The full capacity is checked, not the length of the text, as remains could lie anywhere in
    // the buffer.
    const size_t size = store.Capacity();
    EXPECT_STREQ(e.GetUserPin(), "12345678");
    e.SetUserPin("99");
    // An ASSERT, because the checks that follow read through the old pointer, which would be
    // invalid if the store had moved to another buffer.
    ASSERT_EQ(store.Buffer(), buffer) << "a shorter PIN reuses the one buffer";
    EXPECT_EQ(std::string(buffer, 2), "99");
    // Writing "99" over "12345678" without wiping would leave "345678" or a part of it from index
    // 2 on.
    for (size_t i = 2; i < size; ++i) ASSERT_EQ(buffer[i], 0) << "byte " << i << " of the old PIN";
    // An empty PIN has to wipe the buffer too and not merely mark the store as empty.
    e.SetUserPin("");
    EXPECT_STREQ(e.GetUserPin(), "");
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(buffer[i], 0) << "byte " << i;
    EXPECT_TRUE(store.empty());
}

}  // namespace
}  // namespace cryptoctl_test
