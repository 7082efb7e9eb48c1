// A library that adds a Qt handler for the kind "LibraryKind" when it is loaded.
#include "vort/ui/UiService.h"

namespace {

const bool g_registered = [] {
    vort::ui::UiService::Instance().RegisterQtHandler("LibraryKind",
                                                      [](const vort::ui::DialogRequest&) { return vort::ui::DialogAnswer::Button(7); });
    return true;
}();

}  // namespace
