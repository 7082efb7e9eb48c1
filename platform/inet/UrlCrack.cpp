// InternetCrackUrlA: splits "scheme://[user[:password]@]host[:port][/path][?extra]" into the
// components the caller asks for. A component is asked for by a non-zero length: with a null
// pointer it receives a pointer into the URL and the length, with a buffer a copy (zero-ended).
// When the extra information is not asked for, it stays part of the path.
#include <wininet.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

struct Piece {
    const char* p = nullptr;
    size_t n = 0;
};

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX sequences become their characters (ICU_ESCAPE / ICU_DECODE on copied components).
std::string Unescape(const Piece& in) {
    std::string out;
    for (size_t i = 0; i < in.n; ++i) {
        if (in.p[i] == '%' && i + 2 < in.n && HexValue(in.p[i + 1]) >= 0 && HexValue(in.p[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(in.p[i + 1]) * 16 + HexValue(in.p[i + 2])));
            i += 2;
        } else {
            out.push_back(in.p[i]);
        }
    }
    return out;
}

// Hands one component out; false (last error set) when the caller's buffer is too small.
bool Give(const Piece& piece, LPSTR* ptr, DWORD* len, bool unescape) {
    if (*len == 0) return true;  // not asked for
    if (*ptr == nullptr) {
        *ptr = const_cast<LPSTR>(piece.p);
        *len = static_cast<DWORD>(piece.n);
        return true;
    }
    std::string text = unescape ? Unescape(piece) : std::string(piece.p ? piece.p : "", piece.n);
    if (text.size() + 1 > *len) {
        *len = static_cast<DWORD>(text.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    memcpy(*ptr, text.data(), text.size());
    (*ptr)[text.size()] = 0;
    *len = static_cast<DWORD>(text.size());
    return true;
}

BOOL Fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

bool EqualNoCase(const Piece& a, const char* b) {
    size_t n = strlen(b);
    if (a.n != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (tolower(static_cast<unsigned char>(a.p[i])) != b[i]) return false;
    return true;
}

}  // namespace

BOOL WINAPI InternetCrackUrlA(LPCSTR lpszUrl, DWORD dwUrlLength, DWORD dwFlags, LPURL_COMPONENTSA uc) {
    if (lpszUrl == nullptr || uc == nullptr || uc->dwStructSize != sizeof(URL_COMPONENTSA))
        return Fail(ERROR_INVALID_PARAMETER);
    size_t total = dwUrlLength ? dwUrlLength : strlen(lpszUrl);
    const char* url = lpszUrl;
    const char* end = url + total;

    // Scheme: letters, digits, '+', '-', '.' up to "://".
    const char* colon = static_cast<const char*>(memchr(url, ':', total));
    if (colon == nullptr || colon == url || end - colon < 3 || colon[1] != '/' || colon[2] != '/')
        return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    Piece scheme{url, static_cast<size_t>(colon - url)};
    for (size_t i = 0; i < scheme.n; ++i) {
        char c = scheme.p[i];
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    }
    INTERNET_SCHEME nScheme;
    INTERNET_PORT defaultPort;
    if (EqualNoCase(scheme, "http")) {
        nScheme = INTERNET_SCHEME_HTTP;
        defaultPort = INTERNET_DEFAULT_HTTP_PORT;
    } else if (EqualNoCase(scheme, "https")) {
        nScheme = INTERNET_SCHEME_HTTPS;
        defaultPort = INTERNET_DEFAULT_HTTPS_PORT;
    } else if (EqualNoCase(scheme, "ftp")) {
        nScheme = INTERNET_SCHEME_FTP;
        defaultPort = 21;
    } else {
        return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    }

    // Authority up to the first '/', '?' or '#'.
    const char* auth = colon + 3;
    const char* authEnd = auth;
    while (authEnd < end && *authEnd != '/' && *authEnd != '?' && *authEnd != '#') ++authEnd;
    Piece user, password, host;
    const char* hostStart = auth;
    for (const char* q = authEnd; q > auth; --q) {
        if (q[-1] == '@') {
            hostStart = q;
            break;
        }
    }
    if (hostStart != auth) {
        const char* info = auth;
        const char* infoEnd = hostStart - 1;
        const char* c = static_cast<const char*>(memchr(info, ':', static_cast<size_t>(infoEnd - info)));
        if (c) {
            user = {info, static_cast<size_t>(c - info)};
            password = {c + 1, static_cast<size_t>(infoEnd - c - 1)};
        } else {
            user = {info, static_cast<size_t>(infoEnd - info)};
        }
    }
    const char* portStart = nullptr;
    const char* hostEnd = authEnd;
    if (hostStart < authEnd && *hostStart == '[') {  // IPv6 literal
        const char* close = static_cast<const char*>(memchr(hostStart, ']', static_cast<size_t>(authEnd - hostStart)));
        if (close == nullptr) return Fail(ERROR_INTERNET_INVALID_URL);
        host = {hostStart + 1, static_cast<size_t>(close - hostStart - 1)};
        if (close + 1 < authEnd) {
            if (close[1] != ':') return Fail(ERROR_INTERNET_INVALID_URL);
            portStart = close + 2;
        }
    } else {
        const char* c = static_cast<const char*>(memchr(hostStart, ':', static_cast<size_t>(authEnd - hostStart)));
        if (c) {
            hostEnd = c;
            portStart = c + 1;
        }
        host = {hostStart, static_cast<size_t>(hostEnd - hostStart)};
    }
    if (host.n == 0) return Fail(ERROR_INTERNET_INVALID_URL);
    for (size_t i = 0; i < host.n; ++i) {
        unsigned char c = static_cast<unsigned char>(host.p[i]);
        if (c <= ' ' || c == '\\' || c == '"' || c == '<' || c == '>') return Fail(ERROR_INTERNET_INVALID_URL);
    }
    INTERNET_PORT port = defaultPort;
    if (portStart != nullptr && portStart < authEnd) {
        unsigned long v = 0;
        for (const char* q = portStart; q < authEnd; ++q) {
            if (!isdigit(static_cast<unsigned char>(*q))) return Fail(ERROR_INTERNET_INVALID_URL);
            v = v * 10 + static_cast<unsigned long>(*q - '0');
            if (v > 65535) return Fail(ERROR_INTERNET_INVALID_URL);
        }
        port = static_cast<INTERNET_PORT>(v);
    }

    const char* extraStart = authEnd;
    while (extraStart < end && *extraStart != '?' && *extraStart != '#') ++extraStart;
    bool wantExtra = uc->dwExtraInfoLength != 0;
    Piece path{authEnd, static_cast<size_t>((wantExtra ? extraStart : end) - authEnd)};
    Piece extra{extraStart, static_cast<size_t>(end - extraStart)};

    bool unescape = (dwFlags & (ICU_ESCAPE | ICU_DECODE)) != 0;
    uc->nScheme = nScheme;
    uc->nPort = port;
    if (!Give(scheme, &uc->lpszScheme, &uc->dwSchemeLength, false) ||
        !Give(host, &uc->lpszHostName, &uc->dwHostNameLength, false) ||
        !Give(user, &uc->lpszUserName, &uc->dwUserNameLength, unescape) ||
        !Give(password, &uc->lpszPassword, &uc->dwPasswordLength, unescape) ||
        !Give(path, &uc->lpszUrlPath, &uc->dwUrlPathLength, unescape) ||
        !Give(extra, &uc->lpszExtraInfo, &uc->dwExtraInfoLength, unescape))
        return FALSE;
    return TRUE;
}
