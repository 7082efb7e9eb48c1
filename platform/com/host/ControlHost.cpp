// The program host: signature texts to GetIDsOfNames and Invoke.
#include "vort/com/ControlHost.h"

#include <QStringList>

#include <vector>

#include "QtVariant.h"

namespace vort::com {

namespace {

// "Name(type a, type b)": the name and the declared types (VT_EMPTY where a type is not named or
// not known). A signature without parentheses is a name alone, whose arguments keep their types.
bool ParseSignature(const QString& signature, QString* name, std::vector<VARTYPE>* types, bool* typed) {
    int open = signature.indexOf('(');
    *typed = open >= 0;
    *name = (open < 0 ? signature : signature.left(open)).trimmed();
    types->clear();
    if (name->isEmpty()) return false;
    if (open < 0) return true;
    int close = signature.lastIndexOf(')');
    // Without a closing parenthesis close is -1, so "Add(short a" is rejected here.
    if (close < open) return false;
    QString inside = signature.mid(open + 1, close - open - 1).trimmed();
    // "Name()" counts as typed with no parameters, so arguments passed along with it are not sent.
    if (inside.isEmpty()) return true;
    for (QString param : inside.split(',')) {
        param = param.simplified();
        // The last word is the parameter's name when more than one word is given.
        int space = param.lastIndexOf(' ');
        // "short a" gives "short", a lone "short" is taken as the type, and text ending in '*' is
        // kept whole because its last word is no name.
        QString type = space > 0 && !param.endsWith('*') ? param.left(space) : param;
        types->push_back(host::TypeOfName(type));
    }
    return true;
}

}  // namespace

ControlHost::ControlHost(QObject* parent) : QObject(parent) {}

// The result of setControl is dropped here. A failure shows as a null object_, on which
// dynamicCall returns an invalid QVariant.
ControlHost::ControlHost(const QString& control, QObject* parent) : QObject(parent) { setControl(control); }

ControlHost::~ControlHost() { clear(); }

void ControlHost::clear() {
    if (object_ != nullptr) object_->Release();
    object_ = nullptr;
    control_.clear();
}

bool ControlHost::setControl(const QString& control) {
    // The old object goes first, so a failed change leaves the host empty and not on the previous
    // control.
    clear();
    control_ = control;
    QString text = control.trimmed();
    CLSID clsid{};
    // CLSIDFromString takes a ProgID as well as a "{...}" class id, so both forms of control text
    // work.
    lastResult_ = CLSIDFromString(reinterpret_cast<LPCOLESTR>(text.utf16()), &clsid);
    if (FAILED(lastResult_)) return false;
    lastResult_ = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object_));
    // clear() releases whatever is not null, so a failed creation must leave null here.
    if (FAILED(lastResult_)) object_ = nullptr;
    return object_ != nullptr;
}

QVariant ControlHost::dynamicCall(const char* signature, const QVariant& a1, const QVariant& a2, const QVariant& a3,
                                  const QVariant& a4, const QVariant& a5, const QVariant& a6, const QVariant& a7,
                                  const QVariant& a8) {
    QVariantList all = {a1, a2, a3, a4, a5, a6, a7, a8};
    QString name;
    std::vector<VARTYPE> types;
    bool typed = false;
    // Parsed here only to learn how many arguments to hand on; the list overload parses the
    // signature again for the call itself.
    if (!ParseSignature(QString::fromUtf8(signature), &name, &types, &typed)) return QVariant();
    // Without a parameter list, the arguments given are the ones that are valid.
    int count = static_cast<int>(types.size());
    if (!typed)
        for (count = 8; count > 0 && !all[count - 1].isValid();) --count;
    return dynamicCall(signature, all.mid(0, count));
}

QVariant ControlHost::dynamicCall(const char* signature, const QVariantList& args) {
    if (object_ == nullptr) return QVariant();
    QString name;
    std::vector<VARTYPE> types;
    bool typed = false;
    if (!ParseSignature(QString::fromUtf8(signature), &name, &types, &typed)) {
        lastResult_ = DISP_E_UNKNOWNNAME;
        return QVariant();
    }
    DISPID id = 0;
    // GetIDsOfNames takes non-const text, so the name is copied into a buffer that lives through
    // the call.
    std::u16string wide(reinterpret_cast<const char16_t*>(name.utf16()), static_cast<size_t>(name.size()));
    LPOLESTR names[] = {wide.data()};
    lastResult_ = object_->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (FAILED(lastResult_)) return QVariant();
    // A parameter list decides the count: for "Add(short a, short b)" a third argument is dropped
    // and a missing second one is passed to the conversion as an invalid QVariant.
    int count = typed ? static_cast<int>(types.size()) : args.size();
    std::vector<VARIANT> rgvarg(static_cast<size_t>(count));
    // Every slot is initialised before any conversion, so the clearing loop at the end is valid
    // even when the conversion stops halfway.
    for (VARIANT& v : rgvarg) VariantInit(&v);
    HRESULT hr = S_OK;
    for (int i = 0; i < count && SUCCEEDED(hr); ++i) {
        VARTYPE declared = i < static_cast<int>(types.size()) ? types[static_cast<size_t>(i)] : static_cast<VARTYPE>(VT_EMPTY);
        // With three arguments, i = 0 fills slot 2 and i = 2 fills slot 0.
        VARIANT& slot = rgvarg[static_cast<size_t>(count - 1 - i)];  // the last argument first
        QVariant value = i < args.size() ? args[i] : QVariant();
        // A converted value whose type still differs from the declared one is coerced in place.
        // VT_EMPTY and VT_VARIANT ask for no particular type, so the value stays as converted.
        if (!host::ToVariant(value, declared, &slot)) hr = DISP_E_TYPEMISMATCH;
        else if (declared != VT_EMPTY && declared != VT_VARIANT && slot.vt != declared &&
                 !(slot.vt == VT_BSTR && slot.bstrVal == nullptr && declared == VT_BSTR))
            hr = VariantChangeType(&slot, &slot, 0, declared);
    }
    QVariant result;
    if (SUCCEEDED(hr)) {
        DISPPARAMS params{rgvarg.empty() ? nullptr : rgvarg.data(), nullptr, static_cast<UINT>(count), 0};
        VARIANT out;
        VariantInit(&out);
        // Method and property-get are asked for together, so a property can be read by its name
        // just as a method is called.
        hr = object_->Invoke(id, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params, &out, nullptr, nullptr);
        if (SUCCEEDED(hr)) result = host::FromVariant(out);
        VariantClear(&out);
    }
    for (VARIANT& v : rgvarg) VariantClear(&v);
    // Also holds a conversion error, in which case Invoke was not reached and the result is
    // invalid.
    lastResult_ = hr;
    return result;
}

}  // namespace vort::com
