// enrolhost's form of the PIN dialog (its build of the key-access classes), through the scripted
// UI service: caption, label, buttons, resource, staying on top, and Cancel keeping the PIN.
#include "tokenapi/keyaccess/CInputPINDlg.h"

#include "vort/ui/UiService.h"

#include <gtest/gtest.h>

using vort::ui::DialogAnswer;
using vort::ui::ScriptedUiScope;

TEST(EnrolhostPinDialog, ItsOwnFormStaysOnTop) {
    static_assert(CInputPINDlg::IDD == 204, "enrolhost's dialog resource");
    ScriptedUiScope ui;
    ui.AnswerText("");        // OK with an empty edit box
    ui.AnswerButton(IDOK);    // the message box
    ui.AnswerText(" 1234 ");
    CInputPINDlg dlg;
    EXPECT_EQ(IDOK, dlg.DoModal());
    EXPECT_EQ(" 1234 ", dlg.m_csPIN);
    auto shown = ui.Shown();
    ASSERT_EQ(3u, shown.size());
    EXPECT_EQ(kPinEntry, shown[0].kind);
    EXPECT_EQ("输入PIN码", shown[0].caption);
    EXPECT_EQ("用户PIN码：", shown[0].Field("label"));
    EXPECT_EQ("确定", shown[0].Field("ok"));
    EXPECT_EQ("取消", shown[0].Field("cancel"));
    EXPECT_EQ("204", shown[0].Field("resource"));
    EXPECT_EQ("1", shown[0].Field("password"));
    EXPECT_EQ("1", shown[0].Field("topmost"));
    EXPECT_EQ(vort::ui::kMessageBox, shown[1].kind);
    EXPECT_EQ("请输入PIN码", shown[1].text);
    EXPECT_EQ(kPinEntry, shown[2].kind) << "the dialog stays open";
}

TEST(EnrolhostPinDialog, CancelEndsWithTwo) {
    ScriptedUiScope ui;
    ui.Answer(DialogAnswer::Cancelled());
    CInputPINDlg dlg;
    dlg.m_csPIN = "kept";
    EXPECT_EQ(IDCANCEL, dlg.DoModal());
    EXPECT_EQ("kept", dlg.m_csPIN) << "only the key library's form empties the PIN on Cancel";
}
