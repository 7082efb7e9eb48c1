// The report list of the choice dialogs: rows of wide texts with one number of item data each,
// a selection mark, and sorting by a column when its header is clicked. The first click on a
// column sorts it descending, the next ascending; at start column 0 counts as sorted descending,
// so its first click sorts ascending. Texts compare by UTF-16 code units.
//
// The control is the state of the list; a dialog shows it through the UI service (ListDialog.h),
// where a header click comes back as the answer kListColumnClick.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vort::ui {
struct DialogRequest;
}

namespace enrolhost {

// Extended list styles the dialogs set.
constexpr DWORD LVS_EX_HEADERDRAGDROP = 0x10;
constexpr DWORD LVS_EX_FULLROWSELECT = 0x20;

// The 16 x 16 row image list: bitmap resource 203 (16 colours) with black as the transparent
// colour. One per process while a dialog that shows it lives; a list control that was given it
// keeps it until the control goes, so one dialog's end never pulls it from under another's list.
class CRowImageList {
public:
    // The bitmap file of resource 203 (a 16 x 16, 4 bits per pixel BMP).
    static const std::vector<BYTE>& Bitmap203();
    static constexpr int kIconSize = 16;
    static constexpr COLORREF kMaskColour = 0x000000;

    // Builds the list (16 x 16, 16-bit colour, room for 1, growing by 4) holding bitmap 203.
    static std::shared_ptr<const CRowImageList> Create();
    // Lets go of the process-wide list, when there is one.
    static void Delete();
    static std::shared_ptr<const CRowImageList> Current();

    int GetImageCount() const { return static_cast<int>(m_images.size()); }
    const std::vector<BYTE>& GetBitmap(int i) const { return m_images[static_cast<size_t>(i)]; }

private:
    CRowImageList() = default;
    std::vector<std::vector<BYTE>> m_images;
};

class CSortListCtrl {
public:
    CSortListCtrl() = default;

    void SetExtendedStyle(DWORD style) { m_dwExStyle = style; }
    DWORD GetExtendedStyle() const { return m_dwExStyle; }
    // Small-icon list of the rows; every row shows image 0.
    void SetImageList(std::shared_ptr<const CRowImageList> images) { m_pImages = std::move(images); }
    const CRowImageList* GetImageList() const { return m_pImages.get(); }

    int InsertColumn(int col, const std::u16string& title, int width);
    int GetColumnCount() const { return static_cast<int>(m_columns.size()); }
    const std::u16string& GetColumnTitle(int col) const { return m_columns[static_cast<size_t>(col)].title; }
    int GetColumnWidth(int col) const { return m_columns[static_cast<size_t>(col)].width; }

    // Inserts a row with its column-0 text before row (clamped to the end); its index.
    int InsertItem(int row, const std::u16string& text);
    bool SetItemText(int row, int col, const std::u16string& text);
    bool SetItemData(int row, DWORD_PTR data);
    // Empty for a row or column that is not there.
    std::u16string GetItemText(int row, int col) const;
    DWORD_PTR GetItemData(int row) const;
    int GetItemCount() const { return static_cast<int>(m_rows.size()); }
    void DeleteAllItems();

    // The row last selected, -1 for none; it follows its row when the rows are sorted.
    int GetSelectionMark() const { return m_nSelectionMark; }
    int SetSelectionMark(int row);

    // The reflected header-click notification of column c.
    void OnColumnClick(int column);
    // Compares the rows of two item data by the sort column (see the file's head).
    static int CALLBACK CompareItems(LPARAM lParam1, LPARAM lParam2, LPARAM lParamSort);
    // Orders the rows with compare (lParamSort handed on), as the list view's sort does.
    bool SortItems(int(CALLBACK* compare)(LPARAM, LPARAM, LPARAM), DWORD_PTR lParamSort);

    // Puts the list into a dialog request: fields "columns" (titles joined by '\t'), "widths"
    // (pixels joined by ','), "exstyle", "mark", "sortcolumn" and "descending", "smallicon" (the
    // hexadecimal of bitmap 203 when the rows show it) and the rows as items (their column texts
    // in UTF-8 joined by '\t').
    void Describe(vort::ui::DialogRequest& request) const;

    bool m_bDescending = true;
    int m_nSortColumn = 0;

private:
    struct Column {
        std::u16string title;
        int width;
    };
    struct Row {
        std::vector<std::u16string> texts;
        DWORD_PTR data = 0;
    };
    std::vector<Column> m_columns;
    std::vector<Row> m_rows;
    int m_nSelectionMark = -1;
    DWORD m_dwExStyle = 0;
    std::shared_ptr<const CRowImageList> m_pImages;
};

// UTF-8 of a wide text, for the UI service.
std::string Utf8Text(const std::u16string& text);

}  // namespace enrolhost
