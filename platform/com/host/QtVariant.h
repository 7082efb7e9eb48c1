// Conversions between Qt's variants and VARIANT for the hosts: texts as UTF-16, numbers, booleans,
// dates (a QDateTime, which a page's script Date becomes, is a DATE in local time), byte arrays
// (QByteArray or a list of numbers) as SAFEARRAY of UI1.
#pragma once

#include <QVariant>

#include "vort/com/Com.h"

namespace vort::com::host {

// The VARIANT for a value that is to become the declared type (VT_EMPTY: as the value is). An
// invalid QVariant is a null BSTR where text is declared, else EMPTY. false when the value has
// no VARIANT form (the variant is left EMPTY).
bool ToVariant(const QVariant& value, VARTYPE declared, VARIANT* out);
// The Qt form of a result: numbers, text, bool, QDateTime, QByteArray; EMPTY and objects give an invalid QVariant.
QVariant FromVariant(const VARIANT& value);
// The declared type of a C++ type name in a signature ("short", "LPCTSTR", "QByteArray", ...);
// VT_EMPTY when the name is not known.
VARTYPE TypeOfName(const QString& typeName);

}  // namespace vort::com::host
