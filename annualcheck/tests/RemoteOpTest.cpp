// The remote-operation replies and bodies: the readers' tables of cases, the masked log form and
// the form encoding that the loopback server decodes.
#include <gtest/gtest.h>

#include <string>

#include "annualcheck/RemoteOp.h"
#include "testsupport/RemoteOpServer.h"
#include "tokenapi/keyaccess/HttpClient.h"

using namespace annualcheck;

namespace {

// One reply with the code the reader must return and the four fields as they must stand
// afterwards.
struct StatusCase {
    const char* why;
    std::string reply;
    std::string code;
    std::string statusText, errorCode, errorMsg, errorCertSn;
};

TEST(RemoteOpReplies, StatusReplyTable) {
    // The returned code tells two cases apart: an empty string means the reply was no readable
    // JSON, while "0" means it was readable but held no usable signId. A number is not converted,
    // so signId 4 without quotes also gives "0".
    const StatusCase cases[] = {
        {"empty reply: nothing", "", "", "old", "oldc", "oldm", "olds"},
        {"not JSON (an HTML error page)", "<html><body>502</body></html>", "", "old", "oldc", "oldm", "olds"},
        {"truncated JSON", R"({"inspectSign":{"signId":"3")", "", "old", "oldc", "oldm", "olds"},
        {"empty object: code 0, fields kept", "{}", "0", "old", "oldc", "oldm", "olds"},
        {"status and error fields", R"({"inspectSign":{"signId":"5","signMsg":"审核中"},"Msg":{"errorCode":"E7","errorMsg":"证书已吊销","certSn":"0A0B"}})",
         "5", "审核中", "E7", "证书已吊销", "0A0B"},
        {"keys in capitals read alike", R"({"INSPECTSIGN":{"SIGNID":"9","SIGNMSG":"ok"}})", "9", "ok", "oldc", "oldm", "olds"},
        {"of two keys differing in case the first counts", R"({"inspectSign":{"signId":"1","SignId":"2"}})", "1", "old", "oldc",
         "oldm", "olds"},
        {"wrong types count as absent", R"({"inspectSign":{"signId":4,"signMsg":["x"]},"Msg":"nope"})", "0", "old", "oldc", "oldm",
         "olds"},
    };
    for (const StatusCase& c : cases) {
        InspectionData d;
        // The fields start with marker values, so an expected "old" proves that the reader left
        // the field alone and did not clear it.
        d.statusText = "old", d.errorCode = "oldc", d.errorMsg = "oldm", d.errorCertSn = "olds";
        EXPECT_EQ(c.code, ReadStatusReply(c.reply, d)) << c.why;
        EXPECT_EQ(c.statusText, d.statusText) << c.why;
        EXPECT_EQ(c.errorCode, d.errorCode) << c.why;
        EXPECT_EQ(c.errorMsg, d.errorMsg) << c.why;
        EXPECT_EQ(c.errorCertSn, d.errorCertSn) << c.why;
    }
}

TEST(RemoteOpReplies, CodeNumbersReadTheLeadingDigits) {
    // A sign is accepted and reading stops at the first other character: "21abc" gives 21. Text
    // without leading digits gives 0, so a caller cannot tell it from a real code 0.
    const std::pair<std::string, int> cases[] = {{"12", 12}, {"21abc", 21}, {"abc", 0}, {"", 0}, {"-3", -3}, {"007", 7}};
    for (const auto& [text, number] : cases) EXPECT_EQ(number, CodeNumber(text)) << text;
}

TEST(RemoteOpReplies, ApplyReplyStoresPriceCertificateAndCustomer) {
    InspectionData d;
    // The result is 1 when application names were found. The numeric price is kept as text, and
    // each element of certList overwrites the one before, so the period of the second remains.
    EXPECT_EQ(1, ReadApplyReply(
                     R"({"application":[{"name":"网上申报"},{"name":"电子发票"}],"price":120,
                        "certificate":{"certList":[{"effectiveDate":"2025-01-01","expiryDate":"2026-01-01","certTheme":"旧"},
                                                   {"effectiveDate":"2026-01-01","expiryDate":"2027-01-01","certTheme":"某公司"}]},
                        "customer":{"agentName":"王五","corpName":"某公司","corpAddr":"某路1号"}})",
                     d));
    EXPECT_EQ((std::vector<std::string>{"网上申报", "电子发票"}), d.appNames);
    EXPECT_EQ("120", d.price);
    EXPECT_EQ("2026-01-01", d.effectiveDate);
    EXPECT_EQ("2027-01-01", d.expiryDate);
    EXPECT_EQ("2026-01-01至2027-01-01", d.validity) << "the last element wins";
    EXPECT_EQ("某公司", d.certTheme);
    EXPECT_EQ("王五", d.agentName);

    // No application names: 0, but price and customer still stored.
    InspectionData e;
    EXPECT_EQ(0, ReadApplyReply(R"({"application":[],"price":5,"customer":{"corpName":"乙"}})", e));
    EXPECT_EQ("5", e.price);
    EXPECT_EQ("乙", e.corpName);
    // The same object is passed again on purpose; an unreadable reply must leave no application
    // names in it.
    EXPECT_EQ(0, ReadApplyReply("<html/>", e));
    EXPECT_TRUE(e.appNames.empty());
}

TEST(RemoteOpReplies, SerialVersionAndDownloadReplies) {
    // The serial number travels in signMsg, but it counts only if signId is there too.
    EXPECT_EQ("0A1B", ReadSerialReply(R"({"inspectSign":{"signId":"1","signMsg":"0A1B"}})"));
    EXPECT_EQ("", ReadSerialReply(R"({"inspectSign":{"signMsg":"0A1B"}})")) << "signMsg without signId";
    EXPECT_EQ("", ReadSerialReply(""));

    // The result is 1 only with a version and an acceptable address, while the version is kept
    // even if the address is refused. The rows with alert(1) need the delimiter j, because the
    // characters )" inside them would end a plain raw string. In a raw string \t stays a JSON
    // escape, so the tab arises only when the reply is parsed.
    const struct {
        const char* why;
        std::string reply;
        int result, version;
    } versions[] = {
        {"null", "null", 0, 0},
        {"empty", "", 0, 0},
        {"no url", R"({"clientver":"1001"})", 0, 1001},
        {"complete", R"({"clientver":"1001","url":"http://x/u","upgradeinfo":"新"})", 1, 1001},
        {"clientver of another type", R"({"clientver":1001,"url":"u"})", 0, 0},
        {"https in capitals", R"({"clientver":"1001","url":"HTTPS://X/u"})", 1, 1001},
        {"script address", R"j({"clientver":"1001","url":"javascript:alert(1)"})j", 0, 1001},
        {"script address in mixed case", R"j({"clientver":"1001","url":"JavaScript:alert(1)"})j", 0, 1001},
        {"file address", R"({"clientver":"1001","url":"file:///etc/passwd"})", 0, 1001},
        {"data address", R"({"clientver":"1001","url":"data:text/html,<script>1</script>"})", 0, 1001},
        {"leading blank", R"({"clientver":"1001","url":" http://x/u"})", 0, 1001},
        {"tab inside the scheme", R"j({"clientver":"1001","url":"java\tscript:alert(1)"})j", 0, 1001},
        {"line break inside", R"j({"clientver":"1001","url":"http://x/\njavascript:1"})j", 0, 1001},
        {"no host", R"({"clientver":"1001","url":"http:///etc/passwd"})", 0, 1001},
        {"scheme alone", R"({"clientver":"1001","url":"https://"})", 0, 1001},
    };
    for (const auto& c : versions) {
        VersionInfo v;
        EXPECT_EQ(c.result, ReadVersionReply(c.reply, v)) << c.why;
        EXPECT_EQ(c.version, v.clientVersion) << c.why;
        if (c.result == 0) {
            EXPECT_EQ("", v.url) << c.why << ": an address refused is not kept";
        }
    }

    InspectionData data;
    DownloadApply d;
    // Without a downloadApply object the reader returns 0, but the server's message still goes to
    // the status text of the inspection data.
    EXPECT_EQ(0, ReadDownloadReply(R"({"inspectSign":{"signMsg":"无"}})", d, data));
    EXPECT_EQ("无", data.statusText);
    EXPECT_EQ(0, ReadDownloadReply(R"({"downloadApply":"x"})", d, data)) << "of the wrong type";
    // Key names are matched without regard to case here as well, so SIGNCERTIFICATE fills
    // signCertificate.
    EXPECT_EQ(1, ReadDownloadReply(R"({"downloadApply":{"certSN":"01","keyLength":1024,"applyID":"7","SIGNCERTIFICATE":"QUJD"}})", d,
                                   data));
    EXPECT_EQ("01", d.certSN);
    EXPECT_EQ(1024, d.keyLength);
    EXPECT_EQ(0, d.applyID) << "a string where a number belongs is absent";
    EXPECT_EQ("QUJD", d.signCertificate);
}

TEST(RemoteOpReplies, LogFormHidesTheEncipheredKeys) {
    // The two key names differ in their first letter on purpose: both values must be hidden, while
    // the names stay in the log as they were sent.
    const std::string reply =
        R"({"inspectSign":{"signMsg":"ok"},"downloadApply":{"doubleEncryptedPrivateKey":"SECRETKEY","DoubleEncryptedSessionKey":"SECRETSESSION","certSN":"01"}})";
    const std::string logged = MaskedForLog(reply);
    EXPECT_EQ(std::string::npos, logged.find("SECRET")) << logged;
    EXPECT_NE(std::string::npos, logged.find(R"("doubleEncryptedPrivateKey":"***")")) << logged;
    EXPECT_NE(std::string::npos, logged.find(R"("DoubleEncryptedSessionKey":"***")")) << logged;
    EXPECT_NE(std::string::npos, logged.find(R"("certSN":"01")")) << logged;
    EXPECT_EQ("plain", MaskedForLog("plain"));
    // In broken JSON the end of the value cannot be found, so the entire text is replaced once it
    // names such a key. Broken text that names none is logged unchanged, as "plain" above shows.
    EXPECT_EQ("***", MaskedForLog(R"({"doubleEncryptedPrivateKey":"SECR)")) << "truncated JSON naming a key";
    EXPECT_EQ("***", MaskedForLog(R"({"DOUBLEencryptedSessionKey":"SECR)")) << "in any case";
}

TEST(RemoteOpReplies, BodiesAreFormEncodedAndDecodeToTheValues) {
    vort::test::RemoteOpServer server;
    ASSERT_TRUE(server.Start());
    server.Script("applyCert", R"({"inspectSign":{"signId":"3"}})");
    CHttpClient http;
    http.Init();
    // The first value contains the characters that separate fields. Encoded as 0A%26B%3DC it stays
    // one field; a blank becomes a plus sign, and a real plus becomes %2B.
    const std::string body = FormBody({{"certsn", "0A&B=C"}, {"endtime", "2027-01-01 00:00:00"}, {"starttime", "a+b/c%"}});
    EXPECT_EQ("certsn=0A%26B%3DC&endtime=2027-01-01+00%3A00%3A00&starttime=a%2Bb%2Fc%25", body);
    EXPECT_EQ(R"({"inspectSign":{"signId":"3"}})", PostCommand(http, server.Base(), "applyCert", body));
    const auto logged = server.RequestsFor("applyCert");
    ASSERT_EQ(1u, logged.size());
    // The round trip matters as much as the exact text above: the server must get back the same
    // three pairs in the same order.
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                  {"certsn", "0A&B=C"}, {"endtime", "2027-01-01 00:00:00"}, {"starttime", "a+b/c%"}}),
              vort::test::RemoteOpServer::Fields(logged[0].body));
}

TEST(RemoteOpReplies, OnlyTwoHundredsCountAsReplies) {
    vort::test::RemoteOpServer server;
    ASSERT_TRUE(server.Start());
    CHttpClient http;
    http.Init();
    // 204 is a success without a body, so it gives the same empty string as the failures. A caller
    // cannot tell these apart by the result.
    const struct {
        int status;
        std::string reply;
    } cases[] = {{200, "{}"}, {204, ""}, {404, ""}, {500, ""}, {302, ""}};
    for (const auto& c : cases) {
        server.Script("queryStatus", {{"{}", c.status}});
        EXPECT_EQ(c.reply, PostCommand(http, server.Base(), "queryStatus", "certsn=1")) << c.status;
    }
    // No server at all.
    EXPECT_EQ("", PostCommand(http, "http://127.0.0.1:1", "queryStatus", ""));
}

}  // namespace

namespace {

// Every reader on truncations and byte mutations of valid replies: empty results or values, never
// a crash (the sanitizers watch).
TEST(RemoteOpReplies, TruncatedAndMutatedRepliesAreSafe) {
    const std::string valid[] = {
        R"({"inspectSign":{"signId":"5","signMsg":"审核中"},"Msg":{"errorCode":"E7","errorMsg":"m","certSn":"0A"}})",
        R"({"application":[{"name":"a"}],"price":1,"certificate":{"certList":[{"effectiveDate":"x","expiryDate":"y"}]},"customer":{"corpName":"c"}})",
        R"({"clientver":"1001","url":"u","upgradeinfo":"i"})",
        R"({"inspectSign":{"signMsg":"s"},"downloadApply":{"certSN":"01","keyLength":1024,"doubleEncryptedPrivateKey":"K","signCertificate":"QUJD"}})",
    };
    // Mostly the characters that give JSON its structure, with a null byte, a byte that never
    // occurs in valid UTF-8, and a digit.
    const char mutations[] = {'\0', '"', '{', '}', '[', ']', ':', ',', '\\', '\xff', '9'};
    size_t runs = 0;
    for (const std::string& v : valid) {
        std::vector<std::string> inputs;
        // The range includes both ends, so the empty text and the untouched reply are among the
        // inputs.
        for (size_t n = 0; n <= v.size(); ++n) inputs.push_back(v.substr(0, n));
        // Every third byte is replaced by each of the 11 characters in turn. The 48-byte version
        // reply, for example, gives 49 truncations and 16 times 11 = 176 mutations, 225 inputs in
        // all.
        for (size_t i = 0; i < v.size(); i += 3)
            for (char m : mutations) {
                std::string t = v;
                t[i] = m;
                inputs.push_back(t);
            }
        for (const std::string& in : inputs) {
            // New objects for each input, so nothing read from one can influence the next.
            InspectionData d;
            VersionInfo vi;
            DownloadApply da;
            ReadStatusReply(in, d);
            ReadApplyReply(in, d);
            ReadSerialReply(in);
            ReadVersionReply(in, vi);
            ReadDownloadReply(in, da, d);
            const std::string logged = MaskedForLog(in);
            // The check applies only where the key's name and the start of its value are still
            // intact, since other inputs no longer name the key in this form.
            if (in.find("doubleEncryptedPrivateKey\":\"K") != std::string::npos) {
                EXPECT_EQ(std::string::npos, logged.find("\"K\"")) << in;
            }
            ++runs;
        }
    }
    // Guards against the loops silently running on too few inputs, in which case the test would
    // pass without having tried anything.
    EXPECT_GT(runs, 500u);
}

}  // namespace
