// The Qt Widgets form of the certificate list (kCertList): a report list with full-row select
// and grid lines over "确定", "查看证书", "刷新证书" and "取消". Its caller shows one request per
// state of the dialog; the window stays open from one request to the next while the dialog goes
// on (after a view, a refresh, a double click on empty space) and closes with the answer that
// ends it (OK, a double-clicked row, cancel).
#include <windows.h>

#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include <string>
#include <vector>

#include "UiInternal.h"

namespace vort::ui::detail {
namespace {

QString Q(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size())); }

// Column widths of the dialog's list, in pixels (its dialog units at 1.5 pixels each).
constexpr int kColumnWidths[] = {180, 180, 150, 150, 150};

class CertListWindow : public QDialog {
public:
    CertListWindow() {
        setObjectName(kCertList);
        list_ = new QTableWidget(this);
        list_->setSelectionBehavior(QAbstractItemView::SelectRows);
        list_->setSelectionMode(QAbstractItemView::SingleSelection);
        list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
        list_->setShowGrid(true);
        list_->setWordWrap(false);
        list_->verticalHeader()->hide();
        list_->horizontalHeader()->setStretchLastSection(false);
        list_->horizontalHeader()->setHighlightSections(false);
        list_->viewport()->installEventFilter(this);

        ok_ = new QPushButton(QString::fromUtf8("确定"), this);
        view_ = new QPushButton(QString::fromUtf8("查看证书"), this);
        refresh_ = new QPushButton(QString::fromUtf8("刷新证书"), this);
        cancel_ = new QPushButton(QString::fromUtf8("取消"), this);
        ok_->setDefault(true);
        connect(ok_, &QPushButton::clicked, this, [this] { Finish(IDOK, MarkedRow()); });
        connect(view_, &QPushButton::clicked, this, [this] { Finish(kCertListView, MarkedRow()); });
        connect(refresh_, &QPushButton::clicked, this, [this] { Finish(kCertListRefresh, -1); });
        connect(cancel_, &QPushButton::clicked, this, [this] { Finish(IDCANCEL, -1); });

        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        for (QPushButton* b : {ok_, view_, refresh_, cancel_}) buttons->addWidget(b);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(list_);
        layout->addLayout(buttons);
        resize(474, 298);
    }

    // Shows the state the request describes; the marked row stays when the rows are the same.
    void Load(const DialogRequest& request) {
        setWindowTitle(Q(request.caption));
        const QStringList columns = Q(request.Field("columns")).split('\t');
        if (columns != columns_) {
            columns_ = columns;
            list_->setColumnCount(columns.size());
            list_->setHorizontalHeaderLabels(columns);
            int total = 0;
            for (int c = 0; c < columns.size(); ++c) {
                list_->setColumnWidth(c, c < static_cast<int>(std::size(kColumnWidths)) ? kColumnWidths[c] : 100);
                total += list_->columnWidth(c);
            }
            FitColumns(total);
        }
        if (request.items != rows_) {
            rows_ = request.items;
            list_->clearContents();
            list_->setRowCount(static_cast<int>(rows_.size()));
            for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
                const QStringList cells = Q(rows_[static_cast<size_t>(r)]).split('\t');
                for (int c = 0; c < cells.size() && c < list_->columnCount(); ++c)
                    list_->setItem(r, c, new QTableWidgetItem(cells[c]));
            }
            list_->clearSelection();
            list_->setCurrentIndex(QModelIndex());
        }
        ok_->setEnabled(request.Field("ok") == "1");
        view_->setEnabled(request.Field("view") == "1");
        refresh_->setVisible(request.fields.count("refresh") != 0);
        refresh_->setEnabled(request.Field("refresh") == "1");
    }

    // Waits for the user's next action.
    DialogAnswer Run() {
        answer_ = DialogAnswer::Cancelled();
        setWindowModality(Qt::ApplicationModal);
        if (!isVisible()) {
            show();
            list_->setFocus();
        }
        raise();
        activateWindow();
        QEventLoop loop;
        loop_ = &loop;
        loop.exec(QEventLoop::DialogExec);
        loop_ = nullptr;
        return answer_;
    }

    // Esc and the window's close control.
    void reject() override { Finish(IDCANCEL, -1); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == list_->viewport() && event->type() == QEvent::MouseButtonDblClick) {
            const int row = list_->indexAt(static_cast<QMouseEvent*>(event)->pos()).row();
            if (row < 0) list_->clearSelection();
            Finish(kCertListDoubleClick, row);
            return true;
        }
        return QDialog::eventFilter(watched, event);
    }

private:
    // Wide enough for columns of `total` pixels beside a vertical scroll bar, without a
    // horizontal one; a window made wider by the user stays as it is.
    void FitColumns(int total) {
        const QMargins margins = layout()->contentsMargins();
        const int wanted = total + 2 * list_->frameWidth() + list_->verticalScrollBar()->sizeHint().width() +
                           margins.left() + margins.right();
        if (width() < wanted) resize(wanted, height());
    }

    int MarkedRow() const {
        const QModelIndexList marked = list_->selectionModel()->selectedRows();
        return marked.isEmpty() ? -1 : marked.first().row();
    }

    void Finish(int button, int index) {
        if (loop_ == nullptr) return;  // between two requests: nobody waits for an answer
        answer_ = DialogAnswer::Choice(index, button);
        loop_->quit();
    }

    QTableWidget* list_;
    QPushButton* ok_;
    QPushButton* view_;
    QPushButton* refresh_;
    QPushButton* cancel_;
    QStringList columns_;
    std::vector<std::string> rows_;
    DialogAnswer answer_;
    QEventLoop* loop_ = nullptr;
};

// Whether the dialog ends with this answer (else its caller shows the next state).
bool Ends(const DialogAnswer& answer) {
    if (answer.button == kCertListView || answer.button == kCertListRefresh) return false;
    if (answer.button == kCertListDoubleClick) return answer.index >= 0;
    return true;
}

}  // namespace

DialogAnswer ShowCertList(const DialogRequest& request) {
    static QPointer<CertListWindow> open;  // the window of the dialog that is going on
    if (open == nullptr) open = new CertListWindow;
    open->Load(request);
    const DialogAnswer answer = open->Run();
    if (Ends(answer) && open != nullptr) delete open.data();
    return answer;
}

}  // namespace vort::ui::detail
