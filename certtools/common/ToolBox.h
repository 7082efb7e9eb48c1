// What the four certificate tools share: message boxes through the dialog service (UTF-8 texts),
// the About box of the system menu, a window that swallows the keys a tool keeps from closing or
// reloading it, and the test hooks of their windows (a report file and a screen picture).
#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <string>

#include <windows.h>

class QWidget;

// Qt's platform plug-ins, QtWebKit and fontconfig keep their screens and caches for the life of
// the process, which the leak checker reports at exit; they are theirs, not the program's.
#define CERTTOOLS_LSAN_SUPPRESSIONS                                                                        \
    extern "C" const char* __lsan_default_suppressions() {                                                  \
        return "leak:libqoffscreen.so\nleak:libqxcb.so\nleak:libQt5XcbQpa.so\nleak:libQt5Gui.so\n"        \
               "leak:libQt5Core.so\nleak:libQt5WebKit.so\nleak:libfontconfig.so\nleak:libQt5Widgets.so\n"; \
    }

namespace certtools {

// A message box (MB_* flags) with UTF-8 texts; the button that ended it (IDCANCEL when cancelled).
// The owner is recorded as the box's parent only; the dialog service shows it.
int ShowBox(QWidget* owner, const std::string& text, const std::string& caption, unsigned flags);

// The About box (dialog 100): caption, the program's line, a second line and "确定".
class AboutBox : public QDialog {
public:
    AboutBox(const QString& caption, const QString& line, const QString& second, QWidget* parent);
};

// Adds the system menu's About item on Alt+Space (the item's text, command 16): a menu with it
// opens there; choosing it calls about().
void AddSystemMenu(QDialog* window, const QString& aboutItem, std::function<void()> about);

// Test hooks, driven by the environment: VORT_TEST_CERTTOOLS_REPORT names a file that gets one
// line per event; VORT_TEST_CERTTOOLS_GRAB names a PNG file that gets the screen's picture of a
// window (QScreen::grabWindow) once it is shown, followed by the line "grabbed\t1" (0 on failure).
void TestReport(const QString& line);
void GrabWhenShown(QWidget* window, int delayMs = 500);

}  // namespace certtools
