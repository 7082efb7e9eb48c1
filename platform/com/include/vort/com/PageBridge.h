// The page bridge: scriptable controls for pages shown in the suite's QtWebKit views. Every
// frame of a page (the main frame and each child frame, now and later) gets its own bridge
// object and a script shim, injected whenever the frame's window object is cleared. The shim
// defines ActiveXObject(progId) and turns each <object classid="clsid:..."> into a scriptable
// object: a function per method and a property per property (QtWebKit has no Proxy), built from
// the method list that the bridge returns; attachEvent(name, fn) advises an event sink.
//
// Who may create a control: a frame whose own URL (never a script's claim) is one of the suite's
// pages (a file inside one of the installation's page folders) or whose origin is listed in
// HKLM\SOFTWARE\Vort\WebControls "AllowedOrigins" (REG_MULTI_SZ of exact scheme://host[:port],
// default ports left out; empty by default), and only a class that is safe for scripting (it
// implements CATID_SafeForScripting, or SetInterfaceSafetyOptions(IID_IDispatch, 1, 1) succeeds).
// Anything else throws "Automation server can't create object" without loading the library for
// a refused origin, and the refusal goes to OutputDebugStringA.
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

class PageBridge : public QObject {
    Q_OBJECT
public:
    // pageFolders: the installation's folders of the suite's own pages.
    PageBridge(QWebPage* page, const QStringList& pageFolders, QObject* parent = nullptr);
    ~PageBridge() override;

    // "scheme://host[:port]" of an http or https URL, the port left out when it is the
    // scheme's default; empty for any other URL.
    static QString WebOrigin(const QUrl& url);
    // Whether a frame at this URL may create controls.
    bool OriginAllowed(const QUrl& frameUrl, QString* why = nullptr) const;

private:
    void Watch(QWebFrame* frame);
    void Inject(QWebFrame* frame);

    QStringList folders_;
};

}  // namespace vort::com
