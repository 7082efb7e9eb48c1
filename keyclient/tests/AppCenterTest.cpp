// The application centre: the list reader (shape, pictures, cut values, bad input), the
// detection of installed applications (registry, detection libraries), the tile page (groups of
// 50, the border-less tiles, escaped labels, 10,000 entries), startApp in both modes through the
// shell (the stand-in program started and reaped when it ends, the open request recorded,
// programs outside refused, bad indexes), and under Xvfb a screenshot of the tool page with its
// tiles.
#include "keyclient/AppCenter.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "keyclient/Pages.h"
#include "keyclient/VORTPLF.h"
#include "keyclient/tests/KeyclientTestUtil.h"
#include "testsupport/FileProbe.h"
#include "testsupport/Processes.h"
#include "vort/ui/UiService.h"

namespace {

namespace fs = std::filesystem;
using keyclient_test::WaitUntil;
using keyclient_test::WindowTest;

// Asks for the size first with a null buffer, which counts the ending null, then encodes for real,
// which sets n to the length without it. The one byte "3" gives n = 5, then "Mw==" and n = 4.
// CRYPT_STRING_NOCRLF keeps the text on one line.
std::string Base64(const std::string& bytes) {
    DWORD n = 0;
    CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                         CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, nullptr, &n);
    std::string text(n, '\0');
    CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                         CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, text.data(), &n);
    // Drops the place of the ending null; left in, it would land in the middle of the XML
    // document.
    text.resize(n);
    return text;
}

// The list document around the elements of "Apps".
std::string AppList(const std::string& apps) {
    // The prolog declares gb2312, so Chinese names are passed in as raw bytes of that encoding,
    // not as UTF-8.
    return "<?xml version=\"1.0\" encoding=\"gb2312\"?>"
           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
           "<GetAppListResponse><GetAppListResult><Apps>" +
           apps + "</Apps></GetAppListResult></GetAppListResponse></soap:Body></soap:Envelope>";
}

// Both arguments go in as markup, unescaped: a caller that wants "<" or "&" in a name has to pass
// the entity.
std::string App(const std::string& name, const std::string& inner = "") {
    return "<App><name>" + name + "</name>" + inner + "</App>";
}

// Entry i is named "app" plus i, and i is also the index in its startApp link. With auth 2 a tile
// shows picture 1, so these lists need no detection set up.
std::string Many(int n) {
    std::string apps;
    for (int i = 0; i < n; ++i) apps += App("app" + std::to_string(i), "<auth>2</auth>");
    return AppList(apps);
}

// The cast lets counts be compared with unsigned literals and container sizes.
size_t CountOf(const QString& text, const QString& piece) { return static_cast<size_t>(text.count(piece)); }

// Has to match the page's opening tag byte for byte, the two blanks included, as the tests search
// for it as plain text.
const char kBorderless[] = "<dl class=\"pad\"  style=\"border:none;\">";

// Two ways into the code under test: Read hands a document straight to the list reader, while
// WriteToolList leaves it as the file that mode 1 takes its list from. The file has to be written
// before the view or the JavaScriptObj is built, because the tests look at the entries right after
// construction.
class AppCenterTest : public WindowTest {
protected:
    void WriteToolList(const std::string& xml) { vort::test::WriteFileBytes(app_ / "certools/default.xmb", xml); }
    static std::vector<AppRecord> Read(const std::string& xml) {
        std::vector<AppRecord> apps;
        keyclient::ReadAppList(xml, apps);
        return apps;
    }
    // The buffer starts zeroed, so a failed call gives an empty string instead of stray bytes.
    static std::string SystemDir() {
        char dir[MAX_PATH] = {};
        GetSystemDirectoryA(dir, sizeof dir);
        return dir;
    }
    // The debug output of this test (the sink switched on in SetUp).
    std::string DebugOutput() const {
        // With no log file yet the result is empty, so a test can compare it without checking for
        // the file first.
        const fs::path log = root() / "debug/OutputDebugString.log";
        return fs::exists(log) ? vort::test::ReadFileBytes(log) : std::string();
    }
    // Call it before the code whose output DebugOutput is to return. A failed ASSERT here leaves
    // this helper but not the calling test, which then goes on without the sink.
    void EnableDebugOutput() {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Diagnostics", 0, nullptr, 0, KEY_WRITE, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        const DWORD on = 1;
        RegSetValueExA(key, "DebugOutput", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
        RegCloseKey(key);
    }
};

// One document covers a record with nearly all fields filled, a sparse one and a sibling that is
// no App. Elements ahead of the first App are skipped; from there on the siblings count whatever
// their tag, which is why "Other" makes a third record.
TEST_F(AppCenterTest, ListShapeFieldsAndPictures) {
    // Holds CR, LF and bytes above 0x7F, so a text conversion on the way to the file would show.
    // After the signature it is plain text: the reader has to save the bytes as they are, without
    // decoding a picture.
    const std::string png = "\x89PNG\r\n\x1a\nnot much of a picture";
    const std::string xml = AppList(
        "<Intro><name>before the first App: not read</name></Intro>" +
        App("\xd6\xa4\xca\xe9\xb9\xa4\xbe\xdf",  // "证书工具" in the system code page
            "<path>p</path><icon2>" + Base64(png) + "</icon2><icon3>@@not base64@@</icon3><type>1</type>"
            "<commandline type=\"reg\" name=\"SOFTWARE\\Tool\">tool.exe -x</commandline><version>1.2</version>"
            "<tips>t</tips><status>3</status><auth>1</auth><detect type=\"dll\" name=\"Detect1.dll\">ignored</detect>"
            "<url>u</url>") +
        App("second", "<icon1>" + Base64("second picture") + "</icon1><commandline type=\"reg\">only one</commandline>"
                      "<detect name=\"x.dll\"/>") +
        "<Other><name>third</name><auth>2</auth></Other>");
    const std::vector<AppRecord> apps = Read(xml);
    ASSERT_EQ(apps.size(), 3u) << "two App elements and the element after them";
    const AppRecord& a = apps[0];
    EXPECT_STREQ(a.name, "\xd6\xa4\xca\xe9\xb9\xa4\xbe\xdf");
    EXPECT_STREQ(a.path, "p");
    EXPECT_STREQ(a.picture1, "default\\default1.png") << "no icon1";
    // The number counts pictures saved over the whole list, not applications or icon slots. Here
    // icon2 takes 0, the undecodable icon3 takes none, and icon1 of the next application takes 1.
    EXPECT_STREQ(a.picture2, "apptemp/0.png") << "the first picture saved";
    EXPECT_STREQ(a.picture3, "default\\default3.png") << "not Base64: no file, the default";
    EXPECT_EQ(a.type, 1);
    EXPECT_STREQ(a.commandLine, "tool.exe -x");
    EXPECT_STREQ(a.commandLineType, "reg");
    EXPECT_STREQ(a.commandLineName, "SOFTWARE\\Tool");
    EXPECT_STREQ(a.version, "1.2");
    EXPECT_STREQ(a.tips, "t");
    EXPECT_EQ(a.status, 3);
    EXPECT_EQ(a.auth, 1);
    EXPECT_STREQ(a.detectType, "dll");
    EXPECT_STREQ(a.detectName, "Detect1.dll");
    EXPECT_STREQ(a.url, "u");
    EXPECT_EQ(vort::test::ReadFileBytes(app_ / "apptemp/0.png"), png);
    // The second application's picture takes the next number; attributes count only in pairs.
    EXPECT_STREQ(apps[1].picture1, "apptemp/1.png");
    EXPECT_EQ(vort::test::ReadFileBytes(app_ / "apptemp/1.png"), "second picture");
    EXPECT_FALSE(fs::exists(app_ / "apptemp/2.png")) << "the bad picture wrote nothing";
    EXPECT_STREQ(apps[1].commandLine, "only one");
    // This commandline has a type but no name, and the detect below has a name but no type; half a
    // pair leaves both fields empty, though the element's text is still read.
    EXPECT_STREQ(apps[1].commandLineType, "");
    EXPECT_STREQ(apps[1].detectName, "");
    EXPECT_STREQ(apps[2].name, "third");
    EXPECT_EQ(apps[2].auth, 2);
    EXPECT_STREQ(apps[2].picture1, "default\\default1.png");
}

TEST_F(AppCenterTest, LongValuesAreCutAndBadListsAreEmpty) {
    // A value longer than its field is cut at the field's width less one, never inside a
    // character of the system code page.
    std::string gbk;
    // 200 characters of two bytes each make 400 bytes, more than the name field holds.
    for (int i = 0; i < 200; ++i) gbk += "\xd6\xa4";
    const std::vector<AppRecord> apps =
        Read(AppList(App(gbk, "<version>" + std::string(100, '9') + "</version><commandline>" +
                                        std::string(3000, 'c') + "</commandline>")));
    ASSERT_EQ(apps.size(), 1u);
    // Width less one would allow 259 bytes, which is 129 whole characters and half of the next;
    // the half is dropped, leaving 129 * 2 = 258. The two ASCII values below have no such half and
    // fill their fields to the last usable byte.
    EXPECT_EQ(std::strlen(apps[0].name), 258u) << "a 259th byte would split a character";
    EXPECT_EQ(std::strlen(apps[0].version), 31u);
    EXPECT_EQ(std::strlen(apps[0].commandLine), 1023u);
    // Each document has to give an empty list, not a partial one. The cut at 150 bytes falls
    // inside the opening tag of GetAppListResult, since the text before that tag is 140 bytes
    // long. The rows with a complete App show that it counts only under an Apps element at the
    // expected depth.
    const struct {
        std::string xml;
        const char* why;
    } bad[] = {
        {"", "nothing"},
        {AppList(App("a")).substr(0, 150), "truncated"},
        {"<soap:Envelope><soap:Body><GetAppListResponse><GetAppListResult><App><name>a</name></App>"
         "</GetAppListResult></GetAppListResponse></soap:Body></soap:Envelope>",
         "no Apps element"},
        {AppList("<Intro/>"), "no App element"},
        {"<Apps><App><name>a</name></App></Apps>", "Apps at the root"},
        {"not xml at all", "not XML"},
    };
    for (const auto& b : bad) EXPECT_TRUE(Read(b.xml).empty()) << b.why;
    // Mode 1 without the tool list: an empty frame.
    JavaScriptObj tools(nullptr, 1);
    EXPECT_TRUE(tools.apps().empty());
}

TEST_F(AppCenterTest, DetectionOfInstalledApplications) {
    // The same library is copied under two names, yet the rows expect different answers from them,
    // so its answer depends on the name it is loaded under.
    for (const char* name : {"Detect1.dll", "Detect0.dll"})
        fs::copy_file(VORT_APPDETECT, fs::path(SystemDir()) / name);
    fs::create_directories(root() / "elsewhere");
    // A copy outside the system directory; the row with "../../elsewhere" must not get an answer
    // from it.
    fs::copy_file(VORT_APPDETECT, root() / "elsewhere/Detect1.dll");
    // A null name sets the key's default value. The size passed counts the ending null, as REG_SZ
    // data should, so the 300 characters of "Long" are stored as 301 bytes, above the 260 that
    // detection reads.
    auto setValue = [](const char* key, const char* name, const std::string& value) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
        RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
        RegCloseKey(k);
    };
    setValue("SOFTWARE\\VortApps\\Signer", nullptr, "C:\\Signer\\signer.exe");
    setValue("SOFTWARE\\VortApps\\Viewer", "InstallPath", "C:\\Viewer");
    setValue("SOFTWARE\\VortApps\\Empty", nullptr, "");
    setValue("SOFTWARE\\VortApps\\Long", "Path", std::string(300, 'p'));
    // The reg rows also carry a detect name, "x", because an application without one counts as
    // installed at once, as the first row shows. No library "x" is put in place, so a true answer
    // in those rows has to come from the registry.
    const struct {
        const char* detect;      // attributes of "detect"
        const char* commandline; // attributes of "commandline"
        bool installed;
        const char* why;
    } rows[] = {
        {"", "", true, "no detect name"},
        {"type=\"dll\" name=\"Detect1.dll\"", "", true, "the library answers 1"},
        {"type=\"dll\" name=\"Detect0.dll\"", "", false, "the library answers 0"},
        {"type=\"dll\" name=\"NoSuch.dll\"", "", false, "a library that does not load"},
        {"type=\"dll\" name=\"clientlibs/Detect1.dll\"", "", false, "a path is no bare name"},
        {"type=\"dll\" name=\"../../elsewhere/Detect1.dll\"", "", false, "a path out of the system directory"},
        {"type=\"other\" name=\"Detect0.dll\"", "", true, "another detect type"},
        {"type=\"dll\" name=\"x\"", "type=\"reg\" name=\"SOFTWARE\\VortApps\\Signer\"", true, "reg: a key's default value"},
        {"type=\"dll\" name=\"x\"", "type=\"reg\" name=\"SOFTWARE\\VortApps\\Viewer\\InstallPath\"", true,
         "reg: a value, the text split at its last backslash"},
        {"type=\"dll\" name=\"x\"", "type=\"reg\" name=\"SOFTWARE\\VortApps\\Viewer\\Missing\"", false, "reg: no value"},
        {"type=\"dll\" name=\"x\"", "type=\"reg\" name=\"SOFTWARE\\VortApps\\Empty\"", false, "reg: an empty default"},
        {"type=\"dll\" name=\"x\"", "type=\"reg\" name=\"SOFTWARE\\VortApps\\Long\\Path\"", false,
         "reg: a value over 260 bytes is not read"},
        {"type=\"dll\" name=\"x\"", "type=\"reg\" name=\"SOFTWARE\\NoSuchKey\"", false, "reg: no key"},
        {"type=\"dll\" name=\"x\"", "type=\"reg\" name=\"NoBackslash\"", false, "reg: nothing to split"},
    };
    std::string apps;
    // The text of why doubles as the application's name and goes into the XML unescaped, so keep
    // it free of "<" and "&". Each row brings one valid icon3, which gives it a picture file of
    // its own to look for in the page.
    for (const auto& r : rows)
        apps += App(r.why, std::string("<auth>1</auth><icon3>") + Base64("3") + "</icon3><detect " + r.detect +
                               "/><commandline " + r.commandline + ">c</commandline>");
    const std::vector<AppRecord> list = Read(AppList(apps));
    // Has to stop the test on a mismatch, since the loop below uses one index for both the records
    // and the rows.
    ASSERT_EQ(list.size(), std::size(rows));
    const QString page = keyclient::AppPageHtml(list);
    for (size_t i = 0; i < list.size(); ++i) {
        // The fallback is written out here because the record keeps its default path with a
        // backslash, while the page's address uses a forward slash.
        EXPECT_EQ(keyclient::IsAppInstalled(list[i]), rows[i].installed) << rows[i].why;
        // auth 1: picture 3 when installed, else picture 1.
        const std::string picture = rows[i].installed ? list[i].picture3 : "default/default1.png";
        const QString src = QUrl::fromLocalFile(QString::fromStdString((app_ / picture).string())).toString();
        EXPECT_TRUE(page.contains("<img src=\"" + src + "\">")) << rows[i].why << " " << picture;
    }
}

TEST_F(AppCenterTest, PicturesByAuth) {
    const std::vector<AppRecord> apps = Read(AppList(App("two", "<auth>2</auth>") + App("zero", "<auth>0</auth>")));
    const QString page = keyclient::AppPageHtml(apps);
    const QString folder = QUrl::fromLocalFile(QString::fromStdString(app_.string())).toString();
    EXPECT_TRUE(page.contains("<img src=\"" + folder + "/default/default1.png\"></dt><dd>two")) << "auth 2: picture 1";
    // An auth value with no picture rule leaves the file name empty, so the address ends at the
    // slash after the folder.
    EXPECT_TRUE(page.contains("<img src=\"" + folder + "/\"></dt><dd>zero")) << "other auth: the folder alone";
}

TEST_F(AppCenterTest, TilesInGroupsOfFifty) {
    // 51 is the smallest list with a second group: tiles 0 to 49 fill the first and tile 50 stands
    // alone in the next, which gives two border-less tiles.
    WriteToolList(Many(51));
    VORTWebView view(nullptr, 1);
    const QString& page = view.pageHtml();
    EXPECT_TRUE(page.startsWith("<!doctype html><html  onSelectStart=\"return false\">\t\t\t\t\t   <head>"));
    EXPECT_TRUE(page.endsWith("</div></div></body><div style=\"height:10px;\"></div></html>"));
    EXPECT_EQ(CountOf(page, "<div class=\"middle\">"), 51u);
    EXPECT_EQ(CountOf(page, kBorderless), 2u);
    // Tiles 49 (last of its group) and 50 (last of the list) are border-less; 50 links to 50.
    const int at49 = page.indexOf("startApp(49)"), at50 = page.indexOf("startApp(50)");
    ASSERT_GT(at49, 0);
    ASSERT_GT(at50, 0);
    // A tile's link comes before its "<dl", so the next "<dl" after the link is the tile's own. If
    // the next border-less tag starts at the same place, that tile is border-less. For tile 48 the
    // two differ, because the next border-less tag belongs to tile 49.
    EXPECT_EQ(page.indexOf(kBorderless, at49), page.indexOf("<dl", at49));
    EXPECT_EQ(page.indexOf(kBorderless, at50), page.indexOf("<dl", at50));
    EXPECT_NE(page.indexOf(kBorderless, page.indexOf("startApp(48)")), page.indexOf("<dl", page.indexOf("startApp(48)")));
    EXPECT_TRUE(page.contains("href=\"javascript:obj_web_view.startApp(50)\""));
    EXPECT_EQ(view.settings()->testAttribute(QWebSettings::PluginsEnabled), false);
    // The tiles are javascript: links, so with scripts off a click would start nothing.
    EXPECT_EQ(view.settings()->testAttribute(QWebSettings::JavascriptEnabled), true);
    EXPECT_EQ(view.contextMenuPolicy(), Qt::NoContextMenu);
    EXPECT_EQ(view.page()->mainFrame()->scrollBarPolicy(Qt::Horizontal), Qt::ScrollBarAlwaysOff);
    // pageHtml is ready at once, but the engine builds the elements while events run, so the DOM
    // has to be waited for.
    ASSERT_TRUE(WaitUntil([&] { return view.page()->mainFrame()->findAllElements("div.middle").count() == 51; }));
    // Mode 2 starts empty: the frame alone.
    VORTWebView apps(nullptr, 2);
    // Mode 2 does not take the tool list written above; its entries arrive later through loadList
    // on the bridge.
    EXPECT_EQ(CountOf(apps.pageHtml(), "<div class=\"middle\">"), 0u);
    EXPECT_TRUE(apps.pageHtml().contains("<div class=\"big_m\"></div></div></body>"));
}

// The client's views (the tool page's and the pages of the other widgets) read no other local
// file from a local page.
TEST_F(AppCenterTest, LocalPagesOfTheViewsReadNoOtherFile) {
    WriteToolList(Many(1));
    {
        vort::test::FileProbe probe(root() / "probe-tools");
        ASSERT_TRUE(probe.started());
        VORTWebView view(nullptr, 1);
        view.load(probe.Page());
        // Wait for the report before asking about leaks: until the page has run, no leak could
        // have been seen and the check would prove nothing.
        ASSERT_TRUE(probe.WaitReport());
        EXPECT_FALSE(probe.Leaked()) << ::testing::PrintToString(probe.Reports());
    }
    {
        // The same check for a view inside another widget. The probe gets its own folder, so
        // reports from the first half cannot mix in.
        vort::test::FileProbe probe(root() / "probe-info");
        InfoWidget info;
        info.webView()->load(probe.Page());
        ASSERT_TRUE(probe.WaitReport());
        EXPECT_FALSE(probe.Leaked()) << ::testing::PrintToString(probe.Reports());
    }
}

TEST_F(AppCenterTest, TenThousandApplications) {
    WriteToolList(Many(10000));
    VORTWebView view(nullptr, 1);
    EXPECT_EQ(view.apps().size(), 10000u);
    EXPECT_EQ(CountOf(view.pageHtml(), "<div class=\"middle\">"), 10000u);
    // 10,000 / 50 = 200 full groups, with no shorter group at the end.
    EXPECT_EQ(CountOf(view.pageHtml(), kBorderless), 200u) << "the last tile of each group of 50";
    EXPECT_TRUE(view.pageHtml().contains("startApp(9999)"));
    // Building this many elements takes the engine far longer than the other pages, hence the
    // explicit limit.
    ASSERT_TRUE(WaitUntil([&] { return view.page()->mainFrame()->findAllElements("div.middle").count() == 10000; },
                          120000));
}

TEST_F(AppCenterTest, LabelsArePlainText) {
    // The names pass two layers. The reader turns the entities into "<b>&", and the page has to
    // escape that again; otherwise the second label would become an img element whose handler
    // calls startApp.
    WriteToolList(AppList(App("&lt;b&gt;&amp;", "<auth>2</auth>") +
                          App("&lt;img src=x onerror=&quot;obj_web_view.startApp(0)&quot;&gt;")));
    VORTWebView view(nullptr, 1);
    ASSERT_EQ(view.apps().size(), 2u);
    EXPECT_STREQ(view.apps()[0].name, "<b>&");
    EXPECT_TRUE(view.pageHtml().contains("<dd>&lt;b&gt;&amp;</dd>"));
    ASSERT_TRUE(WaitUntil([&] { return view.page()->mainFrame()->findAllElements("dd").count() == 2; }));
    const QWebElementCollection labels = view.page()->mainFrame()->findAllElements("dd");
    EXPECT_EQ(labels.at(0).toPlainText(), "<b>&");
    EXPECT_EQ(labels.at(1).toPlainText(), "<img src=x onerror=\"obj_web_view.startApp(0)\">");
    // The two are the tiles' own pictures; a third would mean that a label was parsed as markup.
    EXPECT_EQ(view.page()->mainFrame()->findAllElements("img").count(), 2) << "no element came from a label";
}

// Mode 1: programs through the shell, with the text after the first blank as their arguments.
TEST_F(AppCenterTest, StartAppStartsTools) {
    EnableDebugOutput();
    fs::create_directories(root() / "elsewhere");
    fs::copy_file(VORT_UPDSTUB, root() / "elsewhere/updstub");
    fs::permissions(root() / "elsewhere/updstub", fs::perms::owner_all);
    const std::string outside = (root() / "elsewhere/updstub").string();
    // Type 1 splits at the first blank, so "t1" runs updstub with the arguments -a and "b c". Type
    // 0 takes the whole text as the program's name: "bare" runs, while "t0" finds no program
    // called "updstub -a" and becomes an open request. "out" names a real program outside the
    // installation and must neither run nor be asked about.
    WriteToolList(AppList(App("t1", "<type>1</type><commandline>updstub -a \"b c\"</commandline>") +
                          App("t0", "<type>0</type><commandline>updstub -a</commandline>") +
                          App("bare", "<type>0</type><commandline>updstub</commandline>") +
                          App("out", "<type>1</type><commandline>" + outside + " -x</commandline>")));
    vort::ui::ScriptedUiScope ui;
    ui.AnswerButton(IDOK);
    JavaScriptObj tools(nullptr, 1);
    ASSERT_EQ(tools.apps().size(), 4u);
    const fs::path runs = root() / "stub-runs.log";
    // The run log names the program by its resolved path, so the expected text needs the canonical
    // form too.
    const std::string stub = fs::canonical(VORT_UPDSTUB).string();
    // startApp returns 0 for started, refused and out-of-range entries alike. The evidence is in
    // the run log, the recorded requests and the debug output.
    EXPECT_EQ(tools.startApp(0), 0);
    // Waiting for the first tool's log before starting the next keeps the order of the two lines
    // fixed for the exact comparison below.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(runs); }));
    EXPECT_EQ(tools.startApp(1), 0) << "type 0: the whole text names the program";
    EXPECT_EQ(tools.startApp(2), 0);
    EXPECT_EQ(tools.startApp(3), 0) << "outside the installation";
    // The first line is the path plus 8 bytes, " -a b c" and the newline. A size above path plus
    // 10 is therefore reached only once the second run has written.
    ASSERT_TRUE(WaitUntil([&] { return vort::test::ReadFileBytes(runs).size() > stub.size() + 10; }));
    // Gives a wrongly started third tool time to write its line before the log is compared as a
    // whole.
    QTest::qWait(300);
    EXPECT_EQ(vort::test::ReadFileBytes(runs), stub + " -a b c\n" + stub + "\n");
    // The tools have ended and were reaped: none is left a child of keyclient, zombie or not.
    auto toolChildren = [] {
        // Takes a fresh list of children at each call, so the wait below sees tools disappear as
        // they are reaped.
        const auto children = vort::test::ChildProcesses();
        return std::count_if(children.begin(), children.end(), [](const auto& c) { return c.name == "updstub"; });
    };
    EXPECT_TRUE(WaitUntil([&] { return toolChildren() == 0; })) << toolChildren() << " tools are still children";
    for (const auto& c : vort::test::ChildProcesses()) EXPECT_NE(c.state, 'Z') << c.pid << " " << c.name;
    const auto shown = ui.Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, vort::ui::kOpenDocument);
    EXPECT_EQ(shown[0].text, "updstub -a") << "no program of that name: the desktop is asked";
    // 4 is the first index past the list of four.
    for (int bad : {4, -1, -100}) EXPECT_EQ(tools.startApp(bad), 0) << bad;
    // The entries run together without separators: each of the four valid calls writes "startApp",
    // the refused one included, and each of the three bad indexes writes just "error".
    EXPECT_EQ(DebugOutput(), "startAppstartAppstartAppstartApperrorerrorerror");
}

// Mode 2: the application's address with the token, through the open request; no log holds it.
TEST_F(AppCenterTest, StartAppOpensWebApplicationsWithTheToken) {
    EnableDebugOutput();
    // Set before startApp runs, as the address is completed with this copy of the token.
    keyclient::LogonTokenCopy() = "AT5EC12E7";
    VORTWebView view(nullptr, 2);
    view.bridge()->loadList(AppList(App("crm", "<commandline>https://apps.example.cn/crm</commandline>")));
    vort::ui::ScriptedUiScope ui;
    ui.AnswerButton(IDOK);
    ui.AnswerButton(IDOK);
    // Scripts can reach the bridge only once the page has it as obj_web_view, so the call through
    // the page waits for that.
    ASSERT_TRUE(WaitUntil([&] { return view.page()->mainFrame()->evaluateJavaScript("typeof obj_web_view").toString() == "object"; }));
    EXPECT_EQ(view.page()->mainFrame()->evaluateJavaScript("obj_web_view.startApp(0)").toInt(), 0);
    // The list has one entry, so index 1 is out of range: it adds no request and leaves "error"
    // right after the first call's "startApp" in the debug output.
    EXPECT_EQ(view.bridge()->startApp(1), 0);
    const auto shown = ui.Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, vort::ui::kOpenDocument);
    // The path and the token parameter are appended to the command line's text, which has no slash
    // at its end.
    EXPECT_EQ(shown[0].text, "https://apps.example.cn/crm/vadirevi.goto?TOKEN=AT5EC12E7");
    const std::string debug = DebugOutput();
    EXPECT_NE(debug.find("startApperror"), std::string::npos);
    EXPECT_EQ(debug.find("AT5EC12E7"), std::string::npos);
    EXPECT_EQ(debug.find("vadirevi"), std::string::npos);
    // Goes through the .log files anywhere under the test's root, so a log in a subfolder is
    // covered too.
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
        if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
        EXPECT_EQ(vort::test::ReadFileBytes(entry.path()).find("AT5EC12E7"), std::string::npos) << entry.path();
    }
}

// Under Xvfb: the tool page with its tiles, Chinese labels and pictures.
class KeyclientXvfbAppCenter : public AppCenterTest {};

TEST_F(KeyclientXvfbAppCenter, ScreenshotOfTheToolPageIsNotBlank) {
    // Needs a real X display, because the picture is grabbed from the screen; elsewhere the test
    // is skipped, not failed.
    if (std::getenv("VORT_TEST_XVFB") == nullptr || std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "runs in the CTest entry under xvfb-run";
    const char* labels[] = {"\xd6\xa4\xca\xe9\xb9\xdc\xc0\xed", "\xd3\xa1\xd5\xc2\xb9\xa4\xbe\xdf",
                            "\xbb\xb7\xbe\xb3\xbc\xec\xb2\xe2", "\xc3\xdc\xc2\xeb\xd0\xde\xb8\xc4"};  // GBK
    const QColor colours[] = {QColor(0x2b, 0x7c, 0xd3), QColor(0xe0, 0x4b, 0x3a), QColor(0x3a, 0xa5, 0x5d),
                              QColor(0xf0, 0xa0, 0x20)};
    std::string apps;
    // Twelve tiles go through four labels and four colours, so each colour appears on three tiles.
    // The transparent ground and the plain fill leave the exact colour for the check at the end.
    for (int i = 0; i < 12; ++i) {
        QImage picture(64, 64, QImage::Format_ARGB32);
        picture.fill(Qt::transparent);
        QPainter p(&picture);
        p.setBrush(colours[i % 4]);
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(4, 4, 56, 56, 12, 12);
        // Painting has to be finished before the image is encoded below.
        p.end();
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        apps += App(labels[i % 4] + std::to_string(i + 1),
                    "<auth>2</auth><icon1>" + Base64(bytes.toStdString()) + "</icon1>");
    }
    // The list has to be on disk before the window is built, as for the views above.
    WriteToolList(AppList(apps));
    VORTPLF w(RecordingParts());
    keyclient::ShowMainWindow(w);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.on_toolbtn_clicked("toolcenter");
    QWebFrame* frame = w.toolPage()->appView()->page()->mainFrame();
    ASSERT_TRUE(WaitUntil([&] { return frame->findAllElements("div.middle").count() == 12; }));
    // Every picture has loaded.
    ASSERT_TRUE(WaitUntil([&] {
        // A picture that failed to load also counts as complete, so its natural width is checked
        // as well. document.images is no real array, hence the borrowed every; the wait for 12
        // tiles before this keeps it from passing on an empty page.
        return frame->evaluateJavaScript("Array.prototype.every.call(document.images, function(i) { return "
                                         "i.complete && i.naturalWidth > 0; })")
            .toBool();
    })) << "the tile pictures did not load";
    // Loaded does not yet mean painted; the pause lets the tiles reach the screen before the grab.
    QTest::qWait(1000);
    const QImage image = w.windowHandle()->screen()->grabWindow(w.winId()).toImage();
    ASSERT_EQ(image.size(), QSize(920, 580));
    const std::string png = (root() / "appcenter.png").string();
    ASSERT_TRUE(image.save(QString::fromStdString(png)));
    if (const char* keep = std::getenv("VORT_KEYCLIENT_APPCENTER_SCREENSHOT"))
        fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
    std::set<QRgb> seen;
    // Every second pixel in both directions gives 460 * 170 = 78,200 samples, dense enough to hit
    // the 56-pixel shapes. The set keeps the distinct colours, which a blank area would have few
    // of.
    for (int y = 110; y < 450; y += 2)
        for (int x = 0; x < 920; x += 2) seen.insert(image.pixel(x, y));
    EXPECT_GT(seen.size(), 20u) << "the tile area is blank";
    // The tiles' colours are there.
    for (const QColor& c : colours) {
        // Each channel may differ by up to 7, which allows for small changes in drawing: a red
        // part of 0x2b, 43, matches from 36 to 50.
        bool found = false;
        for (QRgb px : seen) found = found || (qAbs(qRed(px) - c.red()) < 8 && qAbs(qGreen(px) - c.green()) < 8 &&
                                               qAbs(qBlue(px) - c.blue()) < 8);
        EXPECT_TRUE(found) << c.name().toStdString();
    }
}

}  // namespace
