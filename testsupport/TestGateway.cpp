#include "testsupport/TestGateway.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>

#include <cjson/cJSON.h>

#include "testsupport/LocalHttpServer.h"

namespace vort::test {

namespace {

constexpr char kSm2UserId[] = "1234567812345678";

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string Base64(const std::vector<uint8_t>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n > 0 ? n : 0));
    return out;
}

// Strict Base64 (no line breaks); empty for anything else.
std::vector<uint8_t> Unbase64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return {};
    std::vector<uint8_t> out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    size_t pad = text[text.size() - 1] == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::vector<uint8_t> RandomBytes(size_t n) {
    std::vector<uint8_t> out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Form decoding as a gateway does it: "+" a blank, "%XX" that byte.
std::string FormDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::map<std::string, std::string> FormFields(const std::string& body) {
    std::map<std::string, std::string> fields;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(start, end - start);
        const size_t eq = pair.find('=');
        if (!pair.empty()) {
            const std::string name = FormDecode(pair.substr(0, eq));
            fields.emplace(name, eq == std::string::npos ? std::string() : FormDecode(pair.substr(eq + 1)));
        }
        start = end + 1;
    }
    return fields;
}

std::string JsonEscape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// {"ret":ret,"name":"value",...} in the order given.
std::string JsonReply(int ret, const std::vector<std::pair<std::string, std::string>>& items) {
    std::string body = "{\"ret\":" + std::to_string(ret);
    for (const auto& [name, value] : items) body += ",\"" + name + "\":\"" + JsonEscape(value) + "\"";
    return body + "}";
}

X509Ptr CertOf(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != der.data() + der.size()) cert.reset();
    return cert;
}

// The DER form of a signature given as 64 bytes r ‖ s; other lengths are taken as DER already.
std::vector<uint8_t> DerSignature(const std::vector<uint8_t>& signature) {
    if (signature.size() != 64) return signature;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr), BN_bin2bn(signature.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    std::vector<uint8_t> out;
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
    return out;
}

std::vector<uint8_t> Sm2Sign(EVP_PKEY* key, const std::string& data) {
    std::vector<uint8_t> der(128);
    size_t n = der.size();
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = mctx && pctx && EVP_PKEY_CTX_set1_id(pctx, kSm2UserId, 16) > 0;
    if (ok) EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    ok = ok && EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestSign(mctx, der.data(), &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    if (!ok) return {};
    // r ‖ s, each right-aligned in 32 bytes.
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    std::vector<uint8_t> rs(64);
    const BIGNUM *r = nullptr, *s = nullptr;
    if (sig != nullptr) ECDSA_SIG_get0(sig, &r, &s);
    ok = sig != nullptr && BN_bn2binpad(r, rs.data(), 32) == 32 && BN_bn2binpad(s, rs.data() + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    return ok ? rs : std::vector<uint8_t>();
}

bool RsaSha1Verifies(const std::vector<uint8_t>& certDer, const std::string& data, const std::vector<uint8_t>& sig) {
    X509Ptr cert = CertOf(certDer);
    if (!cert || sig.empty()) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, X509_get0_pubkey(cert.get())) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                               data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

std::string TimeText() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    return text;
}


// A PKCS#7 SignedData (DER) whose content is data, signed by the certificate's key (the signer
// found among the given certificate only; no chain is built).
bool Pkcs7SignedBy(const std::vector<uint8_t>& certDer, const std::string& data, const std::vector<uint8_t>& p7der) {
    X509Ptr cert = CertOf(certDer);
    const unsigned char* p = p7der.data();
    PKCS7* p7 = p7der.empty() ? nullptr : d2i_PKCS7(nullptr, &p, static_cast<long>(p7der.size()));
    if (!cert || p7 == nullptr) {
        PKCS7_free(p7);
        return false;
    }
    STACK_OF(X509)* signers = sk_X509_new_null();
    sk_X509_push(signers, cert.get());
    BIO* out = BIO_new(BIO_s_mem());
    bool ok = PKCS7_verify(p7, signers, nullptr, nullptr, out, PKCS7_NOVERIFY | PKCS7_NOINTERN) == 1;
    char* content = nullptr;
    const long n = BIO_get_mem_data(out, &content);
    ok = ok && n >= 0 && std::string(content, static_cast<size_t>(n)) == data;
    BIO_free(out);
    sk_X509_free(signers);
    PKCS7_free(p7);
    return ok;
}

// The JSON-RPC request of the application gateway: its method and the members of its first
// parameter object (strings as they are, numbers as text). A trailing ";" is the client's.
bool ParseAppRequest(std::string body, std::string* method, std::map<std::string, std::string>* fields) {
    while (!body.empty() && (body.back() == ';' || body.back() == '\n' || body.back() == '\r')) body.pop_back();
    cJSON* root = cJSON_ParseWithLength(body.data(), body.size());
    if (root == nullptr) return false;
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(root, "method");
    if (cJSON_IsString(m)) *method = m->valuestring;
    const cJSON* params = cJSON_GetObjectItemCaseSensitive(root, "params");
    const cJSON* first = cJSON_IsArray(params) ? cJSON_GetArrayItem(params, 0) : nullptr;
    if (cJSON_IsObject(first)) {
        for (const cJSON* item = first->child; item != nullptr; item = item->next) {
            if (cJSON_IsString(item)) (*fields)[item->string] = item->valuestring;
            else if (cJSON_IsNumber(item)) (*fields)[item->string] = std::to_string(item->valueint);
        }
    }
    cJSON_Delete(root);
    return true;
}

bool IsSm2Certificate(const std::vector<uint8_t>& der) {
    X509Ptr cert = CertOf(der);
    return cert && EVP_PKEY_is_a(X509_get0_pubkey(cert.get()), "SM2");
}

constexpr char kHtmlErrorPage[] =
    "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>";

}  // namespace

bool Sm2SignatureVerifies(const std::vector<uint8_t>& certDer, const std::string& data,
                          const std::vector<uint8_t>& signature) {
    X509Ptr cert = CertOf(certDer);
    const std::vector<uint8_t> der = DerSignature(signature);
    if (!cert || der.empty()) return false;
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = key != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
    bool ok = mctx && pctx && EVP_PKEY_is_a(key, "SM2") && EVP_PKEY_CTX_set1_id(pctx, kSm2UserId, 16) > 0;
    if (ok) EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    ok = ok && EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(mctx, der.data(), der.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

struct TestGateway::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::map<std::string, Answer> answers;
    std::string answerText;
    std::string refusal = "refused";
    std::set<std::string> leftOut;
    std::vector<Request> requests;
    std::set<std::string> rands;  // handed out, not yet used
    std::optional<std::string> fixedRand;
    std::set<std::string> tokens;  // application gateway tokens granted, not logged out
    std::string appList = "<Apps></Apps>";
    std::string lastToken;
    std::map<std::string, std::string> lastReceipt;
    int serial = 0;
    PkeyPtr key;
    std::vector<uint8_t> certDer;
};

TestGateway::TestGateway() : server_(std::make_unique<LocalHttpServer>()), state_(std::make_shared<State>()) {
    // The gateway's own SM2 key and a self-signed certificate for it.
    state_->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    X509Ptr cert(X509_new());
    if (state_->key && cert) {
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x6A7E);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test Gateway"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert.get(), name);
        X509_set_pubkey(cert.get(), state_->key.get());
        if (X509_sign(cert.get(), state_->key.get(), EVP_sm3()) > 0) {
            unsigned char* der = nullptr;
            int n = i2d_X509(cert.get(), &der);
            if (n > 0) state_->certDer.assign(der, der + n);
            OPENSSL_free(der);
        }
    }

    Serve();
}

TestGateway::TestGateway(const std::string& certPemPath, const std::string& keyPemPath)
    : TestGateway() {
    server_ = std::make_unique<LocalHttpServer>(certPemPath, keyPemPath);
    https_ = true;
    Serve();
}

void TestGateway::Serve() {
    server_->server().Post("/gate", [this](const httplib::Request& req, httplib::Response& res) {
        Request seen{req.body, {}, FormFields(req.body), "/gate"};
        seen.cmd = seen.fields.count("cmd") ? seen.fields["cmd"] : std::string();
        Respond(seen, &res, &TestGateway::Reply);
    });
    server_->server().Post("/appserver", [this](const httplib::Request& req, httplib::Response& res) {
        Request seen{req.body, {}, {}, "/appserver"};
        ParseAppRequest(req.body, &seen.cmd, &seen.fields);
        Respond(seen, &res, &TestGateway::AppReply);
    });
}

void TestGateway::Respond(const Request& seen, void* response, std::string (TestGateway::*reply)(const Request&)) {
    httplib::Response& res = *static_cast<httplib::Response*>(response);
    Answer answer;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->requests.push_back(seen);
        auto own = state_->answers.find(seen.cmd);
        if (own == state_->answers.end()) own = state_->answers.find("");
        answer = own != state_->answers.end() ? own->second : Answer::Json;
        text = answer == Answer::Refuse ? state_->refusal : state_->answerText;
    }
    switch (answer) {
    case Answer::PlainText:
        res.set_content("gateway busy, try later", "text/plain");
        return;
    case Answer::Nothing:
        res.set_content("", "text/plain");
        return;
    case Answer::Text:
        res.set_content(text, "application/json");
        return;
    case Answer::Refuse:
        res.set_content(JsonReply(0, {{"errinfo", text}}), "application/json");
        return;
    case Answer::NullResult:
        res.set_content("{\"result\":null,\"id\":0}", "application/json");
        return;
    case Answer::Html:
        res.status = 502;
        res.set_content(kHtmlErrorPage, "text/html");
        return;
    case Answer::Stall: {
        std::unique_lock<std::mutex> lock(state_->mutex);
        if (state_->wake.wait_for(lock, std::chrono::milliseconds(stallMs_.load()), [this] { return state_->stopping; }))
            return;  // stopped while stalling: the client has long gone
        break;
    }
    case Answer::Json:
        break;
    }
    res.set_content((this->*reply)(seen), "application/json");
}

TestGateway::~TestGateway() { Stop(); }

std::string TestGateway::Reply(const Request& r) {
    auto field = [&r](const char* name) {
        auto it = r.fields.find(name);
        return it != r.fields.end() ? it->second : std::string();
    };
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (r.cmd == "getrand") {
        const std::string rand = state_->fixedRand ? *state_->fixedRand : Hex(RandomBytes(16));
        state_->rands.insert(rand);
        return JsonReply(1, {{"rand", rand}});
    }
    if (r.cmd == "certlogin") {
        const std::string rand = field("rand");
        const bool issued = state_->rands.erase(rand) == 1;
        if (!issued || !Sm2SignatureVerifies(Unbase64(field("cert")), rand, Unbase64(field("signed"))))
            return JsonReply(0, {{"errinfo", issued ? "signature does not verify" : "unknown rand"}});
        ++loginsVerified_;
        state_->lastToken = "TK" + Hex(RandomBytes(12));
        return JsonReply(1, {{"token", state_->lastToken}});
    }
    if (r.cmd == "signsm2") {
        const std::vector<uint8_t> rs = Sm2Sign(state_->key.get(), field("text"));
        if (rs.empty()) return JsonReply(0, {{"errinfo", "signing failed"}});
        return JsonReply(1, {{"signed", Base64(rs)}, {"cert", Base64(state_->certDer)}});
    }
    if (r.cmd == "verifysm2" || r.cmd == "verifyrsa") {
        const std::vector<uint8_t> cert = Unbase64(field("cert"));
        const std::vector<uint8_t> sig = Unbase64(field("signed"));
        const bool ok = r.cmd == "verifysm2" ? Sm2SignatureVerifies(cert, field("text"), sig)
                                             : RsaSha1Verifies(cert, field("text"), sig);
        return ok ? JsonReply(1, {}) : JsonReply(0, {{"errinfo", "signature does not verify"}});
    }
    if (r.cmd == "insert_sign_record") {
        for (const char* name : {"appname", "appid", "docid", "docname", "textinfo", "signdata", "signcert"})
            if (field(name).empty()) return JsonReply(0, {{"errinfo", std::string("missing ") + name}});
        ++state_->serial;
        const std::vector<std::pair<std::string, std::string>> all = {
            {"serial", "SR" + std::to_string(1000 + state_->serial)},
            {"svrtime", TimeText()},
            {"id", field("appid") + "-" + field("docid") + "-" + std::to_string(state_->serial)},
            {"svrsig", Base64(Sm2Sign(state_->key.get(), field("signdata")))},
            {"svrcert", Base64(state_->certDer)},
            {"clicert", field("signcert")},
            {"clisig", field("signdata")},
            {"timestamp", Base64(RandomBytes(24))},
            {"errinfo", "stored"},
        };
        std::vector<std::pair<std::string, std::string>> sent;
        state_->lastReceipt.clear();
        for (const auto& item : all) {
            if (state_->leftOut.count(item.first)) continue;
            sent.push_back(item);
            state_->lastReceipt.insert(item);
        }
        return JsonReply(1, sent);
    }
    return JsonReply(0, {{"errinfo", "unknown command"}});
}

std::string TestGateway::AppReply(const Request& r) {
    auto field = [&r](const char* name) {
        auto it = r.fields.find(name);
        return it != r.fields.end() ? it->second : std::string();
    };
    auto result = [](const std::string& json) { return "{\"result\":" + json + ",\"id\":0}"; };
    auto text = [](const std::string& value) { return "\"" + JsonEscape(value) + "\""; };
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (r.cmd == "app_getrand") {
        const std::string rand = state_->fixedRand ? *state_->fixedRand : Hex(RandomBytes(16));
        state_->rands.insert(rand);
        return result(text(rand));
    }
    if (r.cmd == "app_certlogin") {
        const std::string rand = field("rand");
        const std::vector<uint8_t> cert = Unbase64(field("cert"));
        const std::vector<uint8_t> sig = Unbase64(field("sig"));
        const bool issued = state_->rands.erase(rand) == 1;
        const bool verified = issued && (IsSm2Certificate(cert) ? Sm2SignatureVerifies(cert, rand, sig)
                                                                : Pkcs7SignedBy(cert, rand, sig));
        if (!verified) return result("null");
        ++loginsVerified_;
        state_->lastToken = "AT" + Hex(RandomBytes(12));
        state_->tokens.insert(state_->lastToken);
        return result("[" + text(state_->lastToken) + "]");
    }
    if (r.cmd == "app_updatetoken") return result(state_->tokens.count(field("token")) ? "0" : "1");
    if (r.cmd == "app_logout") return result(state_->tokens.erase(field("token")) ? "0" : "1");
    if (r.cmd == "app_listapps")
        return result(state_->tokens.count(field("token")) ? text(state_->appList) : std::string("null"));
    return "{\"result\":null,\"error\":\"unknown method\",\"id\":0}";
}

bool TestGateway::Start() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = false;
    }
    if (state_->certDer.empty() || !server_->Start()) return false;
    port_ = server_->port();
    return true;
}

void TestGateway::Stop() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    server_->Stop();
}

std::string TestGateway::Url() const { return server_->Url("/gate"); }

std::string TestGateway::Host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string TestGateway::AppUrl() const { return server_->Url("/appserver"); }

void TestGateway::SetRandom(const std::string& text) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->fixedRand = text;
}

void TestGateway::SetAppList(const std::string& text) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->appList = text;
}

std::vector<std::string> TestGateway::LiveTokens() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return std::vector<std::string>(state_->tokens.begin(), state_->tokens.end());
}

void TestGateway::SetAnswer(Answer answer, const std::string& cmd) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->answers[cmd] = answer;
}

void TestGateway::SetAnswerText(const std::string& text) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->answerText = text;
}

void TestGateway::SetRefusal(const std::string& errinfo) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->refusal = errinfo;
}

void TestGateway::LeaveOut(const std::vector<std::string>& items) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->leftOut = std::set<std::string>(items.begin(), items.end());
}

std::vector<TestGateway::Request> TestGateway::Requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests;
}

size_t TestGateway::Count(const std::string& cmd) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    size_t n = 0;
    for (const Request& r : state_->requests) n += r.cmd == cmd ? 1 : 0;
    return n;
}

std::string TestGateway::LastToken() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lastToken;
}

std::map<std::string, std::string> TestGateway::LastReceipt() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lastReceipt;
}

std::vector<uint8_t> TestGateway::CertDer() const { return state_->certDer; }

}  // namespace vort::test
