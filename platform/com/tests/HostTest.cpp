// The program host and the page bridge: calls by signature text; pages from listed and unlisted
// origins, child frames judged by their own documents, file pages inside and outside the suite's
// folders, URLs moved by pushState, scripts run while a load starts, and the allow-list's rules.
#include <QApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTimer>
#include <QWebFrame>
#include <QWebPage>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "TestControlSupport.h"
#include "testsupport/PageTestSupport.h"
#include "vort/com/ControlHost.h"
#include "vort/com/PageBridge.h"

VORT_PAGE_TEST_LSAN_SUPPRESSIONS("")

namespace {

using vort::com::ControlHost;
using vort::com::PageBridge;
using ComTest = vort::comtest::TestControlTest;

class ControlHostTest : public ComTest {};

// Creates one control by CLSID and one by ProgID and calls them through signature text. A failed
// call returns an invalid QVariant and leaves its code in lastResult(), so each code is read
// before the next call.
TEST_F(ControlHostTest, CallsBySignatureWithTheDeclaredTypes) {
    RegisterControl();
    ControlHost widget(QStringLiteral("{5A1C0101-7E57-4C71-9011-000000000001}"));
    ASSERT_FALSE(widget.isNull());
    EXPECT_EQ(widget.dynamicCall("Echo(LPCTSTR s)", QString::fromUtf8("中文")), QVariant(QString::fromUtf8("中文")));
    // The declared short arrives as QVariant::Int.
    QVariant five = widget.dynamicCall("Add(short a, short b)", 2, 3);
    EXPECT_EQ(five.type(), QVariant::Int);
    EXPECT_EQ(five.toInt(), 5);
    // The name differs in case and the signature gives types without parameter names; both are
    // accepted, and "40" is converted to the declared short.
    EXPECT_EQ(widget.dynamicCall("add(short, short)", QString("40"), 2).toInt(), 42) << "text to the declared short";
    // The five arguments travel in one QVariantList, in declared order.
    EXPECT_EQ(widget.dynamicCall("Sum(long a, ushort b, ulong c, int d, uint e)", QVariantList{1, 2, 3, 4, 5}).toInt(), 15);
    EXPECT_EQ(widget.dynamicCall("Negate(bool b)", true), QVariant(false));
    // The length 3 is given explicitly because the data begins with a zero byte, where a plain C
    // string would end.
    EXPECT_EQ(widget.dynamicCall("Bytes(QByteArray data)", QByteArray("\x00\x01\xFF", 3)), QVariant(QByteArray("\x00\x01\xFF", 3)));
    EXPECT_EQ(widget.dynamicCall("Maybe(long x)", -4), QVariant(-4)) << "S_FALSE is success";
    EXPECT_FALSE(widget.dynamicCall("Check(long x)", 0).isValid());
    EXPECT_EQ(widget.lastResult(), E_INVALIDARG);
    // 70000 is beyond the 32767 of a short, so the call fails instead of passing a cut-off value.
    EXPECT_FALSE(widget.dynamicCall("Add(short a, short b)", 70000, 1).isValid());
    EXPECT_EQ(widget.lastResult(), DISP_E_OVERFLOW);
    EXPECT_FALSE(widget.dynamicCall("Missing(short a)", 1).isValid());
    EXPECT_EQ(widget.lastResult(), DISP_E_UNKNOWNNAME);
    // Without a parameter list in the text the call still works, with the argument's type taken
    // from the value given.
    EXPECT_EQ(widget.dynamicCall("Echo", QString("no list")), QVariant(QString("no list")));

    ControlHost gadget(QStringLiteral("VortTest.Gadget"));
    EXPECT_EQ(gadget.dynamicCall("Echo(LPCTSTR text)", QString::fromUtf8("中文")), QVariant(QString::fromUtf8("中文")));
    EXPECT_EQ(gadget.dynamicCall("Add(short a, short b)", 2, 3).toInt(), 5);

    // Creating an unregistered class does not stop the program: the host is null, lastResult()
    // says why, and later calls return invalid values.
    ControlHost missing(QStringLiteral("{5A1C01FF-7E57-4C71-9011-000000000001}"));
    EXPECT_TRUE(missing.isNull());
    EXPECT_EQ(missing.lastResult(), REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(missing.dynamicCall("Echo(LPCTSTR s)", QString("x")).isValid());
    EXPECT_FALSE(missing.dynamicCall("Add(short a, short b)", 2, 3).isValid());
}

// Pages in offscreen QtWebKit views, served from two loopback ports.
class BridgeTest : public vort::comtest::PageTest<ComTest> {
protected:
    // The log is switched on before any page can be refused, since several tests look for the
    // reason there. The base set-up comes first, as the control and the pages are registered on
    // top of it.
    void SetUp() override {
        PageTest::SetUp();
        RegisterControl();
        SetDword("SOFTWARE\\Vort\\Diagnostics", "DebugOutput", 1);
        Serve("/page.html", kPage);
        Serve("/child.html", "<html><body>child</body></html>", "text/html");
        // A fatal failure inside a helper returns from the helper alone; this wrapper ends the
        // set-up as well, so no test goes on without its servers.
        ASSERT_NO_FATAL_FAILURE(StartServers());
        // The iframe's address contains the other server's port, so the page is put together when
        // it is requested.
        listed_.server().Get("/frames.html", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><body><iframe src=\"" + unlisted_.Url("/child.html") + "\"></iframe></body></html>",
                            "text/html");
        });
    }

    // Writes one machine-wide DWORD value, creating the key if it is absent. The 4 is the size of
    // a DWORD in bytes.
    static void SetDword(const char* key, const char* name, DWORD value) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
        RegCloseKey(k);
    }

    static void AllowOrigins(const std::vector<std::string>& origins) { vort::comtest::AllowOrigins(origins); }

    // Shows a page with the bridge installed and waits until it and its frames have loaded.
    QWebFrame* Load(const QUrl& url, int childFrames = 0) {
        // The page is kept in page_, and the returned frame belongs to it, so the frame must not
        // be used once page_ holds another page. The pages folder under root() is the one whose
        // file pages may create controls.
        return vort::comtest::LoadPage(page_, url, (root() / "pages").string(), childFrames);
    }

    // Turns the script's value into text, so numbers and booleans are compared as strings. The
    // script is read as UTF-8, which the Chinese literals need.
    static QString Eval(QWebFrame* frame, const char* script) {
        return frame->evaluateJavaScript(QString::fromUtf8(script)).toString();
    }

    // Returns the whole log so far, or an empty string if nothing has created the file yet. The
    // log is not emptied between loads within a test, so a search finds earlier messages too.
    std::string DebugLog() const {
        std::filesystem::path p = root() / "debug" / vort::DebugSinkFileName();
        return std::filesystem::exists(p) ? vort::test::ReadFileBytes(p) : std::string();
    }

    // The script stands in the page itself and records the type of ActiveXObject while the page is
    // being parsed, which a script evaluated after loading could not show.
    static constexpr const char* kPage =
        "<html><body><object id=\"w\" classid=\"clsid:5A1C0101-7E57-4C71-9011-000000000001\"></object>"
        "<script>var shimBeforeLoad = typeof ActiveXObject;</script></body></html>";
};

// A script, the text its value must have, and the reason for the case.
struct ScriptCase {
    const char* script;
    const char* expect;
    const char* why;
};

TEST_F(BridgeTest, ListedOriginScriptsControlsByObjectAndByProgId) {
    QWebFrame* frame = Load(QUrl(QString::fromStdString(listed_.Url("/page.html"))));
    // The scripts run in order in one frame and share its globals: x, made in the property case,
    // is used by many later ones, so moving that case breaks them. The thrown numbers are HRESULTs
    // read as signed: 0x80070057 (E_INVALIDARG) is -2147024809 and 0x8002000E
    // (DISP_E_BADPARAMCOUNT) is -2147352562. The event cases read their results right after Fire,
    // so handlers must have run before it returns.
    const ScriptCase cases[] = {
        {"shimBeforeLoad", "function", "the shim is there before the page's scripts"},
        {"document.getElementById('w').Echo('中文')", "中文", "an <object> element is scriptable"},
        {"new ActiveXObject('VortTest.Widget').Add(2, 3)", "5", "created by ProgID"},
        {"new ActiveXObject('{5A1C0101-7E57-4C71-9011-000000000001}').Add('40', 2)", "42", "by CLSID; text to short"},
        {"var x = new ActiveXObject('VortTest.Widget'); x.Name = '名字'; x.Name", "名字", "a property"},
        {"var b = x.Bytes(new Uint8Array([0, 1, 255])); (b instanceof Uint8Array) + ':' + Array.prototype.join.call(b)",
         "true:0,1,255", "Uint8Array both ways"},
        {"x.Length([7, 8, 9])", "3", "a number array"},
        {"x.Length(new Uint8Array(70000))", "70000", "a large byte array"},
        {"x.Echo(null) === '' && x.Echo(undefined) === ''", "true", "null and undefined are null BSTRs"},
        {"x.Negate(false)", "true", "booleans"},
        {"x.Maybe(-4)", "-4", "S_FALSE is no error"},
        {"try { x.Check(0); 'none' } catch (e) { e.number }", "-2147024809", "a failure throws with its code"},
        {"try { x.Add(1); 'none' } catch (e) { e.number }", "-2147352562", "a wrong argument count"},
        {"x.CallEcho(new ActiveXObject('VortTest.Gadget'), '中文')", "中文", "one control given to another's method"},
        {"new ActiveXObject('VortTest.Gadget').Echo('中文')", "中文", "safe by its category"},
        {"var got = []; x.attachEvent('Changed', function (t, n) { got.push(t + ':' + n); });"
         "x.Fire('中文'); x.Fire('ab'); got.join('|')",
         "中文:2|ab:2", "events with their arguments"},
        {"var y = new ActiveXObject('VortTest.Widget'), seen = 0; y.attachEvent('onChanged', function () { seen++; });"
         "y.Fire('a'); seen",
         "1", "an event named with on"},
        {"try { new ActiveXObject('VortTest.Plain'); 'created' } catch (e) { e.message }",
         "Automation server can't create object", "no safety marking"},
        {"try { new ActiveXObject('VortTest.Nothing'); 'created' } catch (e) { e.message }",
         "Automation server can't create object", "not registered"},
    };
    for (const ScriptCase& c : cases) EXPECT_EQ(Eval(frame, c.script).toStdString(), c.expect) << c.why;
    // The page gets the same message for an unmarked control as for an unregistered one; only the
    // log tells them apart.
    EXPECT_NE(DebugLog().find("该控件未标记为可安全用于脚本"), std::string::npos);
}

// Refusal has to come before the control's library is loaded, not merely before the object reaches
// the page. The load counter checks this for the unlisted page and again for the foreign child
// frame.
TEST_F(BridgeTest, UnlistedPortAndForeignChildFrameAreRefusedWithoutLoadingTheLibrary) {
    QWebFrame* frame = Load(QUrl(QString::fromStdString(unlisted_.Url("/page.html"))));
    EXPECT_EQ(Eval(frame, "try { new ActiveXObject('VortTest.Widget'); 'created' } catch (e) { e.message + '|' + e.number }")
                  .toStdString(),
              "Automation server can't create object|-2146827859");
    // The element is in the document, but it has none of the control's methods.
    EXPECT_EQ(Eval(frame, "typeof document.getElementById('w').Echo").toStdString(), "undefined");
    EXPECT_EQ(Count("load"), 0) << "the library was never loaded";
    EXPECT_NE(DebugLog().find("refused to create VortTest.Widget for " + unlisted_.Url("/page.html") +
                              ": 该网站未被允许使用控件"),
              std::string::npos)
        << DebugLog();

    // The 1 makes Load wait for the child frame, which is evaluated below.
    frame = Load(QUrl(QString::fromStdString(listed_.Url("/frames.html"))), 1);
    ASSERT_EQ(frame->childFrames().size(), 1);
    QWebFrame* child = frame->childFrames().front();
    EXPECT_EQ(Eval(child, "try { new ActiveXObject('VortTest.Widget'); 'created' } catch (e) { e.message }").toStdString(),
              "Automation server can't create object")
        << "the child frame is judged by its own origin";
    // Has to stand before the next line, where the listed main frame creates the widget and so
    // loads the library.
    EXPECT_EQ(Count("load"), 0);
    EXPECT_EQ(Eval(frame, "new ActiveXObject('VortTest.Widget').Add(1, 1)").toStdString(), "2")
        << "the listed main frame";
}

TEST_F(BridgeTest, FilePagesInsideThePageFolderOnly) {
    const char* page = "<html><body>file</body></html>";
    vort::test::WriteFileBytes(root() / "pages" / "inside.html", page);
    vort::test::WriteFileBytes(root() / "other" / "outside.html", page);
    // Yields the sum when creation works and the error's message when it does not, so a single
    // script serves both outcomes.
    const char* create = "try { new ActiveXObject('VortTest.Widget').Add(2, 2) } catch (e) { e.message }";
    QWebFrame* frame = Load(QUrl::fromLocalFile(QString::fromStdString((root() / "pages" / "inside.html").string())));
    EXPECT_EQ(Eval(frame, create).toStdString(), "4");
    frame = Load(QUrl::fromLocalFile(QString::fromStdString((root() / "other" / "outside.html").string())));
    EXPECT_EQ(Eval(frame, create).toStdString(), "Automation server can't create object");
    // The path begins with the pages folder as text but leads to the other folder, so comparing
    // beginnings without resolving the dots would accept it.
    frame = Load(QUrl::fromLocalFile(QString::fromStdString((root() / "pages" / ".." / "other" / "outside.html").string())));
    EXPECT_EQ(Eval(frame, create).toStdString(), "Automation server can't create object") << "no way out through ..";
    // Beside the folder, names that only begin with the folder's name.
    vort::test::WriteFileBytes(root() / "pages-old" / "x.html", page);
    // Neither pages-old nor pagesx.html lies in the folder, though both paths start with the same
    // characters. The comparison has to end at a path separator.
    vort::test::WriteFileBytes(root() / "pagesx.html", page);
    for (const char* beside : {"pages-old/x.html", "pagesx.html"}) {
        frame = Load(QUrl::fromLocalFile(QString::fromStdString((root() / beside).string())));
        // Shows that the page really loaded: the protocol "file:" followed by the body's text
        // "file". Without this, a page that failed to load could pass the refusal check below.
        EXPECT_EQ(Eval(frame, "location.protocol + document.body.textContent").toStdString(), "file:file") << beside;
        EXPECT_EQ(Eval(frame, create).toStdString(), "Automation server can't create object") << beside;
    }
}

// A file page outside the folder moves its URL into the folder with pushState: the document is
// still the one that was loaded.
TEST_F(BridgeTest, PushStateIntoThePageFolderClaimsNothing) {
    // Built as QUrl prints it, because the same text is the target of pushState and is then
    // compared with the frame's URL.
    const std::string inside = QUrl::fromLocalFile(QString::fromStdString((root() / "pages" / "inside.html").string()))
                                   .toString()
                                   .toStdString();
    vort::test::WriteFileBytes(root() / "pages" / "inside.html", "<html><body>inside</body></html>");
    // The timer of 0 ms moves the URL only after the load handler has returned, so the document
    // counts as loaded from its old address first.
    vort::test::WriteFileBytes(root() / "other" / "outside.html",
                               "<html><body onload=\"setTimeout(function () { history.pushState({}, '', '" + inside +
                                   "'); }, 0)\">outside</body></html>");
    const QUrl outside = QUrl::fromLocalFile(QString::fromStdString((root() / "other" / "outside.html").string()));
    QWebFrame* frame = Load(outside);
    // Waits for the move by handling events, at most 200 rounds with a pause of 5 ms each, so at
    // least a second in all. If the move never comes, the loop just ends and the checks below
    // fail.
    for (int i = 0; i < 200 && frame->url().toString().toStdString() != inside; ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Both records must show the inside address before the refusal means anything: a page still at
    // its outside address would be refused in any case.
    ASSERT_EQ(Eval(frame, "location.href").toStdString(), inside) << "the script moved the URL";
    ASSERT_EQ(frame->url().toString().toStdString(), inside) << "and QtWebKit's record of it";
    EXPECT_EQ(Eval(frame, "try { new ActiveXObject('VortTest.Widget'); 'created' } catch (e) { e.number }").toStdString(),
              "-2146827859");
    EXPECT_EQ(Count("load"), 0);
    // The log names the address the document was loaded from, not the one it moved to.
    EXPECT_NE(DebugLog().find("for " + outside.toString().toStdString() + ": 该文件不是本套件的页面"),
              std::string::npos)
        << DebugLog();
}

// Each frame is judged by its own document: a child of the listed origin creates, under a listed
// parent or an unlisted one, and a foreign child does not.
TEST_F(BridgeTest, ChildFramesAreJudgedByTheirOwnDocument) {
    // Both servers give out the same page, so the parent's origin is the one thing that changes
    // between the two cases.
    for (auto* server : {&listed_, &unlisted_})
        server->server().Get("/pair.html", [this](const httplib::Request&, httplib::Response& res) {
            // The listed child comes first. The test below takes frame 0 as the listed one and
            // frame 1 as the foreign one, so the order must stay.
            res.set_content("<html><body><iframe src=\"" + listed_.Url("/child.html") + "\"></iframe><iframe src=\"" +
                                unlisted_.Url("/child.html") + "\"></iframe></body></html>",
                            "text/html");
        });
    const char* create = "try { new ActiveXObject('VortTest.Widget').Add(3, 4) } catch (e) { e.message }";
    struct Case {
        vort::test::LocalHttpServer* parent;
        const char* top;
        const char* why;
    } cases[] = {
        {&listed_, "7", "a listed parent"},
        {&unlisted_, "Automation server can't create object", "an unlisted parent"},
    };
    for (const Case& c : cases) {
        QWebFrame* frame = Load(QUrl(QString::fromStdString(c.parent->Url("/pair.html"))), 2);
        ASSERT_EQ(frame->childFrames().size(), 2) << c.why;
        QWebFrame* same = frame->childFrames()[0];
        QWebFrame* foreign = frame->childFrames()[1];
        // This is why a child cannot be judged by its frame's URL: there is none, and the origin
        // has to come from the child's document.
        EXPECT_TRUE(same->url().isEmpty()) << "QtWebKit gives child frames no URL";
        EXPECT_EQ(Eval(same, create).toStdString(), "7") << "the listed child under " << c.why;
        EXPECT_EQ(Eval(foreign, create).toStdString(), "Automation server can't create object") << "the foreign child under " << c.why;
        // The parent is asked last, after both children, and its own origin decides its answer
        // whatever they got.
        EXPECT_EQ(Eval(frame, create).toStdString(), c.top) << c.why;
    }
    // The refusal names the child's full address, although the frame itself reports no URL.
    EXPECT_NE(DebugLog().find("refused to create VortTest.Widget for " + unlisted_.Url("/child.html")), std::string::npos)
        << DebugLog();
}

// A host that runs a script right after starting a load: the window object is cleared twice for
// the empty document and twice for the page, and the page's bridge object stays alive.
TEST_F(BridgeTest, AScriptRightAfterLoadLeavesCreationWorking) {
    // Sets the page up by hand because Load returns only after loading has finished, while this
    // test needs to run scripts before that.
    page_ = std::make_unique<QWebPage>();
    new PageBridge(page_.get(), {});
    QEventLoop loop;
    QObject::connect(page_.get(), &QWebPage::loadFinished, &loop, &QEventLoop::quit);
    // Ends the wait after 20 seconds if loadFinished never comes. The loop does not say which of
    // the two ended it, so the address is checked afterwards.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    page_->mainFrame()->load(QUrl(QString::fromStdString(listed_.Url("/page.html"))));
    // Runs before the event loop, when load() has only started the request. The frame still holds
    // the empty document, yet the shim is already in it.
    EXPECT_EQ(Eval(page_->mainFrame(), "typeof ActiveXObject").toStdString(), "function");
    EXPECT_EQ(Eval(page_->mainFrame(), "try { new ActiveXObject('VortTest.Widget'); 'created' } catch (e) { e.message }")
                  .toStdString(),
              "Automation server can't create object")
        << "the empty document before the page is no listed page";
    loop.exec();
    QWebFrame* frame = page_->mainFrame();
    // Fails if the wait ended by the timer, or if the empty document is still shown.
    ASSERT_EQ(Eval(frame, "location.href").toStdString(), listed_.Url("/page.html"));
    // The second round comes after events have been handled, so a bridge object whose deletion was
    // pending would show up there as a failure.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Eval(frame, "try { new ActiveXObject('VortTest.Widget').Add(20, 22) } catch (e) { e.message }")
                      .toStdString(),
                  "42");
        EXPECT_EQ(Eval(frame, "document.getElementById('w').Echo('x')").toStdString(), "x") << "the <object> element";
        QApplication::processEvents();
    }
}

// Pages written for the system's browser: one of <object> elements and no script of its own gets
// its controls, and an inline script right after an element calls the element's methods at once.
TEST_F(BridgeTest, ObjectElementsWithoutScriptAndForTheNextInlineScript) {
    listed_.server().Get("/objects.html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html><body><object id=\"w\" classid=\"clsid:5A1C0101-7E57-4C71-9011-000000000001\">"
                        "</object></body></html>",
                        "text/html");
    });
    // Both scripts run during parsing, before the page has finished loading. The first stores
    // either the sum or the error text, so a missing method shows as a readable failure. The
    // second reaches its element through the window property v instead of getElementById.
    listed_.server().Get("/inline.html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html><body><object id=\"w\" classid=\"clsid:5A1C0101-7E57-4C71-9011-000000000001\">"
                        "</object><script>var early; try { early = document.getElementById('w').Add(2, 3); }"
                        " catch (e) { early = 'no method: ' + e.message; }</script>"
                        "<object id=\"v\" classid=\"clsid:5A1C0101-7E57-4C71-9011-000000000001\"></object>"
                        "<script>var second = typeof v.Echo === 'function' ? v.Echo('ab') : typeof v.Echo;</script>"
                        "</body></html>",
                        "text/html");
    });
    QWebFrame* frame = Load(QUrl(QString::fromStdString(listed_.Url("/objects.html"))));
    // The expected text tells an empty string property from a missing one: the type must be string
    // and the length 0.
    EXPECT_EQ(Eval(frame, "var w = document.getElementById('w'); typeof w.Name + ':' + w.Name.length").toStdString(),
              "string:0")
        << "the control's property, in a page without a script";
    EXPECT_EQ(Eval(frame, "document.getElementById('w').Add(1, 2)").toStdString(), "3");

    frame = Load(QUrl(QString::fromStdString(listed_.Url("/inline.html"))));
    EXPECT_EQ(Eval(frame, "early").toStdString(), "5") << "the script right after the element";
    EXPECT_EQ(Eval(frame, "second").toStdString(), "ab") << "the element named as a window property";

    // An unlisted origin's page of elements only gets nothing.
    unlisted_.server().Get("/objects.html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html><body><object id=\"w\" classid=\"clsid:5A1C0101-7E57-4C71-9011-000000000001\">"
                        "</object></body></html>",
                        "text/html");
    });
    frame = Load(QUrl(QString::fromStdString(unlisted_.Url("/objects.html"))));
    EXPECT_EQ(Eval(frame, "typeof document.getElementById('w').Name").toStdString(), "undefined");
}

// A listed plain-http origin of another host than the loopback ones does not count: its page
// (reached here through the loopback server as its proxy) cannot create.
TEST_F(BridgeTest, PlainHttpOfAnotherHostIsIgnored) {
    // A browser sends its proxy the whole address in the request line, so the pattern matches an
    // absolute URL instead of a path. The port is optional because both addresses below are served
    // by this one handler.
    listed_.server().Get(R"(http://plain\.test(:8080)?/page\.html)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kPage, "text/html; charset=utf-8");
    });
    // Both origins are listed exactly as the pages use them, so a refusal cannot come from a
    // mismatch in the text.
    AllowOrigins({"http://plain.test", "http://plain.test:8080"});
    for (const char* url : {"http://plain.test/page.html", "http://plain.test:8080/page.html"}) {
        page_ = std::make_unique<QWebPage>();
        // Set before load(), so the request goes to the loopback server and plain.test need not
        // exist as a host.
        page_->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", listed_.port()));
        new PageBridge(page_.get(), {});
        QEventLoop loop;
        QObject::connect(page_.get(), &QWebPage::loadFinished, &loop, &QEventLoop::quit);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        page_->mainFrame()->load(QUrl(url));
        loop.exec();
        QWebFrame* frame = page_->mainFrame();
        // Checks the address and the element before the refusal, since a page that never arrived
        // could not create anything either.
        ASSERT_EQ(Eval(frame, "location.href + '|' + typeof document.getElementById('w')").toStdString(),
                  std::string(url) + "|object")
            << "the page came through the proxy";
        EXPECT_EQ(Eval(frame, "try { new ActiveXObject('VortTest.Widget'); 'created' } catch (e) { e.message }")
                      .toStdString(),
                  "Automation server can't create object")
            << url;
    }
    EXPECT_EQ(Count("load"), 0);
    // There are two traces in the log: the setting is reported as ignored, and the page is then
    // refused like one from an unlisted site.
    EXPECT_NE(DebugLog().find("the allowed origin http://plain.test is ignored"), std::string::npos) << DebugLog();
    EXPECT_NE(DebugLog().find("refused to create VortTest.Widget for http://plain.test/page.html: 该网站未被允许使用控件"),
              std::string::npos)
        << DebugLog();
}

TEST_F(BridgeTest, OriginsCompareExactlyWithDefaultPortsLeftOut) {
    // WebOrigin puts the host in lower case, leaves out the path and the query, and drops port 80
    // for http and 443 for https. Other schemes give an empty text, meaning no web origin.
    struct Case {
        const char* url;
        const char* origin;
    } origins[] = {
        {"http://Example.COM:80/a/b?c", "http://example.com"},
        {"https://a.test:443/", "https://a.test"},
        {"https://a.test:8443/x", "https://a.test:8443"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"ftp://a.test/", ""},
        {"file:///tmp/x.html", ""},
        {"about:blank", ""},
    };
    for (const Case& c : origins) EXPECT_EQ(PageBridge::WebOrigin(QUrl(c.url)).toStdString(), c.origin) << c.url;

    // Written in many forms on purpose: upper case, default ports, a trailing slash, a path, and
    // plain http of loopback and other hosts. The cases below show which of them match a page.
    AllowOrigins({"HTTPS://Example.COM:443", "https://a.test:443/", "https://b.test:8443/path", "https://c.test:81",
                  "http://127.0.0.1:8080", "http://[::1]:8080", "http://LocalHost:8081", "http://plain.test",
                  "http://plain.test:8080/", "http://127.0.0.2:8080"});
    QWebPage page;
    // No page is loaded here; the bridge is asked about addresses directly.
    PageBridge bridge(&page, {});
    // An address, whether the list above admits it, and the reason. The path of the address plays
    // no part, while scheme, host and port must all agree.
    struct Allow {
        const char* url;
        bool allowed;
        const char* why;
    } allows[] = {
        {"https://example.com/page.html", true, "default port written out in the setting"},
        {"https://a.test/x", true, "a trailing slash in the setting"},
        {"http://example.com/", false, "another scheme"},
        {"https://example.com:8443/", false, "another port"},
        {"https://b.test:8443/path", false, "a setting with a path is no origin"},
        {"https://c.test:81/", true, "an explicit port"},
        {"https://sub.example.com/", false, "a sub-domain is another origin"},
        {"http://127.0.0.1:8080/p.html", true, "plain http of the IPv4 loopback host"},
        {"http://[::1]:8080/p.html", true, "plain http of the IPv6 loopback host"},
        {"http://localhost:8081/p.html", true, "plain http of localhost"},
        {"http://plain.test/", false, "plain http of another host is ignored"},
        {"http://plain.test:8080/", false, "also with a port"},
        {"http://127.0.0.2:8080/", false, "only 127.0.0.1 of the loopback net"},
    };
    for (const Allow& a : allows) EXPECT_EQ(bridge.OriginAllowed(QUrl(a.url)), a.allowed) << a.why;
    // The message repeats the entry as it was written in the setting, trailing slash included, so
    // the search uses the unchanged text.
    for (const char* entry : {"http://plain.test", "http://plain.test:8080/", "http://127.0.0.2:8080"})
        EXPECT_NE(DebugLog().find(std::string("the allowed origin ") + entry + " is ignored"), std::string::npos)
            << entry << "\n" << DebugLog();
    EXPECT_EQ(DebugLog().find("the allowed origin https://"), std::string::npos) << "https entries count";
}

}  // namespace

namespace {

// An origin allowed for one view only: its pages create controls even over plain http of another
// host, a page of another origin in the same view does not, and another view gains nothing.
TEST_F(BridgeTest, AViewsOwnOriginCountsForThatViewAlone) {
    // Matches the absolute address that a request through the proxy carries, with port 13501
    // required.
    listed_.server().Get(R"(http://seal\.test:13501/page\.html)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kPage, "text/html; charset=utf-8");
    });
    // Empties the common list, so a control that is created below owes it to the view's own
    // origin.
    AllowOrigins({});
    // Builds a new view for each case, replacing the last page and its frame. The origin is
    // allowed before the load starts, and the 20-second timer keeps a load that never finishes
    // from hanging the test.
    auto load = [this](const char* url, bool allowView) {
        page_ = std::make_unique<QWebPage>();
        page_->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", listed_.port()));
        auto* bridge = new PageBridge(page_.get(), {});
        if (allowView) {
            // The address has another path than the page loaded later; only its scheme, host and
            // port are taken.
            EXPECT_TRUE(bridge->AllowViewOrigin(QUrl("http://seal.test:13501/LandTaxSeal/pages/x.jsp")));
        }
        QEventLoop loop;
        QObject::connect(page_.get(), &QWebPage::loadFinished, &loop, &QEventLoop::quit);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        page_->mainFrame()->load(QUrl(url));
        loop.exec();
        return page_->mainFrame();
    };
    const char* create = "try { new ActiveXObject('VortTest.Widget').Add(2, 3) } catch (e) { e.message }";
    // The first two cases load the same address and differ only in allowView, so the permission
    // must not outlive its view. The third keeps the permission and changes the port.
    struct Case {
        const char* url;
        bool allowView;
        const char* expect;
        const char* why;
    } cases[] = {
        {"http://seal.test:13501/page.html", true, "5", "the view's own origin, plain http of another host"},
        {"http://seal.test:13501/page.html", false, "Automation server can't create object", "another view"},
        {"http://seal.test/page.html", true, "Automation server can't create object", "another port in the view"},
    };
    for (const Case& c : cases) {
        QWebFrame* frame = load(c.url, c.allowView);
        EXPECT_EQ(Eval(frame, create).toStdString(), c.expect) << c.why;
    }
    QWebPage page;
    PageBridge bridge(&page, {});
    // None of these schemes has a web origin, so there is nothing to allow and the call returns
    // false.
    for (const char* bad : {"ftp://seal.test/", "file:///tmp/x.html", "about:blank", "app:x"})
        EXPECT_FALSE(bridge.AllowViewOrigin(QUrl(bad))) << bad;
    // This bridge never received the origin that an earlier view was given, so it must still
    // refuse it.
    EXPECT_FALSE(bridge.OriginAllowed(QUrl("http://seal.test:13501/")));
}

}  // namespace
