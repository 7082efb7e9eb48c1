// The Qt form of the list dialogs on the off-screen platform: the real widgets are clicked as a
// user would, and the answers must be those the dialogs take from a script (ListDialog.h).
#include <windows.h>

#include <QApplication>
#include <QDialog>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "enrolhost/ListDialog.h"
#include "enrolhost/SortListCtrl.h"
#include "enrolhost/qt/ListDialogQt.h"

// Qt's off-screen platform plug-in keeps its screen objects past the application's end: the
// program's leak suppressions (EnrollPageTest.cpp) name it.

using vort::ui::DialogAnswer;
using vort::ui::DialogRequest;

namespace {

// One string serves as the request's kind, as the argument to ShowListDialogQt and as the object
// name Window() looks for, so all three have to agree for the tests to find the dialog.
constexpr const char* kKind = "ListDialogUnderTest";

// Each test builds a request, hands it to Show() with a function that plays the user, and checks
// the answer returned. A window left open by one Show() is still there for the next call in the
// same test, so the order of the calls matters.
class ListDialogQt : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Qt reads this variable when the application object is built, so it is set before the
        // first SetUp. A platform already chosen in the environment is kept.
        if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    void SetUp() override { app_ = std::make_unique<QApplication>(argc_, argv_); }
    void TearDown() override { app_.reset(); }

    // Fills the fields through a list control's own Describe, then adds those the list does not
    // supply here. The mark is a row index written as text, and "-1" asks for no selected row.
    static DialogRequest Request(const std::string& mark = "-1") {
        enrolhost::CSortListCtrl list;
        list.SetExtendedStyle(enrolhost::LVS_EX_FULLROWSELECT | enrolhost::LVS_EX_HEADERDRAGDROP);
        list.InsertColumn(0, u"n", 10);
        list.InsertColumn(1, u"subject", 120);
        for (const char16_t* s : {u"CN=b", u"CN=a", u"CN=c"}) {
            // The label is computed from the count before the insertion: with 0 rows it is '1',
            // with 2 rows '3'. Row 2 therefore holds "3" and CN=c, which the first test reads
            // back.
            const int row = list.InsertItem(list.GetItemCount(), std::u16string(1, static_cast<char16_t>(u'1' + list.GetItemCount())));
            list.SetItemText(row, 1, s);
        }
        // The row images have to exist while Describe runs. They are deleted before the request is
        // returned, so one request leaves no shared image list behind for the next.
        list.SetImageList(enrolhost::CRowImageList::Create());
        DialogRequest r;
        r.kind = kKind;
        r.caption = "Choose";
        list.Describe(r);
        // Entries are id=text, parted by tabs. Click() finds a button by the text, while the
        // answer carries the id: "View" comes back as 203.
        r.fields["buttons"] = "1=OK\t2=Cancel\t203=View";
        r.fields["topmost"] = "1";
        r.fields["mark"] = mark;
        enrolhost::CRowImageList::Delete();
        return r;
    }

    static QDialog* Window() {
        // Hidden windows are passed over, so nullptr is what the tests read as a closed dialog.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == kKind && w->isVisible()) return qobject_cast<QDialog*>(w);
        return nullptr;
    }
    static QTableWidget* List(QDialog* w) { return w->findChild<QTableWidget*>(); }
    static QPushButton* Button(QDialog* w, const char* text) {
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->text() == QString::fromUtf8(text)) return b;
        return nullptr;
    }
    // Item views take mouse input on their viewport, and visualRect is given in the viewport's
    // coordinates, so the click is sent there and not to the table itself.
    static void Mark(QDialog* w, int row) {
        QTableWidget* list = List(w);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(row, 1)).center());
    }
    static void Click(QDialog* w, const char* text) { QTest::mouseClick(Button(w, text), Qt::LeftButton); }

    // The user's actions are queued before the dialog call, because that call returns only with an
    // answer. The zero timer fires once the event loop runs, by which time the window must be
    // visible.
    static DialogAnswer Show(const DialogRequest& r, std::function<void(QDialog*)> user) {
        QTimer::singleShot(0, [user] {
            QDialog* w = Window();
            ASSERT_NE(w, nullptr) << "the dialog's window is not shown";
            user(w);
        });
        return enrolhost::ShowListDialogQt(kKind, r);
    }

    // QApplication keeps references to argc and argv for its whole life, so they are members
    // declared before app_ and outlive it.
    int argc_ = 1;
    char name_[16] = "enrolhost_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

TEST_F(ListDialogQt, ShowsTheStateAndAnswersEachAction) {
    bool topmost = false, movable = false, icon = false;
    // The start value -2 differs from the -1 that an empty selection yields below, so a callback
    // that did not run can be told from a list with no row selected.
    int rows = 0, selected = -2, width = 0;
    QString title, cell, header;
    DialogAnswer a = Show(Request("1"), [&](QDialog* w) {
        title = w->windowTitle();
        topmost = (w->windowFlags() & Qt::WindowStaysOnTopHint) != 0;
        rows = List(w)->rowCount();
        cell = List(w)->item(2, 1)->text();
        header = List(w)->horizontalHeaderItem(1)->text();
        width = List(w)->columnWidth(1);
        movable = List(w)->horizontalHeader()->sectionsMovable();
        icon = !List(w)->item(0, 0)->icon().isNull();
        selected = List(w)->selectionModel()->selectedRows().value(0).row();
        // The click lands 5 pixels inside column 1, reckoned from where that section starts in the
        // header's viewport.
        QTest::mouseClick(List(w)->horizontalHeader()->viewport(), Qt::LeftButton, {},
                          QPoint(List(w)->horizontalHeader()->sectionViewportPosition(1) + 5, 5));
    });
    EXPECT_EQ("Choose", title.toStdString());
    EXPECT_TRUE(topmost && movable && icon);
    EXPECT_EQ(3, rows);
    EXPECT_EQ("CN=c", cell.toStdString());
    EXPECT_EQ("subject", header.toStdString());
    EXPECT_EQ(120, width);
    EXPECT_EQ(1, selected) << "the mark of the request is selected";
    EXPECT_EQ(enrolhost::kListColumnClick, a.button);
    EXPECT_EQ(1, a.index) << "a header click answers with its column";
    EXPECT_NE(nullptr, Window()) << "the window stays open for the next state";

    a = Show(Request(), [](QDialog* w) { Click(w, "OK"); });
    EXPECT_EQ(IDOK, a.button);
    EXPECT_EQ(-1, a.index);
    EXPECT_NE(nullptr, Window()) << "OK without a row does not end the dialog";

    // Any button ends the call with its id and the row selected at that moment, here the row
    // clicked just before.
    a = Show(Request(), [](QDialog* w) {
        Mark(w, 2);
        Click(w, "View");
    });
    EXPECT_EQ(203, a.button);
    EXPECT_EQ(2, a.index);

    // The mark alone selects row 2, so OK has a row to answer with although the user clicked none.
    a = Show(Request("2"), [](QDialog* w) { Click(w, "OK"); });
    EXPECT_EQ(IDOK, a.button);
    EXPECT_EQ(2, a.index);
    EXPECT_EQ(nullptr, Window()) << "OK with a row closes the window";

    a = Show(Request(), [](QDialog* w) { QTest::keyClick(w, Qt::Key_Escape); });
    EXPECT_EQ(IDCANCEL, a.button);
    EXPECT_EQ(nullptr, Window());
}

}  // namespace
