// The Qt widgets form of the list dialogs (ListDialog.h), as the UI service runs it for their
// kinds: on the thread of the QApplication, one request per state of the dialog. Its window is
// a QDialog named after the kind while the dialog goes on.
#pragma once

#include <string>

#include "vort/ui/UiService.h"

namespace enrolhost {

vort::ui::DialogAnswer ShowListDialogQt(const std::string& kind, const vort::ui::DialogRequest& request);

}  // namespace enrolhost
