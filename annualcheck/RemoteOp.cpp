// The remote-operation protocol over the key-access HTTP client and cJSON. cJSON's object lookup
// ignores case and takes the first matching key, as the server's replies are read.
#include "annualcheck/RemoteOp.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "tokenapi/keyaccess/HttpClient.h"

namespace annualcheck {

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The result owns the whole parsed tree, so each reader keeps it in a local while it uses the
// borrowed pointers that cJSON_GetObjectItem and TakeObject hand out. It is null both for an empty
// reply and for text that does not parse, so callers need one test for either case.
Json Parse(const std::string& reply) {
    if (reply.empty()) return Json(nullptr, cJSON_Delete);
    return Json(cJSON_ParseWithLength(reply.data(), reply.size()), cJSON_Delete);
}

// A string member into target; absent or of another type leaves it.
bool TakeText(const cJSON* object, const char* key, std::string& target) {
    const cJSON* item = cJSON_GetObjectItem(object, key);
    // cJSON's type tests answer false for a null item, so a missing key and a value of another
    // type, such as 5 or null, take the same way out before valuestring is read.
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
    target = item->valuestring;
    return true;
}

bool TakeNumber(const cJSON* object, const char* key, long& target) {
    const cJSON* item = cJSON_GetObjectItem(object, key);
    if (!cJSON_IsNumber(item)) return false;
    const double d = item->valuedouble;
    // The range is checked before the cast because converting a double that does not fit is
    // undefined. A number outside 32 bits still counts as found and stores 0: 3000000000 gives 0
    // and true.
    target = d >= -2147483648.0 && d <= 2147483647.0 ? static_cast<long>(d) : 0;
    return true;
}

// The returned object still belongs to the tree that was searched; it must not be deleted or used
// after that tree's Json is gone.
const cJSON* TakeObject(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItem(object, key);
    return cJSON_IsObject(item) ? item : nullptr;
}

// Walks the tree depth first and changes it in place. Array elements have no key of their own and
// are descended into, so a named value inside a list is found too; a matching member is replaced
// whole, even if it is an object.
void MaskKeys(cJSON* node) {
    if (node == nullptr) return;
    for (cJSON* child = node->child; child != nullptr;) {
        // The successor is taken first because replacing a child frees it along with its links.
        cJSON* next = child->next;
        if (child->string != nullptr && (strcasecmp(child->string, "doubleEncryptedPrivateKey") == 0 ||
                                         strcasecmp(child->string, "doubleEncryptedSessionKey") == 0)) {
            cJSON* masked = cJSON_CreateString("***");
            if (masked != nullptr) {
                masked->string = child->string;  // the key stays, only its value goes
                // Ownership of the key text has moved to the new item; without this reset,
                // deleting the old child would free the text that the new one still uses.
                child->string = nullptr;
                cJSON_ReplaceItemViaPointer(node, child, masked);
            }
        } else {
            MaskKeys(child);
        }
        child = next;
    }
}

}  // namespace

std::string ReadServerBase() {
    char value[1024] = {0};
    // The path is relative, so the program folder must already be the current folder. The call
    // cuts the value to fit the buffer and always terminates it.
    GetPrivateProfileStringA("LOGIN", "VORT_REMOTEOP", "", value, sizeof value, "./annualcheck/annualcheck.ini");
    return value;
}

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        // Even a field with an empty value adds its "=", so the body is empty only before the
        // first field: a=1 and an empty b give "a=1&b=". Names go in unencoded and must therefore
        // be plain form names.
        if (!body.empty()) body += '&';
        body += name + "=" + FormUrlEncode(value);
    }
    return body;
}

std::string PostCommand(CHttpClient& http, const std::string& base, const std::string& command, const std::string& body) {
    const std::string url = base + "/vort/" + command;
    std::string reply = http.Post(url.c_str(), body.c_str());
    // The status belongs to the client's latest request, so it is read before the client is used
    // again.
    const long status = http.GetLastStatus();
    if (http.GetLastResult() != 0 || status < 200 || status > 299) reply.clear();
    return reply;
}

std::string ReadStatusReply(const std::string& reply, InspectionData& data) {
    Json json = Parse(reply);
    if (!json) return "";
    // Starting from "0" lets callers tell a JSON reply without a sign code from an unusable reply,
    // which gives an empty text.
    std::string code = "0";
    if (const cJSON* sign = TakeObject(json.get(), "inspectSign")) {
        TakeText(sign, "signId", code);
        TakeText(sign, "signMsg", data.statusText);
    }
    if (const cJSON* msg = TakeObject(json.get(), "Msg")) {
        TakeText(msg, "errorCode", data.errorCode);
        TakeText(msg, "errorMsg", data.errorMsg);
        TakeText(msg, "certSn", data.errorCertSn);
    }
    return code;
}

int ReadApplyReply(const std::string& reply, InspectionData& data) {
    // Cleared before parsing so that a failed reply cannot leave the previous applications behind;
    // the other fields keep their earlier values.
    data.appNames.clear();
    Json json = Parse(reply);
    if (!json) return 0;
    const cJSON* apps = cJSON_GetObjectItem(json.get(), "application");
    if (cJSON_IsArray(apps)) {
        const cJSON* app = nullptr;
        cJSON_ArrayForEach(app, apps) {
            std::string name;
            if (cJSON_IsObject(app) && TakeText(app, "name", name)) data.appNames.push_back(name);
        }
    }
    long price = 0;
    if (TakeNumber(json.get(), "price", price)) data.price = std::to_string(price);
    if (const cJSON* cert = TakeObject(json.get(), "certificate")) {
        const cJSON* list = cJSON_GetObjectItem(cert, "certList");
        if (cJSON_IsArray(list)) {
            const cJSON* item = nullptr;
            // Each entry writes to the same fields, so with several certificates the last one that
            // supplies a value determines it.
            cJSON_ArrayForEach(item, list) {
                if (!cJSON_IsObject(item)) continue;
                TakeText(item, "effectiveDate", data.effectiveDate);
                TakeText(item, "expiryDate", data.expiryDate);
                TakeText(item, "certTheme", data.certTheme);
                data.validity = data.effectiveDate + "至" + data.expiryDate;
            }
        }
    }
    if (const cJSON* customer = TakeObject(json.get(), "customer")) {
        TakeText(customer, "agentName", data.agentName);
        TakeText(customer, "corpName", data.corpName);
        TakeText(customer, "corpAddr", data.corpAddr);
    }
    return data.appNames.empty() ? 0 : 1;
}

std::string ReadSerialReply(const std::string& reply) {
    Json json = Parse(reply);
    if (!json) return "";
    const cJSON* sign = TakeObject(json.get(), "inspectSign");
    std::string id, msg;
    // signId is read only to prove that it is there as a string; its value is dropped.
    if (sign == nullptr || !TakeText(sign, "signMsg", msg) || !TakeText(sign, "signId", id)) return "";
    return msg;
}

int ReadVersionReply(const std::string& reply, VersionInfo& out) {
    if (reply.empty() || reply == "null") return 0;
    Json json = Parse(reply);
    if (!json) return 0;
    std::string version;
    if (!TakeText(json.get(), "clientver", version)) return 0;
    // atoi stops at the first character that is not a digit, so "12.3" counts as 12 and a text
    // without leading digits as 0.
    out.clientVersion = std::atoi(version.c_str());
    TakeText(json.get(), "upgradeinfo", out.upgradeInfo);
    // The address becomes the upgrade page's link: anything but a web address (javascript:, file:,
    // data:) would run or open inside the tool's own page.
    if (!TakeText(json.get(), "url", out.url)) return 0;
    if (WebAddress(out.url)) return 1;
    // The refused address is wiped so that no caller can pick it up, though the version and
    // upgrade text already stored remain.
    out.url.clear();
    return 0;
}

bool WebAddress(const std::string& address) {
    size_t rest = 0;
    if (strncasecmp(address.c_str(), "http://", 7) == 0) rest = 7;
    else if (strncasecmp(address.c_str(), "https://", 8) == 0) rest = 8;
    else return false;
    if (address.size() == rest || address[rest] == '/') return false;
    for (char c : address)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    return true;
}

int ReadDownloadReply(const std::string& reply, DownloadApply& out, InspectionData& data) {
    Json json = Parse(reply);
    if (!json) return 0;
    // Stored before looking for downloadApply, so the server's message is available even when the
    // result is 0.
    if (const cJSON* sign = TakeObject(json.get(), "inspectSign")) TakeText(sign, "signMsg", data.statusText);
    const cJSON* d = TakeObject(json.get(), "downloadApply");
    if (d == nullptr) return 0;
    TakeText(d, "applyTime", out.applyTime);
    TakeNumber(d, "applyID", out.applyID);
    TakeText(d, "certSN", out.certSN);
    TakeText(d, "certificateSN", out.certificateSN);
    TakeText(d, "containerNum", out.containerNum);
    TakeText(d, "cspName", out.cspName);
    // This name and the next are the ones MaskKeys matches; renaming either means changing both
    // places.
    TakeText(d, "doubleEncryptedSessionKey", out.doubleEncryptedSessionKey);
    TakeText(d, "doubleEncryptedPrivateKey", out.doubleEncryptedPrivateKey);
    TakeText(d, "doubleOldSN", out.doubleOldSN);
    TakeText(d, "doubleP10Str", out.doubleP10Str);
    TakeText(d, "doubleSN", out.doubleSN);
    TakeText(d, "encryptCertificate", out.encryptCertificate);
    TakeText(d, "signCertificate", out.signCertificate);
    TakeText(d, "genKeyPlace", out.genKeyPlace);
    TakeNumber(d, "isInstallComplete", out.isInstallComplete);
    TakeNumber(d, "isSuccess", out.isSuccess);
    TakeNumber(d, "keyLength", out.keyLength);
    TakeNumber(d, "keySpec", out.keySpec);
    TakeText(d, "p10Str", out.p10Str);
    TakeText(d, "processEndTime", out.processEndTime);
    TakeNumber(d, "processState", out.processState);
    TakeText(d, "projectSN", out.projectSN);
    TakeText(d, "requireKeyType", out.requireKeyType);
    TakeText(d, "sessionKeyType", out.sessionKeyType);
    return 1;
}

std::string MaskedForLog(const std::string& reply) {
    Json json = Parse(reply);
    if (!json) {
        // Not JSON: nothing of it can be told apart, so none of it is logged when it names a key.
        std::string lower = reply;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower.find("doubleencrypted") != std::string::npos ? "***" : reply;
    }
    MaskKeys(json.get());
    char* text = cJSON_PrintUnformatted(json.get());
    std::string out = text != nullptr ? text : "";
    // The printed text comes from cJSON's allocator and must go back through its own free
    // function, which accepts null.
    cJSON_free(text);
    return out;
}

int CodeNumber(const std::string& code) {
    size_t i = 0;
    bool negative = false;
    if (i < code.size() && (code[i] == '-' || code[i] == '+')) negative = code[i++] == '-';
    long value = 0;
    bool any = false;
    for (; i < code.size() && code[i] >= '0' && code[i] <= '9'; ++i) {
        any = true;
        // Once nine significant digits are held, further ones are read but ignored, so the value
        // stays at or below 999999999 and fits an int: "12345678901" gives 123456789.
        if (value < 100000000) value = value * 10 + (code[i] - '0');
    }
    if (!any) return 0;
    return static_cast<int>(negative ? -value : value);
}

}  // namespace annualcheck
