// The log-on of the main window against the loopback application gateway, with the real
// enrollment controls registered per user: MR_ECCEnroll over the software SKF token (its
// certificate chosen and its PIN entered through the scripted UI) and MR_Enroll over the vendor
// token provider (dialog 202 answered). The gateway checks every signature with OpenSSL. Also the
// token's refresh, its log-out on key removal and on closing, the failures with their boxes and
// daily log lines, https gateways, and replies that are broken or too large.
#include <dlfcn.h>
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <QPushButton>
#include <QWebView>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SkfTestKit.h"
#include "keyclient/AppCenter.h"
#include "keyclient/GatewayLogon.h"
#include "keyclient/Pages.h"
#include "keyclient/VORTPLF.h"
#include "keyclient/check/KeyDriverTable.h"
#include "keyclient/tests/KeyclientTestUtil.h"
#include "testsupport/ComTestSupport.h"
#include "testsupport/LocalHttpServer.h"
#include "testsupport/TestGateway.h"
#include "testsupport/TestPki.h"
#include "vort/ui/UiService.h"

namespace {

namespace fs = std::filesystem;
using keyclient_test::WaitUntil;
using vort::test::TestGateway;
using vort::ui::DialogAnswer;
using vort::ui::DialogRequest;

// This file name is used twice and must stay the same in both places: Sm2Key installs the software
// token under it in the system directory, and writes it as the SM2 entry of Data/Driver.ini.
constexpr char kSkfDriver[] = "SKF_APP_VORT.dll";
// Provision sets this PIN on the SM2 token and User types it into dialog 204, so the two meet
// through this one constant.
constexpr char kSkfPin[] = "Pw739512";
// Needed at three points of RsaKey: provisioning the vendor token, presenting the PIN in both
// modules, and installing the certificate with its key.
constexpr char kVendorPin[] = "123456";

std::string SystemDir() {
    char dir[MAX_PATH] = {};
    GetSystemDirectoryA(dir, sizeof dir);
    return dir;
}

// Decodes in two passes: the first call, with no buffer, checks the text and asks for the size;
// the second fills the buffer. The size is in and out, so the vector is cut to what was really
// written. Text that is not base64 gives an empty vector, which then fails the comparison with a
// certificate. "AQID", for example, gives the three bytes 1, 2, 3.
std::vector<uint8_t> FromBase64(const std::string& text) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr)) return {};
    std::vector<uint8_t> out(size);
    CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64, out.data(), &size, nullptr, nullptr);
    out.resize(size);
    return out;
}

// The user at the controls' dialogs: the first certificate offered (dialogs 205 and 202), the
// key's PIN (dialog 204), OK for every box.
DialogAnswer User(const DialogRequest& r) {
    const std::string resource = r.Field("resource");
    if (resource == "204") return DialogAnswer::Text(kSkfPin);
    // With nothing offered the choice is -1 instead of index 0, still confirmed with OK, so an
    // empty list does not stop the script.
    if (resource == "205" || resource == "202") return DialogAnswer::Choice(r.items.empty() ? -1 : 0, IDOK);
    // Message boxes end up here. They are dismissed at once and the log-on runs on to its end,
    // after which the tests read what was shown.
    return DialogAnswer::Button(IDOK);
}

// Fixture for log-ons against a loopback gateway. A test calls Sm2Key or RsaKey to put a key in
// place, builds a window from Parts, and clicks the log-on button through its slot. The results
// are then read from three sides: the requests the gateway kept, the dialogs ui_ recorded, and the
// window's own state.
class LogonTest : public vort::comtest::ComTest {
protected:
    // The order matters. The base class comes first, then the working folder, because the ini
    // files are named by relative paths and must land in that folder. The gateway is started
    // before its host is asked for and written down.
    void SetUp() override {
        ComTest::SetUp();
        // An ASSERT inside Enter leaves just Enter itself; this wrapper makes its failure end
        // SetUp too. The calls of Sm2Key and RsaKey are wrapped for the same reason.
        ASSERT_NO_FATAL_FAILURE(folder_.Enter(root()));
        RegisterControl(true, VORT_ENROLHOST);
        ASSERT_TRUE(gate_.Start());
        SetGatewayHost(gate_.Host());
        // The same function is handed over forty times to leave room for tests with many dialogs,
        // such as the failing refresh that shows a box on each tick.
        for (int i = 0; i < 40; ++i) ui_.Answer(&User);
    }
    // Undoes SetUp backwards: the working folder is left before the base class takes down the root
    // that contains it.
    void TearDown() override {
        gate_.Stop();
        folder_.Leave();
        ComTest::TearDown();
    }

    // Works only after the folder was entered, since the path is relative. It writes a file
    // holding this one setting, so a test that needs RANDOMMAXLEN as well writes its own. The
    // value may be a bare host or, as in HttpsGateway, a whole https address. The tests call it
    // before they build the window.
    static void SetGatewayHost(const std::string& host) {
        vort::test::WriteFileBytes("data/keyclient.ini", "[LOGIN]\r\nGATEWAYTOKEN=" + host + "\r\n");
    }

    // An SM2 key: the software SKF token installed as the vendor's driver with one container
    // whose certificate a CA named "VORT" issued, that certificate in "MY", and the driver table's
    // record of the inserted key naming the driver.
    void Sm2Key() {
        // The library has to be in the system directory under the name that Driver.ini gives
        // below; KeyTypeRefusedByTheControl shows what happens when it is not.
        ASSERT_EQ(0, skfsoft::testkit::Prov({"install", skfsoft::testkit::DriverPath("skfsoft"), SystemDir(), kSkfDriver}));
        const skfsoft::testkit::TestCa ca = skfsoft::testkit::MakeCa(root() / "ca", {{"CN", "VORT"}});
        ASSERT_FALSE(ca.certPath.empty());
        sm2_ = skfsoft::testkit::Provision(root() / "skfsoft", ca, "key1", "SN-key1", "APP", "C1", kSkfPin, 0, 6);
        // A failed provisioning shows as an empty certificate. Without this check the failure
        // would surface much later, as a log-on error that hides its cause.
        ASSERT_FALSE(sm2_.signDer.empty());
        vort::test::PkiEntity e;
        e.label = "sm2-sign";
        e.der = sm2_.signDer;
        // The entry in "MY" has no private key attached, so a signature can come only from the
        // token. The returned context belongs to the caller and is freed at once; the store keeps
        // its own entry.
        CertFreeCertificateContext(vort::test::AddToMyWithoutKey(e));
        // PROPERTY holds the same vendor and product numbers as the device that AppFolder::Enter
        // puts on the simulated list, though in lower case. That match ties the inserted key to
        // this record and so to the SM2 driver.
        vort::test::WriteFileBytes("Data/Driver.ini",
                                   std::string("[DRIVERCOUNT]\r\nDRIVERCOUNT=1\r\n[DRIVER1]\r\nID=1\r\nNAME=Soft\r\n"
                                               "PROVIDER=Soft CSP\r\nPROPERTY=vid_1677&pid_0001\r\nSM2=") +
                                       kSkfDriver + "\r\n");
        // The file has to be written before the table is loaded. A test that rewrites Driver.ini
        // afterwards calls this again.
        loadDriverTable();
    }

    // An RSA signing certificate of the authority on the vendor token, its PIN presented (the
    // user's log-in to the key) in this module and in the control's.
    void RsaKey() {
        ASSERT_TRUE(vort::test::ProvisionVendorToken(kVendorPin));
        // First the copy of CryptoAPI in this test program; the control's copy follows below with
        // the same helper.
        ASSERT_NO_FATAL_FAILURE(PresentVendorPin(&CryptAcquireContextA, &CryptSetProvParam, &CryptReleaseContext));
        // The vendor token keeps the PIN per provider instance, and every module that builds in the
        // platform's CryptoAPI has its own: the control's module is reached through its exports
        // (their C++ names; the control library stays loaded, and COM finds it loaded).
        void* control = dlopen(VORT_ENROLHOST, RTLD_NOW);
        ASSERT_NE(control, nullptr) << dlerror();
        // The mangled names spell out the parameter types: 20 is the length of
        // CryptAcquireContextA, Pm a pointer to unsigned long, PKc a const char pointer, S1_ the
        // same again, and jj two unsigned ints. If a signature changes, the lookup gives null and
        // the assertion below stops the test before a null pointer is called.
        auto acquire = reinterpret_cast<decltype(&CryptAcquireContextA)>(dlsym(control, "_Z20CryptAcquireContextAPmPKcS1_jj"));
        auto set = reinterpret_cast<decltype(&CryptSetProvParam)>(dlsym(control, "_Z17CryptSetProvParammjPKhj"));
        auto release = reinterpret_cast<decltype(&CryptReleaseContext)>(dlsym(control, "_Z19CryptReleaseContextmj"));
        ASSERT_TRUE(acquire && set && release);
        ASSERT_NO_FATAL_FAILURE(PresentVendorPin(acquire, set, release));
        // Unlike AddToMyWithoutKey in Sm2Key, this ties the certificate to a signature key in the
        // vendor provider, so whoever picks the certificate from "MY" can find the key to sign
        // with.
        PCCERT_CONTEXT c = vort::test::InstallInMy(vort::test::AuthorityCa::Get().sign, "logon-key", AT_SIGNATURE,
                                                   vort::test::kVendorTokenProvider, PROV_RSA_FULL, kVendorPin);
        ASSERT_NE(c, nullptr);
        CertFreeCertificateContext(c);
    }

    // Takes the three functions as parameters so that one body serves both modules. Each PIN kind
    // gets a context of its own, opened without a container, as the PIN belongs to the token and
    // not to one key.
    static void PresentVendorPin(decltype(&CryptAcquireContextA) acquire, decltype(&CryptSetProvParam) set,
                                 decltype(&CryptReleaseContext) release) {
        for (DWORD pin : {DWORD{PP_SIGNATURE_PIN}, DWORD{PP_KEYEXCHANGE_PIN}}) {
            HCRYPTPROV h = 0;
            ASSERT_TRUE(acquire(&h, nullptr, vort::test::kVendorTokenProvider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
            ASSERT_TRUE(set(h, pin, reinterpret_cast<const BYTE*>(kVendorPin), 0));
            // The context can go straight away: the PIN stays with the provider instance, not with
            // this handle.
            release(h, 0);
        }
    }

    // Parts for a window with the real environment checks and the real gateway client. Tests that
    // need a fresh client for each row replace tokenClient in the returned copy.
    keyclient::ClientParts Parts() {
        keyclient::ClientParts parts;
        parts.programFolder = folder_.path().string();
        parts.tokenClient = logon_;
        parts.trayAvailable = false;
        // Short enough for the tests to see ticks. A wait of 700 ms spans two of them and one of
        // 1000 ms three, which is what the checks for "no refresh" rely on.
        parts.tokenRefreshMs = 300;
        return parts;
    }

    // The methods in the order the gateway received them, so a comparison also proves that nothing
    // was sent in between or afterwards.
    std::vector<std::string> Methods() const {
        std::vector<std::string> methods;
        for (const auto& r : gate_.Requests()) methods.push_back(r.cmd);
        return methods;
    }
    // The last request of the method.
    TestGateway::Request Last(const std::string& method) const {
        // Stays default-built when the method was never requested. The loop does not stop at the
        // first match, so a later request replaces an earlier one.
        TestGateway::Request found;
        for (const auto& r : gate_.Requests())
            if (r.cmd == method) found = r;
        return found;
    }
    // The boxes shown, as "caption|text".
    std::vector<std::string> Boxes() const {
        // Reads the fixture's ui_ and leaves out the certificate and PIN dialogs. Tests that open
        // a ScriptedUiScope of their own collect the boxes from that one instead.
        std::vector<std::string> boxes;
        for (const auto& r : ui_.Shown())
            if (r.kind == vort::ui::kMessageBox) boxes.push_back(r.caption + "|" + r.text);
        return boxes;
    }
    std::string DailyLog(VORTPLF& w) {
        // A missing file counts as an empty log. The bytes are converted from the ANSI code page
        // so that the Chinese texts compare equal to the literals in this source.
        const std::string path = w.logger().DailyFileName();
        return fs::exists(path) ? vort::ui::FromAnsi(vort::test::ReadFileBytes(path)) : std::string();
    }
    // isHidden is used because these windows are never shown: isVisible would be false for both
    // pages, whichever of them is selected.
    static bool AppPageShown(const VORTPLF& w) { return !w.appPage()->isHidden() && w.homePage()->isHidden(); }

    // Checks the failure: one box and one VERBOSE line of the text, the log-on token as given.
    void ExpectFailure(VORTPLF& w, const char* text, const std::string& why) {
        // Comparing the whole list demands exactly one box. For "key 初始化失败" it must be "提示|key
        // 初始化失败", and the log must hold the same text after VERBOSE and three tabs.
        EXPECT_EQ(Boxes(), std::vector<std::string>{std::string("提示|") + text}) << why;
        for (const auto& r : ui_.Shown()) {
            if (r.kind == vort::ui::kMessageBox) {
                EXPECT_EQ(r.flags, static_cast<uint32_t>(MB_OK | MB_ICONINFORMATION)) << why;
            }
        }
        const std::string log = DailyLog(w);
        EXPECT_NE(log.find(std::string("VERBOSE\t\t\t") + text), std::string::npos) << why << "\n" << log;
    }

    keyclient_test::AppFolder folder_;
    TestGateway gate_;
    vort::ui::ScriptedUiScope ui_;
    // Shared with the windows through Parts, so the client outlives a window that logs out while
    // it is being destroyed.
    std::shared_ptr<keyclient::GatewayLogon> logon_ = std::make_shared<keyclient::GatewayLogon>();
    // Filled by Sm2Key; its signDer is the certificate the gateway is expected to receive.
    skfsoft::testkit::Holder sm2_;
};

TEST_F(LogonTest, Sm2LogOnEndToEnd) {
    ASSERT_NO_FATAL_FAILURE(Sm2Key());
    VORTPLF w(Parts());
    // The slot runs the log-on to its end before it returns, so the results can be checked without
    // waiting.
    w.on_logonPBtn_clicked();
    ASSERT_EQ(gate_.LoginsVerified(), 1) << ::testing::PrintToString(Boxes());
    EXPECT_TRUE(Boxes().empty());
    // The gateway got the random's SM2 signature and the key's certificate; OpenSSL agrees.
    const TestGateway::Request login = Last("app_certlogin");
    EXPECT_EQ(FromBase64(login.fields.at("cert")), sm2_.signDer);
    EXPECT_TRUE(vort::test::Sm2SignatureVerifies(sm2_.signDer, login.fields.at("rand"), FromBase64(login.fields.at("sig"))));
    // The key's dialogs: its certificate chosen and its PIN asked for.
    bool pinAsked = false;
    for (const auto& r : ui_.Shown()) pinAsked = pinAsked || r.Field("resource") == "204";
    EXPECT_TRUE(pinAsked);

    // The event loop has not run since the slot returned, so no timer tick has added an
    // app_updatetoken to this list yet.
    EXPECT_EQ(Methods(), (std::vector<std::string>{"app_getrand", "app_certlogin", "app_listapps"}));
    EXPECT_EQ(Last("app_listapps").fields.at("token"), gate_.LastToken());
    EXPECT_EQ(w.logonToken(), gate_.LastToken());
    // The token is kept in the window and in this process-wide copy; both must agree with what the
    // gateway issued.
    EXPECT_EQ(keyclient::LogonTokenCopy(), gate_.LastToken());
    EXPECT_EQ(w.logonButton()->text().toStdString(), "当前登录状态:[登录成功]");
    EXPECT_TRUE(AppPageShown(w));
    EXPECT_TRUE(w.applicationPageFlag());
    EXPECT_NE(w.refreshTimerId(), 0);
    EXPECT_EQ(w.gatewayUrl(), gate_.AppUrl());
    // The refresh on every tick.
    ASSERT_TRUE(WaitUntil([&] { return gate_.Count("app_updatetoken") >= 2; }));
    EXPECT_EQ(Last("app_updatetoken").fields.at("token"), gate_.LastToken());
    EXPECT_TRUE(Boxes().empty()) << "refreshed without complaint";
    // The token is no text of the daily log.
    EXPECT_EQ(DailyLog(w).find(gate_.LastToken()), std::string::npos);

    // A second log-on only shows the application page.
    w.on_toolbtn_clicked("home");
    // The window was sent back to the home page first, so that showing the application page again
    // is a visible change. This count is the base for the comparison below.
    const size_t sent = gate_.Requests().size();
    w.on_logonPBtn_clicked();
    EXPECT_TRUE(AppPageShown(w));
    EXPECT_EQ(gate_.Count("app_getrand"), 1u);
    // The refresh timer is still running, so one tick may fall between the two counts.
    EXPECT_LE(gate_.Requests().size(), sent + 1) << "at most a refresh";
}

TEST_F(LogonTest, RsaLogOnSignsThroughTheVendorToken) {
    ASSERT_NO_FATAL_FAILURE(RsaKey());
    VORTPLF w(Parts());
    w.on_logonPBtn_clicked();
    ASSERT_EQ(gate_.LoginsVerified(), 1) << ::testing::PrintToString(Boxes());
    const auto& ca = vort::test::AuthorityCa::Get();
    EXPECT_EQ(FromBase64(Last("app_certlogin").fields.at("cert")), ca.sign.der);
    bool chosen = false;
    // No PIN dialog is expected on this path, because RsaKey has already presented the PIN in the
    // control's module.
    for (const auto& r : ui_.Shown()) chosen = chosen || r.Field("resource") == "202";
    EXPECT_TRUE(chosen) << "dialog 202 chose the certificate";
    EXPECT_TRUE(AppPageShown(w));
    EXPECT_EQ(w.logonToken(), gate_.LastToken());
}

// Records RSA, then SM2: the SM2 branch.
TEST_F(LogonTest, TheLastRecordChoosesTheBranch) {
    const auto& ca = vort::test::AuthorityCa::Get();
    // The RSA certificate goes in before Sm2Key adds its own, which makes the SM2 record the last.
    // It has no private key, so a log-on that took the RSA branch could not produce a signature
    // the gateway accepts.
    CertFreeCertificateContext(vort::test::AddToMyWithoutKey(ca.signAlone));
    ASSERT_NO_FATAL_FAILURE(Sm2Key());
    VORTPLF w(Parts());
    w.on_logonPBtn_clicked();
    ASSERT_EQ(gate_.LoginsVerified(), 1) << ::testing::PrintToString(Boxes());
    EXPECT_EQ(FromBase64(Last("app_certlogin").fields.at("cert")), sm2_.signDer);
}

TEST_F(LogonTest, NoCertificate) {
    // Neither key helper was called, so "MY" offers nothing to log on with, and the log-on ends
    // before the gateway is contacted.
    VORTPLF w(Parts());
    w.on_logonPBtn_clicked();
    ExpectFailure(w, "没有支持的key插入", "no certificate");
    EXPECT_TRUE(gate_.Requests().empty());
    EXPECT_EQ(w.logonToken(), "");
}

// The driver table names a key library that the system directory does not hold: the control
// refuses the key type.
TEST_F(LogonTest, KeyTypeRefusedByTheControl) {
    ASSERT_NO_FATAL_FAILURE(Sm2Key());
    // Replaces the record that Sm2Key wrote. Its certificate is still in "MY", so the log-on gets
    // past the certificate search and fails at the key library.
    vort::test::WriteFileBytes("Data/Driver.ini", "[DRIVERCOUNT]\r\nDRIVERCOUNT=1\r\n[DRIVER1]\r\nID=1\r\n"
                                                  "PROPERTY=vid_1677&pid_0001\r\nSM2=NoSuchSkf.dll\r\n");
    loadDriverTable();
    VORTPLF w(Parts());
    w.on_logonPBtn_clicked();
    ExpectFailure(w, "key 初始化失败", "no key library");
    // The key is set up before a random is fetched, so a refused key type costs no request.
    EXPECT_TRUE(gate_.Requests().empty());
}

TEST_F(LogonTest, UnregisteredControlEndsWithError2) {
    ASSERT_NO_FATAL_FAILURE(Sm2Key());
    // Takes back the per-user registration that SetUp made.
    ASSERT_EQ(Regsvr32({"/s", "/u", "/i:user", VORT_ENROLHOST}), 0);
    VORTPLF w(Parts());
    w.on_logonPBtn_clicked();
    ExpectFailure(w, "错误代码2，请尝试检测环境", "the set-up calls answered nothing, the signature is empty");
    // The random was still fetched, unlike with a refused key type, but an empty signature is not
    // sent on.
    EXPECT_EQ(Methods(), std::vector<std::string>{"app_getrand"});
    EXPECT_EQ(w.logonToken(), "");
}

TEST_F(LogonTest, NoGatewayHostEndsWithError1) {
    ASSERT_NO_FATAL_FAILURE(Sm2Key());
    fs::remove("data/keyclient.ini");
    VORTPLF w(Parts());
    w.on_logonPBtn_clicked();
    ExpectFailure(w, "错误代码1，请在其他时间尝试登录", "no host");
    EXPECT_EQ(w.gatewayUrl(), "http:///appserver");
    EXPECT_TRUE(gate_.Requests().empty());
}

TEST_F(LogonTest, NoTokenEndsWithError4) {
    ASSERT_NO_FATAL_FAILURE(Sm2Key());
    // This one method answers null; the others behave as usual, so the random is still fetched and
    // signed.
    gate_.SetAnswer(TestGateway::Answer::NullResult, "app_certlogin");
    VORTPLF w(Parts());
    w.on_logonPBtn_clicked();
    ExpectFailure(w, "错误代码4，证书异常", "null token");
    EXPECT_EQ(Methods(), (std::vector<std::string>{"app_getrand", "app_certlogin"}));
    EXPECT_EQ(w.logonToken(), "");
    EXPECT_EQ(keyclient::LogonTokenCopy(), "");
}

// Error 5: logged on without refresh; closing gives the token back all the same.
TEST_F(LogonTest, EmptyListEndsWithError5AndClosingLogsOut) {
    ASSERT_NO_FATAL_FAILURE(Sm2Key());
    gate_.SetAnswer(TestGateway::Answer::NullResult, "app_listapps");
    // Held by a pointer so that the test can destroy the window before it counts the log-outs.
    auto w = std::make_unique<VORTPLF>(Parts());
    w->on_logonPBtn_clicked();
    ExpectFailure(*w, "错误代码5，获取应用列表失败", "null list");
    const std::string token = gate_.LastToken();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(w->logonToken(), token);
    EXPECT_EQ(keyclient::LogonTokenCopy(), token);
    EXPECT_EQ(w->refreshTimerId(), 0);
    EXPECT_FALSE(AppPageShown(*w));
    QTest::qWait(1000);
    EXPECT_EQ(gate_.Count("app_updatetoken"), 0u) << "no refresh";
    w->on_closePBtn_clicked();
    w.reset();
    // Counted after both the closing and the destruction, so one request in all shows that the
    // second step does not log out again.
    EXPECT_EQ(gate_.Count("app_logout"), 1u);
    EXPECT_EQ(Last("app_logout").fields.at("token"), token);
    EXPECT_TRUE(gate_.LiveTokens().empty()) << "the gateway ended the token";
}

TEST_F(LogonTest, FailedRefreshShowsError6OnEachTick) {
    ASSERT_NO_FATAL_FAILURE(Sm2Key());
    VORTPLF w(Parts());
    w.on_logonPBtn_clicked();
    ASSERT_EQ(gate_.LoginsVerified(), 1) << ::testing::PrintToString(Boxes());
    // Switched after the log-on has succeeded, so that just the refresh fails.
    gate_.SetAnswer(TestGateway::Answer::NullResult, "app_updatetoken");
    // A second box can only come from a second tick, which shows that a failed refresh does not
    // stop the timer.
    ASSERT_TRUE(WaitUntil([&] { return Boxes().size() >= 2; }));
    for (const std::string& box : Boxes()) EXPECT_EQ(box, "提示|错误代码6，请检查UKEY是否正常");
    EXPECT_NE(w.refreshTimerId(), 0) << "the timer keeps running";
    EXPECT_EQ(w.logonToken(), gate_.LastToken());
}

TEST_F(LogonTest, RemovalSendsOneLogoutAndClosingOneMore) {
    ASSERT_NO_FATAL_FAILURE(Sm2Key());
    {
        VORTPLF w(Parts());
        w.on_logonPBtn_clicked();
        ASSERT_EQ(gate_.LoginsVerified(), 1) << ::testing::PrintToString(Boxes());
        const std::string token = gate_.LastToken();
        // An empty list stands for the key being pulled out.
        keyclient_test::WriteDevices("");
        ASSERT_TRUE(WaitUntil([&] { return gate_.Count("app_logout") == 1; }));
        // The wait above ends at the first log-out; this pause gives a second one time to arrive.
        QTest::qWait(700);
        EXPECT_EQ(gate_.Count("app_logout"), 1u) << "exactly one";
        EXPECT_EQ(Last("app_logout").fields.at("token"), token);
        EXPECT_EQ(w.logonToken(), "");
        EXPECT_EQ(keyclient::LogonTokenCopy(), "");
        EXPECT_EQ(w.refreshTimerId(), 0);
        const size_t updates = gate_.Count("app_updatetoken");
        QTest::qWait(700);
        EXPECT_EQ(gate_.Count("app_updatetoken"), updates) << "no refresh after the log-out";
        // Logged on again, then closed.
        keyclient_test::WriteDevices("USB\\VID_1677&PID_0001\n");
        w.on_logonPBtn_clicked();
        ASSERT_EQ(gate_.LoginsVerified(), 2) << ::testing::PrintToString(Boxes());
        w.on_closePBtn_clicked();
        // One from the removal and one from this closing. The check follows the click directly, so
        // the log-out is sent before the slot returns.
        EXPECT_EQ(gate_.Count("app_logout"), 2u);
        EXPECT_EQ(Last("app_logout").fields.at("token"), gate_.LastToken());
    }
    EXPECT_EQ(gate_.Count("app_logout"), 2u) << "destroying the closed window sends nothing";
}

// An https gateway: trusted through the user's "ROOT" store, refused without it.
TEST_F(LogonTest, HttpsGateway) {
    ASSERT_NO_FATAL_FAILURE(Sm2Key());
    const auto& pki = vort::test::TestPki::Get();
    std::string cert, key;
    ASSERT_TRUE(vort::test::WriteCaIssuedTlsPem(pki.root, root() / "tls", "gate", &cert, &key));
    // The root is trusted for both rows, so the first row is refused because of its own
    // certificate and not because the store is empty.
    ASSERT_TRUE(vort::test::AddToRootStore(pki.root.der));
    std::string selfCert, selfKey;
    ASSERT_TRUE(vort::test::WriteSelfSignedTlsPem(root() / "self", &selfCert, &selfKey));
    const struct {
        std::string cert, key;
        bool trusted;
        const char* why;
    } rows[] = {
        {selfCert, selfKey, false, "a certificate no trusted CA issued"},
        {cert, key, true, "the CA is in ROOT"},
    };
    for (const auto& r : rows) {
        // The certificate is given at construction, so each row needs a gateway of its own; the
        // fixture's gate_ is not contacted.
        TestGateway tls(r.cert, r.key);
        ASSERT_TRUE(tls.Start());
        ASSERT_EQ(tls.AppUrl().rfind("https://127.0.0.1:", 0), 0u);
        SetGatewayHost(tls.AppUrl());
        // A scope of its own for each row keeps the boxes of one row out of the next.
        vort::ui::ScriptedUiScope ui;
        for (int i = 0; i < 10; ++i) ui.Answer(&User);
        VORTPLF w(Parts());
        w.on_logonPBtn_clicked();
        EXPECT_EQ(w.gatewayUrl(), tls.AppUrl()) << r.why;
        // A refused connection ends like a missing host, with error 1, as no random arrives.
        EXPECT_EQ(tls.LoginsVerified(), r.trusted ? 1 : 0) << r.why;
        EXPECT_EQ(w.logonToken().empty(), !r.trusted) << r.why;
        std::vector<std::string> boxes;
        for (const auto& s : ui.Shown())
            if (s.kind == vort::ui::kMessageBox) boxes.push_back(s.text);
        EXPECT_EQ(boxes, r.trusted ? std::vector<std::string>{}
                                   : std::vector<std::string>{"错误代码1，请在其他时间尝试登录"})
            << r.why;
        tls.Stop();
    }
}

// The gateway's random is signed only when it is plainly a challenge: printable ASCII without
// blanks or line breaks, at most "RANDOMMAXLEN" characters ("./data/keyclient.ini" LOGIN, 256
// unless set). Anything else ends the log-on with error 1 before the key is asked to sign.
TEST_F(LogonTest, OnlyAPlainChallengeIsSigned) {
    ASSERT_NO_FATAL_FAILURE(Sm2Key());
    std::string hex128;
    // As 7 and 16 have no common factor, each run of 16 steps uses all sixteen digits, beginning
    // "07e5"; 128 characters are eight such runs.
    for (int i = 0; i < 128; ++i) hex128 += "0123456789abcdef"[(i * 7) % 16];
    // The NUL row gives its length because a plain literal would end at the NUL. The rows with
    // \x01 and \x7f are split in two because the hexadecimal escape would otherwise swallow the
    // letters "cd".
    const struct {
        std::string random;
        const char* limit;
        bool loggedOn;
        const char* why;
    } rows[] = {
        {"abc", "", true, "the short example"},
        {hex128, "", true, "128 hexadecimal characters"},
        {std::string(256, 'r'), "", true, "the default limit"},
        {"!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", "", true, "every kind of printable character"},
        {std::string(257, 'r'), "", false, "over the default limit"},
        {hex128, "64", false, "over a limit set lower"},
        {std::string(300, 'r'), "300", true, "a limit set higher"},
        {"abc", "0", true, "a limit below 1 is the default"},
        {"ab cd", "", false, "a blank"},
        {" abc", "", false, "a leading blank"},
        {"ab\ncd", "", false, "a line break"},
        {"ab\r\ncd", "", false, "a CR LF"},
        {"ab\tcd", "", false, "a tab"},
        {std::string("ab\0cd", 5), "", false, "an escaped NUL, where the parsed text would end"},
        {"ab\x01" "cd", "", false, "a control byte"},
        {"ab\x7f" "cd", "", false, "DEL"},
        {"签名", "", false, "not ASCII"},
        {"<html><body>I owe</body></html>", "", false, "a document with blanks"},
    };
    for (const auto& r : rows) {
        TestGateway gate;
        ASSERT_TRUE(gate.Start());
        std::string ini = "[LOGIN]\r\nGATEWAYTOKEN=" + gate.Host() + "\r\n";
        // A row with no limit leaves the setting out altogether, which is how the default of 256
        // is tested from both sides, with 256 and 257 characters.
        if (*r.limit != 0) ini += std::string("RANDOMMAXLEN=") + r.limit + "\r\n";
        vort::test::WriteFileBytes("data/keyclient.ini", ini);
        gate.SetRandom(r.random);
        auto logon = std::make_shared<keyclient::GatewayLogon>();
        keyclient::ClientParts parts = Parts();
        parts.tokenClient = logon;
        vort::ui::ScriptedUiScope ui;
        for (int i = 0; i < 10; ++i) ui.Answer(&User);
        {
            VORTPLF w(parts);
            w.on_logonPBtn_clicked();
            std::vector<std::string> sent, boxes;
            for (const auto& q : gate.Requests()) sent.push_back(q.cmd);
            bool pinAsked = false;
            for (const auto& shown : ui.Shown()) {
                if (shown.kind == vort::ui::kMessageBox) boxes.push_back(shown.text);
                pinAsked = pinAsked || shown.Field("resource") == "204";
            }
            if (r.loggedOn) {
                EXPECT_EQ(gate.LoginsVerified(), 1) << r.why << ::testing::PrintToString(boxes);
                EXPECT_EQ(sent, (std::vector<std::string>{"app_getrand", "app_certlogin", "app_listapps"})) << r.why;
                EXPECT_FALSE(w.logonToken().empty()) << r.why;
            } else {
                EXPECT_EQ(boxes, std::vector<std::string>{"错误代码1，请在其他时间尝试登录"}) << r.why;
                // The random was fetched, but no log-in follows it.
                EXPECT_EQ(sent, std::vector<std::string>{"app_getrand"}) << r.why;
                EXPECT_FALSE(pinAsked) << r.why << ": the key was never asked to sign";
                EXPECT_EQ(w.logonToken(), "") << r.why;
            }
        }
        // The inner block has already destroyed the window, so the log-out that a logged-on window
        // sends then still finds the gateway running.
        gate.Stop();
    }
}

// Broken and oversized replies end the log-on on its error paths, and nothing is sent after them.
TEST_F(LogonTest, BadRepliesTakeTheErrorPaths) {
    ASSERT_NO_FATAL_FAILURE(Sm2Key());
    // Well-formed JSON of 8020 bytes, so against the limit of 4096 set below its size is what is
    // wrong with it. As a random its 8000 characters would also exceed RANDOMMAXLEN.
    const std::string huge = "{\"result\":\"" + std::string(8000, 'x') + "\",\"id\":0}";
    const struct {
        const char* method;
        std::string reply;
        const char* text;
        std::vector<std::string> sent;
        const char* why;
    } rows[] = {
        {"app_getrand", "{\"result\":\"0123", "错误代码1，请在其他时间尝试登录", {"app_getrand"}, "truncated random"},
        {"app_getrand", huge, "错误代码1，请在其他时间尝试登录", {"app_getrand"}, "random over the limit"},
        {"app_certlogin", "{\"result\":{\"token\":\"t\"},\"id\":0}", "错误代码4，证书异常",
         {"app_getrand", "app_certlogin"}, "token of the wrong shape"},
        {"app_certlogin", "{\"result\":[\"t\"", "错误代码4，证书异常", {"app_getrand", "app_certlogin"},
         "truncated token"},
        {"app_listapps", huge, "错误代码5，获取应用列表失败", {"app_getrand", "app_certlogin", "app_listapps"},
         "list over the limit"},
        {"app_listapps", "{\"result\":[\"apps\"],\"id\":0}", "错误代码5，获取应用列表失败",
         {"app_getrand", "app_certlogin", "app_listapps"}, "list of the wrong shape"},
    };
    for (const auto& r : rows) {
        TestGateway gate;
        ASSERT_TRUE(gate.Start());
        SetGatewayHost(gate.Host());
        // The chosen method gets the row's text as its reply; the methods before it answer
        // normally, so the log-on reaches the step under test.
        gate.SetAnswer(TestGateway::Answer::Text, r.method);
        gate.SetAnswerText(r.reply);
        // Set just while this client is being built, so the low limit does not carry over to the
        // other clients in the process.
        setenv("VORT_HTTP_MAX_RESPONSE", "4096", 1);
        auto logon = std::make_shared<keyclient::GatewayLogon>();
        unsetenv("VORT_HTTP_MAX_RESPONSE");
        keyclient::ClientParts parts = Parts();
        parts.tokenClient = logon;
        vort::ui::ScriptedUiScope ui;
        for (int i = 0; i < 10; ++i) ui.Answer(&User);
        {
            VORTPLF w(parts);
            w.on_logonPBtn_clicked();
            // Spans two refresh periods of 300 ms, so a timer started by mistake would show up in
            // the list of requests.
            QTest::qWait(800);
            std::vector<std::string> sent;
            for (const auto& q : gate.Requests()) sent.push_back(q.cmd);
            EXPECT_EQ(sent, r.sent) << r.why;
            std::vector<std::string> boxes;
            for (const auto& s : ui.Shown())
                if (s.kind == vort::ui::kMessageBox) boxes.push_back(s.text);
            EXPECT_EQ(boxes, std::vector<std::string>{r.text}) << r.why;
            EXPECT_EQ(w.refreshTimerId(), 0) << r.why;
            // A failed application list comes after a valid log-in, and the token is then kept, as
            // EmptyListEndsWithError5AndClosingLogsOut checks.
            if (std::string(r.method) != "app_listapps") {
                EXPECT_EQ(w.logonToken(), "") << r.why;
            }
        }
        gate.Stop();
    }
}

}  // namespace
