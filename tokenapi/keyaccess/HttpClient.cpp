#include "tokenapi/keyaccess/HttpClient.h"

#include "tokenapi/keyaccess/KeyAccessBuild.h"

#include <curl/curl.h>

#include <cstdio>
#include <mutex>
#include <new>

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
    return true;
}

void CHttpClient::SetTimeout(long postTimeout, long getTimeout) {
    m_lPostTimeout = postTimeout;
    m_lGetTimeout = getTimeout;
}

size_t CHttpClient::WriteCallback(char* data, size_t size, size_t count, void* client) {
    size_t n = size * count;
    try {
        static_cast<CHttpClient*>(client)->m_strResponse.append(data, n);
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
    // The server's certificate and name are always checked.
    curl_easy_setopt(m_pCurl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_pCurl, CURLOPT_WRITEFUNCTION, &CHttpClient::WriteCallback);
    m_nLastResult = curl_easy_perform(m_pCurl);
    // The body belongs to the caller; a later Get must not find a pointer to it in the handle.
    curl_easy_setopt(m_pCurl, CURLOPT_POSTFIELDS, nullptr);
    return m_strResponse.c_str();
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
    curl_easy_setopt(m_pCurl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_pCurl, CURLOPT_WRITEFUNCTION, &CHttpClient::WriteCallback);
    m_nLastResult = curl_easy_perform(m_pCurl);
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
