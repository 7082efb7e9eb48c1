// The control's time-stamp methods against the loopback time-stamp authority, the time-stamp form
// of SignDataEx, and the file forms of signing and verifying. OpenSSL is the check: `openssl ts
// -verify` for the tokens, `openssl cms -verify` for the signed messages and files. The test
// authority chains to the test PKI's root and intermediate, which sit in "ROOT" and "CA"; the
// client signing certificate of the authority's test CA sits in slot 0 with its key in "MY".
#include <QApplication>

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <time.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ControlFixture.h"
#include "ControlTestUtil.h"
#include "CryptoCtrlErrors.h"
#include "VORT_CryptoCtrl.h"
#include "cryptoClass/VORT_Error.h"
#include "cryptoctlCtrl.h"
#include "stdMessageBox.h"
#include "testsupport/BridgeTestSupport.h"
#include "testsupport/ComTestSupport.h"
#include "testsupport/TestPki.h"
#include "testsupport/TestTsa.h"
#include "vort/ui/UiService.h"

namespace {

namespace fs = std::filesystem;
using namespace cryptoctl::test;
using vort::test::AuthorityCa;
using vort::test::PkiEntity;
using vort::test::TestPki;
using vort::test::TestTsa;
using vort::ui::ScriptedUiScope;

// What OpenSSL reads in a DER token: the serial number and the imprint in hex, genTime.
struct TokenFields {
    // The magnitude bytes OpenSSL keeps, without the sign byte of the DER form: a serial encoded
    // as 02 02 00 80 reads "80" here, not "0080".
    std::string serialHex;
    // Hex of the whole DER MessageImprint, so the algorithm identifier comes before the digest; it
    // is longer than the plain digest that GetTimeStampSrcHash returns.
    std::string imprintHex;
    // Broken-down UTC, as the token carries it; a caller that wants local time has to convert it.
    struct tm genTime {};
};
// Parses the token as PKCS#7 and reads the TSTInfo inside it. Bytes that do not parse leave both
// texts empty, so callers check serialHex before they trust the other fields.
TokenFields ReadToken(const std::string& der) {
    TokenFields f;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    TS_TST_INFO* info = p7 != nullptr ? PKCS7_to_TS_TST_INFO(p7) : nullptr;
    if (info != nullptr) {
        const ASN1_INTEGER* serial = TS_TST_INFO_get_serial(info);
        f.serialHex = Hex(serial->data, static_cast<size_t>(serial->length));
        unsigned char* imprint = nullptr;
        // With a null output pointer i2d allocates the buffer itself, hence the OPENSSL_free
        // below. A failed encoding returns a negative length, which becomes an empty text.
        const int n = i2d_TS_MSG_IMPRINT(TS_TST_INFO_get_msg_imprint(info), &imprint);
        f.imprintHex = Hex(imprint, n > 0 ? static_cast<size_t>(n) : 0);
        OPENSSL_free(imprint);
        ASN1_TIME_to_tm(TS_TST_INFO_get_time(info), &f.genTime);
    }
    // Both free functions accept null, so the failed parses need no branch of their own. The
    // serial and the imprint read above belong to info and must be copied out before this point.
    TS_TST_INFO_free(info);
    PKCS7_free(p7);
    return f;
}

// Prints the fields as they stand, with no zone conversion, so the same function serves UTC and
// local values. The result is 19 characters, as in "2024-01-02 03:04:05", and fits the buffer with
// its terminator.
std::string TimeText(const struct tm& t) {
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
    return text;
}

// The unsigned time-stamp attribute of the first signer of a DER message ("" without one).
std::string TokenAttribute(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
    std::string out;
    if (cms == nullptr) return out;
    // The signer info is borrowed from cms: it goes away with CMS_ContentInfo_free and is not
    // freed on its own.
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    // The 1 makes OpenSSL take the text as a dotted number and not look it up as a name. The
    // object is allocated and freed below.
    ASN1_OBJECT* oid = OBJ_txt2obj(kTokenAttribute, 1);
    // Starting at -1 searches from the first attribute on; a negative result means that the signer
    // carries no such attribute, and the text stays empty.
    const int at = CMS_unsigned_get_attr_by_OBJ(si, oid, -1);
    if (at >= 0) {
        // For a SEQUENCE, OpenSSL keeps the complete element with its tag and length. The bytes
        // can therefore be compared directly with the decoded token text and be given to
        // ReadToken.
        ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, at), 0);
        if (value != nullptr && value->type == V_ASN1_SEQUENCE)
            out.assign(reinterpret_cast<const char*>(value->value.sequence->data), value->value.sequence->length);
    }
    ASN1_OBJECT_free(oid);
    CMS_ContentInfo_free(cms);
    return out;
}

// Runs an authority of its own for each test, so the request counts start at zero and a mode set
// in one test does not reach the next. The tests drive the control through ctl_ and look at the
// engine behind it through E().
class ControlTspTest : public ControlFixture {
protected:
    void SetUp() override {
        // A failed ASSERT in the base SetUp would only leave that function; the wrapper makes this
        // one stop as well, before it uses what the base did not set up.
        ASSERT_NO_FATAL_FAILURE(ControlFixture::SetUp());
        ASSERT_TRUE(TrustTestTsa());
        Use(AuthorityCa::Get().sign, 0, AT_SIGNATURE);
        ASSERT_TRUE(tsa_.Start());
        // Kept in a member so that the pointer from url_.c_str() stays valid for the whole test,
        // also inside the tables of arguments.
        url_ = tsa_.Url();
    }
    void TearDown() override {
        tsa_.Stop();
        ControlFixture::TearDown();
    }

    // The seven texts and the authority's certificate, to see that a failure changed nothing.
    std::vector<std::string> Getters() {
        // The order matters to callers: index 5 is the source hash, which one test reads by
        // number, and the certificate of slot 9 comes last, at index 7.
        std::vector<std::string> v = {Text(ctl_->GetTimeStampVersion()),        Text(ctl_->GetTimeStampTimeStr()),
                                      Text(ctl_->GetTimeStampSerialNumber()),   Text(ctl_->GetTimeStampMessageImprint()),
                                      Text(ctl_->GetTimeStampToken()),          Text(ctl_->GetTimeStampSrcHash()),
                                      Text(ctl_->GetTimeStampSrcAlgo())};
        // The certificate is copied by its encoded bytes and not kept as a pointer, so a snapshot
        // stays comparable after the slot has been filled again. An empty slot gives an empty
        // text.
        const CERT_CONTEXT* slot9 = E().UserCertSlots[9];
        v.push_back(slot9 != nullptr ? std::string(reinterpret_cast<const char*>(slot9->pbCertEncoded), slot9->cbCertEncoded)
                                     : std::string());
        return v;
    }
    // Lets the authority answer in the mode, then requests a time stamp over the data.
    long Request(TestTsa::Mode mode, const char* data, const char* oid = kSha1) {
        // The mode stays set after the call. A later signing call that fetches a token of its own
        // is answered in the same mode.
        tsa_.SetMode(mode);
        // Besides the stamp itself, a successful call leaves the URL in the engine, and that is
        // how the signing tests give the control its server.
        return ctl_->RequestTimeStamp(url_.c_str(), data, oid);
    }

    TestTsa tsa_;
    std::string url_;
};

// ---- Time stamps ------------------------------------------------------------------------------------

TEST_F(ControlTspTest, AFreshControlHasNoTimeStamp) {
    for (const std::string& text : Getters()) EXPECT_EQ(text, "");
    // Reading the getters without a time stamp yields empty texts and is not an error.
    EXPECT_EQ(Code(), 0);
    // The scope records the windows the control asks for, so the empty list below shows that the
    // refusal came without opening one.
    ScriptedUiScope ui;
    EXPECT_EQ(ctl_->ViewTimeStampCertWnd(), -6038);
    EXPECT_EQ(Message(), "无时间戳签名者证书");
    EXPECT_TRUE(ui.Shown().empty());
}

TEST_F(ControlTspTest, AGrantedTimeStampFillsTheGettersAndVerifiesWithOpenSsl) {
    // The Chinese part makes the digest depend on the encoding: hashing the text as UTF-8 or
    // UTF-16 would give another value than hashing its GBK bytes.
    const std::string data = std::string("stamp ") + kChineseGbk;
    ASSERT_EQ(Request(TestTsa::Mode::Granted, data.c_str(), kSha256), 0) << Message();
    EXPECT_EQ(Code(), 0);
    EXPECT_EQ(tsa_.requests(), 1);

    // The request: version 1, the imprint of the text's GBK bytes without parameters, certReq,
    // no nonce and no policy.
    const std::vector<uint8_t> sent = tsa_.LastRequest();
    // d2i moves the pointer it is given past what it has read, so it gets a copy and not the
    // vector's own pointer.
    const unsigned char* q = sent.data();
    TS_REQ* req = d2i_TS_REQ(nullptr, &q, static_cast<long>(sent.size()));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(TS_REQ_get_version(req), 1);
    EXPECT_EQ(TS_REQ_get_cert_req(req), 1);
    EXPECT_EQ(TS_REQ_get_nonce(req), nullptr);
    EXPECT_EQ(TS_REQ_get_policy_id(req), nullptr);
    // Borrowed from req, so it has to be compared before TS_REQ_free.
    const ASN1_OCTET_STRING* digest = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(req));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(digest->data), digest->length), Digest(EVP_sha256(), data));
    TS_REQ_free(req);

    EXPECT_EQ(Text(ctl_->GetTimeStampVersion()), "1");
    EXPECT_EQ(Text(ctl_->GetTimeStampSrcHash()), Hex(Digest(EVP_sha256(), data)));
    EXPECT_EQ(Text(ctl_->GetTimeStampSrcAlgo()), kSha256);
    const std::string tokenText = Text(ctl_->GetTimeStampToken());
    EXPECT_EQ(tokenText.find("-----"), std::string::npos);
    // Characters 0 to 63 are the first line, which puts its CR LF at 64 and 65.
    EXPECT_EQ(tokenText.substr(64, 2), "\r\n") << "lines of 64 characters";
    EXPECT_NE(tokenText.substr(tokenText.size() - 2), "\r\n") << "no line end after the last line";
    // Unb64 drops the line ends before it decodes, because its Base64 filter is set to read text
    // without them.
    const std::string token = Unb64(tokenText);
    const TokenFields fields = ReadToken(token);
    ASSERT_FALSE(fields.serialHex.empty());
    EXPECT_EQ(Text(ctl_->GetTimeStampSerialNumber()), fields.serialHex);
    EXPECT_EQ(Text(ctl_->GetTimeStampMessageImprint()), fields.imprintHex);
    // Local time at Asia/Shanghai (UTC+8), without a zone mark.
    struct tm gen = fields.genTime;
    // timegm reads the fields as UTC and may normalise the struct it is given, so it works on a
    // copy of the constant fields.
    time_t at = timegm(&gen);
    struct tm local {};
    localtime_r(&at, &local);
    // The next comparison rests on the zone of the process, so that is checked first. A genTime of
    // 20:00:00 UTC has to come back as 04:00:00 of the following day.
    EXPECT_EQ(local.tm_gmtoff, 8 * 3600);
    EXPECT_EQ(Text(ctl_->GetTimeStampTimeStr()), TimeText(local));

    // OpenSSL verifies the token over the data, chained to the test PKI.
    const std::string tokenFile = Host("token.der", token);
    const std::string dataFile = Host("data.bin", data);
    const std::string caFile = Host("root.pem", TestPki::Get().root.Pem());
    const std::string interFile = Host("inter.pem", TestPki::Get().intermediate.Pem());
    std::string out;
    // The option -token_in tells OpenSSL that the input is the bare token and not a whole
    // time-stamp response, which also has a status. The exit code is 0 when the check passes.
    EXPECT_EQ(Openssl({"ts", "-verify", "-data", dataFile, "-in", tokenFile, "-token_in", "-CAfile", caFile,
                       "-untrusted", interFile},
                      &out),
              0)
        << out;
    // The counter-check: one more byte changes the digest, so the same token must fail. This shows
    // that the success above depends on the data.
    const std::string otherFile = Host("other.bin", data + "!");
    EXPECT_NE(Openssl({"ts", "-verify", "-data", otherFile, "-in", tokenFile, "-token_in", "-CAfile", caFile,
                       "-untrusted", interFile}),
              0);

    // The authority's certificate is slot 9, and the view shows it.
    const auto& tsaDer = vort::test::TsaCertificates::Get().tsa.der;
    // Fatal when the slot is empty, since the next statement reads through the pointer.
    ASSERT_NE(E().UserCertSlots[9], nullptr);
    EXPECT_EQ(std::vector<uint8_t>(E().UserCertSlots[9]->pbCertEncoded,
                                   E().UserCertSlots[9]->pbCertEncoded + E().UserCertSlots[9]->cbCertEncoded),
              tsaDer);
    ScriptedUiScope ui;
    EXPECT_EQ(ctl_->ViewTimeStampCertWnd(), 0);
    EXPECT_EQ(Code(), 0);
    ASSERT_EQ(ui.Shown().size(), 1u);
    EXPECT_EQ(ui.Shown()[0].kind, vort::ui::kViewCertificate);
    EXPECT_NE(ui.Shown()[0].Field("serial"), "");
}

TEST_F(ControlTspTest, ARefusedReplyLeavesThePreviousTimeStampWhole) {
    // The stamp over "first" is the state that must survive. The refused requests are made over
    // "second", so a text taken over from one of them would differ from the snapshot.
    ASSERT_EQ(Request(TestTsa::Mode::Granted, "first"), 0) << Message();
    const std::vector<std::string> before = Getters();
    // Confirms that the snapshot really describes "first"; a snapshot of empty texts would also
    // compare equal after each refusal and prove nothing.
    ASSERT_EQ(before[5], Hex(Digest(EVP_sha1(), "first")));
    // The message tells the stage that refused. A wrong content type, a body that is not DER and a
    // body too long or cut short are response errors, a status other than 0 is a status error, and
    // a token over other data or from an unacceptable signer is a decoding error.
    const struct {
        TestTsa::Mode mode;
        const char* message;
        const char* why;
    } refused[] = {
        {TestTsa::Mode::Rejection, "时间戳解码状态错误", "status 2"},
        {TestTsa::Mode::GrantedWithMods, "时间戳解码状态错误", "status 1, granted with modifications"},
        {TestTsa::Mode::WrongContentType, "时间戳响应错误", "another content type"},
        {TestTsa::Mode::OtherData, "时间戳解码错误", "a token over other data"},
        {TestTsa::Mode::UntrustedSigner, "时间戳解码错误", "a signer without a trusted chain"},
        {TestTsa::Mode::ExpiredSigner, "时间戳解码错误", "an expired signer"},
        {TestTsa::Mode::NotDer, "时间戳响应错误", "not DER"},
        {TestTsa::Mode::Oversized, "时间戳响应错误", "64 MiB announced"},
        {TestTsa::Mode::OversizedChunked, "时间戳响应错误", "a chunked body past the bound"},
        {TestTsa::Mode::ShortBody, "时间戳响应错误", "cut short"},
    };
    for (const auto& r : refused) {
        const long code = Request(r.mode, "second");
        EXPECT_NE(code, 0) << r.why;
        // The number itself is left open, but the returned value and the stored error code must
        // agree, since a page may look at either.
        EXPECT_EQ(Code(), code) << r.why;
        EXPECT_EQ(Message(), r.message) << r.why;
        EXPECT_EQ(Getters(), before) << r.why;
    }
    // A time stamp over other data with the same algorithm: still the first one's texts.
    EXPECT_EQ(Text(ctl_->GetTimeStampSrcHash()), Hex(Digest(EVP_sha1(), "first")));
}

TEST_F(ControlTspTest, StalledRepliesEndWithinTheTimeOut) {
    ASSERT_EQ(Request(TestTsa::Mode::Granted, "first"), 0) << Message();
    const std::vector<std::string> before = Getters();
    for (TestTsa::Mode mode : {TestTsa::Mode::StallHeaders, TestTsa::Mode::StallBody}) {
        // An authority of its own for each stall: one still stalling would hold the next request.
        TestTsa stalling;
        ASSERT_TRUE(stalling.Start());
        stalling.SetMode(mode);
        // The steady clock does not jump when the system time is set. The limits below allow five
        // seconds on top of the waits: 30 + 5 for stalled headers and 2 * 30 + 5 for a stalled
        // body.
        const auto start = std::chrono::steady_clock::now();
        const long code = ctl_->RequestTimeStamp(stalling.Url().c_str(), "second", kSha1);
        // The cast cuts to whole seconds, so 35.9 seconds still counts as 35.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_NE(code, 0);
        EXPECT_EQ(Message(), "时间戳响应错误");
        // Every wait for the reply is bounded by 30 seconds; a body that stops half-way costs two
        // waits (the read that returns the half, then the one that fails).
        EXPECT_LE(seconds, mode == TestTsa::Mode::StallBody ? 65 : 35) << static_cast<int>(mode);
        EXPECT_EQ(Getters(), before);
    }
}

TEST_F(ControlTspTest, ArgumentsAndAnEmptyServerListAreRefusedBeforeAnythingIsSent) {
    // These calls go through the control, which checks its three arguments together: whichever one
    // is empty, and also a null URL, gives the same code and the same general message.
    const struct {
        const char* url;
        const char* data;
        const char* oid;
        const char* why;
    } empty[] = {
        {"", "data", kSha1, "no URL"},
        {url_.c_str(), "", kSha1, "no data"},
        {url_.c_str(), "data", "", "no algorithm"},
        {nullptr, "data", kSha1, "a missing URL"},
    };
    for (const auto& e : empty) {
        EXPECT_EQ(ctl_->RequestTimeStamp(e.url, e.data, e.oid), -6002) << e.why;
        EXPECT_EQ(Message(), "参数错误") << e.why;
    }
    EXPECT_TRUE(E().m_TimeStampServers.empty()) << "a refused call leaves the list";
    // From here the engine is called directly, past the control's own check, and names what is
    // missing. Data and algorithm are valid in this call, so the empty server list is the reason.
    EXPECT_EQ(E().RequestTimeStamp(reinterpret_cast<const unsigned char*>("data"), 4, kSha1), -6002);
    EXPECT_EQ(Message(), "没有指定时间戳服务器地址");
    EXPECT_EQ(tsa_.requests(), 0) << "an empty list sends nothing";

    // Returns 1 for an address it takes into the list. With a server present, the following
    // refusals come from the data and the algorithm.
    EXPECT_EQ(E().SetTimeStampUrl(url_.c_str()), 1);
    EXPECT_EQ(E().RequestTimeStamp(reinterpret_cast<const unsigned char*>("data"), 0, kSha1), -6002);
    EXPECT_EQ(Message(), "请求数据为空");
    EXPECT_EQ(E().RequestTimeStamp(reinterpret_cast<const unsigned char*>("data"), 4, ""), -6002);
    EXPECT_EQ(Message(), "输入摘要算法为空");
    // The identifier is not empty, so it passes the check before and fails when the data is to be
    // hashed. That still happens before a connection is made, as the request count shows.
    EXPECT_NE(E().RequestTimeStamp(reinterpret_cast<const unsigned char*>("data"), 4, "1.2.3.4"), 0);
    EXPECT_EQ(Message(), "哈希时间戳数据失败");
    EXPECT_EQ(tsa_.requests(), 0);
    // An empty address returns 0 and also empties the list, which held the server set above.
    EXPECT_EQ(E().SetTimeStampUrl(""), 0);
    EXPECT_TRUE(E().m_TimeStampServers.empty());

    // The page's text is stamped as it stands, whatever InputDataType says.
    ctl_->SetInputDataType(1);
    // "YWJj" is the Base64 form of "abc". The hash expected below is that of the four characters,
    // not of the three bytes they would decode to.
    ASSERT_EQ(Request(TestTsa::Mode::Granted, "YWJj"), 0) << Message();
    EXPECT_EQ(Text(ctl_->GetTimeStampSrcHash()), Hex(Digest(EVP_sha1(), "YWJj")));
}

// ---- Signing with a time-stamp token ----------------------------------------------------------------

TEST_F(ControlTspTest, SignDataExWithTimeStampEmbedsTheTokenAndItsTime) {
    // This request leaves the server address behind for SignDataEx, which has no argument filled
    // with one. It is the first of the two requests counted below.
    ASSERT_EQ(Request(TestTsa::Mode::Granted, "set the server"), 0) << Message();
    const std::string signedText = Text(ctl_->SignDataEx("abc", kSha1, 1, 1, "", 2, ""));
    ASSERT_FALSE(signedText.empty()) << Message();
    EXPECT_EQ(tsa_.requests(), 2);
    const std::string der = Unb64(signedText);
    const std::string file = Host("ts.p7", der);
    std::string out;
    ASSERT_EQ(CmsVerify({"-inform", "DER", "-in", file}, &out), 0);
    EXPECT_EQ(out, "abc");
    // The token of the signature is the one the getters now describe, over the signed data.
    const std::string token = TokenAttribute(der);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(token, Unb64(Text(ctl_->GetTimeStampToken())));
    // The token covers the signed data itself and not the signature value: its source hash is the
    // SHA-1 of "abc".
    EXPECT_EQ(Text(ctl_->GetTimeStampSrcHash()), Hex(Digest(EVP_sha1(), "abc")));
    // ReturnSigningTime gives the genTime in UTC, whereas GetTimeStampTimeStr gives local time.
    // For a genTime of 20:00:00 the first says 20:00:00 and the second 04:00:00.
    EXPECT_EQ(Text(ctl_->ReturnSigningTime(signedText.c_str())), TimeText(ReadToken(token).genTime))
        << "the signing time is the token's genTime";

    // A refused token: its code, and no signature.
    const std::vector<std::string> before = Getters();
    tsa_.SetMode(TestTsa::Mode::Rejection);
    EXPECT_EQ(Text(ctl_->SignDataEx("abc", kSha1, 1, 1, "", 2, "")), "");
    EXPECT_NE(Code(), 0);
    EXPECT_EQ(Message(), "时间戳解码状态错误");
    EXPECT_EQ(Getters(), before);
}

// ---- Files ------------------------------------------------------------------------------------------

TEST_F(ControlTspTest, SignFileExWritesDerThatOpenSslVerifiesAndBase64OnRequest) {
    // The length is given because the text holds zero bytes, at which a C string would end: 4 + 1
    // + 5 + 2 + 6 + 1 = 19.
    const std::string bytes("zero\0bytes\0\0inside\xff", 19);
    const std::string src = File("src.bin", bytes);
    fs::permissions(dir_ / "src.bin", fs::perms::owner_read | fs::perms::group_read);
    const std::string text = Text(ctl_->SignFileEx(src.c_str(), "C:\\out.p7", kSha256, 1, 0, ""));
    ASSERT_FALSE(text.empty()) << Message() << " (a read-only input signs)";
    // The length counts the characters of the returned Base64 text, not the DER bytes in the file.
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(text.size()));
    EXPECT_EQ(Read("out.p7"), Unb64(text)) << "OutputDataType 0: DER in the file, Base64 returned";
    std::string out;
    // With -binary OpenSSL does not treat the content as text, so the bytes can be compared one
    // for one.
    ASSERT_EQ(CmsVerify({"-binary", "-inform", "DER", "-in", (dir_ / "out.p7").string()},
                      &out),
              0);
    EXPECT_EQ(out, bytes) << "every byte, the zeros too";

    ctl_->SetOutputDataType(1);
    // The 0 after the algorithm leaves the signer's certificate out of the message. The
    // verification with slot 0 further down needs a file signed this way.
    const std::string text64 = Text(ctl_->SignFileEx(src.c_str(), "C:\\out.b64", kSha256, 0, 1, ""));
    ASSERT_FALSE(text64.empty()) << Message();
    EXPECT_EQ(Read("out.b64"), text64) << "OutputDataType 1: the Base64 text in the file";

    // Back: the DER file with InputDataType 0, the Base64 one only with InputDataType 1; the
    // written file holds exactly the returned text.
    const std::string content64 = Text(ctl_->VerifySignFileEx("C:\\out.p7", "C:\\back.txt", -1));
    // OutputDataType is still 1, so the content comes back as Base64, and the zero bytes inside it
    // survive the way through a text result.
    EXPECT_EQ(Unb64(content64), bytes);
    EXPECT_EQ(Read("back.txt"), content64);
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(content64.size()));
    EXPECT_EQ(Text(ctl_->VerifySignFileEx("C:\\out.b64", "", -1)), "") << "Base64 read as DER";
    EXPECT_NE(Code(), 0);
    ctl_->SetInputDataType(1);
    EXPECT_EQ(Text(ctl_->VerifySignFileEx("C:\\out.p7", "", -1)), "") << "DER read as Base64";
    // Here the Base64 decoding fails, before any message is parsed, and that has a code of its
    // own.
    EXPECT_EQ(Code(), -6003);
    EXPECT_EQ(Message(), "数据转码失败");
    // The last argument picks the certificate: -1 takes the one inside the message, 0 the one in
    // slot 0, where SetUp put the signer.
    EXPECT_EQ(Text(ctl_->VerifySignFileEx("C:\\out.b64", "", 0)), content64)
        << "without the signer's certificate inside, slot 0 verifies: " << Message();
    // VerifySignDataToFile takes Base64 whatever InputDataType says.
    for (long inputType : {0L, 1L}) {
        ctl_->SetInputDataType(inputType);
        EXPECT_EQ(Text(ctl_->VerifySignDataToFile(text.c_str(), "", -1)), content64) << inputType;
    }
    ctl_->SetInputDataType(0);
    ctl_->SetOutputDataType(0);
    // With OutputDataType 0 the content is returned as it stands and not as Base64, so this part
    // uses plain text without zero bytes.
    const std::string plain = File("plain.txt", "signed text");
    const std::string plainSigned = Text(ctl_->SignFileEx(plain.c_str(), "", kSha1, 1, 0, ""));
    EXPECT_EQ(Text(ctl_->VerifySignDataToFile(plainSigned.c_str(), "C:\\plain.out", 0)), "signed text");
    EXPECT_EQ(Read("plain.out"), "signed text");
    // An empty argument is refused as such with -6002, while "!!!" below gets as far as the
    // decoding and fails there with -6003.
    EXPECT_EQ(Text(ctl_->VerifySignDataToFile("", "", -1)), "");
    EXPECT_EQ(Code(), -6002);
    EXPECT_EQ(Text(ctl_->VerifySignDataToFile("!!!", "", -1)), "");
    EXPECT_EQ(Code(), -6003);
}

TEST_F(ControlTspTest, InputFilesComeFromThePageOrTheDialog) {
    const std::string src = File("in.txt", "content");
    {
        ScriptedUiScope ui;  // nobody answers: the dialog ends cancelled
        // An empty input path opens the file dialog. Cancelling it ends in the same error as a
        // missing argument, and no output is written.
        EXPECT_EQ(Text(ctl_->SignFileEx("", "C:\\never.p7", kSha1, 1, 0, "")), "");
        EXPECT_EQ(Code(), -6002);
        EXPECT_EQ(Message(), "参数错误");
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].kind, vort::ui::kOpenFile);
        EXPECT_EQ(ui.Shown()[0].caption, "选择文件窗口");
        // The items come in pairs, the text shown for a filter and then its pattern.
        EXPECT_EQ(ui.Shown()[0].items, (std::vector<std::string>{"All Files(*.*)", "*.*"}));
    }
    EXPECT_FALSE(fs::exists(dir_ / "never.p7"));
    {
        ScriptedUiScope ui;
        // The answer has to be in place before the call, because the call opens the dialog and
        // needs its result to go on. It is given again for the second dialog.
        ui.AnswerText("C:\\in.txt");
        // A null path leads to the dialog just as an empty one does.
        const std::string text = Text(ctl_->SignFileEx(nullptr, "", kSha1, 1, 0, ""));
        ASSERT_FALSE(text.empty()) << Message();
        ui.AnswerText("C:\\in.txt");
        EXPECT_EQ(Text(ctl_->VerifySignFileEx("", "", -1)), "") << "the content is not a signed file";
        EXPECT_EQ(Text(ctl_->VerifySignDataToFile(text.c_str(), "", -1)), "content");
    }

    // The file really exists, so the host path in the table is refused for the way it names the
    // file and not because nothing is there.
    vort::test::WriteFileBytes(root() / "outside.bin", "outside");
    const struct {
        std::string path;
        const char* why;
    } unreadable[] = {
        {File("empty.bin", ""), "an empty file"},
        {"C:\\missing.bin", "no such file"},
        {(root() / "outside.bin").string(), "a host path"},
        {"C:\\..\\outside.bin", "climbing out"},
        {"in.txt", "relative"},
    };
    for (const auto& u : unreadable) {
        // Both methods use -6001 for an input they cannot read, an empty file included; the
        // message tells whether the file to sign or the signed file was meant.
        EXPECT_EQ(Text(ctl_->SignFileEx(u.path.c_str(), "C:\\never.p7", kSha1, 1, 0, "")), "") << u.why;
        EXPECT_EQ(Code(), -6001) << u.why;
        EXPECT_EQ(Message(), "读取原文文件数据失败") << u.why;
        EXPECT_EQ(Text(ctl_->VerifySignFileEx(u.path.c_str(), "C:\\never.txt", -1)), "") << u.why;
        EXPECT_EQ(Code(), -6001) << u.why;
        EXPECT_EQ(Message(), "读取签名文件数据失败") << u.why;
    }
    EXPECT_FALSE(fs::exists(dir_ / "never.p7"));
    EXPECT_FALSE(fs::exists(dir_ / "never.txt"));
    // An output path the page may not name is refused before anything is written.
    EXPECT_EQ(Text(ctl_->SignFileEx(src.c_str(), "C:\\..\\escaped.p7", kSha1, 1, 0, "")), "");
    // A bad output path counts as a wrong argument, -6002, although the input could be read.
    EXPECT_EQ(Code(), -6002);
    EXPECT_FALSE(fs::exists(root() / "escaped.p7"));
}

TEST_F(ControlTspTest, AnExistingOutputIsReplacedOnlyWhenTheUserSaysSo) {
    const std::string src = File("in.txt", "content");
    File("out.p7", "old");
    {
        ScriptedUiScope ui;
        ui.AnswerButton(kKeep);
        // When the user keeps the old file, signing returns no text at all, even though the
        // signature could have been made.
        EXPECT_EQ(Text(ctl_->SignFileEx(src.c_str(), "C:\\out.p7", kSha1, 1, 0, "")), "");
        EXPECT_EQ(Code(), -6005);
        EXPECT_EQ(Message(), "不允许写文件操作");
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].caption, "警告");
    }
    EXPECT_EQ(Read("out.p7"), "old");
    // Signed without an output path, so no file is in the way and no question comes up.
    const std::string signedText = Text(ctl_->SignFileEx(src.c_str(), "", kSha1, 1, 0, ""));
    File("back.txt", "old");
    {
        ScriptedUiScope ui;
        ui.AnswerButton(kKeep);
        EXPECT_EQ(Text(ctl_->VerifySignDataToFile(signedText.c_str(), "C:\\back.txt", -1)), "content")
            << "the verifying methods return the content all the same";
        // The content was returned, and yet the error code is set: a caller that looks at the
        // result alone does not learn that the file was not written.
        EXPECT_EQ(Code(), -6005);
    }
    EXPECT_EQ(Read("back.txt"), "old");
    {
        ScriptedUiScope ui;
        ui.AnswerButton(kOverwrite);
        const std::string text = Text(ctl_->SignFileEx(src.c_str(), "C:\\out.p7", kSha1, 1, 0, ""));
        ASSERT_FALSE(text.empty()) << Message();
        EXPECT_EQ(Read("out.p7"), Unb64(text));
    }
}

TEST_F(ControlTspTest, SignFileExWithTimeStampEmbedsTheToken) {
    const std::string src = File("in.bin", std::string("stamped\0file", 12));
    // With 2 in this place the call needs a time-stamp server; the same call with 0 signs without
    // one, as the tests above do.
    EXPECT_EQ(Text(ctl_->SignFileEx(src.c_str(), "C:\\out.p7", kSha1, 1, 2, "")), "");
    // This is the code of an unreadable input file too, so the message is what tells the two cases
    // apart.
    EXPECT_EQ(Code(), -6001);
    EXPECT_EQ(Message(), "没有设置时间戳服务器地址");
    EXPECT_FALSE(fs::exists(dir_ / "out.p7"));
    EXPECT_EQ(tsa_.requests(), 0);

    ASSERT_EQ(Request(TestTsa::Mode::Granted, "set the server"), 0) << Message();
    const std::string text = Text(ctl_->SignFileEx(src.c_str(), "C:\\out.p7", kSha1, 1, 2, ""));
    ASSERT_FALSE(text.empty()) << Message();
    const std::string der = Read("out.p7");
    EXPECT_EQ(der, Unb64(text));
    const std::string token = TokenAttribute(der);
    ASSERT_FALSE(token.empty());
    // The hash is over all twelve bytes of the file, past the zero in the middle; a hash that
    // stopped there would cover "stamped" alone.
    EXPECT_EQ(Text(ctl_->GetTimeStampSrcHash()), Hex(Digest(EVP_sha1(), std::string("stamped\0file", 12))));
    std::string out;
    ASSERT_EQ(CmsVerify({"-binary", "-inform", "DER", "-in", (dir_ / "out.p7").string()},
                      &out),
              0);
    EXPECT_EQ(out, std::string("stamped\0file", 12));

    tsa_.SetMode(TestTsa::Mode::GrantedWithMods);
    EXPECT_EQ(Text(ctl_->SignFileEx(src.c_str(), "C:\\out2.p7", kSha1, 1, 2, "")), "");
    EXPECT_EQ(Message(), "时间戳解码状态错误");
    // A refused token leaves no output file behind, so a page does not find a signature without
    // its time stamp under that name.
    EXPECT_FALSE(fs::exists(dir_ / "out2.p7"));
}

TEST_F(ControlTspTest, DamagedSignedFilesNeverVerifyNorWrite) {
    const std::string src = File("in.txt", "content to be signed");
    const std::string der = Unb64(Text(ctl_->SignFileEx(src.c_str(), "", kSha1, 1, 0, "")));
    ASSERT_FALSE(der.empty()) << Message();
    std::vector<std::pair<std::string, std::string>> damaged;
    // Cuts at 1, 11, 21 and so on, always below the full size, so each piece is a true beginning
    // of the message and lacks at least its last byte.
    for (size_t n = 1; n < der.size(); n += 10) damaged.push_back({der.substr(0, n), "cut at " + std::to_string(n)});
    damaged.push_back({"garbage that is no message", "garbage"});
    damaged.push_back({std::string(64, '\0'), "zeros"});
    for (const auto& d : damaged) {
        // Each round writes the next damaged message under the same name. The checks sit inside
        // the loop so that a failure names the piece that caused it.
        File("bad.p7", d.first);
        EXPECT_EQ(Text(ctl_->VerifySignFileEx("C:\\bad.p7", "C:\\never.txt", -1)), "") << d.second;
        EXPECT_NE(Code(), 0) << d.second;
        EXPECT_FALSE(fs::exists(dir_ / "never.txt")) << d.second;
    }
}

}  // namespace
