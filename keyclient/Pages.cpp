/*
 * Builds the page widgets around web views and decides where a clicked link goes. The home and
 * info widgets give their view the same settings through SetUpWebView and pass its delegated links
 * to OpenLink, which hands web addresses to the UI service. The home widget loads its page while
 * it is constructed; the info widget stays empty until a file or URL is given. The tool widget
 * only lays out a picture and an application view.
 */
#include "keyclient/Pages.h"

#include <QDir>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include "keyclient/AppCenter.h"
#include "vort/MachineRoot.h"
#include "vort/com/PageSettings.h"
#include "vort/ui/UiService.h"

namespace keyclient {

// The result depends on the current folder at the time of the call, so that folder must be the
// working folder whenever a page is loaded.
QUrl PageFileUrl(const QString& windowsPath) {
    // Components are matched against the working folder without regard to case, as on Windows.
    const QString path = QString::fromStdString(vort::MapPath(windowsPath.toStdString()));
    return QUrl::fromLocalFile(QDir::current().absoluteFilePath(path));
}

void SetUpWebView(QWebView* view) {
    vort::com::ApplyPageSettings(view->page());
    view->page()->mainFrame()->setScrollBarPolicy(Qt::Vertical, Qt::ScrollBarAlwaysOff);
    view->page()->mainFrame()->setScrollBarPolicy(Qt::Horizontal, Qt::ScrollBarAlwaysOff);
    view->setContextMenuPolicy(Qt::NoContextMenu);
    // Without delegation the view would follow outside links itself and linkClicked would not be
    // emitted, so OpenLink would never see them.
    view->page()->setLinkDelegationPolicy(QWebPage::DelegateExternalLinks);
}

void OpenLink(const QUrl& url) {
    // A page is outside input: only web addresses go to the user's browser, never a program or
    // a file that another scheme would open.
    const QString scheme = url.scheme().toLower();
    // The scheme was lowered first, so "HTTPS" passes. A link without a scheme is dropped silently
    // like other refused ones.
    if (scheme != "http" && scheme != "https") return;
    vort::ui::DialogRequest request;
    request.kind = vort::ui::kOpenDocument;
    request.text = url.toString(QUrl::FullyEncoded).toStdString();
    vort::ui::UiService::Instance().Show(request);
}

}  // namespace keyclient

HomeWidget::HomeWidget(QWidget* parent) : QWidget(parent) {
    setObjectName("HomeWidgetClass");
    setWindowTitle("Form");
    resize(920, 410);
    webView_ = new QWebView(this);
    webView_->setObjectName("webView");
    webView_->setGeometry(0, 0, 920, 410);
    keyclient::SetUpWebView(webView_);
    webView_->setUrl(QUrl("about:blank"));
    // Connected before the page is loaded, so that the page's scripts find the object from the
    // start.
    connect(webView_->page()->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this,
            &HomeWidget::creatJsObject);
    connect(webView_, &QWebView::linkClicked, this, &HomeWidget::onUrlClicked);
    webView_->load(keyclient::PageFileUrl("Res\\ClientInfoWeb\\propaganda.html"));
}

// WebKit clears the script window for each new page, which drops added objects; the signal
// therefore leads here every time to add it again.
void HomeWidget::creatJsObject() { webView_->page()->mainFrame()->addToJavaScriptWindowObject("homeObject", this); }

void HomeWidget::onUrlClicked(const QUrl& url) { keyclient::OpenLink(url); }

InfoWidget::InfoWidget(QWidget* parent) : QWidget(parent) {
    setObjectName("InfoWidgetClass");
    setWindowTitle("Info");
    resize(920, 410);
    setMinimumSize(798, 350);
    setMaximumSize(920, 520);
    webView_ = new QWebView(this);
    webView_->setObjectName("webView");
    webView_->setGeometry(0, 0, 920, 410);
    keyclient::SetUpWebView(webView_);
    connect(webView_, &QWebView::linkClicked, this, &InfoWidget::onUrlClicked);
}

void InfoWidget::loadFile(const QString& windowsPath) { webView_->load(keyclient::PageFileUrl(windowsPath)); }

void InfoWidget::loadUrl(const QString& url) { webView_->load(QUrl(url)); }

void InfoWidget::onUrlClicked(const QUrl& url) { keyclient::OpenLink(url); }

ToolWidget::ToolWidget(int kind, QWidget* parent) : QWidget(parent), kind_(kind) {
    setObjectName("ToolWidgetClass");
    setWindowTitle("ToolWidget");
    resize(920, 420);
    setMinimumSize(798, 350);
    setMaximumSize(920, 520);
    header_ = new QLabel(this);
    header_->setGeometry(0, 0, 920, 70);
    header_->setPixmap(QPixmap("./Res/images/bg_tools.png"));
    appView_ = new VORTWebView(this, kind);
    // Starts at 70, where the header picture ends.
    appView_->setGeometry(0, 70, 920, 340);
}
