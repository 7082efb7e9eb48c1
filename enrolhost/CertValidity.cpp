// The validity column and date filters of the certificate choice dialogs (see the header).
#include "enrolhost/CertValidity.h"

#include <cstdio>

#include "enrolhost/CspCall.h"

namespace enrolhost {

namespace {

std::u16string MonthDayYear(int month, int day, int year) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d/%02d/%d", month, day, year);
    return WideText(text);
}

}  // namespace

CTime CertFieldsAsLocalTime(const FILETIME& certTime) {
    SYSTEMTIME fields{};
    // A time that cannot be split into fields becomes the start of 1970, so the differences
    // computed from it remain defined.
    if (!FileTimeToSystemTime(&certTime, &fields)) return CTime(static_cast<time_t>(0));
    return CTime(fields);
}

std::u16string CertValidityText(PCCERT_CONTEXT cert) {
    if (cert == nullptr || cert->pCertInfo == nullptr) return {};
    SYSTEMTIME notBefore{};
    FileTimeToSystemTime(&cert->pCertInfo->NotBefore, &notBefore);
    std::u16string text = MonthDayYear(notBefore.wMonth, notBefore.wDay, notBefore.wYear);
    SYSTEMTIME today{};
    GetLocalTime(&today);
    if (MonthDayYear(today.wMonth, today.wDay, today.wYear) == text) text = u"今天生效";
    const CTime now = CTime::GetCurrentTime();
    // Whole years are days / 365 without leap days: 800 days give 2 and the text "2年前生效(...)",
    // while 364 days keep the plain date.
    const int64_t days = (now - CertFieldsAsLocalTime(cert->pCertInfo->NotBefore)).GetDays();
    // Whole hours are cut toward zero, so a certificate that ended 40 minutes ago still gives 0
    // and reads as expired only once a full hour has passed. Expiry is tested first and replaces
    // the other texts.
    const int64_t hours = (now - CertFieldsAsLocalTime(cert->pCertInfo->NotAfter)).GetTotalHours();
    if (hours > 0) {
        text = u"证书已过期";
    } else if (days / 365 >= 1) {
        char years[32];
        std::snprintf(years, sizeof years, "%lld", static_cast<long long>(days / 365));
        text = WideText(years) + u"年前生效(" + text + u")";
    }
    return text;
}

bool FilterDateAt(const std::u16string& text, int hour, int minute, int second, CTime& at) {
    int year = 0, month = 0, day = 0;
    // AnsiText makes the narrow text that sscanf needs. All three numbers must be read; text after
    // the third is ignored. at is untouched when this or the range check fails.
    if (std::sscanf(AnsiText(text).c_str(), "%d:%d:%d", &year, &month, &day) != 3) return false;
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31) return false;
    at = CTime(year, month, day, hour, minute, second);
    return at.GetTime() != static_cast<time_t>(-1);
}

}  // namespace enrolhost
