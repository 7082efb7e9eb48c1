// The Qt widgets forms of the key library's two dialogs: the certificate selection (a list of four
// columns, OK, view and cancel) and the seal server settings (address, port and time-out). Texts
// come from the requests (UTF-8); the answers carry what the user did.
#include "tokenapi/CDlg_SelectCert.h"
#include "tokenapi/CDlg_ServerConf.h"

#include "vort/ui/UiService.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <functional>

namespace {

QString Utf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
std::string Std(const QString& s) {
    // The byte array has to be a named object, because constData() points into it while the string
    // is built.
    const QByteArray b = s.toUtf8();
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

// Runs the dialog and reports how it ended in answer.button: 1 for OK, 0 for view, 2 for cancel.
// answer.texts lists the mouse actions in order, each with its row, and ends with "view" if that
// button closed the dialog.
vort::ui::DialogAnswer ShowSelectCert(const vort::ui::DialogRequest& request) {
    QDialog dialog;
    dialog.setWindowTitle(Utf8(request.caption));
    auto* list = new QTreeWidget(&dialog);
    list->setRootIsDecorated(false);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setHeaderLabels(Utf8(request.Field("columns")).split('\t'));
    for (const std::string& row : request.items) new QTreeWidgetItem(list, Utf8(row).split('\t'));
    auto* buttons = new QDialogButtonBox(&dialog);
    QPushButton* ok = buttons->addButton(Utf8(request.Field("ok")), QDialogButtonBox::AcceptRole);
    QPushButton* view = buttons->addButton(Utf8(request.Field("view")), QDialogButtonBox::ActionRole);
    buttons->addButton(Utf8(request.Field("cancel")), QDialogButtonBox::RejectRole);
    ok->setDefault(true);
    ok->setEnabled(request.Field("okEnabled") == "1");
    view->setEnabled(request.Field("viewEnabled") == "1");
    vort::ui::DialogAnswer answer;
    // Cancel is the starting value, so closing the window without any button counts as cancel.
    answer.button = 2;
    // A click below the last row finds no item: it is recorded as row -1 and disables OK and view.
    // A click on the second row is recorded as "click 1" and enables both.
    auto click = [&](const char* kind, const QPoint& pos) {
        QTreeWidgetItem* item = list->itemAt(pos);
        const int row = item != nullptr ? list->indexOfTopLevelItem(item) : -1;
        answer.texts.push_back(std::string(kind) + " " + std::to_string(row));
        ok->setEnabled(row >= 0);
        view->setEnabled(row >= 0);
    };
    struct Filter : QObject {
        std::function<void(const char*, const QPoint&)> onClick;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::MouseButtonRelease)
                onClick("click", static_cast<QMouseEvent*>(e)->pos());
            else if (e->type() == QEvent::MouseButtonDblClick)
                onClick("dblclick", static_cast<QMouseEvent*>(e)->pos());
            // False passes the event on, so the list still does its own selecting.
            return false;
        }
    } filter;
    filter.onClick = [&](const char* kind, const QPoint& pos) {
        click(kind, pos);
        // The click has just set the state of OK, so a double-click on empty space does not close
        // the dialog. accept() leaves answer.button at 2, which is corrected after exec().
        if (std::string(kind) == "dblclick" && ok->isEnabled()) dialog.accept();
    };
    // The mouse events of a scrolling view arrive at its viewport, not at the list widget itself,
    // and itemAt() expects viewport coordinates.
    list->viewport()->installEventFilter(&filter);
    QObject::connect(ok, &QPushButton::clicked, &dialog, [&] { answer.button = 1; dialog.done(1); });
    QObject::connect(view, &QPushButton::clicked, &dialog, [&] {
        answer.texts.push_back("view");
        answer.button = 0;
        // Code 0 equals QDialog::Rejected, so the result of exec() cannot tell view from cancel;
        // answer.button does.
        dialog.done(0);
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, [&] { answer.button = 2; dialog.reject(); });
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(list);
    layout->addWidget(buttons);
    list->setFocus();
    const int r = dialog.exec();
    // Accepted with the button still at 2 means that a double-click closed the dialog.
    if (r == QDialog::Accepted && answer.button == 2) answer.button = 1;
    return answer;
}

vort::ui::DialogAnswer ShowServerConf(const vort::ui::DialogRequest& request) {
    QDialog dialog;
    dialog.setWindowTitle(Utf8(request.caption));
    auto* ip = new QLineEdit(Utf8(request.Field("ip")), &dialog);
    ip->setInputMask("000.000.000.000;_");
    // Set again once the mask is in place, so that the address is laid out in the mask's four
    // groups.
    ip->setText(Utf8(request.Field("ip")));
    auto* port = new QLineEdit(Utf8(request.Field("port")), &dialog);
    auto* timeout = new QLineEdit(Utf8(request.Field("timeout")), &dialog);
    auto* buttons = new QDialogButtonBox(&dialog);
    QPushButton* ok = buttons->addButton(Utf8(request.Field("ok")), QDialogButtonBox::AcceptRole);
    buttons->addButton(Utf8(request.Field("cancel")), QDialogButtonBox::RejectRole);
    ok->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    auto* form = new QFormLayout(&dialog);
    form->addRow(Utf8(request.Field("ipLabel")), ip);
    form->addRow(Utf8(request.Field("portLabel")), port);
    form->addRow(Utf8(request.Field("timeoutLabel")), timeout);
    form->addRow(buttons);
    // Every ending but OK drops the edits and returns the cancelled answer without texts.
    if (dialog.exec() != QDialog::Accepted) return vort::ui::DialogAnswer::Cancelled();
    vort::ui::DialogAnswer answer = vort::ui::DialogAnswer::Button(1);
    QString address = ip->text();
    // Removes blanks anywhere in the address, while port and time-out lose them only at the ends.
    // The three texts go back in the order address, port, time-out, unchecked for range or number.
    address.remove(' ');
    answer.texts = {Std(address), Std(port->text().trimmed()), Std(timeout->text().trimmed())};
    return answer;
}

}  // namespace

void RegisterSelectCertQtHandler() { vort::ui::UiService::Instance().RegisterQtHandler(kSelectSignCert, ShowSelectCert); }
void RegisterServerConfQtHandler() { vort::ui::UiService::Instance().RegisterQtHandler(kServerConf, ShowServerConf); }
