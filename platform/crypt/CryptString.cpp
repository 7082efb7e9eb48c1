// CryptBinaryToStringA / CryptStringToBinaryA for the Base64 forms: lines of 64 characters, each
// ended by CR LF (the last one too), optionally between "-----BEGIN ...-----" and
// "-----END ...-----" lines.
#include "ProviderCore.h"

#include <cstring>
#include <string>

using namespace vort::crypt;

namespace {

// Turns bytes into Base64 text and back behind two Win32 entry points. Encoding picks the line
// ending and the optional marker label from the flags, has Base64Lines build the body, then adds
// the marker lines around it. Decoding goes the other way: FindBody cuts out the text between the
// markers, DecodeBase64 reads it, and CopyOut hands over the bytes. The marker table serves both
// directions, so a format added there also needs its case in the decoder's switch.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct Marker {
    DWORD format;
    const char* label;
};
const Marker kMarkers[] = {
    {CRYPT_STRING_BASE64HEADER, "CERTIFICATE"},
    {CRYPT_STRING_BASE64REQUESTHEADER, "NEW CERTIFICATE REQUEST"},
    {CRYPT_STRING_BASE64X509CRLHEADER, "X509 CRL"},
};

// Null means that the format has no marker lines; the encoder relies on this to tell plain Base64
// and unsupported formats from the header forms.
const char* LabelOf(DWORD format) {
    for (const Marker& m : kMarkers)
        if (m.format == format) return m.label;
    return nullptr;
}

// A null eol gives one unbroken line. Otherwise put ends each full line of 64 and resets col, so
// the last step adds an ending only to a partial line: 48 bytes give 64 characters and one ending,
// 49 bytes give 64 and 4 characters with an ending each.
std::string Base64Lines(const BYTE* p, size_t n, const char* eol) {
    std::string out;
    // Sized once: a text grown by doubling would hold up to three times its length at the end.
    const size_t chars = (n + 2) / 3 * 4;
    // For 100 bytes and CR LF: 136 characters, 136 / 64 + 1 = 3 endings, 142 in all. When the
    // characters fill whole lines this reserves one ending too many, which does no harm.
    out.reserve(chars + (eol != nullptr ? (chars / 64 + 1) * strlen(eol) : 0));
    size_t col = 0;
    auto put = [&](char c) {
        out.push_back(c);
        if (++col == 64 && eol) {
            out += eol;
            col = 0;
        }
    };
    // Three bytes become four 6-bit digits, with missing bytes counted as zero and their digits
    // replaced by '='. The single byte 0x4D gives v = 0x4D0000, digits 19 and 16, hence "TQ==".
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = p[i] << 16;
        if (i + 1 < n) v |= p[i + 1] << 8;
        if (i + 2 < n) v |= p[i + 2];
        put(kAlphabet[(v >> 18) & 63]);
        put(kAlphabet[(v >> 12) & 63]);
        put(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
        put(i + 2 < n ? kAlphabet[v & 63] : '=');
    }
    if (col && eol) out += eol;
    return out;
}

int Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Base64 with white space anywhere; '=' only as the padding of the last group.
bool DecodeBase64(const char* s, size_t n, Bytes& out) {
    // The decoder may try the same buffer twice, so bytes left by a failed attempt must go first.
    out.clear();
    uint32_t acc = 0;
    int have = 0, pad = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (IsSpace(c)) continue;
        if (c == '=') {
            // Padding needs two or three digits in the open group. After a complete group have is
            // 0 again, so "TWFu=" is refused.
            if (have < 2 || ++pad > 2) return false;
            continue;
        }
        if (pad) return false;  // data after the padding
        int v = Value(c);
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++have == 4) {
            out.push_back(static_cast<uint8_t>(acc >> 16));
            out.push_back(static_cast<uint8_t>(acc >> 8));
            out.push_back(static_cast<uint8_t>(acc));
            acc = 0;
            have = 0;
        }
    }
    // Padding may be left out, but when present it must complete the group: "TQ" and "TQ==" pass,
    // "TQ=" does not. A lone digit holds only 6 bits, too few for a byte.
    if (pad) {
        if (have + pad != 4) return false;
    } else if (have == 1) {
        return false;
    }
    // Two digits hold 12 bits and three hold 18, so the spare 4 or 2 low bits are shifted out.
    // "TQ" gives acc = 0x4D0, and 0x4D0 >> 4 is 0x4D.
    if (have == 2) {
        out.push_back(static_cast<uint8_t>(acc >> 4));
    } else if (have == 3) {
        out.push_back(static_cast<uint8_t>(acc >> 10));
        out.push_back(static_cast<uint8_t>(acc >> 2));
    }
    return true;
}

// Finds "-----BEGIN <label>-----" and "-----END <label>-----" (any label when null) and gives
// the body between them and the offset of the begin line.
bool FindBody(const char* s, size_t n, const char* label, size_t& skip, size_t& bodyStart, size_t& bodyEnd) {
    std::string text(s, n);
    std::string begin = std::string("-----BEGIN ") + (label ? label : "");
    size_t b = text.find(begin);
    if (b == std::string::npos) return false;
    size_t dashes = text.find("-----", b + begin.size());
    if (dashes == std::string::npos) return false;
    // The body starts after the line feed, which keeps the rest of the marker line, its CR
    // included, out of the Base64.
    size_t eol = text.find('\n', dashes + 5);
    if (eol == std::string::npos) return false;
    std::string end = std::string("-----END ") + (label ? label : "");
    size_t e = text.find(end, eol + 1);
    if (e == std::string::npos) return false;
    skip = b;
    bodyStart = eol + 1;
    bodyEnd = e;
    return true;
}

}  // namespace

BOOL WINAPI CryptBinaryToStringA(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags, LPSTR pszString,
                                 DWORD* pcchString) {
    if (!pcchString || (!pbBinary && cbBinary)) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    DWORD format = dwFlags & 0x0fffffff;
    // NOCRLF is tested first, so it wins when both modifiers are set.
    const char* eol = (dwFlags & CRYPT_STRING_NOCRLF) ? nullptr : (dwFlags & CRYPT_STRING_NOCR) ? "\n" : "\r\n";
    const char* label = LabelOf(format);
    if (format != CRYPT_STRING_BASE64 && !label) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    std::string text = Base64Lines(pbBinary, cbBinary, eol);
    if (label) {
        const char* lineEnd = eol ? eol : "\r\n";  // the marker lines always end their line
        text = std::string("-----BEGIN ") + label + "-----" + lineEnd + text +
               (eol || text.empty() ? "" : lineEnd) + "-----END " + label + "-----" + lineEnd;
    }
    // The size asked for counts the terminating zero; the length written does not.
    if (!pszString) {
        *pcchString = static_cast<DWORD>(text.size() + 1);
        return TRUE;
    }
    // Three bytes make "TWFu" CR LF: a size query or a short buffer reports 7, a successful copy
    // reports 6.
    if (*pcchString < text.size() + 1) {
        *pcchString = static_cast<DWORD>(text.size() + 1);
        return Fail(static_cast<DWORD>(ERROR_MORE_DATA));
    }
    memcpy(pszString, text.c_str(), text.size() + 1);
    *pcchString = static_cast<DWORD>(text.size());
    return TRUE;
}

BOOL WINAPI CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary, DWORD* pcbBinary,
                                 DWORD* pdwSkip, DWORD* pdwFlags) {
    if (!pszString || !pcbBinary) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    size_t n = cchString ? cchString : strlen(pszString);
    Bytes out;
    size_t skip = 0;
    DWORD used = dwFlags;
    // Sets skip and used only once both the markers and the body are good, so a failed attempt
    // leaves the defaults for the next one.
    auto tryHeader = [&](const char* label, DWORD format) {
        size_t b, s, e;
        if (!FindBody(pszString, n, label, b, s, e) || !DecodeBase64(pszString + s, e - s, out)) return false;
        skip = b;
        used = format;
        return true;
    };
    bool ok = false;
    switch (dwFlags) {
    case CRYPT_STRING_BASE64:
        ok = DecodeBase64(pszString, n, out);
        break;
    case CRYPT_STRING_BASE64HEADER:
    case CRYPT_STRING_BASE64REQUESTHEADER:
    case CRYPT_STRING_BASE64X509CRLHEADER:
        ok = tryHeader(LabelOf(dwFlags), dwFlags);
        break;
    case CRYPT_STRING_BASE64_ANY:
    case CRYPT_STRING_ANY:
        // The strictest form is tried first. Marker lines cannot pass as plain Base64 because '-'
        // is no digit, and raw bytes come last since they would accept any input.
        ok = tryHeader(nullptr, CRYPT_STRING_BASE64HEADER);
        if (!ok && DecodeBase64(pszString, n, out)) {
            ok = true;
            used = CRYPT_STRING_BASE64;
        }
        if (!ok && dwFlags == CRYPT_STRING_ANY) {
            out.assign(reinterpret_cast<const BYTE*>(pszString), reinterpret_cast<const BYTE*>(pszString) + n);
            ok = true;
            used = CRYPT_STRING_BINARY;
        }
        break;
    case CRYPT_STRING_BINARY:
        out.assign(reinterpret_cast<const BYTE*>(pszString), reinterpret_cast<const BYTE*>(pszString) + n);
        ok = true;
        break;
    default: return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    if (!ok) return Fail(static_cast<DWORD>(ERROR_INVALID_DATA));
    if (!CopyOut(out.data(), out.size(), pbBinary, pcbBinary)) return FALSE;
    if (pdwSkip) *pdwSkip = static_cast<DWORD>(skip);
    if (pdwFlags) *pdwFlags = used;
    return TRUE;
}
