// The page consent question on its own: who is asked, what the question names, what an agreement
// covers and for how long, and that no answer refuses.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vort/ui/PageConsent.h"
#include "vort/ui/UiService.h"

namespace {

using vort::com::PageCaller;
using vort::ui::PageConsent;
using vort::ui::ScriptedUiScope;

// "文件证书控件" and "删除证书" in GBK, as a control hands them over.
const char kObjectGbk[] = "\xce\xc4\xbc\xfe\xd6\xa4\xca\xe9\xbf\xd8\xbc\xfe";
const char kActionGbk[] = "\xc9\xbe\xb3\xfd\xd6\xa4\xca\xe9";

PageCaller Web(const std::string& origin) { return PageCaller{false, origin}; }

TEST(PageConsent, TheQuestionNamesOriginObjectAndActionWithNoAsDefault) {
    PageConsent consent;
    ScriptedUiScope ui;
    ui.AnswerButton(IDYES);
    const PageCaller page = Web("https://ca.example");
    EXPECT_TRUE(consent.Ask(&page, kObjectGbk, kActionGbk));
    const std::vector<vort::ui::DialogRequest> shown = ui.Shown();
    ASSERT_EQ(shown.size(), 1u);
    const vort::ui::DialogRequest& q = shown[0];
    EXPECT_EQ(q.kind, vort::ui::kMessageBox);
    EXPECT_EQ(q.caption, "安全警告");
    EXPECT_EQ(q.text, "网页“https://ca.example”要求通过文件证书控件删除证书。是否允许？");
    EXPECT_EQ(q.flags, static_cast<uint32_t>(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2));
    EXPECT_EQ(q.Field("origin"), "https://ca.example");
    EXPECT_EQ(q.Field("object"), "文件证书控件");
    EXPECT_EQ(q.Field("action"), "删除证书");
}

// Each row: who calls, how the question is answered (0: nothing scripted), whether the step may
// go on and whether the question was shown.
TEST(PageConsent, WhoIsAskedAndWhatTheAnswersGive) {
    const PageCaller web = Web("https://ca.example"), suite{true, "file:///opt/vort/pages/index.html"};
    struct Case {
        const PageCaller* caller;
        PageConsent::Outside outside;
        int answer;
        bool allowed;
        bool asked;
        const char* why;
    } cases[] = {
        {&web, PageConsent::Outside::NotAsked, IDYES, true, true, "a web page that agrees"},
        {&web, PageConsent::Outside::NotAsked, IDNO, false, true, "a web page that refuses"},
        {&web, PageConsent::Outside::NotAsked, 0, false, true, "no answer (headless) refuses"},
        {&suite, PageConsent::Outside::Asked, 0, true, false, "the suite's own page is never asked"},
        {nullptr, PageConsent::Outside::NotAsked, 0, true, false, "a call from no page"},
        {nullptr, PageConsent::Outside::Asked, IDNO, false, true, "a call from no page where such calls are asked"},
    };
    for (const Case& c : cases) {
        PageConsent consent;
        ScriptedUiScope ui;
        if (c.answer != 0) ui.AnswerButton(c.answer);
        EXPECT_EQ(consent.Ask(c.caller, "object", "action", PageConsent::Remember::ForObject, c.outside), c.allowed) << c.why;
        EXPECT_EQ(ui.Shown().size(), c.asked ? 1u : 0u) << c.why;
        if (c.asked && c.caller == nullptr) EXPECT_EQ(ui.Shown()[0].text.rfind("网页要求通过", 0), 0u) << c.why;
    }
}

TEST(PageConsent, AnAgreementHoldsForItsOriginAndActionForTheObjectsLife) {
    const PageCaller a = Web("https://a.example"), b = Web("https://b.example");
    PageConsent consent;
    {
        ScriptedUiScope ui;
        ui.AnswerButton(IDYES);
        ui.AnswerButton(IDNO);
        ui.AnswerButton(IDNO);
        EXPECT_TRUE(consent.Ask(&a, "object", "delete"));
        EXPECT_TRUE(consent.Ask(&a, "object", "delete")) << "remembered";
        EXPECT_FALSE(consent.Ask(&a, "object", "replace")) << "another action is asked";
        EXPECT_FALSE(consent.Ask(&b, "object", "delete")) << "another origin is asked";
        EXPECT_EQ(ui.Shown().size(), 3u);
    }
    {
        // A refusal is not remembered: the next call asks again.
        ScriptedUiScope ui;
        ui.AnswerButton(IDYES);
        EXPECT_TRUE(consent.Ask(&b, "object", "delete"));
        EXPECT_EQ(ui.Shown().size(), 1u);
    }
    {
        // Asked at every call, even after a Yes.
        ScriptedUiScope ui;
        ui.AnswerButton(IDYES);
        ui.AnswerButton(IDNO);
        EXPECT_TRUE(consent.Ask(&a, "object", "rewrite", PageConsent::Remember::Never));
        EXPECT_FALSE(consent.Ask(&a, "object", "rewrite", PageConsent::Remember::Never));
        EXPECT_EQ(ui.Shown().size(), 2u);
    }
    // Another object has agreed to nothing.
    PageConsent other;
    ScriptedUiScope ui;
    EXPECT_FALSE(other.Ask(&a, "object", "delete"));
    EXPECT_EQ(ui.Shown().size(), 1u);
}

}  // namespace
