// The control library as a COM server: registration with regsvr32 (classes, type library and the
// two safety categories) and its removal, and pages of the page bridge: an allowed origin
// scripts it, an unlisted one cannot create it.
#include <QApplication>
#include <QWebFrame>
#include <QWebPage>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PfxctlIds.h"
#include "testsupport/BridgeTestSupport.h"
#include "testsupport/ComTestSupport.h"
#include "testsupport/LocalHttpServer.h"

// QtWebKit, fontconfig and the Qt platforms keep caches for the life of the process, which the
// leak checker reports at exit; they are theirs, not the control's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt5WebKit.so\nleak:libfontconfig.so\nleak:libqoffscreen.so\nleak:libqxcb.so\nleak:libQt5XcbQpa.so\n"
           "leak:libdbus-1.so\n";
}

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

class PfxctlPageTest : public PfxctlServerTest {
protected:
    void SetUp() override {
        PfxctlServerTest::SetUp();
        RegisterControl(false, VORT_PFXCTL);
        for (auto* server : {&listed_, &unlisted_}) {
            server->server().Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("<html><body><script>var ready = true;</script></body></html>", "text/html; charset=utf-8");
            });
            ASSERT_TRUE(server->Start());
        }
        vort::comtest::AllowOrigins({"http://127.0.0.1:" + std::to_string(listed_.port())});
    }
    void TearDown() override {
        page_.reset();
        QApplication::processEvents();
        listed_.Stop();
        unlisted_.Stop();
        PfxctlServerTest::TearDown();
    }
    QString Eval(const char* script) { return frame_->evaluateJavaScript(QString::fromUtf8(script)).toString(); }

    vort::test::LocalHttpServer listed_, unlisted_;
    std::unique_ptr<QWebPage> page_;
    QWebFrame* frame_ = nullptr;
};

TEST_F(PfxctlPageTest, AnAllowedPageScriptsTheControl) {
    frame_ = vort::comtest::LoadPage(page_, QUrl(QString::fromStdString(listed_.Url("/page.html"))), "");
    EXPECT_EQ(Eval("var o = new ActiveXObject('PFXCTL.PfxctlCtrl.1'); o.GetVersion()"), QStringLiteral("0.100.0.1"));
    EXPECT_EQ(Eval("[typeof o.GetSelectSN(), o.GetSelectSN().length, typeof o.GetSignData(), o.GetSelectCert().length]"
                   ".join('|')"),
              QStringLiteral("string|0|string|0"));
    EXPECT_EQ(Eval("String(o.CertpurgeByExtention('1.2.86.11.7.5', ''))"), QStringLiteral("-1"));
}

TEST_F(PfxctlPageTest, AnUnlistedOriginCannotCreateIt) {
    frame_ = vort::comtest::LoadPage(page_, QUrl(QString::fromStdString(unlisted_.Url("/page.html"))), "");
    EXPECT_EQ(Eval("try { new ActiveXObject('PFXCTL.PfxctlCtrl.1'); 'created' } catch (e) { String(e.number) }")
                  .toStdString(),
              std::to_string(static_cast<int>(0x800A01ADu)));
}

}  // namespace
