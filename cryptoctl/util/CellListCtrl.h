// CCellListCtrl: the sortable list with editable cells of the control's dialogs. The user picks
// one cell, a second click on it opens the in-place editor (Enter or a click elsewhere ends the
// edit, Esc cancels it), a click on a column header sorts the rows by that column; the list can
// paint alternating row colours and per-row text colours. Each row keeps a record with its own
// copy of every cell's text, which the sort compares. CArrowHeaderCtrl draws the sort arrow;
// CCellEdit is the in-place editor.
#pragma once

#include <QHeaderView>
#include <QPixmap>

#include <map>
#include <memory>

#include "ListCtrl.h"

struct CellRowRecord {
    std::vector<std::string> texts;
    std::vector<COLORREF> textColors;
    std::vector<COLORREF> backColors;
};

class CArrowHeaderCtrl : public QHeaderView {
public:
    explicit CArrowHeaderCtrl(QWidget* parent = nullptr);
    void SetSortArrow(int column, BOOL ascending);
    int GetSortColumn() const { return m_nSortColumn; }
    BOOL IsSortAscending() const { return m_bSortAscending; }
    // The column widths as an archive holds them: the column count, then each width (32-bit).
    // Storing appends them; loading applies them only when the count is the current one.
    void Serialize(std::vector<std::int32_t>& archive, bool storing);

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;

private:
    int m_nSortColumn = -1;
    BOOL m_bSortAscending = TRUE;
};

class CCellListCtrl : public CListCtrl {
public:
    explicit CCellListCtrl(QWidget* parent = nullptr);
    ~CCellListCtrl() override;

    void EnableCellSelect(BOOL enable) { m_bCellSelect = enable; }
    void SetCellReadOnly(BOOL readOnly) { m_bReadOnly = readOnly; }
    void EnableSort(BOOL enable) { m_bSort = enable; }
    void EnableRowTextColors(BOOL enable) { m_bRowTextColors = enable; }
    void EnableCustomBackground(BOOL enable);
    void EnableAlternateRows(BOOL enable) { m_bAlternateRows = enable, viewport()->update(); }
    void SetEvenRowColor(COLORREF color) { m_clrEvenRow = color, EnableCustomBackground(m_bCustomBackground); }
    void SetOddRowColor(COLORREF color) { m_clrOddRow = color, viewport()->update(); }
    void SetExcludedColumns(std::vector<unsigned> columns) { m_ExcludedColumns = std::move(columns); }

    // "title,width;title,width;..." with the given LVCFMT_* alignment.
    BOOL AddColumns(const std::string& text, int format);
    BOOL SetColumns(const std::string& text, int format);
    // The text of a string resource of the module, left aligned.
    BOOL SetColumnsFromResource(HINSTANCE module, UINT id);
    // A row at the end: the first text, then one for each further column; the new row's index.
    int AddRow(const std::vector<std::string>& texts);
    BOOL SetCellText(int row, int column, const std::string& text);
    void SetRowTextColor(int row, COLORREF color);
    // -1 for a colour means the default; a bad row or column is reported in a message box.
    void SetCellColors(int row, int column, COLORREF textColor, COLORREF backColor);
    void SortByColumn(int column, BOOL ascending);
    void MoveSelectedRowUp();
    void MoveSelectedRowDown();
    void RedrawCell(int row, int column);
    BOOL GetCellRect(int row, int column, QRect& rect) const;
    // Adds a picture to the image list, white as its mask; the index it got.
    int AddBitmap(const QPixmap& bitmap);

    int InsertItem(int row, const std::string& text) override;
    BOOL SetItemText(int row, int column, const std::string& text) override;
    BOOL DeleteItem(int row) override;
    BOOL DeleteAllItems() override;

    static bool IsNumberText(const std::string& text);
    static bool IsDashDate(const std::string& text);
    static bool IsSlashDate(const std::string& text);
    static int CompareAsNumbers(const std::string& a, const std::string& b);
    static int CompareAsIntegers(const std::string& a, const std::string& b);
    static int CompareDates(const std::string& a, const std::string& b);
    // The sort's comparison of two rows by the list's sort column and direction.
    static int CompareRows(const CellRowRecord* a, const CellRowRecord* b, const QObject* list);

    int GetSelectedRow() const { return m_nSelectedRow; }
    int GetSelectedColumn() const { return m_nSelectedColumn; }
    BOOL IsCellSelected() const { return m_bCellSelected; }
    BOOL IsCellReadOnly() const { return m_bReadOnly; }
    int GetSortColumn() const { return m_nSortColumn; }
    BOOL IsSortAscending() const { return m_bSortAscending; }
    CArrowHeaderCtrl* GetHeader() const { return m_pHeader; }
    const CellRowRecord* GetRecord(int row) const;

    bool RowTextColor(int row, QColor& color) const override;
    bool RowBackground(int row, QColor& color) const override;

    bool CellEditReadOnly() const override { return m_bReadOnly != FALSE; }
    void OnCellEdited(int row, int column, const std::string& text) override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void OnColumnClick(int column);
    void ClearCellSelection();
    int m_nSelectedRow = -1;
    int m_nSelectedColumn = -1;

private:
    CellRowRecord* Record(int row) const;
    void MakeRecord(int row);

    CArrowHeaderCtrl* m_pHeader;
    std::vector<QPixmap> m_ImageList;
    int m_nLastImage = -1;
    BOOL m_bCellSelected = FALSE;
    BOOL m_bHasFocus = FALSE;
    BOOL m_bReadOnly = FALSE;
    BOOL m_bCellSelect = FALSE;
    BOOL m_bSort = FALSE;
    std::vector<unsigned> m_ExcludedColumns;
    int m_iNumColumns = 0;
    int m_nSortColumn = -1;
    BOOL m_bSortAscending = TRUE;
    std::vector<std::unique_ptr<CellRowRecord>> m_Records;
    BOOL m_bRowTextColors = FALSE;
    BOOL m_bCustomBackground = FALSE;
    BOOL m_bAlternateRows = FALSE;
    COLORREF m_clrEvenRow = 0xF9F7F0;
    COLORREF m_clrOddRow = 0xEFE8E5;
    std::map<int, COLORREF> m_RowTextColors;
    COLORREF m_clrDefaultText;
    COLORREF m_clrDefaultBack;
};
