// The engine's custom-button box on the dialog service: texts handed over as UTF-8, the answers
// of its buttons and of its countdown, the time-out rule, and no store of answers on disk.
#include "EngineTestUtil.h"

#include "stdMessageBox.h"

#include <filesystem>

namespace cryptoctl_test {
namespace {

using vort::ui::DialogRequest;
using vort::ui::ScriptedUiScope;

class MessageBoxTest : public EngineTest {};

TEST_F(MessageBoxTest, CustomButtonsAnswerInTheirOrderAndTheCountdownSetsTheHighBit) {
    // Each row gives the scripted answer, the style and time-out passed in, then the result and
    // the time-out the dialog should show. A countdown result is the default button with
    // MB_TIMEOUT_ANSWER added: MB_DEFBUTTON2 makes that IDCUSTOM2.
    const struct {
        int answer;  // 0: the countdown ends the box
        UINT style;
        int timeout;
        int expected;
        const char* shownTimeout;
        const char* why;
    } cases[] = {
        {23, 0, 10, IDCUSTOM1, "10", "first button"},
        {24, 0, 10, IDCUSTOM2, "10", "second button"},
        {25, 0, 0, IDCUSTOM3, "", "third button, no countdown"},
        {26, 0, 0, IDCUSTOM4, "", "fourth button"},
        {0, 0, 10, static_cast<int>(IDCUSTOM1 | MB_TIMEOUT_ANSWER), "10", "the countdown takes the default"},
        {0, MB_DEFBUTTON2, 1000, static_cast<int>(IDCUSTOM2 | MB_TIMEOUT_ANSWER), "10", "1000 seconds count as 10"},
        {0, 0, 999, static_cast<int>(IDCUSTOM1 | MB_TIMEOUT_ANSWER), "999", "999 seconds stay"},
    };
    for (const auto& c : cases) {
        // A new scope for each case keeps the answers apart and lets the check below expect
        // exactly one box.
        ScriptedUiScope ui;
        // The answer must be queued before the call, which returns only once the box is answered.
        if (c.answer != 0) ui.AnswerButton(c.answer);
        else ui.AnswerCountdown();
        XMSGBOXPARAMS params;
        params.nTimeoutSeconds = c.timeout;
        params.szCustomButtons = "覆写\n不覆写\n取消\n帮助";
        EXPECT_EQ(CustomButtonMessageBox(nullptr, "C:\\a.txt\n\n文件已经存在.\n替换现有的文件吗?\n", "警告", c.style, &params),
                  c.expected)
            << c.why;
        ASSERT_EQ(ui.Shown().size(), 1u) << c.why;
        const DialogRequest box = ui.Shown()[0];
        EXPECT_EQ(box.kind, "CustomButtonBox") << c.why;
        EXPECT_EQ(box.caption, U8(u8"警告")) << c.why;
        EXPECT_EQ(box.text, U8(u8"C:\\a.txt\n\n文件已经存在.\n替换现有的文件吗?\n")) << c.why;
        EXPECT_EQ(box.Field("buttons"), U8(u8"覆写\n不覆写\n取消\n帮助")) << c.why;
        // The time-out is passed as text: 0 becomes an empty field, 999 stays "999" and 1000
        // becomes "10".
        EXPECT_EQ(box.Field("timeout"), c.shownTimeout) << c.why;
        EXPECT_EQ(box.Field("extra"), "") << c.why;
    }
    // Searches the whole test root after the loop, so a file written by one of the cases above
    // would be found.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root()))
        EXPECT_NE(entry.path().filename(), "XMessageBox.ini") << "no store of answers is kept";
}

TEST_F(MessageBoxTest, TheDialogFormHasOneButtonAndHandsItsCertificateToTheCallback) {
    // Static storage lets the lambda below write to the variable without a capture.
    static const CERT_CONTEXT* seen = nullptr;
    // The initialiser of a static runs once, so a repeated run needs this reset to start without
    // the old pointer.
    seen = nullptr;
    // The parameters take a raw pointer from this owner, so it must live until Show has returned.
    const CertPtr cert = Context(Ca().sign);
    stdMessageBox::Params params;
    params.nCountdownSeconds = 5;
    params.szCertButton = "签名证书";
    params.pCert = cert.get();
    params.pCallback = [](const CERT_CONTEXT* c) -> std::int32_t {
        seen = c;
        return 0;
    };
    ScriptedUiScope ui;
    // Runs the callback as a press on the extra button would, then closes the box with its first
    // button.
    ui.Answer([](const DialogRequest& r) {
        r.extraCallback();
        return vort::ui::DialogAnswer::Button(IDCUSTOM1);
    });
    EXPECT_EQ(stdMessageBox::Show("提示", "标题", MB_ICONWARNING, params), IDCUSTOM1);
    EXPECT_EQ(seen, cert.get());
    ASSERT_EQ(ui.Shown().size(), 1u);
    // No button captions were given, so the box gets the single default one.
    EXPECT_EQ(ui.Shown()[0].Field("buttons"), U8(u8"确定"));
    EXPECT_EQ(ui.Shown()[0].Field("extra"), U8(u8"签名证书"));
    EXPECT_EQ(ui.Shown()[0].flags, static_cast<uint32_t>(MB_ICONWARNING));
}

}  // namespace
}  // namespace cryptoctl_test
