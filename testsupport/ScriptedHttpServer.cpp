/*
 * Serves hand-written HTTP replies over plain sockets. Start() binds a loopback port and runs
 * AcceptLoop() on its own thread, which gives each connection a worker running Serve(); that
 * parses one request, passes it with a Conn to the handler and closes the connection. mutex_
 * guards the lists of workers and open sockets, which Stop() uses to unblock and join the threads.
 * The handler runs on worker threads, several at once when connections overlap, so state it shares
 * needs its own locking.
 */
#include "testsupport/ScriptedHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vort::test {

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads more bytes; false when the peer closes, 5 s pass without data or `limit` bytes are held.
bool ReadMore(int fd, std::string& buf, size_t limit) {
    // The limit is tested before reading, so the buffer can end up to 4095 bytes above it.
    if (buf.size() >= limit) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char tmp[4096];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
}

}  // namespace

std::string ScriptedRequest::Header(const std::string& name) const {
    for (const auto& h : headers)
        if (Lower(h.first) == Lower(name)) return h.second;
    return {};
}

bool ScriptedHttpServer::Conn::Write(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; otherwise SIGPIPE could end the test program.
        ssize_t w = send(fd_, c, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool ScriptedHttpServer::Conn::Pause(int ms) {
    std::unique_lock<std::mutex> lock(server_->mutex_);
    server_->wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return server_->stopping_.load(); });
    return !server_->stopping_.load();
}

ScriptedHttpServer::ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {}

ScriptedHttpServer::~ScriptedHttpServer() { Stop(); }

bool ScriptedHttpServer::Start() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname() below reads back which one.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 16) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    port_ = ntohs(a.sin_port);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void ScriptedHttpServer::Stop() {
    // A second call does nothing, so the destructor may follow an explicit Stop().
    if (listenFd_ < 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Shutting down wakes a worker blocked on the socket, yet leaves the descriptor open for
        // Serve() to close.
        for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    }
    wake_.notify_all();
    // The accept thread is joined first; after that no new worker can be added to the list.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The threads are joined without the mutex, because Serve() needs it to take its socket
        // off the list.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    close(listenFd_);
    listenFd_ = -1;
}

std::string ScriptedHttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedHttpServer::AcceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stopping_ when nobody connects.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested again under the mutex: Stop() may already have gone through openFds_, and a
        // socket added now would never be shut down.
        if (stopping_) {
            close(fd);
            break;
        }
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { Serve(fd); });
    }
}

void ScriptedHttpServer::Serve(int fd) {
    std::string buf;
    size_t headEnd;
    bool ok = true;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos)
        if (!ReadMore(fd, buf, 64 * 1024)) {
            ok = false;
            break;
        }
    ScriptedRequest req;
    if (ok) {
        std::string head = buf.substr(0, headEnd);
        size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        size_t s1 = first.find(' '), s2 = first.rfind(' ');
        // For "GET /x HTTP/1.1" the spaces are at 3 and 6, giving "GET", "/x" and "HTTP/1.1". With
        // fewer than two spaces the three fields stay empty.
        if (s1 != std::string::npos && s2 > s1) {
            req.method = first.substr(0, s1);
            req.path = first.substr(s1 + 1, s2 - s1 - 1);
            req.version = first.substr(s2 + 1);
        }
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
            size_t c = line.find(':');
            if (c != std::string::npos) {
                size_t v = c + 1;
                while (v < line.size() && line[v] == ' ') ++v;
                req.headers.emplace_back(line.substr(0, c), line.substr(v));
            }
            if (e == std::string::npos) break;
            pos = e + 2;
        }
        // Without the header, strtoul() reads an empty string and gives 0, so no further body
        // bytes are awaited.
        size_t want = static_cast<size_t>(strtoul(req.Header("Content-Length").c_str(), nullptr, 10));
        std::string body = buf.substr(headEnd + 4);
        // If the peer stops early, the handler still runs, with the shorter body.
        while (body.size() < want && ReadMore(fd, body, 1 << 20)) {
        }
        req.body.assign(body.begin(), body.end());
        ++requests_;
        Conn conn(fd, this);
        handler_(req, conn);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken off the list before close(), since the kernel may reuse the number and Stop()
        // would then shut down another socket.
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    }
    shutdown(fd, SHUT_WR);
    close(fd);
}

}  // namespace vort::test
