// The gateway's JSON-RPC client against the loopback application gateway: how each reply is read
// (positive replies only, the null-result prefix, error pages, truncated or misshapen JSON,
// replies over the size limit, a gateway that does not answer in time), and the request texts
// byte for byte, with values that JSON must escape.
#include "keyclient/CTokenClient2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "testsupport/TestGateway.h"

namespace {

using vort::test::TestGateway;

// Every test gets a gateway and a client of its own, so recorded requests and a chosen answer mode
// do not carry over from one test to another.
class TokenClientTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        // Fatal, because without a gateway the many checks for an empty result would pass for the
        // wrong reason.
        ASSERT_TRUE(gate_.Start());
        client_.SetUrl(gate_.AppUrl());
    }
    // The request texts as received, in order of arrival since the gateway was started.
    std::vector<std::string> Bodies() const {
        std::vector<std::string> bodies;
        for (const auto& r : gate_.Requests()) bodies.push_back(r.raw);
        return bodies;
    }
    // Declared before the client, so it is destroyed after it.
    TestGateway gate_;
    CTokenClient2 client_;
};

// Each call's result as text ("1" and "0" for the integer calls).
enum class Call { GetRand, CertLogin, UpdateToken, Logout, ListApps };

// Runs one call with fixed arguments so that the tables can treat all five alike. Only ListApps
// uses url; the other calls go to the address given to SetUrl.
std::string Invoke(CTokenClient2& c, Call call, const std::string& url) {
    switch (call) {
    case Call::GetRand: return c.GetRand();
    case Call::CertLogin: return c.CertLogin("Q0VSVA==", "r", "U0lH");
    case Call::UpdateToken: return std::to_string(c.UpdateToken("t"));
    case Call::Logout: return std::to_string(c.Logout("t"));
    case Call::ListApps: return c.ListApps(url, CTokenClient2::ListAppsRequest("t"));
    }
    // Matches no expected result, so a value without a case would show up as a failure.
    return "?";
}

TEST_F(TokenClientTest, RepliesAreReadOnlyWhenPositive) {
    const struct {
        Call call;
        // The reply must open with the ten characters {"result": exactly. A single leading blank,
        // or another field placed first, gives an empty result although the JSON itself is valid.
        const char* reply;
        const char* result;
        int success;
        const char* why;
    } rows[] = {
        {Call::GetRand, "{\"result\":\"abc\",\"id\":0}", "abc", 1, "a string result is the random"},
        {Call::GetRand, "{\"result\":null,\"id\":0}", "", 0, "the null-result prefix"},
        {Call::GetRand, "{\"result\":null,\"x\":\"abc\"}", "", 0, "null prefix, whatever follows"},
        {Call::GetRand, "{\"result\":null}", "", 0, "null without a comma is parsed: no string"},
        {Call::GetRand, " {\"result\":\"abc\"}", "", 0, "not the ten-character prefix"},
        {Call::GetRand, "{\"id\":0,\"result\":\"abc\"}", "", 0, "result not first"},
        {Call::GetRand, "{\"result\":\"abc\"", "", 0, "truncated JSON"},
        {Call::GetRand, "{\"result\":[\"abc\"],\"id\":0}", "", 0, "an array is no random"},
        {Call::GetRand, "", "", 0, "an empty reply"},
        {Call::GetRand, "{\"result\":\"a b\",\"id\":0}", "", 0, "a blank: no plain challenge"},
        {Call::GetRand, "{\"result\":\"ab\\u0000cd\",\"id\":0}", "", 0, "an escaped NUL would cut the text"},
        {Call::GetRand, "{\"result\":\"a\\\\u0000b\",\"id\":0}", "a\\u0000b", 1, "an escaped backslash, then text"},
        {Call::GetRand, "{\"result\":\"a\\\"b\\/c\",\"id\":0}", "a\"b/c", 1, "escaped printable characters"},
        {Call::CertLogin, "{\"result\":[\"tok\"],\"id\":0}", "tok", 1, "an array with one string"},
        {Call::CertLogin, "{\"result\":[\"tok\",\"more\"],\"id\":0}", "tok", 1, "the first element"},
        {Call::CertLogin, "{\"result\":\"tok\",\"id\":0}", "", 0, "a string is no token"},
        {Call::CertLogin, "{\"result\":[1],\"id\":0}", "", 0, "a number in the array"},
        {Call::CertLogin, "{\"result\":[],\"id\":0}", "", 0, "an empty array"},
        {Call::CertLogin, "{\"result\":{\"token\":\"tok\"},\"id\":0}", "", 0, "an object"},
        {Call::UpdateToken, "{\"result\":0,\"id\":0}", "1", 1, "0 is refreshed"},
        {Call::UpdateToken, "{\"result\":1,\"id\":0}", "0", 0, "1 is not"},
        {Call::UpdateToken, "{\"result\":\"0\",\"id\":0}", "0", 0, "a string is not"},
        {Call::UpdateToken, "{\"result\":0", "0", 0, "truncated"},
        {Call::Logout, "{\"result\":0,\"id\":0}", "1", 1, "0 is logged out"},
        {Call::Logout, "{\"result\":1,\"id\":0}", "0", 0, "1 is not"},
        {Call::Logout, "{\"result\":\"0\",\"id\":0}", "0", 0, "a string is not"},
        {Call::ListApps, "{\"result\":\"<Apps/>\",\"id\":0}", "<Apps/>", 1, "a string result is the list"},
        {Call::ListApps, "{\"result\":{},\"id\":0}", "", 0, "an object is no list"},
        {Call::ListApps, "{\"result\":null,\"id\":0}", "", 0, "a null list"},
    };
    gate_.SetAnswer(TestGateway::Answer::Text);
    for (const auto& r : rows) {
        gate_.SetAnswerText(r.reply);
        // One client serves all rows, so a call must not keep the last outcome: the first row sets
        // success to 1, and the null reply after it has to bring it back to 0.
        EXPECT_EQ(Invoke(client_, r.call, gate_.AppUrl()), r.result) << r.why;
        EXPECT_EQ(client_.success(), r.success) << r.why;
        // The raw reply is kept even when it is refused, so a caller can still see what the
        // gateway sent.
        EXPECT_EQ(client_.reply(), r.reply) << r.why;
    }
}

TEST_F(TokenClientTest, ErrorPagesAndNullResultsGiveNothing) {
    for (auto answer : {TestGateway::Answer::Html, TestGateway::Answer::NullResult, TestGateway::Answer::PlainText,
                        TestGateway::Answer::Nothing}) {
        gate_.SetAnswer(answer);
        for (Call call : {Call::GetRand, Call::CertLogin, Call::ListApps})
            EXPECT_EQ(Invoke(client_, call, gate_.AppUrl()), "") << static_cast<int>(answer);
        // The integer calls have no empty result; their failure value is 0.
        for (Call call : {Call::UpdateToken, Call::Logout})
            EXPECT_EQ(Invoke(client_, call, gate_.AppUrl()), "0") << static_cast<int>(answer);
    }
    gate_.SetAnswer(TestGateway::Answer::Html);
    client_.GetRand();
    EXPECT_NE(client_.reply().find("502 Bad Gateway"), std::string::npos) << "the page was received, not parsed";
}

// The gateway's own answers: a random from its ledger, a token for a log-on, refresh and
// log-out of that token.
TEST_F(TokenClientTest, RequestTextsByteForByte) {
    const std::string rand = client_.GetRand();
    // Fatal, because this value goes into the log-on below and into its expected text.
    ASSERT_EQ(rand.size(), 32u);
    // Base64 values keep "+", "/" and "=" as they are.
    EXPECT_EQ(client_.CertLogin("MIIB+/Az==", rand, "MEUCIQ+/x="), "") << "not a certificate: refused";
    // The log-on was refused, so this token was not issued by the gateway and both calls on it
    // return 0. Their requests are recorded all the same.
    EXPECT_EQ(client_.UpdateToken("AT+/=1"), 0);
    EXPECT_EQ(client_.Logout("AT+/=1"), 0);
    EXPECT_EQ(client_.ListApps(gate_.AppUrl(), CTokenClient2::ListAppsRequest("AT+/=1")), "");
    // The first four texts end in ";" after the closing brace, while the one built by
    // ListAppsRequest does not.
    const std::vector<std::string> expected = {
        "{\"method\":\"app_getrand\",\"params\":[],\"id\":0};",
        "{\"method\":\"app_certlogin\",\"params\":[{\"rand\":\"" + rand +
            "\",\"cert\":\"MIIB+/Az==\",\"sig\":\"MEUCIQ+/x=\"}],\"id\":0};",
        "{\"method\":\"app_updatetoken\",\"params\":[{\"token\":\"AT+/=1\"}],\"id\":0};",
        "{\"method\":\"app_logout\",\"params\":[{\"token\":\"AT+/=1\"}],\"id\":0};",
        "{\"method\":\"app_listapps\",\"params\":[{\"token\":\"AT+/=1\"}],\"id\":0}",
    };
    // Comparing the whole list also fixes the number and order of requests, so a repeated or
    // additional one would fail here.
    EXPECT_EQ(Bodies(), expected);
    // Empty arguments send nothing.
    EXPECT_EQ(client_.CertLogin("", rand, "s"), "");
    EXPECT_EQ(client_.CertLogin("c", "", "s"), "");
    EXPECT_EQ(client_.CertLogin("c", rand, ""), "");
    EXPECT_EQ(client_.UpdateToken(""), 0);
    // The count has not moved, so the calls above returned their failure values without contacting
    // the gateway.
    EXPECT_EQ(gate_.Requests().size(), expected.size());
}

// A quote or a backslash in a value stays inside that value.
TEST_F(TokenClientTest, QuotesAndBackslashesStayInTheirValue) {
    const std::string cert = "MII\"},{\"sig\":\"forged\\\", \\u0041 \\";
    const std::string sig = "s\\\"ig";
    // The replies do not matter here, only what the gateway received.
    gate_.SetAnswer(TestGateway::Answer::NullResult);
    client_.CertLogin(cert, "r\"1", sig);
    client_.UpdateToken("t\"},{\"token\":\"other");
    const auto requests = gate_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::map<std::string, std::string> login = {{"rand", "r\"1"}, {"cert", cert}, {"sig", sig}};
    EXPECT_EQ(requests[0].cmd, "app_certlogin");
    // The gateway's parsed fields must equal the original values, so escaping and parsing cancel
    // out exactly.
    EXPECT_EQ(requests[0].fields, login);
    EXPECT_EQ(requests[1].fields, (std::map<std::string, std::string>{{"token", "t\"},{\"token\":\"other"}}));
    // Each of the four quotes inside the token has gained a backslash, and params still holds a
    // single object.
    EXPECT_EQ(requests[1].raw,
              "{\"method\":\"app_updatetoken\",\"params\":[{\"token\":\"t\\\"},{\\\"token\\\":\\\"other\"}],\"id\":0};");
}

TEST_F(TokenClientTest, RepliesOverTheLimitAndSilentGateways) {
    // Set before the client is built and removed before its first request, so the limit has to be
    // taken during construction. The fixture's client_ already exists and is not affected.
    setenv("VORT_HTTP_MAX_RESPONSE", "4096", 1);
    CTokenClient2 bounded;
    unsetenv("VORT_HTTP_MAX_RESPONSE");
    bounded.SetUrl(gate_.AppUrl());
    // Otherwise the 8000 characters could be refused for their length as a random, and the test
    // would pass without reaching the transport's limit.
    bounded.SetRandomLimit(8000);  // the transport's limit is what this is about
    gate_.SetAnswer(TestGateway::Answer::Text);
    // The JSON around the value adds 20 bytes: this reply has 8020, over the limit of 4096, and
    // the one with 4000 characters has 4020, which fits.
    gate_.SetAnswerText("{\"result\":\"" + std::string(8000, 'x') + "\",\"id\":0}");
    EXPECT_EQ(bounded.GetRand(), "");
    EXPECT_EQ(bounded.reply(), "") << "nothing of a reply over the limit is kept";
    gate_.SetAnswerText("{\"result\":\"" + std::string(4000, 'x') + "\",\"id\":0}");
    EXPECT_EQ(bounded.GetRand(), std::string(4000, 'x')) << "one below the limit";

    // No gateway on the port.
    CTokenClient2 nowhere;
    nowhere.SetUrl("http://127.0.0.1:1/appserver");
    EXPECT_EQ(nowhere.GetRand(), "");
    nowhere.SetUrl("http:///appserver");
    EXPECT_EQ(nowhere.GetRand(), "") << "no host";

    // A gateway that does not answer within the client's 10 seconds.
    gate_.SetAnswer(TestGateway::Answer::Stall, "app_getrand");
    // Far longer than the client's own limit, so the call can end in time only if the client gives
    // up by itself.
    gate_.SetStall(30000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client_.GetRand(), "");
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // The cast drops fractions, so a wait of 9.99 seconds counts as 9. The upper bound leaves room
    // for a slow machine and still fails a client that sits out the stall.
    EXPECT_GE(waited.count(), 9);
    EXPECT_LT(waited.count(), 25);
}

}  // namespace
