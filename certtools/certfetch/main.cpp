// certfetch: the tax bureau's seal service in a trusted browser window.
#include <QApplication>
#include <QWebView>

#include <cstdlib>
#include <string>

#include <windows.h>
#include <objbase.h>

#include "certtools/certfetch/CertfetchDlg.h"
#include "certtools/certfetch/ZoneTrust.h"
#include "certtools/common/ToolBox.h"

// Settles the host before any window exists: the address is built and the host put into the
// trusted zone first, and only then does the dialog get the address. A refused host leaves the
// address empty, and the dialog opens all the same. The first finished load is reported and
// pictured, and the process ends once the dialog's loop returns.
CERTTOOLS_LSAN_SUPPRESSIONS

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    CoInitialize(nullptr);
    // Test hook: VORT_TEST_CERTFETCH_PORT serves the start page from a loopback port of the test.
    int port = 13501;
    if (const char* p = std::getenv("VORT_TEST_CERTFETCH_PORT"); p != nullptr && *p != 0) port = std::atoi(p);
    const std::string host = certfetch::SealServiceHost();
    std::string start;
    if (certfetch::ValidHost(host)) {
        start = certfetch::StartAddress(host, port);
        certfetch::TrustHost(start);
    } else {
        OutputDebugStringA("certfetch: the setting SealServiceHost is no host name; nothing is shown\n");
    }
    int code = 0;
    {
        // The inner block destroys the dialog and its view before CoUninitialize runs below.
        certfetch::CertfetchDlg dialog(start);
        QObject::connect(dialog.View(), &QWebView::loadFinished, &dialog, [&dialog](bool ok) {
            // One view can finish loading several times, for instance after a link is followed;
            // only the first load is reported.
            static bool once = false;
            if (once) return;
            once = true;
            certtools::TestReport(QStringLiteral("loaded\t%1\t%2").arg(ok ? 1 : 0).arg(dialog.View()->url().toString()));
            certtools::GrabWhenShown(&dialog);
        });
        certtools::TestReport(QStringLiteral("shown\t") + QString::fromStdString(start));
        dialog.showMaximized();
        dialog.exec();
    }
    CoUninitialize();
    return code;
}
