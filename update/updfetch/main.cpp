// updfetch: gathers an installation's newer files in a temporary folder and reports by broadcast.
#include <windows.h>

#include <QApplication>
#include <QMetaObject>

#include <cstdlib>
#include <thread>

#include "update/common/UpdaterVort.h"
#include "update/updfetch/Down2Dialog.h"
#include "update/updfetch/DownloadMgr.h"
#include "vort/ProgramFolder.h"

using namespace vort::updfetch;

// Qt's platform plug-ins keep their screens for the life of the process, which the leak checker
// reports at exit; they are Qt's, not the downloader's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libqoffscreen.so\nleak:libQt5Gui.so\nleak:libQt5Core.so\nleak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
    vort::update::UpdaterMessage();  // registered before the application runs
    // The environment's own arguments are parsed before Qt sees them.
    ParseCommandLine(argc, argv, Settings());
    // The installation is the working folder; list paths of the command line name the caller's files.
    DownloadMgr& s = Settings();
    vort::EnterProgramFolder({&s.listSource, &s.localListPath, &s.copyListPath});
    QApplication app(argc, argv);
    CDown2Dialog dialog;
    dialog.show();
    std::thread worker([&dialog] {
        RunWorker(Settings(), [&dialog](int wParam, const std::string& text) {
            QMetaObject::invokeMethod(
                &dialog, [&dialog, wParam, text] { dialog.OnDownloadInfo(wParam, text); }, Qt::QueuedConnection);
        });
    });
    int rc = app.exec();
    worker.join();
    return rc;
}
