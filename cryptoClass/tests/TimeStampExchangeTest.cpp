// What the time-stamp request puts on the wire (the caller's verb, HTTP/1.0, the request's
// content type and user agent, the path with its query, the DER request as body) and how it
// treats the reply's Content-Type header, against a scripted loopback server.
#include "cryptoClass/CryptMessage.h"
#include "cryptoClass/TSPClient.h"
#include "cryptoClass/TimeStampCode.h"

#include "testsupport/MachineRoot.h"
#include "testsupport/ScriptedHttpServer.h"
#include "testsupport/TestPki.h"
#include "testsupport/TestTsa.h"

#include <gtest/gtest.h>
#include <winerror.h>
#include <wininet.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using vort::test::ScriptedHttpServer;
using vort::test::ScriptedRequest;

namespace {

using Bytes = std::vector<uint8_t>;

// A rejection reply: SEQUENCE { PKIStatusInfo { status 2, failure information 0x80 } }.
const Bytes kReply = {0x30, 0x08, 0x30, 0x06, 0x02, 0x01, 0x02, 0x03, 0x01, 0x80};

// Every test here starts and stops its own loopback server, but only the first one exchanges
// anything with it; the others take just the root() directory from the base class. The server
// calls Handle for a request, while the test body fills replyHeaders beforehand and reads seen
// afterwards, so the mutex guards both members on both sides.
class TimeStampExchange : public vort::test::MachineRootTest {
protected:
    void SetUp() override { ASSERT_TRUE(server.Start()); }
    void TearDown() override { server.Stop(); }

    // Answers any request with status 200 and the same ten body bytes, so a case can differ only
    // by the headers it puts in replyHeaders. That text is pasted in front of Content-Length as it
    // is: a non-empty value has to end in CRLF, and an empty one simply leaves the extra header
    // out.
    void Handle(const ScriptedRequest& req, ScriptedHttpServer::Conn& conn) {
        std::string headers;
        {
            // The lock covers just the copying in and out of the shared members; the writes below
            // work from the local headers.
            std::lock_guard<std::mutex> lock(mutex);
            seen = req;
            headers = replyHeaders;
        }
        conn.Write("HTTP/1.0 200 OK\r\n" + headers + "Content-Length: " + std::to_string(kReply.size()) + "\r\n\r\n");
        conn.Write(kReply);
    }

    std::mutex mutex;
    ScriptedRequest seen;
    std::string replyHeaders;
    // Declared last on purpose of lifetime: members are built in order and destroyed in reverse,
    // so the mutex, seen and replyHeaders exist for as long as the server that reaches them
    // through the captured this.
    ScriptedHttpServer server{[this](const ScriptedRequest& r, ScriptedHttpServer::Conn& c) { Handle(r, c); }};
};

TEST_F(TimeStampExchange, RequestFormAndReplyContentType) {
    // The first two rows differ in the verb alone and succeed. The last row's type is 12 + 300 =
    // 312 characters long, which is what overruns the buffer.
    struct Case {
        const char* verb;
        std::string headers;  // reply headers besides Content-Length
        std::uint32_t code;   // 0: the reply is kept
    } cases[] = {
        {"POST", "Content-Type: application/timestamp-reply\r\n", 0},
        {"PUT", "Content-Type: application/timestamp-reply\r\n", 0},
        // Without the header the platform's query fails, and so does the request.
        {"POST", "", static_cast<std::uint32_t>(ERROR_HTTP_HEADER_NOT_FOUND)},
        // A type that does not fit the 256-character buffer: the platform's code as well.
        {"POST", "Content-Type: application/" + std::string(300, 'x') + "\r\n",
         static_cast<std::uint32_t>(ERROR_INSUFFICIENT_BUFFER)},
    };
    std::string url = server.Url("/tsa?id=7");
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Both members are reset before each send; a request left in seen from the previous
            // case would otherwise satisfy the checks below even if nothing arrived.
            replyHeaders = c.headers;
            seen = ScriptedRequest();
        }
        CTSPRequest r;
        unsigned char data[] = "wire form";
        // The length 9 leaves out the array's terminating zero. The identifier is SHA-1, given as
        // a dotted string through a non-const parameter, hence the cast.
        ASSERT_EQ(1, r.setMessage(data, 9, const_cast<char*>("1.3.14.3.2.26")));
        r.setCertReq(1);
        std::string verb = c.verb;
        // The return value tells only whether a reply was obtained and kept. kReply carries a
        // rejection status, and the call still returns 1 for it.
        EXPECT_EQ(c.code == 0 ? 1 : 0, r.SendRequest(url.data(), verb.data())) << c.verb << " " << c.headers.size();
        EXPECT_EQ(r.getErrorCode(), c.code) << c.headers.size();
        if (c.code == 0) {
            EXPECT_EQ(Bytes(r.m_pbResponse, r.m_pbResponse + r.m_dwResponseLen), kReply);
            EXPECT_STREQ(r.m_szContentType, "application/timestamp-reply");
        } else {
            // After a header failure no part of the body may remain, although the server did send
            // it.
            EXPECT_EQ(r.m_pbResponse, nullptr);
            EXPECT_EQ(r.m_dwResponseLen, 0u);
        }

        // These checks run for the failing cases too, since the request has already gone out in
        // full by the time the reply's header is examined.
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(seen.method, c.verb);
        EXPECT_EQ(seen.path, "/tsa?id=7");
        EXPECT_EQ(seen.version, "HTTP/1.0");
        EXPECT_EQ(seen.Header("Content-Type"), "application/timestamp-query");
        EXPECT_EQ(seen.Header("User-Agent"), "VORT Time Stampe Requester");
        // The 41 bytes are: outer header 2, version 3, imprint 33 and certReq 3. The imprint is
        // its header 2, the algorithm 9 (an OID of 7 without parameters) and the digest 22. A NULL
        // parameter would make it 43.
        ASSERT_EQ(r.m_dwEncodedLen, 41u);
        EXPECT_EQ(seen.body, Bytes(r.m_pbEncoded, r.m_pbEncoded + r.m_dwEncodedLen));
    }
}

// The authority's side as OpenSSL reads it: the TSTInfo's fields in their order (version,
// policy, imprint, serial number, genTime, ordering) and the token's signature.
TEST_F(TimeStampExchange, SignedResponseReadsInOpenssl) {
    PCCERT_CONTEXT tsaCert = vort::test::InstallInMy(vort::test::TsaCertificates::Get().tsa, "tsa-wire", AT_SIGNATURE);
    ASSERT_NE(tsaCert, nullptr);
    CTSPRequest client;
    unsigned char data[] = "openssl reads this";
    ASSERT_EQ(1, client.setMessage(data, 18, const_cast<char*>("1.3.14.3.2.26")));
    client.setCertReq(1);
    ASSERT_EQ(1, client.Encode());
    // Decodes the request from its encoded bytes, as an authority would receive it. This local
    // object hides the fixture's HTTP server of the same name; nothing travels over the network in
    // this test.
    CTSPRequest server(client.m_pbEncoded, client.m_dwEncodedLen);
    ASSERT_EQ(server.getDecodeFlag(), 1);

    CTSTInfo defaults;
    // Starts from the class's default values. The policy is never set below, so the policy
    // identifier expected from OpenSSL is the default one.
    _TSTInfo t = defaults.m_tst;
    std::uint32_t n = 0;
    t.messageImprint = server.getMessageImprint(&n);
    t.messageImprintLen = n;
    // Most significant byte first, the order in which OpenSSL prints it. The leading 01 has its
    // top bit clear, so the INTEGER needs no padding byte.
    unsigned char serial[] = {0x01, 0xA2, 0x3F};
    t.serialNumber = serial;
    t.serialNumberLen = 3;
    // Zeroed so that the milliseconds are 0, and the expected time 20310708091011Z has no
    // fraction.
    SYSTEMTIME st{};
    st.wYear = 2031;
    st.wMonth = 7;
    st.wDay = 8;
    st.wHour = 9;
    st.wMinute = 10;
    st.wSecond = 11;
    SystemTimeToFileTime(&st, &t.genTime);
    // False is the field's default and DER omits defaults, so only a true value shows up as an
    // element in the listing.
    t.ordering = 1;
    CTSPResponse out;
    out.setStatusInfo(0, nullptr, 0);
    out.setTSTInfo(t);
    ASSERT_EQ(1, out.SignResponse(tsaCert, 1, 0)) << std::hex << out.getErrorCode();
    CertFreeCertificateContext(tsaCert);

    auto dir = root() / "wire";
    std::filesystem::create_directories(dir);
    vort::test::WriteFileBytes(dir / "r.der", std::string(out.m_pbEncoded, out.m_pbEncoded + out.m_dwEncodedLen));
    std::string text;
    // This command only parses and prints the reply; the signature is checked separately below, on
    // the extracted token.
    ASSERT_EQ(0, vort::test::RunProgram({"openssl", "ts", "-reply", "-in", (dir / "r.der").string(), "-text"}, &text))
        << text;
    const char* want[] = {"Status: Granted.", "Version: 1", "Policy OID: 1.3.6.1.4.1.3029.54.11940.54",
                          "Hash Algorithm: sha1", "Serial number: 0x01A23F", "Time stamp: Jul  8 09:10:11 2031 GMT",
                          "Ordering: yes", "Nonce: unspecified"};
    // Each search starts where the last match began, which enforces the order of the fields. A
    // missing text leaves the position alone, so the remaining ones are still checked.
    size_t at = 0;
    for (const char* w : want) {
        size_t found = text.find(w, at);
        EXPECT_NE(found, std::string::npos) << w << "\n" << text;
        if (found != std::string::npos) at = found;
    }
    // The token inside is a signed message that OpenSSL verifies against the test root.
    std::vector<uint8_t> resp(out.m_pbEncoded, out.m_pbEncoded + out.m_dwEncodedLen);
    std::vector<uint8_t> token = vort::test::TestTsa::TokenOf(resp);
    ASSERT_FALSE(token.empty());
    vort::test::WriteFileBytes(dir / "t.der", std::string(token.begin(), token.end()));
    const vort::test::TestPki& pki = vort::test::TestPki::Get();
    // Supplies the chain.pem that the verification names as its CA file.
    pki.WriteFiles(dir, pki.root);
    // By default this command checks the signer for S/MIME use; the purpose "any" lifts that
    // restriction for a time-stamping certificate. The verified content goes to tst.der, which is
    // parsed next.
    EXPECT_EQ(0, vort::test::RunProgram({"openssl", "cms", "-verify", "-inform", "DER", "-in", (dir / "t.der").string(),
                                         "-CAfile", (dir / "chain.pem").string(), "-purpose", "any", "-out",
                                         (dir / "tst.der").string()}));
    // The signed TSTInfo, element by element, as OpenSSL's parser lists it.
    std::string hash;
    for (unsigned i = 0; i < 20; ++i) {
        char two[4];
        // messageImprint holds the whole encoded imprint, not the bare digest. The 20 digest bytes
        // begin at offset 13: sequence header 2, algorithm 9, octet string header 2.
        snprintf(two, sizeof two, "%02X", t.messageImprint[13 + i]);
        hash += two;
    }
    std::string listing;
    ASSERT_EQ(0, vort::test::RunProgram({"openssl", "asn1parse", "-inform", "DER", "-in", (dir / "tst.der").string()},
                                        &listing));
    // The three sequences are the TSTInfo, the imprint and the imprint's algorithm. The parser
    // prints the DER true byte 0xFF as 255.
    const std::string elements[] = {"cons: SEQUENCE",  "prim: INTEGER           :01",
                                    "prim: OBJECT            :1.3.6.1.4.1.3029.54.11940.54",
                                    "cons: SEQUENCE",  "cons: SEQUENCE",
                                    "prim: OBJECT            :sha1",
                                    "prim: OCTET STRING      [HEX DUMP]:" + hash,
                                    "prim: INTEGER           :01A23F",
                                    "prim: GENERALIZEDTIME   :20310708091011Z",
                                    "prim: BOOLEAN           :255"};
    // The position moves past each match, so the two neighbouring sequence entries must be found
    // on two separate lines.
    size_t pos = 0;
    for (const std::string& e : elements) {
        size_t found = listing.find(e, pos);
        ASSERT_NE(found, std::string::npos) << e << "\n" << listing;
        pos = found + e.size();
    }
    EXPECT_EQ(listing.find("prim:", pos), std::string::npos) << listing;  // nothing after ordering
}

// Time-stamped signing with tokens that do not fit the data, and the readers of such a message
// when its attributes are missing: each failure with its code and text.
TEST_F(TimeStampExchange, TokenAndAttributeFailuresGiveTheirTexts) {
    const vort::test::TestPki& pki = vort::test::TestPki::Get();
    const vort::test::PkiEntity& tsa = vort::test::TsaCertificates::Get().tsa;
    PCCERT_CONTEXT signer = vort::test::InstallInMy(pki.sign, "ts-texts", AT_SIGNATURE);
    ASSERT_NE(signer, nullptr);
    char sha1[] = "1.3.14.3.2.26";
    std::string data = "stamped text";
    // Points into data's own buffer, so data must stay unchanged while d is in use.
    auto* d = reinterpret_cast<unsigned char*>(data.data());

    // A request as openssl writes it: the imprint's algorithm carries a NULL parameter.
    auto dir = root() / "tokens";
    std::filesystem::create_directories(dir);
    vort::test::WriteFileBytes(dir / "data.txt", data);
    ASSERT_EQ(0, vort::test::RunProgram({"openssl", "ts", "-query", "-data", (dir / "data.txt").string(), "-sha1",
                                         "-cert", "-out", (dir / "q.der").string()}));
    std::string q = vort::test::ReadFileBytes(dir / "q.der");
    // This token covers the right data and digest, but the NULL adds two bytes (05 00): its
    // imprint takes 35 bytes where one without takes 33.
    Bytes withNull = vort::test::TestTsa::TokenOf(vort::test::TestTsa::Respond(Bytes(q.begin(), q.end()), tsa));
    Bytes good = vort::test::TestTsa::TokenOf(vort::test::TestTsa::Respond(vort::test::TestTsa::RequestFor(data), tsa));
    Bytes other =
        vort::test::TestTsa::TokenOf(vort::test::TestTsa::Respond(vort::test::TestTsa::RequestFor("other"), tsa));
    // A signed message whose content is not a TSTInfo.
    CCryptMessage plain;
    ASSERT_EQ(1, plain.SignMessage(d, data.size(), signer, 1, sha1, nullptr, nullptr, 0));
    Bytes notTst(plain.m_pbData, plain.m_pbData + plain.m_dwDataLen);
    // An empty token would make the cases below fail for a reason other than the one they name.
    ASSERT_FALSE(withNull.empty());
    ASSERT_FALSE(good.empty());
    ASSERT_FALSE(other.empty());

    // Each row gets one step further: the token does not decode, its imprint has the wrong length,
    // or the length fits and the bytes differ. The last two share a code, so only the text tells
    // them apart.
    struct Case {
        const char* why;
        Bytes token;
        std::uint32_t code;
        std::string text;
    } cases[] = {
        {"content is not a TSTInfo", notTst, TSPERR_ENCODE, TSPTXT_TST_DECODE},
        {"imprint with NULL parameters", withNull, TSPERR_IMPRINT_MISMATCH, TSPTXT_IMPRINT_LENGTH},
        {"imprint over other data", other, TSPERR_IMPRINT_MISMATCH, TSPTXT_IMPRINT_BYTES},
    };
    for (Case& c : cases) {
        // A fresh object per case, so no code or text can carry over from the one before.
        CCryptMessage m;
        EXPECT_EQ(0, m.SignMessage(d, data.size(), c.token.data(), c.token.size(), signer, 1, sha1, nullptr, 0)) << c.why;
        EXPECT_EQ(m.getErrorCode(), c.code) << c.why;
        EXPECT_EQ(m.getErrorMsg(), c.text) << c.why;
    }

    CCryptMessage m;
    ASSERT_EQ(1, m.SignMessage(d, data.size(), good.data(), good.size(), signer, 1, sha1, nullptr, 0))
        << std::hex << m.getErrorCode();
    // Copied out of the object, because the altered variants below are all made from this one
    // message.
    Bytes msg(m.m_pbData, m.m_pbData + m.m_dwDataLen);
    CertFreeCertificateContext(signer);

    // The message with one attribute's type changed (its first occurrence is the signer's own).
    auto renamed = [&](const Bytes& oid) {
        Bytes out = msg;
        auto it = std::search(out.begin(), out.end(), oid.begin(), oid.end());
        EXPECT_NE(it, out.end());
        if (it != out.end()) *(it + static_cast<long>(oid.size()) - 1) ^= 0x40;
        return out;
    };
    // Tag and length are part of the pattern. The two identifiers are the PKCS #9 signing time,
    // 1.2.840.113549.1.9.5, and the time-stamp token, 1.2.840.113549.1.9.16.2.14.
    const Bytes signingTimeOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05};
    const Bytes tokenOid = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x0E};
    CCryptMessage r;
    FILETIME t{};
    // Both readers must first succeed on the unaltered message; this ties the later failures to
    // the renamed attribute.
    ASSERT_EQ(1, r.getSigningTime(msg.data(), msg.size(), &t));
    ASSERT_EQ(1, r.getTimeStamp(msg.data(), msg.size()));
    EXPECT_EQ(Bytes(r.m_pbData, r.m_pbData + r.m_dwDataLen), good);

    Bytes noTime = renamed(signingTimeOid);
    EXPECT_EQ(0, r.getSigningTime(noTime.data(), noTime.size(), &t));
    EXPECT_EQ(r.getErrorCode(), TSPERR_NO_SIGNING_TIME);
    EXPECT_EQ(r.getErrorMsg(), "属性中不含签名时间!");
    Bytes noToken = renamed(tokenOid);
    // An unauthenticated attribute is still present here, only under another type, so the class
    // reports its own code. A message with no such attributes at all gives the platform's code, as
    // the next test shows.
    EXPECT_EQ(0, r.getTimeStamp(noToken.data(), noToken.size()));
    EXPECT_EQ(r.getErrorCode(), TSPERR_NO_TIME_STAMP);
    EXPECT_EQ(r.getErrorMsg(), TSPTXT_NO_TIME_STAMP);
}

// The readers on a message that OpenSSL signed with a certificate whose serial number is 01 A2.
TEST_F(TimeStampExchange, ReadersOfAnOpensslSignedMessage) {
    auto dir = root() / "ossl";
    std::filesystem::create_directories(dir);
    auto f = [&](const char* name) { return (dir / name).string(); };
    ASSERT_EQ(0, vort::test::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", f("k.pem"),
                                         "-out", f("c.pem"), "-subj", "/CN=serial", "-set_serial", "0x01A2", "-days", "2"}));
    vort::test::WriteFileBytes(dir / "data.txt", "signed by openssl");
    // The content is embedded by -nodetach and kept byte for byte by -binary. OpenSSL adds the
    // signing time as a signed attribute by default, but no unauthenticated attributes.
    ASSERT_EQ(0, vort::test::RunProgram({"openssl", "cms", "-sign", "-binary", "-nodetach", "-nosmimecap", "-in",
                                         f("data.txt"), "-signer", f("c.pem"), "-inkey", f("k.pem"), "-outform", "DER",
                                         "-out", f("m.der")}));
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    std::string m = vort::test::ReadFileBytes(dir / "m.der");
    auto* p = reinterpret_cast<unsigned char*>(m.data());

    CCryptMessage r;
    ASSERT_EQ(1, r.getSignerCertSerialNumber(p, m.size())) << std::hex << r.getErrorCode();
    // The serial number comes back as hexadecimal text, most significant byte first and with its
    // leading zero. CryptoAPI keeps such integers least significant byte first, A2 01 here. The
    // length counts the four digits without the terminator.
    EXPECT_STREQ(reinterpret_cast<char*>(r.m_pbData), "01A2");
    EXPECT_EQ(r.m_dwDataLen, 4u);
    FILETIME t{};
    ASSERT_EQ(1, r.getSigningTime(p, m.size(), &t)) << std::hex << r.getErrorCode();
    // FILETIME counts 100-nanosecond ticks, so dividing the joined 64-bit value by 10,000,000
    // gives whole seconds.
    auto secs = [](const FILETIME& x) {
        return static_cast<long long>(((static_cast<uint64_t>(x.dwHighDateTime) << 32) | x.dwLowDateTime) / 10000000ull);
    };
    // The clock was read after signing and the attribute holds whole seconds, so the two differ
    // slightly; two minutes either way are accepted.
    EXPECT_LE(std::llabs(secs(t) - secs(now)), 120);
    unsigned long type = 0;
    ASSERT_EQ(1, r.getMessageType(p, m.size(), &type));
    EXPECT_EQ(type, static_cast<unsigned long>(CMSG_SIGNED));
    // The caller owns the returned array, and it has to be released with delete[], which the array
    // form of unique_ptr does.
    std::unique_ptr<char[]> inner(r.getMessageInnerOid(p, m.size()));
    ASSERT_NE(inner, nullptr);
    // This is the type of the enclosed content, PKCS #7 data, as opposed to the signed-data type
    // of the message around it.
    EXPECT_STREQ(inner.get(), "1.2.840.113549.1.7.1");
    // No unauthenticated attributes: the platform's code.
    EXPECT_EQ(0, r.getTimeStamp(p, m.size()));
    EXPECT_EQ(r.getErrorCode(), static_cast<std::uint32_t>(CRYPT_E_ATTRIBUTES_MISSING));
}

}  // namespace
