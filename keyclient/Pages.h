// The main window's page widgets and what their web views share. Pages are local files under
// the working folder, named as Windows names them ("Res\ClientInfoWeb\FAQ.html").
#pragma once

#include <QLabel>
#include <QUrl>
#include <QWidget>

class QWebView;
class VORTWebView;

namespace keyclient {

// file:/// URL of a file named relative to the working folder.
QUrl PageFileUrl(const QString& windowsPath);

// Both scroll bars off, no context menu, links to local files followed in the view itself and
// other links delegated to the view's linkClicked signal.
void SetUpWebView(QWebView* view);

// Opens a delegated link with the user's default handler (the UI service's open request); only
// http and https links are handed on.
void OpenLink(const QUrl& url);

}  // namespace keyclient

// First content page: "Res\ClientInfoWeb\propaganda.html" with the script object "homeObject".
class HomeWidget : public QWidget {
    Q_OBJECT
public:
    explicit HomeWidget(QWidget* parent = nullptr);
    QWebView* webView() const { return webView_; }

public slots:
    void creatJsObject();
    void onUrlClicked(const QUrl& url);

private:
    QWebView* webView_;
};

// Product, FAQ and download pages: a local file or a URL, no script object.
class InfoWidget : public QWidget {
    Q_OBJECT
public:
    explicit InfoWidget(QWidget* parent = nullptr);
    void loadFile(const QString& windowsPath);
    void loadUrl(const QString& url);
    QWebView* webView() const { return webView_; }

public slots:
    void onUrlClicked(const QUrl& url);

private:
    QWebView* webView_;
};

// Tool centre (kind 1) and the logged-on user's applications (kind 2): a header picture over the
// application-centre view of that kind.
class ToolWidget : public QWidget {
public:
    ToolWidget(int kind, QWidget* parent = nullptr);
    int kind() const { return kind_; }
    // The application-centre view of this kind.
    VORTWebView* appView() const { return appView_; }

private:
    int kind_;
    QLabel* header_;
    VORTWebView* appView_;
};
