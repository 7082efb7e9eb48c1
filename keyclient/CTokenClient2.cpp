// The gateway's client. Requests are printed by cJSON without formatting, which gives exactly the
// gateway's texts ({"method":"app_getrand","params":[],"id":0}) and escapes only what JSON must
// ('"', '\' and control characters), so Base64 values go over the wire unchanged.
#include "keyclient/CTokenClient2.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <utility>
#include <vector>

#include "tokenapi/keyaccess/HttpClient.h"

namespace {

constexpr char kResultPrefix[] = "{\"result\":";        // ten characters
constexpr char kNullResultPrefix[] = "{\"result\":null,";  // fifteen characters

struct JsonFree {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonFree>;

// {"method":<method>,"params":[<one object of the members given>],"id":0}, or "params":[] when
// there are no members; with the trailing ";" when asked.
std::string Request(const char* method, const std::vector<std::pair<const char*, const std::string*>>& members,
                    bool semicolon) {
    JsonPtr root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "method", method);
    cJSON* params = cJSON_AddArrayToObject(root.get(), "params");
    if (!members.empty()) {
        cJSON* object = cJSON_CreateObject();
        for (const auto& [name, value] : members) cJSON_AddStringToObject(object, name, value->c_str());
        cJSON_AddItemToArray(params, object);
    }
    cJSON_AddNumberToObject(root.get(), "id", 0);
    char* printed = cJSON_PrintUnformatted(root.get());
    std::string text = printed != nullptr ? printed : "";
    cJSON_free(printed);
    if (semicolon) text += ";";
    return text;
}

}  // namespace

struct CTokenClient2::Reply {
    JsonPtr root;
    const cJSON* result() const { return cJSON_GetObjectItemCaseSensitive(root.get(), "result"); }
};

CTokenClient2::CTokenClient2() : m_pHttp(std::make_unique<CHttpClient>()) { m_pHttp->Init(); }

CTokenClient2::~CTokenClient2() = default;

void CTokenClient2::SetUrl(const std::string& url) { m_strUrl = url; }

void CTokenClient2::SetRandomLimit(size_t limit) { m_nRandomLimit = limit > 0 ? limit : kDefaultRandomLimit; }

std::string CTokenClient2::GetRandRequest() { return Request("app_getrand", {}, true); }

std::string CTokenClient2::CertLoginRequest(const std::string& rand, const std::string& cert, const std::string& sig) {
    return Request("app_certlogin", {{"rand", &rand}, {"cert", &cert}, {"sig", &sig}}, true);
}

std::string CTokenClient2::UpdateTokenRequest(const std::string& token) {
    return Request("app_updatetoken", {{"token", &token}}, true);
}

std::string CTokenClient2::LogoutRequest(const std::string& token) {
    return Request("app_logout", {{"token", &token}}, true);
}

std::string CTokenClient2::ListAppsRequest(const std::string& token) {
    return Request("app_listapps", {{"token", &token}}, false);
}

bool CTokenClient2::Post(const std::string& url, const std::string& request) {
    const char* answer = m_pHttp->Post(url.c_str(), request.c_str());
    m_strReply = answer != nullptr ? answer : "";
    m_nSuccess = 0;
    return m_pHttp->GetLastResult() == 0;
}

std::unique_ptr<CTokenClient2::Reply> CTokenClient2::Positive() const {
    // Anything else (an error page, a null result) is not parsed at all.
    if (m_strReply.compare(0, std::strlen(kResultPrefix), kResultPrefix) != 0 ||
        m_strReply.compare(0, std::strlen(kNullResultPrefix), kNullResultPrefix) == 0)
        return nullptr;
    JsonPtr root(cJSON_ParseWithLength(m_strReply.data(), m_strReply.size()));
    if (!root) return nullptr;
    auto reply = std::make_unique<Reply>();
    reply->root = std::move(root);
    return reply;
}

namespace {

// Whether the reply's result string (the first string after the prefix) holds an escaped NUL,
// where the parsed text would end early and hide the rest of what the gateway sent.
bool ResultHoldsNul(const std::string& reply) {
    size_t i = reply.find('"', std::strlen(kResultPrefix));
    if (i == std::string::npos) return false;
    for (++i; i < reply.size() && reply[i] != '"'; ++i) {
        if (reply[i] != '\\' || i + 1 >= reply.size()) continue;
        if (reply[i + 1] == 'u' && reply.compare(i + 2, 4, "0000") == 0) return true;
        i += reply[i + 1] == 'u' ? 5 : 1;
    }
    return false;
}

}  // namespace

bool CTokenClient2::PlainChallenge(const std::string& random, size_t limit) {
    if (random.empty() || random.size() > limit) return false;
    for (char c : random)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

std::string CTokenClient2::GetRand() {
    m_strRandom.clear();
    if (!Post(m_strUrl, GetRandRequest())) return m_strRandom;
    if (auto reply = Positive()) {
        const cJSON* result = reply->result();
        // The random is signed with the user's key: only a plain challenge is taken, never a
        // text that could read as a document.
        if (cJSON_IsString(result) && result->valuestring != nullptr &&
            PlainChallenge(result->valuestring, m_nRandomLimit) && !ResultHoldsNul(m_strReply)) {
            m_strRandom = result->valuestring;
            m_nSuccess = 1;
        }
    }
    return m_strRandom;
}

std::string CTokenClient2::CertLogin(const std::string& cert, const std::string& rand, const std::string& sig) {
    m_strToken.clear();
    if (cert.empty() || rand.empty() || sig.empty()) return m_strToken;
    Post(m_strUrl, CertLoginRequest(rand, cert, sig));
    if (auto reply = Positive()) {
        const cJSON* result = reply->result();
        const cJSON* first = cJSON_IsArray(result) ? cJSON_GetArrayItem(result, 0) : nullptr;
        if (cJSON_IsString(first) && first->valuestring != nullptr) {
            m_strToken = first->valuestring;
            m_nSuccess = 1;
        }
    }
    return m_strToken;
}

namespace {

// A result that is the number 0.
bool IsZero(const cJSON* result) { return cJSON_IsNumber(result) && result->valueint == 0; }

}  // namespace

int CTokenClient2::UpdateToken(const std::string& token) {
    if (token.empty()) return 0;
    Post(m_strUrl, UpdateTokenRequest(token));
    auto reply = Positive();
    if (reply && IsZero(reply->result())) m_nSuccess = 1;
    return m_nSuccess;
}

int CTokenClient2::Logout(const std::string& token) {
    Post(m_strUrl, LogoutRequest(token));
    auto reply = Positive();
    if (reply && IsZero(reply->result())) m_nSuccess = 1;
    return m_nSuccess;
}

std::string CTokenClient2::ListApps(const std::string& url, const std::string& request) {
    if (!Post(url, request)) return std::string();
    if (auto reply = Positive()) {
        const cJSON* result = reply->result();
        if (cJSON_IsString(result) && result->valuestring != nullptr) {
            m_nSuccess = 1;
            return result->valuestring;
        }
    }
    return std::string();
}
