// The seal reads of a seal array. The outside library's export is read only as far as the buffer
// it was given (a text that fills it has no terminator), and the seal server is reached through
// the key-access HTTP client, which sets up libcurl's global state once for the process.
#include "SealSources.h"

#include <windows.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "Base64Text.h"
#include "FileLogger.h"
#include "sealcodec/C_QOR_Seal.h"
#include "sealhelper1.h"
#include "tokenapi/keyaccess/GM_KeyApi.h"
#include "tokenapi/keyaccess/HttpClient.h"

namespace keyctl {

namespace {

// The seal server's time-outs for the POST and the GET, in seconds.
constexpr long kSealServerTimeout = 1000;

std::string Base64Of(const buffer_struct& b) {
    std::string text;
    if (b.data != nullptr && b.len > 0) EncodeBase64Text(b.data, b.len, text);
    return text;
}

// The seal's DER and picture once the codec holds a decoded seal.
void TakeSeal(C_QOR_Seal& seal, std::string& entity, std::string& picture) {
    long length = 0;
    unsigned char* der = seal.Ses_GetEncode(&length);
    // Both outputs are overwritten in any case, so a codec without DER or without a record leaves
    // empty texts and not those of an earlier seal.
    entity.clear();
    if (der != nullptr && length > 0) EncodeBase64Text(der, length, entity);
    _tagSES_SEAL* record = seal.Ses_GetSealStruct();
    picture = record != nullptr ? Base64Of(record->sealInfo.picture.data) : std::string();
}

// On failure entity and picture are left untouched, which lets DecodeSealText go on to the raw
// bytes with the same outputs.
bool DecodeBase64Seal(const std::string& text, std::string& entity, std::string& picture) {
    if (text.empty()) return false;
    C_QOR_Seal seal;
    // Ses_SetEncodeBase64 is given no length, so the text goes into a writable copy that ends in a
    // zero byte.
    std::vector<unsigned char> z(text.begin(), text.end());
    z.push_back(0);
    seal.Ses_SetEncodeBase64(z.data());
    if (seal.Ses_Decode() != 0) return false;
    TakeSeal(seal, entity, picture);
    return true;
}

// Looks only at the first four characters: rfind from position 0 can match nowhere but at the
// start, so a long picture text is not searched through.
bool IsBarePicture(const std::string& text) { return text.rfind("R0lG", 0) == 0 || text.rfind("iVBO", 0) == 0; }

std::string StringMember(const cJSON* object, const char* name) {
    const char* s = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(object, name));
    return s != nullptr ? s : "";
}

}  // namespace

// Tries the Base64 text first and the raw bytes second, each with a codec object of its own, so
// nothing of the failed attempt carries over.
bool DecodeSealText(const std::string& text, const std::vector<unsigned char>& raw, std::string& entity,
                    std::string& picture) {
    if (DecodeBase64Seal(text, entity, picture)) return true;
    if (raw.empty()) return false;
    C_QOR_Seal seal;
    std::vector<unsigned char> der(raw);
    seal.Ses_SetEncode(der.data(), static_cast<long>(der.size()));
    if (seal.Ses_Decode() != 0) return false;
    TakeSeal(seal, entity, picture);
    return true;
}

// ---- outside seal library -----------------------------------------------------------------------

int SealXS::Read(const std::string& cspName) {
    names.clear();
    exported.clear();
    keyUnit.clear();
    count = TSealInfo_InitKeyInSeal(cspName.c_str());
    KEYCTL_LOG("SealXS-initSeal", "sealcount=%d", count);
    std::vector<char> buffer(kSealExportBuffer);
    for (int i = 0; i < count; ++i) {
        const char* name = TSealInfo_GetSealName(i);
        names.emplace_back(name != nullptr ? name : "");
        // One buffer serves all the seals, and the text is taken up to the first zero byte.
        // Without this clearing, a short export could run on into the remains of a longer one
        // before it.
        std::fill(buffer.begin(), buffer.end(), 0);
        char* out = buffer.data();
        // The library receives out and length by address and may change them, so both are set anew
        // for each seal.
        int length = static_cast<int>(buffer.size());
        std::string text;
        // A nonzero return is success here, the reverse of the key driver calls below. After a
        // failure text stays empty and is still pushed, so exported keeps step with names.
        if (TSealInfo_ExportSealByIndex(i, &out, &length) != 0)
            text.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
        exported.push_back(text);
        KEYCTL_LOG("SealXS-initSeal", "sealIndex=%d sealname=%s sealpic=%s", i, names.back().c_str(), text.c_str());
    }
    const char* unit = TSealInfo_GetKeyUnit();
    keyUnit = unit != nullptr ? unit : "";
    return count;
}

// ---- seal files on an SM2 key -------------------------------------------------------------------

SM2Seal::SM2Seal() = default;
// Defined here because the header only forward-declares GM_KeyApi, and unique_ptr needs the
// complete type to delete it.
SM2Seal::~SM2Seal() = default;

// Logs in to the key and goes through its seal files one by one. Failing to open the key ends the
// read with empty lists, while a single file that cannot be read is skipped and the result is
// still 0.
long SM2Seal::Read(const std::string& cspName, const std::string& certBase64) {
    names.clear();
    pictures.clear();
    entities.clear();
    // Kept in a member and not in a local, because FileCount asks the same logged-in object after
    // the read.
    api = std::make_unique<GM_KeyApi>();
    const char* driver = nullptr;
    // The CSP name is searched for each text in table order, with case, anywhere in the name; the
    // first hit fixes the driver file. Without a hit the read ends before Init.
    for (const auto& d : {std::pair{"ZGHD", "SKF_APP_VORT.dll"}, std::pair{"HaiTai", "SKFAPI20069.DLL"},
                          std::pair{"Longmai", "mtoken_gm3000.DLL"}})
        if (driver == nullptr && cspName.find(d.first) != std::string::npos) driver = d.second;
    if (driver == nullptr) return kSealNoDriverForCsp;
    char systemDir[MAX_PATH] = {};
    GetSystemDirectoryA(systemDir, sizeof systemDir);
    char path[MAX_PATH * 2];
    std::snprintf(path, sizeof path, "%s\\%s", systemDir, driver);
    driverPath = path;
    KEYCTL_LOG("SM2Seal-ReadSeals", "cspName=%s szdllname=%s", cspName.c_str(), path);
    api->m_csLoaddllname = driver;
    long rv = api->Init(path);
    KEYCTL_LOG("SM2Seal-ReadSeals-SKFInit", "return=%d", static_cast<int>(rv));
    if (rv != 0) return rv;
    rv = api->LoginByCert(certBase64.c_str());
    KEYCTL_LOG("SM2Seal-ReadSeals-SKFLogin", "return=%d", static_cast<int>(rv));
    // Init's code goes back to the caller as it is, but every login failure becomes
    // kSealKeyNotOpened and the driver's own code is found only in the log.
    if (rv != 0) {
        KEYCTL_LOG("SM2Seal-ReadSeals-Login", "return=%d", static_cast<int>(rv));
        return kSealKeyNotOpened;
    }

    long length = 0, count = 0;
    std::vector<char> list;
    // The first call, without a buffer, asks for the length and the second fills the list. For a
    // length of 20 the buffer has 21 zeroed bytes. If the second call fails the list is emptied,
    // so no partly written names are used.
    if (api->GetSESCount(nullptr, &length, &count) == 0 && length > 0) {
        list.assign(static_cast<size_t>(length) + 1, 0);
        length = static_cast<long>(list.size());
        if (api->GetSESCount(list.data(), &length, &count) != 0) list.clear();
    }
    const std::string files = list.empty() ? std::string() : std::string(list.data());
    KEYCTL_LOG("SM2Seal-ReadSeals-SKFGetSESCount", "output=%s outputlen=%d lcount=%d", files.c_str(),
               static_cast<int>(length), static_cast<int>(count));

    size_t start = 0;
    // Names are parted by '|'. "a|b||c" gives a, b, an empty name that is skipped, and c. When no
    // bar is left, bar is set to the end of the text, so the last name is still taken and start
    // then lies past the end.
    while (start < files.size()) {
        size_t bar = files.find('|', start);
        if (bar == std::string::npos) bar = files.size();
        const std::string name = files.substr(start, bar - start);
        start = bar + 1;
        if (name.empty() || api->GetSeal(name.c_str()) != 0) continue;
        // GetSeal leaves its result in members of api, and text refers to that member directly, so
        // the lists must take their copies before the next GetSeal.
        const std::string& text = api->m_csSealText;
        if (IsBarePicture(text)) {
            names.push_back(name);
            pictures.push_back(text);
            entities.emplace_back();
            KEYCTL_LOG("SM2Seal-ReadSeals-SKFGetSeal", "sealname=%s sealpic=%s", name.c_str(), text.c_str());
            continue;
        }
        std::string entity, picture;
        // The skip comes before any of the three pushes; skipping between them would shift all
        // later entries of one list against the others.
        if (!DecodeSealText(text, api->m_SealData, entity, picture)) continue;
        entities.push_back(entity);
        names.push_back(name);
        pictures.push_back(picture);
        KEYCTL_LOG("SM2Seal-ReadSeals-SKFGetSeal", "sealname=%s sealpic=%s", name.c_str(), picture.c_str());
    }
    return 0;
}

// Asks the key again and does not count names, so files that Read skipped are included.
long SM2Seal::FileCount() {
    long length = 0, count = 0;
    if (!api || api->GetSESCount(nullptr, &length, &count) != 0) return 0;
    return count;
}

// ---- seal server --------------------------------------------------------------------------------

long SealWeb::Read(const std::string& url, const std::string& certBase64) {
    pictures.clear();
    names.clear();
    // Stays 0 on both failure returns. ReadSeal compares the return value with count to tell a
    // status from a number of seals.
    count = 0;
    std::string request = "{\"method\":\"eseal_getesealbycert\", \"params\":[{\"cert\":\"";
    request += certBase64;
    request += "\"}], \"id\":0}";
    // The JSON carries Base64, whose "+", "/" and "=" would not survive a form body unescaped.
    const std::string body = FormUrlEncode(request);
    CHttpClient client;
    client.Init();
    client.SetTimeout(kSealServerTimeout, kSealServerTimeout);
    const char* reply = client.Post(url.c_str(), body.c_str());
    if (reply == nullptr || *reply == '\0') return kSealServerNoReply;
    cJSON* root = cJSON_Parse(reply);
    if (root == nullptr) return kSealServerNotJson;
    const cJSON* result = cJSON_GetObjectItemCaseSensitive(root, "result");
    // A "result" that is missing or not an array becomes null, over which the loop runs zero
    // times. Such a reply counts as 0 seals and not as a failure.
    const cJSON* items = cJSON_IsArray(result) ? result : nullptr;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, items) {
        const cJSON* eseal = cJSON_GetObjectItemCaseSensitive(item, "eseal");
        const bool hasImage = cJSON_GetObjectItemCaseSensitive(item, "byteimgbuf") != nullptr;
        if (eseal == nullptr && !hasImage) continue;
        std::string picture;
        const std::string sealText = StringMember(item, "eseal");
        // A non-empty "eseal" text takes precedence over "byteimgbuf". If it does not decode, the
        // seal is still counted with an empty picture, and "byteimgbuf" is not tried in its place.
        if (eseal != nullptr && !sealText.empty()) {
            std::string entity;
            if (!DecodeBase64Seal(sealText, entity, picture)) picture.clear();
        } else {
            picture = StringMember(item, "byteimgbuf");
        }
        pictures.push_back(picture);
        names.push_back(FormUrlDecode(StringMember(item, "type")));
        ++count;
    }
    cJSON_Delete(root);
    return count;
}

}  // namespace keyctl
