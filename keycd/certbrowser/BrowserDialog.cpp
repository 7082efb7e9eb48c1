// certbrowser's window on Qt Widgets and QtWebKit. The WebBrowser control's "Silent" becomes a
// page that shows no script dialogs; its "RegisterAsBrowser" has no counterpart.
#include "keycd/certbrowser/BrowserDialog.h"

#include <windows.h>

#include <QApplication>
#include <QCheckBox>
#include <QDesktopWidget>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWebPage>
#include <QWebView>
#include <QWindow>

#include <cstdlib>

#include "vort/MachineRoot.h"
#include "vort/com/PageSettings.h"
#include "vort/ui/UiService.h"

namespace certbrowser {

namespace {

constexpr int kSmallestWidth = 640, kSmallestHeight = 360;
constexpr int kDroppedPathMax = 512;
constexpr int kFadeStep = 5, kFadeTickMs = 39;  // 2000 / (255 / 5)

QString Q(const CharBuffer& gbk) {
    // data() is read together with its length and only when the buffer holds something.
    return QString::fromStdString(vort::ui::FromAnsi(gbk.empty() ? std::string() : std::string(gbk.data(), gbk.length())));
}
QString Q(const char* gbk) { return QString::fromStdString(vort::ui::FromAnsi(gbk == nullptr ? "" : gbk)); }
std::string Ansi(const QString& text) { return vort::ui::ToAnsi(text.toStdString()); }

// A string of the program's table ("prompt\ntooltip"), empty when the program has none.
QString ResourceString(UINT id) {
    // LoadStringA cuts longer texts to 255 bytes and a terminator, and returns 0 for an unknown
    // id, which gives the empty string.
    char text[256] = {};
    return ::LoadStringA(nullptr, id, text, sizeof text) > 0 ? Q(text) : QString();
}

// "Silent": script errors and script dialogs are never shown.
class SilentPage : public QWebPage {
public:
    using QWebPage::QWebPage;

protected:
    void javaScriptAlert(QWebFrame*, const QString&) override {}
    // The script goes on as if the user had cancelled: confirm() yields false and prompt() yields
    // null.
    bool javaScriptConfirm(QWebFrame*, const QString&) override { return false; }
    bool javaScriptPrompt(QWebFrame*, const QString&, const QString&, QString*) override { return false; }
    void javaScriptConsoleMessage(const QString&, int, const QString&) override {}
};

// The dialog's client area below the menu: lays out the view and the check box when resized.
class ClientArea : public QWidget {
public:
    std::function<void()> onResize;

protected:
    void resizeEvent(QResizeEvent*) override {
        // The callback is assigned after construction, so a resize before that must find it empty
        // and do nothing.
        if (onResize) onResize();
    }
};

}  // namespace

// --- FadeWindow ---
FadeWindow::FadeWindow(const QPixmap& picture, const QRect& where) : picture_(picture) {
    // Clicks pass through to whatever lies below, and the attributes that follow keep the focus
    // where it was and delete the object on close. It must therefore be created with new and not
    // be deleted by its creator.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose);
    setGeometry(where);
    connect(&timer_, &QTimer::timeout, this, [this] {
        alpha_ -= kFadeStep;
        // Counting down from 255, the 50th tick leaves 5 and the 51st reaches 0 and closes the
        // window, about 2 seconds after the start. Stopping the timer first keeps another tick
        // from reaching a closed window.
        if (alpha_ < kFadeStep) {
            timer_.stop();
            close();
            return;
        }
        update();
    });
    timer_.start(kFadeTickMs);
}

void FadeWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Source mode overwrites the old pixels with transparency; painting a transparent colour in
    // the usual SourceOver mode would change nothing. The picture then needs SourceOver again to
    // be blended at the current opacity.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(alpha_ / 255.0);
    painter.drawPixmap(0, 0, picture_);
}

// --- AboutDialog ---
AboutDialog::AboutDialog(const QString& title, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("关于"));
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    auto* name = new QLabel(title, this);
    name->setObjectName(QStringLiteral("1001"));
    layout->addWidget(name);
    layout->addWidget(new QLabel(QStringLiteral("Vort 证书客户端套件"), this));
    layout->addWidget(new QLabel(QStringLiteral("版权所有 (C) Vort"), this));
    // Presses on a label fall through to the dialog, so mousePressEvent gets a click anywhere in
    // it. This has to come after the last label is added.
    for (QLabel* label : findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void AboutDialog::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QDialog::mousePressEvent(event);
    // The picture is taken while the dialog is still up, because accept() hides it and, with
    // WA_DeleteOnClose, has it deleted. The fading window has no parent and so outlives the
    // dialog.
    fade_ = new FadeWindow(grab(), frameGeometry());
    fade_->show();
    accept();
}

// --- BrowserDialog ---
BrowserDialog::BrowserDialog(BrowserConfig config, std::string programFolder)
    : config_(std::move(config)), programFolder_(std::move(programFolder)) {
    // Comes before the title, the About entry and the size, all of which use values the settings
    // file may replace.
    settingsFound_ = config_.ReadSettings(programFolder_.c_str());
    setWindowTitle(Q(config_.Title()));
    setWindowFlags(Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setAcceptDrops(true);
    // Without the resource the window keeps the default icon.
    if (HRSRC icon = ::FindResourceA(nullptr, MAKEINTRESOURCEA(131), "PNG")) {
        QPixmap pixmap;
        pixmap.loadFromData(static_cast<const uchar*>(::LockResource(::LoadResource(nullptr, icon))),
                            ::SizeofResource(nullptr, icon), "PNG");
        setWindowIcon(QIcon(pixmap));
    }

    // Menu 130.
    menuBar_ = new QMenuBar(this);
    // The id serves both as the command to run and as the number of the table string. "Go
    // back\nBack" would give the status tip "Go back" and the tooltip "Back"; value() returns an
    // empty text where a part is missing, so a program without the string still gets its menu.
    auto addCommand = [this](QMenu* menu, const QString& text, int id) {
        QAction* action = menu->addAction(text, this, [this, id] { RunCommand(id); });
        action->setData(id);
        QStringList prompt = ResourceString(static_cast<UINT>(id)).split('\n');
        action->setStatusTip(prompt.value(0));
        action->setToolTip(prompt.value(1));
    };
    QMenu* file = menuBar_->addMenu(QStringLiteral("文件[&F]"));
    addCommand(file, QStringLiteral("关闭窗口"), kCmdClose);
    QMenu* go = menuBar_->addMenu(QStringLiteral("导航[&G]"));
    addCommand(go, QStringLiteral("后退"), kCmdBack);
    addCommand(go, QStringLiteral("向前"), kCmdForward);
    addCommand(go, QStringLiteral("停止"), kCmdStop);
    addCommand(go, QStringLiteral("刷新"), kCmdRefresh);

    // The system menu: a separator and the About entry (command 16), opened with Alt+Space.
    systemMenu_ = new QMenu(this);
    systemMenu_->addSeparator();
    QAction* about = systemMenu_->addAction(QStringLiteral("关于 ") + Q(config_.appName), this,
                                            [this] { SystemCommand(kSysAbout); });
    about->setData(static_cast<int>(kSysAbout));
    auto* shortcut = new QShortcut(QKeySequence(QStringLiteral("Alt+Space")), this);
    connect(shortcut, &QShortcut::activated, this, [this] { systemMenu_->popup(mapToGlobal(QPoint(0, 0))); });

    auto* client = new ClientArea;
    client_ = client;
    // Layout() uses view_ and check_, which are created further down, so client_ must not receive
    // a resize event before both exist.
    client->onResize = [this] { Layout(); };
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setMenuBar(menuBar_);
    layout->addWidget(client_);

    view_ = new QWebView(client_);
    // The page has to be replaced before the settings are applied, or they would go to the view's
    // default page. The view is its parent and deletes it.
    view_->setPage(new SilentPage(view_));
    // The key image's pages are outside input: they read no other file of the user.
    vort::com::ApplyPageSettings(view_->page());
    view_->setAcceptDrops(false);  // files dropped on the page come to the window
    check_ = new QCheckBox(client_);
    const QString dontShow = QStringLiteral("选上此开关后，下次将不再显示本对话框。");
    check_->setText(dontShow);
    check_->setToolTip(dontShow);
    // clicked is sent for the user's clicks but not for setChecked(), so restoring the box from
    // the registry below neither writes nor deletes the flag.
    connect(check_, &QCheckBox::clicked, this, [this](bool ticked) { OnCheck(ticked); });

    // Size: width x (height + 31), kept on the desktop, at 0,0 and then centred.
    requested_ = QSize(config_.WindowWidth(), config_.WindowHeight());
    // resize() respects this minimum, so it overrides FitToDesktop: on a desktop 640 wide the
    // fitted 638 becomes 640 again.
    setMinimumSize(kSmallestWidth, kSmallestHeight);
    // The fixed rectangle stands in when Qt reports no screen, which would otherwise be a null
    // pointer.
    QRect desk = QApplication::primaryScreen() != nullptr ? QApplication::primaryScreen()->geometry() : QRect(0, 0, 1024, 768);
    int w = 0, h = 0;
    FitToDesktop(requested_.width(), requested_.height(), desk.width(), desk.height(), w, h);
    resize(w, h);
    move(desk.topLeft());
    // Centres by width() and height(), the size after the minimum was applied, so it must follow
    // resize().
    move(desk.center() - QPoint(width() / 2, height() / 2));

    CharBuffer flag = ReadRegFlag();
    // An absent flag or another text leaves the box unticked, as it was created.
    if (flag == "1") check_->setChecked(true);
    if (flag == "0") check_->setChecked(false);

    // Connected before the first navigation so that the end of the first load cannot be missed.
    TestHooks();
    if (config_.page.empty()) {
        Navigate(QUrl(QStringLiteral("about:blank")));
    } else {
        ShowAddress(config_.page.data());
    }
}

BrowserDialog::~BrowserDialog() = default;

void BrowserDialog::Layout() {
    int cw = client_->width(), ch = client_->height();
    // The box occupies a strip at the bottom and the view ends 30 pixels above the lower edge.
    // With a client height of 600 the view covers 0 to 569 and the box starts at 572, so they do
    // not overlap.
    check_->setGeometry(8, ch - 28, 300, 25);
    view_->setGeometry(1, 0, cw - 2, ch - 30);
}

void BrowserDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    update();
}

// Menu actions arrive here with the id they were created with; an unknown id is ignored.
void BrowserDialog::RunCommand(int id) {
    switch (id) {
    case kCmdClose: close(); break;
    case kCmdBack: view_->back(); break;
    case kCmdForward: view_->forward(); break;
    case kCmdStop: view_->stop(); break;
    case kCmdRefresh: view_->reload(); break;
    case kCmdDontShow: OnCheck(check_->isChecked()); break;
    default: break;
    }
}

void BrowserDialog::SystemCommand(int id) {
    // Windows keeps the low four bits of a system command for itself, so 16 to 31 all stand for
    // command 16.
    if (id < 16 || id > 31) return;
    // At most one About dialog exists. It deletes itself on closing, and the destroyed signal
    // clears the pointer so that the next command creates a new one; while it is open, the same
    // one is used again.
    if (about_ == nullptr) {
        about_ = new AboutDialog(windowTitle(), this);
        connect(about_, &QObject::destroyed, this, [this] { about_ = nullptr; });
    }
    // open() returns at once, unlike exec(), so the page keeps running behind the dialog.
    about_->open();
}

// A click takes effect in the registry immediately, not when the window closes.
void BrowserDialog::OnCheck(bool ticked) {
    if (ticked) {
        // Written unless the flag already says "1": a "0" left by someone else is replaced too.
        if (ReadRegFlag() != "1") WriteRegFlag(config_.appVersion.data());
    } else {
        DeleteRegFlag();
    }
}

// Takes text in the system code page; it is resolved in that form and converted to Unicode only
// afterwards.
void BrowserDialog::ShowAddress(const char* address) {
    Address target = ResolveAddress(address, programFolder_.c_str());
    QString text = Q(target.text);
    if (target.kind != Address::kUrl) {
        // Drive paths map into the machine root; names in the program folder are plain paths.
        Navigate(QUrl::fromLocalFile(QString::fromStdString(vort::MapPath(text.toStdString()))));
    } else if (text.contains(QStringLiteral("://"))) {
        Navigate(QUrl(text, QUrl::TolerantMode));
    } else {
        Navigate(QUrl::fromUserInput(text));  // "www." without a scheme
    }
}

void BrowserDialog::Navigate(const QUrl& url) {
    // Keeps the address that was asked for, which the test report prints; links followed in the
    // page and redirects do not change it.
    navigated_ = url;
    view_->load(url);
}

void BrowserDialog::DropFiles(const QList<QUrl>& urls) {
    // Only the first dropped item counts; if it is not a local file, the whole drop is ignored,
    // even when files follow it.
    if (urls.isEmpty() || !urls.first().isLocalFile()) return;
    QString path = urls.first().toLocalFile().left(kDroppedPathMax);
    ShowAddress(Ansi(QStringLiteral("file://") + path).c_str());
}

void BrowserDialog::dragEnterEvent(QDragEnterEvent* event) {
    // Drags without URLs, such as selected text, are not accepted and so never arrive as a drop.
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void BrowserDialog::dropEvent(QDropEvent* event) {
    DropFiles(event->mimeData()->urls());
    event->acceptProposedAction();
}

void BrowserDialog::BringForward() {
    // raise() does not restore a minimized window, so that comes first.
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
    // The About dialog follows the main window so that it ends up on top and keeps the focus.
    if (about_ != nullptr) {
        about_->raise();
        about_->activateWindow();
    }
    TestReport(QStringLiteral("raised"));
}

// Test hooks: VORT_TEST_CERTBROWSER_REPORT names a file that gets a line when the first page has
// loaded ("shown", title, size, requested size, address, box) and when a later copy asks;
// VORT_TEST_CERTBROWSER_GRAB names a PNG file that gets the screen's picture of the window.
void BrowserDialog::TestReport(const QString& line) const {
    const char* path = std::getenv("VORT_TEST_CERTBROWSER_REPORT");
    if (path == nullptr || *path == 0) return;
    QFile file(QString::fromLocal8Bit(path));
    // Opened anew for each line in append mode, so earlier lines stay; a file that cannot be
    // opened is passed over silently.
    if (file.open(QIODevice::Append)) file.write((line + '\n').toUtf8());
}

void BrowserDialog::TestHooks() {
    const char* report = std::getenv("VORT_TEST_CERTBROWSER_REPORT");
    // Without a report file nothing is connected, so the grab variable alone has no effect.
    if (report == nullptr || *report == 0) return;
    // Shared by the load signal and the timer below; reported_ lets whichever comes first write
    // the line and turns later page loads into no-ops.
    auto once = [this] {
        if (reported_) return;
        reported_ = true;
        TestReport(QStringLiteral("shown\t%1\t%2x%3\t%4x%5\t%6\t%7")
                       .arg(windowTitle())
                       .arg(width())
                       .arg(height())
                       .arg(requested_.width())
                       .arg(requested_.height())
                       .arg(navigated_.toString())
                       .arg(check_->isChecked() ? 1 : 0));
        const char* grab = std::getenv("VORT_TEST_CERTBROWSER_GRAB");
        if (grab == nullptr || *grab == 0) return;
        // Copied because the lambda runs after this function has returned.
        std::string file = grab;
        // The delay gives the window time to be painted before the screen is read. The "grabbed"
        // line is written after the picture is saved, so a reader that waits for it finds the file
        // complete.
        QTimer::singleShot(500, this, [this, file] {
            QScreen* screen = windowHandle() != nullptr ? windowHandle()->screen() : QApplication::primaryScreen();
            QPixmap picture = screen->grabWindow(winId());
            bool saved = !picture.isNull() && picture.save(QString::fromStdString(file), "PNG");
            TestReport(QStringLiteral("grabbed\t%1").arg(saved ? 1 : 0));
        });
    };
    // The success value is dropped: a page that failed to load is reported as shown too.
    connect(view_, &QWebView::loadFinished, this, [once](bool) { once(); });
    QTimer::singleShot(10000, this, once);  // a page that never finishes loading
}

}  // namespace certbrowser
