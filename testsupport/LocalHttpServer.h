// A real HTTP or HTTPS server on the loopback address at a free port, served on its own thread,
// for tests of the suite's HTTP peers (gateway, seal server, time-stamp and update servers).
// Handlers are cpp-httplib's: register them on server() before Start().
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace vort::test {

class LocalHttpServer {
public:
    // Plain HTTP.
    LocalHttpServer();
    // HTTPS with a PEM certificate (chain) and its private key.
    LocalHttpServer(const std::string& certPemPath, const std::string& keyPemPath);
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    httplib::Server& server() { return *server_; }

    // Binds 127.0.0.1 at a free port and serves until Stop(); false when it cannot.
    bool Start();
    // Stops serving and waits for the serving thread (handlers still running are finished).
    void Stop();

    int port() const { return port_; }
    // "http://127.0.0.1:<port><path>" ("https://..." for the HTTPS form).
    std::string Url(const std::string& path = "/") const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
    bool https_ = false;
};

// Writes a self-signed certificate for "localhost" and 127.0.0.1 with its P-256 key as PEM files
// "<dir>/tls-cert.pem" and "<dir>/tls-key.pem"; false on failure. No trust store knows it.
bool WriteSelfSignedTlsPem(const std::filesystem::path& dir, std::string* certPemPath, std::string* keyPemPath);

}  // namespace vort::test
