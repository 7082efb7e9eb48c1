// The page host's window: the view, its bridge, the title and the status line.
#include "vort/com/PageWindow.h"

#include <QStatusBar>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include "vort/com/PageBridge.h"
#include "vort/com/PageSettings.h"

namespace vort::com {

PageWindow::PageWindow(const QStringList& pageFolders, QWidget* parent)
    : QMainWindow(parent), view_(new QWebView(this)), bridge_(new PageBridge(view_->page(), pageFolders)) {
    ApplyPageSettings(view_->page());
    setCentralWidget(view_);
    resize(1024, 720);
    connect(view_, &QWebView::titleChanged, this, [this](const QString& title) {
        setWindowTitle(title.isEmpty() ? url_.toString() : title);
    });
    connect(view_, &QWebView::loadFinished, this, [this](bool ok) {
        if (!ok) ShowStatus(tr("无法打开页面：%1").arg(url_.toString()));
        else if (view_->title().isEmpty()) setWindowTitle(url_.toString());
    });
    connect(bridge_, &PageBridge::refused, this, [this](const QString& classText, const QString& document, const QString& why) {
        ShowStatus(tr("已拒绝页面 %2 创建控件 %1：%3").arg(classText, document, why));
    });
}

PageWindow::~PageWindow() {
    // The view ends a load that is still running as it goes, after this window's part is gone.
    view_->disconnect(this);
    bridge_->disconnect(this);
}

void PageWindow::Open(const QUrl& url) {
    url_ = url;
    setWindowTitle(url.toString());
    statusBar()->clearMessage();
    view_->load(url);
}

QString PageWindow::StatusText() const { return statusBar()->currentMessage(); }

void PageWindow::ShowStatus(const QString& text) { statusBar()->showMessage(text); }

}  // namespace vort::com
