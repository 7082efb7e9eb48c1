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

}  // namespace

std::string RequestSealTimeStamp(const unsigned char* hash, size_t length, const std::string& url) {
    sm3_context ctx;
    SM3Init(&ctx);
    SM3Update(&ctx, hash, length);
    unsigned char digest[32];
    SM3Final(&ctx, digest);
    std::string digestBase64;
    EncodeBase64Text(digest, sizeof digest, digestBase64);

    CHttpClient client;
    client.Init();
    client.SetTimeout(kTimeStampTimeout, kTimeStampTimeout);
    // "+", "/" and "=" of the Base64 are escaped, or the service reads "+" as a blank.
    const std::string request = url + "?alg=SM2&opt=1&hash=" + FormUrlEncode(digestBase64);
    const char* reply = client.Get(request.c_str());
    KEYCTL_LOG("KeyStore-RequestSealTimeStamp", "url=%s  return=%d", request.c_str(), client.GetLastResult());
    if (client.GetLastResult() != 0 || reply == nullptr) return {};
    cJSON* root = cJSON_Parse(reply);
    std::string tsr;
    if (root != nullptr && cJSON_IsString(cJSON_GetObjectItemCaseSensitive(root, "cert")) &&
        cJSON_IsString(cJSON_GetObjectItemCaseSensitive(root, "time")))
        tsr = StringMember(root, "tsr");
    cJSON_Delete(root);
    if (!tsr.empty() && !StampsDigest(tsr, digestBase64)) {
        KEYCTL_LOG("KeyStore-RequestSealTimeStamp", "the token does not stamp hash=%s", digestBase64.c_str());
        tsr.clear();
    }
    return tsr;
}

}  // namespace keyctl
