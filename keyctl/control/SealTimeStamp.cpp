#include "SealTimeStamp.h"

#include <cjson/cJSON.h>

#include <vector>

#include "Base64Text.h"
#include "FileLogger.h"
#include "TimeStampInterface.h"
#include "keyctl/SM3.h"
#include "tokenapi/keyaccess/HttpClient.h"

namespace keyctl {

namespace {

std::string StringMember(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : std::string();
}

// A token is taken only when it is one (RFC 3161) and stamps the digest that was asked for: the
// service's word alone would put a stamp over other data into the signature.
bool StampsDigest(const std::string& tsr, const std::string& digestBase64) {
    std::vector<unsigned char> token = DecodeBase64Bytes(tsr);
    if (token.empty() || parseTimeStamp(token.data(), static_cast<int>(token.size())) != TSI_OK) return false;
    char imprint[128] = {};
    return getTimeStampData(imprint, sizeof imprint, "hash") == TSI_OK && digestBase64 == imprint;
}

// The digest's request and its parsed reply; null when no JSON came.
cJSON* AskService(const unsigned char* data, size_t length, const std::string& url, std::string& digestBase64) {
    sm3_context ctx;
    SM3Init(&ctx);
    SM3Update(&ctx, data, length);
    unsigned char digest[32];
    SM3Final(&ctx, digest);
    EncodeBase64Text(digest, sizeof digest, digestBase64);

    CHttpClient client;
    client.Init();
    client.SetTimeout(kTimeStampTimeout, kTimeStampTimeout);
    // "+", "/" and "=" of the Base64 are escaped, or the service reads "+" as a blank.
    const std::string request = url + "?alg=SM2&opt=1&hash=" + FormUrlEncode(digestBase64);
    const char* reply = client.Get(request.c_str());
    KEYCTL_LOG("KeyStore-RequestSealTimeStamp", "url=%s  return=%d", request.c_str(), client.GetLastResult());
    if (client.GetLastResult() != 0 || reply == nullptr) return nullptr;
    return cJSON_Parse(reply);
}

bool TokenStamps(const std::string& tsr, const std::string& digestBase64) {
    if (StampsDigest(tsr, digestBase64)) return true;
    KEYCTL_LOG("KeyStore-RequestSealTimeStamp", "the token does not stamp hash=%s", digestBase64.c_str());
    return false;
}

}  // namespace

std::string RequestSealTimeStamp(const unsigned char* hash, size_t length, const std::string& url) {
    std::string digestBase64;
    cJSON* root = AskService(hash, length, url, digestBase64);
    std::string tsr;
    if (root != nullptr && cJSON_IsString(cJSON_GetObjectItemCaseSensitive(root, "cert")) &&
        cJSON_IsString(cJSON_GetObjectItemCaseSensitive(root, "time")))
        tsr = StringMember(root, "tsr");
    cJSON_Delete(root);
    if (!tsr.empty() && !TokenStamps(tsr, digestBase64)) tsr.clear();
    return tsr;
}

bool RequestTimeStampReply(const unsigned char* data, size_t length, const std::string& url, TimeStampReply& reply) {
    reply = TimeStampReply();
    std::string digestBase64;
    cJSON* root = AskService(data, length, url, digestBase64);
    // cJSON_GetObjectItem matches names without regard to case.
    const cJSON* tsr = cJSON_GetObjectItem(root, "tsr");
    const cJSON* cert = cJSON_GetObjectItem(root, "cert");
    const cJSON* time = cJSON_GetObjectItem(root, "time");
    const bool complete = cJSON_IsString(tsr) && cJSON_IsString(cert) && cJSON_IsString(time) &&
                          tsr->valuestring != nullptr && cert->valuestring != nullptr && time->valuestring != nullptr;
    if (complete) reply = TimeStampReply{tsr->valuestring, cert->valuestring, time->valuestring};
    cJSON_Delete(root);
    if (!complete || !TokenStamps(reply.tsr, digestBase64)) {
        reply = TimeStampReply();
        return false;
    }
    return true;
}

}  // namespace keyctl
