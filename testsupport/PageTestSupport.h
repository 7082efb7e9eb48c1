// What the page tests of the controls share: two loopback servers with one page, the first one's
// origin on the machine's allow-list and the second left off it, a page loaded from either with the
// bridge installed, script evaluated on it, and the leak checker's list of the libraries that keep
// caches for the life of the process. The test program links vort_testhttp.
#pragma once

#include <QApplication>
#include <QString>
#include <QUrl>
#include <QWebFrame>
#include <QWebPage>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testsupport/BridgeTestSupport.h"
#include "testsupport/LocalHttpServer.h"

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
    QString Eval(const std::string& script) {
        return frame_->evaluateJavaScript(QString::fromStdString(script)).toString();
    }

    vort::test::LocalHttpServer listed_, unlisted_;
    std::unique_ptr<QWebPage> page_;
    QWebFrame* frame_ = nullptr;
};

}  // namespace vort::comtest
