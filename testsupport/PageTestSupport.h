// What the page tests of the controls share: two loopback servers with one page, the first one's
// origin on the machine's allow-list and the second left off it, a page loaded from either with the
// bridge installed or shown as one of the suite's own pages, script evaluated on it, and the leak checker's list of the libraries that keep
// caches for the life of the process. The test program links vort_testhttp.
#pragma once

#include <QApplication>
#include <QString>
#include <QUrl>
#include <QWebFrame>
#include <QWebPage>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/BridgeTestSupport.h"
#include "testsupport/LocalHttpServer.h"
#include "testsupport/MachineRoot.h"
#include "vort/ui/UiService.h"

// QtWebKit, fontconfig and the offscreen platform keep caches for the life of the process, which
// the leak checker reports at exit; they are theirs, not the control's. A program that also meets
// the other Qt platforms or Qt Core's caches names them as `extra` (the pieces below).
#define VORT_PAGE_TEST_LSAN_SUPPRESSIONS(extra)                                                 \
    extern "C" const char* __lsan_default_suppressions() {                                      \
        return "leak:libQt5WebKit.so\nleak:libfontconfig.so\nleak:libqoffscreen.so\n" extra; \
    }
#define VORT_LSAN_QT_PLATFORMS "leak:libqxcb.so\nleak:libQt5XcbQpa.so\nleak:libdbus-1.so\n"
#define VORT_LSAN_QT_CORE "leak:libQt5Core.so\n"

namespace vort::comtest {

// Base is the test's own fixture (a ComTest); a test's SetUp calls Base's, registers its control,
// then ServePage (or Serve for each of its pages, then StartServers).
template <class Base>
class PageTest : public Base {
protected:
    static void SetUpTestSuite() { EnsureQApplication(); }

    // Serves html at path on both servers.
    void Serve(const std::string& path, const std::string& html, const std::string& type = "text/html; charset=utf-8") {
        for (auto* server : {&listed_, &unlisted_})
            server->server().Get(path, [html, type](const httplib::Request&, httplib::Response& res) {
                res.set_content(html, type);
            });
    }
    // Starts both servers and allows the origin of listed_ only.
    void StartServers() {
        for (auto* server : {&listed_, &unlisted_}) ASSERT_TRUE(server->Start());
        AllowOrigins({"http://127.0.0.1:" + std::to_string(listed_.port())});
    }
    // Serves html as "/page.html" and starts the servers.
    void ServePage(const std::string& html) {
        Serve("/page.html", html);
        StartServers();
    }
    void TearDown() override {
        page_.reset();
        QApplication::processEvents();
        listed_.Stop();
        unlisted_.Stop();
        Base::TearDown();
    }

    // Loads the page of a server (file pages allowed below pagesDir); its main frame, also kept in frame_.
    QWebFrame* Load(vort::test::LocalHttpServer& server, const std::string& pagesDir = "") {
        frame_ = LoadPage(page_, QUrl(QString::fromStdString(server.Url("/page.html"))), pagesDir);
        return frame_;
    }
    // Shows html as one of the suite's own pages: a file in the page folder that the bridge is given.
    QWebFrame* LoadSuitePage(const std::string& html) {
        const std::filesystem::path folder = this->root() / "pages";
        std::filesystem::create_directories(folder);
        vort::test::WriteFileBytes(folder / "page.html", html);
        frame_ = LoadPage(page_, QUrl::fromLocalFile(QString::fromStdString((folder / "page.html").string())),
                          folder.string());
        return frame_;
    }
    QString Eval(const std::string& script) {
        return frame_->evaluateJavaScript(QString::fromStdString(script)).toString();
    }

    // Who calls a control's destructive step in a consent case: a page of the listed origin whose
    // question is answered No or Yes, or one of the suite's own pages (never asked).
    enum class Caller { ListedNo, ListedYes, SuitePage };
    struct ConsentRun {
        QString result;                    // the script's value
        std::vector<vort::ui::DialogRequest> questions;  // the consent questions shown
    };
    // Loads the caller's page (the listed server's "/page.html" or the suite page `suiteHtml`) and
    // runs script on it; consent questions are answered as the caller says, every other dialog OK.
    ConsentRun RunAs(Caller caller, const std::string& script,
                     const std::string& suiteHtml = "<html><body><script>var ready = true;</script></body></html>") {
        if (caller == Caller::SuitePage)
            LoadSuitePage(suiteHtml);
        else
            Load(listed_);
        vort::ui::ScriptedUiScope ui;
        for (int i = 0; i < 16; ++i)
            ui.Answer([caller](const vort::ui::DialogRequest& r) {
                if (r.Field("action").empty()) return vort::ui::DialogAnswer::Button(1 /* IDOK */);
                return vort::ui::DialogAnswer::Button(caller == Caller::ListedYes ? 6 /* IDYES */ : 7 /* IDNO */);
            });
        ConsentRun run;
        run.result = Eval(script);
        for (const vort::ui::DialogRequest& r : ui.Shown())
            if (!r.Field("action").empty()) run.questions.push_back(r);
        return run;
    }
    // The questions of a run: none for the suite's page, else `count`, each a Yes/No box with No
    // the default that names the listed origin and the object, its action holding `action`.
    void ExpectQuestions(const ConsentRun& run, Caller caller, size_t count, const std::string& object,
                         const std::string& action) const {
        ASSERT_EQ(run.questions.size(), caller == Caller::SuitePage ? 0u : count);
        for (const vort::ui::DialogRequest& q : run.questions) {
            EXPECT_EQ(q.Field("origin"), ListedOrigin());
            EXPECT_NE(q.text.find(ListedOrigin()), std::string::npos) << q.text;
            EXPECT_NE(q.text.find(object), std::string::npos) << q.text;
            EXPECT_NE(q.Field("action").find(action), std::string::npos) << q.Field("action");
            EXPECT_EQ(q.flags & 0xF0F, 0x104u /* MB_YESNO | MB_DEFBUTTON2 */) << "No by default";
        }
    }
    static const char* CallerName(Caller caller) {
        return caller == Caller::ListedNo ? "listed page, No" : caller == Caller::ListedYes ? "listed page, Yes" : "suite page";
    }
    std::string ListedOrigin() const { return "http://127.0.0.1:" + std::to_string(listed_.port()); }

    vort::test::LocalHttpServer listed_, unlisted_;
    std::unique_ptr<QWebPage> page_;
    QWebFrame* frame_ = nullptr;
};

}  // namespace vort::comtest
