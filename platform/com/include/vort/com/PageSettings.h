// The one setting of every QtWebKit view of the suite: a local page reads no other file (no
// XMLHttpRequest of another file URL, no script into a frame of another file) and loads nothing
// remote by script; plug-ins are off; no page keeps local storage or a local database (every
// file page would share them). A view that needs more sets it after this call and says why.
#pragma once

class QWebPage;

namespace vort::com {

void ApplyPageSettings(QWebPage* page);

}  // namespace vort::com
