// The program host of a control: an invisible holder bound to a class identifier text (a CLSID
// in braces or a ProgID), whose methods are called by signature text, as keyclient and
// annualcheck call their controls:
//   host.setControl("{BA24A8E0-...}");
//   QVariant r = host.dynamicCall("MRSetCSPInfo(short keylength, LPCTSTR cspname)", {1024, name});
// The name before "(" is looked up with GetIDsOfNames; each argument is converted to the type
// its signature declares (the object converts further to what its table declares); the result
// comes back as a QVariant. A class that is not registered leaves the host empty: every call
// then gives an invalid QVariant. The calling thread must have called CoInitialize.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include "vort/com/Com.h"

namespace vort::com {

class ControlHost : public QObject {
    Q_OBJECT
public:
    explicit ControlHost(QObject* parent = nullptr);
    explicit ControlHost(const QString& control, QObject* parent = nullptr);
    ~ControlHost() override;

    // Creates the control; false (and an empty host) when it cannot be created.
    bool setControl(const QString& control);
    QString control() const { return control_; }
    void clear();
    bool isNull() const { return object_ == nullptr; }
    // The HRESULT of the last creation or call.
    HRESULT lastResult() const { return lastResult_; }
    IDispatch* dispatch() const { return object_; }

    QVariant dynamicCall(const char* signature, const QVariantList& args);
    QVariant dynamicCall(const char* signature, const QVariant& a1 = QVariant(), const QVariant& a2 = QVariant(),
                         const QVariant& a3 = QVariant(), const QVariant& a4 = QVariant(),
                         const QVariant& a5 = QVariant(), const QVariant& a6 = QVariant(),
                         const QVariant& a7 = QVariant(), const QVariant& a8 = QVariant());

private:
    QString control_;
    IDispatch* object_ = nullptr;
    HRESULT lastResult_ = S_OK;
};

}  // namespace vort::com
