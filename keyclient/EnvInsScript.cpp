// Page statements of the environment page.
#include "keyclient/EnvInsScript.h"

namespace keyclient {

// Walks the UTF-16 code units one by one; surrogate pairs fall through to the default case and
// come out unchanged. An empty text gives two quotes.
QString ScriptStringLiteral(const QString& text) {
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        switch (c.unicode()) {
        case '"': out += QLatin1String("\\\""); break;
        case '\\': out += QLatin1String("\\\\"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\n': out += QLatin1String("\\n"); break;
        // JavaScript engines before ES2019 treat U+2028 and U+2029 as line ends, so a raw one
        // would break the literal.
        case 0x2028: out += QLatin1String("\\u2028"); break;
        case 0x2029: out += QLatin1String("\\u2029"); break;
        case '/':
            // "</" would end a script element when a statement is ever placed in a page.
            out += (i > 0 && text[i - 1] == QLatin1Char('<')) ? QLatin1String("\\/") : QLatin1String("/");
            break;
        default: out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

// The text must be the last arg(): its result is not scanned again, so a "%1" within the path
// stays as it is. Item 3 with a\b gives setIconFromQt(3,"a\\b");
QString SetIconStatement(int item, const QString& path) {
    return QString("setIconFromQt(%1,%2);").arg(item).arg(ScriptStringLiteral(path));
}

QString ShowDesStatement(int item, const QString& text) {
    return QString("showDesFromQt(%1,%2);").arg(item).arg(ScriptStringLiteral(text));
}

// The flag goes in as the number 1 or 0, so no quoting is needed.
QString ShowRepairStatement(int item, bool show) { return QString("showRepairFromQt(%1,%2);").arg(item).arg(show ? 1 : 0); }

QString CheckEnableStatement(bool enable) { return QString("checkEnable(%1);").arg(enable ? 1 : 0); }

}  // namespace keyclient
