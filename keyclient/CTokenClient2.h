// The log-on gateway's JSON-RPC client: each call POSTs one request text to the gateway URL
// through the main client's HTTP client and reads the member "result" of a positive reply.
// Request texts are built as JSON documents, so a quote or a backslash in a value stays inside
// its value; values that need no escaping (Base64, hexadecimal) arrive byte for byte as given.
// Every request but the application list's ends with ";", as the gateway expects.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class CHttpClient;

class CTokenClient2 {
public:
    CTokenClient2();
    virtual ~CTokenClient2();
    CTokenClient2(const CTokenClient2&) = delete;
    CTokenClient2& operator=(const CTokenClient2&) = delete;

    void SetUrl(const std::string& url);
    // The longest random taken (0: the default).
    static constexpr size_t kDefaultRandomLimit = 256;
    void SetRandomLimit(size_t limit);
    // The gateway's random text, or empty: also when it is no plain challenge (PlainChallenge),
    // since the log-on signs it.
    std::string GetRand();
    // Printable ASCII without blanks or line breaks, 1 to limit characters.
    static bool PlainChallenge(const std::string& random, size_t limit);
    // The log-on token for the certificate's signature of the random, or empty (without a
    // request when an argument is empty).
    std::string CertLogin(const std::string& cert, const std::string& rand, const std::string& sig);
    // 1 refreshed (logged out), 0 not; an empty token gives 0 without a request to UpdateToken.
    int UpdateToken(const std::string& token);
    int Logout(const std::string& token);
    // The application list's result text from the URL given, or empty.
    std::string ListApps(const std::string& url, const std::string& request);

    // The request texts.
    static std::string GetRandRequest();
    static std::string CertLoginRequest(const std::string& rand, const std::string& cert, const std::string& sig);
    static std::string UpdateTokenRequest(const std::string& token);
    static std::string LogoutRequest(const std::string& token);
    static std::string ListAppsRequest(const std::string& token);

    // The last reply, and whether it ended with a positive result.
    const std::string& reply() const { return m_strReply; }
    int success() const { return m_nSuccess; }

private:
    // POSTs the request; false when the transport failed. The reply is kept in m_strReply.
    bool Post(const std::string& url, const std::string& request);
    // The parsed reply when it is positive ("{"result":" and not "{"result":null,"), else null.
    struct Reply;
    std::unique_ptr<Reply> Positive() const;

    std::string m_strReply;
    std::string m_strUrl;
    std::string m_strRandom;
    std::string m_strToken;
    int m_nSuccess = 0;
    size_t m_nRandomLimit = kDefaultRandomLimit;
    std::unique_ptr<CHttpClient> m_pHttp;
};
