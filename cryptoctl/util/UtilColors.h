// COLORREF (0x00BBGGRR, as Windows keeps colours) to and from Qt colours, and GBK texts to and
// from Qt strings, for the control's Qt utility classes.
#pragma once

#include <QColor>
#include <QString>

#include <windows.h>

#include <string>

#include "vort/ui/UiService.h"

namespace cryptoctl::util {

inline QColor FromColorRef(COLORREF c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }
inline COLORREF ToColorRef(const QColor& c) {
    return static_cast<COLORREF>(c.red()) | (static_cast<COLORREF>(c.green()) << 8) |
           (static_cast<COLORREF>(c.blue()) << 16);
}

// Texts of the system code page (GBK) and Qt's strings.
inline QString FromGbk(const std::string& gbk) { return QString::fromStdString(vort::ui::FromAnsi(gbk)); }
inline std::string ToGbk(const QString& text) { return vort::ui::ToAnsi(text.toStdString()); }

// A message box of the control's lists (UTF-8 text, shown through the dialog service).
inline void ListMessage(const std::string& utf8) { MessageBoxA(nullptr, vort::ui::ToAnsi(utf8).c_str(), nullptr, MB_OK); }

}  // namespace cryptoctl::util
