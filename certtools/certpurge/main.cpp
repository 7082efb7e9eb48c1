// certpurge: installs the authority's root into the machine's "Root" store, clears the user's
// ended roots of the authority, tells the outcome in one box and ends. No window of its own.
#include <QApplication>

#include "certtools/certpurge/RootInstall.h"
#include "certtools/common/ToolBox.h"

CERTTOOLS_LSAN_SUPPRESSIONS

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    return certpurge::Run();
}
