// Between the service and its Qt back end.
#pragma once

#include "vort/ui/UiService.h"

#include <string>
#include <vector>

namespace vort::ui::detail {

// Registers the Qt handlers of the kinds this library shows.
void RegisterDefaultQtHandlers(UiService& service);

// The Qt handlers of the kinds this library shows.
DialogAnswer ShowMessageBox(const DialogRequest& request);
DialogAnswer ShowFileDialog(const DialogRequest& request, bool open);
// The certificate list (kCertList); its window stays open while its caller goes on showing it.
DialogAnswer ShowCertList(const DialogRequest& request);

// The custom-button box (kCustomButtonBox) and what it shares with the scripted answers: its
// captions (at most kCustomButtonMax) and the length of one countdown second in milliseconds.
DialogAnswer ShowCustomButtonBox(const DialogRequest& request);
std::vector<std::string> ButtonCaptions(const DialogRequest& request);
unsigned CountdownTickMs();

DialogAnswer ShowCertificateChoice(const DialogRequest& request);
DialogAnswer ShowCertificateView(const DialogRequest& request);
DialogAnswer OpenDocument(const DialogRequest& request);

// Runs a Qt handler on the thread of the QApplication (made when the process has none).
DialogAnswer RunQt(const QtHandler& handler, const DialogRequest& request);

}  // namespace vort::ui::detail
