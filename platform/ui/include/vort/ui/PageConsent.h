// The user's agreement before a page destroys or replaces what the user owns: deletes a
// certificate or a provider registration, replaces or uses a key of a container that the object did
// not make, rewrites the key's CD area. A control object keeps one PageConsent and asks it before
// such a step; the question is a Yes/No message box (No the default) that names the calling page's
// origin (vort/com/PageCaller.h), the object and the action. An agreement holds for that origin
// and action for the life of the PageConsent (the control object), unless the action is asked at
// every call. No, or no answer (a headless run without a scripted answer), refuses: the caller
// then fails and changes nothing.
//
// The suite's own local pages are not asked. A call that comes from no page (a program's own
// host) is not asked either, unless the caller says that such calls are asked too.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "vort/com/PageCaller.h"

namespace vort::ui {

class PageConsent {
public:
    enum class Remember { ForObject, Never };
    enum class Outside { NotAsked, Asked };

    // object: the control as the user knows it; action: what the page wants done (the request's
    // "action" field, and the key of the agreement). Both in the system code page (GBK), as the
    // controls hold their texts. True when the step may go on.
    // The calling page is read in the calling module, which links the COM runtime.
    bool Allowed(const std::string& object, const std::string& action, Remember remember = Remember::ForObject,
                 Outside outside = Outside::NotAsked) {
        return Ask(vort::com::CallingPage(), object, action, remember, outside);
    }
    // The same for the given caller (null: the call comes from no page).
    bool Ask(const vort::com::PageCaller* caller, const std::string& object, const std::string& action,
             Remember remember = Remember::ForObject, Outside outside = Outside::NotAsked);

private:
    std::set<std::pair<std::string, std::string>> agreed_;  // origin, action
};

}  // namespace vort::ui
