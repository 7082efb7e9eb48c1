// The PIN dialog through the scripted UI service.
#include "tokenapi/keyaccess/CInputPINDlg.h"

#include "vort/ui/UiService.h"

#include <gtest/gtest.h>

using vort::ui::DialogAnswer;
using vort::ui::ScriptedUiScope;

TEST(CInputPINDlgTest, EmptyOkAsksAgainAndCancelGivesTwo) {
    // The queued answers are used in order: the empty OK, the message box that complains, then
    // Cancel on the dialog shown again.
    ScriptedUiScope ui;
    ui.AnswerText("");                  // OK with an empty edit box
    ui.AnswerButton(IDOK);              // the message box
    ui.Answer(DialogAnswer::Cancelled());
    CInputPINDlg dlg;
    // A leftover value, so that the empty PIN after Cancel proves it was cleared.
    dlg.m_csPIN = "old";
    EXPECT_EQ(IDCANCEL, dlg.DoModal());
    EXPECT_EQ("", dlg.m_csPIN) << "the key library's form empties the PIN on Cancel";
    auto shown = ui.Shown();
    ASSERT_EQ(3u, shown.size());
    EXPECT_EQ(kPinEntry, shown[0].kind);
    EXPECT_EQ("输出PIN码", shown[0].caption);
    EXPECT_EQ("用户PIN码", shown[0].Field("label"));
    EXPECT_EQ("5003", shown[0].Field("resource"));
    EXPECT_EQ("OK", shown[0].Field("ok"));
    EXPECT_EQ("Cancel", shown[0].Field("cancel"));
    EXPECT_EQ("1", shown[0].Field("password"));
    EXPECT_EQ("", shown[0].Field("topmost")) << "only enrolhost's form stays on top";
    EXPECT_EQ(vort::ui::kMessageBox, shown[1].kind);
    EXPECT_EQ("请输入PIN码", shown[1].text);
    // The mask keeps just the button-set bits, so an icon flag would not fail the check.
    EXPECT_EQ(static_cast<uint32_t>(MB_OK), shown[1].flags & MB_TYPEMASK);
    EXPECT_EQ(kPinEntry, shown[2].kind) << "the dialog stays open";
}

TEST(CInputPINDlgTest, PinTakenAsTyped) {
    ScriptedUiScope ui;
    // Spaces at both ends and inside catch any trimming.
    ui.AnswerText(" 12 34 ");
    CInputPINDlg dlg;
    EXPECT_EQ(IDOK, dlg.DoModal());
    EXPECT_EQ(" 12 34 ", dlg.GetPIN());
    // The one queued answer was used up, so the dialog did not end without asking.
    EXPECT_EQ(0u, ui.Pending());
}

TEST(CInputPINDlgTest, HeadlessWithoutScriptEndsCancelled) {
    // No scripted scope and no display: the dialog must not hang.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt reads QT_QPA_PLATFORM when its application object is created, so the variable has to be
    // set before the dialog runs.
    CInputPINDlg dlg;
    EXPECT_EQ(IDCANCEL, dlg.DoModal());
}
