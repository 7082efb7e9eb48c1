// starter: the suite's entry program; starts the client, or finishes a downloaded update first.
#include <windows.h>

#include <QApplication>

#include "update/common/UpdaterVort.h"
#include "update/starter/StarterDlg.h"
#include "vort/ProgramFolder.h"

// Qt's platform plug-ins keep their screens for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libqoffscreen.so\nleak:libQt5Gui.so\nleak:libQt5Core.so\nleak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
    // The installation is the working folder, as the shortcut starts the launcher.
    vort::EnterProgramFolder();
    vort::update::UpdaterMessage();  // registered before the application runs
    QApplication app(argc, argv);
    CStarterDlg dialog;
    dialog.show();
    dialog.Start();
    return app.exec();
}
