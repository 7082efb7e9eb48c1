// The page that is calling into a control on this thread. The page bridge judges every frame by the
// document it loaded; while it hands a call of that document's script to one of its objects, the
// record of that document is the calling page, so that a control (through the UI service's consent
// question) can name the origin that asks it to destroy or replace something. A call that comes
// from no page (a program's own host, a program or test that calls the object itself) has none.
#pragma once

#include <string>

namespace vort::com {

struct PageCaller {
    // The document is one of the suite's own pages (a file in one of its page folders).
    bool suitePage = false;
    // "scheme://host[:port]" of a web page; the file URL of a suite page (UTF-8).
    std::string origin;
};

// The innermost page calling on this thread, null when the call comes from no page.
const PageCaller* CallingPage();

// While it lives, `caller` is the calling page of this thread; scopes nest (a call of one page may
// fire an event whose handler calls again).
class PageCallScope {
public:
    explicit PageCallScope(PageCaller caller);
    ~PageCallScope();
    PageCallScope(const PageCallScope&) = delete;
    PageCallScope& operator=(const PageCallScope&) = delete;

private:
    PageCaller caller_;
    const PageCaller* previous_;
};

}  // namespace vort::com
