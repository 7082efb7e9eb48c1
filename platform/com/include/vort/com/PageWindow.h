// The page host's window (the program vortpage): one QWebView with the page bridge attached, the
// page's title as the window title and a status line that tells of refused creations. It offers no
// browser features beyond that: no address bar, no history, no other windows.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QUrl>

class QWebView;

namespace vort::com {

class PageBridge;

class PageWindow : public QMainWindow {
    Q_OBJECT
public:
    // pageFolders: the folders of the suite's own file pages (see PageBridge).
    explicit PageWindow(const QStringList& pageFolders, QWidget* parent = nullptr);
    ~PageWindow() override;

    void Open(const QUrl& url);
    QWebView* view() const { return view_; }
    PageBridge* bridge() const { return bridge_; }
    // What the status line shows.
    QString StatusText() const;

private:
    void ShowStatus(const QString& text);

    QWebView* view_;
    PageBridge* bridge_;
    QUrl url_;
};

}  // namespace vort::com
