// The client's HTTP functions. Every request: the system's proxy settings, 15 s to connect, send
// and receive, HTTP/1.0, always from the server (no cache, no cookies), TLS with the peer's chain
// and name checked when the URL's scheme is https.
#include "keyclient/check/HttpFunctions.h"

#include <windows.h>
#include <wininet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "update/common/UpdateList.h"
#include "vort/MachineRoot.h"

namespace {

constexpr DWORD kTimeoutMs = 15000;
constexpr DWORD kPiece = 4096;
constexpr const char* kBrowserAgent = "Mozilla/5.0 (Windows NT 6.1; WOW64; rv:32.0) Gecko/20100101 Firefox/32.0";
constexpr const char* kDownloadAgent = "Mozilla/4.0";
constexpr const char* kFormHeader = "Content-Type: application/x-www-form-urlencoded\r\n";
constexpr const char* kNetworkIni = "./data/network.ini";
constexpr const char* kClientIni = "./data/keyclient.ini";

struct Url {
    unsigned short port = 0;
    std::string host, path;
    bool secure = false;
};

bool Crack(const std::string& text, Url& out) {
    char host[INTERNET_MAX_HOST_NAME_LENGTH + 1] = {};
    // Neither part can be longer than the whole URL, so buffers of the text's size leave room for
    // the terminator.
    std::vector<char> path(text.size() + 2), extra(text.size() + 2);
    URL_COMPONENTSA uc{};
    uc.dwStructSize = sizeof uc;
    uc.lpszHostName = host;
    uc.dwHostNameLength = sizeof host;
    uc.lpszUrlPath = path.data();
    uc.dwUrlPathLength = static_cast<DWORD>(path.size());
    uc.lpszExtraInfo = extra.data();
    uc.dwExtraInfoLength = static_cast<DWORD>(extra.size());
    if (text.empty() || !InternetCrackUrlA(text.c_str(), 0, 0, &uc)) return false;
    // A URL that names no port gets its scheme's default here, 80 for http and 443 for https.
    out.port = uc.nPort;
    out.host = host;
    out.path = path.data();
    out.secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
    return true;
}

// One request's handles, closed in the order request, connection, session.
struct Exchange {
    // Null until opened, so after an early return the destructor closes just the handles Send got
    // as far as opening.
    HINTERNET session = nullptr, connection = nullptr, request = nullptr;
    ~Exchange() {
        if (request) InternetCloseHandle(request);
        if (connection) InternetCloseHandle(connection);
        if (session) InternetCloseHandle(session);
    }
};

// Opens and sends a GET of `object` on the URL's host; false when any step fails.
bool Send(Exchange& x, const Url& url, const std::string& object, const char* agent, bool followRedirects,
          const char* headers) {
    // The handles go into the caller's Exchange because status, length and body are read through
    // x.request after Send returns; it must live until the last read.
    x.session = InternetOpenA(agent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (x.session == nullptr) return false;
    DWORD timeout = kTimeoutMs;
    InternetSetOptionA(x.session, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
    // No user name or password: the servers ask for none, and none should travel.
    x.connection = InternetConnectA(x.session, url.host.c_str(), url.port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    if (x.connection == nullptr) return false;
    // Set before the request is opened, since a WinInet handle takes its options from its parent
    // when it is created.
    InternetSetOptionA(x.connection, INTERNET_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
    InternetSetOptionA(x.connection, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION |
                  INTERNET_FLAG_NO_COOKIES;
    // HttpGetText asks for this: a 302 then comes back as the reply's own status and BodyStatus
    // refuses it.
    if (!followRedirects) flags |= INTERNET_FLAG_NO_AUTO_REDIRECT;
    if (url.secure) flags |= INTERNET_FLAG_SECURE | INTERNET_FLAG_PRAGMA_NOCACHE;
    x.request = HttpOpenRequestA(x.connection, "GET", object.c_str(), "HTTP/1.0", "", nullptr, flags, 0);
    if (x.request == nullptr) return false;
    const DWORD headerLength = headers != nullptr ? static_cast<DWORD>(std::strlen(headers)) : 0;
    return HttpSendRequestA(x.request, headers, headerLength, nullptr, 0) != FALSE;
}

DWORD Status(HINTERNET request) {
    char text[32] = {};
    DWORD len = sizeof text;
    // A status that cannot be read becomes 0, which BodyStatus refuses like an error reply.
    if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE, text, &len, nullptr)) return 0;
    return static_cast<DWORD>(std::strtoul(text, nullptr, 10));
}

// Only a complete or partial body counts: redirects, client and server errors do not.
bool BodyStatus(DWORD status) { return status == 200 || status == 206; }

// The announced Content-Length, or nothing.
bool ContentLength(HINTERNET request, DWORD& length) {
    DWORD value = 0, len = sizeof value;
    // Fails for a reply without the header, such as a chunked one; both callers then drop the
    // reply.
    if (!HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &value, &len, nullptr)) return false;
    length = value;
    return true;
}

// The body of a GET into the open file: only a 200 or 206 reply that announces a length of at
// most `limit` bytes is read at all, and it must bring exactly that many bytes.
bool FetchInto(FILE* file, const std::string& url, uint64_t limit) {
    Url u;
    if (!Crack(url, u)) return false;
    Exchange x;
    if (!Send(x, u, u.path, kDownloadAgent, true, kFormHeader)) return false;
    if (!BodyStatus(Status(x.request))) return false;
    DWORD length = 0;
    // A length of 0 passes and yields an empty file, whereas HttpGetText refuses an empty body.
    if (!ContentLength(x.request, length) || length > limit) return false;
    DWORD written = 0;
    char piece[kPiece];
    for (;;) {
        DWORD got = 0;
        if (!InternetReadFile(x.request, piece, sizeof piece, &got)) return false;
        if (got == 0) break;
        // written never exceeds length, so the unsigned subtraction cannot wrap. With a length of
        // 5000 and 4096 bytes written, 904 may still come; a piece of 905 fails.
        if (got > length - written) return false;  // nothing is written past the length
        // Flushing each piece makes a failed write, such as on a full disk, end the transfer at
        // once.
        if (std::fwrite(piece, 1, got, file) != got || std::fflush(file) != 0) return false;
        written += got;
    }
    // A connection that closes early also ends the loop with got 0; the count tells it from a
    // complete body.
    return written == length;
}

}  // namespace

unsigned short SplitUrl(const std::string& url, std::string& host, std::string& path) {
    Url u;
    if (!Crack(url, u)) {
        host.clear();
        path.clear();
        return 0;
    }
    host = u.host;
    path = u.path;
    return u.port;
}

void HttpGetText(std::string& text, const std::string& url) {
    // Emptied first and assigned only on the last line, so every failure on the way leaves the
    // caller an empty text.
    text.clear();
    Url u;
    if (!Crack(url, u)) return;
    Exchange x;
    if (!Send(x, u, u.path, kBrowserAgent, false, nullptr)) return;
    if (!BodyStatus(Status(x.request))) return;
    DWORD length = 0;
    if (!ContentLength(x.request, length) || length == 0 || length > kMaxTextBody) return;
    std::string body(length, '\0');
    DWORD total = 0;
    char piece[kPiece];
    for (;;) {
        DWORD got = 0;
        if (!InternetReadFile(x.request, piece, sizeof piece, &got)) return;
        if (got == 0) break;
        // This bound also keeps the memcpy below inside body, which holds exactly length bytes.
        if (got > length - total) return;  // more than announced
        std::memcpy(body.data() + total, piece, got);
        total += got;
    }
    if (total != length) return;
    // Cuts the text at its first zero byte: the five bytes "ab\0cd" become "ab".
    body.resize(std::strlen(body.c_str()));
    text = std::move(body);
}

uint64_t DownloadLimitSetting() {
    // A missing or zero entry gives the default, and so does a number above 2147483647, which
    // turns negative in the cast.
    const int value = static_cast<int>(GetPrivateProfileIntA("UPDATE", "MaxDownloadBytes", 0, kClientIni));
    return value > 0 ? static_cast<uint64_t>(value) : kDefaultDownloadLimit;
}

bool HttpDownloadFile(const std::string& url, const std::string& filePath) {
    // The setting is read anew on each call, so a changed limit applies to the next download.
    return HttpDownloadFile(url, filePath, DownloadLimitSetting());
}

bool HttpDownloadFile(const std::string& url, const std::string& filePath, uint64_t limit) {
    const std::string local = vort::MapPath(filePath);
    // The file is opened for appending, so old content must go first. An earlier file is therefore
    // gone even when the download then fails.
    std::remove(local.c_str());
    FILE* file = std::fopen(local.c_str(), "ab");
    if (file == nullptr) return false;
    const bool fetched = FetchInto(file, url, limit);
    // Closed before the remove below, as Windows does not delete a file the C runtime still holds
    // open. A failed close counts as a failed download.
    const bool closed = std::fclose(file) == 0;
    if (fetched && closed) return true;
    std::remove(local.c_str());
    return false;
}

void SendUsageReport(std::string& text, const std::string& reportUrl) {
    // The caller gets an empty text in every case; the reply's body is not read.
    text.clear();
    Url u;
    if (!Crack(reportUrl, u)) return;
    const size_t mark = reportUrl.find('?');
    const std::string query = mark == std::string::npos ? std::string("lid=100") : reportUrl.substr(mark + 1);
    Exchange x;
    if (!Send(x, u, "/download?" + UrlEncodeQuery(query), kBrowserAgent, true, nullptr)) return;
    Status(x.request);
}

void GetUpdateServerHost(std::string& host) {
    char url[260] = {};
    GetPrivateProfileStringA("SERVICE2", "URL", "", url, sizeof url, kNetworkIni);
    const int port = static_cast<int>(GetPrivateProfileIntA("SERVICE2", "PORT", 80, kNetworkIni));
    char text[300];
    // Without a URL entry the result is just ":80". The longest case, 259 characters, a colon and
    // 11 for the number, fits the 300 bytes.
    std::snprintf(text, sizeof text, "%s:%d", url, port);
    host = text;
}

std::string UrlEncodeQuery(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Unsigned, because a byte above 127 taken as a negative char would index outside kHex.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("-_.~()=&*", c) != nullptr) {
            // strchr also finds the terminator of its list, so a zero byte gets this far; the test
            // sends it on to become "%00".
            if (c != 0) {
                out += static_cast<char>(c);
                continue;
            }
        }
        if (c == ' ') {
            out += "%20";
        } else {
            // "%" is not in the kept set, so text that is already encoded is encoded again: "%20"
            // becomes "%2520".
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

int GetFileMd5(const char* path, char* md5) {
    // 125 is the value of kCannotDigest in CheckCodes.h; md5 is left untouched whenever it is
    // returned.
    if (path == nullptr || md5 == nullptr) return 125;
    std::optional<std::string> digest = vort::update::FileMd5(path);
    if (!digest || digest->size() != 32) return 125;
    // Copies the 32 digits and the terminator, so the caller's buffer must hold at least 33 bytes.
    std::memcpy(md5, digest->c_str(), 33);
    return 0;
}
