// The certificate selection dialog through the scripted UI: filters, the hide list across a
// refresh, choosing by OK and double click, viewing and the states of its buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "SelectDlg.h"
#include "testsupport/MachineRoot.h"
#include "vort/MachineRoot.h"
#include "vort/ui/UiService.h"

namespace {

using keyctl::CertRow;
using keyctl::CertRowSet;
using keyctl::SelectDlg;
using vort::ui::DialogAnswer;
using vort::ui::DialogRequest;
using vort::ui::ScriptedUiScope;

// Drives the certificate selection dialog without a user. A test fills set_ with rows, queues
// answers in a ScriptedUiScope, runs DoModal and then reads the requests shown, the chosen index
// and the value written to selection_; the last test works on a Qt window through timers instead.
// Answers are used up in the order they were queued, so a script has to follow the order in which
// the dialog asks. Two numberings meet here: selection_ counts the listed rows, while
// GetSelectedIndex counts set_.rows, and they part as soon as a filter drops an earlier row.
CertRow Row(const std::string& cn, LONG type, LONG kind, const std::string& cert) {
    CertRow r;
    r.commonName = cn;
    r.issuerSubject = "CN=" + cn + ", CN=CA";
    r.validFrom = "2024-01-01";
    r.validTo = "2026-01-01";
    r.certType = type;
    r.certKind = kind;
    r.cert = cert;
    return r;
}

// The first column of each listed row.
std::vector<std::string> Names(const DialogRequest& r) {
    std::vector<std::string> out;
    // An item holds its columns separated by tabs; without a tab find gives npos and substr keeps
    // the whole text.
    for (const std::string& item : r.items) out.push_back(item.substr(0, item.find('\t')));
    return out;
}

class SelectDlgTest : public vort::test::MachineRootTest {
protected:
    CertRowSet set_;
    // No test expects 99, so a 0, -1 or -2 found later was written by the dialog.
    LONG selection_ = 99;
};

TEST_F(SelectDlgTest, FiltersByAlgorithmAndKindBitsAndListsColumns) {
    set_.rows = {Row("rsa-sign", 1, 1, "AAAA"), Row("rsa-enc", 1, 2, "BBBB"), Row("sm2-sign", 2, 1, "CCCC")};
    // lAlg is matched as bits against certType and sigEnc against certKind: with 1 and 1, rsa-enc
    // (type 1, kind 2) passes the first filter and fails the second, as 2 & 1 is 0.
    struct Case {
        LONG lAlg, sigEnc;
        std::vector<std::string> names;
        const char* why;
    } cases[] = {
        {1, 1, {"rsa-sign"}, "RSA signing only"},
        {3, 1, {"rsa-sign", "sm2-sign"}, "both algorithms, signing"},
        {3, 3, {"rsa-sign", "rsa-enc", "sm2-sign"}, "both kinds"},
        {2, 2, {}, "no SM2 encryption certificate"},
    };
    for (const Case& c : cases) {
        set_.lAlg = c.lAlg;
        set_.sigEnc = c.sigEnc;
        ScriptedUiScope ui;
        ui.AnswerButton(IDCANCEL);
        SelectDlg dlg;
        dlg.SetCertRows(&set_, &selection_);
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
        ASSERT_EQ(ui.Shown().size(), 1u);
        const DialogRequest r = ui.Shown()[0];
        EXPECT_EQ(r.kind, keyctl::kSelectDlgKind);
        EXPECT_EQ(r.caption, "选择证书");
        EXPECT_EQ(Names(r), c.names) << c.why;
        EXPECT_EQ(r.Field("columns"), "证书名称\t颁发者名称\t证书生效时间\t证书截止日期\tCSPName");
    }
    // This value comes from the last case, the one that lists nothing, so that case has to stay
    // last.
    EXPECT_EQ(selection_, -2) << "no row: the selection is -2";
}

TEST_F(SelectDlgTest, ChoosingByOkAndDoubleClickGivesTheTableIndex) {
    set_.lAlg = 3;
    set_.sigEnc = 1;
    // enc is kind 2 and falls to sigEnc 1, so listed row 0 is set_.rows[1] and listed row 1 is
    // set_.rows[2].
    set_.rows = {Row("enc", 1, 2, "AAAA"), Row("first", 1, 1, "BBBB"), Row("second", 2, 1, "CCCC")};
    {
        ScriptedUiScope ui;
        ui.Answer(DialogAnswer::Choice(-1, IDOK));
        SelectDlg dlg;
        dlg.SetCertRows(&set_, &selection_);
        ASSERT_EQ(dlg.DoModal(), IDOK);
        EXPECT_EQ(selection_, 0) << "OK without a mark chooses the first row";
        EXPECT_EQ(dlg.GetSelectedIndex(), 1) << "the first entry is filtered out";
        EXPECT_EQ(ui.Shown().at(0).Field("ok"), "1");
    }
    {
        ScriptedUiScope ui;
        ui.Answer(DialogAnswer::Choice(-1, keyctl::kSelectDlgDoubleClick));  // empty space
        // The function runs while the second request is being answered, when the -1 can be seen
        // before the next choice overwrites it.
        ui.Answer([this](const DialogRequest&) {
            EXPECT_EQ(selection_, -1) << "a double click on empty space writes -1 and keeps the dialog";
            return DialogAnswer::Choice(1, keyctl::kSelectDlgDoubleClick);
        });
        SelectDlg dlg;
        dlg.SetCertRows(&set_, &selection_);
        ASSERT_EQ(dlg.DoModal(), IDOK);
        EXPECT_EQ(ui.Shown().size(), 2u);
        EXPECT_EQ(selection_, 1);
        EXPECT_EQ(dlg.GetSelectedIndex(), 2);
    }
    {
        ScriptedUiScope ui;
        ui.Answer(DialogAnswer::Choice(150, IDOK));
        SelectDlg dlg;
        dlg.SetCertRows(&set_, &selection_);
        ASSERT_EQ(dlg.DoModal(), IDOK);
        EXPECT_EQ(dlg.GetSelectedIndex(), 1) << "a mark beyond 100 counts as 0";
    }
}

class Owner : public keyctl::SelectDlgOwner {
public:
    explicit Owner(CertRowSet* set, LONG* selection) : set_(set), selection_(selection) {}
    void RefreshCerts(SelectDlg& dialog) override {
        ++refreshes;
        // push_back may move the rows, so the set is handed to the dialog again afterwards. The
        // hide list is not, which lets the test see that the dialog keeps it.
        set_->rows.push_back(Row("added", 1, 1, "DDDD"));
        dialog.SetCertRows(set_, selection_);
    }
    int refreshes = 0;

private:
    CertRowSet* set_;
    LONG* selection_;
};

TEST_F(SelectDlgTest, HiddenCertificatesStayHiddenAfterARefresh) {
    set_.lAlg = 1;
    set_.sigEnc = 1;
    set_.rows = {Row("hidden", 1, 1, "AAAA"), Row("shown", 1, 1, "BBBB")};
    Owner owner(&set_, &selection_);
    ScriptedUiScope ui;
    ui.AnswerButton(keyctl::kSelectDlgRefresh);
    ui.AnswerButton(IDCANCEL);
    SelectDlg dlg;
    dlg.SetOwner(&owner);
    dlg.SetCertRows(&set_, &selection_);
    dlg.SetHideCerts({"AAAA"});
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(owner.refreshes, 1);
    ASSERT_EQ(ui.Shown().size(), 2u);
    EXPECT_EQ(Names(ui.Shown()[0]), (std::vector<std::string>{"shown"}));
    EXPECT_EQ(Names(ui.Shown()[1]), (std::vector<std::string>{"shown", "added"}));
    EXPECT_EQ(ui.Shown()[1].Field("refresh"), "1");
}

TEST_F(SelectDlgTest, ViewWritesTheCertificateAndAsksTheShellToOpenIt) {
    set_.lAlg = 1;
    set_.sigEnc = 1;
    set_.rows = {Row("one", 1, 1, "MIIBAAAA"), Row("two", 1, 1, "MIIBBBBB")};
    ScriptedUiScope ui;
    ui.Answer(DialogAnswer::Choice(1, keyctl::kSelectDlgView));
    ui.AnswerButton(IDOK);  // the open request
    // Mark -1 means no row: this view ends in a message box instead of an open request, which
    // makes five requests in all: list, open, list, message, list.
    ui.Answer(DialogAnswer::Choice(-1, keyctl::kSelectDlgView));
    ui.AnswerButton(IDOK);  // the message box
    ui.AnswerButton(IDCANCEL);
    SelectDlg dlg;
    dlg.SetCertRows(&set_, &selection_);
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    std::vector<DialogRequest> shown = ui.Shown();
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[1].kind, vort::ui::kOpenDocument);
    const std::string path = shown[1].text;
    EXPECT_NE(path.find("\\AppData\\Local\\certtmp.cer"), std::string::npos) << path;
    EXPECT_EQ(vort::test::ReadFileBytes(vort::MapPath(path)), "MIIBBBBB") << "Base64 without header lines";
    EXPECT_EQ(shown[3].kind, vort::ui::kMessageBox);
    EXPECT_EQ(shown[3].text, "没有可查看的证书");
    EXPECT_EQ(selection_, -1);
}

TEST_F(SelectDlgTest, WithoutRowsOkAndViewAreDisabled) {
    set_.lAlg = 1;
    set_.sigEnc = 1;
    ScriptedUiScope ui;
    // With "ok" at 0 this answer is ignored and the dialog asks again; were the button enabled,
    // DoModal would end here and the two answers below would stay unused.
    ui.AnswerButton(IDOK);
    ui.Answer(DialogAnswer::Choice(0, keyctl::kSelectDlgView));
    ui.AnswerButton(IDCANCEL);
    SelectDlg dlg;
    dlg.SetCertRows(&set_, &selection_);
    EXPECT_EQ(dlg.DoModal(), IDCANCEL) << "disabled buttons do nothing";
    std::vector<DialogRequest> shown = ui.Shown();
    ASSERT_EQ(shown.size(), 3u) << "no message box, no open request";
    EXPECT_EQ(shown[0].Field("ok"), "0");
    EXPECT_EQ(shown[0].Field("view"), "0");
    EXPECT_EQ(selection_, -2);
    EXPECT_EQ(dlg.GetSelectedIndex(), -1);
}

// On a desktop the dialog is the UI service's Qt form: a refresh keeps its window open with the
// new rows, and the row marked there is chosen. The application object exists on the off-screen
// platform, and a display is made to look available so that the service shows its Qt form.
TEST_F(SelectDlgTest, OnADesktopTheQtFormChoosesTheMarkedRow) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv, so these locals are declared before it and
    // live longer.
    int argc = 1;
    char name[] = "keyctl_tests";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const std::string platform = std::getenv("QT_QPA_PLATFORM");
    // Qt chose its platform when app was built, so the new value no longer reaches it; it is there
    // for DisplayAvailable, and the old one is put back after DoModal.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("WAYLAND_DISPLAY", "vort-test", 1);
    ASSERT_TRUE(vort::ui::UiService::DisplayAvailable());

    set_.lAlg = 1;
    set_.sigEnc = 1;
    set_.rows = {Row("enc", 1, 2, "AAAA"), Row("first", 1, 1, "BBBB")};
    Owner owner(&set_, &selection_);
    auto window = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->findChild<QTableWidget*>() != nullptr) return w;
        return static_cast<QWidget*>(nullptr);
    };
    auto press = [](QWidget* w, const char* text) {
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->text() == QString::fromUtf8(text)) b->click();
    };
    int rowsAfterRefresh = 0;
    std::function<void()> afterRefresh = [&] {
        QWidget* w = window();
        ASSERT_NE(w, nullptr) << "the window stays open after the refresh";
        QTableWidget* list = w->findChild<QTableWidget*>();
        rowsAfterRefresh = list->rowCount();
        // Listed row 1 is the added one: enc is filtered out, so it is set_.rows[2].
        list->selectRow(1);
        press(w, "确定");
    };
    // A zero timer fires once an event loop runs, here during DoModal. It has to be set before
    // that call, which blocks until the dialog closes.
    QTimer::singleShot(0, [&] {
        QWidget* w = window();
        ASSERT_NE(w, nullptr);
        // Queued before the click, because click runs the button's handler at once and the handler
        // may go on with the refreshed form before it returns.
        QTimer::singleShot(0, afterRefresh);
        press(w, "刷新证书");
    });
    SelectDlg dlg;
    dlg.SetOwner(&owner);
    dlg.SetCertRows(&set_, &selection_);
    const int result = dlg.DoModal();
    setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(owner.refreshes, 1);
    EXPECT_EQ(rowsAfterRefresh, 2) << "first and the added row";
    EXPECT_EQ(selection_, 1);
    EXPECT_EQ(dlg.GetSelectedIndex(), 2);
    EXPECT_EQ(window(), nullptr) << "OK closes the window";
}

}  // namespace
