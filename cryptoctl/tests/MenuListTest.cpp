// The menu lists and the root-certificate list dialog: copies to the clipboard (name=[value]
// lines, quoted records unescaped), the menu's pick, pasting, refusing a pick past the last row,
// the rows of the roots and of the eleven slotList, the certificate view on a double click, the
// dialog on both list kinds; under a display server, screenshots of the dialog with both lists.
#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

#include "EngineTestUtil.h"
#include "MenuListCtrl.h"
#include "RootCertDlgCtrl.h"
#include "testsupport/BridgeTestSupport.h"
#include "vort/ui/UiService.h"


namespace {

using cryptoctl_test::EngineTest;
using vort::ui::ScriptedUiScope;
using vort::ui::ToAnsi;

// Records the menus shown and chooses nothing.
class RecordingMenu : public ListMenuTracker {
public:
    // Keeps a copy of the item list for the test to compare and returns choose at once, so no real
    // menu opens and waits for the user. With choose at 0 the click runs no command; the tests
    // call OnCommand themselves.
    int Track(QWidget*, const Items& items, const QPoint&) override {
        shown.push_back(items);
        return choose;
    }
    std::vector<Items> shown;
    int choose = 0;
};

// Gives the centre of the row's first cell in viewport coordinates, which is why the clicks go to
// list.viewport() and not to the list. The cell in column 0 must hold an item.
QPoint RowPoint(QTableWidget& list, int row) { return list.visualItemRect(list.item(row, 0)).center(); }
// Gives a point 20 pixels under the last row. It needs at least one row, and a list tall enough
// for the point to lie inside the viewport, hence the resize to 400 by 300 in the test.
QPoint BelowRows(QTableWidget& list) {
    const QRect last = list.visualItemRect(list.item(list.rowCount() - 1, 0));
    return QPoint(last.center().x(), last.bottom() + 20);
}

class MenuListTest : public EngineTest {
protected:
    // Qt refuses to build a widget before a QApplication exists, so this runs once ahead of the
    // suite's tests.
    static void SetUpTestSuite() { vort::comtest::EnsureQApplication(); }
};

TEST_F(MenuListTest, NameValueCopies) {
    CQV_MenuListCtrl list;
    list.resize(400, 300);
    RecordingMenu menu;
    list.SetMenuTracker(&menu);
    // The column text is a list of "title,width" pairs parted by semicolons, here two columns of
    // 100 and 200.
    list.SetColumns("名称,100;内容,200", LVCFMT_LEFT);
    list.AddRow({"a", "1"});
    list.AddRow({"b", "2"});
    list.show();
    QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, RowPoint(list, 1));
    EXPECT_EQ(list.GetPickedRow(), 1);
    list.OnCommand(10003);
    // Copying all records ends each line with CR LF, the last one too, while the copy of one
    // record below carries no line end.
    EXPECT_EQ(cryptoctl::util::ClipboardText(), "a=[1]\r\nb=[2]\r\n");
    list.OnCommand(10002);
    EXPECT_EQ(cryptoctl::util::ClipboardText(), "b=[2]");
    // The copy buffer holds the bare cells of the record last copied, without the name=[value]
    // form given to the clipboard.
    EXPECT_EQ(list.GetCopyBuffer(), (std::vector<std::string>{"b", "2"}));

    // A right click below the rows shows no menu and keeps the pick; on a row, the menu.
    QTest::mouseClick(list.viewport(), Qt::RightButton, Qt::NoModifier, BelowRows(list));
    EXPECT_TRUE(menu.shown.empty());
    EXPECT_EQ(list.GetPickedRow(), 1);
    QTest::mouseClick(list.viewport(), Qt::RightButton, Qt::NoModifier, RowPoint(list, 0));
    ASSERT_EQ(menu.shown.size(), 1u);
    // Each entry pairs a command number with its caption, and these are the numbers the test hands
    // to OnCommand directly.
    EXPECT_EQ(menu.shown[0], (ListMenuTracker::Items{{10002, "复制一个记录"}, {10003, "复制全部记录"}}));
    EXPECT_EQ(list.GetPickedRow(), 0);

    // A left click below the rows picks the row count, which the copies refuse.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, BelowRows(list));
    // With two rows the valid picks are 0 and 1, so 2 means past the end. A left click there
    // changes the pick, whereas the right click above left it alone.
    EXPECT_EQ(list.GetPickedRow(), 2);
    // This marker text would be overwritten if one of the refused commands still copied something.
    cryptoctl::util::CopyTextToClipboard("before");
    ScriptedUiScope ui;
    // Even the copy of all records needs a valid pick: with the pick at 2 it shows the record
    // message and copies nothing. Command 10001 has its own message, about a cell.
    list.OnCommand(10003);
    list.OnCommand(10001);
    ASSERT_EQ(ui.Shown().size(), 2u);
    EXPECT_EQ(ui.Shown()[0].text, "请选择指定记录!");
    EXPECT_EQ(ui.Shown()[1].text, "请选择指定单元!");
    EXPECT_EQ(cryptoctl::util::ClipboardText(), "before");
}

TEST_F(MenuListTest, OneColumnPasteAndLongTexts) {
    CQV_MenuListCtrl list;
    list.SetColumns("名称,100", LVCFMT_LEFT);
    // Row 5 does not exist, yet the paste succeeds because an empty list takes the record at index
    // 0.
    list.PasteRecord(5, {"x"});
    ASSERT_EQ(list.GetItemCount(), 1) << "a paste into an empty list inserts at 0";
    list.AddRow({"y"});
    list.CopyAllRecords();
    // With a single column there is no value to put in brackets, so each line is the bare cell
    // text.
    EXPECT_EQ(cryptoctl::util::ClipboardText(), "x\r\ny\r\n");
    // A text of 100000 characters would show a copy cut short by a buffer of fixed size.
    const std::string longText(100000, 'z');
    list.AddRow({longText});
    std::vector<std::string> buffer;
    list.CopyRecord(2, buffer);
    EXPECT_EQ(cryptoctl::util::ClipboardText(), longText);
    // GBK texts keep their bytes on the clipboard.
    list.AddRow({ToAnsi("中文")});
    list.CopyRecord(3, buffer);
    EXPECT_EQ(cryptoctl::util::ClipboardText(), ToAnsi("中文"));
}

TEST_F(MenuListTest, CertListRecordsAreQuotedUnescaped) {
    CMenuListCtrl2 list;
    list.InsertColumn(0, "a", LVCFMT_LEFT, 50);
    list.InsertColumn(1, "b", LVCFMT_LEFT, 50);
    // This AddRow form fills the first cell alone; the second gets its text from SetItemText.
    list.AddRow(0, "1");
    list.SetItemText(0, 1, "say \"hi\"");
    // The pick is set directly in place of a mouse click, since this list is never shown.
    list.m_LastItem = 0;
    ScriptedUiScope ui;
    // Command 10001 copies the whole record here, while in CQV_MenuListCtrl it is refused with a
    // message about a cell.
    list.OnCommand(10001);
    const std::string line = "\"1\",\"say \"hi\"\"";
    EXPECT_EQ(cryptoctl::util::ClipboardText(), line);
    ASSERT_EQ(ui.Shown().size(), 1u) << "the record is shown before it is copied";
    // One row gives a count of 1, so a pick of 1 is the first value out of range.
    list.m_LastItem = 1;
    list.OnCommand(10002);
    ASSERT_EQ(ui.Shown().size(), 2u);
    EXPECT_EQ(ui.Shown()[1].text, "请选择指定记录!") << "a picked row equal to the count is refused";
    // Paste after the last row moves the pick to the new row; the colours stay parallel.
    list.m_LastItem = 0;
    // Row 0 is the last of one row, so the new record lands at index 1 and the pick follows it
    // there.
    list.PasteRecord(0, {"2", "x"});
    EXPECT_EQ(list.GetItemCount(), 2);
    EXPECT_EQ(list.m_LastItem, 1);
    EXPECT_EQ(list.GetItemText(1, 1), "x");
    EXPECT_EQ(list.GetRowColors().size(), 2u);
    // Deleting picked row 1 of two must take its colour entry along and move the pick back to row
    // 0, or the pick would point past the end.
    list.DeletePickedRow();
    EXPECT_EQ(list.GetItemCount(), 1);
    EXPECT_EQ(list.m_LastItem, 0);
    EXPECT_EQ(list.GetRowColors().size(), 1u);
    // The result is 1 when the program starts and 0 when the name is null or the program cannot be
    // found. The arguments may be null or empty.
    EXPECT_EQ(list.RunProgram(nullptr, "", 1), 0);
    EXPECT_EQ(list.RunProgram("/bin/true", "a b", 1), 1);
    EXPECT_EQ(list.RunProgram("/no/such/program", nullptr, 1), 0);
}

TEST_F(MenuListTest, SlotRows) {
    CMenuListCtrl2 list;
    CRootCertDlgCtrl dialog(&engine());  // for the columns
    CMenuListCtrl2& slotList = dialog.CertList();
    engine().CertListKind = 1;
    // The result is 0 although eleven rows appear, unlike RefreshCtrlRootCert, whose result is the
    // number of rows.
    EXPECT_EQ(slotList.RefreshCtrlUserCert(), 0);
    ASSERT_EQ(slotList.GetItemCount(), 11);
    const char* names[] = {"个人签名证书", "个人加密证书", "服务器签名证书", "服务器加密证书", "第三方签名证书", "第三方加密证书",
                           "签名者证书",   "加密者证书",   "当前根证书",     "时间戳证书",     "临时单证书"};
    // The first column counts from 1 while slots and rows count from 0, so slot 10 stands in row
    // 10 and shows "11". An empty slot still has its row, with a "not initialised" text and no
    // serial number.
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(slotList.GetItemText(i, 0), std::to_string(i + 1));
        EXPECT_EQ(slotList.GetItemText(i, 1), ToAnsi(names[i]));
        EXPECT_EQ(slotList.GetItemText(i, 2), ToAnsi("未初始化"));
        EXPECT_EQ(slotList.GetItemText(i, 3), "");
    }
    const auto& both = Ca().both;
    ASSERT_EQ(engine().SetCert(both.der.data(), static_cast<uint32_t>(both.der.size()), 10), 0);
    // Storing a certificate is followed by a refresh, which must rewrite the rows and not append
    // to them: otherwise row 10 would still show the text of the empty slot.
    slotList.RefreshCtrlUserCert();
    EXPECT_EQ(slotList.GetItemText(10, 2), ToAnsi("孙七"));
    EXPECT_EQ(slotList.GetItemText(10, 3), cryptoctl_test::SerialText(both.der));
    // This certificate shows a bare number in brackets, while the signing certificate below gets a
    // caption before its 128.
    EXPECT_EQ(slotList.GetItemText(10, 6), "(192)");
    EXPECT_EQ(slotList.GetItemText(10, 4).size(), 10u) << "the date part";
    EXPECT_EQ(slotList.GetItemText(10, 7).find("CN="), 0u);
    const auto& sign = Ca().sign;
    ASSERT_EQ(engine().SetCert(sign.der.data(), static_cast<uint32_t>(sign.der.size()), 0), 0);
    slotList.RefreshCtrlUserCert();
    EXPECT_EQ(slotList.GetItemText(0, 6), ToAnsi("签名证书(128)"));
}

TEST_F(MenuListTest, RootRowsAndTheCertificateView) {
    CMenuListCtrl2 list;
    list.resize(600, 300);
    list.InsertColumn(0, "n", LVCFMT_LEFT, 50);
    list.InsertColumn(1, "k", LVCFMT_LEFT, 50);
    list.InsertColumn(2, "cn", LVCFMT_LEFT, 50);
    EXPECT_EQ(list.RefreshCtrlRootCert(), 0) << "no owner: no rows";
    list.SetOwner(&engine());
    // The expected number of rows comes from the engine's own collection, so the test does not
    // depend on how many roots are installed.
    const long roots = engine().RootCertCollection->Count();
    // Stops here if there are no roots, because the checks below read and click row 0.
    ASSERT_GT(roots, 0);
    EXPECT_EQ(list.RefreshCtrlRootCert(), roots);
    EXPECT_EQ(list.GetItemCount(), roots);
    EXPECT_EQ(list.GetItemText(0, 1), ToAnsi("根证书"));
    EXPECT_EQ(list.GetItemText(0, 2), "VORT");
    list.show();
    ScriptedUiScope ui;
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, RowPoint(list, 0));
    ASSERT_EQ(ui.Shown().size(), 1u);
    EXPECT_EQ(ui.Shown()[0].kind, vort::ui::kViewCertificate);
    // The rows stay in the list when the owner goes, so the second double click still hits row 0
    // and tests the missing owner, not a missing row.
    list.SetOwner(nullptr);
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, RowPoint(list, 0));
    EXPECT_EQ(ui.Shown().size(), 1u) << "without an owner nothing happens";
}

TEST_F(MenuListTest, DialogOnBothKinds) {
    // The kind must be set before the dialog is built, because the constructor already fills the
    // list by it.
    engine().CertListKind = 0;
    CRootCertDlgCtrl roots(&engine());
    EXPECT_EQ(roots.CertList().GetHeaderCount(), 9);
    EXPECT_EQ(roots.CertList().horizontalHeaderItem(8)->text(), QString::fromUtf8("颁发者(Issuer)"));
    EXPECT_EQ(roots.CertList().columnWidth(3), 210);
    EXPECT_EQ(roots.CertList().GetColumnFormat(0), LVCFMT_CENTER);
    EXPECT_EQ(roots.DetailList().GetHeaderCount(), 2);
    EXPECT_EQ(roots.DetailList().columnWidth(1), 700);
    EXPECT_EQ(roots.CertList().GetExtendedStyle(), 0x810161u);
    EXPECT_EQ(roots.DetailList().GetExtendedStyle(), 0x810171u);
    EXPECT_EQ(roots.CertList().GetTextColor(), 0xA00000u);
    EXPECT_EQ(roots.CertList().GetItemCount(), engine().RootCertCollection->Count());
    EXPECT_TRUE(roots.DetailList().IsCellReadOnly());
    // Puts a row into the lower list so that the refresh has something to remove.
    roots.DetailList().AddRow({"x", "y"});
    roots.OnRefresh();
    EXPECT_EQ(roots.DetailList().GetItemCount(), 0) << "refresh empties the lower list";
    EXPECT_EQ(roots.CertList().GetItemCount(), engine().RootCertCollection->Count());
    ScriptedUiScope ui;
    // The button works on the picked row, so the pick is set before the click; the view opened is
    // the same kind as on a double click.
    roots.CertList().m_LastItem = 0;
    roots.ViewButton()->click();
    ASSERT_EQ(ui.Shown().size(), 1u);
    EXPECT_EQ(ui.Shown()[0].kind, vort::ui::kViewCertificate);

    // Switching the kind on the same engine and building a second dialog must give the eleven
    // slots in place of the roots.
    engine().CertListKind = 1;
    CRootCertDlgCtrl slotList(&engine());
    EXPECT_EQ(slotList.CertList().GetItemCount(), 11);
    EXPECT_EQ(slotList.CertList().GetItemText(8, 1), ToAnsi("当前根证书"));
}

// Under a display server (QT_QPA_PLATFORM=xcb, run by CTest through xvfb-run).
class CryptoCtlScreenRootDialog : public MenuListTest {
protected:
    // GTEST_SKIP returns from SetUp, so without a display server neither the base set-up nor the
    // test body runs.
    void SetUp() override {
        if (qgetenv("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs a display server";
        MenuListTest::SetUp();
    }
    void Shoot(int kind, const char* file) {
        engine().CertListKind = kind;
        CRootCertDlgCtrl dialog(&engine());
        dialog.DetailList().AddRow({ToAnsi("名称"), ToAnsi("内容")});
        dialog.show();
        // Ten waits of 30 ms let Qt handle events for about 300 ms, so that the window is mapped
        // and painted before the grab.
        for (int i = 0; i < 10; ++i) QTest::qWait(30);
        const QImage image = QGuiApplication::primaryScreen()->grabWindow(dialog.winId()).toImage();
        const std::filesystem::path dir = std::filesystem::path(VORT_BINARY_DIR) / "screenshots";
        std::filesystem::create_directories(dir);
        // The picture is saved before it is checked, so a failed run still leaves it to look at.
        image.save(QString::fromStdString((dir / file).string()));
        bool notBlank = false;
        // Compares the pixels with the top left one and stops at the first that differs. A picture
        // of one colour, or an empty one from a failed grab, leaves notBlank false and fails the
        // test.
        for (int y = 0; y < image.height() && !notBlank; ++y)
            for (int x = 0; x < image.width() && !notBlank; ++x) notBlank = image.pixel(x, y) != image.pixel(0, 0);
        EXPECT_TRUE(notBlank) << file;
        dialog.close();
    }
};

TEST_F(CryptoCtlScreenRootDialog, RootList) { Shoot(0, "cryptoctl-rootcertdlg-roots.png"); }
TEST_F(CryptoCtlScreenRootDialog, SlotList) { Shoot(1, "cryptoctl-rootcertdlg-slots.png"); }

}  // namespace
