// certfetch's dialog and view.
#include "certtools/certfetch/CertfetchDlg.h"

#include <QAction>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNetworkRequest>
#include <QVBoxLayout>
#include <QWebFrame>

#include "certtools/common/ToolBox.h"
#include "vort/com/PageBridge.h"
#include "vort/com/PageSettings.h"

namespace certfetch {

// Shows a web page that fills a dialog and keeps certain keys and clicks from it. One predicate
// decides what is dropped, and the view's event handler, the dialog's event filter and the
// dialog's key handler all ask it. Navigations to "app:" addresses are cancelled by the page and
// recorded as commands instead. The dialog's constructor connects these parts and loads the start
// address last.
bool Swallowed(const QEvent* e) {
    switch (e->type()) {
        case QEvent::KeyPress:
        // Qt sends ShortcutOverride ahead of the key press, so both are tested for the same keys.
        case QEvent::ShortcutOverride: {
            const int key = static_cast<const QKeyEvent*>(e)->key();
            return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_F5 || key == Qt::Key_Menu;
        }
        case QEvent::KeyRelease:
            return static_cast<const QKeyEvent*>(e)->key() == Qt::Key_Menu;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
            return static_cast<const QMouseEvent*>(e)->button() == Qt::RightButton;
        case QEvent::MouseButtonDblClick:
            return static_cast<const QMouseEvent*>(e)->button() == Qt::RightButton ||
                   static_cast<const QMouseEvent*>(e)->button() == Qt::LeftButton;
        case QEvent::ContextMenu:
            return true;
        default:
            return false;
    }
}

HtmlPage::HtmlPage(QObject* parent) : QWebPage(parent) {}

void HtmlPage::OnAppCmd(const QString& command) {
    commands_ << command;
    certtools::TestReport(QStringLiteral("app\t") + command);
}

// Returning false cancels the navigation, so the current page stays. The prefix has four
// characters: "app:print" hands "print" to OnAppCmd.
bool HtmlPage::acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request, NavigationType type) {
    const QString address = request.url().toString();
    if (address.startsWith(QLatin1String("app:"), Qt::CaseInsensitive)) {
        OnAppCmd(address.mid(4));
        return false;
    }
    return QWebPage::acceptNavigationRequest(frame, request, type);
}

HtmlView::HtmlView(QWidget* parent) : QWebView(parent) {
    page_ = new HtmlPage(this);
    setPage(page_);
    vort::com::ApplyPageSettings(page_);
    bridge_ = new vort::com::PageBridge(page_, {});
    setContextMenuPolicy(Qt::NoContextMenu);
    // Disabling the action covers reloads triggered through it; F5 is dropped separately by
    // Swallowed.
    page_->action(QWebPage::Reload)->setEnabled(false);
}

bool HtmlView::event(QEvent* e) {
    // Returning true marks the event as handled, so QWebView and the page never get it.
    if (Swallowed(e)) return true;
    return QWebView::event(e);
}

CertfetchDlg::CertfetchDlg(const std::string& start) {
    setWindowTitle(QStringLiteral("卫生制证系统管理平台"));
    setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new HtmlView(this);
    view_->setObjectName(QStringLiteral("1002"));
    layout->addWidget(view_);
    // The filter sees the view's events before HtmlView::event does.
    view_->installEventFilter(this);
    certtools::AddSystemMenu(this, QStringLiteral("关于 certfetch(&A)..."), [this] { SystemCommand(16); });
    // With an empty start address nothing is loaded and the view stays blank.
    if (!start.empty()) {
        const QUrl url(QString::fromStdString(start));
        // The origin has to be allowed before the load begins, so that the bridge already accepts
        // it when the page's scripts run.
        view_->Bridge()->AllowViewOrigin(url);
        view_->load(url);
    }
}

void CertfetchDlg::SystemCommand(int id) {
    if (id < 16 || id > 31) return;
    certtools::AboutBox about(QStringLiteral("关于 certfetch"), QStringLiteral("certfetch，1.0 版"),
                              QStringLiteral("卫生制证系统管理平台"), this);
    about.exec();
}

bool CertfetchDlg::eventFilter(QObject* watched, QEvent* e) {
    if (Swallowed(e)) return true;
    return QDialog::eventFilter(watched, e);
}

// Handles keys that reach the dialog itself, where Enter would press a default button. Esc is not
// among the swallowed keys and still closes the dialog through QDialog.
void CertfetchDlg::keyPressEvent(QKeyEvent* event) {
    if (Swallowed(event)) return;
    QDialog::keyPressEvent(event);
}

}  // namespace certfetch
