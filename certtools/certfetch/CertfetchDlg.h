// certfetch's main dialog (102, "卫生制证系统管理平台"): a maximised window whose client area is the
// browser view (1002) showing the seal service. The view has the page bridge, which allows the
// start address's origin for this view alone; "app:" links are cancelled and handed to the
// application-command handler; no context menu, reload or Enter reaches the page.
#pragma once

#include <QDialog>
#include <QStringList>
#include <QUrl>
#include <QWebPage>
#include <QWebView>

#include <string>

namespace vort::com {
class PageBridge;
}

namespace certfetch {

// The view's page: catches "app:" addresses (any case) before each navigation.
class HtmlPage : public QWebPage {
public:
    explicit HtmlPage(QObject* parent);
    // What follows "app:"; does nothing further in this program (kept for Commands and
    // reported to the test hook).
    void OnAppCmd(const QString& command);
    const QStringList& Commands() const { return commands_; }

protected:
    bool acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request, NavigationType type) override;

private:
    QStringList commands_;
};

// The browser view (CHtmlCtrl): swallows the context-menu key and right clicks.
class HtmlView : public QWebView {
public:
    explicit HtmlView(QWidget* parent);
    HtmlPage* Page() const { return page_; }
    vort::com::PageBridge* Bridge() const { return bridge_; }

protected:
    bool event(QEvent* e) override;
    void contextMenuEvent(QContextMenuEvent*) override {}

private:
    HtmlPage* page_;
    vort::com::PageBridge* bridge_;
};

class CertfetchDlg : public QDialog {
public:
    // start: the seal service's start address; an empty one (a refused host) shows nothing.
    explicit CertfetchDlg(const std::string& start);
    HtmlView* View() const { return view_; }
    void SystemCommand(int id);

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    HtmlView* view_;
};

// Swallowed input: Enter and F5 pressed, the context-menu key, right button presses, releases
// and double clicks, and left double clicks.
bool Swallowed(const QEvent* e);

}  // namespace certfetch
