// CListCtrl: the report-style list view that the control's lists build on, over a QTableWidget:
// columns with their alignment, rows of texts in the system code page, the list-view extended
// styles the dialogs set (grid lines, full-row selection, header drag and drop), a text colour,
// hit tests, and a painter that asks the list for each row's text and background colours (the
// list view's custom draw). Also the plain-text clipboard copy the lists share.
#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableWidget>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#define LVCFMT_LEFT 0x0000
#define LVCFMT_RIGHT 0x0001
#define LVCFMT_CENTER 0x0002
#define LVS_EX_GRIDLINES 0x00000001
#define LVS_EX_HEADERDRAGDROP 0x00000010
#define LVS_EX_FULLROWSELECT 0x00000020

namespace cryptoctl::util {

// The MIME type under which a copy holds its bytes in the system code page (the "CF_TEXT" of
// the lists); the same text also goes on the clipboard as Unicode text.
inline constexpr const char* kClipboardAnsiText = "text/plain;charset=GBK";
// Puts the text (system code page) on the clipboard; FALSE when there is no clipboard.
BOOL CopyTextToClipboard(const std::string& gbk);
// The clipboard's text in the system code page (its bytes when a list put them there).
std::string ClipboardText();

}  // namespace cryptoctl::util

// The in-place editor of a cell: a line edit kept at the cell's left edge + 4.
class CCellEdit : public QLineEdit {
public:
    explicit CCellEdit(QWidget* parent) : QLineEdit(parent) {}
    int m_x = 0;  // the pinned left position, in the list's viewport
};

class CListCtrl : public QTableWidget {
public:
    explicit CListCtrl(QWidget* parent = nullptr);
    ~CListCtrl() override;

    int InsertColumn(int index, const std::string& title, int format, int width);
    BOOL DeleteColumn(int index);
    int GetHeaderCount() const { return columnCount(); }
    int GetItemCount() const { return rowCount(); }
    // Inserts a row (index clamped to the list) with its first text; the new row's index.
    virtual int InsertItem(int row, const std::string& text);
    virtual BOOL SetItemText(int row, int column, const std::string& text);
    std::string GetItemText(int row, int column) const;
    virtual BOOL DeleteItem(int row);
    virtual BOOL DeleteAllItems();

    DWORD SetExtendedStyle(DWORD style);
    DWORD GetExtendedStyle() const { return m_dwExStyle; }
    void SetTextColor(COLORREF color);
    COLORREF GetTextColor() const { return m_clrText; }
    int GetColumnFormat(int column) const;

    // The row at a point of the viewport, -1 for none; *column the sub-item (-1 for none).
    int HitTest(const QPoint& point, int* column = nullptr) const;

    // Colours of a row for the painter: false keeps the list's own.
    virtual bool RowTextColor(int row, QColor& color) const;
    virtual bool RowBackground(int row, QColor& color) const;

    // The in-place editor: opened over a cell with its text (read-only when the list says so);
    // an edit that was not cancelled ends in OnCellEdited.
    BOOL OpenCellEditor(int row, int column);
    CCellEdit* GetCellEditor() const { return m_pEditor; }
    virtual bool CellEditReadOnly() const { return false; }
    virtual void OnCellEdited(int row, int column, const std::string& text) { SetItemText(row, column, text); }
    void SetCellEditor(CCellEdit* editor) { m_pEditor = editor; }

    // The copy line of a row, each cell's text also appended to the buffer when one is given.
    virtual std::string RecordLine(int row, std::vector<std::string>* buffer) const;
    // Every row's copy line followed by "\r\n", on the clipboard.
    BOOL CopyAllRecords();

protected:
    // The paste of a buffered row at row: a new row at 0 in an empty list (and for row 0 when
    // firstAtZero), after the last row when row is the last one, else at row; the further cells
    // from the buffer (empty beyond it). The new row's index, -1 for an empty buffer.
    int PasteRow(int row, const std::vector<std::string>& buffer, bool firstAtZero);

public:

protected:
    DWORD m_dwExStyle = 0;
    COLORREF m_clrText = 0;
    std::vector<int> m_ColumnFormats;
    QPointer<CCellEdit> m_pEditor;
};
