// The list view base of the control's lists (see ListCtrl.h).
#include "ListCtrl.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QMimeData>
#include <QPainter>

#include <limits>

#include "UtilColors.h"

namespace cryptoctl::util {

// The text goes out in two forms: Unicode for other programs, and the untouched bytes under
// kClipboardAnsiText, which ClipboardText reads back without a conversion. An empty text still
// replaces what the clipboard held.
BOOL CopyTextToClipboard(const std::string& gbk) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return FALSE;
    auto* data = new QMimeData;
    data->setText(FromGbk(gbk));
    data->setData(kClipboardAnsiText, QByteArray(gbk.data(), static_cast<int>(gbk.size())));
    clipboard->setMimeData(data);  // the clipboard owns it from here on
    return TRUE;
}

// The byte form is looked for first, so text copied by a list comes back byte for byte; text from
// another program goes through ToGbk. An empty result can mean no clipboard, no data or an empty
// text.
std::string ClipboardText() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard != nullptr ? clipboard->mimeData() : nullptr;
    if (data == nullptr) return std::string();
    if (data->hasFormat(kClipboardAnsiText)) {
        const QByteArray bytes = data->data(kClipboardAnsiText);
        // The length is passed along, so a zero byte inside the data does not end the text early.
        return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
    }
    return ToGbk(data->text());
}

}  // namespace cryptoctl::util

namespace {

using cryptoctl::util::FromColorRef;
using cryptoctl::util::FromGbk;
using cryptoctl::util::ToGbk;

// The custom draw: the row's text colour and background, the column's alignment.
class RowColorDelegate : public QStyledItemDelegate {
public:
    // The list is also the QObject parent and so owns the delegate, which is why list_ is a plain
    // pointer that is not deleted here.
    explicit RowColorDelegate(CListCtrl* list) : QStyledItemDelegate(list), list_(list) {}

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        // The base call has to come first: it fills the option from the cell's own data and would
        // otherwise overwrite the colours and alignment set below.
        QStyledItemDelegate::initStyleOption(option, index);
        QColor color;
        if (list_->RowTextColor(index.row(), color)) option->palette.setColor(QPalette::Text, color);
        if (list_->RowBackground(index.row(), color)) option->backgroundBrush = color;
        // Alignment is looked up by column at paint time, so the cells need no alignment of their
        // own.
        const int format = list_->GetColumnFormat(index.column());
        option->displayAlignment = Qt::AlignVCenter | (format == LVCFMT_CENTER  ? Qt::AlignHCenter
                                                       : format == LVCFMT_RIGHT ? Qt::AlignRight
                                                                                : Qt::AlignLeft);
    }

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
        auto* editor = new CCellEdit(parent);
        editor->setFrame(true);
        // A cell's text is edited whole, however long it is.
        editor->setMaxLength(std::numeric_limits<int>::max());
        // OpenCellEditor learns of the new editor through this call. The list holds it in a
        // QPointer, which turns null by itself when the view deletes the editor.
        list_->SetCellEditor(editor);
        return editor;
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        auto* edit = static_cast<CCellEdit*>(editor);
        edit->setText(index.data(Qt::DisplayRole).toString());
        edit->setReadOnly(list_->CellEditReadOnly());
    }
    // The model is not written here. The text goes to the virtual OnCellEdited, so a derived list
    // decides what an edit does; the base version stores it with SetItemText.
    void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override {
        // Only an edit that was not cancelled (Esc) comes here.
        list_->OnCellEdited(index.row(), index.column(), ToGbk(static_cast<CCellEdit*>(editor)->text()));
    }
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override {
        auto* edit = static_cast<CCellEdit*>(editor);
        // For a cell with left 100, right 179, top 40 and height 20 the editor gets x 104, y 38,
        // width 75 and height 24. In a column 10 pixels wide the width would be 5, so the minimum
        // of 20 applies.
        edit->m_x = option.rect.left() + 4;
        // The cell's label area grown by 2 pixels up and down, from the pinned left edge.
        edit->setGeometry(QRect(edit->m_x, option.rect.top() - 2, std::max(20, option.rect.right() - edit->m_x),
                                option.rect.height() + 4));
    }

private:
    CListCtrl* list_;
};

}  // namespace

CListCtrl::CListCtrl(QWidget* parent) : QTableWidget(parent) {
    setItemDelegate(new RowColorDelegate(this));
    verticalHeader()->setVisible(false);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    setShowGrid(false);
    // With no edit triggers a click or key press does not open an editor; OpenCellEditor does it
    // with editItem, which works regardless of the triggers.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    horizontalHeader()->setHighlightSections(false);
    setWordWrap(false);
    // Taken from the palette so that GetTextColor gives the real colour before SetTextColor is
    // first called.
    m_clrText = cryptoctl::util::ToColorRef(palette().color(QPalette::Text));
}

CListCtrl::~CListCtrl() = default;

// An index outside 0..columnCount(), such as -1, appends the column; the index really used is
// returned.
int CListCtrl::InsertColumn(int index, const std::string& title, int format, int width) {
    if (index < 0 || index > columnCount()) index = columnCount();
    insertColumn(index);
    auto* header = new QTableWidgetItem(FromGbk(title));
    header->setTextAlignment(Qt::AlignVCenter |
                             (format == LVCFMT_CENTER ? Qt::AlignHCenter : format == LVCFMT_RIGHT ? Qt::AlignRight : Qt::AlignLeft));
    setHorizontalHeaderItem(index, header);
    setColumnWidth(index, width);
    // m_ColumnFormats runs parallel to the columns, so it is changed at the same index here and in
    // DeleteColumn; otherwise the later columns would take a neighbour's alignment.
    m_ColumnFormats.insert(m_ColumnFormats.begin() + index, format);
    return index;
}

BOOL CListCtrl::DeleteColumn(int index) {
    if (index < 0 || index >= columnCount()) return FALSE;
    removeColumn(index);
    m_ColumnFormats.erase(m_ColumnFormats.begin() + index);
    return TRUE;
}

int CListCtrl::GetColumnFormat(int column) const {
    return column >= 0 && column < static_cast<int>(m_ColumnFormats.size()) ? m_ColumnFormats[static_cast<size_t>(column)]
                                                                            : LVCFMT_LEFT;
}

int CListCtrl::InsertItem(int row, const std::string& text) {
    if (row < 0 || row > rowCount()) row = rowCount();
    insertRow(row);
    // Cells are made for the columns that exist now. A column inserted later has none in the older
    // rows, which SetItemText makes up for by creating the cell on demand.
    for (int c = 0; c < std::max(1, columnCount()); ++c) setItem(row, c, new QTableWidgetItem(c == 0 ? FromGbk(text) : QString()));
    return row;
}

BOOL CListCtrl::SetItemText(int row, int column, const std::string& text) {
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return FALSE;
    QTableWidgetItem* cell = item(row, column);
    if (cell == nullptr) setItem(row, column, cell = new QTableWidgetItem);
    cell->setText(FromGbk(text));
    return TRUE;
}

// A position without a cell gives the same empty string as a blank cell.
std::string CListCtrl::GetItemText(int row, int column) const {
    const QTableWidgetItem* cell = row >= 0 && column >= 0 ? item(row, column) : nullptr;
    return cell != nullptr ? ToGbk(cell->text()) : std::string();
}

BOOL CListCtrl::DeleteItem(int row) {
    if (row < 0 || row >= rowCount()) return FALSE;
    removeRow(row);
    return TRUE;
}

BOOL CListCtrl::DeleteAllItems() {
    setRowCount(0);
    return TRUE;
}

// The new style replaces the old one whole, so a caller that wants to add a bit must pass the
// earlier bits too. Bits other than the three tested here are stored and returned but change
// nothing.
DWORD CListCtrl::SetExtendedStyle(DWORD style) {
    const DWORD old = m_dwExStyle;
    m_dwExStyle = style;
    setShowGrid((style & LVS_EX_GRIDLINES) != 0);
    setSelectionBehavior((style & LVS_EX_FULLROWSELECT) ? QAbstractItemView::SelectRows : QAbstractItemView::SelectItems);
    horizontalHeader()->setSectionsMovable((style & LVS_EX_HEADERDRAGDROP) != 0);
    return old;
}

void CListCtrl::SetTextColor(COLORREF color) {
    m_clrText = color;
    QPalette p = palette();
    p.setColor(QPalette::Text, FromColorRef(color));
    setPalette(p);
}

int CListCtrl::HitTest(const QPoint& point, int* column) const {
    const QModelIndex index = indexAt(point);
    if (column != nullptr) *column = index.isValid() ? index.column() : -1;
    return index.isValid() ? index.row() : -1;
}

BOOL CListCtrl::OpenCellEditor(int row, int column) {
    QTableWidgetItem* cell = row >= 0 && column >= 0 ? item(row, column) : nullptr;
    if (cell == nullptr) return FALSE;
    setCurrentItem(cell);
    // The view calls the delegate's createEditor before this returns, so m_pEditor can be used on
    // the next line.
    editItem(cell);
    if (m_pEditor) m_pEditor->setFocus();
    return m_pEditor ? TRUE : FALSE;
}

// A list that does not override this copies blank records: CopyAllRecords then yields just "\r\n"
// per row.
std::string CListCtrl::RecordLine(int, std::vector<std::string>*) const { return std::string(); }

BOOL CListCtrl::CopyAllRecords() {
    std::string all;
    for (int r = 0; r < GetItemCount(); ++r) all += RecordLine(r, nullptr) + "\r\n";
    return cryptoctl::util::CopyTextToClipboard(all);
}

int CListCtrl::PasteRow(int row, const std::vector<std::string>& buffer, bool firstAtZero) {
    if (buffer.empty()) return -1;
    int target = row;
    // The header count sets how many cells are written: surplus buffer entries are ignored,
    // missing ones become empty. Column 0 must come first, since it makes the row that the others
    // fill.
    for (int c = 0; c < GetHeaderCount(); ++c) {
        const std::string text = static_cast<size_t>(c) < buffer.size() ? buffer[static_cast<size_t>(c)] : std::string();
        if (c == 0) {
            // firstAtZero matters for row 0 of a one-row list, which is both first and last: true
            // pastes above it, false below. In a list of three rows, row 2 gives a new row 3,
            // while row 1 gives a new row 1 and pushes the old one down.
            if (GetItemCount() == 0 || (firstAtZero && row == 0)) target = InsertItem(0, text);
            else if (row == GetItemCount() - 1) target = InsertItem(GetItemCount(), text);
            else target = InsertItem(row, text);
        } else {
            SetItemText(target, c, text);
        }
    }
    return target;
}

bool CListCtrl::RowTextColor(int, QColor&) const { return false; }
bool CListCtrl::RowBackground(int, QColor&) const { return false; }
