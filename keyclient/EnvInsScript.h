// The statements with which the environment page is driven: one call of a page function and a
// semicolon each. Texts go in as script string literals, so a text holding a quote, a backslash,
// a line end or "</script>" reaches the page as the one string it is.
#pragma once

#include <QString>

namespace keyclient {

// The text between double quotes with '"', '\', CR, LF, U+2028, U+2029 escaped and every "</"
// written "<\/".
QString ScriptStringLiteral(const QString& text);

// setIconFromQt(<item>,"<path>");
QString SetIconStatement(int item, const QString& path);
// showDesFromQt(<item>,"<text>");
QString ShowDesStatement(int item, const QString& text);
// showRepairFromQt(<item>,<0|1>);
QString ShowRepairStatement(int item, bool show);
// checkEnable(<0|1>);
QString CheckEnableStatement(bool enable);

}  // namespace keyclient
