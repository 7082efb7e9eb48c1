// The Qt widgets form of the list dialogs (202, 205, 206): a label when the dialog has one, a
// report list with whole-row selection whose header clicks come back to the dialog for sorting,
// and the dialog's push buttons. The dialog shows one request per state; the window stays open
// from one request to the next and closes with the answer that ends the dialog (OK with a row,
// cancel).
#include "enrolhost/qt/ListDialogQt.h"

#include "enrolhost/ListDialog.h"

#include "vort/ui/UiService.h"

#include <QDialog>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QBitmap>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <string>
#include <vector>

namespace {

// The byte count is passed along, so the conversion does not depend on a terminating zero.
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Turns the hexadecimal text of a BMP image into a row icon whose pure black pixels are
// transparent. Text that does not decode to a BMP gives a null icon, and Load then leaves the rows
// without one.
QIcon RowIcon(const std::string& hex) {
    const QByteArray bmp = QByteArray::fromHex(QByteArray::fromStdString(hex));
    QImage image = QImage::fromData(bmp, "BMP");
    if (image.isNull()) return QIcon();
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setMask(QBitmap::fromImage(image.createMaskFromColor(qRgb(0, 0, 0), Qt::MaskInColor)));
    return QIcon(pixmap);
}

// One window serves successive states of a dialog: Load fills it from a request, then Run blocks
// until a button, a header click or a cancel reaches Finish. Load has to come before Run, because
// the buttons answer with the row that Load marked.
class ListWindow : public QDialog {
public:
    explicit ListWindow(const std::string& kind) {
        // ShowListDialogQt compares this name with the kind it is asked for, to tell whether the
        // open window can be reused.
        setObjectName(Q(kind));
        label_ = new QLabel(this);
        list_ = new QTableWidget(this);
        list_->setSelectionBehavior(QAbstractItemView::SelectRows);
        list_->setSelectionMode(QAbstractItemView::SingleSelection);
        list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
        list_->setWordWrap(false);
        list_->setShowGrid(false);
        list_->verticalHeader()->hide();
        list_->horizontalHeader()->setHighlightSections(false);
        list_->horizontalHeader()->setSectionsClickable(true);
        list_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        // Nothing is sorted here. The click ends the current Run with the column number in place
        // of a row, and the caller is expected to come back with the next state. The number is the
        // logical one, so it still names the same column after the user has moved it.
        connect(list_->horizontalHeader(), &QHeaderView::sectionClicked, this,
                [this](int logical) { Finish(enrolhost::kListColumnClick, logical); });
        // An emptied selection leaves mark_ as it was, so a button still answers with the last row
        // chosen.
        connect(list_, &QTableWidget::itemSelectionChanged, this, [this] {
            const QModelIndexList rows = list_->selectionModel()->selectedRows();
            if (!rows.isEmpty()) mark_ = rows.first().row();
        });
        buttons_ = new QHBoxLayout;
        // The stretch comes first and takes the spare width, which pushes the buttons added later
        // to the right.
        buttons_->addStretch();
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(label_);
        layout->addWidget(list_);
        layout->addLayout(buttons_);
        resize(480, 260);
    }

    void Load(const vort::ui::DialogRequest& request) {
        setWindowTitle(Q(request.caption));
        // Changing a flag hides a shown window: only when it changes.
        const bool topmost = request.Field("topmost") == "1";
        if (((windowFlags() & Qt::WindowStaysOnTopHint) != 0) != topmost) setWindowFlag(Qt::WindowStaysOnTopHint, topmost);
        label_->setText(Q(request.Field("label")));
        label_->setVisible(!request.Field("label").empty());
        // Each button is "id=caption", separated by tabs: "1=OK<tab>2=Cancel" gives two buttons
        // answering 1 and 2, the first being the default. They are rebuilt only when the text
        // changes, so an unchanged row of buttons survives from state to state.
        if (buttonsText_ != request.Field("buttons")) {
            buttonsText_ = request.Field("buttons");
            // Deleting a widget also takes it out of its layout and drops its connections.
            for (QPushButton* b : pushButtons_) delete b;
            pushButtons_.clear();
            bool first = true;
            for (const QString& spec : Q(buttonsText_).split('\t', Qt::SkipEmptyParts)) {
                const int id = spec.section('=', 0, 0).toInt();
                // Everything behind the first "=" is the caption, so a caption may itself contain
                // that sign.
                auto* b = new QPushButton(spec.section('=', 1), this);
                b->setDefault(first);
                first = false;
                connect(b, &QPushButton::clicked, this, [this, id] { Finish(id, mark_); });
                buttons_->addWidget(b);
                pushButtons_.push_back(b);
            }
        }
        const QStringList columns = Q(request.Field("columns")).split('\t');
        const QStringList widths = Q(request.Field("widths")).split(',');
        list_->setColumnCount(columns.size());
        list_->setHorizontalHeaderLabels(columns);
        // Columns beyond the list of widths get 100 pixels: three columns with "60,80" become 60,
        // 80 and 100 wide.
        for (int c = 0; c < columns.size(); ++c) list_->setColumnWidth(c, c < widths.size() ? widths[c].toInt() : 100);
        // The style is read as hexadecimal: "30" contains bit 0x10 and lets the user move columns,
        // "20" does not.
        list_->horizontalHeader()->setSectionsMovable((Q(request.Field("exstyle")).toUInt(nullptr, 16) & 0x10) != 0);
        const QIcon icon = RowIcon(request.Field("smallicon"));
        // Signals stay blocked while the rows are replaced; otherwise the selection handler would
        // overwrite mark_ with a row of the half-filled list.
        list_->blockSignals(true);
        list_->clearContents();
        list_->setRowCount(static_cast<int>(request.items.size()));
        for (int r = 0; r < static_cast<int>(request.items.size()); ++r) {
            const QStringList cells = Q(request.items[static_cast<size_t>(r)]).split('\t');
            // Cells beyond the last column are dropped; a row with too few cells leaves the
            // remaining ones empty.
            for (int c = 0; c < cells.size() && c < columns.size(); ++c) {
                auto* item = new QTableWidgetItem(cells[c]);
                if (c == 0 && !icon.isNull()) item->setIcon(icon);
                list_->setItem(r, c, item);
            }
        }
        // Text that is empty or not a number reads as 0 and marks the first row. A mark outside
        // the list selects nothing but is kept, so a button then answers with that very value, for
        // example -1.
        mark_ = Q(request.Field("mark")).toInt();
        list_->clearSelection();
        if (mark_ >= 0 && mark_ < list_->rowCount()) list_->selectRow(mark_);
        list_->blockSignals(false);
    }

    vort::ui::DialogAnswer Run() {
        // This answer stands if the loop ends without Finish having been called.
        answer_ = vort::ui::DialogAnswer::Cancelled();
        setWindowModality(Qt::ApplicationModal);
        if (!isVisible()) {
            show();
            list_->setFocus();
        }
        raise();
        activateWindow();
        // loop_ points to a local object, so it is set just for the time of exec and cleared
        // before returning; Finish uses it to see whether an answer is awaited.
        QEventLoop loop;
        loop_ = &loop;
        loop.exec(QEventLoop::DialogExec);
        loop_ = nullptr;
        return answer_;
    }

    // Esc and the window's close control.
    void reject() override { Finish(IDCANCEL, -1); }

private:
    void Finish(int button, int index) {
        if (loop_ == nullptr) return;  // between two requests nobody waits for an answer
        answer_ = vort::ui::DialogAnswer::Choice(index, button);
        // The window is not closed here: quitting the loop hands the answer to Run's caller, which
        // decides whether the window goes.
        loop_->quit();
    }

    QLabel* label_;
    QTableWidget* list_;
    QHBoxLayout* buttons_;
    std::vector<QPushButton*> pushButtons_;
    std::string buttonsText_;
    int mark_ = -1;
    vort::ui::DialogAnswer answer_;
    QEventLoop* loop_ = nullptr;
};

// Whether the dialog ends with this answer (else its caller shows the next state).
bool Ends(const vort::ui::DialogAnswer& answer) {
    // OK without a row, a header click and other buttons leave the window open for the next
    // request.
    return answer.button == IDCANCEL || (answer.button == IDOK && answer.index >= 0);
}

}  // namespace

namespace enrolhost {

vort::ui::DialogAnswer ShowListDialogQt(const std::string& kind, const vort::ui::DialogRequest& request) {
    static QPointer<ListWindow> open;  // the window of the dialog that is going on
    // A window left over from another kind is removed first. The QPointer turns null when its
    // window is deleted, so the next line then creates a fresh one.
    if (open != nullptr && open->objectName() != Q(kind)) delete open.data();
    if (open == nullptr) open = new ListWindow(kind);
    open->Load(request);
    const vort::ui::DialogAnswer answer = open->Run();
    if (Ends(answer) && open != nullptr) delete open.data();
    return answer;
}

void RegisterListDialogQtHandler(const char* kind) {
    // The handler keeps its own copy of the name, so the caller's pointer need not outlive this
    // call.
    const std::string name = kind;
    vort::ui::UiService::Instance().RegisterQtHandler(
        name, [name](const vort::ui::DialogRequest& request) { return ShowListDialogQt(name, request); });
}

}  // namespace enrolhost
