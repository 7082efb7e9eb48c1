// annualcheck: the online annual inspection tool. No command-line options; it runs with its
// installation folder as the current folder (its pages and settings are files there), which it
// enters itself when started from elsewhere.
#include <objbase.h>

#include <QApplication>

#include "annualcheck/HomeDlg.h"
#include "vort/ProgramFolder.h"

// Qt's platform plug-ins, QtWebKit and fontconfig keep their screens and caches for the life of
// the process, which the leak checker reports at exit; they are theirs, not the tool's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libqoffscreen.so\nleak:libqxcb.so\nleak:libQt5XcbQpa.so\nleak:libQt5Gui.so\nleak:libQt5Core.so\n"
           "leak:libQt5WebKit.so\nleak:libfontconfig.so\nleak:libdbus-1.so\n";
}

int main(int argc, char* argv[]) {
    vort::EnterProgramFolder();
    QApplication app(argc, argv);
    CoInitialize(nullptr);
    int code = 0;
    {
        HomeDlg dialog;
        dialog.show();
        code = app.exec();
    }
    CoUninitialize();
    return code;
}
