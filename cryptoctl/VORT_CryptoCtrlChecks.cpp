// CVORT_CryptoCtrl: the root-chain check, the validity check with its expiry reminder, and the
// certificate warning box they show. The reminder remembers under HKEY_CURRENT_USER
// "Software\VORTCryptoCtrl" which certificate it looked at last and on which local date, so
// that it reminds at most once a day per certificate; a registry that cannot be read or written
// never stops a check.
#include "VORT_CryptoCtrl.h"

#include "CryptoCtrlErrors.h"
#include "MyRegister.h"
#include "stdCertXP.h"
#include "stdMessageBox.h"

#include "cryptoClass/stdCertBasic.h"

using namespace cryptoctl;

namespace {

constexpr char kReminderKey[] = "Software\\VORTCryptoCtrl";
constexpr char kValueSerial[] = "SignRefNumber";
constexpr char kValueDate[] = "SignTime";
constexpr char kValueVersion[] = "CtrlVersion";

// Countdowns of the warning boxes, in seconds.
constexpr int kRootCountdown = 5;
constexpr int kExpiredCountdown = 8;
constexpr int kReminderCountdown = 10;

constexpr unsigned kSigningUsage = 0x80;
constexpr unsigned kEncryptionUsage = 0x30;

// 0 signing, 1 encryption, 2 any other usage: the row of the usage-dependent texts.
int UsageRow(unsigned usage) {
    if (usage == kSigningUsage) return 0;
    if (usage == kEncryptionUsage) return 1;
    return 2;
}

// A value that cannot be read counts as empty; the key is then made with it empty.
std::string ReadOrCreate(CMyRegister& reg, const char* name) {
    std::string value;
    if (reg.QueryKeyValue(HKEY_CURRENT_USER, kReminderKey, name, &value) != ERROR_SUCCESS) {
        value.clear();
        reg.CreateKeyValue(HKEY_CURRENT_USER, kReminderKey, name, value);
    }
    return value;
}

}  // namespace

std::int32_t CVORT_CryptoCtrl::VerifyCertRoot(const CERT_CONTEXT* cert, stdCertCollection* roots, int show) {
    ClearError();
    if (cert == nullptr) return Fail(kParam, kTxtCertEmpty);
    if (roots == nullptr || roots->Count() <= 0) return Fail(kParam, kTxtRootListEmpty);
    stdCertBasic basic;
    for (long i = 0; i < roots->Count(); ++i) {
        const CERT_CONTEXT* root = roots->GetItem(i);
        // The signature alone decides; the root's own validity is not asked.
        if (root != nullptr && basic.VerifyCertSign(cert, root) == 1) {
            PutSlot(8, root);
            return 0;
        }
    }
    const std::string cn = basic.GetCertSubject_CN(cert);
    if (show) ShowCertMessage(cert, Format(kFmtRootFailedBox, cn.c_str()).c_str(), "", "", kRootCountdown, MB_ICONHAND);
    return Fail(kRootNotTrusted, Format(kFmtRootFailed, cn.c_str()).c_str());
}

std::int32_t CVORT_CryptoCtrl::CheckCertValidity(const CERT_CONTEXT* cert, int show) {
    ClearError();
    if (cert == nullptr) return Fail(kParam, kTxtCertObjectEmpty);
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const std::string timeText =
        Format("%d:%02d:%02d-%02d.%02d.%02d", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    const std::string dateText = Format("%d:%d:%d", now.wYear, now.wMonth, now.wDay);
    stdCertBasic basic;
    const std::string cn = basic.GetCertSubject_CN(cert);
    const std::string serial = basic.GetCertSN(cert);
    const unsigned usage = static_cast<unsigned>(basic.GetCertKeyUsageInt(cert));

    long position = 0;
    basic.VerifyCertTimeValidity(cert, &position, nullptr);
    if (position < 0) return -1;  // not yet valid: nothing recorded, callers go on
    if (position > 0) {
        const int row = UsageRow(usage);
        const std::string shortText = Format(kFmtExpired[row], timeText.c_str(), cn.c_str());
        if (ValidCertTimeMode == 1) {
            Fail(kExpired, shortText.c_str());
            return 1;
        }
        if (show)
            ShowCertMessage(cert, Format(kFmtExpiredBox[row], timeText.c_str(), cn.c_str()).c_str(), "", "",
                            kExpiredCountdown, MB_ICONHAND);
        // The box has told the user; the record is set without reporting it again.
        if (m_pError != nullptr) m_pError->SetError(static_cast<std::uint32_t>(kExpired), shortText.c_str(), VORT_ERROR_TYPE_USER);
        return 1;
    }
    if (ReminderDays <= 0) return 0;

    CMyRegister reg;
    const std::string storedSerial = ReadOrCreate(reg, kValueSerial);
    const std::string storedDate = ReadOrCreate(reg, kValueDate);
    reg.ModifyKeyValue(HKEY_CURRENT_USER, kReminderKey, kValueVersion, Version);
    if (serial == storedSerial && dateText == storedDate) return 0;  // looked at today already
    reg.ModifyKeyValue(HKEY_CURRENT_USER, kReminderKey, kValueSerial, serial);
    reg.ModifyKeyValue(HKEY_CURRENT_USER, kReminderKey, kValueDate, dateText);

    // A pair reminds once, through its signing certificate.
    if (!show || usage == kEncryptionUsage) return 0;
    const std::int32_t days = static_cast<std::int32_t>(basic.GetCertTimeDiffer(cert, 0));
    if (days > ReminderDays) return 0;
    std::string text;
    if (days > 0)
        text = Format(kFmtReminderDays, timeText.c_str(), cn.c_str(), days);
    else if (days == 0)
        text = Format(kFmtReminderToday, timeText.c_str(), cn.c_str());
    else
        text = Format(kFmtReminderPast, timeText.c_str(), cn.c_str(), days);
    text += ReminderWebAddress;
    ShowCertMessage(cert, text.c_str(), "", "", kReminderCountdown, MB_ICONWARNING);
    ClearError();  // nothing of the reminder stays in the record
    return 0;
}

void CVORT_CryptoCtrl::ShowCertMessage(const CERT_CONTEXT* cert, const char* text, const char* caption,
                                       const char* buttonLabel, int countdownSeconds, UINT style) {
    ClearError();
    if (text == nullptr || text[0] == 0) return;
    stdMessageBox::Params params;
    params.nCountdownSeconds = countdownSeconds;
    params.szButton = kTxtOkButton;
    if (cert != nullptr) {
        if (buttonLabel != nullptr && buttonLabel[0] != 0) {
            params.szCertButton = buttonLabel;
        } else {
            stdCertBasic basic;
            static const char* const kWords[] = {kTxtSignCertButton, kTxtEncCertButton, kTxtViewCertButton};
            params.szCertButton = kWords[UsageRow(static_cast<unsigned>(basic.GetCertKeyUsageInt(cert)))];
        }
        params.pCert = cert;
        params.pCallback = &CVORT_CryptoCtrl::ViewCertCallback;
    }
    stdMessageBox::Show(text, caption != nullptr && caption[0] != 0 ? caption : kTxtBoxCaption, style, params);
}

std::int32_t CVORT_CryptoCtrl::ViewCertCallback(const CERT_CONTEXT* cert) {
    if (cert == nullptr) {
        MessageBoxA(nullptr, kTxtNoCertToView, kTxtBoxCaption, MB_OK);
        return kParam;
    }
    return stdCertXP::ViewCert(cert, 0);
}
