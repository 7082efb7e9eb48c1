// Seals and the manager record on the key. Seals live in four places, chosen by the key family
// and the settings: one SKF file per seal in the open application of an SM2 key, the outside seal
// library sealhelper1 for RSA keys, the seal server's records (SM2 keys whose "Url.ini" line says
// "|Internet"), and one data object "LABEL_SESEAL_INFO" on a PKCS#11 token. The manager record is
// a second data object of the token, "LABEL_MANAGER_INFO": Base64 of a 132-byte record (a 32-bit
// little-endian type, then the name in 128 zero-padded bytes).
//
// Seal files are made with read and write rights 0xFF: that is the keys' file format, which other
// programs read and write as well.
#include "tokenapi/CUSBKeyInterface.h"

#include "tokenapi/P11Call.h"

#include "tokenapi/keyaccess/Base64.h"
#include "tokenapi/keyaccess/DebugLog.h"
#include "tokenapi/keyaccess/GM_KeyApi.h"
#include "tokenapi/keyaccess/HttpClient.h"

#include "sealcodec/C_QOR_Seal.h"
#include "sealhelper1.h"

#include "vort/MachineRoot.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#define TLOG(tag, ...) CKeyDebugLog::WriteLog1(tag, __LINE__, __VA_ARGS__)

namespace {

constexpr const char* kSealLabel = "LABEL_SESEAL_INFO";
constexpr const char* kManagerLabel = "LABEL_MANAGER_INFO";
constexpr const char* kInternet = "|Internet";
constexpr const char* kSealSourceInternet = "Internet";
// The outside seal library's CSP of the authority's RSA keys.
constexpr const char* kSealLibraryCsp = "ZGHD Cryptographic Service Provider v1.0 For VORT";
constexpr CK_ULONG kSealObjectArea = 40960;
constexpr CK_ULONG kManagerValueArea = 4096;
constexpr size_t kManagerRecordLen = 132;
constexpr size_t kManagerNameLen = 128;
constexpr int kLibraryExportArea = 20480;
constexpr size_t kMaxPictureText = 409600;
constexpr long kSealServerTimeout = 60;
constexpr size_t kUrlLineArea = 512;  // at most 511 characters
// What the library's readers give when the key holds no such seal file or object.
constexpr int32_t kNotFound = USBKEY_GENERAL_FAILURE;

bool Empty(const char* text) { return text == nullptr || *text == '\0'; }

// Base64 text as the callers hand it: the alphabet, "=" only at the end, line breaks anywhere.
bool IsBase64Text(const char* text) {
    if (Empty(text)) return false;
    size_t symbols = 0;
    bool padding = false;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (c == '\r' || c == '\n') continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                              c == '/';
        if (!alphabet || padding) return false;
        ++symbols;
    }
    return symbols >= 2;
}

// The first line of "Url.ini" in the system directory (at most 511 characters, without its line
// end); empty when the file is missing or empty.
std::string UrlIniLine() {
    char dir[MAX_PATH] = {};
    GetSystemDirectoryA(dir, sizeof dir);
    char path[MAX_PATH + 16];
    snprintf(path, sizeof path, "%s\\%s", dir, "Url.ini");
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(vort::MapPath(path).c_str(), "rb"), fclose);
    if (!file) return "";
    char line[kUrlLineArea] = {};
    if (fgets(line, sizeof line, file.get()) == nullptr) return "";
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    return line;
}

// A text member of a JSON object; empty when it is missing or not a text.
std::string JsonText(const cJSON* item, const char* name) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(item, name);
    return cJSON_IsString(v) && v->valuestring != nullptr ? v->valuestring : "";
}

// Copies a names text out as the SKF wrapper does: with a names pointer, *plLen is the room.
int32_t GiveNames(const std::string& text, int32_t count, char* pszNames, int32_t* plLen, int32_t* plCount) {
    if (pszNames != nullptr) {
        if (*plLen < 0 || static_cast<size_t>(*plLen) < text.size() + 1) {
            *plLen = static_cast<int32_t>(text.size());
            return static_cast<int32_t>(SAR_BUFFER_TOO_SMALL);
        }
        memcpy(pszNames, text.c_str(), text.size() + 1);
    }
    *plLen = static_cast<int32_t>(text.size());
    *plCount = count;
    return 0;
}

// A token data object of the label: the search is ended before the caller does anything with the
// object. The answer is the first failing call's, else CKR_OK; *found is 0 when none was found.
CK_RV FindDataObject(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session, const char* label,
                     CK_OBJECT_HANDLE* found) {
    *found = 0;
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_LABEL, const_cast<char*>(label), strlen(label)}};
    CK_RV rv = P11_ON(list, C_FindObjectsInit, session, t, static_cast<CK_ULONG>(3));
    if (rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    rv = P11_ON(list, C_FindObjects, session, &h, static_cast<CK_ULONG>(1), &n);
    const CK_RV end = P11_ON(list, C_FindObjectsFinal, session);
    if (rv != CKR_OK) return rv;
    if (n == 1) *found = h;
    return end;
}

// Replaces the token's data object of the label by one holding the value: the object found is
// destroyed (its answer does not count), then the new one is made, a public object when asked
// (otherwise the module's default privacy holds). A failed search changes nothing.
CK_RV ReplaceDataObject(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session, const char* label, const char* value,
                        size_t valueLen, bool makePublic) {
    CK_OBJECT_HANDLE old = 0;
    CK_RV rv = FindDataObject(list, session, label, &old);
    if (rv != CKR_OK) return rv;
    if (old != 0) P11_ON(list, C_DestroyObject, session, old);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_LABEL, const_cast<char*>(label), strlen(label)},
                        {CKA_VALUE, const_cast<char*>(value), valueLen},
                        {CKA_PRIVATE, &no, sizeof no}};
    CK_OBJECT_HANDLE made = 0;
    return P11_ON(list, C_CreateObject, session, t, static_cast<CK_ULONG>(makePublic ? 5 : 4), &made);
}

// The value of the token's data object of the label, read into an area of `area` bytes (a larger
// value fails with the module's CKR_BUFFER_TOO_SMALL). *found tells whether there was one.
CK_RV ReadDataObject(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session, const char* label, CK_ULONG area,
                     std::string& value, bool* found) {
    CK_OBJECT_HANDLE h = 0;
    *found = false;
    CK_RV rv = FindDataObject(list, session, label, &h);
    if (rv != CKR_OK || h == 0) return rv;
    *found = true;
    std::vector<char> buf(area + 1, 0);
    CK_ATTRIBUTE a{CKA_VALUE, buf.data(), area};
    rv = P11_ON(list, C_GetAttributeValue, session, h, &a, static_cast<CK_ULONG>(1));
    if (rv == CKR_OK) value.assign(buf.data(), a.ulValueLen <= area ? a.ulValueLen : area);
    return rv;
}

}  // namespace

// Every SKF member opens the key with the object's PIN first; the result of the opening is not
// examined, the following SKF call reports any failure. Without the wrapper (no Init) nothing
// can be opened.
int32_t CUSBKeyInterface::SealKeyOpen() {
    if (pSKFApi == nullptr) return GMKEY_NOT_OPEN;
    SM2_Login(1);
    return 0;
}

int32_t CUSBKeyInterface::WriteSESeal(const char* pszLabel, const char* pszSeal) {
    TLOG("WriteSESeal", "label=%s", pszLabel != nullptr ? pszLabel : "");
    if (Empty(pszLabel) || Empty(pszSeal)) return -1;
    int32_t rv = SealKeyOpen();
    if (rv != 0) return rv;
    rv = static_cast<int32_t>(pSKFApi->WriteFile(pszLabel, pszSeal));
    SM2_Logout();
    return rv;
}

int32_t CUSBKeyInterface::WriteGuomiSESeal(const char* pszName, const char* pszSealBase64) {
    TLOG("WriteGuomiSESeal", "name=%s", pszName != nullptr ? pszName : "");
    if (Empty(pszName) || Empty(pszSealBase64)) return -1;
    // The seal is decoded before the key is touched: text that is no seal writes nothing.
    C_QOR_Seal seal;
    seal.Ses_SetEncodeBase64(reinterpret_cast<unsigned char*>(const_cast<char*>(pszSealBase64)));
    if (seal.Ses_Decode() != 0) return -1;
    long derLen = 0;
    unsigned char* der = seal.Ses_GetEncode(&derLen);
    if (der == nullptr || derLen <= 0) return -1;
    int32_t rv = SealKeyOpen();
    if (rv != 0) return rv;
    rv = static_cast<int32_t>(pSKFApi->WriteFile(pszName, der, static_cast<ULONG>(derLen)));
    SM2_Logout();
    return rv;
}

int32_t CUSBKeyInterface::WriteSESeal(const char* pszSeal) {
    TLOG("WriteSESeal", "%s", "P11");
    if (Empty(pszSeal)) return -1;
    m_csSESeal = pszSeal;
    return P11WriteData(kSealLabel, pszSeal, strlen(pszSeal), false);
}

// No seal object is a failure and empties the seal text: a seal read earlier and deleted since
// must not be handed out again.
int32_t CUSBKeyInterface::ReadSESeal() {
    TLOG("ReadSESeal", "%s", "P11");
    std::string value;
    bool found = false;
    const int32_t rv = P11ReadData(kSealLabel, kSealObjectArea, value, &found);
    if (rv != 0) return rv;
    if (!found) {
        m_csSESeal.clear();
        return kNotFound;
    }
    m_csSESeal = value.c_str();
    return 0;
}

int32_t CUSBKeyInterface::P11ReadData(const char* pszLabel, CK_ULONG ulArea, std::string& value, bool* pbFound) {
    *pbFound = false;
    int32_t rv = P11_Login(1);
    if (rv == 0)
        rv = static_cast<int32_t>(
            ReadDataObject(m_pP11FunctionList, m_hP11Session, pszLabel, ulArea, value, pbFound));
    P11_Logout();
    return rv;
}

int32_t CUSBKeyInterface::P11WriteData(const char* pszLabel, const char* pValue, size_t ulLen, bool bPublic) {
    int32_t rv = P11_Login(1);
    if (rv == 0)
        rv = static_cast<int32_t>(
            ReplaceDataObject(m_pP11FunctionList, m_hP11Session, pszLabel, pValue, ulLen, bPublic));
    P11_Logout();
    return rv;
}

int32_t CUSBKeyInterface::ReadSESeal(const char* pszLabel) {
    TLOG("ReadSESeal", "label=%s", pszLabel != nullptr ? pszLabel : "");
    if (Empty(pszLabel)) return -1;
    if (m_nKeyType == CERT_TYPE_RSA) {
        const int n = TSealInfo_InitKeyInSeal(kSealLibraryCsp);
        for (int i = 0; i < n; ++i) {
            const char* name = TSealInfo_GetSealName(i);
            if (name == nullptr || strcmp(name, pszLabel) != 0) continue;
            // Every seal of that name is exported; the last one stays.
            std::vector<char> area(kLibraryExportArea + 1, 0);
            char* buffer = area.data();
            int length = kLibraryExportArea;
            if (TSealInfo_ExportSealByIndex(i, &buffer, &length) == 0) continue;
            const size_t got = length < 0 ? 0 : std::min<size_t>(static_cast<size_t>(length), kLibraryExportArea);
            m_csSESeal.assign(area.data(), strnlen(area.data(), got));
            m_csSESealReal = m_csSESeal;
        }
        return 0;
    }
    if (m_csSealSource == kSealSourceInternet) {
        bool matched = false;
        for (size_t i = 0; i + 3 < m_csServerSeals.size(); i += 4) {
            if (m_csServerSeals[i + 1] != pszLabel) continue;
            m_csSESeal = m_csServerSeals[i];
            m_csSESealReal = m_csSESeal;
            matched = true;
            break;
        }
        if (!matched) return 0;
        // A seal that decodes gives way to the Base64 of its picture.
        C_QOR_Seal seal;
        seal.Ses_SetEncodeBase64(reinterpret_cast<unsigned char*>(m_csSESeal.data()));
        if (seal.Ses_Decode() != 0) return 0;
        const buffer_struct& pic = seal.Ses_GetSealStruct()->sealInfo.picture.data;
        if (pic.data == nullptr || pic.len <= 0 || 4 * ((static_cast<size_t>(pic.len) + 2) / 3) > kMaxPictureText)
            return 0;
        std::string text(4 * ((static_cast<size_t>(pic.len) + 2) / 3), '\0');
        long textLen = 0;
        if (Base64Encode(pic.data, pic.len, text.data(), &textLen) != 0) return 0;
        text.resize(static_cast<size_t>(textLen));
        m_csSESeal = text;
        return 0;
    }
    if (SealKeyOpen() != 0) return 0;
    if (pSKFApi->GetSeal(pszLabel) == 0) {
        m_csSESeal = pSKFApi->m_csSealText;
        m_csSESealReal = m_csSESeal;
    }
    SM2_Logout();
    return 0;
}

int32_t CUSBKeyInterface::GetSESCount(char* pszNames, int32_t* plLen, int32_t* plCount) {
    TLOG("GetSESCount", "%s", "GetSESCount");
    if (plLen == nullptr || plCount == nullptr) return -1;
    if (m_nKeyType == CERT_TYPE_RSA) {
        const std::string csp = GetCspName();
        const int n = TSealInfo_InitKeyInSeal(csp.c_str());
        std::string text;
        for (int i = 0; i < n; ++i) {
            const char* name = TSealInfo_GetSealName(i);
            if (i > 0) text += '|';
            text += name != nullptr ? name : "";
        }
        return GiveNames(text, n < 0 ? 0 : n, pszNames, plLen, plCount);
    }
    if (UrlIniLine().find(kInternet) != std::string::npos) {
        // The records come from earlier Getesealbycert calls; the server is not asked here.
        m_csSealSource = kSealSourceInternet;
        std::string text;
        for (size_t i = 0; i + 3 < m_csServerSeals.size(); i += 4) text += m_csServerSeals[i + 1] + "|";
        return GiveNames(text, static_cast<int32_t>(m_csServerSeals.size() / 4), pszNames, plLen, plCount);
    }
    int32_t rv = SealKeyOpen();
    if (rv != 0) return rv;
    const long room = *plLen;
    long len = room, count = 0;
    rv = static_cast<int32_t>(pSKFApi->GetSESCount(pszNames, &len, &count));
    SM2_Logout();
    if (rv == 0 && count == 0) {
        // An application without files: the wrapper leaves the outputs alone.
        len = 0;
        if (pszNames != nullptr && room > 0) *pszNames = '\0';
    }
    *plLen = static_cast<int32_t>(len);
    if (rv == 0) *plCount = static_cast<int32_t>(count);
    return rv;
}

bool CUSBKeyInterface::IsSESealExist(const char* pszLabel) {
    TLOG("IsSESealExist", "label=%s", pszLabel != nullptr ? pszLabel : "");
    if (Empty(pszLabel) || SealKeyOpen() != 0) return false;
    const bool exists = pSKFApi->FileExists(pszLabel) == 0;
    SM2_Logout();
    return exists;
}

bool CUSBKeyInterface::IsSESealExist() {
    TLOG("IsSESealExist", "%s", "IsSESealExist");
    return P11DataObjectExists(kSealLabel, 1);
}

bool CUSBKeyInterface::P11DataObjectExists(const char* pszLabel, int bIsNeedPwd) {
    CK_OBJECT_HANDLE h = 0;
    const bool exists = P11_Login(bIsNeedPwd) == 0 &&
                        FindDataObject(m_pP11FunctionList, m_hP11Session, pszLabel, &h) == CKR_OK && h != 0;
    P11_Logout();
    return exists;
}

int32_t CUSBKeyInterface::DeleteSESeal(const char* csLabel) {
    TLOG("DeleteSESeal", "csLabel=%s", csLabel != nullptr ? csLabel : "");
    if (Empty(csLabel)) return -1;
    int32_t rv = SealKeyOpen();
    if (rv != 0) return rv;
    rv = static_cast<int32_t>(pSKFApi->DeleteFile(csLabel));
    SM2_Logout();
    return rv;
}

int32_t CUSBKeyInterface::GetPictureBase64(const char* pszLabel, char* pszOut, int32_t* plPicLen, int* pnWidth,
                                           int* pnHeight) {
    TLOG("GetPictureBase64", "label=%s", pszLabel != nullptr ? pszLabel : "");
    if (Empty(pszLabel) || pszOut == nullptr || plPicLen == nullptr || pnWidth == nullptr || pnHeight == nullptr)
        return -1;
    int32_t rv = ReadSESeal(pszLabel);
    if (rv != 0) return rv;
    if (m_csSESeal.empty()) return -1;
    C_QOR_Seal seal;
    seal.Ses_SetEncodeBase64(reinterpret_cast<unsigned char*>(m_csSESeal.data()));
    const long decoded = seal.Ses_Decode();
    if (decoded != 0) return static_cast<int32_t>(decoded);
    const _tagSES_SEALINFO& info = seal.Ses_GetSealStruct()->sealInfo;
    *pnWidth = info.picture.width;
    *pnHeight = info.picture.height;
    const buffer_struct& name = info.property.name;
    const buffer_struct& pic = info.picture.data;
    const size_t nameLen = name.data != nullptr && name.len > 0 ? static_cast<size_t>(name.len) : 0;
    const size_t picLen = pic.data != nullptr && pic.len > 0 ? static_cast<size_t>(pic.len) : 0;
    *plPicLen = static_cast<int32_t>(picLen);
    // The caller's area holds the name, "|" and the picture's bytes.
    if (nameLen != 0) memcpy(pszOut, name.data, nameLen);
    pszOut[nameLen] = '|';
    if (picLen != 0) memcpy(pszOut + nameLen + 1, pic.data, picLen);
    return 0;
}

const char* CUSBKeyInterface::GetSESeal() { return m_csSESeal.c_str(); }

const char* CUSBKeyInterface::GetSESealReal() { return m_csSESealReal.c_str(); }

int32_t CUSBKeyInterface::Getesealbycert(const char* pszCert) {
    TLOG("Getesealbycert", "%s", "Getesealbycert");
    // The certificate goes into the request as it is: only Base64 text is sent.
    if (!IsBase64Text(pszCert)) return -1;
    CHttpClient client;
    client.Init();
    client.SetTimeout(kSealServerTimeout, kSealServerTimeout);
    std::string url = UrlIniLine();
    const size_t mark = url.find(kInternet);
    if (mark != std::string::npos) url.erase(mark, strlen(kInternet));
    if (url.empty()) return -1;
    std::string request = "{\"method\":\"eseal_getesealbycert\", \"params\":[{\"cert\":\"";
    request += pszCert;
    request += "\"}], \"id\":0}";
    const char* reply = client.Post(url.c_str(), FormUrlEncode(request).c_str());
    if (reply == nullptr || *reply == '\0') return -1;
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_Parse(reply), cJSON_Delete);
    const cJSON* result = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "result") : nullptr;
    if (!cJSON_IsArray(result)) return -1;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, result) {
        m_csServerSeals.push_back(JsonText(item, "eseal"));
        m_csServerSeals.push_back(FormUrlDecode(JsonText(item, "type")));
        m_csServerSeals.push_back(JsonText(item, "isexpire"));
        m_csServerSeals.push_back(JsonText(item, "md5Img"));
    }
    TLOG("Getesealbycert", "%s", "222");
    return 0;
}

bool CUSBKeyInterface::IsManagerInfoExit() {
    TLOG("IsManagerInfoExit", "%s", "IsManagerInfoExit");
    // Asked without the user's PIN.
    return P11DataObjectExists(kManagerLabel, 0);
}

int32_t CUSBKeyInterface::WriteManagerInfo(char* pszName, int nType) {
    TLOG("WriteManagerInfo", "type=%d", nType);
    // The name fills at most 127 of the record's 128 bytes; a longer one is refused, not cut.
    if (pszName == nullptr || strlen(pszName) >= kManagerNameLen) return -1;
    unsigned char record[kManagerRecordLen] = {};
    const uint32_t type = static_cast<uint32_t>(nType);
    for (int i = 0; i < 4; ++i) record[i] = static_cast<unsigned char>(type >> (8 * i));
    memcpy(record + 4, pszName, strlen(pszName));
    char text[4 * kManagerRecordLen / 3 + 4] = {};
    long textLen = 0;
    int32_t rv = Base64Encode(record, static_cast<long>(sizeof record), text, &textLen);
    if (rv != 0) return rv;
    // A public object: IsManagerInfoExit looks for it without the PIN, and modules that make data
    // objects private by default would hide it from that search.
    return P11WriteData(kManagerLabel, text, static_cast<size_t>(textLen), true);
}

int32_t CUSBKeyInterface::ReadManagerInfo(char* pszName, int* pnType) {
    TLOG("ReadManagerInfo", "%s", "ReadManagerInfo");
    if (pszName == nullptr || pnType == nullptr) return -1;
    std::string value;
    bool found = false;
    int32_t rv = P11ReadData(kManagerLabel, kManagerValueArea, value, &found);
    if (rv != 0) return rv;
    if (!found) {
        // No record: the outputs say so instead of keeping what the caller had in them.
        memset(pszName, 0, kManagerNameLen);
        *pnType = 0;
        return kNotFound;
    }
    std::vector<unsigned char> record(value.size() + 4, 0);
    long recordLen = 0;
    rv = Base64Decode(value.c_str(), static_cast<long>(value.size()), record.data(), &recordLen);
    if (rv != 0) return rv;
    if (recordLen != static_cast<long>(kManagerRecordLen)) return -1;
    uint32_t type = 0;
    for (int i = 0; i < 4; ++i) type |= static_cast<uint32_t>(record[static_cast<size_t>(i)]) << (8 * i);
    memcpy(pszName, record.data() + 4, kManagerNameLen);
    pszName[kManagerNameLen - 1] = '\0';
    *pnType = static_cast<int>(type);
    return 0;
}
