// The page bridge: scriptable controls for pages shown in the suite's QtWebKit views. Every
// frame of a page (the main frame and each child frame, now and later) gets its own bridge
// object and a script shim, injected whenever the frame's window object is cleared. The shim
// defines ActiveXObject(progId) and turns each <object classid="clsid:..."> into a scriptable
// object: a function per method and a property per property (QtWebKit has no Proxy), built from
// the method list that the bridge returns; attachEvent(name, fn) advises an event sink. An
// element is turned as soon as the parser has added it, so the inline script after it finds its
// methods, and in a page without any script of its own too.
//
// Who may create a control: a frame whose document, as it was loaded, is one of the suite's pages
// (a file inside one of the installation's page folders), comes from the origin its view allows
// (AllowViewOrigin) or from an origin listed in
// HKLM\SOFTWARE\Vort\WebControls "AllowedOrigins" (REG_MULTI_SZ of exact scheme://host[:port],
// default ports left out; empty by default: https origins, and http only for the loopback hosts
// 127.0.0.1, ::1 and localhost; another http entry is ignored and named in the debug output),
// and only a class that is safe for scripting (it implements CATID_SafeForScripting, or
// SetInterfaceSafetyOptions(IID_IDispatch, 1, 1) succeeds). Anything else throws "Automation
// server can't create object" without loading the library for a refused origin; the refusal goes
// to OutputDebugStringA and to the refused signal.
//
// The document is recorded when the frame's window object is cleared for it, before any script of
// the page runs: its URL (file pages) and its security origin (web pages). Creations are judged on
// that record, so a script that moves the frame's URL with history.pushState claims nothing, and a
// child frame (whose QWebFrame::url() QtWebKit leaves empty) is judged by its own document. A
// frame keeps one bridge object for its life; a new document drops the objects of the one before.
//
// The thread that shows the page must have called CoInitialize.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

class QWebPage;
class QWebFrame;

namespace vort::com {

namespace host {
class FrameBridge;
}

class PageBridge : public QObject {
    Q_OBJECT
public:
    // pageFolders: the installation's folders of the suite's own pages.
    PageBridge(QWebPage* page, const QStringList& pageFolders, QObject* parent = nullptr);
    ~PageBridge() override;

    // "scheme://host[:port]" of an http or https URL, the port left out when it is the
    // scheme's default; empty for any other URL.
    static QString WebOrigin(const QUrl& url);
    // Whether a document loaded from this URL (for a web page: from this origin) may create controls.
    bool OriginAllowed(const QUrl& frameUrl, QString* why = nullptr) const;
    // Allows the origin of an http or https address for this view's documents alone, beside the
    // machine's list: a program names the one service its own window shows (from its own
    // settings, never from a page). Plain http of any host is taken, as such a service may speak
    // nothing else. No other view, and no other origin shown in this one, gains anything. False,
    // and nothing allowed, for an address that has no web origin.
    bool AllowViewOrigin(const QUrl& address);

signals:
    // A creation was refused: the class as the page named it, the document's address and why.
    void refused(const QString& classText, const QString& document, const QString& why);

private:
    friend class host::FrameBridge;
    void Watch(QWebFrame* frame);
    void Inject(QWebFrame* frame);
    bool FileAllowed(const QUrl& file, QString* why) const;
    bool OriginListed(const QString& origin, QString* why) const;

    QStringList folders_;
    QStringList viewOrigins_;
};

}  // namespace vort::com
