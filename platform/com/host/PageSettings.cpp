// The suite's web view setting.
#include "vort/com/PageSettings.h"

#include <QWebPage>
#include <QWebSettings>

namespace vort::com {

void ApplyPageSettings(QWebPage* page) {
    QWebSettings* s = page->settings();
    // QtWebKit lets a file page read any other file by default, and a page shown from a key's
    // image or a server's text must not.
    s->setAttribute(QWebSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebSettings::PluginsEnabled, false);
    s->setAttribute(QWebSettings::LocalStorageEnabled, false);
    s->setAttribute(QWebSettings::OfflineStorageDatabaseEnabled, false);
}

}  // namespace vort::com
