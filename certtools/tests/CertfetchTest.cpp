// certfetch: the host's ZoneMap entry (exact range match, next free number, domain keys, zone 2's
// settings left alone, refused hosts), the view of the start page from a loopback server with
// "app:" links handed to the handler, no context menu, reload or Enter, and keyctl's Cert created
// through the page bridge from the start origin only, in this view only.
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QEventLoop>
#include <QImage>
#include <QKeyEvent>
#include <QTimer>
#include <QWebFrame>

#include <atomic>
#include <optional>
#include <set>

#include "ToolTestSupport.h"
#include "certtools/certfetch/CertfetchDlg.h"
#include "certtools/certfetch/ZoneTrust.h"
#include "testsupport/BridgeTestSupport.h"
#include "testsupport/FileProbe.h"
#include "testsupport/LocalHttpServer.h"
#include "vort/com/PageBridge.h"

namespace certtoolstest {
namespace {

// These tests drive certfetch at three levels: its zone functions called directly, its dialog
// built in process against loopback servers, and its executable started as a child. Small registry
// helpers write the starting state and read back the result, so the checks rest on stored values
// as well as on return values. The view fixture serves one page from two servers, which gives two
// origins with identical content. The page's script runs while it loads and leaves its outcome in
// a variable, so a test has to wait for the load before reading it.
const std::string kZoneMap = certfetch::kZoneMap;
const std::string kPath = "/LandTaxSeal/pages/seal/login.jsp";

// A missing key, a missing value and a value of another type all come back as nullopt, so a
// comparison with 2u fails in each case. The size passed in is 4, so longer data makes the query
// fail instead of running past the variable.
std::optional<DWORD> Dword(const std::string& path, const char* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &k) != 0) return std::nullopt;
    DWORD value = 0, size = sizeof value, type = 0;
    const LSTATUS st = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(k);
    return st == 0 && type == REG_DWORD ? std::optional<DWORD>(value) : std::nullopt;
}

// The two failures return different marker texts, so a failed comparison prints whether the key or
// just the value was absent.
std::string Text(const std::string& path, const char* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &k) != 0) return "<no key>";
    char value[300] = {};
    // One byte of the zero-filled buffer is held back, so the text ends properly even when the
    // data was stored without its terminator.
    DWORD size = sizeof value - 1, type = 0;
    const LSTATUS st = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(k);
    return st == 0 ? std::string(value) : "<none>";
}

bool Exists(const std::string& path) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &k) != 0) return false;
    RegCloseKey(k);
    return true;
}

// RegCreateKeyExA creates the missing parents too, so this works straight after the whole map was
// deleted. A failed assertion leaves this helper but does not stop the test that called it.
void SetRange(int n, const std::string& text) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (kZoneMap + "\\Ranges\\Range" + std::to_string(n)).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              0);
    // The size of a REG_SZ value counts the terminator: "127.0.0" is stored as 8 bytes.
    RegSetValueExA(k, ":Range", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), static_cast<DWORD>(text.size() + 1));
    RegCloseKey(k);
}

// The setting lies under the machine's hive while the zone map is the user's. The tests of the
// program call this before Start, so that the child finds the host when it begins.
void SetSealHost(const std::string& host) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, certfetch::kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              0);
    RegSetValueExA(k, "SealServiceHost", 0, REG_SZ, reinterpret_cast<const BYTE*>(host.c_str()),
                   static_cast<DWORD>(host.size() + 1));
    RegCloseKey(k);
}

// Zone 2 is Windows' "trusted sites"; the same number is the "http" value expected in each zone
// map entry.
const std::string kZone2 = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Zones\\2";

class CertfetchTest : public ToolTest {
protected:
    static void SetUpTestSuite() { vort::comtest::EnsureQApplication(); }
};

TEST_F(CertfetchTest, AnAddressGetsOneRangeWithTheNextFreeNumber) {
    {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kZone2.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
        // The value is seeded so that "left alone" can be told from "not there": a rewrite with
        // another number or a deletion would both fail the check for 3 below.
        const DWORD three = 3;
        RegSetValueExA(k, "1201", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&three), 4);
        RegCloseKey(k);
    }
    // The address carries scheme, port and path, yet the range expected below is the bare host, so
    // TrustHost has to take the host out of it.
    const std::string start = certfetch::StartAddress("127.0.0.1");
    EXPECT_EQ(start, "http://127.0.0.1:13501/LandTaxSeal/pages/seal/login.jsp");
    ASSERT_TRUE(certfetch::TrustHost(start));
    EXPECT_EQ(Text(kZoneMap + "\\Ranges\\Range1", ":Range"), "127.0.0.1");
    EXPECT_EQ(Dword(kZoneMap + "\\Ranges\\Range1", "http"), 2u);
    ASSERT_TRUE(certfetch::TrustHost(start));
    EXPECT_FALSE(Exists(kZoneMap + "\\Ranges\\Range2")) << "a second start adds no range";
    EXPECT_EQ(Dword(kZone2, "1201"), 3u) << "zone 2's setting is left alone";

    // A range whose text merely occurs in the address is another host's: a new range is added.
    RegDeleteTreeA(HKEY_CURRENT_USER, kZoneMap.c_str());
    SetRange(1, "127.0.0");
    SetRange(2, "http");
    ASSERT_TRUE(certfetch::TrustHost(start));
    EXPECT_EQ(Text(kZoneMap + "\\Ranges\\Range3", ":Range"), "127.0.0.1");

    // Ten ranges of other hosts: Range11.
    RegDeleteTreeA(HKEY_CURRENT_USER, kZoneMap.c_str());
    // Ten entries take the number to two digits: 10 plus one gives Range11. Going by the last name
    // in text order, Range9, would arrive at Range10, which is taken.
    for (int n = 1; n <= 10; ++n) SetRange(n, "10.0.0." + std::to_string(n));
    ASSERT_TRUE(certfetch::TrustHost(start));
    EXPECT_EQ(Text(kZoneMap + "\\Ranges\\Range11", ":Range"), "127.0.0.1");
    EXPECT_EQ(Dword(kZoneMap + "\\Ranges\\Range11", "http"), 2u);

    // Numbers with a gap: the count plus one is taken, the next free one when that exists.
    RegDeleteTreeA(HKEY_CURRENT_USER, kZoneMap.c_str());
    // One range exists, so the count plus one is 2; Range2 is taken, and the next number is 3. The
    // free number 1 below it is not filled.
    SetRange(2, "10.0.0.2");
    ASSERT_TRUE(certfetch::TrustHost(start));
    EXPECT_EQ(Text(kZoneMap + "\\Ranges\\Range3", ":Range"), "127.0.0.1");
    EXPECT_FALSE(Dword(kZone2, "0").has_value());
}

TEST_F(CertfetchTest, NamesGoUnderDomainsAndBadHostsAreRefused) {
    struct {
        const char* host;
        std::string key;  // empty: refused, nothing written
        const char* why;
    } cases[] = {
        {"a.b.example.org", kZoneMap + "\\Domains\\example.org\\a.b", "the last two labels, then the rest"},
        {"seal.example.org", kZoneMap + "\\Domains\\example.org\\seal", "two dots"},
        {"example.org", kZoneMap + "\\Domains\\example.org", "one dot"},
        {"intranet", kZoneMap + "\\Domains\\intranet", "no dot"},
        {"256.1.1.1", kZoneMap + "\\Domains\\1.1\\256.1", "not an address: a name"},
        {"a b", "", "a blank"},
        {"a/b", "", "a slash"},
        {"a\\b", "", "a backslash"},
        {"", "", "empty"},
        {"..", "", "dots alone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Every row starts without a map. Otherwise the Domains key left by "intranet" would still
        // be there when a refused host is checked for having written nothing.
        RegDeleteTreeA(HKEY_CURRENT_USER, kZoneMap.c_str());
        EXPECT_EQ(certfetch::ValidHost(c.host), !c.key.empty());
        EXPECT_EQ(certfetch::TrustHost(certfetch::StartAddress(c.host)), !c.key.empty());
        if (c.key.empty()) {
            EXPECT_FALSE(Exists(kZoneMap + "\\Domains"));
            EXPECT_FALSE(Exists(kZoneMap + "\\Ranges\\Range1"));
        } else {
            EXPECT_EQ(Dword(c.key, "http"), 2u);
        }
    }
    // Nothing here seeds 1201, so it must be absent, whereas the test above checks that an
    // existing value is kept.
    EXPECT_FALSE(Dword(kZone2, "1201").has_value());
}

// Runs two servers with the same path and page on different ports. Since only the origin differs,
// a different script result in a test comes from the origin and not from the content.
class CertfetchViewTest : public CertfetchTest {
protected:
    void SetUp() override {
        CertfetchTest::SetUp();
        for (auto* server : {&start_, &other_}) {
            server->server().Get(kPath, [this](const httplib::Request&, httplib::Response& res) {
                // The count is shared by both servers and is atomic because httplib runs handlers
                // on its own threads while the test reads it.
                ++hits_;
                res.set_content(kPage, "text/html; charset=utf-8");
            });
            // A fatal failure in SetUp makes gtest skip the test body, so no view waits for a
            // server that did not start.
            ASSERT_TRUE(server->Start());
        }
    }
    void TearDown() override {
        // Pending Qt events are delivered while the servers still run; the base fixture is torn
        // down last.
        QApplication::processEvents();
        start_.Stop();
        other_.Stop();
        CertfetchTest::TearDown();
    }
    // Loading advances through the event loop, so loadFinished is not missed as long as no loop
    // runs between starting the load and this call. The wait ends after 20 seconds at the latest
    // without telling which came first, so callers check the page itself.
    static void WaitLoaded(QWebPage* page) {
        QEventLoop loop;
        QObject::connect(page, &QWebPage::loadFinished, &loop, &QEventLoop::quit);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // Keeps events running for a fixed time, for checks that something did not happen.
    static void Spin(int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // The tests depend on details of this page: the background colour is counted in the
    // screenshot, the link ids are clicked, and one scheme is in capitals. "made" becomes
    // "function" when the control was created and the exception's message when it was not.
    static constexpr const char* kPage =
        "<html><body style=\"background:#1d4f91;color:white\"><h1>LandTaxSeal</h1>"
        "<a id=\"l\" href=\"app:x\">x</a> <a id=\"u\" href=\"APP:Seal?y=1\">y</a>"
        "<script>var made = (function () { try { var c = new ActiveXObject('keyctl.Cert.1');"
        " return typeof c.SetCert; } catch (e) { return e.message; } })();</script></body></html>";

    vort::test::LocalHttpServer start_, other_;
    std::atomic<int> hits_{0};
};

TEST_F(CertfetchViewTest, AppLinksAreHandedToTheHandlerAndNothingReloads) {
    certfetch::CertfetchDlg dlg(start_.Url(kPath));
    dlg.show();
    WaitLoaded(dlg.View()->page());
    QWebFrame* frame = dlg.View()->page()->mainFrame();
    ASSERT_EQ(frame->evaluateJavaScript("location.pathname").toString().toStdString(), kPath);
    // The second link shows that the scheme matches in either case, while the rest reaches the
    // handler unchanged: "APP:Seal?y=1" arrives as "Seal?y=1".
    frame->evaluateJavaScript("document.getElementById('l').click(); document.getElementById('u').click();");
    // Without this pause a navigation that was not cancelled might not have changed the address
    // yet.
    Spin(200);
    EXPECT_EQ(dlg.View()->Page()->Commands(), (QStringList{"x", "Seal?y=1"}));
    EXPECT_EQ(dlg.View()->url().toString().toStdString(), start_.Url(kPath)) << "both navigations were cancelled";

    // Taken after the first load, so a later request to either server counts as a reload.
    const int before = hits_;
    // The view and the dialog are both tried because either may react: QtWebKit's view offers a
    // context menu, and Enter in a QDialog presses its default button. sendEvent delivers
    // directly, whatever has the focus.
    for (QWidget* target : {static_cast<QWidget*>(dlg.View()), static_cast<QWidget*>(&dlg)}) {
        for (int key : {Qt::Key_F5, Qt::Key_Return, Qt::Key_Enter}) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QApplication::sendEvent(target, &press);
        }
        QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(20, 20), dlg.View()->mapToGlobal(QPoint(20, 20)));
        QApplication::sendEvent(target, &menu);
        QMouseEvent right(QEvent::MouseButtonPress, QPointF(20, 20), Qt::RightButton, Qt::RightButton, Qt::NoModifier);
        QApplication::sendEvent(target, &right);
    }
    Spin(300);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "no context menu";
    EXPECT_EQ(hits_, before) << "no reload";
    EXPECT_TRUE(dlg.isVisible()) << "Enter does not end the dialog";
    const QKeyEvent menuKey(QEvent::KeyPress, Qt::Key_Menu, Qt::NoModifier), letter(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    EXPECT_TRUE(certfetch::Swallowed(&menuKey));
    EXPECT_FALSE(certfetch::Swallowed(&letter)) << "typing into the page's fields still works";
}

// keyctl's Cert from the start origin; not from another origin in the same view, nor from the
// start origin in another view.
TEST_F(CertfetchViewTest, OnlyTheStartOriginOfThisViewCreatesControls) {
    // The control and the empty list of origins are set before the dialog exists, because the page
    // tries to create the control during its load. With that list empty, the permission has to
    // come from the dialog.
    RegisterControl(false, VORT_KEYCTL);
    vort::comtest::AllowOrigins({});
    certfetch::CertfetchDlg dlg(start_.Url(kPath));
    WaitLoaded(dlg.View()->page());
    EXPECT_EQ(dlg.View()->page()->mainFrame()->evaluateJavaScript("made").toString().toStdString(), "function");

    // The view stays the same and just the port changes, so the permission must follow the page's
    // origin and not the view alone.
    dlg.View()->load(QUrl(QString::fromStdString(other_.Url(kPath))));
    WaitLoaded(dlg.View()->page());
    EXPECT_EQ(dlg.View()->page()->mainFrame()->evaluateJavaScript("made").toString().toStdString(),
              "Automation server can't create object");

    std::unique_ptr<QWebPage> page;
    QWebFrame* frame = vort::comtest::LoadPage(page, QUrl(QString::fromStdString(start_.Url(kPath))), "");
    EXPECT_EQ(frame->evaluateJavaScript("made").toString().toStdString(), "Automation server can't create object")
        << "another view does not inherit the allowed origin";
}

// The program: the setting's host trusted, the start page shown; a refused host writes nothing.
// A local page in the view reads no other local file.
TEST_F(CertfetchViewTest, ALocalPageReadsNoOtherFile) {
    vort::test::FileProbe probe(root() / "probe");
    ASSERT_TRUE(probe.started());
    certfetch::CertfetchDlg dlg(probe.Page().toString().toStdString());
    // The page's own report is awaited first; otherwise "nothing leaked" could merely mean that
    // its script had not run yet.
    ASSERT_TRUE(probe.WaitReport());
    EXPECT_FALSE(probe.Leaked()) << ::testing::PrintToString(probe.Reports());
}

TEST_F(CertfetchViewTest, TheProgramTrustsTheHostAndShowsTheStartPage) {
    SetSealHost("127.0.0.1");
    // The server listens on a port of its own instead of 13501, so the child is told which one to
    // use.
    const pid_t pid = Start(VORT_CERTFETCH, {{"VORT_TEST_CERTFETCH_PORT", std::to_string(start_.port())}});
    EXPECT_EQ(WaitFor("loaded\t"), "loaded\t1\t" + start_.Url(kPath));
    Stop(pid);
    EXPECT_EQ(Text(kZoneMap + "\\Ranges\\Range1", ":Range"), "127.0.0.1");

    // The first run's entry is removed, so that the loop can require the whole map to be absent.
    RegDeleteTreeA(HKEY_CURRENT_USER, kZoneMap.c_str());
    for (const char* bad : {"seal host", "127.0.0.1/x"}) {
        SetSealHost(bad);
        // A report left by the run before could satisfy WaitFor before the new child has written
        // anything.
        std::filesystem::remove(Report());
        const pid_t refused = Start(VORT_CERTFETCH);
        // Nothing follows the tab: for a refused host no start address is reported.
        EXPECT_EQ(WaitFor("shown\t"), "shown\t") << bad;
        Stop(refused);
        EXPECT_FALSE(Exists(kZoneMap)) << bad;
    }
}

class CertfetchXvfb : public CertfetchViewTest {};

TEST_F(CertfetchXvfb, ScreenshotOfTheViewIsNotBlank) {
    if (!std::getenv("VORT_TEST_XVFB")) GTEST_SKIP() << "runs under xvfb-run (CTest entry certtools.WindowsOnXvfb)";
    SetSealHost("127.0.0.1");
    const fs::path png = root() / "certfetch.png";
    const pid_t pid = Start(VORT_CERTFETCH, {{"VORT_TEST_CERTFETCH_PORT", std::to_string(start_.port())},
                                             {"VORT_TEST_CERTTOOLS_GRAB", png.string()}});
    ASSERT_EQ(WaitFor("grabbed", 30000), "grabbed\t1");
    Stop(pid);
    QImage image(QString::fromStdString(png.string()));
    ASSERT_FALSE(image.isNull());
    // Every fourth pixel in both directions is sampled, about one in sixteen. An 800 by 600
    // picture gives 200 * 150 = 30000 samples, of which more than 15000 must have exactly the
    // background colour of kPage.
    size_t page = 0, total = 0;
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4) {
            ++total;
            colours.insert(image.pixel(x, y));
            if (image.pixel(x, y) == qRgb(0x1d, 0x4f, 0x91)) ++page;
        }
    EXPECT_GT(page, total / 2) << "the page's background fills the maximised view";
    // Background and text colour make two; the blended edges of the letters supply more, while a
    // page without text would stay below the limit.
    EXPECT_GT(colours.size(), 2u) << "and its text";
    KeepScreenshot(png);
}

}  // namespace
}  // namespace certtoolstest
