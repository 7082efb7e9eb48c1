// The bridge object of one frame, which the script shim calls, and the record of the document the
// frame holds. Objects are kept by handle numbers; results that are objects get handles of their
// own.
#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QWebFrame>

#include <map>
#include <vector>

#include "vort/com/Com.h"

namespace vort::com {

class PageBridge;

namespace host {

class EventSink;

class FrameBridge : public QObject {
    Q_OBJECT
public:
    FrameBridge(QWebFrame* frame, PageBridge* owner);
    ~FrameBridge() override;

    // Whether the frame still shows the document recorded last (its window object was cleared
    // again for the same document).
    bool HoldsDocument() const;
    // The frame shows a new document, none of whose scripts has run yet: the objects of the one
    // before are dropped and the new one is recorded and marked.
    void NewDocument();

    // {ok, handle, methods: [{name, id, kind, params}]} or {ok: false, code, message}.
    Q_INVOKABLE QVariantMap create(const QString& classText);
    // Arguments in declared order; {ok, value} or {ok: false, code, message}.
    Q_INVOKABLE QVariantMap invoke(int handle, int dispid, int flags, const QVariantList& args);
    // Advises the object's event sink once; {ok, name} with the event's own spelling.
    Q_INVOKABLE QVariantMap advise(int handle, const QString& eventName);

    void Fire(int handle, DISPID id, DISPPARAMS* params);

signals:
    void fired(int handle, const QString& name, const QVariantList& args);

private:
    struct Method {
        QString name;
        DISPID id;
        int kind;
        std::vector<VARTYPE> types;  // the in-parameters
    };
    struct Entry {
        IDispatch* object = nullptr;
        std::vector<Method> methods;
        IID events{};
        std::map<DISPID, QString> eventNames;
        EventSink* sink = nullptr;
        IConnectionPoint* point = nullptr;
        DWORD cookie = 0;
    };

    // What a creation is judged on, as recorded when the document was new.
    struct Document {
        QString address;  // the document's URL, for messages
        QUrl file;        // a local file page: its URL; else empty
        QString origin;   // a web page: "scheme://host[:port]" of its security origin; else empty
    };

    static void Release(std::map<int, Entry>& entries);
    void ReleaseRetired();
    int Add(IDispatch* object, REFCLSID clsid);
    QVariantMap Describe(int handle) const;
    QVariant Result(const VARIANT& v);
    QVariantMap Refuse(const QString& classText, const QString& why);

    QPointer<QWebFrame> frame_;
    QPointer<PageBridge> owner_;
    std::map<int, Entry> entries_;
    // Objects of documents gone, released from the event loop: the clearing of a window object
    // may come while a call into one of them is still on the stack.
    std::vector<std::map<int, Entry>> retired_;
    Document document_;
    QString token_;  // the mark of the recorded document, a property of the document object
    // Handles are unique in the process, so that a wrapper from another frame is never taken for
    // one of this frame's objects.
    static int next_;
};

}  // namespace host
}  // namespace vort::com
