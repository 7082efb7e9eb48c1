// The GateOper object against the loopback control gateway: the exact form bodies, the gateway's
// SM2 signatures checked with OpenSSL, the log-on whose signature of the gateway's random value is
// made on the software SKF token and checked by the gateway with OpenSSL, signature checks routed
// by the certificate's algorithm, the storage receipt kept item by item, faulty and missing
// replies, the time-out, and several clients living and dying in one process.
#include <gtest/gtest.h>

#include <httplib.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Sm2TokenFixture.h"
#include "testsupport/LocalHttpServer.h"
#include "testsupport/TestGateway.h"
#include "testsupport/TestPki.h"
#include "tokenapi/keyaccess/HttpClient.h"
#include "vort/ui/UiService.h"

namespace {

using namespace keyctl_test;
using keyctl::IGateOper;
using vort::test::TestGateway;
using Answer = vort::test::TestGateway::Answer;

// An empty or timed-out reply counts as not JSON too, except for a missing getrand reply, which
// has its own status, kNoRand.
constexpr LONG kNotJson = 7;
constexpr LONG kRefused = 8;
constexpr LONG kNoRand = 9;
constexpr LONG kGatewayFailed = 0x10000005;
constexpr LONG kNotSigningCert = 0x40000016;

// Signs with the given private key over a SHA-1 digest; the key stays the caller's. n goes in as
// the buffer's capacity and comes back as the signature's length, so the final resize cuts off the
// unused tail. With an RSA key the 512 bytes are enough up to 4096 bits; a 2048-bit key fills 256.
std::vector<uint8_t> Sha1Sign(EVP_PKEY* key, const std::string& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<uint8_t> sig(512);
    size_t n = sig.size();
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
    EVP_MD_CTX_free(ctx);
    sig.resize(n);
    return sig;
}

// A GateOper of the objects library in the test program, its status and HRESULT read together.
class Gate {
public:
    // EXPECT does not stop the constructor when creation fails, so p_ may stay null; the
    // destructor checks for that before it releases.
    Gate() { EXPECT_EQ(keyctl::CreateGateOper(nullptr, keyctl::IID_IGateOper, reinterpret_cast<void**>(&p_)), S_OK); }
    explicit Gate(const std::string& url) : Gate() { EXPECT_EQ(p_->SetURL(Arg(url)), S_OK); }
    ~Gate() {
        if (p_ != nullptr) p_->Release();
    }
    // The object holds one COM reference and gives it back in the destructor; a copy would release
    // the same reference a second time.
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    IGateOper* operator->() const { return p_; }

    // The status of a request; hr gets the method's own HRESULT.
    LONG Status(const std::function<HRESULT(LONG*)>& call, HRESULT* hr = nullptr) const {
        // -99 matches no status expected in these tests, so a method that returns without writing
        // its out parameter makes the comparison fail.
        LONG v = -99;
        HRESULT r = call(&v);
        if (hr != nullptr) *hr = r;
        return v;
    }
    LONG SM2Sign(const BSTR text, HRESULT* hr = nullptr) const {
        return Status([&](LONG* v) { return p_->ReqSM2Sign(text, 0, v); }, hr);
    }
    LONG CertLogin(IDispatch* keyStore, HRESULT* hr = nullptr) const {
        return Status([&](LONG* v) { return p_->ReqCertLogin(keyStore, Arg("app"), v); }, hr);
    }
    // Taking the getter as a member pointer lets a test name it as data, as the table of receipt
    // items in the upload test does. The calling convention is part of the pointer's type and has
    // to match the interface.
    std::string Text(HRESULT (STDMETHODCALLTYPE IGateOper::*getter)(BSTR*)) const {
        return TextOf([&](BSTR* b) { return (p_->*getter)(b); });
    }
    std::string ErrText() const { return Text(&IGateOper::GetLastErrText); }

private:
    IGateOper* p_ = nullptr;
};

class GateOperTest : public Sm2TokenTest {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a gateway
    // that did not start.
    void SetUp() override {
        Sm2TokenTest::SetUp();
        ASSERT_TRUE(gateway_.Start());
    }
    // A key store on the first container with its PIN proved.
    void OpenKey(KeyStoreRef& ks) {
        // ASSERT macros need a function returning void, which is why the key store comes in by
        // reference. A failure here leaves only this helper: it is recorded, but the calling test
        // goes on.
        ASSERT_EQ(ks.Init(kCsp, B64(a1_.signDer)), 0);
        ASSERT_EQ(ks.SetWorkPin(kPin), 0);
    }
    // The pointer is borrowed without a new reference, so the KeyStoreRef has to outlive the call
    // it is passed to.
    static IDispatch* Dispatch(const KeyStoreRef& ks) { return ks.p; }
    std::string GatewayCert() const { return B64(gateway_.CertDer()); }

    // gtest builds a new fixture object for each test, so each gateway starts with an empty
    // request list and the tests can use absolute counts such as 1u.
    TestGateway gateway_;
};

TEST_F(GateOperTest, SignRequestSendsTheEncodedTextAndKeepsTheGatewaysSignature) {
    Gate gate(gateway_.Url());
    // Starting from E_FAIL shows that the S_OK expected below was really written by the call.
    HRESULT hr = E_FAIL;
    ASSERT_EQ(gate.SM2Sign(Arg("a b&c"), &hr), 0);
    EXPECT_EQ(hr, S_OK);
    ASSERT_EQ(gateway_.Requests().size(), 1u);
    // Form encoding turns the space into "+" and "&" into "%26"; a bare "&" would end the text
    // field after "a b".
    EXPECT_EQ(gateway_.Requests()[0].raw, "cmd=signsm2&text=a+b%26c");
    EXPECT_EQ(gate.Text(&IGateOper::GetLastSvrCert), GatewayCert());
    // The signature is checked over the plain "a b&c", not over its encoded form, so the gateway
    // has to decode the field before it signs.
    EXPECT_TRUE(vort::test::Sm2SignatureVerifies(gateway_.CertDer(), "a b&c", Unb64(gate.Text(&IGateOper::GetLastSvrSig))))
        << "OpenSSL verifies the gateway's signature with its certificate";

    // A Chinese text goes out in the system code page, every byte escaped.
    const std::string gbk = vort::ui::ToAnsi("签名 1");
    ASSERT_EQ(gate.SM2Sign(Arg("签名 1")), 0);
    // The two characters make four bytes in code page 936, C7 A9 and C3 FB, and the space again
    // becomes "+". The expected body therefore holds only where the system code page is 936; UTF-8
    // would give six bytes.
    EXPECT_EQ(gateway_.Requests().back().raw, "cmd=signsm2&text=%C7%A9%C3%FB+1");
    EXPECT_TRUE(vort::test::Sm2SignatureVerifies(gateway_.CertDer(), gbk, Unb64(gate.Text(&IGateOper::GetLastSvrSig))));
    // Kept as the value the failure rows below must leave untouched.
    const std::string kept = gate.Text(&IGateOper::GetLastSvrSig);

    // No text: nothing is sent.
    EXPECT_EQ(gate.SM2Sign(nullptr, &hr), 0x10000000);
    // A missing argument is reported through the status alone: the HRESULT stays S_OK, whereas a
    // bad or refusing reply gives S_FALSE.
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(gateway_.Requests().size(), 2u) << "nothing sent";

    // The rows share one Gate and depend on their order. "text one" arrives in the fifth row and
    // is still expected in the last three; "U0lH" arrives in the seventh and is expected again in
    // the eighth. A row moved or inserted changes what the later ones must expect.
    struct Case {
        Answer answer;
        std::string text;  // for Answer::Text and Answer::Refuse
        LONG status;
        std::string errText;
        std::string sig, cert;  // what the getters give afterwards
        const char* why;
    } cases[] = {
        {Answer::PlainText, "", kNotJson, "Json Format err", kept, GatewayCert(), "plain text"},
        {Answer::Nothing, "", kNotJson, "Json Format err", kept, GatewayCert(), "an empty reply"},
        {Answer::Refuse, "sign service paused", kRefused, "sign service paused", kept, GatewayCert(),
         "\"ret\" 0 with its errinfo"},
        {Answer::Text, "{\"signed\":\"AAAA\"}", kNotJson, "Json Format err", kept, GatewayCert(), "no \"ret\""},
        {Answer::Text, "{\"ret\":\"1\",\"errinfo\":\"text one\"}", kRefused, "text one", kept, GatewayCert(),
         "\"ret\" is a text, not the number 1"},
        {Answer::Text, "{\"ret\":2}", kRefused, "text one", kept, GatewayCert(), "no errinfo keeps the last text"},
        {Answer::Text, "{\"ret\":1,\"signed\":\"U0lH\",\"cert\":7}", 0, "text one", "U0lH", GatewayCert(),
         "a cert that is not a text is not taken"},
        {Answer::Text, "{\"ret\":1}", 0, "text one", "U0lH", GatewayCert(), "nothing to take keeps both"},
    };
    for (const Case& c : cases) {
        gateway_.SetAnswer(c.answer);
        if (c.answer == Answer::Refuse) gateway_.SetRefusal(c.text);
        if (c.answer == Answer::Text) gateway_.SetAnswerText(c.text);
        HRESULT caseHr = E_FAIL;
        EXPECT_EQ(gate.SM2Sign(Arg("x"), &caseHr), c.status) << c.why;
        // In this table each row sends a request, so each non-zero status comes with S_FALSE.
        EXPECT_EQ(caseHr, c.status == 0 ? S_OK : S_FALSE) << c.why;
        EXPECT_EQ(gate.ErrText(), c.errText) << c.why;
        EXPECT_EQ(gate.Text(&IGateOper::GetLastSvrSig), c.sig) << c.why;
        EXPECT_EQ(gate.Text(&IGateOper::GetLastSvrCert), c.cert) << c.why;
        // No reply here sets this text, so it stays empty after accepted replies as well as failed
        // ones.
        EXPECT_EQ(gate.Text(&IGateOper::GetLastSvrTS), "") << c.why;
    }

    // A null URL keeps the one set.
    EXPECT_EQ(gate->SetURL(nullptr), S_FALSE);
    gateway_.SetAnswer(Answer::Json);
    EXPECT_EQ(gate.SM2Sign(Arg("still here")), 0);
    // The recorded text proves that the request reached the gateway at the old URL; the returned
    // status alone would not show which request was answered.
    EXPECT_EQ(gateway_.Requests().back().fields.at("text"), "still here");
}

// A log-on takes two requests: getrand fetches a random value, the key store signs it, and
// certlogin sends the value back with the certificate and the signature. The checks below break
// this chain at each step in turn and look at what was sent and which token remains.
TEST_F(GateOperTest, CertLoginSignsTheGatewaysRandOnTheKey) {
    KeyStoreRef ks;
    OpenKey(ks);
    Gate gate(gateway_.Url());
    HRESULT hr = E_FAIL;
    ASSERT_EQ(gate.CertLogin(Dispatch(ks), &hr), 0);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(gateway_.LoginsVerified(), 1) << "the gateway verified the key's signature with OpenSSL";
    const std::string token = gate.Text(&IGateOper::GetToken);
    EXPECT_EQ(token, gateway_.LastToken());
    EXPECT_FALSE(token.empty());
    const std::vector<TestGateway::Request> requests = gateway_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].raw, "cmd=getrand");
    EXPECT_EQ(requests[1].cmd, "certlogin");
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
    // body starts with this prefix. The random value differs from run to run, so the whole body
    // cannot be compared with a fixed text.
    EXPECT_EQ(requests[1].raw.rfind("cmd=certlogin&rand=", 0), 0u) << requests[1].raw;
    EXPECT_EQ(requests[1].fields.at("cert"), B64(a1_.signDer));
    // The signature is checked here a second time, apart from the gateway's own check, over the
    // rand field exactly as it was sent.
    EXPECT_TRUE(Verifies(a1_.signDer, Bytes(requests[1].fields.at("rand")), requests[1].fields.at("signed")));

    // The gateway gives a token for nothing else: a replayed log-on, or a fresh rand with the
    // signature of the old one.
    {
        // A bare HTTP client posts hand-made bodies, which the Gate object has no method for. The
        // first is the accepted log-on sent again unchanged: its rand has been used, so the
        // gateway no longer knows it.
        CHttpClient http;
        http.Init();
        EXPECT_EQ(std::string(http.Post(gateway_.Url().c_str(), requests[1].raw.c_str())),
                  "{\"ret\":0,\"errinfo\":\"unknown rand\"}");
        const std::string randReply = http.Post(gateway_.Url().c_str(), "cmd=getrand");
        // The marker "rand":" with its quotes is 8 characters long, so the value starts 8 past the
        // place found; the next 32 characters are the random value.
        const std::string rand = randReply.substr(randReply.find("\"rand\":\"") + 8, 32);
        // The fresh rand gets this body past the "unknown rand" answer, so the refusal must come
        // from the signature, which was made over the earlier value.
        const std::string forged = "cmd=certlogin&rand=" + rand + "&cert=" + FormUrlEncode(B64(a1_.signDer)) +
                                   "&signed=" + FormUrlEncode(requests[1].fields.at("signed"));
        EXPECT_EQ(std::string(http.Post(gateway_.Url().c_str(), forged.c_str())),
                  "{\"ret\":0,\"errinfo\":\"signature does not verify\"}");
        EXPECT_EQ(gateway_.LoginsVerified(), 1);
    }

    // No application name: nothing is sent; nor without a key store.
    const size_t sent = gateway_.Requests().size();
    LONG v = -99;
    EXPECT_EQ(gate->ReqCertLogin(Dispatch(ks), nullptr, &v), S_OK);
    EXPECT_EQ(v, 0x10000000);
    EXPECT_EQ(gate->ReqCertLogin(nullptr, Arg("app"), &v), S_OK);
    EXPECT_EQ(v, 0x10000000);
    EXPECT_EQ(gateway_.Requests().size(), sent) << "nothing sent";

    // The good log-on and the two hand-made posts have already been counted, so the rows compare
    // against this base instead of a fixed number.
    const size_t certloginsBefore = gateway_.Count("certlogin");
    // The certlogins column is a running total: the getrand rows stop before the second request
    // and leave it at 0, then each certlogin row adds one, giving 1 and 2. A refused getrand
    // passes its errinfo on as the error text, while a refused certlogin ends with "Json Format
    // err".
    struct Case {
        const char* cmd;  // the command answered otherwise
        Answer answer;
        std::string refusal;
        LONG status;
        std::string errText;
        size_t certlogins;  // "certlogin" requests sent by the table's rows so far
        const char* why;
    } cases[] = {
        {"getrand", Answer::Nothing, "", kNoRand, "Http post err", 0, "no reply to getrand"},
        {"getrand", Answer::PlainText, "", kNotJson, "Json Format err", 0, "getrand answered in plain text"},
        {"getrand", Answer::Refuse, "no rand today", kNotJson, "no rand today", 0, "a reply without rand"},
        {"certlogin", Answer::Refuse, "log-on refused", kNotJson, "Json Format err", 1, "no token"},
        {"certlogin", Answer::Nothing, "", kNotJson, "Json Format err", 2, "no reply to certlogin"},
    };
    for (const Case& c : cases) {
        // Only the named command is answered differently. In the certlogin rows getrand still
        // works, and so the second request is reached.
        gateway_.SetAnswer(c.answer, c.cmd);
        gateway_.SetRefusal(c.refusal);
        EXPECT_EQ(gate.CertLogin(Dispatch(ks), &hr), c.status) << c.why;
        EXPECT_EQ(hr, S_FALSE) << c.why;
        EXPECT_EQ(gate.ErrText(), c.errText) << c.why;
        EXPECT_EQ(gateway_.Count("certlogin"), certloginsBefore + c.certlogins) << c.why;
        EXPECT_EQ(gate.Text(&IGateOper::GetToken), token) << "the earlier token stays: " << c.why;
        // Puts the normal answer back for this command. Without it the getrand fault of the third
        // row would last into the fourth, and certlogin would never be sent.
        gateway_.SetAnswer(Answer::Json, c.cmd);
    }

    // A gateway that is not there.
    Gate dead("http://127.0.0.1:1/gate");
    // With nothing listening on port 1 the connection fails, which gives the same status and text
    // as a gateway that sends no reply to getrand.
    EXPECT_EQ(dead.CertLogin(Dispatch(ks)), kNoRand);
    EXPECT_EQ(dead.ErrText(), "Http post err");

    // The key taken out: the key store cannot sign, and no log-on is asked for.
    SetPresent("keyA", false);
    const size_t certlogins = gateway_.Count("certlogin");
    // getrand goes out before the key is needed, so it is the last request recorded. The failure
    // then comes from the key store and not from a reply, and the HRESULT stays S_OK, unlike in
    // the table above.
    EXPECT_EQ(gate.CertLogin(Dispatch(ks), &hr), kRefused);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(gateway_.Count("certlogin"), certlogins) << "no certlogin sent";
    EXPECT_EQ(gateway_.Requests().back().cmd, "getrand");
    EXPECT_EQ(gate.Text(&IGateOper::GetToken), token);
}

// The object picks the command from the certificate: verifysm2 for an SM2 signing certificate,
// verifyrsa for an RSA one. An encryption certificate, or data that is no certificate, is turned
// down before anything is sent.
TEST_F(GateOperTest, SignatureChecksGoByTheCertificatesAlgorithm) {
    RegisterKeyCtl();
    const vort::test::TestPki& pki = vort::test::TestPki::Get();
    KeyStoreRef ks;
    OpenKey(ks);
    const std::string text = "to be checked";
    ASSERT_EQ(ks.SignData(text), 0);
    const std::string sm2Sig = ks.GetSignData();
    // The SM2 signature comes from the token's key store; the RSA one is made directly with
    // OpenSSL from the test PKI's signing key.
    const std::string rsaSig = B64(Sha1Sign(pki.sign.key.get(), text));
    const std::string sm2Cert = B64(a1_.signDer), rsaCert = B64(pki.sign.der);

    Gate gate(gateway_.Url());
    struct Case {
        std::string text, sig, cert;
        LONG status;
        const char* cmd;  // the command sent; null: nothing sent
        const char* why;
    } cases[] = {
        {text, sm2Sig, sm2Cert, 0, "verifysm2", "SM2 signing certificate"},
        {text, rsaSig, rsaCert, 0, "verifyrsa", "RSA signing certificate"},
        {"other text", sm2Sig, sm2Cert, kGatewayFailed, "verifysm2", "the gateway refuses a wrong SM2 signature"},
        {"other text", rsaSig, rsaCert, kGatewayFailed, "verifyrsa", "the gateway refuses a wrong RSA signature"},
        {text, sm2Sig, B64(a1_.encDer), kNotSigningCert, nullptr, "SM2 encryption certificate"},
        {text, rsaSig, B64(pki.enc.der), kNotSigningCert, nullptr, "RSA encryption certificate"},
        {text, sm2Sig, "bm90IGEgY2VydA==", kNotSigningCert, nullptr, "not a certificate"},
    };
    for (const Case& c : cases) {
        // Counted afresh for each row, because rows that send nothing and rows that send one
        // request share the same table.
        const size_t before = gateway_.Requests().size();
        HRESULT hr = E_FAIL;
        EXPECT_EQ(gate.Status([&](LONG* v) { return gate->ReqVerifySign(Arg(c.text), Arg(c.sig), Arg(c.cert), v); }, &hr),
                  c.status)
            << c.why;
        // S_FALSE marks a refusal by the gateway. A certificate turned down locally keeps S_OK and
        // shows only in the status.
        EXPECT_EQ(hr, c.status == kGatewayFailed ? S_FALSE : S_OK) << c.why;
        const std::vector<TestGateway::Request> requests = gateway_.Requests();
        if (c.cmd == nullptr) {
            EXPECT_EQ(requests.size(), before) << "nothing sent: " << c.why;
            continue;
        }
        ASSERT_EQ(requests.size(), before + 1) << c.why;
        EXPECT_EQ(requests.back().raw, std::string("cmd=") + c.cmd + "&text=" + FormUrlEncode(c.text) +
                                           "&cert=" + FormUrlEncode(c.cert) + "&signed=" + FormUrlEncode(c.sig))
            << c.why;
        // The two accepted rows come first, while no refusal has yet set an error text; that is
        // why they can expect it to be empty.
        EXPECT_EQ(gate.ErrText(), c.status == 0 ? "" : "signature does not verify") << c.why;
    }

    // ReqVerifySig always asks for an SM2 check, fields in the same order.
    LONG v = -99;
    // The two methods order their arguments differently: ReqVerifySig takes signature, text, a
    // number, certificate; ReqVerifySign takes text, signature, certificate. All the texts are
    // BSTR, so a swap compiles without complaint.
    EXPECT_EQ(gate->ReqVerifySig(Arg(sm2Sig), Arg(text), 0, Arg(sm2Cert), &v), S_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(gateway_.Requests().back().raw, "cmd=verifysm2&text=to+be+checked&cert=" + FormUrlEncode(sm2Cert) +
                                                  "&signed=" + FormUrlEncode(sm2Sig));
    gateway_.SetRefusal("check refused");
    // With no command named, the refusal applies to verifysm2 and to the verifyrsa request made a
    // few lines further down.
    gateway_.SetAnswer(Answer::Refuse);
    EXPECT_EQ(gate->ReqVerifySig(Arg(sm2Sig), Arg(text), 0, Arg(sm2Cert), &v), S_FALSE);
    EXPECT_EQ(v, kGatewayFailed);
    EXPECT_EQ(gate.ErrText(), "check refused");
    EXPECT_EQ(gate->ReqVerifySign(Arg(text), Arg(rsaSig), Arg(rsaCert), &v), S_FALSE);
    EXPECT_EQ(v, kGatewayFailed);
    gateway_.SetAnswer(Answer::PlainText);
    EXPECT_EQ(gate->ReqVerifySig(Arg(sm2Sig), Arg(text), 0, Arg(sm2Cert), &v), S_FALSE);
    EXPECT_EQ(v, kNotJson);
    EXPECT_EQ(gate.ErrText(), "Json Format err");

    // Any text missing: nothing is sent.
    const size_t before = gateway_.Requests().size();
    const Arg a("x");
    for (int missing = 0; missing < 3; ++missing) {
        // A new array on each pass means exactly one argument is null at a time; the others share
        // the one string held by a.
        BSTR args[3] = {a, a, a};
        args[missing] = nullptr;
        EXPECT_EQ(gate->ReqVerifySig(args[0], args[1], 0, args[2], &v), S_OK);
        EXPECT_EQ(v, 0x10000000) << missing;
        EXPECT_EQ(gate->ReqVerifySign(args[0], args[1], args[2], &v), S_OK);
        EXPECT_EQ(v, 0x10000000) << missing;
    }
    EXPECT_EQ(gateway_.Requests().size(), before);
}

TEST_F(GateOperTest, UploadKeepsOnlyTheReceiptItemsPresent) {
    Gate gate(gateway_.Url());
    // Turns eight C strings into BSTRs, keeping a null pointer as a null BSTR so that a missing
    // argument can be tested. The list must have exactly eight entries, since b[0] to b[7] are
    // read without a check.
    auto upload = [&gate](const std::vector<const char*>& args, HRESULT* hr = nullptr) {
        std::vector<BSTR> b;
        for (const char* a : args) b.push_back(a != nullptr ? SysAllocString(U16(a).c_str()) : nullptr);
        LONG v = gate.Status([&](LONG* out) { return gate->ReqUploadMedRecord(b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], out); },
                             hr);
        // Input strings remain the caller's in COM, so they are freed after the call.
        // SysFreeString accepts null, so missing arguments need no special case.
        for (BSTR s : b) SysFreeString(s);
        return v;
    };
    using Getter = HRESULT (STDMETHODCALLTYPE IGateOper::*)(BSTR*);
    // Pairs each name in the gateway's receipt with the getter that must return it. Both receipts
    // below are checked through this one table, so a new receipt item needs a row here and a
    // change to the count of 9.
    const std::pair<const char*, Getter> items[] = {
        {"serial", &IGateOper::GetSvrStorageSerial}, {"id", &IGateOper::GetSvrStorageId},
        {"svrtime", &IGateOper::GetSvrStorageTime},  {"svrsig", &IGateOper::GetSvrStorageSig},
        {"svrcert", &IGateOper::GetSvrStoreCert},    {"clicert", &IGateOper::GetClicert},
        {"clisig", &IGateOper::GetClisig},           {"timestamp", &IGateOper::GetSvrStorageTimestamp},
        {"errinfo", &IGateOper::GetLastErrText},
    };

    HRESULT hr = E_FAIL;
    ASSERT_EQ(upload({"病历", "A1", "D 7", "a&b.pdf", "info", "U0lHMQ==", "Q0VSVA==", "2026-12-18"}, &hr), 0);
    EXPECT_EQ(hr, S_OK);
    // Fields are sent in argument order. The Chinese name goes out as code page bytes, "D 7"
    // becomes "D+7", and the "=" padding of the Base64 texts becomes "%3D" so that it cannot be
    // read as a field separator.
    EXPECT_EQ(gateway_.Requests().back().raw,
              "cmd=insert_sign_record&appname=%B2%A1%C0%FA&appid=A1&docid=D+7&docname=a%26b.pdf&textinfo=info"
              "&signdata=U0lHMQ%3D%3D&signcert=Q0VSVA%3D%3D&signdate=2026-12-18");
    std::map<std::string, std::string> first = gateway_.LastReceipt();
    // Fatal on purpose: the lookups with at() below would throw if the receipt lacked an item.
    ASSERT_EQ(first.size(), 9u);
    for (const auto& [name, getter] : items) EXPECT_EQ(gate.Text(getter), first.at(name)) << name;
    // The gateway signs the Base64 text of the client signature as it was sent, not the bytes it
    // decodes to.
    EXPECT_TRUE(vort::test::Sm2SignatureVerifies(gateway_.CertDer(), "U0lHMQ==", Unb64(first.at("svrsig"))));

    // A receipt without "clisig", "timestamp" and "errinfo" keeps their earlier texts; no date is
    // sent empty.
    gateway_.LeaveOut({"clisig", "timestamp", "errinfo"});
    ASSERT_EQ(upload({"app", "A2", "D8", "doc", "info", "U0lHMg==", "Q0VSVA==", nullptr}), 0);
    // "&signdate=" is 10 characters long, so finding it as the last 10 shows that the field is
    // present and has no value.
    EXPECT_EQ(gateway_.Requests().back().raw.substr(gateway_.Requests().back().raw.size() - 10), "&signdate=");
    const std::map<std::string, std::string> second = gateway_.LastReceipt();
    for (const auto& [name, getter] : items) {
        // An item in the second receipt must replace the old text; one left out must still read as
        // in the first receipt.
        const bool present = second.count(name) == 1;
        EXPECT_EQ(gate.Text(getter), present ? second.at(name) : first.at(name)) << name;
    }
    // A changed serial shows that the second receipt was really taken; if the serials were equal,
    // the loop above could not tell new from kept.
    EXPECT_NE(gate.Text(&IGateOper::GetSvrStorageSerial), first.at("serial"));
    // The second upload sent "U0lHMg==", so reading "U0lHMQ==" shows that the getter gives what
    // the receipt last held, not what the client last sent.
    EXPECT_EQ(gate.Text(&IGateOper::GetClisig), "U0lHMQ==") << "the earlier client signature";

    // A refusal: its errinfo, and the receipt stays.
    gateway_.SetRefusal("record refused");
    gateway_.SetAnswer(Answer::Refuse);
    EXPECT_EQ(upload({"app", "A3", "D9", "doc", "info", "x", "y", "z"}, &hr), kGatewayFailed);
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(gate.ErrText(), "record refused");
    // The refused record leaves the receipt of the second upload in place, so callers must look at
    // the status before they take the getters' texts as belonging to the latest upload.
    EXPECT_EQ(gate.Text(&IGateOper::GetSvrStorageSerial), second.at("serial"));
    gateway_.SetAnswer(Answer::PlainText);
    EXPECT_EQ(upload({"app", "A3", "D9", "doc", "info", "x", "y", "z"}), kNotJson);
    EXPECT_EQ(gate.ErrText(), "Json Format err");

    // Any of the first seven missing: nothing is sent.
    const size_t before = gateway_.Requests().size();
    // The loop stops before the eighth argument, the date, because a null date is allowed and is
    // sent as an empty field, as the second upload showed.
    for (size_t missing = 0; missing < 7; ++missing) {
        std::vector<const char*> args = {"a", "b", "c", "d", "e", "f", "g", "h"};
        args[missing] = nullptr;
        EXPECT_EQ(upload(args, &hr), 0x10000000) << missing;
        EXPECT_EQ(hr, S_OK);
    }
    EXPECT_EQ(gateway_.Requests().size(), before);
    EXPECT_EQ(gate.Text(&IGateOper::GetLastSvrTS), "");
}

TEST_F(GateOperTest, TimeoutIsInSecondsAndEndsAStalledRequest) {
    Gate gate(gateway_.Url());
    // The tests before this one never call SetTimeout and so run with the client's default.
    gate->SetTimeout(5);
    gateway_.SetAnswer(Answer::Stall);
    // An answer after one second comes within five seconds (not five milliseconds) ...
    gateway_.SetStall(1000);
    EXPECT_EQ(gate.SM2Sign(Arg("slow")), 0);
    // ... one after twenty is given up (within five seconds, not the 60 seconds of a new client).
    gateway_.SetStall(20000);
    // The status tells the two time-outs apart without a clock: with 60 seconds the reply would
    // arrive after 20 and give 0. A request given up counts as an empty reply, hence the JSON
    // error.
    EXPECT_EQ(gate.SM2Sign(Arg("stalled")), kNotJson);
    EXPECT_EQ(gate.ErrText(), "Json Format err");
    gateway_.Stop();
}

// The seal server's JSON call answered with one picture, for a seal read in the same process.
class SealServer {
public:
    SealServer() {
        // The reply lists one picture, which is why each seal read below expects 1. The route is
        // registered before the server starts.
        server_.server().Post("/seal", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"result\":[{\"byteimgbuf\":\"R0lGpic\",\"type\":\"gif\"}]}", "application/json");
        });
        // gtest's fatal assertions cannot be used in a constructor, so this is EXPECT and the
        // object is built even if the start fails.
        EXPECT_TRUE(server_.Start());
    }
    std::string Url() const { return server_.Url("/seal"); }

private:
    vort::test::LocalHttpServer server_;
};

// Objects are created, used and released in overlapping order, with a seal read in between, to
// show that the end of one client does not disturb the others in the process.
TEST_F(GateOperTest, ClientsOutliveOneAnother) {
    RegisterKeyCtl();
    SealServer seals;
    auto create = [this] { return Create<IDispatch>(keyctl::CLSID_GateOper, IID_IDispatch); };
    // Calls the method by name through IDispatch, so the status arrives as the call's result and
    // not through an out parameter. A result that is not VT_I4 becomes -99 and fails the
    // comparison with 0.
    auto sign = [this](IDispatch* g, const char16_t* text) {
        VARIANT r;
        VariantInit(&r);
        EXPECT_EQ(Call(g, IdOf(g, u"ReqSM2Sign"), DISPATCH_METHOD, {Text(text), Long(0)}, &r), S_OK);
        LONG status = r.vt == VT_I4 ? r.lVal : -99;
        VariantClear(&r);
        return status;
    };
    // Each read creates its own seal array and releases it before returning, so one more object
    // has come and gone each time the clients are used again.
    auto readSeals = [this, &seals] {
        IDispatch* a = Create<IDispatch>(keyctl::CLSID_CSealArray, IID_IDispatch);
        VARIANT r;
        VariantInit(&r);
        EXPECT_EQ(Call(a, IdOf(a, u"ReadWebSeal"), DISPATCH_METHOD,
                       {Text(U16(kCsp).c_str()), Text(U16(B64(a1_.signDer)).c_str()), Text(U16(seals.Url()).c_str())}, &r),
                  S_OK);
        a->Release();
        return r.vt == VT_I4 ? r.lVal : -99;
    };
    const std::u16string url = U16(gateway_.Url());

    IDispatch* first = create();
    IDispatch* second = create();
    ASSERT_TRUE(first != nullptr && second != nullptr);
    for (IDispatch* g : {first, second}) {
        VARIANT r;
        VariantInit(&r);
        EXPECT_EQ(Call(g, IdOf(g, u"SetURL"), DISPATCH_METHOD, {Text(url.c_str())}, &r), S_OK);
    }
    EXPECT_EQ(sign(first, u"one"), 0);
    EXPECT_EQ(sign(second, u"two"), 0);
    EXPECT_EQ(readSeals(), 1);

    first->Release();
    // The second client has to keep working, with the URL it was given, after the first is gone.
    EXPECT_EQ(sign(second, u"after the first went"), 0);
    EXPECT_EQ(readSeals(), 1);
    IDispatch* third = create();
    // The third client is created while the second still lives and is first used after the second
    // is released, so it has to work as the only one left.
    second->Release();
    VARIANT r;
    VariantInit(&r);
    EXPECT_EQ(Call(third, IdOf(third, u"SetURL"), DISPATCH_METHOD, {Text(url.c_str())}, &r), S_OK);
    EXPECT_EQ(sign(third, u"three"), 0);
    EXPECT_EQ(readSeals(), 1);
    third->Release();
    // The four are "one", "two", "after the first went" and "three". The seal reads go to the
    // other server and do not count here.
    EXPECT_EQ(gateway_.Count("signsm2"), 4u);
}

}  // namespace
