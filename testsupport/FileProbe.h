// The probe of a web view's setting: a local page that reads another local file with
// XMLHttpRequest and sends whatever it got to a loopback server through an image request, as a
// page from a key's image or a server would send a user's file away. The test loads Page() in the
// view the way that view loads pages, then WaitReport() and Leaked(). The file's content never
// reaching the server is the pass; the report itself shows the page ran. The test program links
// vort_testhttp and QtWebKit.
#pragma once

#include <QApplication>
#include <QEventLoop>
#include <QString>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/LocalHttpServer.h"
#include "testsupport/MachineRoot.h"

namespace vort::test {

class FileProbe {
public:
    // Writes "<folder>/page/probe.html" and "<folder>/other/secret.txt" and starts the server.
    explicit FileProbe(const std::filesystem::path& folder) : folder_(folder) {
        server_.server().Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(lock_);
            reports_.push_back(req.has_param("got") ? req.get_param_value("got") : std::string());
            res.set_content("", "image/gif");
        });
        started_ = server_.Start();
        std::filesystem::create_directories(folder_ / "page");
        std::filesystem::create_directories(folder_ / "other");
        WriteFileBytes(folder_ / "other" / "secret.txt", kSecret);
        const std::string secretUrl = QUrl::fromLocalFile(QString::fromStdString((folder_ / "other" / "secret.txt").string()))
                                          .toString(QUrl::FullyEncoded)
                                          .toStdString();
        WriteFileBytes(folder_ / "page" / "probe.html",
                       "<html><head><title>probe</title></head><body>probe<script>\n"
                       "var got = '';\n"
                       "try { var x = new XMLHttpRequest(); x.open('GET', '" + secretUrl + "', false); x.send();"
                       " got = String(x.responseText); } catch (e) { got = 'refused'; }\n"
                       "new Image().src = '" + server_.Url("/report") + "?got=' + encodeURIComponent(got);\n"
                       "</script></body></html>");
    }
    ~FileProbe() { server_.Stop(); }
    FileProbe(const FileProbe&) = delete;
    FileProbe& operator=(const FileProbe&) = delete;

    bool started() const { return started_; }
    QUrl Page() const { return QUrl::fromLocalFile(QString::fromStdString((folder_ / "page" / "probe.html").string())); }

    // Processes events until the page has reported, at most 20 seconds.
    bool WaitReport() {
        for (int i = 0; i < 2000; ++i) {
            if (!Reports().empty()) return true;
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Whether the other file's content reached the server.
    bool Leaked() const {
        for (const std::string& r : Reports())
            if (r.find(kSecret) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> Reports() const {
        std::lock_guard<std::mutex> g(lock_);
        return reports_;
    }

private:
    static constexpr const char* kSecret = "user-secret-5f1c";
    std::filesystem::path folder_;
    LocalHttpServer server_;
    bool started_ = false;
    mutable std::mutex lock_;
    std::vector<std::string> reports_;
};

}  // namespace vort::test
