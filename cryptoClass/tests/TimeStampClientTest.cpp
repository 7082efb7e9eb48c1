// The time-stamp client against the loopback authority (OpenSSL's TS responder), its faulty
// replies, the authority's side (SignResponse), and signing with a token. OpenSSL's `ts -verify`
// is the independent check of what the authority granted for our request.
#include "cryptoClass/CryptMessage.h"
#include "cryptoClass/TSPClient.h"
#include "cryptoClass/TimeStampCode.h"

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "testsupport/TestTsa.h"

#include <gtest/gtest.h>
#include <wininet.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

using vort::test::PkiEntity;
using vort::test::TestPki;
using vort::test::TestTsa;
using vort::test::TsaCertificates;

namespace {

using Bytes = std::vector<uint8_t>;
// Both strings are writable arrays because the calls below take them without a cast, as non-const
// text. kSha1 is the object identifier of SHA-1.
char kSha1[] = "1.3.14.3.2.26";
char kPost[] = "POST";

// A FILETIME counts 100-nanosecond units, so 10,000,000 ticks are one second; the tests divide by
// that to compare whole seconds. The high half is widened before the shift, because shifting a
// 32-bit value by 32 is undefined.
uint64_t Ticks(const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

// Puts the test root and intermediate into the system stores and starts a loopback authority for
// each test. A test calls Send and then Verify on the same request object, because Verify reads
// both the reply bytes and the request fields that Send left in it.
class TimeStampClient : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        Add("ROOT", pki.root);
        Add("CA", pki.intermediate);
        ASSERT_TRUE(tsa.Start());
        // The address is kept in a member that Send reads at each call, so a test can assign
        // another URL and reuse Send for a dead port, a different scheme or a second authority.
        url = tsa.Url();
    }
    void Add(const char* store, const PkiEntity& e) {
        // The consent object acts for its lifetime, so it has to exist before the certificate is
        // added and stay in scope until the add has returned.
        vort::test::RootStoreConsent yes(1);  // "ROOT" asks first
        HCERTSTORE s = CertOpenSystemStoreA(0, store);
        // With the replace disposition a certificate that is already in the store does not make
        // the add fail, so the set-up does not depend on what an earlier test left there.
        ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, e.der.data(), static_cast<DWORD>(e.der.size()),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        CertCloseStore(s, 0);
    }
    // Sends a request for data with the TSA in the given mode.
    int Send(CTSPRequest& r, TestTsa::Mode mode, const std::string& data = "data to be stamped") {
        // The mode has to be set before the request goes out, since it decides how the authority
        // answers that request.
        tsa.SetMode(mode);
        std::string copy = data;
        // setMessage takes a non-const pointer, hence the local copy of the const argument. The
        // hash and the certificate flag are set before SendRequest so that they are part of what
        // is sent.
        EXPECT_EQ(1, r.setMessage(reinterpret_cast<unsigned char*>(copy.data()), static_cast<std::uint32_t>(copy.size()), kSha1));
        r.setCertReq(1);
        return r.SendRequest(const_cast<char*>(url.c_str()), kPost);
    }
    // Passes null for the authority's certificate. That works because Send asked for the
    // certificate with setCertReq(1), so the token carries it; a request without the flag needs
    // the certificate as the last argument, as the authority-side test shows.
    int Verify(CTSPRequest& r, CTSPResponse& resp) {
        return resp.DecodeAndVerify(r.m_pbResponse, r.m_dwResponseLen, r.m_req, nullptr);
    }

    const TestPki& pki = TestPki::Get();
    TestTsa tsa;
    std::string url;
};

TEST_F(TimeStampClient, GrantedTokenVerifiesWithReadableFields) {
    // The three modes differ in how the reply is delivered, not in its outcome: each must pass the
    // same checks. A new request and response per round keep one mode's result from hiding
    // another's failure.
    for (TestTsa::Mode mode : {TestTsa::Mode::Granted, TestTsa::Mode::Chunked, TestTsa::Mode::ContentTypeCase}) {
        CTSPRequest r;
        FILETIME before;
        // Taken before the request is sent, so it is a lower bound for the time the authority puts
        // into the token.
        GetSystemTimeAsFileTime(&before);
        ASSERT_EQ(1, Send(r, mode)) << static_cast<int>(mode) << " " << std::hex << r.getErrorCode();
        EXPECT_EQ(r.getErrorCode(), 0u);
        // The authority must have received exactly the bytes kept in m_pbEncoded. Later checks,
        // such as the OpenSSL one, rely on that buffer being what was really sent.
        EXPECT_EQ(tsa.LastRequest(), Bytes(r.m_pbEncoded, r.m_pbEncoded + r.m_dwEncodedLen));

        CTSPResponse resp;
        ASSERT_EQ(1, Verify(r, resp)) << std::hex << resp.getErrorCode();
        EXPECT_EQ(resp.getDecodeAndVerifyFlag(), 1);
        EXPECT_EQ(resp.getStatus(), 0u);
        EXPECT_EQ(resp.getVersion(), 1u);
        EXPECT_STREQ(resp.getPolicy(), "1.3.6.1.4.1.3029.54.11940.54");
        std::uint32_t n = 0;
        EXPECT_NE(resp.getSerialNumber(&n), nullptr);
        EXPECT_GT(n, 0u);
        unsigned char* imprint = resp.getMessageImprint(&n);
        // Vectors compare equal only at the same length, so this also requires the response to
        // report an imprint of exactly 33 bytes, not just matching leading bytes.
        EXPECT_EQ(Bytes(imprint, imprint + n), Bytes(r.m_bImprint, r.m_bImprint + 33));
        uint64_t gen = Ticks(resp.getGenTime());
        // The 20,000,000 ticks allow 2 seconds below the start, since a genTime in whole seconds
        // can lie before it: 12:00:05 for a request begun at 12:00:05.8. The slack is added on the
        // left because the values are unsigned and a subtraction could wrap. The upper limit is
        // 600,000,000 ticks, or 60 seconds.
        EXPECT_GE(gen + 20000000ull, Ticks(before));  // within seconds of now
        EXPECT_LE(gen, Ticks(before) + 600000000ull);
        ASSERT_NE(resp.getTSACert(), nullptr);
        EXPECT_EQ(Bytes(resp.getTSACert()->pbCertEncoded, resp.getTSACert()->pbCertEncoded + resp.getTSACert()->cbCertEncoded),
                  TsaCertificates::Get().tsa.der);
        std::uint32_t tokenLen = 0;
        unsigned char* token = resp.getTimeStamp(&tokenLen);
        ASSERT_NE(token, nullptr);
        // The token must be the exact bytes found in the reply, not a re-encoding, because its
        // signature and any later use depend on the original encoding.
        EXPECT_EQ(Bytes(token, token + tokenLen), TestTsa::TokenOf(Bytes(r.m_pbResponse, r.m_pbResponse + r.m_dwResponseLen)));
    }
}

TEST_F(TimeStampClient, OpensslAgreesTheReplyAnswersOurRequest) {
    CTSPRequest r;
    ASSERT_EQ(1, Send(r, TestTsa::Mode::Granted));
    auto dir = root() / "ts";
    std::filesystem::create_directories(dir);
    // OpenSSL gets the raw request and reply as files, so its verdict does not pass through
    // CTSPResponse and a mistake shared by our encoder and decoder would still show.
    vort::test::WriteFileBytes(dir / "q.der", std::string(r.m_pbEncoded, r.m_pbEncoded + r.m_dwEncodedLen));
    vort::test::WriteFileBytes(dir / "r.der", std::string(r.m_pbResponse, r.m_pbResponse + r.m_dwResponseLen));
    // Supplies the root.pem and chain.pem that the command names: the root is the trust anchor,
    // while the chain is given as untrusted and serves only for building the path.
    pki.WriteFiles(dir, pki.root);
    std::string out;
    EXPECT_EQ(0, vort::test::RunProgram({"openssl", "ts", "-verify", "-queryfile", (dir / "q.der").string(), "-in",
                                         (dir / "r.der").string(), "-CAfile", (dir / "root.pem").string(),
                                         "-untrusted", (dir / "chain.pem").string()},
                                        &out))
        << out;
}

TEST_F(TimeStampClient, FaultyRepliesGiveTheirCodes) {
    // Pairs each faulty delivery with the code the client must report. An oversized reply gives
    // the same code whether it is sent plainly or in chunks, so the size limit has to hold on both
    // reading paths.
    struct Case {
        TestTsa::Mode mode;
        std::uint32_t code;
    } cases[] = {
        {TestTsa::Mode::NoContentLength, ERROR_HTTP_HEADER_NOT_FOUND},
        {TestTsa::Mode::Oversized, TSPERR_ALLOC},
        {TestTsa::Mode::OversizedChunked, TSPERR_ALLOC},
        {TestTsa::Mode::ShortBody, TSPERR_SHORT_REPLY},
        {TestTsa::Mode::WrongContentType, TSPERR_CONTENT_TYPE},
        {TestTsa::Mode::ContentTypeParams, TSPERR_CONTENT_TYPE},
        {TestTsa::Mode::NotDer, TSPERR_DER},
    };
    for (const Case& c : cases) {
        CTSPRequest r;
        EXPECT_EQ(0, Send(r, c.mode)) << static_cast<int>(c.mode);
        EXPECT_EQ(r.getErrorCode(), c.code) << static_cast<int>(c.mode);
        // A failed request must leave no partial reply behind: callers read the pointer and the
        // length together, so both have to be cleared.
        EXPECT_EQ(r.m_pbResponse, nullptr);
        EXPECT_EQ(r.m_dwResponseLen, 0u);
    }
}

TEST_F(TimeStampClient, UnreachableAndUnverifiablePeers) {
    // The port is read before Stop because it is needed afterwards: a port that was just in use
    // and now has no listener gives a refused connection on loopback instead of a wait.
    int deadPort = tsa.port();
    tsa.Stop();
    CTSPRequest r;
    url = "http://127.0.0.1:" + std::to_string(deadPort) + "/tsa";
    EXPECT_EQ(0, Send(r, TestTsa::Mode::Granted));
    EXPECT_EQ(r.getErrorCode(), static_cast<std::uint32_t>(ERROR_INTERNET_CANNOT_CONNECT));

    // The same request object is used again, so this also checks that the new failure replaces the
    // connection error of the previous attempt.
    url = "ftp://127.0.0.1/tsa";
    EXPECT_EQ(0, Send(r, TestTsa::Mode::Granted));
    EXPECT_EQ(r.getErrorCode(), static_cast<std::uint32_t>(ERROR_INTERNET_UNRECOGNIZED_SCHEME));

    // An https URL is spoken to over TLS, never as plain HTTP: the plain authority does not
    // complete a TLS handshake and no request reaches it as HTTP.
    TestTsa plain;
    // A second authority is needed since tsa is already stopped. Send still sets the mode on tsa,
    // so this one answers in the mode it was constructed with.
    ASSERT_TRUE(plain.Start());
    url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/tsa";
    EXPECT_EQ(0, Send(r, TestTsa::Mode::Granted));
    // The exact code is left open, as it depends on how the failed handshake is reported. What is
    // fixed is that the call fails with some code and that the authority records no request.
    EXPECT_NE(r.getErrorCode(), 0u);
    EXPECT_EQ(plain.LastRequest(), Bytes());
    plain.Stop();
}

TEST_F(TimeStampClient, StalledAuthorityTimesOut) {
    CTSPRequest r;
    // The monotonic clock is used so that a change of the system time during the long wait cannot
    // distort the measured duration.
    timespec a{}, b{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    EXPECT_EQ(0, Send(r, TestTsa::Mode::StallHeaders));
    clock_gettime(CLOCK_MONOTONIC, &b);
    // Subtracting whole seconds is off by less than one second either way: from 10.9 to 40.2 gives
    // 30 for 29.3 seconds elapsed. The limits below leave room for that, and the lower one shows
    // that the client really waited instead of failing at once.
    long s = static_cast<long>(b.tv_sec - a.tv_sec);
    EXPECT_EQ(r.getErrorCode(), static_cast<std::uint32_t>(ERROR_INTERNET_TIMEOUT));
    EXPECT_GE(s, 29);
    EXPECT_LE(s, 60);
    tsa.Stop();
}

TEST_F(TimeStampClient, RejectionAndUntrustworthyTokens) {
    {
        CTSPRequest r;
        // SendRequest reports success for a rejection as well: its result covers the transport and
        // the form of the reply, while the authority's decision is read from the status after
        // decoding.
        ASSERT_EQ(1, Send(r, TestTsa::Mode::Rejection));
        CTSPResponse resp;
        // A rejection verifies with 1 although there is no token. Callers therefore must check
        // getStatus, or a null getTimeStamp, before they take the result as a time stamp.
        EXPECT_EQ(1, Verify(r, resp));
        EXPECT_EQ(resp.getStatus(), 2u);
        EXPECT_EQ(resp.getFailureInfo(), 0x80u);
        std::uint32_t n = 5;
        EXPECT_EQ(resp.getTimeStamp(&n), nullptr);
        // Reading the token straight from the reply bytes must agree with the decoded object: a
        // rejection gives null on both paths.
        EXPECT_EQ(resp.GetResponseToken(r.m_pbResponse, r.m_dwResponseLen, &n), nullptr);
    }
    // These replies are well formed, so Send succeeds and the refusal has to come from the
    // verification. After it the flag is 0 and no certificate is offered, so a caller cannot pick
    // up a signer that was not accepted.
    for (TestTsa::Mode mode : {TestTsa::Mode::OtherData, TestTsa::Mode::UntrustedSigner, TestTsa::Mode::ExpiredSigner}) {
        CTSPRequest r;
        ASSERT_EQ(1, Send(r, mode)) << static_cast<int>(mode);
        CTSPResponse resp;
        EXPECT_EQ(0, Verify(r, resp)) << static_cast<int>(mode);
        EXPECT_EQ(resp.getDecodeAndVerifyFlag(), 0);
        EXPECT_EQ(resp.getTSACert(), nullptr);
    }
    // A signer that chains to the trusted root but is no time-stamping authority is refused with
    // the usage error; the authority's own certificate carries the usage.
    {
        CTSPRequest r;
        ASSERT_EQ(1, Send(r, TestTsa::Mode::NoUsageSigner));
        CTSPResponse resp;
        EXPECT_EQ(0, Verify(r, resp));
        // The specific code matters here: a plain failure could also come from a broken chain, and
        // then the test would not show that the usage itself was checked.
        EXPECT_EQ(resp.getErrorCode(), static_cast<std::uint32_t>(CERT_E_WRONG_USAGE));
        EXPECT_EQ(resp.getTSACert(), nullptr);
        CTSPRequest good;
        ASSERT_EQ(1, Send(good, TestTsa::Mode::Granted));
        CTSPResponse ok;
        EXPECT_EQ(1, Verify(good, ok));
        EXPECT_EQ(ok.getErrorCode(), 0u);
    }
    // Without the root in "ROOT" a good token is not trusted either.
    CTSPRequest r;
    // The reply is fetched while the root is still installed, so the removal below is the one
    // thing that differs from a verification that succeeds.
    ASSERT_EQ(1, Send(r, TestTsa::Mode::Granted));
    HCERTSTORE rootStore = CertOpenSystemStoreA(0, "ROOT");
    // Takes the first certificate of the store, so the test relies on the root added in SetUp
    // being found there first.
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(rootStore, nullptr);
    ASSERT_NE(c, nullptr);
    vort::test::RootStoreConsent yes(1);
    // CertDeleteCertificateFromStore frees the context even when it fails, so c must not be freed
    // or used after this call. The consent object above has to be alive when the deletion happens.
    ASSERT_TRUE(CertDeleteCertificateFromStore(c));
    CertCloseStore(rootStore, 0);
    CTSPResponse resp;
    EXPECT_EQ(0, Verify(r, resp));
}

TEST_F(TimeStampClient, AuthoritySideDecodesRequestsAndSignsResponses) {
    PCCERT_CONTEXT tsaCert = vort::test::InstallInMy(TsaCertificates::Get().tsa, "tsa-key", AT_SIGNATURE);
    ASSERT_NE(tsaCert, nullptr) << std::hex << GetLastError();
    CTSPRequest client;
    unsigned char data[] = "stamp this";
    // The length 10 covers the letters and the blank of "stamp this" and leaves out the
    // terminating zero; sizeof would give 11 and therefore another hash.
    ASSERT_EQ(1, client.setMessage(data, 10, kSha1));
    client.setCertReq(1);
    ASSERT_EQ(1, client.Encode());

    // This constructor decodes the bytes at once and cannot return a result, so getDecodeFlag has
    // to be checked before any field is read.
    CTSPRequest server(client.m_pbEncoded, client.m_dwEncodedLen);
    ASSERT_EQ(server.getDecodeFlag(), 1);
    CTSPResponse out;
    out.setStatusInfo(0, nullptr, 0);
    unsigned char serial[] = {0x0A, 0x0B};
    FILETIME gen;
    GetSystemTimeAsFileTime(&gen);
    std::uint32_t n = 0;
    unsigned char* imprint = server.getMessageImprint(&n);
    CTSTInfo defaults;
    // Starting from the defaults keeps every field that is not assigned below at its default
    // value. The structure holds pointers, so defaults, server and serial all stay in scope until
    // SignResponse has run.
    _TSTInfo t = defaults.m_tst;
    t.messageImprint = imprint;
    t.messageImprintLen = n;
    t.serialNumber = serial;
    t.serialNumberLen = 2;
    t.genTime = gen;
    out.setTSTInfo(t);
    ASSERT_EQ(1, out.SignResponse(tsaCert, 1, 0)) << std::hex << out.getErrorCode();

    CTSPResponse in;
    // The response is checked against the client's own request, so this closes the round trip: the
    // imprint that the server side decoded and signed must match the one the client hashed.
    ASSERT_EQ(1, in.DecodeAndVerify(out.m_pbEncoded, out.m_dwEncodedLen, client.m_req, nullptr)) << std::hex << in.getErrorCode();
    unsigned char* s = in.getSerialNumber(&n);
    EXPECT_EQ(Bytes(s, s + n), (Bytes{0x0A, 0x0B}));
    // Both times are cut to whole seconds before comparing, because the encoded time need not keep
    // the fraction that the system clock delivered.
    EXPECT_EQ(Ticks(in.getGenTime()) / 10000000, Ticks(gen) / 10000000);
    // Without certReq the caller names the authority's certificate.
    client.setCertReq(0);
    CTSPResponse named;
    // Uses the same signed response again; only the request flag and the last argument differ from
    // the verification above.
    EXPECT_EQ(1, named.DecodeAndVerify(out.m_pbEncoded, out.m_dwEncodedLen, client.m_req, tsaCert));

    // A rejection is the status alone.
    CTSPResponse reject;
    reject.setStatusInfo(2, nullptr, 0x80);
    ASSERT_EQ(1, reject.SignResponse(tsaCert, 1, 0));
    EXPECT_EQ(Bytes(reject.m_pbEncoded, reject.m_pbEncoded + reject.m_dwEncodedLen),
              (Bytes{0x30, 0x08, 0x30, 0x06, 0x02, 0x01, 0x02, 0x03, 0x01, 0x80}));
    CertFreeCertificateContext(tsaCert);
}

TEST_F(TimeStampClient, SignsWithATokenForTheSameData) {
    PCCERT_CONTEXT signer = vort::test::InstallInMy(pki.sign, "ts-signer", AT_SIGNATURE);
    ASSERT_NE(signer, nullptr);
    std::string data = "contract text";
    CTSPRequest r;
    ASSERT_EQ(1, Send(r, TestTsa::Mode::Granted, data));
    CTSPResponse resp;
    ASSERT_EQ(1, Verify(r, resp));
    std::uint32_t tokenLen = 0;
    unsigned char* tokenPtr = resp.getTimeStamp(&tokenLen);
    // Copies the token out of the response object, since it is passed to several signing calls and
    // compared with later results.
    Bytes token(tokenPtr, tokenPtr + tokenLen);

    CCryptMessage m;
    ASSERT_EQ(1, m.SignMessage(reinterpret_cast<unsigned char*>(data.data()), data.size(), token.data(), token.size(),
                               signer, 1, kSha1, nullptr, 0))
        << std::hex << m.getErrorCode() << " " << m.getErrorMsg();
    // The signed message is copied because m is used again below, and each operation leaves its
    // result in the same m_pbData.
    Bytes signedMsg(m.m_pbData, m.m_pbData + m.m_dwDataLen);
    FILETIME st{};
    CCryptMessage reader;
    ASSERT_EQ(1, reader.getSigningTime(signedMsg.data(), signedMsg.size(), &st)) << std::hex << reader.getErrorCode();
    // The signing time is genTime (UTCTime keeps whole seconds).
    EXPECT_EQ(Ticks(st) / 10000000, Ticks(resp.getGenTime()) / 10000000);
    // The extracted token is delivered in reader.m_pbData. VerifySignedMessage below puts the
    // signed content into the same member, so each result has to be read before the next call on
    // reader.
    ASSERT_EQ(1, reader.getTimeStamp(signedMsg.data(), signedMsg.size()));
    EXPECT_EQ(Bytes(reader.m_pbData, reader.m_pbData + reader.m_dwDataLen), token);
    // The returned text belongs to the caller and is released with delete[], which the array form
    // of unique_ptr does.
    std::unique_ptr<char[]> inner(reader.getMessageInnerOid(token.data(), token.size()));
    ASSERT_NE(inner, nullptr);
    // This identifier marks TSTInfo content, which distinguishes a time-stamp token from an
    // ordinary signed message holding plain data.
    EXPECT_STREQ(inner.get(), "1.2.840.113549.1.9.16.1.4");
    ASSERT_EQ(1, reader.VerifySignedMessage(signedMsg.data(), signedMsg.size(), signer, nullptr));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reader.m_pbData), reader.m_dwDataLen), data);

    // OpenSSL verifies the time-stamped signature.
    auto dir = root() / "sig";
    pki.WriteFiles(dir, pki.sign);
    vort::test::WriteFileBytes(dir / "m.der", std::string(signedMsg.begin(), signedMsg.end()));
    std::string out;
    // The purpose "any" lifts OpenSSL's default demand for a certificate meant for S/MIME signing,
    // so the command tests the signature and the chain, not that usage.
    EXPECT_EQ(0, vort::test::RunProgram({"openssl", "cms", "-verify", "-inform", "DER", "-in", (dir / "m.der").string(),
                                         "-CAfile", (dir / "chain.pem").string(), "-purpose", "any"},
                                        &out));
    EXPECT_EQ(out, data);

    // Signed with the token, then enveloped: the token comes back out of the envelope.
    PCCERT_CONTEXT recipient = vort::test::InstallInMy(pki.enc, "ts-recipient", AT_KEYEXCHANGE);
    ASSERT_NE(recipient, nullptr);
    // The recipients are passed as an array of certificate pointers with a count, here one.
    const CERT_CONTEXT* to[] = {recipient};
    char des3[] = "1.2.840.113549.3.7";
    ASSERT_EQ(1, m.SignEncryptMessage(reinterpret_cast<unsigned char*>(data.data()), data.size(), token.data(),
                                      token.size(), signer, to, 1, kSha1, 1, des3, 0, 0))
        << std::hex << m.getErrorCode();
    Bytes env(m.m_pbData, m.m_pbData + m.m_dwDataLen);
    char my[] = "MY";
    // This form takes a store name, because the envelope has to be opened with the recipient's
    // private key before the token inside can be read; the certificate was installed in "MY" for
    // that.
    ASSERT_EQ(1, reader.getTimeStamp(my, env.data(), env.size())) << std::hex << reader.getErrorCode();
    EXPECT_EQ(Bytes(reader.m_pbData, reader.m_pbData + reader.m_dwDataLen), token);
    CertFreeCertificateContext(recipient);

    std::string other = "other text";
    // The token is genuine but was issued for the hash of "contract text". SignMessage must
    // compare the imprint with the data it is given and refuse, or a time stamp could be attached
    // to content it does not cover.
    EXPECT_EQ(0, m.SignMessage(reinterpret_cast<unsigned char*>(other.data()), other.size(), token.data(), token.size(),
                               signer, 1, kSha1, nullptr, 0));
    EXPECT_EQ(m.getErrorCode(), TSPERR_IMPRINT_MISMATCH);
    EXPECT_EQ(m.getErrorMsg(), TSPTXT_IMPRINT_BYTES);

    // A well-formed DER SEQUENCE holding the INTEGER 1: it parses as DER but is no signed message,
    // so the failure comes from opening the token as a message.
    unsigned char notMsg[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_EQ(0, m.SignMessage(reinterpret_cast<unsigned char*>(data.data()), data.size(), notMsg, sizeof notMsg, signer, 1,
                               kSha1, nullptr, 0));
    // Checks just the top bit, which is set in HRESULT failure codes, so the test does not depend
    // on which code the platform chooses.
    EXPECT_EQ(m.getErrorCode() & 0x80000000u, 0x80000000u);  // the platform's code
    EXPECT_EQ(0, m.SignMessage(reinterpret_cast<unsigned char*>(data.data()), data.size(), nullptr, 0, signer, 1, kSha1,
                               nullptr, 0));
    // The error code is unsigned, so the negative value is cast before comparing. A missing token
    // has its own code, different from an unreadable or a mismatching one.
    EXPECT_EQ(m.getErrorCode(), static_cast<std::uint32_t>(-6002));
    CertFreeCertificateContext(signer);
}

// The deliverable's default signature PIN goes to the signer's provider from one SignMessage form
// only. The software provider refuses PINs: the form that presents it fails, the other one signs.
TEST_F(TimeStampClient, DefaultPinOnlyThroughItsSignMessageForm) {
    // The settings are shared by all messages of the process. Resetting them in a destructor also
    // works when an ASSERT leaves the test early; otherwise the PIN would still be set for the
    // tests that follow.
    struct Restore {
        ~Restore() { CryptMessageSettings() = CCryptMessageSettings(); }
    } restore;
    PCCERT_CONTEXT signer = vort::test::InstallInMy(pki.sign, "ts-pin-signer", AT_SIGNATURE);
    ASSERT_NE(signer, nullptr);
    std::string data = "pin rule";
    CTSPRequest r;
    ASSERT_EQ(1, Send(r, TestTsa::Mode::Granted, data));
    CTSPResponse resp;
    ASSERT_EQ(1, Verify(r, resp));
    std::uint32_t tokenLen = 0;
    unsigned char* tokenPtr = resp.getTimeStamp(&tokenLen);
    Bytes token(tokenPtr, tokenPtr + tokenLen);
    auto* d = reinterpret_cast<unsigned char*>(data.data());
    FILETIME now;
    GetSystemTimeAsFileTime(&now);

    CryptMessageSettings().defaultSignaturePin = "123456";
    CCryptMessage m;
    // pinOverload selects which SignMessage form presents the PIN. Each half of the test runs both
    // forms under one setting, so a PIN sent by the wrong form, or by both, shows as an unexpected
    // failure.
    CryptMessageSettings().pinOverload = CCryptMessageSettings::PIN_SIGNING_TIME;
    EXPECT_EQ(0, m.SignMessage(d, data.size(), signer, 1, kSha1, nullptr, &now, 0));
    // The signing-time form reports a PIN failure with a code and text of its own, while the
    // time-stamp form further down passes on the provider's code with the system's message.
    // Callers that look for a wrong PIN have to handle both.
    EXPECT_EQ(m.getErrorCode(), 0x100001u);
    EXPECT_EQ(m.getErrorMsg(), "pin码错误");
    // After a failure no output may remain, not even from an earlier successful call on the same
    // object.
    EXPECT_EQ(m.m_pbData, nullptr);
    EXPECT_EQ(1, m.SignMessage(d, data.size(), token.data(), token.size(), signer, 1, kSha1, nullptr, 0))
        << std::hex << m.getErrorCode();

    CryptMessageSettings().pinOverload = CCryptMessageSettings::PIN_TIME_STAMP;
    EXPECT_EQ(0, m.SignMessage(d, data.size(), token.data(), token.size(), signer, 1, kSha1, nullptr, 0));
    EXPECT_EQ(m.getErrorCode(), static_cast<std::uint32_t>(NTE_BAD_TYPE));
    EXPECT_EQ(m.getErrorMsg(), m.GetSystemErrorMessage(m.getErrorCode()));
    EXPECT_EQ(m.m_pbData, nullptr);
    EXPECT_EQ(1, m.SignMessage(d, data.size(), signer, 1, kSha1, nullptr, &now, 0)) << std::hex << m.getErrorCode();
    CertFreeCertificateContext(signer);
}

// Damaged replies of the authority never crash the verification and are never accepted
// unchanged in their signed parts.
TEST_F(TimeStampClient, DamagedRepliesFailCleanly) {
    CTSPRequest r;
    ASSERT_EQ(1, Send(r, TestTsa::Mode::Granted));
    Bytes good(r.m_pbResponse, r.m_pbResponse + r.m_dwResponseLen);
    // Cuts the reply at 0, 97, 194 and so on, always below the full length, so each piece is
    // incomplete and must be refused.
    for (size_t n = 0; n < good.size(); n += 97) {
        // The cut piece gets its own heap block, so a decoder that trusts a length field and reads
        // on leaves the block instead of finding the rest of the good reply. The extra byte keeps
        // the block from being empty at n = 0.
        std::unique_ptr<uint8_t[]> cut(new uint8_t[n + 1]);
        memcpy(cut.get(), good.data(), n);
        CTSPResponse resp;
        EXPECT_EQ(0, resp.DecodeAndVerify(cut.get(), static_cast<std::uint32_t>(n), r.m_req, nullptr)) << n;
    }
    CTSPResponse ref;
    ASSERT_EQ(1, ref.DecodeAndVerify(good.data(), static_cast<std::uint32_t>(good.size()), r.m_req, nullptr));
    std::uint32_t refSerialLen = 0;
    // Points into ref, which is left unchanged for the rest of the test so that the pointer stays
    // valid through the loop.
    unsigned char* refSerial = ref.getSerialNumber(&refSerialLen);
    for (size_t i = 0; i < good.size(); i += 13) {
        Bytes bad = good;
        // XOR with a nonzero value is certain to change the byte, for example 0x30 to 0x71.
        // Working on a new copy each round keeps the damage to a single byte.
        bad[i] ^= 0x41;
        std::unique_ptr<uint8_t[]> buf(new uint8_t[bad.size()]);
        memcpy(buf.get(), bad.data(), bad.size());
        CTSPResponse resp;
        // Refusal is the normal outcome and needs no further check. An accepted reply is not an
        // error in itself, so its signed fields are compared with those of the undamaged one.
        if (!resp.DecodeAndVerify(buf.get(), static_cast<std::uint32_t>(bad.size()), r.m_req, nullptr)) continue;
        // Only bytes the signature does not cover may change (carried certificates of the
        // chain, unsigned attributes); what was signed reads back as it was.
        std::uint32_t n = 0;
        unsigned char* serial = resp.getSerialNumber(&n);
        EXPECT_EQ(Bytes(serial, serial + n), Bytes(refSerial, refSerial + refSerialLen)) << i;
        EXPECT_EQ(Ticks(resp.getGenTime()), Ticks(ref.getGenTime())) << i;
    }
}

}  // namespace

namespace {

Bytes ReadBytes(const std::filesystem::path& p) {
    std::string s = vort::test::ReadFileBytes(p);
    return Bytes(s.begin(), s.end());
}

// Signs a granted response for the data with the suite's authority side.
Bytes SignedResponseFor(const std::string& data, PCCERT_CONTEXT tsaCert) {
    // The function returns a value, so the ASSERT macros, which need a void function, cannot be
    // used here. Failures are recorded with EXPECT, and the caller checks for an empty result.
    CTSPRequest client;
    std::string copy = data;
    EXPECT_EQ(1, client.setMessage(reinterpret_cast<unsigned char*>(copy.data()),
                                   static_cast<std::uint32_t>(copy.size()), kSha1));
    CTSTInfo defaults;
    _TSTInfo t = defaults.m_tst;
    std::uint32_t n = 0;
    // The imprint is available right after setMessage; the request need not be encoded or sent.
    // The pointer comes from client, which lives until the response is signed.
    t.messageImprint = client.getMessageImprint(&n);
    t.messageImprintLen = n;
    unsigned char serial[] = {0x31, 0x07};
    t.serialNumber = serial;
    t.serialNumberLen = 2;
    CTSPResponse out;
    out.setStatusInfo(0, nullptr, 0);
    out.setTSTInfo(t);
    EXPECT_EQ(1, out.SignResponse(tsaCert, 1, 0)) << std::hex << out.getErrorCode();
    // The bytes are copied because out is destroyed when the function returns.
    return Bytes(out.m_pbEncoded, out.m_pbEncoded + out.m_dwEncodedLen);
}

}  // namespace

// A standard authority's rejections (openssl ts -reply): the status and the failure information
// read from their DER BIT STRING, as OpenSSL itself reads them.
TEST_F(TimeStampClient, RejectionsOfAStandardAuthorityReadWithTheirFailureInfo) {
    auto dir = root() / "reject";
    std::filesystem::create_directories(dir);
    const PkiEntity& tsaEntity = TsaCertificates::Get().tsa;
    pki.WriteFiles(dir, tsaEntity);
    vort::test::WriteFileBytes(dir / "serial", "01\n");
    vort::test::WriteFileBytes(dir / "data.txt", "data to be stamped");
    const std::string d = dir.string() + "/";
    // The configuration accepts sha256 alone and names a single policy. That is what makes the two
    // queries below fail: one brings a SHA-1 digest, the other asks for policy 1.2.3.4.5.
    vort::test::WriteFileBytes(dir / "tsa.cnf", "[ tsa ]\ndefault_tsa = t\n[ t ]\nserial = " + d + "serial\n" +
                                                    "signer_cert = " + d + "tsa.pem\nsigner_key = " + d +
                                                    "tsa.key\nsigner_digest = sha256\n" +
                                                    "default_policy = 1.3.6.1.4.1.3029.54.11940.54\n" +
                                                    "digests = sha256\ness_cert_id_alg = sha1\n");
    struct Case {
        const char* why;
        std::vector<std::string> query;  // openssl ts -query options
        // Bit n of the failure information is expected as 1 << n. DER counts bits from the top of
        // the first byte, so 80 is bit 0 and gives 1, while 00 01 is bit 15 and gives 32768.
        // Reading the bytes as a plain number would give other values.
        std::uint32_t failureInfo;
        const char* opensslText;
    } cases[] = {
        {"digest the authority does not take (badAlg, 03 02 07 80)", {"-sha1"}, 1u,
         "Failure info: unrecognized or unsupported algorithm identifier"},
        {"policy the authority does not know (unacceptedPolicy, 03 03 00 00 01)",
         {"-sha256", "-tspolicy", "1.2.3.4.5"}, 1u << 15,
         "Failure info: the requested TSA policy is not supported by the TSA"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> q = {"openssl", "ts", "-query", "-data", d + "data.txt", "-out", d + "q.der"};
        q.insert(q.end(), c.query.begin(), c.query.end());
        ASSERT_EQ(0, vort::test::RunProgram(q)) << c.why;
        // The command ends with 0 even when the authority rejects the query, since it still
        // produced a valid reply; the rejection is checked in the text and in the decoded status.
        ASSERT_EQ(0, vort::test::RunProgram({"openssl", "ts", "-reply", "-config", d + "tsa.cnf", "-queryfile",
                                             d + "q.der", "-out", d + "r.der"}))
            << c.why;
        std::string text;
        ASSERT_EQ(0, vort::test::RunProgram({"openssl", "ts", "-reply", "-in", d + "r.der", "-text"}, &text));
        EXPECT_NE(text.find("Status: Rejected."), std::string::npos) << text;
        EXPECT_NE(text.find(c.opensslText), std::string::npos) << text;

        Bytes reply = ReadBytes(dir / "r.der");
        // A zeroed request is enough here: a rejection contains no token whose imprint or nonce
        // would have to match a request.
        _TimeStampReq req{};
        CTSPResponse resp;
        EXPECT_EQ(1, resp.DecodeAndVerify(reply.data(), static_cast<std::uint32_t>(reply.size()), req, nullptr))
            << c.why;
        EXPECT_EQ(resp.getDecodeAndVerifyFlag(), 1) << c.why;
        EXPECT_EQ(resp.getStatus(), 2u) << c.why;
        EXPECT_EQ(resp.getFailureInfo(), c.failureInfo) << c.why;
        std::uint32_t n = 9;
        EXPECT_EQ(resp.getTimeStamp(&n), nullptr) << c.why;
    }
}

// A rejected response gives no token, even when one follows its status.
TEST_F(TimeStampClient, RejectedResponseGivesNoTokenEvenWithOneAttached) {
    Bytes granted = TestTsa::Respond(TestTsa::RequestFor("x"), TsaCertificates::Get().tsa);
    Bytes token = TestTsa::TokenOf(granted);
    ASSERT_FALSE(token.empty());
    Bytes body = {0x30, 0x06, 0x02, 0x01, 0x02, 0x03, 0x01, 0x80};
    body.insert(body.end(), token.begin(), token.end());
    // The outer length is written by hand in two bytes after 0x82, so the body has to stay below
    // 65,536 bytes.
    ASSERT_LT(body.size(), 0x10000u);
    // Builds the outer SEQUENCE: four header bytes, then the body. The status value is the fifth
    // byte of the body, so it lies at index 8 of the reply, which is the byte changed further
    // down.
    Bytes reply = {0x30, 0x82, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    reply.insert(reply.end(), body.begin(), body.end());
    CTSPResponse resp;
    std::uint32_t n = 7;
    EXPECT_EQ(resp.GetResponseToken(reply.data(), static_cast<std::uint32_t>(reply.size()), &n), nullptr);
    // A refusal leaves the caller's length as it was, so the null pointer is the sign to check,
    // not the length.
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(resp.getStatus(), 2u);
    // The same with status 0 gives the token.
    reply[8] = 0x00;
    EXPECT_NE(resp.GetResponseToken(reply.data(), static_cast<std::uint32_t>(reply.size()), &n), nullptr);
}

// Requests that leave out certReq (BOOLEAN DEFAULT FALSE) are read as asking for no certificate,
// also when extensions follow and when the object read one with certReq before.
TEST_F(TimeStampClient, RequestsWithoutCertReqAreAccepted) {
    auto dir = root() / "nocert";
    std::filesystem::create_directories(dir);
    vort::test::WriteFileBytes(dir / "data.txt", "data to be stamped");
    // The query is made without the -cert option, so OpenSSL leaves out certReq, whose default
    // value is not encoded.
    ASSERT_EQ(0, vort::test::RunProgram({"openssl", "ts", "-query", "-data", (dir / "data.txt").string(), "-sha1",
                                         "-out", (dir / "q.der").string()}));
    Bytes q = ReadBytes(dir / "q.der");
    Bytes withCert = TestTsa::RequestFor("data to be stamped");
    CTSPRequest server(withCert.data(), static_cast<std::uint32_t>(withCert.size()));
    ASSERT_EQ(server.getDecodeFlag(), 1);
    EXPECT_NE(server.getCertReq(), 0);
    // Decodes into the object that has just read a request with certReq set. An absent field must
    // put the flag back to its default, or the earlier value would remain.
    ASSERT_EQ(1, server.Decode(q.data(), static_cast<std::uint32_t>(q.size()))) << std::hex << server.getErrorCode();
    EXPECT_EQ(server.getCertReq(), 0);
    std::uint32_t n = 0;
    // The nonce comes before certReq in a request, so it must still be read when certReq is
    // missing.
    EXPECT_NE(server.getNonce(&n), nullptr);

    // version, imprint, extensions [0] (one empty SEQUENCE of extensions): no certReq between.
    Bytes ext(withCert.begin(), withCert.end() - 3);
    ext.insert(ext.end(), {0xA0, 0x00});
    // Restores the length of the outer SEQUENCE after three bytes were removed and two added: a
    // 40-byte request becomes 39 bytes long and needs the length 37. Writing one byte is right for
    // lengths up to 127.
    ext[1] = static_cast<uint8_t>(ext.size() - 2);
    // A new object shows that the default also holds without an earlier decode, whereas the case
    // above tests the reset.
    CTSPRequest again;
    ASSERT_EQ(1, again.Decode(ext.data(), static_cast<std::uint32_t>(ext.size()))) << std::hex << again.getErrorCode();
    EXPECT_EQ(again.getCertReq(), 0);
}

// Tokens that the suite's authority signs carry the ESS signing-certificate attribute, which
// openssl ts -verify asks for.
TEST_F(TimeStampClient, OpensslVerifiesTheSuitesToken) {
    PCCERT_CONTEXT tsaCert = vort::test::InstallInMy(TsaCertificates::Get().tsa, "tsa-ess", AT_SIGNATURE);
    ASSERT_NE(tsaCert, nullptr) << std::hex << GetLastError();
    Bytes resp = SignedResponseFor("stamp me", tsaCert);
    // The certificate can be released here because resp is a plain byte copy of the finished
    // response.
    CertFreeCertificateContext(tsaCert);
    ASSERT_FALSE(resp.empty());
    auto dir = root() / "ess";
    std::filesystem::create_directories(dir);
    vort::test::WriteFileBytes(dir / "r.der", std::string(resp.begin(), resp.end()));
    vort::test::WriteFileBytes(dir / "data.txt", "stamp me");
    vort::test::WriteFileBytes(dir / "other.txt", "stamp you");
    pki.WriteFiles(dir, pki.root);
    std::string out;
    // With -data OpenSSL hashes the file itself, so no request is needed. The result then depends
    // on the token alone matching the text.
    EXPECT_EQ(0, vort::test::RunProgram({"openssl", "ts", "-verify", "-data", (dir / "data.txt").string(), "-in",
                                         (dir / "r.der").string(), "-CAfile", (dir / "root.pem").string(),
                                         "-untrusted", (dir / "chain.pem").string()},
                                        &out))
        << out;
    // The same token with another text must fail, which shows that the success above came from
    // comparing the data.
    EXPECT_NE(0, vort::test::RunProgram({"openssl", "ts", "-verify", "-data", (dir / "other.txt").string(), "-in",
                                         (dir / "r.der").string(), "-CAfile", (dir / "root.pem").string(),
                                         "-untrusted", (dir / "chain.pem").string()}));
    // The attribute names the authority's certificate by its SHA-1 hash, issuer and serial.
    std::string listing;
    Bytes token = TestTsa::TokenOf(resp);
    vort::test::WriteFileBytes(dir / "t.der", std::string(token.begin(), token.end()));
    ASSERT_EQ(0, vort::test::RunProgram({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in",
                                         (dir / "t.der").string()},
                                        &listing));
    EXPECT_NE(listing.find("id-smime-aa-signingCertificate"), std::string::npos) << listing;
}

// A copy owns its token and TSTInfo fields: the original may change or go (run under the
// sanitizers, a dangling pointer fails here).
TEST_F(TimeStampClient, CopiedResponseOwnsItsData) {
    CTSPRequest r;
    ASSERT_EQ(1, Send(r, TestTsa::Mode::Granted));
    Bytes reply(r.m_pbResponse, r.m_pbResponse + r.m_dwResponseLen);
    // Held by pointer so that the original can be destroyed in the middle of the test while its
    // copies live on.
    auto original = std::make_unique<CTSPResponse>();
    ASSERT_EQ(1, original->DecodeAndVerify(reply.data(), static_cast<std::uint32_t>(reply.size()), r.m_req, nullptr));
    std::uint32_t n = 0;
    const unsigned char* s = original->getSerialNumber(&n);
    // The expected values are stored as owned copies. The pointers from the getters refer to the
    // original's data and are of no use once it is changed or destroyed.
    const Bytes serial(s, s + n);
    const std::string policy = original->getPolicy();
    const unsigned char* im = original->getMessageImprint(&n);
    const Bytes imprint(im, im + n);
    const unsigned char* tk = original->getTimeStamp(&n);
    const Bytes token(tk, tk + n);

    CTSPResponse copy(*original);
    CTSPResponse assigned;
    assigned = *original;
    original->DecodeAndVerify(reply.data(), 10, r.m_req, nullptr);  // changed: its TSTInfo released
    original.reset();
    std::fill(reply.begin(), reply.end(), 0);                         // and the reply bytes overwritten
    // Runs the same checks on the copy-constructed and the assigned object, because the two come
    // from different member functions and either could share a pointer with the original.
    for (CTSPResponse* c : {&copy, &assigned}) {
        s = c->getSerialNumber(&n);
        EXPECT_EQ(Bytes(s, s + n), serial);
        EXPECT_STREQ(c->getPolicy(), policy.c_str());
        im = c->getMessageImprint(&n);
        EXPECT_EQ(Bytes(im, im + n), imprint);
        tk = c->getTimeStamp(&n);
        EXPECT_EQ(Bytes(tk, tk + n), token);
        EXPECT_NE(c->getTSACert(), nullptr);
    }
    // A copy of a copy, and a copy assigned to itself.
    CTSPResponse second(copy);
    // The reference is a second name for copy, so the assignment has the same object as source and
    // target. An assignment that released its own data before copying would lose the token here.
    CTSPResponse& same = copy;
    copy = same;
    tk = second.getTimeStamp(&n);
    EXPECT_EQ(Bytes(tk, tk + n), token);
    tk = copy.getTimeStamp(&n);
    EXPECT_EQ(Bytes(tk, tk + n), token);
}
