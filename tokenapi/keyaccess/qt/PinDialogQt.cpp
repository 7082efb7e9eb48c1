// The Qt widgets form of the PIN dialog: a label, a password edit box that takes the focus,
// OK (default) and Cancel. Texts come from the request (UTF-8).
#include "tokenapi/keyaccess/CInputPINDlg.h"

#include "vort/ui/UiService.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// The length is passed explicitly, so the conversion does not stop at a zero byte inside the
// string.
QString Utf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// The widgets are children of the dialog, which lives on the stack, so they are destroyed with it
// on both return paths.
vort::ui::DialogAnswer ShowPinDialog(const vort::ui::DialogRequest& request) {
    QDialog dialog;
    dialog.setWindowTitle(Utf8(request.caption));
    // Has to precede exec, because changing window flags on a visible Qt window hides it.
    if (request.Field("topmost") == "1") dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
    auto* label = new QLabel(Utf8(request.Field("label")), &dialog);
    auto* edit = new QLineEdit(&dialog);
    edit->setEchoMode(QLineEdit::Password);
    auto* buttons = new QDialogButtonBox(&dialog);
    QPushButton* ok = buttons->addButton(Utf8(request.Field("ok")), QDialogButtonBox::AcceptRole);
    buttons->addButton(Utf8(request.Field("cancel")), QDialogButtonBox::RejectRole);
    ok->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    auto* layout = new QGridLayout(&dialog);
    layout->addWidget(label, 0, 0);
    layout->addWidget(edit, 0, 1);
    layout->addWidget(buttons, 1, 0, 1, 2);
    edit->setFocus();
    if (dialog.exec() != QDialog::Accepted) return vort::ui::DialogAnswer::Cancelled();
    // Accepting an empty box returns an empty text answer, not a cancelled one, so the caller can
    // tell the two apart. The text is not trimmed.
    const QByteArray pin = edit->text().toUtf8();
    return vort::ui::DialogAnswer::Text(std::string(pin.constData(), static_cast<size_t>(pin.size())));
}

}  // namespace

// Registration happens when this function is called, not during static initialisation.
void RegisterPinDialogQtHandler() { vort::ui::UiService::Instance().RegisterQtHandler(kPinEntry, ShowPinDialog); }
