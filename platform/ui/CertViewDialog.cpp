// The Qt forms of the certificate view (kViewCertificate: the tabs 常规, 详细信息 and 证书路径
// over "确定") and of the certificate choice (kSelectCertificate: a list with columns over
// "确定", "查看证书" and "取消"). Both read the certificate's facts from the request's fields
// (vort/ui/CertificateView.h).
#include <windows.h>
#include <cryptuiapi.h>

#include <QApplication>
#include <QDialog>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <string>
#include <vector>

#include "UiInternal.h"

namespace vort::ui::detail {
namespace {

// The length is passed along, so the text need not end at a NUL.
QString Q(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size())); }

QLabel* Label(const QString& text, QWidget* parent, bool bold = false) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    // Lets the user mark and copy a name or a date with the mouse.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (bold) {
        // font() gives a copy, so the change takes effect only through setFont; family and size
        // stay as they were.
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
    }
    return label;
}

// An icon of the style beside a text.
QWidget* IconLine(QStyle::StandardPixmap icon, QLabel* text, QWidget* parent) {
    auto* line = new QWidget(parent);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* picture = new QLabel(line);
    picture->setPixmap(line->style()->standardIcon(icon).pixmap(32, 32));
    // Keeps the icon beside the first line when a long text wraps.
    picture->setAlignment(Qt::AlignTop);
    layout->addWidget(picture);
    // The label arrives as a child of another widget (GeneralTab makes it in its box) and moves
    // here, so `line` owns it from now on.
    text->setParent(line);
    layout->addWidget(text, 1);
    return line;
}

// Builds the page without a parent; addTab in ShowCertificateView takes it over. The rows follow
// the order of the addWidget calls.
QWidget* GeneralTab(const CertView& view) {
    auto* tab = new QWidget;
    auto* outer = new QVBoxLayout(tab);
    auto* box = new QFrame(tab);
    box->setFrameShape(QFrame::StyledPanel);
    // A frame does not paint its own background by default; without this the white set in the
    // palette would not show.
    box->setAutoFillBackground(true);
    QPalette palette = box->palette();
    palette.setColor(QPalette::Window, Qt::white);
    box->setPalette(palette);
    auto* layout = new QVBoxLayout(box);
    QLabel* title = Label(QString::fromUtf8("证书信息"), box, true);
    QFont big = title->font();
    // Scales in fractions of a point: 10 becomes 13 and 9 becomes 11.7, which the integer size
    // would cut off.
    big.setPointSizeF(big.pointSizeF() * 1.3);
    title->setFont(big);
    // An empty warning means that the status is the faultless one (see BuildCertView); it decides
    // both the icon and whether a warning line follows.
    layout->addWidget(IconLine(view.warning.empty() ? QStyle::SP_FileDialogInfoView : QStyle::SP_MessageBoxWarning, title, box));
    if (!view.warning.empty()) layout->addWidget(Label(Q(view.warning), box));
    layout->addWidget(Label(QString::fromUtf8("这个证书的目的如下:"), box, true));
    for (const std::string& purpose : view.purposes) layout->addWidget(Label(QString::fromUtf8("    • ") + Q(purpose), box));
    auto* rule = new QFrame(box);
    rule->setFrameShape(QFrame::HLine);
    layout->addWidget(rule);
    // Only the first pair spells out its type; the list takes its element type from it. The pairs
    // hold copies of the names for as long as the loop runs.
    for (const auto& [name, value] : {std::pair<const char*, std::string>{"颁发给: ", view.issuedTo}, {"颁发者: ", view.issuedBy}}) {
        auto* line = new QWidget(box);
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 4, 0, 4);
        row->addWidget(Label(QString::fromUtf8(name), line, true));
        row->addWidget(Label(Q(value), line), 1);
        layout->addWidget(line);
    }
    layout->addWidget(Label(QString::fromUtf8("有效期从 ") + Q(view.validFrom) + QString::fromUtf8(" 到 ") + Q(view.validTo), box));
    // The stretch takes the spare height, so the lines above stay at the top and the private key
    // line, added after it, sits at the bottom of the box.
    layout->addStretch();
    if (view.hasKey)
        layout->addWidget(IconLine(QStyle::SP_DialogApplyButton, Label(QString::fromUtf8("您有一个与该证书对应的私钥"), box), box));
    outer->addWidget(box);
    return tab;
}

// The table shows each value in one line, while the pane below it shows the `whole` text of the
// current row, with its line breaks.
QWidget* DetailsTab(const CertView& view) {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    auto* list = new QTableWidget(static_cast<int>(view.details.size()), 2, tab);
    list->setObjectName("details");
    list->setHorizontalHeaderLabels({QString::fromUtf8("字段"), QString::fromUtf8("值")});
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setWordWrap(false);
    list->verticalHeader()->hide();
    list->setShowGrid(false);
    list->horizontalHeader()->setStretchLastSection(true);
    list->setColumnWidth(0, 150);
    for (int r = 0; r < static_cast<int>(view.details.size()); ++r) {
        const CertViewRow& row = view.details[static_cast<size_t>(r)];
        list->setItem(r, 0, new QTableWidgetItem(Q(row.name)));
        list->setItem(r, 1, new QTableWidgetItem(Q(row.value)));
    }
    auto* whole = new QPlainTextEdit(tab);
    whole->setObjectName("value");
    whole->setReadOnly(true);
    layout->addWidget(list, 3);
    layout->addWidget(whole, 2);
    // The connection below outlives this call, so it captures its own copy of the rows rather than
    // a reference to `view`.
    const std::vector<CertViewRow> rows = view.details;
    // The row is -1 when no cell is current; the pane is then emptied instead of indexing the
    // vector.
    QObject::connect(list, &QTableWidget::currentCellChanged, whole, [whole, rows](int r, int, int, int) {
        whole->setPlainText(r >= 0 && r < static_cast<int>(rows.size()) ? Q(rows[static_cast<size_t>(r)].whole) : QString());
    });
    // Comes after the connect, so that this first change of the current cell already fills the
    // pane.
    if (!view.details.empty()) list->selectRow(0);
    return tab;
}

// Shows the path as one branch: each element becomes the child of the one before it. BuildCertView
// puts the top of the chain first, so root, CA and user certificate give three nested levels.
QWidget* PathTab(const CertView& view) {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    layout->addWidget(Label(QString::fromUtf8("证书路径"), tab, true));
    auto* tree = new QTreeWidget(tab);
    tree->setObjectName("path");
    tree->setHeaderHidden(true);
    QTreeWidgetItem* parent = nullptr;
    for (const CertViewPathRow& row : view.path) {
        auto* item = parent == nullptr ? new QTreeWidgetItem(tree) : new QTreeWidgetItem(parent);
        item->setText(0, Q(row.name));
        // The status travels with the item under UserRole, where the handler below reads it; no
        // lookup by row is needed.
        item->setData(0, Qt::UserRole, Q(row.status));
        // Compares with the exact text that StatusText returns for an element without errors. Both
        // places must change together, or sound certificates would get the warning icon.
        const bool good = row.status == "该证书没有问题。";
        item->setIcon(0, tree->style()->standardIcon(good ? QStyle::SP_FileIcon : QStyle::SP_MessageBoxWarning));
        parent = item;
    }
    tree->expandAll();
    layout->addWidget(tree, 3);
    layout->addWidget(Label(QString::fromUtf8("证书状态:"), tab, true));
    auto* status = new QPlainTextEdit(tab);
    status->setObjectName("status");
    status->setReadOnly(true);
    layout->addWidget(status, 1);
    QObject::connect(tree, &QTreeWidget::currentItemChanged, status, [status](QTreeWidgetItem* item, QTreeWidgetItem*) {
        status->setPlainText(item != nullptr ? item->data(0, Qt::UserRole).toString() : QString());
    });
    // At this point `parent` is the last item added. Selecting it after the connect also fills the
    // status pane; with an empty path both stay empty.
    if (parent != nullptr) tree->setCurrentItem(parent);  // the certificate viewed
    return tab;
}

QPushButton* Button(const char* text, QWidget* parent) { return new QPushButton(QString::fromUtf8(text), parent); }

}  // namespace

// Shows the view modally and returns IDOK however the window was closed, since there is nothing to
// choose. The dialog lives on the stack and deletes its child widgets on return.
DialogAnswer ShowCertificateView(const DialogRequest& request) {
    const CertView view = BuildCertView(TakeCertificateFacts(request));
    QDialog dialog;
    dialog.setObjectName(kViewCertificate);
    dialog.setWindowTitle(request.caption.empty() ? QString::fromUtf8("证书") : Q(request.caption));
    auto* layout = new QVBoxLayout(&dialog);
    // Data that does not parse as one certificate gives a single sentence in place of the tabs.
    if (view.valid) {
        auto* tabs = new QTabWidget(&dialog);
        tabs->addTab(GeneralTab(view), QString::fromUtf8("常规"));
        // The two flags work independently and each leaves out its own tab; the general tab stays
        // in either case.
        if (!(request.flags & CRYPTUI_HIDE_DETAILPAGE)) tabs->addTab(DetailsTab(view), QString::fromUtf8("详细信息"));
        if (!(request.flags & CRYPTUI_HIDE_HIERARCHYPAGE)) tabs->addTab(PathTab(view), QString::fromUtf8("证书路径"));
        layout->addWidget(tabs);
    } else {
        layout->addWidget(Label(QString::fromUtf8("此文件不是有效的证书。"), &dialog));
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    QPushButton* ok = Button("确定", &dialog);
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    dialog.resize(520, 600);
    dialog.exec();
    return DialogAnswer::Button(IDOK);
}

// Returns the index of the chosen item, or Cancelled. An empty list is answered as cancelled
// without showing a window.
DialogAnswer ShowCertificateChoice(const DialogRequest& request) {
    if (request.items.empty()) return DialogAnswer::Cancelled();
    QDialog dialog;
    dialog.setObjectName(kSelectCertificate);
    dialog.setWindowTitle(Q(request.caption));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(Label(QString::fromUtf8("请选择要使用的证书:"), &dialog));
    // Tests for the field's presence, so a caller's own columns win over the default ones.
    const std::string columnText = request.fields.count("columns") ? request.Field("columns") : CertificateChoiceColumns();
    const QStringList columns = Q(columnText).split('\t');
    const int count = static_cast<int>(request.items.size());
    auto* list = new QTableWidget(count, columns.size(), &dialog);
    list->setHorizontalHeaderLabels(columns);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setWordWrap(false);
    list->verticalHeader()->hide();
    list->horizontalHeader()->setStretchLastSection(true);
    // Pixels by column position; a fifth column and those after it get 100. The widths read back
    // into `total` size the window below.
    constexpr int kWidths[] = {140, 140, 90, 220};
    int total = 0;
    for (int c = 0; c < columns.size(); ++c) {
        list->setColumnWidth(c, c < static_cast<int>(std::size(kWidths)) ? kWidths[c] : 100);
        total += list->columnWidth(c);
    }
    for (int r = 0; r < count; ++r) {
        const std::string row = request.Field("row" + std::to_string(r));
        // A "row0" field such as "A\tB\t2026/1/5\tC" fills four cells. Without row text, the
        // item's own text goes into the first column and the others stay blank.
        const QStringList cells = row.empty() ? QStringList{Q(request.items[static_cast<size_t>(r)])} : Q(row).split('\t');
        for (int c = 0; c < cells.size() && c < columns.size(); ++c) list->setItem(r, c, new QTableWidgetItem(cells[c]));
    }
    layout->addWidget(list);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    QPushButton* ok = Button("确定", &dialog);
    QPushButton* viewButton = Button("查看证书", &dialog);
    QPushButton* cancel = Button("取消", &dialog);
    for (QPushButton* b : {ok, viewButton, cancel}) buttons->addWidget(b);
    layout->addLayout(buttons);
    // Nothing is marked at first; the selectionChanged handler enables both buttons once a row is.
    ok->setEnabled(false);
    viewButton->setEnabled(false);
    ok->setDefault(true);
    // Gives the marked row or -1. It captures only the list pointer by value, so the handlers can
    // copy it freely.
    auto marked = [list] {
        const QModelIndexList rows = list->selectionModel()->selectedRows();
        return rows.isEmpty() ? -1 : rows.first().row();
    };
    QObject::connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, &dialog, [=] {
        ok->setEnabled(marked() >= 0);
        viewButton->setEnabled(marked() >= 0);
    });
    // The handlers that capture by reference use locals of this function; they stay valid because
    // exec() below does not return while the dialog is open.
    QObject::connect(ok, &QPushButton::clicked, &dialog, [&] {
        if (marked() >= 0) dialog.accept();
    });
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    // Accepts without looking at the selection; the check after exec() covers a double click that
    // leaves no row marked.
    QObject::connect(list, &QTableWidget::cellDoubleClicked, &dialog, [&](int, int) { dialog.accept(); });
    // Shows the marked certificate while the choice stays open. Its facts are taken from this
    // request under the row's prefix and put into a new request, which goes through UiService.
    QObject::connect(viewButton, &QPushButton::clicked, &dialog, [&] {
        const int r = marked();
        if (r < 0) return;
        // Row 2 gives "cert2.", so the facts are read from "cert2.der", "cert2.key" and so on.
        const std::string prefix = "cert" + std::to_string(r) + ".";
        DialogRequest view;
        view.kind = kViewCertificate;
        const CertificateFacts facts = TakeCertificateFacts(request, prefix);
        PutCertificateFacts(view, facts);
        view.text = CertificateViewText(facts);
        UiService::Instance().Show(view);
    });
    const QMargins margins = layout->contentsMargins();
    // Room for the columns, both frame edges, a vertical scroll bar and the layout's margins, so
    // that no horizontal scroll bar is needed at first.
    dialog.resize(total + 2 * list->frameWidth() + list->verticalScrollBar()->sizeHint().width() + margins.left() +
                      margins.right(),
                  360);
    // An accepted dialog still counts as cancelled when no row is marked, so Choice never carries
    // -1.
    if (dialog.exec() != QDialog::Accepted || marked() < 0) return DialogAnswer::Cancelled();
    return DialogAnswer::Choice(marked());
}

}  // namespace vort::ui::detail
