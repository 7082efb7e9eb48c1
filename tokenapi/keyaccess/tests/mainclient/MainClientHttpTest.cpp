// The main client's build of the HTTP client: Init sets both time-outs to 10 seconds.
#include "tokenapi/keyaccess/HttpClient.h"

#include "testsupport/LocalHttpServer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

TEST(MainClientHttp, PostTimesOutAfterTenSeconds) {
    // libcurl takes proxies from these variables, and a proxy would stand between the client and
    // the local server.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
        unsetenv(v);
    vort::test::LocalHttpServer server;
    server.server().Post("/slow", [](const httplib::Request&, httplib::Response& res) {
        // The answer comes 0.7 seconds after the client's limit, so a client with a longer
        // time-out would receive "late" instead.
        std::this_thread::sleep_for(std::chrono::milliseconds(10700));
        res.set_content("late", "text/plain");
    });
    ASSERT_TRUE(server.Start());
    CHttpClient client;
    client.Init();
    auto start = std::chrono::steady_clock::now();
    EXPECT_STREQ("", client.Post(server.Url("/slow").c_str(), "cmd=login"));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, client.GetLastResult());
    // The lower bound rules out a shorter time-out or an early connection error; the upper one
    // shows that the client did not wait for the handler.
    EXPECT_GE(took, std::chrono::milliseconds(9500));
    EXPECT_LT(took, std::chrono::milliseconds(10700));
}
