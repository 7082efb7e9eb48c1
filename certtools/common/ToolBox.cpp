// Shared parts of the certificate tools (see ToolBox.h).
#include "certtools/common/ToolBox.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdlib>

#include "vort/ui/UiService.h"

namespace certtools {

// Connects the tools to the dialog service, to Qt's menus and to the test harness. A box becomes a
// request that the service answers with a button, while the system menu is a popup opened by a
// shortcut. The test hooks do nothing unless their environment variables are set, and the picture
// hook ends by writing its result through the report hook.
int ShowBox(QWidget* owner, const std::string& text, const std::string& caption, unsigned flags) {
    vort::ui::DialogRequest request;
    request.kind = vort::ui::kMessageBox;
    request.text = text;
    request.caption = caption;
    request.flags = flags;
    if (owner != nullptr) request.fields["owner"] = owner->windowTitle().toStdString();
    const vort::ui::DialogAnswer answer = vort::ui::UiService::Instance().Show(request);
    // An answer of 0 or below names no button and comes back as IDCANCEL.
    return answer.button > 0 ? answer.button : IDCANCEL;
}

AboutBox::AboutBox(const QString& caption, const QString& line, const QString& second, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(caption);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(line, this));
    layout->addWidget(new QLabel(second, this));
    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ok, 0, Qt::AlignRight);
}

void AddSystemMenu(QDialog* window, const QString& aboutItem, std::function<void()> about) {
    auto* shortcut = new QShortcut(QKeySequence(QStringLiteral("Alt+Space")), window);
    // The window is the handler's context, so the connection and the copy of about end with it.
    QObject::connect(shortcut, &QShortcut::activated, window, [window, aboutItem, about] {
        QMenu menu(window);
        menu.addSeparator();
        QAction* item = menu.addAction(aboutItem);
        // exec blocks until the menu closes and gives null when nothing was chosen, so dismissing
        // the menu calls nothing.
        if (menu.exec(window->mapToGlobal(QPoint(0, 0))) == item) about();
    });
}

void TestReport(const QString& line) {
    const char* path = std::getenv("VORT_TEST_CERTTOOLS_REPORT");
    if (path == nullptr || *path == 0) return;
    QFile file(QString::fromLocal8Bit(path));
    // The file is opened and closed for each line, so a waiting process can read the line while
    // the program still runs.
    if (file.open(QIODevice::Append)) file.write((line + '\n').toUtf8());
}

void GrabWhenShown(QWidget* window, int delayMs) {
    const char* grab = std::getenv("VORT_TEST_CERTTOOLS_GRAB");
    if (grab == nullptr || *grab == 0) return;
    const QString file = QString::fromLocal8Bit(grab);
    // The timer is tied to the window and does not fire once the window is gone.
    QTimer::singleShot(delayMs, window, [window, file] {
        // Without a native window handle the primary screen is used; with no screen at all the
        // picture stays null and 0 is reported.
        QScreen* screen = window->windowHandle() != nullptr ? window->windowHandle()->screen()
                                                            : QApplication::primaryScreen();
        const QPixmap picture = screen != nullptr ? screen->grabWindow(window->winId()) : QPixmap();
        const bool saved = !picture.isNull() && picture.save(file, "PNG");
        TestReport(QStringLiteral("grabbed\t%1").arg(saved ? 1 : 0));
    });
}

}  // namespace certtools
