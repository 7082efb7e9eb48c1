// Dialog 201 through the scripted UI service: the page's caption, the masked edit, and the PIN
// handed back as typed (an empty one included).
#include "enrolhost/InputPinDlg.h"

#include "tokenapi/keyaccess/CInputPINDlg.h"
#include "vort/ui/UiService.h"

#include <gtest/gtest.h>

namespace {

// Runs CInputPINDlg2 with no screen and checks both of its sides: the result and PIN the caller
// gets, and the request the UI service was shown. Each case queues one answer before DoModal,
// which consumes it, and the recorded request is read afterwards. Captions and labels are compared
// as UTF-8, while the title and PIN are UTF-16.
std::string Utf8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

TEST(InputPinDlgTest, ShowsThePagesCaptionAndReturnsThePinAsTyped) {
    struct Case {
        const char* why;
        std::u16string title;
        // Tells a caption left alone from one set to empty text: the first shows the default, the
        // second an empty title bar.
        bool setTitle;                  // false: the default caption
        vort::ui::DialogAnswer answer;
        int result;
        std::u16string pin;
        std::string caption;            // UTF-8, as shown
    };
    const Case cases[] = {
        {"the default caption", u"", false, vort::ui::DialogAnswer::Text("1234"), IDOK, u"1234", Utf8(u8"请输入pin码")},
        {"a page's Chinese caption, blanks and non-ASCII kept", u"签名密钥口令", true,
         vort::ui::DialogAnswer::Text(Utf8(u8" 12 密码 ")), IDOK, u" 12 密码 ", Utf8(u8"签名密钥口令")},
        {"an empty caption shows an empty title bar", u"", true, vort::ui::DialogAnswer::Text("x"), IDOK, u"x", ""},
        {"OK with an empty edit is accepted at once", u"PIN", true, vort::ui::DialogAnswer::Text(""), IDOK, u"", "PIN"},
        {"OK without any text is an empty PIN", u"PIN", true, vort::ui::DialogAnswer::Button(IDOK), IDOK, u"", "PIN"},
        {"Cancel leaves the PIN empty", u"PIN", true, vort::ui::DialogAnswer::Text("typed", IDCANCEL), IDCANCEL, u"",
         "PIN"},
        {"the close box or no answer cancels", u"PIN", true, vort::ui::DialogAnswer::Cancelled(), IDCANCEL, u"", "PIN"},
    };
    for (const Case& c : cases) {
        // A new scope for each case, so Shown() lists just this case's dialog.
        vort::ui::ScriptedUiScope ui;
        ui.Answer(c.answer);
        CInputPINDlg2 dlg;
        if (c.setTitle) dlg.m_strTitle = c.title;
        EXPECT_EQ(c.result, dlg.DoModal()) << c.why;
        // After Cancel the PIN must be empty even though the scripted answer carried "typed".
        EXPECT_EQ(c.pin, dlg.m_strPIN) << c.why;
        const auto shown = ui.Shown();
        // Exactly one dialog: an empty PIN does not make it ask again. The assertion also protects
        // shown[0] below.
        ASSERT_EQ(1u, shown.size()) << c.why;
        const vort::ui::DialogRequest& r = shown[0];
        EXPECT_EQ(kPinEntry, r.kind) << c.why;
        EXPECT_EQ(c.caption, r.caption) << c.why;
        EXPECT_EQ("201", r.Field("resource")) << c.why;
        EXPECT_EQ("1", r.Field("password")) << c.why;
        EXPECT_EQ("1", r.Field("topmost")) << c.why;
        EXPECT_EQ(Utf8(u8"用户PIN码："), r.Field("label")) << c.why;
        EXPECT_EQ(Utf8(u8"确定"), r.Field("ok")) << c.why;
        EXPECT_EQ(Utf8(u8"取消"), r.Field("cancel")) << c.why;
    }
}

}  // namespace
