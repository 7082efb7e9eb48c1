// WinINet sessions, connections and requests over libcurl.
//
// A request is sent by HttpSendRequestA, which returns once the response headers have arrived;
// InternetReadFile then pulls the body as it comes, so a reply is never held whole in memory by
// this layer (the transfer is paused while the caller does not read). Every wait is bounded by
// the handle's time-outs: connecting by the connect time-out, and each wait for more bytes by
// the receive time-out (30 s unless InternetSetOptionA changes them); a time-out gives
// ERROR_INTERNET_TIMEOUT. HTTPS always verifies the server's certificate chain and name against
// the system's CA bundle and the user's "ROOT" store. Redirects are followed (http and https only,
// never from https down to http, at most 10) unless the request has INTERNET_FLAG_NO_AUTO_REDIRECT;
// then the 3xx reply itself is the response.
#include <wininet.h>

#include <curl/curl.h>

#include "vort/crypt/TrustedRoots.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Implements HTTP requests as a tree of handles, sessions owning connections and connections
// owning requests, with libcurl doing the transfer. A global table under one mutex records the
// open handles, and an entry point checks its handle there before using it. HttpSendRequestA
// builds the libcurl transfer and runs Pump until the header callback reports a final reply;
// InternetReadFile drains the buffered body and runs Pump again when it is empty. The callbacks
// run inside libcurl calls made by these functions and pass their results on through fields of the
// Request. Closing a handle deletes everything below it.
enum class Kind { Session, Connect, Request };

constexpr DWORD kDefaultTimeoutMs = 30000;
// Body bytes buffered ahead of the caller before the transfer pauses.
constexpr size_t kReadAhead = 64 * 1024;
// One redirect more than this ends the transfer with a libcurl error that MapCurl has no case for,
// so the caller gets ERROR_INTERNET_INTERNAL_ERROR.
constexpr long kMaxRedirects = 10;

// Common part of the three handle kinds. A parent owns its children: CloseTree deletes them with
// it, so parent stays valid for as long as the child exists. The time-outs are in milliseconds and
// are copied from parent to child when the child is made.
struct Handle {
    Kind kind;
    Handle* parent = nullptr;
    std::vector<Handle*> children;
    DWORD connectTimeout = kDefaultTimeoutMs;
    DWORD receiveTimeout = kDefaultTimeoutMs;
    DWORD sendTimeout = kDefaultTimeoutMs;
    explicit Handle(Kind k) : kind(k) {}
    // Virtual because CloseTree deletes through Handle*; a Request has to release its libcurl
    // objects on that path.
    virtual ~Handle() = default;
};

struct Session : Handle {
    std::string agent;
    DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG;
    std::string proxy;
    Session() : Handle(Kind::Session) {}
};

struct Connection : Handle {
    std::string host;
    INTERNET_PORT port = 0;
    std::string user, password;
    Connection() : Handle(Kind::Connect) {}
};

// One request and the state of its current transfer. The verb, path, flags and headers outlive a
// send, so the same handle can be sent again; what Reset clears belongs to a single transfer.
struct Request : Handle {
    std::string verb, path, version;
    DWORD flags = 0;
    std::vector<std::string> headers;  // "Name: value"
    bool ownsConnection = false;       // made by InternetOpenUrlA: its connection goes with it

    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* curlHeaders = nullptr;
    std::string url;
    // libcurl is given a pointer into this buffer and makes no copy, so it must stay unchanged
    // until the transfer is removed.
    std::vector<uint8_t> sendBody;

    bool sent = false;
    bool follow = false;       // redirects are followed: a 3xx block with a Location is not the reply
    bool hasLocation = false;  // the current header block names a Location
    bool headersDone = false;
    bool transferDone = false;
    // Set by OnBody when the read-ahead is full, cleared by InternetReadFile once the buffer has
    // been emptied.
    bool paused = false;
    // Says how the transfer ended, and means nothing until transferDone is set.
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string statusText;
    std::vector<std::string> responseHeaders;  // current header block, "Name: value"
    std::deque<uint8_t> body;

    Request() : Handle(Kind::Request) {}
    ~Request() override { Reset(); }

    // Returns the request to its unsent state. Safe to repeat, since the pointers are nulled:
    // HttpSendRequestA calls it before each send and after a failed one, and the destructor calls
    // it once more.
    void Reset() {
        // The easy handle has to leave the multi handle before either is cleaned up, and the
        // header list is freed last because the easy handle refers to it without a copy.
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (curlHeaders) curl_slist_free_all(curlHeaders);
        easy = nullptr;
        multi = nullptr;
        curlHeaders = nullptr;
        sent = headersDone = transferDone = paused = hasLocation = false;
        result = CURLE_OK;
        status = 0;
        statusText.clear();
        responseHeaders.clear();
        body.clear();
    }
};

// A function-local static is built on first use, so the lock and the table exist even if a handle
// is opened during static initialisation elsewhere.
std::mutex& TableLock() {
    static std::mutex m;
    return m;
}
std::set<Handle*>& Table() {
    static std::set<Handle*> t;
    return t;
}

// Runs curl_global_init once per process, however many sessions are opened and from whichever
// threads.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Makes a new handle visible: from here Lookup accepts it and closing its parent deletes it. The
// returned void* holds a Handle*, so it has to be cast back to Handle* before any derived type.
HINTERNET Register(Handle* h) {
    std::lock_guard<std::mutex> lock(TableLock());
    Table().insert(h);
    if (h->parent) h->parent->children.push_back(h);
    return h;
}

// The handle behind a HINTERNET, or null (last error set) when it is not an open one of `kind`.
template <typename T>
T* Lookup(HINTERNET h, Kind kind) {
    std::lock_guard<std::mutex> lock(TableLock());
    auto* p = static_cast<Handle*>(h);
    if (h == nullptr || Table().count(p) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The kind is tested before the downcast because static_cast checks nothing at run time;
    // callers must pass the Kind that belongs to T.
    if (p->kind != kind) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return static_cast<T*>(p);
}

// Deletes a handle after its descendants. The caller must hold TableLock, which is not recursive,
// and must already have unlinked h from a surviving parent, as this leaves the parent's children
// list alone.
void CloseTree(Handle* h) {
    for (Handle* c : h->children) CloseTree(c);
    Table().erase(h);
    delete h;
}

// Sets the last error and yields FALSE, so that a failing BOOL function can do both in one return
// statement.
BOOL Fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

// Turns libcurl's result into a WinINet error. Certificate and TLS failures share one code;
// anything unlisted becomes ERROR_INTERNET_INTERNAL_ERROR.
DWORD MapCurl(CURLcode c) {
    switch (c) {
    case CURLE_OK: return ERROR_SUCCESS;
    case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    case CURLE_URL_MALFORMAT: return ERROR_INTERNET_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_INTERNET_TIMEOUT;
    case CURLE_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED: return ERROR_INTERNET_SECURE_FAILURE;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    // This matters only while headers are awaited: InternetReadFile treats a partial file as the
    // end of the body and does not map it.
    case CURLE_PARTIAL_FILE: return ERROR_INTERNET_CONNECTION_ABORTED;
    default: return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

// Compares names without regard to case and requires the colon right after the name: "location:
// /a" matches Location, "Location-X: 1" does not, since its ninth character is a dash.
bool HeaderNameIs(const std::string& header, const char* name) {
    size_t n = strlen(name);
    if (header.size() < n + 1 || header[n] != ':') return false;
    for (size_t i = 0; i < n; ++i)
        if (tolower(static_cast<unsigned char>(header[i])) != tolower(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// libcurl calls this once per header line, status lines and the closing blank line included. The
// data is not null-terminated, hence the copy with an explicit length. Returning anything but size
// * n would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Request*>(user);
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0) {
        // A new status line starts a new header block (interim 1xx replies come first).
        r->responseHeaders.clear();
        r->status = 0;
        r->statusText.clear();
        r->hasLocation = false;
        // For "HTTP/1.1 404 Not Found" the blanks are at 8 and 12, giving status 404 and text "Not
        // Found"; with no second blank the text stays empty.
        size_t sp = line.find(' ');
        if (sp != std::string::npos) {
            size_t sp2 = line.find(' ', sp + 1);
            r->status = strtol(line.c_str() + sp + 1, nullptr, 10);
            if (sp2 != std::string::npos) r->statusText = line.substr(sp2 + 1);
        }
    } else if (line.empty()) {
        // A redirect that libcurl follows is not the reply: the next block is.
        const bool followed = r->follow && r->hasLocation && r->status >= 300 && r->status < 400 && r->status != 304;
        // A 100 block leaves headersDone false, and so does a 302 with Location while redirects
        // are followed. A 302 without Location, a 304 or a 200 completes the wait in
        // HttpSendRequestA.
        if (r->status >= 200 && !followed) r->headersDone = true;
    } else if (!r->responseHeaders.empty() && (line[0] == ' ' || line[0] == '\t')) {
        r->responseHeaders.back() += line;  // folded continuation
    } else {
        if (HeaderNameIs(line, "Location")) r->hasLocation = true;
        r->responseHeaders.push_back(line);
    }
    return size * n;
}

// Appends body bytes for InternetReadFile. The limit is tested before appending, so the buffer can
// pass kReadAhead by one chunk: with 65535 bytes held, a chunk of 16384 is still taken, and the
// next one pauses.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Request*>(user);
    if (r->body.size() >= kReadAhead) {
        r->paused = true;
        // On this return value libcurl keeps the chunk and delivers it again after the transfer is
        // resumed, so nothing may be appended first.
        return CURL_WRITEFUNC_PAUSE;
    }
    r->headersDone = true;
    r->body.insert(r->body.end(), data, data + size * n);
    return size * n;
}

using Clock = std::chrono::steady_clock;

// Runs the transfer until `ready` holds, the transfer ends, or no byte arrived for `timeoutMs`.
// Returns 0, or the error that ended the wait.
template <typename Ready>
DWORD Pump(Request* r, DWORD timeoutMs, Ready ready) {
    // The time-out measures silence, not total duration: the clock restarts whenever the body
    // grows or the headers complete, so a slow but steady reply does not expire.
    auto last = Clock::now();
    size_t lastBytes = r->body.size();
    bool lastHeaders = r->headersDone;
    while (!ready() && !r->transferDone) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(r->multi, &running);
        if (mc != CURLM_OK) return ERROR_INTERNET_INTERNAL_ERROR;
        int left = 0;
        // Drains libcurl's message queue; the completion message is the only place where the
        // transfer's final result is reported.
        while (CURLMsg* msg = curl_multi_info_read(r->multi, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                r->transferDone = true;
                r->result = msg->data.result;
            }
        }
        // Tested before the time-out, so that data or an ending that has just arrived wins over an
        // expired wait.
        if (ready() || r->transferDone) break;
        // A return of 0 therefore does not prove that ready holds; callers look at the request's
        // state again.
        if (r->paused) return 0;  // the read-ahead is full: the caller has to read first
        if (r->body.size() != lastBytes || r->headersDone != lastHeaders) {
            last = Clock::now();
            lastBytes = r->body.size();
            lastHeaders = r->headersDone;
        }
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last).count();
        // A time-out of 0 means no limit.
        if (timeoutMs != 0 && waited >= static_cast<long long>(timeoutMs)) return ERROR_INTERNET_TIMEOUT;
        int slice = 100;
        // Waits at most 100 ms at a time and no longer than what is left: with 30000 ms allowed
        // and 29950 gone, the slice is 50.
        if (timeoutMs != 0) slice = static_cast<int>(std::min<long long>(slice, timeoutMs - waited));
        curl_multi_poll(r->multi, nullptr, 0, std::max(slice, 1), nullptr);
    }
    return 0;
}


// Strips blanks and tabs from both ends; a string of nothing else comes back empty.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// Object names travel as given, but characters that may not appear in a request line are escaped.
std::string EscapePath(const char* name) {
    // A null or empty name becomes "/", and a name without a leading slash gets one, because the
    // path is appended straight after the port in the URL.
    std::string in = (name && *name) ? name : "/";
    if (in[0] != '/') in.insert(in.begin(), '/');
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: bytes from 0x80 up would be negative in a signed char, miss the
    // upper range test and index hex wrongly.
    for (unsigned char c : in) {
        // The percent sign is not in this list, so text that is already escaped is not escaped
        // twice: "a b%20c" becomes "/a%20b%20c".
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}') {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Splits a block of "Name: value" lines separated by CR LF (or LF).
std::vector<std::string> SplitHeaders(LPCSTR text, DWORD len) {
    std::vector<std::string> out;
    if (text == nullptr) return out;
    // A length of -1 or 0 means that the text is null-terminated; any other length is taken as it
    // is, and no terminator is needed.
    size_t n = (len == static_cast<DWORD>(-1) || len == 0) ? strlen(text) : len;
    std::string all(text, n);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t eol = all.find('\n', pos);
        std::string line = all.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        // Empty lines are dropped, so a block ending in CR LF CR LF adds no blank entry; a last
        // line without LF is still kept.
        if (!line.empty()) out.push_back(line);
        if (eol == std::string::npos) break;
        pos = eol + 1;
    }
    return out;
}

// Stores each line as "Name: value" in the request's own list. Lines are applied one by one, so
// those before a rejected line remain in effect.
bool AddHeaders(Request* r, const std::vector<std::string>& lines, DWORD modifiers) {
    for (const std::string& line : lines) {
        size_t c = line.find(':');
        if (c == std::string::npos || c == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        std::string name = line.substr(0, c);
        std::string value = Trim(line.substr(c + 1));
        auto same = [&](const std::string& h) { return HeaderNameIs(h, name.c_str()); };
        auto it = std::find_if(r->headers.begin(), r->headers.end(), same);
        if (modifiers & HTTP_ADDREQ_FLAG_REPLACE) {
            // Replacing removes every header of that name, whatever its case, and an empty value
            // therefore just deletes. This branch is taken first, so it wins if the add-if-new
            // flag is set too.
            r->headers.erase(std::remove_if(r->headers.begin(), r->headers.end(), same), r->headers.end());
            if (!value.empty()) r->headers.push_back(name + ": " + value);
        } else if ((modifiers & HTTP_ADDREQ_FLAG_ADD_IF_NEW) && it != r->headers.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        } else {
            r->headers.push_back(name + ": " + value);
        }
    }
    return true;
}

}  // namespace

// Makes no attempt to connect: success is reported whatever the state of the network.
DWORD WINAPI InternetAttemptConnect(DWORD) { return ERROR_SUCCESS; }

// Creates the root of a handle tree. GlobalInit comes first because every request hangs below a
// session, so libcurl is ready before any easy handle is made.
HINTERNET WINAPI InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy, LPCSTR, DWORD) {
    GlobalInit();
    auto* s = new Session();
    s->agent = lpszAgent ? lpszAgent : "";
    s->accessType = dwAccessType;
    s->proxy = lpszProxy ? lpszProxy : "";
    return Register(s);
}

// Records the target only; no network traffic happens until HttpSendRequestA. Services other than
// HTTP are refused.
HINTERNET WINAPI InternetConnectA(HINTERNET hInternet, LPCSTR lpszServerName, INTERNET_PORT nServerPort,
                                  LPCSTR lpszUserName, LPCSTR lpszPassword, DWORD dwService, DWORD, DWORD_PTR) {
    auto* s = Lookup<Session>(hInternet, Kind::Session);
    if (s == nullptr) return nullptr;
    if (lpszServerName == nullptr || *lpszServerName == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwService != INTERNET_SERVICE_HTTP) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* c = new Connection();
    c->parent = s;
    c->host = lpszServerName;
    // Port 0 is kept as it is, since the default depends on the request's secure flag, which is
    // not known yet.
    c->port = nServerPort;
    c->user = lpszUserName ? lpszUserName : "";
    c->password = lpszPassword ? lpszPassword : "";
    // Copied once: a later change on the session reaches new connections but not this one.
    c->connectTimeout = s->connectTimeout;
    c->receiveTimeout = s->receiveTimeout;
    c->sendTimeout = s->sendTimeout;
    return Register(c);
}

// Prepares a request without sending it. A missing verb means GET and a missing version HTTP/1.1;
// the referrer, accept types and context are ignored.
HINTERNET WINAPI HttpOpenRequestA(HINTERNET hConnect, LPCSTR lpszVerb, LPCSTR lpszObjectName, LPCSTR lpszVersion,
                                  LPCSTR, LPCSTR*, DWORD dwFlags, DWORD_PTR) {
    auto* c = Lookup<Connection>(hConnect, Kind::Connect);
    if (c == nullptr) return nullptr;
    auto* r = new Request();
    r->parent = c;
    r->verb = (lpszVerb && *lpszVerb) ? lpszVerb : "GET";
    r->path = EscapePath(lpszObjectName);
    r->version = (lpszVersion && *lpszVersion) ? lpszVersion : "HTTP/1.1";
    r->flags = dwFlags;
    r->connectTimeout = c->connectTimeout;
    r->receiveTimeout = c->receiveTimeout;
    r->sendTimeout = c->sendTimeout;
    return Register(r);
}

BOOL WINAPI HttpAddRequestHeadersA(HINTERNET hRequest, LPCSTR lpszHeaders, DWORD dwHeadersLength,
                                   DWORD dwModifiers) {
    auto* r = Lookup<Request>(hRequest, Kind::Request);
    if (r == nullptr) return FALSE;
    if (lpszHeaders == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return AddHeaders(r, SplitHeaders(lpszHeaders, dwHeadersLength), dwModifiers) ? TRUE : FALSE;
}

BOOL WINAPI HttpSendRequestA(HINTERNET hRequest, LPCSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                             DWORD dwOptionalLength) {
    auto* r = Lookup<Request>(hRequest, Kind::Request);
    if (r == nullptr) return FALSE;
    if (dwOptionalLength != 0 && lpOptional == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // These headers go out with this send only; the ones in r->headers are sent each time.
    std::vector<std::string> extra = SplitHeaders(lpszHeaders, dwHeadersLength);
    // The casts hold because requests are only ever created under a Connection, and connections
    // under a Session.
    auto* c = static_cast<Connection*>(r->parent);
    auto* s = static_cast<Session*>(c->parent);

    r->Reset();
    bool secure = (r->flags & INTERNET_FLAG_SECURE) != 0;
    // A host containing a colon is an IPv6 literal and needs brackets, or its colons could not be
    // told from the one before the port.
    std::string host = c->host.find(':') != std::string::npos ? "[" + c->host + "]" : c->host;
    INTERNET_PORT port = c->port ? c->port : (secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    r->url = std::string(secure ? "https://" : "http://") + host + ":" + std::to_string(port) + r->path;
    r->sendBody.assign(static_cast<uint8_t*>(lpOptional), static_cast<uint8_t*>(lpOptional) + dwOptionalLength);

    r->easy = curl_easy_init();
    r->multi = curl_multi_init();
    if (!r->easy || !r->multi) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    CURL* e = r->easy;
    curl_easy_setopt(e, CURLOPT_URL, r->url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (secure) {
        std::string pem = vort::crypt::TrustedCaPem();
        // The copy flag is needed because pem is gone at the end of this block, long before the
        // handshake reads it.
        curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    r->follow = (r->flags & INTERNET_FLAG_NO_AUTO_REDIRECT) == 0;
    if (r->follow) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
        // A secure request stays secure; a plain one may move to https.
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r->connectTimeout));
    if (!s->agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, s->agent.c_str());
    // An empty proxy string turns proxies off, even those named in environment variables; with the
    // preconfigured type the option stays unset and libcurl reads these variables.
    if (s->accessType == INTERNET_OPEN_TYPE_DIRECT) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (s->accessType == INTERNET_OPEN_TYPE_PROXY && !s->proxy.empty()) curl_easy_setopt(e, CURLOPT_PROXY, s->proxy.c_str());
    if (!c->user.empty()) {
        curl_easy_setopt(e, CURLOPT_USERNAME, c->user.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, c->password.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     r->version == "HTTP/1.0" ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    if (r->verb == "GET" && r->sendBody.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r->verb == "HEAD") {
        // Tells libcurl that no body follows; with only the verb changed it would wait for the
        // bytes that Content-Length announces.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // The explicit size lets a body contain zero bytes; otherwise libcurl would measure it
        // with strlen.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(r->sendBody.size()));
        // An empty body is passed as "" because a null pointer would make libcurl fetch the body
        // through its read callback.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r->sendBody.empty() ? "" : reinterpret_cast<const char*>(r->sendBody.data()));
        // Other verbs, and a GET with a body, travel as a POST whose verb is replaced on the
        // request line.
        if (r->verb != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r->verb.c_str());
    }
    std::vector<std::string> all = r->headers;
    all.insert(all.end(), extra.begin(), extra.end());
    bool hasType = std::any_of(all.begin(), all.end(), [](const std::string& h) { return HeaderNameIs(h, "Content-Type"); });
    // A header with nothing after the colon tells libcurl to leave out its own, here the form type
    // it gives to posts; the empty Expect likewise stops it waiting for a 100 reply.
    if (!hasType) all.push_back("Content-Type:");  // WinINet adds no content type of its own
    all.push_back("Expect:");
    for (const std::string& h : all) r->curlHeaders = curl_slist_append(r->curlHeaders, h.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, r->curlHeaders);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, r);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, r);
    curl_multi_add_handle(r->multi, e);
    r->sent = true;

    // Connecting is bounded by the connect time-out (libcurl applies it), every wait for the
    // reply by the receive time-out.
    if (DWORD err = Pump(r, r->receiveTimeout, [r] { return r->headersDone; })) {
        r->Reset();
        return Fail(err);
    }
    // Pump returned without error but no final header block came, so the transfer is over: a
    // libcurl failure is mapped, a normal end without a reply counts as an invalid response.
    if (!r->headersDone) {
        DWORD err = r->transferDone && r->result != CURLE_OK ? MapCurl(r->result) : ERROR_HTTP_INVALID_SERVER_RESPONSE;
        r->Reset();
        return Fail(err);
    }
    return TRUE;
}

// Answers from the last header block that OnHeader stored. The low 16 bits of the level choose the
// item and the flag bits above them the form of the result.
BOOL WINAPI HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer, LPDWORD lpdwBufferLength,
                           LPDWORD lpdwIndex) {
    auto* r = Lookup<Request>(hRequest, Kind::Request);
    if (r == nullptr) return FALSE;
    if (lpdwBufferLength == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (!r->headersDone) return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
    DWORD level = dwInfoLevel & 0xFFFF;
    bool number = (dwInfoLevel & HTTP_QUERY_FLAG_NUMBER) != 0;
    // Picks among headers of the same name, counted from 0. It is advanced only on success, so a
    // caller can repeat the call until ERROR_HTTP_HEADER_NOT_FOUND.
    DWORD index = lpdwIndex ? *lpdwIndex : 0;
    std::string value;
    bool found = false;
    auto header = [&](const char* name) {
        DWORD seen = 0;
        for (const std::string& h : r->responseHeaders) {
            if (!HeaderNameIs(h, name)) continue;
            if (seen++ == index) {
                value = Trim(h.substr(strlen(name) + 1));
                found = true;
                return;
            }
        }
    };
    switch (level) {
    case HTTP_QUERY_CONTENT_TYPE: header("Content-Type"); break;
    case HTTP_QUERY_CONTENT_LENGTH: header("Content-Length"); break;
    case HTTP_QUERY_TRANSFER_ENCODING: header("Transfer-Encoding"); break;
    case HTTP_QUERY_STATUS_CODE:
        if (index == 0) {
            value = std::to_string(r->status);
            found = true;
        }
        break;
    case HTTP_QUERY_STATUS_TEXT:
        if (index == 0) {
            value = r->statusText;
            found = true;
        }
        break;
    case HTTP_QUERY_RAW_HEADERS_CRLF:
        if (index == 0) {
            value = "HTTP/1.1 " + std::to_string(r->status) + " " + r->statusText + "\r\n";
            for (const std::string& h : r->responseHeaders) value += h + "\r\n";
            value += "\r\n";
            found = true;
        }
        break;
    default: return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!found) return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
    if (number) {
        // Decimal digits read as far as they go; a value beyond 32 bits saturates.
        uint64_t v = 0;
        size_t i = 0;
        while (i < value.size() && isdigit(static_cast<unsigned char>(value[i]))) {
            // v is capped at each step, so the 64-bit product cannot overflow: "5000000000" gives
            // 4294967295, and "12; x" stops at 12.
            v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(value[i] - '0'), 0xFFFFFFFFull);
            ++i;
        }
        if (i == 0) return Fail(ERROR_HTTP_INVALID_SERVER_RESPONSE);
        if (*lpdwBufferLength < sizeof(DWORD) || lpBuffer == nullptr) {
            *lpdwBufferLength = sizeof(DWORD);
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        DWORD d = static_cast<DWORD>(v);
        memcpy(lpBuffer, &d, sizeof d);
        *lpdwBufferLength = sizeof(DWORD);
    } else {
        // The length includes the terminator when the buffer is too small but not on success: for
        // "200" the caller is asked for 4 bytes and then told 3.
        if (lpBuffer == nullptr || *lpdwBufferLength < value.size() + 1) {
            *lpdwBufferLength = static_cast<DWORD>(value.size() + 1);
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        memcpy(lpBuffer, value.c_str(), value.size() + 1);
        *lpdwBufferLength = static_cast<DWORD>(value.size());
    }
    if (lpdwIndex) ++*lpdwIndex;
    return TRUE;
}

BOOL WINAPI InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                             LPDWORD lpdwNumberOfBytesRead) {
    auto* r = Lookup<Request>(hFile, Kind::Request);
    if (r == nullptr) return FALSE;
    if (lpdwNumberOfBytesRead == nullptr || (dwNumberOfBytesToRead != 0 && lpBuffer == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    *lpdwNumberOfBytesRead = 0;
    if (!r->sent) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    auto* out = static_cast<uint8_t*>(lpBuffer);
    DWORD done = 0;
    // Fills the caller's buffer as far as the body goes; returns with fewer bytes only at the
    // end of the body.
    while (done < dwNumberOfBytesToRead) {
        // Buffered bytes are handed out before the transfer's result is looked at, so data that
        // arrived ahead of a failure is not lost.
        if (!r->body.empty()) {
            size_t n = std::min<size_t>(r->body.size(), dwNumberOfBytesToRead - done);
            std::copy_n(r->body.begin(), n, out + done);
            r->body.erase(r->body.begin(), r->body.begin() + static_cast<long>(n));
            done += static_cast<DWORD>(n);
            continue;
        }
        if (r->transferDone) {
            // A connection closed before the announced length is the end of the body; the
            // caller sees the short count. Other failures are errors.
            if (r->result != CURLE_OK && r->result != CURLE_PARTIAL_FILE) {
                *lpdwNumberOfBytesRead = done;
                // The bytes already copied are delivered first; the stored result stays, so the
                // next call finds an empty body and reports the error.
                if (done > 0) return TRUE;
                return Fail(MapCurl(r->result));
            }
            // At the end of the body the call succeeds with a short count, and later calls succeed
            // with 0 bytes.
            break;
        }
        if (r->paused) {
            // Cleared before resuming because curl_easy_pause may call OnBody at once, which can
            // set it again. The body is empty here, so the chunk held back is accepted.
            r->paused = false;
            curl_easy_pause(r->easy, CURLPAUSE_CONT);
        }
        if (DWORD err = Pump(r, r->receiveTimeout, [r] { return !r->body.empty(); })) {
            *lpdwNumberOfBytesRead = done;
            if (done > 0) return TRUE;
            return Fail(err);
        }
    }
    *lpdwNumberOfBytesRead = done;
    return TRUE;
}

BOOL WINAPI InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength) {
    Handle* h = nullptr;
    {
        // Any kind of handle may carry time-outs, so the table is searched directly instead of
        // through Lookup, which insists on one kind.
        std::lock_guard<std::mutex> lock(TableLock());
        if (hInternet == nullptr || Table().count(static_cast<Handle*>(hInternet)) == 0)
            return Fail(ERROR_INVALID_HANDLE);
        h = static_cast<Handle*>(hInternet);
    }
    if (dwOption != INTERNET_OPTION_CONNECT_TIMEOUT && dwOption != INTERNET_OPTION_RECEIVE_TIMEOUT &&
        dwOption != INTERNET_OPTION_SEND_TIMEOUT)
        return Fail(ERROR_INTERNET_INVALID_OPTION);
    if (lpBuffer == nullptr || dwBufferLength < sizeof(DWORD)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    DWORD v;
    // Copied bytewise, as the caller's buffer need not be aligned for a DWORD.
    memcpy(&v, lpBuffer, sizeof v);
    if (dwOption == INTERNET_OPTION_CONNECT_TIMEOUT) h->connectTimeout = v;
    // Used from the next send or read on this request; handles already opened below a session or
    // connection keep their own value.
    if (dwOption == INTERNET_OPTION_RECEIVE_TIMEOUT) h->receiveTimeout = v;
    if (dwOption == INTERNET_OPTION_SEND_TIMEOUT) h->sendTimeout = v;
    return TRUE;
}

BOOL WINAPI InternetCloseHandle(HINTERNET hInternet) {
    std::lock_guard<std::mutex> lock(TableLock());
    auto* h = static_cast<Handle*>(hInternet);
    if (hInternet == nullptr || Table().count(h) == 0) return Fail(ERROR_INVALID_HANDLE);
    // A request from InternetOpenUrlA is the only handle its caller has, so closing it starts at
    // the hidden connection and takes the request along.
    if (h->kind == Kind::Request && static_cast<Request*>(h)->ownsConnection) h = h->parent;
    if (h->parent) {
        auto& sib = h->parent->children;
        // The parent survives, so the link has to go before the delete; otherwise closing the
        // parent later would delete h a second time.
        sib.erase(std::remove(sib.begin(), sib.end(), h), sib.end());
    }
    CloseTree(h);
    return TRUE;
}

// Opens, sends and returns a request in one call, by way of the same three functions a caller
// could use separately. Each failure after the connection is made closes what was created.
HINTERNET WINAPI InternetOpenUrlA(HINTERNET hInternet, LPCSTR lpszUrl, LPCSTR lpszHeaders, DWORD dwHeadersLength,
                                  DWORD dwFlags, DWORD_PTR dwContext) {
    if (Lookup<Session>(hInternet, Kind::Session) == nullptr) return nullptr;
    if (lpszUrl == nullptr || *lpszUrl == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    char host[INTERNET_MAX_HOST_NAME_LENGTH + 1] = {};
    URL_COMPONENTSA uc{};
    uc.dwStructSize = sizeof uc;
    uc.lpszHostName = host;
    uc.dwHostNameLength = sizeof host;
    uc.dwUrlPathLength = 1;  // pointers into the URL: the path with its query
    if (!InternetCrackUrlA(lpszUrl, 0, 0, &uc)) return nullptr;
    if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) {
        SetLastError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
        return nullptr;
    }
    const bool secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
    // The pointer leads into the caller's URL, where the path has no terminator of its own, so the
    // length has to be used.
    std::string path = uc.lpszUrlPath != nullptr ? std::string(uc.lpszUrlPath, uc.dwUrlPathLength) : std::string();
    const size_t fragment = path.find('#');
    // A fragment is not sent to servers: "/a?x=1#top" is cut to "/a?x=1".
    if (fragment != std::string::npos) path.erase(fragment);
    HINTERNET connection = InternetConnectA(hInternet, host, uc.nPort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0,
                                            dwContext);
    if (connection == nullptr) return nullptr;
    HINTERNET request = HttpOpenRequestA(connection, "GET", path.c_str(), nullptr, nullptr, nullptr,
                                         dwFlags | (secure ? INTERNET_FLAG_SECURE : 0), dwContext);
    if (request == nullptr) {
        // Saved first, because the clean-up could replace the last error the caller is meant to
        // see.
        const DWORD err = GetLastError();
        InternetCloseHandle(connection);
        SetLastError(err);
        return nullptr;
    }
    // Set before sending, so that closing the request after a failed send removes the connection
    // as well.
    static_cast<Request*>(static_cast<Handle*>(request))->ownsConnection = true;
    if (!HttpSendRequestA(request, lpszHeaders, dwHeadersLength, nullptr, 0)) {
        const DWORD err = GetLastError();
        InternetCloseHandle(request);
        SetLastError(err);
        return nullptr;
    }
    return request;
}
