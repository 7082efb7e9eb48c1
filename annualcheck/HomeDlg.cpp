// The dialog and its web view. Device changes come from the platform's device notifier on the GUI
// thread. Test hooks: VORT_TEST_ANNUALCHECK_REPORT names a file that gets a line per page loaded
// ("load<TAB><page>") and the window's facts once shown; VORT_TEST_ANNUALCHECK_GRAB names a PNG
// file that gets the window as the screen shows it once the first page has loaded;
// VORT_TEST_ANNUALCHECK_SCRIPT is a script run in the first page loaded, as a user's click would.
#include "annualcheck/HomeDlg.h"

#include <dbt.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>
#include <QWindow>

#include <cstdlib>

#include "annualcheck/AnnualShell.h"
#include "annualcheck/HomeObj.h"
#include "vort/com/PageSettings.h"
#include "vort/ui/DeviceNotifier.h"
#include "vort/ui/UiService.h"

namespace {

// Shows the tool's local pages in a web view inside a fixed-size dialog and switches them on
// events. The view owns the script object and hands it to each document that passes the own-page
// test; the page's script then calls the object, which answers by emitting codes. The dialog turns
// a code into a page name and loads it, and device arrival and removal load pages too. The code
// connections are direct, so a page change is requested while the script object's method is still
// running.
constexpr int kViewWidth = 1024, kViewHeight = 768;

// Codes without a page of their own give an empty string, and DisplayMsg then leaves the current
// page up: 9 gives signId9.html, while 21, sent after a message box, gives nothing.
QString PageFor(long code) {
    if (code == 0) return "annualcheck\\p1-2.html";
    if ((code >= 1 && code <= 13) || code == 20) return QString("annualcheck\\signId%1.html").arg(code);
    if (code == 30) return "annualcheck\\signIdDriverError.html";
    return QString();
}

}  // namespace

HomeWebView::HomeWebView(HomeDlg* dialog) : QWebView(dialog), dialog_(dialog) {
    obj_ = new HomeObj(this);
    for (const char* folder : {"annualcheck", "res"}) {
        const QString canonical = QFileInfo(QDir::current().absoluteFilePath(folder)).canonicalFilePath();
        // A missing folder has an empty canonical path and must stay out: the prefix test adds a
        // slash, and a bare "/" would match every absolute Unix path.
        if (!canonical.isEmpty()) pageFolders_ << canonical;
    }
    vort::com::ApplyPageSettings(page());
    QWebSettings* s = settings();
    s->setAttribute(QWebSettings::JavascriptEnabled, true);
    s->setDefaultTextEncoding("utf-8");
    // Each new document starts with a cleared window object, so obj_web_view has to be added again
    // on every load, not once here.
    connect(page()->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this, &HomeWebView::addJavaScriptObject);
    setContextMenuPolicy(Qt::NoContextMenu);
    // Only links to non-local documents arrive as linkClicked; the page follows local ones itself.
    page()->setLinkDelegationPolicy(QWebPage::DelegateExternalLinks);
    connect(this, &QWebView::linkClicked, this, &HomeWebView::onUrlClicked);
}

bool HomeWebView::OwnPageShown() const {
    // Judged before any script of the document runs: the base URL is still the document's own.
    QWebFrame* frame = page()->mainFrame();
    const QUrl url = frame->baseUrl();
    // The document must be the very file that was requested; query and fragment are dropped from
    // both sides, so p1.html?a=1#b still equals p1.html.
    if (!url.isLocalFile() || frame->requestedUrl().adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery) !=
                                  url.adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery))
        return false;
    // Symbolic links are resolved on both sides, and the slash after the folder keeps a sibling
    // such as annualcheck2 from matching annualcheck.
    const QString path = QFileInfo(url.toLocalFile()).canonicalFilePath();
    for (const QString& folder : pageFolders_)
        if (!path.isEmpty() && path.startsWith(folder + "/")) return true;
    return false;
}

void HomeWebView::addJavaScriptObject() {
    // The object resets the key's containers: a document from anywhere else never gets it.
    if (!OwnPageShown()) {
        qDebug().noquote() << "obj_web_view withheld from" << page()->mainFrame()->baseUrl().toString();
        return;
    }
    qDebug() << "addJavaScirptObject";
    page()->mainFrame()->addToJavaScriptWindowObject("obj_web_view", obj_);
}

void HomeWebView::onUrlClicked(QUrl url) {
    if (url.isLocalFile()) {
        load(url);
        return;
    }
    if (url.scheme() != "http" && url.scheme() != "https") return;
    vort::ui::DialogRequest open;
    open.kind = vort::ui::kOpenDocument;
    open.text = url.toString().toStdString();
    vort::ui::UiService::Instance().Show(open);
}

HomeDlg::HomeDlg(QWidget* parent) : QDialog(parent) {
    if (objectName().isEmpty()) setObjectName("Home");
    resize(798, 510);
    setMinimumSize(798, 510);
    setMaximumSize(798, 510);
    setWindowTitle(QString::fromUtf8("VORT在线年检-V0.100.2"));
    connect(this, &QDialog::finished, this, &HomeDlg::close);

    KeyDriverEntry scratch{};
    // Only the return value counts here: 1 starts on p1-2.html, 164 on p1.html, and the record is
    // not read.
    const QString start = annualcheck::FindKeyDriver(&scratch) == 1 ? "annualcheck\\p1-2.html" : "annualcheck\\p1.html";
    view_ = new HomeWebView(this);
    qDebug().noquote() << QDir::currentPath();
    LoadPage(start);
    devices_ = std::make_unique<vort::ui::DeviceNotifier>([this](WPARAM w) { onDeviceChange(w); });
    connect(view_->homeObj(), &HomeObj::TestSignal, this, &HomeDlg::DisplayMsg, Qt::DirectConnection);
    connect(view_->homeObj(), &HomeObj::ErrorInfo, this, &HomeDlg::DisplayErr, Qt::DirectConnection);
    // The script object already asked once in its constructor, before these connections existed,
    // so a code 13 from there reached nobody; asking again lets the upgrade page load over the
    // start page.
    view_->homeObj()->CheckAnnualVersion();

    if (const char* grab = std::getenv("VORT_TEST_ANNUALCHECK_GRAB"); grab != nullptr && *grab != 0) {
        const QString file = QString::fromLocal8Bit(grab);
        // loadFinished comes for every page; the flag is shared by all copies of the lambda and
        // outlives the constructor, so only the first load counts.
        auto once = std::make_shared<bool>(false);
        connect(view_, &QWebView::loadFinished, this, [this, file, once] {
            if (*once) return;
            *once = true;
            QTimer::singleShot(800, this, [this, file] {
                QScreen* screen = windowHandle() != nullptr ? windowHandle()->screen() : nullptr;
                const QPixmap picture = screen != nullptr ? screen->grabWindow(winId()) : QPixmap();
                const bool saved = !picture.isNull() && picture.save(file, "PNG");
                ReportForTests(QString("grabbed\t%1").arg(saved ? 1 : 0));
            });
        });
    }
    if (const char* script = std::getenv("VORT_TEST_ANNUALCHECK_SCRIPT"); script != nullptr && *script != 0) {
        const QString text = QString::fromUtf8(script);
        auto once = std::make_shared<bool>(false);
        connect(view_, &QWebView::loadFinished, this, [this, text, once] {
            if (*once) return;
            *once = true;
            view_->page()->mainFrame()->evaluateJavaScript(text);
        });
    }
    ReportForTests(QString("dialog\t%1\t%2x%3").arg(windowTitle()).arg(width()).arg(height()));
}

// The notifier's callback uses this dialog and its view, so it ends before either is torn down.
HomeDlg::~HomeDlg() { devices_.reset(); }

void HomeDlg::ReportForTests(const QString& line) const {
    const char* report = std::getenv("VORT_TEST_ANNUALCHECK_REPORT");
    if (report == nullptr || *report == 0) return;
    QFile f(QString::fromLocal8Bit(report));
    if (f.open(QIODevice::Append)) f.write((line + "\n").toUtf8());
}

void HomeDlg::LoadPage(const QString& windowsPath) {
    QString relative = windowsPath;
    relative.replace('\\', '/');
    view_->load(QUrl::fromLocalFile(QDir::current().absoluteFilePath(relative)));
    view_->setGeometry(0, 0, kViewWidth, kViewHeight);
    ReportForTests("load\t" + windowsPath);
}

void HomeDlg::DisplayMsg(long a) {
    scratch_.clear();
    qDebug().noquote() << QDir::currentPath();
    const QString page = PageFor(a);
    if (!page.isEmpty()) LoadPage(page);
}

void HomeDlg::DisplayErr(QString, QString) {
    scratch_.clear();
    qDebug().noquote() << QDir::currentPath();
    LoadPage("annualcheck\\signId21.html");
    view_->page()->mainFrame()->evaluateJavaScript("SetErrorCode(0,1)");
}

void HomeDlg::recv_msg(int nCode) {
    qDebug() << "home dlg recv_CheckFished";
    emit send_msg(nCode);
}

void HomeDlg::close() {}

void HomeDlg::onDeviceChange(WPARAM event) {
    // These pages come from res, not annualcheck, so the view has to accept both folders as its
    // own or the script object would be withheld here.
    if (event == DBT_DEVNODES_CHANGED || event == DBT_DEVICEARRIVAL) LoadPage("res\\p1-2.html");
    else if (event == DBT_DEVICEREMOVECOMPLETE) LoadPage("res\\p1.html");
    else return;
    update();
}

void HomeDlg::mousePressEvent(QMouseEvent* event) {
    // The strip at the top left is the window's caption.
    if (event->button() == Qt::LeftButton && InCaptionStrip(event->pos()) && windowHandle() != nullptr) {
        windowHandle()->startSystemMove();
        return;
    }
    QDialog::mousePressEvent(event);
}
