// The bridge object of one frame, which the script shim calls. Objects are kept by handle
// numbers; results that are objects get handles of their own.
#pragma once

#include <QObject>
#include <QPointer>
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
    FrameBridge(QWebFrame* frame, const PageBridge* owner);
    ~FrameBridge() override;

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

    int Add(IDispatch* object, REFCLSID clsid);
    QVariantMap Describe(int handle) const;
    QVariant Result(const VARIANT& v);
    QVariantMap Refuse(const QString& classText, const QString& why);

    QPointer<QWebFrame> frame_;
    const PageBridge* owner_;
    std::map<int, Entry> entries_;
    // Handles are unique in the process, so that a wrapper from another frame is never taken for
    // one of this frame's objects.
    static int next_;
};

}  // namespace host
}  // namespace vort::com
