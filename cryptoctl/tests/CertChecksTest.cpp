// The root-chain check (which root vouches, slot 8, the -6046 text and its box), the validity
// check (expired by key usage and mode, not yet valid) and the expiry reminder with its registry
// values, as days pass on the simulated clock; and the certificate button of the warning boxes.
#include "EngineTestUtil.h"

#include "CryptoCtrlErrors.h"
#include "MyRegister.h"

#include "vort/Clock.h"

#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

namespace cryptoctl_test {
namespace {

using vort::test::CertSpec;
using vort::ui::DialogAnswer;
using vort::ui::DialogRequest;
using vort::ui::ScriptedUiScope;

// In seconds, for certificate dates. kDayTicks is the same day for the simulated clock: 86,400
// seconds times 10,000,000 units.
constexpr time_t kDay = 24 * 3600;
constexpr int64_t kDayTicks = 864000000000LL;  // one day in 100-ns units

// A certificate of the authority's root with a CN (UTF-8) and a validity of its own.
PkiEntity Issued(const std::string& label, const char8_t* cn, const char* keyUsage, time_t from, time_t to,
                 const PkiEntity* issuer = nullptr) {
    // A null keyUsage makes a certificate without a stated usage, and a null issuer lets the
    // authority's first root sign it.
    CertSpec s;
    s.label = label;
    s.subject = {{"CN", U8(cn)}};
    s.keyUsage = keyUsage;
    s.notBeforeAt = from;
    s.notAfterAt = to;
    return AuthorityCa::Get().Issue(s, issuer != nullptr ? *issuer : AuthorityCa::Get().root);
}

// Any failed query reads as "<missing>", so a test can tell a value that was never written from an
// empty one.
std::string Registry(const char* name) {
    std::string value;
    CMyRegister reg;
    if (reg.QueryKeyValue(HKEY_CURRENT_USER, "Software\\VORTCryptoCtrl", name, &value) != 0) return "<missing>";
    return value;
}

// Month and day carry no leading zeros, for example 2024:3:7, unlike the time text in the
// messages. The clock is read at each call, so the result can be compared with SignTime after the
// simulated day has moved.
std::string DateToday() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    return std::to_string(t.wYear) + ":" + std::to_string(t.wMonth) + ":" + std::to_string(t.wDay);
}

// The time text that a message carries after the prefix, up to "]"; it must read
// "Y:MM:DD-hh.mm.ss" of the local time now (within a minute).
std::string TimeTextIn(const std::string& text, const std::string& prefix) {
    // Failures come back as marker words instead of ending the test. Callers build the result into
    // the expected message, so a marker shows up there as a mismatch.
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return "<none>";
    const size_t end = text.find(']', at + prefix.size());
    const std::string time = text.substr(at + prefix.size(), end - at - prefix.size());
    SYSTEMTIME now{};
    GetLocalTime(&now);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The length check enforces the leading zeros, because %d would also accept single digits:
    // "2024:03:07-09.05.02" has 19 characters.
    if (sscanf(time.c_str(), "%d:%d:%d-%d.%d.%d", &y, &mo, &d, &h, &mi, &s) != 6 || time.size() != 19) return "<bad>";
    const int nowMinutes = now.wHour * 60 + now.wMinute, thenMinutes = h * 60 + mi;
    // A message written at 10:00 and checked at 10:01 is one minute old and still passes.
    if (y != now.wYear || mo != now.wMonth || d != now.wDay || nowMinutes - thenMinutes > 1) return "<not now>";
    return time;
}

class CertChecksTest : public EngineTest {};

// The rows share one engine and depend on their order. The first puts the second root into slot 8,
// the second replaces it with the first root, and the two failing rows then show that a failure
// leaves the slot as it was.
TEST_F(CertChecksTest, RootCheckFindsTheRootThatSignedAndKeepsItInSlot8) {
    stdRootCertCollection roots;
    roots.Add(Context(Ca().root).get(), 1);
    roots.Add(Context(Ca().secondRoot).get(), 1);
    const PkiEntity& foreign = vort::test::TestPki::Get().sign;  // CN=张三 of another authority
    CertSpec noCn;
    noCn.label = "no-cn";
    noCn.subject = {{"O", "Vort"}};
    // Signed by the intermediate of the other authority, so neither root in the collection vouches
    // for it.
    const PkiEntity noCnCert = AuthorityCa::Get().Issue(noCn, vort::test::TestPki::Get().intermediate);
    struct Case {
        const PkiEntity* cert;
        std::int32_t code;
        const PkiEntity* slot8;  // what slot 8 holds after
        const char* text;
        const char* why;
    } cases[] = {
        {&Ca().otherRoot, 0, &Ca().secondRoot, "", "signed by the second root"},
        {&Ca().sign, 0, &Ca().root, "", "signed by the first root"},
        {&foreign, -6046, &Ca().root,
         "当前用户证书 - [张三], 验证证书根失败! 请确定用户操作系统根证书区已经安装VivevuVA公钥根证书 或者 是否为VivevuVA颁发。",
         "a foreign root: slot 8 keeps the last root that vouched"},
        {&noCnCert, -6046, &Ca().root,
         "当前用户证书 - [], 验证证书根失败! 请确定用户操作系统根证书区已经安装VivevuVA公钥根证书 或者 是否为VivevuVA颁发。",
         "no CN: an empty name in the text"},
    };
    ScriptedUiScope ui;
    for (const Case& c : cases) {
        EXPECT_EQ(engine().VerifyCertRoot(Context(*c.cert).get(), &roots, 0), c.code) << c.why;
        EXPECT_EQ(ErrorCode(), c.code) << c.why;
        EXPECT_EQ(ErrorText(), c.text) << c.why;
        EXPECT_TRUE(SameCert(engine().UserCertSlots[8], *c.slot8)) << c.why;
    }
    EXPECT_TRUE(ui.Shown().empty()) << "no box without the show flag";

    stdRootCertCollection empty;
    // These calls pass the show flag, yet no box may appear: missing input is reported through the
    // return code and the error text alone.
    EXPECT_EQ(engine().VerifyCertRoot(nullptr, &roots, 1), -6002);
    EXPECT_EQ(ErrorText(), "输入证书为空!");
    EXPECT_EQ(engine().VerifyCertRoot(Context(Ca().sign).get(), &empty, 1), -6002);
    EXPECT_EQ(ErrorText(), "输入根证书列表为空!");
    EXPECT_TRUE(ui.Shown().empty());
}

// Uses the engine's own root collection and show flag instead of values made by the test. The box
// wording differs from the recorded error text: it has a prefix and line breaks in front of the
// advice.
TEST_F(CertChecksTest, AFailedRootCheckWithTheShowFlagShowsAStopBoxFirst) {
    ScriptedUiScope ui;
    ui.AnswerCountdown();
    const PkiEntity& foreign = vort::test::TestPki::Get().sign;
    EXPECT_EQ(engine().VerifyCertRoot(Context(foreign).get(), engine().RootCertCollection, engine().m_bShowForOperation), -6046);
    EXPECT_EQ(ErrorCode(), -6046);
    ASSERT_EQ(ui.Shown().size(), 1u);
    const DialogRequest box = ui.Shown()[0];
    EXPECT_EQ(box.kind, "CustomButtonBox");
    EXPECT_EQ(box.caption, U8(u8"VivevuVA控件提示窗口"));
    EXPECT_EQ(box.text, U8(u8"特别提示: 当前用户证书 - [张三], 验证证书根失败! \r\n\r\n请确定用户操作系统根证书区已经安装"
                           u8"VivevuVA公钥根证书 或者 是否为VivevuVA颁发。"));
    EXPECT_EQ(box.flags, 0x10u);
    EXPECT_EQ(box.Field("timeout"), "5");
    EXPECT_EQ(box.Field("buttons"), U8(u8"确定"));
    // Signature and non-repudiation together give 0x80 + 0x40 = 0xC0, which is not exactly 0x80,
    // so the button has the general caption and not the one for signing certificates.
    EXPECT_EQ(box.Field("extra"), U8(u8"查看证书")) << "CN=张三 has signature and non-repudiation usage";
    // No root has vouched in this engine yet, so the slot is still empty after the failure.
    EXPECT_EQ(engine().UserCertSlots[8], nullptr);
}

// All three certificates ended a day ago and differ in key usage, which selects the word used in
// both messages. The return value is 1 for an expired certificate, and -6042 is found in the error
// code.
TEST_F(CertChecksTest, ExpiredCertificatesStopWithTheirUsageWord) {
    const time_t now = time(nullptr);
    const PkiEntity sign = Issued("old-sign", u8"旧签名", "critical,digitalSignature", now - 30 * kDay, now - kDay);
    const PkiEntity enc = Issued("old-enc", u8"旧加密", "critical,keyEncipherment,dataEncipherment", now - 30 * kDay, now - kDay);
    const PkiEntity none = Issued("old-none", u8"旧证书", nullptr, now - 30 * kDay, now - kDay);
    struct Case {
        const PkiEntity* cert;
        const char* cn;
        const char8_t* word;
        const char* why;
    } cases[] = {
        {&sign, "旧签名", u8"签名证书", "key usage 0x80"},
        {&enc, "旧加密", u8"加密证书", "key usage 0x30"},
        {&none, "旧证书", u8"证书", "no key usage"},
    };
    for (const Case& c : cases) {
        ScriptedUiScope ui;
        ui.AnswerCountdown();
        // Mode 2 records the error and shows the engine's box. It is set in each pass because the
        // end of the pass switches to mode 1.
        engine().ValidCertTimeMode = 2;
        EXPECT_EQ(engine().CheckCertValidity(Context(*c.cert).get(), 1), 1) << c.why;
        EXPECT_EQ(ErrorCode(), -6042) << c.why;
        // The time is taken out of the message and checked against the clock on its own, so the
        // full text can then be compared without predicting the second.
        const std::string time = TimeTextIn(ErrorText(), "当前系统时间-[");
        EXPECT_EQ(ErrorText(), "当前系统时间-[" + time + "], [" + c.cn + "] " + vort::ui::ToAnsi(U8(c.word)) +
                                   "已经过期，请重新选择有效的证书!")
            << c.why;
        ASSERT_EQ(ui.Shown().size(), 1u) << c.why;
        const DialogRequest box = ui.Shown()[0];
        // The box text is UTF-8 while the error text is in the system code page, hence FromAnsi
        // for the name here and ToAnsi for the usage word above. Both texts must carry the same
        // time.
        EXPECT_EQ(box.text, U8(u8"特别提示: 当前系统时间-[") + time + "]\r\n\r\n[" + vort::ui::FromAnsi(c.cn) + "] " +
                                U8(c.word) + U8(u8"已经过期，请重新选择有效的证书!"))
            << c.why;
        EXPECT_EQ(box.flags, 0x10u) << c.why;
        EXPECT_EQ(box.Field("timeout"), "8") << "an 8-second countdown: " << c.why;

        // Mode 1: refused through the record's own reporting, without a box of the engine.
        engine().ValidCertTimeMode = 1;
        EXPECT_EQ(engine().CheckCertValidity(Context(*c.cert).get(), 1), 1) << c.why;
        EXPECT_EQ(ErrorCode(), -6042) << c.why;
        // The count stays at the one box that mode 2 showed earlier in this pass.
        EXPECT_EQ(ui.Shown().size(), 1u) << "no engine box in mode 1: " << c.why;
    }
}

// A caller can recognise this case by the return value -1 alone, since the error code stays 0 and
// the text empty. A null certificate, in contrast, gives -6002 and does record a text.
TEST_F(CertChecksTest, NotYetValidIsMinusOneWithNothingRecordedOrShown) {
    ScriptedUiScope ui;
    const time_t now = time(nullptr);
    const PkiEntity later = Issued("later", u8"未来", "critical,digitalSignature", now + 10 * kDay, now + 400 * kDay);
    EXPECT_EQ(engine().CheckCertValidity(Context(later).get(), 1), -1);
    EXPECT_EQ(ErrorCode(), 0);
    EXPECT_EQ(ErrorText(), "");
    EXPECT_TRUE(ui.Shown().empty());
    // The reminder's registry values must also stay unwritten for a certificate that is not yet
    // valid.
    EXPECT_EQ(Registry("SignRefNumber"), "<missing>");
    EXPECT_EQ(engine().CheckCertValidity(nullptr, 1), -6002);
    EXPECT_EQ(ErrorText(), "输入证书对象为空");
}

// A pair with 12 days left: its signing certificate reminds once a day, its encryption partner
// never reminds but takes the registry's place, and the next day reminds again.
TEST_F(CertChecksTest, TheReminderComesOnceADayThroughTheSigningCertificate) {
    vort::ScopedSimulatedClock clock;
    const time_t now = time(nullptr);
    // The extra hour keeps the count of whole days steady while the test runs. With 12 days and 1
    // hour left the box says 12, and after one simulated day 11 days and 1 hour give 11.
    const time_t end = now + 12 * kDay + 3600;
    const PkiEntity sign = Issued("due-sign", u8"到期", "critical,digitalSignature", now - 300 * kDay, end);
    const PkiEntity enc = Issued("due-enc", u8"到期", "critical,keyEncipherment,dataEncipherment", now - 300 * kDay, end);
    ScriptedUiScope ui;
    // The count is the total of boxes since the start of the test, not those of the last check,
    // and the newest one is examined. A failed ASSERT leaves only the lambda.
    auto expectBox = [&](size_t count, int days, const char* why) {
        ASSERT_EQ(ui.Shown().size(), count) << why;
        const DialogRequest box = ui.Shown().back();
        const std::string time = TimeTextIn(vort::ui::ToAnsi(box.text), "当前系统时间-[");
        EXPECT_EQ(box.text, U8(u8"特别提示: 当前系统时间-[") + time + U8(u8"]\r\n\r\n证书 - [到期] 即将在 ") +
                                std::to_string(days) +
                                U8(u8" 天后到期，\r\n\r\n为了不影响您的正常使用，\r\n请尽快与VivevuVA联系，办理证书延期手续。"
                                   u8"\r\n\r\nVivevuVA网址：") +
                                engine().ReminderWebAddress)
            << why;
        EXPECT_EQ(box.flags, 0x30u) << why;
        EXPECT_EQ(box.Field("timeout"), "10") << why;
        EXPECT_EQ(box.Field("extra"), U8(u8"签名证书")) << why;
    };

    EXPECT_EQ(engine().CheckCertValidity(Context(sign).get(), 1), 0);
    expectBox(1, 12, "first check of the day");
    EXPECT_EQ(ErrorCode(), 0) << "nothing of the reminder is recorded";
    EXPECT_EQ(Registry("SignRefNumber"), SerialText(sign.der));
    EXPECT_EQ(Registry("SignTime"), DateToday());
    EXPECT_EQ(Registry("CtrlVersion"), "3.1.1.6");

    // Serial number and date both match what the first check stored, so this check stays silent.
    EXPECT_EQ(engine().CheckCertValidity(Context(sign).get(), 1), 0);
    EXPECT_EQ(ui.Shown().size(), 1u) << "the second check of the day shows nothing";

    EXPECT_EQ(engine().CheckCertValidity(Context(enc).get(), 1), 0);
    EXPECT_EQ(ui.Shown().size(), 1u) << "the encryption certificate never reminds";
    EXPECT_EQ(Registry("SignRefNumber"), SerialText(enc.der)) << "but writes its serial number";

    // The registry now holds the partner's serial number, so the signing certificate no longer
    // matches the stored one and reminds again although the date is the same.
    EXPECT_EQ(engine().CheckCertValidity(Context(sign).get(), 1), 0);
    expectBox(2, 12, "the signing certificate again after its partner");

    vort::SetClockOffset(kDayTicks);
    EXPECT_EQ(engine().CheckCertValidity(Context(sign).get(), 1), 0);
    expectBox(3, 11, "the next day");
    EXPECT_EQ(Registry("SignTime"), DateToday());

    // Repeats the check on a day already reminded, now without the show flag. The clock then moves
    // to a new day to show that the date is still written when no box is allowed.
    EXPECT_EQ(engine().CheckCertValidity(Context(sign).get(), 0), 0);
    EXPECT_EQ(ui.Shown().size(), 3u);
    vort::SetClockOffset(2 * kDayTicks);
    EXPECT_EQ(engine().CheckCertValidity(Context(sign).get(), 0), 0);
    EXPECT_EQ(ui.Shown().size(), 3u) << "without the show flag: registry only";
    EXPECT_EQ(Registry("SignTime"), DateToday());

    // Thirteen days on the certificate has expired.
    vort::SetClockOffset(13 * kDayTicks);
    // Simulated time is now 23 hours past the end (13 days against 12 days and 1 hour), so the
    // check returns 1 and shows the expiry box instead of a reminder.
    ui.AnswerCountdown();
    EXPECT_EQ(engine().CheckCertValidity(Context(sign).get(), 1), 1);
    EXPECT_EQ(ErrorCode(), -6042);
}

// Covers the edges of the day count. Two hours left is zero whole days and selects the wording for
// a certificate that has run out, yet the check still returns 0 because the certificate is valid.
// Five days left with a limit of 5 still reminds, so the limit is inclusive.
TEST_F(CertChecksTest, ReminderTextsByDaysLeft) {
    const time_t now = time(nullptr);
    struct Case {
        time_t end;
        int reminderDays;
        const char8_t* fragment;  // null: no box
        const char* why;
    } cases[] = {
        {now + 12 * kDay + 3600, 30, u8"即将在 12 天后到期", "within the reminder days"},
        {now + 2 * 3600, 30, u8"证书 - [提醒] 已经到期，", "less than one day left"},
        {now + 40 * kDay, 30, nullptr, "more days than the reminder days"},
        {now + 5 * kDay + 3600, 5, u8"即将在 5 天后到期", "exactly the reminder days"},
    };
    for (const Case& c : cases) {
        // Every row's certificate has a serial number of its own, so each is looked at afresh.
        ScriptedUiScope ui;
        const PkiEntity e = Issued("remind", u8"提醒", "critical,digitalSignature", now - kDay, c.end);
        engine().ReminderDays = c.reminderDays;
        EXPECT_EQ(engine().CheckCertValidity(Context(e).get(), 1), 0) << c.why;
        if (c.fragment == nullptr) {
            EXPECT_TRUE(ui.Shown().empty()) << c.why;
        } else {
            ASSERT_EQ(ui.Shown().size(), 1u) << c.why;
            EXPECT_NE(ui.Shown()[0].text.find(U8(c.fragment)), std::string::npos) << ui.Shown()[0].text << " " << c.why;
        }
        // Holds for the 40-day row as well: the serial number is written even when the certificate
        // is too far from its end for a box.
        EXPECT_EQ(Registry("SignRefNumber"), SerialText(e.der)) << c.why;
    }

}

// The certificate has about three days left and would otherwise be due. A limit of 0 switches off
// the registry writes too, unlike a certificate that is merely outside the limit.
TEST_F(CertChecksTest, ReminderDaysZeroShowNothingAndWriteNothing) {
    const time_t now = time(nullptr);
    ScriptedUiScope ui;
    const PkiEntity e = Issued("off", u8"关闭", "critical,digitalSignature", now - kDay, now + 3 * kDay);
    engine().ReminderDays = 0;
    EXPECT_EQ(engine().CheckCertValidity(Context(e).get(), 1), 0);
    EXPECT_TRUE(ui.Shown().empty());
    EXPECT_EQ(Registry("SignRefNumber"), "<missing>");
    EXPECT_EQ(Registry("CtrlVersion"), "<missing>");
}

// The warning's certificate button opens the certificate view, titled by key usage; without a
// certificate the callback says so in a plain box.
TEST_F(CertChecksTest, TheCertificateButtonOpensTheView) {
    const time_t now = time(nullptr);
    const PkiEntity old = Issued("view-old", u8"查看", "critical,digitalSignature", now - 30 * kDay, now - kDay);
    ScriptedUiScope ui;
    // Runs while the engine waits for its warning box, so the certificate view opens nested inside
    // it. The warning still comes first in the list of shown dialogs. Answer 23 is the first
    // custom button, which ends the box.
    ui.Answer([](const DialogRequest& r) {
        r.extraCallback();  // the user presses the certificate button, then the box's own
        return DialogAnswer::Button(23);
    });
    EXPECT_EQ(engine().CheckCertValidity(Context(old).get(), 1), 1);
    ASSERT_EQ(ui.Shown().size(), 2u);
    EXPECT_EQ(ui.Shown()[0].kind, "CustomButtonBox");
    EXPECT_EQ(ui.Shown()[1].kind, "ViewCertificate");
    EXPECT_EQ(ui.Shown()[1].caption, U8(u8"VivevuVA-签名证书"));
    // Opening the view from the button must not replace the error that the validity check reports.
    EXPECT_EQ(ErrorCode(), -6042);

    // Called directly, because the warning boxes above had a certificate to pass. The null case
    // returns -6002 and shows one plain box.
    EXPECT_EQ(CVORT_CryptoCtrl::ViewCertCallback(nullptr), -6002);
    ASSERT_EQ(ui.Shown().size(), 3u);
    EXPECT_EQ(ui.Shown()[2].kind, "MessageBox");
    EXPECT_EQ(ui.Shown()[2].text, U8(u8"输入的数字证书为空，无法查看"));
}

// The key-usage check of a purpose, against a table of certificates made with OpenSSL: each
// row's expectation, and OpenSSL's own reading of the extension (absent: every usage allowed).
TEST_F(CertChecksTest, KeyUsageAllowsThePurposeByItsBitsCriticalOrNot) {
    // The expected columns are 1 for allowed and 0 for refused. Non-repudiation alone does not
    // allow signing, and key agreement does not allow encryption, with or without the encipher or
    // decipher bits.
    struct Row {
        const char* label;
        const char* keyUsage;
        std::vector<uint8_t> raw;  // the extension's content, when OpenSSL's text cannot say it
        int sign, encrypt;
    } rows[] = {
        {"ku-sign-critical", "critical,digitalSignature", {}, 1, 0},
        {"ku-sign", "digitalSignature", {}, 1, 0},
        {"ku-keyenc", "critical,keyEncipherment", {}, 0, 1},
        {"ku-dataenc", "dataEncipherment", {}, 0, 1},
        {"ku-enc-pair", "critical,keyEncipherment,dataEncipherment", {}, 0, 1},
        {"ku-sign-nr", "critical,digitalSignature,nonRepudiation", {}, 1, 0},
        {"ku-nr", "nonRepudiation", {}, 0, 0},
        {"ku-sign-keyenc", "critical,digitalSignature,keyEncipherment", {}, 1, 1},
        {"ku-agree", "keyAgreement", {}, 0, 0},
        {"ku-ca", "critical,keyCertSign,cRLSign", {}, 0, 0},
        {"ku-agree-decipher", "critical,keyAgreement,decipherOnly", {}, 0, 0},
        {"ku-agree-encipher", "keyAgreement,encipherOnly", {}, 0, 0},
        {"ku-none-set", nullptr, {0x03, 0x01, 0x00}, 0, 0},
        {"ku-decipher-only", nullptr, {0x03, 0x03, 0x07, 0x00, 0x80}, 0, 0},
        {"ku-absent", nullptr, {}, 1, 1},
    };
    for (const Row& r : rows) {
        CertSpec s;
        s.label = r.label;
        s.subject = {{"CN", r.label}};
        s.keyUsage = r.keyUsage;
        if (!r.raw.empty()) s.rawExtensions = {{"2.5.29.15", r.raw}};
        const PkiEntity e = Ca().Issue(s, Ca().root);
        // OpenSSL's reading of the same certificate.
        const unsigned char* p = e.der.data();
        // d2i_X509 moves the pointer it is given past the parsed data, so it gets the local p. The
        // returned object belongs to the test and is freed as soon as its bits are read.
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(e.der.size()));
        ASSERT_NE(x, nullptr) << r.label;
        const uint32_t bits = X509_get_key_usage(x);
        X509_free(x);
        // X509_get_key_usage returns UINT32_MAX when the certificate has no such extension, which
        // differs from an extension present with no bit set.
        const bool absent = bits == UINT32_MAX;
        // Checks the table against OpenSSL before the engine is asked, so a wrong expectation is
        // not mistaken for an engine error. Either encipherment bit is enough for encryption.
        EXPECT_EQ(r.sign, absent || (bits & KU_DIGITAL_SIGNATURE) != 0 ? 1 : 0) << r.label << ": the table itself";
        EXPECT_EQ(r.encrypt, absent || (bits & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT)) != 0 ? 1 : 0) << r.label;

        CertPtr c = Context(e);
        ASSERT_NE(c, nullptr) << r.label;
        EXPECT_EQ(engine().CheckCertKeyUsage(c.get(), 0), r.sign) << r.label << " signing";
        // A refused purpose is an ordinary answer and leaves no error behind.
        EXPECT_EQ(ErrorCode(), 0) << r.label;
        EXPECT_EQ(engine().CheckCertKeyUsage(c.get(), 1), r.encrypt) << r.label << " encryption";
        // Purposes other than 0 and 1 are refused for every row, even the one without the
        // extension, where signing and encryption are both allowed.
        for (int other : {2, -1, 255}) EXPECT_EQ(engine().CheckCertKeyUsage(c.get(), other), 0) << r.label << " " << other;
    }
    // The return value 0 is the same as for a refused purpose, so the error code is what tells a
    // missing certificate apart.
    EXPECT_EQ(engine().CheckCertKeyUsage(nullptr, 0), 0);
    EXPECT_EQ(ErrorCode(), -6002);
    EXPECT_EQ(ErrorText(), "证书对象为空");
    EXPECT_EQ(engine().CheckCertKeyUsage(nullptr, 1), 0);
    EXPECT_EQ(ErrorCode(), -6002);
}

}  // namespace
}  // namespace cryptoctl_test
