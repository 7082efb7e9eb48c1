// The consent question of a page's destructive step, through the dialog service.
#include "vort/ui/PageConsent.h"

#include <windows.h>

#include "vort/ui/UiService.h"

namespace vort::ui {

// Returns true at once for a suite page, for a missing caller when outside is NotAsked, and for an
// origin and action already agreed to; otherwise the user is asked, and only IDYES counts as
// consent.
bool PageConsent::Ask(const vort::com::PageCaller* caller, const std::string& object, const std::string& action,
                      Remember remember, Outside outside) {
    if (caller != nullptr && caller->suitePage) return true;
    if (caller == nullptr && outside == Outside::NotAsked) return true;
    const std::string origin = caller != nullptr ? caller->origin : std::string();
    if (agreed_.count({origin, action}) != 0) return true;
    DialogRequest request;
    request.kind = kMessageBox;
    request.caption = "安全警告";
    const std::string page = origin.empty() ? std::string("网页") : "网页“" + origin + "”";
    request.text = page + "要求通过" + FromAnsi(object) + FromAnsi(action) + "。是否允许？";
    // The second button, No, is the default, so a plain Enter refuses.
    request.flags = MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2;
    request.fields["origin"] = origin;
    request.fields["object"] = FromAnsi(object);
    request.fields["action"] = FromAnsi(action);
    if (UiService::Instance().Show(request).button != IDYES) return false;
    // The key leaves out the object, and a refusal is not stored, so the question comes again next
    // time.
    if (remember == Remember::ForObject) agreed_.emplace(origin, action);
    return true;
}

}  // namespace vort::ui
