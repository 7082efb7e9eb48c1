// CVORT_CryptoCtrl: RFC 3161 time stamps for the page and for the signing members. The request is
// version 1 with the data's imprint (algorithm without parameters) and certReq, posted to each
// server of the list in turn; the first reply that arrives is decoded and verified against the
// certificate the token carries (its time validity and its chain, not the page's roots).
//
// A request's results (the seven texts and the authority's certificate in slot 9) are built
// aside and put in place together once every step has passed: a failure at any step leaves the
// results of the last successful request whole.
#include "VORT_CryptoCtrl.h"

#include "CryptoCtrlErrors.h"
#include "stdCertXP.h"

#include "cryptoClass/TSPClient.h"
#include "cryptoClass/TimeStamp.h"
#include "cryptoClass/stdBase64MS.h"

#include <cstdio>
#include <memory>
#include <new>
#include <vector>

using namespace cryptoctl;

namespace {

constexpr const char kTxtNoServerGiven[] = "没有指定时间戳服务器地址";
constexpr const char kTxtNoServerSet[] = "没有设置时间戳服务器地址";
constexpr const char kTxtRequestDataEmpty[] = "请求数据为空";
constexpr const char kTxtHashOidEmpty[] = "输入摘要算法为空";
constexpr const char kTxtHashFailed[] = "哈希时间戳数据失败";
constexpr const char kTxtNoReply[] = "时间戳响应错误";
constexpr const char kTxtDecodeFailed[] = "时间戳解码错误";
constexpr const char kTxtStatusFailed[] = "时间戳解码状态错误";
constexpr const char kTxtImprintFailed[] = "从指纹中获得时间戳的摘要值和算法失败";
constexpr const char kTxtTokenFailed[] = "获得时间戳的TOKEN信封错误";
constexpr const char kTxtNoTsaCert[] = "无时间戳签名者证书";
// The serial number and the imprint are given up to this many bytes.
constexpr std::uint32_t kMaxHexBytes = 256;
constexpr char kPost[] = "POST";

// The library object's code, or a code of the control when the object holds none: a failure
// never reads as success.
std::int32_t CodeOr(unsigned long code) { return code != 0 ? static_cast<std::int32_t>(code) : kDataInvalid; }

std::string Hex(const unsigned char* bytes, std::uint32_t count) {
    std::string out(static_cast<std::size_t>(count) * 2 + 1, '\0');
    CVORT_CryptoCtrl::BytesToHex(count, bytes, out.data());
    out.resize(static_cast<std::size_t>(count) * 2);
    return out;
}

}  // namespace

int CVORT_CryptoCtrl::SetTimeStampUrl(const char* url) {
    m_TimeStampServers.clear();
    if (url != nullptr && url[0] != 0) m_TimeStampServers.emplace_back(url);
    return static_cast<int>(m_TimeStampServers.size());
}

std::int32_t CVORT_CryptoCtrl::RequestTimeStamp(const unsigned char* data, std::uint32_t length, const char* hashOid) {
    ClearError();
    if (m_TimeStampServers.empty()) return Fail(kParam, kTxtNoServerGiven);
    if (data == nullptr || length == 0) return Fail(kParam, kTxtRequestDataEmpty);
    if (hashOid == nullptr || hashOid[0] == 0) return Fail(kParam, kTxtHashOidEmpty);

    CTSPRequest request;
    if (!request.setMessage(const_cast<unsigned char*>(data), length, const_cast<char*>(hashOid)))
        return Fail(CodeOr(request.getErrorCode()), kTxtHashFailed);
    request.setCertReq(1);
    bool replied = false;
    for (const std::string& url : m_TimeStampServers) {
        std::vector<char> address(url.begin(), url.end());
        address.push_back(0);
        if (request.SendRequest(address.data(), const_cast<char*>(kPost))) {
            replied = true;
            break;
        }
    }
    if (!replied) return Fail(CodeOr(request.getErrorCode()), kTxtNoReply);

    CTSPResponse response;
    if (!response.DecodeAndVerify(request.m_pbResponse, request.m_dwResponseLen, request.m_req, nullptr))
        return Fail(CodeOr(response.getErrorCode()), kTxtDecodeFailed);
    // Only "granted" is taken; "granted with modifications" included, anything else is refused.
    if (response.getStatus() != 0) return Fail(CodeOr(response.getErrorCode()), kTxtStatusFailed);

    std::string texts[kTsTextCount];
    texts[kTsVersion] = Format("%d", static_cast<int>(response.getVersion()));
    const FILETIME utc = response.getGenTime();
    FILETIME local{};
    SYSTEMTIME t{};
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &t))
        return Fail(kDataInvalid, kTxtDecodeFailed);
    texts[kTsTime] = Format("%d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    std::uint32_t serialLength = 0;
    const unsigned char* serial = response.getSerialNumber(&serialLength);
    texts[kTsSerialNumber] = serial != nullptr ? Hex(serial, std::min(serialLength, kMaxHexBytes)) : std::string();
    std::uint32_t imprintLength = 0;
    unsigned char* imprint = response.getMessageImprint(&imprintLength);
    texts[kTsMessageImprint] = imprint != nullptr ? Hex(imprint, std::min(imprintLength, kMaxHexBytes)) : std::string();

    CMessageImprint parts;
    char* algorithm = nullptr;
    unsigned char* hash = nullptr;
    std::uint32_t hashLength = 0;
    if (imprint == nullptr || !parts.Decode(imprint, imprintLength, &algorithm, &hash, &hashLength) ||
        algorithm == nullptr || hash == nullptr) {
        delete[] algorithm;
        return Fail(CodeOr(response.getErrorCode()), kTxtImprintFailed);
    }
    texts[kTsSrcAlgo] = algorithm;
    delete[] algorithm;
    texts[kTsSrcHash] = Hex(hash, hashLength);

    std::uint32_t tokenLength = 0;
    const unsigned char* token = response.GetResponseToken(request.m_pbResponse, request.m_dwResponseLen, &tokenLength);
    if (token == nullptr || tokenLength == 0) return Fail(CodeOr(response.getErrorCode()), kTxtTokenFailed);
    std::string tokenText;
    try {
        if (!Base64Encode(token, tokenLength, tokenText) || tokenText.empty())
            return Fail(kBase64, kTxtBase64DecodeFailed);
    } catch (const std::bad_alloc&) {
        return Fail(kMemory, kTxtOutOfMemory);
    }
    texts[kTsToken] = std::move(tokenText);
    const CERT_CONTEXT* tsa = response.getTSACert();
    if (tsa == nullptr) return Fail(CodeOr(response.getErrorCode()), kTxtDecodeFailed);

    // Every step passed: the new results replace the old ones together.
    for (int i = 0; i < kTsTextCount; ++i) m_TimeStampTexts[i] = std::move(texts[i]);
    PutSlot(9, tsa);
    return 0;
}

std::int32_t CVORT_CryptoCtrl::ViewTimeStampCert() {
    ClearError();
    if (UserCertSlots[9] == nullptr) return Fail(kNotInitialized, kTxtNoTsaCert);
    // A view that cannot be shown is not reported.
    stdCertXP::ViewCert(UserCertSlots[9], 0);
    ClearError();
    return 0;
}

unsigned char* CVORT_CryptoCtrl::SignMessageStamped(std::uint32_t* outLength, const unsigned char* data,
                                                    std::uint32_t length, int index, int addCert, const char* oid,
                                                    const char* innerOid, int detached, const char* pin) {
    ClearError();
    if (outLength != nullptr) *outLength = 0;
    // Nothing is asked of the server, and no PIN set, without a server.
    if (m_TimeStampServers.empty()) return Fail(kDataInvalid, kTxtNoServerSet), nullptr;
    if (RequestTimeStamp(data, length, oid) != 0) return nullptr;
    std::vector<unsigned char> token;
    // A token that does not decode reaches the signer empty and is refused there.
    if (!Base64Decode(m_TimeStampTexts[kTsToken].data(), static_cast<std::uint32_t>(m_TimeStampTexts[kTsToken].size()),
                      token))
        token.clear();
    return SignMessage(outLength, data, length, token.data(), static_cast<std::uint32_t>(token.size()), index, addCert,
                       oid, innerOid, detached, pin);
}
