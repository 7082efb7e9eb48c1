// The authority's control gateway on the loopback address, as the web control's gateway object
// calls it: form POSTs whose first field is "cmd", answered with JSON objects.
//   "getrand"            {"ret":1,"rand"}: a fresh random value, kept until a log-on uses it
//   "certlogin"          rand, cert, signed: a token only when the rand is one it handed out and
//                        "signed" (64 bytes r ‖ s, Base64) is the certificate's SM2 signature of it,
//                        checked with OpenSSL (SM3, default user ID); otherwise "ret" 0 and "errinfo"
//   "signsm2"            text: {"ret":1,"signed","cert"}, the gateway's own SM2 signature and certificate
//   "verifysm2"          text, cert, signed: "ret" 1 when the SM2 signature (r ‖ s or DER) verifies
//   "verifyrsa"          text, cert, signed: "ret" 1 when the PKCS#1 SHA-1 signature verifies
//   "insert_sign_record" the record's fields: the receipt "serial", "svrtime", "id", "svrsig",
//                        "svrcert", "clicert", "clisig", "timestamp" and "errinfo"
// The same gateway serves the authority's application gateway at "/appserver" for the main
// client's log-on: JSON-RPC bodies {"method","params","id"} (a trailing ";" is allowed), answered
// {"result":...,"id":0}:
//   "app_getrand"       a fresh random text, kept until a log-on uses it
//   "app_certlogin"     [{"rand","cert","sig"}]: ["<token>"] only when the rand is one it handed
//                       out and "sig" is the certificate's signature of it, checked with OpenSSL:
//                       for an SM2 certificate an SM2 signature (r ‖ s or DER, Base64), for an RSA
//                       one a PKCS#7 SignedData (Base64 DER) holding the rand, signed by that
//                       certificate; otherwise null
//   "app_updatetoken"   [{"token"}]: 0 for a token that is logged on, else 1
//   "app_logout"        [{"token"}]: 0 and the token ends, else 1
//   "app_listapps"      [{"token"}]: the application list text for a token that is logged on, else null
// The test chooses how it answers: plain text, nothing, a text of its own, a refusal, a stall, a
// null result or an HTML error page, for every command or one; receipt items can be left out.
// Both serve over HTTPS when made with a server certificate. The header keeps cpp-httplib out of
// the test program.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vort::test {

class LocalHttpServer;

class TestGateway {
public:
    enum class Answer {
        Json,       // the command's own reply
        PlainText,  // "gateway busy, try later" as text/plain
        Nothing,    // 200 with an empty body
        Text,       // the text given to SetAnswerText, whatever the command
        Refuse,     // {"ret":0,"errinfo":<SetRefusal's text>}
        Stall,      // the command's own reply after SetStall's delay (30 s unless set)
        NullResult, // {"result":null,"id":0}
        Html,       // an HTML error page (text/html)
    };

    struct Request {
        std::string raw;                            // the body as it came over the wire
        std::string cmd;                            // its "cmd" field; at "/appserver" its "method"
        std::map<std::string, std::string> fields;  // every field, form-decoded; at "/appserver" the
                                                    // members of the first parameter object
        std::string path;                           // "/gate" or "/appserver"
    };

    TestGateway();
    // Over HTTPS with a PEM server certificate (chain) and its key.
    TestGateway(const std::string& certPemPath, const std::string& keyPemPath);
    ~TestGateway();
    TestGateway(const TestGateway&) = delete;
    TestGateway& operator=(const TestGateway&) = delete;

    // Listens on 127.0.0.1 at a free port; false when it cannot.
    bool Start();
    // Stops at once, waking stalled requests.
    void Stop();
    // "http://127.0.0.1:<port>/gate" ("https://..." over HTTPS).
    std::string Url() const;
    // "127.0.0.1:<port>", the host of the application gateway.
    std::string Host() const;
    // "http://127.0.0.1:<port>/appserver" ("https://..." over HTTPS).
    std::string AppUrl() const;
    // The result text of "app_listapps" (a short list unless set).
    void SetAppList(const std::string& text);
    // The random text that every later "app_getrand" hands out (and keeps as issued) in place of
    // a fresh one.
    void SetRandom(const std::string& text);
    // Tokens granted by "app_certlogin" and not yet logged out.
    std::vector<std::string> LiveTokens() const;

    // How the next requests of that command ("" for every command without one of its own) are
    // answered.
    void SetAnswer(Answer answer, const std::string& cmd = "");
    void SetAnswerText(const std::string& text);
    void SetRefusal(const std::string& errinfo);
    void SetStall(int milliseconds) { stallMs_ = milliseconds; }
    // Receipt items (and "errinfo") that "insert_sign_record" leaves out of its reply.
    void LeaveOut(const std::vector<std::string>& items);

    // Every request that reached the gateway, in order.
    std::vector<Request> Requests() const;
    size_t Count(const std::string& cmd) const;
    // The token of the last log-on granted, and the number of log-ons whose signature verified.
    std::string LastToken() const;
    int LoginsVerified() const { return loginsVerified_.load(); }
    // The last receipt sent (item to value).
    std::map<std::string, std::string> LastReceipt() const;

    // The gateway's SM2 certificate (DER) that "signsm2" and the receipts carry.
    std::vector<uint8_t> CertDer() const;

private:
    struct State;
    void Serve();
    // Answers a request as the test chose; reply gives the command's own reply.
    void Respond(const Request& seen, void* response, std::string (TestGateway::*reply)(const Request&));
    // The command's own reply.
    std::string Reply(const Request& request);
    std::string AppReply(const Request& request);
    std::unique_ptr<LocalHttpServer> server_;
    std::shared_ptr<State> state_;
    std::atomic<int> stallMs_{30000};
    std::atomic<int> loginsVerified_{0};
    int port_ = -1;
    bool https_ = false;
};

// Verifies an SM2 signature (64 bytes r ‖ s, or DER) of data with the public key of a DER
// certificate: SM3 with the default user ID "1234567812345678", through OpenSSL.
bool Sm2SignatureVerifies(const std::vector<uint8_t>& certDer, const std::string& data,
                          const std::vector<uint8_t>& signature);

}  // namespace vort::test
