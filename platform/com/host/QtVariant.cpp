// Variant conversions of the hosts.
#include "QtVariant.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariantList>

#include <cmath>
#include <cstring>

namespace vort::com::host {

namespace {

// The array is a new one that the caller owns, or null if it cannot be allocated. Empty input
// still gives a valid array of zero elements, so a null result means failure and not "no bytes".
SAFEARRAY* BytesOf(const QByteArray& bytes) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    if (psa == nullptr) return nullptr;
    void* data = nullptr;
    // Access locks the array, and a locked array cannot be destroyed, so the unaccess below has to
    // come before the array is handed on.
    SafeArrayAccessData(psa, &data);
    if (!bytes.isEmpty()) std::memcpy(data, bytes.constData(), static_cast<size_t>(bytes.size()));
    SafeArrayUnaccessData(psa);
    return psa;
}

// A list of numbers 0..255 as bytes; false for anything else.
bool ListBytes(const QVariantList& list, QByteArray* out) {
    out->clear();
    for (const QVariant& v : list) {
        bool ok = false;
        double d = v.toDouble(&ok);
        // The floor test turns away fractions such as 1.5 and also NaN, which slips through both
        // range comparisons.
        if (!ok || d < 0 || d > 255 || std::floor(d) != d) return false;
        // The step through int matters where char is signed: 200 does not fit such a char, and
        // converting a double that is out of range is undefined.
        out->append(static_cast<char>(static_cast<int>(d)));
    }
    return true;
}

// DATE counts days from 1899-12-30 with the time of day as its fraction (forward from midnight
// also for a negative day); a QDateTime is the local time it names.
const QDate kDateOrigin(1899, 12, 30);

// The time is subtracted for days before the origin, as the format wants. 1900-01-01 18:00 is day
// 2 and gives 2.75; 1899-12-29 06:00 is day -1 and gives -1.25, not -0.75.
double DateOf(const QDateTime& when) {
    const QDateTime local = when.toLocalTime();
    const qint64 days = kDateOrigin.daysTo(local.date());
    const double time = local.time().msecsSinceStartOfDay() / 86400000.0;
    return days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
}

QDateTime DateTimeOf(double date) {
    // Cutting towards zero undoes DateOf: -1.25 gives day -1 and a fraction of 0.25, so 06:00 on
    // 1899-12-29. With floor it would land on day -2.
    const double day = date < 0 ? std::ceil(date) : std::floor(date);
    // Most times of day have no exact binary fraction, so the product is rounded; truncating could
    // lose a millisecond.
    qint64 msecs = std::llround(std::fabs(date - day) * 86400000.0);
    qint64 days = static_cast<qint64>(day);
    if (msecs >= 86400000) {
        msecs -= 86400000;
        days += date < 0 ? -1 : 1;
    }
    return QDateTime(kDateOrigin.addDays(days), QTime::fromMSecsSinceStartOfDay(static_cast<int>(msecs)), Qt::LocalTime);
}

}  // namespace

// On success out may own a BSTR or an array, which the caller has to release with VariantClear.
// The declared type matters only for a null value; otherwise the value's own type decides.
bool ToVariant(const QVariant& value, VARTYPE declared, VARIANT* out) {
    VariantInit(out);
    if (!value.isValid() || value.isNull()) {
        if (declared == VT_BSTR) out->vt = VT_BSTR;  // a null BSTR
        return true;
    }
    // The cast to QMetaType::Type allows labels such as Short and Float, which QVariant::Type does
    // not name.
    switch (static_cast<QMetaType::Type>(value.type())) {
        case QMetaType::QString:
            out->vt = VT_BSTR;
            // The length is passed, so text with embedded zero characters arrives whole. The
            // temporary behind utf16() lives until the call ends.
            out->bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(value.toString().utf16()),
                                             static_cast<UINT>(value.toString().size()));
            return true;
        case QMetaType::Bool:
            out->vt = VT_BOOL;
            // VARIANT_TRUE is -1, so a plain C++ true, which is 1, would not do.
            out->boolVal = value.toBool() ? VARIANT_TRUE : VARIANT_FALSE;
            return true;
        case QMetaType::Int:
        case QMetaType::Short:
        case QMetaType::Long:
            out->vt = VT_I4;
            out->lVal = value.toInt();
            return true;
        case QMetaType::UInt:
        case QMetaType::UShort:
        case QMetaType::ULong:
            out->vt = VT_UI4;
            out->ulVal = value.toUInt();
            return true;
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Float: {
            double d = value.toDouble();
            // Whole numbers travel as integers, so that a declared integer takes them exactly.
            if (std::floor(d) == d && d >= -2147483648.0 && d <= 2147483647.0) {
                out->vt = VT_I4;
                out->lVal = static_cast<LONG>(d);
            } else {
                out->vt = VT_R8;
                out->dblVal = d;
            }
            return true;
        }
        case QMetaType::QDateTime:
        case QMetaType::QDate: {
            // A bare date counts as local midnight, so DateOf gives a whole number: 2000-01-01
            // becomes 36526.
            const QDateTime when = value.type() == QVariant::Date ? QDateTime(value.toDate(), QTime(0, 0), Qt::LocalTime)
                                                                  : value.toDateTime();
            if (!when.isValid()) return false;
            out->vt = VT_DATE;
            out->date = DateOf(when);
            return true;
        }
        case QMetaType::QByteArray:
            out->vt = VT_ARRAY | VT_UI1;
            out->parray = BytesOf(value.toByteArray());
            return out->parray != nullptr;
        case QMetaType::QVariantList: {
            QByteArray bytes;
            if (!ListBytes(value.toList(), &bytes)) return false;
            out->vt = VT_ARRAY | VT_UI1;
            out->parray = BytesOf(bytes);
            return out->parray != nullptr;
        }
        default:
            // Other types that can be written as text, such as QUrl, travel as a string; the rest
            // are refused with out left empty.
            if (value.canConvert<QString>()) {
                QString s = value.toString();
                out->vt = VT_BSTR;
                out->bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(s.utf16()), static_cast<UINT>(s.size()));
                return true;
            }
            return false;
    }
}

// The result holds its own copy of text and bytes, and the variant still belongs to the caller.
QVariant FromVariant(const VARIANT& value) {
    // Follows one level of reference to another VARIANT; a reference to any other type ends in the
    // default case.
    const VARIANT& v = (value.vt == (VT_VARIANT | VT_BYREF) && value.pvarVal != nullptr) ? *value.pvarVal : value;
    switch (v.vt) {
        case VT_I1: return QVariant(static_cast<int>(v.cVal));
        case VT_UI1: return QVariant(static_cast<int>(v.bVal));
        case VT_I2: return QVariant(static_cast<int>(v.iVal));
        case VT_UI2: return QVariant(static_cast<int>(v.uiVal));
        case VT_I4: return QVariant(static_cast<int>(v.lVal));
        case VT_INT: return QVariant(v.intVal);
        case VT_UI4: return QVariant(static_cast<uint>(v.ulVal));
        case VT_UINT: return QVariant(v.uintVal);
        case VT_R8: return QVariant(v.dblVal);
        case VT_DATE:
            // Keeps NaN, infinities and far-off days away from the integer conversions in
            // DateTimeOf.
            if (!std::isfinite(v.date) || v.date < -657434.0 || v.date >= 2958466.0) return QVariant();
            return QVariant(DateTimeOf(v.date));
        // Anything but zero counts as true, so a sender that stores 1 instead of VARIANT_TRUE is
        // understood too.
        case VT_BOOL: return QVariant(v.boolVal != VARIANT_FALSE);
        case VT_BSTR:
            // SysStringLen gives 0 for a null BSTR, and the literal keeps the null pointer itself
            // out of fromUtf16.
            return QVariant(QString::fromUtf16(reinterpret_cast<const char16_t*>(v.bstrVal != nullptr ? v.bstrVal : u""),
                                               static_cast<int>(SysStringLen(v.bstrVal))));
        case VT_ARRAY | VT_UI1: {
            if (v.parray == nullptr) return QVariant(QByteArray());
            void* data = nullptr;
            SafeArrayAccessData(v.parray, &data);
            // This constructor copies the bytes, so they stay valid after the array is unlocked
            // and freed.
            QByteArray bytes(static_cast<const char*>(data), static_cast<int>(v.parray->rgsabound[0].cElements));
            SafeArrayUnaccessData(v.parray);
            return QVariant(bytes);
        }
        default: return QVariant();
    }
}

// Names are compared exactly and with case. "const QString&" loses its const, becomes "QString&"
// and gives VT_BSTR.
VARTYPE TypeOfName(const QString& typeName) {
    QString t = typeName.simplified();
    t.remove(QStringLiteral("const "));
    if (t == "short" || t == "SHORT") return VT_I2;
    if (t == "unsigned short" || t == "USHORT" || t == "WORD" || t == "ushort") return VT_UI2;
    // A long has 32 bits on Windows, so it shares VT_I4 with int.
    if (t == "int" || t == "long" || t == "LONG" || t == "INT" || t == "qint32") return VT_I4;
    if (t == "unsigned int" || t == "uint" || t == "unsigned long" || t == "ULONG" || t == "UINT" || t == "DWORD")
        return VT_UI4;
    if (t == "bool" || t == "BOOL" || t == "VARIANT_BOOL") return VT_BOOL;
    if (t == "LPCTSTR" || t == "LPCSTR" || t == "LPCWSTR" || t == "BSTR" || t == "QString" || t == "QString&" ||
        t == "char*")
        return VT_BSTR;
    if (t == "QByteArray" || t == "QByteArray&" || t == "SAFEARRAY*") return static_cast<VARTYPE>(VT_ARRAY | VT_UI1);
    if (t == "double") return VT_R8;
    if (t == "DATE" || t == "QDateTime" || t == "QDateTime&" || t == "QDate") return VT_DATE;
    if (t == "QVariant" || t == "QVariant&" || t == "VARIANT") return VT_VARIANT;
    if (t == "IDispatch*") return VT_DISPATCH;
    // VT_EMPTY tells the caller that the name is not known here.
    return VT_EMPTY;
}

}  // namespace vort::com::host
