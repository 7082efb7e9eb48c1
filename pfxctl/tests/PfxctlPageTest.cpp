// The control library as a COM server: registration with regsvr32 (classes, type library and the
// two safety categories) and its removal, and pages of the page bridge: an allowed origin
// scripts it, an unlisted one cannot create it.
#include <gtest/gtest.h>

#include <string>

#include "PfxctlIds.h"
#include "testsupport/ComTestSupport.h"
#include "testsupport/PageTestSupport.h"

VORT_PAGE_TEST_LSAN_SUPPRESSIONS(VORT_LSAN_QT_PLATFORMS)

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

}  // namespace
