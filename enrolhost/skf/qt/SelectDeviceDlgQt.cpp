// The Qt widgets form of the device choice dialog: a label, a two-column list (number, device
// name) with whole-row selection and OK; no Cancel button: Esc or the close button cancel.
#include "enrolhost/skf/SelectDeviceDlg.h"

#include "vort/ui/UiService.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// Turns a request for a device choice into a modal Qt dialog and its outcome into an answer.
// RegisterSelectDeviceQtHandler must run first, as it gives the UI service ShowSelectDevice as the
// handler for kSelectDevice. The handler reads its texts and rows from the request, converts them
// from UTF-8 through Utf8, blocks in exec() and answers with a row index.
QString Utf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

vort::ui::DialogAnswer ShowSelectDevice(const vort::ui::DialogRequest& request) {
    QDialog dialog;
    dialog.setWindowTitle(Utf8(request.caption));
    if (request.Field("topmost") == "1") dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
    // The widgets get the stack-allocated dialog as parent, so they are deleted with it on both
    // return paths.
    auto* label = new QLabel(Utf8(request.Field("label")), &dialog);
    auto* list = new QTableWidget(static_cast<int>(request.items.size()), 2, &dialog);
    list->setHorizontalHeaderLabels(Utf8(request.Field("columns")).split('|'));
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->verticalHeader()->hide();
    list->setColumnWidth(0, 30);
    list->setColumnWidth(1, 200);
    for (int row = 0; row < static_cast<int>(request.items.size()); ++row) {
        list->setItem(row, 0, new QTableWidgetItem(QString::number(row + 1)));
        list->setItem(row, 1, new QTableWidgetItem(Utf8(request.items[static_cast<size_t>(row)])));
    }
    auto* buttons = new QDialogButtonBox(&dialog);
    QPushButton* ok = buttons->addButton(QStringLiteral("确定"), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(label);
    layout->addWidget(list);
    layout->addWidget(buttons);
    // This return must come before the selection is read: a row can be selected when the user
    // cancels.
    if (dialog.exec() != QDialog::Accepted) return vort::ui::DialogAnswer::Cancelled();
    const QList<QTableWidgetItem*> chosen = list->selectedItems();
    // The answer is the zero-based index into request.items, not the number shown: picking the row
    // numbered 3 gives 2. OK without a selection gives -1, which differs from Cancelled.
    return vort::ui::DialogAnswer::Choice(chosen.isEmpty() ? -1 : chosen.first()->row());
}

}  // namespace

void RegisterSelectDeviceQtHandler() {
    vort::ui::UiService::Instance().RegisterQtHandler(kSelectDevice, ShowSelectDevice);
}
