// The client's HTTP functions against loopback servers (raw replies from the scripted server,
// https from cpp-httplib with a certificate of the test CA), the query encoding, the update
// server's address and the file digest.
#include "keyclient/check/HttpFunctions.h"

#include <windows.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/LocalHttpServer.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/ScriptedHttpServer.h"
#include "testsupport/TestPki.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using vort::test::ScriptedHttpServer;
using vort::test::ScriptedRequest;

namespace {

// Fixture of the tests that touch files, settings or the network. They put their files under the
// base's root(), while the encoding test further down works on plain strings and does without it.
class ClientHttpTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        // A proxy inherited from the environment could take the loopback requests away from the
        // test servers. The variables go for the whole process and are not put back here.
        for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
    }
};

struct Reply {
    const char* name;
    // A std::string with its own length, since one reply carries a zero byte inside its body.
    std::string raw;       // the bytes the server sends
    std::string expected;  // what HttpGetText gives
};

// Every reply that is not a complete 200/206 body of the announced length gives the empty text.
TEST_F(ClientHttpTest, GetTextTakesOnlyCompleteBodiesOfSuccess) {
    // The zero byte case needs its length spelled out, as a plain literal would end at the zero:
    // 17 bytes of status line, 19 of Content-Length, 2 of blank line and 5 of body make 43. The
    // announced length is met there, yet the text ends after "ab".
    const std::vector<Reply> replies = {
        {"200 with its length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        {"206 partial content", "HTTP/1.1 206 Partial\r\nContent-Length: 3\r\n\r\nabc", "abc"},
        {"text up to a zero byte", std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab\0cd", 43), "ab"},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", ""},
        {"500 with a body", "HTTP/1.1 500 Oops\r\nContent-Length: 9\r\n\r\n<list/>xx", ""},
        {"302 with redirects off", "HTTP/1.1 302 Found\r\nLocation: /other\r\nContent-Length: 5\r\n\r\nmoved", ""},
        {"no Content-Length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody without length", ""},
        {"Content-Length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
        {"1 GiB announced", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\nshort", ""},
        {"body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nshort", ""},
    };
    for (const Reply& r : replies) {
        // Declared afresh for each reply and captured by reference together with r, so the server
        // is stopped at the end of each round, before either goes out of scope.
        std::atomic<int> otherRequests{0};
        ScriptedHttpServer server([&](const ScriptedRequest& req, ScriptedHttpServer::Conn& c) {
            if (req.path != "/list.xml") ++otherRequests;
            c.Write(r.raw);
        });
        ASSERT_TRUE(server.Start());
        // Starts filled, so an expected empty text proves that HttpGetText clears the caller's
        // string on failure instead of leaving it alone.
        std::string text = "old";
        HttpGetText(text, server.Url("/list.xml"));
        EXPECT_EQ(text, r.expected) << r.name;
        EXPECT_EQ(otherRequests.load(), 0) << r.name << ": a redirect was followed";
        server.Stop();
    }
}

TEST_F(ClientHttpTest, RequestsCarryNoCredentialsAndTheirAgents) {
    // Guards seen, which the server's handler fills while the test body makes its calls.
    std::mutex lock;
    std::vector<ScriptedRequest> seen;
    ScriptedHttpServer server([&](const ScriptedRequest& req, ScriptedHttpServer::Conn& c) {
        {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(req);
        }
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    ASSERT_TRUE(server.Start());
    std::string text;
    // The three calls run one after another, so seen holds them in this order: 0 is the text
    // request, 1 the download and 2 the usage report. The checks by index below rely on it.
    HttpGetText(text, server.Url("/a"));
    EXPECT_EQ(text, "ok");
    EXPECT_TRUE(HttpDownloadFile(server.Url("/b"), (root() / "b.bin").string()));
    SendUsageReport(text, server.Url("/c?lid=1"));
    // Stopped before seen is read, because the checks below look at it without taking the lock.
    server.Stop();
    // An ASSERT rather than an EXPECT, since indexing seen[0] and seen[1] would be out of range
    // with fewer requests.
    ASSERT_EQ(seen.size(), 3u);
    for (const ScriptedRequest& req : seen) {
        EXPECT_EQ(req.Header("Authorization"), "") << req.path;
        // The client asks in HTTP/1.0 even though the server answers with a 1.1 status line.
        EXPECT_EQ(req.version, "HTTP/1.0") << req.path;
    }
    // The text request and the download name different agents, so the two functions can't simply
    // share one header set.
    EXPECT_EQ(seen[0].Header("User-Agent"), "Mozilla/5.0 (Windows NT 6.1; WOW64; rv:32.0) Gecko/20100101 Firefox/32.0");
    EXPECT_EQ(seen[1].Header("User-Agent"), "Mozilla/4.0");
    EXPECT_EQ(seen[1].Header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(ClientHttpTest, DownloadReplacesTheFileAndNeedsTheAnnouncedLength) {
    ScriptedHttpServer server([](const ScriptedRequest& req, ScriptedHttpServer::Conn& c) {
        if (req.path == "/whole") c.Write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nbinary");
        else if (req.path == "/nolength") c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nstreamed");
        else if (req.path == "/error") c.Write("HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy");
        else c.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone");
    });
    ASSERT_TRUE(server.Start());
    const fs::path file = root() / "f.bin";
    // Longer than the 6 bytes of "binary", so a download that overwrote the file without
    // truncating it would leave a tail and fail the comparison.
    vort::test::WriteFileBytes(file, "an older and longer content");
    EXPECT_TRUE(HttpDownloadFile(server.Url("/whole"), file.string()));
    EXPECT_EQ(vort::test::ReadFileBytes(file), "binary");

    for (const char* path : {"/nolength", "/error", "/missing"}) {
        // Written again for each path, because the refused download before it has removed the
        // file. Without this the check for a missing file would prove nothing from the second path
        // on.
        vort::test::WriteFileBytes(file, "old");
        EXPECT_FALSE(HttpDownloadFile(server.Url(path), file.string())) << path;
        EXPECT_FALSE(fs::exists(file)) << path << ": the old file is gone and no partial one is left";
    }
    server.Stop();
}

// A download stops at its bound: a reply without a length that never ends, or one announcing
// more than the bound, is refused before its body is read (the server's pause would otherwise hold
// the call for the 15 s receive time-out), and no file is left; a body of exactly the bound is taken.
TEST_F(ClientHttpTest, DownloadStopsAtItsBoundAndLeavesNoFile) {
    // 65536 bytes: "/over" announces 65537, "/exact" sends 65536, and the last download lowers the
    // bound to 65535.
    constexpr uint64_t kLimit = 64 << 10;
    std::atomic<uint64_t> endlessSent{0};
    ScriptedHttpServer server([&](const ScriptedRequest& req, ScriptedHttpServer::Conn& c) {
        if (req.path == "/endless") {
            const std::string piece(4096, 'e');
            // A failed write means the client has closed the connection, which is how this handler
            // normally ends. The cap of 1 << 30 bytes stops the loop even if a client kept
            // reading.
            if (!c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
            while (endlessSent < (1u << 30) && c.Write(piece)) endlessSent += piece.size();
        } else if (req.path == "/over") {
            // Only the header is sent, so the client has to decide from the announced length
            // alone. Trying to read the body would leave it waiting.
            c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n");
            c.Pause(30000);
        } else if (req.path == "/huge") {
            // This length doesn't fit in 32 bits and must still count as over the bound.
            c.Write("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n");
            c.Pause(30000);
        } else if (req.path == "/exact") {
            c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLimit) + "\r\n\r\n" + std::string(kLimit, 'x'));
        }
    });
    ASSERT_TRUE(server.Start());
    const fs::path file = root() / "d.bin";
    for (const char* path : {"/endless", "/over", "/huge"}) {
        vort::test::WriteFileBytes(file, "old");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(HttpDownloadFile(server.Url(path), file.string(), kLimit)) << path;
        // Ten seconds lie below the receive time-out, so a call that was merely ended by that
        // time-out fails here although it also returns false.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << path << ": the body was waited for";
        EXPECT_FALSE(fs::exists(file)) << path;
    }
    EXPECT_TRUE(HttpDownloadFile(server.Url("/exact"), file.string(), kLimit));
    EXPECT_EQ(fs::file_size(file), kLimit);
    // The same reply that was just accepted is now one byte too long. The file left by the
    // successful download must disappear as well.
    EXPECT_FALSE(HttpDownloadFile(server.Url("/exact"), file.string(), kLimit - 1)) << "one byte under the body";
    EXPECT_FALSE(fs::exists(file));
    server.Stop();
    EXPECT_LT(endlessSent.load(), uint64_t{1} << 30) << "the endless body ended with the refused call";
}

// The bound without a listed size: MaxDownloadBytes of [UPDATE] in "./data/keyclient.ini".
TEST_F(ClientHttpTest, TheDownloadBoundComesFromTheClientsSettings) {
    // The settings are found relative to the current folder, which belongs to the whole process.
    // It is therefore saved here, moved to a folder of the test and put back at the end.
    const fs::path cwd = fs::current_path();
    fs::create_directories(root() / "inst/data");
    fs::current_path(root() / "inst");
    // The default is 512 << 20, that is 536870912 bytes.
    EXPECT_EQ(DownloadLimitSetting(), 512u << 20) << "without the file";
    struct Case {
        const char* value;
        // A positive number is taken as it stands, up to the largest signed 32-bit value. Zero, a
        // negative number and text that is no number fall back to the default, so no setting can
        // switch the bound off.
        uint64_t bound;
    } cases[] = {{"1000", 1000}, {"0", 512u << 20}, {"-5", 512u << 20}, {"many", 512u << 20}, {"2147483647", 2147483647}};
    for (const Case& c : cases) {
        // The file changes between calls in the same process, so DownloadLimitSetting has to read
        // it anew each time; a value kept from the first call would fail the next case.
        vort::test::WriteFileBytes(root() / "inst/data/keyclient.ini", std::string("[UPDATE]\r\nMaxDownloadBytes=") + c.value + "\r\n");
        EXPECT_EQ(DownloadLimitSetting(), c.bound) << c.value;
    }
    ScriptedHttpServer server([](const ScriptedRequest& req, ScriptedHttpServer::Conn& c) {
        // One body exactly at the configured bound of 1000 and one a single byte above it.
        const size_t n = req.path == "/1000" ? 1000 : 1001;
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'b'));
    });
    ASSERT_TRUE(server.Start());
    vort::test::WriteFileBytes(root() / "inst/data/keyclient.ini", "[UPDATE]\r\nMaxDownloadBytes=1000\r\n");
    // With no third argument the download takes its bound from the settings file written just
    // above.
    EXPECT_TRUE(HttpDownloadFile(server.Url("/1000"), (root() / "a.bin").string()));
    EXPECT_FALSE(HttpDownloadFile(server.Url("/1001"), (root() / "b.bin").string()));
    EXPECT_FALSE(fs::exists(root() / "b.bin"));
    server.Stop();
    fs::current_path(cwd);
}

// The report's object is "/download?" and the encoded query, on the URL's host and port.
TEST_F(ClientHttpTest, UsageReportAsksForTheDownloadObject) {
    struct Case {
        std::string suffix, object;
    };
    std::mutex lock;
    std::string object;
    ScriptedHttpServer server([&](const ScriptedRequest& req, ScriptedHttpServer::Conn& c) {
        std::lock_guard<std::mutex> g(lock);
        object = req.path;
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    ASSERT_TRUE(server.Start());
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // The URL's own path is dropped and only its query is kept. Without a query "lid=100" is sent.
    // The query is encoded as plain text, so an escape already in it is escaped again: "%E4"
    // becomes "%25E4", while the brackets and the star stay.
    for (const Case& c : {Case{"/x/y?lid=7&os=a b", "/download?lid=7&os=a%20b"}, Case{"/x/y", "/download?lid=100"},
                          Case{"/x?q=%E4(1)*", "/download?q=%25E4(1)*"}}) {
        std::string text = "old";
        SendUsageReport(text, base + c.suffix);
        EXPECT_EQ(text, "");
        // The server is still running at this point, so object is read under the same lock the
        // handler writes it with.
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(object, c.object) << c.suffix;
    }
    server.Stop();
    std::string host, path;
    // SplitUrl returns the port and leaves the query out of path.
    EXPECT_EQ(SplitUrl("http://h:81/x/y?lid=7", host, path), 81);
    EXPECT_EQ(host, "h");
    EXPECT_EQ(path, "/x/y");
    // host and path still hold "h" and "/x/y" from the call before, so the empty results show that
    // a failed split clears both and returns 0.
    EXPECT_EQ(SplitUrl("not a url", host, path), 0);
    EXPECT_EQ(host, "");
    EXPECT_EQ(path, "");
}

struct EncodeCase {
    std::string plain, encoded, why;
};

TEST(UrlEncodeQuery, KeepsTheUnreservedAndEscapesTheRest) {
    // A percent sign is always escaped, so encoding twice changes the text and callers must do it
    // once. Bytes from 0x80 are negative where char is signed and must be treated as unsigned to
    // give two digits, such as 0xFF to "%FF". The zero byte case passes its length so that the
    // byte is part of the input.
    const std::vector<EncodeCase> cases = {
        {"lid=7&os=a b", "lid=7&os=a%20b", "blank as %20, = and & kept"},
        {"AZaz09-_.~()*", "AZaz09-_.~()*", "unreserved and the report's own marks"},
        {"a+b/c?d#e%f", "a%2Bb%2Fc%3Fd%23e%25f", "reserved characters escaped in upper case"},
        {"\x80\xff\xc4\xe3", "%80%FF%C4%E3", "every byte from 0x80 (GBK text)"},
        {std::string("a\0b", 3), "a%00b", "a zero byte"},
        {"\t\r\n", "%09%0D%0A", "control characters"},
        {"", "", "empty"},
    };
    for (const EncodeCase& c : cases) EXPECT_EQ(UrlEncodeQuery(c.plain), c.encoded) << c.why;
}

TEST_F(ClientHttpTest, UpdateServerHostFromNetworkIni) {
    const fs::path cwd = fs::current_path();
    fs::create_directories(root() / "inst");
    fs::current_path(root() / "inst");
    std::string host;
    GetUpdateServerHost(host);
    // The result is host, colon and port. Without the file the host part is empty and the port is
    // 80, so a caller can't detect a missing setting by testing for an empty string.
    EXPECT_EQ(host, ":80") << "without the file";
    vort::test::WriteFileBytes(root() / "inst/data/network.ini", "[SERVICE2]\r\nURL=update.example.cn\r\nPORT=8080\r\n");
    GetUpdateServerHost(host);
    EXPECT_EQ(host, "update.example.cn:8080");
    fs::current_path(cwd);
}

// https: a server of the test CA is reached once the CA is in "ROOT", refused before.
TEST_F(ClientHttpTest, HttpsTrustsTheRootStore) {
    const auto& ca = vort::test::TestPki::Get().root;
    std::string cert, key;
    // The server's certificate is issued by this CA, so the client's verdict depends only on
    // whether the CA is in the root store.
    ASSERT_TRUE(vort::test::WriteCaIssuedTlsPem(ca, root() / "tls", "server", &cert, &key));
    vort::test::LocalHttpServer server(cert, key);
    server.server().Get("/list.xml", [](const httplib::Request&, httplib::Response& res) { res.set_content("<Files/>", "text/xml"); });
    ASSERT_TRUE(server.Start());
    std::string text = "old";
    // Both refusals have to be checked before the CA is added. The same server and address are
    // then used again, so the change in outcome comes from the store alone, and an earlier refusal
    // must not be remembered.
    HttpGetText(text, server.Url("/list.xml"));
    EXPECT_EQ(text, "") << "the CA is not trusted yet";
    EXPECT_FALSE(HttpDownloadFile(server.Url("/list.xml"), (root() / "l.xml").string()));
    ASSERT_TRUE(vort::test::AddToRootStore(ca.der));
    HttpGetText(text, server.Url("/list.xml"));
    EXPECT_EQ(text, "<Files/>");
    EXPECT_TRUE(HttpDownloadFile(server.Url("/list.xml"), (root() / "l.xml").string()));
    EXPECT_EQ(vort::test::ReadFileBytes(root() / "l.xml"), "<Files/>");
    server.Stop();
}

// Reference digest computed directly with OpenSSL over the whole buffer, to compare with what
// GetFileMd5 reads from disk.
std::string OpenSslMd5(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // n is 16 for MD5, giving 32 lower-case digits, high half of each byte first: 0xd4 becomes
    // "d4". The case matters, as the results are compared as text.
    for (unsigned i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

TEST_F(ClientHttpTest, FileMd5GivesTheRfc1321Vectors) {
    struct Vector {
        std::string data, md5;
    };
    // The lengths also exercise the padding of MD5's 64-byte blocks: 62 bytes leave no room for
    // the length field and spill into a second block, and 80 bytes fill more than one block by
    // themselves.
    const std::vector<Vector> vectors = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Vector& v : vectors) {
        vort::test::WriteFileBytes(root() / "v.bin", v.data);
        // 32 digits and the terminating zero.
        char md5[33] = {};
        EXPECT_EQ(GetFileMd5((root() / "v.bin").c_str(), md5), 0);
        EXPECT_STREQ(md5, v.md5.c_str()) << v.data;
    }
    char md5[33] = "untouched";
    // Failure is reported as 125 and the buffer is not written, so a caller has to test the return
    // value before using the digest.
    EXPECT_EQ(GetFileMd5((root() / "missing.bin").c_str(), md5), 125);
    EXPECT_STREQ(md5, "untouched");
    EXPECT_EQ(GetFileMd5(root().c_str(), md5), 125) << "a folder cannot be read";
}

TEST_F(ClientHttpTest, EightThreadsDigestingAtOnceAgree) {
    std::vector<std::string> files, expected;
    for (int i = 0; i < 8; ++i) {
        // Each file has its own size, from 300000 to 355433 bytes, so the threads don't all finish
        // their reads at the same points.
        std::string data(300000 + i * 7919, '\0');
        // The multiplier differs per file, and k >> 9 changes the pattern from one 512-byte
        // stretch to the next. In file 0, byte 0 is 0 and byte 512 is 1, so data mixed up between
        // threads or blocks shows in the digest.
        for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * (i + 3)) ^ (k >> 9));
        files.push_back((root() / ("t" + std::to_string(i))).string());
        vort::test::WriteFileBytes(files.back(), data);
        expected.push_back(OpenSslMd5(data));
    }
    // Sized before the threads start and never resized. Each thread writes only its own element,
    // and files is only read, so no lock is needed.
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Repeating the digest makes the threads overlap for longer. The first round stores
            // the result and later ones compare with it; once set, "disagrees" can't match a
            // digest again, so a single deviation lasts until the final comparison.
            for (int round = 0; round < 5; ++round) {
                char md5[33] = {};
                if (GetFileMd5(files[i].c_str(), md5) != 0) return;
                if (round == 0) got[i] = md5;
                else if (got[i] != md5) got[i] = "disagrees";
            }
        });
    // All threads must have ended before got is read, and a std::thread destroyed while still
    // joinable would terminate the process.
    for (auto& t : threads) t.join();
    EXPECT_EQ(got, expected);
}

}  // namespace
