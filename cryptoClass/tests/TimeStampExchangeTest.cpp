// What the time-stamp request puts on the wire (the caller's verb, HTTP/1.0, the request's
// content type and user agent, the path with its query, the DER request as body) and how it
// treats the reply's Content-Type header, against a scripted loopback server.
#include "cryptoClass/TSPClient.h"

#include "testsupport/MachineRoot.h"
#include "testsupport/ScriptedHttpServer.h"

#include <gtest/gtest.h>
#include <winerror.h>
#include <wininet.h>

#include <mutex>
#include <string>
#include <vector>

using vort::test::ScriptedHttpServer;
using vort::test::ScriptedRequest;

namespace {

using Bytes = std::vector<uint8_t>;

// A rejection reply: SEQUENCE { PKIStatusInfo { status 2, failure information 0x80 } }.
const Bytes kReply = {0x30, 0x08, 0x30, 0x06, 0x02, 0x01, 0x02, 0x03, 0x01, 0x80};

class TimeStampExchange : public vort::test::MachineRootTest {
protected:
    void SetUp() override { ASSERT_TRUE(server.Start()); }
    void TearDown() override { server.Stop(); }

    void Handle(const ScriptedRequest& req, ScriptedHttpServer::Conn& conn) {
        std::string headers;
        {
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
    ScriptedHttpServer server{[this](const ScriptedRequest& r, ScriptedHttpServer::Conn& c) { Handle(r, c); }};
};

TEST_F(TimeStampExchange, RequestFormAndReplyContentType) {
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
            replyHeaders = c.headers;
            seen = ScriptedRequest();
        }
        CTSPRequest r;
        unsigned char data[] = "wire form";
        ASSERT_EQ(1, r.setMessage(data, 9, const_cast<char*>("1.3.14.3.2.26")));
        r.setCertReq(1);
        std::string verb = c.verb;
        EXPECT_EQ(c.code == 0 ? 1 : 0, r.SendRequest(url.data(), verb.data())) << c.verb << " " << c.headers.size();
        EXPECT_EQ(r.getErrorCode(), c.code) << c.headers.size();
        if (c.code == 0) {
            EXPECT_EQ(Bytes(r.m_pbResponse, r.m_pbResponse + r.m_dwResponseLen), kReply);
            EXPECT_STREQ(r.m_szContentType, "application/timestamp-reply");
        } else {
            EXPECT_EQ(r.m_pbResponse, nullptr);
            EXPECT_EQ(r.m_dwResponseLen, 0u);
        }

        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(seen.method, c.verb);
        EXPECT_EQ(seen.path, "/tsa?id=7");
        EXPECT_EQ(seen.version, "HTTP/1.0");
        EXPECT_EQ(seen.Header("Content-Type"), "application/timestamp-query");
        EXPECT_EQ(seen.Header("User-Agent"), "VORT Time Stampe Requester");
        ASSERT_EQ(r.m_dwEncodedLen, 41u);
        EXPECT_EQ(seen.body, Bytes(r.m_pbEncoded, r.m_pbEncoded + r.m_dwEncodedLen));
    }
}

}  // namespace
