// The Qt form of the certificate list on the off-screen platform: the real widgets are found and
// clicked as a user would, and the answers must be those its caller takes from a script.
#include <windows.h>

#include <QApplication>
#include <QDialog>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/UiInternal.h"
#include "vort/ui/UiService.h"

using vort::ui::DialogAnswer;
using vort::ui::DialogRequest;

namespace {

// Qt allows a single QApplication at a time, so TearDown must destroy the one of this test before
// the next SetUp builds another. The static helpers find widgets by object name or visible text
// and send them mouse events.
class CertListQt : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Qt reads the platform name while QApplication is constructed, so the default has to be
        // in place before SetUp runs. A value already in the environment is kept.
        if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    void SetUp() override { app_ = std::make_unique<QApplication>(argc_, argv_); }
    void TearDown() override { app_.reset(); }

    // Each row is one string of tab-separated cells in the order of the columns field. OK and view
    // are switched by "1" or "0"; for a list without a refresh button that field is left out, not
    // set to "0".
    static DialogRequest Request(std::vector<std::string> rows, bool enabled = true, bool refresh = true) {
        DialogRequest r;
        r.kind = vort::ui::kCertList;
        r.caption = "选择证书";
        r.fields["columns"] = "证书名称\t颁发者名称\t证书生效时间\t证书截止日期\tCSPName";
        r.items = std::move(rows);
        r.fields["ok"] = enabled ? "1" : "0";
        r.fields["view"] = enabled ? "1" : "0";
        if (refresh) r.fields["refresh"] = "1";
        return r;
    }
    static DialogRequest TwoRows() {
        // Each row ends in a tab, which leaves its fifth cell, CSPName, empty.
        return Request({"张三\tCN=张三, CN=CA\t2024-01-01\t2026-01-01\t", "李四\tCN=李四, CN=CA\t2024-02-01\t2026-02-01\t"});
    }

    // The open window of the dialog, when there is one.
    static QDialog* Window() {
        // A window that exists but is hidden counts as closed here, so the tests can read a null
        // result as the end of the dialog.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == vort::ui::kCertList && w->isVisible()) return qobject_cast<QDialog*>(w);
        return nullptr;
    }
    static QTableWidget* List(QDialog* w) { return w->findChild<QTableWidget*>(); }
    static QPushButton* Button(QDialog* w, const char* text) {
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->text() == QString::fromUtf8(text)) return b;
        return nullptr;
    }
    // visualRect gives viewport coordinates, so a click at this point must be sent to the list's
    // viewport and not to the list itself, which also holds the header.
    static QPoint RowPoint(QTableWidget* list, int row) { return list->visualRect(list->model()->index(row, 0)).center(); }
    // This point lies below the last row only while the rows leave the bottom of the viewport
    // free, as the two rows of TwoRows do.
    static QPoint EmptyPoint(QTableWidget* list) { return QPoint(10, list->viewport()->height() - 5); }
    static void Mark(QDialog* w, int row) { QTest::mouseClick(List(w)->viewport(), Qt::LeftButton, {}, RowPoint(List(w), row)); }
    static void Click(QDialog* w, const char* text) { QTest::mouseClick(Button(w, text), Qt::LeftButton); }

    // Shows the request through the Qt handler while the user acts on the window.
    static DialogAnswer Show(const DialogRequest& r, std::function<void(QDialog*)> user) {
        // The timer is queued before RunQt because that call returns only with the dialog's
        // answer. With zero delay the action runs from the event loop that serves the dialog, when
        // its window is already visible.
        QTimer::singleShot(0, [user] {
            QDialog* w = Window();
            ASSERT_NE(w, nullptr) << "the dialog's window is not shown";
            user(w);
        });
        return vort::ui::detail::RunQt(vort::ui::detail::ShowCertList, r);
    }

    // QApplication holds on to argc and argv. Declared before app_, these members are destroyed
    // after it. Nine chars hold the eight of the name and its terminator.
    int argc_ = 1;
    char name_[9] = "ui_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

TEST_F(CertListQt, ShowsRowsColumnsAndButtons) {
    QString title, header, cell, refreshText;
    bool ok = false, view = false, refreshShown = false;
    int rows = 0;
    Show(TwoRows(), [&](QDialog* w) {
        title = w->windowTitle();
        // Indexes count from zero: column 4 is the last of the five headings, and item (1, 1) is
        // the issuer cell of the second row.
        header = List(w)->horizontalHeaderItem(4)->text();
        cell = List(w)->item(1, 1)->text();
        rows = List(w)->rowCount();
        ok = Button(w, "确定")->isEnabled();
        view = Button(w, "查看证书")->isEnabled();
        refreshShown = !Button(w, "刷新证书")->isHidden();
        Click(w, "取消");
    });
    EXPECT_EQ(title.toStdString(), "选择证书");
    EXPECT_EQ(header.toStdString(), "CSPName");
    EXPECT_EQ(cell.toStdString(), "CN=李四, CN=CA");
    EXPECT_EQ(rows, 2);
    EXPECT_TRUE(ok && view && refreshShown);

    // No rows: OK and view disabled (a click on them does nothing); no refresh button.
    DialogAnswer a = Show(Request({}, false, false), [&](QDialog* w) {
        ok = Button(w, "确定")->isEnabled();
        view = Button(w, "查看证书")->isEnabled();
        refreshShown = !Button(w, "刷新证书")->isHidden();
        // If a disabled button took its click, the answer would be IDOK or kCertListView and not
        // the IDCANCEL checked below.
        Click(w, "确定");
        Click(w, "查看证书");
        Click(w, "取消");
    });
    EXPECT_FALSE(ok || view || refreshShown);
    EXPECT_EQ(a.button, IDCANCEL);
    EXPECT_EQ(Window(), nullptr) << "cancel closes the window";
}

// At its default size the window shows every column whole, its widths as they are, with a few
// rows and with enough rows for a vertical scroll bar.
TEST_F(CertListQt, DefaultSizeShowsEveryColumnWhole) {
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) many.push_back("证书" + std::to_string(i) + "\tCN=CA\t2024-01-01\t2026-01-01\tCSP");
    for (const DialogRequest& r : {TwoRows(), Request(many)}) {
        std::vector<std::string> cut;
        int widths[5] = {};
        Show(r, [&](QDialog* w) {
            QTableWidget* list = List(w);
            QHeaderView* header = list->horizontalHeader();
            for (int c = 0; c < list->columnCount(); ++c) {
                widths[c] = header->sectionSize(c);
                // A column is cut when it begins left of the viewport or ends past its right edge.
                // With the expected widths the fifth column begins at 180 + 180 + 150 + 150 = 660
                // and ends at 810, so the header viewport must be at least 810 wide.
                const int left = header->sectionViewportPosition(c);
                if (left < 0 || left + header->sectionSize(c) > header->viewport()->width())
                    cut.push_back(list->horizontalHeaderItem(c)->text().toStdString());
            }
            if (list->horizontalScrollBar()->maximum() > 0) cut.push_back("(a horizontal scroll bar)");
            Click(w, "取消");
        });
        EXPECT_TRUE(cut.empty()) << r.items.size() << " rows: " << ::testing::PrintToString(cut);
        EXPECT_EQ(std::vector<int>(widths, widths + 5), (std::vector<int>{180, 180, 150, 150, 150}));
    }
}

// Each case runs one user action and checks the button, the row (-1 for none) and whether the
// window closes. A double click reports the row under the pointer, so empty space gives -1 even
// with row 0 marked.
TEST_F(CertListQt, EachActionAnswersWithItsButtonAndRow) {
    struct Case {
        const char* why;
        std::function<void(QDialog*)> act;
        int button, index;
        bool ends;
    } cases[] = {
        {"OK on the marked row", [](QDialog* w) { Mark(w, 1); Click(w, "确定"); }, IDOK, 1, true},
        {"OK with no row marked", [](QDialog* w) { Click(w, "确定"); }, IDOK, -1, true},
        {"Enter presses the default button", [](QDialog* w) { Mark(w, 0); QTest::keyClick(w, Qt::Key_Return); }, IDOK, 0, true},
        {"a double click on a row", [](QDialog* w) { QTest::mouseDClick(List(w)->viewport(), Qt::LeftButton, {}, RowPoint(List(w), 1)); },
         vort::ui::kCertListDoubleClick, 1, true},
        {"a double click on empty space", [](QDialog* w) { Mark(w, 0); QTest::mouseDClick(List(w)->viewport(), Qt::LeftButton, {}, EmptyPoint(List(w))); },
         vort::ui::kCertListDoubleClick, -1, false},
        {"view the marked row", [](QDialog* w) { Mark(w, 1); Click(w, "查看证书"); }, vort::ui::kCertListView, 1, false},
        {"view with no row marked", [](QDialog* w) { Click(w, "查看证书"); }, vort::ui::kCertListView, -1, false},
        {"refresh", [](QDialog* w) { Click(w, "刷新证书"); }, vort::ui::kCertListRefresh, -1, false},
        {"cancel", [](QDialog* w) { Click(w, "取消"); }, IDCANCEL, -1, true},
        {"Esc", [](QDialog* w) { QTest::keyClick(w, Qt::Key_Escape); }, IDCANCEL, -1, true},
        {"the window closed", [](QDialog* w) { w->close(); }, IDCANCEL, -1, true},
    };
    for (const Case& c : cases) {
        const DialogAnswer a = Show(TwoRows(), c.act);
        EXPECT_EQ(a.button, c.button) << c.why;
        EXPECT_EQ(a.index, c.index) << c.why;
        EXPECT_EQ(Window() == nullptr, c.ends) << c.why << ": the window stays open only while the dialog goes on";
        // An answer that does not end the dialog leaves its window open, and the next Show would
        // reuse it together with its mark. Cancelling here lets the next case start with no row
        // marked.
        if (!c.ends) Show(TwoRows(), [](QDialog* w) { Click(w, "取消"); });
    }
}

TEST_F(CertListQt, TheWindowStaysOpenFromOneStateToTheNext) {
    QDialog* first = nullptr;
    DialogAnswer a = Show(TwoRows(), [&](QDialog* w) {
        first = w;
        Mark(w, 1);
        Click(w, "查看证书");
    });
    ASSERT_EQ(a.button, vort::ui::kCertListView);
    ASSERT_EQ(Window(), first) << "the window stays while the certificate is viewed";

    // The same rows again: the same window, the mark kept.
    a = Show(TwoRows(), [&](QDialog* w) {
        EXPECT_EQ(w, first);
        // This step marks nothing itself, so the index 1 checked below can only come from the mark
        // made before the view.
        Click(w, "确定");
    });
    EXPECT_EQ(a.button, IDOK);
    EXPECT_EQ(a.index, 1);

    // A refresh that brings other rows: the list is filled again and nothing is marked.
    a = Show(TwoRows(), [](QDialog* w) {
        Mark(w, 0);
        Click(w, "刷新证书");
    });
    ASSERT_EQ(a.button, vort::ui::kCertListRefresh);
    int rows = 0;
    // Row 0 was marked before the refresh. With other rows in the list a kept mark would point at
    // a different certificate, so OK must answer -1.
    a = Show(Request({"王五\tCN=王五\t2024\t2026\t", "a\tb\tc\td\t", "e\tf\tg\th\t"}), [&](QDialog* w) {
        rows = List(w)->rowCount();
        Click(w, "确定");
    });
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(a.button, IDOK);
    EXPECT_EQ(a.index, -1);
}

}  // namespace
