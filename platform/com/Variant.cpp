// VARIANT and SAFEARRAY. Arrays hold fixed-size elements (numbers, BOOL); an array descriptor
// and its data are two blocks, the bounds stored in the order given.
#include "vort/com/Com.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Zero means the type cannot be an array element here. SafeArrayCreate refuses such types, strings
// and interface pointers among them, which is why SafeArrayDestroy can free the data without
// visiting its elements.
ULONG ElementSize(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
            return 4;
        case VT_R8:
        case VT_I8:
        case VT_UI8:
        case VT_DATE:
            return 8;
        default:
            return 0;
    }
}

// The element type is kept in fFeatures (no other feature bits are used).
constexpr USHORT kFeatureTypeShift = 0;

// BOOL and ERROR are left out although they are stored as whole numbers: BOOL has its own rules in
// VariantChangeType, and ERROR is not converted to a number.
bool IsInteger(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_I8:
        case VT_UI8:
            return true;
        default:
            return false;
    }
}

// The value of an integer variant, widened.
bool ReadInteger(const VARIANT& v, long double* out) {
    switch (v.vt) {
        case VT_I1: *out = v.cVal; return true;
        case VT_UI1: *out = v.bVal; return true;
        case VT_I2: *out = v.iVal; return true;
        case VT_UI2: *out = v.uiVal; return true;
        case VT_I4: *out = v.lVal; return true;
        case VT_UI4: *out = v.ulVal; return true;
        case VT_INT: *out = v.intVal; return true;
        case VT_UINT: *out = v.uintVal; return true;
        case VT_I8: *out = static_cast<long double>(v.llVal); return true;
        case VT_UI8: *out = static_cast<long double>(v.ullVal); return true;
        default: return false;
    }
}

// Stores a whole number into an integer variant of type vt; DISP_E_OVERFLOW when it does not fit.
HRESULT WriteInteger(long double value, VARTYPE vt, VARIANT* out) {
    // The range is tested before each cast because casting an out-of-range floating value to an
    // integer is undefined. A NaN fails both comparisons and so also counts as overflow. Example:
    // 300 for VT_UI1 is refused.
    auto fits = [&](long double lo, long double hi) { return value >= lo && value <= hi; };
    switch (vt) {
        case VT_I1: if (!fits(-128, 127)) return DISP_E_OVERFLOW; out->cVal = static_cast<CHAR>(value); break;
        case VT_UI1: if (!fits(0, 255)) return DISP_E_OVERFLOW; out->bVal = static_cast<BYTE>(value); break;
        case VT_I2: if (!fits(-32768, 32767)) return DISP_E_OVERFLOW; out->iVal = static_cast<SHORT>(value); break;
        case VT_UI2: if (!fits(0, 65535)) return DISP_E_OVERFLOW; out->uiVal = static_cast<USHORT>(value); break;
        case VT_I4:
        case VT_INT:
            if (!fits(-2147483648.0L, 2147483647.0L)) return DISP_E_OVERFLOW;
            // VT_INT shares this branch because lVal and intVal occupy the same storage of the
            // union; VT_UINT uses ulVal below in the same way.
            out->lVal = static_cast<LONG>(value);
            break;
        case VT_UI4:
        case VT_UINT:
            if (!fits(0, 4294967295.0L)) return DISP_E_OVERFLOW;
            out->ulVal = static_cast<ULONG>(value);
            break;
        case VT_I8:
            if (!fits(-9223372036854775808.0L, 9223372036854775807.0L)) return DISP_E_OVERFLOW;
            out->llVal = static_cast<LONGLONG>(value);
            break;
        case VT_UI8:
            if (!fits(0, 18446744073709551615.0L)) return DISP_E_OVERFLOW;
            out->ullVal = static_cast<ULONGLONG>(value);
            break;
        default: return DISP_E_TYPEMISMATCH;
    }
    // Set last, so an overflow or an unknown type leaves the variant's old type in place.
    out->vt = vt;
    return S_OK;
}

std::string Narrow(BSTR s) {
    std::string out;
    for (UINT i = 0; i < SysStringLen(s); ++i) {
        // A single control character stands for any text with a non-ASCII unit. Neither
        // ParseNumber nor ParseDate accepts it, so no separate error path is needed.
        if (s[i] > 0x7F) return std::string("\x01");  // not a number
        out += static_cast<char>(s[i]);
    }
    return out;
}

BSTR FromAscii(const std::string& s) {
    std::u16string w(s.begin(), s.end());
    return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// Text to a number: decimal (an optional sign, spaces around), or "True"/"False" as -1 and 0.
bool ParseNumber(BSTR text, long double* out) {
    // A null BSTR has length 0, becomes an empty string and is rejected below, as is a text of
    // spaces only.
    std::string s = Narrow(text);
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    if (a == std::string::npos) return false;
    s = s.substr(a, b - a + 1);
    if (strcasecmp(s.c_str(), "true") == 0) {
        *out = -1;
        return true;
    }
    if (strcasecmp(s.c_str(), "false") == 0) {
        *out = 0;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    long double v = std::strtold(s.c_str(), &end);
    // The number must use up the whole text: "12" passes, "12abc" does not. Values out of range,
    // infinities and NaN are refused too, so callers get a finite number.
    if (end == s.c_str() || *end != 0 || errno == ERANGE || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Rounds half to even, as numbers are rounded when they become integers.
long double RoundEven(long double v) {
    // nearbyintl follows the current rounding mode; the default one gives 2.5 as 2, 3.5 as 4 and
    // -1.5 as -2.
    long double r = std::nearbyintl(v);
    return r;
}

std::string FormatNumber(long double v, bool integer) {
    // The largest integer handled, 18446744073709551615, has 20 digits, and the other format is
    // limited to 15 significant ones, so both fit.
    char buf[64];
    // Fifteen significant digits hide the tail of a binary fraction: the double nearest 0.1 prints
    // as "0.1". Large values switch to an exponent: 1e20 prints as "1e+20".
    if (integer) std::snprintf(buf, sizeof buf, "%.0Lf", v);
    else std::snprintf(buf, sizeof buf, "%.15Lg", v);
    return buf;
}

// --- DATE: days since 1899-12-30, the fraction the time of day (for a negative date the fraction
// still counts forward from midnight: -1.25 is 1899-12-29 06:00) ---------------------------------

constexpr double kMinDate = -657434.0;            // 100-01-01
// The fraction stops just short of the next midnight, so the last second of the year is allowed
// and the following day is not.
constexpr double kMaxDate = 2958465.99999999;     // 9999-12-31 23:59:59
// Added to a DATE day number it gives days from 1970, and subtracted it goes the other way:
// 1970-01-01 is day 0 there and DATE 25569.
constexpr long kDaysFrom1970To1899 = -25569;      // 1899-12-30 counted from 1970-01-01

long DaysFromCivil(long y, unsigned m, unsigned d) {
    // January and February are counted with the year before, so the year begins in March and the
    // leap day falls at its very end.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
    // negative years.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The day of the year counted from 1 March; (153 * month + 2) / 5 produces the uneven month
    // lengths. For 1 January the month index is 10, which gives 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the distance from 0000-03-01 to 1970-01-01. For 1970-01-01 the era is 4 and the
    // day in it 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long>(doe) - 719468;
}

// The inverse of DaysFromCivil. Day 0 becomes 719468, that is era 4 and day 135080; this gives
// year 369 of the era and day 306, which is month index 10, and so 1970-01-01.
void CivilFromDays(long z, long* y, unsigned* m, unsigned* d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The three corrections take out the leap days passed so far, so that dividing by 365 gives
    // the right year even at the end of a four-year or a century cycle.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp + (mp < 10 ? 3 : -9);
    *y = static_cast<long>(yoe) + era * 400 + (*m <= 2);
}

// The month must be 1 to 12, as it indexes the table directly; ParseDate checks that first.
// February 1900 has 28 days and February 2000 has 29.
unsigned DaysInMonth(long y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// The text of a date, rounded to the second.
std::string FormatDate(double date) {
    double day = std::floor(date);
    long dayNumber = static_cast<long>(day);
    double fraction = date - day;
    if (date < 0 && fraction != 0) {  // -1.25: day -1, a quarter past midnight
        // floor(-1.25) is -2, which would give the wrong day. ceil gives day -1, and -1 - (-1.25)
        // leaves 0.25, which is 06:00.
        dayNumber = static_cast<long>(std::ceil(date));
        fraction = std::ceil(date) - date;
    }
    long seconds = std::lround(fraction * 86400.0);
    if (seconds >= 86400) {
        seconds -= 86400;
        dayNumber += date < 0 ? -1 : 1;
    }
    long y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(dayNumber + kDaysFrom1970To1899, &y, &m, &d);
    char buf[64];
    // Day 0 with a time is shown as the time alone, so 0.5 prints "12:00:00". Exactly 0 prints
    // "1899/12/30", and 1.25 prints "1899/12/31 6:00:00".
    if (dayNumber == 0 && seconds != 0)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else if (seconds == 0)
        std::snprintf(buf, sizeof buf, "%ld/%u/%u", y, m, d);
    else
        std::snprintf(buf, sizeof buf, "%ld/%u/%u %ld:%02ld:%02ld", y, m, d, seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    return buf;
}

// "yyyy/M/d", "yyyy-M-d", either followed by " H:mm[:ss]", or "H:mm[:ss]" alone.
bool ParseDate(BSTR text, double* out) {
    std::string s = Narrow(text);
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    if (a == std::string::npos) return false;
    s = s.substr(a, b - a + 1);
    // The defaults are day 0 at midnight, so a text with only a time gives just the fraction of a
    // day.
    long y = 1899, mo = 12, d = 30, h = 0, mi = 0, sec = 0;
    int used = 0;
    char sep = 0, sep2 = 0;
    size_t pos = 0;
    // %n is stored only when everything before it matched, and it tells where the time part
    // starts. Both separators must be the same, so "2024/1-5" is not taken as a date.
    if (std::sscanf(s.c_str(), "%4ld%c%2ld%c%2ld%n", &y, &sep, &mo, &sep2, &d, &used) == 5 &&
        (sep == '/' || sep == '-') && sep2 == sep) {
        pos = static_cast<size_t>(used);
        if (pos < s.size()) {
            if (s[pos] != ' ') return false;
            pos = s.find_first_not_of(' ', pos);
        }
    } else {
        // The failed scan may have overwritten these: "10:30:15" reads as 10, 30 and 15 with ':'
        // between them. They are reset, and with pos still 0 the whole text is then tried as a
        // time.
        y = 1899, mo = 12, d = 30;
    }
    if (pos < s.size()) {
        std::string t = s.substr(pos);
        int n = 0;
        // The time must run to the end of the text, so trailing characters make it fail. "6:05"
        // has no seconds and is caught by the second, shorter pattern.
        bool full = std::sscanf(t.c_str(), "%2ld:%2ld:%2ld%n", &h, &mi, &sec, &n) == 3 && static_cast<size_t>(n) == t.size();
        if (!full) {
            sec = 0;
            n = 0;
            if (std::sscanf(t.c_str(), "%2ld:%2ld%n", &h, &mi, &n) != 2 || static_cast<size_t>(n) != t.size()) return false;
        }
    }
    // The month is tested before DaysInMonth is called, since it indexes that function's table.
    // The tests for negative values matter because %ld accepts a sign.
    if (y < 100 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > static_cast<long>(DaysInMonth(y, static_cast<unsigned>(mo))) ||
        h > 23 || mi > 59 || sec > 59 || h < 0 || mi < 0 || sec < 0)
        return false;
    long days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) - kDaysFrom1970To1899;
    // Before day 0 the time is subtracted, to match the DATE layout: 1899-12-29 06:00 is day -1
    // with time 0.25, stored as -1.25.
    double time = (h * 3600.0 + mi * 60.0 + sec) / 86400.0;
    *out = days >= 0 ? days + time : days - time;
    return true;
}

}  // namespace

extern "C" {

// Releases nothing, so it is meant for fresh storage; used on a live variant it would leak what
// that variant owns, where VariantClear would free it.
void VariantInit(VARIANTARG* pvarg) {
    if (pvarg == nullptr) return;
    std::memset(pvarg, 0, sizeof *pvarg);
    pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
    if (pvarg == nullptr) return E_INVALIDARG;
    // A by-reference variant does not own what it points to, so it is only reset.
    if (!(pvarg->vt & VT_BYREF)) {
        if (pvarg->vt & VT_ARRAY) {
            // A locked array cannot be destroyed; the variant is then left exactly as it was and
            // the error is returned.
            if (HRESULT hr = SafeArrayDestroy(pvarg->parray); FAILED(hr)) return hr;
        } else if (pvarg->vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if ((pvarg->vt == VT_DISPATCH || pvarg->vt == VT_UNKNOWN) && pvarg->punkVal != nullptr) {
            // One branch serves both interface types, since punkVal and the dispatch pointer share
            // storage in the union.
            pvarg->punkVal->Release();
        }
    }
    VariantInit(pvarg);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
    if (pvargDest == pvargSrc) return S_OK;
    // The duplicate is completed before the target is touched, so a failed allocation leaves the
    // target unchanged. A by-reference source is copied as the bare pointer, and both variants
    // then refer to the same value.
    VARIANT copy = *pvargSrc;
    if (!(copy.vt & VT_BYREF)) {
        if (copy.vt & VT_ARRAY) {
            if (pvargSrc->parray != nullptr) {
                if (HRESULT hr = SafeArrayCopy(pvargSrc->parray, &copy.parray); FAILED(hr)) return hr;
            }
        } else if (copy.vt == VT_BSTR) {
            if (pvargSrc->bstrVal != nullptr) {
                // Copying by byte length keeps embedded zeros and an odd number of bytes, which a
                // copy that stops at a terminator would lose.
                copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(pvargSrc->bstrVal),
                                                     SysStringByteLen(pvargSrc->bstrVal));
                if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
            }
        } else if ((copy.vt == VT_DISPATCH || copy.vt == VT_UNKNOWN) && copy.punkVal != nullptr) {
            copy.punkVal->AddRef();
        }
    }
    if (HRESULT hr = VariantClear(pvargDest); FAILED(hr)) {
        // The target could not be cleared, for instance because its array is locked, so the
        // duplicate is freed here or it would leak.
        VariantClear(&copy);
        return hr;
    }
    *pvargDest = copy;
    return S_OK;
}

// The locale is ignored; texts have the same form for every language.
HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID, USHORT wFlags, VARTYPE vt) {
    return VariantChangeType(pvargDest, pvarSrc, wFlags, vt);
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT, VARTYPE vt) {
    if (pvargDest == nullptr || pvarSrc == nullptr) return E_INVALIDARG;
    // Follow a reference to its value.
    VARIANT src = *pvarSrc;
    // From here src is a borrowed view of the caller's value. It is never cleared, because it owns
    // none of the strings, arrays or pointers in it.
    if (src.vt & VT_BYREF) {
        VARTYPE base = src.vt & static_cast<VARTYPE>(~VT_BYREF);
        if (src.byref == nullptr) return E_INVALIDARG;
        if (base == VT_VARIANT) {
            src = *src.pvarVal;
        } else {
            VARIANT v;
            VariantInit(&v);
            v.vt = base;
            // Only the bytes the reference really covers are copied: 2 for VT_I2, 8 for VT_R8, a
            // pointer's width for strings and interfaces. Reading more could run past the caller's
            // variable.
            if (base & VT_ARRAY) v.parray = *src.pparray;
            else std::memcpy(&v.llVal, src.byref, base == VT_BSTR || base == VT_DISPATCH || base == VT_UNKNOWN
                                                      ? sizeof(void*)
                                                      : (ElementSize(base) ? ElementSize(base) : sizeof(void*)));
            src = v;
        }
    }
    // The result is built here and moved to the target at the end, so the source and the target
    // may be the same variant and a failed conversion leaves the target alone.
    VARIANT out;
    VariantInit(&out);
    HRESULT hr = S_OK;
    long double number = 0;
    // Comes first so that a plain copy also works for arrays and other types that the branches
    // below refuse.
    if (vt == src.vt) {
        hr = VariantCopy(&out, &src);
    } else if (vt & VT_ARRAY) {
        hr = DISP_E_TYPEMISMATCH;
    } else if (src.vt & VT_ARRAY) {
        hr = DISP_E_TYPEMISMATCH;
    } else if (vt == VT_EMPTY) {
        hr = S_OK;
    } else if (vt == VT_NULL) {
        hr = src.vt == VT_EMPTY ? S_OK : DISP_E_TYPEMISMATCH;
        out.vt = VT_NULL;
    } else if (vt == VT_VARIANT) {
        hr = VariantCopy(&out, &src);
    } else if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
        if (src.vt == VT_EMPTY) {
            out.vt = vt;
            out.punkVal = nullptr;
        } else if ((src.vt == VT_DISPATCH || src.vt == VT_UNKNOWN)) {
            if (src.punkVal == nullptr) {
                // A null interface pointer converts to a null pointer of the other type; punkVal
                // is already null from VariantInit.
                out.vt = vt;
            } else {
                void* p = nullptr;
                // The reference that QueryInterface adds becomes the one the result owns. Any
                // refusal by the object is reported as a type mismatch.
                hr = src.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
                if (SUCCEEDED(hr)) {
                    out.vt = vt;
                    out.punkVal = static_cast<IUnknown*>(p);
                } else {
                    hr = DISP_E_TYPEMISMATCH;
                }
            }
        } else {
            hr = DISP_E_TYPEMISMATCH;
        }
    } else if (vt == VT_DATE) {
        // A date from a number, BOOL, EMPTY or a date text.
        double date = 0;
        if (src.vt == VT_EMPTY) date = 0;
        else if (src.vt == VT_BOOL) date = src.boolVal ? -1 : 0;
        else if (src.vt == VT_R8) date = src.dblVal;
        else if (src.vt == VT_R4) date = src.fltVal;
        else if (src.vt == VT_BSTR) hr = ParseDate(src.bstrVal, &date) ? S_OK : DISP_E_TYPEMISMATCH;
        else if (ReadInteger(src, &number)) date = static_cast<double>(number);
        else hr = DISP_E_TYPEMISMATCH;
        // NaN and infinity are rejected along with dates outside years 100 to 9999, so a number
        // such as 3000000 gives DISP_E_OVERFLOW.
        if (SUCCEEDED(hr) && (!std::isfinite(date) || date < kMinDate || date > kMaxDate)) hr = DISP_E_OVERFLOW;
        if (SUCCEEDED(hr)) {
            out.vt = VT_DATE;
            out.date = date;
        }
    } else if (vt == VT_BSTR) {
        std::string text;
        if (src.vt == VT_EMPTY) {
            text = "";
        } else if (src.vt == VT_DATE) {
            // A DATE variant can hold any double, so the range is checked before FormatDate
            // converts it to a long.
            if (!std::isfinite(src.date) || src.date < kMinDate || src.date > kMaxDate) hr = DISP_E_OVERFLOW;
            else text = FormatDate(src.date);
        } else if (src.vt == VT_BOOL) {
            // ParseNumber accepts these words again, so a BOOL survives the trip to text and back.
            text = src.boolVal ? "True" : "False";
        } else if (ReadInteger(src, &number)) {
            text = FormatNumber(number, true);
        } else if (src.vt == VT_R8 || src.vt == VT_R4) {
            text = FormatNumber(src.vt == VT_R8 ? src.dblVal : src.fltVal, false);
        } else {
            hr = DISP_E_TYPEMISMATCH;
        }
        if (SUCCEEDED(hr)) {
            out.vt = VT_BSTR;
            out.bstrVal = FromAscii(text);
        }
    } else {
        // A number or BOOL from a number, BOOL, text or EMPTY.
        bool have = true;
        if (src.vt == VT_EMPTY) number = 0;
        else if (src.vt == VT_BOOL) number = src.boolVal ? -1 : 0;
        else if (src.vt == VT_R8) number = src.dblVal;
        else if (src.vt == VT_DATE) number = src.date;
        else if (src.vt == VT_R4) number = src.fltVal;
        else if (src.vt == VT_BSTR) have = ParseNumber(src.bstrVal, &number);
        else have = ReadInteger(src, &number);
        if (!have) {
            hr = DISP_E_TYPEMISMATCH;
        } else if (vt == VT_BOOL) {
            out.vt = VT_BOOL;
            // Anything but zero is true, fractions included: 0.5 becomes VARIANT_TRUE without
            // being rounded to 0 first.
            out.boolVal = number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        } else if (vt == VT_R8) {
            out.vt = VT_R8;
            out.dblVal = static_cast<double>(number);
        } else if (IsInteger(vt)) {
            // Rounding comes before the range check: for VT_UI1, 255.4 becomes 255 and fits, while
            // 255.5 becomes 256 and overflows.
            hr = WriteInteger(RoundEven(number), vt, &out);
        } else {
            hr = DISP_E_BADVARTYPE;
        }
    }
    if (FAILED(hr)) {
        VariantClear(&out);
        return hr;
    }
    // The old value is released only now that the result is ready. If that fails, the result is
    // freed and the target keeps its value.
    if (HRESULT cleared = VariantClear(pvargDest); FAILED(cleared)) {
        VariantClear(&out);
        return cleared;
    }
    *pvargDest = out;
    return S_OK;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    ULONG size = ElementSize(vt);
    if (size == 0 || cDims == 0 || cDims > 64 || rgsabound == nullptr) return nullptr;
    unsigned long long count = 1;
    for (UINT i = 0; i < cDims; ++i) {
        count *= rgsabound[i].cElements;
        // Checking after each dimension keeps the arithmetic in range: the product so far is under
        // 2^31 bytes, and one more factor below 2^32 still fits in 64 bits. Ten by twenty VT_I4
        // elements make 800 bytes.
        if (count * size > 0x7FFFFFFFull) return nullptr;
    }
    // SAFEARRAY already contains one bound, so only the others need extra room: three dimensions
    // add two.
    size_t header = sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
    auto* psa = static_cast<SAFEARRAY*>(std::calloc(1, header));
    if (psa == nullptr) return nullptr;
    psa->cDims = static_cast<USHORT>(cDims);
    psa->fFeatures = static_cast<USHORT>(vt << kFeatureTypeShift);
    psa->cbElements = size;
    std::memcpy(psa->rgsabound, rgsabound, cDims * sizeof(SAFEARRAYBOUND));
    // The elements start as zero. An array with no elements still gets room for one, so a null
    // pointer here means only that memory ran out.
    psa->pvData = std::calloc(count > 0 ? count : 1, size);
    if (psa->pvData == nullptr) {
        std::free(psa);
        return nullptr;
    }
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (psa == nullptr) return S_OK;
    // Someone still holds the data pointer from SafeArrayAccessData, so nothing is freed and the
    // caller must try again after the lock is gone.
    if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    std::free(psa->pvData);
    std::free(psa);
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (psa == nullptr || ppvData == nullptr) return E_INVALIDARG;
    // Each successful call must be paired with SafeArrayUnaccessData; until then SafeArrayDestroy
    // refuses the array. Calls may nest, since this is a count and not a flag.
    ++psa->cLocks;
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    // Refusing a surplus call keeps the unsigned count from wrapping to a huge value, which would
    // lock the array for good.
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (psa == nullptr || plLbound == nullptr) return E_INVALIDARG;
    // Dimensions are numbered from 1, in the order the bounds were given to SafeArrayCreate.
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[nDim - 1].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (psa == nullptr || plUbound == nullptr) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    // The last valid index, computed in 64 bits: lower bound 1 with 5 elements gives 5. A
    // dimension with no elements gives one less than its lower bound.
    const SAFEARRAYBOUND& b = psa->rgsabound[nDim - 1];
    *plUbound = static_cast<LONG>(static_cast<long long>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa != nullptr ? psa->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa != nullptr ? psa->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (psa == nullptr || pvt == nullptr) return E_INVALIDARG;
    *pvt = static_cast<VARTYPE>(psa->fFeatures >> kFeatureTypeShift);
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (ppsaOut == nullptr) return E_INVALIDARG;
    *ppsaOut = nullptr;
    // A null array copies to null and counts as success.
    if (psa == nullptr) return S_OK;
    VARTYPE vt = 0;
    SafeArrayGetVartype(psa, &vt);
    // The copy is a new array with its own data and a lock count of zero, even when the source is
    // locked at the time.
    SAFEARRAY* copy = SafeArrayCreate(vt, psa->cDims, psa->rgsabound);
    if (copy == nullptr) return E_OUTOFMEMORY;
    size_t count = 1;
    for (UINT i = 0; i < psa->cDims; ++i) count *= psa->rgsabound[i].cElements;
    // Copying raw bytes is enough because the permitted element types own nothing.
    if (count > 0) std::memcpy(copy->pvData, psa->pvData, count * psa->cbElements);
    *ppsaOut = copy;
    return S_OK;
}

}  // extern "C"
