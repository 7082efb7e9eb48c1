// Code page conversions: UTF-8 by hand (exact control of bad sequences), GBK and the other
// byte code pages through iconv.
#include <windows.h>
#include <winuser.h>

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Converts text between UTF-16 and UTF-8, CP936, GB18030 or ASCII, and adds small string length,
// formatting and thread locale calls. MultiByteToWideChar and WideCharToMultiByte check their
// arguments, then take one of two routes: UTF-8 goes through the hand-written coders, while other
// pages get a charset name and go through a cached iconv descriptor. Either route builds the whole
// result in a temporary string first, so a size query and a real conversion do the same work and
// the text buffer is written only when everything fits. Descriptors and the locale are kept per
// thread, so no locks are needed.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "WCHAR text is handed to iconv as UTF-16LE");

namespace {

constexpr char16_t kUtf8Replacement = 0xFFFD;
// Stands in for undecodable bytes on every iconv page, not just GBK; UTF-8 input gets U+FFFD
// instead.
constexpr char16_t kGbkReplacement = u'?';

// iconv's name of a code page, or null when the page is not offered.
const char* CharsetOf(UINT codePage) {
    // The three symbolic pages are fixed to CP936 and do not follow SetThreadLocale. CP_UTF8 is
    // absent because both callers handle it before asking here.
    switch (codePage) {
    case CP_ACP:
    case CP_OEMCP:
    case CP_THREAD_ACP:
    case 936:
        return "CP936";
    case 54936:
        return "GB18030";
    case 20127:
        return "ASCII";
    default:
        return nullptr;
    }
}

// Sole owner of a descriptor: copying is deleted because two owners would close it twice. It may
// also hold the (iconv_t)-1 of a failed open, which must not be passed to iconv_close.
struct IconvHandle {
    iconv_t cd;
    explicit IconvHandle(iconv_t c) : cd(c) {}
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    ~IconvHandle() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
};

// One conversion descriptor per thread, direction and charset.
iconv_t Descriptor(const char* to, const char* from) {
    // An iconv_t carries conversion state and must not be used by two threads at once, hence
    // thread_local. The cache keeps ownership and closes the descriptors when the thread ends, so
    // callers must not close what they get.
    thread_local std::map<std::string, std::unique_ptr<IconvHandle>> cache;
    std::string key = std::string(from) + ">" + to;
    auto it = cache.find(key);
    // A failed open is cached too, so the same pair is not tried again on this thread and keeps
    // returning -1.
    if (it == cache.end()) it = cache.emplace(key, std::make_unique<IconvHandle>(iconv_open(to, from))).first;
    iconv_t cd = it->second->cd;
    // Returns the descriptor to its initial state, since an earlier conversion may have stopped in
    // the middle of a sequence.
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return cd;
}

// UTF-8 to UTF-16. Bad or overlong sequences, surrogates and values above U+10FFFF are errors:
// false when strict, else one U+FFFD per bad byte run start.
bool DecodeUtf8(const unsigned char* s, size_t n, bool strict, std::u16string& out) {
    size_t i = 0;
    while (i < n) {
        unsigned c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<char16_t>(c));
            ++i;
            continue;
        }
        // The lead byte gives the number of continuation bytes, its own payload bits, and min, the
        // smallest value that needs this length. Stray continuation bytes (80 to BF) and F8 to FF
        // match no pattern and are replaced one at a time.
        int extra = 0;
        uint32_t cp = 0, min = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            if (strict) return false;
            out.push_back(kUtf8Replacement);
            ++i;
            continue;
        }
        size_t j = 1;
        bool ok = true;
        // On exit j counts the lead byte plus the continuation bytes accepted, which the error
        // path uses as its step. Input that ends inside a sequence fails here as well.
        for (; j <= static_cast<size_t>(extra); ++j) {
            if (i + j >= n || (s[i + j] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (s[i + j] & 0x3F);
        }
        // Well-formed bits can still carry a forbidden value: C1 81 gives 0x41, below min 0x80; ED
        // A0 80 gives the surrogate D800; F4 90 80 80 gives 0x110000.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            if (strict) return false;
            out.push_back(kUtf8Replacement);
            // Steps over the accepted bytes but not the one that broke the sequence, which may
            // start a character. E4 BD 41 yields one U+FFFD with j = 2, then 'A' is decoded
            // normally.
            i += (j > 1 ? j : 1);
            continue;
        }
        // Values above the basic plane become a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
        // whose upper bits 0x3D give D83D and lower ten bits 0x200 give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

// UTF-16 to UTF-8; an unpaired surrogate is an error (false when strict, else U+FFFD).
bool EncodeUtf8(const char16_t* s, size_t n, bool strict, std::string& out) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = s[i];
        // The test of i + 1 keeps a high surrogate at the very end from reading past the input; it
        // then falls into the unpaired branch.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // Reverses the split in DecodeUtf8: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600, written below as F0 9F 98 80. The extra ++i consumes the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (strict) return false;
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

// A byte code page to UTF-16 through iconv; a byte that starts no valid character is an error.
bool DecodeBytes(const char* charset, const char* s, size_t n, bool strict, std::u16string& out) {
    // Every page offered keeps ASCII as it is: a leading ASCII run needs no iconv.
    size_t ascii = 0;
    while (ascii < n && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    out.append(s, s + ascii);
    if (ascii == n) return true;
    s += ascii;
    n -= ascii;
    // The byte order is named explicitly because plain "UTF-16" may make iconv add a byte order
    // mark to the output.
    iconv_t cd = Descriptor("UTF-16LE", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    char* in = const_cast<char*>(s);
    size_t inLeft = n;
    std::vector<char> buf(n * 4 + 8);
    while (inLeft > 0) {
        char* outp = buf.data();
        size_t outLeft = buf.size();
        size_t r = iconv(cd, &in, &inLeft, &outp, &outLeft);
        size_t produced = buf.size() - outLeft;
        // Output made before an error is kept, so this must come before r is examined. iconv
        // counts bytes, hence the division by two.
        out.append(reinterpret_cast<const char16_t*>(buf.data()), produced / 2);
        if (r != static_cast<size_t>(-1)) break;
        // A full buffer is no bad input: iconv has already advanced in and inLeft, so the next
        // round continues there with the buffer emptied.
        if (errno == E2BIG) continue;
        if (strict) return false;
        out.push_back(kGbkReplacement);
        // Drops a single byte and tries again from the next. A lone lead byte at the end of the
        // input also lands here, so 41 81 in CP936 becomes "A?".
        ++in;
        --inLeft;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return true;
}

// UTF-16 to a byte code page; a character the page lacks becomes the default character.
bool EncodeBytes(const char* charset, const char16_t* s, size_t n, const std::string& defaultChar,
                 bool* usedDefault, std::string& out) {
    size_t ascii = 0;
    while (ascii < n && s[ascii] < 0x80) ++ascii;
    out.append(s, s + ascii);
    if (ascii == n) return true;
    s += ascii;
    n -= ascii;
    iconv_t cd = Descriptor(charset, "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(s));
    // iconv counts in bytes, two for each UTF-16 unit, so the skip below is 2 or 4.
    size_t inLeft = n * 2;
    std::vector<char> buf(n * 4 + 8);
    while (inLeft > 0) {
        char* outp = buf.data();
        size_t outLeft = buf.size();
        size_t r = iconv(cd, &in, &inLeft, &outp, &outLeft);
        out.append(buf.data(), buf.size() - outLeft);
        if (r != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) continue;
        out += defaultChar;
        *usedDefault = true;
        // Skip the unit (or surrogate pair) that could not be converted.
        char16_t u = *reinterpret_cast<const char16_t*>(in);
        // A whole pair is skipped so that it yields one default character: D83D DE00 has no CP936
        // form and becomes a single "?". Skipping only the high half would leave the low half to
        // fail again.
        size_t skip = 2;
        if (u >= 0xD800 && u <= 0xDBFF && inLeft >= 4) {
            char16_t next = *reinterpret_cast<const char16_t*>(in + 2);
            if (next >= 0xDC00 && next <= 0xDFFF) skip = 4;
        }
        in += skip;
        inLeft -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return true;
}

}  // namespace

// Must agree with the page that CharsetOf picks for CP_ACP, and GetOEMCP with the one for
// CP_OEMCP.
UINT GetACP() { return 936; }

UINT GetOEMCP() { return 936; }

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
    // A length of -1 means null-terminated; other negative lengths and zero are refused. A null
    // output buffer is accepted only with size 0, the size query.
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
    // With -1 the terminator is converted and counted too, so "A" returns 2. With an explicit
    // length the result ends in a null only if the input did.
    size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    std::u16string wide;
    bool ok;
    if (CodePage == CP_UTF8) {
        // Only the UTF-8 route rejects unknown flags; the iconv route looks at the strict bit and
        // ignores the rest.
        if ((dwFlags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) != 0) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        ok = DecodeUtf8(reinterpret_cast<const unsigned char*>(lpMultiByteStr), n, strict, wide);
    } else {
        const char* charset = CharsetOf(CodePage);
        if (charset == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        ok = DecodeBytes(charset, lpMultiByteStr, n, strict, wide);
    }
    if (!ok) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // The result is returned as an int, so the size is checked before the narrowing cast.
    if (wide.size() > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return 0;
    }
    int needed = static_cast<int>(wide.size());
    // Size query: returns the count in UTF-16 units without touching the buffer or the last error.
    if (cchWideChar == 0) return needed;
    if (needed > cchWideChar) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpWideCharStr, wide.data(), wide.size() * sizeof(char16_t));
    return needed;
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = 0;
    if (cchWideChar == -1) {
        while (lpWideCharStr[n] != 0) ++n;
        ++n;
    } else {
        n = static_cast<size_t>(cchWideChar);
    }
    std::string bytes;
    if (CodePage == CP_UTF8) {
        // UTF-8 can express every character, so neither a default character nor a report of its
        // use is accepted.
        if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if ((dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        if (!EncodeUtf8(lpWideCharStr, n, (dwFlags & WC_ERR_INVALID_CHARS) != 0, bytes)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else {
        const char* charset = CharsetOf(CodePage);
        if (charset == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // A null or empty default falls back to "?".
        std::string def = lpDefaultChar != nullptr && lpDefaultChar[0] != 0 ? std::string(lpDefaultChar, 1) : "?";
        BOOL used = FALSE;
        bool usedDefault = false;
        // Fails only when iconv cannot open the charset; characters the page lacks are substituted
        // and do not count as failure.
        if (!EncodeBytes(charset, lpWideCharStr, n, def, &usedDefault, bytes)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        used = usedDefault ? TRUE : FALSE;
        // Written before the size checks, so a size query or a call with too small a buffer
        // reports substitutions as well.
        if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = used;
    }
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return 0;
    }
    int needed = static_cast<int>(bytes.size());
    // OutputDebugStringW depends on this: it asks for the size first, terminator included, then
    // calls again with a buffer of exactly that size.
    if (cbMultiByte == 0) return needed;
    if (needed > cbMultiByte) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpMultiByteStr, bytes.data(), bytes.size());
    return needed;
}

int lstrlenA(LPCSTR lpString) { return lpString == nullptr ? 0 : static_cast<int>(std::strlen(lpString)); }

// The caller's buffer must hold the formatted text with its terminator, up to 1024 bytes, as its
// real size is not known here.
int wvsprintfA(LPSTR lpOutput, LPCSTR lpFmt, va_list arglist) {
    constexpr size_t kLimit = 1024;  // the system's own bound on the output buffer
    if (lpOutput == nullptr) return 0;
    if (lpFmt == nullptr) {
        lpOutput[0] = 0;
        return 0;
    }
    const int n = std::vsnprintf(lpOutput, kLimit, lpFmt, arglist);
    if (n < 0) {
        lpOutput[0] = 0;
        return 0;
    }
    // vsnprintf returns the length the full text would have had. For 1500 characters, 1023 are
    // stored plus the terminator, and 1023 is returned.
    return static_cast<size_t>(n) < kLimit ? n : static_cast<int>(kLimit - 1);
}

// Counts UTF-16 units, so a surrogate pair counts as two; null counts as empty.
int lstrlenW(LPCWSTR lpString) {
    if (lpString == nullptr) return 0;
    int n = 0;
    while (lpString[n] != 0) ++n;
    return n;
}

namespace {
// Each thread starts with the user default, and a change is seen only by the thread that made it.
thread_local LCID t_threadLocale = LOCALE_USER_DEFAULT;
}  // namespace

// Stores the value unchecked and always succeeds; only GetThreadLocale reads it back.
BOOL SetThreadLocale(LCID Locale) {
    t_threadLocale = Locale;
    return TRUE;
}

LCID GetThreadLocale() { return t_threadLocale; }
