// The WinINet calls against real loopback servers: URL splitting, a whole exchange, body framing,
// time-outs, unreachable peers and HTTPS peer verification.
#include <wininet.h>

#include "testsupport/LocalHttpServer.h"
#include "testsupport/ScriptedHttpServer.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using vort::test::ScriptedHttpServer;
using vort::test::ScriptedRequest;

namespace {

struct Crack {
    BOOL ok;
    DWORD err;
    std::string scheme, host, user, password, path, extra;
    INTERNET_SCHEME nScheme;
    INTERNET_PORT port;
};

Crack CrackWithBuffers(const char* url, bool wantExtra) {
    char scheme[32], host[256], user[64], pass[64], path[256], extra[256];
    URL_COMPONENTSA uc{};
    uc.dwStructSize = sizeof uc;
    uc.lpszScheme = scheme;
    uc.dwSchemeLength = sizeof scheme;
    uc.lpszHostName = host;
    uc.dwHostNameLength = sizeof host;
    uc.lpszUserName = user;
    uc.dwUserNameLength = sizeof user;
    uc.lpszPassword = pass;
    uc.dwPasswordLength = sizeof pass;
    uc.lpszUrlPath = path;
    uc.dwUrlPathLength = sizeof path;
    uc.lpszExtraInfo = extra;
    uc.dwExtraInfoLength = wantExtra ? sizeof extra : 0;
    Crack c{};
    SetLastError(0);
    c.ok = InternetCrackUrlA(url, 0, ICU_ESCAPE, &uc);
    c.err = GetLastError();
    if (c.ok) {
        c.scheme = scheme;
        c.host = host;
        c.user = user;
        c.password = pass;
        c.path = path;
        if (wantExtra) c.extra = extra;
        c.nScheme = uc.nScheme;
        c.port = uc.nPort;
    }
    return c;
}

TEST(InternetCrackUrl, SplitsComponents) {
    Crack c = CrackWithBuffers("http://tsa.example.cn:8080/tsp/req%20one?x=1#f", false);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.scheme, "http");
    EXPECT_EQ(c.nScheme, INTERNET_SCHEME_HTTP);
    EXPECT_EQ(c.host, "tsa.example.cn");
    EXPECT_EQ(c.port, 8080);
    EXPECT_EQ(c.path, "/tsp/req one?x=1#f");  // extra info not asked for stays in the path

    c = CrackWithBuffers("HTTPS://u:p%40w@10.0.0.1/a?b", true);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.nScheme, INTERNET_SCHEME_HTTPS);
    EXPECT_EQ(c.port, INTERNET_DEFAULT_HTTPS_PORT);
    EXPECT_EQ(c.user, "u");
    EXPECT_EQ(c.password, "p@w");
    EXPECT_EQ(c.host, "10.0.0.1");
    EXPECT_EQ(c.path, "/a");
    EXPECT_EQ(c.extra, "?b");

    c = CrackWithBuffers("http://[::1]:81", false);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.host, "::1");
    EXPECT_EQ(c.port, 81);
    EXPECT_EQ(c.path, "");
}

TEST(InternetCrackUrl, RefusesBadUrlsWithWinInetCodes) {
    struct Case {
        const char* url;
        DWORD err;
    } cases[] = {
        {"mailto:someone@example.cn", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"gopherx://host/", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"tsa.example.cn/path", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"http:///path", ERROR_INTERNET_INVALID_URL},
        {"http://host:99999/", ERROR_INTERNET_INVALID_URL},
        {"http://host:8a/", ERROR_INTERNET_INVALID_URL},
        {"http://ho st/", ERROR_INTERNET_INVALID_URL},
    };
    for (const Case& c : cases) {
        Crack r = CrackWithBuffers(c.url, false);
        EXPECT_FALSE(r.ok) << c.url;
        EXPECT_EQ(r.err, c.err) << c.url;
    }
}

TEST(InternetCrackUrl, PointerModeAndSmallBuffers) {
    const char* url = "http://host.cn/p";
    URL_COMPONENTSA uc{};
    uc.dwStructSize = sizeof uc;
    uc.dwHostNameLength = 1;  // asked for, no buffer: a pointer into the URL
    uc.dwUrlPathLength = 1;
    ASSERT_TRUE(InternetCrackUrlA(url, 0, 0, &uc));
    EXPECT_EQ(std::string(uc.lpszHostName, uc.dwHostNameLength), "host.cn");
    EXPECT_EQ(uc.lpszHostName, url + 7);
    EXPECT_EQ(std::string(uc.lpszUrlPath, uc.dwUrlPathLength), "/p");

    char small[4];
    URL_COMPONENTSA uc2{};
    uc2.dwStructSize = sizeof uc2;
    uc2.lpszHostName = small;
    uc2.dwHostNameLength = sizeof small;
    EXPECT_FALSE(InternetCrackUrlA(url, 0, 0, &uc2));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(uc2.dwHostNameLength, 8u);
}

// Opens session, connection and request for a URL of the server.
struct Exchange {
    HINTERNET session = nullptr, connect = nullptr, request = nullptr;
    Exchange(int port, const char* path, DWORD flags = 0, DWORD receiveTimeoutMs = 0) {
        session = InternetOpenA("Vort Test Agent", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
        if (receiveTimeoutMs) {
            InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &receiveTimeoutMs, sizeof receiveTimeoutMs);
            InternetSetOptionA(session, INTERNET_OPTION_CONNECT_TIMEOUT, &receiveTimeoutMs, sizeof receiveTimeoutMs);
        }
        connect = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                                   INTERNET_SERVICE_HTTP, 0, 0);
        request = HttpOpenRequestA(connect, "POST", path, "HTTP/1.0", nullptr, nullptr, INTERNET_FLAG_RELOAD | flags, 0);
    }
    ~Exchange() { InternetCloseHandle(session); }  // closes the handles below it too
    BOOL Send(const std::string& body) {
        return HttpSendRequestA(request, nullptr, 0, const_cast<char*>(body.data()), static_cast<DWORD>(body.size()));
    }
    // Reads the body in pieces of `piece` bytes until the end; false on a failed read.
    bool ReadAll(std::string& out, DWORD piece = 7) {
        std::vector<char> buf(piece);
        for (;;) {
            DWORD got = 0;
            if (!InternetReadFile(request, buf.data(), piece, &got)) return false;
            if (got == 0) return true;
            out.append(buf.data(), got);
        }
    }
};

TEST(WinInetHttp, PostsAndReadsReplyWithHeaders) {
    ScriptedRequest seen;
    ScriptedHttpServer server([&](const ScriptedRequest& r, ScriptedHttpServer::Conn& c) {
        seen = r;
        c.Write("HTTP/1.0 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: 11\r\n\r\nhello world");
    });
    ASSERT_TRUE(server.Start());
    Exchange x(server.port(), "/tsa path");
    ASSERT_NE(x.request, nullptr);
    const char* hdr = "Content-Type: application/timestamp-query\r\n";
    ASSERT_TRUE(HttpAddRequestHeadersA(x.request, hdr, static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD));
    std::string body("\x30\x03\x02\x01\x01", 5);
    ASSERT_TRUE(x.Send(body)) << GetLastError();

    char text[64];
    DWORD len = sizeof text;
    ASSERT_TRUE(HttpQueryInfoA(x.request, HTTP_QUERY_CONTENT_TYPE, text, &len, nullptr));
    EXPECT_STREQ(text, "application/timestamp-reply");
    EXPECT_EQ(len, strlen(text));
    DWORD number = 0;
    len = sizeof number;
    ASSERT_TRUE(HttpQueryInfoA(x.request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &number, &len, nullptr));
    EXPECT_EQ(number, 11u);
    len = sizeof number;
    ASSERT_TRUE(HttpQueryInfoA(x.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &number, &len, nullptr));
    EXPECT_EQ(number, 200u);
    len = 3;
    EXPECT_FALSE(HttpQueryInfoA(x.request, HTTP_QUERY_CONTENT_TYPE, text, &len, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(len, strlen("application/timestamp-reply") + 1);
    len = sizeof text;
    EXPECT_FALSE(HttpQueryInfoA(x.request, HTTP_QUERY_TRANSFER_ENCODING, text, &len, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND));

    std::string reply;
    ASSERT_TRUE(x.ReadAll(reply));
    EXPECT_EQ(reply, "hello world");

    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/tsa%20path");
    EXPECT_EQ(seen.version, "HTTP/1.0");
    EXPECT_EQ(seen.Header("Content-Type"), "application/timestamp-query");
    EXPECT_EQ(seen.Header("User-Agent"), "Vort Test Agent");
    EXPECT_EQ(std::string(seen.body.begin(), seen.body.end()), body);
}

TEST(WinInetHttp, ReadsChunkedCloseDelimitedAndLargeBodiesToTheEnd) {
    std::string big(3 * 1024 * 1024 + 17, 'x');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    ScriptedHttpServer server([&](const ScriptedRequest& r, ScriptedHttpServer::Conn& c) {
        if (r.path == "/chunked") {
            c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
        } else if (r.path == "/close") {
            c.Write("HTTP/1.0 200 OK\r\n\r\nuntil the end");
        } else {
            c.Write("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n");
            c.Write(big);
        }
    });
    ASSERT_TRUE(server.Start());
    {
        Exchange x(server.port(), "/chunked");
        ASSERT_TRUE(x.Send("q"));
        char enc[32];
        DWORD len = sizeof enc;
        ASSERT_TRUE(HttpQueryInfoA(x.request, HTTP_QUERY_TRANSFER_ENCODING, enc, &len, nullptr));
        EXPECT_STREQ(enc, "chunked");
        DWORD n = 0;
        len = sizeof n;
        EXPECT_FALSE(HttpQueryInfoA(x.request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &n, &len, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND));
        std::string reply;
        ASSERT_TRUE(x.ReadAll(reply));
        EXPECT_EQ(reply, "hello world");
    }
    {
        Exchange x(server.port(), "/close");
        ASSERT_TRUE(x.Send("q"));
        std::string reply;
        ASSERT_TRUE(x.ReadAll(reply, 3));
        EXPECT_EQ(reply, "until the end");
    }
    {
        Exchange x(server.port(), "/big");
        ASSERT_TRUE(x.Send("q"));
        std::string reply;
        ASSERT_TRUE(x.ReadAll(reply, 100000));
        EXPECT_EQ(reply.size(), big.size());
        EXPECT_TRUE(reply == big);
    }
}

TEST(WinInetHttp, ShortBodyEndsAtTheCloseWithTheBytesThatCame) {
    ScriptedHttpServer server([](const ScriptedRequest&, ScriptedHttpServer::Conn& c) {
        c.Write("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    });
    ASSERT_TRUE(server.Start());
    Exchange x(server.port(), "/");
    ASSERT_TRUE(x.Send("q"));
    char buf[200];
    DWORD got = 0;
    ASSERT_TRUE(InternetReadFile(x.request, buf, sizeof buf, &got));
    EXPECT_EQ(got, 10u);
}

TEST(WinInetHttp, StalledPeersTimeOut) {
    ScriptedHttpServer server([](const ScriptedRequest& r, ScriptedHttpServer::Conn& c) {
        if (r.path == "/body") c.Write("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nsome");
        c.Pause(60000);
    });
    ASSERT_TRUE(server.Start());
    {
        Exchange x(server.port(), "/headers", 0, 700);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(x.Send("q"));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_TIMEOUT));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(ms, 600);
        EXPECT_LT(ms, 10000);
    }
    {
        Exchange x(server.port(), "/body", 0, 700);
        ASSERT_TRUE(x.Send("q"));
        char buf[200];
        DWORD got = 0;
        ASSERT_TRUE(InternetReadFile(x.request, buf, 4, &got));
        EXPECT_EQ(got, 4u);
        EXPECT_FALSE(InternetReadFile(x.request, buf, sizeof buf, &got));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_TIMEOUT));
        EXPECT_EQ(got, 0u);
    }
    server.Stop();
}

TEST(WinInetHttp, UnreachablePeersGiveWinInetCodes) {
    int deadPort;
    {
        ScriptedHttpServer probe([](const ScriptedRequest&, ScriptedHttpServer::Conn&) {});
        ASSERT_TRUE(probe.Start());
        deadPort = probe.port();
    }
    Exchange x(deadPort, "/");
    EXPECT_FALSE(x.Send("q"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_CANNOT_CONNECT));

    HINTERNET s = InternetOpenA("a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET c = InternetConnectA(s, "no-such-host.invalid", 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET r = HttpOpenRequestA(c, "GET", "/", nullptr, nullptr, nullptr, 0, 0);
    EXPECT_FALSE(HttpSendRequestA(r, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_NAME_NOT_RESOLVED));
    InternetCloseHandle(s);
}

TEST(WinInetHttp, HttpsVerifiesThePeer) {
    auto dir = std::filesystem::temp_directory_path() / ("vort-inet-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string cert, key;
    ASSERT_TRUE(vort::test::WriteSelfSignedTlsPem(dir, &cert, &key));
    vort::test::LocalHttpServer server(cert, key);
    server.server().Post("/tsa", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    ASSERT_TRUE(server.Start());
    Exchange x(server.port(), "/tsa", INTERNET_FLAG_SECURE);
    EXPECT_FALSE(x.Send("q"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_SECURE_FAILURE));
    server.Stop();
    std::filesystem::remove_all(dir);
}

std::string ReadAll(HINTERNET h) {
    std::string out;
    char piece[1024];
    DWORD got = 0;
    while (InternetReadFile(h, piece, sizeof piece, &got) && got > 0) out.append(piece, got);
    return out;
}

DWORD StatusOf(HINTERNET h) {
    DWORD status = 0, size = sizeof status;
    EXPECT_TRUE(HttpQueryInfoA(h, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr));
    return status;
}

// A URL opened at once: the GET goes to the path with its query, the body reads to its end, the
// status is the caller's to judge; https refuses an unknown peer; other schemes are refused.
TEST(WinInetOpenUrl, GetsTheUrlAndClosesItsConnection) {
    vort::test::LocalHttpServer server;
    std::string seenPath, seenQuery, seenAgent;
    std::string big(5000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    server.server().Get("/f.bin", [&](const httplib::Request& req, httplib::Response& res) {
        seenPath = req.path;
        seenQuery = req.get_param_value("q");
        seenAgent = req.get_header_value("User-Agent");
        res.set_content(big, "application/octet-stream");
    });
    server.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no such file", "text/plain");
    });
    ASSERT_TRUE(server.Start());
    HINTERNET s = InternetOpenA("WinInet", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    ASSERT_NE(s, nullptr);
    HINTERNET r = InternetOpenUrlA(s, server.Url("/f.bin?q=a%20b#frag").c_str(), nullptr, 0, INTERNET_FLAG_RELOAD, 0);
    ASSERT_NE(r, nullptr) << GetLastError();
    EXPECT_EQ(StatusOf(r), 200u);
    EXPECT_EQ(ReadAll(r), big);
    EXPECT_EQ(seenPath, "/f.bin");
    EXPECT_EQ(seenQuery, "a b");
    EXPECT_EQ(seenAgent, "WinInet");
    EXPECT_TRUE(InternetCloseHandle(r));

    HINTERNET g = InternetOpenUrlA(s, server.Url("/gone").c_str(), nullptr, 0, INTERNET_FLAG_RELOAD, 0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(StatusOf(g), 404u);
    EXPECT_EQ(ReadAll(g), "no such file");
    EXPECT_TRUE(InternetCloseHandle(s));
    EXPECT_FALSE(InternetCloseHandle(g)) << "closed with its session";

    s = InternetOpenA("WinInet", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    EXPECT_EQ(InternetOpenUrlA(s, "ftp://127.0.0.1/x", nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_UNRECOGNIZED_SCHEME));
    const int port = server.port();
    server.Stop();
    EXPECT_EQ(InternetOpenUrlA(s, ("http://127.0.0.1:" + std::to_string(port) + "/f.bin").c_str(), nullptr, 0, 0, 0),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_CANNOT_CONNECT));

    auto dir = std::filesystem::temp_directory_path() / ("vort-inet-url-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string cert, key;
    ASSERT_TRUE(vort::test::WriteSelfSignedTlsPem(dir, &cert, &key));
    vort::test::LocalHttpServer tls(cert, key);
    tls.server().Get("/f.bin", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    ASSERT_TRUE(tls.Start());
    EXPECT_EQ(InternetOpenUrlA(s, tls.Url("/f.bin").c_str(), nullptr, 0, INTERNET_FLAG_RELOAD, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_SECURE_FAILURE));
    tls.Stop();
    InternetCloseHandle(s);
    std::filesystem::remove_all(dir);
}

TEST(WinInetHandles, ClosedAndWrongHandlesAreRefused) {
    HINTERNET s = InternetOpenA("a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(HttpOpenRequestA(s, "GET", "/", nullptr, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE));
    HINTERNET c = InternetConnectA(s, "127.0.0.1", 1, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    ASSERT_NE(c, nullptr);
    DWORD v = 5;
    EXPECT_FALSE(InternetSetOptionA(c, 99, &v, sizeof v));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INVALID_OPTION));
    EXPECT_TRUE(InternetCloseHandle(s));
    EXPECT_FALSE(InternetCloseHandle(c));  // closed with its session
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    DWORD got;
    char b[4];
    EXPECT_FALSE(InternetReadFile(nullptr, b, 4, &got));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(WinInetErrors, EveryNumberHasAText) {
    for (DWORD code : {12002u, 12005u, 12006u, 12007u, 12029u, 12150u, 12175u}) {
        char buf[256] = {};
        DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                                 sizeof buf, nullptr);
        EXPECT_GT(n, 2u) << code;
    }
}

}  // namespace

namespace {

DWORD RequestStatus(HINTERNET r) {
    DWORD status = 0, size = sizeof status;
    HttpQueryInfoA(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr);
    return status;
}

// GET of a path on 127.0.0.1:port with the flags; the reply's status and body ("" and 0 when the
// request fails, the last error then kept in *err).
std::pair<DWORD, std::string> Get(int port, const char* path, DWORD flags, DWORD* err = nullptr) {
    HINTERNET s = InternetOpenA("t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET c = InternetConnectA(s, "127.0.0.1", static_cast<INTERNET_PORT>(port), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET r = HttpOpenRequestA(c, "GET", path, nullptr, nullptr, nullptr, flags, 0);
    std::pair<DWORD, std::string> out{0, ""};
    if (HttpSendRequestA(r, nullptr, 0, nullptr, 0)) {
        out.first = RequestStatus(r);
        char piece[256];
        DWORD got = 0;
        while (InternetReadFile(r, piece, sizeof piece, &got) && got > 0) out.second.append(piece, got);
    } else if (err != nullptr) {
        *err = GetLastError();
    }
    InternetCloseHandle(s);
    return out;
}

}  // namespace

// Redirects are followed unless the request says INTERNET_FLAG_NO_AUTO_REDIRECT.
TEST(WinInetHttp, RedirectsFollowUnlessTheRequestTurnsThemOff) {
    vort::test::LocalHttpServer server;
    server.server().Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
    server.server().Get("/new", [](const httplib::Request&, httplib::Response& res) { res.set_content("moved here", "text/plain"); });
    ASSERT_TRUE(server.Start());
    auto followed = Get(server.port(), "/old", 0);
    EXPECT_EQ(followed.first, 200u);
    EXPECT_EQ(followed.second, "moved here");
    auto kept = Get(server.port(), "/old", INTERNET_FLAG_NO_AUTO_REDIRECT);
    EXPECT_EQ(kept.first, 302u);
    server.Stop();
}

// https trusts the user's "ROOT" store: a server of the test CA is refused until the CA is there.
TEST(WinInetHttp, HttpsTrustsTheUsersRootStore) {
    vort::test::ScopedMachineRoot machine;
    const auto& ca = vort::test::TestPki::Get().root;
    std::string cert, key;
    ASSERT_TRUE(vort::test::WriteCaIssuedTlsPem(ca, machine.path() / "tls", "server", &cert, &key));
    vort::test::LocalHttpServer server(cert, key);
    server.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    ASSERT_TRUE(server.Start());
    DWORD err = 0;
    EXPECT_EQ(Get(server.port(), "/x", INTERNET_FLAG_SECURE, &err).first, 0u);
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_INTERNET_SECURE_FAILURE));
    ASSERT_TRUE(vort::test::AddToRootStore(ca.der));
    auto ok = Get(server.port(), "/x", INTERNET_FLAG_SECURE);
    EXPECT_EQ(ok.first, 200u);
    EXPECT_EQ(ok.second, "secure");
    server.Stop();
}
