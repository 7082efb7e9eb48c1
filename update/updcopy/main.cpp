// updcopy, installed as update.exe: puts the files of a copy list in place and reports the end of
// the run by broadcast.
#include <windows.h>

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "update/common/FileLogger.h"
#include "update/common/UpdaterVort.h"
#include "update/updcopy/CopyThread.h"
#include "update/updcopy/UpdcopyDlg.h"
#include "vort/ProgramFolder.h"

// Qt's platform plug-ins keep their screens for the life of the process, which the leak checker
// reports at exit; they are Qt's, not the copier's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libqoffscreen.so\nleak:libQt5Gui.so\nleak:libQt5Core.so\nleak:libfontconfig.so\n";
}

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
    char c = 1;
    ssize_t ignored = ::write(g_signalPipe[1], &c, 1);
    (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
    vort::update::UpdaterMessage();  // registered before the application runs
    // The environment's own arguments are parsed before Qt sees them.
    vort::updcopy::CopyOptions options = vort::updcopy::ParseCommandLine(argc, argv);
    // The installation is the working folder; the copy list of the command line names the caller's file.
    vort::EnterProgramFolder({&options.listPath});
    QApplication app(argc, argv);
    vort::update::FileLogger log(vort::update::FileLogger::Variant::Updcopy, "update.exe");
    CUpdcopyDlg dialog(options, log);

    // The end of the session (TERM, or an interrupt) closes the window as the user would.
    if (::pipe2(g_signalPipe, O_CLOEXEC) == 0) {
        std::signal(SIGTERM, OnSignal);
        std::signal(SIGINT, OnSignal);
    }
    QSocketNotifier closing(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&closing, &QSocketNotifier::activated, [&dialog] { dialog.CloseByUser(); });

    dialog.show();
    dialog.Start();
    return app.exec();
}
