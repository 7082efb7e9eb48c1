// Small synchronous HTTP client over libcurl's easy interface: a POST of a text body and a GET of
// a URL, each returning the whole response body as text. Callers build bodies and parse replies.
// https peers are verified against the system's CA bundle and the user's "ROOT" store.
// Only http and https URLs are fetched, also where a server redirects; a response larger than
// VORT_HTTP_MAX_RESPONSE bytes (default 16 MiB) ends the transfer with CURLE_FILESIZE_EXCEEDED
// and an empty response text.
#pragma once

#include <string>

typedef void CURL;

class CHttpClient {
public:
    CHttpClient();
    ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // Makes the easy handle and sets the default time-outs; true in every case.
    bool Init();
    void SetTimeout(long postTimeout, long getTimeout);

    // The response text; valid until the next request on this client or its destruction. The
    // transfer's outcome is GetLastResult() (0 on success).
    const char* Post(const char* url, const char* body);
    const char* Get(const char* url);

    // libcurl's result of the last request, or of the global initialisation when it failed.
    int GetLastResult() const { return m_nLastResult; }
    // The HTTP status code of the last request's reply; 0 when no reply came.
    long GetLastStatus() const { return m_lLastStatus; }

private:
    static size_t WriteCallback(char* data, size_t size, size_t count, void* client);
    void Perform();

    std::string m_strResponse;
    CURL* m_pCurl = nullptr;
    int m_nLastResult = 0;
    long m_lLastStatus = 0;
    long m_lPostTimeout = 0;
    long m_lGetTimeout = 0;
    size_t m_nMaxResponse = 16u << 20;
    bool m_bTooLarge = false;
};

// Letters, digits and "-", "_", ".", "~" stay; a blank becomes "+"; every other byte "%XX".
std::string FormUrlEncode(const std::string& text);
// "+" becomes a blank, "%" and two hex digits that byte; every other character is copied, and so
// is a "%" without two hex digits after it.
std::string FormUrlDecode(const std::string& text);
