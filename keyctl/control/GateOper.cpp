// GateOper: the page's requests to the authority's control gateway — a text signed by the
// gateway's SM2 key, a log-on with the key's certificate (the gateway's random value signed on the
// key), signature checks, and signature records stored with the gateway. Every request is one
// form POST to the page's URL; every reply a JSON object whose items the object keeps for its
// getters. The HTTP client's libcurl set-up is the process's, so one object going away leaves
// every other client working.
#include <windows.h>

#include <cjson/cJSON.h>

#include <string>
#include <utility>
#include <vector>

#include "KeyCtlTypeLib.h"
#include "KeyStoreHelpers.h"
#include "tokenapi/keyaccess/HttpClient.h"

namespace keyctl {

namespace {

constexpr LONG kNotJson = 7;
constexpr LONG kRefused = 8;  // ReqSM2Sign refused; ReqCertLogin when the key store could not sign
constexpr LONG kNoRand = 9;   // ReqCertLogin: no reply to "cmd=getrand"
constexpr LONG kGatewayFailed = 0x10000005;
constexpr LONG kNotSigningCert = 0x40000016;

constexpr const char* kJsonFormatErr = "Json Format err";
constexpr const char* kHttpPostErr = "Http post err";

// Cert.CertUsage and Cert.CertType of a signing certificate.
constexpr LONG kSigningUsage = 1;
constexpr LONG kRsaCert = 1;
constexpr LONG kSm2Cert = 2;

// A form body: "cmd=<command>" and then "&name=value" for each field, values form-URL-encoded.
std::string FormBody(const char* cmd, const std::vector<std::pair<const char*, std::string>>& fields) {
    std::string body = std::string("cmd=") + cmd;
    for (const auto& [name, value] : fields) body += std::string("&") + name + "=" + FormUrlEncode(value);
    return body;
}

// A parsed reply; null when the text is empty or not JSON.
class Reply {
public:
    explicit Reply(const std::string& text) : root_(text.empty() ? nullptr : cJSON_Parse(text.c_str())) {}
    ~Reply() { cJSON_Delete(root_); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    bool IsJson() const { return root_ != nullptr; }
    bool Has(const char* name) const { return cJSON_GetObjectItemCaseSensitive(root_, name) != nullptr; }
    // "ret" is the number 1.
    bool Succeeded() const {
        const cJSON* ret = cJSON_GetObjectItemCaseSensitive(root_, "ret");
        return cJSON_IsNumber(ret) && ret->valuedouble == 1;
    }
    // Puts the item into the text when the reply carries it as a text; otherwise leaves it.
    bool Take(const char* name, std::string& into) const {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(root_, name);
        if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
        into = item->valuestring;
        return true;
    }

private:
    cJSON* root_;
};

class CGateOper : public ScriptObject<CGateOper, IGateOper, IID_IGateOper> {
public:
    KEYCTL_OBJECT

    CGateOper() { http_.Init(); }

    HRESULT STDMETHODCALLTYPE SetTimeout(LONG msMaxWait) override {
        // The number is seconds, for both the POST and the GET time-out, whatever its name says.
        http_.SetTimeout(msMaxWait, msMaxWait);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetURL(BSTR szUrl) override {
        if (szUrl == nullptr) return S_FALSE;
        url_ = Ansi(szUrl);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ReqSM2Sign(BSTR szSrc, LONG /*nFmt*/, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (szSrc == nullptr) return PutLong(kMissingArgument, pVal);
        Reply reply(Post(FormBody("signsm2", {{"text", Ansi(szSrc)}})));
        if (!reply.IsJson() || !reply.Has("ret")) return Unreadable(pVal);
        if (!reply.Succeeded()) return Refused(reply, kRefused, pVal);
        reply.Take("signed", svrSig_);
        reply.Take("cert", svrCert_);
        return PutLong(0, pVal);
    }

    HRESULT STDMETHODCALLTYPE ReqCertLogin(IDispatch* KeyStore, BSTR szApp, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        // Without a key store nothing can be signed: nothing is asked of the gateway either.
        if (szApp == nullptr || KeyStore == nullptr) return PutLong(kMissingArgument, pVal);

        const std::string randReply = Post(FormBody("getrand", {}));
        if (randReply.empty()) {
            lastErr_ = kHttpPostErr;
            *pVal = kNoRand;
            return S_FALSE;
        }
        std::string rand;
        {
            Reply reply(randReply);
            if (!reply.IsJson()) return Unreadable(pVal);
            if (!reply.Take("rand", rand)) {
                reply.Take("errinfo", lastErr_);
                *pVal = kNotJson;
                return S_FALSE;
            }
        }

        std::string signature, cert;
        if (!SignOnKey(KeyStore, rand, signature, cert)) return PutLong(kRefused, pVal);

        Reply reply(Post(FormBody("certlogin", {{"rand", rand}, {"cert", cert}, {"signed", signature}})));
        if (!reply.Take("token", token_)) return Unreadable(pVal);
        return PutLong(0, pVal);
    }

    HRESULT STDMETHODCALLTYPE ReqVerifySig(BSTR sig, BSTR szSrc, LONG /*nFmt*/, BSTR szCert, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (sig == nullptr || szSrc == nullptr || szCert == nullptr) return PutLong(kMissingArgument, pVal);
        return Verify(FormBody("verifysm2", {{"text", Ansi(szSrc)}, {"cert", Ansi(szCert)}, {"signed", Ansi(sig)}}),
                      pVal);
    }

    HRESULT STDMETHODCALLTYPE GetLastSvrSig(BSTR* pVal) override { return PutText(svrSig_, pVal); }
    HRESULT STDMETHODCALLTYPE GetLastSvrCert(BSTR* pVal) override { return PutText(svrCert_, pVal); }
    // The gateway sends no time stamp of its signatures.
    HRESULT STDMETHODCALLTYPE GetLastSvrTS(BSTR* pVal) override { return PutText("", pVal); }
    HRESULT STDMETHODCALLTYPE GetLastErrText(BSTR* pVal) override { return PutText(lastErr_, pVal); }
    HRESULT STDMETHODCALLTYPE GetToken(BSTR* pVal) override { return PutText(token_, pVal); }

    HRESULT STDMETHODCALLTYPE ReqUploadMedRecord(BSTR szApp, BSTR appid, BSTR docid, BSTR docname, BSTR textinfo,
                                                 BSTR SignData, BSTR signcert, BSTR signdate, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        for (BSTR required : {szApp, appid, docid, docname, textinfo, SignData, signcert})
            if (required == nullptr) return PutLong(kMissingArgument, pVal);
        Reply reply(Post(FormBody("insert_sign_record", {{"appname", Ansi(szApp)},
                                                         {"appid", Ansi(appid)},
                                                         {"docid", Ansi(docid)},
                                                         {"docname", Ansi(docname)},
                                                         {"textinfo", Ansi(textinfo)},
                                                         {"signdata", Ansi(SignData)},
                                                         {"signcert", Ansi(signcert)},
                                                         {"signdate", Ansi(signdate)}})));
        if (!reply.IsJson() || !reply.Has("ret")) return Unreadable(pVal);
        if (!reply.Succeeded()) return Refused(reply, kGatewayFailed, pVal);
        reply.Take("serial", storageSerial_);
        reply.Take("svrtime", storageTime_);
        reply.Take("id", storageId_);
        reply.Take("svrsig", storageSig_);
        reply.Take("svrcert", storageCert_);
        reply.Take("clicert", clientCert_);
        reply.Take("clisig", clientSig_);
        reply.Take("timestamp", storageTimestamp_);
        reply.Take("errinfo", lastErr_);
        return PutLong(0, pVal);
    }

    HRESULT STDMETHODCALLTYPE GetSvrStorageSerial(BSTR* pVal) override { return PutText(storageSerial_, pVal); }
    HRESULT STDMETHODCALLTYPE GetSvrStorageId(BSTR* pVal) override { return PutText(storageId_, pVal); }
    HRESULT STDMETHODCALLTYPE GetSvrStorageTime(BSTR* pVal) override { return PutText(storageTime_, pVal); }
    HRESULT STDMETHODCALLTYPE GetSvrStorageSig(BSTR* pVal) override { return PutText(storageSig_, pVal); }
    HRESULT STDMETHODCALLTYPE GetSvrStoreCert(BSTR* pVal) override { return PutText(storageCert_, pVal); }
    HRESULT STDMETHODCALLTYPE GetClicert(BSTR* pVal) override { return PutText(clientCert_, pVal); }
    HRESULT STDMETHODCALLTYPE GetClisig(BSTR* pVal) override { return PutText(clientSig_, pVal); }
    HRESULT STDMETHODCALLTYPE GetSvrStorageTimestamp(BSTR* pVal) override { return PutText(storageTimestamp_, pVal); }

    HRESULT STDMETHODCALLTYPE ReqVerifySign(BSTR input, BSTR signRet, BSTR signcert, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (input == nullptr || signRet == nullptr || signcert == nullptr) return PutLong(kMissingArgument, pVal);
        const std::string cert = Ansi(signcert);
        // The library's own Cert object tells the certificate's usage and algorithm.
        CertFacts facts;
        ReadCertFacts(cert, facts);
        if (facts.usage != kSigningUsage) return PutLong(kNotSigningCert, pVal);
        const std::vector<std::pair<const char*, std::string>> fields = {
            {"text", Ansi(input)}, {"cert", cert}, {"signed", Ansi(signRet)}};
        std::string body;
        if (facts.type == kSm2Cert) body = FormBody("verifysm2", fields);
        else if (facts.type == kRsaCert) body = FormBody("verifyrsa", fields);
        return Verify(body, pVal);
    }

private:
    std::string Post(const std::string& body) { return http_.Post(url_.c_str(), body.c_str()); }

    // A reply that is empty, not JSON or without the item the method tests.
    HRESULT Unreadable(LONG* pVal) {
        lastErr_ = kJsonFormatErr;
        *pVal = kNotJson;
        return S_FALSE;
    }
    // "ret" other than 1: the gateway's "errinfo", when it sends one, becomes the error text.
    HRESULT Refused(const Reply& reply, LONG status, LONG* pVal) {
        reply.Take("errinfo", lastErr_);
        *pVal = status;
        return S_FALSE;
    }

    HRESULT Verify(const std::string& body, LONG* pVal) {
        Reply reply(Post(body));
        if (!reply.IsJson() || !reply.Has("ret")) return Unreadable(pVal);
        if (!reply.Succeeded()) return Refused(reply, kGatewayFailed, pVal);
        return PutLong(0, pVal);
    }

    // The key store's signature (Base64) of the text and its certificate, by name through
    // IDispatch; false when it does not sign.
    static bool SignOnKey(IDispatch* keyStore, const std::string& text, std::string& signature, std::string& cert) {
        VARIANT status;
        VariantInit(&status);
        HRESULT hr = CallByName(keyStore, u"SignData", DISPATCH_METHOD, {TextVariant(text)}, &status);
        const bool signedOk = SUCCEEDED(hr) && status.vt == VT_I4 && status.lVal == 0;
        VariantClear(&status);
        if (!signedOk) return false;
        return ReadText(keyStore, u"GetSignData", signature) && ReadText(keyStore, u"GetCertBase64", cert);
    }
    static bool ReadText(IDispatch* object, const char16_t* name, std::string& text) {
        VARIANT result;
        VariantInit(&result);
        HRESULT hr = CallByName(object, name, DISPATCH_METHOD, {}, &result);
        const bool ok = SUCCEEDED(hr) && result.vt == VT_BSTR;
        if (ok) text = Ansi(result.bstrVal);
        VariantClear(&result);
        return ok;
    }

    CHttpClient http_;
    std::string url_;
    std::string lastErr_;
    std::string svrSig_, svrCert_;
    std::string token_;
    std::string storageSerial_, storageId_, storageTime_, storageSig_, storageCert_;
    std::string clientCert_, clientSig_, storageTimestamp_;
};

}  // namespace

HRESULT CreateGateOper(IUnknown* outer, REFIID riid, void** ppv) { return CGateOper::Create(outer, riid, ppv); }

}  // namespace keyctl
