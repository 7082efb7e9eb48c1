// The sortable list with editable cells (see CellListCtrl.h). Records hold their own copies of the
// cells' texts, so the sort never reads the view; every text that reaches a cell (SetCellText,
// the list's own text setting, the further columns of AddRow) also reaches its row's record.
#include "CellListCtrl.h"

#include <QApplication>
#include <QBitmap>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>

#include <algorithm>
#include <cstdlib>

#include "UtilColors.h"

namespace {

using cryptoctl::util::FromColorRef;
using cryptoctl::util::FromGbk;
using cryptoctl::util::ListMessage;
using cryptoctl::util::ToColorRef;

// Ties each table row to a heap record through a raw pointer kept in the data of the row's column
// 0 item under this role, while m_Records owns the records. InsertItem creates the record,
// SetItemText keeps its texts in step, and DeleteItem and DeleteAllItems free it. A header click
// passes through OnColumnClick to SortByColumn, which reorders the items by what CompareRows finds
// in their records. Mouse presses maintain one picked cell, and a finished edit comes back through
// OnCellEdited into the same text path. The sort column and direction are shared with the header,
// which draws the arrow.
constexpr int kRecordRole = Qt::UserRole + 1;

}  // namespace

// ---- CArrowHeaderCtrl ----------------------------------------------------------------------------

CArrowHeaderCtrl::CArrowHeaderCtrl(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    // QHeaderView emits sectionClicked for clickable sections alone, and the list's sort hangs on
    // that signal.
    setSectionsClickable(true);
    setHighlightSections(false);
}

void CArrowHeaderCtrl::SetSortArrow(int column, BOOL ascending) {
    m_nSortColumn = column;
    m_bSortAscending = ascending;
    viewport()->update();
}

// The base paints the section first, so the arrow lies on top of it. For a section 20 high with
// its top at y = 0 and its right edge at x = 99, q is 5: the triangle spans x 84 to 94 and y 5 to
// 14, with its apex at x 89.
void CArrowHeaderCtrl::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
    QHeaderView::paintSection(painter, rect, logicalIndex);
    if (logicalIndex != m_nSortColumn) return;
    // A triangle 2q wide between q and height - q, 3q clear of the right edge; apex up when
    // ascending. Its lit edge in the highlight colour, the others in the shadow colour.
    const int q = rect.height() / 4;
    const int right = rect.right() - q, left = right - 2 * q, top = rect.top() + q, bottom = rect.bottom() - q;
    const int mid = (left + right) / 2;
    painter->save();
    // Keeps the lines inside this section when it is narrower than the arrow; the restore below
    // lifts the clip again.
    painter->setClipRect(rect);
    const QPalette& pal = palette();
    if (m_bSortAscending) {
        painter->setPen(pal.color(QPalette::Light));
        painter->drawLine(mid, top, right, bottom);
        painter->drawLine(left, bottom, right, bottom);
        painter->setPen(pal.color(QPalette::Dark));
        painter->drawLine(left, bottom, mid, top);
    } else {
        painter->setPen(pal.color(QPalette::Light));
        painter->drawLine(right, top, mid, bottom);
        painter->setPen(pal.color(QPalette::Dark));
        painter->drawLine(left, top, right, top);
        painter->drawLine(left, top, mid, bottom);
    }
    painter->restore();
}

// Storing appends, so the archive should be empty beforehand if it is to be loaded again: loading
// reads the count from element 0. Three columns take four numbers.
void CArrowHeaderCtrl::Serialize(std::vector<std::int32_t>& archive, bool storing) {
    if (storing) {
        archive.push_back(count());
        for (int i = 0; i < count(); ++i) archive.push_back(sectionSize(i));
        return;
    }
    // Checked before any width is applied, so an archive that is empty, too short or made for
    // another column count leaves all widths as they were.
    if (archive.empty() || archive[0] != count() || archive.size() < static_cast<size_t>(count()) + 1) return;
    for (int i = 0; i < count(); ++i) resizeSection(i, archive[static_cast<size_t>(i) + 1]);
}

// ---- CCellListCtrl -------------------------------------------------------------------------------

CCellListCtrl::CCellListCtrl(QWidget* parent) : CListCtrl(parent), m_pHeader(new CArrowHeaderCtrl(this)) {
    setHorizontalHeader(m_pHeader);
    // New records start with these two colours, and SetCellColors falls back to them for -1. They
    // are read once here, so a later palette change does not reach them.
    m_clrDefaultText = ToColorRef(palette().color(QPalette::Text));
    m_clrDefaultBack = ToColorRef(palette().color(QPalette::Base));
    QObject::connect(m_pHeader, &QHeaderView::sectionClicked, this, [this](int column) { OnColumnClick(column); });
}

CCellListCtrl::~CCellListCtrl() = default;

// Also called by SetEvenRowColor with the current flag, so that a new even-row colour reaches the
// viewport's palette. Switching off puts the list's own base colour back.
void CCellListCtrl::EnableCustomBackground(BOOL enable) {
    m_bCustomBackground = enable;
    // The erase: the whole viewport in the even-row colour, the rows painted over it.
    QPalette p = viewport()->palette();
    p.setColor(QPalette::Base, enable ? FromColorRef(m_clrEvenRow) : palette().color(QPalette::Base));
    viewport()->setPalette(p);
    viewport()->update();
}

// Removes columns from the last one down, so the indices still to be deleted do not shift, then
// adds the new ones from index 0.
BOOL CCellListCtrl::SetColumns(const std::string& text, int format) {
    while (columnCount() > 0) DeleteColumn(columnCount() - 1);
    m_iNumColumns = 0;
    return AddColumns(text, format);
}

BOOL CCellListCtrl::SetColumnsFromResource(HINSTANCE module, UINT id) {
    char text[4096] = {};
    // LoadStringA returns 0 when it finds no string; the text is then empty, and the list ends up
    // with no columns.
    const int n = LoadStringA(module, id, text, sizeof text);
    return SetColumns(std::string(text, n > 0 ? static_cast<size_t>(n) : 0), LVCFMT_LEFT);
}

// For "Name,120;Size,80" the first pass finds the comma at 4 and the semicolon at 8 and adds
// "Name" 120 wide; the second starts at 9, finds no further semicolon, adds "Size" 80 wide and
// returns. A trailing semicolon is harmless, since the next pass finds no comma and returns TRUE.
// Columns added before a failed insertion stay.
BOOL CCellListCtrl::AddColumns(const std::string& text, int format) {
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(',', at);
        if (comma == std::string::npos) return TRUE;
        const std::string title = text.substr(at, comma - at);
        const size_t semi = text.find(';', comma + 1);
        const int width = std::atoi(text.substr(comma + 1, semi == std::string::npos ? std::string::npos : semi - comma - 1).c_str());
        m_iNumColumns = columnCount();
        if (InsertColumn(m_iNumColumns, title, format, width) != m_iNumColumns) return FALSE;
        ++m_iNumColumns;
        if (semi == std::string::npos) return TRUE;
        at = semi + 1;
    }
}

// Gives null for a row out of range, a row without an item in column 0, or an item that carries no
// record yet. Callers must allow for that. Replacing the column 0 item by another would cut the
// row off from its record.
CellRowRecord* CCellListCtrl::Record(int row) const {
    const QTableWidgetItem* first = row >= 0 && row < rowCount() ? item(row, 0) : nullptr;
    return first != nullptr ? reinterpret_cast<CellRowRecord*>(first->data(kRecordRole).value<quintptr>()) : nullptr;
}

const CellRowRecord* CCellListCtrl::GetRecord(int row) const { return Record(row); }

void CCellListCtrl::MakeRecord(int row) {
    m_iNumColumns = columnCount();
    QTableWidgetItem* first = item(row, 0);
    // A second call for the same row changes nothing, so a row never gets two records.
    if (first == nullptr || Record(row) != nullptr) return;
    auto record = std::make_unique<CellRowRecord>();
    for (int c = 0; c < m_iNumColumns; ++c) {
        record->texts.push_back(GetItemText(row, c));
        record->textColors.push_back(m_clrDefaultText);
        record->backColors.push_back(m_clrDefaultBack);
    }
    // The pointer stays good after the move into m_Records, because the record itself does not
    // move on the heap, even when the vector grows.
    first->setData(kRecordRole, QVariant::fromValue(reinterpret_cast<quintptr>(record.get())));
    m_Records.push_back(std::move(record));
}

int CCellListCtrl::InsertItem(int row, const std::string& text) {
    // The base returns the index the row really got, and the record must be made for that one
    // rather than for the index asked for.
    row = CListCtrl::InsertItem(row, text);
    MakeRecord(row);
    return row;
}

// The cell is written first, and a refusal by the base leaves the record untouched. A row without
// a record still gets its cell text.
BOOL CCellListCtrl::SetItemText(int row, int column, const std::string& text) {
    if (!CListCtrl::SetItemText(row, column, text)) return FALSE;
    if (CellRowRecord* r = Record(row)) {
        // Columns may have been added after the record was made. With 2 texts and column 4, all
        // three vectors grow to 5 entries, so they keep equal lengths and SetCellColors can test
        // the size of texts alone.
        if (r->texts.size() <= static_cast<size_t>(column)) {
            r->texts.resize(static_cast<size_t>(column) + 1);
            r->textColors.resize(r->texts.size(), m_clrDefaultText);
            r->backColors.resize(r->texts.size(), m_clrDefaultBack);
        }
        r->texts[static_cast<size_t>(column)] = text;
    }
    return TRUE;
}

BOOL CCellListCtrl::SetCellText(int row, int column, const std::string& text) { return SetItemText(row, column, text); }

BOOL CCellListCtrl::DeleteItem(int row) {
    // Fetched before the row goes, because the pointer sits in the row's item. Afterwards r serves
    // just as an address to find the owner in m_Records.
    CellRowRecord* r = Record(row);
    if (!CListCtrl::DeleteItem(row)) return FALSE;
    m_Records.erase(std::remove_if(m_Records.begin(), m_Records.end(), [r](const auto& p) { return p.get() == r; }),
                    m_Records.end());
    // A picked index that still lies inside the list is kept; one past the new end is dropped.
    if (m_nSelectedRow >= rowCount()) ClearCellSelection();
    return TRUE;
}

BOOL CCellListCtrl::DeleteAllItems() {
    CListCtrl::DeleteAllItems();
    // Freed after the rows, so no item is left holding the address of a deleted record.
    m_Records.clear();
    ClearCellSelection();
    return TRUE;
}

int CCellListCtrl::AddRow(const std::vector<std::string>& texts) {
    m_iNumColumns = columnCount();
    const int row = InsertItem(rowCount(), texts.empty() ? std::string() : texts[0]);
    // Texts beyond the last column are ignored, and columns without a text stay as InsertItem left
    // them.
    for (int c = 1; c < m_iNumColumns && static_cast<size_t>(c) < texts.size(); ++c) SetItemText(row, c, texts[static_cast<size_t>(c)]);
    return row;
}

// The colour is stored under the row's index, apart from its record, and RowTextColor hands it out
// only while row text colours are enabled.
void CCellListCtrl::SetRowTextColor(int row, COLORREF color) {
    if (row < 0 || row >= rowCount()) return;
    m_RowTextColors[row] = color;
    RedrawCell(row, -1);
}

void CCellListCtrl::SetCellColors(int row, int column, COLORREF textColor, COLORREF backColor) {
    if (row < 0 || row >= rowCount()) {
        ListMessage("行参数无效!");
        return;
    }
    if (column < 0 || column >= columnCount()) {
        ListMessage("列参数无效!");
        return;
    }
    // A colour for a column the record does not cover yet is dropped; SetItemText on that column
    // widens the record.
    if (CellRowRecord* r = Record(row); r != nullptr && static_cast<size_t>(column) < r->texts.size()) {
        r->textColors[static_cast<size_t>(column)] = textColor == static_cast<COLORREF>(-1) ? m_clrDefaultText : textColor;
        r->backColors[static_cast<size_t>(column)] = backColor == static_cast<COLORREF>(-1) ? m_clrDefaultBack : backColor;
    }
    RedrawCell(row, column);
}

// A negative column means the whole row: the area is then stretched over the full viewport width,
// so the strip right of the last column is repainted too.
void CCellListCtrl::RedrawCell(int row, int column) {
    if (row < 0 || row >= rowCount() || column >= columnCount()) return;
    QRect area;
    if (column < 0) {
        area = visualRect(model()->index(row, 0)).united(visualRect(model()->index(row, columnCount() - 1)));
        area.setLeft(0);
        area.setRight(viewport()->width());
    } else {
        area = visualRect(model()->index(row, column));
    }
    viewport()->update(area);
}

BOOL CCellListCtrl::GetCellRect(int row, int column, QRect& rect) const {
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return FALSE;
    rect = visualRect(model()->index(row, column));
    return TRUE;
}

int CCellListCtrl::AddBitmap(const QPixmap& bitmap) {
    // A null picture takes no index, so m_nLastImage stays equal to the position of the last entry
    // in m_ImageList.
    if (bitmap.isNull()) return -1;
    QPixmap masked = bitmap;
    masked.setMask(bitmap.createMaskFromColor(Qt::white));
    m_ImageList.push_back(masked);
    return ++m_nLastImage;
}

bool CCellListCtrl::RowTextColor(int row, QColor& color) const {
    if (!m_bRowTextColors) return false;
    const auto it = m_RowTextColors.find(row);
    if (it == m_RowTextColors.end()) return false;
    color = FromColorRef(it->second);
    return true;
}

// Needs both the custom background and the alternate rows switched on. Row 0 counts as even.
bool CCellListCtrl::RowBackground(int row, QColor& color) const {
    if (!m_bCustomBackground || !m_bAlternateRows) return false;
    color = FromColorRef(row % 2 ? m_clrOddRow : m_clrEvenRow);
    return true;
}

// ---- Texts and the sort --------------------------------------------------------------------------

bool CCellListCtrl::IsNumberText(const std::string& text) {
    if (text.empty()) return false;
    int points = 0;
    for (char c : text) {
        if (c == '.') {
            if (++points > 1) return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

namespace {

bool IsDate(const std::string& t, char separator) {
    // The length is tested first, so the fixed indices below exist. Just the shape is checked:
    // "99-99-9999" passes.
    if (t.size() != 10 || t[2] != separator || t[5] != separator) return false;
    for (size_t i : {0, 1, 3, 4, 6, 7, 8, 9})
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}

// Reduces a double to -1, 0 or 1; a plain cast to int would turn a difference of 0.5 into 0, that
// is, equal.
int Sign(double d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

}  // namespace

bool CCellListCtrl::IsDashDate(const std::string& text) { return IsDate(text, '-'); }
bool CCellListCtrl::IsSlashDate(const std::string& text) { return IsDate(text, '/'); }

int CCellListCtrl::CompareAsNumbers(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return -1;
    return Sign(std::atof(a.c_str()) - std::atof(b.c_str()));
}

int CCellListCtrl::CompareAsIntegers(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return -1;
    const long long x = std::atoll(a.c_str()), y = std::atoll(b.c_str());
    // Compared rather than subtracted, since the difference of two extreme values could overflow.
    return x < y ? -1 : x > y ? 1 : 0;
}

// With "15-01-2023" and "03-12-2023" the years match, then 1 against 12 decides and gives -1; the
// first pair is never looked at. The min keeps substr from throwing on a short text, whose lacking
// parts count as 0.
int CCellListCtrl::CompareDates(const std::string& a, const std::string& b) {
    // Year (characters 7-10), then the middle pair (4-5), then the first pair (1-2).
    for (auto [at, n] : {std::pair<size_t, size_t>{6, 4}, {3, 2}, {0, 2}}) {
        const int x = std::atoi(a.substr(std::min(at, a.size()), n).c_str());
        const int y = std::atoi(b.substr(std::min(at, b.size()), n).c_str());
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// The text of the first row picks the comparison: number, dash date, or else the locale's text
// order. As numbers "9" comes before "10", which a text order would reverse. Descending order
// swaps the arguments. Rows compare as equal when a record is null, a text is empty or no sort
// column is set.
int CCellListCtrl::CompareRows(const CellRowRecord* ra, const CellRowRecord* rb, const QObject* listObject) {
    const auto* list = dynamic_cast<const CCellListCtrl*>(listObject);
    if (ra == nullptr || rb == nullptr || list == nullptr || list->m_nSortColumn < 0) return 0;
    const size_t column = static_cast<size_t>(list->m_nSortColumn);
    const std::string a = column < ra->texts.size() ? ra->texts[column] : std::string();
    const std::string b = column < rb->texts.size() ? rb->texts[column] : std::string();
    if (a.empty() || b.empty()) return 0;
    const bool up = list->m_bSortAscending != FALSE;
    if (IsNumberText(a)) return up ? CompareAsNumbers(a, b) : CompareAsNumbers(b, a);
    if (!IsDashDate(a)) {
        // The locale's comparison of the texts, as the system's string comparison does it.
        const int c = QString::localeAwareCompare(FromGbk(a), FromGbk(b));
        return Sign(up ? c : -c);
    }
    return up ? CompareDates(a, b) : CompareDates(b, a);
}

void CCellListCtrl::OnColumnClick(int column) {
    m_iNumColumns = columnCount();
    if (!m_bSort) return;
    if (std::find(m_ExcludedColumns.begin(), m_ExcludedColumns.end(), static_cast<unsigned>(column)) != m_ExcludedColumns.end())
        return;
    // A click on the current sort column flips the direction; another column starts ascending.
    SortByColumn(column, column == m_nSortColumn ? !m_bSortAscending : TRUE);
}

void CCellListCtrl::SortByColumn(int column, BOOL ascending) {
    // Column and direction must be set before the sort, because CompareRows reads them from the
    // list.
    m_nSortColumn = column;
    m_bSortAscending = ascending;
    m_pHeader->SetSortArrow(column, ascending);
    // The rows are taken out whole and put back in their new order; their records go with them.
    const int rows = rowCount(), columns = columnCount();
    // takeItem hands the items over without deleting them, so the record pointer in each column 0
    // item stays with its row. Cells without an item come out as null, which recordOf allows for.
    std::vector<std::vector<QTableWidgetItem*>> taken(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) taken[static_cast<size_t>(r)].push_back(takeItem(r, c));
    auto recordOf = [](const std::vector<QTableWidgetItem*>& row) -> const CellRowRecord* {
        return row.empty() || row[0] == nullptr ? nullptr
                                                : reinterpret_cast<const CellRowRecord*>(row[0]->data(kRecordRole).value<quintptr>());
    };
    // Stable, so rows that compare as equal keep their previous order.
    std::stable_sort(taken.begin(), taken.end(), [&](const auto& x, const auto& y) {
        return CompareRows(recordOf(x), recordOf(y), this) < 0;
    });
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) setItem(r, c, taken[static_cast<size_t>(r)][static_cast<size_t>(c)]);
    // The picked index would now point at whichever row landed there, so the pick is dropped.
    ClearCellSelection();
}

// Inserts a copy above and deletes the original. For row 3 the copy goes in at 2, which pushes the
// original to 4; its texts are read from there, then row 4 is deleted, and the former row 2 ends
// at 3. Does nothing for the top row or without a pick.
void CCellListCtrl::MoveSelectedRowUp() {
    const int row = m_nSelectedRow;
    if (row <= 0 || row >= rowCount()) return;
    const int selectedColumn = m_nSelectedColumn;
    const int made = InsertItem(row - 1, GetItemText(row, 0));
    for (int c = 1; c < columnCount(); ++c) SetCellText(made, c, GetItemText(row + 1, c));
    DeleteItem(row + 1);
    m_nSelectedRow = made;
    m_nSelectedColumn = selectedColumn;
    m_bCellSelected = TRUE;
    setCurrentCell(made, std::max(0, selectedColumn));
    RedrawCell(made, -1);
}

// Moving a row down equals moving the one below it up: with row 2 picked, row 3 is moved to 2 and
// the picked row ends at 3. MoveSelectedRowUp leaves the pick on the row it moved, so the pick is
// set again afterwards.
void CCellListCtrl::MoveSelectedRowDown() {
    const int row = m_nSelectedRow;
    if (row < 0 || row >= rowCount() - 1) return;
    const int selectedColumn = m_nSelectedColumn;
    m_nSelectedRow = row + 1;
    MoveSelectedRowUp();
    m_nSelectedRow = row + 1;
    m_nSelectedColumn = selectedColumn;
    m_bCellSelected = TRUE;
    setCurrentCell(row + 1, std::max(0, selectedColumn));
}

// ---- Picking and editing -------------------------------------------------------------------------

void CCellListCtrl::ClearCellSelection() {
    m_nSelectedRow = m_nSelectedColumn = -1;
    m_bCellSelected = m_bHasFocus = FALSE;
}

void CCellListCtrl::mousePressEvent(QMouseEvent* event) {
    if (!m_bCellSelect || event->button() != Qt::LeftButton) {
        CListCtrl::mousePressEvent(event);
        return;
    }
    m_bHasFocus = TRUE;
    int column = -1;
    const int row = HitTest(event->pos(), &column);
    if (row >= 0) {
        CListCtrl::mousePressEvent(event);
        // Compared with the pick left by an earlier press, so the first click on a cell picks it
        // and the next one on the same cell opens the editor.
        if (m_bCellSelected && row == m_nSelectedRow && column == m_nSelectedColumn) {
            OpenCellEditor(row, column);
            return;
        }
        m_nSelectedRow = row;
        m_nSelectedColumn = column;
        m_bCellSelected = TRUE;
    } else {
        // Tested before the base sees the press, which may itself end the edit. During an edit, a
        // press on the empty area leaves the pick to OnCellEdited.
        if (state() != QAbstractItemView::EditingState) m_bCellSelected = FALSE;
        CListCtrl::mousePressEvent(event);
    }
    viewport()->update();
}

void CCellListCtrl::OnCellEdited(int row, int column, const std::string& text) {
    // The read-only flag is checked again here, so a text coming back from the editor cannot
    // change a read-only list.
    if (column >= 0 && !m_bReadOnly) SetCellText(row, column, text);
    // The edit ended with the cursor outside the list: the pick goes too.
    if (!rect().contains(mapFromGlobal(QCursor::pos()))) ClearCellSelection();
}

// The pick survives while the cursor is over the list, when focus goes to a child such as the
// in-place editor, and when no widget of the application has the focus, as after switching to
// another program.
void CCellListCtrl::focusOutEvent(QFocusEvent* event) {
    CListCtrl::focusOutEvent(event);
    QWidget* focus = QApplication::focusWidget();
    if (!rect().contains(mapFromGlobal(QCursor::pos())) && focus != nullptr && focus != this && !isAncestorOf(focus)) {
        ClearCellSelection();
        viewport()->update();
    }
}
