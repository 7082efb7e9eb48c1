// The tool's one dialog: 798 x 510, not resizable, a web view of the local pages larger than
// itself (its top-left part shows), page changes on the script object's status codes and on USB
// arrival and removal, and a strip of 680 x 40 at the top left that drags the window.
#pragma once

#include <QDialog>
#include <QStringList>
#include <QUrl>
#include <QWebView>

#include <memory>

#include <windows.h>

class HomeObj;
class HomeDlg;

namespace vort::ui {
class DeviceNotifier;
}

class HomeWebView : public QWebView {
    Q_OBJECT
public:
    explicit HomeWebView(HomeDlg* dialog);
    HomeObj* homeObj() const { return obj_; }
    // Whether the main frame's document is one of the tool's own pages: a file of the
    // installation's page folders, as it was asked for.
    bool OwnPageShown() const;

private slots:
    void addJavaScriptObject();
    void onUrlClicked(QUrl url);

private:
    HomeObj* obj_;
    HomeDlg* dialog_;
    QStringList pageFolders_;
};

class HomeDlg : public QDialog {
    Q_OBJECT
public:
    explicit HomeDlg(QWidget* parent = nullptr);
    ~HomeDlg() override;

    HomeWebView* view() const { return view_; }
    // The page's file name relative to the installation folder ("annualcheck\p1.html").
    void LoadPage(const QString& windowsPath);
    // Whether a point of the dialog lies in the strip that drags it.
    static bool InCaptionStrip(const QPoint& p) { return p.x() >= 0 && p.y() >= 0 && p.x() < 680 && p.y() < 40; }
    // A device-change event as Windows delivers it (DBT_* in wParam).
    void onDeviceChange(WPARAM event);

signals:
    void send_msg(int nCode);

public slots:
    void recv_msg(int nCode);
    void close();

private slots:
    void DisplayMsg(long a);
    void DisplayErr(QString code, QString msg);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void ReportForTests(const QString& line) const;

    HomeWebView* view_ = nullptr;
    QString scratch_;
    std::unique_ptr<vort::ui::DeviceNotifier> devices_;
};
