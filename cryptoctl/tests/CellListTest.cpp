// The sortable list with editable cells: the row comparison, sorting by header clicks with the
// arrow, bad rows and columns of SetCellColors, picking and editing a cell (Esc, read-only),
// moving rows, and a cell text of 100,000 characters.
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "CellListCtrl.h"
#include "testsupport/BridgeTestSupport.h"
#include "vort/ui/UiService.h"

namespace {

// Every test starts on a list of its own with three columns and no rows, so sort state, selection
// and records do not carry over. The QApplication is made in SetUpTestSuite because list_ is a
// widget and is constructed with the fixture, before SetUp runs.
class CellListTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vort::comtest::EnsureQApplication(); }
    void SetUp() override {
        list_.resize(400, 300);
        ASSERT_TRUE(list_.SetColumns("A,100;B,100;C,80", LVCFMT_LEFT));
    }
    // Reads one column from top to bottom as the list shows it, so comparing the result checks the
    // order of the rows after a sort or a move.
    std::vector<std::string> Column(int c) const {
        std::vector<std::string> out;
        for (int r = 0; r < list_.GetItemCount(); ++r) out.push_back(list_.GetItemText(r, c));
        return out;
    }
    // The rectangle is used in viewport coordinates, so the click goes to the viewport and not to
    // the list widget. A failed ASSERT here leaves only this helper, and the calling test runs on.
    void ClickCell(int row, int column) {
        QRect rect;
        ASSERT_TRUE(list_.GetCellRect(row, column, rect));
        QTest::mouseClick(list_.viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    }
    CCellListCtrl list_;
};

// Feeds CompareRows with records built by hand. "9" against "10" gives -1 as numbers where text
// order would give 1, and "15-01-2013" against "01-02-2013" gives -1 because the years are equal
// and the middle pair 01 is below 02.
TEST_F(CellListTest, CompareRowsTable) {
    struct Case {
        const char* a;
        const char* b;
        bool ascending;
        int result;
        const char* why;
    } cases[] = {
        {"9", "10", true, -1, "numbers compare as numbers"},
        {"9", "10", false, 1, "descending"},
        {"1.5", "1.25", true, 1, "one point is a number"},
        {"1.2.3", "1.10", true, 1, "two points: compared as text"},
        {"-5", "-10", true, 1, "a sign: compared as text"},
        {"15-01-2013", "01-02-2013", true, -1, "dash dates by year, then the middle pair"},
        {"15-01-2013", "01-01-2013", true, 1, "then the first pair"},
        {"15-01-2013", "01-02-2013", false, 1, "dates descending"},
        {"", "x", true, 0, "an empty cell compares equal"},
        {"x", "", true, 0, "either one empty"},
        {"abc", "abd", true, -1, "text"},
    };
    for (const Case& c : cases) {
        // The list has no rows here, so this call serves to set the column and direction that
        // CompareRows reads from the list.
        list_.SortByColumn(0, c.ascending ? TRUE : FALSE);
        CellRowRecord a{{c.a}, {0}, {0}}, b{{c.b}, {0}, {0}};
        EXPECT_EQ(CCellListCtrl::CompareRows(&a, &b, &list_), c.result) << c.why;
    }
    CellRowRecord a{{"1"}, {0}, {0}};
    // A missing record or a missing list counts as equal, so the comparison has a defined result
    // for rows without data.
    EXPECT_EQ(CCellListCtrl::CompareRows(&a, nullptr, &list_), 0) << "a row without a record";
    EXPECT_EQ(CCellListCtrl::CompareRows(&a, &a, nullptr), 0) << "no list";
    EXPECT_TRUE(CCellListCtrl::IsSlashDate("01/02/2013"));
    EXPECT_EQ(CCellListCtrl::CompareAsIntegers("7", "12"), -1);
}

// Goes through real header clicks. The steps build on each other: the sort column left by one
// click decides whether the next click reverses the order or starts a new ascending sort.
TEST_F(CellListTest, HeaderClicksSortAndTurnTheArrow) {
    list_.EnableSort(TRUE);
    list_.AddRow({"10", "b", "15-01-2013"});
    list_.AddRow({"9", "a", "01-02-2013"});
    list_.AddRow({"100", "c", "01-01-2012"});
    // The x position is the section's left edge in the header's viewport plus 5 pixels, so it
    // follows the column widths.
    auto click = [&](int column) {
        const int x = list_.GetHeader()->sectionViewportPosition(column) + 5;
        QTest::mouseClick(list_.GetHeader()->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(x, 5));
    };
    click(0);
    EXPECT_EQ(Column(0), (std::vector<std::string>{"9", "10", "100"}));
    EXPECT_EQ(list_.GetHeader()->GetSortColumn(), 0);
    EXPECT_TRUE(list_.GetHeader()->IsSortAscending());
    click(0);
    EXPECT_EQ(Column(0), (std::vector<std::string>{"100", "10", "9"})) << "a second click reverses";
    EXPECT_FALSE(list_.GetHeader()->IsSortAscending()) << "and turns the arrow";
    click(2);
    // Ordered by year, then month, then day. Plain text order would put 01-02-2013 before
    // 15-01-2013.
    EXPECT_EQ(Column(2), (std::vector<std::string>{"01-01-2012", "15-01-2013", "01-02-2013"})) << "another column: ascending";
    EXPECT_TRUE(list_.IsSortAscending());
    EXPECT_EQ(Column(1), (std::vector<std::string>{"c", "b", "a"})) << "rows move whole";
    // Excluding column 1 must leave the earlier sort alone, so the sort column is still 2 after
    // the click.
    list_.SetExcludedColumns({1});
    click(1);
    EXPECT_EQ(list_.GetSortColumn(), 2) << "an excluded column does not sort";
    list_.EnableSort(FALSE);
    click(0);
    EXPECT_EQ(list_.GetSortColumn(), 2) << "sorting off";
}

// With one row and three columns, row -1 and column 3 are both just out of range. Each bad call
// shows one box and the valid third call shows none, which is why exactly two are expected.
TEST_F(CellListTest, SetCellColorsReportsBadRowsAndColumns) {
    list_.AddRow({"x", "y", "z"});
    vort::ui::ScriptedUiScope ui;
    list_.SetCellColors(-1, 0, 0xFF, 0xFF);
    list_.SetCellColors(0, 3, 0xFF, 0xFF);
    list_.SetCellColors(0, 1, 0x0000FF, static_cast<COLORREF>(-1));
    const auto shown = ui.Shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, "行参数无效!");
    EXPECT_EQ(shown[1].text, "列参数无效!");
    EXPECT_EQ(list_.GetRecord(0)->textColors[1], 0x0000FFu);
    // Column 0 was never coloured, so its background serves as the default to compare with,
    // without naming the colour.
    EXPECT_EQ(list_.GetRecord(0)->backColors[1], list_.GetRecord(0)->backColors[0]) << "-1: the default";
}

// The first click on a cell selects it, and a click on the cell already selected opens the editor.
// The later parts call OpenCellEditor directly and so do not depend on the selection.
TEST_F(CellListTest, SecondClickEditsTheSelectedCell) {
    list_.EnableCellSelect(TRUE);
    list_.AddRow({"one", "two", "three"});
    list_.AddRow({"four", "five", "six"});
    list_.show();
    ClickCell(1, 1);
    EXPECT_EQ(list_.GetSelectedRow(), 1);
    EXPECT_EQ(list_.GetSelectedColumn(), 1);
    EXPECT_EQ(list_.GetCellEditor(), nullptr) << "one click picks";
    ClickCell(1, 1);
    ASSERT_NE(list_.GetCellEditor(), nullptr) << "the second click edits";
    EXPECT_EQ(list_.GetCellEditor()->text(), QStringLiteral("five"));
    QTest::keyClick(list_.GetCellEditor(), Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_EQ(list_.GetItemText(1, 1), "five") << "Esc leaves the cell";
    // Enter writes the edit into the cell and its record.
    ASSERT_TRUE(list_.OpenCellEditor(1, 1));
    list_.GetCellEditor()->setText(QStringLiteral("new"));
    QTest::keyClick(list_.GetCellEditor(), Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_EQ(list_.GetItemText(1, 1), "new");
    EXPECT_EQ(list_.GetRecord(1)->texts[1], "new");
    // Read-only: the editor shows the text, nothing is written.
    list_.SetCellReadOnly(TRUE);
    ASSERT_TRUE(list_.OpenCellEditor(0, 2));
    EXPECT_TRUE(list_.GetCellEditor()->isReadOnly());
    EXPECT_EQ(list_.GetCellEditor()->text(), QStringLiteral("three"));
    // Read-only mode blocks typing but not setText, so the editor really holds "changed" when
    // Return arrives and the list itself has to refuse the write.
    list_.GetCellEditor()->setText(QStringLiteral("changed"));
    QTest::keyClick(list_.GetCellEditor(), Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_EQ(list_.GetItemText(0, 2), "three");
}

// Moving does nothing without a selection or from the first row. After a real move the selection
// follows the row: "b" goes from row 1 to row 0, and the move down then takes the same row back to
// 1.
TEST_F(CellListTest, MovingRows) {
    list_.EnableCellSelect(TRUE);
    list_.AddRow({"a", "1", "x"});
    list_.AddRow({"b", "2", "y"});
    list_.MoveSelectedRowUp();
    EXPECT_EQ(Column(0), (std::vector<std::string>{"a", "b"})) << "no row selected";
    list_.show();
    ClickCell(0, 0);
    list_.MoveSelectedRowUp();
    EXPECT_EQ(Column(0), (std::vector<std::string>{"a", "b"})) << "the first row selected";
    ClickCell(1, 1);
    list_.MoveSelectedRowUp();
    EXPECT_EQ(Column(0), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(Column(2), (std::vector<std::string>{"y", "x"}));
    EXPECT_EQ(list_.GetSelectedRow(), 0);
    list_.MoveSelectedRowDown();
    EXPECT_EQ(Column(0), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(list_.GetSelectedRow(), 1);
    EXPECT_EQ(list_.GetRecord(1)->texts, (std::vector<std::string>{"b", "2", "y"})) << "records move with their rows";
}

// The sort puts "a" before the run of 'q', so the long text ends up in row 1, the row that is
// edited afterwards.
TEST_F(CellListTest, LongCellTextSortsAndEditsWhole) {
    const std::string longText(100000, 'q');
    list_.EnableSort(TRUE);
    list_.AddRow({longText, "1", ""});
    list_.AddRow({"a", "2", ""});
    list_.SortByColumn(0, TRUE);
    // Comparing inside EXPECT_TRUE keeps a failure from printing 100,000 characters, as EXPECT_EQ
    // would.
    EXPECT_TRUE(Column(0) == (std::vector<std::string>{"a", longText}));
    ASSERT_TRUE(list_.OpenCellEditor(1, 0));
    EXPECT_EQ(list_.GetCellEditor()->text().size(), 100000);
    list_.GetCellEditor()->setText(QString(100000, QLatin1Char('r')));
    QTest::keyClick(list_.GetCellEditor(), Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_TRUE(list_.GetItemText(1, 0) == std::string(100000, 'r'));
    EXPECT_TRUE(list_.GetRecord(1)->texts[0] == std::string(100000, 'r'));
}

// Column texts are "title,width" pairs separated by semicolons. AddColumns appends to the three
// columns of SetUp, while SetColumns at the end replaces them all.
TEST_F(CellListTest, ColumnsFromText) {
    EXPECT_EQ(list_.GetHeaderCount(), 3);
    EXPECT_EQ(list_.columnWidth(1), 100);
    EXPECT_TRUE(list_.AddColumns("D,50", LVCFMT_RIGHT)) << "the last pair without ';'";
    EXPECT_EQ(list_.GetHeaderCount(), 4);
    EXPECT_EQ(list_.GetColumnFormat(3), LVCFMT_RIGHT);
    std::vector<int32_t> archive;
    // Width 63 differs from the 100 given in the column text, so the archive must come from the
    // header's current widths.
    list_.GetHeader()->resizeSection(0, 63);
    list_.GetHeader()->Serialize(archive, true);
    // The archive holds the column count first and then one width per column. Serialize writes it
    // with true and applies it with false.
    EXPECT_EQ(archive, (std::vector<int32_t>{4, 63, 100, 80, 50}));
    archive[1] = 74;
    list_.GetHeader()->Serialize(archive, false);
    EXPECT_EQ(list_.columnWidth(0), 74);
    std::vector<int32_t> other{2, 1, 1};
    list_.GetHeader()->Serialize(other, false);
    EXPECT_EQ(list_.columnWidth(0), 74) << "another column count is not applied";
    // The closing semicolon adds no empty column, so one column is left.
    EXPECT_TRUE(list_.SetColumns("X,10;", LVCFMT_CENTER));
    EXPECT_EQ(list_.GetHeaderCount(), 1);
}

}  // namespace
