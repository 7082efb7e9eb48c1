// Between the service and its Qt back end.
#pragma once

#include "vort/ui/CertificateView.h"
#include "vort/ui/UiService.h"

#include <QStringList>

#include <string>
#include <vector>

namespace vort::ui::detail {

// Registers the Qt handlers of the kinds this library shows.
void RegisterDefaultQtHandlers(UiService& service);

// The Qt handlers of the kinds this library shows.
DialogAnswer ShowMessageBox(const DialogRequest& request);
DialogAnswer ShowFileDialog(const DialogRequest& request, bool open);
// The Qt name filters of a file dialog's filter pairs (description, "*.a;*.b;"), one per pair.
QStringList NameFilters(const std::vector<std::string>& items);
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

// The certificate view as its forms show it.
struct CertViewRow {
    std::string name;
    std::string value;  // on one line
    std::string whole;  // the whole value, lines apart
};
struct CertViewPathRow {
    std::string name;
    std::string status;
};
struct CertView {
    bool valid = false;  // the DER was a certificate
    std::string issuedTo, issuedBy, validFrom, validTo;
    std::vector<std::string> purposes;
    bool hasKey = false;
    std::string warning;  // expired, not yet valid, untrusted, ...; empty when all is well
    std::vector<CertViewRow> details;
    std::vector<CertViewPathRow> path;  // the root first
    std::string status;                 // the certificate's own status in its chain
};
CertView BuildCertView(const CertificateFacts& facts);

// Runs a Qt handler on the thread of the QApplication (made when the process has none).
DialogAnswer RunQt(const QtHandler& handler, const DialogRequest& request);

}  // namespace vort::ui::detail
