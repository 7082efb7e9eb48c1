// The choice dialogs' list control (see the header) and its row image list.
#include "enrolhost/SortListCtrl.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "vort/ui/UiService.h"

namespace enrolhost {

namespace {

// Bitmap 203, one character per pixel from the top row down: an index into the 16 colours of
// the standard palette ('0' black is the transparent colour): a certificate sheet with a seal.
constexpr const char* kPicture203[16] = {
    "0000000000000000",
    "0888888888888880",
    "08FFFFFFFFFFFF80",
    "08F9999999999F80",
    "08FFFFFFFFFFFF80",
    "08F7777777777F80",
    "08FFFFFFFFFFFF80",
    "08F7777777FFFF80",
    "08FFFFFFFFFFFF80",
    "08F77777FF99FF80",
    "08FFFFFFF9CC9F80",
    "08FFFFFFF9CC9F80",
    "08FFFFFFFF99FF80",
    "0888888888448880",
    "0000000004004000",
    "0000000000000000",
};

// The standard 16-colour palette as blue, green, red, reserved.
constexpr BYTE kPalette[16][4] = {
    {0, 0, 0, 0},       {0, 0, 128, 0},     {0, 128, 0, 0},     {0, 128, 128, 0},
    {128, 0, 0, 0},     {128, 0, 128, 0},   {128, 128, 0, 0},   {192, 192, 192, 0},
    {128, 128, 128, 0}, {0, 0, 255, 0},     {0, 255, 0, 0},     {0, 255, 255, 0},
    {255, 0, 0, 0},     {255, 0, 255, 0},   {255, 255, 0, 0},   {255, 255, 255, 0},
};

// Least significant byte first, as BMP files need on whatever host: 118 is written as the bytes 76
// 00 (hexadecimal).
void Put16(std::vector<BYTE>& b, uint32_t v) {
    b.push_back(static_cast<BYTE>(v));
    b.push_back(static_cast<BYTE>(v >> 8));
}
void Put32(std::vector<BYTE>& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// Assembles the file in its on-disk order: 14-byte file header, 40-byte info header, palette,
// pixels. The sizes and the pixel offset written into the headers have to agree with what is
// pushed after them.
std::vector<BYTE> MakeBitmap203() {
    // 14 + 40 + 64 palette bytes put the pixels at offset 118. A row of 16 pixels at 4 bits takes
    // 8 bytes, already a multiple of 4, so it needs no padding, and the file comes to 118 + 128 =
    // 246 bytes.
    constexpr uint32_t kHeader = 14 + 40 + sizeof kPalette, kRowBytes = 8;
    std::vector<BYTE> b;
    b.push_back('B');
    b.push_back('M');
    Put32(b, kHeader + 16 * kRowBytes);
    Put32(b, 0);
    Put32(b, kHeader);
    Put32(b, 40);  // BITMAPINFOHEADER
    Put32(b, 16);
    // A positive height declares the rows bottom-up, which the loop over y below has to match.
    Put32(b, 16);
    Put16(b, 1);
    Put16(b, 4);
    Put32(b, 0);  // BI_RGB
    Put32(b, 16 * kRowBytes);
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, 16);
    Put32(b, 0);
    for (const auto& c : kPalette) b.insert(b.end(), c, c + 4);
    for (int y = 15; y >= 0; --y) {  // bottom-up rows
        const char* row = kPicture203[y];
        for (int x = 0; x < 16; x += 2) {
            auto nibble = [](char c) { return static_cast<BYTE>(c <= '9' ? c - '0' : c - 'A' + 10); };
            // The left pixel takes the high nibble: the pair '0', '8' packs to 08 and 'F', '9' to
            // F9.
            b.push_back(static_cast<BYTE>(nibble(row[x]) << 4 | nibble(row[x + 1])));
        }
    }
    return b;
}

// The one slot that Create fills, Delete empties and Current reads. As a function-local static it
// is constructed on first use and does not depend on the order of static initialisation.
std::shared_ptr<const CRowImageList>& TheImageList() {
    static std::shared_ptr<const CRowImageList> list;
    return list;
}

}  // namespace

const std::vector<BYTE>& CRowImageList::Bitmap203() {
    static const std::vector<BYTE> bitmap = MakeBitmap203();
    return bitmap;
}

std::shared_ptr<const CRowImageList> CRowImageList::Create() {
    // The constructor is private, out of reach for make_shared. The list is filled through this
    // non-const pointer and handed out as const.
    std::shared_ptr<CRowImageList> list(new CRowImageList);
    list->m_images.reserve(1);
    list->m_images.push_back(Bitmap203());
    // Takes the place of a list published earlier; whoever holds that one keeps it through their
    // own shared_ptr.
    TheImageList() = list;
    return list;
}

void CRowImageList::Delete() { TheImageList().reset(); }

std::shared_ptr<const CRowImageList> CRowImageList::Current() { return TheImageList(); }

std::string Utf8Text(const std::u16string& text) {
    if (text.empty()) return {};
    // The first call measures, the second fills. The length is passed explicitly, so no terminator
    // is counted, and a result of 0 yields an empty string.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

int CSortListCtrl::InsertColumn(int col, const std::u16string& title, int width) {
    col = std::clamp(col, 0, GetColumnCount());
    m_columns.insert(m_columns.begin() + col, Column{title, width});
    // Existing rows get an empty text at the same index, which keeps their later texts under their
    // own columns.
    for (Row& r : m_rows)
        if (static_cast<size_t>(col) <= r.texts.size()) r.texts.insert(r.texts.begin() + col, std::u16string());
    return col;
}

int CSortListCtrl::InsertItem(int row, const std::u16string& text) {
    row = std::clamp(row, 0, GetItemCount());
    Row r;
    // One text even before a column exists, so that the write to texts[0] is in range.
    r.texts.resize(std::max<size_t>(m_columns.size(), 1));
    r.texts[0] = text;
    m_rows.insert(m_rows.begin() + row, std::move(r));
    // Keeps the mark on its row: with the mark at 2, an insert at 1 moves it to 3, while an insert
    // at 3 leaves it. A mark of -1 lies below every row index and stays.
    if (m_nSelectionMark >= row) ++m_nSelectionMark;
    return row;
}

bool CSortListCtrl::SetItemText(int row, int col, const std::u16string& text) {
    if (row < 0 || row >= GetItemCount() || col < 0 || col >= std::max(GetColumnCount(), 1)) return false;
    Row& r = m_rows[static_cast<size_t>(row)];
    if (r.texts.size() <= static_cast<size_t>(col)) r.texts.resize(static_cast<size_t>(col) + 1);
    r.texts[static_cast<size_t>(col)] = text;
    return true;
}

bool CSortListCtrl::SetItemData(int row, DWORD_PTR data) {
    if (row < 0 || row >= GetItemCount()) return false;
    m_rows[static_cast<size_t>(row)].data = data;
    return true;
}

std::u16string CSortListCtrl::GetItemText(int row, int col) const {
    if (row < 0 || row >= GetItemCount() || col < 0) return {};
    const Row& r = m_rows[static_cast<size_t>(row)];
    return static_cast<size_t>(col) < r.texts.size() ? r.texts[static_cast<size_t>(col)] : std::u16string();
}

// The 0 for a missing row looks the same as that of a row whose data was not set.
DWORD_PTR CSortListCtrl::GetItemData(int row) const {
    return row >= 0 && row < GetItemCount() ? m_rows[static_cast<size_t>(row)].data : 0;
}

void CSortListCtrl::DeleteAllItems() {
    m_rows.clear();
    m_nSelectionMark = -1;
}

int CSortListCtrl::SetSelectionMark(int row) {
    const int old = m_nSelectionMark;
    m_nSelectionMark = row >= 0 && row < GetItemCount() ? row : -1;
    return old;
}

void CSortListCtrl::OnColumnClick(int column) {
    if (column == m_nSortColumn) {
        m_bDescending = !m_bDescending;
    } else {
        m_bDescending = true;
        m_nSortColumn = column;
    }
    // Sort column and direction must be set by now, because CompareItems reads them through the
    // pointer passed here.
    SortItems(&CSortListCtrl::CompareItems, reinterpret_cast<DWORD_PTR>(this));
}

// Receives item data, not rows, so it scans for the first row holding that data and takes its
// text. Rows need distinct data to be sorted by their own texts; two that share a number compare
// as equal. Data found in no row counts as an empty text.
int CALLBACK CSortListCtrl::CompareItems(LPARAM lParam1, LPARAM lParam2, LPARAM lParamSort) {
    const auto* list = reinterpret_cast<const CSortListCtrl*>(lParamSort);
    auto textOf = [list](LPARAM data) {
        for (int row = 0; row < list->GetItemCount(); ++row)
            if (list->GetItemData(row) == static_cast<DWORD_PTR>(data)) return list->GetItemText(row, list->m_nSortColumn);
        return std::u16string();
    };
    const int order = textOf(lParam1).compare(textOf(lParam2));
    const int result = order < 0 ? -1 : order > 0 ? 1 : 0;
    // Ties stay 0 in both directions, so with the stable sort rows of equal text keep their order.
    return list->m_bDescending ? -result : result;
}

bool CSortListCtrl::SortItems(int(CALLBACK* compare)(LPARAM, LPARAM, LPARAM), DWORD_PTR lParamSort) {
    if (compare == nullptr) return false;
    // The comparison looks rows up in this control, so it sees the order from before the sort.
    std::vector<Row> sorted = m_rows;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const Row& a, const Row& b) {
        return compare(static_cast<LPARAM>(a.data), static_cast<LPARAM>(b.data), static_cast<LPARAM>(lParamSort)) < 0;
    });
    // Has to run before m_rows is replaced, since the mark still indexes the old order. The row is
    // recognised by its data and texts: when a marked "A" is sorted behind "B", the mark goes from
    // 0 to 1.
    if (m_nSelectionMark >= 0) {
        const Row& marked = m_rows[static_cast<size_t>(m_nSelectionMark)];
        for (size_t i = 0; i < sorted.size(); ++i)
            if (sorted[i].data == marked.data && sorted[i].texts == marked.texts) m_nSelectionMark = static_cast<int>(i);
    }
    m_rows = std::move(sorted);
    return true;
}

void CSortListCtrl::Describe(vort::ui::DialogRequest& request) const {
    std::string titles, widths;
    for (size_t c = 0; c < m_columns.size(); ++c) {
        titles += (c ? "\t" : "") + Utf8Text(m_columns[c].title);
        widths += (c ? "," : "") + std::to_string(m_columns[c].width);
    }
    request.fields["columns"] = titles;
    request.fields["widths"] = widths;
    char style[16];
    std::snprintf(style, sizeof style, "0x%X", static_cast<unsigned>(m_dwExStyle));
    request.fields["exstyle"] = style;
    request.fields["mark"] = std::to_string(m_nSelectionMark);
    request.fields["sortcolumn"] = std::to_string(m_nSortColumn);
    request.fields["descending"] = m_bDescending ? "1" : "0";
    if (m_pImages != nullptr && m_pImages->GetImageCount() > 0) {
        std::string hex;
        for (BYTE b : m_pImages->GetBitmap(0)) {
            // Two digits and the terminator; the 246-byte bitmap becomes 492 characters starting
            // with 424D.
            char two[3];
            std::snprintf(two, sizeof two, "%02X", b);
            hex += two;
        }
        request.fields["smallicon"] = hex;
    }
    request.items.clear();
    for (const Row& r : m_rows) {
        std::string line;
        // A list without columns still sends the column-0 text of its rows.
        for (size_t c = 0; c < std::max<size_t>(m_columns.size(), 1); ++c)
            line += (c ? "\t" : "") + Utf8Text(c < r.texts.size() ? r.texts[c] : std::u16string());
        request.items.push_back(std::move(line));
    }
}

}  // namespace enrolhost
