// Dates (VT_DATE) in the runtime's coercion, in a table's declared types, through the program
// host as QDateTime and through the page bridge as a script Date; and the refusal of a write to
// a read-only property.
#include <QDateTime>
#include <QWebFrame>
#include <QWebPage>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "TestControlSupport.h"
#include "testsupport/BridgeTestSupport.h"
#include "testsupport/LocalHttpServer.h"
#include "vort/com/ControlHost.h"

using vort::com::ControlHost;
using vort::comtest::Var;

namespace {

// One row of the coercion table. The date is a VT_DATE value: whole days counted from 1899/12/30,
// with the time of day in the fraction. The same row serves in both directions, so the text must
// be what the runtime writes for the date and must also parse back to it.
struct DateCase {
    double date;
    const char16_t* text;
    const char* why;
};

// The third row adds 3 * 3600 + 4 * 60 + 5 = 11045 seconds as a fraction of a day to 45293. Below
// zero the fraction is not subtracted: -1.25 is day -1, 1899/12/29, plus a quarter of a day, so
// 6:00:00. The rows for 60 and 61 pin the calendar, since day 60 is 28 February only when counting
// starts at 1899/12/30.
const DateCase kDateCases[] = {
    {45293.0, u"2024/1/2", "midnight: the date alone"},
    {45293.5, u"2024/1/2 12:00:00", "noon"},
    {45293.0 + (3 * 3600 + 4 * 60 + 5) / 86400.0, u"2024/1/2 3:04:05", "hours without a leading zero"},
    {0.75, u"18:00:00", "day 0: the time alone"},
    {-1.25, u"1899/12/29 6:00:00", "a negative date counts its time forward from midnight"},
    {2.0, u"1900/1/1", "the first day of 1900"},
    {60.0, u"1900/2/28", "no 29 February 1900"},
    {61.0, u"1900/3/1", "the day after"},
    {2958465.0, u"9999/12/31", "the last day"},
    {-657434.0, u"100/1/1", "the first day"},
};

class DateCoercion : public ::testing::TestWithParam<DateCase> {};

// Goes date to text, text to date, date to number and number to date. The way back from text may
// differ by 1e-9 of a day, under a tenth of a millisecond, because the fraction is rebuilt from
// whole seconds. The two steps through VT_R8 must be exact.
TEST_P(DateCoercion, ToAndFromTextAndNumber) {
    const DateCase& c = GetParam();
    Var date;
    date.vt = VT_DATE;
    date.date = c.date;
    Var text;
    ASSERT_EQ(VariantChangeType(&text, &date, 0, VT_BSTR), S_OK) << c.why;
    EXPECT_EQ(std::u16string(text.bstrVal, SysStringLen(text.bstrVal)), c.text) << c.why;
    Var back;
    ASSERT_EQ(VariantChangeType(&back, &text, 0, VT_DATE), S_OK) << c.why;
    EXPECT_EQ(back.vt, VT_DATE);
    EXPECT_NEAR(back.date, c.date, 1e-9) << c.why;
    Var number;
    ASSERT_EQ(VariantChangeType(&number, &date, 0, VT_R8), S_OK);
    EXPECT_EQ(number.vt, VT_R8);
    EXPECT_EQ(number.dblVal, c.date) << "a date's number is itself";
    Var fromNumber;
    ASSERT_EQ(VariantChangeType(&fromNumber, &number, 0, VT_DATE), S_OK);
    EXPECT_EQ(fromNumber.date, c.date);
}

// Makes a test of its own from each row, so an ASSERT that fails for one date does not hide the
// others.
INSTANTIATE_TEST_SUITE_P(Table, DateCoercion, ::testing::ValuesIn(kDateCases));

TEST(DateCoercionEdges, RefusedAndOutOfRange) {
    struct {
        const char16_t* text;
        HRESULT expected;
        const char* why;
    } texts[] = {
        {u"2024-01-02 03:04", S_OK, "dashes and a time without seconds"},
        {u"2024/2/30", DISP_E_TYPEMISMATCH, "no such day"},
        {u"tomorrow", DISP_E_TYPEMISMATCH, "not a date"},
        {u"2024/1/2 25:00", DISP_E_TYPEMISMATCH, "no such hour"},
        {u"99/1/2", DISP_E_TYPEMISMATCH, "a year before 100"},
        {u"", DISP_E_TYPEMISMATCH, "empty"},
    };
    // Compares the code alone; the one accepted text has its value left unchecked here.
    for (const auto& t : texts) {
        Var text;
        text.vt = VT_BSTR;
        text.bstrVal = SysAllocString(t.text);
        Var out;
        EXPECT_EQ(VariantChangeType(&out, &text, 0, VT_DATE), t.expected) << t.why;
    }
    Var big;
    big.vt = VT_R8;
    // 2958465 is 9999/12/31, so this is the first whole day past the range.
    big.dblVal = 2958466.0;
    Var out;
    EXPECT_EQ(VariantChangeType(&out, &big, 0, VT_DATE), DISP_E_OVERFLOW) << "past 9999";
    // NaN compares false with both ends of a range, so a test for "below or above" alone would let
    // it through; it needs this case of its own.
    big.dblVal = NAN;
    EXPECT_EQ(VariantChangeType(&out, &big, 0, VT_DATE), DISP_E_OVERFLOW) << "not a number";
    Var date;
    date.vt = VT_DATE;
    // Truncation would give 1; the tie between 1 and 2 goes to the even 2.
    date.date = 1.5;
    EXPECT_EQ(VariantChangeType(&out, &date, 0, VT_I4), S_OK);
    EXPECT_EQ(out.lVal, 2) << "rounded half to even";
}

class DateHostTest : public vort::comtest::TestControlTest {
protected:
    static void SetUpTestSuite() { vort::comtest::EnsureQApplication(); }
    void SetUp() override {
        TestControlTest::SetUp();
        // Comes after the base set-up and before each test body, which creates the gadget by its
        // ProgID.
        RegisterControl();
    }
};

TEST_F(DateHostTest, ControlHostPassesAndReceivesQDateTime) {
    ControlHost gadget(QStringLiteral("VortTest.Gadget"));
    ASSERT_FALSE(gadget.isNull());
    const QDateTime when(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::LocalTime);
    QVariant next = gadget.dynamicCall("NextDay(QDateTime when)", when);
    ASSERT_EQ(next.type(), QVariant::DateTime) << "a DATE result is a QDateTime";
    EXPECT_EQ(next.toDateTime(), QDateTime(QDate(2024, 1, 3), QTime(3, 4, 5), Qt::LocalTime));
    // A text argument is coerced to the declared DATE by the object.
    next = gadget.dynamicCall("NextDay", QString("2024/2/28 10:00:00"));
    // 2024 is a leap year, so the day after 28 February is the 29th.
    EXPECT_EQ(next.toDateTime(), QDateTime(QDate(2024, 2, 29), QTime(10, 0), Qt::LocalTime));
    // The invalid QVariant only says that the call failed; the reason is read from lastResult()
    // before another call is made.
    EXPECT_FALSE(gadget.dynamicCall("NextDay", QString("not a date")).isValid());
    EXPECT_EQ(gadget.lastResult(), DISP_E_TYPEMISMATCH);
}

TEST_F(DateHostTest, ReadOnlyPropertyRefusesWrites) {
    ControlHost gadget(QStringLiteral("VortTest.Gadget"));
    IDispatch* d = gadget.dispatch();
    ASSERT_NE(d, nullptr);
    Var value;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // Reading DISPID 5 first shows that the member exists and holds 7, so the refusal below
    // concerns the write and not an unknown DISPID.
    ASSERT_EQ(d->Invoke(5, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr), S_OK);
    EXPECT_EQ(value.lVal, 7);
    Var arg;
    arg.vt = VT_I4;
    arg.lVal = 1;
    // A property put passes the new value as a named argument, so the one argument is counted in
    // both cArgs and cNamedArgs.
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{&arg, &put, 1, 1};
    EXPECT_EQ(d->Invoke(5, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr), CTL_E_SETNOTSUPPORTED);
}

TEST_F(DateHostTest, PageSeesAScriptDate) {
    vort::test::LocalHttpServer server;
    server.server().Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html><body>date</body></html>", "text/html");
    });
    ASSERT_TRUE(server.Start());
    // The origin includes the port, so it is listed after Start() and before the page loads.
    vort::comtest::AllowOrigins({"http://127.0.0.1:" + std::to_string(server.port())});
    std::unique_ptr<QWebPage> page;
    QWebFrame* frame = vort::comtest::LoadPage(page, QUrl(QString::fromStdString(server.Url("/page.html"))), "");
    // Script months count from 0: month 0 is January going in, and getMonth() needs 1 added coming
    // out.
    const QString result = frame
                               ->evaluateJavaScript(QStringLiteral(
                                   "var g = new ActiveXObject('VortTest.Gadget');"
                                   "var d = g.NextDay(new Date(2024, 0, 2, 3, 4, 5));"
                                   "(d instanceof Date) + ' ' + d.getFullYear() + '-' + (d.getMonth() + 1) + '-' + "
                                   "d.getDate() + ' ' + d.getHours() + ':' + d.getMinutes() + ':' + d.getSeconds();"))
                               .toString();
    EXPECT_EQ(result.toStdString(), "true 2024-1-3 3:4:5");
    // Uses the global g left in the frame by the script before it. The expected code is cast to
    // int because the script reports the HRESULT as a signed number.
    const QString refused = frame
                                ->evaluateJavaScript(QStringLiteral(
                                    "var r; try { g.Level = 3; r = 'written'; } catch (e) { r = e.number; } String(r);"))
                                .toString();
    EXPECT_EQ(refused.toStdString(), std::to_string(static_cast<int>(CTL_E_SETNOTSUPPORTED)));
    // The page is destroyed while its server still runs.
    page.reset();
    server.Stop();
}

}  // namespace
