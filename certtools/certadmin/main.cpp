// certadmin: the authority's certificates of the user's "MY" store, one copy at a time.
#include <QApplication>
#include <QComboBox>

#include <windows.h>

#include "certtools/certadmin/CertAdminWindow.h"
#include "certtools/common/ToolBox.h"
#include "vort/ui/SingleInstance.h"

// Runs the certificate window as a single instance; a second start shows a message and exits with
// 0.
CERTTOOLS_LSAN_SUPPRESSIONS

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    vort::ui::SingleInstance instance("certadmin");
    if (!instance.IsFirst()) {
        certtools::ShowBox(nullptr, "程序已经启动", certadmin::kTitle, MB_OK);
        return 0;
    }
    certadmin::CertAdminWindow window;
    instance.OnActivate([&window] {
        window.showNormal();
        window.raise();
        window.activateWindow();
    });
    window.show();
    // Called after show(), so that the message box Load opens for an empty list has a visible
    // owner window. Its result is not needed: the window stays open with an empty list.
    window.Info()->Load();
    certtools::TestReport(QStringLiteral("shown\t%1").arg(window.Info()->Owners()->count()));
    certtools::GrabWhenShown(&window);
    window.exec();
    return 0;
}
