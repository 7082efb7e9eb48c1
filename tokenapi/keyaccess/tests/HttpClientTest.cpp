/*
 * Drives CHttpClient against an in-process loopback server and checks both the reply text and the
 * curl code left by each request. Handlers run on the server's side and store what arrived, and
 * the test thread reads it back under the same lock once the call has returned. A client needs
 * Init before its requests, and GetLastResult speaks for the latest one, so it is read before the
 * next call. A failed transfer is expected to give empty text, with the code telling why. The
 * HTTPS tests bring up their own server with a chosen certificate, and a table checks form
 * encoding in both directions.
 */
#include "tokenapi/keyaccess/HttpClient.h"

#include "testsupport/LocalHttpServer.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// A loopback server that records what it was sent.
class HttpClientTest : public ::testing::Test {
protected:
    // libcurl takes proxy settings from these environment variables, so they are cleared first;
    // otherwise loopback requests could go to a proxy. Routes are registered before Start, so the
    // server is complete when the first request comes.
    void SetUp() override {
        for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            unsetenv(v);
        auto& s = server_.server();
        s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(lock_);
            method_ = req.method;
            body_ = req.body;
            contentType_ = req.get_header_value("Content-Type");
            res.set_content("reply:" + req.body, "text/plain");
        });
        s.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(lock_);
            method_ = req.method;
            body_ = req.body;
            res.set_content("got", "text/plain");
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(BigBody(), "text/plain"); });
        // Sleeps longer than the limit set in SlowServerTimesOut, yet ends by itself, so the
        // handler does not hold its server thread for good.
        auto slow = [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            res.set_content("late", "text/plain");
        };
        s.Get("/slow", slow);
        s.Post("/slow", slow);
        s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file://" + SecretPath());
        });
        // Sends 20 << 20 = 20971520 bytes with a Content-Length, so the client can know the size
        // before the body arrives.
        auto huge = [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(20u << 20, 'x'), "text/plain");
        };
        // Sends the same 20971520 bytes with no length announced, so only counting received bytes
        // can reveal the excess. The offset grows by 1 MiB per block, and after twenty blocks it
        // reaches 20 << 20 and done() ends the body. If the client hangs up early, write returns
        // false and the provider stops.
        auto hugeChunked = [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                static const std::string block(1u << 20, 'y');
                if (offset >= (20u << 20)) {
                    sink.done();
                    return true;
                }
                return sink.write(block.data(), block.size());
            });
        };
        s.Get("/huge", huge);
        s.Post("/huge", huge);
        s.Get("/huge-chunked", hugeChunked);
        s.Post("/huge-chunked", hugeChunked);
        ASSERT_TRUE(server_.Start());
    }

    // A file a redirect points at; its bytes must never come back as a reply.
    static std::string SecretPath() { return std::string(std::getenv("VORT_ROOT")) + "/secret.txt"; }

    // Builds 6291473 bytes that the test can compute again for comparison. The letters step by 7,
    // and i / 4096 adds one more step per 4096-byte block: index 0 gives 'A', index 1 'H', and
    // index 4096 gives (28672 + 1) % 26 = 21, 'V'. Lost or misplaced pieces therefore show up in
    // the comparison. The odd 17 bytes keep the size off a round buffer boundary.
    static std::string BigBody() {
        std::string big(6 * 1024 * 1024 + 17, '\0');
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>('A' + (i * 7 + i / 4096) % 26);
        return big;
    }

    vort::test::LocalHttpServer server_;
    // Guards the three strings below, which handlers write and tests read from different threads.
    std::mutex lock_;
    std::string method_, body_, contentType_;
};

// The body is already encoded, so the client must not encode it again: '+' in the certificate is
// "%2B" here and would become "%252B".
TEST_F(HttpClientTest, PostSendsBodyVerbatimAsFormData) {
    CHttpClient client;
    ASSERT_TRUE(client.Init());
    // A JSON call goes out form-encoded as the callers build it, with the default form type.
    const std::string body =
        FormUrlEncode("{\"method\":\"eseal_getesealbycert\", \"params\":[{\"cert\":\"MIIB+/a=\"}], \"id\":0}");
    std::string reply = client.Post(server_.Url("/echo").c_str(), body.c_str());
    EXPECT_EQ(CURLE_OK, client.GetLastResult());
    EXPECT_EQ("reply:" + body, reply);
    std::lock_guard<std::mutex> g(lock_);
    EXPECT_EQ("POST", method_);
    EXPECT_EQ(body, body_);
    EXPECT_EQ("application/x-www-form-urlencoded", contentType_);
}

// Both requests use one client, so method and body options set for the POST must not leak into the
// GET.
TEST_F(HttpClientTest, GetAfterPostIsAGet) {
    CHttpClient client;
    client.Init();
    client.Post(server_.Url("/echo").c_str(), "a=1&b=2");
    EXPECT_STREQ("got", client.Get(server_.Url("/echo").c_str()));
    EXPECT_EQ(CURLE_OK, client.GetLastResult());
    std::lock_guard<std::mutex> g(lock_);
    EXPECT_EQ("GET", method_);
    EXPECT_EQ("", body_);
}

TEST_F(HttpClientTest, SeveralMegabytesComeWhole) {
    CHttpClient client;
    client.Init();
    std::string reply = client.Get(server_.Url("/big").c_str());
    EXPECT_EQ(CURLE_OK, client.GetLastResult());
    // Compared as a bool so that a failure prints the size and not megabytes of text.
    EXPECT_TRUE(reply == BigBody()) << reply.size();
}

TEST_F(HttpClientTest, SlowServerTimesOut) {
    CHttpClient client;
    client.Init();
    client.SetTimeout(1, 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_STREQ("", client.Post(server_.Url("/slow").c_str(), "x=1"));
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, client.GetLastResult());
    EXPECT_STREQ("", client.Get(server_.Url("/slow").c_str()));
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, client.GetLastResult());
    // Waiting out both handlers would take 2 * 2500 = 5000 ms, so the bound shows that the calls
    // did not simply sit through them.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
}

TEST_F(HttpClientTest, ClientsComeAndGoIndependently) {
    auto first = std::make_unique<CHttpClient>();
    first->Init();
    {
        CHttpClient second;
        second.Init();
        EXPECT_STREQ("got", second.Get(server_.Url("/echo").c_str()));
    }
    // The second client's end leaves libcurl usable for the first.
    EXPECT_STREQ("got", first->Get(server_.Url("/echo").c_str()));
    EXPECT_EQ(CURLE_OK, first->GetLastResult());
    // No client is alive after this, so the third one must be able to bring libcurl up again from
    // nothing.
    first.reset();
    CHttpClient third;
    third.Init();
    EXPECT_STREQ("got", third.Get(server_.Url("/echo").c_str()));
}

TEST_F(HttpClientTest, NoServerGivesCurlCodeAndEmptyText) {
    CHttpClient client;
    client.Init();
    // Taken while the server still listens, so the URL names a port that was just closed.
    const std::string url = server_.Url("/echo");
    server_.Stop();
    EXPECT_STREQ("", client.Post(url.c_str(), "a=b"));
    EXPECT_EQ(CURLE_COULDNT_CONNECT, client.GetLastResult());
}

// A real connection attempt would report a connect error, so CURLE_FAILED_INIT shows that Post
// gave up before trying.
TEST(HttpClientWithoutInit, RequestsGiveEmptyText) {
    CHttpClient client;
    EXPECT_STREQ("", client.Post("http://127.0.0.1:1/", "a"));
    EXPECT_EQ(CURLE_FAILED_INIT, client.GetLastResult());
    EXPECT_STREQ("", client.Get("http://127.0.0.1:1/"));
}

class HttpsClientTest : public vort::test::MachineRootTest {};

// The server's certificate is checked: a server that no trusted authority vouches for is refused.
TEST_F(HttpsClientTest, UntrustedServerIsRefused) {
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        unsetenv(v);
    std::string cert, key;
    ASSERT_TRUE(vort::test::WriteSelfSignedTlsPem(root() / "tls", &cert, &key));
    vort::test::LocalHttpServer server(cert, key);
    // Atomic because the handlers count on server threads. Zero at the end means the refusal came
    // during the TLS handshake, before the POST body reached a handler.
    std::atomic<int> reached{0};
    server.server().Post("/echo", [&](const httplib::Request&, httplib::Response& res) {
        ++reached;
        res.set_content("secret reply", "text/plain");
    });
    server.server().Get("/echo", [&](const httplib::Request&, httplib::Response& res) {
        ++reached;
        res.set_content("secret reply", "text/plain");
    });
    ASSERT_TRUE(server.Start());

    CHttpClient client;
    client.Init();
    EXPECT_STREQ("", client.Post(server.Url("/echo").c_str(), "pin=never"));
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, client.GetLastResult());
    EXPECT_STREQ("", client.Get(server.Url("/echo").c_str()));
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, client.GetLastResult());
    EXPECT_EQ(0, reached.load());
}

// A server whose certificate the test CA issued is reached once the CA is in the user's "ROOT"
// store, as WinINet trusts the Windows root store.
TEST_F(HttpsClientTest, ServerOfACaInTheRootStoreIsReached) {
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        unsetenv(v);
    const auto& ca = vort::test::TestPki::Get().root;
    std::string cert, key;
    ASSERT_TRUE(vort::test::WriteCaIssuedTlsPem(ca, root() / "tls", "server", &cert, &key));
    vort::test::LocalHttpServer server(cert, key);
    server.server().Get("/echo", [](const httplib::Request&, httplib::Response& res) { res.set_content("trusted", "text/plain"); });
    ASSERT_TRUE(server.Start());
    // One client serves both attempts without a second Init, so a root added later must take
    // effect on its next request.
    CHttpClient client;
    client.Init();
    EXPECT_STREQ("", client.Get(server.Url("/echo").c_str()));
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, client.GetLastResult());
    ASSERT_TRUE(vort::test::AddToRootStore(ca.der));
    EXPECT_STREQ("trusted", client.Get(server.Url("/echo").c_str()));
    EXPECT_EQ(CURLE_OK, client.GetLastResult());
}

struct UrlCase {
    std::string plain;
    std::string encoded;
};

// GoogleTest finds this through the namespace of UrlCase. It prints the encoded form because the
// plain one may hold NUL or other unprintable bytes.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.encoded; }

class FormUrlCases : public ::testing::TestWithParam<UrlCase> {};

TEST_P(FormUrlCases, EncodeAndDecode) {
    EXPECT_EQ(GetParam().encoded, FormUrlEncode(GetParam().plain));
    EXPECT_EQ(GetParam().plain, FormUrlDecode(GetParam().encoded));
}

// Letters, digits and "-_.~" stay as they are, a space becomes '+', and other bytes become '%'
// with two uppercase hex digits. Encoding goes byte by byte, so B2 E2 gives "%B2%E2". The explicit
// length 4 keeps the leading NUL from ending the string.
INSTANTIATE_TEST_SUITE_P(
    Table, FormUrlCases,
    ::testing::Values(UrlCase{"a b", "a+b"}, UrlCase{"x&y=z", "x%26y%3Dz"}, UrlCase{"\xE4", "%E4"},
                      UrlCase{"AZaz09-_.~", "AZaz09-_.~"}, UrlCase{"+/%", "%2B%2F%25"},
                      UrlCase{std::string("\0\x01\x7f\xff", 4), "%00%01%7F%FF"}, UrlCase{"", ""},
                      UrlCase{"\xB2\xE2\xCA\xD4 1", "%B2%E2%CA%D4+1"}));

// An escape needs two hex digits, in either case: "%aB" is 10 * 16 + 11 = 0xAB. Otherwise the '%'
// stays and decoding goes on, so the '+' in "%G1+x" still turns into a space.
TEST(FormUrlDecode, LeavesBrokenEscapesAlone) {
    EXPECT_EQ("\xe4\xab", FormUrlDecode("%e4%aB"));
    EXPECT_EQ("%", FormUrlDecode("%"));
    EXPECT_EQ("%4", FormUrlDecode("%4"));
    EXPECT_EQ("%G1 x", FormUrlDecode("%G1+x"));
    EXPECT_EQ("a%", FormUrlDecode("a%"));
}

}  // namespace

namespace {

// Only http and https are spoken: other schemes libcurl knows are refused, also behind a
// redirect, and a reply over the limit ends the transfer with one clear code, announced or not.
TEST_F(HttpClientTest, OtherSchemesAndOversizedRepliesAreRefused) {
    // The process id sets this text apart from a file left by another run.
    const std::string secret = "secret-bytes-" + std::to_string(getpid());
    const std::string path = SecretPath();
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs(secret.c_str(), f);
    std::fclose(f);
    CHttpClient client;
    client.Init();
    // Nothing needs to listen on port 1, since the scheme must be refused before a connection is
    // tried.
    for (const std::string url : {"file://" + path, std::string("gopher://127.0.0.1:1/x")}) {
        EXPECT_STREQ("", client.Get(url.c_str())) << url;
        EXPECT_EQ(CURLE_UNSUPPORTED_PROTOCOL, client.GetLastResult()) << url;
        EXPECT_STREQ("", client.Post(url.c_str(), "a=1")) << url;
        EXPECT_EQ(CURLE_UNSUPPORTED_PROTOCOL, client.GetLastResult()) << url;
    }
    std::string reply = client.Get(server_.Url("/to-file").c_str());
    EXPECT_EQ(std::string::npos, reply.find(secret));
    // The default limit must lie below these 20971520 bytes but leave room for the 6291473 of
    // /big, which another test receives whole.
    for (const char* p : {"/huge", "/huge-chunked"}) {
        EXPECT_STREQ("", client.Get(server_.Url(p).c_str())) << p;
        EXPECT_EQ(CURLE_FILESIZE_EXCEEDED, client.GetLastResult()) << p;
        EXPECT_STREQ("", client.Post(server_.Url(p).c_str(), "a=1")) << p;
    }
    // The limit is a setting.
    setenv("VORT_HTTP_MAX_RESPONSE", "1000", 1);
    CHttpClient small;
    small.Init();
    // Cleared before the requests, so the client must have taken the limit by the end of Init and
    // kept it.
    unsetenv("VORT_HTTP_MAX_RESPONSE");
    EXPECT_STREQ("", small.Get(server_.Url("/big").c_str()));
    EXPECT_EQ(CURLE_FILESIZE_EXCEEDED, small.GetLastResult());
    // Three bytes fit under the limit of 1000, and the client must still work after an aborted
    // transfer.
    EXPECT_STREQ("got", small.Get(server_.Url("/echo").c_str()));
}

}  // namespace
