// The control library as a COM server: registration with regsvr32 (classes, type library and the
// two safety categories) and its removal, and pages of the page bridge: an allowed origin
// scripts it, an unlisted one cannot create it, and its deletions and signatures ask the user
// first when a web page calls them.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "PfxTestSupport.h"
#include "PfxctlIds.h"
#include "ProviderRepair.h"
#include "testsupport/ComTestSupport.h"
#include "testsupport/PageTestSupport.h"
#include "vort/crypt/ProviderRegistry.h"

VORT_PAGE_TEST_LSAN_SUPPRESSIONS(VORT_LSAN_QT_PLATFORMS VORT_LSAN_QT_CORE)

namespace {

const std::string kClsid = "{07D60BB5-E9BA-4CDD-B947-3A5656B8B35A}";
const std::string kScripting = "{7DD95801-9882-11CF-9FA9-00AA006C42C4}";
const std::string kInitializing = "{7DD95802-9882-11CF-9FA9-00AA006C42C4}";

class PfxctlServerTest : public vort::comtest::ComTest {
protected:
    static void SetUpTestSuite() { vort::comtest::EnsureQApplication(); }
};

TEST_F(PfxctlServerTest, RegistersClassesTypeLibraryAndCategoriesAndRemovesThem) {
    ASSERT_EQ(Regsvr32({"/s", VORT_PFXCTL}), 0);
    const auto keys = Dump(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes");
    const std::string c = "SOFTWARE\\Classes\\CLSID\\" + kClsid;
    const std::string module = std::filesystem::canonical(VORT_PFXCTL).string();
    for (const std::string& line : std::vector<std::string>{
             "SOFTWARE\\Classes\\PFXCTL.PfxctlCtrl.1 |  = Pfxctl Control",
             "SOFTWARE\\Classes\\PFXCTL.PfxctlCtrl.1\\CLSID |  = " + kClsid,
             c + " |  = Pfxctl Control",
             c + "\\ProgID |  = PFXCTL.PfxctlCtrl.1",
             c + "\\InprocServer32 |  = " + module,
             c + "\\InprocServer32 | ThreadingModel = Apartment",
             c + "\\TypeLib |  = {118CC6E3-7412-4D14-ABBB-DADB17D0E893}",
             c + "\\MiscStatus\\1 |  = 131473",
             c + "\\Implemented Categories\\" + kScripting,
             c + "\\Implemented Categories\\" + kInitializing,
             "SOFTWARE\\Classes\\Component Categories\\" + kScripting + " | 409 = Controls safely scriptable!",
             "SOFTWARE\\Classes\\Component Categories\\" + kInitializing +
                 " | 409 = Controls safely initializable from persistent data!",
             "SOFTWARE\\Classes\\CLSID\\{90B21474-2CB8-4810-99B4-9A79AB8CBC2C} |  = Pfxctl Property Page",
             "SOFTWARE\\Classes\\TypeLib\\{118CC6E3-7412-4D14-ABBB-DADB17D0E893}\\1.0",
         })
        EXPECT_EQ(keys.count(line), 1u) << line;

    ASSERT_EQ(Regsvr32({"/s", "/u", VORT_PFXCTL}), 0);
    for (const std::string& line : Dump(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes")) {
        EXPECT_EQ(line.find(kClsid), std::string::npos) << line;
        EXPECT_EQ(line.find("PFXCTL"), std::string::npos) << line;
        EXPECT_EQ(line.find("{118CC6E3"), std::string::npos) << line;
    }
}

class PfxctlPageTest : public vort::comtest::PageTest<PfxctlServerTest> {
protected:
    void SetUp() override {
        PageTest::SetUp();
        RegisterControl(false, VORT_PFXCTL);
        ServePage("<html><body><script>var ready = true;</script></body></html>");
    }
};

TEST_F(PfxctlPageTest, AnAllowedPageScriptsTheControl) {
    Load(listed_);
    EXPECT_EQ(Eval("var o = new ActiveXObject('PFXCTL.PfxctlCtrl.1'); o.GetVersion()"), QStringLiteral("0.100.0.1"));
    EXPECT_EQ(Eval("[typeof o.GetSelectSN(), o.GetSelectSN().length, typeof o.GetSignData(), o.GetSelectCert().length]"
                   ".join('|')"),
              QStringLiteral("string|0|string|0"));
    EXPECT_EQ(Eval("String(o.CertpurgeByExtention('1.2.86.11.7.5', ''))"), QStringLiteral("-1"));
}

TEST_F(PfxctlPageTest, AnUnlistedOriginCannotCreateIt) {
    Load(unlisted_);
    EXPECT_EQ(Eval("try { new ActiveXObject('PFXCTL.PfxctlCtrl.1'); 'created' } catch (e) { String(e.number) }")
                  .toStdString(),
              std::to_string(static_cast<int>(0x800A01ADu)));
}

bool ProviderRegistered(const std::string& name) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (pfxcore::ProviderKeyPath() + "\\" + name).c_str(), 0, KEY_READ, &k) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

bool InMy(const std::string& name) {
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    bool found = false;
    PCCERT_CONTEXT c = nullptr;
    while (!found && (c = CertEnumCertificatesInStore(my, c)) != nullptr) {
        char text[256] = {};
        CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, text, sizeof text);
        found = name == text;
    }
    if (c != nullptr) CertFreeCertificateContext(c);
    CertCloseStore(my, 0);
    return found;
}

void InstallVortUser(const std::string& label, std::vector<std::pair<std::string, std::vector<uint8_t>>> ext = {},
                     std::vector<uint8_t> serial = {}) {
    const pfxtest::PkiEntity e = pfxtest::VortUser(label, std::move(ext), "critical,digitalSignature", 365, 0, std::move(serial));
    PCCERT_CONTEXT c = vort::test::InstallInMy(e, label.c_str());
    ASSERT_NE(c, nullptr);
    CertFreeCertificateContext(c);
}

const std::string kCreate = "var o = new ActiveXObject('PFXCTL.PfxctlCtrl.1'); ";

// Each destructive step of the control as a web page of the listed origin and one of the suite's
// own pages call it: the question names the origin and the action; No gives the failure code and
// leaves the registry or store as it was; Yes and the suite page do what the step does.
TEST_F(PfxctlPageTest, DestructiveStepsAskAWebPageFirst) {
    struct Case {
        const char* name;
        std::function<void(int)> arrange;        // the thing to destroy, fresh for round n
        std::function<std::string(int)> script;  // the call, whose value is the result
        std::function<bool(int)> kept;           // read back: still there
        const char* refused;                     // the result after No
        const char* done;                        // the result after Yes
        const char* action;                      // a piece of the question's action
    };
    const std::vector<Case> cases = {
        {"DeleteProviders",
         [](int n) {
             ASSERT_EQ(vort::crypt::RegisterProvider("Bank Token CSP " + std::to_string(n), PROV_RSA_FULL, VORT_BADPROV_CSP),
                       0u);
         },
         [](int) { return std::string("o.DeleteProviders()"); },
         [](int n) { return ProviderRegistered("Bank Token CSP " + std::to_string(n)); }, "1", "0", "加密服务提供者"},
        {"CertpurgeBySN",
         [](int n) { InstallVortUser("by-serial-" + std::to_string(n), {}, {0x05, 0x11, 0x22, 0x33, static_cast<uint8_t>(n)}); },
         [](int n) {
             char serial[16];
             std::snprintf(serial, sizeof serial, "05112233%02x", n);
             return "o.CertpurgeBySN('" + std::string(serial) + "')";
         },
         [](int n) { return InMy("by-serial-" + std::to_string(n)); }, "1", "0", "证书"},
        {"CertpurgeByExtention",
         [](int n) { InstallVortUser("tagged-" + std::to_string(n), {{"1.2.86.11.7.5", pfxtest::Utf8String("T" + std::to_string(n))}}); },
         [](int n) { return "o.CertpurgeByExtention('1.2.86.11.7.5', 'T" + std::to_string(n) + "')"; },
         [](int n) { return InMy("tagged-" + std::to_string(n)); }, "1", "0", "证书"},
    };
    for (const Case& c : cases) {
        int round = 0;
        for (Caller caller : {Caller::ListedNo, Caller::ListedYes, Caller::SuitePage}) {
            SCOPED_TRACE(std::string(c.name) + ", " + CallerName(caller));
            ++round;
            c.arrange(round);
            const ConsentRun run = RunAs(caller, kCreate + c.script(round));
            ExpectQuestions(run, caller, 1, "文件证书控件", c.action);
            EXPECT_EQ(run.result.toStdString(), caller == Caller::ListedNo ? c.refused : c.done);
            EXPECT_EQ(c.kept(round), caller == Caller::ListedNo);
        }
    }
}

// SignData asks once per control object and certificate, naming the certificate's subject; No
// signs nothing and keeps the last signature.
TEST_F(PfxctlPageTest, SignDataAsksOncePerObjectAndCertificate) {
    const pfxtest::PkiEntity a = pfxtest::VortUser("signer-a"), b = pfxtest::VortUser("signer-b");
    for (const pfxtest::PkiEntity* e : {&a, &b}) {
        PCCERT_CONTEXT c = vort::test::InstallInMy(*e, e->label.c_str());
        ASSERT_NE(c, nullptr);
        CertFreeCertificateContext(c);
    }
    const std::string sign = kCreate + "var A = '" + pfxtest::B64(a.der) + "', B = '" + pfxtest::B64(b.der) + "'; " +
                             "function s(c) { return o.SignData(c, 'text') + ':' + (o.GetSignData().length > 0); } ";
    {
        const ConsentRun run = RunAs(Caller::ListedYes, sign + "[s(A), s(A), s(B), s(B)].join('|')");
        EXPECT_EQ(run.result, QStringLiteral("0:true|0:true|0:true|0:true"));
        ASSERT_EQ(run.questions.size(), 2u) << "one question per certificate";
        EXPECT_NE(run.questions[0].text.find("CN=signer-a"), std::string::npos) << run.questions[0].text;
        EXPECT_NE(run.questions[1].text.find("CN=signer-b"), std::string::npos) << run.questions[1].text;
    }
    {
        // A new object asks again; No leaves the signature of the agreed certificate as it was.
        const ConsentRun run = RunAs(Caller::ListedNo, sign + "[s(A), o.GetSignData().length].join('|')");
        EXPECT_EQ(run.result, QStringLiteral("-2:false|0"));
        EXPECT_EQ(run.questions.size(), 1u);
    }
    {
        const ConsentRun run = RunAs(Caller::SuitePage, sign + "s(A)");
        EXPECT_EQ(run.result, QStringLiteral("0:true"));
        EXPECT_TRUE(run.questions.empty());
    }
}

}  // namespace
