// keyclient: the main client. No command-line options, no guard against a second copy. Its pages,
// pictures, logs and update folders are files of its working folder, which is its installation
// folder wherever it was started from.
#include <QApplication>

#include "keyclient/GatewayLogon.h"
#include "keyclient/ScreenHook.h"
#include "keyclient/UsageReport.h"
#include "keyclient/VORTPLF.h"
#include "vort/ProgramFolder.h"

// Qt's platform plug-ins, QtWebKit and fontconfig keep their screens and caches for the life of
// the process, which the leak checker reports at exit; they are theirs, not the client's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libqoffscreen.so\nleak:libqxcb.so\nleak:libQt5XcbQpa.so\nleak:libQt5Gui.so\nleak:libQt5Core.so\n"
           "leak:libQt5WebKit.so\nleak:libfontconfig.so\nleak:libdbus-1.so\n";
}

int main(int argc, char* argv[]) {
    vort::EnterProgramFolder();
    QApplication app(argc, argv);
    int code = 0;
    {
        keyclient::ClientParts parts;
        parts.startUsageReport = keyclient::StartUsageReport;
        parts.tokenClient = std::make_shared<keyclient::GatewayLogon>();
        VORTPLF window(parts);
        keyclient::ShowMainWindow(window);
        keyclient::StartScreenHook(window);
        code = app.exec();
    }
    return code;
}
