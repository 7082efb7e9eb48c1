/*
 * Takes the client through one fixed picture run when an environment variable names a folder, and
 * does nothing when it is unset or empty. The run is a chain of timer callbacks owned by the
 * window: home page loaded, picture, environment page, check, item texts, picture, quit. Each
 * callback starts the next, so the event loop stays free in between for the pages to load and
 * paint.
 */
#include "keyclient/ScreenHook.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QTimer>
#include <QWebElement>
#include <QWebFrame>
#include <QWebView>

#include <cstdlib>
#include <functional>
#include <memory>

#include "keyclient/EnvIns.h"
#include "keyclient/Pages.h"
#include "keyclient/VORTPLF.h"

namespace keyclient {

namespace {

// Opens in append mode for each line, so a second run into the same folder adds to the earlier
// report.
void Report(const QString& folder, const QString& line) {
    QFile file(folder + "/report.txt");
    if (file.open(QIODevice::Append)) file.write((line + '\n').toUtf8());
}

// A failed grab or save is reported as 0 and does not stop the run.
void Grab(VORTPLF& window, const QString& folder, const QString& name) {
    const QPixmap picture = window.grab();
    const bool saved = !picture.isNull() && picture.save(folder + "/" + name + ".png", "PNG");
    Report(folder, QStringLiteral("grabbed\t%1\t%2").arg(name).arg(saved ? 1 : 0));
}

// Calls step once test() holds (polled every 200 ms, at most limitMs), then or at the limit.
void When(QObject* owner, std::function<bool()> test, std::function<void()> step, int limitMs) {
    auto timer = new QTimer(owner);
    auto waited = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, owner, [timer, waited, test, step, limitMs] {
        *waited += 200;
        // With a limit of 30000 the 150th tick brings the count to 30000 and the step runs even if
        // the test still fails. The first test comes after 200 ms, not at once.
        if (!test() && *waited < limitMs) return;
        timer->stop();
        // This runs inside the timer's own signal, so deletion has to wait for the event loop.
        timer->deleteLater();
        step();
    });
    timer->start(200);
}

}  // namespace

void StartScreenHook(VORTPLF& window) {
    const char* grab = std::getenv("VORT_TEST_KEYCLIENT_GRAB");
    if (grab == nullptr || *grab == 0) return;
    const QString folder = QString::fromLocal8Bit(grab);
    QDir().mkpath(folder);
    // Shared with the callbacks because they run after this function has returned.
    auto homeLoaded = std::make_shared<bool>(false);
    QObject::connect(window.homePage()->webView(), &QWebView::loadFinished, &window,
                     [homeLoaded](bool) { *homeLoaded = true; });
    VORTPLF* w = &window;
    When(w, [homeLoaded] { return *homeLoaded; },
         [w, folder] {
             QTimer::singleShot(800, w, [w, folder] {
                 Grab(*w, folder, QStringLiteral("home"));
                 w->on_toolbtn_clicked(QStringLiteral("envchk"));
                 // Looks the document up at each call, as a page load replaces it.
                 auto page = [w] { return w->envPage()->webView()->page()->mainFrame()->documentElement(); };
                 When(w, [page] { return !page().findFirst(QStringLiteral("#des5")).isNull(); },
                      [w, folder, page] {
                          w->envPage()->onCheck();
                          QTimer::singleShot(1500, w, [w, folder, page] {
                              for (int item = 1; item <= 5; ++item)
                                  Report(folder, QStringLiteral("item\t%1\t%2")
                                                     .arg(item)
                                                     .arg(page().findFirst(QStringLiteral("#des%1").arg(item)).toPlainText()));
                              Grab(*w, folder, QStringLiteral("envins"));
                              QApplication::quit();
                          });
                      },
                      30000);
             });
         },
         30000);
}

}  // namespace keyclient
