// VuruR on pages of the page bridge: a listed origin scripts it, an unlisted one cannot create it.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
