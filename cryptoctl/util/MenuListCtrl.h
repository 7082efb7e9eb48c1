// The two list controls of the root-certificate list dialog, with right-button menus that copy
// rows to the clipboard as plain text of the system code page:
//   CMenuListCtrl2    the upper list: one row per root certificate of the engine, or one per
//                     certificate slot; its menu (and a double click) also opens the certificate
//                     view of the row;
//   CQV_MenuListCtrl  the lower list, a CCellListCtrl of name and value rows, copied as lines
//                     "name=[value]".
// Both also cut, paste and move rows through command identifiers their menus do not offer.
#pragma once

#include <utility>

#include "CellListCtrl.h"

class CVORT_CryptoCtrl;

// The pop-up menu of a list: its items (id, UTF-8 text; id 0 a separator), shown at a point of
// the screen; the id chosen, 0 for none. Tests put their own in place.
class ListMenuTracker {
public:
    using Items = std::vector<std::pair<int, std::string>>;
    virtual ~ListMenuTracker() = default;
    virtual int Track(QWidget* owner, const Items& items, const QPoint& global);
};

class CQV_MenuListCtrl : public CCellListCtrl {
public:
    explicit CQV_MenuListCtrl(QWidget* parent = nullptr);

    virtual int InitDialog();
    // WM_COMMAND: the ids 10001..10008.
    void OnCommand(int id);
    BOOL CopyRecord(int row, std::vector<std::string>& buffer);
    void PasteRecord(int row, const std::vector<std::string>& buffer);
    void InsertBlankRow();
    void DeletePickedRow();
    std::string RecordLine(int row, std::vector<std::string>* buffer) const override;

    int GetPickedRow() const { return m_nPickedRow; }
    int GetPickedColumn() const { return m_nPickedColumn; }
    const std::vector<std::string>& GetCopyBuffer() const { return m_CopyBuffer; }
    void SetMenuTracker(ListMenuTracker* tracker) { m_pMenu = tracker; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QRect m_PickedRect;
    int m_nPickedRow = -1;
    int m_nPickedColumn = -1;
    std::vector<std::string> m_CopyBuffer;
    ListMenuTracker m_DefaultMenu;
    ListMenuTracker* m_pMenu = &m_DefaultMenu;
};

class CMenuListCtrl2 : public CListCtrl {
public:
    // The names of the engine's eleven certificate slots, row i for slot i (UTF-8).
    static const char* const kSlotNames[11];

    explicit CMenuListCtrl2(QWidget* parent = nullptr);

    virtual int InitDialog();
    virtual void ResetList();

    void SetOwner(CVORT_CryptoCtrl* owner) { m_pOwner = owner; }
    CVORT_CryptoCtrl* GetOwner() const { return m_pOwner; }

    // WM_COMMAND: the ids 10000..10006.
    void OnCommand(int id);
    // The number of roots listed; -2 or -999 when the field reader cannot be made.
    int RefreshCtrlRootCert();
    int RefreshCtrlUserCert();
    void OnOpenCertMenu();

    // Rows whose text colours are kept parallel to them.
    int AddRow(int row, const std::string& text, int image = 0);
    BOOL DeleteRow(int row);
    void DeleteAllRows();
    void SetRowTextColor(int row, COLORREF color);
    // Sets an existing entry only.
    void SetRowTextColorIfAny(int row, COLORREF color);
    void InsertBlankRow();
    void DeletePickedRow();
    void MoveSelectedRowUp();
    void MoveSelectedRowDown();
    BOOL CopyRecord(int row, std::vector<std::string>& buffer);
    void PasteRecord(int row, const std::vector<std::string>& buffer);
    std::string RecordLine(int row, std::vector<std::string>* buffer) const override;
    // Opens the cell editor over the cell with its text; its edit goes into the cell.
    BOOL EditCell(int row, int column);
    // Starts the program with the arguments (argument vector, no shell); 0 for no path or when it
    // could not be started, else 1.
    int RunProgram(const char* path, const char* arguments, int show);

    int InsertItem(int row, const std::string& text) override;
    BOOL DeleteItem(int row) override;
    BOOL DeleteAllItems() override;
    bool RowTextColor(int row, QColor& color) const override;
    bool RowBackground(int row, QColor& color) const override;

    int m_LastItem = 0;
    int GetPickedColumn() const { return m_nPickedColumn; }
    const std::vector<COLORREF>& GetRowColors() const { return m_RowColors; }
    const std::vector<std::string>& GetCopyBuffer() const { return m_CopyBuffer; }
    void SetMenuTracker(ListMenuTracker* tracker) { m_pMenu = tracker; }
    void EnableCustomBackground(BOOL enable);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void FillCertRow(int row, const void* cert, void* reader);

    CVORT_CryptoCtrl* m_pOwner = nullptr;
    QRect m_PickedRect;
    int m_nPickedColumn = 0;
    unsigned m_nClickFlags = 0;
    QPoint m_ClickPoint;
    std::vector<std::string> m_CopyBuffer;
    COLORREF m_clrEvenRow = 0xF9F7F0;
    COLORREF m_clrOddRow = 0xEFE8E5;
    BOOL m_bCustomBackground = TRUE;
    BOOL m_bAlternateRows = TRUE;
    BOOL m_bCustomDraw = TRUE;
    std::vector<COLORREF> m_RowColors;
    ListMenuTracker m_DefaultMenu;
    ListMenuTracker* m_pMenu = &m_DefaultMenu;
};
