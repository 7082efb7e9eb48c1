// taxkeytool: installs the tax system's file certificate from a PFX the user chooses.
#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>

#include "certtools/common/ToolBox.h"
#include "certtools/taxkeytool/TaxKeyToolDlg.h"

CERTTOOLS_LSAN_SUPPRESSIONS

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    taxkeytool::TaxKeyToolDlg dialog;
    // Test hook: VORT_TEST_CERTTOOLS_CLICK=1 presses the install button once the dialog is up.
    const char* click = std::getenv("VORT_TEST_CERTTOOLS_CLICK");
    if (click != nullptr && std::string(click) == "1")
        QTimer::singleShot(0, &dialog, [&dialog] { dialog.InstallButton()->click(); });
    QTimer::singleShot(0, &dialog, [] { certtools::TestReport(QStringLiteral("shown")); });
    certtools::GrabWhenShown(&dialog);
    dialog.exec();
    certtools::TestReport(QStringLiteral("ended"));
    return 0;
}
