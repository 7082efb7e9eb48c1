// The reminder over certificates of the authority's test CA in "MY", with the days passed on
// the simulated clock: how far from the end of validity gives which line, and the balloon of the
// window when a tray exists (none, and no failure, without one).
#include "keyclient/CertReminder.h"

#include <gtest/gtest.h>

#include <QSystemTrayIcon>

#include <cstring>
#include <ctime>

#include "keyclient/VORTPLF.h"
#include "keyclient/tests/KeyclientTestUtil.h"
#include "testsupport/TestPki.h"
#include "vort/Clock.h"
#include "vort/ui/UiService.h"

namespace {

using keyclient_test::WindowTest;
using vort::test::AuthorityCa;
using vort::test::CertSpec;

constexpr long long kHour = 3600, kDay = 86400;

// A signing certificate of the authority that ends at end (UTC seconds).
vort::test::PkiEntity EndingAt(time_t end, const char* cn) {
    CertSpec s;
    s.label = cn;
    s.subject = {{"C", "CN", 19}, {"O", "Vort测试单位"}, {"CN", cn}};
    s.keyUsage = "critical,digitalSignature";
    s.notBeforeAt = end - 400 * kDay;
    s.notAfterAt = end;
    return AuthorityCa::Get().Issue(s, AuthorityCa::Get().root);
}

// Puts the simulated clock at the given real time.
void ClockAt(time_t when) { vort::SetClockOffset((static_cast<int64_t>(when) - time(nullptr)) * 10000000LL); }

class CertReminderTest : public vort::test::MachineRootTest {};

TEST_F(CertReminderTest, LinesByTheDaysLeft) {
    vort::ScopedSimulatedClock clock;
    const time_t end = time(nullptr) + 30 * kDay;
    CertFreeCertificateContext(vort::test::AddToMyWithoutKey(EndingAt(end, "到期")));
    const std::vector<ReminderCertItem> items = ListVortSigningCerts();
    ASSERT_EQ(1u, items.size());
    const std::string subject = vort::ui::FromAnsi(items[0].subject);
    EXPECT_NE(std::string::npos, subject.find("CN=到期")) << subject;
    const struct {
        const char* why;
        long long fromEnd;  // now minus the end of validity, seconds
        const char* line;   // after the subject and two blanks; null: not listed
    } rows[] = {
        {"15 days and some hours left", -(15 * kDay + 5 * kHour), "还有15天过期\r\n"},
        {"16 days left", -(16 * kDay + kHour), nullptr},
        {"ended 3 days and some hours ago", 3 * kDay + 5 * kHour, "已经过期3天\r\n"},
        {"valid for a few more hours (the mended case)", -5 * kHour, "还有0天过期\r\n"},
        {"ended an hour ago", kHour, "已经过期\r\n"},
        {"a day and a second left", -(kDay + 60), "还有1天过期\r\n"},
    };
    for (const auto& r : rows) {
        ClockAt(end + r.fromEnd);
        const std::string text = vort::ui::FromAnsi(CertReminderText(items, ReminderNow()));
        EXPECT_EQ(r.line ? subject + "  " + r.line : std::string(), text) << r.why;
    }
}

TEST_F(CertReminderTest, UnreadableTimeIsLeftOut) {
    ReminderCertItem item;
    std::memset(&item, 0, sizeof item);
    std::strcpy(item.subject, "CN=x");
    std::strcpy(item.record.validTo, "not a time");
    EXPECT_EQ("", CertReminderText({item}, time(nullptr)));
    std::strcpy(item.record.validTo, "2020-1-2 03:04:05");
    const std::string text = vort::ui::FromAnsi(CertReminderText({item}, time(nullptr)));
    EXPECT_EQ(0u, text.rfind("CN=x  已经过期", 0)) << text;
    EXPECT_EQ("天\r\n", text.substr(text.size() - 5));
}

class ReminderWindowTest : public WindowTest {};

TEST_F(ReminderWindowTest, BalloonWhenATrayExists) {
    CertFreeCertificateContext(vort::test::AddToMyWithoutKey(EndingAt(time(nullptr) + 3 * kDay + 2 * kHour, "提醒")));
    keyclient::ClientParts parts = RecordingParts();
    parts.trayAvailable = true;
    VORTPLF w(parts);
    ASSERT_NE(nullptr, w.trayIcon());
    EXPECT_EQ("VORT证书客户端", w.trayIcon()->toolTip().toStdString());
    ASSERT_EQ(1u, balloons_.size());
    EXPECT_EQ("VORT:下列证书已过期或即将到期", balloons_[0].first);
    EXPECT_NE(std::string::npos, balloons_[0].second.find("CN=提醒")) << balloons_[0].second;
    EXPECT_NE(std::string::npos, balloons_[0].second.find("  还有3天过期\r\n")) << balloons_[0].second;
}

TEST_F(ReminderWindowTest, NoTrayNoBalloon) {
    CertFreeCertificateContext(vort::test::AddToMyWithoutKey(EndingAt(time(nullptr) - kDay, "无托盘")));
    keyclient::ClientParts parts = RecordingParts();
    parts.trayAvailable = false;
    VORTPLF w(parts);
    EXPECT_EQ(nullptr, w.trayIcon());
    EXPECT_TRUE(balloons_.empty());
    w.showCertReminder();
    EXPECT_TRUE(balloons_.empty());
    // Under the offscreen platform Qt offers no tray, and the window makes none.
    keyclient::ClientParts asQtTells = RecordingParts();
    VORTPLF plain(asQtTells);
    EXPECT_EQ(QSystemTrayIcon::isSystemTrayAvailable(), plain.trayIcon() != nullptr);
}

// No certificate to remind of: no balloon even with a tray.
TEST_F(ReminderWindowTest, NothingToRemindOf) {
    CertFreeCertificateContext(vort::test::AddToMyWithoutKey(EndingAt(time(nullptr) + 40 * kDay, "远期")));
    keyclient::ClientParts parts = RecordingParts();
    parts.trayAvailable = true;
    VORTPLF w(parts);
    EXPECT_TRUE(balloons_.empty());
}

}  // namespace
