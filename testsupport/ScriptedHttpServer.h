// A loopback HTTP server whose handler writes the raw reply bytes itself, for tests that need
// replies a normal server library would not send: no Content-Length, a body shorter or longer
// than announced, hand-made chunks, a peer that stops sending. Each connection is served on its
// own thread; the request (headers and a Content-Length body) is read before the handler runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vort::test {

struct ScriptedRequest {
    std::string method, path, version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<uint8_t> body;
    // The first header of that name (case-insensitive), or empty.
    std::string Header(const std::string& name) const;
};

class ScriptedHttpServer {
public:
    // What a handler can do with its connection.
    class Conn {
    public:
        // Writes all bytes; false when the peer has gone.
        bool Write(const void* p, size_t n);
        bool Write(const std::string& s) { return Write(s.data(), s.size()); }
        bool Write(const std::vector<uint8_t>& b) { return Write(b.data(), b.size()); }
        // Waits for the given time or until the server stops; false when it stops.
        bool Pause(int ms);

    private:
        friend class ScriptedHttpServer;
        Conn(int fd, ScriptedHttpServer* s) : fd_(fd), server_(s) {}
        int fd_;
        ScriptedHttpServer* server_;
    };
    using Handler = std::function<void(const ScriptedRequest&, Conn&)>;

    explicit ScriptedHttpServer(Handler handler);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    // Listens on 127.0.0.1 at a free port; false when it cannot.
    bool Start();
    // Stops accepting, wakes paused handlers, closes connections and joins every thread.
    void Stop();
    int port() const { return port_; }
    std::string Url(const std::string& path = "/") const;
    // Requests served so far.
    int requests() const { return requests_.load(); }

private:
    void AcceptLoop();
    void Serve(int fd);

    Handler handler_;
    int listenFd_ = -1;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::thread> workers_;
    std::vector<int> openFds_;
};

}  // namespace vort::test
