// The menu lists of the root-certificate list dialog (see MenuListCtrl.h). A command that needs
// a picked row takes only a row of the list (0 <= row < count).
#include "MenuListCtrl.h"

#include <QMenu>
#include <QMouseEvent>

#include <cstdio>
#include <memory>
#include <new>

#include "UtilColors.h"
#include "VORT_CryptoCtrl.h"
#include "cryptoClass/stdCert.h"
#include "cryptoClass/stdCertCollection.h"
#include "stdCertXP.h"

namespace {

using cryptoctl::util::CopyTextToClipboard;
using cryptoctl::util::FromColorRef;
using cryptoctl::util::ListMessage;

// A text as it comes through the 1024-character buffer of a row's fill.
std::string Cut1023(std::string text) {
    // The limit counts bytes and leaves one of the 1024 for a terminating zero: 1500 bytes are cut
    // to 1023, shorter text passes unchanged.
    if (text.size() > 1023) text.resize(1023);
    return text;
}

// Plain replacement of the first "%s", so a percent sign in the value has no effect. The format
// must contain "%s"; without it replace throws std::out_of_range.
std::string Format(const char* format, const std::string& value) {
    std::string out(format);
    out.replace(out.find("%s"), 2, value);
    return out;
}

}  // namespace

// Blocks until the menu closes and returns the chosen id. Id 0 marks a separator in the items and
// a dismissed menu in the result, so no command can use it.
int ListMenuTracker::Track(QWidget* owner, const Items& items, const QPoint& global) {
    QMenu menu(owner);
    for (const auto& [id, text] : items) {
        if (id == 0) {
            menu.addSeparator();
            continue;
        }
        menu.addAction(QString::fromStdString(text))->setData(id);
    }
    QAction* chosen = menu.exec(global);
    return chosen != nullptr ? chosen->data().toInt() : 0;
}

// ---- CQV_MenuListCtrl ----------------------------------------------------------------------------

CQV_MenuListCtrl::CQV_MenuListCtrl(QWidget* parent) : CCellListCtrl(parent) {}

int CQV_MenuListCtrl::InitDialog() {
    ListMessage("CQV_MenuListCtrl::InitDialog()");
    return 0;
}

// A right click on a row picks it, runs the chosen command and does not reach the base class; a
// left click picks and is then passed on. OnCommand works from the pick stored here, so it must be
// set before the menu opens.
void CQV_MenuListCtrl::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        // The earlier pick's cell is kept; a click below the rows shows no menu.
        GetCellRect(m_nPickedRow, m_nPickedColumn, m_PickedRect);
        int column = -1;
        const int row = HitTest(event->pos(), &column);
        if (row < 0) return;
        m_nPickedRow = row;
        m_nPickedColumn = column;
        const int id = m_pMenu->Track(this, {{10002, "复制一个记录"}, {10003, "复制全部记录"}}, event->globalPos());
        if (id != 0) OnCommand(id);
        return;
    }
    if (event->button() == Qt::LeftButton) {
        int column = -1;
        int row = HitTest(event->pos(), &column);
        // A left click below the rows picks the index one past the last row. OnCommand does not
        // count that as a picked row, but paste still accepts it as a position.
        if (row < 0) row = GetItemCount(), column = 0;
        m_nPickedRow = row;
        m_nPickedColumn = column;
    }
    CCellListCtrl::mousePressEvent(event);
}

// Cells A, B and C give "A=[B],[C]". The buffer, when given, gets the bare texts appended and is
// not emptied here.
std::string CQV_MenuListCtrl::RecordLine(int row, std::vector<std::string>* buffer) const {
    std::string line;
    for (int c = 0; c < GetHeaderCount(); ++c) {
        const std::string text = GetItemText(row, c);
        if (buffer != nullptr) buffer->push_back(text);
        line += Format(c == 0 ? "%s=" : "[%s],", text);
    }
    // Drops the last separator: the comma after the final bracket or, in a list of one column, the
    // "=".
    if (!line.empty()) line.pop_back();
    return line;
}

// The formatted line goes to the clipboard while the bare cells stay in the buffer, from which
// PasteRecord rebuilds the row without parsing the line.
BOOL CQV_MenuListCtrl::CopyRecord(int row, std::vector<std::string>& buffer) {
    buffer.clear();
    return CopyTextToClipboard(RecordLine(row, &buffer));
}

void CQV_MenuListCtrl::PasteRecord(int row, const std::vector<std::string>& buffer) {
    // The cells go in through SetCellText (this list's SetItemText), so the row's record has them.
    const int target = PasteRow(row, buffer, true);
    // The target is -1 when nothing has been copied yet; then no row was added and none needs
    // redrawing.
    if (target >= 0) RedrawCell(target, -1);
}

// With the last of 4 rows picked, the blank row goes in at 4 and the pick follows it. With row 1
// picked, the blank goes in at 1 and the pick, still 1, now names the blank row.
void CQV_MenuListCtrl::InsertBlankRow() {
    if (GetItemCount() == 0) {
        InsertItem(0, std::string());
    } else if (m_nPickedRow == GetItemCount() - 1) {
        m_nPickedRow = InsertItem(GetItemCount(), std::string());
    } else {
        InsertItem(m_nPickedRow < 0 ? 0 : m_nPickedRow, std::string());
    }
}

// The pick moves to the row above, or stays at 0. The result of DeleteItem is not looked at, so
// the caller checks first that the pick is a row of the list, as OnCommand does.
void CQV_MenuListCtrl::DeletePickedRow() {
    if (GetItemCount() == 0) return;
    DeleteItem(m_nPickedRow);
    if (m_nPickedRow > 0) --m_nPickedRow;
    RedrawCell(m_nPickedRow, -1);
    if (m_nPickedRow < 0) viewport()->update();
}

void CQV_MenuListCtrl::OnCommand(int id) {
    const bool picked = m_nPickedRow >= 0 && m_nPickedRow < GetItemCount();
    switch (id) {
        case 10001:
            if (!picked) return ListMessage("请选择指定单元!");
            CopyTextToClipboard(GetItemText(m_nPickedRow, m_nPickedColumn));
            return;
        case 10002:
        case 10005:
            if (!picked) return ListMessage("请选择指定记录!");
            CopyRecord(m_nPickedRow, m_CopyBuffer);
            return;
        case 10003:
            if (!picked) return ListMessage("请选择指定记录!");
            CopyAllRecords();
            return;
        case 10004:
            if (!picked) return ListMessage("请选择指定记录!");
            // A cut: the record must be copied before the row goes, because the copy reads the
            // cells.
            CopyRecord(m_nPickedRow, m_CopyBuffer);
            DeletePickedRow();
            return;
        // Paste needs no picked row, so it also works in an empty list. The buffer is left as it
        // is and can be pasted again.
        case 10006: PasteRecord(m_nPickedRow, m_CopyBuffer); return;
        case 10007:
            // The move takes no argument, so the pick is handed over through m_nSelectedRow before
            // the call.
            m_nSelectedRow = m_nPickedRow;
            MoveSelectedRowUp();
            return;
        case 10008:
            m_nSelectedRow = m_nPickedRow;
            MoveSelectedRowDown();
            return;
        default: return;
    }
}

// ---- CMenuListCtrl2 ------------------------------------------------------------------------------

const char* const CMenuListCtrl2::kSlotNames[11] = {
    "个人签名证书", "个人加密证书", "服务器签名证书", "服务器加密证书", "第三方签名证书", "第三方加密证书",
    "签名者证书",   "加密者证书",   "当前根证书",     "时间戳证书",     "临时单证书",
};

CMenuListCtrl2::CMenuListCtrl2(QWidget* parent) : CListCtrl(parent) { EnableCustomBackground(TRUE); }

int CMenuListCtrl2::InitDialog() {
    ListMessage("CMenuListCtrl2::InitDialog()");
    return 0;
}

void CMenuListCtrl2::EnableCustomBackground(BOOL enable) {
    m_bCustomBackground = enable;
    QPalette p = viewport()->palette();
    // The area below the last row shows the viewport's base colour, so it matches the even rows.
    // The rows themselves get their colours from RowBackground, which depends on m_bCustomDraw and
    // not on this flag.
    p.setColor(QPalette::Base, enable ? FromColorRef(m_clrEvenRow) : palette().color(QPalette::Base));
    viewport()->setPalette(p);
}

// m_RowColors holds one colour per row at the same index. The row is clamped here as well, before
// the base class does it, so that the colour lands at the index the new row will have; a new row
// starts with the list's text colour.
int CMenuListCtrl2::InsertItem(int row, const std::string& text) {
    if (row < 0 || row > GetItemCount()) row = GetItemCount();
    m_RowColors.insert(m_RowColors.begin() + row, m_clrText);
    return CListCtrl::InsertItem(row, text);
}

// The base call checks the row, so a refused delete leaves the colours untouched.
BOOL CMenuListCtrl2::DeleteItem(int row) {
    if (!CListCtrl::DeleteItem(row)) return FALSE;
    if (static_cast<size_t>(row) < m_RowColors.size()) m_RowColors.erase(m_RowColors.begin() + row);
    return TRUE;
}

BOOL CMenuListCtrl2::DeleteAllItems() {
    m_RowColors.clear();
    return CListCtrl::DeleteAllItems();
}

int CMenuListCtrl2::AddRow(int row, const std::string& text, int) { return InsertItem(row, text); }
BOOL CMenuListCtrl2::DeleteRow(int row) { return DeleteItem(row); }
void CMenuListCtrl2::DeleteAllRows() { DeleteAllItems(); }

void CMenuListCtrl2::SetRowTextColor(int row, COLORREF color) {
    if (row < 0) return;
    if (static_cast<size_t>(row) < m_RowColors.size()) m_RowColors[static_cast<size_t>(row)] = color;
    else m_RowColors.push_back(color);
    viewport()->update();
}

// Changes an existing entry and never adds one, so the colours stay in step with the rows. It does
// not ask for a repaint, unlike SetRowTextColor.
void CMenuListCtrl2::SetRowTextColorIfAny(int row, COLORREF color) {
    if (row >= 0 && static_cast<size_t>(row) < m_RowColors.size()) m_RowColors[static_cast<size_t>(row)] = color;
}

void CMenuListCtrl2::ResetList() {
    // The editor is deleted once control is back in the event loop, so one that is still handling
    // an event is not destroyed under its own code.
    if (m_pEditor) m_pEditor->deleteLater();
    DeleteAllRows();
}

bool CMenuListCtrl2::RowTextColor(int row, QColor& color) const {
    if (!m_bCustomDraw || row < 0 || static_cast<size_t>(row) >= m_RowColors.size()) return false;
    color = FromColorRef(m_RowColors[static_cast<size_t>(row)]);
    return true;
}

bool CMenuListCtrl2::RowBackground(int row, QColor& color) const {
    if (!m_bCustomDraw) return false;
    // The stripe follows the current index, with row 0 even, so the stripes stay regular after
    // rows are inserted, deleted or moved.
    color = FromColorRef(row % 2 ? m_clrOddRow : m_clrEvenRow);
    return true;
}

// The blank row goes above the picked one, whose index then names the blank; after the last row
// the pick follows it instead. With no pick (-1) in a filled list it goes in at the top.
void CMenuListCtrl2::InsertBlankRow() {
    if (GetItemCount() == 0) {
        AddRow(0, std::string());
    } else if (m_LastItem == GetItemCount() - 1) {
        m_LastItem = AddRow(GetItemCount(), std::string());
    } else {
        AddRow(m_LastItem < 0 ? 0 : m_LastItem, std::string());
    }
}

// The pick steps back just when a row was really removed. After the last remaining row it stays 0,
// which OnCommand rejects by comparing it with the count.
void CMenuListCtrl2::DeletePickedRow() {
    if (!DeleteRow(m_LastItem)) return;
    if (m_LastItem > 0) --m_LastItem;
}

// Inserts a copy above the previous row and deletes the source. Moving row 2: the copy is made at
// 1, the source slides to 3 and is read from there, then row 3 is deleted and the pick becomes 1.
void CMenuListCtrl2::MoveSelectedRowUp() {
    const int row = m_LastItem;
    if (row <= 0 || row >= GetItemCount()) return;
    const int made = AddRow(row - 1, GetItemText(row, 0));
    for (int c = 1; c < GetHeaderCount(); ++c) SetItemText(made, c, GetItemText(row + 1, c));
    DeleteRow(row + 1);
    m_LastItem = made;
}

void CMenuListCtrl2::MoveSelectedRowDown() {
    const int row = m_LastItem;
    if (row < 0 || row >= GetItemCount() - 1) return;
    // Moving a row down is done by moving its lower neighbour up. For row 1 the pick is set to 2
    // for the call, which brings old row 2 to 1 and leaves the old row 1 at 2.
    m_LastItem = row + 1;
    MoveSelectedRowUp();
    // The call above left the pick on the neighbour, so it is set back to the row that was moved.
    m_LastItem = row + 1;
}

// Cells A and B give the line "A","B" with the quotes included; the comma after the last cell is
// dropped.
std::string CMenuListCtrl2::RecordLine(int row, std::vector<std::string>* buffer) const {
    std::string line;
    for (int c = 0; c < GetHeaderCount(); ++c) {
        const std::string text = GetItemText(row, c);
        if (buffer != nullptr) buffer->push_back(text);
        line += "\"" + text + "\",";
    }
    if (!line.empty()) line.pop_back();
    return line;
}

BOOL CMenuListCtrl2::CopyRecord(int row, std::vector<std::string>& buffer) {
    buffer.clear();
    const std::string line = RecordLine(row, &buffer);
    // The box is modal, so the clipboard is filled after the user has closed it.
    MessageBoxA(nullptr, line.c_str(), nullptr, MB_OK);
    return CopyTextToClipboard(line);
}

void CMenuListCtrl2::PasteRecord(int row, const std::vector<std::string>& buffer) {
    // Worked out before the paste, which changes the row count. Pasting at the last of 3 rows
    // makes row 3 and the pick follows; elsewhere the pick keeps its index and now names the
    // pasted row.
    const bool afterLast = GetItemCount() > 0 && row == GetItemCount() - 1;
    const int target = PasteRow(row, buffer, false);
    if (target >= 0 && afterLast) m_LastItem = target;
}

BOOL CMenuListCtrl2::EditCell(int row, int column) { return OpenCellEditor(row, column); }

// Returns 1 as soon as the process has been created, without waiting for it, and 0 for a null path
// or a failed start. The last parameter is unused.
int CMenuListCtrl2::RunProgram(const char* path, const char* arguments, int) {
    if (path == nullptr) return 0;
    // The program is the path itself; the arguments are split as Windows programs split theirs.
    std::string commandLine = "\"" + std::string(path) + "\"";
    if (arguments != nullptr && *arguments != 0) commandLine += std::string(" ") + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(path, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return 0;
    CloseHandle(process.hProcess);
    return 1;
}

// Fills columns 2 to 8; the refresh methods write columns 0 and 1 themselves. An empty field is
// skipped, leaving the cell as it was, and a column the list lacks is ignored because SetItemText
// refuses it.
void CMenuListCtrl2::FillCertRow(int row, const void* certificate, void* fieldReader) {
    const auto* cert = static_cast<const CERT_CONTEXT*>(certificate);
    auto* reader = static_cast<stdCert*>(fieldReader);
    auto put = [&](int column, const std::string& text) {
        if (!text.empty()) SetItemText(row, column, Cut1023(text));
    };
    // Keeps what stands before the first space, the date of a "date time" text; without a space
    // the whole text stays.
    auto datePart = [](const std::string& t) { return t.substr(0, t.find(' ')); };
    put(2, reader->GetCertSubject_CN(cert));
    put(3, reader->GetCertSN(cert));
    put(4, datePart(reader->GetCertBeginValidityTime(cert)));
    put(5, datePart(reader->GetCertEndValidityTime(cert)));
    const unsigned long usage = reader->GetCertKeyUsageInt(cert);
    char text[64];
    // The whole value is compared, not single bits: 0x80 shows the signing label with (128), 0x30
    // the encryption label with (48), and 255 the word for none without a number. A combination
    // such as 0xC0 shows just "(192)".
    if (usage == 0x80) std::snprintf(text, sizeof text, "%s(%lu)", vort::ui::ToAnsi("签名证书").c_str(), usage);
    else if (usage == 0x30) std::snprintf(text, sizeof text, "%s(%lu)", vort::ui::ToAnsi("加密证书").c_str(), usage);
    else if (usage == 255) std::snprintf(text, sizeof text, "%s", vort::ui::ToAnsi("无").c_str());
    else std::snprintf(text, sizeof text, "(%lu)", usage);
    put(6, text);
    put(7, reader->GetCertSubject(cert));
    put(8, reader->GetCertIssuer(cert));
}

namespace {

// Empties the list and makes a refresh's field reader; null, with *failed -999 or -2 and the
// refresh's message, when it cannot be made.
std::unique_ptr<stdCert> BeginRefresh(CMenuListCtrl2& list, const std::string& name, int* failed) {
    // Runs from the last row to the first, so a deletion does not shift the rows still to be
    // deleted.
    for (int r = list.GetItemCount() - 1; r >= 0; --r) list.DeleteRow(r);
    std::unique_ptr<stdCert> reader;
    try {
        // A failed allocation gives null and is reported below as -2; an exception from the
        // constructor ends in the handler as -999.
        reader.reset(new (std::nothrow) stdCert);
    } catch (...) {
        ListMessage("CMenuListCtrl2::" + name + "1() -> 控件内部出现异常!");
        *failed = -999;
        return nullptr;
    }
    if (!reader) {
        ListMessage("CMenuListCtrl2::" + name + "() -> NULL == pObjCert\r\nm_LastItem=[" + std::to_string(list.m_LastItem) + "]");
        *failed = -2;
    }
    return reader;
}

}  // namespace

// Returns the collection's count, 0 without an owner or collection, or the negative code of
// BeginRefresh. The list has been emptied by then in each of these cases. The count is also
// returned when an exception stops the filling part way.
int CMenuListCtrl2::RefreshCtrlRootCert() {
    int failed = 0;
    const std::unique_ptr<stdCert> reader = BeginRefresh(*this, "RefreshCtrlRootCert", &failed);
    if (!reader) return failed;
    if (m_pOwner == nullptr || m_pOwner->RootCertCollection == nullptr) return 0;
    stdRootCertCollection* roots = m_pOwner->RootCertCollection;
    const long count = roots->Count();
    try {
        for (long i = 0; i < count; ++i) {
            const CERT_CONTEXT* cert = roots->GetItem(i);
            const int row = AddRow(static_cast<int>(i), std::to_string(i + 1));
            SetItemText(row, 1, vort::ui::ToAnsi("根证书"));
            // A missing certificate still keeps its numbered row, so row i goes on matching item
            // i, which OnOpenCertMenu relies on.
            if (cert != nullptr) FillCertRow(row, cert, reader.get());
        }
    } catch (...) {
        ListMessage("CMenuListCtrl2::RefreshCtrlRootCert2() -> 控件内部出现异常!");
    }
    return static_cast<int>(count);
}

int CMenuListCtrl2::RefreshCtrlUserCert() {
    int failed = 0;
    const std::unique_ptr<stdCert> reader = BeginRefresh(*this, "RefreshCtrlUserCert", &failed);
    if (!reader) return failed;
    try {
        for (int i = 0; i < CVORT_CryptoCtrl::kSlotCount; ++i) {
            const int row = AddRow(i, std::to_string(i + 1));
            // kSlotNames is indexed by slot, so it needs a name for each of the kSlotCount slots.
            // A slot without a certificate still gets its row, marked as not initialised.
            SetItemText(row, 1, vort::ui::ToAnsi(kSlotNames[i]));
            const CERT_CONTEXT* cert = m_pOwner != nullptr ? m_pOwner->UserCertSlots[i] : nullptr;
            if (cert == nullptr) SetItemText(row, 2, vort::ui::ToAnsi("未初始化"));
            else FillCertRow(row, cert, reader.get());
        }
    } catch (...) {
        ListMessage("CMenuListCtrl2::RefreshCtrlUserCert() -> 控件内部出现异常!");
    }
    return 0;
}

// The picked row is used directly as the index into the collection or the slots, so it finds the
// right certificate while the rows stand in the order the refresh gave them. CertListKind tells
// which source filled the list: 0 the root collection, 1 the user slots.
void CMenuListCtrl2::OnOpenCertMenu() {
    if (m_LastItem == -1 || m_pOwner == nullptr) return;
    try {
        const CERT_CONTEXT* cert = nullptr;
        if (m_pOwner->CertListKind == 0 && m_pOwner->RootCertCollection != nullptr)
            cert = m_pOwner->RootCertCollection->GetItem(m_LastItem);
        else if (m_pOwner->CertListKind == 1 && m_LastItem >= 0 && m_LastItem < CVORT_CryptoCtrl::kSlotCount)
            cert = m_pOwner->UserCertSlots[m_LastItem];
        stdCertXP::ViewCert(cert, 0);
    } catch (...) {
        ListMessage("CMenuListCtrl2::OnOpenCertMenu() -> 控件内部出现异常!");
    }
}

// The ids do not mean the same as in CQV_MenuListCtrl: here 10001 copies the record and 10002 all
// records. Viewing and pasting skip the check of the pick because the methods they call deal with
// its value themselves.
void CMenuListCtrl2::OnCommand(int id) {
    const bool picked = m_LastItem >= 0 && m_LastItem < GetItemCount();
    switch (id) {
        case 10000: OnOpenCertMenu(); return;
        case 10001:
        case 10005:
            if (!picked) return ListMessage("请选择指定记录!");
            CopyRecord(m_LastItem, m_CopyBuffer);
            return;
        case 10002:
            if (!picked) return ListMessage("请选择指定记录!");
            CopyAllRecords();
            return;
        case 10004:
            if (!picked) return ListMessage("请选择指定记录!");
            CopyRecord(m_LastItem, m_CopyBuffer);
            DeletePickedRow();
            return;
        case 10006: PasteRecord(m_LastItem, m_CopyBuffer); return;
        default: return;
    }
}

void CMenuListCtrl2::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        QRect previous;
        // Must run before the pick changes, as it records where the earlier cell was. With no
        // earlier cell the rectangle stays empty.
        if (QTableWidgetItem* cell = item(m_LastItem, m_nPickedColumn)) previous = visualItemRect(cell);
        m_PickedRect = previous;
        int column = -1;
        const int row = HitTest(event->pos(), &column);
        if (row < 0) return;
        m_LastItem = row;
        m_nPickedColumn = column;
        const int chosen = m_pMenu->Track(
            this, {{10000, "查看证书"}, {0, ""}, {10001, "复制一个记录"}, {10002, "复制全部记录"}}, event->globalPos());
        if (chosen != 0) OnCommand(chosen);
        return;
    }
    if (event->button() == Qt::LeftButton) {
        m_nClickFlags = static_cast<unsigned>(event->modifiers());
        m_ClickPoint = event->pos();
        int column = -1;
        // A click below the rows clears the pick to -1, where CQV_MenuListCtrl would store the row
        // count.
        m_LastItem = HitTest(event->pos(), &column);
        m_nPickedColumn = column;
    }
    CListCtrl::mousePressEvent(event);
}

void CMenuListCtrl2::mouseDoubleClickEvent(QMouseEvent* event) {
    // The press that began the double click has already set m_LastItem, so this opens the row
    // under the pointer; below the rows it is -1 and nothing opens.
    OnOpenCertMenu();
    CListCtrl::mouseDoubleClickEvent(event);
}
