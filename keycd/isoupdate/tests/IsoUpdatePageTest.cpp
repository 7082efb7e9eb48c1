// VuruR on pages of the page bridge: a listed origin scripts it, an unlisted one cannot create it,
// and a web page's rewrite of the key's CD area asks the user at every call (the replacement of
// the container's key: IsoUpdateTest.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimulatedKeys.h"
#include "keycd/isoupdate/VuruR.h"
#include "testsupport/ComTestSupport.h"
#include "testsupport/PageTestSupport.h"

VORT_PAGE_TEST_LSAN_SUPPRESSIONS(VORT_LSAN_QT_PLATFORMS VORT_LSAN_QT_CORE)

namespace {

class VuruRPageTest : public vort::comtest::PageTest<vort::comtest::ComTest> {
protected:
    void SetUp() override {
        PageTest::SetUp();
        RegisterControl(false, VORT_ISOUPDATE);
        ServePage("<html><body><script>var ready = true;</script></body></html>");
    }
};

TEST_F(VuruRPageTest, AListedPageScriptsTheControl) {
    Load(listed_);
    EXPECT_EQ(Eval("var o = new ActiveXObject('PRYMVuruR.VuruR'); [o.HD_CheckCSP(), o.HD_CheckUSBKey(), "
                   "o.QJ_GetDevSN(3).length, o.UpdateUSBKeyISO(), o.CreateVuruR('')].join('|')"),
              QStringLiteral("0|0|0|-2|-4"));
}

TEST_F(VuruRPageTest, AnUnlistedOriginCannotCreateIt) {
    Load(unlisted_);
    EXPECT_EQ(Eval("try { new ActiveXObject('PRYMVuruR.VuruR.1'); 'created' } catch (e) { String(e.number) }").toStdString(),
              std::to_string(static_cast<int>(0x800A01ADu)));
}

const std::string kCreate = "var o = new ActiveXObject('PRYMVuruR.VuruR'); ";

// The CD area is asked at every call, also after a Yes on the same object; No writes nothing.
TEST_F(VuruRPageTest, RewritingTheCdAreaAsksAtEveryCall) {
    keycdtest::SimulatedKeys keys;
    keys.Set(root(), {keycdtest::kKeyPath});
    vort::devices::KeyCdromModel& key = keys.models()[0];
    key.words[6] = 0x800000;
    for (Caller caller : {Caller::ListedNo, Caller::ListedYes, Caller::SuitePage}) {
        SCOPED_TRACE(CallerName(caller));
        key.areas[2].clear();
        const ConsentRun run = RunAs(caller, kCreate + "[o.UpdateUSBKeyISO(), o.UpdateUSBKeyISO()].join('|')");
        EXPECT_EQ(run.result, caller == Caller::ListedNo ? QStringLiteral("-2|-2") : QStringLiteral("0|0"));
        ExpectQuestions(run, caller, 2, "证书更新控件", "光盘");
        EXPECT_EQ(key.areas[2].empty(), caller == Caller::ListedNo) << "the CD area read back";
    }
}

}  // namespace
