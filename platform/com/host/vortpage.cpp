// vortpage: opens one page of the authority (or one of the suite's own file pages) in a window
// whose page may script the suite's controls, as the browser does on the system's home platform.
//
//   vortpage <url>                     shows the page until the window is closed
//   vortpage --screenshot <png> <url>  waits until the page has loaded and its scripts have run,
//                                      saves the window as a PNG and ends (headless runs, tests)
//
// Which pages may create controls is the machine's setting (see PageBridge.h); file pages are
// the suite's own when they lie in the folder "pages" beside this program. The exit status is 0,
// or 1 when the page could not be loaded (or, with --screenshot, saved), 2 for a wrong call.
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWebView>
#include <QWindow>

#include <cstdio>

#include <objbase.h>

#include "vort/com/PageBridge.h"
#include "vort/com/PageWindow.h"

namespace {

// After the load, the page's own timers and a first paint get this long before the picture.
constexpr int kSettleMs = 700;
constexpr int kLoadLimitMs = 60000;

int Usage() {
    std::fprintf(stderr, "usage: vortpage [--screenshot <png>] <url>\n");
    return 2;
}

// The window as the screen shows it: from the display server where there is one, else painted.
QPixmap Picture(QWidget& window) {
    if (QGuiApplication::platformName() == QLatin1String("xcb") && window.windowHandle() != nullptr &&
        window.windowHandle()->screen() != nullptr) {
        QPixmap shot = window.windowHandle()->screen()->grabWindow(window.winId());
        if (!shot.isNull()) return shot;
    }
    return window.grab();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString screenshot;
    if (args.size() == 3 && args[0] == QLatin1String("--screenshot")) {
        screenshot = args[1];
        args = args.mid(2);
    }
    if (args.size() != 1 || args[0].startsWith(QLatin1String("--"))) return Usage();
    const QUrl url = QUrl::fromUserInput(args[0], QDir::currentPath(), QUrl::AssumeLocalFile);
    if (!url.isValid()) return Usage();

    CoInitialize(nullptr);
    int status = 0;
    {
        vort::com::PageWindow window({QCoreApplication::applicationDirPath() + "/pages"});
        QObject::connect(window.bridge(), &vort::com::PageBridge::refused,
                         [](const QString& classText, const QString& document, const QString& why) {
                             std::fprintf(stderr, "vortpage: refused to create %s for %s: %s\n", qPrintable(classText),
                                          qPrintable(document), qPrintable(why));
                         });
        if (!screenshot.isEmpty()) {
            QObject::connect(window.view(), &QWebView::loadFinished, &app, [&](bool ok) {
                if (!ok) {
                    std::fprintf(stderr, "vortpage: %s could not be loaded\n", qPrintable(url.toString()));
                    status = 1;
                    app.quit();
                    return;
                }
                QTimer::singleShot(kSettleMs, &app, [&] {
                    if (!Picture(window).save(screenshot, "PNG")) {
                        std::fprintf(stderr, "vortpage: cannot write %s\n", qPrintable(screenshot));
                        status = 1;
                    }
                    app.quit();
                });
            });
            QTimer::singleShot(kLoadLimitMs, &app, [&] {
                std::fprintf(stderr, "vortpage: %s did not finish loading\n", qPrintable(url.toString()));
                status = 1;
                app.quit();
            });
        }
        window.show();
        window.Open(url);
        int loop = app.exec();
        if (status == 0) status = loop;
    }
    CoUninitialize();
    return status;
}
