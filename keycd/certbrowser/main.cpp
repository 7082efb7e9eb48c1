// certbrowser: shows the authority's help page from the key's CD-ROM image. "-checkReg" (the
// autorun start) ends at once while the user has asked not to see the page again; "-unReg"
// forgets that choice; any other argument is an address or a file to show.
#include <QApplication>

#include <string>
#include <vector>

#include "keycd/certbrowser/BrowserConfig.h"
#include "keycd/certbrowser/BrowserDialog.h"
#include "vort/ui/SingleInstance.h"

// Qt's platform plug-ins, QtWebKit and fontconfig keep their screens and caches for the life of
// the process, which the leak checker reports at exit; they are theirs, not the program's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libqoffscreen.so\nleak:libqxcb.so\nleak:libQt5XcbQpa.so\nleak:libQt5Gui.so\nleak:libQt5Core.so\n"
           "leak:libQt5WebKit.so\nleak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
    // The arguments as the process got them, before Qt takes its own options out.
    std::vector<std::string> args(argv, argv + argc);
    QApplication app(argc, argv);

    // One copy per user: a later start brings the first window forward, whatever its title.
    vort::ui::SingleInstance instance("certbrowser");
    if (!instance.IsFirst()) {
        instance.ActivateFirst();
        return 0;
    }

    std::vector<const char*> argvCopy;
    for (const std::string& a : args) argvCopy.push_back(a.c_str());
    certbrowser::CommandLine commandLine;
    commandLine.Split(static_cast<int>(argvCopy.size()), argvCopy.data());
    certbrowser::BrowserConfig config;
    config.ReadCommandLine(commandLine);
    if (config.startMode == certbrowser::kStartCheckReg && certbrowser::ReadRegFlag() == "1") return 0;
    if (config.startMode == certbrowser::kStartUnReg) {
        certbrowser::DeleteRegFlag();
        return 0;
    }

    CharBuffer folder = certbrowser::FileTool().ProgramFolder(true);
    certbrowser::BrowserDialog dialog(config, folder.empty() ? std::string() : std::string(folder.data()));
    instance.OnActivate([&dialog] { dialog.BringForward(); });
    dialog.show();
    return app.exec();
}
