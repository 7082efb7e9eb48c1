#include "tokenapi/keyaccess/HttpClient.h"

#include "tokenapi/keyaccess/KeyAccessBuild.h"

#include <curl/curl.h>

#include "vort/crypt/TrustedRoots.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <strings.h>

namespace {

#if VORT_KEYACCESS_BUILD_MAINCLIENT
// The main client waits at most 10 seconds for its log-on gateway either way.
constexpr long kDefaultPostTimeout = 10;
#else
constexpr long kDefaultPostTimeout = 60;
#endif
constexpr long kDefaultGetTimeout = 10;

// Every request sets its own URL; this only gives a fresh handle a well-formed one.
constexpr const char* kDefaultUrl = "https://www.example.com/";

// The largest response kept: VORT_HTTP_MAX_RESPONSE (bytes), else 16 MiB.
constexpr size_t kDefaultMaxResponse = 16u << 20;

size_t MaxResponseSetting() {
    const char* v = std::getenv("VORT_HTTP_MAX_RESPONSE");
    if (v == nullptr || *v == 0) return kDefaultMaxResponse;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    return (end != nullptr && *end == 0 && n > 0) ? static_cast<size_t>(n) : kDefaultMaxResponse;
}

// The options every request sets: the peer is checked against the system's CA bundle and the
// user's "ROOT" store, only http and https are spoken (also where a server redirects), the
// response is collected by the client up to its limit.
void SetCommonOptions(CURL* curl, CHttpClient* client, curl_write_callback write, size_t limit, const char* url) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (url != nullptr && strncasecmp(url, "https:", 6) == 0) {
        std::string pem = vort::crypt::TrustedCaPem();
        curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, client);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
}

// libcurl's global state is set up once per process and lives until the process ends, so one
// client going away never pulls it from under another.
CURLcode GlobalInit() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_ALL); });
    return result;
}

}  // namespace

CHttpClient::CHttpClient() = default;

CHttpClient::~CHttpClient() {
    if (m_pCurl != nullptr)
        curl_easy_cleanup(m_pCurl);
}

bool CHttpClient::Init() {
    if (m_pCurl != nullptr) {
        curl_easy_cleanup(m_pCurl);
        m_pCurl = nullptr;
    }
    CURLcode rc = GlobalInit();
    if (rc != CURLE_OK) {
        std::fprintf(stderr, "curl_global_init failed: %d \n", static_cast<int>(rc));
        m_nLastResult = rc;
    } else {
        m_pCurl = curl_easy_init();
        if (m_pCurl != nullptr)
            curl_easy_setopt(m_pCurl, CURLOPT_URL, kDefaultUrl);
        else
            m_nLastResult = CURLE_FAILED_INIT;
    }
    SetTimeout(kDefaultPostTimeout, kDefaultGetTimeout);
    m_nMaxResponse = MaxResponseSetting();
    return true;
}

void CHttpClient::SetTimeout(long postTimeout, long getTimeout) {
    m_lPostTimeout = postTimeout;
    m_lGetTimeout = getTimeout;
}

size_t CHttpClient::WriteCallback(char* data, size_t size, size_t count, void* client) {
    size_t n = size * count;
    auto* self = static_cast<CHttpClient*>(client);
    if (n > self->m_nMaxResponse - std::min(self->m_nMaxResponse, self->m_strResponse.size())) {
        self->m_bTooLarge = true;
        return 0;  // libcurl ends the transfer
    }
    try {
        self->m_strResponse.append(data, n);
    } catch (const std::bad_alloc&) {
        return 0;  // out of memory: libcurl ends the transfer with a write error
    }
    return n;
}

const char* CHttpClient::Post(const char* url, const char* body) {
    m_strResponse.clear();
    if (m_pCurl == nullptr) {
        // No handle (global initialisation failed): the last result already says why.
        if (m_nLastResult == CURLE_OK)
            m_nLastResult = CURLE_FAILED_INIT;
        return m_strResponse.c_str();
    }
    if (body == nullptr)
        body = "";
    curl_easy_reset(m_pCurl);
    curl_easy_setopt(m_pCurl, CURLOPT_URL, url);
    curl_easy_setopt(m_pCurl, CURLOPT_POST, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(m_pCurl, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::char_traits<char>::length(body)));
    curl_easy_setopt(m_pCurl, CURLOPT_TIMEOUT, m_lPostTimeout);
    SetCommonOptions(m_pCurl, this, &CHttpClient::WriteCallback, m_nMaxResponse, url);
    Perform();
    // The body belongs to the caller; a later Get must not find a pointer to it in the handle.
    curl_easy_setopt(m_pCurl, CURLOPT_POSTFIELDS, nullptr);
    return m_strResponse.c_str();
}

void CHttpClient::Perform() {
    m_bTooLarge = false;
    m_lLastStatus = 0;
    m_nLastResult = curl_easy_perform(m_pCurl);
    curl_easy_getinfo(m_pCurl, CURLINFO_RESPONSE_CODE, &m_lLastStatus);
    if (m_bTooLarge || m_nLastResult == CURLE_FILESIZE_EXCEEDED) {
        // One clear outcome for a reply over the limit, announced or not; nothing of it is kept.
        m_nLastResult = CURLE_FILESIZE_EXCEEDED;
        std::fprintf(stderr, "HTTP response larger than %zu bytes refused\n", m_nMaxResponse);
        m_strResponse.clear();
        m_strResponse.shrink_to_fit();
    }
}

const char* CHttpClient::Get(const char* url) {
    m_strResponse.clear();
    if (m_pCurl == nullptr) {
        if (m_nLastResult == CURLE_OK)
            m_nLastResult = CURLE_FAILED_INIT;
        return m_strResponse.c_str();
    }
    curl_easy_setopt(m_pCurl, CURLOPT_URL, url);
    curl_easy_setopt(m_pCurl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_TIMEOUT, m_lGetTimeout);
    SetCommonOptions(m_pCurl, this, &CHttpClient::WriteCallback, m_nMaxResponse, url);
    Perform();
    return m_strResponse.c_str();
}

std::string FormUrlEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

namespace {
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

std::string FormUrlDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}
